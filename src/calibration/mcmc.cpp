/*
 * Runs population-based MCMC samplers (differential-evolution jumps with an optional snooker move,
 * a DREAM(zs) variant with adaptive crossover, and adaptive Metropolis) over a caller-supplied
 * log-density, and saves and restores their whole state as JSON. Each population owns a
 * PopulationState whose RandomStream is seeded from the run seed and the population index, and
 * only one worker touches a given population. StartPopulation fills the starting archive, the
 * noise scales and the chain starts. Advance then drives a Mover whose Iterate proposes and
 * accepts per chain, grows the archive and stores thinned draws. RunMcmc and ExtendMcmc spread
 * populations over threads, and the extraction functions filter stored draws by burn-in and
 * population.
 */
#include "calibration/mcmc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/random/seed_seq.hpp>
#include <nlohmann/json.hpp>

#include "analysis/portable.h"

namespace calibration {

namespace {

// Sentinel for a rejected point: Evaluate maps failures to it as well, and Step treats it as an
// automatic rejection.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Additive jitter relative to each parameter's starting spread: keeps the
// chain irreducible when archive differences vanish, too small to be seen.
constexpr double kJitter = 1e-6;
// DREAM(zs): multiplicative spread of the jump per parameter.
constexpr double kDreamSpread = 0.05;
// Draws allowed per chain in StartPopulation before the population is given up.
constexpr int kStartTries = 100;

// Every sum below is written out in a fixed order (no library reductions) so
// that the draws do not depend on how a library vectorises on a machine.
double Norm(const std::vector<double>& v)
{
    // Euclidean length, used by the snooker move for distances to an archive point.
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

}  // namespace

// ---------------------------------------------------------------- random

RandomStream::RandomStream(uint64_t seed, uint64_t stream)
{
    // Both 32-bit halves of seed and stream go in, plus a fixed word, so that populations sharing
    // a seed but differing in index start from different engine states.
    boost::random::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                                static_cast<uint32_t>(stream), static_cast<uint32_t>(stream >> 32), 0x6d636d63u};
    engine_.seed(seq);
}

uint64_t RandomStream::Word64()
{
    // The first output becomes the high half. This order is part of the stream, and swapping it
    // would change every draw.
    const uint64_t hi = engine_();
    const uint64_t lo = engine_();
    return (hi << 32) | lo;
}

// The top 53 bits scaled by 2^-53 give a value in [0, 1): an all-ones word yields 1 - 2^-53, never
// 1.
double RandomStream::Uniform() { return static_cast<double>(Word64() >> 11) * 0x1p-53; }

double RandomStream::OpenUniform()
{
    // Exact zero is rejected so that PortableLog(u) in Step stays finite.
    for (;;) {
        const double u = Uniform();
        if (u > 0.0) return u;
    }
}

uint64_t RandomStream::Below(uint64_t n)
{
    // The limit is the largest multiple of n not above the maximum, and words at or above it are
    // redrawn so that w % n is unbiased. For n = 3, the maximum 2^64-1 is itself a multiple of 3,
    // so only that single word is redrawn. n must be at least 1: callers pass archive rows, the
    // dimension or dreamPairs, all kept positive by CheckOptions.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
    for (;;) {
        const uint64_t w = Word64();
        if (w < limit) return w % n;
    }
}

double RandomStream::Normal()
{
    // Polar method: a point is drawn in the open unit disc and one normal is returned. The second
    // is discarded, so no value is cached and the engine alone is the whole stream state.
    for (;;) {
        const double u = 2.0 * Uniform() - 1.0;
        const double v = 2.0 * Uniform() - 1.0;
        const double s = u * u + v * v;
        if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * analysis::PortableLog(s) / s);
    }
}

std::string RandomStream::State() const
{
    std::ostringstream out;
    // Text form of the engine, read back by SetState.
    out << engine_;
    return out.str();
}

void RandomStream::SetState(const std::string& text)
{
    // The engine's words and its position, nothing else.
    std::istringstream words(text);
    std::string word;
    size_t count = 0;
    bool digits = true;
    while (words >> word) {
        ++count;
        digits = digits && word.find_first_not_of("0123456789") == std::string::npos;
    }
    // Any token that is not plain digits, and any count other than the engine's state size, fails
    // here, so a truncated or padded string is caught before the engine reads it.
    if (!digits || count != boost::random::mt19937::state_size)
        throw std::runtime_error("checkpoint: the random-engine state cannot be read");
    std::istringstream in(text);
    boost::random::mt19937 engine;
    in >> engine;  // ends at the end of the text: eof (and with it fail) is expected
    if (in.bad() || (in.fail() && !in.eof()))
        throw std::runtime_error("checkpoint: the random-engine state cannot be read");
    // Assigned only after a complete read, so a failed load leaves the current engine untouched.
    engine_ = engine;
}

// ---------------------------------------------------------------- options

