/*
 * Computes sensitivity and uncertainty statistics from model outputs: local sensitivities and
 * their summary, a collinearity index, Morris elementary effects, Sobol first-order, total and
 * second-order indices for the pick-freeze and radial designs, value and rank regression
 * coefficients with p-values, and envelopes of quantiles. The FromBlocks functions split one flat
 * output vector, laid out block by block, into the fA, fB, fAB and fBA samples the estimators
 * take. Each bootstrap seeds a Random from boot.seed, resamples rows by drawn indices, recomputes
 * the point estimate per draw and reduces the draws with PercentileInterval. With zero resamples
 * the intervals stay NaN.
 */
#include "analysis/estimators.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <boost/math/distributions/students_t.hpp>

#include "analysis/portable.h"

namespace analysis {

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Takes the draws by value because it filters and sorts them. Non-finite draws, such as those from
// resamples where a factor or output stopped varying, are dropped; if none are left both bounds
// are NaN. Example: level 0.95 gives tail 0.025, so the bounds are the 2.5% and 97.5% quantiles of
// the finite draws.
std::pair<double, double> PercentileInterval(std::vector<double> draws, double level)
{
    draws.erase(std::remove_if(draws.begin(), draws.end(), [](double v) { return !std::isfinite(v); }), draws.end());
    if (draws.empty()) return {NaN, NaN};
    std::sort(draws.begin(), draws.end());
    const double tail = (1.0 - level) / 2.0;
    return {Quantile(draws, tail), Quantile(draws, 1.0 - tail)};
}
}  // namespace

// Interpolates linearly between order statistics at position h = (size - 1) p, so the input must
// be sorted and non-empty, with p in [0, 1]. Example: {1,2,3,4,5} at p = 0.25 gives h = 1 and the
// value 2; at p = 0.1 it gives h = 0.4 and 1 + 0.4 * (2 - 1) = 1.4. At p = 1, hi is clamped to the
// last index.
double Quantile(const std::vector<double>& sorted, double p)
{
    const double h = (static_cast<double>(sorted.size()) - 1.0) * p;
    const size_t lo = static_cast<size_t>(std::floor(h));
    const size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

// 'value' returns the default-constructed Scale and 'none' the None kind. Any other text must be
// one whole finite number for from_chars; trailing characters, an empty string, infinity, NaN or
// zero throw invalid_argument. Zero is refused because LocalSensitivity divides by a fixed
// variable scale.
Scale ParseScale(const std::string& text)
{
    Scale s;
    if (text == "value") return s;
    if (text == "none") {
        s.kind = Scale::None;
        return s;
    }
    double v = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v) || v == 0.0)
        throw std::invalid_argument("a scale is 'value', 'none' or a nonzero number, not '" + text + "'");
    s.kind = Scale::Fixed;
    s.number = v;
    return s;
}

// The words match those ParseScale accepts for the first two kinds.
std::string ScaleName(const Scale& s)
{
    switch (s.kind) {
        case Scale::Value: return "value";
        case Scale::None: return "none";
        case Scale::Fixed: return Shortest(s.number);
    }
    return "";
}

// Forward difference (perturbed - base) / step, multiplied by the parameter scale and divided by
// the variable scale. Value uses p and base, None uses 1, and Fixed uses the given number.
// Example, both Value: base 10, perturbed 10.2, p 2, step 0.02 give 0.2 / 0.02 = 10, then 10 * 2 /
// 10 = 2. A zero base under Value gives an infinite or NaN result, which Summarise then skips.
double LocalSensitivity(double base, double perturbed, double p, double step, const Scale& var, const Scale& par)
{
    const double parScale = par.kind == Scale::Value ? p : par.kind == Scale::None ? 1.0 : par.number;
    const double varScale = var.kind == Scale::Value ? base : var.kind == Scale::None ? 1.0 : var.number;
    return (perturbed - base) / step * parScale / varScale;
}

