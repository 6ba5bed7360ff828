// Sampling plans: the structure each estimator relies on, refusals, and the
// exact bytes a seed gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/triangular.hpp>
#include <nlohmann/json.hpp>

#include "analysis/portable.h"
#include "analysis/sampling.h"

using namespace analysis;

namespace {

// A shared four-factor space with a header. Rows may leave out the distribution cell, as a and Ea
// do. Only Cmax is log-scaled, so ToUnit treats the other three linearly.
std::vector<Factor> Space()
{
    return ParseSpace(
        "name,low,high,distribution\n"
        "a,2e-5,8e-5\n"
        "Cmax,3e-4,1.2e-3,loguniform\n"
        "q,1e-5,4e-5,uniform\n"
        "Ea,0.2,0.4\n",
        "test");
}

// Position of v on the factor's unit scale.
double ToUnit(const Factor& f, double v)
{
    // Log scale: the fraction of the decades from low to high. For Cmax (3e-4 to 1.2e-3), v = 6e-4
    // gives log 2 / log 4 = 0.5. Only the uniform and loguniform cases are inverted here; the
    // normal-type factors are checked through Boost cdfs instead.
    if (f.loguniform) return std::log(v / f.low) / std::log(f.high / f.low);
    // Linear scale: for a (2e-5 to 8e-5), v = 5e-5 gives 3e-5 / 6e-5 = 0.5.
    return (v - f.low) / (f.high - f.low);
}

}  // namespace

TEST(Space, ReadsFactorsWithAndWithoutHeaderAndComments)
{
    // Headerless text is accepted, with '#' comment lines, blank lines and a CRLF ending all
    // skipped. A missing distribution cell reads as linear.
    const auto f = ParseSpace("# factors\nx,1,2\n\ny,0.5,8,loguniform\r\n", "t");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].name, "x");
    EXPECT_FALSE(f[0].loguniform);
    EXPECT_EQ(f[1].high, 8.0);
    EXPECT_TRUE(f[1].loguniform);
    // The header row of Space is not counted as a factor, which leaves four.
    EXPECT_EQ(Space().size(), 4u);
}

TEST(Space, RefusesBadLines)
{
    // Each text must raise PlanError. The last two show that a space with no factors is refused,
    // whether or not it has a header.
    const char* bad[] = {
        "x,1,2\nx,3,4\n",  // duplicate
        "x,2,1\n",  // low above high
        "x,1,1\n",  // empty range
        "x,0,1,loguniform\n",  // log of 0
        "x,-1,1,loguniform\n",  // log of a negative
        "x,1,2,normal\n",  // unknown distribution
        "x,1,two\n",  // not a number
        "x,1,inf\n",  // not finite
        "x,nan,1\n",  // not finite
        "x,1\n",  // too few cells
        "x,1,2,uniform,9\n",  // too many
        "a b,1,2\n",  // not a symbol
        "../etc,1,2\n",  // not a symbol
        "name,low,high\n",  // nothing but the header
        "",  // nothing at all
    };
    // Streaming the text labels which input failed to throw.
    for (const char* text : bad) EXPECT_THROW(ParseSpace(text, "t"), PlanError) << text;
}

TEST(Space, ReadsDistributionsAndGroupsByTheHeader)
{
    // With a header, columns are matched by name and may come in any order. Empty cells leave a
    // parameter unset. An empty group cell leaves the factor ungrouped.
    const auto f = ParseSpace(
        "group,name,distribution,mu,sigma,low,high,mode\n"
        "layer1,a,normal,2,0.5\n"
        "layer1,b,lognormal,-1,0.25\n"
        ",c,truncnormal,0,1,0\n"
        ",d,triangular,,,1,4,1.5\n"
        "layer2,e,loguniform,,,1e-3,1\n"
        ",g,,,,-1,1\n",
        "t");
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(DistributionName(f[0]), "normal");
    EXPECT_EQ(f[0].mu, 2.0);
    EXPECT_EQ(f[0].sigma, 0.5);
    // A normal factor has no bounds, so low is minus infinity.
    EXPECT_TRUE(std::isinf(f[0].low) && f[0].low < 0);
    EXPECT_EQ(f[0].group, "layer1");
    EXPECT_EQ(DistributionName(f[1]), "lognormal");
    // Lognormal gets a lower bound of 0 even though none was given.
    EXPECT_EQ(f[1].low, 0.0);
    EXPECT_EQ(DistributionName(f[2]), "truncnormal");
    // c gave only a lower bound, so its upper bound stays infinite.
    EXPECT_EQ(f[2].low, 0.0);
    EXPECT_TRUE(std::isinf(f[2].high));
    EXPECT_EQ(DistributionName(f[3]), "triangular");
    EXPECT_EQ(f[3].mode, 1.5);
    EXPECT_EQ(DistributionName(f[4]), "loguniform");
    EXPECT_EQ(DistributionName(f[5]), "uniform");
    // Bounded is false when either end is infinite, including a truncated normal with one open
    // side.
    EXPECT_FALSE(Bounded(f[0]));
    EXPECT_FALSE(Bounded(f[2]));
    EXPECT_TRUE(Bounded(f[3]));
    // Expected units, in order of first appearance: layer1 {a, b}, c, d, layer2 {e}, g. Each
    // ungrouped factor becomes a unit named after itself, and named groups gather their members,
    // which gives five.
    const auto groups = SobolGroups(f);
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[0].name, "layer1");
    EXPECT_EQ(groups[0].factors, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(groups[1].name, "c");
    EXPECT_EQ(groups[3].name, "layer2");
    // The refusals include a group named like a factor. Since an ungrouped factor's unit takes the
    // factor's name, two units would then share one name.
    const char* bad[] = {
        "x,0,1,normal\n",  // parameters need a header
        "name,distribution,mu,sigma,low\nx,normal,0,1,-3\n",  // normal has no bounds
        "name,distribution,mu,sigma\nx,normal,0,0\n",  // sigma 0
        "name,distribution,mu,sigma\nx,lognormal,0\n",  // no sigma
        "name,distribution,mu,sigma\nx,truncnormal,0,1\n",  // no bound at all
        "name,distribution,mu,sigma,low,high\nx,truncnormal,0,1,40,50\n",  // no probability
        "name,distribution,low,high,mode\nx,triangular,0,1,2\n",  // mode outside
        "name,distribution,low,high,mu\nx,uniform,0,1,3\n",  // uniform takes no mu
        "name,low,high,shape,mu\nx,0,1,uniform,0\n",  // unknown column
        "name,low,high,low\nx,0,1,2\n",  // column named twice
        "name,low,high\nx,0,1,2\n",  // more cells than columns
        "name,low,high,group\nx,0,1,y\ny,0,1\n",  // group named as a factor
        "name,low,high,group\nx,0,1,a b\n",  // group not a symbol
        "name,distribution,mu,sigma\nx,gamma,1,1\n",  // unknown distribution
    };
    for (const char* text : bad) EXPECT_THROW(ParseSpace(text, "t"), PlanError) << text;
}

