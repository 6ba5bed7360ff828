#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "files/fileio.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/equations.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

using testsupport::CoreMessages;
using testsupport::ModelTest;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The lines of an output file, each of which must end with CR LF.
std::vector<std::string> Lines(const std::string& path)
{
    const std::string text = ReadFile(path);
    EXPECT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n");
    return testsupport::SplitCrLf(text);
}

std::string Column(const std::string& line, int column)
{
    std::string field = line.substr(size_t(column) * 26, 25);
    return field.substr(field.find_first_not_of(' '));
}

// Records what the run tells its host.
struct Recorder : RunObserver {
    std::vector<std::string> events;
    std::vector<int> positions;
    int cancelAfter = -1;
    void RunStarting() override { events.push_back("start"); }
    void StepDone(int p) override { positions.push_back(p); }
    bool CancelRequested() override { return cancelAfter >= 0 && int(positions.size()) >= cancelAfter; }
    void RunEnding() override { events.push_back("ending"); }
    void RunEnded() override { events.push_back("ended"); }
};

class Run : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        RunControl.BatchMode = true;
        ASSERT_TRUE(ReadParamFile(testsupport::ExamplesDir() + "/deza.par", ModelDef.numparam, ParamVars,
                                  ModelDef.numstate, StateVars));
        DriverFileName = testsupport::ExamplesDir() + "/deza.drr";
        OutputFileName = dir.File("run.out");
    }
    void SetTimes(double start, double stop, double step, double output)
    {
        StartTime = start;
        StopTime = stop;
        TimeStep = step;
        OutputStep = output;
    }
    double State(const char* symbol)
    {
        for (int i = 1; i <= ModelDef.numstate; ++i)
            if (StateVars[i].symbol == symbol) return StateVars[i].value;
        ADD_FAILURE() << symbol;
        return 0;
    }
    int StateIndex(const char* symbol)
    {
        for (int i = 1; i <= ModelDef.numstate; ++i)
            if (StateVars[i].symbol == symbol) return i;
        return 0;
    }
    TempDir dir;
};

TEST_F(Run, OneStepOneLineAtTheEndOfTheStep)
{
    SetTimes(1, 2, 1, 1);
    RunControl.Run();
    const auto lines = Lines(OutputFileName);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(0, 26), std::string(24, ' ') + "2 ");
    EXPECT_EQ(lines[2].size(), 113u * 26);
    EXPECT_EQ(CurrentTime, 2.0);
    EXPECT_TRUE(OutputReady);
}

