// `dezarun fit` on the model, as a user runs it: a twin experiment (data made
// by the model with known parameters and seeded noise of known sd) must give
// the parameters back within intervals of the right width; refused
// observation files name their line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "apps/childprocess.h"
#include "calibration/fit.h"
#include "calibration/observations.h"
#include "ensemble/settings.h"
#include "files/fileio.h"
#include "files/outputtable.h"
#include "model/stypes.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

const double kInf = std::numeric_limits<double>::infinity();
const std::map<std::string, double> kTruth = {{"a", 4e-5}, {"Cmax", 6e-4}, {"q", 2e-5}};

class FitModel : public testsupport::ModelTest {
protected:
    std::vector<std::string> TimeArgs()
    {
        return {"--start", "0", "--stop", "60000", "--step", "60", "--output-step", "600"};
    }

    childprocess::Result Dezarun(std::vector<std::string> args) { return childprocess::Run(DEZARUN_PATH, args); }

    // The truth run's DOC1, BC1 and PC1 at every third output time, with
    // noise of 1 % of the value, as `time,variable,value,sd`.
    std::string Observations(unsigned seed)
    {
        const std::string out = dir.File("truth.out");
        std::vector<std::string> args = {
            "--params", examples + "/deza.par", "--drivers", examples + "/deza.drr", "--output", out, "--no-progress"};
        for (const auto& t : TimeArgs()) args.push_back(t);
        const auto r = Dezarun(args);
        EXPECT_EQ(r.status, 0) << r.err;
        TOutputTable table;
        table.SetColumnsFromModel();
        LoadOutputTable(table, out, 0.0);
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::ostringstream s;
        s.precision(17);
        s << "time,variable,value,sd\n";
        for (int row = 1; row < table.Rows(); row += 3)
            for (const char* name : {"Dissolved Org Carbon @0", "Bacterial carbon @0", "Carbon in predator @0"}) {
                const double v = table.Value(row, table.FindColumn(name));
                const double sd = 0.01 * std::fabs(v);
                const char* sym = name[0] == 'D' ? "DOC1" : name[0] == 'B' ? "BC1" : "PC1";
                s << table.Value(row, 0) << ',' << sym << ',' << v + sd * noise(rng) << ',' << sd << '\n';
            }
        return s.str();
    }

    // A parameter file with a, Cmax and q 50 % off.
    std::string OffStart()
    {
        const std::string par = dir.File("off.par");
        const auto r = Dezarun({"--params", examples + "/deza.par", "--drivers", examples + "/deza.drr", "--output",
                                dir.File("short.out"), "--set", "a=6e-5", "--set", "Cmax=3e-4", "--set", "q=3e-5",
                                "--save-params", par, "--no-progress"});
        EXPECT_EQ(r.status, 0) << r.err;
        return par;
    }

    childprocess::Result Fit(const std::string& par, const std::string& obs, const std::string& out,
                             std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"fit",   "--params", par,      "--drivers", examples + "/deza.drr",
                                         "--obs", obs,        "--free", "a,Cmax,q",  "--out",
                                         out};
        for (const auto& t : TimeArgs()) args.push_back(t);
        args.insert(args.end(), more.begin(), more.end());
        return Dezarun(args);
    }

    struct Row {
        double initial, estimate, se, low, high;
    };
    // fit.csv's parameter rows by symbol, and its "# key,value" lines.
    static std::map<std::string, Row> ReadFit(const std::string& path,
                                              std::map<std::string, std::string>* summary = nullptr)
    {
        std::map<std::string, Row> rows;
        std::istringstream in(ReadFile(path));
        std::string line;
        bool header = true;
        while (std::getline(in, line)) {
            if (line.rfind("# ", 0) == 0) {
                const size_t c = line.find(',');
                if (summary && c != std::string::npos) (*summary)[line.substr(2, c - 2)] = line.substr(c + 1);
                continue;
            }
            if (header) {
                header = false;
                continue;
            }
            std::vector<std::string> cells;
            std::stringstream ls(line);
            std::string cell;
            while (std::getline(ls, cell, ',')) cells.push_back(cell);
            rows[cells[0]] = {std::stod(cells[1]), std::stod(cells[2]), std::stod(cells[6]), std::stod(cells[7]),
                              std::stod(cells[8])};
        }
        return rows;
    }

    testsupport::TempDir dir;
    const std::string examples = testsupport::ExamplesDir();
};

TEST_F(FitModel, TwinExperimentGivesTheParametersBackWithinIntervalsOfTheRightWidth)
{
    const std::string par = OffStart();
    int covered = 0, cases = 0;
    double sumSquaredZ = 0.0;
    for (unsigned seed : {11u, 12u, 13u, 14u}) {
        const std::string obs = dir.File("obs" + std::to_string(seed) + ".csv");
        WriteFile(obs, Observations(seed));
        const std::string out = dir.File("fit" + std::to_string(seed));
        const auto r = Fit(par, obs, out);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_NE(r.out.find("99 observations of 3 variables"), std::string::npos) << r.out;
        for (const auto& [sym, row] : ReadFit(out + "/fit.csv")) {
            const double truth = kTruth.at(sym);
            ++cases;
            if (row.low <= truth && truth <= row.high) ++covered;
            sumSquaredZ += std::pow((row.estimate - truth) / row.se, 2);
        }
    }
    // 95 % intervals: at most one of twelve misses; and the errors are the
    // size the standard errors say (a mean squared z near 1, not 10 or 0.01).
    EXPECT_GE(covered, cases - 1);
    EXPECT_GT(sumSquaredZ / cases, 0.1);
    EXPECT_LT(sumSquaredZ / cases, 4.0);
}

