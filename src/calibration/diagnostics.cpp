/*
 * Computes convergence diagnostics for chains of draws of one parameter: split R-hat, bulk, tail
 * and mean effective sample sizes, the Monte Carlo error of the mean, quantiles, and a pass or
 * fail verdict over many parameters. Each estimator first asks Unusable whether the chains can be
 * used, then usually splits each chain in halves and may rank-normalise the halves before RhatOf
 * or EssOf. Results travel as a Value: a number, or NaN with a reason. Summarise builds the
 * rank-normalised split chains and the sorted draws once and shares them between R-hat and both
 * ESS figures. Failures then feeds both Converged and Verdict.
 */
#include "calibration/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <utility>

#include <boost/math/distributions/normal.hpp>

namespace calibration {

namespace {

// Every diagnostic that cannot be computed returns this value with a reason, and Failures tests
// for it with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Double precision throughout: promoting to long double costs more than
// the last bit it gains is worth here.
using NormalDistribution =
    boost::math::normal_distribution<double,
                                     boost::math::policies::policy<boost::math::policies::promote_double<false>>>;

// Divides by the count, so an empty vector gives 0/0, which is NaN; Summarise checks for emptiness
// before calling it.
double Mean(const std::vector<double>& x)
{
    double s = 0.0;
    for (double v : x) s += v;
    return s / static_cast<double>(x.size());
}

// Sample variance (n - 1), two passes.
double Variance(const std::vector<double>& x)
{
    const double m = Mean(x);
    double s = 0.0;
    for (double v : x) s += (v - m) * (v - m);
    return s / static_cast<double>(x.size() - 1);
}

// Concatenates the chains in their order, which RankNormalised relies on to slice the scores back
// into chains.
std::vector<double> All(const Chains& chains)
{
    size_t total = 0;
    for (const std::vector<double>& c : chains) total += c.size();
    std::vector<double> all;
    all.reserve(total);
    for (const std::vector<double>& c : chains) all.insert(all.end(), c.begin(), c.end());
    return all;
}

// Empty when the chains can be used, else why not.
std::string Unusable(const Chains& chains, size_t minDraws)
{
    // The checks run in order, so the first failure found is the reason reported; the constant
    // test comes last and returns as soon as any draw differs from the first.
    if (chains.empty()) return "no chains";
    const size_t n = chains[0].size();
    for (const std::vector<double>& c : chains)
        if (c.size() != n) return "the chains have different lengths";
    if (n < minDraws) return std::to_string(n) + " draws per chain, at least " + std::to_string(minDraws) + " needed";
    for (const std::vector<double>& c : chains)
        for (double v : c)
            if (!std::isfinite(v)) return "the draws are not all finite";
    const double first = chains[0][0];
    for (const std::vector<double>& c : chains)
        for (double v : c)
            if (v != first) return {};
    return "the draws are constant";
}

// Each chain gives its first and last floor(n/2) draws as two chains; for n = 5 those are draws 0
// to 1 and 3 to 4, and the middle draw is dropped.
Chains Split(const Chains& chains)
{
    Chains out;
    for (const std::vector<double>& c : chains) {
        const size_t half = c.size() / 2;
        out.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(half));
        out.emplace_back(c.end() - static_cast<std::ptrdiff_t>(half), c.end());
    }
    return out;
}

Chains RankNormalised(const Chains& chains)
{
    const std::vector<double> all = All(chains);
    const size_t s = all.size();
    std::vector<std::pair<double, size_t>> order(s);
    for (size_t i = 0; i < s; ++i) order[i] = {all[i], i};
    // Sorting pairs by value brings ties next to each other, and the index keeps track of where
    // each score belongs.
    std::sort(order.begin(), order.end());
    std::vector<double> z(s);
    const NormalDistribution normal;
    for (size_t i = 0; i < s;) {
        size_t j = i;
        while (j + 1 < s && order[j + 1].first == order[i].first) ++j;
        // Ranks i+1 .. j+1 share their average, and so their normal score.
        const double r = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
        // Blom's offsets; for example, s = 4 with values {3, 1, 3, 2} gives the two tied 3s the
        // ranks 3 and 4, so r = 3.5 and both get the normal quantile of (3.5 - 0.375) / 4.25,
        // about 0.735.
        const double score = boost::math::quantile(normal, (r - 0.375) / (static_cast<double>(s) + 0.25));
        for (size_t k = i; k <= j; ++k) z[order[k].second] = score;
        i = j + 1;
    }
    Chains out;
    size_t k = 0;
    for (const std::vector<double>& c : chains) {
        out.emplace_back(z.begin() + static_cast<std::ptrdiff_t>(k),
                         z.begin() + static_cast<std::ptrdiff_t>(k + c.size()));
        k += c.size();
    }
    return out;
}

// Assumes every chain has the length of the first, which Unusable has already checked. If every
// chain has zero variance, within is 0 and the ratio becomes NaN or infinite.
double RhatOf(const Chains& x)
{
    const double n = static_cast<double>(x[0].size());
    std::vector<double> means, vars;
    for (const std::vector<double>& c : x) {
        means.push_back(Mean(c));
        vars.push_back(Variance(c));
    }
    const double between = n * Variance(means);
    const double within = Mean(vars);
    // Works out to sqrt((n - 1)/n + between/(n * within)), so chains that agree give a value near
    // 1 when n is large.
    return std::sqrt((between / within + n - 1.0) / n);
}

double EssOf(const Chains& x)
{
    const size_t m = x.size(), n = x[0].size();
    const double nd = static_cast<double>(n);
    std::vector<double> means;
    Chains centred;
    for (const std::vector<double>& c : x) {
        const double mu = Mean(c);
        means.push_back(mu);
        std::vector<double> y(n);
        for (size_t i = 0; i < n; ++i) y[i] = c[i] - mu;
        centred.push_back(std::move(y));
    }
    // Mean over chains of the 1/n autocovariance at a lag, summed directly
    // and only for the lags the truncation reaches.
    auto acov = [&](size_t lag) {
        double total = 0.0;
        for (const std::vector<double>& y : centred) {
            // Four running sums: the loop is bound by the additions' latency.
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            // Each lag uses n - lag products but still divides by n, so long lags are shrunk
            // toward zero.
            const size_t len = n - lag;
            size_t i = 0;
            for (; i + 4 <= len; i += 4) {
                s0 += y[i] * y[i + lag];
                s1 += y[i + 1] * y[i + 1 + lag];
                s2 += y[i + 2] * y[i + 2 + lag];
                s3 += y[i + 3] * y[i + 3 + lag];
            }
            for (; i < len; ++i) s0 += y[i] * y[i + lag];
            total += ((s0 + s1) + (s2 + s3)) / nd;
        }
        return total / static_cast<double>(m);
    };
    // The mean over chains of the sample variances, recovered from the lag-0 autocovariance.
    const double meanVar = acov(0) * nd / (nd - 1.0);
    // The pooled variance estimate: within-chain variance scaled by (n - 1)/n, plus the variance
    // of the chain means when there is more than one chain.
    double varPlus = meanVar * (nd - 1.0) / nd;
    if (m > 1) varPlus += Variance(means);

    std::vector<double> rho(n, 0.0);
    long t = 0;
    double even = 1.0;
    rho[0] = even;
    double odd = 1.0 - (meanVar - acov(1)) / varPlus;
    rho[1] = odd;
    // Geyer's initial positive sequence.
    const long nl = static_cast<long>(n);
    // Stopping below n - 5 keeps t + 1 inside rho, which has n entries; pairs whose sum turns
    // negative are not stored, so those entries keep their 0.
    while (t < nl - 5 && !std::isnan(even + odd) && even + odd > 0.0) {
        t += 2;
        even = 1.0 - (meanVar - acov(static_cast<size_t>(t))) / varPlus;
        odd = 1.0 - (meanVar - acov(static_cast<size_t>(t + 1))) / varPlus;
        if (even + odd >= 0.0) {
            rho[static_cast<size_t>(t)] = even;
            rho[static_cast<size_t>(t + 1)] = odd;
        }
    }
    const long maxT = t;
    // maxT is the last even lag that was reached; its own term is added on its own when positive.
    if (even > 0.0) rho[static_cast<size_t>(maxT)] = even;
    // Geyer's initial monotone sequence.
    t = 0;
    // Pulls each pair sum down to the previous one wherever it rises, so the sums never increase
    // with lag.
    while (t <= maxT - 4) {
        t += 2;
        const size_t u = static_cast<size_t>(t);
        if (rho[u] + rho[u + 1] > rho[u - 2] + rho[u - 1]) {
            rho[u] = (rho[u - 2] + rho[u - 1]) / 2.0;
            rho[u + 1] = rho[u];
        }
    }
    const double draws = static_cast<double>(m) * nd;
    double sum = 0.0;
    for (long i = 0; i < maxT; ++i) sum += rho[static_cast<size_t>(i)];
    // With sum running over lags 0 to maxT - 1, tau = -1 + 2 * sum + rho[maxT]; a value of tau
    // below 1 means an ESS above the number of draws.
    double tau = -1.0 + 2.0 * sum + rho[static_cast<size_t>(maxT)];
    // Antithetic chains: the estimate is capped at draws * log10(draws).
    tau = std::max(tau, 1.0 / std::log10(draws));
    return draws / tau;
}

// Needs at least three draws per split chain; callers pass chains that are already split, and
// often rank-normalised.
Value EssChecked(const Chains& split)
{
    const std::string why = Unusable(split, 3);
    if (!why.empty()) return {kNaN, why};
    return {EssOf(split), {}};
}

double SortedQuantile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty()) return kNaN;
    // Interpolates linearly between ranks: five values with p = 0.3 give h = 1.2, so the result is
    // sorted[1] + 0.2 * (sorted[2] - sorted[1]). p = 1 gives h = 4 and returns the last value
    // through the guard below.
    const double h = static_cast<double>(sorted.size() - 1) * p;
    const size_t lo = static_cast<size_t>(std::floor(h));
    if (lo + 1 >= sorted.size()) return sorted.back();
    const double a = sorted[lo], b = sorted[lo + 1];
    // Tied neighbours give the tied value itself, so that the quantile
    // indicators of repeated draws do not hang on a rounding.
    return a == b ? a : a + (h - static_cast<double>(lo)) * (b - a);
}

