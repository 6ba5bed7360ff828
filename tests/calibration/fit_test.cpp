// The estimator on functions with known answers: a decay whose parameters
// the data determine, and one whose two factors only the product of which
// the data can see.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "analysis/estimators.h"
#include "calibration/fit.h"

namespace {

using calibration::Evaluation;
using calibration::FreeParameter;

// Observations of A exp(-k t) at 30 times with noise of known sd.
struct Decay {
    std::vector<double> t, y;
    double sd;
    Decay(double A, double k, double noiseSd, unsigned seed) : sd(noiseSd)
    {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> noise(0.0, sd);
        for (int i = 1; i <= 30; ++i) {
            t.push_back(0.2 * i);
            y.push_back(A * std::exp(-k * t.back()) + noise(rng));
        }
    }
    // Residuals weighted by `weight` (1 / sd, or 1 when sd is "not given").
    calibration::Evaluator Model(double weight) const
    {
        return [this, weight](const std::vector<double>& v) {
            Evaluation e;
            e.ok = true;
            for (size_t i = 0; i < t.size(); ++i)
                e.residuals.push_back((v[0] * std::exp(-v[1] * t[i]) - y[i]) * weight);
            return e;
        };
    }
};

TEST(Fit, TwinExperimentRecoversParametersWithinIntervalsOfTheRightWidth)
{
    const double A = 5.0, k = 0.7, sd = 0.05;
    int covered = 0, trials = 0;
    for (auto method : {calibration::Method::Bobyqa, calibration::Method::NelderMead}) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            const Decay data(A, k, sd, seed);
            const std::vector<FreeParameter> params = {{"A", 2.5, 0.0, 100.0, false}, {"k", 1.05, 1e-3, 10.0, true}};
            calibration::FitOptions options;
            options.method = method;
            // sd known: weights 1/sd; sd not given: weight 1, scaled by the residual variance.
            for (bool sdGiven : {true, false}) {
                const auto model = data.Model(sdGiven ? 1.0 / sd : 1.0);
                const auto fit = calibration::Minimise(params, {2.5, 1.05}, model, options);
                ASSERT_NEAR(fit.estimates[0], A, 0.2) << calibration::MethodName(method);
                ASSERT_NEAR(fit.estimates[1], k, 0.1);
                const auto u = calibration::EstimateUncertainty(params, fit.estimates, model, !sdGiven);
                ASSERT_TRUE(u.ok) << u.failure;
                EXPECT_EQ(u.observations, 30);
                for (int j = 0; j < 2; ++j) {
                    ++trials;
                    if (u.lower[j] <= (j ? k : A) && (j ? k : A) <= u.upper[j]) ++covered;
                    // The interval's width follows the noise: a standard
                    // error of this size for 30 points of sd 0.05.
                    EXPECT_GT(u.standardErrors[j], 0.002);
                    EXPECT_LT(u.standardErrors[j], 0.06);
                }
                if (!sdGiven) {
                    EXPECT_NEAR(u.residualVariance, sd * sd, 0.6 * sd * sd);
                }
                EXPECT_TRUE(u.warnings.empty()) << u.warnings[0];
            }
        }
    }
    // 95 % intervals: nearly all of 48 cover the truth.
    EXPECT_GE(covered, trials - 5) << covered << " of " << trials;
}

TEST(Fit, ParametersSeenOnlyAsAProductAreFlagged)
{
    const Decay data(6.0, 1.0, 0.05, 3);
    const calibration::Evaluator model = [&](const std::vector<double>& v) {
        Evaluation e;
        e.ok = true;
        for (size_t i = 0; i < data.t.size(); ++i)
            e.residuals.push_back((v[0] * v[1] * std::exp(-v[2] * data.t[i]) - data.y[i]) / data.sd);
        return e;
    };
    const std::vector<FreeParameter> params = {{"a", 2, 0.1, 10}, {"b", 2, 0.1, 10}, {"k", 1.5, 0.01, 10}};
    const auto fit = calibration::Minimise(params, {2, 2, 1.5}, model, {});
    EXPECT_NEAR(fit.estimates[0] * fit.estimates[1], 6.0, 0.3);
    const auto u = calibration::EstimateUncertainty(params, fit.estimates, model, false);
    ASSERT_TRUE(u.ok) << u.failure;
    ASSERT_FALSE(u.warnings.empty());
    EXPECT_NE(u.warnings[0].find("cannot tell apart a and b"), std::string::npos) << u.warnings[0];
}

