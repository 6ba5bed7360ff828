#include <cmath>
#include <string>
#include <vector>

#include "files/fileio.h"
#include "files/numforms.h"
#include "run/runsetup.h"
#include "steady/steady.h"
#include "support/testsupport.h"

using steady::TFailure;
using steady::TMethod;
using steady::TSteadyOptions;
using steady::TSteadyResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

double RelDiff(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1.0e-10); }

// The largest relative derivative at y with the drivers at time t and the
// tables' parameters and hold flags, measured apart from the library.
double LargestRelativeDerivative(const StateVector40& y, double t)
{
    TDerivInputs in{};
    GatherDerivInputs(steady::DriversAt(t), ParamVars, in);
    StateVector40 f{};
    Derivs(in, y, t, f);
    double r = 0.0;
    for (int i = 1; i <= ModelDef.numstate; ++i) r = std::max(r, std::fabs(f[i]) / std::max(std::fabs(y[i]), 1e-10));
    return r;
}

// The tables as a fresh dezarun sets them for the example files.
class Steady : public testsupport::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        Prepare({}, {});
    }
    void Prepare(const std::vector<std::pair<std::string, double>>& sets, const std::vector<std::string>& hold)
    {
        TRunSetup s;
        s.params = testsupport::ExampleFile("deza.par");
        s.drivers = testsupport::ExampleFile("deza.drr");
        s.output = dir.File("run.out");
        s.sets = sets;
        s.hold = hold;
        PrepareRun(s);
    }
    StateVector40 TableStates() const
    {
        StateVector40 y{};
        for (int i = 1; i <= ModelDef.numstate; ++i) y[i] = StateVars[i].value;
        return y;
    }
    TempDir dir;
};

TEST_F(Steady, NewtonAndTheFrozenRunAgreeOnTheExample)
{
    // At a driver line, on a ramp to a line with a negative time, on a step
    // and past the last line.
    for (double t : {0.0, 10000.0, 37500.0, 70000.0}) {
        SCOPED_TRACE("time " + std::to_string(t));
        const statearray before = StateVars;
        TSteadyOptions o;
        o.time = t;
        const TSteadyResult newton = steady::FindSteadyState(o);
        ASSERT_TRUE(newton.found) << newton.reason;
        EXPECT_EQ(newton.method, TMethod::Newton);
        EXPECT_EQ(newton.attempts.size(), 1u);
        EXPECT_LE(newton.maxRelDeriv, o.tol);
        EXPECT_LE(LargestRelativeDerivative(newton.states, t), o.tol);
        EXPECT_EQ(newton.stability, steady::TStability::Stable) << newton.stabilityText;
        EXPECT_EQ(newton.eigenvalues.size(), 30u);
        EXPECT_TRUE(newton.nonPositive.empty());

        o.method = TMethod::Run;
        o.tol = 1.0e-12;
        const TSteadyResult run = steady::FindSteadyState(o);
        ASSERT_TRUE(run.found) << run.reason;
        EXPECT_EQ(run.method, TMethod::Run);
        EXPECT_LE(run.maxRelDeriv, o.tol);
        for (int i = 1; i <= 30; ++i) EXPECT_LT(RelDiff(run.states[i], newton.states[i]), 1.0e-5) << i;
        // Both eigenvalue sets are the same.
        for (size_t k = 0; k < run.eigenvalues.size(); ++k)
            EXPECT_NEAR(run.eigenvalues[k].real(), newton.eigenvalues[k].real(),
                        1e-4 * std::abs(newton.eigenvalues[k]));
        EXPECT_EQ(StateVars, before) << "the tables are left alone";
    }
}