std::vector<double> Sorted(const Chains& chains)
{
    std::vector<double> all = All(chains);
    std::sort(all.begin(), all.end());
    return all;
}

Value EssQuantileSorted(const Chains& chains, const std::vector<double>& sorted, double p)
{
    const double q = SortedQuantile(sorted, p);
    Chains indicator;
    for (const std::vector<double>& c : chains) {
        std::vector<double> ind(c.size());
        // A draw scores 1 when it lies at or below the pooled quantile q, so the ESS measures how
        // well the chains estimate that probability.
        for (size_t i = 0; i < c.size(); ++i) ind[i] = c[i] <= q ? 1.0 : 0.0;
        indicator.push_back(std::move(ind));
    }
    Value v = EssChecked(Split(indicator));
    // Gives a clearer reason for this case, because the raw draws themselves need not be constant.
    if (v.reason == "the draws are constant") v.reason = "the quantile indicator is constant";
    return v;
}

Value EssTailSorted(const Chains& chains, const std::vector<double>& sorted)
{
    const std::string why = Unusable(chains, 6);
    if (!why.empty()) return {kNaN, why};
    // The tail ESS is the smaller of the 5% and 95% quantile ESS; if either is NaN, its reason is
    // returned, the lower tail's first.
    Value low = EssQuantileSorted(chains, sorted, 0.05), high = EssQuantileSorted(chains, sorted, 0.95);
    if (std::isnan(low.value)) return low;
    if (std::isnan(high.value)) return high;
    return {std::min(low.value, high.value), {}};
}