// A singular J^T J once gave no standard error at all, and blamed every
// parameter paired with one without effect. Each case names what the data
// leave open, and the others keep the standard errors of the same data
// fitted without the lost direction (A exp(-k t), A and k free).
TEST(Fit, ASingularFitNamesWhatTheDataDoNotInformAndKeepsTheOthersErrors)
{
    const Decay data(6.0, 1.0, 0.05, 3);
    const auto reference = data.Model(1.0 / data.sd);
    const std::vector<FreeParameter> two = {{"A", 5, 0.1, 100}, {"k", 1.2, 0.01, 10}};
    const auto refFit = calibration::Minimise(two, {5, 1.2}, reference, {});
    const auto ref = calibration::EstimateUncertainty(two, refFit.estimates, reference, false);
    ASSERT_TRUE(ref.ok && ref.warnings.empty());
    const double A = refFit.estimates[0], k = refFit.estimates[1];
    const double NA = std::numeric_limits<double>::quiet_NaN();

    // The model a b exp(-k t); z enters nothing. A case frees some of them.
    const struct {
        const char* name;
        std::string free;  // letters of a, b, k, z
        std::vector<double> at;
        std::vector<double> se;  // expected; NaN: not informed
        std::vector<const char*> says, saysNot;
    } cases[] = {
        {"z has no effect",
         "akz",
         {A, k, 3.0},
         {ref.standardErrors[0], ref.standardErrors[1], NA},
         {"the data do not inform z (it has no effect", "Standard errors are given for the others"},
         {"cannot tell apart", "inform a", "inform k"}},
        {"a and b seen only as a product",
         "abk",
         {2.0, A / 2, k},
         {NA, NA, ref.standardErrors[1]},
         {"the data cannot tell apart a and b (collinearity index", "Standard errors are given for the others"},
         {"do not inform"}},
        {"both at once",
         "abkz",
         {2.0, A / 2, k, 3.0},
         {NA, NA, ref.standardErrors[1], NA},
         {"the data cannot tell apart a and b", "the data do not inform z"},
         {"inform k"}},
        {"nothing informed", "z", {3.0}, {NA}, {"do not inform z", "No standard errors can be given"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FreeParameter> params;
        for (char sym : c.free) params.push_back({std::string(1, sym), 1.0, 0.0, 100.0});
        const calibration::Evaluator model = [&](const std::vector<double>& v) {
            double a = 1, b = 1, rate = k;
            for (size_t i = 0; i < c.free.size(); ++i) {
                if (c.free[i] == 'a') a = v[i];
                if (c.free[i] == 'b') b = v[i];
                if (c.free[i] == 'k') rate = v[i];
            }
            if (c.free.find('a') == std::string::npos) a = A;
            return reference({a * b, rate});
        };
        const auto u = calibration::EstimateUncertainty(params, c.at, model, false);
        ASSERT_TRUE(u.ok) << u.failure;
        ASSERT_FALSE(u.warnings.empty());
        for (const char* s : c.says) EXPECT_NE(u.warnings[0].find(s), std::string::npos) << u.warnings[0];
        for (const char* s : c.saysNot) EXPECT_EQ(u.warnings[0].find(s), std::string::npos) << u.warnings[0];
        for (size_t j = 0; j < params.size(); ++j) {
            SCOPED_TRACE(params[j].symbol);
            EXPECT_EQ(u.informed[j], !std::isnan(c.se[j]));
            if (std::isnan(c.se[j])) {
                EXPECT_TRUE(std::isnan(u.standardErrors[j]) && std::isnan(u.lower[j]));
            } else {
                EXPECT_NEAR(u.standardErrors[j], c.se[j], 1e-5 * c.se[j]);
                EXPECT_LT(u.lower[j], c.at[j]);
                EXPECT_GT(u.upper[j], c.at[j]);
            }
        }
    }
}

// J^T J was once judged singular by an LU of the unscaled matrix: a
// parameter on a scale a million times another's lost its pivot, and the
// fit gave no standard errors for data that inform every parameter well.
// A rescaled parameter's standard error is the reference's, rescaled.
TEST(Fit, ParametersOnScalesDecadesApartAreNotCalledSingular)
{
    const Decay data(6.0, 1.0, 0.05, 3);
    const auto reference = data.Model(1.0 / data.sd);
    const std::vector<FreeParameter> two = {{"A", 5, 0.1, 100}, {"k", 1.2, 0.01, 10}};
    const auto refFit = calibration::Minimise(two, {5, 1.2}, reference, {});
    const auto ref = calibration::EstimateUncertainty(two, refFit.estimates, reference, false);
    ASSERT_TRUE(ref.ok && ref.warnings.empty());
    const double inf = std::numeric_limits<double>::infinity();
    // The scale of A, of k: a parameter is the model's value times it.
    const std::pair<double, double> scales[] = {{1e6, 1.0}, {1.0, 1e-6}, {1e6, 1e-6}, {1e-6, 1e6}, {1e9, 1e-9}};
    for (const auto& scale : scales) {
        // Named copies: a lambda may not capture a structured binding before clang 16.
        const double sa = scale.first, sk = scale.second;
        SCOPED_TRACE(std::to_string(sa) + ", " + std::to_string(sk));
        const calibration::Evaluator model = [&](const std::vector<double>& v) {
            return reference({v[0] / sa, v[1] / sk});
        };
        const std::vector<FreeParameter> params = {{"a", 1, 0.0, inf}, {"b", 1, 0.0, inf}};
        const std::vector<double> at = {refFit.estimates[0] * sa, refFit.estimates[1] * sk};
        const auto u = calibration::EstimateUncertainty(params, at, model, false);
        ASSERT_TRUE(u.ok) << u.failure;
        EXPECT_TRUE(u.warnings.empty()) << u.warnings[0];
        ASSERT_TRUE(u.informed[0] && u.informed[1]);
        EXPECT_NEAR(u.standardErrors[0], ref.standardErrors[0] * sa, 1e-5 * ref.standardErrors[0] * sa);
        EXPECT_NEAR(u.standardErrors[1], ref.standardErrors[1] * sk, 1e-5 * ref.standardErrors[1] * sk);
        EXPECT_NEAR(u.correlation[0][1], ref.correlation[0][1], 1e-5);
    }
}

// An interval once passed its bound (a = 0 on its bound got [-4e-5, 4e-5]),
// and a log parameter's interval was symmetric on the linear scale.
TEST(Fit, IntervalsStayWithinTheBoundsAndAreSymmetricOnTheFittedScale)
{
    const Decay data(5.0, 0.7, 0.05, 4);
    const auto model = data.Model(1.0 / data.sd);
    const std::vector<FreeParameter> plain = {{"A", 5, 0, 100}, {"k", 0.7, 1e-3, 10}};
    const auto fit = calibration::Minimise(plain, {4, 0.9}, model, {});
    const auto ref = calibration::EstimateUncertainty(plain, fit.estimates, model, false);
    ASSERT_TRUE(ref.ok && ref.warnings.empty());
    const double A = fit.estimates[0], k = fit.estimates[1], seA = ref.standardErrors[0], seK = ref.standardErrors[1];

    // Bounds just inside the intervals: A's low one, k's high one.
    std::vector<FreeParameter> tight = {{"A", 5, A - seA, 100}, {"k", 0.7, 1e-3, k + seK}};
    auto u = calibration::EstimateUncertainty(tight, fit.estimates, model, false);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.lower[0], A - seA);
    EXPECT_EQ(u.upper[0], ref.upper[0]);
    EXPECT_EQ(u.lower[1], ref.lower[1]);
    EXPECT_EQ(u.upper[1], k + seK);
    EXPECT_EQ(u.standardErrors, ref.standardErrors);
    ASSERT_EQ(u.warnings.size(), 2u);
    EXPECT_EQ(u.warnings[0].rfind("A: the 95 % interval is clipped at the low bound", 0), 0u) << u.warnings[0];
    EXPECT_EQ(u.warnings[1].rfind("k: the 95 % interval is clipped at the high bound", 0), 0u) << u.warnings[1];

    // k fitted as its log: the same standard error (first order), an interval
    // symmetric around log k.
    std::vector<FreeParameter> logK = plain;
    logK[1].log = true;
    u = calibration::EstimateUncertainty(logK, fit.estimates, model, false);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.lower[0], ref.lower[0]);
    EXPECT_EQ(u.standardErrors[1], seK);
    EXPECT_NEAR(std::log(u.upper[1]) - std::log(k), std::log(k) - std::log(u.lower[1]), 1e-12);
    EXPECT_NEAR(std::log(u.upper[1] / k), (ref.upper[1] - k) / k, 1e-12);
}