TEST_F(Steady, SteadyStateStaysPutInALongRunWithConstantDrivers)
{
    TSteadyOptions o;
    o.time = 10000.0;
    const TSteadyResult r = steady::FindSteadyState(o);
    ASSERT_TRUE(r.found) << r.reason;
    // The drivers at that time as the only line of a driver file.
    const drivearray drivers = steady::DriversAt(o.time);
    std::string text = "Time\r\nsecond\r\n" + numforms::Sci13(0.0);
    for (int d = 1; d <= ModelDef.numdrive; ++d) text += " " + numforms::Sci13(drivers[d].value);
    WriteFile(dir.File("constant.drr"), text + "\r\n");
    DriverFileName = dir.File("constant.drr");

    steady::ApplySteadyState(r);
    EXPECT_TRUE(ParamsChanged);
    StartTime = 0.0;
    StopTime = 1.0e7;  // about forty times the slowest time constant
    TimeStep = 1000.0;
    OutputStep = 1.0e6;
    RunControl.Run();
    for (int i = 1; i <= 30; ++i) EXPECT_LT(RelDiff(StateVars[i].value, r.states[i]), 1e-9) << StateVars[i].symbol;
}

TEST_F(Steady, SeveralStartsReachTheSameState)
{
    TSteadyOptions o;
    o.time = 30000.0;
    const TSteadyResult ref = steady::FindSteadyState(o);
    ASSERT_TRUE(ref.found);
    TDerivInputs in{};
    GatherDerivInputs(steady::DriversAt(o.time), ParamVars, in);
    const StateVector40 file = TableStates();
    // Smaller, larger, mixed, and with the dissolved and nitrogen pools empty
    // (the equations divide by the bacterial and predator carbon only).
    // From the empty pools Newton's iterations either take too long or land
    // on a steady state with predator pools below zero (see below); the run
    // then finds the one the model's path leads to.
    for (int pattern = 0; pattern < 4; ++pattern) {
        StateVector40 y = file;
        for (int i = 1; i <= 30; ++i) {
            const bool carbonOfLiving = i <= 15 && i % 3 != 1;
            y[i] *= pattern == 0 ? 0.2 : pattern == 1 ? 5.0 : pattern == 2 ? (i % 2 ? 0.3 : 3.0) : carbonOfLiving;
        }
        o.tol = 1.0e-12;
        const TSteadyResult r = steady::FindSteadyState(in, y, 30, o);
        ASSERT_TRUE(r.found) << pattern << ": " << r.reason;
        EXPECT_EQ(r.method, pattern < 3 ? TMethod::Newton : TMethod::Run) << pattern;
        const double agree = r.method == TMethod::Newton ? 1e-9 : 1e-6;
        for (int i = 1; i <= 30; ++i) EXPECT_LT(RelDiff(r.states[i], ref.states[i]), agree) << pattern << " " << i;
    }
}

TEST_F(Steady, KnownAnswersWithOnePoolFreeStableAndUnstable)
{
    // Only PN1 free and no predator migration: dPN1/dt = NC1 - dep PN1
    // (PN1 / PC1 - PNtarget), zero at the two roots of a quadratic. The
    // positive root is stable, the negative one unstable.
    TDerivInputs in{};
    GatherDerivInputs(steady::DriversAt(0.0), ParamVars, in);
    for (int i = 0; i < 30; ++i) in.hold[i] = i != 17;
    in.anyHeld = true;
    in.params[8] = 0.0;  // mm
    const double dep = in.params[13], target = in.params[14], Ee = in.params[5];
    const StateVector40 file = TableStates();
    const double BC1 = file[2], PC1 = file[3], BN1 = file[17];
    const double NC1 = BN1 / BC1 * (Ee * BC1 * PC1);
    // dep / PC1 x^2 - dep target x - NC1 = 0
    const double qa = dep / PC1, qb = -dep * target, qc = -NC1;
    const double root = std::sqrt(qb * qb - 4 * qa * qc);
    const double roots[2] = {(-qb + root) / (2 * qa), (-qb - root) / (2 * qa)};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        StateVector40 y = file;
        y[18] = k == 0 ? 0.5 : -1.0;
        const TSteadyResult r = steady::FindSteadyState(in, y, 30, TSteadyOptions{});
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_EQ(r.method, TMethod::Newton);
        EXPECT_NEAR(r.states[18], roots[k], 1e-12 * std::fabs(roots[k]));
        ASSERT_EQ(r.eigenvalues.size(), 1u);
        // The eigenvalue is the derivative of dPN1/dt by PN1.
        EXPECT_NEAR(r.eigenvalues[0].real(), -dep * (2 * roots[k] / PC1 - target), 1e-8 * dep);
        EXPECT_EQ(r.stability, k == 0 ? steady::TStability::Stable : steady::TStability::Unstable);
        EXPECT_EQ(r.nonPositive, k == 0 ? std::vector<int>{} : std::vector<int>{18});
        const std::string summary = steady::Summary(r);
        EXPECT_NE(summary.find(k == 0 ? "It is stable: " : "It is unstable: 1 eigenvalue has"), std::string::npos)
            << summary;
        if (k == 1) {
            EXPECT_NE(summary.find("States negative or zero: PN1 = -"), std::string::npos) << summary;
        }
    }
}

