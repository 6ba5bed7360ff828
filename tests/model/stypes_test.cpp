/*
 * Tests two things: the error-class hierarchy and its fixed message texts, and the model's global
 * tables and run settings. The exception tests throw each error type and record which of three
 * handler families catch it, then compare against an expected table. The fixture-based tests start
 * from a model the fixture has already set up. They check four things: table entries past each
 * count stay empty, the driver look-up tables match the driver table, whole-table copies save and
 * restore every entry, and ClearGlobals, SaveGlobals and RestoreGlobals round-trip all globals.
 */
#include <string>

#include "model/stypes.h"
#include "support/testsupport.h"

namespace {

// Throws E and reports whether a handler for C caught it; anything else that
// escapes is caught as the common base so the test can tell it apart.
template <class E, class C>
bool CaughtAs(const char* message)
{
    // The inner handler is tried first, so a type derived from both C and Exception reports true.
    // For example, the table expects EUserCancel not to be an EIntegratorError, so that throw
    // falls through to the outer handler and yields false.
    try {
        try {
            throw E(message);
        } catch (const C&) {
            return true;
        }
    } catch (const Exception&) {
        return false;
    }
}

// Holds one flag per handler family, in the same order that KindOf fills them.
struct Kind {
    bool integrator;
    bool runtime;
    bool step;
};

template <class E>
Kind KindOf()
{
    // Each flag comes from a separate throw, so one type can show up in several families at once.
    return {CaughtAs<E, EIntegratorError>("x"), CaughtAs<E, ERunTimeError>("x"), CaughtAs<E, EStepError>("x")};
}

TEST(ErrorClassesTest, HandlersCatchExactlyTheirFamily)
{
    struct Row {
        const char* name;
        Kind got;
        Kind want;
    };
    // Each want triple reads integrator, run-time, step. ETooManySteps {true, true, false} means
    // EIntegratorError and ERunTimeError handlers catch it but EStepError does not.
    const Row rows[] = {
        {"ETooManySteps", KindOf<ETooManySteps>(), {true, true, false}},
        {"EStepTooSmall", KindOf<EStepTooSmall>(), {true, true, false}},
        {"EUserCancel", KindOf<EUserCancel>(), {false, true, false}},
        {"EIntegratorError", KindOf<EIntegratorError>(), {true, true, false}},
        {"EOutputStepTooSmall", KindOf<EOutputStepTooSmall>(), {false, false, true}},
        {"EOutputStepTooLarge", KindOf<EOutputStepTooLarge>(), {false, false, true}},
        {"EOutputStepNotMultiple", KindOf<EOutputStepNotMultiple>(), {false, false, true}},
        // Floating-point faults are neither run-time nor step errors: a run
        // reports them like any other failure.
        {"EZeroDivide", KindOf<EZeroDivide>(), {false, false, false}},
        {"EInvalidOp", KindOf<EInvalidOp>(), {false, false, false}},
        {"EOverflow", KindOf<EOverflow>(), {false, false, false}},
    };
    for (const Row& r : rows) {
        // Tags any failure in this iteration with the row's type name.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.got.integrator, r.want.integrator);
        EXPECT_EQ(r.got.runtime, r.want.runtime);
        EXPECT_EQ(r.got.step, r.want.step);
    }
}

TEST(ErrorClassesTest, CarryTheirMessage)
{
    try {
        // Caught through the ERunTimeError base, which shows the message survives catching by base
        // class and reaches both Message() and what().
        throw EStepTooSmall(msg::StepTooSmallQC);
    } catch (const ERunTimeError& e) {
        EXPECT_EQ(e.Message(), "Step size too small in routine RKQualityControl");
        EXPECT_STREQ(e.what(), "Step size too small in routine RKQualityControl");
    }
    try {
        // Caught as std::exception, so what() must return the text even without the model's own
        // base type.
        throw EOutputStepNotMultiple(msg::OutputStepNotMultiple);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Output time step must be a multiple of simulation time step.");
    }
}

TEST(ErrorClassesTest, FixedMessageTexts)
{
    // These exact texts are also relied on by CarryTheirMessage, so changing one breaks both
    // tests.
    EXPECT_STREQ(msg::TooManySteps, "Too many steps in routine ODEIntegrator");
    EXPECT_STREQ(msg::StepTooSmallQC, "Step size too small in routine RKQualityControl");
    EXPECT_STREQ(msg::StepTooSmallODE, "Step size too small in routine ODEIntegrator");
    EXPECT_STREQ(msg::UserCancel, "User clicked cancel");
    EXPECT_STREQ(msg::OutputStepTooSmall, "Output time step is less than simulation time step.");
    EXPECT_STREQ(msg::OutputStepTooLarge, "Output time step is greater than run length.");
    EXPECT_STREQ(msg::OutputStepNotMultiple, "Output time step must be a multiple of simulation time step.");
}

using StypesTest = testsupport::ModelTest;

TEST_F(StypesTest, EntriesBeyondTheCountsStayEmpty)
{
    // Each loop starts one past the live count and runs up to the Max constant inclusive, covering
    // every unused slot the test can index.
    for (int i = ModelDef.numstate + 1; i <= MaxStates; ++i) EXPECT_EQ(StateVars[i], Tstatevariable{}) << i;
    for (int i = ModelDef.numdrive + 1; i <= MaxDrivers; ++i) {
        EXPECT_EQ(DriverVars[i], Tparamvariable{}) << i;
        EXPECT_EQ(PrevDrivers[i], Tparamvariable{}) << i;
        EXPECT_EQ(NextDrivers[i], Tparamvariable{}) << i;
    }
    for (int i = ModelDef.numparam + 1; i <= MaxParams; ++i) EXPECT_EQ(ParamVars[i], Tparamvariable{}) << i;
    for (int i = ModelDef.numprocess + 1; i <= MaxProcesses; ++i) EXPECT_EQ(ProcessVars[i], Tprocessvariable{}) << i;
}

TEST_F(StypesTest, StartUpCopiesTheDriverTableIntoBothLookUpTables)
{
    // Compares whole arrays, so every entry, used or not, must match the driver table after
    // start-up.
    EXPECT_EQ(PrevDrivers, DriverVars);
    EXPECT_EQ(NextDrivers, DriverVars);
    EXPECT_EQ(PrevDrivers[3].symbol, "Nin");
}

TEST_F(StypesTest, WholeTableCopiesCarryUnusedEntries)
{
    StateVars[1].value = 7.5;
    StateVars[1].holdconstant = true;
    // Slot 40 lies beyond the fixture's state count, so this checks that copies do not stop at
    // numstate.
    StateVars[40] = {"spare", 3.25, "kg", "S40", true, true};
    DriverVars[10] = {"spare driver", -1.0, "m", "D10"};

    const statearray savedStates = StateVars;
    const drivearray savedDrivers = DriverVars;
    EXPECT_EQ(savedStates[40].name, "spare");
    EXPECT_EQ(savedStates[40].value, 3.25);
    EXPECT_TRUE(savedStates[40].reset);
    EXPECT_EQ(savedDrivers[10].symbol, "D10");

    // Restoring puts back every entry, including the unused ones.
    StateVars = statearray{};
    // Clearing first proves the later assignments, not leftover data, produce the expected values.
    DriverVars = drivearray{};
    StateVars = savedStates;
    DriverVars = savedDrivers;
    EXPECT_EQ(StateVars[1].name, "Dissolved Org Carbon @0");
    EXPECT_TRUE(StateVars[1].holdconstant);
    EXPECT_EQ(StateVars[40].symbol, "S40");
    EXPECT_EQ(DriverVars[10].value, -1.0);

    // A copy is independent of its source.
    StateVars[40].name = "changed";
    // The saved copy keeps its old name after StateVars changes, so assignment makes a deep copy.
    EXPECT_EQ(savedStates[40].name, "spare");
}

TEST_F(StypesTest, ClearGlobalsEmptiesEveryTableAndRunGlobal)
{
    StateVars[2].value = 1.0;
    StateVars[2].reset = true;
    ParamVars[200].value = 2.0;
    ProcessVars[200].ptype = 3;
    PrevDrivers[1].value = 4.0;
    NextDrivers[10].name = "x";
    // Chained assignment sets every time field to 5.0, so any field ClearGlobals skips shows up as
    // non-zero.
    StartTime = StopTime = TimeStep = OutputStep = CurrentTime = CalcTime = 5.0;
    PrevDriverTime = NextDriverTime = Tolerance = 6.0;
    ParamFileName = DriverFileName = OutputFileName = "f";
    NewParamFile = NewDriverFile = ParamsChanged = RunReady = OutputReady = true;

    ClearGlobals();

    // Whole-value comparison against default-constructed objects catches any field left set, not
    // just the ones assigned above.
    EXPECT_EQ(ModelDef, TModelDef{});
    EXPECT_EQ(StateVars, statearray{});
    EXPECT_EQ(DriverVars, drivearray{});
    EXPECT_EQ(PrevDrivers, drivearray{});
    EXPECT_EQ(NextDrivers, drivearray{});
    EXPECT_EQ(ParamVars, paramarray{});
    EXPECT_EQ(ProcessVars, processarray{});
    for (double v :
         {StartTime, StopTime, TimeStep, OutputStep, CurrentTime, CalcTime, PrevDriverTime, NextDriverTime, Tolerance})
        EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(ParamFileName.empty());
    EXPECT_TRUE(DriverFileName.empty());
    EXPECT_TRUE(OutputFileName.empty());
    for (bool f : {NewParamFile, NewDriverFile, ParamsChanged, RunReady, OutputReady}) EXPECT_FALSE(f);
}

TEST_F(StypesTest, RestoreGlobalsPutsBackWhatSaveGlobalsTook)
{
    ModelDef.modelname = "m";
    StateVars[40].symbol = "S40";
    DriverVars[1].value = 1.0;
    PrevDrivers[2].value = 2.0;
    NextDrivers[3].value = 3.0;
    ParamVars[200].units = "u";
    ProcessVars[1].pflag = true;
    StartTime = 1.0;
    StopTime = 2.0;
    TimeStep = 3.0;
    OutputStep = 4.0;
    CurrentTime = 5.0;
    CalcTime = 6.0;
    PrevDriverTime = 7.0;
    NextDriverTime = 8.0;
    Tolerance = 9.0;
    ParamFileName = "p";
    DriverFileName = "d";
    OutputFileName = "o";
    NewParamFile = true;
    NewDriverFile = true;
    ParamsChanged = true;
    RunReady = true;
    OutputReady = true;
    const TGlobals saved = SaveGlobals();
    // Confirms the snapshot differs from an empty one; otherwise the round trip below would pass
    // trivially.
    EXPECT_NE(saved, TGlobals{});

    ClearGlobals();
    // After clearing, a fresh snapshot must equal the default TGlobals, so SaveGlobals captures
    // the cleared state.
    EXPECT_EQ(SaveGlobals(), TGlobals{});
    RestoreGlobals(saved);
    // Comparing a new snapshot with the old one checks every saved field at once. The lines after
    // it spot-check a table entry, a double, a string and a flag.
    EXPECT_EQ(SaveGlobals(), saved);
    EXPECT_EQ(StateVars[40].symbol, "S40");
    EXPECT_EQ(Tolerance, 9.0);
    EXPECT_EQ(OutputFileName, "o");
    EXPECT_TRUE(OutputReady);
}

}  // namespace