TEST(Plans, InverseDistributionsAgreeWithBoostMathAndKeepTheirBits)
{
    namespace bm = boost::math;
    // u has only a lower bound (5) and w only an upper one (-6). Both sit deep in the standard
    // normal's tails, where a naive inverse would lose digits.
    const auto f = ParseSpace(
        "name,distribution,mu,sigma,low,high,mode\n"
        "n,normal,3,2\n"
        "l,lognormal,-2,0.7\n"
        "t,truncnormal,1,2,0,4\n"
        "u,truncnormal,0,1,5,\n"
        "w,truncnormal,0,1,,-6\n"
        "r,triangular,,,-1,3,2\n",
        "t");
    // The standard normal, against which the truncated factors are checked after standardising.
    const bm::normal z;
    // u runs from 1e-12 to 1 - 1e-9 to probe both tails as well as the centre.
    for (double u : {1e-12, 1e-6, 0.01, 0.2, 0.5, 0.73, 0.99, 1.0 - 1e-9}) {
        const double n = FromUnit(f[0], u), l = FromUnit(f[1], u), t = FromUnit(f[2], u), up = FromUnit(f[3], u),
                     w = FromUnit(f[4], u), r = FromUnit(f[5], u);
        // The tolerance is relative with a floor of 1, so values near zero are compared
        // absolutely.
        EXPECT_NEAR(n, bm::quantile(bm::normal(3, 2), u), 1e-14 * std::max(1.0, std::fabs(n))) << u;
        EXPECT_NEAR(l, bm::quantile(bm::lognormal(-2, 0.7), u), 1e-14 * l) << u;
        // Truncated: the probability below x within the bounds is u.
        const double ca = bm::cdf(z, -0.5), cb = bm::cdf(z, 1.5);
        EXPECT_NEAR((bm::cdf(z, (t - 1) / 2) - ca) / (cb - ca), u, 1e-14) << u;
        // P(Z > 5) is taken by complement, because 1 - cdf(5) would cancel most of its digits. The
        // ratio of upper tails must then be 1 - u.
        const double qa = bm::cdf(bm::complement(z, 5.0));
        EXPECT_NEAR(bm::cdf(bm::complement(z, up)) / qa, 1.0 - u, 1e-12) << u;
        EXPECT_GE(up, 5.0);
        // Below -6 the plain cdf is already tiny and exact, so the lower tail needs no complement.
        const double pw = bm::cdf(z, -6.0);
        EXPECT_NEAR(bm::cdf(z, w) / pw, u, 1e-12) << u;
        EXPECT_LE(w, -6.0);
        // Boost's triangular takes (lower, mode, upper) = (-1, 2, 3). Equality is exact here, not
        // approximate.
        EXPECT_EQ(r, bm::quantile(bm::triangular_distribution<double>(-1, 2, 3), u)) << u;
    }
    // Ends: the bounds where there are any, else finite values far out.
    EXPECT_EQ(FromUnit(f[2], 0.0), 0.0);
    EXPECT_EQ(FromUnit(f[2], 1.0), 4.0);
    EXPECT_EQ(FromUnit(f[3], 0.0), 5.0);
    // An unbounded normal at u = 0 must still give a finite value, below mu - 8 sigma = -13.
    EXPECT_TRUE(std::isfinite(FromUnit(f[0], 0.0)) && FromUnit(f[0], 0.0) < 3 - 2 * 8);
    EXPECT_TRUE(std::isfinite(FromUnit(f[1], 1.0)));
    // The triangular at u = 1 is its upper bound, 3.
    EXPECT_EQ(FromUnit(f[5], 1.0), 3.0);
    // Pinned bits: + - * / and the portable exp and log only, so every
    // machine and compiler must give exactly these.
    const double pinned[][6] = {
        {-0x1.ad690a519d4a4p+3, 0x0p+0, 0x0p+0, 0x1.4p+2, -0x1.4d2d5f5cce63p+3, -0x1p+0},
        {-0x1.1fdc11f44b5a7p+3, 0x1.0a6901b19c0afp-9, 0x1.e7b46fp-29, 0x1.4000000034ffbp+2, -0x1.184831bdfa795p+3,
         -0x1.fff1a44bcfb0fp-1},
        {0x1.f381c6a7d3a03p+0, 0x1.80044093c3524p-4, 0x1.f59045920a75cp-1, 0x1.445f96ac35942p+2, -0x1.8c52e21baf6cbp+2,
         0x1.cb73a26d8db2cp-1},
        {0x1.8p+1, 0x1.152aaa3bf81ccp-3, 0x1.9d91e8aa1ba1ep+0, 0x1.4872fd04a6932p+2, -0x1.8723e1c8f75b3p+2,
         0x1.7311c2812425cp+0},
        {0x1.4e045db8944bdp+3, 0x1.d4027a896873bp+0, 0x1.ffe06760fc56cp+1, 0x1.a33c021c725d6p+2, -0x1.8000441c0499p+2,
         0x1.7d70a3d70a3dap+1},
    };
    const double us[] = {0.0, 1e-9, 0.3, 0.5, 0.9999};
    // Streaming the factor name and u labels any mismatch.
    for (size_t j = 0; j < 5; ++j)
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(FromUnit(f[i], us[j]), pinned[j][i]) << f[i].name << " at " << us[j];
    // Grid and Morris need both ends of every factor.
    EXPECT_THROW(GridPlan({f[0]}, 3), PlanError);
    EXPECT_THROW(MorrisPlan({f[5], f[3]}, 4, 4, 1), PlanError);
    EXPECT_NO_THROW(MorrisPlan({f[5], f[2]}, 4, 4, 1));
}