// n counts only the finite sensitivities. l1 is their mean absolute value, l2 their root mean
// square, and min and max start at the opposite infinities so that the first finite value replaces
// them. With no finite value the early return is taken instead of dividing by a zero count.
LocalSummary Summarise(const std::vector<double>& s)
{
    LocalSummary out;
    double abs = 0.0, sq = 0.0, sum = 0.0;
    out.min = std::numeric_limits<double>::infinity();
    out.max = -std::numeric_limits<double>::infinity();
    for (double v : s) {
        if (!std::isfinite(v)) continue;
        ++out.n;
        abs += std::fabs(v);
        sq += v * v;
        sum += v;
        out.min = std::min(out.min, v);
        out.max = std::max(out.max, v);
    }
    if (out.n == 0) return {NaN, NaN, NaN, NaN, NaN, 0};
    const double n = static_cast<double>(out.n);
    out.l1 = abs / n;
    out.l2 = std::sqrt(sq / n);
    out.mean = sum / n;
    return out;
}

// Scales each column to unit length and returns 1 over the smallest singular value, so columns
// that nearly cancel in some combination give a large index; orthogonal columns give exactly 1. No
// columns, fewer rows than columns, or a zero or non-finite column give infinity.
double CollinearityIndex(const Eigen::MatrixXd& s)
{
    if (s.cols() == 0 || s.rows() < s.cols()) return std::numeric_limits<double>::infinity();
    Eigen::MatrixXd u = s;
    for (Eigen::Index j = 0; j < u.cols(); ++j) {
        const double norm = u.col(j).norm();
        if (!(norm > 0.0) || !std::isfinite(norm)) return std::numeric_limits<double>::infinity();
        u.col(j) /= norm;
    }
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(u);
    const Eigen::VectorXd& sv = svd.singularValues();
    const double smallest = sv(sv.size() - 1);
    // Below rounding level the columns are dependent, not merely close.
    const double floor =
        sv(0) * static_cast<double>(std::max(u.rows(), u.cols())) * std::numeric_limits<double>::epsilon();
    // The negated comparison also sends a NaN singular value to infinity. Example floor: 3 rows, 2
    // columns and sv(0) = 1.5 give 1.5 * 3 * 2.2e-16, about 1e-15.
    if (!(smallest > floor)) return std::numeric_limits<double>::infinity();
    return 1.0 / smallest;
}

// y holds k + 1 outputs per trajectory, in run order. Step s of trajectory t compares output rows
// t(k+1)+s and t(k+1)+s+1 and divides by that step's delta. Example, k = 2: trajectory 1 uses
// y[3..5], and its first step takes y[4] - y[3]. Each st.factor must be below k. A factor that no
// step of a trajectory moves keeps NaN there, which makes its mu, muStar and sigma NaN.
std::vector<MorrisIndex> MorrisIndices(size_t k, const std::vector<std::vector<MorrisStep>>& trajectories,
                                       const std::vector<double>& y, const Bootstrap& boot)
{
    const size_t r = trajectories.size();
    if (y.size() != r * (k + 1)) throw std::invalid_argument("Morris: outputs do not match the trajectories");
    // effects(t, i): trajectory t's elementary effect of factor i.
    Eigen::MatrixXd effects(r, k);
    effects.setConstant(NaN);
    for (size_t t = 0; t < r; ++t) {
        if (trajectories[t].size() != k) throw std::invalid_argument("Morris: a trajectory has the wrong length");
        for (size_t s = 0; s < k; ++s) {
            const MorrisStep& st = trajectories[t][s];
            const size_t row = t * (k + 1) + s;
            effects(t, st.factor) = (y[row + 1] - y[row]) / st.delta;
        }
    }
    std::vector<MorrisIndex> out(k);
    for (size_t i = 0; i < k; ++i) {
        const Eigen::VectorXd e = effects.col(i);
        MorrisIndex& m = out[i];
        m.r = r;
        m.mu = e.mean();
        m.muStar = e.cwiseAbs().mean();
        // This is the sample standard deviation with r - 1 in the denominator, so a single
        // trajectory gives NaN.
        m.sigma = r > 1 ? std::sqrt((e.array() - m.mu).square().sum() / static_cast<double>(r - 1)) : NaN;
    }
    // Resamples whole trajectories, r index draws per resample, and averages absolute effects from
    // the chosen rows. Only muStar gets an interval.
    Random rng(boot.seed);
    std::vector<std::vector<double>> draws(k);
    for (int b = 0; b < boot.resamples; ++b) {
        std::vector<double> sum(k, 0.0);
        for (size_t t = 0; t < r; ++t) {
            const size_t pick = rng.Below(r);
            for (size_t i = 0; i < k; ++i) sum[i] += std::fabs(effects(pick, i));
        }
        for (size_t i = 0; i < k; ++i) draws[i].push_back(sum[i] / static_cast<double>(r));
    }
    for (size_t i = 0; i < k; ++i) {
        if (boot.resamples > 0) {
            std::tie(out[i].muStarLow, out[i].muStarHigh) = PercentileInterval(draws[i], boot.level);
        } else {
            out[i].muStarLow = out[i].muStarHigh = NaN;
        }
    }
    return out;
}

