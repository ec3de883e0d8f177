// The C++ runtime of pbxdriver.dll without exceptions, so that the module
// unloads without a trace.
//
// The module is compiled without exceptions. With them, the runtime linked
// into it would keep something of every load after the unload: a pool
// reserved for exceptions thrown on an exhausted heap (about 18 KiB), and
// the lock of the unwinder's table of registered modules (one handle). Here
// is what the standard library would otherwise take from that runtime:
//   - the members of std::string and std::wstring (the trace file's wide
//     path), compiled here without exceptions instead
//     of taken ready-made from the library, which was built with them;
//   - the library's error paths (__throw_*) and operator new, which end in
//     PbxOutOfMemory instead of a throw;
//   - the personality routine, which only an exception unwinding through
//     the module's frames would call; none can, so it ends the process.
//
// An exhausted heap (or a length beyond what a text can hold) inside Run
// ends the guarded call (CallWithHeapGuard), as the catch-all around it does
// where the driver is built with exceptions: PbxOutOfMemory jumps back to
// it, and Run returns 0. What the calls in between held is not freed.
#include <cstddef>
#include <cstdlib>
#include <string>

#include "driver/session.h"

template class std::__cxx11::basic_string<char>;
template class std::__cxx11::basic_string<wchar_t>;

namespace {

void *outOfMemoryJump[5];
bool insideRun = false;

[[noreturn]] void OutOfMemory()
{
    if (insideRun) __builtin_longjmp(outOfMemoryJump, 1);
    std::abort();
}

}  // namespace

bool CallWithHeapGuard(void (*call)(void *), void *argument)
{
    if (__builtin_setjmp(outOfMemoryJump) != 0) {
        insideRun = false;
        return false;
    }
    insideRun = true;
    call(argument);
    insideRun = false;
    return true;
}

namespace std {
void __throw_bad_alloc()
{
    OutOfMemory();
}
void __throw_bad_array_new_length()
{
    OutOfMemory();
}
void __throw_length_error(const char *)
{
    OutOfMemory();
}
void __throw_logic_error(const char *)
{
    OutOfMemory();
}
void __throw_out_of_range(const char *)
{
    OutOfMemory();
}
void __throw_out_of_range_fmt(const char *, ...)
{
    OutOfMemory();
}
void __throw_invalid_argument(const char *)
{
    OutOfMemory();
}
}  // namespace std

void *operator new(std::size_t bytes)
{
    void *block = std::malloc(bytes != 0 ? bytes : 1);
    if (block == nullptr) OutOfMemory();
    return block;
}
void *operator new[](std::size_t bytes)
{
    return operator new(bytes);
}
void operator delete(void *block) noexcept
{
    std::free(block);
}
void operator delete[](void *block) noexcept
{
    std::free(block);
}
void operator delete(void *block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void *block, std::size_t) noexcept
{
    std::free(block);
}

extern "C" int __gxx_personality_v0()
{
    std::abort();
}