TEST(Plans, LatinHypercubeOfNormalFactorsStratifiesTheirProbabilities)
{
    // x is normal(10, 3) and y is lognormal(0, 1), so log y is a standard normal.
    const auto f = ParseSpace("name,distribution,mu,sigma\nx,normal,10,3\ny,lognormal,0,1\n", "t");
    // 100 runs with seed 2.
    const Plan plan = LhsPlan(f, 100, 2);
    const boost::math::normal z;
    for (size_t i = 0; i < 2; ++i) {
        std::set<int> strata;
        for (const auto& r : plan.values) {
            // Each value is standardised to a z-score, so Phi(v) is its probability level.
            const double v = i == 0 ? (r[0] - 10) / 3 : std::log(r[1]);
            // The stratum is floor(Phi(v) * 100). 100 distinct strata means exactly one sample per
            // probability stratum.
            strata.insert(static_cast<int>(std::floor(boost::math::cdf(z, v) * 100)));
        }
        EXPECT_EQ(strata.size(), 100u) << f[i].name;
    }
}

TEST(Plans, TransformsKeepEndpointsAndSpacing)
{
    // Aggregate order is name, low, high, loguniform, then a value that LocalPlan uses as the
    // factor's base. That value is 0 here.
    const Factor lin{"x", -2.0, 6.0, false, 0};
    const Factor log{"y", 1e-3, 1e3, true, 0};
    EXPECT_EQ(FromUnit(lin, 0.0), -2.0);
    EXPECT_EQ(FromUnit(lin, 1.0), 6.0);
    // A quarter of the range 8 above -2 is 0, and the result must be exact.
    EXPECT_EQ(FromUnit(lin, 0.25), 0.0);
    EXPECT_EQ(FromUnit(log, 0.0), 1e-3);
    EXPECT_EQ(FromUnit(log, 1.0), 1e3);
    // Halfway on a scale of 1e-3 to 1e3 is the geometric mean, 1. This check is only near, because
    // of exp and log rounding.
    EXPECT_NEAR(FromUnit(log, 0.5), 1.0, 1e-15);
    // One sixth of six decades is one decade above 1e-3, which is 1e-2.
    EXPECT_NEAR(FromUnit(log, 1.0 / 6.0), 1e-2, 1e-17);
}

TEST(Plans, LocalMovesOneFactorPerRunRelativelyOrAbsolutelyAtZero)
{
    // The base values 2, 0 and -5 cover a positive, a zero and a negative base.
    std::vector<Factor> f = {{"p", 0, 1, false, 2.0}, {"z", 0, 1, false, 0.0}, {"n", 0, 1, false, -5.0}};
    // The step is a relative 1e-3.
    const Plan plan = LocalPlan(f, 1e-3);
    // The first run is the base, followed by one run per factor: 1 + 3 = 4.
    ASSERT_EQ(plan.values.size(), 4u);
    EXPECT_EQ(plan.values[0], (std::vector<double>{2.0, 0.0, -5.0}));
    // A nonzero base moves by base * (1 + h): 2 becomes 2.002, and -5 becomes -5.005.
    EXPECT_EQ(plan.values[1], (std::vector<double>{2.0 * 1.001, 0.0, -5.0}));
    // A zero base cannot move relatively, so it moves by h itself.
    EXPECT_EQ(plan.values[2], (std::vector<double>{2.0, 1e-3, -5.0}));
    EXPECT_EQ(plan.values[3], (std::vector<double>{2.0, 0.0, -5.0 * 1.001}));
    EXPECT_EQ(plan.localSteps[1], 1e-3);
    // One note is written, and it names z, the factor that took the absolute step.
    ASSERT_EQ(plan.notes.size(), 1u);
    EXPECT_NE(plan.notes[0].find("z"), std::string::npos);
    // A step lost to rounding would divide by zero later.
    std::vector<Factor> big = {{"p", 0, 1, false, 1e300}};
    EXPECT_THROW(LocalPlan(big, 1e-20), PlanError);
    // A zero step and a negative step are refused as well.
    EXPECT_THROW(LocalPlan(f, 0.0), PlanError);
    EXPECT_THROW(LocalPlan(f, -1e-4), PlanError);
}

