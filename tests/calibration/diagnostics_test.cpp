// The convergence diagnostics against values computed independently from
// the paper's definitions (direct sums in exact arithmetic where it matters),
// on chains that a small integer generator makes identically in both: the
// figures must agree far below the 1e-6 that a check of summary.csv allows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "calibration/diagnostics.h"

namespace {

using calibration::Chains;

// AR(1) chains from a 64-bit LCG, optionally floored to 1/floorTo (ties).
Chains LcgChains(uint64_t seed, int m, int n, double phi, const std::vector<double>& offsets, double floorTo = 0)
{
    // One generator state runs through all the chains, so each chain continues the sequence rather
    // than repeating the one before.
    uint64_t s = seed;
    Chains out;
    for (int c = 0; c < m; ++c) {
        double x = 0.0;
        std::vector<double> chain;
        for (int t = 0; t < n; ++t) {
            // The multiply-add wraps modulo 2^64, which makes the chains identical on every
            // platform.
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 53 bits times 2^-53 give a uniform u in [0,1) that a double holds exactly. u
            // - 0.5 is then a zero-mean innovation.
            const double u = static_cast<double>(s >> 11) * 0x1p-53;
            // With phi 0.9 or 0.995 the draws are strongly autocorrelated; a negative phi makes
            // them alternate (antithetic).
            x = phi * x + (u - 0.5);
            // An offset shifts a whole chain, which pushes R-hat above 1.
            double v = x + offsets[static_cast<size_t>(c)];
            // With floorTo 10 the draws round down to multiples of 0.1, so 0.37 gives 0.3 and
            // -0.01 gives -0.1. This creates ties.
            if (floorTo > 0) v = std::floor(v * floorTo) / floorTo;
            chain.push_back(v);
        }
        out.push_back(chain);
    }
    return out;
}

struct Reference {
    const char* name;
    Chains chains;
    double rhat, essBulk, essTail, mcseMean, essMean;
};

TEST(Diagnostics, AgreeWithAnIndependentComputation)
{
    // In the anti case both ESS figures equal 200*log10(200) ≈ 460.206: 2 chains of 100 draws,
    // with tau at its floor of 1/log10(200).
    const Reference cases[] = {
        // mixing but short; one chain offset
        {"ar09", LcgChains(42, 4, 200, 0.9, {0, 0, 0.3, 0}), 1.0510242906832858, 68.30561655900908, 149.38861759510635,
         0.07635194759711302, 68.15394842193363},
        // many tied values: average ranks, quantile indicators at ties
        {"ties", LcgChains(7, 4, 200, 0.9, {0, 0, 0.3, 0}, 10), 1.0629313745536308, 67.9593587070085,
         157.11237081219144, 0.07507104748272031, 67.03421900286284},
        // odd length: the middle draw left out of the split
        {"odd", LcgChains(9, 3, 51, 0.5, {0, 0.1, 0}), 1.1311337193722202, 20.385612454815544, 96.10968676847617,
         0.0738911933775203, 19.012958889226933},
        // antithetic: tau floored at 1/log10(draws)
        {"anti", LcgChains(11, 2, 100, -0.7, {0, 0}), 0.9967564368544717, 460.2059991327962, 229.05831146587903,
         0.01609148455251752, 460.2059991327962},
        // chains stuck apart
        {"stuck", LcgChains(13, 3, 300, 0.995, {0, 2, -2}), 2.0661644013131455, 4.118681050092758, 27.623207951113354,
         1.4467513977136488, 3.529308711572278},
    };
    for (const Reference& r : cases) {
        SCOPED_TRACE(r.name);
        // The tolerance is relative: for a wanted 68.3 it is about 6.8e-9.
        const auto close = [](double got, double want) { EXPECT_NEAR(got, want, 1e-10 * std::fabs(want)); };
        close(calibration::SplitRhat(r.chains).value, r.rhat);
        close(calibration::EssBulk(r.chains).value, r.essBulk);
        close(calibration::EssTail(r.chains).value, r.essTail);
        close(calibration::McseMean(r.chains).value, r.mcseMean);
        close(calibration::EssMean(r.chains).value, r.essMean);
    }
}

TEST(Diagnostics, UnusableChainsGiveNaNWithAReason)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        Chains chains;
        bool rhatNaN, essNaN;
        const char* reason;
    } cases[] = {
        {"none", {}, true, true, "no chains"},
        {"one draw", {{1.0}, {2.0}}, true, true, "at least"},
        {"three draws", {{1, 2, 3}, {2, 3, 1}}, true, true, "at least"},
        {"five draws: R-hat only", {{1, 2, 3, 5, 4}, {2, 3, 1, 0, 7}}, false, true, "at least 6"},
        {"constant", {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}}, true, true, "constant"},
        {"not finite", {{1, 2, inf, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}, true, true, "not all finite"},
        {"ragged", {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}}, true, true, "different lengths"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calibration::ParameterSummary s;
        // Summarise must not throw on any of these chains. It gives NaN figures and a reason
        // instead. With five draws R-hat is still computed, but the ESS figures need at least six.
        ASSERT_NO_THROW(s = calibration::Summarise("a", c.chains));
        EXPECT_EQ(std::isnan(s.rhat), c.rhatNaN);
        EXPECT_EQ(std::isnan(s.essBulk), c.essNaN);
        EXPECT_EQ(std::isnan(s.essTail), c.essNaN);
        EXPECT_EQ(std::isnan(s.mcseMean), c.essNaN);
        EXPECT_NE(s.reason.find(c.reason), std::string::npos) << s.reason;
        // Any NaN figure makes the verdict "not converged" and names the parameter.
        EXPECT_EQ(calibration::Verdict({s}).rfind("not converged: a has ", 0), 0u) << calibration::Verdict({s});
    }
}