namespace {
// The mean of f(A) and f(B) over the rows `pick`.
double BaseMean(const Eigen::VectorXd& fA, const Eigen::VectorXd& fB, const std::vector<size_t>& pick)
{
    double sum = 0.0;
    for (size_t j : pick) sum += fA(j) + fB(j);
    return sum / (2.0 * static_cast<double>(pick.size()));
}

// First order and total for factor columns from the rows `pick`. Every
// output is centred by the mean of f(A) and f(B) over these rows first: the
// products in the first-order sum then carry no multiple of the mean, whose
// noise would otherwise swamp the estimate when the mean is large against
// the spread.
void SobolPoint(const Eigen::VectorXd& fA, const Eigen::VectorXd& fB, const Eigen::MatrixXd& fAB,
                const std::vector<size_t>& pick, std::vector<double>& s1, std::vector<double>& st)
{
    const size_t n = pick.size(), k = static_cast<size_t>(fAB.cols());
    const double mean = BaseMean(fA, fB, pick);
    double var = 0.0;
    // The variance pools f(A) and f(B) around the shared mean, with 2n in the denominator. Outputs
    // that do not vary over pick give var 0 and infinite or NaN indices, which PercentileInterval
    // drops from the bootstrap.
    for (size_t j : pick) var += (fA(j) - mean) * (fA(j) - mean) + (fB(j) - mean) * (fB(j) - mean);
    var /= 2.0 * n;
    s1.assign(k, 0.0);
    st.assign(k, 0.0);
    for (size_t i = 0; i < k; ++i) {
        double first = 0.0, total = 0.0;
        for (size_t j : pick) {
            // Example: fA = {0,2}, fB = fAB column = {1,1}. The mean is 1 and var is 0.5. first =
            // 0 * 1 + 0 * -1 = 0, so s1 = 0. The squared differences sum to 2, so st = 2 / (2 * 2)
            // / 0.5 = 1.
            first += (fB(j) - mean) * (fAB(j, i) - fA(j));
            const double d = fA(j) - fAB(j, i);
            total += d * d;
        }
        s1[i] = first / n / var;
        st[i] = total / (2.0 * n) / var;
    }
}
}  // namespace

// The point estimate uses all rows in order. Each bootstrap draw picks n row indices that are
// shared by fA, fB and fAB, so the outputs of one row stay matched. Fewer than 2 rows, or row
// counts that differ, throw invalid_argument.
std::vector<SobolIndex> SobolIndices(const Eigen::VectorXd& fA, const Eigen::VectorXd& fB, const Eigen::MatrixXd& fAB,
                                     const Bootstrap& boot)
{
    const size_t n = static_cast<size_t>(fA.size()), k = static_cast<size_t>(fAB.cols());
    if (n < 2 || static_cast<size_t>(fB.size()) != n || static_cast<size_t>(fAB.rows()) != n)
        throw std::invalid_argument("Sobol: A, B and AB need the same number (at least 2) of rows");
    std::vector<size_t> all(n);
    for (size_t j = 0; j < n; ++j) all[j] = j;
    std::vector<double> s1, st;
    SobolPoint(fA, fB, fAB, all, s1, st);
    std::vector<SobolIndex> out(k);
    for (size_t i = 0; i < k; ++i) {
        out[i].s1 = s1[i];
        out[i].st = st[i];
        out[i].s1Low = out[i].s1High = out[i].stLow = out[i].stHigh = NaN;
    }
    if (boot.resamples <= 0) return out;
    Random rng(boot.seed);
    std::vector<std::vector<double>> d1(k), dt(k);
    std::vector<size_t> pick(n);
    for (int b = 0; b < boot.resamples; ++b) {
        for (size_t j = 0; j < n; ++j) pick[j] = rng.Below(n);
        SobolPoint(fA, fB, fAB, pick, s1, st);
        for (size_t i = 0; i < k; ++i) {
            d1[i].push_back(s1[i]);
            dt[i].push_back(st[i]);
        }
    }
    for (size_t i = 0; i < k; ++i) {
        std::tie(out[i].s1Low, out[i].s1High) = PercentileInterval(d1[i], boot.level);
        std::tie(out[i].stLow, out[i].stHigh) = PercentileInterval(dt[i], boot.level);
    }
    return out;
}

