// dezarun plan and dezarun analyze end to end: result folders in the sweep's
// layout, written here from known-answer functions (and, for the local
// method, from real runs of the model), read back through the commands.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <numbers>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "commands/provenance.h"
#include "analysis/estimators.h"
#include "analysis/results.h"
#include "analysis/sampling.h"
#include "apps/childprocess.h"
#include "ensemble/settings.h"
#include "files/outputtable.h"
#include "files/textio.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

using namespace analysis;
using commands::AnalyzeCommand;
using commands::PlanCommand;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Exit status of one command call with all it wrote to standard output and standard error, so a
// test can search its report and its error messages.
struct Outcome {
    int status;
    std::string out, err;
};

// Runs a command function in-process as the shell would: each argument becomes a char* into the
// by-value `args` vector, which lives until the call returns, and argc is that vector's size. Both
// streams are captured around the call, so the test sees the printed report and errors instead of
// the console.
template <class Command>
Outcome Call(Command command, std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = command(static_cast<int>(argv.size()), argv.data());
    Outcome o{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return o;
}

Outcome Analyze(std::vector<std::string> args)
{
    // Prepends the program name and the subcommand word, so argv[0] and argv[1] look as they do on
    // the command line and the test's own words start at argv[2].
    args.insert(args.begin(), {"dezarun", "analyze"});
    return Call(AnalyzeCommand, args);
}

// A CSV as rows of named cells.
std::vector<std::map<std::string, std::string>> ReadCsv(const std::string& path)
{
    // Cells are split on every comma with no quoting, so a cell holding a comma would shift its
    // row; the first line is taken as the header.
    std::stringstream in(ReadFile(path));
    std::string line;
    std::vector<std::string> head;
    std::vector<std::map<std::string, std::string>> rows;
    auto split = [](const std::string& l) {
        std::vector<std::string> cells;
        std::stringstream ss(l);
        std::string c;
        while (std::getline(ss, c, ',')) cells.push_back(c);
        // getline yields nothing for a cell after a trailing comma, so "a,b," would give two
        // cells; the empty last cell is added back so an empty final column, such as an empty
        // note, still lines up with its header.
        if (!l.empty() && l.back() == ',') cells.emplace_back();
        return cells;
    };
    // An empty file gives an empty header and no rows.
    std::getline(in, line);
    head = split(line);
    while (std::getline(in, line)) {
        const auto cells = split(line);
        std::map<std::string, std::string> row;
        // A row shorter than the header leaves its last columns out of the map, so `at` on them
        // throws and fails the test instead of reading an empty value.
        for (size_t i = 0; i < head.size() && i < cells.size(); ++i) row[head[i]] = cells[i];
        rows.push_back(row);
    }
    return rows;
}

// std::stod also reads "nan" and "inf", so such cells can be checked with std::isnan or
// std::isinf; a missing column throws from `at`.
double Num(const std::map<std::string, std::string>& row, const std::string& col) { return std::stod(row.at(col)); }

// A result folder for `plan` whose series Y is f(run values) at time 1 and
// 0 at time 0; runs listed in `failed` get status 1 and fill values.
void WriteFolder(const std::string& dir, const Plan& plan, double (*f)(const std::vector<double>&),
                 const std::map<size_t, int>& failed = {}, bool withPlanJson = true)
{
    // Values are laid out run by run, two per run: the value at time 0, then the value at time 1;
    // a failed run gets NaN at both times.
    const size_t runs = plan.values.size();
    std::vector<std::string> ids;
    std::vector<int> status;
    std::vector<double> y;
    for (size_t r = 0; r < runs; ++r) {
        ids.push_back(RunId(r, runs));
        const auto it = failed.find(r);
        // The status is the map's value for that run; the tests use 1, reported as failed, and 2,
        // reported as timeout.
        status.push_back(it == failed.end() ? 0 : it->second);
        const bool ok = it == failed.end();
        y.push_back(ok ? 0.0 : NAN);
        y.push_back(ok ? f(plan.values[r]) : NAN);
    }
    // The plan's columns as the sweep records them: the values the runs used.
    std::vector<std::pair<std::string, std::vector<double>>> columns;
    // Each factor becomes one column of its per-run values, so results.nc carries the values the
    // runs used beside the plan files.
    for (size_t i = 0; i < plan.factors.size(); ++i) {
        columns.push_back({plan.factors[i].name, {}});
        for (const auto& row : plan.values) columns.back().second.push_back(row[i]);
    }
    // Two times, 0 and 1, and a single output named Y, stored together with its status per run.
    WriteResultsFile(dir + "/results.nc", {0.0, 1.0}, ids, status, {"Y"}, {y}, columns);
    WriteFile(dir + "/plan.csv", PlanCsv(plan));
    // plan.json is the sidecar naming the design; passing false leaves only plan.csv, to check
    // what the commands do without it.
    if (withPlanJson) WriteFile(dir + "/plan.json", PlanJson(plan, "space.csv"));
}

// k factors named x1, x2, ... over the same [low, high]; those names are what the tests expect in
// the "factor" column.
std::vector<Factor> Box(size_t k, double low, double high)
{
    std::vector<Factor> f(k);
    for (size_t i = 0; i < k; ++i) f[i] = {"x" + std::to_string(i + 1), low, high, false, 1.0 + i};
    return f;
}

// Ishigami with a = 7 and b = 0.1 on [-pi, pi]^3: x3 acts only through its product with sin(x1),
// so its first-order index is 0 while its total index is not.
double Ishigami(const std::vector<double>& x)
{
    return std::sin(x[0]) + 7.0 * std::pow(std::sin(x[1]), 2) + 0.1 * std::pow(x[2], 4) * std::sin(x[0]);
}

// Uses only the first three values. On [0, 1] each uniform factor has variance 1/12, so Var(Y)
// splits into 9/12, 4/12 and 0.25/12 with no interactions, which fixes the expected SRC, Morris
// and group results.
double Linear(const std::vector<double>& x) { return 3.0 * x[0] - 2.0 * x[1] + 0.5 * x[2]; }

nlohmann::json ReadJson(const std::string& path) { return nlohmann::json::parse(ReadFile(path)); }

}  // namespace

TEST(AnalyzeCommand, SobolOfIshigamiFromAResultFolder)
{
    TempDir dir;
    const double pi = std::numbers::pi;
    // 4096 base points; -o s.csv also places the JSON report beside it as s.json.
    WriteFolder(dir.Path(), SobolPlan(Box(3, -pi, pi), 4096), Ishigami);
    const Outcome o = Analyze({"sobol", dir.Path(), "--bootstrap", "100", "--seed", "77", "-o", dir.File("s.csv")});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = ReadCsv(dir.File("s.csv"));
    ASSERT_EQ(rows.size(), 3u);
    // x2 acts alone, so its S1 equals its ST; x3 acts only with x1, so its S1 is 0 but its ST is
    // 0.244.
    const double s1[] = {0.314, 0.442, 0.0}, st[] = {0.558, 0.442, 0.244};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].at("factor"), "x" + std::to_string(i + 1));
        EXPECT_NEAR(Num(rows[i], "S1"), s1[i], 0.02);
        EXPECT_NEAR(Num(rows[i], "ST"), st[i], 0.02);
        EXPECT_LE(Num(rows[i], "S1_low"), Num(rows[i], "S1_high"));
        // The seed and the reduction travel with every row.
        EXPECT_EQ(rows[i].at("seed"), "77");
        EXPECT_EQ(rows[i].at("reduce"), "final");
        EXPECT_EQ(rows[i].at("N"), "4096");
    }
    // The seed in use is printed, so a run can be repeated from its log.
    EXPECT_NE(o.out.find("seed 77"), std::string::npos) << o.out;
    const auto report = ReadJson(dir.File("s.json"));
    EXPECT_EQ(report["seed"], 77);
    EXPECT_EQ(report["failed_runs"], 0);
    // The same seed gives the same intervals.
    ASSERT_EQ(Analyze({"sobol", dir.Path(), "--bootstrap", "100", "--seed", "77", "-o", dir.File("t.csv")}).status, 0);
    EXPECT_EQ(ReadFile(dir.File("s.csv")), ReadFile(dir.File("t.csv")));
}

