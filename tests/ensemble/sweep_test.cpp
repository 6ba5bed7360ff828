// dezarun sweep end to end: identity with single dezarun runs, failures,
// timeouts, killed workers, kill -9 of the whole sweep and --resume, a full
// disk, and the NetCDF file read back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "apps/childprocess.h"
#include "ensemble/ensemblesupport.h"
#include "ensemble/merge.h"
#include "ensemble/plan.h"
#include "ensemble/shard.h"
#include "files/numforms.h"
#include "files/outputtable.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

namespace {

using testsupport::Csv;
using testsupport::ExampleFile;
using testsupport::ReadFile;
using testsupport::RecordsPerRun;
using testsupport::StatusByRun;
using testsupport::StatusWithoutSeconds;
using testsupport::SweepArgs;
using testsupport::TempDir;
using testsupport::WriteFile;

// Drives the dezarun binary end to end through its sweep subcommand and checks what a sweep leaves
// in its output folder: results.csv, the per-run status, the shards and results.nc. Most tests
// call Dezarun, which runs the program to completion and returns its exit status and captured
// streams. Tests that must interrupt a sweep use StartSweep to fork it into its own process group,
// GroupKiller to clear that group if the test leaves early, and ChildrenOf with WaitFor to poll
// /proc and the shards until the wanted moment. SweepTest gives each test a fresh TempDir, where
// Plan writes plan.csv. Expected results come from single dezarun runs or from a reference sweep
// run without interruption, compared as text.
childprocess::Result Dezarun(const std::vector<std::string>& args) { return childprocess::Run(DEZARUN_PATH, args); }

// A sweep started in its own process group, to be killed.
pid_t StartSweep(const std::vector<std::string>& args)
{
    // Parent and child both call setpgid, so the new group exists whichever of them runs first,
    // and a kill(-pid) right after StartSweep returns reaches the sweep and every worker it forks,
    // never the test runner.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // The argument strings live in the caller's vector, which the child shares after fork
        // until execv replaces its image; the const_cast is only to fit execv's char* signature.
        std::vector<char*> argv{const_cast<char*>(DEZARUN_PATH)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Both output streams go to /dev/null so nothing the sweep prints reaches the test log; if
        // execv fails, _exit leaves at once without running the test binary's exit handlers in the
        // child.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(DEZARUN_PATH, argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

// Kills a started sweep's process group if the test leaves early.
struct GroupKiller {
    // The sweep's pid, which is also its group id because StartSweep made it a group leader.
    pid_t pgid;
    ~GroupKiller()
    {
        // Once the group is gone, kill fails and nothing more is done; WNOHANG keeps the
        // destructor from blocking, so a leader still dying at that instant is not reaped here.
        if (::kill(-pgid, SIGKILL) == 0) ::waitpid(pgid, nullptr, WNOHANG);
    }
};

// Reads Linux's list of the direct children of the process's main thread, as whitespace-separated
// pids; a process that has gone yields an unreadable file and so an empty list.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> kids;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t k;
    while (in >> k) kids.push_back(k);
    return kids;
}

// Checks pred every 10 ms on the steady clock and returns true as soon as it holds, false once the
// deadline passes; with zero or negative seconds pred is never called.
template <class Pred>
bool WaitFor(Pred pred, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class SweepTest : public ::testing::Test {
protected:
    void SetUp() override { StartUp(); }  // the model tables, for reading output files
    TempDir tmp;
    // Every call writes the same plan.csv, so a later call replaces the plan that an earlier
    // returned path refers to.
    std::string Plan(const std::string& text)
    {
        const std::string path = tmp.File("plan.csv");
        WriteFile(path, text);
        return path;
    }
};

// The drivers of the example with other values, for a run's own driver file.
std::string OtherDrivers()
{
    std::string text = ReadFile(ExampleFile("deza.drr"));
    // The replacement has the same 19 characters as the text it replaces, so the driver file's
    // fixed-width columns stay aligned; if the text is absent, the example file comes back
    // unchanged.
    const size_t at = text.find("1.500000000000E-003");
    if (at != std::string::npos) text.replace(at, 19, "2.500000000000E-003");
    return text;
}

TEST_F(SweepTest, EveryRunEqualsItsSingleDezarunRun)
{
    WriteFile(tmp.File("alt.drr"), OtherDrivers());
    // Empty cells keep the command-line value; rows set parameters, states, a driver file or the
    // times, the "state" row pads its cells with spaces, "mixed" quotes its cells, lines end in CR
    // LF and the last has no line end, so the plan reader has to trim and unquote.
    const std::string plan = Plan(
        "run,r,Kmc,DOC1,BC2,drivers,start,stop,step,output-step\r\n"
        "base,,,,,,,,,\r\n"
        "param,4,55,,,,,,,\r\n"
        " state , , , 100 , 15 ,,,,,\r\n"
        "drv,,,,,alt.drr,,,,\r\n"
        "times,,,,,,100,20000,30,300\r\n"
        "\"mixed\",3.5,,90,,\"alt.drr\",0,30000,,1200");
    // The times every run gets unless its plan row overrides them.
    const std::vector<std::string> base = {"--start", "0", "--stop", "36000", "--step", "60", "--output-step", "600"};
    std::vector<std::string> more = base;
    // --jobs and its count come last so the count can be swapped for the one-job run by replacing
    // the final element.
    for (const char* a : {"--keep", "DOC1,BC1,PC1,N1,L,CU1,dDOC1dt", "--full", "--jobs", "2"}) more.push_back(a);
    const auto r = Dezarun(SweepArgs(plan, tmp.File("out2"), more));
    ASSERT_EQ(r.status, 0) << r.err;

    // The same with one job: the same numbers.
    more[more.size() - 1] = "1";
    const auto r1 = Dezarun(SweepArgs(plan, tmp.File("out1"), more));
    ASSERT_EQ(r1.status, 0) << r1.err;
    // Equal files for one and two jobs show that neither the order nor the values of the results
    // depend on how runs are spread over workers; StatusWithoutSeconds drops the timings, which
    // differ between sweeps.
    EXPECT_EQ(ReadFile(tmp.File("out1/results.csv")), ReadFile(tmp.File("out2/results.csv")));
    EXPECT_EQ(StatusWithoutSeconds(tmp.File("out1")), StatusWithoutSeconds(tmp.File("out2")));

    struct Single {
        std::string id;
        std::vector<std::string> args;
    };
    const std::string alt = tmp.File("alt.drr");
    // Each single run repeats its plan row as flags appended after the base times, so for "times"
    // and "mixed" the test relies on the later flag winning over the base one.
    const std::vector<Single> singles = {
        {"base", {}},
        {"param", {"--set", "r=4", "--set", "Kmc=55"}},
        {"state", {"--set", "DOC1=100", "--set", "BC2=15"}},
        {"drv", {"--drivers", alt}},
        {"times", {"--start", "100", "--stop", "20000", "--step", "30", "--output-step", "300"}},
        {"mixed",
         {"--set", "r=3.5", "--set", "DOC1=90", "--drivers", alt, "--start", "0", "--stop", "30000", "--output-step",
          "1200"}},
    };
    const auto csv = Csv(tmp.File("out2/results.csv"));
    ASSERT_EQ(csv[0], (std::vector<std::string>{"run", "time", "variable", "value"}));
    for (const Single& s : singles) {
        SCOPED_TRACE(s.id);
        std::vector<std::string> args = {"--params", ExampleFile("deza.par"), "--drivers",    ExampleFile("deza.drr"),
                                         "--output", tmp.File(s.id + ".out"), "--no-progress"};
        args.insert(args.end(), base.begin(), base.end());
        args.insert(args.end(), s.args.begin(), s.args.end());
        const auto single = Dezarun(args);
        ASSERT_EQ(single.status, 0) << single.err;
        // --full: the ordinary output file, byte for byte.
        EXPECT_EQ(ReadFile(tmp.File("out2/runs/" + s.id + ".out")), ReadFile(tmp.File(s.id + ".out")));

        // The kept values are the doubles the output file was written from.
        TOutputTable table;
        // The columns come from the model definition, so LoadOutputTable knows the layout of the
        // file it reads.
        table.SetColumnsFromModel();
        LoadOutputTable(table, tmp.File(s.id + ".out"), -1e300);
        // The run's kept values from results.csv, keyed by time and symbol.
        std::map<std::pair<double, std::string>, double> ours;
        for (const auto& row : csv)
            if (row[0] == s.id) ours[{std::stod(row[1]), row[2]}] = std::stod(row[3]);
        // One results.csv value per kept symbol per output row; the --keep list names 7 symbols.
        ASSERT_EQ(ours.size(), size_t(table.Rows()) * 7);
        // More than 10 rows keeps the comparison from passing on a nearly empty table.
        ASSERT_GT(table.Rows(), 10);
        // Output file columns: time, the 6 drivers, the 30 states, the named
        // processes from process 31 on.
        const std::vector<std::pair<const char*, int>> columns = {{"L", 1},   {"DOC1", 7}, {"BC1", 8},
                                                                  {"PC1", 9}, {"N1", 22},  {"CU1", 42}};
        for (int row = 0; row < table.Rows(); ++row) {
            for (const auto& [sym, col] : columns) {
                const auto it = ours.find({table.Value(row, 0), sym});
                ASSERT_NE(it, ours.end()) << sym << " at " << table.Value(row, 0);
                // Both sides go through Sci13, the 13-digit text the output file is written in,
                // since results.csv holds the full doubles and the table only the rounded ones.
                EXPECT_EQ(numforms::Sci13(it->second), numforms::Sci13(table.Value(row, col)))
                    << sym << " at " << table.Value(row, 0);
            }
            // dDOC1dt has no column in the table, so only its presence in results.csv is checked.
            EXPECT_TRUE(ours.count({table.Value(row, 0), "dDOC1dt"}));
        }
    }
}

TEST_F(SweepTest, FailedRunIsRecordedAndTheOthersGoOn)
{
    // Run a keeps the file's r, zero sets r to 0, which makes the model divide by zero, and b sets
    // r to 4.
    const std::string plan = Plan("run,r\na,\nzero,0\nb,4\n");
    const auto r =
        Dezarun(SweepArgs(plan, tmp.File("out"),
                          {"--start", "0", "--stop", "6000", "--step", "60", "--output-step", "600", "--jobs", "2"}));
    // The sweep exits with 1 when any run fails, yet finishes the others.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("1 of 3 runs failed"), std::string::npos) << r.err;
    // The message is the one dezarun gives for the same run.
    const auto single = Dezarun({"--params", ExampleFile("deza.par"), "--drivers", ExampleFile("deza.drr"), "--output",
                                 tmp.File("zero.out"), "--start", "0", "--stop", "6000", "--step", "60",
                                 "--output-step", "600", "--set", "r=0", "--no-progress"});
    ASSERT_EQ(single.status, 1);
    const auto status = StatusByRun(tmp.File("out"));
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status.at("a")[1], "ok");
    EXPECT_EQ(status.at("b")[1], "ok");
    EXPECT_EQ(status.at("zero")[1], "failed");
    // The status message is the single run's stderr without its final newline.
    EXPECT_EQ(status.at("zero")[2] + "\n", single.err);
    EXPECT_EQ(status.at("zero")[2], "Floating point division by zero");
    // No values of the failed run in results.csv.
    for (const auto& row : Csv(tmp.File("out/results.csv"))) EXPECT_NE(row[0], "zero");
}

TEST_F(SweepTest, RunThatHangsTimesOut)
{
    // The hang row steps 0.0001 s to 1e9 s, which is 1e13 steps, so it cannot end within the
    // one-second timeout; a and b use the base times.
    const std::string plan = Plan("run,step,stop,output-step\na,,,\nhang,0.0001,1e9,1e6\nb,,,\n");
    const auto t0 = std::chrono::steady_clock::now();
    const auto r =
        Dezarun(SweepArgs(plan, tmp.File("out"),
                          {"--start", "0", "--stop", "6000", "--step", "60", "--jobs", "2", "--run-timeout", "1"}));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 1) << r.err;
    // A bound far above the timeout but far below the hang run's length shows the run was stopped,
    // not waited for.
    EXPECT_LT(took, 30.0);
    const auto status = StatusByRun(tmp.File("out"));
    EXPECT_EQ(status.at("a")[1], "ok");
    EXPECT_EQ(status.at("b")[1], "ok");
    EXPECT_EQ(status.at("hang")[1], "timeout");
    EXPECT_EQ(status.at("hang")[2], "Run stopped after 1 s (--run-timeout)");
}

TEST_F(SweepTest, KilledWorkerCostsOnlyItsRun)
{
    // One run per worker with one job; the second run takes minutes.
    const std::string plan = Plan("run,step,stop,output-step\na,,,\nslow,0.001,1e9,1e6\nb,,,\nc,,,\n");
    const std::string out = tmp.File("out");
    const pid_t sweep =
        StartSweep(SweepArgs(plan, out, {"--start", "0", "--stop", "6000", "--step", "60", "--jobs", "1"}));
    GroupKiller killer{sweep};
    // Wait until run a is recorded and the next worker runs.
    pid_t worker = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Key 0 is the first plan row, run a.
            if (RecordsPerRun(out).count(0) == 0) return false;
            for (pid_t kid : ChildrenOf(sweep)) {
                // The worker of the slow run: `sweep-worker DIR --runs 1 ...`.
                std::ifstream in("/proc/" + std::to_string(kid) + "/cmdline", std::ios::binary);
                const std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // /proc cmdline separates arguments with NUL bytes, so matching "--runs", NUL,
                // "1", NUL finds exactly the argument 1 after --runs and not one such as 10.
                if (cmd.find(std::string("--runs\0", 7) + "1" + std::string("\0", 1)) != std::string::npos) {
                    worker = kid;
                    return true;
                }
            }
            return false;
        },
        20));
    // Gives the found worker time to get into the slow run before it is killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    int st = 0;
    // The sweep itself is not killed: it must record the lost run, go on with b and c, and exit
    // normally with 1.
    ASSERT_EQ(::waitpid(sweep, &st, 0), sweep);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const auto status = StatusByRun(out);
    EXPECT_EQ(status.at("a")[1], "ok");
    EXPECT_EQ(status.at("slow")[1], "failed");
    EXPECT_EQ(status.at("slow")[2], "Worker ended by signal 9 (Killed)");
    EXPECT_EQ(status.at("b")[1], "ok");
    EXPECT_EQ(status.at("c")[1], "ok");
}