// Lines carry the time at the end of their step; a fractional step stops at
// the last whole step before the stop time; no line for the start time.
TEST_F(Run, OutputLineTimes)
{
    const struct {
        double start, stop, step, output;
        std::vector<std::string> times;
        const char* present;
    } cases[] = {
        {1, 2, 0.3, 0.3, {"1.3", "1.6", "1.9"}, "1.9"},
        {0, 10, 1, 3, {"3", "6", "9"}, "10"},
        {0, 0.000035, 0.00001, 0.00001, {"1E-5", "2E-5", "3E-5"}, "3E-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.present);
        SetTimes(c.start, c.stop, c.step, c.output);
        RunControl.Run();
        const auto lines = Lines(OutputFileName);
        std::vector<std::string> times;
        for (size_t i = 2; i < lines.size(); ++i) times.push_back(Column(lines[i], 0));
        EXPECT_EQ(times, c.times);
        EXPECT_EQ(numforms::General(CurrentTime, 5), c.present);
    }
}

TEST_F(Run, LinesHoldStatesProcessesAndTheStepsDrivers)
{
    SetTimes(0, 2, 1, 1);
    RunControl.Run();
    const auto lines = Lines(OutputFileName);
    ASSERT_EQ(lines.size(), 4u);
    // The last line: end-of-run states and processes; DriverVars already holds
    // the drivers read for the step after the last, so compare the file's
    // driver columns with a fresh look-up at the last step's start.
    for (int i = 1; i <= ModelDef.numstate; ++i)
        EXPECT_EQ(Column(lines[3], 6 + i), numforms::Sci13(StateVars[i].value)) << i;
    for (int k = 31; k <= 106; ++k)
        EXPECT_EQ(Column(lines[3], 36 + k - 30), numforms::Sci13(ProcessVars[k].value)) << k;
    drivearray drivers = DriverVars;
    PrevDriverTime = NextDriverTime = 0;
    OpenDriverFile(DriverFileName, ModelDef.numdrive, drivers, false);
    GetCurrentDrivers(drivers, 1.0);
    CloseDriverFile();
    for (int i = 1; i <= ModelDef.numdrive; ++i) EXPECT_EQ(Column(lines[3], i), numforms::Sci13(drivers[i].value));
}

TEST_F(Run, RunLengthShorterThanAStepWritesOnlyTheHeader)
{
    SetTimes(1, 1.5, 1, 1);
    RunControl.Run();
    EXPECT_EQ(Lines(OutputFileName).size(), 2u);
    EXPECT_TRUE(OutputReady);
    EXPECT_EQ(CurrentTime, 1.0);
}

TEST_F(Run, OutputStepRoundingToZeroOrTooManyStepsWritesNoLine)
{
    for (double output : {0.4, 50.0}) {
        SetTimes(0, 10, 1, output);
        RunControl.Run();
        EXPECT_EQ(Lines(OutputFileName).size(), 2u) << output;
    }
}

TEST_F(Run, SecondRunContinuesFromTheFirstRunsEnd)
{
    SetTimes(0, 600, 60, 60);
    RunControl.Run();
    const auto afterFirst = StateVars;
    RunControl.Run();
    EXPECT_EQ(RunControl.SavedStates, afterFirst);
    EXPECT_NE(State("DOC1"), afterFirst[1].value);
}

TEST_F(Run, HeldStateKeepsItsValueAndResetStateReturns)
{
    const int doc1 = StateIndex("DOC1");
    const int bc2 = StateIndex("BC2");
    const double doc1Start = State("DOC1");
    StateVars[doc1].holdconstant = true;
    SetTimes(0, 6000, 60, 60);
    RunControl.Run();
    EXPECT_EQ(State("DOC1"), doc1Start);

    // Reset every 600 s: after the step starting at a multiple of 600 the
    // state is back at its start value.
    StateVars[doc1].holdconstant = false;
    StateVars[bc2].reset = true;
    const double bc2Start = State("BC2");
    RunControl.ResetStates = true;
    RunControl.ResetStateTime = 600;
    SetTimes(0, 660, 60, 60);
    RunControl.Run();
    // The reset followed the step from 600 to 660.
    EXPECT_EQ(State("BC2"), bc2Start);
    // The line written for 660 still holds the integrated value.
    const auto lines = Lines(OutputFileName);
    EXPECT_NE(Column(lines.back(), 7 + bc2), numforms::Sci13(bc2Start));
}

TEST_F(Run, RepeatedDriversBelowStartUseTheStartDriversEveryStep)
{
    // A driver file whose values change at every whole second.
    std::ostringstream drr;
    drr << "h\r\nu\r\n";
    for (int t = 0; t <= 20; ++t) drr << t << " " << 1.0 + t << " 10 20 5 1 0.5\r\n";
    DriverFileName = dir.File("steps.drr");
    WriteFile(DriverFileName, drr.str());
    RunControl.RepeatDrivers = true;
    RunControl.RepeatDriveTime = 0;
    SetTimes(2, 8, 1, 1);
    RunControl.Run();
    const auto first = Lines(OutputFileName);
    ASSERT_EQ(first.size(), 8u);
    for (size_t i = 2; i < first.size(); ++i) EXPECT_EQ(Column(first[i], 1), numforms::Sci13(3.0));

    // Repeat time 4 with start 2: the driver clock runs 2, 3, 4, then 2 again.
    RunControl.RepeatDriveTime = 4;
    SetTimes(2, 8, 1, 1);
    RunControl.Run();
    std::vector<std::string> seen;
    const auto lines = Lines(OutputFileName);
    for (size_t i = 2; i < lines.size(); ++i) seen.push_back(Column(lines[i], 1));
    const std::vector<std::string> expected = {numforms::Sci13(3), numforms::Sci13(4), numforms::Sci13(5),
                                               numforms::Sci13(3), numforms::Sci13(4), numforms::Sci13(5)};
    EXPECT_EQ(seen, expected);
}

TEST_F(Run, ObserverSeesProgressAndEndsOnEveryPath)
{
    Recorder rec;
    SetTimes(1, 11, 1, 1);
    RunControl.Run(&rec);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"start", "ending", "ended"}));
    EXPECT_EQ(rec.positions, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));

    Recorder cancel;
    cancel.cancelAfter = 3;
    try {
        RunControl.Run(&cancel);
        FAIL() << "cancel must end the run";
    } catch (const EUserCancel& e) {
        EXPECT_STREQ(e.what(), "User clicked cancel");
    }
    EXPECT_EQ(cancel.events, (std::vector<std::string>{"start", "ending", "ended"}));
    EXPECT_EQ(Lines(OutputFileName).size(), 5u);  // the three lines written are kept
    EXPECT_EQ(CurrentTime, 4.0);  // the end of the third step, the last line's time
}