TEST_F(Steady, HeldStatesStayFixedAndTheOthersComeToRest)
{
    Prepare({{"DOC1", 100.0}, {"N5", 25.0}}, {"DOC1", "PC2", "N5"});
    TSteadyOptions o;
    o.time = 0.0;
    const TSteadyResult r = steady::FindSteadyState(o);
    ASSERT_TRUE(r.found) << r.reason;
    EXPECT_EQ(r.free.size(), 27u);
    EXPECT_EQ(r.eigenvalues.size(), 27u);
    EXPECT_EQ(r.states[1], 100.0);
    EXPECT_EQ(r.states[6], StateVars[6].value);
    EXPECT_EQ(r.states[28], 25.0);
    // The free states' derivatives, with the held ones free again for the
    // measurement, are zero; the held ones' are not.
    StateVars[1].holdconstant = StateVars[6].holdconstant = StateVars[28].holdconstant = false;
    TDerivInputs in{};
    GatherDerivInputs(steady::DriversAt(o.time), ParamVars, in);
    StateVector40 f{};
    Derivs(in, r.states, 0.0, f);
    for (int i : r.free) EXPECT_LT(std::fabs(f[i]) / std::fabs(r.states[i]), o.tol) << i;
    EXPECT_GT(std::fabs(f[1]) / r.states[1], 1e-8);
    // Applied, the held states keep their values.
    steady::ApplySteadyState(r);
    EXPECT_EQ(StateVars[1].value, 100.0);
    EXPECT_EQ(StateVars[2].value, r.states[2]);
}

TEST_F(Steady, NoSteadyStateIsAnExplicitResultWithItsReason)
{
    const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (int i = 1; i <= ModelDef.numstate; ++i) v.push_back(StateVars[i].symbol);
        return v;
    }();
    std::vector<std::string> allButPN1;
    for (const std::string& s : all)
        if (s != "PN1") allButPN1.push_back(s);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> sets;
        std::vector<std::string> hold;
        TFailure first;  // Newton's
        const char* reasonText;
    };
    const Case cases[] = {
        {"every state held", {}, all, TFailure::NoFreeStates, "every state is held"},
        // PN1 alone free without deposition or predator migration: its
        // derivative does not depend on it and is not zero, so it grows
        // without bound.
        {"held-state configuration",
         {{"dep", 0.0}, {"mm", 0.0}},
         allButPN1,
         TFailure::SingularJacobian,
         "Newton's method: a singular Jacobian"},
        // Bacteria that neither respire, migrate nor are eaten grow without
        // bound; nothing they feed back on depends on them.
        {"unbounded bacteria",
         {{"q", 0.0}, {"m", 0.0}, {"Ee", 0.0}},
         {},
         TFailure::SingularJacobian,
         "Newton's method: a singular Jacobian"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.sets, c.hold);
        TSteadyOptions o;
        o.time = 0.0;
        const TSteadyResult r = steady::FindSteadyState(o);
        EXPECT_FALSE(r.found);
        EXPECT_EQ(r.failure, c.first);
        EXPECT_NE(r.reason.find(c.reasonText), std::string::npos) << r.reason;
        if (c.first != TFailure::NoFreeStates) {
            ASSERT_EQ(r.attempts.size(), 2u);
            EXPECT_EQ(r.attempts[1].method, TMethod::Run);
            EXPECT_EQ(r.attempts[1].failure, TFailure::Diverged) << r.attempts[1].detail;
        }
        const std::string summary = steady::Summary(r);
        EXPECT_NE(summary.find("No steady state found: "), std::string::npos) << summary;
        // Nothing to apply.
        const statearray before = StateVars;
        steady::ApplySteadyState(r);
        EXPECT_EQ(StateVars, before);
    }
}

