// Faults of `dezarun fit` found by hostile use, each named after what went
// wrong: a fit that wrote over its own inputs or a user's files, a folder
// left half old and half new, and a capped cost reported as a fit.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class FitRegression : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(par, ReadFile(testsupport::ExamplesDir() + "/deza.par"));
        WriteFile(drr, ReadFile(testsupport::ExamplesDir() + "/deza.drr"));
        WriteFile(obs, "time,variable,value\n300,DOC1,0.5\n600,DOC1,0.5\n");
    }
    childprocess::Result Fit(const std::string& params, const std::string& observations, const std::string& out,
                             std::vector<std::string> more = {})
    {
        std::vector<std::string> a = {"fit",    "--params", params,  "--drivers",   drr,       "--obs", observations,
                                      "--free", "Kmc",      "--out", out,           "--start", "0",     "--stop",
                                      "600",    "--step",   "60",    "--max-evals", "20"};
        a.insert(a.end(), more.begin(), more.end());
        return childprocess::Run(DEZARUN_PATH, a, {}, {60, 0});
    }
    testsupport::TempDir dir;
    const std::string par = dir.File("deza.par"), drr = dir.File("deza.drr"), obs = dir.File("obs.csv");
};

// `fit --params F/fitted.par --out F` replaced its own base file, and a
// user's fitted.par was replaced without a word.
TEST_F(FitRegression, AFolderHoldingAnInputOrSomeoneElsesFilesIsRefused)
{
    const std::string folder = dir.File("f");
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/fitted.par", ReadFile(par));
    WriteFile(folder + "/residuals.csv", ReadFile(obs));
    const std::string mine = "my own notes\n";
    WriteFile(folder + "/notes.txt", mine);
    const struct {
        std::string params, observations;
        std::vector<std::string> more;
        std::string message;
    } cases[] = {
        {folder + "/fitted.par", obs, {"--force"}, "holds the input"},
        {par, folder + "/residuals.csv", {"--force"}, "holds the input"},
        {par, obs, {}, "is not empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const childprocess::Result r = Fit(c.params, c.observations, folder, c.more);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(folder + "/fitted.par"), ReadFile(par));
        EXPECT_EQ(ReadFile(folder + "/residuals.csv"), ReadFile(obs));
        EXPECT_FALSE(std::filesystem::exists(folder + "/fit.csv"));
    }
    // An input hard-linked under an output's name, elsewhere.
    const std::string other = dir.File("g");
    std::filesystem::create_directories(other);
    ASSERT_EQ(::link(obs.c_str(), (other + "/fit.json").c_str()), 0);
    const childprocess::Result linked = Fit(par, obs, other, {"--force"});
    EXPECT_EQ(linked.status, 2) << linked.err;
    EXPECT_EQ(ReadFile(obs), "time,variable,value\n300,DOC1,0.5\n600,DOC1,0.5\n");
    EXPECT_EQ(ReadFile(folder + "/notes.txt"), mine);
}

// With --force the results replace the folder's; a link standing at a
// result's name is replaced, never written through.
TEST_F(FitRegression, ResultsAreCreatedAnewNeverThroughALink)
{
    const std::string folder = dir.File("f"), outside = dir.File("outside.txt");
    std::filesystem::create_directories(folder);
    WriteFile(outside, "not a fit\n");
    std::filesystem::create_symlink(outside, folder + "/fit.csv");
    const childprocess::Result r = Fit(par, obs, folder, {"--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(outside), "not a fit\n");
    EXPECT_FALSE(std::filesystem::is_symlink(folder + "/fit.csv"));
    for (const char* name : {"fitted.par", "fit.csv", "fit.json", "residuals.csv", "fitted.csv"})
        EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/" + name)) << name;
    // Nothing of the staging is left beside it.
    for (const std::string& name : testsupport::ListDir(dir.File("")))
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// An unwritable --out was found only after the whole fit.
TEST_F(FitRegression, AnUnwritablePlaceIsFoundBeforeTheFit)
{
    const childprocess::Result r = Fit(par, obs, "/proc/deza-fit");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("evaluation"), std::string::npos) << r.out;
}

// An observation of 1e300 or an sd of 1e-300 capped the cost at every
// evaluation; the start values were reported as estimates.
TEST_F(FitRegression, AbsurdWeightedResidualsAreRefusedWithTheirLine)
{
    for (const std::string& body : {std::string("time,variable,value\n300,DOC1,0.5\n600,DOC1,1e300\n"),
                                    std::string("time,variable,value,sd\n300,DOC1,0.5,1\n600,DOC1,0.5,1e-300\n")}) {
        SCOPED_TRACE(body);
        WriteFile(obs, body);
        const childprocess::Result r = Fit(par, obs, dir.File("f"));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("obs.csv: line 3"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("f")));
    }
}

// The Jacobian interval of a parameter near its bound went past it
// (Kmc: -15.8 to 81.9 here); it is clipped with a warning, and --profile
// gives the interval the cost itself draws: from the bound, where the cost
// never rises enough, to well past the Jacobian's upper end.
TEST_F(FitRegression, IntervalsNearABoundAreClippedAndProfiled)
{
    WriteFile(obs, "time,variable,value\n0,DOC1,80\n300,DOC1,80.05\n600,DOC1,80.2\n");
    const childprocess::Result r = Fit(par, obs, dir.File("f"), {"--profile"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string csv = ReadFile(dir.File("f") + "/fit.csv");
    EXPECT_NE(csv.find("# warning: Kmc: the 95 % interval is clipped at the low bound 0 (it reached -"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("# note: Kmc: the profile interval reaches the low bound 0 before the cost rises enough"),
              std::string::npos)
        << csv;
    const size_t header = csv.find("parameter,");
    ASSERT_NE(header, std::string::npos);
    const size_t row = csv.find('\n', header) + 1;
    EXPECT_EQ(csv.substr(header, row - header),
              "parameter,initial,estimate,low,high,log,std_error,ci95_low,ci95_high,on_bound,corr_Kmc,"
              "profile95_low,profile95_high\n");
    std::vector<std::string> cells;
    std::stringstream line(csv.substr(row, csv.find('\n', row) - row));
    for (std::string cell; std::getline(line, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 13u) << csv;
    EXPECT_EQ(cells[7], "0");  // ci95_low
    EXPECT_EQ(cells[11], "0");  // profile95_low
    EXPECT_GT(std::stod(cells[12]), 1.2 * std::stod(cells[8]));
}

}  // namespace
