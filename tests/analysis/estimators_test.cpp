// Estimators against known answers: functions whose indices are known in
// closed form, fed through the same plans the host writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "analysis/estimators.h"
#include "analysis/portable.h"
#include "analysis/sampling.h"

using namespace analysis;

namespace {

std::vector<Factor> Box(size_t k, double low, double high)
{
    std::vector<Factor> f(k);
    for (size_t i = 0; i < k; ++i) f[i] = {"x" + std::to_string(i + 1), low, high, false, 0.0};
    return f;
}

double Ishigami(const std::vector<double>& x)
{
    return std::sin(x[0]) + 7.0 * std::pow(std::sin(x[1]), 2) + 0.1 * std::pow(x[2], 4) * std::sin(x[0]);
}

std::vector<double> Outputs(const Plan& plan, double (*f)(const std::vector<double>&))
{
    std::vector<double> y;
    for (const auto& row : plan.values) y.push_back(f(row));
    return y;
}

const double GA[] = {0.0, 1.0, 4.5, 9.0, 99.0, 99.0};

double SobolG(const std::vector<double>& x)
{
    double g = 1.0;
    for (size_t i = 0; i < x.size(); ++i) g *= (std::fabs(4.0 * x[i] - 2.0) + GA[i]) / (1.0 + GA[i]);
    return g;
}

}  // namespace

TEST(Sobol, IshigamiMatchesItsKnownIndices)
{
    const double pi = std::numbers::pi;
    const Plan plan = SobolPlan(Box(3, -pi, pi), 1 << 14);
    const auto idx = SobolIndicesFromBlocks(3, Outputs(plan, Ishigami), {200, 7, 0.95});
    const double s1[] = {0.314, 0.442, 0.0}, st[] = {0.558, 0.442, 0.244};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(idx[i].s1, s1[i], 0.01) << "factor " << i + 1;
        EXPECT_NEAR(idx[i].st, st[i], 0.01) << "factor " << i + 1;
        EXPECT_LE(idx[i].s1Low, idx[i].s1);
        EXPECT_GE(idx[i].s1High, idx[i].s1);
        EXPECT_LE(idx[i].stLow, idx[i].st);
        EXPECT_GE(idx[i].stHigh, idx[i].st);
    }
}

// Total indices from a radial plan against their closed forms: Ishigami,
// and the g-function, whose ST_i = V_i prod_{j != i}(1 + V_j) / (prod(1 + V_j) - 1)
// with V_i = 1 / (3 (1 + a_i)^2). First order is not given.
TEST(Sobol, RadialTotalIndicesMatchTheirKnownValues)
{
    const double pi = std::numbers::pi;
    std::vector<double> gTotal;
    double product = 1.0;
    for (double a : GA) product *= 1.0 + 1.0 / (3.0 * (1.0 + a) * (1.0 + a));
    for (double a : GA) {
        const double v = 1.0 / (3.0 * (1.0 + a) * (1.0 + a));
        gTotal.push_back(v * product / (1.0 + v) / (product - 1.0));
    }
    struct Case {
        std::vector<Factor> space;
        double (*f)(const std::vector<double>&);
        std::vector<double> st;
    };
    for (const Case& cs :
         {Case{Box(3, -pi, pi), Ishigami, {0.558, 0.442, 0.244}}, Case{Box(6, 0, 1), SobolG, gTotal}}) {
        const size_t k = cs.space.size();
        const Plan plan = SobolPlan(cs.space, 1 << 14, false, 5u, true);
        ASSERT_EQ(plan.values.size(), size_t(1 << 14) * (k + 1));
        const auto idx = SobolRadialIndicesFromBlocks(k, Outputs(plan, cs.f), {200, 7, 0.95});
        ASSERT_EQ(idx.size(), k);
        for (size_t i = 0; i < k; ++i) {
            EXPECT_NEAR(idx[i].st, cs.st[i], 0.01) << "k " << k << " factor " << i + 1;
            EXPECT_LE(idx[i].stLow, idx[i].st);
            EXPECT_GE(idx[i].stHigh, idx[i].st);
            EXPECT_LT(idx[i].stHigh - idx[i].stLow, 0.05);
            EXPECT_TRUE(std::isnan(idx[i].s1) && std::isnan(idx[i].s1Low) && std::isnan(idx[i].s1High));
        }
        // A shift of the outputs moves nothing but rounding.
        std::vector<double> shifted = Outputs(plan, cs.f);
        for (double& v : shifted) v += 1e3;
        const auto moved = SobolRadialIndicesFromBlocks(k, shifted, {0, 0, 0.95});
        for (size_t i = 0; i < k; ++i) EXPECT_NEAR(moved[i].st, idx[i].st, 1e-9);
    }
    EXPECT_THROW(SobolRadialIndicesFromBlocks(3, std::vector<double>(10, 1.0), {}), std::invalid_argument);
}

