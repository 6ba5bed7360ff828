// `dezarun mcmc` on the model, as a user runs it: a twin experiment (data
// made by the model from known parameters) must give the truth back inside
// the credible intervals; the draws must not depend on the number of jobs,
// nor on a run being stopped (or killed) and extended; refused set-ups exit 2
// before anything is written.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "apps/childprocess.h"
#include "files/fileio.h"
#include "files/outputtable.h"
#include "model/stypes.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace fs = std::filesystem;

// The values the twin experiment must give back. Observations() runs deza.par with no --set, so
// the tests hold only while deza.par's a and Cmax are these. Each lies inside the prior range
// written in SetUp: 4e-5 in [2e-5, 8e-5] and 6e-4 in [3e-4, 1.2e-3].
const std::map<std::string, double> kTruth = {{"a", 4e-5}, {"Cmax", 6e-4}};

class McmcCommand : public testsupport::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // Both files are rewritten before every test. Tests that need other priors or observations
        // overwrite them after SetUp has run.
        WriteFile(priors, "name,low,high\na,2e-5,8e-5\nCmax,3e-4,1.2e-3\n");
        // This costs one model run per test, because each test starts from the noise-free truth
        // observations.
        WriteFile(obs, Observations());
    }

    // One time grid shared by the truth run, every mcmc run and RunAt, so observation times fall
    // on output times. The grid is 0 to 30000 with output every 1200, which gives 25 steps of
    // output.
    static std::vector<std::string> TimeArgs()
    {
        return {"--start", "0", "--stop", "30000", "--step", "60", "--output-step", "1200"};
    }

    // The truth run's DOC1 and BC1 at every output time, without noise, with
    // an sd of 1 % of the value.
    std::string Observations()
    {
        // The truth run writes its own file in the temporary folder. It takes only the model files
        // and the time grid.
        const std::string out = dir.File("truth.out");
        std::vector<std::string> args = {
            "--params", examples + "/deza.par", "--drivers", examples + "/deza.drr", "--output", out, "--no-progress"};
        for (const auto& t : TimeArgs()) args.push_back(t);
        const auto r = childprocess::Run(DEZARUN_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        TOutputTable table;
        table.SetColumnsFromModel();
        LoadOutputTable(table, out, 0.0);
        std::ostringstream s;
        // With 17 significant digits each double reads back to the same value, so the observations
        // equal the truth run's output exactly.
        s.precision(17);
        s << "time,variable,value,sd\n";
        // Row 0 is skipped, so the first output time gets no observation. The predictive test
        // relies on this when it finds empty observed cells at 1200.
        for (int row = 1; row < table.Rows(); ++row)
            for (const char* name : {"Dissolved Org Carbon @0", "Bacterial carbon @0"}) {
                // The first letter tells the two columns apart: 'D' becomes DOC1 and anything else
                // becomes BC1. The sd column is 1 % of the absolute value.
                const double v = table.Value(row, table.FindColumn(name));
                s << table.Value(row, 0) << ',' << (name[0] == 'D' ? "DOC1" : "BC1") << ',' << v << ','
                  << 0.01 * std::fabs(v) << '\n';
            }
        return s.str();
    }

    // These are the arguments every mcmc call shares, with `more` appended last. An --extend call
    // therefore sends only the inputs and the time grid; seed, sampler and iterations come from
    // the run already on disk.
    childprocess::Result Mcmc(const std::string& out, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"mcmc",
                                         "--params",
                                         examples + "/deza.par",
                                         "--drivers",
                                         examples + "/deza.drr",
                                         "--obs",
                                         obs,
                                         "--priors",
                                         priors,
                                         "--out",
                                         out};
        for (const auto& t : TimeArgs()) args.push_back(t);
        args.insert(args.end(), more.begin(), more.end());
        return childprocess::Run(DEZARUN_PATH, args);
    }

    // summary.csv's rows by parameter (cells as text) and its "# key,value" lines.
    static std::map<std::string, std::vector<std::string>> ReadSummary(const std::string& path,
                                                                       std::map<std::string, std::string>& keys)
    {
        // Comment lines begin with "# ". They are split at the first comma only, so a value such
        // as the verdict may itself contain commas.
        std::map<std::string, std::vector<std::string>> rows;
        std::istringstream in(ReadFile(path));
        std::string line;
        bool header = true;
        while (std::getline(in, line)) {
            if (line.rfind("# ", 0) == 0) {
                const size_t c = line.find(',');
                if (c != std::string::npos) keys[line.substr(2, c - 2)] = line.substr(c + 1);
                continue;
            }
            std::vector<std::string> cells;
            std::stringstream ls(line);
            std::string cell;
            while (std::getline(ls, cell, ',')) cells.push_back(cell);
            // The first line that is not a comment must be the header. It fixes the cell positions
            // used elsewhere: 3 is q2.5, 5 is q50 and 7 is q97.5.
            if (header) {
                EXPECT_EQ(line, "parameter,mean,sd,q2.5,q25,q50,q75,q97.5,rhat,ess_bulk,ess_tail,mcse_mean");
                header = false;
                continue;
            }
            // Rows are keyed by the parameter symbol. A repeated symbol would replace the earlier
            // row.
            rows[cells[0]] = cells;
        }
        return rows;
    }

    // dir is declared before priors and obs, and members are initialised in declaration order.
    // That order lets their initialisers call dir.File.
    testsupport::TempDir dir;
    const std::string examples = testsupport::ExamplesDir();
    const std::string priors = dir.File("space.csv"), obs = dir.File("obs.csv");
};