namespace {
// Total indices of the radial design from the rows `pick`.
void RadialPoint(const Eigen::VectorXd& fA, const Eigen::MatrixXd& fAB, const std::vector<size_t>& pick,
                 std::vector<double>& st)
{
    const size_t n = pick.size(), k = static_cast<size_t>(fAB.cols());
    double sum = 0.0;
    for (size_t j : pick) {
        sum += fA(j);
        for (size_t i = 0; i < k; ++i) sum += fAB(j, i);
    }
    const double runs = static_cast<double>(n * (k + 1)), mean = sum / runs;
    double var = 0.0;
    for (size_t j : pick) {
        var += (fA(j) - mean) * (fA(j) - mean);
        for (size_t i = 0; i < k; ++i) var += (fAB(j, i) - mean) * (fAB(j, i) - mean);
    }
    var /= runs;
    st.assign(k, 0.0);
    for (size_t i = 0; i < k; ++i) {
        double total = 0.0;
        for (size_t j : pick) {
            const double d = fA(j) - fAB(j, i);
            total += d * d;
        }
        st[i] = total / (2.0 * n) / var;
    }
}
}  // namespace

std::vector<SobolIndex> SobolRadialIndices(const Eigen::VectorXd& fA, const Eigen::MatrixXd& fAB, const Bootstrap& boot)
{
    const size_t n = static_cast<size_t>(fA.size()), k = static_cast<size_t>(fAB.cols());
    if (n < 2 || static_cast<size_t>(fAB.rows()) != n)
        throw std::invalid_argument("Sobol: A and AB need the same number (at least 2) of rows");
    std::vector<size_t> pick(n);
    for (size_t j = 0; j < n; ++j) pick[j] = j;
    std::vector<double> st;
    RadialPoint(fA, fAB, pick, st);
    std::vector<SobolIndex> out(k);
    for (size_t i = 0; i < k; ++i) out[i] = {NaN, NaN, NaN, st[i], NaN, NaN};
    if (boot.resamples <= 0) return out;
    Random rng(boot.seed);
    std::vector<std::vector<double>> dt(k);
    for (int b = 0; b < boot.resamples; ++b) {
        for (size_t j = 0; j < n; ++j) pick[j] = rng.Below(n);
        RadialPoint(fA, fAB, pick, st);
        for (size_t i = 0; i < k; ++i) dt[i].push_back(st[i]);
    }
    for (size_t i = 0; i < k; ++i) std::tie(out[i].stLow, out[i].stHigh) = PercentileInterval(dt[i], boot.level);
    return out;
}

// Reads y as n blocks of k + 1 outputs: the base run first, then one run per factor. Example, k =
// 2 with 9 values: n = 3, and block 1 has its base at y[3] and its factor runs at y[4] and y[5]. A
// length that is not a multiple of k + 1 throws; fewer than 2 blocks are refused by
// SobolRadialIndices.
std::vector<SobolIndex> SobolRadialIndicesFromBlocks(size_t k, const std::vector<double>& y, const Bootstrap& boot)
{
    const size_t block = k + 1;
    if (y.size() % block != 0) throw std::invalid_argument("Sobol: outputs are not whole radial blocks");
    const size_t n = y.size() / block;
    Eigen::VectorXd fA(n);
    Eigen::MatrixXd fAB(n, k);
    for (size_t j = 0; j < n; ++j) {
        fA(j) = y[j * block];
        for (size_t i = 0; i < k; ++i) fAB(j, i) = y[j * block + 1 + i];
    }
    return SobolRadialIndices(fA, fAB, boot);
}