std::string ManyRuns(int n)
{
    // Each run gets its own r and DOC1; std::to_string prints doubles with six decimals, so run 2
    // reads "run2,3.100000,62".
    std::string text = "run,r,DOC1\n";
    for (int i = 0; i < n; ++i)
        text += "run" + std::to_string(i) + "," + std::to_string(3 + 0.05 * i) + "," + std::to_string(60 + i) + "\n";
    return text;
}

// Every number of every variable of results.nc, as text.
std::string NcValues(const std::string& path)
{
    // Writes one line per variable, in id order: its name and then every value, doubles in
    // ShortestText and strings as stored; a variable of another type gets its name only, and a
    // file that will not open gives a fixed marker text.
    int nc = 0;
    if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR) return "(cannot open)";
    int nvars = 0;
    nc_inq_nvars(nc, &nvars);
    std::ostringstream out;
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        nc_type type;
        int ndims = 0, dims[NC_MAX_VAR_DIMS];
        nc_inq_var(nc, v, name, &type, &ndims, dims, nullptr);
        // The value count is the product of the dimension lengths; a scalar has no dimensions and
        // one value.
        size_t total = 1;
        for (int d = 0; d < ndims; ++d) {
            size_t len = 0;
            nc_inq_dimlen(nc, dims[d], &len);
            total *= len;
        }
        out << name << ":";
        if (type == NC_DOUBLE) {
            std::vector<double> values(total);
            nc_get_var_double(nc, v, values.data());
            for (double x : values) out << " " << ensemble::ShortestText(x);
        } else if (type == NC_STRING) {
            std::vector<char*> values(total);
            nc_get_var_string(nc, v, values.data());
            for (char* x : values) out << " " << x;
            // Releases the strings the library allocated in nc_get_var_string.
            nc_free_string(total, values.data());
        }
        out << "\n";
    }
    nc_close(nc);
    return out.str();
}

