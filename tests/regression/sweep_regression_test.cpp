// Faults of the sweep's trust in its folder, each named after what went
// wrong: results computed or relabelled from files that were not the ones
// the runs used, and reported as success.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "regression/sweepfixture.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class SweepTrust : public testsupport::SweepFolderTest {
protected:
    void SetUp() override
    {
        CopyExamples();
        WriteFile(rowDrr, ReadFile(testsupport::ExamplesDir() + "/deza.drr"));
        WriteFile(plan, "run,Kmc,drivers\na,40,\nb,60,row.drr\n");
    }
    const std::string rowDrr = dir.File("row.drr");
};

// A stale PLAN.json beside a plan was copied unchecked: analyze then put
// factor names on indices of factors that were never varied.
TEST_F(SweepTrust, APlanDesignThatIsNotThePlansIsRefused)
{
    const struct {
        std::string design, message;
    } cases[] = {
        {R"({"method":"lhs","space":[{"name":"Kmc"}],"runs":3})", "another number of runs"},
        {R"({"method":"lhs","space":[{"name":"a"}],"runs":2})", "factor 'a' is no column"},
        {R"({"method":"lhs","space":[{"name":"Kmc"}],"runs":2,"plan_sha256":"00"})", "plan_sha256 differs"},
        {"not json", "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.design);
        WriteFile(dir.File("plan.json"), c.design);
        const childprocess::Result r = Sweep();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// An edited DIR/plan.csv, or a plan's driver file changed after the runs,
// went into the results of --collect and --resume unnoticed.
TEST_F(SweepTrust, ChangedFilesBehindAFolderAreNamedBeforeItIsTrustedAgain)
{
    const childprocess::Result first = Sweep();
    ASSERT_EQ(first.status, 0) << first.err;

    WriteFile(rowDrr, ReadFile(rowDrr) + "\n");
    childprocess::Result r = Sweep({"--resume"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("row_drivers"), std::string::npos) << r.err;
    r = childprocess::Run(DEZARUN_PATH, {"sweep", "--collect", out, "--no-progress"}, {}, {60, 0});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(rowDrr + " has changed"), std::string::npos) << r.err;
    WriteFile(rowDrr, ReadFile(drr));

    const std::string copy = out + "/plan.csv";
    WriteFile(copy, "run,Kmc,drivers\na,0.04,\nb,60,row.drr\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sweep", "--collect", out}, std::vector<std::string>{"sweep-merge", out}}) {
        r = childprocess::Run(DEZARUN_PATH, args, {}, {60, 0});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("the plan copy " + copy + " has changed"), std::string::npos) << r.err;
    }
}

// Plain reasons instead of silence or a wrong one: --resume on a folder
// that holds no sweep started afresh, --n 0 took the default, a read-only
// folder was "in use by another sweep".
TEST_F(SweepTrust, RefusalsSayWhatIsWrong)
{
    const std::string space = dir.File("space.csv");
    WriteFile(space, "Kmc,10,100\n");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string message;
    } cases[] = {
        {{"--resume"}, {}, 2, "holds no sweep to resume"},
        {{"--jobs", "4096"}, {}, 0, "more than 4 per core here"},
        {{"--jobs", "abc"}, {}, 2, "'abc' is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::filesystem::remove_all(out);
        std::vector<std::string> a = {"sweep",   plan, "--params", par,   "--drivers", drr,  "--out",        out,
                                      "--start", "0",  "--stop",   "600", "--step",    "60", "--no-progress"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        const childprocess::Result r = childprocess::Run(DEZARUN_PATH, a, c.env, {60, 0});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    for (const char* option : {"--n", "--levels"}) {
        const childprocess::Result r = childprocess::Run(
            DEZARUN_PATH, {"plan", "lhs", "--space", space, "--params", par, "-o", dir.File("p.csv"), option, "0"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("p.csv")));
    }
    if (::geteuid() == 0) return;  // root writes anywhere
    ASSERT_EQ(Sweep().status, 0);
    std::filesystem::permissions(out, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    const childprocess::Result r = Sweep({"--resume"});
    std::filesystem::permissions(out, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot lock"), std::string::npos) << r.err;
}

// A 300-character run id with --full failed every run with "I/O error 36";
// a plan's garbage driver file failed its run with "Invalid numeric input",
// naming no file.
TEST_F(SweepTrust, ARunIdTooLongForItsFileAndABadDriverFileAreNamed)
{
    WriteFile(plan, "run,Kmc\n" + std::string(300, 'r') + ",40\n");
    childprocess::Result r = Sweep({"--full"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("too long to name a file of --full"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    WriteFile(rowDrr, "garbage\nx y\n1 2 zz\n");
    WriteFile(plan, "run,Kmc,drivers\na,40,row.drr\n");
    r = Sweep();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(ReadFile(out + "/status.csv").find("row.drr\"\": Invalid numeric input"), std::string::npos)
        << ReadFile(out + "/status.csv");
}

// A NUL in a plan's cell cut the message there: the rest, and the column's
// closing quote, were never shown.
TEST_F(SweepTrust, ANulInAPlanCellIsShownNotCuttingTheMessage)
{
    const std::string nul(1, '\0');
    const struct {
        std::string plan, shown;
    } cases[] = {
        {"run,Kmc\na,4" + nul + "7x\n", "'4\\07x' is not a valid floating point value"},
        {"run,Kmc\na" + nul + "b,40\n", "run id 'a\\0b' is not letters"},
    };
    for (const auto& c : cases) {
        WriteFile(plan, c.plan);
        const childprocess::Result r = Sweep();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
}

}  // namespace