// R-hat from the rank-normalised split chains (shared with the bulk ESS).
Value RhatFrom(const Chains& chains, const Chains& zSplit, const std::vector<double>& sorted)
{
    const std::string why = Unusable(chains, 4);
    if (!why.empty()) return {kNaN, why};
    const double bulk = RhatOf(zSplit);
    const double median = SortedQuantile(sorted, 0.5);
    // Folding about the pooled median turns a difference in spread into a difference in location,
    // which the second R-hat, on the folded chains, then detects.
    Chains folded = chains;
    for (std::vector<double>& c : folded)
        for (double& v : c) v = std::fabs(v - median);
    const double tail = RhatOf(RankNormalised(Split(folded)));
    // A NaN can only come from zero variance here, since Unusable has already ruled out constant
    // and non-finite draws.
    if (std::isnan(bulk) || std::isnan(tail)) return {kNaN, "the split chains have no variance"};
    return {std::max(bulk, tail), {}};
}

std::string Fixed(double v, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

}  // namespace

// Takes the values by copy so it can sort them without changing the caller's vector.
double Quantile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return SortedQuantile(values, p);
}

// Checks the chains before they are split and sorted; RhatFrom checks them again with the same
// minimum.
Value SplitRhat(const Chains& chains)
{
    const std::string why = Unusable(chains, 4);
    if (!why.empty()) return {kNaN, why};
    return RhatFrom(chains, RankNormalised(Split(chains)), Sorted(chains));
}

// Six draws per chain means each split half has the three that EssChecked needs.
Value EssBulk(const Chains& chains)
{
    const std::string why = Unusable(chains, 6);
    if (!why.empty()) return {kNaN, why};
    return EssChecked(RankNormalised(Split(chains)));
}

Value EssTail(const Chains& chains) { return EssTailSorted(chains, Sorted(chains)); }

// Uses the split draws as they are, without ranks, so it measures the ESS of the mean itself.
Value EssMean(const Chains& chains)
{
    const std::string why = Unusable(chains, 6);
    if (!why.empty()) return {kNaN, why};
    return EssChecked(Split(chains));
}

