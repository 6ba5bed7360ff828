// The samplers on targets with known answers, and the guarantees a long run
// relies on: a checkpoint continues bit for bit, threads do not change the
// draws, a failing log-posterior is a counted rejection.
#include <gtest/gtest.h>

#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/triangular.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <Eigen/Dense>

#include "calibration/diagnostics.h"
#include "calibration/mcmc.h"
#include "calibration/priors.h"

namespace {

using calibration::McmcOptions;
using calibration::McmcRun;
using calibration::PopulationState;
using calibration::RandomStream;
using calibration::Sampler;

// Returned by log-densities outside their support; the tests compare against it with EXPECT_EQ,
// which works because -inf equals -inf exactly.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A correlated Gaussian: scales from 0.1 to 10, correlation 0.9^|i-j|.
struct Gaussian {
    // Dimension. The constructor divides by d - 1 to spread the scales, so d must be at least 2.
    int d;
    // Means are 1, 2, ..., d. Standard deviations grow geometrically from 0.1 to 10; for d = 3
    // they are 0.1, 1 and 10.
    std::vector<double> mean, sd;
    // Inverse of the covariance as d*d doubles. Entry (i, j) sits at i * d + j, which is how
    // operator() reads it.
    std::vector<double> precision;  // row-major
    // Builds the covariance densely, inverts it once with Eigen and flattens the result, so each
    // log-density call is a plain double loop with no Eigen work.
    explicit Gaussian(int dim) : d(dim)
    {
        Eigen::MatrixXd cov(d, d);
        for (int i = 0; i < d; ++i) {
            mean.push_back(1.0 + i);
            // Exponent runs linearly from -1 to 1. For d = 10, i = 0 gives 0.1, i = 9 gives 10,
            // and i = 4 gives 10^(-1 + 8/9).
            sd.push_back(std::pow(10.0, -1.0 + 2.0 * i / (d - 1)));
        }
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j) cov(i, j) = sd[i] * sd[j] * std::pow(0.9, std::abs(i - j));
        const Eigen::MatrixXd p = cov.inverse();
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j) precision.push_back(p(i, j));
    }
    // Unnormalised log-density -0.5 (x - mean)' P (x - mean). It is 0 at the mean, and the missing
    // constant cancels in any Metropolis acceptance ratio.
    double operator()(const std::vector<double>& x) const
    {
        double q = 0.0;
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j) q += (x[i] - mean[i]) * precision[i * d + j] * (x[j] - mean[j]);
        return -0.5 * q;
    }
    // The returned lambda captures this, so the Gaussian must outlive every run that draws starts
    // from it. The population index is ignored.
    calibration::StartDraw Starts() const
    {
        return [this](int, RandomStream& r) {
            std::vector<double> x;
            // 12u - 6 lies in [-6, 6), so chains start up to six standard deviations from the mean
            // in each coordinate, far enough to exercise burn-in.
            for (int i = 0; i < d; ++i) x.push_back(mean[i] + sd[i] * (12.0 * r.Uniform() - 6.0));
            return x;
        };
    }
};

// Byte comparison, so a NaN matches a NaN with the same bits and -0.0 differs from 0.0. The empty
// check keeps memcmp away from the data() of an empty vector.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Compares two runs field by field: counters, random state and every stored vector. The ASSERT on
// the population count returns early so the loop never indexes past the shorter run.
void ExpectSame(const McmcRun& a, const McmcRun& b)
{
    ASSERT_EQ(a.populations.size(), b.populations.size());
    for (size_t p = 0; p < a.populations.size(); ++p) {
        const PopulationState &x = a.populations[p], &y = b.populations[p];
        SCOPED_TRACE("population " + std::to_string(p));
        EXPECT_EQ(x.iteration, y.iteration);
        EXPECT_EQ(x.kept, y.kept);
        for (size_t c = 0; c < x.draws.size(); ++c) {
            EXPECT_TRUE(SameBits(x.draws[c], y.draws[c]));
            EXPECT_TRUE(SameBits(x.drawLogPost[c], y.drawLogPost[c]));
        }
        EXPECT_TRUE(SameBits(x.archive, y.archive));
        EXPECT_TRUE(SameBits(x.crossoverProbability, y.crossoverProbability));
        EXPECT_TRUE(SameBits(x.amSquares, y.amSquares));
        // Matching generator states mean the two runs would also draw the same numbers if
        // continued.
        EXPECT_EQ(x.random.State(), y.random.State());
        EXPECT_EQ(x.proposals, y.proposals);
        EXPECT_EQ(x.accepted, y.accepted);
        EXPECT_EQ(x.outside, y.outside);
        EXPECT_EQ(x.failed, y.failed);
    }
}

