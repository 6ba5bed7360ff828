// Observations to fit, and the model runs that are compared with them.
#pragma once

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibration/fit.h"
#include "ensemble/settings.h"
#include "run/runsetup.h"

namespace calibration {

// An observation file refused, or an observation outside the run; the
// message names the file and line.
class ObservationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Observation {
    int line = 0;
    double time = 0.0;
    int series = 0;  // index into Observations::series
    double value = 0.0;
    double sd = 1.0;
};

struct Observations {
    std::vector<ensemble::KeptSeries> series;  // the observed variables, first-seen order
    std::vector<Observation> items;
    int missing = 0;  // missing values skipped (empty, NA, NaN)
    bool anySd = false;  // some line gave an sd
    std::vector<std::string> warnings;  // observations given more than once, with their lines
};

// Reads `time,variable,value[,sd]` (a header line first; `#` comment lines;
// quoted cells). The model tables must be defined. `variable` is a state,
// driver or process symbol; `sd` must be positive. An empty value, NA or NaN
// (any case) is missing: skipped and counted; an empty, NA or NaN sd is not
// given (1). Every other cell must be a finite number: inf is refused. The
// same variable at the same time more than once is kept, with a warning that
// names the lines.
Observations ReadObservations(const std::string& path);

// What a run gives for the observed series: the output times and the series'
// values there, as doubles; and the start time, where the states' initial
// values are known although no output line is written there.
struct Trajectory {
    std::vector<double> times;
    std::vector<std::vector<double>> values;  // [series][time]
    double start = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> startValues;  // [series]: the initial value of a state, NaN for other series
};

// Runs the model from `base` with `params` set to `values` (the output goes
// nowhere) and records the observed series. Raises the run's error.
Trajectory RunModel(const TRunSetup& base, const std::vector<FreeParameter>& params, const std::vector<double>& values,
                    const std::vector<ensemble::KeptSeries>& series);

// The model at an observation's time, linearly interpolated between the two
// output times around it; a state's initial value at the start time. Raises
// ObservationError (naming `file` and the line) for any other time outside
// the output times.
double ModelAt(const Trajectory& t, const Observation& o, const std::string& file);
// How many observations fall between output times.
int InterpolatedCount(const Trajectory& t, const Observations& obs);

// Refuses (ObservationError, with the line) an observation whose weighted
// residual against the base run (or, when that run failed, the value over
// its sd) is not finite or beyond use: an observation of 1e300 or an sd of
// 1e-300 would cap every evaluation's cost.
void CheckWeightedResiduals(const Observations& obs, const Trajectory& baseRun, const std::string& file);

// The fit's evaluator: the weighted residuals (model - observed) / sd of a
// run, or the run's error.
Evaluator ModelEvaluator(const TRunSetup& base, const std::vector<FreeParameter>& params, const Observations& obs,
                         const std::string& obsFile);

}  // namespace calibration