TEST(Plans, GridIsTheFullFactorial)
{
    // Three factors at three levels give 3^3 = 27 runs.
    std::vector<Factor> f = {{"x", 0, 1, false, 0}, {"y", 1, 100, true, 0}, {"z", -1, 1, false, 0}};
    const Plan plan = GridPlan(f, 3);
    ASSERT_EQ(plan.values.size(), 27u);
    // No two runs may coincide.
    std::set<std::vector<double>> distinct(plan.values.begin(), plan.values.end());
    EXPECT_EQ(distinct.size(), 27u);
    std::set<double> ys;
    for (const auto& r : plan.values) ys.insert(r[1]);
    // The log factor's levels are low, the log midpoint and high.
    EXPECT_EQ(ys, (std::set<double>{1.0, FromUnit(f[1], 0.5), 100.0}));
    // The log midpoint of 1 to 100 is 10.
    EXPECT_NEAR(FromUnit(f[1], 0.5), 10.0, 1e-13);
    // A single level cannot span a range and is refused.
    EXPECT_THROW(GridPlan(f, 1), PlanError);
    // Nine factors at 100 levels each would be 100^9 runs, which is refused.
    EXPECT_THROW(GridPlan(std::vector<Factor>(9, f[0]), 100), PlanError);  // 10^18 runs
}

TEST(Plans, LatinHypercubeHasOneSampleInEveryStratum)
{
    const auto f = Space();
    const int n = 50;
    // 50 runs with seed 11 over the four-factor space.
    const Plan plan = LhsPlan(f, n, 11);
    ASSERT_EQ(plan.values.size(), size_t(n));
    for (size_t i = 0; i < f.size(); ++i) {
        std::set<int> strata;
        for (const auto& r : plan.values) {
            // Every value must map back into [0, 1), give or take 1e-12.
            const double u = ToUnit(f[i], r[i]);
            ASSERT_GE(u, -1e-12);
            ASSERT_LT(u, 1.0 + 1e-12);
            // The stratum is floor(u * n). Below 0.5 a 1e-9 lift moves a value that rounding left
            // a hair under a stratum edge back into its stratum. The min keeps u just above 1 in
            // the top stratum.
            strata.insert(std::min(n - 1, static_cast<int>(std::floor(u * n + 1e-9 * (u < 0.5)))));
        }
        EXPECT_EQ(strata.size(), size_t(n)) << f[i].name;
    }
}

TEST(Plans, ASeedGivesTheSameBytesEverywhere)
{
    // Pinned text: the generator's raw words and exact transforms only, so
    // any machine and standard library must give exactly this.
    std::vector<Factor> f = {{"a", 2e-5, 8e-5, false, 0}, {"Cmax", 3e-4, 1.2e-3, true, 0}};
    // Three runs with seed 7 must give exactly these bytes. The header lists run and the factor
    // names, and run ids are padded to six digits.
    EXPECT_EQ(PlanCsv(LhsPlan(f, 3, 7)),
              "run,a,Cmax\n"
              "r000001,6.876818450157635e-05,0.00031015654939533133\n"
              "r000002,3.446930359795496e-05,0.0005391132962331831\n"
              "r000003,5.955979032585404e-05,0.0009523889177685093\n");
    // The same seed gives the same text, and a different seed different text.
    EXPECT_EQ(PlanCsv(LhsPlan(f, 40, 7)), PlanCsv(LhsPlan(f, 40, 7)));
    EXPECT_NE(PlanCsv(LhsPlan(f, 40, 7)), PlanCsv(LhsPlan(f, 40, 8)));
    // The MorrisPlan arguments are factors, trajectories, levels and seed. The same seed gives the
    // same text here too.
    EXPECT_EQ(PlanCsv(MorrisPlan(f, 6, 4, 3)), PlanCsv(MorrisPlan(f, 6, 4, 3)));
    EXPECT_NE(PlanCsv(MorrisPlan(f, 6, 4, 3)), PlanCsv(MorrisPlan(f, 6, 4, 4)));
}