TEST_F(Steady, StabilityVerdictOfAZeroEigenvalue)
{
    // Only the predator nitrogen of layer 1 free, its derivative independent
    // of it and zero: every value is a steady state.
    TDerivInputs in{};
    GatherDerivInputs(steady::DriversAt(0.0), ParamVars, in);
    StateVector40 y = TableStates();
    for (int i = 0; i < 30; ++i) in.hold[i] = i != 17;
    in.anyHeld = true;
    in.params[13] = 0.0;  // dep
    in.params[8] = 0.0;  // mm
    in.params[5] = 0.0;  // Ee: no assimilation, so NC1 = 0
    const TSteadyResult r = steady::FindSteadyState(in, y, 30, TSteadyOptions{});
    ASSERT_TRUE(r.found) << r.reason;
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.stability, steady::TStability::ZeroEigenvalue);
    EXPECT_NE(r.stabilityText.find("not isolated"), std::string::npos) << r.stabilityText;
}

TEST_F(Steady, DriversAtFollowsTheRunsLookUp)
{
    struct Case {
        double t, L;
    };
    // Lines: 0 -> 0.0015, -20000 -> 0.004 (ramped to), 30000 -> 0.001,
    // -45000 -> 0.0025 (ramped to), 60000 -> 0.0015, the last.
    const Case cases[] = {{-5.0, 0.0015},     {0.0, 0.0015},     {10000.0, 0.00275}, {25000.0, 0.004},
                          {37500.0, 0.00175}, {45000.0, 0.0025}, {1.0e9, 0.0015}};
    PrevDriverTime = 123.0;
    NextDriverTime = 456.0;
    for (const Case& c : cases) EXPECT_NEAR(steady::DriversAt(c.t)[1].value, c.L, 1e-15) << c.t;
    EXPECT_EQ(PrevDriverTime, 123.0);
    EXPECT_EQ(NextDriverTime, 456.0);

    DriverFileName = dir.File("missing.drr");
    try {
        steady::DriversAt(0.0);
        ADD_FAILURE() << "no error";
    } catch (const ERunFileError& e) {
        EXPECT_EQ(e.NamedMessage(), "Cannot read driver file \"" + DriverFileName + "\": File not found");
    }
}

TEST_F(Steady, ResultFilesRefuseTheInputsAndReadBack)
{
    TSteadyOptions o;
    o.time = 0.0;
    const TSteadyResult r = steady::FindSteadyState(o);
    ASSERT_TRUE(r.found);
    const std::string par = ReadFile(ParamFileName);
    for (const std::string& input : {ParamFileName, DriverFileName, OutputFileName}) {
        EXPECT_THROW(steady::WriteStatesFile(input, r.states), ESaveFileClash) << input;
    }
    EXPECT_EQ(ReadFile(ParamFileName), par);

    const std::string target = dir.File("steady.par");
    steady::WriteStatesFile(target, r.states);
    const paramarray params = ParamVars;
    ASSERT_TRUE(ReadParamFile(target, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars));
    EXPECT_EQ(ParamVars, params);
    for (int i = 1; i <= 30; ++i) EXPECT_LT(RelDiff(StateVars[i].value, r.states[i]), 1e-14) << i;
}