TEST(Sobol, IshigamiSecondOrderIsTheX1X3Interaction)
{
    // ST1 = S1 + S13 and ST3 = S13: the only interaction is x1 with x3.
    const double pi = std::numbers::pi;
    const Plan plan = SobolPlan(Box(3, -pi, pi), 1 << 14, true);
    ASSERT_EQ(plan.values.size(), size_t(1 << 14) * 8);
    const std::vector<double> y = Outputs(plan, Ishigami);
    const auto first = SobolIndicesFromBlocks(3, y, {0, 0, 0.95}, true);
    EXPECT_NEAR(first[0].s1, 0.314, 0.01);
    EXPECT_NEAR(first[2].st, 0.244, 0.01);
    const auto pairs = SobolSecondOrderFromBlocks(3, y, {100, 3, 0.95});
    ASSERT_EQ(pairs.size(), 3u);
    const double expect[] = {0.0, 0.244, 0.0};  // (1,2), (1,3), (2,3)
    const size_t is[] = {0, 0, 1}, js[] = {1, 2, 2};
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(pairs[p].i, is[p]);
        EXPECT_EQ(pairs[p].j, js[p]);
        EXPECT_NEAR(pairs[p].s2, expect[p], 0.02) << is[p] + 1 << "," << js[p] + 1;
        EXPECT_LE(pairs[p].s2Low, pairs[p].s2High);
    }
    // Outputs of a plan without the BA runs are not whole blocks here.
    EXPECT_THROW(SobolSecondOrderFromBlocks(3, Outputs(SobolPlan(Box(3, -pi, pi), 63), Ishigami), {}),
                 std::invalid_argument);
}

TEST(Sobol, GFunctionMatchesTheClosedForm)
{
    const size_t k = 6;
    double vi[k], prod = 1.0;
    for (size_t i = 0; i < k; ++i) {
        vi[i] = 1.0 / (3.0 * (1.0 + GA[i]) * (1.0 + GA[i]));
        prod *= 1.0 + vi[i];
    }
    const double v = prod - 1.0;
    const Plan plan = SobolPlan(Box(k, 0.0, 1.0), 1 << 13);
    const auto idx = SobolIndicesFromBlocks(k, Outputs(plan, SobolG), {0, 0, 0.95});
    for (size_t i = 0; i < k; ++i) {
        EXPECT_NEAR(idx[i].s1, vi[i] / v, 0.01) << "factor " << i + 1;
        EXPECT_NEAR(idx[i].st, vi[i] * prod / (1.0 + vi[i]) / v, 0.01) << "factor " << i + 1;
    }
}