TEST(Plans, MorrisTrajectoriesMoveEachFactorOnceByDelta)
{
    const auto f = Space();
    const size_t k = f.size();
    for (int p : {2, 4, 6, 8}) {
        // The jump is p / (2(p - 1)). For p = 4 that is 4/6 = 2/3, and for p = 2 it is 1, the
        // whole range.
        const double delta = p / (2.0 * (p - 1));
        // Twenty trajectories of k + 1 points each. morrisSteps holds k steps per trajectory.
        const Plan plan = MorrisPlan(f, 20, p, 17);
        ASSERT_EQ(plan.values.size(), 20 * (k + 1));
        ASSERT_EQ(plan.morrisSteps.size(), 20u);
        std::set<std::vector<int>> orders;
        for (size_t t = 0; t < 20; ++t) {
            std::set<int> moved;
            std::vector<int> order;
            for (size_t s = 0; s < k; ++s) {
                // a and b are consecutive points s and s + 1 of trajectory t.
                const auto& a = plan.values[t * (k + 1) + s];
                const auto& b = plan.values[t * (k + 1) + s + 1];
                const MorrisStep st = plan.morrisSteps[t][s];
                EXPECT_NEAR(std::fabs(st.delta), delta, 1e-15);
                for (size_t i = 0; i < k; ++i) {
                    // Every point on the grid of p levels.
                    const double u = ToUnit(f[i], b[i]) * (p - 1);
                    EXPECT_NEAR(u, std::round(u), 1e-9) << "p=" << p;
                    // Only the step's own factor changes, by its signed delta on the unit scale.
                    // Every other coordinate must stay bit-identical.
                    if (static_cast<int>(i) == st.factor)
                        EXPECT_NEAR(ToUnit(f[i], b[i]) - ToUnit(f[i], a[i]), st.delta, 1e-9);
                    else
                        EXPECT_EQ(a[i], b[i]);
                }
                moved.insert(st.factor);
                order.push_back(st.factor);
            }
            // Within one trajectory every factor moves exactly once.
            EXPECT_EQ(moved.size(), k);
            orders.insert(order);
        }
        // At least two of the 20 trajectories must step through the factors in different orders.
        EXPECT_GT(orders.size(), 1u) << "the factor order is not random";
    }
    // Odd p is refused, and so is a single trajectory.
    EXPECT_THROW(MorrisPlan(f, 10, 5, 1), PlanError);  // odd levels
    EXPECT_THROW(MorrisPlan(f, 1, 4, 1), PlanError);
}

// Optimised trajectories: r of the M a plain plan of M trajectories would
// have, in their order, spread out further than the plain plan's first r
// and than most r-subsets of the candidates.
TEST(Plans, MorrisCandidatesKeepTheTrajectoriesFurthestApart)
{
    const auto f = Space();
    // Ten candidates, four kept, four levels and seed 9.
    const size_t k = f.size(), m = 10, r = 4;
    const Plan all = MorrisPlan(f, int(m), 4, 9);
    // The fifth argument is the number of candidates. The candidates must be the same ten
    // trajectories as in all.
    const Plan best = MorrisPlan(f, int(r), 4, 9, int(m));
    ASSERT_EQ(best.values.size(), r * (k + 1));
    ASSERT_EQ(best.morrisSteps.size(), r);
    EXPECT_EQ(best.candidates, int(m));
    EXPECT_EQ(best.trajectories, int(r));
    // Which candidate each kept trajectory is.
    std::vector<size_t> chosen;
    for (size_t t = 0; t < r; ++t) {
        // Finds the candidate whose k + 1 rows match kept trajectory t. found stays at m if none
        // does.
        size_t found = m;
        for (size_t c = 0; c < m; ++c)
            if (std::equal(best.values.begin() + long(t * (k + 1)), best.values.begin() + long((t + 1) * (k + 1)),
                           all.values.begin() + long(c * (k + 1))))
                found = c;
        ASSERT_LT(found, m) << "trajectory " << t << " is no candidate";
        EXPECT_EQ(best.morrisSteps[t].size(), k);
        // The first step's factor must also match that candidate's.
        EXPECT_EQ(best.morrisSteps[t][0].factor, all.morrisSteps[found][0].factor);
        chosen.push_back(found);
    }
    // Kept trajectories keep candidate order and are all distinct.
    EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
    EXPECT_EQ(std::set<size_t>(chosen.begin(), chosen.end()).size(), r);
    // The spread: the sum of squared distances between pairs, a distance
    // the sum of the Euclidean distances of the two trajectories' points.
    auto distance = [&](size_t a, size_t b) {
        double d = 0;
        for (size_t i = 0; i <= k; ++i)
            for (size_t j = 0; j <= k; ++j) {
                double s = 0;
                for (size_t z = 0; z < k; ++z) {
                    const double x = ToUnit(f[z], all.values[a * (k + 1) + i][z]),
                                 y = ToUnit(f[z], all.values[b * (k + 1) + j][z]);
                    s += (x - y) * (x - y);
                }
                d += std::sqrt(s);
            }
        return d;
    };
    // A set's spread is the sum of squared distances over its pairs.
    auto spread = [&](const std::vector<size_t>& set) {
        double s = 0;
        for (size_t a = 0; a < set.size(); ++a)
            for (size_t b = a + 1; b < set.size(); ++b) s += std::pow(distance(set[a], set[b]), 2);
        return s;
    };
    const double kept = spread(chosen);
    // The kept set must beat the plain plan's first four trajectories.
    EXPECT_GT(kept, spread({0, 1, 2, 3}));
    size_t beaten = 0, subsets = 0;
    // The bitmask enumerates every four-of-ten subset, C(10, 4) = 210 of them.
    for (uint32_t mask = 0; mask < (1u << m); ++mask) {
        if (__builtin_popcount(mask) != int(r)) continue;
        std::vector<size_t> set;
        for (size_t c = 0; c < m; ++c)
            if (mask & (1u << c)) set.push_back(c);
        ++subsets;
        // The 1e-12 margin counts exact ties as beaten.
        beaten += spread(set) <= kept * (1 + 1e-12);
    }
    // At least 210 * 9 / 10 = 189 subsets must spread no further than the kept set.
    EXPECT_GE(beaten, subsets * 9 / 10) << "spread " << kept;
    // The same seed the same bytes; the design says how it was chosen.
    EXPECT_EQ(PlanCsv(best), PlanCsv(MorrisPlan(f, int(r), 4, 9, int(m))));
    const auto json = nlohmann::json::parse(PlanJson(best, "s.csv"));
    // The sidecar records the candidate count and lists the kept trajectories. A plain plan has no
    // candidates entry.
    EXPECT_EQ(json["design"]["candidates"], int(m));
    EXPECT_EQ(json["design"]["trajectories"].size(), r);
    EXPECT_FALSE(nlohmann::json::parse(PlanJson(all, "s.csv"))["design"].contains("candidates"));
    // As many candidates as trajectories is refused, and so is 100000.
    EXPECT_THROW(MorrisPlan(f, 4, 4, 9, 4), PlanError);
    EXPECT_THROW(MorrisPlan(f, 4, 4, 9, 100000), PlanError);
}