namespace {
struct SobolBlocks {
    Eigen::VectorXd fA, fB;
    Eigen::MatrixXd fAB, fBA;
};

// A block holds f(A), f(B), k AB outputs and, for second order, k BA outputs, so it has k + 2 or
// 2k + 2 values. Example, k = 3 with second order: block 8, fA = y[8j], fB = y[8j+1], AB at
// y[8j+2..8j+4], BA at y[8j+5..8j+7]. Without second order, fBA has 0 rows.
SobolBlocks SplitBlocks(size_t k, const std::vector<double>& y, bool secondOrder)
{
    const size_t block = secondOrder ? 2 * k + 2 : k + 2;
    if (y.size() % block != 0) throw std::invalid_argument("Sobol: outputs are not whole blocks");
    const size_t n = y.size() / block;
    SobolBlocks b{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::MatrixXd(n, k),
                  Eigen::MatrixXd(secondOrder ? n : 0, k)};
    for (size_t j = 0; j < n; ++j) {
        b.fA(j) = y[j * block];
        b.fB(j) = y[j * block + 1];
        for (size_t i = 0; i < k; ++i) b.fAB(j, i) = y[j * block + 2 + i];
        for (size_t i = 0; i < k && secondOrder; ++i) b.fBA(j, i) = y[j * block + 2 + k + i];
    }
    return b;
}

// S_ij for i < j from the rows `pick`, in the order (0,1), (0,2), ...
std::vector<double> SecondPoint(const SobolBlocks& b, const std::vector<size_t>& pick)
{
    std::vector<double> s1, st;
    SobolPoint(b.fA, b.fB, b.fAB, pick, s1, st);
    const size_t n = pick.size(), k = static_cast<size_t>(b.fAB.cols());
    const double mean = BaseMean(b.fA, b.fB, pick);
    // ab is the cross sum of centred f(A) and f(B). The pair value takes ab from the closed sum,
    // divides by n and var, then removes both first-order indices, which come from SobolPoint on
    // the same pick and mean.
    double var = 0.0, ab = 0.0;
    for (size_t j : pick) {
        var += (b.fA(j) - mean) * (b.fA(j) - mean) + (b.fB(j) - mean) * (b.fB(j) - mean);
        ab += (b.fA(j) - mean) * (b.fB(j) - mean);
    }
    var /= 2.0 * n;
    std::vector<double> out;
    for (size_t i = 0; i < k; ++i)
        for (size_t m = i + 1; m < k; ++m) {
            double closed = 0.0;
            for (size_t j : pick) closed += (b.fBA(j, i) - mean) * (b.fAB(j, m) - mean);
            out.push_back((closed - ab) / n / var - s1[i] - s1[m]);
        }
    return out;
}

// Builds pairs in the same i < m order as SecondPoint, so point[out.size()] is the entry for the
// pair being added; k = 3 gives (0,1), (0,2), (1,2), and k < 2 gives none. An fBA whose shape
// differs from fAB, as after SplitBlocks without second order, or fewer than 2 rows, throws.
std::vector<SobolPair> SecondOrder(const SobolBlocks& b, const Bootstrap& boot)
{
    const size_t n = static_cast<size_t>(b.fA.size()), k = static_cast<size_t>(b.fAB.cols());
    if (n < 2 || b.fBA.rows() != b.fAB.rows() || b.fBA.cols() != b.fAB.cols())
        throw std::invalid_argument("Sobol: second order needs B with each column from A");
    std::vector<size_t> pick(n);
    for (size_t j = 0; j < n; ++j) pick[j] = j;
    const std::vector<double> point = SecondPoint(b, pick);
    std::vector<SobolPair> out;
    for (size_t i = 0; i < k; ++i)
        for (size_t m = i + 1; m < k; ++m) out.push_back({i, m, point[out.size()], NaN, NaN});
    if (boot.resamples <= 0) return out;
    Random rng(boot.seed);
    std::vector<std::vector<double>> draws(out.size());
    for (int r = 0; r < boot.resamples; ++r) {
        for (size_t j = 0; j < n; ++j) pick[j] = rng.Below(n);
        const std::vector<double> d = SecondPoint(b, pick);
        for (size_t p = 0; p < d.size(); ++p) draws[p].push_back(d[p]);
    }
    for (size_t p = 0; p < out.size(); ++p)
        std::tie(out[p].s2Low, out[p].s2High) = PercentileInterval(draws[p], boot.level);
    return out;
}
}  // namespace

