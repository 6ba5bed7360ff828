/*
 * Turns the estimators' results into uniform IndexValue rows and CSV text, for a prefix of a
 * sample's blocks or for the chosen blocks at one output time. IndicesOf is the single entry
 * point. IndicesOverTime calls it once per output time, with the kept blocks' values gathered from
 * a results file. ConvergenceRows calls it once per nested size from ConvergenceSizes. Outputs are
 * grouped by BlockSize, and a design's per-block data (Morris trajectories, regression rows) is
 * matched to blocks by position.
 */
#include "analysis/followed.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/portable.h"

namespace analysis {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// std::to_chars writes a NaN whose sign bit is set as -nan, so every NaN is printed here as nan
// and an empty bound looks the same in every row.
std::string Cell(double v) { return std::isnan(v) ? "nan" : Shortest(v); }

}  // namespace

size_t IndexDesign::BlockSize() const
{
    switch (method) {
        case Method::Morris: return k + 1;
        // The second-order test comes first, so a design flagged both second order and radial
        // takes 2k + 2. For k = 3 a block is 8 runs with BA_i, 4 radial (A, AB_1..AB_3) and 5
        // plain (A, B, AB_1..AB_3).
        case Method::Sobol: return secondOrder ? 2 * k + 2 : radial ? k + 1 : k + 2;
        case Method::Regression: return 1;
    }
    return 1;
}

// Each regression block is one run, and Regression refuses fewer than k + 2 runs; the other
// methods are given two blocks.
size_t IndexDesign::LeastBlocks() const { return method == Method::Regression ? k + 2 : 2; }

std::vector<IndexValue> IndicesOf(const IndexDesign& d, const std::vector<double>& y, size_t blocks,
                                  const Bootstrap& boot)
{
    const size_t size = d.BlockSize();
    // Only the first blocks * size outputs are used and the rest ignored, so one y serves every
    // size of a convergence study.
    if (blocks * size > y.size()) throw std::invalid_argument("fewer outputs than the blocks asked for");
    const std::vector<double> part(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(blocks * size));
    std::vector<IndexValue> out;
    switch (d.method) {
        case IndexDesign::Method::Morris: {
            // Block i is paired with d.trajectories[i], so the trajectories must be listed in the
            // order the blocks appear in y.
            const std::vector<std::vector<MorrisStep>> trajs(
                d.trajectories.begin(), d.trajectories.begin() + static_cast<std::ptrdiff_t>(blocks));
            const std::vector<MorrisIndex> idx = MorrisIndices(d.k, trajs, part, boot);
            for (size_t i = 0; i < d.k; ++i) {
                out.push_back({i, "mu_star", idx[i].muStar, idx[i].muStarLow, idx[i].muStarHigh});
                out.push_back({i, "mu", idx[i].mu, NaN, NaN});
                out.push_back({i, "sigma", idx[i].sigma, NaN, NaN});
            }
            break;
        }
        case IndexDesign::Method::Sobol: {
            if (d.radial) {
                const std::vector<SobolIndex> idx = SobolRadialIndicesFromBlocks(d.k, part, boot);
                // A radial plan yields NaN for s1, so only ST rows are emitted.
                for (size_t i = 0; i < d.k; ++i) out.push_back({i, "ST", idx[i].st, idx[i].stLow, idx[i].stHigh});
                break;
            }
            // secondOrder only tells the estimator the block layout with BA_i; no pair indices are
            // returned from here.
            const std::vector<SobolIndex> idx = SobolIndicesFromBlocks(d.k, part, boot, d.secondOrder);
            for (size_t i = 0; i < d.k; ++i) {
                out.push_back({i, "S1", idx[i].s1, idx[i].s1Low, idx[i].s1High});
                out.push_back({i, "ST", idx[i].st, idx[i].stLow, idx[i].stHigh});
            }
            break;
        }
        case IndexDesign::Method::Regression: {
            const Eigen::VectorXd v = Eigen::Map<const Eigen::VectorXd>(part.data(), Eigen::Index(part.size()));
            // Row i of d.x holds the factors of run i in y; topRows keeps the rows of the prefix.
            const RegressionIndices idx = Regression(d.x.topRows(Eigen::Index(blocks)), v, boot);
            for (size_t i = 0; i < d.k; ++i) {
                const RegressionFactor& f = idx.factors[i];
                // The rank coefficients first: the ones read first.
                out.push_back({i, "PRCC", f.prcc.value, f.prcc.low, f.prcc.high});
                out.push_back({i, "SRRC", f.srrc.value, f.srrc.low, f.srrc.high});
                out.push_back({i, "PCC", f.pcc.value, f.pcc.low, f.pcc.high});
                out.push_back({i, "SRC", f.src.value, f.src.low, f.src.high});
            }
            break;
        }
    }
    return out;
}

