/*
 * Computes the normalised log-density of each factor shape through the portable log, and sums
 * these into a prior over a parameter vector. Draws from the prior come from the factors' inverse
 * distribution functions applied to open uniforms taken from a RandomStream. Posterior wraps the
 * prior and an optional log-likelihood into the sampler's LogDensity: the prior is evaluated
 * first, and the likelihood is skipped when the prior gives -inf.
 */
#include "calibration/priors.h"

#include <cmath>
#include <limits>

#include "analysis/portable.h"

namespace calibration {

double FactorLogDensity(const analysis::Factor& f, double x)
{
    using analysis::PortableLog;
    using analysis::PortableNormalUpper;
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    constexpr double kLogSqrtTwoPi = 0.918938533204672741780329736406;
    // Every comparison with NaN is false, so a NaN x is also returned as -inf.
    if (!(x >= f.low && x <= f.high)) return kNegInf;  // NaN too
    switch (f.shape) {
        case analysis::Shape::Uniform:
            if (f.loguniform) {
                // The density is 1 / (x · (ln high - ln low)). For example, with bounds 0.01 and
                // 100 the width is ln 1e4 ≈ 9.21, so at x = 1 the log-density is about -2.22.
                const double width = PortableLog(f.high) - PortableLog(f.low);
                return -PortableLog(x) - PortableLog(width);
            }
            return -PortableLog(f.high - f.low);
        case analysis::Shape::Normal: {
            const double z = (x - f.mu) / f.sigma;
            // The constant is ln √(2π), the normal density's normalising term.
            return -0.5 * z * z - PortableLog(f.sigma) - kLogSqrtTwoPi;
        }
        case analysis::Shape::LogNormal: {
            if (!(x > 0.0)) return kNegInf;
            const double lx = PortableLog(x);
            const double z = (lx - f.mu) / f.sigma;
            // The -ln x term is the Jacobian of the log transform.
            return -0.5 * z * z - PortableLog(f.sigma) - lx - kLogSqrtTwoPi;
        }
        case analysis::Shape::TruncNormal: {
            // The mass within the bounds from the tails that keep their
            // digits, as the plans' draws take them.
            const double a = (f.low - f.mu) / f.sigma, b = (f.high - f.mu) / f.sigma;
            // When a >= 0 both bounds lie in the upper tail, so the mass is Q(a) - Q(b). Otherwise
            // the mirrored upper tails are used. For example, with mu 0, sigma 1 and bounds 5 to
            // 6, the mass is Q(5) - Q(6), which avoids subtracting two values near 1.
            const double mass = a >= 0.0 ? PortableNormalUpper(a) - PortableNormalUpper(b)
                                         : PortableNormalUpper(-b) - PortableNormalUpper(-a);
            const double z = (x - f.mu) / f.sigma;
            return -0.5 * z * z - PortableLog(f.sigma) - kLogSqrtTwoPi - PortableLog(mass);
        }
        case analysis::Shape::Triangular: {
            const double width = f.high - f.low;
            double density = 0.0;
            // The density is piecewise linear, rising from low to the mode and falling to high,
            // with a peak of 2 / width at the mode.
            if (x < f.mode)
                density = 2.0 * (x - f.low) / (width * (f.mode - f.low));
            else if (x > f.mode)
                density = 2.0 * (f.high - x) / (width * (f.high - f.mode));
            else
                density = 2.0 / width;
            return PortableLog(density);
        }
    }
    return kNegInf;
}

Prior::Prior(std::vector<analysis::Factor> factors) : factors_(std::move(factors)) {}

Prior Prior::FromSpaceFile(const std::string& path) { return Prior(analysis::ReadSpace(path)); }

std::vector<std::string> Prior::Names() const
{
    std::vector<std::string> names;
    for (const analysis::Factor& f : factors_) names.push_back(f.name);
    return names;
}

std::string Prior::Describe(size_t i) const
{
    const analysis::Factor& f = factors_.at(i);
    const auto text = [](double v) { return analysis::Shortest(v); };
    switch (f.shape) {
        case analysis::Shape::Normal:
        case analysis::Shape::LogNormal:
            return analysis::DistributionName(f) + "(" + text(f.mu) + ", " + text(f.sigma) + ")";
        case analysis::Shape::TruncNormal:
            return "truncnormal(" + text(f.mu) + ", " + text(f.sigma) + ", " + text(f.low) + ", " + text(f.high) + ")";
        case analysis::Shape::Triangular:
            return "triangular(" + text(f.low) + ", " + text(f.mode) + ", " + text(f.high) + ")";
        case analysis::Shape::Uniform: break;
    }
    return std::string(f.loguniform ? "loguniform(" : "uniform(") + text(f.low) + ", " + text(f.high) + ")";
}

double Prior::LogDensity(const std::vector<double>& x) const
{
    if (x.size() != factors_.size()) return -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    // Any factor outside its range makes the sum -inf.
    for (size_t i = 0; i < factors_.size(); ++i) sum += FactorLogDensity(factors_[i], x[i]);
    return sum;
}

std::vector<double> Prior::Draw(RandomStream& random) const
{
    std::vector<double> x;
    // Each factor consumes one uniform, in factor order, so the same stream state gives the same
    // vector. The open interval keeps 0 and 1 out of the inverse distribution function.
    for (const analysis::Factor& f : factors_) x.push_back(analysis::FromUnit(f, random.OpenUniform()));
    return x;
}

StartDraw Prior::Starts() const
{
    // The prior is copied into the closure, so the StartDraw does not depend on this object's
    // lifetime. Every population draws from the same prior.
    return [prior = *this](int, RandomStream& random) { return prior.Draw(random); };
}

LogDensity Posterior(const Prior& prior, LogDensity logLikelihood)
{
    return [prior, logLikelihood = std::move(logLikelihood)](const std::vector<double>& x) {
        const double logPrior = prior.LogDensity(x);
        // An empty likelihood makes the posterior the prior, and a -inf prior returns before any
        // model run.
        if (logPrior == -std::numeric_limits<double>::infinity() || !logLikelihood) return logPrior;
        return logPrior + logLikelihood(x);
    };
}

}  // namespace calibration