// Warns on the first negative estimate and returns an empty string otherwise. A NaN estimate
// compares false and adds no note.
std::string NegativeEstimateNote(std::initializer_list<double> estimates, size_t n)
{
    for (double e : estimates)
        if (e < 0.0) return "negative estimate: N = " + std::to_string(n) + " is too small to trust it";
    return "";
}

std::vector<SobolPair> SobolSecondOrder(const Eigen::VectorXd& fA, const Eigen::VectorXd& fB,
                                        const Eigen::MatrixXd& fAB, const Eigen::MatrixXd& fBA, const Bootstrap& boot)
{
    return SecondOrder({fA, fB, fAB, fBA}, boot);
}

std::vector<SobolPair> SobolSecondOrderFromBlocks(size_t k, const std::vector<double>& y, const Bootstrap& boot)
{
    return SecondOrder(SplitBlocks(k, y, true), boot);
}

std::vector<SobolIndex> SobolIndicesFromBlocks(size_t k, const std::vector<double>& y, const Bootstrap& boot,
                                               bool secondOrder)
{
    const SobolBlocks b = SplitBlocks(k, y, secondOrder);
    return SobolIndices(b.fA, b.fB, b.fAB, boot);
}

// Gives average ranks starting at 1, and tied values share the mean of the positions they cover.
// Example: v = {3,1,3} gives order 1, 0, 2. The 1 gets rank 1, and the two 3s cover positions 2
// and 3, so each gets 0.5 * (1 + 1 + 3) = 2.5. The stable sort makes the order of equal values
// deterministic.
Eigen::VectorXd Ranks(const Eigen::VectorXd& v)
{
    const Eigen::Index n = v.size();
    std::vector<Eigen::Index> order(static_cast<size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return v(a) < v(b); });
    Eigen::VectorXd r(n);
    for (Eigen::Index i = 0; i < n;) {
        Eigen::Index j = i + 1;
        while (j < n && v(order[static_cast<size_t>(j)]) == v(order[static_cast<size_t>(i)])) ++j;
        const double mean = 0.5 * static_cast<double>(i + 1 + j);  // of ranks i+1 .. j
        for (Eigen::Index m = i; m < j; ++m) r(order[static_cast<size_t>(m)]) = mean;
        i = j;
    }
    return r;
}