// A radial plan's sidecar picks the radial estimators: total indices with
// their intervals, no first order; a sidecar that says radial beside runs of
// another design is refused.
TEST(AnalyzeCommand, SobolRadialGivesTotalIndicesAndRefusesAnotherDesignsRuns)
{
    TempDir dir;
    const double pi = std::numbers::pi;
    // The last argument true gives the radial design, as the report's "design" of "radial"
    // confirms; the report still counts 4096 blocks.
    WriteFolder(dir.Path(), SobolPlan(Box(3, -pi, pi), 4096, false, 3u, true), Ishigami);
    const Outcome o = Analyze({"sobol", dir.Path(), "--bootstrap", "100"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = ReadCsv(dir.File("sobol.csv"));
    ASSERT_EQ(rows.size(), 3u);
    const double st[] = {0.558, 0.442, 0.244};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(Num(rows[i], "ST"), st[i], 0.02);
        EXPECT_LT(Num(rows[i], "ST_low"), Num(rows[i], "ST_high"));
        // The radial design has no first-order index, so S1 and its interval are written as "nan"
        // instead of being left out, and the columns stay those of the default design.
        EXPECT_EQ(rows[i].at("S1"), "nan");
        EXPECT_EQ(rows[i].at("S1_low"), "nan");
        EXPECT_EQ(rows[i].at("N"), "4096");
        EXPECT_EQ(rows[i].at("note"), "");
    }
    const auto report = ReadJson(dir.File("sobol.json"));
    EXPECT_EQ(report["design"], "radial");
    EXPECT_EQ(report["blocks"], 4096);
    EXPECT_EQ(report["estimators"]["S1"], SobolRadialFirstOrderEstimator);
    EXPECT_EQ(report["estimators"]["variance"], SobolRadialVarianceEstimator);
    EXPECT_NE(o.out.find(SobolRadialFirstOrderEstimator), std::string::npos) << o.out;

    // A failed run costs its block of k + 1.
    TempDir failed;
    // Blocks of k + 1 = 4 runs: run index 6 falls in the second block (indices 4 to 7), so
    // dropping it leaves 63 of the 64 blocks.
    WriteFolder(failed.Path(), SobolPlan(Box(3, -pi, pi), 64, false, std::nullopt, true), Ishigami, {{6, 1}});
    ASSERT_EQ(Analyze({"sobol", failed.Path(), "--bootstrap", "0", "--drop-failed"}).status, 0);
    EXPECT_EQ(ReadCsv(failed.File("sobol.csv"))[0].at("N"), "63");

    // The default design's runs under a sidecar edited to say radial: 64 x 5
    // runs are whole blocks of 4, but not N = 64 of them.
    TempDir edited;
    const Plan full = SobolPlan(Box(3, -pi, pi), 64);
    // The default design writes 64 × (k + 2) = 320 runs; 320 splits evenly into 80 blocks of 4, so
    // only the count against N = 64 exposes the mismatch.
    WriteFolder(edited.Path(), full, Ishigami);
    auto json = ReadJson(edited.File("plan.json"));
    json["design"]["kind"] = "radial";
    WriteFile(edited.File("plan.json"), json.dump(2));
    Outcome refused = Analyze({"sobol", edited.Path(), "--bootstrap", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("radial design of N = 64"), std::string::npos) << refused.err;
    // On refusal no output table is written.
    EXPECT_FALSE(textio::FileExists(edited.File("sobol.csv")));
    // A kind this version does not know is refused, not read as the default.
    json["design"]["kind"] = "winding";
    WriteFile(edited.File("plan.json"), json.dump(2));
    refused = Analyze({"sobol", edited.Path(), "--bootstrap", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("'winding'"), std::string::npos) << refused.err;
}

TEST(AnalyzeCommand, SobolSecondOrderFromAPlanWithItsRuns)
{
    TempDir dir;
    const double pi = std::numbers::pi;
    // The third argument true asks for second-order indices, which go to sobol.second.csv; run
    // index 9 failed, and --drop-failed removes one of the 4096 blocks, leaving N = 4095.
    WriteFolder(dir.Path(), SobolPlan(Box(3, -pi, pi), 4096, true), Ishigami, {{9, 1}});
    const Outcome o = Analyze({"sobol", dir.Path(), "--bootstrap", "20", "--drop-failed"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto first = ReadCsv(dir.File("sobol.csv"));
    EXPECT_EQ(first[0].at("N"), "4095");
    EXPECT_NEAR(Num(first[2], "ST"), 0.244, 0.02);
    const auto pairs = ReadCsv(dir.File("sobol.second.csv"));
    ASSERT_EQ(pairs.size(), 3u);
    // Pairs come in the order (x1,x2), (x1,x3), (x2,x3); in Ishigami only x1 and x3 interact, so
    // that pair's S2 is near x3's total of 0.244 and the (x1,x2) pair's is near 0.
    EXPECT_EQ(pairs[1].at("factor_i"), "x1");
    EXPECT_EQ(pairs[1].at("factor_j"), "x3");
    EXPECT_NEAR(Num(pairs[1], "S2"), 0.244, 0.03);
    EXPECT_NEAR(Num(pairs[0], "S2"), 0.0, 0.03);
}

TEST(AnalyzeCommand, SobolOfGroupsIsNamedByTheGroupsAndSaysItsEstimators)
{
    TempDir dir;
    // y = 3 x1 - 2 x2 + 0.5 x3 on [0, 1]^3: the group {x1, x2} holds
    // (9 + 4) / 13.25 of the variance, x3 the rest, no interactions.
    WriteFolder(dir.Path(), SobolPlan(ParseSpace("name,low,high,group\nx1,0,1,g\nx2,0,1,g\nx3,0,1\n", "t"), 4096),
                Linear);
    const Outcome o = Analyze({"sobol", dir.Path(), "--bootstrap", "20"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = ReadCsv(dir.File("sobol.csv"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("factor"), "g");
    EXPECT_EQ(rows[1].at("factor"), "x3");
    // 13/13.25 ≈ 0.981 and 0.25/13.25 ≈ 0.019; with no interactions, S1 and ST agree on each row.
    const double expect[] = {13.0 / 13.25, 0.25 / 13.25};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(Num(rows[i], "S1"), expect[i], 0.01) << rows[i].at("factor");
        EXPECT_NEAR(Num(rows[i], "ST"), expect[i], 0.01) << rows[i].at("factor");
    }
    const auto report = ReadJson(dir.File("sobol.json"));
    EXPECT_EQ(report["estimators"]["S1"], SobolFirstOrderEstimator);
    EXPECT_EQ(report["estimators"]["ST"], SobolTotalEstimator);
    // Without second order the report names no S2 estimator.
    EXPECT_FALSE(report["estimators"].contains("S2"));
    EXPECT_NE(o.out.find(std::string("Estimators: S1: ") + SobolFirstOrderEstimator), std::string::npos) << o.out;
}

TEST(AnalyzeCommand, RegressionOfALinearModelGivesCoefficientTimesSdRatio)
{
    TempDir dir;
    // Each factor has its own range, so SRC = b·sd(x)/sd(y) differs from the bare coefficient; c's
    // narrow range of 0.5 makes its SRC small.
    const std::vector<Factor> f = {{"a", 0.0, 2.0}, {"b", -1.0, 4.0}, {"c", 10.0, 10.5}};
    const Plan plan = LhsPlan(f, 60, 4);
    WriteFolder(dir.Path(), plan, Linear);
    const Outcome o = Analyze({"regression", dir.Path(), "--bootstrap", "50", "--seed", "3"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = ReadCsv(dir.File("regression.csv"));
    ASSERT_EQ(rows.size(), 3u);
    // Sample standard deviation with divisor n − 1; the divisor cancels in sd(x)/sd(y), so it only
    // has to be the same for both.
    auto sd = [](const std::vector<double>& v) {
        double m = 0, s = 0;
        for (double x : v) m += x / v.size();
        for (double x : v) s += (x - m) * (x - m);
        return std::sqrt(s / (v.size() - 1));
    };
    std::vector<double> y;
    for (const auto& row : plan.values) y.push_back(Linear(row));
    const double coef[] = {3.0, -2.0, 0.5};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<double> x;
        for (const auto& row : plan.values) x.push_back(row[i]);
        EXPECT_EQ(rows[i].at("factor"), f[i].name);
        // Y is exactly linear in the factors, so least squares recovers the coefficients up to
        // rounding and R2 is 1; that is what allows the 1e-10 tolerance.
        EXPECT_NEAR(Num(rows[i], "SRC"), coef[i] * sd(x) / sd(y), 1e-10) << f[i].name;
        EXPECT_LE(Num(rows[i], "SRC_low"), Num(rows[i], "SRC_high"));
        EXPECT_EQ(rows[i].at("n"), "60");
        EXPECT_NEAR(Num(rows[i], "R2"), 1.0, 1e-12);
    }
    const auto report = ReadJson(dir.File("regression.json"));
    EXPECT_EQ(report["estimators"]["regression"], RegressionEstimator);
    EXPECT_EQ(report["seed"], 3);
    EXPECT_NE(o.out.find(RegressionEstimator), std::string::npos) << o.out;
    // What made it: the files read (plan.csv is not, the factors come from
    // plan.json) with their hashes, and the program.
    nlohmann::json inputs;
    // Only results.nc and plan.json are expected, each by absolute normalized path with its
    // SHA-256, and the report's "inputs" object must equal this exactly.
    for (const auto& [key, name] : {std::pair{"results", "results.nc"}, {"design", "plan.json"}})
        inputs[key] = {{"path", std::filesystem::absolute(dir.File(name)).lexically_normal().string()},
                       {"sha256", ensemble::FileSha256(dir.File(name))}};
    EXPECT_EQ(report["inputs"], inputs);
    EXPECT_EQ(report["program"]["name"], "dezarun");
    EXPECT_NE(report["program"]["version"], "unknown");
    // Any plan: a Sobol design's runs, too.
    TempDir s;
    // Regression also accepts a Sobol plan's runs: 16 × 5 = 80 runs of three factors.
    WriteFolder(s.Path(), SobolPlan(Box(3, 0.0, 1.0), 16), Linear);
    EXPECT_EQ(Analyze({"regression", s.Path(), "--bootstrap", "0"}).status, 0);
}

TEST(AnalyzeCommand, RegressionOfAHandMadePlanAgreesWithTheEstimatorOnTheKeptRuns)
{
    // No plan.json: the factors are the plan's numeric columns that vary;
    // one fixed column is not a factor.
    TempDir dir;
    // A third factor "fixed" with low = high = 2 is added to the plan's factors and, after
    // sampling only a and b, as a column of 2.0 on every row.
    std::vector<Factor> f = {{"a", 0.0, 1.0}, {"b", 0.0, 1.0}, {"fixed", 2.0, 2.0}};
    Plan plan = LhsPlan({f[0], f[1]}, 30, 9);
    plan.factors = f;
    for (auto& row : plan.values) row.push_back(2.0);
    // Nonlinear but increasing in a and b over [0, 1], so the rank-based indices differ from the
    // plain ones; the unary plus turns the captureless lambda into the function pointer
    // WriteFolder takes.
    auto curved = [](const std::vector<double>& x) { return std::exp(2.0 * x[0]) + x[1] * x[1] * x[0]; };
    // Run index 4 failed; with no plan.json, the factors come from plan.csv's numeric columns that
    // vary.
    WriteFolder(dir.Path(), plan, +curved, {{4, 1}}, false);
    Outcome o = Analyze({"regression", dir.Path(), "--bootstrap", "40"});
    EXPECT_EQ(o.status, 1);
    // Run index 4 is named r000005 in the message, and the hint names --drop-failed.
    EXPECT_NE(o.err.find("r000005 (failed)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--drop-failed"), std::string::npos) << o.err;
    o = Analyze({"regression", dir.Path(), "--bootstrap", "40", "--drop-failed"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = ReadCsv(dir.File("regression.csv"));
    ASSERT_EQ(rows.size(), 2u);
    // The reference fit uses the 29 kept runs' a and b as its matrix; `a` advances only on kept
    // rows, so run 4 leaves no gap.
    Eigen::MatrixXd x(29, 2);
    Eigen::VectorXd y(29);
    for (size_t r = 0, a = 0; r < 30; ++r) {
        if (r == 4) continue;
        x(a, 0) = plan.values[r][0];
        x(a, 1) = plan.values[r][1];
        y(a++) = curved(plan.values[r]);
    }
    // The command ran without --seed, so the exact equality below holds only if its default draws
    // the same resamples as seed 1 here.
    Bootstrap boot;
    boot.resamples = 40;
    boot.seed = 1;
    const RegressionIndices want = Regression(x, y, boot);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i].at("factor"), f[i].name);
        const RegressionFactor& w = want.factors[i];
        for (const auto& [name, v] : {std::pair{"SRC", w.src}, {"SRRC", w.srrc}, {"PCC", w.pcc}, {"PRCC", w.prcc}}) {
            // Exact comparison of doubles: the CSV must write each number so that it reads back to
            // the same bits.
            EXPECT_EQ(Num(rows[i], name), v.value) << name;
            EXPECT_EQ(Num(rows[i], std::string(name) + "_low"), v.low) << name;
            EXPECT_EQ(Num(rows[i], std::string(name) + "_high"), v.high) << name;
            EXPECT_EQ(Num(rows[i], std::string(name) + "_p"), v.p) << name;
        }
        EXPECT_EQ(Num(rows[i], "R2_rank"), want.r2Rank);
        EXPECT_EQ(rows[i].at("n"), "29");
    }
    // The constant column is reported by name but not analysed.
    EXPECT_EQ(ReadJson(dir.File("regression.json"))["constant_columns"], nlohmann::json::array({"fixed"}));

    // An infinite output or factor value is refused with its run named, also
    // with --drop-failed (it is not a missing value); nothing is written.
    TempDir inf;
    // The same design as the first case, except that run index 3's value of a is HUGE_VAL,
    // positive infinity.
    Plan bad = LhsPlan({f[0], f[1]}, 30, 9);
    bad.values[3][0] = HUGE_VAL;
    const struct {
        Plan plan;
        double (*y)(const std::vector<double>&);
        std::string message;
    } cases[] = {
        {LhsPlan({f[0], f[1]}, 30, 9), +[](const std::vector<double>& v) { return v[1] > 0.9 ? HUGE_VAL : v[1]; },
         "run r000001 gives Y (at:1) = inf: no regression"},
        {bad, +[](const std::vector<double>& v) { return v[1]; }, "run r000004 used the value inf of a"},
    };
    // Each case is written into the same folder, replacing the previous files, and analysed with
    // and without --drop-failed; an infinity is refused either way because it is not a missing
    // value.
    for (const auto& c : cases)
        for (const bool dropFailed : {false, true}) {
            SCOPED_TRACE(c.message);
            WriteFolder(inf.Path(), c.plan, c.y);
            // at:1 reduces each run to its value at time 1, the label that appears in the first
            // case's message.
            std::vector<std::string> args = {"regression", inf.Path(), "--bootstrap", "0", "--reduce", "at:1"};
            if (dropFailed) args.push_back("--drop-failed");
            o = Analyze(args);
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
            EXPECT_FALSE(textio::FileExists(inf.File("regression.csv")));
        }
}

TEST(AnalyzeCommand, FailedRunsAreNamedAndRefusedOrTheirBlocksDropped)
{
    TempDir dir;
    const double pi = std::numbers::pi;
    // Run 5 (block 0: A, B, AB1..AB3) failed, run 13 (block 2) timed out.
    WriteFolder(dir.Path(), SobolPlan(Box(3, -pi, pi), 1024), Ishigami, {{4, 1}, {12, 2}});
    Outcome o = Analyze({"sobol", dir.Path(), "--bootstrap", "0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("r000005 (failed)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("r000013 (timeout)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--drop-failed"), std::string::npos) << o.err;
    EXPECT_FALSE(textio::FileExists(dir.File("sobol.csv")));

    o = Analyze({"sobol", dir.Path(), "--bootstrap", "0", "--drop-failed"});
    ASSERT_EQ(o.status, 0) << o.err;
    // 1024 − 2 = 1022 blocks kept; with fewer points, x2's index gets the wider tolerance of 0.05.
    EXPECT_NE(o.out.find("Dropped 2 of 1024 blocks"), std::string::npos) << o.out;
    const auto report = ReadJson(dir.File("sobol.json"));
    EXPECT_EQ(report["failed_runs"], 2);
    EXPECT_EQ(report["blocks_dropped"], 2);
    EXPECT_EQ(report["failed_run_ids"][0], "r000005 (failed)");
    const auto rows = ReadCsv(dir.File("sobol.csv"));
    EXPECT_EQ(rows[0].at("N"), "1022");
    EXPECT_NEAR(Num(rows[1], "S1"), 0.442, 0.05);

    // Morris: a failed run costs its trajectory.
    TempDir m;
    // Ten trajectories of k + 1 = 4 runs; run index 0 failed, so dropping loses trajectory 0 and r
    // becomes 9.
    WriteFolder(m.Path(), MorrisPlan(Box(3, 0.0, 1.0), 10, 4, 2), Linear, {{0, 1}});
    o = Analyze({"morris", m.Path(), "--bootstrap", "0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("r000001 (failed)"), std::string::npos) << o.err;
    o = Analyze({"morris", m.Path(), "--bootstrap", "0", "--drop-failed"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadCsv(m.File("morris.csv"))[0].at("r"), "9");
}

TEST(AnalyzeCommand, AnOkRunWithoutAValueToReduceIsNotSilentlyUsed)
{
    TempDir dir;
    const Plan plan = MorrisPlan(Box(3, 0.0, 1.0), 6, 4, 2);
    WriteFolder(dir.Path(), plan, Linear);
    // Run 3 is ok but never reached time 1.
    {
        const size_t runs = plan.values.size();
        std::vector<std::string> ids;
        std::vector<double> y;
        for (size_t r = 0; r < runs; ++r) {
            ids.push_back(RunId(r, runs));
            y.push_back(0.0);
            y.push_back(r == 2 ? NAN : Linear(plan.values[r]));
        }
        WriteResultsFile(dir.File("results.nc"), {0.0, 1.0}, ids, std::vector<int>(runs, 0), {"Y"}, {y});
    }
    // The at:1 reduction finds no value for that run and names it.
    Outcome o = Analyze({"morris", dir.Path(), "--reduce", "at:1", "--bootstrap", "0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("r000003 (no value of Y)"), std::string::npos) << o.err;
    // Its final value is the one at time 0: the reduction decides.
    o = Analyze({"morris", dir.Path(), "--reduce", "final", "--bootstrap", "0"});
    EXPECT_EQ(o.status, 0) << o.err;
}

TEST(AnalyzeCommand, MorrisOfALinearModelGivesCoefficientTimesRange)
{
    TempDir dir;
    std::vector<Factor> f = {{"a", 0.0, 2.0}, {"b", -1.0, 4.0}, {"c", 10.0, 10.5}};
    WriteFolder(dir.Path(), MorrisPlan(f, 8, 6, 3), Linear);
    const Outcome o = Analyze({"morris", dir.Path(), "--bootstrap", "50"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = ReadCsv(dir.File("morris.csv"));
    // Expected mu_star is |coefficient| × range: 3·2, 2·5 and 0.5·0.5. A linear model gives the
    // same effect on every step, so sigma is 0, and mu keeps b's negative sign.
    const double expect[] = {3.0 * 2.0, 2.0 * 5.0, 0.5 * 0.5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(Num(rows[i], "mu_star"), expect[i], 1e-9);
        EXPECT_NEAR(Num(rows[i], "sigma"), 0.0, 1e-9);
    }
    EXPECT_LT(Num(rows[1], "mu"), 0.0);
}

TEST(AnalyzeCommand, ReductionsPickTheRightNumber)
{
    // Y(run, t) = t * x1 over times 0..3: final 3 x1, mean 1.5 x1, at:2 2 x1.
    TempDir dir;
    // One factor over [1, 3] with Y = t·x1 at times 0 to 3, so mu_star is the reduced value of t
    // times the range 2; for example, the mean of 0, 1, 2, 3 is 1.5, giving 3.0.
    const Plan plan = MorrisPlan(Box(1, 1.0, 3.0), 4, 4, 1);
    const size_t runs = plan.values.size();
    std::vector<std::string> ids;
    std::vector<double> y;
    for (size_t r = 0; r < runs; ++r) {
        ids.push_back(RunId(r, runs));
        for (int t = 0; t < 4; ++t) y.push_back(t * plan.values[r][0]);
    }
    WriteResultsFile(dir.File("results.nc"), {0, 1, 2, 3}, ids, std::vector<int>(runs, 0), {"Y"}, {y});
    // Only plan.json is written, and the factor comes from it.
    WriteFile(dir.File("plan.json"), PlanJson(plan, "s"));
    const std::pair<const char*, double> cases[] = {
        {"final", 3.0}, {"mean", 1.5}, {"at:2", 2.0}, {"max", 3.0}, {"min", 0.0}};
    for (const auto& [reduce, factor] : cases) {
        const Outcome o = Analyze({"morris", dir.Path(), "--reduce", reduce, "--bootstrap", "0"});
        ASSERT_EQ(o.status, 0) << reduce << ": " << o.err;
        const auto rows = ReadCsv(dir.File("morris.csv"));
        EXPECT_NEAR(Num(rows[0], "mu_star"), factor * 2.0, 1e-12) << reduce;
        EXPECT_EQ(rows[0].at("reduce"), reduce);
    }
    // 2.5 lies between the times 2 and 3; no time matches, so the command refuses with a message
    // mentioning "nearest" instead of choosing one.
    const Outcome o = Analyze({"morris", dir.Path(), "--reduce", "at:2.5"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("nearest"), std::string::npos) << o.err;
}

// The indices followed over time and over the sample are the plain
// analysis' own numbers where they meet it: at the last time, those of
// --reduce final; on the whole sample, those of the plain table (text for
// text, so bit for bit).
TEST(AnalyzeCommand, IndicesOverTimeAndConvergenceMeetThePlainIndices)
{
    const double pi = std::numbers::pi;
    struct Case {
        const char* method;
        Plan plan;
        std::vector<const char*> indices;  // with _low and _high columns, unless no interval
        size_t n;
    };
    // One case per method; the second Sobol case is the radial design, with ST only. n is the full
    // sample size the convergence table must reach: blocks for Sobol, trajectories for Morris,
    // runs for regression.
    const Case cases[] = {
        {"sobol", SobolPlan(Box(3, -pi, pi), 64), {"S1", "ST"}, 64},
        {"sobol", SobolPlan(Box(3, -pi, pi), 64, false, std::nullopt, true), {"ST"}, 64},
        {"morris", MorrisPlan(Box(3, -pi, pi), 20, 4, 5), {"mu_star", "mu", "sigma"}, 20},
        {"regression", LhsPlan(Box(3, -pi, pi), 80, 9), {"PRCC", "SRRC", "PCC", "SRC"}, 80},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.method);
        TempDir dir;
        WriteFolder(dir.Path(), cs.plan, Ishigami);
        // The same seed and bootstrap count go to all three calls, so they draw the same resamples
        // and can be compared text for text.
        const std::vector<std::string> common = {cs.method, dir.Path(), "--bootstrap", "40", "--seed", "5"};
        auto with = [&](std::vector<std::string> more) {
            std::vector<std::string> args = common;
            args.insert(args.end(), more.begin(), more.end());
            return Analyze(args);
        };
        ASSERT_EQ(with({"-o", dir.File("plain.csv")}).status, 0);
        const Outcome e = with({"--reduce", "each", "-o", dir.File("each.csv")});
        ASSERT_EQ(e.status, 0) << e.err;
        const Outcome v = with({"--convergence", "-o", dir.File("conv.csv")});
        ASSERT_EQ(v.status, 0) << v.err;
        // The plain table does not change with --convergence beside it.
        EXPECT_EQ(ReadFile(dir.File("conv.csv")), ReadFile(dir.File("plain.csv")));
        const auto plain = ReadCsv(dir.File("plain.csv"));
        const auto each = ReadCsv(dir.File("each.csv"));
        const auto conv = ReadCsv(dir.File("conv.convergence.csv"));
        // Two times (0 and 1) and three factors, every index at both.
        EXPECT_EQ(each.size(), 2 * 3 * cs.indices.size());
        std::set<std::string> sizes;
        for (const auto& row : conv) sizes.insert(row.at("N"));
        // The convergence table must include the full size and half of it; other sizes may appear
        // as well.
        EXPECT_EQ(sizes.count(std::to_string(cs.n)), 1u);
        EXPECT_EQ(sizes.count(std::to_string(cs.n / 2)), 1u);
        size_t metEach = 0, metConv = 0;
        for (const auto& p : plain)
            for (const char* index : cs.indices) {
                const std::string name = index;
                // An index without an interval has no _low column in the plain table, and its low
                // and high in the long tables are then "nan".
                const bool interval = p.count(name + "_low") > 0;
                auto same = [&](const std::map<std::string, std::string>& row) {
                    EXPECT_EQ(row.at("value"), p.at(name)) << p.at("factor") << " " << name;
                    EXPECT_EQ(row.at("low"), interval ? p.at(name + "_low") : "nan") << name;
                    EXPECT_EQ(row.at("high"), interval ? p.at(name + "_high") : "nan") << name;
                };
                for (const auto& row : each)
                    if (row.at("factor") == p.at("factor") && row.at("index") == name && row.at("time") == "1") {
                        same(row);
                        ++metEach;
                    }
                for (const auto& row : conv)
                    if (row.at("factor") == p.at("factor") && row.at("index") == name &&
                        row.at("N") == std::to_string(cs.n)) {
                        same(row);
                        ++metConv;
                    }
            }
        // Each plain value must be met exactly once: one match per factor and index, over three
        // factors.
        EXPECT_EQ(metEach, 3 * cs.indices.size());
        EXPECT_EQ(metConv, 3 * cs.indices.size());
    }
    // Convergence follows one reduction, not every time.
    TempDir dir;
    const Plan plan = SobolPlan(Box(3, -pi, pi), 16);
    WriteFolder(dir.Path(), plan, Ishigami);
    // Status 2 is a usage error: convergence follows a single reduction, and the envelope has no
    // index to converge.
    EXPECT_EQ(Analyze({"sobol", dir.Path(), "--reduce", "each", "--convergence"}).status, 2);
    EXPECT_EQ(Analyze({"envelope", dir.Path(), "--convergence"}).status, 2);
    // An ok run without a value at one time is used at none: named and
    // refused, or its block dropped, never a hole in one time's sample.
    const size_t runs = plan.values.size();
    std::vector<std::string> ids;
    std::vector<double> y;
    for (size_t r = 0; r < runs; ++r) {
        ids.push_back(RunId(r, runs));
        // Run index 7 is ok but lacks its value at time 0; under --reduce each it must be refused,
        // or its block dropped, and never used at time 1 alone.
        y.push_back(r == 7 ? NAN : 0.0);
        y.push_back(Ishigami(plan.values[r]));
    }
    WriteResultsFile(dir.File("results.nc"), {0.0, 1.0}, ids, std::vector<int>(runs, 0), {"Y"}, {y});
    const Outcome refused = Analyze({"sobol", dir.Path(), "--reduce", "each", "--bootstrap", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(RunId(7, runs) + " (no value of Y)"), std::string::npos) << refused.err;
    ASSERT_EQ(Analyze({"sobol", dir.Path(), "--reduce", "each", "--bootstrap", "0", "--drop-failed"}).status, 0);
    // Only run 7's block is dropped.
    EXPECT_EQ(ReadJson(dir.File("sobol.json"))["blocks_dropped"], 1);
}

TEST(AnalyzeCommand, RefusesAFolderItCannotTrust)
{
    TempDir dir;
    const Plan plan = SobolPlan(Box(3, 0, 1), 8);
    WriteFolder(dir.Path(), plan, Linear);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    // Each case must give a non-zero status and an error holding the quoted text: a Morris
    // analysis of a Sobol plan, an output not in results.nc, an unknown reduction, and a folder
    // without results.nc.
    const Case cases[] = {
        {"wrong method", {"morris", dir.Path()}, "sobol plan"},
        {"unknown output", {"sobol", dir.Path(), "--vars", "Z"}, "'Z'"},
        {"bad reduction", {"sobol", dir.Path(), "--reduce", "median"}, "--reduce"},
        {"no folder", {"sobol", dir.File("none")}, "results.nc"},
    };
    for (const Case& c : cases) {
        const Outcome o = Analyze(c.args);
        EXPECT_NE(o.status, 0) << c.name;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.name << ": " << o.err;
    }
    // Without the design only the envelope can be computed.
    TempDir bare;
    // The results file and plan.csv, but no sidecar.
    WriteFolder(bare.Path(), plan, Linear, {}, false);
    Outcome o = Analyze({"sobol", bare.Path()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("plan.json"), std::string::npos) << o.err;
    EXPECT_EQ(Analyze({"envelope", bare.Path()}).status, 0);
    // Runs out of plan order.
    TempDir shuffled;
    WriteFile(shuffled.File("plan.json"), PlanJson(plan, "s"));
    std::vector<std::string> ids;
    // The run ids are written in reverse, so they do not follow the plan's order; a constant
    // output at a single time is enough for this check.
    for (size_t r = 0; r < plan.values.size(); ++r)
        ids.push_back(RunId(plan.values.size() - 1 - r, plan.values.size()));
    WriteResultsFile(shuffled.File("results.nc"), {0.0}, ids, std::vector<int>(ids.size(), 0), {"Y"},
                     {std::vector<double>(ids.size(), 1.0)});
    o = Analyze({"sobol", shuffled.Path()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("plan order"), std::string::npos) << o.err;
}

TEST(AnalyzeCommand, LocalCollinearityAndFailedFactorRuns)
{
    // Y(t) = (x1 + x2) t + x3 t^2 over t = 1..4: x1 and x2 act alike (their
    // sensitivity functions are proportional), x3 differently.
    const Plan plan = LocalPlan(Box(3, 0, 10), 1e-4);
    auto folder = [&](const std::string& dir, std::vector<int> status) {
        std::vector<std::string> ids;
        std::vector<double> y;
        for (size_t r = 0; r < 4; ++r) {
            ids.push_back(RunId(r, 4));
            const auto& x = plan.values[r];
            // Relative sensitivities S_x1 = x1·t/y and S_x2 = x2·t/y differ only by the factor
            // x1/x2, so that pair is collinear, while S_x3 = x3·t²/y has another shape.
            for (double t = 1; t <= 4; ++t) y.push_back(status[r] ? NAN : (x[0] + x[1]) * t + x[2] * t * t);
        }
        WriteResultsFile(dir + "/results.nc", {1, 2, 3, 4}, ids, status, {"Y"}, {y});
        WriteFile(dir + "/plan.json", PlanJson(plan, "s"));
    };
    TempDir dir;
    folder(dir.Path(), {0, 0, 0, 0});
    Outcome o = Analyze({"local", dir.Path()});
    ASSERT_EQ(o.status, 0) << o.err;
    // Four rows: the three pairs and all three factors together.
    const auto coll = ReadCsv(dir.File("local.collinearity.csv"));
    ASSERT_EQ(coll.size(), 4u);
    EXPECT_EQ(coll[0].at("factors"), "x1+x2");
    EXPECT_EQ(coll[0].at("identifiable"), "no");
    // Proportional sensitivity functions make the collinearity index infinite, or very large after
    // rounding.
    EXPECT_TRUE(std::isinf(Num(coll[0], "collinearity")) || Num(coll[0], "collinearity") > 1e6);
    EXPECT_EQ(coll[1].at("factors"), "x1+x3");
    EXPECT_LT(Num(coll[1], "collinearity"), 15.0);
    // S of x3 at t: x3 t^2 / y, with x = 1, 2, 3.
    const auto summary = ReadCsv(dir.File("local.csv"));
    double l1 = 0;
    // With x1 + x2 = 3 and x3 = 3, S(t) = 3t²/(3t + 3t²) = t/(1 + t), that is 0.5, 0.667, 0.75 and
    // 0.8 for t = 1..4, averaging about 0.679.
    for (double t = 1; t <= 4; ++t) l1 += 3 * t * t / (3 * t + 3 * t * t) / 4;
    EXPECT_NEAR(Num(summary[2], "L1"), l1, 1e-6);

    // A failed factor run: refused, or its factor dropped; a failed base run
    // cannot be dropped.
    TempDir failed;
    // Run index 2, the run that moves x2, failed.
    folder(failed.Path(), {0, 0, 1, 0});
    o = Analyze({"local", failed.Path()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("r000003 (failed, moves x2)"), std::string::npos) << o.err;
    o = Analyze({"local", failed.Path(), "--drop-failed"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto kept = ReadCsv(failed.File("local.csv"));
    ASSERT_EQ(kept.size(), 2u);
    // Dropping removes x2's row, leaving x1 and x3.
    EXPECT_EQ(kept[1].at("factor"), "x3");
    // The values the runs used, when the results hold them, rule over the
    // plan's: here x1 was moved ten times as far as planned.
    TempDir used;
    {
        std::vector<std::string> ids;
        std::vector<double> y, x1;
        for (size_t r = 0; r < 4; ++r) {
            ids.push_back(RunId(r, 4));
            std::vector<double> x = plan.values[r];
            // Run 1 moves x1 from 1 to 1.001, a relative step of 1e-3 instead of the planned 1e-4,
            // and the x1 column in results.nc records that value.
            if (r == 1) x[0] = 1.0 + 1e-3;
            x1.push_back(x[0]);
            for (double t = 1; t <= 4; ++t) y.push_back((x[0] + x[1]) * t + x[2] * t * t);
        }
        WriteResultsFile(used.File("results.nc"), {1, 2, 3, 4}, ids, {0, 0, 0, 0}, {"Y"}, {y}, {{"x1", x1}});
        WriteFile(used.File("plan.json"), PlanJson(plan, "s"));
    }
    ASSERT_EQ(Analyze({"local", used.Path()}).status, 0);
    // Y is linear in x1, so dividing by the recorded step gives the same L1 as the unmoved case;
    // the planned step would give ten times the value.
    EXPECT_NEAR(Num(ReadCsv(used.File("local.csv"))[0], "L1"), Num(summary[0], "L1"), 1e-6);

    TempDir base;
    // The base run failed; every factor's difference needs it, so even --drop-failed refuses.
    folder(base.Path(), {1, 0, 0, 0});
    o = Analyze({"local", base.Path(), "--drop-failed"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("base run"), std::string::npos) << o.err;
}

TEST(AnalyzeCommand, EnvelopeLeavesFailedRunsOut)
{
    TempDir dir;
    // 101 runs with Y = run number at every time; run 50 failed.
    const size_t runs = 101;
    std::vector<std::string> ids;
    std::vector<int> status(runs, 0);
    std::vector<double> y;
    for (size_t r = 0; r < runs; ++r) {
        ids.push_back(RunId(r, runs));
        // Run r (counting from 0) has value r + 1 + t at its t-th time, and NaN at every time for
        // index 49, which also gets status 1.
        for (int t = 0; t < 3; ++t) y.push_back(r == 49 ? NAN : static_cast<double>(r + 1) + t);
    }
    status[49] = 1;
    WriteResultsFile(dir.File("results.nc"), {0, 10, 20}, ids, status, {"Y"}, {y});
    const Outcome o = Analyze({"envelope", dir.Path(), "-o", dir.File("env.csv")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("1 failed: r000050 (failed)"), std::string::npos) << o.out;
    const auto rows = ReadCsv(dir.File("env.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].at("time"), "20");
    // At time 20 the 100 kept values are 3 to 103 without 52, so min is 3 and max is 103.
    EXPECT_EQ(rows[2].at("n"), "100");
    EXPECT_EQ(Num(rows[2], "min"), 3.0);
    EXPECT_EQ(Num(rows[2], "max"), 103.0);
    // At time 0 the values are 1 to 101 without 50: (5151 − 50) / 100 = 51.01.
    EXPECT_NEAR(Num(rows[0], "mean"), 51.01, 1e-12);  // 1..101 without 50
}

TEST(PlanCommand, WritesThePlanAndItsSidecarAndRepeatsItByteForByte)
{
    TempDir dir;
    // The header has a distribution column, but a's row omits it, so a takes the default
    // distribution.
    WriteFile(dir.File("space.csv"), "name,low,high,distribution\na,2e-5,8e-5\nCmax,3e-4,1.2e-3,loguniform\n");
    const std::string par = testsupport::ExamplesDir() + "/deza.par";
    // The sidecar is written next to the -o file with .json in place of .csv, as p1.json shows.
    auto plan = [&](const std::string& out, const std::string& seed) {
        return Call(PlanCommand, {"dezarun", "plan", "lhs", "--space", dir.File("space.csv"), "--params", par, "-o",
                                  dir.File(out), "--n", "20", "--seed", seed});
    };
    ASSERT_EQ(plan("p1.csv", "5").status, 0);
    ASSERT_EQ(plan("p2.csv", "5").status, 0);
    ASSERT_EQ(plan("p3.csv", "6").status, 0);
    EXPECT_EQ(ReadFile(dir.File("p1.csv")), ReadFile(dir.File("p2.csv")));
    EXPECT_NE(ReadFile(dir.File("p1.csv")), ReadFile(dir.File("p3.csv")));
    const auto j = ReadJson(dir.File("p1.json"));
    EXPECT_EQ(j["method"], "lhs");
    EXPECT_EQ(j["seed"], 5);
    EXPECT_EQ(j["N"], 20);
    // The space gives no base value, so a's base of 4e-5 is read from the parameter file.
    EXPECT_EQ(j["space"][0]["base"], 4e-5);  // from the parameter file
    EXPECT_EQ(j["space"][1]["distribution"], "loguniform");

    // A space naming a parameter the file lacks is refused by name, and nothing is written.
    WriteFile(dir.File("bad.csv"), "nosuch,1,2\n");
    const Outcome o = Call(PlanCommand, {"dezarun", "plan", "lhs", "--space", dir.File("bad.csv"), "--params", par,
                                         "-o", dir.File("p4.csv")});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("'nosuch'"), std::string::npos) << o.err;
    EXPECT_FALSE(textio::FileExists(dir.File("p4.csv")));
    // The plan and its sidecar never replace their own inputs.
    const std::string space = ReadFile(dir.File("space.csv"));
    WriteFile(dir.File("in.json"), space);
    // The output equal to the space file, and an output whose sidecar in.json would be the space
    // file: both are refused, and the input is left unchanged.
    for (const auto& [in, out] : {std::pair{dir.File("space.csv"), dir.File("space.csv")},
                                  std::pair{dir.File("in.json"), dir.File("in.csv")}}) {
        const Outcome refused =
            Call(PlanCommand, {"dezarun", "plan", "lhs", "--space", in, "--params", par, "-o", out});
        EXPECT_EQ(refused.status, 1) << out;
        EXPECT_NE(refused.err.find("overwrite"), std::string::npos) << refused.err;
        EXPECT_EQ(ReadFile(in), space);
    }
    // An unknown method is a usage error, status 2.
    EXPECT_EQ(Call(PlanCommand, {"dezarun", "plan", "anneal", "--space", dir.File("space.csv"), "--params", par, "-o",
                                 dir.File("p5.csv")})
                  .status,
              2);
}

TEST(PlanCommand, SobolScramblesOnlyWithAGivenSeed)
{
    TempDir dir;
    // Two factors and no header line; --n 2 gives 2 × (2 + 2) = 8 runs, the eight rows expected
    // below.
    WriteFile(dir.File("space.csv"), "a,0,1\nq,0,1\n");
    const std::string par = testsupport::ExamplesDir() + "/deza.par";
    auto plan = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"dezarun",  "plan", "sobol", "--space",     dir.File("space.csv"),
                                         "--params", par,    "-o",    dir.File(out), "--n",
                                         "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Call(PlanCommand, args).status;
    };
    // Six plans: no seed, seed 7 twice, and seeds 8, 1 and 0.
    ASSERT_EQ(plan("plain.csv", {}), 0);
    ASSERT_EQ(plan("s7.csv", {"--seed", "7"}), 0);
    ASSERT_EQ(plan("s7b.csv", {"--seed", "7"}), 0);
    ASSERT_EQ(plan("s8.csv", {"--seed", "8"}), 0);
    ASSERT_EQ(plan("s1.csv", {"--seed", "1"}), 0);
    ASSERT_EQ(plan("s0.csv", {"--seed", "0"}), 0);
    // Without --seed the plain sequence as before, byte for byte.
    EXPECT_EQ(ReadFile(dir.File("plain.csv")),
              "run,a,q\nr000001,0.75,0.25\nr000002,0.25,0.25\nr000003,0.25,0.25\n"
              "r000004,0.75,0.25\nr000005,0.25,0.75\nr000006,0.75,0.75\n"
              "r000007,0.75,0.75\nr000008,0.25,0.75\n");
    EXPECT_TRUE(ReadJson(dir.File("plain.json"))["seed"].is_null());
    EXPECT_EQ(ReadJson(dir.File("plain.json"))["design"]["scramble"], "none");
    // The library's pinned scramble of seed 7.
    EXPECT_EQ(ReadFile(dir.File("s7.csv")),
              "run,a,q\n"
              "r000001,0.13975053568464146,0.28773385904402327\n"
              "r000002,0.9226813821608574,0.7160553037482614\n"
              "r000003,0.9226813821608574,0.28773385904402327\n"
              "r000004,0.13975053568464146,0.7160553037482614\n"
              "r000005,0.7469417321672066,0.9429349082960576\n"
              "r000006,0.37744939417432066,0.2885488647688671\n"
              "r000007,0.37744939417432066,0.9429349082960576\n"
              "r000008,0.7469417321672066,0.2885488647688671\n");
    EXPECT_EQ(ReadFile(dir.File("s7.csv")), ReadFile(dir.File("s7b.csv")));
    EXPECT_EQ(ReadFile(dir.File("s7.json")), ReadFile(dir.File("s7b.json")));
    EXPECT_NE(ReadFile(dir.File("s7.csv")), ReadFile(dir.File("s8.csv")));
    // A seed given as 1 (the default's value) or 0 still scrambles.
    for (const char* seeded : {"s1", "s0"}) {
        EXPECT_NE(ReadFile(dir.File(std::string(seeded) + ".csv")), ReadFile(dir.File("plain.csv"))) << seeded;
        const auto j = ReadJson(dir.File(std::string(seeded) + ".json"));
        // The expected seed is the file name's second character as a digit, so "s1" expects 1.
        EXPECT_EQ(j["seed"], seeded[1] - '0');
        // The sidecar names an Owen scramble once a seed is given.
        EXPECT_NE(j["design"]["scramble"].get<std::string>().find("Owen"), std::string::npos);
    }
}

// The model itself through dezarun: a radial plan, its sweep and its
// analysis, over the same points as the default plan without its B runs.
TEST(PlanAndAnalyze, ModelRadialSobolPlanSweepAndAnalysis)
{
    TempDir dir;
    const std::string examples = testsupport::ExamplesDir();
    // Three factors; --n 8 gives 8 blocks.
    WriteFile(dir.File("space.csv"), "a,2e-5,8e-5\nCmax,3e-4,1.2e-3,loguniform\nq,1e-5,4e-5\n");
    const std::vector<std::string> plan = {
        "plan", "sobol",  "--space", dir.File("space.csv"), "--params", examples + "/deza.par", "--n",
        "8",    "--seed", "3"};
    auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The real program runs as a child process, and the radial plan warns on stderr that it gives
    // ST only.
    auto r = childprocess::Run(DEZARUN_PATH, with(plan, {"--design", "radial", "-o", dir.File("radial.csv")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("total indices (ST) only"), std::string::npos) << r.err;
    ASSERT_EQ(childprocess::Run(DEZARUN_PATH, with(plan, {"-o", dir.File("full.csv")})).status, 0);
    // The default's plan and sidecar are those of a plan without --design.
    ASSERT_EQ(childprocess::Run(DEZARUN_PATH, with(plan, {"--design", "saltelli", "-o", dir.File("named.csv")})).status,
              0);
    EXPECT_EQ(ReadFile(dir.File("named.csv")), ReadFile(dir.File("full.csv")));
    const auto radialRows = ReadCsv(dir.File("radial.csv")), fullRows = ReadCsv(dir.File("full.csv"));
    // Radial blocks hold k + 1 = 4 runs, and the default's blocks hold k + 2 = 5.
    ASSERT_EQ(radialRows.size(), 8u * 4u);
    for (size_t j = 0; j < 8; ++j)
        for (size_t r0 = 0; r0 < 4; ++r0)
            for (const char* f : {"a", "Cmax", "q"})
                EXPECT_EQ(radialRows[j * 4 + r0].at(f), fullRows[j * 5 + (r0 ? r0 + 1 : 0)].at(f));
    // Sweeps the radial plan from 0 to 6000 in steps of 600 on one job, keeping DOC1 and BC1; its
    // output folder feeds the analysis below.
    r = childprocess::Run(DEZARUN_PATH,
                          {"sweep", dir.File("radial.csv"), "--params", examples + "/deza.par", "--drivers",
                           examples + "/deza.drr", "--out", dir.File("res"), "--start", "0", "--stop", "6000", "--step",
                           "600", "--keep", "DOC1,BC1", "--jobs", "1", "--no-progress"},
                          {}, {120, 0});
    ASSERT_EQ(r.status, 0) << r.err;
    r = childprocess::Run(DEZARUN_PATH, {"analyze", "sobol", dir.File("res"), "--reduce", "mean", "--bootstrap", "50"},
                          {}, {120, 0});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = ReadCsv(dir.File("res/sobol.csv"));
    // Two kept variables × three factors.
    ASSERT_EQ(rows.size(), 2u * 3u);
    for (const auto& row : rows) {
        EXPECT_TRUE(std::isfinite(Num(row, "ST"))) << row.at("variable") << " " << row.at("factor");
        EXPECT_TRUE(std::isfinite(Num(row, "ST_low")) && std::isfinite(Num(row, "ST_high")));
        EXPECT_EQ(row.at("S1"), "nan");
        EXPECT_EQ(row.at("N"), "8");
    }
}

TEST(PlanCommand, SobolDesignIsAUsageErrorWhereItDoesNotApply)
{
    TempDir dir;
    WriteFile(dir.File("space.csv"), "a,0,1\nq,0,1\n");
    const std::string par = testsupport::ExamplesDir() + "/deza.par";
    auto plan = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"dezarun",  "plan", "--space", dir.File("space.csv"),
                                         "--params", par,    "-o",      dir.File("p.csv")};
        args.insert(args.end(), extra.begin(), extra.end());
        return Call(PlanCommand, args);
    };
    // An LHS plan with a radial design, a radial design with second order, and an unknown design
    // kind: each a usage error that writes no plan.
    for (const auto& extra : std::vector<std::vector<std::string>>{{"lhs", "--design", "radial"},
                                                                   {"sobol", "--design", "radial", "--second-order"},
                                                                   {"sobol", "--design", "spiral"}}) {
        const Outcome o = plan(extra);
        EXPECT_EQ(o.status, 2) << extra.back() << o.err;
        EXPECT_FALSE(textio::FileExists(dir.File("p.csv")));
    }
}

TEST(PlanCommand, DezarunHandsItsPlanAndAnalyzeWordsToTheHosts)
{
    TempDir dir;
    WriteFile(dir.File("space.csv"), "a,2e-5,8e-5\nq,1e-5,4e-5\n");
    // Two factors and 4 trajectories of k + 1 = 3 runs.
    auto r = childprocess::Run(
        DEZARUN_PATH, {"plan", "morris", "--space", dir.File("space.csv"), "--params",
                       testsupport::ExamplesDir() + "/deza.par", "-o", dir.File("m.csv"), "--trajectories", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string plan = ReadFile(dir.File("m.csv"));
    EXPECT_EQ(std::count(plan.begin(), plan.end(), '\n'), 13);  // header and 4 x 3 runs
    // analyze without a folder is a usage error that names the missing DIR.
    r = childprocess::Run(DEZARUN_PATH, {"analyze", "morris"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("DIR"), std::string::npos) << r.err;
    // Without the word dezarun runs the model as before.
    r = childprocess::Run(DEZARUN_PATH, {"--params"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: dezarun"), std::string::npos) << r.err;
}

// The model itself: local sensitivities from a plan agree with a finite
// difference at another step size.
TEST(PlanAndAnalyze, ModelLocalSensitivitiesAgreeWithAFiniteDifference)
{
    TempDir dir;
    const std::string examples = testsupport::ExamplesDir();
    WriteFile(dir.File("space.csv"), "a,1e-5,1e-4\nCmax,1e-4,1e-3\nq,1e-5,1e-4\n");
    // --delta 1e-4 sets each factor's relative step from its base; the finite difference below
    // uses a step of 1e-5.
    ASSERT_EQ(Call(PlanCommand, {"dezarun", "plan", "local", "--space", dir.File("space.csv"), "--params",
                                 examples + "/deza.par", "-o", dir.File("plan.csv"), "--delta", "1e-4"})
                  .status,
              0);
    const std::vector<std::string> symbols = {"a", "Cmax", "q"};
    // Loads the model definition, so the output columns are known: time, then the drivers, then
    // DOC1 and BC1.
    StartUp();
    const int docCol = 1 + ModelDef.numdrive, bcCol = 2 + ModelDef.numdrive;  // DOC1, BC1

    // One model run with the given settings; the two series over time.
    std::vector<double> times;
    // Runs the model once with --set overrides, reads run.out back and appends DOC1 and BC1 to the
    // given vectors; times is replaced on each call, so it holds the last run's grid, which all
    // runs share.
    auto run = [&](const std::vector<std::string>& sets, std::vector<double>& doc, std::vector<double>& bc) {
        std::vector<std::string> args = {"--params",     examples + "/deza.par",
                                         "--drivers",    examples + "/deza.drr",
                                         "--output",     dir.File("run.out"),
                                         "--start",      "0",
                                         "--stop",       "60000",
                                         "--step",       "600",
                                         "--no-progress"};
        for (const std::string& s : sets) {
            args.push_back("--set");
            args.push_back(s);
        }
        const auto r = childprocess::Run(DEZARUN_PATH, args);
        ASSERT_EQ(r.status, 0) << r.err;
        TOutputTable table;
        table.SetColumnsFromModel();
        LoadOutputTable(table, dir.File("run.out"), 0.0);
        times.clear();
        for (int row = 0; row < table.Rows(); ++row) {
            times.push_back(table.Value(row, 0));
            doc.push_back(table.Value(row, docCol));
            bc.push_back(table.Value(row, bcCol));
        }
    };
    // The plan's runs, as the sweep would run them: values as the plan file
    // writes them.
    std::stringstream planText(ReadFile(dir.File("plan.csv")));
    std::string line;
    std::getline(planText, line);
    std::vector<std::string> ids;
    std::vector<double> doc, bc;
    // Each plan row holds the run id, then a, Cmax and q, passed on as text so the runs use the
    // values exactly as the plan file writes them.
    while (std::getline(planText, line)) {
        std::stringstream cells(line);
        std::string id, v;
        std::getline(cells, id, ',');
        ids.push_back(id);
        std::vector<std::string> sets;
        for (const std::string& s : symbols) {
            std::getline(cells, v, ',');
            sets.push_back(s + "=" + v);
        }
        run(sets, doc, bc);
    }
    ASSERT_EQ(ids.size(), 4u);
    // doc and bc hold the four runs back to back, nt values each, the run-by-time layout
    // results.nc takes.
    WriteResultsFile(dir.File("results.nc"), times, ids, std::vector<int>(4, 0), {"DOC1", "BC1"}, {doc, bc});
    const Outcome o = Analyze({"local", dir.Path(), "--vars", "BC1,DOC1", "-o", dir.File("local.csv")});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto functions = ReadCsv(dir.File("local.functions.csv"));
    ASSERT_FALSE(functions.empty());

    // Independent estimate: a step ten times smaller, by hand.
    const double base[] = {4e-5, 6e-4, 2e-5};
    const size_t nt = times.size();
    for (size_t i = 0; i < 3; ++i) {
        std::vector<double> doc0(doc.begin(), doc.begin() + nt), bc0(bc.begin(), bc.begin() + nt), doc1, bc1;
        // A relative step of 1e-5, ten times smaller than the plan's.
        const double moved = base[i] * (1.0 + 1e-5);
        char text[64];
        // %.17g prints enough digits for the model to read back the same double.
        std::snprintf(text, sizeof text, "%.17g", moved);
        run({symbols[i] + "=" + text}, doc1, bc1);
        size_t checked = 0;
        for (const auto& row : functions) {
            if (row.at("factor") != symbols[i]) continue;
            // The row's time as an index into the grid; a time not in the grid gives nt and fails
            // the assertion.
            const size_t t = std::find(times.begin(), times.end(), std::stod(row.at("time"))) - times.begin();
            ASSERT_LT(t, nt);
            const bool isBc = row.at("variable") == "BC1";
            const double y0 = isBc ? bc0[t] : doc0[t], y1 = isBc ? bc1[t] : doc1[t];
            // The relative sensitivity, dY/dx · x/y, is what S holds; the tolerance is 2e-3
            // relative to |fd| and never below 2e-3 absolute.
            const double fd = (y1 - y0) / (moved - base[i]) * base[i] / y0;
            EXPECT_NEAR(Num(row, "S"), fd, 2e-3 * std::max(1.0, std::fabs(fd)))
                << symbols[i] << " " << row.at("variable") << " t=" << times[t];
            ++checked;
        }
        // Each factor has a row for both variables at every time.
        EXPECT_EQ(checked, 2 * nt) << symbols[i];
    }
    // The collinearity of every pair and of all three is written.
    EXPECT_EQ(ReadCsv(dir.File("local.collinearity.csv")).size(), 4u);
    // local.csv holds two variables × three factors.
    EXPECT_EQ(ReadCsv(dir.File("local.csv")).size(), 6u);
}

// A file changed after it was hashed (a command reads it again later) is
// refused by name rather than recorded under the first hash.
TEST(InputHashes, AFileChangedAfterItWasHashedIsRefusedNamingIt)
{
    TempDir dir;
    WriteFile(dir.File("a.csv"), "x\n");
    WriteFile(dir.File("b.csv"), "y\n");
    commands::InputHashes hashes;
    // Add hashes the file as it is on disk; AddRead hashes the content given to it.
    hashes.Add("a", dir.File("a.csv"));
    hashes.AddRead("b", dir.File("b.csv"), "y\n");
    EXPECT_NO_THROW(hashes.Recheck());
    // b.csv now differs from the content it was hashed with, so Recheck must throw and name it.
    WriteFile(dir.File("b.csv"), "z\n");
    try {
        hashes.Recheck();
        ADD_FAILURE() << "a changed file was not refused";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(dir.File("b.csv")), std::string::npos) << e.what();
    }
}