TEST(Diagnostics, QuantilesInterpolateBetweenOrderStatistics)
{
    // Linear interpolation at position (n-1)p in the sorted values {1,2,3,4}. For p = 0.5 the
    // position is 1.5, giving 2.5. For p = 0.25 it is 0.75, giving 1 + 0.75 = 1.75.
    EXPECT_DOUBLE_EQ(calibration::Quantile({4, 1, 3, 2}, 0.5), 2.5);
    EXPECT_DOUBLE_EQ(calibration::Quantile({4, 1, 3, 2}, 0.25), 1.75);
    // p = 1 must return the largest value exactly, not a rounded one.
    EXPECT_EQ(calibration::Quantile({4, 1, 3, 2}, 1.0), 4.0);
    // Position 0.6 lies between two equal values of 0.1. The result must equal 0.1 bit for bit,
    // with no rounding.
    EXPECT_EQ(calibration::Quantile({0.1, 0.1, 0.3}, 0.3), 0.1);  // ties: exactly the tied value
    EXPECT_TRUE(std::isnan(calibration::Quantile({}, 0.5)));
}

TEST(Diagnostics, VerdictNamesEachFailingParameterAndItsFigures)
{
    calibration::ParameterSummary good{"a", 0, 1, 0, 0, 0, 0, 0, 1.002, 1500, 900, 0.01, ""};
    calibration::ParameterSummary slow = good, apart = good;
    slow.name = "b";
    slow.essTail = 250;
    apart.name = "c";
    apart.rhat = 1.3456;
    apart.essBulk = 12;
    // Converged means R-hat below 1.01 and every ESS above 400, checked for each parameter.
    EXPECT_EQ(calibration::Verdict({good}), "converged: R-hat below 1.01 and ESS above 400 for every parameter");
    EXPECT_TRUE(calibration::Converged({good}));
    // Failing parameters are listed in the order given and joined by "; ". One parameter's
    // failures are joined by "and". R-hat 1.3456 is printed as 1.346.
    EXPECT_EQ(calibration::Verdict({good, slow, apart}),
              "not converged: b has tail ESS 250 (not above 400); c has R-hat 1.346 (not below 1.01) and bulk ESS "
              "12 (not above 400)");
    EXPECT_FALSE(calibration::Converged({good, slow}));
    // An empty list of parameters never counts as converged.
    EXPECT_FALSE(calibration::Converged({}));
}

}  // namespace