namespace {

// Holds one entry per factor, left NaN where a fit stops early. r2 stays NaN unless the regression
// is solved.
struct LinearFit {
    std::vector<double> src, pcc, t;
    double r2 = NaN;
};

// The fit on standardised values, so that the coefficients are the SRC; the
// partial correlation follows from the coefficient and the residuals as
// b / sqrt(b^2 + RSS (Z'Z)^-1_ii), the same as t / sqrt(t^2 + df).
// `degenerate` is set (and nothing else) for a factor that does not vary or
// dependent factors; an output that does not vary gives NaN throughout.
LinearFit Fit(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, bool& degenerate)
{
    const Eigen::Index n = x.rows(), k = x.cols();
    LinearFit f;
    f.src.assign(static_cast<size_t>(k), NaN);
    f.pcc = f.t = f.src;
    degenerate = false;
    auto standardise = [n](const Eigen::VectorXd& v) -> Eigen::VectorXd {
        const Eigen::VectorXd c = v.array() - v.mean();
        // Uses the sample standard deviation (n - 1). A zero or NaN sd returns an empty vector,
        // which Fit reads as a column that does not vary.
        const double sd = std::sqrt(c.squaredNorm() / static_cast<double>(n - 1));
        if (!(sd > 0.0)) return Eigen::VectorXd();
        return c / sd;
    };
    Eigen::MatrixXd z(n, k);
    for (Eigen::Index i = 0; i < k; ++i) {
        const Eigen::VectorXd c = standardise(x.col(i));
        if (c.size() == 0) {
            degenerate = true;
            return f;
        }
        z.col(i) = c;
    }
    // The column-pivoted QR finds the rank; a rank below k means the standardised factors are
    // linearly dependent.
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(z);
    if (qr.rank() < k) {
        degenerate = true;
        return f;
    }
    const Eigen::VectorXd yz = standardise(y);
    if (yz.size() == 0) return f;
    const Eigen::VectorXd b = qr.solve(yz);
    const double rss = (yz - z * b).squaredNorm();
    f.r2 = 1.0 - rss / yz.squaredNorm();
    // With Z P = Q R, (Z'Z)^-1 = P R^-1 R^-T P'. The diagonal entry for factor i is therefore the
    // squared norm of row p of R^-1, where p is the pivot position whose index is i; that value is
    // c below.
    const Eigen::MatrixXd rInv =
        qr.matrixR().topLeftCorner(k, k).triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(k, k));
    // The intercept removed by centring costs one more degree of freedom. Regression requires n >=
    // k + 2, so df >= 1.
    const double df = static_cast<double>(n - k - 1);
    for (Eigen::Index p = 0; p < k; ++p) {
        const Eigen::Index i = qr.colsPermutation().indices()(p);
        const double c = rInv.row(p).squaredNorm();
        const double bi = b(i);
        f.src[static_cast<size_t>(i)] = bi;
        f.pcc[static_cast<size_t>(i)] = bi / std::sqrt(bi * bi + rss * c);
        // A perfect fit (rss 0) makes a nonzero coefficient's t infinite with its sign, and a zero
        // coefficient's t NaN.
        f.t[static_cast<size_t>(i)] = rss > 0.0   ? bi / std::sqrt(rss / df * c)
                                      : bi != 0.0 ? std::copysign(std::numeric_limits<double>::infinity(), bi)
                                                  : NaN;
    }
    return f;
}

Eigen::MatrixXd RankColumns(const Eigen::MatrixXd& x)
{
    Eigen::MatrixXd r(x.rows(), x.cols());
    for (Eigen::Index i = 0; i < x.cols(); ++i) r.col(i) = Ranks(x.col(i));
    return r;
}

// Adds both tails of Student's t with df degrees of freedom. An infinite t gives p 0 directly, and
// NaN stays NaN.
double TwoSidedP(double t, double df)
{
    if (std::isnan(t)) return NaN;
    if (std::isinf(t)) return 0.0;
    return 2.0 * boost::math::cdf(boost::math::complement(boost::math::students_t(df), std::fabs(t)));
}

}  // namespace

