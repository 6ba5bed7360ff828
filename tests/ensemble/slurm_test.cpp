// dezarun sweep --engine slurm: the job script (quoting of hostile folder
// names, refused #SBATCH lines), and whole sweeps on a one-node Slurm that
// this test starts with scripts/slurm-local.sh and stops again: results
// equal to the local engine's, a cancelled task's runs "not run", --resume
// redoing only those.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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
using testsupport::RecordsPerRun;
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

// The shared sweep arguments over a fixed span, whatever the plan says.
std::vector<std::string> SweepArgs(const std::string& plan, const std::string& out, std::vector<std::string> more)
{
    more.insert(more.begin(), {"--start", "0", "--stop", "6000", "--step", "60", "--output-step", "600"});
    return testsupport::SweepArgs(plan, out, more);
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
    const auto offset =
        childprocess::Run("/bin/bash", {out + "/slurm/job.sbatch"}, {"SLURM_ARRAY_TASK_ID=0", "DEZA_CHUNK_OFFSET=2"});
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
        {"line end in --sbatch-arg",
         {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--time=1\nrm -rf /"},
         "control character"},
        {"carriage return", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--time=1\r"}, "control character"},
        {"tab", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--time\t1"}, "control character"},
        {"empty", {"--engine", "slurm", "--dry-run", "--sbatch-arg", " "}, "empty"},
        // What the engine writes itself would be overridden or break the tasks,
        // in any spelling sbatch takes.
        {"--output", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--output=/tmp/x"}, "sets --output itself"},
        {"-o", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "-o /tmp/x"}, "sets --output itself"},
        {"--out", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--out=/tmp/x"}, "sets --output itself"},
        {"-e", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "-e/tmp/x"}, "sets --error itself"},
        {"--array", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--array=0-3"}, "--max-parallel"},
        {"-a", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "-a 0-3"}, "sets --array itself"},
        {"--job-name", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--job-name mine"}, "sets --job-name"},
        {"-J", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "-Jmine"}, "sets --job-name itself"},
        {"--export", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--export=NONE"}, "sets --export itself"},
        {"--wrap", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "--wrap=true"}, "sets --wrap itself"},
        {"not an option", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "time=10"}, "not one sbatch option"},
        {"two flags in one", {"--engine", "slurm", "--dry-run", "--sbatch-arg", "-Hv"}, "one option per"},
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
        {1.0, 100000, 10, 180},  // three minutes of work
        {1.0, 1000, 100, 30},  // more tasks, down to half a minute each
        {0.1, 5000, 10, 500},  // 10 tasks
        {0.001, 100000, 10, 30000},  // not under half a minute of work
        {0.05, 19, 2, 19},  // and not over the plan
        {500.0, 1000, 10, 1},  // a long run: one per task
        {0.0, 50, 10, 1},  // nothing measured: one run per task
        {2.0, 0, 10, 90},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ensemble::ChunkSizeFor(c.seconds, c.runs, c.minChunks), c.expected)
            << c.seconds << " s, " << c.runs << " runs";
    EXPECT_EQ(ensemble::ShellQuote("a'b"), "'a'\\''b'");
}

TEST(SlurmScript, SbatchArgValuesAreQuotedAsSbatchReadsThemBack)
{
    // sbatch takes an #SBATCH line apart at blanks, drops quotes, reads \ as
    // an escape and # as a comment; the real reading is checked on the
    // cluster (RequeuedTask...).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--time=00:10:00", "--time=00:10:00"},
        {"--comment=a b", "--comment=\"a b\""},
        {"--comment=say \"hi\" #1 \\ it's", "--comment=\"say \\\"hi\\\" #1 \\\\ it's\""},
        {"--comment=", "--comment=\"\""},
        {"  --requeue ", "--requeue"},
        {"--comment two words", "--comment \"two words\""},
        {"-p debug", "-p debug"},
        {"-t10", "-t10"},
        {"--mail-user=a#b", "--mail-user=\"a#b\""},
    };
    for (const auto& [arg, line] : cases) {
        EXPECT_EQ(ensemble::SbatchArgProblem(arg), "") << arg;
        EXPECT_EQ(ensemble::SbatchDirective(arg), line) << arg;
    }
    EXPECT_THROW(ensemble::SbatchDirective("--comment=a\nb"), std::exception);
}

