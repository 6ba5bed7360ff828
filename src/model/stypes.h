// Shared records, global tables, run globals and error classes of the shell.
// Every layer reaches the tables directly; they live here so that the model,
// the integrator and the file layer never depend on run control.
#pragma once

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <string>

// A fixed-size table indexed from 1, copied whole like the plain arrays the
// rest of the shell expects.
template <class T, int N>
struct Table1 {
    T items[N]{};

    static constexpr int Size = N;
    T& operator[](int i)
    {
        assert(i >= 1 && i <= N);
        return items[i - 1];
    }
    const T& operator[](int i) const
    {
        assert(i >= 1 && i <= N);
        return items[i - 1];
    }
    T* data() { return items; }
    const T* data() const { return items; }
    bool operator==(const Table1&) const = default;
};

struct TModelDef {
    std::string modelname;
    std::string versionnumber;
    std::string timeunit;
    int32_t numdrive = 0;
    int32_t numstate = 0;
    int32_t numprocess = 0;
    int32_t numparam = 0;
    bool operator==(const TModelDef&) const = default;
};

struct Tstatevariable {
    std::string name;
    double value = 0.0;
    std::string units;
    std::string symbol;
    bool holdconstant = false;
    bool reset = false;
    bool operator==(const Tstatevariable&) const = default;
};

// Also the driver record.
struct Tparamvariable {
    std::string name;
    double value = 0.0;
    std::string units;
    std::string symbol;
    bool operator==(const Tparamvariable&) const = default;
};

struct Tprocessvariable {
    std::string name;
    double value = 0.0;
    std::string units;
    std::string symbol;
    int32_t parameters = 0;
    uint8_t ptype = 0;
    bool pflag = false;
    bool operator==(const Tprocessvariable&) const = default;
};

constexpr int MaxStates = 40;
constexpr int MaxDrivers = 10;
constexpr int MaxParams = 200;
constexpr int MaxProcesses = 200;
constexpr int MaxSeries = 10;

using statearray = Table1<Tstatevariable, MaxStates>;
using drivearray = Table1<Tparamvariable, MaxDrivers>;
using paramarray = Table1<Tparamvariable, MaxParams>;
using processarray = Table1<Tprocessvariable, MaxProcesses>;
using plotarray = Table1<std::string, MaxSeries>;
// The state vector handed between the run, the integrator and Derivs,
// indexed 1..40. It is the integrator's innermost scratch, so it is not
// zeroed on construction: write `StateVector40 v{}` where zeros are wanted.
struct StateVector40 {
    double items[MaxStates];

    double& operator[](int i)
    {
        assert(i >= 1 && i <= MaxStates);
        return items[i - 1];
    }
    const double& operator[](int i) const
    {
        assert(i >= 1 && i <= MaxStates);
        return items[i - 1];
    }
    bool operator==(const StateVector40&) const = default;
};

// Model header and tables.
extern TModelDef ModelDef;
extern statearray StateVars;
extern drivearray DriverVars;
extern drivearray PrevDrivers;
extern drivearray NextDrivers;
extern paramarray ParamVars;
extern processarray ProcessVars;

// Run globals.
extern double StartTime;
extern double StopTime;
extern double TimeStep;
extern double OutputStep;
extern double CurrentTime;
extern double CalcTime;
extern double PrevDriverTime;
extern double NextDriverTime;
extern double Tolerance;
extern std::string ParamFileName;
extern std::string DriverFileName;
extern std::string OutputFileName;
extern bool NewParamFile;
extern bool NewDriverFile;
extern bool ParamsChanged;
extern bool RunReady;
extern bool OutputReady;

// Every table and run global above, as one value. A global added above
// belongs in this record and in ForEachGlobal, and nowhere else: saving,
// restoring and clearing all go through that list.
struct TGlobals {
    TModelDef def{};
    statearray states{};
    drivearray drivers{}, prevDrivers{}, nextDrivers{};
    paramarray params{};
    processarray processes{};
    double startTime = 0.0, stopTime = 0.0, timeStep = 0.0, outputStep = 0.0, currentTime = 0.0, calcTime = 0.0,
           prevDriverTime = 0.0, nextDriverTime = 0.0, tolerance = 0.0;
    std::string paramFile, driverFile, outputFile;
    bool newParamFile = false, newDriverFile = false, paramsChanged = false, runReady = false, outputReady = false;
    bool operator==(const TGlobals&) const = default;
};

// A copy of every table and run global, and the globals set from one.
TGlobals SaveGlobals();
void RestoreGlobals(const TGlobals& saved);

// Puts every table and run global back to its start-of-program state
// (zeros, empty strings, false). Used at start-up and by tests.
void ClearGlobals();

// ---------------------------------------------------------------------------
// Errors. Every class carries only its message.

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : msg_(std::move(message)) {}
    const char* what() const noexcept override { return msg_.c_str(); }
    const std::string& Message() const noexcept { return msg_; }

private:
    std::string msg_;
};

// The arguments are class names, which cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DEZA_ERROR_CLASS(Name, Parent)                                     \
    class Name : public Parent {                                           \
    public:                                                                \
        explicit Name(std::string message) : Parent(std::move(message)) {} \
    }
