// dezarun steady and dezarun spinup as child processes on the example files:
// what they write is checked by running it again with dezarun itself.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/childprocess.h"
#include "files/fileio.h"
#include "model/stypes.h"
#include "run/runsetup.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

double RelDiff(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1.0e-10); }

// The lines of a text whose lines end in '\n' (the drift table).
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; from = at + 1, at = text.find('\n', from))
        lines.push_back(text.substr(from, at - from));
    EXPECT_EQ(from, text.size()) << "ends in a whole line";
    return lines;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SteadyCommand : public testsupport::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        WriteFile(par, ReadFile(testsupport::ExampleFile("deza.par")));
        WriteFile(drr, ReadFile(testsupport::ExampleFile("deza.drr")));
    }
    // stderr is a pipe: no command draws progress.
    childprocess::Result Run(const std::vector<std::string>& args)
    {
        return childprocess::Run(DEZARUN_PATH, args, {}, {120, 0});
    }
    std::vector<std::string> Steady(std::vector<std::string> more)
    {
        std::vector<std::string> a = {"steady", "--params", par, "--drivers", drr};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::vector<std::string> Spinup(std::vector<std::string> more)
    {
        std::vector<std::string> a = {"spinup", "--params", par, "--drivers", drr, "--start", "0", "--step", "100"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // The states of a parameter file, 1-based.
    std::vector<double> States(const std::string& file)
    {
        auto params = std::make_unique<paramarray>(ParamVars);
        auto states = std::make_unique<statearray>(StateVars);
        EXPECT_TRUE(ReadParamFile(file, ModelDef.numparam, *params, ModelDef.numstate, *states)) << file;
        std::vector<double> v(size_t(ModelDef.numstate) + 1, 0.0);
        for (int i = 1; i <= ModelDef.numstate; ++i) v[size_t(i)] = (*states)[i].value;
        return v;
    }
    // The largest relative change of a state between two parameter files.
    double LargestChange(const std::string& from, const std::string& to)
    {
        const std::vector<double> a = States(from), b = States(to);
        double largest = 0.0;
        for (size_t i = 1; i < a.size(); ++i) largest = std::max(largest, RelDiff(b[i], a[i]));
        return largest;
    }
    std::vector<std::string> Listing() const
    {
        std::vector<std::string> names = testsupport::ListDir(dir.Path());
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir dir;
    const std::string par = dir.File("deza.par"), drr = dir.File("deza.drr");
};

// The issue's own check: the states `steady` returns, run for a long time
// with the drivers constant at their values, stay put; the example's own
// states in the same run do not, so the check can fail. The frozen-driver
// run finds the same states.
TEST_F(SteadyCommand, SteadyStatesStayPutInALongRunWithConstantDriversAndBothMethodsAgree)
{
    const childprocess::Result newton = Run(Steady({"--at", "0", "-o", dir.File("steady.par")}));
    ASSERT_EQ(newton.status, 0) << newton.err;
    EXPECT_TRUE(Contains(newton.out, "found by Newton's method")) << newton.out;
    EXPECT_TRUE(Contains(newton.out, "It is stable: ")) << newton.out;
    EXPECT_TRUE(Contains(newton.out, "States negative or zero: none.")) << newton.out;

    const nlohmann::json record = nlohmann::json::parse(ReadFile(dir.File("steady.json")));
    EXPECT_EQ(record["result"]["found_by"], "newton");
    EXPECT_EQ(record["settings"]["at"], 0.0);
    EXPECT_EQ(record["inputs"]["params"]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(record["result"]["eigenvalues"].size(), 30u);
    EXPECT_LE(record["result"]["max_rel_deriv"].get<double>(), 1e-10);

    // The driver file's first line, at time 0, as its only line: the drivers
    // `--at 0` held, constant for the whole run.
    const std::string drivers = ReadFile(drr);
    size_t end = 0;
    for (int line = 0; line < 3; ++line) end = drivers.find('\n', end) + 1;
    WriteFile(dir.File("constant.drr"), drivers.substr(0, end));
    // About forty times the slowest time constant.
    auto longRun = [&](const std::string& from, const std::string& to) {
        const childprocess::Result r =
            Run({"--params", from, "--drivers", dir.File("constant.drr"), "--output", dir.File("long.out"), "--start",
                 "0", "--stop", "1e7", "--step", "1000", "--output-step", "1e6", "--save-params", to});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    longRun(dir.File("steady.par"), dir.File("after.par"));
    EXPECT_LT(LargestChange(dir.File("steady.par"), dir.File("after.par")), 1e-9);
    longRun(par, dir.File("example-after.par"));
    EXPECT_GT(LargestChange(par, dir.File("example-after.par")), 1e-2);

    const childprocess::Result run =
        Run(Steady({"--at", "0", "--method", "run", "--tol", "1e-12", "-o", dir.File("run.par")}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "found by running with the drivers frozen")) << run.out;
    EXPECT_LT(LargestChange(dir.File("steady.par"), dir.File("run.par")), 1e-5);
    EXPECT_EQ(nlohmann::json::parse(ReadFile(dir.File("run.json")))["result"]["found_by"], "run");
}

// Every refusal comes before anything is computed or written, with exit
// status 2, and leaves the inputs as they were.
TEST_F(SteadyCommand, RefusalsWriteNothing)
{
    std::filesystem::create_symlink(par, dir.File("link.par"));
    std::filesystem::create_hard_link(drr, dir.File("hard.drr"));
    std::filesystem::create_hard_link(drr, dir.File("spun.drift.csv"));
    std::filesystem::create_directory(dir.File("folder.par"));
    const std::string inputs = ReadFile(par) + ReadFile(drr);
    const std::vector<std::string> before = Listing();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {Steady({"--at", "0", "-o", par}), "is the parameter file read"},
        {Steady({"--at", "0", "-o", dir.File("link.par")}), "is the parameter file read"},
        {Steady({"--at", "0", "-o", dir.File("hard.drr")}), "is the driver file"},
        {Steady({"--at", "0", "-o", dir.File("folder.par")}), "It is a folder."},
        {Steady({"--at", "0", "-o", dir.File("missing/x.par")}), "does not exist"},
        {Steady({"--at", "0", "--hold", "DOC1,XX", "-o", dir.File("x.par")}), "--hold: unknown state variable 'XX'"},
        {Steady({"--at", "0", "--method", "euler", "-o", dir.File("x.par")}), "neither newton nor run"},
        {Steady({"--at", "0", "--tol", "0", "-o", dir.File("x.par")}), "--tol must be greater than zero"},
        {Steady({"--at", "soon", "-o", dir.File("x.par")}), "--at: 'soon' is not a valid floating point value"},
        {Steady({"-o", dir.File("x.par")}), "--at is required"},
        {Spinup({"--cycle", "60000", "-o", dir.File("link.par")}), "is the parameter file read"},
        // The drift table beside it would replace the driver file.
        {Spinup({"--cycle", "60000", "-o", dir.File("spun.par")}), "is the driver file"},
        {Spinup({"--cycle", "60000", "--repeat-drivers", "30000", "-o", dir.File("x.par")}), "they differ"},
        {Spinup({"-o", dir.File("x.par")}), "--cycle is required"},
        {Spinup({"--cycle", "-5", "-o", dir.File("x.par")}), "Driver repeat time must be greater than zero."},
        {Spinup({"--cycle", "50", "--start", "100", "-o", dir.File("x.par")}),
         "The repeat time must not be before the start time."},
        {Spinup({"--cycle", "60000", "--max-cycles", "0", "-o", dir.File("x.par")}), "--max-cycles"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const childprocess::Result r = Run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Listing(), before);
        EXPECT_EQ(ReadFile(par) + ReadFile(drr), inputs);
    }
    // The help is no usage error, whatever else is missing.
    for (const char* word : {"steady", "spinup"}) {
        const childprocess::Result r = Run({word, "--help"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, std::string("usage: dezarun ") + word)) << r.out;
    }
}

TEST_F(SteadyCommand, NoSteadyStateExitsOneAndWritesNothing)
{
    // Bacteria that neither respire, migrate nor are eaten grow without bound.
    TRunSetup s;
    s.params = par;
    s.drivers = drr;
    s.sets = {{"q", 0.0}, {"m", 0.0}, {"Ee", 0.0}};
    PrepareRun(s);
    WriteParamFile(dir.File("unbounded.par"), ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
    std::string allStates;
    for (int i = 1; i <= ModelDef.numstate; ++i) allStates += (i > 1 ? "," : "") + StateVars[i].symbol;
    const std::vector<std::string> before = Listing();

    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"steady", "--params", dir.File("unbounded.par"), "--drivers", drr, "--at", "0", "-o", dir.File("x.par")},
         "Newton's method: a singular Jacobian"},
        {Steady({"--at", "0", "--hold", allStates, "-o", dir.File("x.par")}), "every state is held"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const childprocess::Result r = Run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Contains(r.out, "No steady state found: ")) << r.out;
        EXPECT_TRUE(Contains(r.out, c.reason)) << r.out;
        EXPECT_TRUE(Contains(r.out, "Nothing was written.")) << r.out;
        EXPECT_EQ(Listing(), before);
    }
}

// A repeated driver cycle converges; the states it writes, run one more
// cycle by dezarun itself, drift less than the tolerance. Cut short, only
// the drift table is written and the exit status is 1.
TEST_F(SteadyCommand, SpinupConvergesAndWritesTheStatesAndTheDriftTable)
{
    const std::string spun = dir.File("spun.par");
    const childprocess::Result r = Run(Spinup({"--cycle", "60000", "--tol", "1e-6", "-o", spun}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "converged after ")) << r.out;

    const std::vector<std::string> lines = Lines(ReadFile(dir.File("spun.drift.csv")));
    const nlohmann::json record = nlohmann::json::parse(ReadFile(dir.File("spun.json")));
    const int cycles = record["result"]["cycles"];
    EXPECT_TRUE(record["result"]["converged"].get<bool>());
    EXPECT_EQ(record["result"]["steps_per_cycle"], 601);
    EXPECT_GT(cycles, 2);
    ASSERT_EQ(lines.size(), size_t(cycles) + 1);
    EXPECT_EQ(lines[0].substr(0, 19), "cycle,DOC1,BC1,PC1,");
    // The last cycle's drift is below the tolerance, the first's far above.
    auto largest = [](const std::string& line) {
        double m = 0.0;
        size_t at = line.find(',');
        while (at != std::string::npos) {
            m = std::max(m, std::fabs(std::stod(line.substr(at + 1))));
            at = line.find(',', at + 1);
        }
        return m;
    };
    EXPECT_EQ(lines[size_t(cycles)].substr(0, std::to_string(cycles).size() + 1), std::to_string(cycles) + ",");
    EXPECT_LT(largest(lines[size_t(cycles)]), 1e-6);
    EXPECT_GT(largest(lines[1]), 1e-4);

    const childprocess::Result more =
        Run({"--params", spun, "--drivers", drr, "--output", dir.File("more.out"), "--start", "0", "--stop", "60100",
             "--step", "100", "--repeat-drivers", "60000", "--save-params", dir.File("more.par")});
    ASSERT_EQ(more.status, 0) << more.err;
    EXPECT_LT(LargestChange(spun, dir.File("more.par")), 1e-6);

    // Cut short, with the repeat time under the run option's name.
    const childprocess::Result cut =
        Run(Spinup({"--repeat-drivers", "60000", "--max-cycles", "2", "-o", dir.File("cut.par")}));
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_TRUE(Contains(cut.out, "not converged after 2 cycles")) << cut.out;
    EXPECT_EQ(Lines(ReadFile(dir.File("cut.drift.csv"))).size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(dir.File("cut.par")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("cut.json")));
}

}  // namespace