TEST_F(SweepTest, KillDashNineThenResumeFinishesWithNothingRunTwice)
{
    // Steps of 3 s up to 60000 s make 20000 steps per run, so the sweep is slow enough to be
    // caught partway through.
    const std::string plan = Plan(ManyRuns(40));
    const std::vector<std::string> times = {"--start",       "0",   "--stop", "60000",       "--step", "3",
                                            "--output-step", "600", "--keep", "DOC1,BC1,N1", "--jobs", "2"};
    // An uninterrupted sweep with the same plan and times gives the files the resumed one must
    // match.
    const auto ref = Dezarun(SweepArgs(plan, tmp.File("ref"), times));
    ASSERT_EQ(ref.status, 0) << ref.err;

    const std::string out = tmp.File("out");
    const pid_t sweep = StartSweep(SweepArgs(plan, out, times));
    GroupKiller killer{sweep};
    // Kills once at least 8 runs have records, leaving work for --resume.
    ASSERT_TRUE(WaitFor([&] { return RecordsPerRun(out).size() >= 8; }, 60));
    ::kill(-sweep, SIGKILL);
    int st = 0;
    ::waitpid(sweep, &st, 0);
    // A signal ending, not an exit, confirms the kill hit the sweep before it finished.
    ASSERT_TRUE(WIFSIGNALED(st));
    const size_t before = RecordsPerRun(out).size();
    // Fewer than 40 recorded runs confirms the kill came before the end, so the resume has runs to
    // do.
    EXPECT_LT(before, 40u);

    std::vector<std::string> resume = times;
    resume.push_back("--resume");
    const auto r = Dezarun(SweepArgs(plan, out, resume));
    ASSERT_EQ(r.status, 0) << r.err;
    // The resume reports how many runs already had results when it started.
    EXPECT_NE(r.err.find(std::to_string(before) + " of 40 runs have results"), std::string::npos) << r.err;
    const auto counts = RecordsPerRun(out);
    ASSERT_EQ(counts.size(), 40u);
    // Exactly one record per run shows that no run recorded before the kill was run again.
    for (const auto& [run, n] : counts) EXPECT_EQ(n, 1) << "run " << run << " recorded " << n << " times";
    EXPECT_EQ(ReadFile(tmp.File("ref/results.csv")), ReadFile(out + "/results.csv"));
    EXPECT_EQ(StatusWithoutSeconds(tmp.File("ref")), StatusWithoutSeconds(out));
    EXPECT_EQ(NcValues(tmp.File("ref/results.nc")), NcValues(out + "/results.nc"));
}