// The evaluator reads its files once: its evaluations go on, with the bits of
// a run from the files, after the files are gone.
TEST_F(FitModel, EvaluationsReadNoFileAndEqualRunsFromTheFiles)
{
    namespace fs = std::filesystem;
    const std::string par = dir.File("base.par"), drr = dir.File("base.drr"), obsFile = dir.File("obs.csv");
    fs::copy_file(examples + "/deza.par", par);
    fs::copy_file(examples + "/deza.drr", drr);
    WriteFile(obsFile, Observations(3));
    TRunSetup base;
    base.params = par;
    base.drivers = drr;
    base.start = 0;
    base.stop = 60000;
    base.step = 60;
    base.outputStep = 600;
    const calibration::Observations obs = calibration::ReadObservations(obsFile);
    std::vector<calibration::FreeParameter> params(3);
    params[0].symbol = "a";
    params[1].symbol = "Cmax";
    params[2].symbol = "q";
    const std::vector<std::vector<double>> points = {{5e-5, 4e-4, 2.5e-5}, {3e-5, 8e-4, 1e-5}};
    std::vector<std::vector<double>> fromFiles;
    for (const auto& x : points) {
        const calibration::Trajectory t = calibration::RunModel(base, params, x, obs.series);
        fromFiles.emplace_back();
        for (const auto& o : obs.items)
            fromFiles.back().push_back((calibration::ModelAt(t, o, obsFile) - o.value) / o.sd);
    }
    ASSERT_NE(fromFiles[0], fromFiles[1]);

    const calibration::Evaluator evaluate = calibration::ModelEvaluator(base, params, obs, obsFile);
    fs::remove(par);
    fs::remove(drr);
    for (size_t i = 0; i < points.size(); ++i) {
        const calibration::Evaluation e = evaluate(points[i]);
        ASSERT_TRUE(e.ok) << e.error;
        EXPECT_EQ(e.residuals, fromFiles[i]);
    }
}

TEST_F(FitModel, ResultFolderHoldsAReadableParameterFileAndTheResiduals)
{
    const std::string par = OffStart(), obs = dir.File("obs.csv"), out = dir.File("fit");
    WriteFile(obs, Observations(21));
    const auto single = Fit(par, obs, out);
    ASSERT_EQ(single.status, 0) << single.err;
    std::map<std::string, std::string> summary;
    const auto fit = ReadFit(out + "/fit.csv", &summary);
    EXPECT_EQ(summary["observations"], "99");
    // fit.json records what made it: each input's hash, and the program.
    const auto record = nlohmann::json::parse(ReadFile(out + "/fit.json"));
    nlohmann::json inputs;
    for (const auto& [key, path] :
         {std::pair{"params", par}, {"drivers", examples + "/deza.drr"}, {"observations", obs}})
        inputs[key] = {{"path", std::filesystem::absolute(path).lexically_normal().string()},
                       {"sha256", ensemble::FileSha256(path)}};
    EXPECT_EQ(record["inputs"], inputs);
    EXPECT_EQ(record["program"]["name"], "dezarun");
    EXPECT_NE(record["program"]["version"], "unknown");

    // fitted.par is the base file with the estimates, as the desktop reads it.
    ASSERT_TRUE(ReadParamFile(out + "/fitted.par", ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars));
    for (int j = 1; j <= ModelDef.numparam; ++j) {
        if (!kTruth.count(ParamVars[j].symbol)) continue;
        const double estimate = fit.at(ParamVars[j].symbol).estimate;
        EXPECT_NEAR(ParamVars[j].value, estimate, 1e-12 * estimate);
    }
    // The chart comes from dezaplot where it is installed beside dezarun.
    const std::string dezaplot = std::filesystem::path(DEZARUN_PATH).parent_path() / "dezaplot";
    if (::access(dezaplot.c_str(), X_OK) == 0) {
        EXPECT_GT(std::filesystem::file_size(out + "/fit.png"), 1000u) << single.out;
    } else {
        EXPECT_NE(single.out.find("no dezaplot beside dezarun: draw the chart with dezaplot --fit"), std::string::npos)
            << single.out;
    }
    const std::string residuals = ReadFile(out + "/residuals.csv");
    EXPECT_EQ(residuals.substr(0, residuals.find('\n')), "time,variable,observed,modelled,weighted_residual");
    EXPECT_EQ(std::count(residuals.begin(), residuals.end(), '\n'), 100);

    // Eight starts on two processes find a cost no worse than one start.
    const auto multi = Fit(par, obs, dir.File("multi"), {"--multistart", "8", "--jobs", "2", "--seed", "3"});
    ASSERT_EQ(multi.status, 0) << multi.err;
    std::map<std::string, std::string> multiSummary;
    const auto multiFit = ReadFit(dir.File("multi") + "/fit.csv", &multiSummary);
    EXPECT_LE(std::stod(multiSummary["cost"]), std::stod(summary["cost"]) * (1 + 1e-6));
    // Its `initial` column is the start that won, not the base value.
    const std::vector<calibration::FreeParameter> free = {
        {"a", 6e-5, 0, kInf}, {"Cmax", 3e-4, 0, kInf}, {"q", 3e-5, 0, kInf}};
    const auto starts = calibration::LatinHypercubeStarts(free, 8, 3);
    const int won = std::stoi(multiSummary["winning_start"]);
    ASSERT_TRUE(won >= 1 && won <= 8) << won;
    for (size_t j = 0; j < free.size(); ++j)
        EXPECT_EQ(multiFit.at(free[j].symbol).initial, starts[size_t(won - 1)][j]) << free[j].symbol;
}