Value McseMean(const Chains& chains)
{
    Value ess = EssMean(chains);
    if (std::isnan(ess.value)) return ess;
    // The standard deviation of all pooled draws divided by the square root of the mean ESS.
    return {std::sqrt(Variance(All(chains))) / std::sqrt(ess.value), {}};
}

ParameterSummary Summarise(const std::string& name, const Chains& chains)
{
    ParameterSummary s;
    s.name = name;
    const std::vector<double> all = All(chains);
    const std::vector<double> sorted = Sorted(chains);
    s.mean = all.empty() ? kNaN : Mean(all);
    s.sd = all.size() < 2 ? kNaN : std::sqrt(Variance(all));
    s.q025 = SortedQuantile(sorted, 0.025);
    s.q25 = SortedQuantile(sorted, 0.25);
    s.q50 = SortedQuantile(sorted, 0.5);
    s.q75 = SortedQuantile(sorted, 0.75);
    s.q975 = SortedQuantile(sorted, 0.975);
    Value rhat{kNaN, {}}, bulk{kNaN, {}};
    // R-hat needs four draws per chain and bulk ESS needs six, so a chain of four or five draws
    // gets an R-hat with a NaN bulk ESS and the reason for it.
    const std::string why = Unusable(chains, 4);
    if (why.empty()) {
        const Chains z = RankNormalised(Split(chains));  // bulk R-hat and bulk ESS alike
        rhat = RhatFrom(chains, z, sorted);
        const std::string tooShort = Unusable(chains, 6);
        bulk = tooShort.empty() ? EssChecked(z) : Value{kNaN, tooShort};
    } else {
        rhat = bulk = {kNaN, why};
    }
    // The tail ESS and the MCSE each run their own Unusable check, with a minimum of six draws.
    const Value tail = EssTailSorted(chains, sorted), mcse = McseMean(chains);
    s.rhat = rhat.value;
    s.essBulk = bulk.value;
    s.essTail = tail.value;
    s.mcseMean = mcse.value;
    // Only the first non-empty reason is kept, in the order R-hat, bulk ESS, tail ESS, MCSE, and
    // every NaN diagnostic in Failures quotes it.
    for (const Value* v : {&std::as_const(rhat), &std::as_const(bulk), &tail, &mcse})
        if (!v->reason.empty()) {
            s.reason = v->reason;
            break;
        }
    return s;
}

namespace {

// The negated comparisons make a value equal to its limit fail: an R-hat of exactly rhatLimit, or
// an ESS of exactly essLimit.
std::vector<std::string> Failures(const ParameterSummary& p, double rhatLimit, double essLimit)
{
    std::vector<std::string> f;
    if (std::isnan(p.rhat))
        f.push_back("no R-hat (" + p.reason + ")");
    else if (!(p.rhat < rhatLimit))
        f.push_back("R-hat " + Fixed(p.rhat, 3) + " (not below " + Fixed(rhatLimit, 2) + ")");
    if (std::isnan(p.essBulk))
        f.push_back("no bulk ESS (" + p.reason + ")");
    else if (!(p.essBulk > essLimit))
        f.push_back("bulk ESS " + Fixed(p.essBulk, 0) + " (not above " + Fixed(essLimit, 0) + ")");
    if (std::isnan(p.essTail))
        f.push_back("no tail ESS (" + p.reason + ")");
    else if (!(p.essTail > essLimit))
        f.push_back("tail ESS " + Fixed(p.essTail, 0) + " (not above " + Fixed(essLimit, 0) + ")");
    return f;
}

}  // namespace

// An empty list never counts as converged.
bool Converged(const std::vector<ParameterSummary>& parameters, double rhatLimit, double essLimit)
{
    if (parameters.empty()) return false;
    for (const ParameterSummary& p : parameters)
        if (!Failures(p, rhatLimit, essLimit).empty()) return false;
    return true;
}

std::string Verdict(const std::vector<ParameterSummary>& parameters, double rhatLimit, double essLimit)
{
    if (parameters.empty()) return "not converged: no parameters";
    std::string failing;
    for (const ParameterSummary& p : parameters) {
        const std::vector<std::string> f = Failures(p, rhatLimit, essLimit);
        if (f.empty()) continue;
        if (!failing.empty()) failing += "; ";
        failing += p.name + " has ";
        // Joins the failures as in "a, b and c": the first has no separator, the last gets " and
        // ", the others ", ".
        for (size_t i = 0; i < f.size(); ++i) failing += (i == 0 ? "" : i + 1 == f.size() ? " and " : ", ") + f[i];
    }
    // Reached only when no parameter produced a failure.
    if (failing.empty())
        return "converged: R-hat below " + Fixed(rhatLimit, 2) + " and ESS above " + Fixed(essLimit, 0) +
               " for every parameter";
    return "not converged: " + failing;
}

}  // namespace calibration