// Fits twice, on values and on ranks, giving SRC and PCC and their rank forms SRRC and PRCC, each
// pair sharing the p-value of its fit's t. Bad input or a degenerate plan throws invalid_argument
// before any result is built, but inside bootstrap draws degeneracy only leaves NaN draws.
RegressionIndices Regression(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, const Bootstrap& boot)
{
    const Eigen::Index n = x.rows(), k = x.cols();
    if (y.size() != n) throw std::invalid_argument("regression: the factor values and the outputs differ in runs");
    if (k < 1) throw std::invalid_argument("regression: no factors");
    // Example: 3 factors need at least 5 runs, which leaves df = 1.
    if (n < k + 2)
        throw std::invalid_argument("regression: " + std::to_string(n) + " runs for " + std::to_string(k) +
                                    " factors; it needs at least k + 2");
    if (!x.allFinite() || !y.allFinite())
        throw std::invalid_argument("regression: factor values and outputs must be finite");
    bool degenerate = false;
    const LinearFit values = Fit(x, y, degenerate);
    if (degenerate)
        throw std::invalid_argument(
            "regression: a factor does not vary, or the factors are linearly dependent "
            "in the plan");
    const LinearFit ranks = Fit(RankColumns(x), Ranks(y), degenerate);
    if (degenerate) throw std::invalid_argument("regression: the factors' ranks are linearly dependent in the plan");
    RegressionIndices out;
    out.n = static_cast<size_t>(n);
    out.r2 = values.r2;
    out.r2Rank = ranks.r2;
    const double df = static_cast<double>(n - k - 1);
    out.factors.resize(static_cast<size_t>(k));
    for (size_t i = 0; i < out.factors.size(); ++i) {
        RegressionFactor& f = out.factors[i];
        f.src.value = values.src[i];
        f.pcc.value = values.pcc[i];
        f.src.p = f.pcc.p = TwoSidedP(values.t[i], df);
        f.srrc.value = ranks.src[i];
        f.prcc.value = ranks.pcc[i];
        f.srrc.p = f.prcc.p = TwoSidedP(ranks.t[i], df);
    }
    if (boot.resamples <= 0) return out;
    Random rng(boot.seed);
    // Each factor keeps four draw lists: value SRC, rank SRC, value PCC and rank PCC at 4i to 4i +
    // 3.
    std::vector<std::vector<double>> draws(4 * static_cast<size_t>(k));
    Eigen::MatrixXd xb(n, k);
    Eigen::VectorXd yb(n);
    for (int b = 0; b < boot.resamples; ++b) {
        for (Eigen::Index j = 0; j < n; ++j) {
            // Each drawn row copies the x row and the y value of the same run, so the pairs stay
            // matched.
            const Eigen::Index pick = static_cast<Eigen::Index>(rng.Below(static_cast<uint64_t>(n)));
            xb.row(j) = x.row(pick);
            yb(j) = y(pick);
        }
        // A resample may repeat runs until a factor no longer varies: its
        // draw is left out (NaN).
        const LinearFit v = Fit(xb, yb, degenerate);
        const LinearFit r = Fit(RankColumns(xb), Ranks(yb), degenerate);
        for (size_t i = 0; i < static_cast<size_t>(k); ++i) {
            draws[4 * i].push_back(v.src[i]);
            draws[4 * i + 1].push_back(r.src[i]);
            draws[4 * i + 2].push_back(v.pcc[i]);
            draws[4 * i + 3].push_back(r.pcc[i]);
        }
    }
    for (size_t i = 0; i < out.factors.size(); ++i) {
        RegressionFactor& f = out.factors[i];
        std::tie(f.src.low, f.src.high) = PercentileInterval(draws[4 * i], boot.level);
        std::tie(f.srrc.low, f.srrc.high) = PercentileInterval(draws[4 * i + 1], boot.level);
        std::tie(f.pcc.low, f.pcc.high) = PercentileInterval(draws[4 * i + 2], boot.level);
        std::tie(f.prcc.low, f.prcc.high) = PercentileInterval(draws[4 * i + 3], boot.level);
    }
    return out;
}

// Drops non-finite values first. It then gives the count, min, max, quantiles by Quantile's
// interpolation, the mean, and the sample standard deviation, which is NaN for a single value.
// Example: {1,2,3,4,5} gives q05 = 1.2, q25 = 2, mean 3 and sd = sqrt(10 / 4), about 1.58.
EnvelopeRow Envelope(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    EnvelopeRow e;
    e.n = values.size();
    if (values.empty()) return {0, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN};
    std::sort(values.begin(), values.end());
    e.min = values.front();
    e.max = values.back();
    e.q05 = Quantile(values, 0.05);
    e.q25 = Quantile(values, 0.25);
    e.q50 = Quantile(values, 0.50);
    e.q75 = Quantile(values, 0.75);
    e.q95 = Quantile(values, 0.95);
    double sum = 0.0;
    for (double v : values) sum += v;
    e.mean = sum / static_cast<double>(e.n);
    double sq = 0.0;
    for (double v : values) sq += (v - e.mean) * (v - e.mean);
    e.sd = e.n > 1 ? std::sqrt(sq / static_cast<double>(e.n - 1)) : NaN;
    return e;
}

}  // namespace analysis