std::vector<size_t> ConvergenceSizes(size_t blocks, size_t least)
{
    std::vector<size_t> sizes;
    // blocks >> 4 down to blocks >> 0 is nondecreasing, so checking the last kept size drops
    // repeats. For blocks = 20 and least = 2: 1 is dropped, then 2, 5, 10, 20 are kept. The n > 0
    // test keeps out a zero size when least is 0.
    for (int shift = 4; shift >= 0; --shift) {
        const size_t n = blocks >> shift;
        if (n >= least && n > 0 && (sizes.empty() || sizes.back() != n)) sizes.push_back(n);
    }
    return sizes;
}

std::string IndicesOverTime(
    const ResultsFile& rf, const std::string& var, const IndexDesign& d, const std::vector<size_t>& keptBlocks,
    const std::vector<std::string>& factors, const Bootstrap& boot, size_t valuesPerRead, size_t runsPerRead,
    const std::function<void(size_t, const std::vector<double>&, const std::vector<IndexValue>&)>& each)
{
    const size_t runs = rf.Runs(), nt = rf.Times().size(), size = d.BlockSize();
    // Times per read is as many as fit in valuesPerRead across every run, clamped to at least 1
    // and at most nt. For 1000 runs and 1e6 values that is 1000 times; below 1000 values, one time
    // per read.
    const size_t slice = std::clamp<size_t>(valuesPerRead / std::max<size_t>(runs, 1), 1, std::max<size_t>(nt, 1));
    runsPerRead = std::max<size_t>(runsPerRead, 1);
    std::string csv;
    std::vector<double> v(runs * slice), y;
    for (size_t t0 = 0; t0 < nt; t0 += slice) {
        const size_t n = std::min(slice, nt - t0);
        // v: every run's values at times t0 .. t0 + n, run-major.
        for (size_t r0 = 0; r0 < runs; r0 += runsPerRead) {
            const size_t nr = std::min(runsPerRead, runs - r0);
            const std::vector<double> part = rf.Read(var, r0, nr, t0, n);
            // Each read is nr runs of n values, run-major, placed at r0 * n. v uses stride n
            // rather than slice, so a shorter last slice stays contiguous.
            std::copy(part.begin(), part.end(), v.begin() + static_cast<std::ptrdiff_t>(r0 * n));
        }
        for (size_t t = 0; t < n; ++t) {
            y.clear();
            for (size_t b : keptBlocks)
                for (size_t r = b * size; r < (b + 1) * size; ++r) y.push_back(v[r * n + t]);
            const std::vector<IndexValue> idx = IndicesOf(d, y, keptBlocks.size(), boot);
            const std::string time = Cell(rf.Times()[t0 + t]);
            for (const IndexValue& x : idx)
                csv += var + "," + factors[x.factor] + "," + time + "," + x.index + "," + Cell(x.value) + "," +
                       Cell(x.low) + "," + Cell(x.high) + "\n";
            if (each) each(t0 + t, y, idx);
        }
    }
    return csv;
}

std::string ConvergenceRows(const std::string& var, const std::string& reduce, const IndexDesign& d,
                            const std::vector<double>& y, const std::vector<size_t>& sizes,
                            const std::vector<std::string>& factors, const Bootstrap& boot,
                            const std::function<void(size_t, const std::vector<IndexValue>&)>& each)
{
    std::string csv;
    for (size_t n : sizes) {
        const std::vector<IndexValue> idx = IndicesOf(d, y, n, boot);
        if (each) each(n, idx);
        // Unlike IndicesOverTime, each is called before these rows are added; width is NaN for the
        // rows whose bounds are NaN.
        for (const IndexValue& x : idx)
            csv += var + "," + reduce + "," + factors[x.factor] + "," + std::to_string(n) + "," + x.index + "," +
                   Cell(x.value) + "," + Cell(x.low) + "," + Cell(x.high) + "," + Cell(x.high - x.low) + "\n";
    }
    return csv;
}

}  // namespace analysis