TEST(Plans, SobolBlocksTakeOneColumnFromB)
{
    const auto f = Space();
    const size_t k = f.size();
    // N = 64 blocks of k + 2 runs each: A, B, then one row per factor.
    const Plan plan = SobolPlan(f, 64);
    ASSERT_EQ(plan.values.size(), 64 * (k + 2));
    for (size_t j = 0; j < 64; ++j) {
        const auto& a = plan.values[j * (k + 2)];
        const auto& b = plan.values[j * (k + 2) + 1];
        EXPECT_NE(a, b);
        for (size_t i = 0; i < k; ++i) {
            // Row i of a block is A with column i taken from B.
            std::vector<double> expect = a;
            expect[i] = b[i];
            EXPECT_EQ(plan.values[j * (k + 2) + 2 + i], expect);
        }
    }
    // N = 64 is a power of two and gets no note. N = 100 gets one.
    EXPECT_TRUE(SobolPlan(f, 64).notes.empty());
    EXPECT_EQ(SobolPlan(f, 100).notes.size(), 1u);  // not a power of 2
}

TEST(Plans, SobolPointsAreBalancedNetsScrambledOrNot)
{
    // On [0, 1) the values are the points. With N = 2^8 every column of A and
    // of B has one point in each of the 256 strata, and the first two
    // dimensions (a (0, m, 2)-net) one point in every dyadic box of area
    // 1/256; the same for the first 2^m blocks of a larger plan.
    std::vector<Factor> f(3);
    // Unit ranges make each value equal to its raw point.
    for (size_t i = 0; i < 3; ++i) f[i] = {"x" + std::to_string(i), 0.0, 1.0, false, 0};
    const size_t k = 3;
    for (std::optional<uint32_t> seed :
         {std::optional<uint32_t>(), std::optional<uint32_t>(1u), std::optional<uint32_t>(4000000000u)})
        for (int n : {256, 300, 1024}) {
            const std::string what =
                (seed ? "seed " + std::to_string(*seed) : "unscrambled") + ", N " + std::to_string(n);
            const Plan plan = SobolPlan(f, n, false, seed);
            ASSERT_EQ(plan.values.size(), size_t(n) * (k + 2));
            for (int m : {4, 8}) {
                const size_t strata = size_t(1) << m;
                // The 2k columns span A's and B's rows. col / k picks A (0) or B (1), and col % k
                // picks the factor; col 4 is B's column 1.
                for (size_t col = 0; col < 2 * k; ++col) {
                    std::set<uint64_t> seen;
                    for (size_t j = 0; j < strata; ++j) {
                        const double u = plan.values[j * (k + 2) + col / k][col % k];
                        ASSERT_GE(u, 0.0);
                        ASSERT_LT(u, 1.0);
                        // The stratum is floor(u * 2^m). 2^m distinct strata means one point per
                        // stratum.
                        seen.insert(static_cast<uint64_t>(u * static_cast<double>(strata)));
                    }
                    EXPECT_EQ(seen.size(), strata) << what << ", column " << col << ", 2^" << m;
                }
                // Every split of 2^m into 2^a by 2^(m - a) boxes must hold one point per box.
                for (int a = 0; a <= m; ++a) {
                    std::set<std::pair<uint64_t, uint64_t>> boxes;
                    for (size_t j = 0; j < strata; ++j) {
                        const auto& x = plan.values[j * (k + 2)];
                        // ldexp(x, a) is x * 2^a, and the cast floors it to a box index.
                        boxes.insert({static_cast<uint64_t>(std::ldexp(x[0], a)),
                                      static_cast<uint64_t>(std::ldexp(x[1], m - a))});
                    }
                    EXPECT_EQ(boxes.size(), strata) << what << ", boxes 2^" << a << " x 2^" << m - a;
                }
            }
            // A and B must differ in every block.
            for (int j = 0; j < n; ++j) EXPECT_NE(plan.values[j * (k + 2)], plan.values[j * (k + 2) + 1]) << what;
        }
}