TEST(Sobol, AnAddedConstantMovesNeitherEstimatesNorIntervals)
{
    // A large mean against a small spread used to widen the intervals tenfold
    // and more; on centred outputs the constant drops out. Same resamples, so
    // everything must agree to the rounding of the shifted outputs.
    const double pi = std::numbers::pi;
    const Plan plan = SobolPlan(Box(3, -pi, pi), 256, true);
    const std::vector<double> y = Outputs(plan, Ishigami);
    const Bootstrap boot{300, 11, 0.95};
    const auto s = SobolIndicesFromBlocks(3, y, boot, true);
    const auto p = SobolSecondOrderFromBlocks(3, y, boot);
    for (double c : {1e3, 1e6, -4e7}) {
        std::vector<double> shifted = y;
        for (double& v : shifted) v += c;
        const double tol = 1e-15 * std::fabs(c) * 1e3;
        const auto t = SobolIndicesFromBlocks(3, shifted, boot, true);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(t[i].s1, s[i].s1, tol) << c;
            EXPECT_NEAR(t[i].s1Low, s[i].s1Low, tol) << c;
            EXPECT_NEAR(t[i].s1High, s[i].s1High, tol) << c;
            EXPECT_NEAR(t[i].stLow, s[i].stLow, tol) << c;
            EXPECT_NEAR(t[i].stHigh, s[i].stHigh, tol) << c;
        }
        const auto q = SobolSecondOrderFromBlocks(3, shifted, boot);
        for (size_t m = 0; m < 3; ++m) {
            EXPECT_NEAR(q[m].s2, p[m].s2, tol) << c;
            EXPECT_NEAR(q[m].s2Low, p[m].s2Low, tol) << c;
            EXPECT_NEAR(q[m].s2High, p[m].s2High, tol) << c;
        }
    }
    // And at N = 256 the intervals are narrow enough to tell the factors
    // apart: x3 has no first-order effect, x2 no interaction.
    EXPECT_LT(s[0].s1High - s[0].s1Low, 0.35);
    EXPECT_LT(s[1].s1High - s[1].s1Low, 0.35);
    EXPECT_LT(s[2].s1High - s[2].s1Low, 0.35);
    EXPECT_LT(p[0].s2High - p[0].s2Low, 0.4);  // (x1, x2): 0
    for (size_t i = 0; i < 3; ++i) {
        const double s1[] = {0.314, 0.442, 0.0};
        EXPECT_LE(s[i].s1Low, s1[i]) << i;
        EXPECT_GE(s[i].s1High, s1[i]) << i;
    }
}

TEST(Sobol, EveryNegativeEstimateIsNoted)
{
    EXPECT_EQ(NegativeEstimateNote({0.3, 0.5}, 64), "");
    EXPECT_EQ(NegativeEstimateNote({0.0, 0.0}, 64), "");
    for (double v : {-0.00019, -1e-300, -0.5})
        EXPECT_EQ(NegativeEstimateNote({v, 0.2}, 256), "negative estimate: N = 256 is too small to trust it") << v;
    EXPECT_NE(NegativeEstimateNote({0.1, -1e-17}, 8), "");
}

TEST(Sobol, ScrambledReplicatesScatterAroundTheKnownIndices)
{
    // Independent replicates: each one differs, their mean is near the truth
    // and their spread is of the order of the bootstrap intervals.
    const double pi = std::numbers::pi;
    const double s1[] = {0.314, 0.442, 0.0}, st[] = {0.558, 0.442, 0.244};
    double mean1[3] = {}, meanT[3] = {};
    std::set<double> seen;
    const int replicates = 8;
    for (uint32_t seed = 1; seed <= replicates; ++seed) {
        const Plan plan = SobolPlan(Box(3, -pi, pi), 1024, false, seed);
        const auto idx = SobolIndicesFromBlocks(3, Outputs(plan, Ishigami), {200, seed, 0.95});
        seen.insert(idx[0].s1);
        for (size_t i = 0; i < 3; ++i) {
            mean1[i] += idx[i].s1 / replicates;
            meanT[i] += idx[i].st / replicates;
            EXPECT_LT(idx[i].s1High - idx[i].s1Low, 0.2) << "seed " << seed;
        }
    }
    EXPECT_EQ(seen.size(), size_t(replicates));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(mean1[i], s1[i], 0.02) << "factor " << i + 1;
        EXPECT_NEAR(meanT[i], st[i], 0.02) << "factor " << i + 1;
    }
}

TEST(Sobol, GroupIndicesOfIshigami)
{
    // x1 and x3 as one group: its first order is S1 + S3 + S13 = 0.558 and, x2
    // having no interaction, so is its total; x2 alone keeps 0.442.
    const double pi = std::numbers::pi;
    std::vector<Factor> f = Box(3, -pi, pi);
    f[0].group = f[2].group = "g";
    const Plan plan = SobolPlan(f, 1 << 13, false, 5u);
    ASSERT_EQ(plan.groups.size(), 2u);
    const auto idx = SobolIndicesFromBlocks(2, Outputs(plan, Ishigami), {0, 0, 0.95});
    EXPECT_NEAR(idx[0].s1, 0.558, 0.01);
    EXPECT_NEAR(idx[0].st, 0.558, 0.01);
    EXPECT_NEAR(idx[1].s1, 0.442, 0.01);
    EXPECT_NEAR(idx[1].st, 0.442, 0.01);
}

