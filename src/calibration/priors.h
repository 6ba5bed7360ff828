// Priors from a factor space, the file `dezarun plan` reads: one file
// describes both a sensitivity plan and a prior. Log-densities go through
// the portable log, so the log-posterior, and with it every accept/reject
// decision, has the same bits on every machine.
#pragma once

#include <string>
#include <vector>

#include "analysis/sampling.h"
#include "calibration/mcmc.h"

namespace calibration {

// One factor's log-density at x (normalised); -inf outside its range.
double FactorLogDensity(const analysis::Factor& factor, double x);

class Prior {
public:
    explicit Prior(std::vector<analysis::Factor> factors);
    // Reads the space file (analysis::ReadSpace: raises analysis::PlanError).
    static Prior FromSpaceFile(const std::string& path);

    size_t Dimension() const { return factors_.size(); }
    const std::vector<analysis::Factor>& Factors() const { return factors_; }
    std::vector<std::string> Names() const;
    // "uniform(0, 2)", "loguniform(0.01, 100)": for the outputs.
    std::string Describe(size_t i) const;

    // Sum of the factors' log-densities; -inf outside the support or for a
    // vector of the wrong length.
    double LogDensity(const std::vector<double>& x) const;
    // Independent draws, each factor by its inverse distribution function
    // (analysis::FromUnit) of a uniform on (0, 1).
    std::vector<double> Draw(RandomStream& random) const;
    // Starting points for a sampler: every population from the prior.
    StartDraw Starts() const;

private:
    std::vector<analysis::Factor> factors_;
};

// The log-posterior: the prior's log-density plus the log-likelihood, which
// is not called outside the prior's support (no model run for a proposal
// the prior refuses). Without a likelihood the posterior is the prior.
LogDensity Posterior(const Prior& prior, LogDensity logLikelihood = {});

}  // namespace calibration