// Profile intervals: on a model linear in its parameters they are the
// Jacobian intervals; where it is not, their ends are where the cost rises
// by the given amount (one free parameter, so the profile is the cost
// itself); a bound that comes first ends the interval there.
TEST(Fit, ProfileIntervalsEndWhereTheCostRisesOrAtABound)
{
    const Decay data(5.0, 0.7, 0.5, 5);  // noisy: the decay's interval is skewed
    const double w = 1.0 / data.sd;
    const calibration::Evaluator line = [&](const std::vector<double>& v) {
        Evaluation e;
        e.ok = true;
        for (size_t i = 0; i < data.t.size(); ++i) e.residuals.push_back((v[0] + v[1] * data.t[i] - data.y[i]) * w);
        return e;
    };
    double failsPast = std::numeric_limits<double>::infinity();  // the model's runs fail for a larger k
    const calibration::Evaluator decay = [&](const std::vector<double>& v) {
        if (v[0] > failsPast) return Evaluation{false, "overflow", {}};
        return data.Model(w)({5.0, v[0]});
    };
    const auto cost = [](const calibration::Evaluator& f, const std::vector<double>& v) {
        double c = 0;
        for (double r : f(v).residuals) c += r * r;
        return c;
    };
    calibration::FitOptions options;
    options.relTol = 1e-12;
    const struct {
        const char* name;
        calibration::Evaluator model;
        std::vector<FreeParameter> params;
        std::vector<double> start;
        bool failing = false;  // runs fail half a standard error above the estimate
    } cases[] = {
        {"linear", line, {{"a", 0, -100, 100}, {"b", 0, -100, 100}}, {4, -0.5}},
        {"decay, k alone", decay, {{"k", 0.7, 1e-3, 10}}, {0.5}},
        {"decay, k as its log", decay, {{"k", 0.7, 1e-3, 10, true}}, {0.5}},
        {"decay, k bounded near its estimate", decay, {{"k", 0.7, 0.65, 0.72}}, {0.7}},
        {"decay, runs failing above the estimate", decay, {{"k", 0.7, 1e-3, 10}}, {0.5}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failsPast = std::numeric_limits<double>::infinity();
        const auto fit = calibration::Minimise(c.params, c.start, c.model, options);
        const auto u = calibration::EstimateUncertainty(c.params, fit.estimates, c.model, false);
        ASSERT_TRUE(u.ok);
        const double rise = calibration::IntervalRise(u.observations, int(c.params.size()));
        for (size_t j = 0; j < c.params.size(); ++j) {
            if (c.failing) failsPast = fit.estimates[0] + 0.5 * u.standardErrors[0];
            const auto pr = calibration::ProfileLikelihood(c.params, fit.estimates, fit.cost, j, rise,
                                                           u.standardErrors[j], c.model, options);
            EXPECT_GT(pr.evals, 0);
            EXPECT_GE(pr.lowestCost, fit.cost * (1 - 1e-9));
            if (c.params.size() == 2) {
                EXPECT_NEAR(pr.lower, u.lower[j], 1e-5 * u.standardErrors[j]);
                EXPECT_NEAR(pr.upper, u.upper[j], 1e-5 * u.standardErrors[j]);
                continue;
            }
            EXPECT_FALSE(pr.lowerAtFailure);
            EXPECT_EQ(pr.upperAtFailure, c.failing);
            for (const auto& [end, atBound, atFailure, bound] :
                 {std::tuple{pr.lower, pr.lowerAtBound, pr.lowerAtFailure, c.params[0].low},
                  std::tuple{pr.upper, pr.upperAtBound, pr.upperAtFailure, c.params[0].high}}) {
                if (atBound) {
                    EXPECT_EQ(end, bound);
                    EXPECT_LT(cost(c.model, {end}), fit.cost + rise);
                } else if (atFailure) {
                    EXPECT_LE(end, failsPast);
                    EXPECT_GT(end, failsPast - 1e-5);
                    EXPECT_LT(cost(c.model, {end}), fit.cost + rise);
                } else {
                    EXPECT_NEAR(cost(c.model, {end}), fit.cost + rise, 1e-6 * rise);
                }
            }
            EXPECT_EQ(pr.lowerAtBound || pr.upperAtBound, c.params[0].high == 0.72);
            // Not the Jacobian's symmetric interval: the decay is not linear in k.
            if (!pr.lowerAtBound && !pr.upperAtBound && !c.failing) {
                EXPECT_GT(std::fabs((pr.upper - fit.estimates[0]) - (fit.estimates[0] - pr.lower)),
                          1e-3 * u.standardErrors[0]);
            }
        }
    }
}

TEST(Fit, FailedRunsCostMuchButNeverStopTheFit)
{
    const Decay data(5.0, 0.7, 0.05, 2);
    const auto good = data.Model(1.0 / data.sd);
    int failures = 0;
    const calibration::Evaluator model = [&](const std::vector<double>& v) {
        if (v[1] > 1.2) {  // a parameter set the model cannot run
            ++failures;
            Evaluation e;
            e.error = "Floating point overflow";
            return e;
        }
        return good(v);
    };
    const std::vector<FreeParameter> params = {{"A", 2.5, 0, 100}, {"k", 1.1, 1e-3, 10}};
    const auto fit = calibration::Minimise(params, {2.5, 1.1}, model, {});
    EXPECT_GT(failures, 0);
    EXPECT_EQ(fit.failedEvals, failures);
    EXPECT_EQ(fit.firstFailure, "Floating point overflow");
    EXPECT_NEAR(fit.estimates[1], 0.7, 0.1);
}

TEST(Fit, MultistartPointsFillTheirStrataAndRepeatWithTheSeed)
{
    const std::vector<FreeParameter> params = {{"x", 1, 0, 10}, {"r", 1e-3, 1e-6, 1, true}};
    const auto a = calibration::LatinHypercubeStarts(params, 8, 42);
    EXPECT_EQ(a, calibration::LatinHypercubeStarts(params, 8, 42));
    EXPECT_NE(a, calibration::LatinHypercubeStarts(params, 8, 43));
    std::vector<int> linear(8, 0), logs(8, 0);
    for (const auto& p : a) {
        ++linear[size_t(p[0] / 10 * 8)];
        ++logs[size_t((std::log10(p[1]) + 6) / 6 * 8)];
    }
    EXPECT_EQ(linear, std::vector<int>(8, 1));
    EXPECT_EQ(logs, std::vector<int>(8, 1));
}

TEST(Fit, CollinearityIndexOfKnownColumns)
{
    // Proportional columns: infinite; orthogonal: 1.
    Eigen::MatrixXd proportional(3, 2), orthogonal(3, 2);
    proportional << 1, 2, 2, 4, 3, 6;
    orthogonal << 1, 0, 0, 5, 0, 0;
    EXPECT_TRUE(std::isinf(analysis::CollinearityIndex(proportional)));
    EXPECT_DOUBLE_EQ(analysis::CollinearityIndex(orthogonal), 1.0);
}

}  // namespace