TEST(Sobol, BootstrapIsReproducibleFromItsSeed)
{
    const Plan plan = SobolPlan(Box(3, -3.0, 3.0), 256);
    const std::vector<double> y = Outputs(plan, Ishigami);
    const auto a = SobolIndicesFromBlocks(3, y, {100, 42, 0.9});
    const auto b = SobolIndicesFromBlocks(3, y, {100, 42, 0.9});
    const auto c = SobolIndicesFromBlocks(3, y, {100, 43, 0.9});
    EXPECT_EQ(a[0].s1Low, b[0].s1Low);
    EXPECT_EQ(a[2].stHigh, b[2].stHigh);
    EXPECT_NE(a[0].s1Low, c[0].s1Low);
    EXPECT_EQ(a[0].s1, c[0].s1);  // the estimate itself does not resample
}

TEST(Sobol, RefusesOutputsThatAreNotWholeBlocks)
{
    EXPECT_THROW(SobolIndicesFromBlocks(3, std::vector<double>(11, 1.0), {}), std::invalid_argument);
}

TEST(Morris, LinearModelGivesCoefficientTimesRange)
{
    // Mixed signs and ranges so that a swapped factor or a lost sign shows.
    std::vector<Factor> f = {{"a", 0.0, 2.0}, {"b", -1.0, 4.0}, {"c", 10.0, 10.5}, {"d", 0.0, 1.0}};
    const double coef[] = {3.0, -2.0, 8.0, 0.0};
    const Plan plan = MorrisPlan(f, 12, 4, 5);
    std::vector<double> y;
    for (const auto& x : plan.values) y.push_back(coef[0] * x[0] + coef[1] * x[1] + coef[2] * x[2] + coef[3] * x[3]);
    const auto idx = MorrisIndices(4, plan.morrisSteps, y, {100, 1, 0.95});
    for (size_t i = 0; i < 4; ++i) {
        const double range = f[i].high - f[i].low;
        EXPECT_NEAR(idx[i].muStar, std::fabs(coef[i]) * range, 1e-9) << f[i].name;
        EXPECT_NEAR(idx[i].mu, coef[i] * range, 1e-9) << f[i].name;
        EXPECT_NEAR(idx[i].sigma, 0.0, 1e-9) << f[i].name;
        EXPECT_NEAR(idx[i].muStarLow, idx[i].muStar, 1e-9);
        EXPECT_NEAR(idx[i].muStarHigh, idx[i].muStar, 1e-9);
        EXPECT_EQ(idx[i].r, 12u);
    }
}

TEST(Morris, LoguniformFactorsStepOnTheLogScale)
{
    // y = c log x is linear on a loguniform factor's unit scale.
    std::vector<Factor> f = {{"u", 1e-3, 1e3, true}, {"v", 2.0, 8.0, true}};
    const Plan plan = MorrisPlan(f, 10, 4, 21);
    std::vector<double> y;
    for (const auto& x : plan.values) y.push_back(2.0 * std::log(x[0]) - 5.0 * std::log(x[1]));
    const auto idx = MorrisIndices(2, plan.morrisSteps, y, {0, 0, 0.95});
    EXPECT_NEAR(idx[0].muStar, 2.0 * std::log(1e6), 1e-9);
    EXPECT_NEAR(idx[1].muStar, 5.0 * std::log(4.0), 1e-9);
    EXPECT_NEAR(idx[1].mu, -5.0 * std::log(4.0), 1e-9);
}

TEST(Morris, InteractionShowsAsSpreadAndAnInterval)
{
    // y = x1 * x2: the effect of each depends on the other.
    const Plan plan = MorrisPlan(Box(2, 0.0, 1.0), 40, 4, 9);
    std::vector<double> y;
    for (const auto& x : plan.values) y.push_back(x[0] * x[1]);
    const auto idx = MorrisIndices(2, plan.morrisSteps, y, {500, 3, 0.95});
    for (const auto& m : idx) {
        EXPECT_GT(m.sigma, 0.05);
        EXPECT_LT(m.muStarLow, m.muStar);
        EXPECT_GT(m.muStarHigh, m.muStar);
        // x2 averages 1/3 + 1/6 over the start levels 0 and 1/3 and their steps.
        EXPECT_GT(m.muStar, 0.2);
        EXPECT_LT(m.muStar, 0.8);
    }
}

