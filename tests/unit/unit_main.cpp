// The unit tests link the driver's code into the test program itself, so
// its clock imports are this program's own.
#include <gtest/gtest.h>

#include "driven_clock.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
#ifdef _WIN32
    if (!DrivenClockHook(GetModuleHandleA(nullptr))) return 2;
#endif
    return RUN_ALL_TESTS();
}