// ---------------------------------------------------------------------------
// Spin-up

class Spinup : public Steady {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        TRunSetup s;
        s.params = testsupport::ExampleFile("deza.par");
        s.drivers = testsupport::ExampleFile("deza.drr");
        s.output = "/dev/null";
        s.start = 0.0;
        s.stop = 1.0;
        s.step = 100.0;
        PrepareRun(s);
    }
};

TEST_F(Spinup, RepeatedDriverCycleConvergesAndOneMoreCycleDriftsLessThanTheTolerance)
{
    steady::TSpinupOptions o;
    o.cycle = 60000;  // the example's driver lines span 0 .. 60000
    o.tol = 1.0e-6;
    std::vector<double> seen;
    const statearray start = StateVars;
    const steady::TSpinupResult r = steady::SpinUp(o, nullptr, [&](int cycle, double drift) {
        EXPECT_EQ(cycle, int(seen.size()) + 1);
        seen.push_back(drift);
    });
    ASSERT_TRUE(r.converged) << steady::Summary(r, o);
    EXPECT_EQ(r.stepsPerCycle, 601);  // the clock is set back once it passes 60000
    EXPECT_EQ(r.cycleLength, 60100.0);
    EXPECT_EQ(r.cycles, int(seen.size()));
    EXPECT_EQ(r.maxDrift, seen);
    EXPECT_LT(r.maxDrift.back(), o.tol);
    EXPECT_GT(r.maxDrift.front(), 100 * o.tol);
    EXPECT_EQ(StopTime, 1.0);
    EXPECT_FALSE(RunControl.RepeatDrivers);
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(StateVars[i].value, r.states[i]);
    EXPECT_NE(StateVars, start);

    // One more cycle as a run of its own.
    RunControl.RepeatDrivers = true;
    RunControl.RepeatDriveTime = o.cycle;
    StopTime = StartTime + r.cycleLength;
    RunControl.Run();
    for (int i = 1; i <= 30; ++i) EXPECT_LT(RelDiff(StateVars[i].value, r.states[i]), o.tol) << i;

    // The drift table.
    const std::string table = dir.File("drift.csv");
    steady::WriteDriftTable(table, r);
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> v;
        std::string text = ReadFile(table), line;
        for (char ch : text)
            if (ch == '\n') {
                v.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        return v;
    }();
    ASSERT_EQ(lines.size(), size_t(r.cycles) + 1);
    EXPECT_EQ(lines[0].substr(0, 19), "cycle,DOC1,BC1,PC1,");
    EXPECT_EQ(lines[1].substr(0, 2), "1,");
}

TEST_F(Spinup, StopsAtTheMostCyclesAndWritesTheOutputAsARun)
{
    steady::TSpinupOptions o;
    o.cycle = 60000;
    o.maxCycles = 3;
    OutputFileName = dir.File("spin.out");
    OutputStep = 60100.0;
    const steady::TSpinupResult r = steady::SpinUp(o);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.cycles, 3);
    EXPECT_EQ(testsupport::SplitCrLf(ReadFile(OutputFileName)).size(), 2u + 3u);
    EXPECT_NE(steady::Summary(r, o).find("not converged after 3 cycles"), std::string::npos);

    // A cancel the host asks for is a cancel.
    struct Cancel : RunObserver {
        int steps = 0;
        void StepDone(int) override { ++steps; }
        bool CancelRequested() override { return steps == 10; }
    } cancel;
    EXPECT_THROW(steady::SpinUp(o, &cancel), EUserCancel);
    EXPECT_EQ(StopTime, 1.0);

    o.cycle = -5;
    EXPECT_THROW(steady::SpinUp(o), Exception);
}

}  // namespace