TEST(Local, LinearModelGivesExactRelativeSensitivities)
{
    // y(t) = sum c_i(t) p_i; S_i = c_i p_i / y.
    std::vector<Factor> f = {{"p", 0, 1, false, 2.5}, {"q", 0, 1, false, -0.4}, {"z", 0, 1, false, 0.0}};
    const Plan plan = LocalPlan(f, 1e-4);
    ASSERT_EQ(plan.values.size(), 4u);
    ASSERT_EQ(plan.notes.size(), 1u);  // z: base value 0
    for (double t : {0.0, 1.0, 7.5}) {
        const double c[] = {1.0 + t, 3.0 - t, 0.5};
        auto y = [&](const std::vector<double>& p) { return c[0] * p[0] + c[1] * p[1] + c[2] * p[2]; };
        const double y0 = y(plan.values[0]);
        for (size_t i = 0; i < 3; ++i) {
            const double yi = y(plan.values[i + 1]);
            const double rel = LocalSensitivity(y0, yi, f[i].base, plan.localSteps[i], {}, {});
            EXPECT_NEAR(rel, c[i] * f[i].base / y0, 1e-9) << f[i].name << " at " << t;
            const double raw =
                LocalSensitivity(y0, yi, f[i].base, plan.localSteps[i], {Scale::None, 1}, {Scale::None, 1});
            EXPECT_NEAR(raw, c[i], 1e-7 * std::max(1.0, std::fabs(c[i]))) << f[i].name << " at " << t;
        }
    }
}

TEST(Local, ScaleOptionsParseOrAreRefused)
{
    EXPECT_EQ(ParseScale("value").kind, Scale::Value);
    EXPECT_EQ(ParseScale("none").kind, Scale::None);
    EXPECT_EQ(ParseScale("2.5").number, 2.5);
    for (const char* bad : {"", "0", "abc", "1e999", "2x"}) EXPECT_THROW(ParseScale(bad), std::invalid_argument) << bad;
}

TEST(Local, SummariesOfAKnownVector)
{
    const LocalSummary s = Summarise({1.0, -2.0, 3.0, std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(s.n, 3u);
    EXPECT_DOUBLE_EQ(s.l1, 2.0);
    EXPECT_DOUBLE_EQ(s.l2, std::sqrt(14.0 / 3.0));
    EXPECT_DOUBLE_EQ(s.mean, 2.0 / 3.0);
    EXPECT_EQ(s.min, -2.0);
    EXPECT_EQ(s.max, 3.0);
}

TEST(Collinearity, KnownCases)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Eigen::MatrixXd s;
        double expected;
    };
    Eigen::MatrixXd proportional(4, 2), orthogonal(4, 2), sixty(2, 2), zero(3, 2), three(3, 3);
    proportional << 1, -3, 2, -6, 0.5, -1.5, 7, -21;
    orthogonal << 1, 0, 0, 5, 0, 0, 0, 0;
    // Unit columns at 60 degrees: eigenvalues 1 +- 1/2.
    sixty << 1, 0.5, 0, std::sqrt(0.75);
    zero << 1, 0, 2, 0, 3, 0;
    three << 1, 0, 1, 0, 1, 1, 0, 0, 0;  // third column = first + second
    const Case cases[] = {{"proportional", proportional, inf},
                          {"orthogonal", orthogonal, 1.0},
                          {"sixty degrees", sixty, 1.0 / std::sqrt(0.5)},
                          {"zero column", zero, inf},
                          {"sum of two others", three, inf}};
    for (const Case& c : cases) {
        const double g = CollinearityIndex(c.s);
        if (std::isinf(c.expected))
            EXPECT_TRUE(std::isinf(g)) << c.name << " gave " << g;
        else
            EXPECT_NEAR(g, c.expected, 1e-12) << c.name;
    }
}

