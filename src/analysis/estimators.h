// Sensitivity and uncertainty estimators on plain numbers: run outputs in,
// indices out. They know nothing of files, so known-answer functions can be
// fed to them directly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "analysis/sampling.h"

namespace analysis {

struct Bootstrap {
    int resamples = 1000;
    uint32_t seed = 0;
    double level = 0.95;  // two-sided percentile interval
};

// Percentile of sorted values, linear between order statistics (the usual
// "type 7" definition). `sorted` must not be empty.
double Quantile(const std::vector<double>& sorted, double p);

// Local sensitivity ------------------------------------------------------------

// How a sensitivity is scaled: by the value itself (the default: relative
// sensitivity), not at all, or by a fixed number.
struct Scale {
    enum Kind { Value, None, Fixed } kind = Value;
    double number = 1.0;
};
Scale ParseScale(const std::string& text);  // "value", "none" or a number
std::string ScaleName(const Scale& s);

// S = (dy/dp) * parscale / varscale by forward difference, per output point.
// base: y at the base run; perturbed: y with the factor moved by `step`.
double LocalSensitivity(double base, double perturbed, double p, double step, const Scale& var, const Scale& par);

struct LocalSummary {
    double l1 = 0, l2 = 0, mean = 0, min = 0, max = 0;
    size_t n = 0;
};
// L1 = sum|S|/n, L2 = sqrt(sum S^2 / n), over the finite values of s.
LocalSummary Summarise(const std::vector<double>& s);

// 1 / sqrt(smallest eigenvalue of S~'S~), S~ the columns of s scaled to unit
// length; computed from the smallest singular value of S~ to keep precision.
// Infinite when the columns are linearly dependent (or one is all zero).
double CollinearityIndex(const Eigen::MatrixXd& s);
// Above this, factors cannot be identified together (rule of thumb).
constexpr double CollinearityLimit = 15.0;

// Morris -----------------------------------------------------------------------

struct MorrisIndex {
    double mu = 0, muStar = 0, sigma = 0, muStarLow = 0, muStarHigh = 0;
    size_t r = 0;
};
// y: outputs in plan order, trajectory t at rows t*(k+1) .. t*(k+1)+k.
// Elementary effects are on the unit scale, so a linear model gives
// mu* = |coefficient| * (high - low). The interval resamples trajectories.
std::vector<MorrisIndex> MorrisIndices(size_t k, const std::vector<std::vector<MorrisStep>>& trajectories,
                                       const std::vector<double>& y, const Bootstrap& boot);

// Sobol ------------------------------------------------------------------------

struct SobolIndex {
    double s1 = 0, s1Low = 0, s1High = 0;
    double st = 0, stLow = 0, stHigh = 0;
};
// fA, fB: N outputs at A and B; fAB: N x k, column i at A with column i from
// B. Every output is first centred by the mean of f(A) and f(B); then first
// order by Saltelli (2010), total by Jansen (1999), variance over A and B
// together. The indices do not move when a constant is added to the
// outputs. The intervals resample the N rows (and centre each resample by its
// own mean).
std::vector<SobolIndex> SobolIndices(const Eigen::VectorXd& fA, const Eigen::VectorXd& fB, const Eigen::MatrixXd& fAB,
                                     const Bootstrap& boot);
// The same from outputs in the plan's block order (A, B, AB_1..AB_k per block,
// then BA_1..BA_k when `secondOrder`).
std::vector<SobolIndex> SobolIndicesFromBlocks(size_t k, const std::vector<double>& y, const Bootstrap& boot,
                                               bool secondOrder = false);

// The radial design: fA the N outputs at A, fAB N x k as above, no runs at B.
// Total by Jansen (1999) on the pairs A, AB_i over the variance of every run
// of the blocks together (divisor N(k+1): each run follows the factors'
// distribution). No two of these runs share factor i alone, so first order
// cannot be estimated: s1 and its interval are NaN. The intervals resample
// the N rows.
std::vector<SobolIndex> SobolRadialIndices(const Eigen::VectorXd& fA, const Eigen::MatrixXd& fAB,
                                           const Bootstrap& boot);
// The same from outputs in the radial plan's block order (A, AB_1..AB_k).
std::vector<SobolIndex> SobolRadialIndicesFromBlocks(size_t k, const std::vector<double>& y, const Bootstrap& boot);

// The estimators above, by name, for the output to say which were used.
inline constexpr const char* SobolFirstOrderEstimator = "Saltelli (2010) on outputs centred by the mean of A and B";
inline constexpr const char* SobolTotalEstimator = "Jansen (1999)";
inline constexpr const char* SobolSecondOrderEstimator = "Saltelli (2002) on outputs centred by the mean of A and B";
inline constexpr const char* SobolVarianceEstimator = "variance of A and B together (divisor 2N)";
inline constexpr const char* SobolRadialFirstOrderEstimator =
    "none: a radial plan has no runs at B, which first order needs";
inline constexpr const char* SobolRadialVarianceEstimator = "variance of every run of the blocks (divisor N(k+1))";

// A note for an index row when any of its estimates is below 0 (sampling
// error, however small); empty when none is. n: the base samples N.
std::string NegativeEstimateNote(std::initializer_list<double> estimates, size_t n);

struct SobolPair {
    size_t i = 0, j = 0;
    double s2 = 0, s2Low = 0, s2High = 0;
};
// Second order S_ij for i < j: E[f(BA_i) f(AB_j)] - E[f(A) f(B)] over V,
// less S_i and S_j (the two runs share exactly x_i and x_j), on outputs
// centred as above. fBA: N x k, B with column i from A.
std::vector<SobolPair> SobolSecondOrder(const Eigen::VectorXd& fA, const Eigen::VectorXd& fB,
                                        const Eigen::MatrixXd& fAB, const Eigen::MatrixXd& fBA, const Bootstrap& boot);
std::vector<SobolPair> SobolSecondOrderFromBlocks(size_t k, const std::vector<double>& y, const Bootstrap& boot);

// Regression -------------------------------------------------------------------

struct RegressionValue {
    double value = std::numeric_limits<double>::quiet_NaN();
    double low = std::numeric_limits<double>::quiet_NaN(), high = std::numeric_limits<double>::quiet_NaN();
    double p = std::numeric_limits<double>::quiet_NaN();  // two-sided, against 0
};
struct RegressionFactor {
    RegressionValue src, srrc, pcc, prcc;
};
struct RegressionIndices {
    std::vector<RegressionFactor> factors;
    double r2 = std::numeric_limits<double>::quiet_NaN();  // of the linear fit to the values
    double r2Rank = std::numeric_limits<double>::quiet_NaN();  // of the linear fit to the ranks
    size_t n = 0;
};
// x: n runs by k factor values (any plan); y: the n outputs. SRC: the
// coefficients of the least-squares fit with intercept, each times
// sd(x_i) / sd(y); PCC: the correlation of x_i and y once both are rid of
// their linear fit on the other factors; SRRC and PRCC the same on ranks
// (ties share their mean rank). p: Student's t test of the coefficient with
// n - k - 1 degrees of freedom (the same t for SRC and PCC, and for SRRC and
// PRCC). The intervals resample the runs, ranking each resample anew.
// Refuses (std::invalid_argument) sizes that differ, fewer than k + 2 runs,
// non-finite numbers, a factor that does not vary and factors that are
// linearly dependent in the plan; an output that does not vary gives NaN.
RegressionIndices Regression(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, const Bootstrap& boot);
// Ranks 1..n, ties sharing their mean rank.
Eigen::VectorXd Ranks(const Eigen::VectorXd& v);

inline constexpr const char* RegressionEstimator =
    "least squares with intercept on standardised values (SRC, PCC) and on ranks (SRRC, PRCC); p from Student's t "
    "with n-k-1 degrees of freedom";

// Envelope ---------------------------------------------------------------------

struct EnvelopeRow {
    size_t n = 0;
    double min = 0, q05 = 0, q25 = 0, q50 = 0, q75 = 0, q95 = 0, max = 0, mean = 0, sd = 0;
};
// Over the finite values; n = 0 and NaN statistics when there are none.
EnvelopeRow Envelope(std::vector<double> values);

}  // namespace analysis
