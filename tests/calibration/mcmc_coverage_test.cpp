// `dezarun mcmc` over many twin experiments: its credible intervals must hold
// the truth about as often as they claim, and its posterior sd must match the
// fit's Jacobian standard error where the problem is near-linear. One twin
// proves little; a likelihood off by a factor, a burn-in that leaks the
// start, or an sd read wrongly only shows as a rate over seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "apps/childprocess.h"
#include "files/fileio.h"
#include "files/outputtable.h"
#include "model/stypes.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Cells of a result CSV by row (first cell) and column name; "# " lines skipped.
std::map<std::string, std::map<std::string, std::string>> ReadTable(const std::string& path)
{
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream in(ReadFile(path));
    std::string line;
    std::vector<std::string> header;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) continue;
        std::vector<std::string> cells;
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, ',')) cells.push_back(cell);
        if (header.empty()) {
            header = cells;
            continue;
        }
        for (size_t i = 0; i < cells.size() && i < header.size(); ++i) rows[cells[0]][header[i]] = cells[i];
    }
    return rows;
}

class McmcCoverage : public testsupport::ModelTest {
protected:
    // Short and small so that twenty seeds take seconds each.
    static std::vector<std::string> Common(std::vector<std::string> args)
    {
        for (const char* a : {"--start", "0", "--stop", "6000", "--step", "60", "--output-step", "300"})
            args.push_back(a);
        return args;
    }

    // DOC1 and BC1 of the truth run at the 20 output times after the start.
    std::vector<std::tuple<double, std::string, double>> Truth()
    {
        const std::string out = dir.File("truth.out");
        const auto r =
            childprocess::Run(DEZARUN_PATH, Common({"--params", examples + "/deza.par", "--drivers",
                                                    examples + "/deza.drr", "--output", out, "--no-progress"}));
        EXPECT_EQ(r.status, 0) << r.err;
        TOutputTable table;
        table.SetColumnsFromModel();
        LoadOutputTable(table, out, 0.0);
        std::vector<std::tuple<double, std::string, double>> values;
        for (int row = 0; row < table.Rows(); ++row) {
            values.emplace_back(table.Value(row, 0), "DOC1",
                                table.Value(row, table.FindColumn("Dissolved Org Carbon @0")));
            values.emplace_back(table.Value(row, 0), "BC1", table.Value(row, table.FindColumn("Bacterial carbon @0")));
        }
        return values;
    }

    testsupport::TempDir dir;
    const std::string examples = testsupport::ExamplesDir();
};

TEST_F(McmcCoverage, CredibleIntervalsHoldTheTruthAtTheirNominalRateOverNoiseSeeds)
{
    const std::map<std::string, double> truth = {{"a", 4e-5}, {"Cmax", 6e-4}};
    const std::string priors = dir.File("space.csv");
    WriteFile(priors, "name,low,high\na,2e-5,8e-5\nCmax,3e-4,1.2e-3\n");
    const auto clean = Truth();
    ASSERT_EQ(clean.size(), 40u);

    const int seeds = 20;
    std::map<std::string, int> in95, in50;
    std::map<std::string, std::vector<double>> sdRatio;
    int converged = 0;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        // 1.5 % noise, drawn through an exact transform so that every
        // standard library gives the same data (and the same verdicts).
        std::mt19937_64 engine(seed);
        auto normal = [&] {
            const double u1 = (double(engine() >> 11) + 0.5) / 9007199254740992.0;
            const double u2 = double(engine() >> 11) / 9007199254740992.0;
            return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
        };
        std::ostringstream s;
        s.precision(17);
        s << "time,variable,value,sd\n";
        for (const auto& [t, name, v] : clean) {
            const double sd = 0.015 * std::fabs(v);
            s << t << ',' << name << ',' << v + sd * normal() << ',' << sd << '\n';
        }
        const std::string id = std::to_string(seed), obs = dir.File("obs" + id + ".csv");
        WriteFile(obs, s.str());

        const std::string mcmc = dir.File("mcmc" + id), fit = dir.File("fit" + id);
        const auto m = childprocess::Run(
            DEZARUN_PATH,
            Common({"mcmc", "--params", examples + "/deza.par", "--drivers", examples + "/deza.drr", "--obs", obs,
                    "--priors", priors, "--out", mcmc, "--iterations", "3000", "--seed", id, "--jobs", "2"}));
        ASSERT_TRUE(m.status == 0 || m.status == 3) << m.status << m.err;
        converged += m.status == 0;
        const auto f = childprocess::Run(
            DEZARUN_PATH, Common({"fit", "--params", examples + "/deza.par", "--drivers", examples + "/deza.drr",
                                  "--obs", obs, "--free", "a,Cmax", "--out", fit}));
        ASSERT_EQ(f.status, 0) << f.err;

        const auto post = ReadTable(mcmc + "/summary.csv"), jac = ReadTable(fit + "/fit.csv");
        for (const auto& [sym, x] : truth) {
            const auto& p = post.at(sym);
            in95[sym] += std::stod(p.at("q2.5")) <= x && x <= std::stod(p.at("q97.5"));
            in50[sym] += std::stod(p.at("q25")) <= x && x <= std::stod(p.at("q75"));
            sdRatio[sym].push_back(std::stod(p.at("sd")) / std::stod(jac.at(sym).at("std_error")));
        }
    }

    std::ostringstream rates;
    for (const auto& [sym, x] : truth) {
        // With a true rate of 95 %, 15 or fewer of 20 has probability 0.003.
        EXPECT_GE(in95[sym], 16) << sym;
        // With a true rate of 50 %, outside 5..15 of 20 has probability 0.012:
        // intervals too wide show here as well as too narrow.
        EXPECT_GE(in50[sym], 5) << sym;
        EXPECT_LE(in50[sym], 15) << sym;
        // Near-linear here, so the posterior and Jacobian sd agree (within 4 %
        // on every seed of the study, medians within 0.5 %); a likelihood
        // scaled by 2 would give 0.71 or 1.41.
        auto r = sdRatio[sym];
        std::sort(r.begin(), r.end());
        const double median = (r[seeds / 2 - 1] + r[seeds / 2]) / 2;
        EXPECT_GT(median, 0.95) << sym;
        EXPECT_LT(median, 1.05) << sym;
        rates << sym << ": 95 % " << in95[sym] << ", 50 % " << in50[sym] << " of " << seeds << ", median sd ratio "
              << median << "; ";
    }
    // 96 of 100 seeds converged in the study (the others had an R-hat just
    // above 1.01); 15 or fewer of 20 at that rate has probability 0.007.
    EXPECT_GE(converged, 16) << "of " << seeds;
    std::cout << rates.str() << converged << " converged\n";
}

}  // namespace