namespace {

// Factor values of an LHS plan as a matrix, and outputs of f on its rows.
Eigen::MatrixXd Matrix(const Plan& plan)
{
    Eigen::MatrixXd x(plan.values.size(), plan.factors.size());
    for (size_t r = 0; r < plan.values.size(); ++r)
        for (size_t i = 0; i < plan.factors.size(); ++i) x(r, i) = plan.values[r][i];
    return x;
}

double Sd(const Eigen::VectorXd& v)
{
    return std::sqrt((v.array() - v.mean()).square().sum() / static_cast<double>(v.size() - 1));
}

// Partial correlation by its definition: the correlation of the residuals of
// x_i and of y after each is fitted on the other columns (with intercept).
Eigen::MatrixXd RankColumnsForTest(const Eigen::MatrixXd& x)
{
    Eigen::MatrixXd r(x.rows(), x.cols());
    for (Eigen::Index i = 0; i < x.cols(); ++i) r.col(i) = Ranks(x.col(i));
    return r;
}

double PartialByDefinition(const Eigen::MatrixXd& x, const Eigen::VectorXd& y, Eigen::Index i)
{
    Eigen::MatrixXd others(x.rows(), x.cols());
    others.col(0).setOnes();
    for (Eigen::Index c = 0, o = 1; c < x.cols(); ++c)
        if (c != i) others.col(o++) = x.col(c);
    auto residual = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
        return v - others * others.colPivHouseholderQr().solve(v);
    };
    const Eigen::VectorXd a = residual(x.col(i)), b = residual(y);
    return a.dot(b) / std::sqrt(a.squaredNorm() * b.squaredNorm());
}

}  // namespace

TEST(Regression, LinearModelGivesCoefficientsTimesSdOverSd)
{
    std::vector<Factor> f = {{"a", 0.0, 2.0}, {"b", -1.0, 4.0}, {"c", 10.0, 10.5}, {"d", 1e-5, 3e-5}};
    const double coef[] = {3.0, -2.0, 8.0, 5e4};
    const Plan plan = LhsPlan(f, 200, 5);
    const Eigen::MatrixXd x = Matrix(plan);
    const Eigen::VectorXd y = x * Eigen::Map<const Eigen::Vector4d>(coef) + Eigen::VectorXd::Constant(200, 7.0);
    const RegressionIndices r = Regression(x, y, {200, 1, 0.95});
    ASSERT_EQ(r.factors.size(), 4u);
    EXPECT_EQ(r.n, 200u);
    EXPECT_NEAR(r.r2, 1.0, 1e-12);
    for (size_t i = 0; i < 4; ++i) {
        const RegressionFactor& g = r.factors[i];
        EXPECT_NEAR(g.src.value, coef[i] * Sd(x.col(i)) / Sd(y), 1e-12) << f[i].name;
        EXPECT_NEAR(g.pcc.value, coef[i] > 0 ? 1.0 : -1.0, 1e-9) << f[i].name;
        EXPECT_LT(g.src.p, 1e-12) << f[i].name;
        EXPECT_LE(g.src.low, g.src.value) << f[i].name;
        EXPECT_GE(g.src.high, g.src.value) << f[i].name;
        EXPECT_LT(g.src.high - g.src.low, 0.2) << f[i].name;
        EXPECT_GT(g.prcc.value * coef[i], 0.0) << f[i].name;
    }
}

TEST(Regression, PartialCorrelationsAndPValuesOfANoisyModel)
{
    // y = 2 a - b + 0 c + noise: c's coefficient is 0, its p-value is not
    // small and its interval holds 0; PCC and PRCC agree with the definition.
    const Plan plan = LhsPlan(Box(3, 0.0, 1.0), 300, 8);
    const Eigen::MatrixXd x = Matrix(plan);
    Random noise(99);
    Eigen::VectorXd y(300);
    for (Eigen::Index j = 0; j < 300; ++j) y(j) = 2.0 * x(j, 0) - x(j, 1) + 0.6 * (noise.Uniform() - 0.5);
    const RegressionIndices r = Regression(x, y, {500, 4, 0.95});
    for (Eigen::Index i = 0; i < 3; ++i) {
        const RegressionFactor& g = r.factors[static_cast<size_t>(i)];
        EXPECT_NEAR(g.pcc.value, PartialByDefinition(x, y, i), 1e-12) << i;
        EXPECT_NEAR(g.prcc.value, PartialByDefinition(RankColumnsForTest(x), Ranks(y), i), 1e-12) << i;
        EXPECT_LE(g.pcc.low, g.pcc.value);
        EXPECT_GE(g.pcc.high, g.pcc.value);
        EXPECT_LE(g.prcc.low, g.prcc.value);
        EXPECT_GE(g.prcc.high, g.prcc.value);
        EXPECT_EQ(g.src.p, g.pcc.p);
        EXPECT_EQ(g.srrc.p, g.prcc.p);
    }
    EXPECT_LT(r.factors[0].src.p, 1e-30);
    EXPECT_LT(r.factors[1].src.p, 1e-30);
    EXPECT_GT(r.factors[2].src.p, 0.01);
    EXPECT_LT(r.factors[2].src.low, 0.0);
    EXPECT_GT(r.factors[2].src.high, 0.0);
    EXPECT_GT(r.r2, 0.9);
    EXPECT_LT(r.r2, 1.0);
}

