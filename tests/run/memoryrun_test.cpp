// A run in memory (values and drivers given once, no output file) takes the
// same path as a run of files: the same doubles at every output line and the
// same failure at the same time.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/fileio.h"
#include "run/memoryrun.h"
#include "support/testsupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Holds what one attempt left behind: the run's result, the message of an Exception if one ended
// it (empty otherwise), and the model time at which it stopped.
struct Outcome {
    TRunResult result;
    std::string error;
    double endTime = 0.0;
};

// Runs one setup through PrepareRun and RunControl.Run, recording the `keep` series, and never
// lets an Exception out. Any other exception type still propagates, so the test fails loudly.
Outcome Attempt(const TRunSetup& setup, const std::vector<std::string>& keep)
{
    Outcome o;
    SeriesRecorder* seen = nullptr;
    try {
        o.result.repair = PrepareRun(setup);
        auto recorder = std::make_unique<SeriesRecorder>(ResolveKeep(keep));
        seen = recorder.get();
        try {
            RunControl.Run(recorder.get());
        } catch (...) {
            o.result.times = seen->times;
            o.result.values = seen->values;
            throw;
        }
        o.result.times = seen->times;
        o.result.values = seen->values;
    } catch (const Exception& e) {
        o.error = e.Message();
    }
    // Read on both paths, so a failing run's stopping time is compared as well as a finished
    // one's.
    o.endTime = CurrentTime;
    return o;
}

// Compares raw bytes, so -0.0 and 0.0 differ and identical NaNs match. The empty check keeps
// memcmp away from the data() of empty vectors.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Its `keep` lists every state, then every driver, then every process after the states, all
// 1-based. keep[k] then names the k-th recorded series in failure messages.
class MemoryRun : public testsupport::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // StartUp runs before the counts in ModelDef are read below.
        StartUp();
        for (int i = 1; i <= ModelDef.numstate; ++i) keep.push_back(StateVars[i].symbol);
        for (int i = 1; i <= ModelDef.numdrive; ++i) keep.push_back(DriverVars[i].symbol);
        // Process indices start past numstate, so the first numstate process entries are left out
        // of `keep`.
        for (int k = ModelDef.numstate + 1; k <= ModelDef.numprocess; ++k) keep.push_back(ProcessVars[k].symbol);
    }
    std::vector<std::string> keep;
    TempDir dir;
    const std::string par = testsupport::ExamplesDir() + "/deza.par";
    const std::string drr = testsupport::ExamplesDir() + "/deza.drr";
};

