// The set-up of one batch run: start-up defaults, the parameter file, values
// set by symbol, hold and reset flags, the times with the output-step repair,
// and the repeat and reset modes. Every command that runs the model (a single
// run, a sweep's workers, fit) checks and prepares its runs here, so that
// each starts from exactly the tables a fresh `dezarun` process would run,
// and a setting one command refuses is refused by all.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/runcontrol.h"

// The state and parameter tables a parameter file leaves after start-up,
// read once and given to many runs by copy.
struct TRunValues {
    statearray states;
    paramarray params;
};

struct TRunSetup {
    // `output` empty: no output file, the lines reach the run's observer
    // only. With `values`, `params` only names them; with `driverTable`,
    // `drivers` only names it in messages.
    std::string params, drivers, output;
    std::shared_ptr<const TRunValues> values;
    std::shared_ptr<const fileio::DriverTable> driverTable;
    double start = 1.0, stop = 2.0, step = 1.0;
    std::optional<double> outputStep;  // none: the time step
    std::vector<std::pair<std::string, double>> sets;  // symbol, value
    std::vector<std::string> hold, reset;
    std::optional<int> resetEvery, repeatDrivers;
};

// A symbol of --set, --hold or --reset that the model does not have: a usage
// error wherever it comes from.
class EUnknownSymbol : public ERunRefused {
public:
    using ERunRefused::ERunRefused;
};

// Everything about `setup` that can be known before its files are read, in
// this order: the symbols (EUnknownSymbol), the time step
// (ETimeStepNotPositive), stop after start (EStopNotAfterStart), then the
// reset and repeat intervals (ERunRefused). The model tables must be defined
// (StartUp). The step count's limit is the run's own check (CheckRunTimes).
void CheckRunSetup(const TRunSetup& setup);

// Index of the state variable (1-based) or parameter with that symbol, 0 when
// there is none. The model tables must be defined (StartUp).
int FindStateSymbol(const std::string& symbol);
int FindParamSymbol(const std::string& symbol);

// The output step the run will use and the repair message, if any, for these
// times (the run globals are left as they were).
TOutputStepRepair OutputStepFor(double start, double stop, double step, std::optional<double> outputStep);

// Every table and run global as a fresh program has them after start-up.
void ResetRunTables();
// The start-up tables, as no parameter file changes them.
TRunValues ModelRunValues();
// The tables after a fresh start-up and reading `paramFile`, with
// PrepareRun's errors for a file that cannot be read or is of another model.
TRunValues ReadRunValues(const std::string& paramFile);

// Puts every table and run global back to a fresh program's state, checks
// `setup` (CheckRunSetup), then reads its parameter file and applies the
// rest (or takes `values` instead of reading). Raises CheckRunSetup's errors, or Exception for a parameter file that
// cannot be read or is of another model. Returns the output-step repair (the
// caller decides whether to say it).
TOutputStepRepair PrepareRun(const TRunSetup& setup);

// Parameter values and driver tables read once for the many runs of a sweep's
// chunk or of a fit. A file that cannot be read whole is left unread: each run
// then reads it and fails where and as a run of files fails (a parameter file
// of another model, a missing driver file, a bad line late in a driver file,
// which a run that ends before it never meets).
class TRunInputCache {
public:
    // Gives `setup` what was read of its parameter and driver files, reading
    // each the first time it is asked for. Leaves the run globals as a
    // fresh start-up (every run starts with PrepareRun).
    void Into(TRunSetup& setup);

private:
    std::map<std::string, std::shared_ptr<const TRunValues>> values_;
    std::map<std::string, std::shared_ptr<const fileio::DriverTable>> drivers_;
};