TEST(Plans, SobolSeedsGiveReplicatesAndTheSameSeedTheSameBytes)
{
    const auto f = Space();
    // The third argument adds BA runs, as the group test's blocks of 2 * 3 + 2 show. The fourth is
    // the scrambling seed.
    EXPECT_EQ(PlanCsv(SobolPlan(f, 64, true, 7u)), PlanCsv(SobolPlan(f, 64, true, 7u)));
    EXPECT_EQ(PlanJson(SobolPlan(f, 64, true, 7u), "s.csv"), PlanJson(SobolPlan(f, 64, true, 7u), "s.csv"));
    EXPECT_NE(PlanCsv(SobolPlan(f, 64, false, 7u)), PlanCsv(SobolPlan(f, 64, false, 8u)));
    // Seed 0 still scrambles, so it differs from the unscrambled plan.
    EXPECT_NE(PlanCsv(SobolPlan(f, 64, false, 0u)), PlanCsv(SobolPlan(f, 64)));
    // A scrambled plan of N points is the start of one of 2N points.
    const Plan small = SobolPlan(f, 16, false, 3u), large = SobolPlan(f, 32, false, 3u);
    EXPECT_TRUE(std::equal(small.values.begin(), small.values.end(), large.values.begin()));
    // No two replicates share a point.
    const Plan other = SobolPlan(f, 16, false, 4u);
    // The step of k + 2 visits only the A row of each block. Every one of its entries must differ
    // between seeds 3 and 4.
    for (size_t r = 0; r < small.values.size(); r += f.size() + 2)
        for (size_t i = 0; i < f.size(); ++i) EXPECT_NE(small.values[r][i], other.values[r][i]);
    // Pinned bytes: integer arithmetic on the generator's words only, so any
    // machine and compiler must give exactly these.
    const std::vector<Factor> g = {{"a", 0.0, 1.0, false, 0}, {"b", 0.0, 1.0, false, 0}};
    // Rows 1 to 4 are A, B, AB for a and AB for b. AB for a takes a from B and b from A.
    EXPECT_EQ(PlanCsv(SobolPlan(g, 2, false, 7u)),
              "run,a,b\n"
              "r000001,0.13975053568464146,0.28773385904402327\n"
              "r000002,0.9226813821608574,0.7160553037482614\n"
              "r000003,0.9226813821608574,0.28773385904402327\n"
              "r000004,0.13975053568464146,0.7160553037482614\n"
              "r000005,0.7469417321672066,0.9429349082960576\n"
              "r000006,0.37744939417432066,0.2885488647688671\n"
              "r000007,0.37744939417432066,0.9429349082960576\n"
              "r000008,0.7469417321672066,0.2885488647688671\n");
    // Unscrambled, N = 2 starts at point 2 as before; A = (3/4, 1/4), B = (1/4, 1/4).
    EXPECT_EQ(PlanCsv(SobolPlan(g, 2)),
              "run,a,b\nr000001,0.75,0.25\nr000002,0.25,0.25\nr000003,0.25,0.25\n"
              "r000004,0.75,0.25\nr000005,0.25,0.75\nr000006,0.75,0.75\n"
              "r000007,0.75,0.75\nr000008,0.25,0.75\n");
    // A scrambled plan's sidecar records its seed and a scramble description that mentions Owen.
    const auto json = nlohmann::json::parse(PlanJson(SobolPlan(f, 64, false, 7u), "s.csv"));
    EXPECT_EQ(json["seed"], 7);
    EXPECT_NE(json["design"]["scramble"].get<std::string>().find("Owen"), std::string::npos);
    // An unscrambled sidecar has a null seed and the scramble "none".
    const auto plain = nlohmann::json::parse(PlanJson(SobolPlan(f, 64), "s.csv"));
    EXPECT_TRUE(plain["seed"].is_null());
    EXPECT_EQ(plain["design"]["scramble"], "none");
}

TEST(Plans, SobolGroupsMoveTheirColumnsTogether)
{
    // a and c share group g, while b and d are left ungrouped.
    const auto f = ParseSpace("name,low,high,group\na,0,1,g\nb,0,1\nc,0,1,g\nd,0,1\n", "t");
    // With BA runs on, each block holds A, B, three AB rows and three BA rows: 2 * 3 + 2 = 8.
    const Plan plan = SobolPlan(f, 8, true);
    // Units: g = {a, c}, b, d: blocks of 2 * 3 + 2.
    ASSERT_EQ(plan.values.size(), 8u * 8u);
    // Units are ordered g, b, d, and g's members are factors 0 and 2.
    const std::vector<std::vector<size_t>> members = {{0, 2}, {1}, {3}};
    for (size_t j = 0; j < 8; ++j) {
        const auto& a = plan.values[j * 8];
        const auto& b = plan.values[j * 8 + 1];
        for (size_t g = 0; g < 3; ++g) {
            // AB takes every member's column from B, and BA is the mirror, taking them from A into
            // B.
            std::vector<double> ab = a, ba = b;
            for (size_t i : members[g]) {
                ab[i] = b[i];
                ba[i] = a[i];
            }
            EXPECT_EQ(plan.values[j * 8 + 2 + g], ab) << "block " << j << " group " << g;
            EXPECT_EQ(plan.values[j * 8 + 5 + g], ba) << "block " << j << " group " << g;
        }
    }
    const auto json = nlohmann::json::parse(PlanJson(plan, "s.csv"));
    // block_order names rows by kind and unit, with AB rows at positions 2 to 4 and BA rows at 5
    // to 7.
    EXPECT_EQ(json["design"]["block_size"], 8);
    EXPECT_EQ(json["design"]["groups"][0]["name"], "g");
    EXPECT_EQ(json["design"]["groups"][0]["factors"], nlohmann::json::array({"a", "c"}));
    EXPECT_EQ(json["design"]["block_order"][2], "AB:g");
    EXPECT_EQ(json["design"]["block_order"][5], "BA:g");
    // A space entry carries a group only when one was given.
    EXPECT_EQ(json["space"][0]["group"], "g");
    EXPECT_FALSE(json["space"][1].contains("group"));
    // Without a group column nothing changes.
    EXPECT_FALSE(nlohmann::json::parse(PlanJson(SobolPlan(Space(), 8), "s.csv"))["design"].contains("groups"));
}

