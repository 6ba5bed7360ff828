// Links standing at the names of files a command writes: the merge, the plan
// index, the Slurm job script, a steady state and analyze's -o wrote through
// them, changing files outside the command's folder.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "regression/sweepfixture.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

class LinksRegression : public testsupport::SweepFolderTest {
protected:
    void SetUp() override
    {
        CopyExamples();
        WriteFile(plan, "run,Kmc\na,40\nb,60\n");
    }
    // Puts a link at each of `names` (paths) to a file of its own outside.
    void PlantLinks(const std::vector<std::string>& names)
    {
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string outside = dir.File("outside" + std::to_string(i));
            WriteFile(outside, "outside " + std::to_string(i) + "\n");
            fs::remove(names[i]);
            ASSERT_EQ(::symlink(outside.c_str(), names[i].c_str()), 0) << names[i];
        }
    }
    // Every outside file kept its bytes; no link is left at the names that
    // were written (`written`), and none of the others was written through.
    void ExpectOutsideUntouched(const std::vector<std::string>& names, const std::vector<std::string>& written)
    {
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(ReadFile(dir.File("outside" + std::to_string(i))), "outside " + std::to_string(i) + "\n")
                << names[i];
        for (const std::string& name : written) {
            EXPECT_FALSE(fs::is_symlink(name)) << name;
            EXPECT_TRUE(fs::is_regular_file(name)) << name;
        }
    }
};

TEST_F(LinksRegression, TheSweepsFilesAreCreatedAnewBesideALink)
{
    ASSERT_EQ(Sweep().status, 0);
    const std::vector<std::string> written = {out + "/status.csv", out + "/results.csv", out + "/results.nc",
                                              out + "/plan.index"};
    std::vector<std::string> names = written;
    names.push_back(out + "/.results.nc.part");  // the merge's temporary name
    PlantLinks(names);
    const childprocess::Result r = Sweep({"--resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOutsideUntouched(names, written);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/.results.nc.part")));
    EXPECT_EQ(ReadFile(out + "/results.csv").rfind("run,time,variable,value\n", 0), 0u);

    // The merge alone, as --collect runs it.
    PlantLinks(names);
    const childprocess::Result merged = childprocess::Run(DEZARUN_PATH, {"sweep-merge", out}, {}, {60, 0});
    ASSERT_EQ(merged.status, 0) << merged.err;
    names.pop_back();
    names.pop_back();  // plan.index: the merge leaves it
    ExpectOutsideUntouched(names, {out + "/status.csv", out + "/results.csv", out + "/results.nc"});
}

TEST_F(LinksRegression, AnalyzeOutputsAndAStatesFileAreCreatedAnewBesideALink)
{
    ASSERT_EQ(Sweep().status, 0);
    const std::string csv = dir.File("env.csv"), json = dir.File("env.json");
    PlantLinks({csv, json});
    const childprocess::Result r =
        childprocess::Run(DEZARUN_PATH, {"analyze", "envelope", out, "--vars", "DOC1", "-o", csv}, {}, {60, 0});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOutsideUntouched({csv, json}, {csv, json});
    EXPECT_EQ(ReadFile(csv).rfind("variable,time,", 0), 0u);

    const std::string states = dir.File("steady.par");
    PlantLinks({states});
    const childprocess::Result s = childprocess::Run(
        DEZARUN_PATH, {"steady", "--params", par, "--drivers", drr, "--at", "0", "-o", states}, {}, {120, 0});
    ASSERT_EQ(s.status, 0) << s.err;
    ExpectOutsideUntouched({states}, {states});
}

TEST_F(LinksRegression, TheSlurmJobScriptIsCreatedAnewBesideALink)
{
    const std::vector<std::string> slurm = {"--engine", "slurm", "--chunk", "1", "--dry-run"};
    const childprocess::Result first = Sweep(slurm);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<std::string> names = {out + "/slurm/job.sbatch", out + "/plan.index"};
    PlantLinks(names);
    std::vector<std::string> again = slurm;
    again.push_back("--resume");
    const childprocess::Result r = Sweep(again);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOutsideUntouched(names, names);
    EXPECT_EQ(ReadFile(out + "/slurm/job.sbatch"), r.out);
}

}  // namespace
