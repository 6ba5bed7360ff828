// Indices followed over the output times and over growing parts of the
// sample: the same estimators as one analysis, fed one time's outputs, or
// the first blocks of the sample, so that every point of such a curve is an
// index the plain analysis would give for that time or that sample.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "analysis/estimators.h"
#include "analysis/results.h"
#include "analysis/sampling.h"

namespace analysis {

// What an estimator needs besides the outputs. The sample is made of whole
// blocks: Morris trajectories, Sobol blocks, or single runs for regression.
struct IndexDesign {
    enum class Method { Morris, Sobol, Regression } method = Method::Sobol;
    size_t k = 0;  // factors (groups for a Sobol plan over groups)
    std::vector<std::vector<MorrisStep>> trajectories;  // Morris: one per block, in block order
    bool secondOrder = false;  // Sobol: the blocks hold BA_i as well
    bool radial = false;  // Sobol: the blocks are A, AB_1..AB_k (total indices only)
    Eigen::MatrixXd x;  // regression: one row per block (run)

    size_t BlockSize() const;
    // The fewest blocks the estimator takes.
    size_t LeastBlocks() const;
};

struct IndexValue {
    size_t factor = 0;
    std::string index;  // S1, ST; mu_star, mu, sigma; PRCC, SRRC, PCC, SRC
    double value = 0, low = 0, high = 0;  // low, high NaN where the index has no interval
};

// The indices of the first `blocks` blocks; y holds the outputs of at least
// that many whole blocks in block order. With every block, the numbers are
// those of MorrisIndices, SobolIndicesFromBlocks and Regression on the same
// outputs, bit for bit (SobolRadialIndicesFromBlocks for a radial design,
// whose rows are ST alone). Sobol second order is not among them. Regression
// raises std::invalid_argument as Regression does.
std::vector<IndexValue> IndicesOf(const IndexDesign& d, const std::vector<double>& y, size_t blocks,
                                  const Bootstrap& boot);

// The nested sample sizes of a convergence study: N/16, N/8, N/4, N/2 and N
// (rounded down), those of at least `least` blocks, each once, ascending.
std::vector<size_t> ConvergenceSizes(size_t blocks, size_t least);

// The long table of indices over time, `variable,factor,time,index,value,
// low,high`, of one output: the runs of the kept blocks read a slice of times
// at a time (at most `valuesPerRead` values, `runsPerRead` runs per
// read). `each(t, y, values)` is called for every time index with the
// outputs the indices came from (the kept blocks' runs in order) after its
// rows are added, to check or print them; it may be empty.
inline constexpr const char* IndicesOverTimeHeader = "variable,factor,time,index,value,low,high\n";
std::string IndicesOverTime(
    const ResultsFile& rf, const std::string& var, const IndexDesign& d, const std::vector<size_t>& keptBlocks,
    const std::vector<std::string>& factors, const Bootstrap& boot, size_t valuesPerRead, size_t runsPerRead,
    const std::function<void(size_t, const std::vector<double>&, const std::vector<IndexValue>&)>& each = {});

// The convergence table, `variable,reduce,factor,N,index,value,low,high,
// width`, of one output; y: the kept blocks' reduced outputs in block order.
// `each(n, values)` is called with the indices of every size n; it may be
// empty.
inline constexpr const char* ConvergenceHeader = "variable,reduce,factor,N,index,value,low,high,width\n";
std::string ConvergenceRows(const std::string& var, const std::string& reduce, const IndexDesign& d,
                            const std::vector<double>& y, const std::vector<size_t>& sizes,
                            const std::vector<std::string>& factors, const Bootstrap& boot,
                            const std::function<void(size_t, const std::vector<IndexValue>&)>& each = {});

}  // namespace analysis