TEST_F(SweepTest, FullDiskWhileWritingAShardThenResume)
{
    const std::string plan = Plan(ManyRuns(10));
    const std::vector<std::string> times = {"--start",       "0",   "--stop", "36000", "--step", "60",
                                            "--output-step", "600", "--jobs", "1"};
    const auto ref = Dezarun(SweepArgs(plan, tmp.File("ref"), times));
    ASSERT_EQ(ref.status, 0) << ref.err;

    const std::string out = tmp.File("out");
    childprocess::Result r;
    {
        // A record holds 30 series of 60 numbers: the third does not fit.
        testsupport::FileSizeLimit limit(40000);
        // The limit applies only within this block, so the reference above and the resume below
        // write freely.
        r = Dezarun(SweepArgs(plan, out, times));
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot write results"), std::string::npos) << r.err;
    // Each shard ends with its last whole record: the cut one was taken back.
    size_t whole = 0;
    for (const std::string& f : ensemble::ListShards(out + "/shards")) {
        // Records start after the shard's first 8 bytes; ReadNext moves end past each whole record
        // it reads.
        uint64_t end = 8;
        ensemble::ShardReader reader(f);
        ensemble::RunRecord rec;
        while (reader.ReadNext(end, rec, false)) ++whole;
        // The file ends exactly where its last whole record does, so no partial record remains.
        EXPECT_EQ(uint64_t(ReadFile(f).size()), end) << f;
    }
    EXPECT_GE(whole, 1u);
    // Some runs were saved before the disk filled and some are left for the resume.
    EXPECT_LT(whole, 10u);

    std::vector<std::string> resume = times;
    resume.push_back("--resume");
    const auto again = Dezarun(SweepArgs(plan, out, resume));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(ReadFile(tmp.File("ref/results.csv")), ReadFile(out + "/results.csv"));
    EXPECT_EQ(StatusWithoutSeconds(tmp.File("ref")), StatusWithoutSeconds(out));
}

TEST_F(SweepTest, NetcdfFileReadBackWithUnionTimeAxis)
{
    // long ends at 3600 s with output every 600 s, short ends at 1800 s with output every 300 s,
    // and bad sets r to 0 so it fails.
    const std::string plan = Plan("run,stop,output-step,r\nlong,3600,600,\nshort,1800,300,\nbad,,,0\n");
    const auto r = Dezarun(SweepArgs(plan, tmp.File("out"), {"--start", "0", "--step", "60", "--keep", "DOC1,L"}));
    // Exit 1 comes from the failed run; the NetCDF file is still written.
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string nc = tmp.File("out/results.nc");

    // ncdump -h prints only the header: dimensions, variables and attributes.
    const auto dump = childprocess::Run("/usr/bin/ncdump", {"-h", nc});
    ASSERT_EQ(dump.status, 0) << dump.err;
    for (const char* expected :
         {"run = UNLIMITED ; // (3 currently)", "time = 9 ;", "double time(time) ;", "time:units = \"second\" ;",
          "double DOC1(run, time) ;", "DOC1:long_name = \"Dissolved Org Carbon @0\" ;", "DOC1:units = \"ug\" ;",
          "L:units = \"ug s-1\" ;", "string run_id(run) ;", "double plan_stop(run) ;", ":Conventions = \"CF-1.8\" ;",
          ":model_name = \"Deza Dizoz\" ;", ":source = \"dezarun "})
        EXPECT_NE(dump.out.find(expected), std::string::npos) << expected << "\n" << dump.out;
    // A full ncdump shows the data part reads back too.
    EXPECT_EQ(childprocess::Run("/usr/bin/ncdump", {nc}).status, 0);

    int id = 0;
    ASSERT_EQ(nc_open(nc.c_str(), NC_NOWRITE, &id), NC_NOERR);
    int timeVar = 0, docVar = 0, idVar = 0;
    ASSERT_EQ(nc_inq_varid(id, "time", &timeVar), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(id, "DOC1", &docVar), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(id, "run_id", &idVar), NC_NOERR);
    // DOC1 holds 3 runs times 9 times, run-major, so run r at time index t sits at r * 9 + t.
    std::vector<double> time(9), doc(27);
    ASSERT_EQ(nc_get_var_double(id, timeVar, time.data()), NC_NOERR);
    // The union of short's times 300 to 1800 and long's 600 to 3600: six from 300 to 1800, then
    // 2400, 3000 and 3600, nine in all, with time 0 in neither.
    EXPECT_EQ(time, (std::vector<double>{300, 600, 900, 1200, 1500, 1800, 2400, 3000, 3600}));
    ASSERT_EQ(nc_get_var_double(id, docVar, doc.data()), NC_NOERR);
    char* ids[3];
    ASSERT_EQ(nc_get_var_string(id, idVar, ids), NC_NOERR);
    EXPECT_STREQ(ids[0], "long");
    // The failed run keeps its slot on the run axis.
    EXPECT_STREQ(ids[2], "bad");
    nc_free_string(3, ids);
    double fill = 0;
    ASSERT_EQ(nc_get_att_double(id, docVar, "_FillValue", &fill), NC_NOERR);
    nc_close(id);
    EXPECT_EQ(fill, ensemble::FillValue);

    // long: every 600 s; short: every 300 s to 1800; bad: nothing.
    std::map<std::pair<std::string, double>, double> csv;
    for (const auto& row : Csv(tmp.File("out/results.csv")))
        if (row[2] == "DOC1") csv[{row[0], std::stod(row[1])}] = std::stod(row[3]);
    const char* runs[3] = {"long", "short", "bad"};
    for (int run = 0; run < 3; ++run)
        for (int t = 0; t < 9; ++t) {
            const auto it = csv.find({runs[run], time[size_t(t)]});
            // Where a run has no value at a time, the cell holds the fill value; where it has one,
            // the same double as results.csv.
            if (it == csv.end())
                EXPECT_EQ(doc[size_t(run * 9 + t)], fill) << runs[run] << " " << time[size_t(t)];
            else
                EXPECT_EQ(doc[size_t(run * 9 + t)], it->second) << runs[run] << " " << time[size_t(t)];
        }
    // long has six values, 600 to 3600, and short six, 300 to 1800; bad has none.
    EXPECT_EQ(csv.size(), 6u + 6u);
}

TEST_F(SweepTest, RefusalsAndUsage)
{
    const std::string good = Plan("run,r\na,4\n");
    auto r = Dezarun({"sweep", "--help"});
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("usage: dezarun sweep PLAN.csv", 0), 0u) << r.out;
    r = Dezarun({"sweep", good, "--drivers", ExampleFile("deza.drr"), "--out", tmp.File("o")});
    // Refused arguments and plans exit with 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--params is required"), std::string::npos) << r.err;

    WriteFile(tmp.File("bad.csv"), "run,r\na,4\nb,x\n");
    r = Dezarun(SweepArgs(tmp.File("bad.csv"), tmp.File("o"), {}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dezarun sweep: " + tmp.File("bad.csv") +
                         ": line 3, column 2: (r) 'x' is not a valid floating point value\n");
    // Only plan.csv and bad.csv may be in the folder: no output folder was made.
    EXPECT_FALSE(testsupport::ListDir(tmp.Path()).size() > 2) << "nothing made for a refused plan";

    r = Dezarun(SweepArgs(good, tmp.File("o"), {"--step", "0"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Time step must be greater than zero.\n");
    r = Dezarun(SweepArgs(good, tmp.File("o"), {"--keep", "nope"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--keep: unknown symbol 'nope'"), std::string::npos);

    // The output step repaired once for all runs it concerns.
    const std::string two = Plan("run,r\na,4\nb,5\nc,6\n");
    // 90 is not a multiple of 60, and the notice must appear once on stderr although all three
    // runs have that output step.
    r = Dezarun(SweepArgs(two, tmp.File("o"), {"--output-step", "90", "--step", "60", "--stop", "601"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "Output time step must be a multiple of simulation time step. Output time step changed to current "
              "time step.\n");

    // A folder that holds a sweep is resumed, not overwritten.
    r = Dezarun(SweepArgs(two, tmp.File("o"), {"--output-step", "90", "--step", "60", "--stop", "601"}));
    // The second sweep into the same folder is refused without --resume.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("add --resume"), std::string::npos) << r.err;
    // A resume with a different step is refused rather than mixing results from other settings.
    r = Dezarun(SweepArgs(two, tmp.File("o"), {"--step", "30", "--stop", "601", "--resume"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("other settings"), std::string::npos) << r.err;
    // With the same settings every run already has results, so nothing is run and the sweep
    // succeeds.
    r = Dezarun(SweepArgs(two, tmp.File("o"), {"--output-step", "90", "--step", "60", "--stop", "601", "--resume"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 of 3 runs have results; running 0"), std::string::npos) << r.err;
}

// The record checksum is pinned: shards already on disk carry it, so a
// "fix" of its start value to FNV's offset basis would make every stored
// record fail its check and its run be run again.
TEST(Shard, RecordChecksumKeepsTheValueStoredShardsCarry)
{
    TempDir tmp;
    const std::string part = tmp.File("pin.part");
    {
        // The writer works on pin.part, and the finished shard is read as pin.shard, so Finish
        // gives the file its shard name.
        ensemble::ShardWriter w(part);
        ensemble::RunRecord r;
        r.run = 7;
        r.presentTime = 1.5;
        r.seconds = 0.25;
        w.Append(r);
        w.Finish();
    }
    const std::string bytes = ReadFile(tmp.File("pin.shard"));
    // The first 8 bytes come before the record, the same offset the full-disk test starts reading
    // at, and the last 8 hold the checksum read below.
    ASSERT_EQ(bytes.size(), 8u + 16u + 41u + 8u);
    uint64_t sum = 0;
    std::memcpy(&sum, bytes.data() + bytes.size() - 8, 8);
    EXPECT_EQ(sum, 0x19978b242799bfe4ull);
    int records = 0;
    // The callback is called once per record that passes its check, so one call shows the stored
    // checksum verifies.
    ensemble::ScanShard(tmp.File("pin.shard"), false, [&](const ensemble::RunRecord& r, uint64_t) {
        EXPECT_EQ(r.run, 7u);
        ++records;
    });
    EXPECT_EQ(records, 1);
}

}  // namespace