TEST_F(McmcCommand, TwinExperimentHoldsTheTruthInsideTheCredibleIntervals)
{
    const std::string out = dir.File("run");
    // 600 iterations with the default burn-in are expected to keep the last 300. Two jobs check
    // that the parallel path gives a valid result.
    const auto r = Mcmc(out, {"--iterations", "600", "--seed", "7", "--jobs", "2"});
    // 0 converged, 3 written but not converged: both are results on disk.
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.status << r.err << r.out;
    std::map<std::string, std::string> keys;
    const auto rows = ReadSummary(out + "/summary.csv", keys);
    // There are two rows because the priors name only a and Cmax.
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& [sym, truth] : kTruth) {
        const auto& c = rows.at(sym);
        const double low = std::stod(c[3]), median = std::stod(c[5]), high = std::stod(c[7]);
        EXPECT_LE(low, truth) << sym;
        EXPECT_GE(high, truth) << sym;
        // An interval narrower than 20 % of the true value shows that 1 % noise on two variables
        // constrains both parameters.
        EXPECT_LT(high - low, 0.2 * truth) << sym << ": the data should pin it down";
        EXPECT_NEAR(median, truth, 0.05 * truth) << sym;
    }
    EXPECT_EQ(keys["sampler"], "dezs");
    EXPECT_EQ(keys["iterations"], "600");
    EXPECT_EQ(keys["burn-in"], "300");
    EXPECT_EQ(keys["failed runs"], "0");
    // The verdict in the summary must also be printed on stdout. Exit status 0 goes with a verdict
    // that starts with "converged".
    EXPECT_NE(r.out.find(keys["verdict"]), std::string::npos) << r.out;
    EXPECT_EQ(r.status == 0, keys["verdict"].rfind("converged", 0) == 0) << keys["verdict"];

    // chains.csv: the kept draws after the burn-in, 3 populations of 3 chains.
    const std::string chains = ReadFile(out + "/chains.csv");
    EXPECT_EQ(chains.substr(0, chains.find('\n')), "population,chain,iteration,logpost,loglik,a,Cmax");
    // One header line plus 9 chains times 300 kept iterations (301 to 600) gives 2701 newlines.
    EXPECT_EQ(std::count(chains.begin(), chains.end(), '\n'), 1 + 9 * 300);
    // Iteration 300 is the last one burned in, so 301 is the first row written.
    EXPECT_EQ(chains.find("\n1,1,300,"), std::string::npos);
    EXPECT_NE(chains.find("\n1,1,301,"), std::string::npos);

    // posterior.par holds the medians, as the desktop reads it.
    ASSERT_TRUE(ReadParamFile(out + "/posterior.par", ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars));
    for (int j = 1; j <= ModelDef.numparam; ++j)
        if (kTruth.count(ParamVars[j].symbol)) {
            EXPECT_NEAR(ParamVars[j].value, std::stod(rows.at(ParamVars[j].symbol)[5]),
                        1e-12 * kTruth.at(ParamVars[j].symbol));
        }
    const std::string json = ReadFile(out + "/mcmc.json");
    EXPECT_NE(json.find("\"sha256\""), std::string::npos);
}

