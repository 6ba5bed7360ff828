/*
 * Tests the time rules of the run control: how an output step is checked against the time step and
 * the run length and repaired, which error each check raises first, how a program path gives a
 * title and a shell mode, the start-up defaults, and the progress position. Each test sets the
 * global times (StartTime, StopTime, TimeStep) directly before calling the function under test, so
 * the order of those assignments matters.
 */
#include <cmath>

#include "run/runcontrol.h"
#include "support/testsupport.h"

using testsupport::ModelTest;

namespace {

class TimeRules : public ModelTest {};

// One RepairOutputStep case: the times, the candidate output step, whether a repair is expected,
// the resulting step and its message, which is empty when nothing is repaired.
struct RepairCase {
    double start, stop, step, output;
    bool repaired;
    double expected;
    const char* message;
};

TEST_F(TimeRules, OutputStepIsCheckedAndRepaired)
{
    // With a time step of 1, an output step of 1.0005 passes as a multiple while 1.002 is set back
    // to the time step. In the last case 10 is kept even though it is not a multiple of 3.
    const RepairCase cases[] = {
        {1, 2, 0.3, 1, true, 0.3,
         "Output time step must be a multiple of simulation time step. Output time step changed to current time "
         "step."},
        {1, 2, 0.25, 1, false, 1, ""},
        {1, 10, 1, 1.0005, false, 1.0005, ""},
        {1, 10, 1, 1.002, true, 1,
         "Output time step must be a multiple of simulation time step. Output time step changed to current time "
         "step."},
        {1, 2, 1, 5, true, 1, "Output time step is greater than run length. Output time step decreased to run length."},
        {1, 2, 5, 1, true, 5,
         "Output time step is less than simulation time step. Output time step increased to time step."},
        // Inclusive bounds: equal to the time step and to the run length pass.
        {0, 10, 2, 2, false, 2, ""},
        {0, 10, 2, 10, false, 10, ""},
        // The repaired value is not checked again.
        {0, 10, 3, 11, true, 10,
         "Output time step is greater than run length. Output time step decreased to run length."},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.stop << " step " << c.step << " out " << c.output);
        StartTime = c.start;
        StopTime = c.stop;
        TimeStep = c.step;
        // The candidate is passed as an argument and the result comes back in the returned struct
        // rather than through OutputStep.
        const TOutputStepRepair r = RepairOutputStep(c.output);
        EXPECT_EQ(r.repaired, c.repaired);
        EXPECT_DOUBLE_EQ(r.step, c.expected);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(TimeRules, CheckOutputStepRaisesInRuleOrder)
{
    StartTime = 1;
    StopTime = 2;
    TimeStep = 5;
    // Both too small and too large: the first rule wins.
    EXPECT_THROW(CheckOutputStep(3), EOutputStepTooSmall);
    TimeStep = 1;
    EXPECT_THROW(CheckOutputStep(1.5), EOutputStepTooLarge);
    StopTime = 10;
    // With a run length of 9, 1.5 fits but is not a multiple of the time step 1, while 3 is.
    EXPECT_THROW(CheckOutputStep(1.5), EOutputStepNotMultiple);
    EXPECT_NO_THROW(CheckOutputStep(3));
    // None of them is a run-time error.
    try {
        CheckOutputStep(0.5);
        FAIL();
    } catch (const ERunTimeError&) {
        FAIL() << "an output-step error must not be a run-time error";
    } catch (const EStepError& e) {
        EXPECT_STREQ(e.what(), "Output time step is less than simulation time step.");
    }
}

TEST(StartUpModes, TitleAndMode)
{
    struct Case {
        const char* path;
        const char* title;
        TShellMode mode;
    };
    const Case cases[] = {
        {"C:\\Programs\\Modelbatch.exe", "Modelbatch", TShellMode::Batch},
        {"/usr/bin/modelbatch", "modelbatch", TShellMode::Batch},
        {"SENSITIVITY.EXE", "SENSITIVITY", TShellMode::Sensitivity},
        {"/opt/sensitivity.v2.bin", "sensitivity", TShellMode::Sensitivity},
        {"modelbatch2.exe", "modelbatch2", TShellMode::Normal},
        {"model.batch.exe", "model", TShellMode::Normal},
        {"/usr/local/bin/dezadizoz", "dezadizoz", TShellMode::Normal},
    };
    for (const Case& c : cases) {
        // The title drops the directory and everything from the first dot, so "model.batch.exe"
        // gives "model". The mode matches the whole title regardless of case, so "modelbatch2"
        // stays Normal.
        EXPECT_EQ(ApplicationTitle(c.path), c.title) << c.path;
        EXPECT_EQ(ModeFromTitle(ApplicationTitle(c.path)), c.mode) << c.path;
    }
}

TEST_F(TimeRules, StartUpDefaults)
{
    EXPECT_EQ(StartTime, 1.0);
    EXPECT_EQ(StopTime, 2.0);
    EXPECT_EQ(TimeStep, 1.0);
    EXPECT_EQ(OutputStep, TimeStep);
    EXPECT_EQ(CalcTime, StartTime);
    EXPECT_EQ(Tolerance, 1e-4);
    EXPECT_EQ(ModelDef.modelname, "Deza Dizoz");
    // The look-up tables carry the drivers' names and units from the start.
    EXPECT_EQ(PrevDrivers, DriverVars);
    EXPECT_EQ(NextDrivers, DriverVars);
    EXPECT_EQ(NextDrivers[6].units, "ug");
    EXPECT_FALSE(ParamsChanged || RunReady || OutputReady || NewParamFile || NewDriverFile);
}

TEST(Progress, PositionRoundsAndGuardsAnEmptyRun)
{
    StartTime = 1;
    StopTime = 11;
    // A run from 1 to 11 is 10 long, so time 1+k is k tenths of the way, giving 10k; for example k
    // = 3 gives 30.
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(ProgressPosition(1.0 + k), 10 * k);
    StopTime = 1.4;  // round(0.4) = 0: no division by zero
    EXPECT_EQ(ProgressPosition(1.3), 100);
    StartTime = 0;
    StopTime = 3;
    EXPECT_EQ(ProgressPosition(1.5), 66);  // round(1.5) = 2 (halves to even), 200 div 3
}

}  // namespace
