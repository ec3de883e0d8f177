// A system test in a fresh folder of its own under /tmp, removed when the
// test ends; the output of the programs it watches is printed when the test
// failed.
#ifndef PBX_SYSTEM_FOLDER_TEST_H
#define PBX_SYSTEM_FOLDER_TEST_H

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "processes.h"

class FolderTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/pbx_system_XXXXXX";
        dir = mkdtemp(pattern);
    }

    void TearDown() override
    {
        for (const auto &watched : watched_) {
            if (HasFailure())
                std::printf("--- %s\n%s%s", watched.first, watched.second->Out().c_str(), watched.second->Err().c_str());
            watched.second->Kill();
        }
        BeforeRemoval();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // The program's output is shown should the test fail; it is killed at
    // the end.
    void Watch(const char *name, Process *program) { watched_.emplace_back(name, program); }
    // What must happen before the folder goes (a file system unmounted).
    virtual void BeforeRemoval() {}

private:
    std::vector<std::pair<const char *, Process *>> watched_;
};

#endif