// The radial plan is the default one without its B runs: the same points,
// plain or scrambled, alone or in groups, and a sidecar that says so.
TEST(Plans, SobolRadialIsTheDefaultWithoutItsBRuns)
{
    // a and c form group g and b stands alone, so there are two units.
    const auto grouped = ParseSpace("name,low,high,group\na,0,1,g\nb,0,1\nc,0,1,g\n", "t");
    struct Case {
        std::vector<Factor> factors;
        size_t units;
        std::optional<uint32_t> seed;
    };
    // Three cases: plain ungrouped (4 units), scrambled with seed 7, and grouped (2 units).
    for (const Case& cs : {Case{Space(), 4, std::nullopt}, Case{Space(), 4, 7u}, Case{grouped, 2, std::nullopt}}) {
        const Plan full = SobolPlan(cs.factors, 16, false, cs.seed);
        const Plan radial = SobolPlan(cs.factors, 16, false, cs.seed, true);
        // A radial block drops its B row, leaving units + 1 runs.
        ASSERT_EQ(radial.values.size(), 16 * (cs.units + 1));
        std::vector<std::vector<double>> withoutB;
        for (size_t r = 0; r < full.values.size(); ++r)
            if (r % (cs.units + 2) != 1) withoutB.push_back(full.values[r]);
        EXPECT_EQ(radial.values, withoutB) << cs.units << (cs.seed ? " scrambled" : "");
        const auto json = nlohmann::json::parse(PlanJson(radial, "s.csv"));
        EXPECT_EQ(json["design"]["kind"], "radial");
        EXPECT_EQ(json["design"]["block_size"], cs.units + 1);
        EXPECT_EQ(json["design"]["block_order"][0], "A");
        // Entry 1 names the first unit: group g when grouped, otherwise factor a.
        EXPECT_EQ(json["design"]["block_order"][1], cs.units == 2 ? "AB:g" : "AB:a");
        EXPECT_EQ(json["design"]["block_order"].size(), cs.units + 1);
        // runs counts the plan's rows.
        EXPECT_EQ(json["runs"], radial.values.size());
        EXPECT_EQ(json["seed"].is_null(), !cs.seed);
        // The default's sidecar names no kind, as earlier plans did not.
        EXPECT_FALSE(nlohmann::json::parse(PlanJson(full, "s.csv"))["design"].contains("kind"));
    }
    EXPECT_EQ(SobolPlan(Space(), 16, false, std::nullopt, true).notes.size(), 1u);  // total indices only
    // BA runs need B, so asking for radial with them is refused.
    EXPECT_THROW(SobolPlan(Space(), 16, true, std::nullopt, true), PlanError);
}

TEST(Plans, SobolColumnsAreNeverDegenerateAndTheLimitIsRefused)
{
    // A generator past its dimension table would give constant columns.
    const size_t k = 60;
    std::vector<Factor> f(k);
    for (size_t i = 0; i < k; ++i) f[i] = {"x" + std::to_string(i), 0.0, 1.0, false, 0};
    const Plan plan = SobolPlan(f, 32);
    for (size_t i = 0; i < k; ++i) {
        std::set<double> a, b;
        std::vector<double> ca, cb;
        for (size_t j = 0; j < 32; ++j) {
            ca.push_back(plan.values[j * (k + 2)][i]);
            cb.push_back(plan.values[j * (k + 2) + 1][i]);
        }
        // Each A and each B column must hold 32 distinct values, and A's column must differ from
        // B's.
        EXPECT_EQ(std::set<double>(ca.begin(), ca.end()).size(), 32u) << "column " << i;
        EXPECT_EQ(std::set<double>(cb.begin(), cb.end()).size(), 32u) << "column " << i;
        EXPECT_NE(ca, cb) << "column " << i;
    }
    // One factor more than the limit must be refused.
    std::vector<Factor> many(SobolMaxFactors() + 1, f[0]);
    try {
        SobolPlan(many, 2);
        FAIL() << "no refusal";
    } catch (const PlanError& e) {
        // The refusal's message must name the limit.
        EXPECT_NE(std::string(e.what()).find(std::to_string(SobolMaxFactors())), std::string::npos) << e.what();
    }
}

TEST(Plans, RunIdsAreZeroPaddedAndWidenPastAMillion)
{
    // The first argument is a zero-based index, so index 0 is r000001. The width is six digits or
    // the digit count of the total, whichever is greater: a total of 1000000 needs seven.
    EXPECT_EQ(RunId(0, 10), "r000001");
    EXPECT_EQ(RunId(999998, 999999), "r999999");
    EXPECT_EQ(RunId(0, 1000000), "r0000001");
    EXPECT_EQ(RunId(999999, 1000000), "r1000000");
}

TEST(Plans, NumbersReadBackExactly)
{
    // 200 runs with seed 3 over the four-factor space.
    const Plan plan = LhsPlan(Space(), 200, 3);
    const std::string csv = PlanCsv(plan);
    // Starts reading after the header line.
    size_t pos = csv.find('\n') + 1, row = 0;
    while (pos < csv.size()) {
        const size_t end = csv.find('\n', pos);
        std::string line = csv.substr(pos, end - pos);
        // Skips the run id cell before the factor cells.
        size_t c = line.find(',');
        for (size_t i = 0; i < plan.factors.size(); ++i) {
            const size_t next = line.find(',', c + 1);
            // Each printed value must parse back to the same double bit for bit.
            EXPECT_EQ(std::stod(line.substr(c + 1, next - c - 1)), plan.values[row][i]);
            c = next;
        }
        pos = end + 1;
        ++row;
    }
    // Exactly 200 data rows must have been read.
    EXPECT_EQ(row, 200u);
}