TEST(Mcmc, CorrelatedGaussianIn10Dimensions)
{
    const Gaussian target(10);
    McmcOptions o;  // DEzs, 3 populations of 3 chains
    o.seed = 20261216;
    o.thin = 5;  // the draws are correlated over ~50 iterations: thinning loses little ESS
    const uint64_t burnIn = 4000, iterations = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    // The last argument is the job count; a single job here makes the timing figure a
    // single-thread rate.
    const McmcRun run = calibration::RunMcmc(o, target.d, std::ref(target), target.Starts(), iterations, 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Nine chains (3 populations of 3), each contributing one state per iteration, so 180000 draws
    // for 20000 iterations.
    const double draws = 9.0 * iterations;
    std::printf("[ figures  ] %.0f draws in %.3f s: %.0f draws per second; acceptance %.3f\n", draws, seconds,
                draws / seconds, calibration::CountRun(run).Acceptance());

    std::vector<std::string> names;
    for (int i = 0; i < target.d; ++i) names.push_back("x" + std::to_string(i + 1));
    const auto t1 = std::chrono::steady_clock::now();
    // The first 4000 iterations are left out of every statistic.
    const auto summary = calibration::SummariseRun(run, names, burnIn);
    std::printf("[ figures  ] diagnostics in %.3f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
    double minEss = 1e300, maxRhat = 0.0;
    for (int i = 0; i < target.d; ++i) {
        const auto& s = summary[i];
        SCOPED_TRACE(s.name);
        // The mean only has to fall within four Monte Carlo standard errors, so the tolerance
        // shrinks as the effective sample size grows.
        EXPECT_LT(std::fabs(s.mean - target.mean[i]), 4.0 * s.mcseMean);
        // Each sd must be within 10 % of the truth, from 0.01 absolute for x1 to 1 absolute for
        // x10.
        EXPECT_NEAR(s.sd, target.sd[i], 0.1 * target.sd[i]);
        EXPECT_LT(s.rhat, 1.01);
        EXPECT_GT(s.essBulk, 400.0);
        EXPECT_GT(s.essTail, 400.0);
        minEss = std::min({minEss, s.essBulk, s.essTail});
        maxRhat = std::max(maxRhat, s.rhat);
    }
    std::printf("[ figures  ] max R-hat %.4f, min ESS %.0f\n", maxRhat, minEss);
    // Compared word for word, so any change to the verdict text has to be made here too.
    EXPECT_EQ(calibration::Verdict(summary), "converged: R-hat below 1.01 and ESS above 400 for every parameter");
}

TEST(Mcmc, EverySamplerFindsTheMomentsOfASmallGaussian)
{
    const Gaussian target(3);
    for (Sampler sampler : {Sampler::DEzs, Sampler::DreamZs, Sampler::AdaptiveMetropolis}) {
        SCOPED_TRACE(calibration::SamplerName(sampler));
        McmcOptions o;
        o.sampler = sampler;
        // The summary's burn-in of 1000 equals this adaptation length.
        o.adaptation = 1000;
        const McmcRun run = calibration::RunMcmc(o, target.d, std::ref(target), target.Starts(), 5000);
        const auto summary = calibration::SummariseRun(run, {"a", "b", "c"}, 1000);
        for (int i = 0; i < target.d; ++i) {
            EXPECT_LT(std::fabs(summary[i].mean - target.mean[i]), 4.0 * summary[i].mcseMean);
            EXPECT_NEAR(summary[i].sd, target.sd[i], 0.1 * target.sd[i]);
        }
        EXPECT_TRUE(calibration::Converged(summary)) << calibration::Verdict(summary);
        const double acceptance = calibration::CountRun(run).Acceptance();
        std::printf("[ figures  ] %s: acceptance %.3f, %s\n", calibration::SamplerName(sampler), acceptance,
                    calibration::Verdict(summary).c_str());
        // Acceptance is bounded on both sides. Near 0 means proposals that are too large, and near
        // 1 means steps too small to move.
        EXPECT_GT(acceptance, 0.1);
        EXPECT_LT(acceptance, 0.8);
    }
}

TEST(Mcmc, PopulationsStuckInDifferentModesAreNotConverged)
{
    // Two narrow peaks at -5 and +5; population 1 starts in one, 2 and 3 in
    // the other.
    const auto logPost = [](const std::vector<double>& x) {
        // Log-densities of two normals with sd 0.5 centred at -5 and +5. A gap of 10 sd leaves
        // almost no mass between them.
        const double a = -0.5 * std::pow((x[0] + 5.0) / 0.5, 2), b = -0.5 * std::pow((x[0] - 5.0) / 0.5, 2);
        const double m = std::max(a, b);
        // Log-sum-exp: subtracting the larger term keeps exp from underflowing. At x0 = 5, b = 0
        // and a = -200, so the result is log(1 + e^-200), about 0, plus the flat part -0.5 x1^2.
        return m + std::log(std::exp(a - m) + std::exp(b - m)) - 0.5 * x[1] * x[1];
    };
    const auto starts = [](int population, RandomStream& r) {
        // Population 0 starts within 0.5 of -5 and the others within 0.5 of +5. The second
        // coordinate starts uniform on [-1, 1).
        return std::vector<double>{(population == 0 ? -5.0 : 5.0) + r.Uniform() - 0.5, 2.0 * r.Uniform() - 1.0};
    };
    McmcOptions o;
    const McmcRun run = calibration::RunMcmc(o, 2, logPost, starts, 3000);
    const auto summary = calibration::SummariseRun(run, {"peak", "flat"}, 1000);
    // Population 0 sits at one peak and the rest at the other, so the between-population spread of
    // the peak coordinate pushes its R-hat well above 1.1.
    EXPECT_GT(summary[0].rhat, 1.1);
    EXPECT_LT(summary[1].rhat, 1.05);
    const std::string verdict = calibration::Verdict(summary);
    EXPECT_EQ(verdict.rfind("not converged: peak has R-hat ", 0), 0u) << verdict;
    EXPECT_EQ(verdict.find("flat has R-hat"), std::string::npos) << verdict;
    // Within each population the peak looks settled: only R-hat across
    // independent populations sees the problem.
    for (int p = 0; p < 3; ++p) EXPECT_LT(calibration::SummariseRun(run, {"peak", "flat"}, 1000, p)[0].rhat, 1.05);
    // With a population index the log-posterior traces cover only that population's chains: three
    // here.
    EXPECT_EQ(calibration::LogPostChains(run, 1000, 1).size(), 3u);
}

TEST(Mcmc, WithoutALikelihoodThePosteriorIsThePrior)
{
    const calibration::Prior prior(
        analysis::ParseSpace("name,low,high,distribution\n"
                             "a,0,2,uniform\n"
                             "k,0.01,100,loguniform\n",
                             "space.csv"));
    McmcOptions o;
    o.seed = 5;
    // The posterior without a likelihood is just the prior density, so the draws should reproduce
    // the prior's moments.
    const McmcRun run = calibration::RunMcmc(o, 2, calibration::Posterior(prior), prior.Starts(), 6000);
    calibration::Chains a = calibration::ParameterChains(run, 0, 1000);
    calibration::Chains logK = calibration::ParameterChains(run, 1, 1000);
    // A loguniform on (0.01, 100) is uniform in log k, so after the log transform it can be
    // checked like a uniform, with mean log 1 = 0.
    for (auto& c : logK)
        for (double& v : c) v = std::log(v);
    const auto sa = calibration::Summarise("a", a), sk = calibration::Summarise("log k", logK);
    // uniform(0, 2): mean 1, sd 2/sqrt(12); log k uniform on (log 0.01, log 100).
    EXPECT_LT(std::fabs(sa.mean - 1.0), 4.0 * sa.mcseMean);
    // The sd of uniform(0, 2) is 2/sqrt(12), about 0.577.
    EXPECT_NEAR(sa.sd, 2.0 / std::sqrt(12.0), 0.03);
    EXPECT_LT(std::fabs(sk.mean), 4.0 * sk.mcseMean);
    // The width in log space is log(1e4), about 9.21, giving an sd of about 2.66.
    EXPECT_NEAR(sk.sd, std::log(1e4) / std::sqrt(12.0), 0.1);
    // The quartiles of uniform(0, 2) are 0.5 and 1.5.
    EXPECT_NEAR(sa.q25, 0.5, 0.06);
    EXPECT_NEAR(sa.q75, 1.5, 0.06);
    // Proposals beyond the bounds are counted, not failures.
    const auto counts = calibration::CountRun(run);
    // The bounded prior makes some proposals land outside. They must show up in outside, not in
    // failed.
    EXPECT_GT(counts.outside, 0u);
    EXPECT_EQ(counts.failed, 0u);
}

TEST(Priors, DensityAndDrawsFollowTheFactorSpace)
{
    // The text has no header row, and a row without a distribution column is read as uniform.
    const calibration::Prior prior(analysis::ParseSpace("a,0,2\nk,0.01,100,loguniform\n", "space.csv"));
    EXPECT_EQ(prior.Names(), (std::vector<std::string>{"a", "k"}));
    EXPECT_EQ(prior.Describe(1), "loguniform(0.01, 100)");
    // Inside the support, a uniform(0, 2) contributes -log 2 and the loguniform contributes -log k
    // - log(log 1e4). At k = 1 that is c, and at k = 10 it is c - log 10.
    const double c = -std::log(2.0) - std::log(std::log(1e4));
    EXPECT_NEAR(prior.LogDensity({1.0, 1.0}), c, 1e-14);
    EXPECT_NEAR(prior.LogDensity({0.0, 10.0}), c - std::log(10.0), 1e-14);
    // Each vector is refused for one reason: below the low bound, above the high bound, wrong
    // length, or NaN.
    for (const std::vector<double>& out : {std::vector<double>{-0.1, 1.0}, {1.0, 100.5}, {1.0}, {NAN, 1.0}})
        EXPECT_EQ(prior.LogDensity(out), kNegInf);
    RandomStream r(3, 0);
    double sum = 0.0, below1 = 0.0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const std::vector<double> x = prior.Draw(r);
        ASSERT_GT(prior.LogDensity(x), kNegInf);
        sum += x[0];
        // The median of loguniform(0.01, 100) is the geometric mean 1, so about half the draws
        // fall below 1.
        below1 += x[1] < 1.0;
    }
    EXPECT_NEAR(sum / n, 1.0, 0.02);
    EXPECT_NEAR(below1 / n, 0.5, 0.02);

    // The likelihood is added inside the support and never called outside.
    int calls = 0;
    // The counter proves the likelihood is evaluated only where the prior density is finite.
    const calibration::LogDensity post = calibration::Posterior(prior, [&calls](const std::vector<double>& x) {
        ++calls;
        return -x[0];
    });
    EXPECT_NEAR(post({1.0, 1.0}), c - 1.0, 1e-14);
    EXPECT_EQ(post({3.0, 1.0}), kNegInf);
    // Only the first point is inside, since a = 3 exceeds its high bound of 2, so the likelihood
    // ran exactly once.
    EXPECT_EQ(calls, 1);
}

// Priors other than (log)uniform had the log-density of a uniform over
// their infinite range: -inf everywhere, so no population could start.
TEST(Priors, EveryDistributionOfTheFactorSpaceHasItsDensity)
{
    const calibration::Prior prior(
        analysis::ParseSpace("name,low,high,distribution,mu,sigma,mode\n"
                             "n,,,normal,1,2,\n"
                             "l,,,lognormal,0.5,0.3,\n"
                             "t,0,,truncnormal,1,2,\n"
                             "tr,0,4,triangular,,,1\n",
                             "space.csv"));
    EXPECT_EQ(prior.Describe(0), "normal(1, 2)");
    EXPECT_EQ(prior.Describe(1), "lognormal(0.5, 0.3)");
    // The truncation bounds follow the moments. Only a low bound of 0 was given, so the high end
    // reads inf.
    EXPECT_EQ(prior.Describe(2), "truncnormal(1, 2, 0, inf)");
    EXPECT_EQ(prior.Describe(3), "triangular(0, 1, 4)");
    const boost::math::normal_distribution<double> normal(1, 2);
    const boost::math::lognormal_distribution<double> lognormal(0.5, 0.3);
    const boost::math::triangular_distribution<double> triangular(0, 1, 4);
    // The probability mass of normal(1, 2) above 0. The truncated density is the normal density
    // divided by it.
    const double kept = 1 - boost::math::cdf(normal, 0.0);
    for (double x : {-3.0, 0.0, 0.5, 1.0, 2.5, 3.9}) {
        const auto& f = prior.Factors();
        EXPECT_NEAR(calibration::FactorLogDensity(f[0], x), std::log(boost::math::pdf(normal, x)), 1e-12) << x;
        // The lognormal has support x > 0, so -3, 0 and 0.5 split between the two branches.
        if (x > 0) {
            EXPECT_NEAR(calibration::FactorLogDensity(f[1], x), std::log(boost::math::pdf(lognormal, x)), 1e-12) << x;
        } else {
            EXPECT_EQ(calibration::FactorLogDensity(f[1], x), kNegInf) << x;
        }
        if (x >= 0) {
            EXPECT_NEAR(calibration::FactorLogDensity(f[2], x), std::log(boost::math::pdf(normal, x) / kept), 1e-12)
                << x;
        } else {
            EXPECT_EQ(calibration::FactorLogDensity(f[2], x), kNegInf) << x;
        }
        // The triangular pdf is 0 at its low end 0, so log gives -inf there. The point 3.9 is
        // still inside the upper bound 4.
        if (x > 0) {
            EXPECT_NEAR(calibration::FactorLogDensity(f[3], x), std::log(boost::math::pdf(triangular, x)), 1e-12) << x;
        } else {
            EXPECT_EQ(calibration::FactorLogDensity(f[3], x), kNegInf) << x;
        }
    }
}

TEST(Mcmc, ACheckpointContinuesBitForBit)
{
    const Gaussian target(4);
    // Fails in a band and is undefined beyond a bound, so that the failure
    // counts go through the checkpoint too.
    const auto logPost = [&target](const std::vector<double>& x) {
        // Three ways to refuse a point: -inf beyond a bound, an exception in a band of x[1], and
        // NaN in a band of x[2].
        if (x[0] > 1.8) return kNegInf;
        if (x[1] > 2.0 && x[1] < 2.05) throw std::runtime_error("the model overflowed");
        if (x[2] < 2.0 && x[2] > 1.95) return std::numeric_limits<double>::quiet_NaN();
        return target(x);
    };
    for (Sampler sampler : {Sampler::DEzs, Sampler::DreamZs, Sampler::AdaptiveMetropolis}) {
        SCOPED_TRACE(calibration::SamplerName(sampler));
        McmcOptions o;
        o.sampler = sampler;
        o.thin = 3;
        o.adaptation = 200;  // stopped inside the adaptation and continued past its end
        o.seed = 77;
        // Reference run: 500 iterations in one go. The pieces below add up to the same 131 + 100 +
        // 269.
        const McmcRun whole = calibration::RunMcmc(o, 4, logPost, target.Starts(), 500);
        McmcRun part = calibration::RunMcmc(o, 4, logPost, target.Starts(), 131);
        // A save/load round trip must reproduce every field before any further iteration.
        McmcRun resumed = calibration::LoadRun(calibration::SaveRun(part));
        ExpectSame(part, resumed);
        calibration::ExtendMcmc(resumed, logPost, 100);
        resumed = calibration::LoadRun(calibration::SaveRun(resumed));
        // The last piece runs with two jobs, so resuming with a different job count must also give
        // the same bits.
        calibration::ExtendMcmc(resumed, logPost, 269, 2);
        ExpectSame(whole, resumed);
        const auto counts = calibration::CountRun(whole);
        EXPECT_GT(counts.failed, 0u);
        EXPECT_GT(counts.outside, 0u);
        EXPECT_FALSE(counts.firstFailure.empty());
        // With thin 3, kept iterations are the multiples of 3. The first is 3 and the last is 498,
        // the largest multiple of 3 not above 500.
        EXPECT_EQ(whole.populations[0].kept.front(), 3u);
        EXPECT_EQ(whole.populations[0].kept.back(), 498u);
    }
}

TEST(Mcmc, JobsAndSeparatePopulationsGiveTheSameDraws)
{
    const Gaussian target(5);
    McmcOptions o;
    // Four populations, so that two jobs each run more than one.
    o.populations = 4;
    o.seed = 9;
    const McmcRun one = calibration::RunMcmc(o, 5, std::ref(target), target.Starts(), 400, 1);
    const McmcRun two = calibration::RunMcmc(o, 5, std::ref(target), target.Starts(), 400, 2);
    ExpectSame(one, two);
    // A population run on its own (as in a process of its own) is the same.
    McmcRun alone;
    for (int p = 0; p < o.populations; ++p) {
        // Each population is started, advanced and round-tripped through its own save format on
        // its own, as a separate process would.
        PopulationState s = calibration::StartPopulation(o, 5, p, std::ref(target), target.Starts());
        calibration::Advance(s, std::ref(target), 400);
        alone.populations.push_back(calibration::LoadPopulation(calibration::SavePopulation(s)));
    }
    ExpectSame(one, alone);
    // Populations draw from streams of their own.
    EXPECT_FALSE(SameBits(one.populations[0].draws[0], one.populations[1].draws[0]));
}

TEST(Mcmc, ASeedGivesTheSameBitsEverywhere)
{
    // Fixed by the engine's specified seeding, exact transforms of its words
    // and arithmetic that is IEEE to the last bit (+ - * / sqrt and the
    // portable log): a change here breaks every stored seed and checkpoint.
    RandomStream a(1, 0);
    // Exact bit patterns compared with ==, not EXPECT_NEAR, so any change to the stream's
    // arithmetic fails here.
    EXPECT_EQ(a.Uniform(), 0x1.943c4b35ebbc4p-2);
    EXPECT_EQ(a.Normal(), -0x1.cb427b29e2d55p+0);
    EXPECT_EQ(a.Below(1000), 403u);
    // A stream is fixed by the pair of numbers. Changing either one gives a different first
    // Uniform.
    RandomStream b(1, 1), c(2, 0), again(1, 0);
    const double first = again.Uniform();
    EXPECT_NE(b.Uniform(), first);
    EXPECT_NE(c.Uniform(), first);

    const auto logPost = [](const std::vector<double>& x) { return -0.5 * (x[0] * x[0] + x[1] * x[1] / 4.0); };
    const auto starts = [](int, RandomStream& r) {
        return std::vector<double>{4.0 * r.Uniform() - 2.0, 4.0 * r.Uniform() - 2.0};
    };
    const struct {
        Sampler sampler;
        double x, y;  // the last draw of chain 2 of population 3 after 60 iterations
    } cases[] = {
        {Sampler::DEzs, 0x1.e5e7b7a23d465p+0, -0x1.3bf4ee05866e2p-1},
        {Sampler::DreamZs, -0x1.f9f94936eedc8p-2, -0x1.ee1d267ec883cp-1},
        {Sampler::AdaptiveMetropolis, -0x1.20da9409c79bp-2, 0x1.b54e00d313299p+1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(calibration::SamplerName(k.sampler));
        McmcOptions o;
        o.sampler = k.sampler;
        o.adaptation = 20;
        const McmcRun run = calibration::RunMcmc(o, 2, logPost, starts, 60);
        // Draws are stored flat, two doubles per kept state here, so the last two values are x and
        // y of the final draw.
        const std::vector<double>& d = run.populations[2].draws[1];
        EXPECT_EQ(d[d.size() - 2], k.x);
        EXPECT_EQ(d.back(), k.y);
    }

    // Normal draws: mean and variance of many.
    double s = 0, s2 = 0;
    // Continues stream a after the three draws above.
    for (int i = 0; i < 100000; ++i) {
        const double z = a.Normal();
        s += z;
        s2 += z * z;
    }
    // The mean of 1e5 normals has sd about 0.0032 and the mean of z^2 about 0.0045, so both
    // tolerances allow roughly 4.5 standard deviations.
    EXPECT_NEAR(s / 1e5, 0.0, 0.015);
    EXPECT_NEAR(s2 / 1e5, 1.0, 0.02);
}

TEST(Mcmc, UnusableStartsOptionsAndCheckpointsAreRefused)
{
    // Every evaluation throws, so no population can find a start. The error must carry both its
    // own text and the thrown message.
    const auto never = [](const std::vector<double>&) -> double { throw std::runtime_error("cannot run"); };
    const auto starts = [](int, RandomStream& r) { return std::vector<double>{r.Uniform()}; };
    McmcOptions o;
    try {
        calibration::RunMcmc(o, 1, never, starts, 10);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no starting point"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot run"), std::string::npos) << e.what();
    }
    const auto flat = [](const std::vector<double>&) { return 0.0; };
    McmcOptions bad = o;
    bad.chains = 1;
    // A run with a single chain per population is refused as an invalid argument.
    EXPECT_THROW(calibration::RunMcmc(bad, 1, flat, starts, 10), std::invalid_argument);
    bad = o;
    bad.archiveStart = 2;
    EXPECT_THROW(calibration::RunMcmc(bad, 1, flat, starts, 10), std::invalid_argument);
    EXPECT_THROW(calibration::ParseSampler("gibbs"), std::invalid_argument);

    const McmcRun run = calibration::RunMcmc(o, 1, flat, starts, 10);
    std::string text = calibration::SaveRun(run);
    // A checkpoint cut in half must be refused rather than loaded partly.
    EXPECT_THROW(calibration::LoadRun(text.substr(0, text.size() / 2)), std::runtime_error);
    const std::string key = "\"dimension\":1";
    ASSERT_NE(text.find(key), std::string::npos);
    // A checkpoint whose stored dimension disagrees with its contents must be refused.
    text.replace(text.find(key), key.size(), "\"dimension\":2");
    EXPECT_THROW(calibration::LoadRun(text), std::runtime_error);
}

}  // namespace
