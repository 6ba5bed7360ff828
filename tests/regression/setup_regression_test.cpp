// Faults of the commands' set-up, each named after what went wrong: a setting
// one command refused and another ran (and failed every run with), a plan row
// that could never run found only by running it, and an empty path taken as
// the current folder or the root. Every refusal comes before anything is
// written, with exit status 2.
#include <filesystem>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class SetupRegression : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(par, ReadFile(testsupport::ExamplesDir() + "/deza.par"));
        WriteFile(drr, ReadFile(testsupport::ExamplesDir() + "/deza.drr"));
        WriteFile(plan, "run,Kmc\na,40\nb,60\n");
        WriteFile(obs, "time,variable,value\n600,DOC1,1\n");
    }
    // stderr is a pipe: no command draws progress.
    childprocess::Result Run(const std::vector<std::string>& args)
    {
        return childprocess::Run(DEZARUN_PATH, args, {}, {20, 0});
    }
    std::vector<std::string> Sweep(const std::string& planFile, std::vector<std::string> more = {})
    {
        std::vector<std::string> a = {"sweep", planFile,  "--params", par,      "--drivers", drr,      "--out",
                                      out,     "--start", "0",        "--stop", "600",       "--step", "60"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::vector<std::string> Fit(std::vector<std::string> more = {})
    {
        std::vector<std::string> a = {"fit", "--params", par,   "--drivers", drr, "--obs",
                                      obs,   "--free",   "Kmc", "--out",     out, "--start",
                                      "0",   "--stop",   "600", "--step",    "60"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::vector<std::string> Single(std::vector<std::string> more = {})
    {
        std::vector<std::string> a = {"--params", par, "--drivers", drr,   "--output", dir.File("x.out"),
                                      "--start",  "0", "--stop",    "600", "--step",   "60"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    bool Made() const { return std::filesystem::exists(out); }

    testsupport::TempDir dir;
    const std::string par = dir.File("deza.par"), drr = dir.File("deza.drr"), plan = dir.File("plan.csv"),
                      obs = dir.File("obs.csv"), out = dir.File("result");
};

// `dezarun --reset-every 0` was a usage error but `dezarun sweep --reset-every
// 0` ran every run into "Invalid floating point operation"; fit took no run
// options at all. Every command now refuses the same settings the same way.
TEST_F(SetupRegression, EveryCommandRefusesTheSameRunSettings)
{
    const struct {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{"--reset-every", "0", "--reset", "DOC1"}, "Reset interval must be greater than zero."},
        {{"--repeat-drivers", "-5"}, "Driver repeat time must be greater than zero."},
        {{"--hold", "nonesuch"}, "--hold: unknown state variable 'nonesuch'"},
        {{"--step", "0"}, "Time step must be greater than zero.\n"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, args] :
             {std::pair{"single", Single(c.options)}, std::pair{"sweep", Sweep(plan, c.options)},
              std::pair{"fit", Fit(c.options)}}) {
            SCOPED_TRACE(std::string(name) + " " + c.message);
            const childprocess::Result r = Run(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(Made());
            EXPECT_FALSE(std::filesystem::exists(dir.File("x.out")));
        }
    }
}

// A plan row with stop not after start ran, failed and was reported among
// the failed runs at the end; it is refused up front with its line.
TEST_F(SetupRegression, APlanRowThatCannotRunIsRefusedBeforeAnyRun)
{
    const struct {
        std::string plan, message;
    } cases[] = {
        {"run,stop\na,600\nb,0\n", ": line 3: run b: Stop time must be after start time."},
        {"run,step\na,60\nb,-1\n", "(step) Time step must be greater than zero."},
        {"run,start,stop\na,0,600\nb,10,5\n", ": line 3: run b: Stop time must be after start time."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        WriteFile(plan, c.plan);
        std::vector<std::string> args = Sweep(plan);
        // The rows give the times.
        args.erase(args.begin() + 8, args.begin() + 14);
        args.insert(args.end(), {"--step", "60"});
        if (c.plan.find("step") != std::string::npos) args.erase(args.end() - 2, args.end());
        const childprocess::Result r = Run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(Made());
    }
}

// `sweep --out ''` made the root folder its result folder; an empty name is
// never a file or a folder, for any command.
TEST_F(SetupRegression, AnEmptyPathIsAUsageErrorEverywhere)
{
    std::filesystem::create_directories(out);
    const std::vector<std::vector<std::string>> cases = {
        {"--params", "", "--drivers", drr, "--output", dir.File("x.out")},
        {"--params", par, "--drivers", drr, "--output", ""},
        {"--params", par, "--drivers", drr, "--output", dir.File("x.out"), "--save-params", ""},
        {"sweep", plan, "--params", par, "--drivers", drr, "--out", ""},
        {"sweep", "", "--params", par, "--drivers", drr, "--out", dir.File("s")},
        {"sweep", "--collect", ""},
        {"fit", "--params", par, "--drivers", drr, "--obs", obs, "--free", "Kmc", "--out", ""},
        {"fit", "--params", par, "--drivers", drr, "--obs", "", "--free", "Kmc", "--out", dir.File("f")},
        {"plan", "lhs", "--space", "", "--params", par, "-o", dir.File("p.csv")},
        {"plan", "lhs", "--space", plan, "--params", par, "-o", ""},
        {"analyze", "envelope", ""},
        {"analyze", "envelope", out, "-o", ""},
        {"sweep-merge", ""},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        const childprocess::Result r = Run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("an empty name"), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::ListDir(dir.File("")).size(), 5u) << "something was made";
    }
}

}  // namespace