TEST_F(MemoryRun, EqualsTheRunOfFilesBitForBit)
{
    // Ramps down to a driver that overflows the look-up's arithmetic.
    const std::string overflow = dir.File("overflow.drr");
    WriteFile(overflow,
              "Time x\r\nsecond x\r\n0 1e-3 10 20 5 1 0.5\r\n3000 1e-3 10 20 5 1 0.5\r\n"
              "-6000 1e308 10 20 5 1 0.5\r\n-9000 -1e308 10 20 5 1 0.5\r\n");
    StartUp();
    const std::string s1 = StateVars[1].symbol, s2 = StateVars[2].symbol;
    struct Case {
        const char* name;
        std::string drivers;
        double start, stop, step, outputStep;
        std::vector<std::string> hold, reset;
        std::optional<int> resetEvery, repeat;
        std::vector<std::pair<std::string, double>> sets;
    };
    // "output step repaired" asks for 7 with a step of 60, which is not a multiple, so both runs
    // must repair it with the same message. "driver overflow" must fail in both.
    const Case cases[] = {
        {"example", drr, 0, 60000, 60, 600, {}, {}, {}, {}, {}},
        {"holds and resets", drr, 0, 60000, 60, 1200, {s1}, {s2}, 6000, {}, {{s1, 3.5}}},
        {"repeated drivers", drr, 0, 90000, 100, 1000, {}, {}, {}, 30000, {}},
        {"output step repaired", drr, 0, 6000, 60, 7, {}, {}, {}, {}, {}},
        {"driver overflow", overflow, 0, 12000, 60, 600, {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRunSetup files;
        files.params = par;
        files.drivers = c.drivers;
        files.output = dir.File("run.out");
        files.start = c.start;
        files.stop = c.stop;
        files.step = c.step;
        files.outputStep = c.outputStep;
        files.hold = c.hold;
        files.reset = c.reset;
        files.resetEvery = c.resetEvery;
        files.repeatDrivers = c.repeat;
        files.sets = c.sets;
        // A copy of the file setup without an output file, given values and a driver table read
        // from the same files. The two attempts differ only in where their inputs come from.
        TRunSetup memory = files;
        memory.output.clear();
        memory.values = std::make_shared<TRunValues>(ReadRunValues(par));
        memory.driverTable =
            std::make_shared<fileio::DriverTable>(fileio::ReadDriverTable(c.drivers, ModelDef.numdrive));

        // Both attempts run in this process one after the other. Each relies on PrepareRun to
        // reset what the other left in the globals.
        const Outcome a = Attempt(files, keep), b = Attempt(memory, keep);
        EXPECT_EQ(a.error, b.error);
        EXPECT_EQ(a.endTime, b.endTime);
        EXPECT_EQ(a.result.repair.message, b.result.repair.message);
        ASSERT_EQ(a.result.values.size(), b.result.values.size());
        EXPECT_TRUE(SameBits(a.result.times, b.result.times));
        for (size_t k = 0; k < a.result.values.size(); ++k)
            EXPECT_TRUE(SameBits(a.result.values[k], b.result.values[k])) << keep[k];
        // Even the failing overflow run must have recorded output before its error.
        EXPECT_FALSE(a.result.times.empty());
        if (std::string(c.name) == "driver overflow") {
            EXPECT_FALSE(a.error.empty());
        }
    }
}

TEST_F(MemoryRun, RunsWithoutAnyFile)
{
    // Values read once and a driver table made in memory.
    TRunSetup setup;
    setup.values = std::make_shared<TRunValues>(ReadRunValues(par));
    auto table = std::make_shared<fileio::DriverTable>();
    table->push_back({0.0, {1e-3, 15, 20, 5, 1, 0.6}});
    table->push_back({-3000.0, {4e-3, 15, 20, 5, 1, 0.6}});
    setup.driverTable = table;
    setup.start = 0;
    setup.stop = 6000;
    setup.step = 60;
    setup.outputStep = 600;
    // Ten outputs 600 apart end at 6000. With an empty keep list the series are the state
    // variables, one each.
    const TRunResult r = RunInMemory(setup, {});
    ASSERT_EQ(r.times.size(), 10u);
    EXPECT_EQ(r.times.back(), 6000.0);
    EXPECT_EQ(r.series.size(), size_t(ModelDef.numstate));

    // A table without data is refused before the run, as an empty file is.
    setup.drivers = "(in memory)";
    // One row with no driver values counts as no data, refused before any step as an empty file
    // would be.
    setup.driverTable = std::make_shared<fileio::DriverTable>(fileio::DriverTable{{0.0, {}}});
    try {
        RunInMemory(setup, {});
        ADD_FAILURE() << "ran without drivers";
    } catch (const ERunFileError& e) {
        EXPECT_EQ(e.NamedMessage(), "Cannot read driver file \"(in memory)\": No data lines");
    }
}

TEST_F(MemoryRun, InputCacheFailsRunsAsTheirFilesDo)
{
    // A bad line late in a driver file fails only the runs that reach it, at
    // its time; a missing driver file and a parameter file of another model
    // fail every run before it starts. The cache must keep each of those.
    const std::string late = dir.File("late.drr");
    WriteFile(late,
              "Time x\r\nsecond x\r\n0 1e-3 10 20 5 1 0.5\r\n3000 1e-3 10 20 5 1 0.5\r\n"
              "6000 1e-3 10 20 5 1 0.5\r\n6060 oops\r\n");
    const std::string otherModel = dir.File("other.par");
    WriteFile(otherModel, "Some other model          9.9\r\n");
    struct Case {
        const char* name;
        std::string params, drivers;
        double stop;
        bool fails;
    };
    const Case cases[] = {
        {"readable", par, drr, 60000, false},
        {"bad line never reached", par, late, 3000, false},
        {"bad line reached", par, late, 60000, true},
        {"missing driver file", par, dir.File("none.drr"), 6000, true},
        {"parameter file of another model", otherModel, drr, 6000, true},
    };
    // Round 0 fills the cache and round 1 is served from it. Kmc differs between rounds (40, then
    // 41), so the cached inputs must not carry one run's set values into the next.
    TRunInputCache cache;
    for (int round = 0; round < 2; ++round)  // the second round from the cache
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TRunSetup files;
            files.params = c.params;
            files.drivers = c.drivers;
            files.output = dir.File("run.out");
            files.start = 0;
            files.stop = c.stop;
            files.step = 60;
            files.outputStep = 600;
            files.sets = {{"Kmc", 40.0 + round}};
            TRunSetup memory = files;
            memory.output.clear();
            // Fills the memory setup's inputs from the cache, for the files named in it. Failures
            // of those files must come out the same as from the files themselves.
            cache.Into(memory);
            const Outcome a = Attempt(files, keep), b = Attempt(memory, keep);
            // Also checks the case table itself: only the cases marked `fails` may end with an
            // error.
            EXPECT_EQ(a.error.empty(), !c.fails) << a.error;
            EXPECT_EQ(a.error, b.error);
            EXPECT_EQ(a.endTime, b.endTime);
            ASSERT_EQ(a.result.values.size(), b.result.values.size());
            EXPECT_TRUE(SameBits(a.result.times, b.result.times));
            for (size_t k = 0; k < a.result.values.size(); ++k)
                EXPECT_TRUE(SameBits(a.result.values[k], b.result.values[k])) << keep[k];
        }
}

TEST_F(MemoryRun, EveryRunStartsFromAFreshStartUp)
{
    // PrepareRun resets the tables by copy: after a run that changed them,
    // the next one's tables are those of a new process.
    TRunSetup setup;
    setup.params = par;
    setup.drivers = drr;
    setup.start = 0;
    setup.stop = 6000;
    setup.step = 60;
    // The globals are changed after PrepareRun and a run is made without a recorder. The second
    // PrepareRun must undo every one of those changes.
    PrepareRun(setup);
    ProcessVars[3].name = "changed";
    StateVars[1].holdconstant = true;
    DriverVars[2].value = 7.0;
    ModelDef.timeunit = "day";
    RunControl.Run(nullptr);
    PrepareRun(setup);
    const TModelDef def = ModelDef;
    const statearray states = StateVars;
    const drivearray drivers = DriverVars, prev = PrevDrivers, next = NextDrivers;
    const paramarray params = ParamVars;
    const processarray processes = ProcessVars;
    const double tolerance = Tolerance;

    // Rebuilds the globals the way a new process would, then compares them with the snapshot taken
    // after the second PrepareRun.
    ClearGlobals();
    StartUp(1.0, 2.0, 1.0);
    ASSERT_TRUE(ReadParamFile(par, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars));
    EXPECT_EQ(def, ModelDef);
    EXPECT_TRUE(states == StateVars);
    EXPECT_TRUE(drivers == DriverVars);
    EXPECT_TRUE(prev == PrevDrivers);
    EXPECT_TRUE(next == NextDrivers);
    EXPECT_TRUE(params == ParamVars);
    EXPECT_TRUE(processes == ProcessVars);
    EXPECT_EQ(tolerance, Tolerance);
}

}  // namespace