Sampler ParseSampler(const std::string& name)
{
    // These names are the ones SamplerName writes, and OptionsFrom relies on the round trip.
    if (name == "dezs") return Sampler::DEzs;
    if (name == "dreamzs") return Sampler::DreamZs;
    if (name == "am") return Sampler::AdaptiveMetropolis;
    throw std::invalid_argument("unknown sampler '" + name + "' (dezs, dreamzs or am)");
}

const char* SamplerName(Sampler sampler)
{
    switch (sampler) {
        case Sampler::DEzs: return "dezs";
        case Sampler::DreamZs: return "dreamzs";
        case Sampler::AdaptiveMetropolis: return "am";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

namespace {

// Zero means ten rows per parameter, for example 40 starting archive rows when there are 4
// parameters.
int ArchiveStart(const McmcOptions& o, int dimension) { return o.archiveStart > 0 ? o.archiveStart : 10 * dimension; }

double GammaOne(const McmcOptions& o)
{
    // A negative value means the default: 0.2 for DREAM(zs), 0.1 for the other samplers.
    if (o.gammaOne >= 0.0) return o.gammaOne;
    return o.sampler == Sampler::DreamZs ? 0.2 : 0.1;
}

}  // namespace

void CheckOptions(const McmcOptions& o, int dimension)
{
    // Called by StartPopulation, RunMcmc and PopulationFrom before anything is allocated or
    // divided by the dimension.
    if (dimension < 1) throw std::invalid_argument("at least one parameter is needed");
    if (o.populations < 1) throw std::invalid_argument("populations must be at least 1");
    const int minChains = o.sampler == Sampler::AdaptiveMetropolis ? 1 : 2;
    if (o.chains < minChains)
        throw std::invalid_argument(std::string("chains must be at least ") + std::to_string(minChains) + " for " +
                                    SamplerName(o.sampler));
    if (o.thin < 1) throw std::invalid_argument("thin must be at least 1");
    // The negated test also rejects NaN.
    if (!(o.snooker >= 0.0 && o.snooker <= 1.0)) throw std::invalid_argument("snooker probability must be in [0, 1]");
    if (!(o.gammaOne <= 1.0)) throw std::invalid_argument("gamma-one probability must be at most 1");
    if (o.archiveThin < 1) throw std::invalid_argument("archive thinning must be at least 1");
    if (o.dreamPairs < 1) throw std::invalid_argument("DREAM pairs must be at least 1");
    if (o.crossoverValues < 1) throw std::invalid_argument("crossover values must be at least 1");
    if (o.archiveStart < 0) throw std::invalid_argument("archive start must not be negative");
    // Distinct needs this many different archive rows (3 for snooker, 2 per DREAM pair), and with
    // fewer it would never finish. For example, dreamPairs = 3 needs 6 rows.
    const int need = std::max(3, 2 * o.dreamPairs);
    if (o.sampler != Sampler::AdaptiveMetropolis && ArchiveStart(o, dimension) < need)
        throw std::invalid_argument("the starting archive needs at least " + std::to_string(need) + " points");
}

// ---------------------------------------------------------------- moves

namespace {

// Performs all moves on one PopulationState. It holds only references and the dimension, so the
// state and density must outlive it, and a fresh Mover per Advance call continues exactly where
// the last one stopped.
class Mover {
public:
    Mover(PopulationState& s, const LogDensity& f) : s_(s), f_(f), d_(static_cast<size_t>(s.dimension)) {}

    // -inf counts as outside the support. NaN, +inf and thrown exceptions count as failures,
    // keeping the first message. All of them come back as -inf, so the proposal is rejected
    // instead of aborting the run.
    double Evaluate(const std::vector<double>& x)
    {
        try {
            const double v = f_(x);
            if (v == kNegInf) {
                ++s_.outside;
                return kNegInf;
            }
            if (!std::isfinite(v)) {
                Fail(std::isnan(v) ? "the log-posterior is NaN" : "the log-posterior is +inf");
                return kNegInf;
            }
            return v;
        } catch (const std::exception& e) {
            Fail(e.what());
        } catch (...) {
            Fail("unknown error");
        }
        return kNegInf;
    }

    // Metropolis step for chain c given a proposal; `extra` is the log of
    // the proposal's density ratio (snooker). Returns whether it moved.
    bool Step(size_t c, std::vector<double>& proposal, double extra)
    {
        // Every proposal is counted, including one rejected for -inf; that one returns before any
        // uniform is drawn.
        ++s_.proposals;
        const double lp = Evaluate(proposal);
        if (lp == kNegInf) return false;
        const double logRatio = lp - s_.currentLogPost[c] + extra;
        // Draw even when the ratio is >= 0 so that the stream does not depend
        // on the values of the log-posterior beyond the decisions.
        const double u = s_.random.OpenUniform();
        // With logRatio = ln 0.5 ≈ -0.693, the move is accepted when u < 0.5. The negated test
        // rejects a NaN ratio.
        if (!(analysis::PortableLog(u) < logRatio)) return false;
        // The swap leaves the old point in proposal, which no caller reads afterwards.
        s_.current[c].swap(proposal);
        s_.currentLogPost[c] = lp;
        ++s_.accepted;
        return true;
    }

    // The archive is flat and row-major, d_ values per row.
    size_t ArchiveRows() const { return s_.archive.size() / d_; }
    const double* Row(size_t i) const { return s_.archive.data() + i * d_; }

    // k distinct archive rows.
    std::vector<size_t> Distinct(size_t k)
    {
        // Rejection sampling of indices, so it ends only when the archive has at least k rows. The
        // order of the result matters to callers, which use r[0], r[1] and so on differently.
        const size_t m = ArchiveRows();
        std::vector<size_t> out;
        while (out.size() < k) {
            const size_t i = static_cast<size_t>(s_.random.Below(m));
            if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
        }
        return out;
    }

    void Snooker(size_t c)
    {
        // r[0] is the anchor z. The difference of r[1] and r[2] is projected onto the line from z
        // through the current point x.
        const std::vector<size_t> r = Distinct(3);
        const std::vector<double>& x = s_.current[c];
        const double* z = Row(r[0]);
        std::vector<double> dir(d_);
        for (size_t j = 0; j < d_; ++j) dir[j] = x[j] - z[j];
        const double norm = Norm(dir);
        // gamma lies in [1.2, 2.2). It is drawn before the zero-length check, so the stream
        // advances the same way whether or not a move is made.
        const double gamma = 1.2 + s_.random.Uniform();
        if (!(norm > 0.0)) {
            // x coincides with z. The proposal is counted without calling Step, so no acceptance
            // and no uniform draw follow.
            ++s_.proposals;  // no direction: the move stays put
            return;
        }
        double proj = 0.0;
        for (size_t j = 0; j < d_; ++j) proj += (Row(r[1])[j] - Row(r[2])[j]) * (dir[j] / norm);
        std::vector<double> y(d_);
        for (size_t j = 0; j < d_; ++j) y[j] = x[j] + gamma * proj * (dir[j] / norm);
        std::vector<double> fromZ(d_);
        for (size_t j = 0; j < d_; ++j) fromZ[j] = y[j] - z[j];
        const double newNorm = Norm(fromZ);
        if (!(newNorm > 0.0)) {
            ++s_.proposals;
            return;
        }
        // Proposal density correction (d-1)·ln(|y-z|/|x-z|). For example, with 3 parameters, going
        // from distance 1 to distance 2 gives 2·ln 2 ≈ 1.386.
        const double extra =
            (static_cast<double>(d_) - 1.0) * (analysis::PortableLog(newNorm) - analysis::PortableLog(norm));
        Step(c, y, extra);
    }

    void DEzsParallel(size_t c)
    {
        // With probability gammaOne the jump uses gamma = 1. Otherwise gamma is 2.38/sqrt(2d),
        // which is 1.19 for two parameters. Jitter is scaled per parameter by noiseScale.
        const bool one = s_.random.Uniform() < GammaOne(s_.options);
        const double gamma = one ? 1.0 : 2.38 / std::sqrt(2.0 * static_cast<double>(d_));
        const std::vector<size_t> r = Distinct(2);
        std::vector<double> y(d_);
        for (size_t j = 0; j < d_; ++j)
            y[j] = s_.current[c][j] + gamma * (Row(r[0])[j] - Row(r[1])[j]) +
                   kJitter * s_.noiseScale[j] * s_.random.Normal();
        Step(c, y, 0.0);
    }

    void DreamParallel(size_t c, const std::vector<double>& sd, bool adapting)
    {
        const McmcOptions& o = s_.options;
        // Crossover value by its current probability.
        const double pick = s_.random.Uniform();
        // Defaults to the last value, so a pick that rounding leaves above the final cumulative
        // sum still selects something.
        size_t m = s_.crossoverProbability.size() - 1;
        double cumulative = 0.0;
        for (size_t i = 0; i < s_.crossoverProbability.size(); ++i) {
            cumulative += s_.crossoverProbability[i];
            if (pick < cumulative) {
                m = i;
                break;
            }
        }
        // Crossover fraction: with 3 values, m = 1 gives 2/3 of the parameters on average.
        const double cr = static_cast<double>(m + 1) / static_cast<double>(o.crossoverValues);
        std::vector<size_t> subset;
        for (size_t j = 0; j < d_; ++j)
            if (s_.random.Uniform() < cr) subset.push_back(j);
        // At least one parameter always moves, chosen uniformly.
        if (subset.empty()) subset.push_back(static_cast<size_t>(s_.random.Below(d_)));
        // The number of difference pairs is uniform in 1..dreamPairs.
        const size_t pairs = 1 + static_cast<size_t>(s_.random.Below(static_cast<uint64_t>(o.dreamPairs)));
        const std::vector<size_t> r = Distinct(2 * pairs);
        const bool one = s_.random.Uniform() < GammaOne(o);
        // The step shrinks with pairs and moved parameters: 1 pair and 2 parameters give 2.38/2 =
        // 1.19.
        const double gamma =
            one ? 1.0 : 2.38 / std::sqrt(2.0 * static_cast<double>(pairs) * static_cast<double>(subset.size()));
        std::vector<double> y = s_.current[c];
        for (size_t j : subset) {
            double diff = 0.0;
            for (size_t k = 0; k < pairs; ++k) diff += Row(r[2 * k])[j] - Row(r[2 * k + 1])[j];
            // Multiplies the jump by a factor uniform in [0.95, 1.05).
            const double e = kDreamSpread * (2.0 * s_.random.Uniform() - 1.0);
            y[j] += (1.0 + e) * gamma * diff + kJitter * s_.noiseScale[j] * s_.random.Normal();
        }
        const std::vector<double> before = s_.current[c];
        Step(c, y, 0.0);
        // A rejected move still adds a use with zero jump. Parameters whose chain spread is zero
        // are left out of the normalised squared jump.
        if (adapting) {
            double jump = 0.0;
            for (size_t j = 0; j < d_; ++j)
                if (sd[j] > 0.0) {
                    const double t = (s_.current[c][j] - before[j]) / sd[j];
                    jump += t * t;
                }
            s_.crossoverJump[m] += jump;
            s_.crossoverUses[m] += 1.0;
        }
    }

    // Lower Cholesky factor of a row-major d x d matrix; false when not
    // positive definite.
    bool Cholesky(std::vector<double>& a) const
    {
        // Works in place on the lower triangle and zeroes the upper one. For [[4,2],[2,3]], L11 =
        // 2, L21 = 1 and L22 = sqrt(3-1) = √2. A non-positive or non-finite pivot returns false,
        // leaving the matrix partly overwritten.
        for (size_t j = 0; j < d_; ++j) {
            double diag = a[j * d_ + j];
            for (size_t k = 0; k < j; ++k) diag -= a[j * d_ + k] * a[j * d_ + k];
            if (!(diag > 0.0) || !std::isfinite(diag)) return false;
            const double l = std::sqrt(diag);
            a[j * d_ + j] = l;
            for (size_t i = j + 1; i < d_; ++i) {
                double v = a[i * d_ + j];
                for (size_t k = 0; k < j; ++k) v -= a[i * d_ + k] * a[j * d_ + k];
                a[i * d_ + j] = v / l;
            }
            for (size_t k = j + 1; k < d_; ++k) a[j * d_ + k] = 0.0;
        }
        return true;
    }

    // Haario et al.: the scaled covariance of the pooled history plus a small
    // ridge once there is enough of it, the starting covariance before.
    std::vector<double> AmFactor() const
    {
        // The scale 2.38²/d is 2.8322 for two parameters.
        const double sd = 2.38 * 2.38 / static_cast<double>(d_);
        // amSquares/(n-1) is the sample covariance, used once at least ten states per parameter
        // have been pooled. If it still fails to factor, the starting covariance is used.
        if (s_.amCount >= 10 * d_ && s_.amCount > 1) {
            std::vector<double> c(d_ * d_);
            const double n1 = static_cast<double>(s_.amCount - 1);
            for (size_t i = 0; i < d_ * d_; ++i) c[i] = sd * (s_.amSquares[i] / n1);
            for (size_t j = 0; j < d_; ++j) c[j * d_ + j] += sd * 1e-10 * s_.noiseScale[j] * s_.noiseScale[j];
            if (Cholesky(c)) return c;
        }
        std::vector<double> c = s_.amStartCovariance;
        Cholesky(c);
        return c;
    }

    void AmMove(size_t c, const std::vector<double>& factor)
    {
        std::vector<double> z(d_);
        // All normals are drawn first, so the stream order does not depend on the factor. The
        // update is y = x + L·z over the lower triangle.
        for (size_t j = 0; j < d_; ++j) z[j] = s_.random.Normal();
        std::vector<double> y = s_.current[c];
        for (size_t i = 0; i < d_; ++i) {
            double v = 0.0;
            for (size_t k = 0; k <= i; ++k) v += factor[i * d_ + k] * z[k];
            y[i] += v;
        }
        Step(c, y, 0.0);
    }

    void AmLearn()
    {
        // Welford's update, chain by chain.
        for (const std::vector<double>& x : s_.current) {
            // Each chain counts as one point per iteration. amSquares accumulates (x - old mean)(x
            // - new mean), which is n-1 times the covariance. For 1-D points 0 then 2, the mean
            // becomes 1 and squares becomes 2·1 = 2, giving variance 2.
            ++s_.amCount;
            const double n = static_cast<double>(s_.amCount);
            std::vector<double> delta(d_);
            for (size_t j = 0; j < d_; ++j) {
                delta[j] = x[j] - s_.amMean[j];
                s_.amMean[j] += delta[j] / n;
            }
            for (size_t i = 0; i < d_; ++i)
                for (size_t k = 0; k < d_; ++k) s_.amSquares[i * d_ + k] += delta[i] * (x[k] - s_.amMean[k]);
        }
    }

    void Iterate()
    {
        const McmcOptions& o = s_.options;
        const uint64_t it = s_.iteration + 1;
        const size_t chains = s_.current.size();
        if (o.sampler == Sampler::AdaptiveMetropolis) {
            // One factor per iteration, so all chains share a proposal covariance. Learning
            // happens after every chain has moved.
            const std::vector<double> factor = AmFactor();
            for (size_t c = 0; c < chains; ++c) AmMove(c, factor);
            AmLearn();
        } else {
            const bool adapting = o.sampler == Sampler::DreamZs && it <= o.adaptation;
            std::vector<double> sd(d_, 0.0);
            // The spread is taken from the chains as they stand before any of them moves in this
            // iteration.
            if (adapting) sd = ChainSpread();
            for (size_t c = 0; c < chains; ++c) {
                if (s_.random.Uniform() < o.snooker)
                    Snooker(c);
                else if (o.sampler == Sampler::DEzs)
                    DEzsParallel(c);
                else
                    DreamParallel(c, sd, adapting);
            }
            // Probabilities change only after all chains have moved, so every chain in an
            // iteration draws from the same distribution.
            if (adapting) UpdateCrossover();
            // Every archiveThin-th iteration appends all current chain states. The archive grows
            // over the run, and later jumps draw on these rows.
            if (it % static_cast<uint64_t>(o.archiveThin) == 0)
                for (const std::vector<double>& x : s_.current) s_.archive.insert(s_.archive.end(), x.begin(), x.end());
        }
        s_.iteration = it;
        // kept stores iteration numbers rather than indices, so burn-in compares against
        // iterations. For example, thin = 5 stores 5, 10, 15 and so on.
        if (it % static_cast<uint64_t>(o.thin) == 0) {
            s_.kept.push_back(it);
            for (size_t c = 0; c < chains; ++c) {
                s_.draws[c].insert(s_.draws[c].end(), s_.current[c].begin(), s_.current[c].end());
                s_.drawLogPost[c].push_back(s_.currentLogPost[c]);
            }
        }
    }

private:
    void Fail(const std::string& why)
    {
        ++s_.failed;
        // Only the first message is kept. The counter still counts every failure.
        if (s_.firstFailure.empty()) s_.firstFailure = why;
    }

    std::vector<double> ChainSpread() const
    {
        const size_t n = s_.current.size();
        std::vector<double> sd(d_, 0.0);
        for (size_t j = 0; j < d_; ++j) {
            double mean = 0.0;
            for (size_t c = 0; c < n; ++c) mean += s_.current[c][j];
            mean /= static_cast<double>(n);
            double ss = 0.0;
            for (size_t c = 0; c < n; ++c) ss += (s_.current[c][j] - mean) * (s_.current[c][j] - mean);
            // Sample standard deviation across chains. The DE samplers require at least two
            // chains, so n-1 is at least 1.
            sd[j] = std::sqrt(ss / static_cast<double>(n - 1));
        }
        return sd;
    }

    // Vrugt: each crossover value in proportion to its mean normalised jump.
    // Only once every value has moved a chain: a value whose first tries
    // were all rejected would otherwise get probability 0 and never be tried
    // again.
    void UpdateCrossover()
    {
        const size_t n = s_.crossoverProbability.size();
        std::vector<double> rate(n);
        double total = 0.0;
        for (size_t m = 0; m < n; ++m) {
            if (!(s_.crossoverUses[m] > 0.0) || !(s_.crossoverJump[m] > 0.0)) return;
            rate[m] = s_.crossoverJump[m] / s_.crossoverUses[m];
            total += rate[m];
        }
        if (!(total > 0.0)) return;
        // For example, mean jumps of 1 and 3 give probabilities 0.25 and 0.75.
        for (size_t m = 0; m < n; ++m) s_.crossoverProbability[m] = rate[m] / total;
    }

    // Shared, mutable state of the single population this Mover works on.
    PopulationState& s_;
    const LogDensity& f_;
    size_t d_;
};

}  // namespace

PopulationState StartPopulation(const McmcOptions& options, int dimension, int population, const LogDensity& logPost,
                                const StartDraw& start)
{
    CheckOptions(options, dimension);
    PopulationState s;
    s.options = options;
    s.population = population;
    s.dimension = dimension;
    // The stream index is the population index, so a population's draws depend on the seed and its
    // index only.
    s.random = RandomStream(options.seed, static_cast<uint64_t>(population));
    const size_t d = static_cast<size_t>(dimension);
    auto draw = [&]() {
        std::vector<double> x = start(population, s.random);
        // Counts every start draw, whether for the archive or for a chain search.
        ++s.startDraws;
        if (x.size() != d)
            throw std::invalid_argument("a starting point has " + std::to_string(x.size()) + " values, not " +
                                        std::to_string(d));
        return x;
    };
    const size_t m0 = static_cast<size_t>(ArchiveStart(options, dimension));
    // The archive is drawn before any chain start, fixing the order in which the stream is
    // consumed.
    for (size_t i = 0; i < m0; ++i) {
        const std::vector<double> x = draw();
        s.archive.insert(s.archive.end(), x.begin(), x.end());
    }
    // Spread of the starting archive per parameter (1 where it has none).
    s.noiseScale.assign(d, 1.0);
    for (size_t j = 0; j < d; ++j) {
        double mean = 0.0;
        for (size_t i = 0; i < m0; ++i) mean += s.archive[i * d + j];
        mean /= static_cast<double>(m0);
        double ss = 0.0;
        for (size_t i = 0; i < m0; ++i) ss += (s.archive[i * d + j] - mean) * (s.archive[i * d + j] - mean);
        const double sd = m0 > 1 ? std::sqrt(ss / static_cast<double>(m0 - 1)) : 0.0;
        // When the archive gives no spread, |mean| is used instead, for example 5 when every row
        // holds 5. Otherwise the scale stays 1.
        if (sd > 0.0 && std::isfinite(sd))
            s.noiseScale[j] = sd;
        else if (mean != 0.0 && std::isfinite(mean))
            s.noiseScale[j] = std::fabs(mean);
    }
    if (options.sampler == Sampler::AdaptiveMetropolis) {
        // Adaptive Metropolis uses the archive only to set noiseScale. The starting covariance is
        // diagonal: with one parameter and scale 2 it is 5.6644·0.01·4 ≈ 0.227.
        s.archive.clear();
        s.amMean.assign(d, 0.0);
        s.amSquares.assign(d * d, 0.0);
        s.amStartCovariance.assign(d * d, 0.0);
        const double sd = 2.38 * 2.38 / static_cast<double>(d);
        for (size_t j = 0; j < d; ++j) s.amStartCovariance[j * d + j] = sd * 0.01 * s.noiseScale[j] * s.noiseScale[j];
    }
    if (options.sampler == Sampler::DreamZs) {
        const size_t n = static_cast<size_t>(options.crossoverValues);
        // Crossover values start equally likely, each 1/3 when there are three.
        s.crossoverProbability.assign(n, 1.0 / static_cast<double>(n));
        s.crossoverJump.assign(n, 0.0);
        s.crossoverUses.assign(n, 0.0);
    }
    Mover mover(s, logPost);
    for (int c = 0; c < options.chains; ++c) {
        bool found = false;
        for (int t = 0; t < kStartTries && !found; ++t) {
            std::vector<double> x = draw();
            // The search goes through Evaluate, so rejected start points already add to outside
            // and failed.
            const double lp = mover.Evaluate(x);
            if (lp != kNegInf) {
                s.current.push_back(std::move(x));
                s.currentLogPost.push_back(lp);
                found = true;
            }
        }
        if (!found)
            throw std::runtime_error(
                "population " + std::to_string(population + 1) + ": no starting point with a " +
                "finite log-posterior in " + std::to_string(kStartTries) + " draws" +
                (s.firstFailure.empty() ? std::string() : " (first failure: " + s.firstFailure + ")"));
    }
    // One empty draw list per chain, matching the shape checks in PopulationFrom.
    s.draws.assign(static_cast<size_t>(options.chains), {});
    s.drawLogPost.assign(static_cast<size_t>(options.chains), {});
    return s;
}

void Advance(PopulationState& state, const LogDensity& logPost, uint64_t iterations)
{
    Mover mover(state, logPost);
    // Adds to state.iteration, so thinning and burn-in continue the same count across calls. Zero
    // iterations leaves the state unchanged.
    for (uint64_t i = 0; i < iterations; ++i) mover.Iterate();
}

namespace {

void ForPopulations(size_t count, int jobs, const std::function<void(size_t)>& work)
{
    // Each population stores its own exception slot, so workers never write the same element.
    std::vector<std::exception_ptr> errors(count);
    std::atomic<size_t> next{0};
    auto worker = [&]() {
        for (;;) {
            // An atomic counter hands out indices, each to exactly one worker.
            const size_t p = next.fetch_add(1);
            if (p >= count) return;
            try {
                work(p);
            } catch (...) {
                errors[p] = std::current_exception();
            }
        }
    };
    // jobs ≤ 0 means one thread. With zero populations, the worker runs on the caller and returns
    // at once.
    const size_t threads = std::min(count, static_cast<size_t>(std::max(jobs, 1)));
    if (threads <= 1) {
        worker();
    } else {
        std::vector<std::thread> pool;
        for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
        for (std::thread& t : pool) t.join();
    }
    // Rethrown only after every worker has joined. The lowest failing index wins, and the other
    // populations still complete.
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

McmcRun RunMcmc(const McmcOptions& options, int dimension, const LogDensity& logPost, const StartDraw& start,
                uint64_t iterations, int jobs)
{
    // Checked here so that invalid options throw before any thread starts.
    CheckOptions(options, dimension);
    McmcRun run;
    run.populations.resize(static_cast<size_t>(options.populations));
    ForPopulations(run.populations.size(), jobs, [&](size_t p) {
        PopulationState s = StartPopulation(options, dimension, static_cast<int>(p), logPost, start);
        Advance(s, logPost, iterations);
        // Each population writes only its own slot of the pre-sized vector, so no lock is needed.
        run.populations[p] = std::move(s);
    });
    return run;
}

void ExtendMcmc(McmcRun& run, const LogDensity& logPost, uint64_t iterations, int jobs)
{
    // Continues from the stored states, including their random streams and adaptation counters.
    ForPopulations(run.populations.size(), jobs, [&](size_t p) { Advance(run.populations[p], logPost, iterations); });
}

double RunCounts::Acceptance() const
{
    // NaN when nothing was proposed.
    return proposals > 0 ? static_cast<double>(accepted) / static_cast<double>(proposals)
                         : std::numeric_limits<double>::quiet_NaN();
}

RunCounts CountRun(const McmcRun& run)
{
    RunCounts c;
    for (const PopulationState& p : run.populations) {
        c.proposals += p.proposals;
        c.accepted += p.accepted;
        c.outside += p.outside;
        c.failed += p.failed;
        // The message comes from the first population that recorded one, in index order.
        if (c.firstFailure.empty()) c.firstFailure = p.firstFailure;
    }
    return c;
}

Chains ParameterChains(const McmcRun& run, int parameter, uint64_t burnIn, int population)
{
    Chains out;
    for (const PopulationState& p : run.populations) {
        // A negative population selects all of them. Chains are appended population by population,
        // chain by chain.
        if (population >= 0 && p.population != population) continue;
        const size_t d = static_cast<size_t>(p.dimension);
        for (const std::vector<double>& draws : p.draws) {
            std::vector<double> chain;
            for (size_t k = 0; k < p.kept.size(); ++k)
                if (p.kept[k] > burnIn) chain.push_back(draws[k * d + static_cast<size_t>(parameter)]);
            out.push_back(std::move(chain));
        }
    }
    return out;
}

Chains LogPostChains(const McmcRun& run, uint64_t burnIn, int population)
{
    Chains out;
    for (const PopulationState& p : run.populations) {
        if (population >= 0 && p.population != population) continue;
        for (const std::vector<double>& lp : p.drawLogPost) {
            std::vector<double> chain;
            for (size_t k = 0; k < p.kept.size(); ++k)
                if (p.kept[k] > burnIn) chain.push_back(lp[k]);
            out.push_back(std::move(chain));
        }
    }
    return out;
}

std::vector<ParameterSummary> SummariseRun(const McmcRun& run, const std::vector<std::string>& names, uint64_t burnIn,
                                           int population)
{
    std::vector<ParameterSummary> out;
    // The i-th name is paired with parameter column i.
    for (size_t i = 0; i < names.size(); ++i)
        out.push_back(Summarise(names[i], ParameterChains(run, static_cast<int>(i), burnIn, population)));
    return out;
}

// ---------------------------------------------------------------- checkpoints

namespace {

using nlohmann::json;

// Written into every saved population, and PopulationFrom refuses any other value.
constexpr int kCheckpointVersion = 1;

json OptionsJson(const McmcOptions& o)
{
    // Keys must match OptionsFrom exactly: a key renamed in one place makes loading fail with a
    // missing key.
    return json{{"sampler", SamplerName(o.sampler)},
                {"populations", o.populations},
                {"chains", o.chains},
                {"seed", o.seed},
                {"thin", o.thin},
                {"adaptation", o.adaptation},
                {"snooker", o.snooker},
                {"gamma_one", o.gammaOne},
                {"archive_thin", o.archiveThin},
                {"archive_start", o.archiveStart},
                {"dream_pairs", o.dreamPairs},
                {"crossover_values", o.crossoverValues}};
}

McmcOptions OptionsFrom(const json& j)
{
    McmcOptions o;
    o.sampler = ParseSampler(j.at("sampler").get<std::string>());
    o.populations = j.at("populations").get<int>();
    o.chains = j.at("chains").get<int>();
    o.seed = j.at("seed").get<uint64_t>();
    o.thin = j.at("thin").get<int>();
    o.adaptation = j.at("adaptation").get<uint64_t>();
    o.snooker = j.at("snooker").get<double>();
    o.gammaOne = j.at("gamma_one").get<double>();
    o.archiveThin = j.at("archive_thin").get<int>();
    o.archiveStart = j.at("archive_start").get<int>();
    o.dreamPairs = j.at("dream_pairs").get<int>();
    o.crossoverValues = j.at("crossover_values").get<int>();
    return o;
}

json PopulationJson(const PopulationState& s)
{
    return json{{"version", kCheckpointVersion},
                {"options", OptionsJson(s.options)},
                {"population", s.population},
                {"dimension", s.dimension},
                {"iteration", s.iteration},
                {"random", s.random.State()},
                {"current", s.current},
                {"current_logpost", s.currentLogPost},
                {"archive", s.archive},
                {"noise_scale", s.noiseScale},
                {"kept", s.kept},
                {"draws", s.draws},
                {"draw_logpost", s.drawLogPost},
                {"proposals", s.proposals},
                {"accepted", s.accepted},
                {"outside", s.outside},
                {"failed", s.failed},
                {"first_failure", s.firstFailure},
                {"start_draws", s.startDraws},
                {"crossover_probability", s.crossoverProbability},
                {"crossover_jump", s.crossoverJump},
                {"crossover_uses", s.crossoverUses},
                {"am_count", s.amCount},
                {"am_mean", s.amMean},
                {"am_squares", s.amSquares},
                {"am_start_covariance", s.amStartCovariance}};
}

PopulationState PopulationFrom(const json& j)
{
    if (j.at("version").get<int>() != kCheckpointVersion)
        throw std::runtime_error("checkpoint: version " + j.at("version").dump() + " is not supported");
    PopulationState s;
    s.options = OptionsFrom(j.at("options"));
    j.at("population").get_to(s.population);
    j.at("dimension").get_to(s.dimension);
    // Validated before the arrays are read, so the dimension is at least 1 when it is used as a
    // divisor in the shape checks below.
    CheckOptions(s.options, s.dimension);
    j.at("iteration").get_to(s.iteration);
    s.random.SetState(j.at("random").get<std::string>());
    j.at("current").get_to(s.current);
    j.at("current_logpost").get_to(s.currentLogPost);
    j.at("archive").get_to(s.archive);
    j.at("noise_scale").get_to(s.noiseScale);
    j.at("kept").get_to(s.kept);
    j.at("draws").get_to(s.draws);
    j.at("draw_logpost").get_to(s.drawLogPost);
    j.at("proposals").get_to(s.proposals);
    j.at("accepted").get_to(s.accepted);
    j.at("outside").get_to(s.outside);
    j.at("failed").get_to(s.failed);
    j.at("first_failure").get_to(s.firstFailure);
    j.at("start_draws").get_to(s.startDraws);
    j.at("crossover_probability").get_to(s.crossoverProbability);
    j.at("crossover_jump").get_to(s.crossoverJump);
    j.at("crossover_uses").get_to(s.crossoverUses);
    j.at("am_count").get_to(s.amCount);
    j.at("am_mean").get_to(s.amMean);
    j.at("am_squares").get_to(s.amSquares);
    j.at("am_start_covariance").get_to(s.amStartCovariance);
    // Shapes: a checkpoint that does not fit would index out of bounds.
    const size_t d = static_cast<size_t>(s.dimension), n = static_cast<size_t>(s.options.chains);
    bool ok = s.current.size() == n && s.currentLogPost.size() == n && s.noiseScale.size() == d &&
              s.archive.size() % d == 0 && s.draws.size() == n && s.drawLogPost.size() == n;
    for (size_t c = 0; ok && c < n; ++c)
        ok = s.current[c].size() == d && s.draws[c].size() == s.kept.size() * d &&
             s.drawLogPost[c].size() == s.kept.size();
    if (s.options.sampler != Sampler::AdaptiveMetropolis)
        ok = ok && s.archive.size() / d >= static_cast<size_t>(std::max(3, 2 * s.options.dreamPairs));
    if (s.options.sampler == Sampler::DreamZs) {
        const size_t m = static_cast<size_t>(s.options.crossoverValues);
        ok = ok && s.crossoverProbability.size() == m && s.crossoverJump.size() == m && s.crossoverUses.size() == m;
    }
    if (s.options.sampler == Sampler::AdaptiveMetropolis)
        ok = ok && s.amMean.size() == d && s.amSquares.size() == d * d && s.amStartCovariance.size() == d * d;
    if (!ok)
        throw std::runtime_error("checkpoint: population " + std::to_string(s.population + 1) +
                                 " has arrays of the wrong size");
    return s;
}

template <class F>
auto Parsed(const std::string& text, F&& f)
{
    try {
        // JSON errors, and invalid_argument from ParseSampler or CheckOptions, become
        // runtime_error with a checkpoint prefix. runtime_error from PopulationFrom already
        // carries the prefix and passes through unchanged.
        return f(json::parse(text));
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("checkpoint: ") + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("checkpoint: ") + e.what());
    }
}

}  // namespace

std::string SavePopulation(const PopulationState& state) { return PopulationJson(state).dump(); }

PopulationState LoadPopulation(const std::string& text)
{
    return Parsed(text, [](const json& j) { return PopulationFrom(j); });
}

std::string SaveRun(const McmcRun& run)
{
    json pops = json::array();
    for (const PopulationState& p : run.populations) pops.push_back(PopulationJson(p));
    // Populations are saved in vector order under one key. LoadRun restores that order, and
    // filters use each population's own stored index.
    return json{{"populations", pops}}.dump();
}

McmcRun LoadRun(const std::string& text)
{
    return Parsed(text, [](const json& j) {
        McmcRun run;
        for (const json& p : j.at("populations")) run.populations.push_back(PopulationFrom(p));
        return run;
    });
}

}  // namespace calibration
