// The set-up of one batch run as `dezarun` makes it: start-up defaults, the
// parameter file, values set by symbol, hold and reset flags, the times with
// the output-step repair, and the repeat and reset modes. Shared by the
// ensemble workers, so that each run of a sweep starts from exactly the
// tables a fresh `dezarun` process would run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/runcontrol.h"

struct TRunSetup {
    std::string params, drivers, output;
    double start = 1.0, stop = 2.0, step = 1.0;
    std::optional<double> outputStep;  // none: the time step
    std::vector<std::pair<std::string, double>> sets;  // symbol, value
    std::vector<std::string> hold, reset;
    std::optional<int> resetEvery, repeatDrivers;
};

// Index of the state variable (1-based) or parameter with that symbol, 0 when
// there is none. The model tables must be defined (StartUp).
int FindStateSymbol(const std::string& symbol);
int FindParamSymbol(const std::string& symbol);

// The output step the run will use and the repair message, if any, for these
// times (the run globals are left as they were).
TOutputStepRepair OutputStepFor(double start, double stop, double step, std::optional<double> outputStep);

// Puts every table and run global back to a fresh program's state, then
// applies `setup` as dezarun applies its options. Raises Exception with the
// message dezarun prints for an unknown symbol, a time step of 0 or below, or
// a parameter file that cannot be read or is of another model. Returns the
// output-step repair (the caller decides whether to say it).
TOutputStepRepair PrepareRun(const TRunSetup& setup);
