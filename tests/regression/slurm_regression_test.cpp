// One test per fault of `dezarun sweep --engine slurm` found after release,
// each a whole command as a user ran it, without a cluster: Slurm's clients
// are kept off PATH, so a submission could not go out and the cluster's
// MaxArraySize is Slurm's default.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "ensemble/shard.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr unsigned kSeconds = 20;
const std::string kNoSlurm = "PATH=/nonexistent";

class SlurmRegression : public ::testing::Test {
protected:
    void SetUp() override { WritePlan(6); }
    void WritePlan(int runs)
    {
        std::string text = "run,r\n";
        for (int i = 0; i < runs; ++i) text += "run" + std::to_string(i) + "," + std::to_string(3 + 0.001 * i) + "\n";
        WriteFile(plan, text);
    }
    childprocess::Result Sweep(std::vector<std::string> more)
    {
        std::vector<std::string> args = {"sweep",         plan,
                                         "--params",      testsupport::ExampleFile("deza.par"),
                                         "--drivers",     testsupport::ExampleFile("deza.drr"),
                                         "--out",         out,
                                         "--start",       "0",
                                         "--stop",        "3000",
                                         "--step",        "60",
                                         "--output-step", "600",
                                         "--no-progress", "--engine",
                                         "slurm"};
        args.insert(args.end(), more.begin(), more.end());
        return childprocess::Run(DEZARUN_PATH, args, {kNoSlurm}, {kSeconds, 0, 0});
    }
    // The array task as Slurm starts it, `restarts` times requeued before.
    childprocess::Result Task(int index, int restarts)
    {
        return childprocess::Run(
            "/bin/bash", {out + "/slurm/job.sbatch"},
            {"SLURM_ARRAY_TASK_ID=" + std::to_string(index), "SLURM_RESTART_COUNT=" + std::to_string(restarts)},
            {kSeconds, 0, 0});
    }
    std::map<uint64_t, int> RecordsPerRun()
    {
        std::map<uint64_t, int> n;
        for (const std::string& f : ensemble::ListShards(out + "/shards"))
            ensemble::ScanShard(
                f, false, [&](const ensemble::RunRecord& r, uint64_t) { ++n[r.run]; }, false);
        return n;
    }
    testsupport::TempDir dir;
    const std::string plan = dir.File("plan.csv"), out = dir.File("out");
};

TEST_F(SlurmRegression, ResumeWithADamagedJobListIsRefusedNotSubmittedBesideTheRunningJob)
{
    ASSERT_EQ(Sweep({"--chunk", "3", "--dry-run"}).status, 0);
    // Job 101 runs; the line of the one submitted after it was damaged.
    const std::string jobs = out + "/slurm/jobs.txt";
    WriteFile(jobs, "101\n10x\n");
    const auto r = Sweep({"--chunk", "3", "--resume"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(jobs + " line 2: not a job id"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(jobs), "101\n10x\n");
    EXPECT_FALSE(std::filesystem::exists(out + "/slurm/chunks-2.txt"));
}

TEST_F(SlurmRegression, SbatchArgWithABlankIsQuotedAndOneTheEngineSetsIsRefused)
{
    const auto quoted = Sweep({"--chunk", "3", "--dry-run", "--sbatch-arg", "--comment=a b"});
    ASSERT_EQ(quoted.status, 0) << quoted.err;
    EXPECT_NE(quoted.out.find("\n#SBATCH --comment=\"a b\"\n"), std::string::npos) << quoted.out;

    std::filesystem::remove_all(out);
    const auto output = Sweep({"--chunk", "3", "--dry-run", "--sbatch-arg", "--output=/tmp/x"});
    EXPECT_EQ(output.status, 2);
    EXPECT_NE(output.err.find("the engine sets --output itself"), std::string::npos) << output.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(SlurmRegression, RequeuedTaskDoesNotRunItsChunkAgain)
{
    ASSERT_EQ(Sweep({"--chunk", "3", "--dry-run"}).status, 0);
    ASSERT_EQ(Task(0, 0).status, 0);
    const auto requeued = Task(0, 1);  // scontrol requeue after the chunk was done
    ASSERT_EQ(requeued.status, 0) << requeued.err;
    EXPECT_EQ(RecordsPerRun(), (std::map<uint64_t, int>{{0, 1}, {1, 1}, {2, 1}}));
}

TEST_F(SlurmRegression, DryRunPastMaxArraySizeShowsTheChainedArraysThatAreSubmitted)
{
    WritePlan(1003);
    const auto r = Sweep({"--chunk", "1", "--max-parallel", "4", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script = out + "/slurm/job.sbatch";
    EXPECT_NE(r.out.find("#SBATCH --array=0-1000%4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("#   sbatch --parsable --array=0-1000%4 --export=ALL,DEZA_CHUNK_OFFSET=0 " + script +
                         "\n"
                         "#   sbatch --parsable --array=0-1%4 --export=ALL,DEZA_CHUNK_OFFSET=1001 "
                         "--dependency=afterany:JOB1 " +
                         script + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out, ReadFile(script));
}

// Without sbatch on PATH the folder was made and its settings written, and
// only then did "sbatch: No such file or directory" come.
TEST_F(SlurmRegression, NoSbatchOnPathIsSaidBeforeAnythingIsWritten)
{
    const auto r = Sweep({"--chunk", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Slurm's sbatch was not found on PATH"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--engine local"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    // A dry run needs no Slurm; its resume is refused before its plan index
    // is written anew.
    ASSERT_EQ(Sweep({"--chunk", "3", "--dry-run"}).status, 0);
    std::filesystem::remove(out + "/plan.index");
    const auto resume = Sweep({"--chunk", "3", "--resume"});
    EXPECT_EQ(resume.status, 1);
    EXPECT_NE(resume.err.find("Slurm's sbatch was not found on PATH"), std::string::npos) << resume.err;
    EXPECT_FALSE(std::filesystem::exists(out + "/plan.index"));
}

}  // namespace
