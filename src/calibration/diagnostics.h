// Convergence diagnostics of Vehtari, Gelman, Simpson, Carpenter and
// Bürkner (2021): rank-normalised split R-hat (the larger of the bulk and the
// folded value), bulk and tail effective sample sizes, and the Monte-Carlo
// standard error of the mean. Chains are the kept draws of one parameter,
// every chain of every population, all of one length. A value that cannot
// be computed (too few draws, constant draws, non-finite draws) is NaN with
// the reason beside it; nothing here throws on short chains.
//
// Definitions, exactly as in the paper:
//  - split: each chain of n draws gives its first floor(n/2) and its last
//    floor(n/2) draws (the middle draw of an odd chain is left out);
//  - rank normalisation: average ranks r over all draws (ties averaged),
//    z = Phi^-1((r - 3/8) / (S + 1/4)), S the number of draws;
//  - folding: |x - median(x)|, the median of all draws before splitting;
//  - R-hat: sqrt(((n-1)/n W + B/n) / W) on the split chains, W the mean of
//    the chains' variances, B/n the variance of their means (both n-1);
//  - ESS: autocovariances with the 1/n (biased) estimator computed directly,
//    rho_t = 1 - (W - mean autocovariance_t) / var+, Geyer's initial positive
//    sequence on pairs, then the initial monotone sequence, tau = -1 +
//    2 sum_{t<T} rho_t + rho_T (T the truncation lag), at least 1/log10(MN);
//  - bulk ESS: ESS of the rank-normalised split chains; tail ESS: the smaller
//    ESS of the indicators x <= q05 and x <= q95 (split), the quantiles of all
//    draws by linear interpolation between order statistics (h = (S-1) p);
//  - MCSE of the mean: sd of all draws / sqrt(ESS of the split chains).
#pragma once

#include <string>
#include <vector>

namespace calibration {

using Chains = std::vector<std::vector<double>>;  // [chain][draw]

struct Value {
    double value;
    std::string reason;  // why value is NaN; empty when it is a number
};

Value SplitRhat(const Chains& chains);  // max of bulk and folded, rank-normalised
Value EssBulk(const Chains& chains);
Value EssTail(const Chains& chains);
Value EssMean(const Chains& chains);  // ESS of the split chains as they are
Value McseMean(const Chains& chains);

// Quantile of all draws by linear interpolation (h = (S-1) p); NaN when empty.
double Quantile(std::vector<double> values, double p);

struct ParameterSummary {
    std::string name;
    double mean = 0.0, sd = 0.0;
    double q025 = 0.0, q25 = 0.0, q50 = 0.0, q75 = 0.0, q975 = 0.0;
    double rhat = 0.0, essBulk = 0.0, essTail = 0.0, mcseMean = 0.0;
    std::string reason;  // why any of rhat, essBulk, essTail, mcseMean is NaN
};

ParameterSummary Summarise(const std::string& name, const Chains& chains);

constexpr double kRhatLimit = 1.01;
constexpr double kEssLimit = 400.0;

// "converged: R-hat below 1.01 and ESS above 400 for every parameter", or
// "not converged: " and every parameter that fails with its figures.
std::string Verdict(const std::vector<ParameterSummary>& parameters, double rhatLimit = kRhatLimit,
                    double essLimit = kEssLimit);
bool Converged(const std::vector<ParameterSummary>& parameters, double rhatLimit = kRhatLimit,
               double essLimit = kEssLimit);

}  // namespace calibration