TEST_F(FitModel, RefusedObservationsNameTheirLine)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"time,variable,value\n600,DOC1,80\n70000,DOC1,80\n", "line 3: time 70000 is outside the run's output times"},
        {"time,variable,value\n600,DOC1,80\n1200,XYZ,80\n", "line 3, column variable: 'XYZ'"},
        {"time,variable,value\n600,DOC1,eighty\n", "line 2, column value: 'eighty' is not a number"},
        {"time,variable,value,sd\n600,DOC1,80,0\n", "line 2, column sd: must be greater than zero"},
        {"t,v,x\n600,DOC1,80\n", "line 1: the header must be time,variable,value[,sd]"},
        // inf is no missing value (NaN is): refused, saying what is.
        {"time,variable,value\n600,DOC1,-inf\n",
         "line 2, column value: '-inf' is not a finite number (a missing "
         "value is empty, NA or NaN)"},
        // At the start time a state's initial value is known, a process's not.
        {"time,variable,value\n600,DOC1,80\n0,CU1,1\n",
         "line 3: time 0 is outside the run's output times (600 to 60000); at the start time only a state"},
    };
    for (const auto& c : cases) {
        const std::string obs = dir.File("bad.csv");
        WriteFile(obs, c.text);
        const auto r = Fit(examples + "/deza.par", obs, dir.File("refused"));
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Missing values (empty, NA, NaN) are skipped and counted; an
    // observation at the start time is the state's initial value (DOC1 80 in
    // the file); the same variable and time twice is fitted with a warning
    // that names the lines.
    const std::string obs = dir.File("missing.csv");
    WriteFile(obs,
              "time,variable,value\n600,DOC1,NA\n1200,DOC1,\n1800,DOC1,80\n2400,DOC1,79\n3000,BC1,20\n"
              "3600,BC1,nan\n0,DOC1,70\n2400,DOC1,81\n");
    const auto r = Fit(examples + "/deza.par", obs, dir.File("missing"), {"--max-evals", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("5 observations of 2 variables, 3 missing values skipped"), std::string::npos) << r.out;
    const std::string duplicate = "DOC1 at time 2400 is observed 2 times, on lines 5 and 9 (values 79 and 81)";
    EXPECT_NE(r.out.find("warning: \"" + obs + "\": " + duplicate), std::string::npos) << r.out;
    EXPECT_NE(ReadFile(dir.File("missing") + "/fit.csv").find("# warning: \"" + obs + "\": " + duplicate),
              std::string::npos);
    const std::string residuals = ReadFile(dir.File("missing") + "/residuals.csv");
    EXPECT_NE(residuals.find("\n0,DOC1,70,80,10\n"), std::string::npos) << residuals;
}

}  // namespace

// The profiles run one parameter to a process, --jobs at a time: the results
// must not depend on how many run at once.
TEST_F(FitModel, ProfilesOnSeveralProcessesEqualThoseOnOne)
{
    const std::string par = OffStart(), obs = dir.File("obs.csv");
    WriteFile(obs, Observations(5));
    std::string csv[2], json[2];
    for (int jobs : {1, 3}) {
        const std::string out = dir.File("profiled" + std::to_string(jobs));
        const auto r = Fit(par, obs, out, {"--profile", "--jobs", std::to_string(jobs)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("profile of q: "), std::string::npos) << r.out;
        csv[jobs > 1] = ReadFile(out + "/fit.csv");
        // Everything but the wall time.
        json[jobs > 1] = ReadFile(out + "/fit.json");
        const size_t at = json[jobs > 1].find("\"seconds\"");
        ASSERT_NE(at, std::string::npos);
        json[jobs > 1].erase(at, json[jobs > 1].find('\n', at) - at);
    }
    EXPECT_NE(csv[0].find("profile95_low,profile95_high"), std::string::npos) << csv[0];
    EXPECT_EQ(csv[0], csv[1]);
    EXPECT_EQ(json[0], json[1]);
}
