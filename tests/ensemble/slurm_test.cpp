// dezarun sweep --engine slurm: the job script (quoting of hostile folder
// names, refused #SBATCH lines), and whole sweeps on a one-node Slurm that
// this test starts with scripts/slurm-local.sh and stops again: results
// equal to the local engine's, a cancelled task's runs "not run", --resume
// redoing only those.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "apps/childprocess.h"
#include "ensemble/ensemblesupport.h"
#include "ensemble/plan.h"
#include "ensemble/shard.h"
#include "ensemble/slurm.h"
#include "support/testsupport.h"

namespace {

using testsupport::Csv;
using testsupport::ExampleFile;
using testsupport::ReadFile;
using testsupport::StatusByRun;
using testsupport::StatusWithoutSeconds;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kSlurmScript = std::string(DEZA_SOURCE_DIR) + "/scripts/slurm-local.sh";
const std::string kSlurmConf = "SLURM_CONF=/tmp/deza-slurm/slurm.conf";

childprocess::Result Dezarun(const std::vector<std::string>& args)
{
    return childprocess::Run(DEZARUN_PATH, args, {kSlurmConf});
}

std::vector<std::string> SweepArgs(const std::string& plan, const std::string& out, std::vector<std::string> more)
{
    std::vector<std::string> a = {"sweep",         plan,
                                  "--params",      ExampleFile("deza.par"),
                                  "--drivers",     ExampleFile("deza.drr"),
                                  "--out",         out,
                                  "--start",       "0",
                                  "--stop",        "6000",
                                  "--step",        "60",
                                  "--output-step", "600",
                                  "--no-progress"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// results.nc as ncdump prints it, less the history attribute (the command
// and the time of the merge) and the file's name.
std::string NcDump(const std::string& dir)
{
    const auto r = childprocess::Run("/usr/bin/ncdump", {dir + "/results.nc"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out;
    size_t b = 0;
    while (b < r.out.size()) {
        size_t e = r.out.find('\n', b);
        if (e == std::string::npos) e = r.out.size();
        const std::string line = r.out.substr(b, e - b);
        if (line.find(":history") == std::string::npos && line.rfind("netcdf ", 0) != 0) out += line + "\n";
        b = e + 1;
    }
    return out;
}

std::map<uint64_t, int> RecordsPerRun(const std::string& dir)
{
    std::map<uint64_t, int> n;
    for (const std::string& f : ensemble::ListShards(dir + "/shards"))
        ensemble::ScanShard(
            f, false, [&](const ensemble::RunRecord& r, uint64_t) { ++n[r.run]; }, false);
    return n;
}

std::string ManyRuns(int n, int slowRow = -1)
{
    std::string text = "run,r,DOC1,step,stop\n";
    for (int i = 0; i < n; ++i) {
        text += "run" + std::to_string(i) + "," + std::to_string(3 + 0.05 * i) + "," + std::to_string(60 + i);
        // Some seconds of work (a small step over a long span).
        text += i == slowRow ? ",0.5,1500000\n" : ",,\n";
    }
    return text;
}

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// --- The script, without a cluster --------------------------------------

TEST(SlurmScript, HostileFolderNameStaysOneWordAndTheTaskRunsItsChunk)
{
    TempDir tmp;
    WriteFile(tmp.File("plan.csv"), ManyRuns(5));
    // Blanks, quotes, a command substitution and a % in the folder's name.
    const std::string out = tmp.File("it's a $(touch INJECTED) \"100%\" dir");
    const auto r = Dezarun(SweepArgs(tmp.File("plan.csv"), out,
                                     {"--engine", "slurm", "--chunk", "2", "--dry-run", "--sbatch-arg",
                                      "--time=00:10:00", "--sbatch-arg", "--partition=debug"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script = ReadFile(out + "/slurm/job.sbatch");
    EXPECT_EQ(r.out, script);
    EXPECT_NE(script.find("#SBATCH --array=0-2\n"), std::string::npos) << script;
    EXPECT_NE(script.find("#SBATCH --time=00:10:00\n#SBATCH --partition=debug\n"), std::string::npos) << script;
    EXPECT_EQ(ReadFile(out + "/slurm/chunks-1.txt"), "0-1\n2-3\n4\n");
    EXPECT_FALSE(std::filesystem::exists(out + "/slurm/jobs.txt"));  // nothing submitted

    // The task as Slurm would start it: chunk 1 (runs 2 and 3) into its shard.
    const auto task = childprocess::Run("/bin/bash", {out + "/slurm/job.sbatch"}, {"SLURM_ARRAY_TASK_ID=1"});
    ASSERT_EQ(task.status, 0) << task.err;
    EXPECT_FALSE(std::filesystem::exists(tmp.File("INJECTED")));
    EXPECT_FALSE(std::filesystem::exists("INJECTED"));
    EXPECT_EQ(RecordsPerRun(out), (std::map<uint64_t, int>{{2, 1}, {3, 1}}));
    EXPECT_TRUE(std::filesystem::exists(out + "/shards/slurm-1-1-r0.shard"));
    // A second submission's tasks, told their offset, take the later lines.
    const auto offset = childprocess::Run("/bin/bash", {out + "/slurm/job.sbatch"},
                                          {"SLURM_ARRAY_TASK_ID=0", "DEZA_CHUNK_OFFSET=2"});
    ASSERT_EQ(offset.status, 0) << offset.err;
    EXPECT_EQ(RecordsPerRun(out), (std::map<uint64_t, int>{{2, 1}, {3, 1}, {4, 1}}));
    // Past the list: refused, nothing run.
    const auto past = childprocess::Run("/bin/bash", {out + "/slurm/job.sbatch"}, {"SLURM_ARRAY_TASK_ID=3"});
    EXPECT_NE(past.status, 0);
    EXPECT_NE(past.err.find("no chunk 3"), std::string::npos) << past.err;
}

TEST(SlurmScript, ChunkSizeFromAFirstRunTimedHereWhoseRecordIsKept)
{
    TempDir tmp;
    WriteFile(tmp.File("plan.csv"), ManyRuns(5));
    const std::string out = tmp.File("out");
    const auto r = Dezarun(SweepArgs(tmp.File("plan.csv"), out, {"--engine", "slurm", "--dry-run"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the first run took"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("4 runs per chunk"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(out + "/slurm/chunks-1.txt"), "1-4\n");
    EXPECT_EQ(RecordsPerRun(out), (std::map<uint64_t, int>{{0, 1}}));
}

TEST(SlurmScript, RefusedOptions)
{
    TempDir tmp;
    WriteFile(tmp.File("plan.csv"), ManyRuns(3));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"line end in --sbatch-arg", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--time=1\nrm -rf /"},
         "control character"},
        {"carriage return", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--time=1\r"}, "control character"},
        {"tab", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--time\t1"}, "control character"},
        {"empty", {"--engine", "slurm", "--dry-run", "--sbatch-arg", " "}, "empty"},
        {"cluster options without the engine", {"--chunk", "3"}, "go with --engine slurm"},
        {"unknown engine", {"--engine", "ssh"}, "--engine"},
        {"chunk zero", {"--engine", "slurm", "--chunk", "0"}, "--chunk"},
        // No one would time the runs: a hanging run would hold its task.
        {"run timeout", {"--engine", "slurm", "--dry-run", "--run-timeout", "5"}, "--run-timeout is not for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = tmp.File(std::string("out-") + std::to_string(&c - cases.data()));
        const auto r = Dezarun(SweepArgs(tmp.File("plan.csv"), out, c.args));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out + "/slurm"));
    }
}

TEST(SlurmScript, ChunkSizeFromTheTimedRun)
{
    struct Case {
        double seconds;
        size_t runs, minChunks, expected;
    };
    const std::vector<Case> cases = {
        {1.0, 100000, 10, 180},      // three minutes of work
        {1.0, 1000, 100, 30},        // more tasks, down to half a minute each
        {0.1, 5000, 10, 500},        // 10 tasks
        {0.001, 100000, 10, 30000},  // not under half a minute of work
        {0.05, 19, 2, 19},           // and not over the plan
        {500.0, 1000, 10, 1},        // a long run: one per task
        {0.0, 50, 10, 1},            // nothing measured: one run per task
        {2.0, 0, 10, 90},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ensemble::ChunkSizeFor(c.seconds, c.runs, c.minChunks), c.expected)
            << c.seconds << " s, " << c.runs << " runs";
    EXPECT_EQ(ensemble::ShellQuote("a'b"), "'a'\\''b'");
}

// --- On a one-node Slurm ------------------------------------------------

bool gSlurmUp = false;
bool gOwnCluster = false;  // started by this binary: its settings may be changed
std::string gSkipWhy;

// Starts the cluster once for the whole binary and stops it at the end,
// also when a test fails (unless it ran before the tests started).
class SlurmCluster : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            gSkipWhy = "the one-node Slurm is started as root";
            return;
        }
        if (::access("/usr/sbin/slurmctld", X_OK) != 0 && ::access("/usr/bin/sbatch", X_OK) != 0) {
            gSkipWhy = "Slurm is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        ranBefore_ = childprocess::Run("/bin/bash", {kSlurmScript, "status"}).status == 0;
        const auto r = childprocess::Run("/bin/bash", {kSlurmScript, "start"});
        if (r.status != 0) {
            gSkipWhy = "Slurm did not start: " + r.err;
            return;
        }
        started_ = !ranBefore_;
        gSlurmUp = true;
        gOwnCluster = started_;
    }
    void TearDown() override
    {
        if (started_) childprocess::Run("/bin/bash", {kSlurmScript, "stop"});
    }

private:
    bool ranBefore_ = false, started_ = false;
};

[[maybe_unused]] const auto* const gCluster = ::testing::AddGlobalTestEnvironment(new SlurmCluster);

class SlurmSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!gSlurmUp) GTEST_SKIP() << gSkipWhy;
    }
    TempDir tmp;
};

TEST_F(SlurmSweep, ResultsEqualTheLocalEngines)
{
    WriteFile(tmp.File("plan.csv"), ManyRuns(20));
    // The local engine first, for the same plan.
    const auto local = Dezarun(SweepArgs(tmp.File("plan.csv"), tmp.File("local"), {"--jobs", "2"}));
    ASSERT_EQ(local.status, 0) << local.err;

    // 4 chunks, at most 2 tasks at a time.
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = Dezarun(SweepArgs(tmp.File("plan.csv"), tmp.File("slurm"),
                                     {"--engine", "slurm", "--chunk", "5", "--max-parallel", "2", "--sbatch-arg",
                                      "--time=10"}));
    const double took = Since(t0);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::printf("[ figure ] 20 runs in 4 tasks, submission to merged result: %.1f s\n", took);

    EXPECT_EQ(ReadFile(tmp.File("slurm/results.csv")), ReadFile(tmp.File("local/results.csv")));
    EXPECT_EQ(StatusWithoutSeconds(tmp.File("slurm")), StatusWithoutSeconds(tmp.File("local")));
    EXPECT_EQ(NcDump(tmp.File("slurm")), NcDump(tmp.File("local")));
    const std::string script = ReadFile(tmp.File("slurm/slurm/job.sbatch"));
    EXPECT_NE(script.find("#SBATCH --array=0-3%2\n"), std::string::npos) << script;
    EXPECT_EQ(ensemble::KeptJobIds(tmp.File("slurm")).size(), 1u);
    std::map<uint64_t, int> once;
    for (uint64_t i = 0; i < 20; ++i) once[i] = 1;
    EXPECT_EQ(RecordsPerRun(tmp.File("slurm")), once);
}

TEST_F(SlurmSweep, CancelledTaskIsNotRunAndResumeRedoesOnlyItsRuns)
{
    // Chunk 1 holds runs 4-7; run 5 takes some seconds, so that the task can
    // be cancelled while it runs.
    WriteFile(tmp.File("plan.csv"), ManyRuns(12, 5));
    const std::string out = tmp.File("slurm");
    const auto sub = Dezarun(SweepArgs(tmp.File("plan.csv"), out, {"--engine", "slurm", "--chunk", "4", "--no-wait"}));
    ASSERT_EQ(sub.status, 0) << sub.err;
    const std::string job = sub.out.substr(0, sub.out.find('\n'));
    ASSERT_TRUE(std::regex_match(job, std::regex("[0-9]+"))) << sub.out;
    EXPECT_EQ(ensemble::KeptJobIds(out), std::vector<std::string>{job});

    // Cancel task 1 once run 4 is recorded (it is then on the slow run).
    const auto t0 = std::chrono::steady_clock::now();
    while (RecordsPerRun(out).count(4) == 0 && Since(t0) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(RecordsPerRun(out).count(4), 1u) << "task 1 did not start";
    // A resume while the array runs would run its runs twice: refused.
    const auto early = Dezarun(SweepArgs(tmp.File("plan.csv"), out, {"--engine", "slurm", "--chunk", "4", "--resume"}));
    EXPECT_EQ(early.status, 2) << early.err;
    EXPECT_NE(early.err.find("still run (" + job + ")"), std::string::npos) << early.err;
    const auto cancel = childprocess::Run("/usr/bin/scancel", {job + "_1"}, {kSlurmConf});
    ASSERT_EQ(cancel.status, 0) << cancel.err;

    const auto collect = Dezarun({"sweep", "--collect", out, "--no-progress"});
    EXPECT_EQ(collect.status, 1) << collect.err;
    EXPECT_NE(collect.err.find("3 not run"), std::string::npos) << collect.err;
    auto status = StatusByRun(out);
    for (int i = 0; i < 12; ++i) {
        const std::string id = "run" + std::to_string(i);
        SCOPED_TRACE(id);
        if (i >= 5 && i <= 7) {
            EXPECT_EQ(status.at(id)[1], "failed");
            EXPECT_EQ(status.at(id)[2], "not run (no result in the shards)");
        } else {
            EXPECT_EQ(status.at(id)[1], "ok");
        }
    }

    const auto resume =
        Dezarun(SweepArgs(tmp.File("plan.csv"), out, {"--engine", "slurm", "--chunk", "4", "--resume"}));
    ASSERT_EQ(resume.status, 0) << resume.err;
    EXPECT_NE(resume.err.find("9 of 12 runs have results; running 3"), std::string::npos) << resume.err;
    EXPECT_EQ(ReadFile(out + "/slurm/chunks-2.txt"), "5-7\n");
    EXPECT_EQ(ensemble::KeptJobIds(out).size(), 2u);
    std::map<uint64_t, int> once;
    for (uint64_t i = 0; i < 12; ++i) once[i] = 1;
    EXPECT_EQ(RecordsPerRun(out), once);  // nothing lost, nothing run twice

    // And the whole equals a local sweep of the plan.
    const auto local = Dezarun(SweepArgs(tmp.File("plan.csv"), tmp.File("local"), {"--jobs", "2"}));
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(ReadFile(out + "/results.csv"), ReadFile(tmp.File("local/results.csv")));
    EXPECT_EQ(StatusWithoutSeconds(out), StatusWithoutSeconds(tmp.File("local")));
    EXPECT_EQ(NcDump(out), NcDump(tmp.File("local")));
}

}  // namespace

namespace {

std::string MaxArraySize()
{
    const auto r = childprocess::Run("/usr/bin/scontrol", {"show", "config"}, {kSlurmConf});
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(r.out, found, std::regex("MaxArraySize *= *([0-9]+)"));
        return found;
    }();
    return m.size() > 1 ? m[1].str() : "";
}

// Sets MaxArraySize of the test's own cluster for one test, and back.
class ArrayLimit {
public:
    explicit ArrayLimit(int limit) : conf_(kSlurmConf.substr(kSlurmConf.find('=') + 1)), before_(ReadFile(conf_))
    {
        WriteFile(conf_, before_ + "MaxArraySize=" + std::to_string(limit) + "\n");
        Reconfigure(std::to_string(limit));
    }
    ~ArrayLimit()
    {
        WriteFile(conf_, before_);
        Reconfigure("1001");
    }
    bool ok = false;

private:
    void Reconfigure(const std::string& expected)
    {
        childprocess::Run("/usr/bin/scontrol", {"reconfigure"}, {kSlurmConf});
        const auto t0 = std::chrono::steady_clock::now();
        while (!(ok = MaxArraySize() == expected) && Since(t0) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string conf_, before_;
};

}  // namespace

TEST_F(SlurmSweep, ChunksPastMaxArraySizeGoInSeveralArrays)
{
    if (!gOwnCluster) GTEST_SKIP() << "the cluster ran before the test: its settings are left alone";
    ArrayLimit limit(3);
    ASSERT_TRUE(limit.ok) << "MaxArraySize stays " << MaxArraySize();
    WriteFile(tmp.File("plan.csv"), ManyRuns(10));
    const std::string out = tmp.File("slurm");
    // 5 chunks: arrays of 3 and 2 tasks over one chunk list.
    const auto r = Dezarun(SweepArgs(tmp.File("plan.csv"), out, {"--engine", "slurm", "--chunk", "2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ensemble::KeptJobIds(out).size(), 2u);
    const std::string script = ReadFile(out + "/slurm/job.sbatch");
    EXPECT_NE(script.find("#SBATCH --array=0-2\n"), std::string::npos) << script;
    std::map<uint64_t, int> once;
    for (uint64_t i = 0; i < 10; ++i) once[i] = 1;
    EXPECT_EQ(RecordsPerRun(out), once);
    for (int c = 0; c < 5; ++c)
        EXPECT_TRUE(std::filesystem::exists(out + "/shards/slurm-1-" + std::to_string(c) + "-r0.shard")) << c;
}
