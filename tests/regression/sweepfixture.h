// A short sweep of the example files from a test's own folder, run as a
// child: the set-up the regression tests of the sweep's folder share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "support/testsupport.h"

namespace testsupport {

class SweepFolderTest : public ::testing::Test {
protected:
    // The example parameter and driver files copied to `par` and `drr`.
    void CopyExamples()
    {
        WriteFile(par, ReadFile(ExampleFile("deza.par")));
        WriteFile(drr, ReadFile(ExampleFile("deza.drr")));
    }
    // `plan` over 600 time units into `out`, one worker, a minute at most.
    childprocess::Result Sweep(std::vector<std::string> more = {})
    {
        std::vector<std::string> a = {"sweep",  plan, "--params", par, "--drivers",    drr,
                                      "--out",  out,  "--start",  "0", "--stop",       "600",
                                      "--step", "60", "--jobs",   "1", "--no-progress"};
        a.insert(a.end(), more.begin(), more.end());
        return childprocess::Run(DEZARUN_PATH, a, {}, {60, 0});
    }
    TempDir dir;
    const std::string par = dir.File("deza.par"), drr = dir.File("deza.drr"), plan = dir.File("plan.csv"),
                      out = dir.File("result");
};

}  // namespace testsupport
