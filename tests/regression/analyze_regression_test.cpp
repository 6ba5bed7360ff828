// Faults of `dezarun analyze` found after release: indices from outputs out
// of the estimator's range printed as results, an analysis whose outputs
// were left half old, half new by a full disk, and an output that was an
// input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "analysis/results.h"
#include "analysis/sampling.h"
#include "commands/commands.h"
#include "files/textio.h"
#include "support/testsupport.h"

namespace {

using namespace analysis;
using testsupport::ReadFile;
using testsupport::WriteFile;

struct Outcome {
    int status;
    std::string out, err;
};

Outcome Analyze(std::vector<std::string> args)
{
    args.insert(args.begin(), {"dezarun", "analyze"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = commands::AnalyzeCommand(static_cast<int>(argv.size()), argv.data());
    Outcome o{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return o;
}

// A Sobol result folder (blocks of 8 runs) whose output Y is 0 at time 0
// and y(run, factors) at time 1. Returns the run ids.
std::vector<std::string> WriteSobolFolder(const std::string& dir,
                                          const std::function<double(size_t, const std::vector<double>&)>& f,
                                          bool checksums = true)
{
    std::vector<Factor> factors(3);
    for (size_t i = 0; i < 3; ++i) factors[i] = {"x" + std::to_string(i + 1), 0.0, 1.0, false, 0.5};
    const Plan plan = SobolPlan(factors, 64, true);
    const size_t runs = plan.values.size();
    std::vector<std::string> ids;
    std::vector<double> y;
    for (size_t r = 0; r < runs; ++r) {
        ids.push_back(RunId(r, runs));
        y.push_back(0.0);
        y.push_back(f(r, plan.values[r]));
    }
    WriteResultsFile(dir + "/results.nc", {0.0, 1.0}, ids, std::vector<int>(runs, 0), {"Y"}, {y}, {}, checksums);
    WriteFile(dir + "/plan.csv", PlanCsv(plan));
    WriteFile(dir + "/plan.json", PlanJson(plan, "space.csv"));
    return ids;
}

double Linear(const std::vector<double>& x) { return 3.0 * x[0] - 2.0 * x[1] + 0.5 * x[2]; }

// Y linear in the factors, except in the run `wild`, where it is `value`.
// Returns that run's id.
std::string WriteSobolFolder(const std::string& dir, size_t wild, double value)
{
    return WriteSobolFolder(
        dir, [&](size_t r, const std::vector<double>& x) { return r == wild ? value : Linear(x); })[wild];
}

// One damaged run (flipped exponent bits) gave S1 = 5.9e302 and ST = inf
// without a word; an infinite output was read as no value and its run left
// out, also without a word.
TEST(AnalyzeRegression, IndicesTheEstimatorCannotGiveAreRefusedNamingTheRun)
{
    testsupport::TempDir dir;
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* shown;
    } cases[] = {{5.9e302, "5.9e+302"}, {inf, "inf"}, {-inf, "-inf"}};
    for (const auto& c : cases)
        for (const bool checksums : {true, false}) {
            SCOPED_TRACE(std::string(c.shown) + (checksums ? " with checksums" : " without checksums"));
            const std::string wild = WriteSobolFolder(
                dir.Path(), [&](size_t r, const std::vector<double>& x) { return r == 17 ? c.value : Linear(x); },
                checksums)[17];
            const Outcome o = Analyze({"sobol", dir.Path(), "--bootstrap", "0"});
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find(std::string("is ") + c.shown + " in run " + wild), std::string::npos) << o.err;
            EXPECT_FALSE(std::filesystem::exists(dir.File("sobol.csv")));
            EXPECT_FALSE(std::filesystem::exists(dir.File("sobol.json")));
            if (std::isinf(c.value)) {
                const Outcome env = Analyze({"envelope", dir.Path()});
                EXPECT_EQ(env.status, 1);
                EXPECT_NE(env.err.find(std::string("Y at time 1 is ") + c.shown + " in run " + wild), std::string::npos)
                    << env.err;
                EXPECT_FALSE(std::filesystem::exists(dir.File("envelope.csv")));
            }
        }

    // Sound outputs give their indices.
    WriteSobolFolder(dir.Path(), 17, 1.0);
    const Outcome sound = Analyze({"sobol", dir.Path(), "--bootstrap", "0"});
    EXPECT_EQ(sound.status, 0) << sound.err;
}

// The indices followed over time and over growing parts of the sample were
// written as they came, infinite ones included.
TEST(AnalyzeRegression, FollowedIndicesTheEstimatorCannotGiveAreRefused)
{
    testsupport::TempDir dir;
    const struct {
        std::vector<std::string> args;
        bool degenerateStart;  // the first 4 blocks' A and B runs all equal
        std::string message;
    } cases[] = {
        {{"--reduce", "each"}, false, "Y at time 1 is 5.9e+302 in run r000018"},
        // The whole sample is sound; its first N/16 blocks, whose A and B
        // runs do not vary, give S1 = nan and ST = inf.
        {{"--convergence"}, true, "S1 of x1 of Y on the first 4 blocks is nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        WriteSobolFolder(dir.Path(), [&](size_t r, const std::vector<double>& x) {
            if (c.degenerateStart) return r < 4 * 8 && r % 8 < 2 ? 1.0 : Linear(x);
            return r == 17 ? 5.9e302 : Linear(x);
        });
        std::vector<std::string> args = {"sobol", dir.Path(), "--bootstrap", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = Analyze(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        for (const char* out : {"sobol.csv", "sobol.json", "sobol.convergence.csv"})
            EXPECT_FALSE(std::filesystem::exists(dir.File(out))) << out;
    }
}

// Files written before results.nc carried checksums read as they did.
TEST(AnalyzeRegression, ResultsWithoutChecksumsAreStillRead)
{
    testsupport::TempDir with, without;
    const auto y = [](size_t, const std::vector<double>& x) { return Linear(x); };
    WriteSobolFolder(with.Path(), y, true);
    WriteSobolFolder(without.Path(), y, false);
    for (const testsupport::TempDir* d : {&with, &without})
        ASSERT_EQ(Analyze({"sobol", d->Path(), "--bootstrap", "0"}).status, 0) << d->Path();
    EXPECT_EQ(ReadFile(without.File("sobol.csv")), ReadFile(with.File("sobol.csv")));
}

// A full disk part-way left sobol.csv new beside an old sobol.second.csv
// and sobol.json: every failing write leaves all three as they were.
TEST(AnalyzeRegression, OutputsAppearTogetherOrNotAtAll)
{
    testsupport::TempDir dir;
    WriteSobolFolder(dir.Path(), 0, 1.0);
    const std::vector<std::string> outputs = {dir.File("sobol.csv"), dir.File("sobol.second.csv"),
                                              dir.File("sobol.json")};
    const auto listing = [&] {
        std::vector<std::string> names = testsupport::ListDir(dir.Path());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();
    // How many changing OS calls a whole analysis makes; the last three are
    // the renames, which need no room.
    textio::faultseam::Arm(1000000, ENOSPC);
    ASSERT_EQ(Analyze({"sobol", dir.Path(), "--bootstrap", "0"}).status, 0);
    const long calls = textio::faultseam::Calls();
    textio::faultseam::Disarm();
    ASSERT_GT(calls, 3);
    for (const std::string& f : outputs) std::filesystem::remove(f);

    for (long n = 1; n <= calls - 3; ++n) {
        SCOPED_TRACE(n);
        textio::faultseam::Arm(n, ENOSPC);
        const Outcome o = Analyze({"sobol", dir.Path(), "--bootstrap", "0"});
        textio::faultseam::Disarm();
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("Disk full"), std::string::npos) << o.err;
        EXPECT_EQ(listing(), before);  // no output, and no temporary left
    }
    // And over an earlier analysis, which stays whole.
    ASSERT_EQ(Analyze({"sobol", dir.Path(), "--bootstrap", "0"}).status, 0);
    std::vector<std::string> old;
    for (const std::string& f : outputs) old.push_back(ReadFile(f));
    textio::faultseam::Arm(calls - 4, ENOSPC);
    EXPECT_EQ(Analyze({"sobol", dir.Path(), "--bootstrap", "0", "--reduce", "mean"}).status, 1);
    textio::faultseam::Disarm();
    for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(ReadFile(outputs[i]), old[i]) << outputs[i];
}

// -o naming an input (under any name) replaced it with the analysis.
TEST(AnalyzeRegression, AnOutputThatIsAnInputIsRefusedBeforeAnything)
{
    testsupport::TempDir dir;
    WriteSobolFolder(dir.Path(), 0, 1.0);
    const std::string plan = ReadFile(dir.File("plan.csv"));
    ASSERT_EQ(::link(dir.File("plan.csv").c_str(), dir.File("other.csv").c_str()), 0);
    for (const std::string& out :
         {dir.File("results.nc"), dir.File("plan.csv"), dir.File("other.csv"),
          dir.File("../" + std::filesystem::path(dir.Path()).filename().string() + "/plan.csv")}) {
        SCOPED_TRACE(out);
        const Outcome o = Analyze({"sobol", dir.Path(), "-o", out});
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("would overwrite the input"), std::string::npos) << o.err;
    }
    EXPECT_EQ(ReadFile(dir.File("plan.csv")), plan);
    EXPECT_FALSE(std::filesystem::exists(dir.File("sobol.json")));
    const Outcome folder = Analyze({"sobol", dir.Path(), "-o", dir.Path()});
    EXPECT_EQ(folder.status, 2) << folder.err;
}

}  // namespace
