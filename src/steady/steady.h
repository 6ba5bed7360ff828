// Steady states and spin-up of the model, shared by the command line, the
// desktop's Calculate menu and the bindings: each calls these functions and
// only formats or shows what they return.
//
// Both work on the process-wide tables as a run does (set them up with
// PrepareRun or the desktop's own loading): the parameters, the states and
// their hold flags, the driver file name and, for spin-up, the run times.
// Neither may be called while a run is going on (they open the driver file).
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/equations.h"
#include "model/stypes.h"
#include "run/runcontrol.h"

namespace steady {

// ---------------------------------------------------------------------------
// Steady state

enum class TMethod {
    Newton,  // damped Newton on the derivatives; when it fails, Run is tried
    Run,  // only: the model run with the drivers frozen until it settles
};

struct TSteadyOptions {
    // The driver file's time whose drivers are held (the desktop's CalcTime).
    double time = 0.0;
    TMethod method = TMethod::Newton;
    // Accepted when the largest relative derivative |dy/dt| / max(|y|, absFloor)
    // of the states not held is at most this (per model time unit).
    double tol = 1.0e-10;
    // Size below which a state is compared with the floor instead of itself.
    double absFloor = 1.0e-10;
    int maxIterations = 100;  // Newton
    // Run: the longest model time run with the drivers frozen (0: 0.1 / tol,
    // short of the time after which a pool that grows steadily would have
    // a relative derivative below tol), and the integrator's relative error
    // per step.
    double maxTime = 0.0;
    double runAccuracy = 1.0e-7;
};

enum class TFailure {
    None,
    Diverged,  // the iterations or the run did not settle, or the states grew without bound
    LeftDomain,  // the states reached values the model cannot evaluate, or pools were driven below zero
    SingularJacobian,  // the free states' Jacobian has no inverse: no isolated steady state to aim at
    NoFreeStates,  // every state is held: nothing to solve for
};
// "diverged", "a state left the domain", "a singular Jacobian", "every state is held".
const char* FailureText(TFailure failure);

// One method's try.
struct TAttempt {
    TMethod method = TMethod::Newton;
    TFailure failure = TFailure::None;  // None: it converged
    std::string detail;  // what happened, one sentence without its full stop
    int iterations = 0;  // Newton steps, or intervals run
    double timeRun = 0.0;  // Run: model time run
    double residual = 0.0;  // the largest relative derivative it ended with
};

enum class TStability {
    Stable,  // every eigenvalue's real part below zero
    Unstable,  // one above zero
    ZeroEigenvalue,  // none above, one at zero (within the Jacobian's accuracy)
};

struct TSteadyResult {
    bool found = false;
    TMethod method = TMethod::Newton;  // the method that found it
    std::vector<TAttempt> attempts;  // in the order tried
    // Not found: the first attempt's reason (the Newton one unless Run alone
    // was asked for) and a sentence naming every attempt's.
    TFailure failure = TFailure::None;
    std::string reason;

    double time = 0.0;
    double drivers[MaxDrivers]{};  // held at their values at `time`
    std::vector<int> free;  // the states solved for (1-based), the others held
    // The steady states, or where the last attempt ended when none was found
    // (nothing to apply then). Held states keep their values.
    StateVector40 states{};
    StateVector40 derivs{};
    double maxRelDeriv = 0.0;
    int maxRelDerivState = 0;  // 1-based; 0 when no state is free
    int iterations = 0;  // of the method that found it
    // The free states' Jacobian at the steady state, largest real part first.
    std::vector<std::complex<double>> eigenvalues;
    TStability stability = TStability::Stable;
    std::string stabilityText;  // the verdict and what it means, one sentence
    std::vector<int> nonPositive;  // states negative or zero at the steady state
    double seconds = 0.0;  // wall-clock time of the whole search
};

// The drivers in force at time t by the run's look-up (steps, and ramps to
// lines with negative times) in the file DriverFileName. The look-up's state
// is put back as it was. Raises ERunFileError naming the driver file.
drivearray DriversAt(double t);

// From the tables: states, hold flags and parameters as they are, drivers
// DriversAt(options.time). The tables are not changed.
TSteadyResult FindSteadyState(const TSteadyOptions& options);
// The same from gathered inputs (drivers, parameters, hold flags) and start
// states y[1..numstate]; options.time is only recorded.
TSteadyResult FindSteadyState(const TDerivInputs& in, const StateVector40& start, int numstate,
                              const TSteadyOptions& options);

// Puts a found steady state's values into StateVars (held states keep
// theirs) and marks the parameters changed, as an edit does.
void ApplySteadyState(const TSteadyResult& result);

// What a command prints and the desktop shows: one paragraph.
std::string Summary(const TSteadyResult& result);

// ---------------------------------------------------------------------------
// Spin-up

struct TSpinupOptions {
    // The repeat time P of the run's repeat-drivers mode: the driver clock
    // goes back to the start time once it passes P.
    int32_t cycle = 0;
    // Converged when no state changes over one cycle by more than tol
    // relative to max(|value at the cycle's start|, absFloor).
    double tol = 1.0e-6;
    double absFloor = 1.0e-10;
    int maxCycles = 1000;
};

struct TSpinupResult {
    bool converged = false;
    int cycles = 0;  // cycles run
    int64_t stepsPerCycle = 0;
    double cycleLength = 0.0;  // model time of one cycle: stepsPerCycle time steps
    // Per cycle run: each state's change over it relative to its size at
    // the cycle's start (signed; 0 for held states), index 0 = state 1.
    std::vector<std::vector<double>> drift;
    std::vector<double> maxDrift;  // per cycle, the largest |drift|
    StateVector40 states{};  // at the end of the last cycle run (also in StateVars)
    double seconds = 0.0;
};

// Number of time steps from one reset of the repeat rule's driver clock to
// the next, for the run times in the tables (the clock added up step by
// step as the run does). Raises Exception when the cycle is not after the
// start time or would take more than 2^31 steps.
int64_t StepsPerCycle(int32_t cycle);

// Called after each cycle with its number (from 1) and largest drift.
using TCycleDone = std::function<void(int cycle, double maxDrift)>;

// Runs cycles of the repeat-drivers run (RunControl.Run, writing
// OutputFileName as a normal run does) from the tables' states until a
// cycle's drift is below tol or maxCycles have run, from StartTime with
// TimeStep, one output line per OutputStep (set it after PrepareRun, whose
// repair measures it against the stop time it was given). StopTime and the
// repeat settings are put back afterwards; the
// states stay at the end of the last cycle. `host` receives the run's hooks
// (a cancel it asks for raises EUserCancel as in any run); errors of the run
// are passed on.
TSpinupResult SpinUp(const TSpinupOptions& options, RunObserver* host = nullptr, const TCycleDone& cycleDone = {});

// What a command prints and the desktop shows: one paragraph.
std::string Summary(const TSpinupResult& result, const TSpinupOptions& options);

// ---------------------------------------------------------------------------
// Writing the results (every check before anything is written; atomic)

// Refuses (ESaveFileClash, or EInOutError "Not a regular file") a target
// that is the parameter file read, the driver file or the output file under
// any name, or a pipe.
void CheckResultTarget(const std::string& target);
// The parameter file with the tables' parameters and these states; the
// tables are not changed.
void WriteStatesFile(const std::string& target, const StateVector40& states);
// The drift per cycle as CSV: "cycle,SYM,..." then one line per cycle.
void WriteDriftTable(const std::string& target, const TSpinupResult& result);

}  // namespace steady