TEST(Regression, RankIndicesIgnoreMonotoneTransforms)
{
    // exp of the output and cubes of the factors have the same ranks: SRRC and
    // PRCC are bit for bit the same; the linear indices are not.
    const Plan plan = LhsPlan(Box(3, -1.0, 1.0), 150, 3);
    const Eigen::MatrixXd x = Matrix(plan);
    Eigen::VectorXd y(150), ey(150);
    Eigen::MatrixXd x3 = x.array().cube();
    Random noise(5);
    for (Eigen::Index j = 0; j < 150; ++j) {
        y(j) = 3.0 * x(j, 0) + x(j, 1) - 0.5 * x(j, 2) + 0.3 * noise.Uniform();
        ey(j) = std::exp(3.0 * y(j));
    }
    const RegressionIndices a = Regression(x, y, {100, 2, 0.9}), b = Regression(x3, ey, {100, 2, 0.9});
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a.factors[i].prcc.value, b.factors[i].prcc.value) << i;
        EXPECT_EQ(a.factors[i].srrc.value, b.factors[i].srrc.value) << i;
        EXPECT_EQ(a.factors[i].prcc.low, b.factors[i].prcc.low) << i;
        EXPECT_EQ(a.factors[i].prcc.p, b.factors[i].prcc.p) << i;
        EXPECT_NE(a.factors[i].pcc.value, b.factors[i].pcc.value) << i;
    }
    EXPECT_EQ(a.r2Rank, b.r2Rank);
    EXPECT_GT(b.factors[0].prcc.value, b.factors[0].pcc.value);  // exp bends the linear fit
}

TEST(Regression, PValuesOfSmallCasesInClosedForm)
{
    // One factor: PCC is Pearson's r and t = r sqrt(df / (1 - r^2)); Student's
    // t with 1 degree of freedom is Cauchy's, with 2 it is 1 - |t|/sqrt(2+t^2).
    const double pi = std::numbers::pi;
    Eigen::MatrixXd x3(3, 1), x4(4, 1);
    x3 << 1, 2, 3;
    x4 << 1, 2, 3, 4;
    Eigen::VectorXd y3(3), y4(4);
    y3 << 1, 3, 2;
    y4 << 2, 1, 4, 3;
    const RegressionIndices a = Regression(x3, y3, {0, 0, 0.95}), b = Regression(x4, y4, {0, 0, 0.95});
    EXPECT_NEAR(a.factors[0].pcc.value, 0.5, 1e-15);
    const double ta = 0.5 * std::sqrt(1.0 / 0.75);
    EXPECT_NEAR(a.factors[0].pcc.p, 1.0 - 2.0 * std::atan(ta) / pi, 1e-14);
    EXPECT_NEAR(b.factors[0].pcc.value, 0.6, 1e-15);
    const double tb = 0.6 * std::sqrt(2.0 / 0.64);
    EXPECT_NEAR(b.factors[0].pcc.p, 1.0 - tb / std::sqrt(2.0 + tb * tb), 1e-14);
    EXPECT_NEAR(b.r2, 0.36, 1e-15);
    EXPECT_TRUE(std::isnan(a.factors[0].pcc.low));  // no resamples asked
}

