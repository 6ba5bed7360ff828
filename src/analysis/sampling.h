// Sampling plans over a factor space: which parameter and state values each
// run of a sensitivity or uncertainty study gets, and the design facts the
// estimators need to read the results back.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace analysis {

struct PlanError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The family of a factor's distribution; Uniform is on the log scale when
// the factor is `loguniform`.
enum class Shape { Uniform, Normal, LogNormal, TruncNormal, Triangular };

struct Factor {
    std::string name;
    // The support: infinite on an unbounded side (normal, lognormal's high,
    // one-sided truncnormal).
    double low = 0.0, high = 1.0;
    bool loguniform = false;
    double base = 0.0;  // the value in the base parameter file
    Shape shape = Shape::Uniform;
    double mu = 0.0, sigma = 0.0;  // normal, truncnormal (before truncation): of x; lognormal: of log x
    double mode = 0.0;  // triangular
    std::string group = {};  // Sobol indices for the group as one; empty: the factor alone
};

// Reads `name,low,high[,distribution]` lines; a first line starting with
// "name" is a header, and when it names only the columns name, low, high,
// distribution, mu, sigma, mode and group (then in any order; cells may be
// empty) the lines are read by it. Distributions: uniform (low, high), loguniform
// (low, high > 0), normal (mu, sigma), lognormal (mu, sigma of log x),
// truncnormal (mu, sigma, low and/or high), triangular (low, mode, high).
// Refuses duplicates, empty ranges, non-finite numbers, parameters the
// distribution does not take, sigma <= 0, and group names that are factor
// names.
std::vector<Factor> ReadSpace(const std::string& path);
std::vector<Factor> ParseSpace(const std::string& text, const std::string& where);
// uniform, loguniform, normal, lognormal, truncnormal or triangular.
std::string DistributionName(const Factor& f);
// Whether both ends of the support are finite (grid and Morris need them).
bool Bounded(const Factor& f);

// Maps u in [0, 1] onto the factor by its inverse distribution function,
// from portable arithmetic only. 0 and 1 give the ends of the support; on an
// unbounded side they give the quantile of 2^-53 from that end.
double FromUnit(const Factor& f, double u);

// The units of a Sobol design: the factors of one group together, every
// factor without a group alone (named by the factor), in the order of first
// appearance.
struct SobolGroup {
    std::string name;
    std::vector<size_t> factors;
};
std::vector<SobolGroup> SobolGroups(const std::vector<Factor>& factors);

// One Morris step: the factor moved and the signed move on the unit scale.
struct MorrisStep {
    int factor = 0;
    double delta = 0.0;
};

struct Plan {
    std::string method;
    std::vector<Factor> factors;
    std::vector<std::vector<double>> values;  // one row per run, one column per factor
    // Design facts; only those of the method are filled.
    uint32_t seed = 0;
    bool seeded = false;
    int n = 0;  // lhs: samples; sobol: base samples N
    double delta = 0.0;  // local
    int levels = 0;  // grid, morris
    int trajectories = 0;  // morris
    int candidates = 0;  // morris: trajectories drawn to choose the spread-out ones from; 0: none
    bool secondOrder = false;  // sobol: blocks also hold B with column i from A
    bool scrambled = false;  // sobol: Owen-scrambled from `seed`
    bool radial = false;  // sobol: blocks of A and A with column i from B, without B
    uint64_t sobolStart = 0;  // sobol: index of the first point taken
    // sobol: the groups when the space has any (blocks then move a group's
    // columns together); empty when every factor is alone.
    std::vector<SobolGroup> groups;
    std::vector<std::string> notes;
    // local: the step actually taken per factor (perturbed minus base value).
    std::vector<double> localSteps;
    // morris: per trajectory, the k steps in the order taken.
    std::vector<std::vector<MorrisStep>> morrisSteps;
};

Plan LocalPlan(const std::vector<Factor>& factors, double delta);
Plan GridPlan(const std::vector<Factor>& factors, int levels);
Plan LhsPlan(const std::vector<Factor>& factors, int n, uint32_t seed);
// With `candidates` M > r, the trajectories are the r of MorrisPlan(M
// trajectories) that lie furthest apart (Campolongo, Cariboni and Saltelli
// 2007: the spread is the root of the sum of squared distances between the
// chosen pairs, the distance of two trajectories the sum of the Euclidean
// distances between their points on the unit scale), chosen by dropping, one
// at a time, the candidate whose loss leaves the largest spread; they keep
// their order among the candidates.
Plan MorrisPlan(const std::vector<Factor>& factors, int trajectories, int levels, uint32_t seed, int candidates = 0);
// Runs come in blocks of k + 2: A_j, B_j, then A_j with column i from B_j
// for i = 1..k, so that a failed run costs one whole block and no more. For
// second-order indices the block goes on with B_j with column i from A_j
// (2k + 2 runs). When factors have groups, "column i" is every column of
// the i-th of SobolGroups(), and k the number of groups. With a seed the sequence is Owen-scrambled (independent
// replicates from different seeds) and starts at its first point; without,
// it starts at the power of 2 at or above N. Either way the N points are
// balanced (one per stratum of every column) when N is a power of 2.
// `radial` leaves B out of every block (k + 1 runs: A_j, then A_j with
// column i from B_j), from the same points: only total indices can be
// estimated from it, as no two runs share factor i alone. It does not go with
// `secondOrder`.
Plan SobolPlan(const std::vector<Factor>& factors, int n, bool secondOrder = false,
               std::optional<uint32_t> scrambleSeed = std::nullopt, bool radial = false);
// The largest number of factors the Sobol design supports (two sequence
// dimensions per factor).
int SobolMaxFactors();

// Run ids r000001, r000002, ...: at least six digits, more when needed.
std::string RunId(size_t index, size_t runs);

// The plan file for the sweep: header `run,SYM...`, shortest round-trip
// numbers.
std::string PlanCsv(const Plan& plan);
// The sidecar the analysis reads.
std::string PlanJson(const Plan& plan, const std::string& spacePath);

}  // namespace analysis