TEST_F(Run, NonPositiveTimeStepIsRefusedBeforeAnythingOpens)
{
    for (double step : {0.0, -1.0}) {
        SetTimes(1, 2, step, 1);
        OutputReady = false;
        EXPECT_THROW(RunControl.Run(), ETimeStepNotPositive);
        EXPECT_FALSE(textio::FileExists(OutputFileName));
        EXPECT_FALSE(OutputReady);
    }
}

TEST_F(Run, OutputFileThatIsAnInputFileIsRefusedAndTheInputKept)
{
    const std::string drr = dir.File("in.drr");
    const std::string par = dir.File("in.par");
    WriteFile(drr, ReadFile(DriverFileName));
    WriteFile(par, ReadFile(testsupport::ExamplesDir() + "/deza.par"));
    DriverFileName = drr;
    ParamFileName = par;
    SetTimes(1, 3, 1, 1);
    struct Case {
        std::string output;
        const char* message;
    };
    // A second spelling of the same path is the same file.
    const Case cases[] = {{drr, "The output file is the driver file. Choose another output file."},
                          {dir.Path() + "/./in.drr", "The output file is the driver file. Choose another output file."},
                          {par, "The output file is the parameter file. Choose another output file."}};
    for (const Case& c : cases) {
        const std::string before = ReadFile(c.output);
        OutputFileName = c.output;
        OutputReady = false;
        try {
            RunControl.Run();
            FAIL() << c.output;
        } catch (const EOutputFileClash& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(ReadFile(c.output), before);
        EXPECT_FALSE(OutputReady);
    }
}

// Refused before the output file is touched, with one message: the error,
// naming the driver file.
TEST_F(Run, MissingDriverFileRefusesTheRunAndKeepsTheOldOutput)
{
    CoreMessages messages;
    DriverFileName = dir.File("absent.drr");
    WriteFile(OutputFileName, "old output\r\n");
    SetTimes(1, 3, 1, 1);
    try {
        RunControl.Run();
        FAIL();
    } catch (const ERunFileError& e) {
        EXPECT_STREQ(e.what(), "File not found");
        EXPECT_EQ(e.NamedMessage(), "Cannot read driver file \"" + DriverFileName + "\": File not found");
    }
    EXPECT_TRUE(messages.Shown().empty());
    EXPECT_EQ(ReadFile(OutputFileName), "old output\r\n");
    EXPECT_FALSE(OutputReady);
}

TEST_F(Run, ErrorsEndTheRunAndKeepTheLinesWritten)
{
    // The look-up reads one line ahead: the bad line after T = 3 is read
    // when the clock reaches 3, after the lines for 1..3 were written.
    DriverFileName = dir.File("bad.drr");
    WriteFile(DriverFileName, "h\r\nu\r\n0 1 10 20 5 1 0.5\r\n3 2 10 20 5 1 0.5\r\n6 1 10 oops 5 1 0.5\r\n");
    SetTimes(0, 10, 1, 1);
    try {
        RunControl.Run();
        FAIL();
    } catch (const EInOutError& e) {
        EXPECT_STREQ(e.what(), "Invalid numeric input");
    }
    EXPECT_EQ(Lines(OutputFileName).size(), 2u + 3u);
    // The files are closed: a new run can reuse the same names at once.
    DriverFileName = testsupport::ExamplesDir() + "/deza.drr";
    SetTimes(0, 2, 1, 1);
    EXPECT_NO_THROW(RunControl.Run());
}

TEST_F(Run, FloatingPointFaultsReachTheCaller)
{
    struct Case {
        const char* what;
        double resetTime;
        double start;
        const char* symbol;
        double value;
        const char* message;
    };
    const Case cases[] = {
        {"zero reset interval", 0, 1, nullptr, 0, "Floating point division by zero"},
        {"zero reset interval at time 0", 0, 0, nullptr, 0, "Invalid floating point operation"},
        {"zero bacterial carbon", -1, 1, "BC1", 0.0, "Floating point division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ReadParamFile(testsupport::ExamplesDir() + "/deza.par", ModelDef.numparam, ParamVars,
                                  ModelDef.numstate, StateVars));
        RunControl.ResetStates = c.resetTime >= 0;
        RunControl.ResetStateTime = int32_t(c.resetTime);
        if (c.symbol) StateVars[StateIndex(c.symbol)].value = c.value;
        SetTimes(c.start, c.start + 5, 1, 1);
        try {
            RunControl.Run();
            FAIL();
        } catch (const EMathError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(OutputReady);
    }
}

// Hooks that leave the tables alone let the run skip the process table
// between output lines. What it leaves behind must not show it: the same
// file, message, time and tables (bit for bit) as under hooks that watch
// every step, after a run that ends between output lines, one that fails
// part way, one that fails in its first step and one that is cancelled.
TEST_F(Run, HooksThatLeaveTheTablesAloneLeaveTheSameRunBehind)
{
    struct Watching : RunObserver {
        int steps = 0;
        int cancelAfter = -1;
        void StepDone(int) override { ++steps; }
        bool CancelRequested() override { return cancelAfter >= 0 && steps >= cancelAfter; }
    };
    struct Leaving : Watching {
        bool LeavesTablesAlone() const override { return true; }
    };
    struct Case {
        const char* what;
        const char* symbol;  // a parameter set to `value`, or none
        double value;
        double stop, step, output;
        int cancelAfter;
    };
    const Case cases[] = {
        {"ends between output lines", nullptr, 0, 1000, 7, 30, -1},
        {"overflows part way", "a", -1e-2, 100000, 10, 30, -1},
        {"fails in its first step", "Kmc", -80, 1000, 10, 30, -1},
        {"cancelled between output lines", nullptr, 0, 1000, 5, 20, 11},
    };
    struct Outcome {
        std::string file, error;
        double time = 0;
        std::vector<double> tables;
    };
    auto run = [&](const Case& c, Watching* hooks) {
        EXPECT_TRUE(ReadParamFile(testsupport::ExamplesDir() + "/deza.par", ModelDef.numparam, ParamVars,
                                  ModelDef.numstate, StateVars));
        if (c.symbol)
            for (int i = 1; i <= ModelDef.numparam; ++i)
                if (ParamVars[i].symbol == c.symbol) ParamVars[i].value = c.value;
        SetTimes(0, c.stop, c.step, c.output);
        Outcome o;
        if (hooks) hooks->cancelAfter = c.cancelAfter;
        try {
            RunControl.Run(hooks);
        } catch (const Exception& e) {
            o.error = e.what();
        }
        o.file = ReadFile(OutputFileName);
        o.time = CurrentTime;
        for (int i = 1; i <= ModelDef.numstate; ++i) o.tables.push_back(StateVars[i].value);
        for (int p = 1; p <= ModelDef.numprocess; ++p) o.tables.push_back(ProcessVars[p].value);
        return o;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watching watching;
        const Outcome want = run(c, &watching);
        if (c.cancelAfter < 0) {
            EXPECT_EQ(want.error.empty(), c.symbol == nullptr);
        } else {
            EXPECT_EQ(want.error, msg::UserCancel);
        }
        Leaving leaving;
        std::vector<Outcome> got = {run(c, &leaving)};
        if (c.cancelAfter < 0) got.push_back(run(c, nullptr));
        for (const Outcome& o : got) {
            EXPECT_EQ(o.error, want.error);
            EXPECT_EQ(o.file, want.file);
            EXPECT_EQ(o.time, want.time);
            ASSERT_EQ(o.tables.size(), want.tables.size());
            EXPECT_EQ(std::memcmp(o.tables.data(), want.tables.data(), sizeof(double) * want.tables.size()), 0);
        }
    }
}

}  // namespace