TEST(SlurmScript, DamagedJobListIsRefusedWithItsLine)
{
    TempDir tmp;
    const std::string dir = tmp.File("d");
    std::filesystem::create_directories(dir + "/slurm");
    const std::string jobs = dir + "/slurm/jobs.txt";
    EXPECT_TRUE(ensemble::KeptJobIds(dir).empty());  // none submitted yet
    struct Case {
        std::string text;
        std::vector<std::string> ids;
        std::string message;  // empty: taken
    };
    const std::vector<Case> cases = {
        {"101\n102\n", {"101", "102"}, ""},
        {"101\r\n102\r\n", {"101", "102"}, ""},
        {"", {}, ""},
        {"101\n10x\n", {}, "jobs.txt line 2: not a job id: \"10x\""},
        {"101\n\n102\n", {}, "jobs.txt line 2: an empty line"},
        {"101\n 102\n", {}, "line 2: not a job id"},
        {"101\n12345678901\n", {}, "line 2: not a job id"},
        {"101\n10", {}, "line 2: cut short"},  // "102\n" cut by a full disk
        {"101\n1\x01\n", {}, "not a job id: \"1?\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(jobs, c.text);
        if (c.message.empty()) {
            EXPECT_EQ(ensemble::KeptJobIds(dir), c.ids);
            continue;
        }
        try {
            ensemble::KeptJobIds(dir);
            ADD_FAILURE() << "taken";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(jobs), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove(jobs);
    std::filesystem::create_directories(jobs);
    EXPECT_THROW(ensemble::KeptJobIds(dir), std::exception);
}

TEST(SlurmScript, RequeuedTaskRunsOnlyWhatItsEarlierAttemptsDidNotRecord)
{
    TempDir tmp;
    WriteFile(tmp.File("plan.csv"), ManyRuns(6));
    const std::string out = tmp.File("out");
    const auto r = Dezarun(SweepArgs(tmp.File("plan.csv"), out, {"--engine", "slurm", "--chunk", "3", "--dry-run"}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(ReadFile(out + "/slurm/chunks-1.txt"), "0-2\n3-5\n");
    // Attempt 0 of chunk 1 cut after its first run (a node that went down).
    const auto cut = childprocess::Run(
        DEZARUN_PATH, {"sweep-worker", out, "--runs", "3", "--shard", out + "/shards/slurm-1-1-r0.part"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const auto task = [&](const std::string& index, const std::string& restarts) {
        std::vector<std::string> env = {"SLURM_ARRAY_TASK_ID=" + index};
        if (!restarts.empty()) env.push_back("SLURM_RESTART_COUNT=" + restarts);
        const auto t = childprocess::Run("/bin/bash", {out + "/slurm/job.sbatch"}, env);
        EXPECT_EQ(t.status, 0) << t.err;
        return t;
    };
    const auto second = task("1", "1");  // the requeued task: runs 4 and 5 only
    EXPECT_NE(second.out.find("1 of the chunk's 3 runs were recorded by an earlier attempt"), std::string::npos)
        << second.out;
    EXPECT_EQ(RecordsPerRun(out), (std::map<uint64_t, int>{{3, 1}, {4, 1}, {5, 1}}));
    task("1", "2");  // requeued again after the chunk was whole: nothing run
    task("1", "");  // started again without a restart count: the next free attempt
    EXPECT_TRUE(std::filesystem::exists(out + "/shards/slurm-1-1-r3.shard"));
    task("0", "");
    std::map<uint64_t, int> once;
    for (uint64_t i = 0; i < 6; ++i) once[i] = 1;
    EXPECT_EQ(RecordsPerRun(out), once);
    EXPECT_TRUE(std::filesystem::exists(out + "/shards/slurm-1-1-r2.shard"));

    const auto merged = Dezarun({"sweep", "--collect", out, "--no-progress"});
    EXPECT_EQ(merged.status, 0) << merged.err;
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
    const auto r =
        Dezarun(SweepArgs(tmp.File("plan.csv"), tmp.File("slurm"),
                          {"--engine", "slurm", "--chunk", "5", "--max-parallel", "2", "--sbatch-arg", "--time=10"}));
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

// A task requeued while it runs starts its chunk again: the runs its first
// attempt recorded are not run twice.
TEST_F(SlurmSweep, RequeuedTaskDoesNotRunItsRecordedRunsAgain)
{
    // As the cancel test: chunk 1 holds runs 4-7, run 5 takes some seconds.
    WriteFile(tmp.File("plan.csv"), ManyRuns(12, 5));
    const std::string out = tmp.File("slurm");
    // A value sbatch would cut at the blank or the # unless quoted.
    const std::string comment = "a b \"c\" #d \\ it's";
    const auto sub =
        Dezarun(SweepArgs(tmp.File("plan.csv"), out,
                          {"--engine", "slurm", "--chunk", "4", "--no-wait", "--sbatch-arg", "--comment=" + comment}));
    ASSERT_EQ(sub.status, 0) << sub.err;
    const std::string job = sub.out.substr(0, sub.out.find('\n'));
    ASSERT_TRUE(std::regex_match(job, std::regex("[0-9]+"))) << sub.out;
    const auto shown = childprocess::Run("/usr/bin/squeue", {"-h", "-j", job, "-o", "%k"}, {kSlurmConf});
    EXPECT_NE(shown.out.find(comment + "\n"), std::string::npos) << shown.out << shown.err;

    const auto t0 = std::chrono::steady_clock::now();
    while (RecordsPerRun(out).count(4) == 0 && Since(t0) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(RecordsPerRun(out).count(4), 1u) << "task 1 did not start";
    const auto requeue = childprocess::Run("/usr/bin/scontrol", {"requeue", job + "_1"}, {kSlurmConf});
    ASSERT_EQ(requeue.status, 0) << requeue.err;
    // Slurm holds the task back until the credential of its first start has
    // expired (about two minutes). Starting it sooner (scontrol update
    // starttime=now) got it killed as "not startable", and its runs were
    // then rightly reported not run. The collect waits for it.
    const auto collect = Dezarun({"sweep", "--collect", out, "--no-progress"});
    ASSERT_EQ(collect.status, 0) << collect.err << ReadFile(out + "/status.csv")
                                 << ReadFile(out + "/slurm/task-" + job + "_1.err");
    EXPECT_TRUE(std::filesystem::exists(out + "/shards/slurm-1-1-r1.shard"));
    std::map<uint64_t, int> once;
    for (uint64_t i = 0; i < 12; ++i) once[i] = 1;
    EXPECT_EQ(RecordsPerRun(out), once);  // run 4 not run again by the second attempt
    EXPECT_NE(ReadFile(out + "/slurm/task-" + job + "_1.out").find("1 of the chunk's 4 runs were recorded"),
              std::string::npos);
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

TEST_F(SlurmSweep, ChunksPastMaxArraySizeGoInChainedArraysThatTheDryRunShows)
{
    if (!gOwnCluster) GTEST_SKIP() << "the cluster ran before the test: its settings are left alone";
    ArrayLimit limit(3);
    ASSERT_TRUE(limit.ok) << "MaxArraySize stays " << MaxArraySize();
    // Run 0 takes some seconds: the first array is still running when the
    // second is looked at.
    WriteFile(tmp.File("plan.csv"), ManyRuns(10, 0));
    const std::vector<std::string> options = {"--engine", "slurm", "--chunk", "2", "--max-parallel", "2"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), options.begin(), options.end());
        return more;
    };

    // 5 chunks: arrays of 3 and 2 tasks over one chunk list, the second
    // waiting for the first, so that at most 2 tasks of the sweep run at once.
    const std::string dry = tmp.File("dry");
    const auto shown = Dezarun(SweepArgs(tmp.File("plan.csv"), dry, with({"--dry-run"})));
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::string submitted = "#   sbatch --parsable --array=0-2%2 --export=ALL,DEZA_CHUNK_OFFSET=0 " + dry +
                                  "/slurm/job.sbatch\n"
                                  "#   sbatch --parsable --array=0-1%2 --export=ALL,DEZA_CHUNK_OFFSET=3 "
                                  "--dependency=afterany:JOB1 " +
                                  dry + "/slurm/job.sbatch\n";
    EXPECT_NE(shown.out.find("#SBATCH --array=0-2%2\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("up to 3 tasks (the cluster's MaxArraySize)"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(submitted), std::string::npos) << shown.out;

    const std::string out = tmp.File("slurm");
    const auto r = Dezarun(SweepArgs(tmp.File("plan.csv"), out, with({"--no-wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> jobs = ensemble::KeptJobIds(out);
    ASSERT_EQ(jobs.size(), 2u);
    const auto second = childprocess::Run("/usr/bin/squeue", {"-h", "-j", jobs[1], "-o", "%T %E"}, {kSlurmConf});
    EXPECT_EQ(second.out, "PENDING afterany:" + jobs[0] + "_*(unfulfilled)\n");

    const auto collect = Dezarun({"sweep", "--collect", out, "--no-progress"});
    ASSERT_EQ(collect.status, 0) << collect.err;
    std::map<uint64_t, int> once;
    for (uint64_t i = 0; i < 10; ++i) once[i] = 1;
    EXPECT_EQ(RecordsPerRun(out), once);
    for (int c = 0; c < 5; ++c)
        EXPECT_TRUE(std::filesystem::exists(out + "/shards/slurm-1-" + std::to_string(c) + "-r0.shard")) << c;
}

namespace {

// A process that is there and not a zombie (a step's process whose parent
// went away may wait for a reaper that never comes).
bool Running(pid_t pid)
{
    std::string stat;
    try {
        stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;  // gone
    }
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

// Last: it stops the cluster and starts it again.
TEST_F(SlurmSweep, StopEndsItsOwnJobsAndNoOtherProcessNamedLikeAStep)
{
    if (!gOwnCluster) GTEST_SKIP() << "the cluster ran before the test: it is left running";
    // Another user's step, as far as a kill by name could tell.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::execl("/bin/bash", "bash", "-c", "exec -a 'slurmstepd: [1.batch]' sleep 300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string clusterDir = std::filesystem::path(kSlurmConf.substr(kSlurmConf.find('=') + 1)).parent_path();
    for (const bool controllerGone : {false, true}) {
        SCOPED_TRACE(controllerGone ? "the controller gone before the stop" : "the controller answering");
        const std::string pidFile = tmp.File(controllerGone ? "job2.pid" : "job1.pid");
        WriteFile(tmp.File("job.sh"), "#!/bin/bash\n#SBATCH --output=/dev/null\necho $$ > '" + pidFile + ".tmp'\nmv '" +
                                          pidFile + ".tmp' '" + pidFile + "'\nexec sleep 300\n");
        const auto sub = childprocess::Run("/usr/bin/sbatch", {"--parsable", tmp.File("job.sh")}, {kSlurmConf});
        ASSERT_EQ(sub.status, 0) << sub.err;
        const auto t0 = std::chrono::steady_clock::now();
        while (!std::filesystem::exists(pidFile) && Since(t0) < 30)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(std::filesystem::exists(pidFile)) << "the job did not start";
        const pid_t job = pid_t(std::stol(ReadFile(pidFile)));
        ASSERT_TRUE(Running(job));
        if (controllerGone) {
            // Its jobs can no longer be cancelled: their steps are found by
            // their sockets in the cluster's spool folder.
            const pid_t controller = pid_t(std::stol(ReadFile(clusterDir + "/slurmctld.pid")));
            ASSERT_EQ(::kill(controller, SIGKILL), 0);
        }

        const auto stop = childprocess::Run("/bin/bash", {kSlurmScript, "stop"});
        EXPECT_EQ(stop.status, 0) << stop.err;
        EXPECT_FALSE(Running(job));
        EXPECT_TRUE(Running(other));

        const auto start = childprocess::Run("/bin/bash", {kSlurmScript, "start"});
        ASSERT_EQ(start.status, 0) << start.err;
        // A job whose node went away is requeued on the restart: not wanted.
        childprocess::Run("/usr/bin/scancel", {sub.out.substr(0, sub.out.find_first_of(";\n"))}, {kSlurmConf});
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}
