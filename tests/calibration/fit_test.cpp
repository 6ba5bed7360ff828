// The estimator on functions with known answers: a decay whose parameters
// the data determine, and one whose two factors only the product of which
// the data can see.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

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
