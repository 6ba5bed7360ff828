#include "calibration/priors.h"

#include <cmath>
#include <limits>

#include "analysis/portable.h"

namespace calibration {

double FactorLogDensity(const analysis::Factor& f, double x)
{
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    if (!(x >= f.low && x <= f.high)) return kNegInf;  // NaN too
    if (f.loguniform) {
        const double width = analysis::PortableLog(f.high) - analysis::PortableLog(f.low);
        return -analysis::PortableLog(x) - analysis::PortableLog(width);
    }
    return -analysis::PortableLog(f.high - f.low);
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
    return std::string(f.loguniform ? "loguniform(" : "uniform(") + analysis::Shortest(f.low) + ", " +
           analysis::Shortest(f.high) + ")";
}

double Prior::LogDensity(const std::vector<double>& x) const
{
    if (x.size() != factors_.size()) return -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (size_t i = 0; i < factors_.size(); ++i) sum += FactorLogDensity(factors_[i], x[i]);
    return sum;
}

std::vector<double> Prior::Draw(RandomStream& random) const
{
    std::vector<double> x;
    for (const analysis::Factor& f : factors_) x.push_back(analysis::FromUnit(f, random.OpenUniform()));
    return x;
}

StartDraw Prior::Starts() const
{
    return [prior = *this](int, RandomStream& random) { return prior.Draw(random); };
}

LogDensity Posterior(const Prior& prior, LogDensity logLikelihood)
{
    return [prior, logLikelihood = std::move(logLikelihood)](const std::vector<double>& x) {
        const double logPrior = prior.LogDensity(x);
        if (logPrior == -std::numeric_limits<double>::infinity() || !logLikelihood) return logPrior;
        return logPrior + logLikelihood(x);
    };
}

}  // namespace calibration