TEST(Regression, RefusesWhatItCannotFit)
{
    Eigen::MatrixXd x(5, 2);
    x << 1, 2, 2, 1, 3, 5, 4, 3, 5, 4;
    Eigen::VectorXd y(5);
    y << 1, 2, 3, 4, 5;
    EXPECT_NO_THROW(Regression(x, y, {}));
    Eigen::MatrixXd constant = x, dependent = x, nan = x;
    constant.col(1).setConstant(2.0);
    dependent.col(1) = 3.0 * x.col(0) + Eigen::VectorXd::Constant(5, 1.0);
    nan(2, 0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(Regression(constant, y, {}), std::invalid_argument);
    EXPECT_THROW(Regression(dependent, y, {}), std::invalid_argument);
    EXPECT_THROW(Regression(nan, y, {}), std::invalid_argument);
    EXPECT_THROW(Regression(x.topRows(3), y.head(3), {}), std::invalid_argument);  // n < k + 2
    EXPECT_THROW(Regression(x, y.head(4), {}), std::invalid_argument);
    // An output that does not vary has no indices, but is no error.
    const RegressionIndices flat = Regression(x, Eigen::VectorXd::Constant(5, 2.0), {20, 1, 0.9});
    EXPECT_TRUE(std::isnan(flat.factors[0].src.value));
    EXPECT_TRUE(std::isnan(flat.r2));
    // Ties share their mean rank.
    Eigen::VectorXd v(5);
    v << 3, 1, 3, 2, 3;
    Eigen::VectorXd expect(5);
    expect << 4, 1, 4, 2, 4;
    EXPECT_EQ(Ranks(v), expect);
}

TEST(Envelope, QuantilesAndMomentsOfKnownValues)
{
    std::vector<double> v;
    for (int i = 101; i >= 1; --i) v.push_back(i);  // unsorted on purpose
    v.push_back(std::numeric_limits<double>::quiet_NaN());
    const EnvelopeRow e = Envelope(v);
    EXPECT_EQ(e.n, 101u);
    EXPECT_EQ(e.min, 1.0);
    EXPECT_EQ(e.q05, 6.0);
    EXPECT_EQ(e.q25, 26.0);
    EXPECT_EQ(e.q50, 51.0);
    EXPECT_EQ(e.q75, 76.0);
    EXPECT_EQ(e.q95, 96.0);
    EXPECT_EQ(e.max, 101.0);
    EXPECT_DOUBLE_EQ(e.mean, 51.0);
    EXPECT_NEAR(e.sd, std::sqrt(101.0 * 102.0 / 12.0), 1e-12);
    // Between order statistics the quantile interpolates.
    EXPECT_DOUBLE_EQ(Quantile({0.0, 10.0}, 0.25), 2.5);
    EXPECT_EQ(Envelope({}).n, 0u);
    EXPECT_TRUE(std::isnan(Envelope({}).q50));
}

TEST(Portable, ExpAndLogAgreeWithTheLibraryToAFewUlps)
{
    for (double x : {1e-300, 1e-7, 0.3, 0.7071, 1.0, 1.5, 2.0, 10.0, 12345.678, 1e200}) {
        const double l = PortableLog(x);
        EXPECT_NEAR(l, std::log(x), 4 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(l))) << x;
    }
    for (double x : {-700.0, -20.0, -1.0, -1e-9, 0.0, 0.5, 1.0, 3.3, 50.0, 700.0}) {
        const double e = PortableExp(x);
        EXPECT_NEAR(e, std::exp(x), 4 * std::numeric_limits<double>::epsilon() * std::exp(x)) << x;
    }
    EXPECT_EQ(PortableLog(1.0), 0.0);
    EXPECT_EQ(PortableExp(0.0), 1.0);
}

TEST(Portable, NormalTailsAndQuantileToAFewUlps)
{
    // Against erfc in long double with the argument scaled in long double
    // (a double x / sqrt(2) alone would cost up to x^2 ulps).
    for (double x = -9.0; x < 37.5; x += 0.0173) {
        const long double ref = 0.5L * std::erfc(static_cast<long double>(x) / std::sqrt(2.0L));
        const double q = PortableNormalUpper(x);
        EXPECT_NEAR(q, static_cast<double>(ref), 8 * std::numeric_limits<double>::epsilon() * static_cast<double>(ref))
            << x;
        if (x >= 0.0 && q > 1e-300) {  // below 0, q near 1 keeps too few digits of the tail
            const double z = PortableNormalUpperQuantile(q);
            EXPECT_NEAR(z, x, 1e-13 * std::max(1.0, std::fabs(x))) << x;
        }
    }
    EXPECT_EQ(PortableNormalUpperQuantile(0.5), 0.0);
    EXPECT_TRUE(std::isinf(PortableNormalUpperQuantile(0.0)));
    EXPECT_TRUE(std::isnan(PortableNormalUpperQuantile(1.5)));
}