TEST_F(McmcCommand, DrawsDoNotDependOnJobsStopsOrKills)
{
    // The shared settings fix the seed and the sampler. Only iterations, jobs and the way the run
    // is split differ between the three runs compared below.
    const std::vector<std::string> common = {"--burn-in", "10", "--seed", "3", "--sampler", "dreamzs"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = common;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::string whole = dir.File("whole"), parts = dir.File("parts"), killed = dir.File("killed");
    // The reference is 40 iterations in one call with 2 jobs.
    auto r = Mcmc(whole, with({"--iterations", "40", "--jobs", "2"}));
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;

    // 15 iterations with 1 job, then --extend 25, reaches the same 40. The chains must match the
    // reference byte for byte, which shows that neither job count nor splitting changes the draws.
    r = Mcmc(parts, with({"--iterations", "15", "--jobs", "1"}));
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;
    r = Mcmc(parts, {"--extend", "25"});
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;

    // Killed part-way (after its first checkpoint), then finished with --extend 0.
    std::vector<std::string> args = {"mcmc",
                                     "--params",
                                     examples + "/deza.par",
                                     "--drivers",
                                     examples + "/deza.drr",
                                     "--obs",
                                     obs,
                                     "--priors",
                                     priors,
                                     "--out",
                                     killed};
    for (const auto& t : TimeArgs()) args.push_back(t);
    for (const auto& a : with({"--iterations", "40", "--jobs", "1"})) args.push_back(a);
    // Start does not wait. The loop polls every 20 ms for at most 600 rounds (about 12 s) for the
    // first population checkpoint. The kill comes either way, and Wait reaps the child.
    const int pid = childprocess::Start(DEZARUN_PATH, args);
    for (int i = 0; i < 600 && !fs::exists(killed + "/checkpoints/population-1.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    childprocess::Wait(pid);
    // --extend 0 adds no iterations. It completes the 40 recorded for the killed run from its
    // checkpoint.
    r = Mcmc(killed, {"--extend", "0"});
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;

    const std::string expected = ReadFile(whole + "/chains.csv");
    EXPECT_EQ(ReadFile(parts + "/chains.csv"), expected);
    EXPECT_EQ(ReadFile(killed + "/chains.csv"), expected);
    EXPECT_EQ(ReadFile(parts + "/summary.csv"), ReadFile(whole + "/summary.csv"));

    // The recorded settings are the run's own: another seed is refused; so is
    // a new run over a finished one, unless --force, which starts afresh.
    r = Mcmc(parts, {"--extend", "5", "--seed", "4"});
    EXPECT_EQ(r.status, 2) << r.err;
    r = Mcmc(whole, with({"--iterations", "40"}));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("holds an mcmc run: add --extend N to continue it"), std::string::npos) << r.err;
    // --force discards the finished run. The same seed and settings must then reproduce the
    // reference chains.
    r = Mcmc(parts, with({"--iterations", "40", "--force"}));
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;
    EXPECT_EQ(ReadFile(parts + "/chains.csv"), expected);
}

TEST_F(McmcCommand, RefusesBeforeWritingAnything)
{
    // Three folders that must be refused: one not empty (foreign), one holding a hard link to the
    // priors file (linked), and the temporary folder itself, which holds obs and priors.
    const std::string foreign = dir.File("foreign");
    fs::create_directories(foreign);
    WriteFile(foreign + "/notes.txt", "mine\n");
    const std::string linked = dir.File("linked");
    fs::create_directories(linked);
    fs::create_hard_link(priors, linked + "/copy.csv");
    // This prior names a symbol the model does not have.
    const std::string badPriors = dir.File("bad.csv");
    WriteFile(badPriors, "name,low,high\nnosuch,1,2\n");

    struct Case {
        std::string out;
        std::vector<std::string> more;
        std::string message;
    };
    // In r2, 10 iterations with burn-in 5 keep 5 draws in each of 9 chains, 45 in all, so asking
    // for 46 is refused. In r5b, thinning by 11 over those 5 kept iterations keeps none.
    const std::vector<Case> cases = {
        {dir.File("r1"), {"--predict", "0"}, "--predict"},
        {dir.File("r2"),
         {"--iterations", "10", "--burn-in", "5", "--predict", "46"},
         "--predict 46 asks for more draws than the run keeps (45)"},
        {dir.File("r3"), {"--populations", "2"}, "--populations"},
        {dir.File("r4"), {"--sampler", "gibbs"}, "--sampler"},
        {dir.File("r5"), {"--iterations", "10", "--burn-in", "10"}, "--burn-in must be below"},
        {dir.File("r5b"), {"--iterations", "10", "--burn-in", "5", "--thin", "11"}, "no draw would be kept"},
        {dir.File("r6"), {"--extend", "10"}, "holds no mcmc run to extend"},
        {foreign, {}, "exists and is not empty"},
        {linked, {"--force"}, "the result folder holds --priors"},
        {dir.Path(), {"--force"}, "lies in the result folder"},
    };
    for (const Case& c : cases) {
        const auto r = Mcmc(c.out, c.more);
        EXPECT_EQ(r.status, 2) << c.message << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Folders that existed before the call are excluded here. Every other result folder must
        // not have been created by a refused run.
        if (c.out != foreign && c.out != linked && c.out != dir.Path()) {
            EXPECT_FALSE(fs::exists(c.out)) << c.out;
        }
    }
    // The refusal left the user's file in the non-empty folder untouched.
    EXPECT_EQ(ReadFile(foreign + "/notes.txt"), "mine\n");

    // There are no time arguments here, so the bad prior has to be caught before any run is set
    // up.
    std::vector<std::string> args = {
        "mcmc",    "--params", examples + "/deza.par", "--drivers", examples + "/deza.drr", "--obs", obs, "--priors",
        badPriors, "--out",    dir.File("r7")};
    const auto r = childprocess::Run(DEZARUN_PATH, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("'nosuch' is neither a parameter nor a state variable"), std::string::npos) << r.err;
}

// The model's DOC1 and BC1 at every output time of one run with a and Cmax set.
std::map<double, std::pair<double, double>> RunAt(const std::string& out, const std::string& examples,
                                                  const std::string& a, const std::string& cmax,
                                                  const std::vector<std::string>& timeArgs)
{
    // One forward run with a and Cmax set from text cells copied out of chains.csv. This
    // reproduces a single posterior draw outside the sampler.
    std::vector<std::string> args = {"--params",      examples + "/deza.par",
                                     "--drivers",     examples + "/deza.drr",
                                     "--output",      out,
                                     "--no-progress", "--set",
                                     "a=" + a,        "--set",
                                     "Cmax=" + cmax};
    args.insert(args.end(), timeArgs.begin(), timeArgs.end());
    const auto r = childprocess::Run(DEZARUN_PATH, args);
    EXPECT_EQ(r.status, 0) << r.err;
    TOutputTable table;
    table.SetColumnsFromModel();
    LoadOutputTable(table, out, 0.0);
    std::map<double, std::pair<double, double>> values;
    // Unlike Observations(), this keeps row 0 as well, so every output time can be looked up.
    for (int row = 0; row < table.Rows(); ++row)
        values[table.Value(row, 0)] = {table.Value(row, table.FindColumn("Dissolved Org Carbon @0")),
                                       table.Value(row, table.FindColumn("Bacterial carbon @0"))};
    return values;
}

// Takes the sorted sample's quantile by linear interpolation at position h = (n - 1) p. With 5
// values and p = 0.975, h = 3.9, so the result is v[3] + 0.9 (v[4] - v[3]). With p = 0.25, h = 1,
// which gives v[1] exactly. At p = 1 there is no next value and v[n - 1] is returned.
double Type7(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const double h = (double(v.size()) - 1) * p;
    const size_t lo = size_t(std::floor(h));
    return lo + 1 < v.size() ? v[lo] + (h - double(lo)) * (v[lo + 1] - v[lo]) : v[lo];
}

std::vector<std::string> Cells(const std::string& line)
{
    std::vector<std::string> cells;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) cells.push_back(cell);
    // getline drops a trailing empty field. Appending one keeps "1200,DOC1,...," at 8 cells when
    // the observed cell is empty.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}

TEST_F(McmcCommand, PredictiveBandsAreTheQuantilesOfTheChosenDrawsRunAlone)
{
    // The observations start at the second output time (2400); one more
    // between output times (1800), and none of BC1 at 3600.
    std::string text = Observations();
    // Erases the BC1 row at 3600 together with its newline: from the character after the preceding
    // newline up to and including the next one.
    const size_t gone = text.find("\n3600,BC1,");
    ASSERT_NE(gone, std::string::npos);
    text.erase(gone + 1, text.find('\n', gone + 1) - gone);
    // 1800 lies between the output times 1200 and 2400, so its band must come from interpolated
    // runs.
    text += "1800,DOC1,81.5,0.8\n";
    WriteFile(obs, text);

    const std::string out = dir.File("pred");
    // 20 iterations with burn-in 10 keep 10 rows in each of 9 chains, 90 in all, from which 5
    // predictive draws are chosen.
    const auto r = Mcmc(out, {"--iterations", "20", "--burn-in", "10", "--predict", "5", "--jobs", "2"});
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err << r.out;

    // The draws: the kept ones floor((2i + 1) N / 2M), in the order of chains.csv.
    std::vector<std::vector<std::string>> rows;
    {
        std::istringstream in(ReadFile(out + "/chains.csv"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) rows.push_back(Cells(line));
    }
    ASSERT_EQ(rows.size(), 90u);
    std::vector<std::map<double, std::pair<double, double>>> runs;
    for (size_t i = 0; i < 5; ++i) {
        // For N = 90 and M = 5, the index (2i + 1) N / 2M gives rows 9, 27, 45, 63 and 81. Cells 5
        // and 6 are a and Cmax by the chains.csv header.
        const auto& row = rows[(2 * i + 1) * 90 / 10];
        runs.push_back(RunAt(dir.File("draw" + std::to_string(i) + ".out"), examples, row[5], row[6], TimeArgs()));
    }

    std::istringstream in(ReadFile(out + "/predictive.csv"));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time,variable,q2.5,q25,q50,q75,q97.5,observed");
    int checked = 0, between = 0, empty = 0;
    while (std::getline(in, line)) {
        const auto c = Cells(line);
        ASSERT_EQ(c.size(), 8u) << line;
        const double t = std::stod(c[0]);
        std::vector<double> values;
        for (const auto& run : runs) {
            // lower_bound finds the first output time at or after t. A time between outputs is
            // interpolated linearly; for 1800 that is halfway (w = 0.5) between the 1200 and 2400
            // values.
            auto hi = run.lower_bound(t);
            ASSERT_TRUE(hi != run.end() && (hi->first == t || hi != run.begin())) << line;
            auto pick = [&](const std::pair<double, double>& v) { return c[1] == "DOC1" ? v.first : v.second; };
            if (hi->first == t) {
                values.push_back(pick(hi->second));
            } else {
                const auto lo = std::prev(hi);
                const double w = (t - lo->first) / (hi->first - lo->first);
                values.push_back(pick(lo->second) + w * (pick(hi->second) - pick(lo->second)));
                ++between;
            }
        }
        const double ps[] = {0.025, 0.25, 0.5, 0.75, 0.975};
        for (int k = 0; k < 5; ++k) {
            // Each band must be the type-7 quantile of the five standalone runs to a relative
            // 1e-10. That ties predictive.csv to exactly those draws.
            const double expected = Type7(values, ps[k]);
            EXPECT_NEAR(std::stod(c[2 + k]), expected, 1e-10 * std::fabs(expected)) << line;
        }
        if (t == 1800) {
            EXPECT_EQ(c[1], "DOC1") << "no row between output times without an observation";
            EXPECT_EQ(c[7], "81.5");
        }
        if (c[7].empty()) {
            // Empty observed cells appear at 1200 for both variables (row 0 was never observed)
            // and at 3600 for BC1 (erased above), 3 in all.
            EXPECT_TRUE(t == 1200 || (t == 3600 && c[1] == "BC1")) << line;
            ++empty;
        }
        ++checked;
    }
    // 25 output times times 2 variables, plus the 1800 row, makes 51. Only 1800 is interpolated,
    // once for each of the 5 runs, which gives between = 5.
    EXPECT_EQ(checked, 2 * 25 + 1);
    EXPECT_EQ(between, 5);
    EXPECT_EQ(empty, 3);

    std::map<std::string, std::string> keys;
    ReadSummary(out + "/summary.csv", keys);
    EXPECT_EQ(keys["predictive draws"], "5");
    EXPECT_EQ(keys["predictive failed runs"], "0");
    EXPECT_NE(ReadFile(out + "/mcmc.json").find("\"predictive\": {"), std::string::npos);

    // Extended without --predict, the bands of the earlier draws go.
    const auto e = Mcmc(out, {"--extend", "2"});
    ASSERT_TRUE(e.status == 0 || e.status == 3) << e.err;
    EXPECT_FALSE(fs::exists(out + "/predictive.csv"));
}

TEST_F(McmcCommand, SdFreeRecoversTheNoiseOfATwinExperiment)
{
    // The truth run with Gaussian noise of a known sd per variable, no sd column.
    const double noise[2] = {1.5, 0.3};
    // Box–Muller from the engine's top 53 bits, divided by 2^53. u1 is offset by 0.5 so it is
    // never 0, which keeps log(u1) finite.
    std::mt19937_64 engine(11);
    auto normal = [&] {
        const double u1 = (double(engine() >> 11) + 0.5) / 9007199254740992.0;
        const double u2 = double(engine() >> 11) / 9007199254740992.0;
        return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
    };
    std::istringstream truth(Observations());
    std::string line;
    std::getline(truth, line);
    std::ostringstream noisy;
    noisy.precision(17);
    noisy << "time,variable,value\n";
    // The squared noise is summed per variable so that its root mean square can judge the sampled
    // sd.
    double squares[2] = {0, 0};
    int n[2] = {0, 0};
    while (std::getline(truth, line)) {
        const auto c = Cells(line);
        const int v = c[1] == "DOC1" ? 0 : 1;
        const double e = noise[v] * normal();
        squares[v] += e * e;
        ++n[v];
        noisy << c[0] << ',' << c[1] << ',' << std::stod(c[2]) + e << '\n';
    }
    WriteFile(obs, noisy.str());

    const std::string out = dir.File("sdfree");
    // --sd-free adds one sd parameter per observed variable. That makes 4 summary rows and two
    // more chains.csv columns.
    const auto r = Mcmc(out, {"--iterations", "1000", "--seed", "3", "--jobs", "2", "--sd-free"});
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err << r.out;
    std::map<std::string, std::string> keys;
    const auto rows = ReadSummary(out + "/summary.csv", keys);
    ASSERT_EQ(rows.size(), 4u);
    const char* names[2] = {"sd_DOC1", "sd_BC1"};
    for (int v = 0; v < 2; ++v) {
        // Against the noise drawn (its root mean square), roughly: a small budget.
        const double drawn = std::sqrt(squares[v] / n[v]);
        const double median = std::stod(rows.at(names[v])[5]);
        // The median is allowed a wide band, 0.6 to 1.6 times the drawn RMS, because 1000
        // iterations are a small budget.
        EXPECT_GT(median, 0.6 * drawn) << names[v];
        EXPECT_LT(median, 1.6 * drawn) << names[v];
        EXPECT_EQ(keys[std::string("prior ") + names[v]].rfind("loguniform(", 0), 0u) << names[v];
    }
    for (const auto& [sym, truthValue] : kTruth) EXPECT_NEAR(std::stod(rows.at(sym)[5]), truthValue, 0.1 * truthValue);
    const std::string chains = ReadFile(out + "/chains.csv");
    EXPECT_EQ(chains.substr(0, chains.find('\n')), "population,chain,iteration,logpost,loglik,a,Cmax,sd_DOC1,sd_BC1");
    const std::string json = ReadFile(out + "/mcmc.json");
    EXPECT_NE(json.find("\"sd_free\": true"), std::string::npos);
    EXPECT_NE(json.find("\"sd_prior\": \"loguniform("), std::string::npos);
    // posterior.par holds the model's parameters only.
    EXPECT_EQ(ReadFile(out + "/posterior.par").find("sd_"), std::string::npos);

    // --extend keeps the recorded choice.
    const auto e = Mcmc(out, {"--extend", "0"});
    ASSERT_TRUE(e.status == 0 || e.status == 3) << e.err;
    EXPECT_EQ(ReadFile(out + "/chains.csv"), chains);
}

TEST_F(McmcCommand, RunsTheModelCannotDoAreCountedRejections)
{
    // A negative `a` stops the model's integrator.
    WriteFile(priors, "name,low,high\na,-2e-4,8e-5\nCmax,3e-4,1.2e-3\n");
    const std::string out = dir.File("wild");
    const auto r = Mcmc(out, {"--iterations", "30"});
    // Status 3 means results were written but the run did not converge, as the verdict below must
    // state.
    EXPECT_EQ(r.status, 3) << r.err << r.out;
    std::map<std::string, std::string> keys;
    ReadSummary(out + "/summary.csv", keys);
    EXPECT_GT(std::stoi(keys["failed runs"]), 0);
    EXPECT_FALSE(keys["first failure"].empty());
    EXPECT_EQ(keys["verdict"].rfind("not converged: ", 0), 0u) << keys["verdict"];
}

}  // namespace
