// Parameter estimation: weighted least squares over a model given as a
// function from parameter values to residuals, minimised with NLopt, and the
// uncertainty of the estimates from the Jacobian at the optimum. Nothing here
// knows the model: the fit command binds the evaluation to model runs, and
// the tests bind it to functions with known answers.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace calibration {

struct FreeParameter {
    std::string symbol;
    double initial = 0.0;
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    bool log = false;  // fitted as log(value); needs low > 0 (0 is taken as the smallest positive double)
};

// One evaluation: the weighted residuals (model - observed) / sd, or a
// failure with the model's message (the run overflowed, divided by zero...).
struct Evaluation {
    bool ok = false;
    std::string error;
    std::vector<double> residuals;
};
using Evaluator = std::function<Evaluation(const std::vector<double>& values)>;

enum class Method { Bobyqa, NelderMead, Crs2 };
// "bobyqa", "neldermead", "crs2"; raises std::invalid_argument otherwise.
Method ParseMethod(const std::string& name);
const char* MethodName(Method method);

struct FitOptions {
    Method method = Method::Bobyqa;
    int maxEvals = 2000;
    double relTol = 1e-8;  // relative change of the parameters (and of the cost) that ends a fit
    uint64_t seed = 1;  // CRS2's random choices
};

// A failed evaluation costs this much: far above any real fit, still finite
// so that the optimisers' arithmetic stays defined.
constexpr double FailedCost = 1e100;

// Told after each evaluation: the evaluation count, its cost, the best so
// far (the fit command prints the cost as it falls).
using FitProgress = std::function<void(int evals, double cost, double best)>;

struct FitResult {
    std::vector<double> estimates;
    double cost = 0.0;
    int evals = 0;
    int failedEvals = 0;
    std::string firstFailure;  // the message of the first failed evaluation
    std::string stopReason;  // NLopt's, in words
};

// Minimises the sum of squared residuals from `start` (values, not
// transformed). The parameters must have finite bounds for CRS2. Raises
// std::invalid_argument for bounds that cannot be used.
FitResult Minimise(const std::vector<FreeParameter>& params, const std::vector<double>& start,
                   const Evaluator& evaluate, const FitOptions& options, const FitProgress& progress = {});

// Starting points for a multistart: n points of a Latin hypercube inside
// each parameter's sampling range (log-spaced for log parameters), seeded.
// Where a bound is infinite the range is the initial value divided and
// multiplied by 100 (or +-100 around it when it is not positive).
std::vector<std::vector<double>> LatinHypercubeStarts(const std::vector<FreeParameter>& params, int n, uint64_t seed);

struct Uncertainty {
    bool ok = false;  // false: no Jacobian (an evaluation failed) or too few observations
    std::string failure;  // why not
    int observations = 0;
    double residualVariance = 0.0;  // SSR / (n - p)
    bool scaledByResidualVariance = false;
    std::vector<double> standardErrors;
    std::vector<double> lower, upper;  // 95 % intervals
    std::vector<std::vector<double>> correlation;
    std::vector<bool> onBound;
    // false for a parameter the data do not inform (J^T J singular in its
    // direction): no standard error, interval or correlation for it; the
    // others' come from (J^T J)^+ on the subspace the data inform.
    std::vector<bool> informed;
    double conditionNumber = 0.0;  // of J^T J with unit-length columns
    double collinearityIndex = 0.0;  // of all free parameters together
    std::vector<std::string> warnings;
};

// The Jacobian of the residuals at `estimates` by central differences (one
// sided at a bound), J^T J, its inverse scaled by the residual variance when
// `scaleByResidualVariance` (no sd given), intervals from Student's t
// (symmetric on the log scale for a log parameter) clipped at the bounds,
// and warnings in words: a badly conditioned J^T J with the pairs of
// parameters that cannot be told apart and their collinearity index; a
// singular one with the parameters the data do not inform (the others keep
// their standard errors); an interval clipped at a bound or wider than its
// estimate; an estimate on a bound.
Uncertainty EstimateUncertainty(const std::vector<FreeParameter>& params, const std::vector<double>& estimates,
                                const Evaluator& evaluate, bool scaleByResidualVariance);

// A profile-likelihood interval of parameter `j`: the parameter held at a
// value and the others fitted again (with `options`, from the estimates),
// the interval reaches where that best cost rises by `rise` above `cost`
// (the optimum's). With rise = t^2 (times the residual variance where the
// covariance is scaled by it) it is the Jacobian interval on a problem
// linear in its parameters, and follows the cost where it is not. The
// search steps out from the estimate by `firstStep` (on the fitted scale:
// log for a log parameter), doubling until the rise is passed, then closes
// in on the crossing. A side whose bound comes first ends there, flagged; so
// does one where the model's runs fail first (at the last value that ran);
// one where the cost does not rise within 2^30 steps is NaN (open).
struct ProfileInterval {
    double lower = std::numeric_limits<double>::quiet_NaN();
    double upper = std::numeric_limits<double>::quiet_NaN();
    bool lowerAtBound = false, upperAtBound = false;  // the cost did not rise enough before the bound
    bool lowerAtFailure = false, upperAtFailure = false;  // the model's runs failed before it rose enough
    int evals = 0;
    double lowestCost = std::numeric_limits<double>::infinity();  // below `cost`: the fit was not at its optimum
};
ProfileInterval ProfileLikelihood(const std::vector<FreeParameter>& params, const std::vector<double>& estimates,
                                  double cost, size_t j, double rise, double firstStep, const Evaluator& evaluate,
                                  const FitOptions& options);

// t^2 for the 95 % intervals with `observations` - `params` degrees of
// freedom: the rise of a profile interval where the sd are known.
double IntervalRise(int observations, int params);

}  // namespace calibration