// NOLINTEND(bugprone-macro-parentheses)

DEZA_ERROR_CLASS(ERunTimeError, Exception);
DEZA_ERROR_CLASS(EIntegratorError, ERunTimeError);
DEZA_ERROR_CLASS(ETooManySteps, EIntegratorError);
DEZA_ERROR_CLASS(EStepTooSmall, EIntegratorError);
DEZA_ERROR_CLASS(EUserCancel, ERunTimeError);

DEZA_ERROR_CLASS(EStepError, Exception);
DEZA_ERROR_CLASS(EOutputStepTooSmall, EStepError);
DEZA_ERROR_CLASS(EOutputStepTooLarge, EStepError);
DEZA_ERROR_CLASS(EOutputStepNotMultiple, EStepError);

// Floating-point faults of the model arithmetic.
DEZA_ERROR_CLASS(EMathError, Exception);
DEZA_ERROR_CLASS(EZeroDivide, EMathError);
DEZA_ERROR_CLASS(EInvalidOp, EMathError);
DEZA_ERROR_CLASS(EOverflow, EMathError);

// Text that does not convert to a number (edit boxes, command line).
DEZA_ERROR_CLASS(EConvertError, Exception);

// Runs refused before anything is opened: a time step that is not positive,
// an output file that would overwrite the run's own input.
DEZA_ERROR_CLASS(ERunRefused, Exception);
DEZA_ERROR_CLASS(ETimeStepNotPositive, ERunRefused);
DEZA_ERROR_CLASS(EOutputFileClash, ERunRefused);
DEZA_ERROR_CLASS(EStopNotAfterStart, ERunRefused);
DEZA_ERROR_CLASS(ERunTooManySteps, ERunRefused);
DEZA_ERROR_CLASS(EOutputWouldNotFit, ERunRefused);
// Another run holds the output file's lock.
DEZA_ERROR_CLASS(EOutputFileBusy, ERunRefused);
// A parameter file to save that is the run's driver or output file.
DEZA_ERROR_CLASS(ESaveFileClash, ERunRefused);

#undef DEZA_ERROR_CLASS

// File layer errors: "File not found", "Invalid numeric input", "Disk full",
// "I/O error %d". ErrorCode is the OS error number (EINVAL for a bad number).
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int code) : Exception(std::move(message)), ErrorCode(code) {}
    int ErrorCode;
};

namespace msg {
inline constexpr const char* TooManySteps = "Too many steps in routine ODEIntegrator";
inline constexpr const char* StepTooSmallQC = "Step size too small in routine RKQualityControl";
inline constexpr const char* StepTooSmallODE = "Step size too small in routine ODEIntegrator";
inline constexpr const char* UserCancel = "User clicked cancel";
inline constexpr const char* OutputStepTooSmall = "Output time step is less than simulation time step.";
inline constexpr const char* OutputStepTooLarge = "Output time step is greater than run length.";
inline constexpr const char* OutputStepNotMultiple = "Output time step must be a multiple of simulation time step.";
inline constexpr const char* ZeroDivide = "Floating point division by zero";
inline constexpr const char* InvalidOp = "Invalid floating point operation";
inline constexpr const char* Overflow = "Floating point overflow";
inline constexpr const char* FileNotFound = "File not found";
inline constexpr const char* InvalidNumericInput = "Invalid numeric input";
inline constexpr const char* DiskFull = "Disk full";
inline constexpr const char* TimeStepNotPositive = "Time step must be greater than zero.";
inline constexpr const char* OutputIsDriverFile = "The output file is the driver file. Choose another output file.";
inline constexpr const char* OutputIsParamFile = "The output file is the parameter file. Choose another output file.";
inline constexpr const char* ParamFileIncompatible =
    "The parameter file selected is not compatible with this model. No parameters read.";
inline constexpr const char* DriverFileMissing = "Cannot read driver file. File does not exist.";
inline constexpr const char* NotRegularFile = "Not a regular file";
inline constexpr const char* NoDataLines = "No data lines";
inline constexpr const char* StopNotAfterStart = "Stop time must be after start time.";
inline constexpr const char* RunTooManySteps =
    "The run would take more than 2^53 time steps, or steps too small to change the time: the time would no "
    "longer advance exactly. Choose a larger time step.";
inline constexpr const char* SaveIsDriverFile = "The parameter file to save is the driver file. Choose another file.";
inline constexpr const char* SaveIsOutputFile = "The parameter file to save is the output file. Choose another file.";
inline constexpr const char* ResetIntervalNotPositive = "Reset interval must be greater than zero.";
inline constexpr const char* RepeatIntervalNotPositive = "Driver repeat time must be greater than zero.";
}  // namespace msg

// Message boxes that the core itself must show (an incompatible parameter
// file, a missing driver file). The desktop program routes them to an error
// box, the command-line host to stderr.
using CoreMessageSink = void (*)(const std::string& text);
// Returns the sink it replaces (the default one as nullptr's stand-in).
CoreMessageSink SetCoreMessageSink(CoreMessageSink sink);
void ShowCoreError(const std::string& text);
