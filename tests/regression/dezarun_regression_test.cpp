// One test per fault of dezarun found after release, each named after what
// went wrong. Every run has a time cap and hostile ones a memory cap, so that
// a fault that comes back fails the test instead of hanging or eating the
// machine. Input files are hashed by their content before and after.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "files/fileio.h"
#include "files/textio.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;

// The state letter of /proc/PID/stat: 'T' stopped, 'Z' ended.
char ProcessState(int pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

using testsupport::WriteFile;

constexpr unsigned kSeconds = 10;
constexpr unsigned long kAddressSpace = 1ul << 30;

class DezarunRegression : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(par, ReadFile(testsupport::ExamplesDir() + "/deza.par"));
        WriteFile(drr, ReadFile(testsupport::ExamplesDir() + "/deza.drr"));
        WriteFile(out, oldOut);
    }
    childprocess::Result Run(const std::vector<std::string>& args, unsigned long addressSpace = 0)
    {
        std::vector<std::string> all = args;
        all.push_back("--no-progress");
        return childprocess::Run(DEZARUN_PATH, all, {}, {kSeconds, addressSpace});
    }
    std::vector<std::string> Files(const std::string& p, const std::string& d, const std::string& o)
    {
        return {"--params", p, "--drivers", d, "--output", o};
    }
    std::vector<std::string> Example(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = Files(par, drr, out);
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The inputs and the old output as they were before the test's runs.
    void ExpectFilesKept()
    {
        EXPECT_EQ(ReadFile(par), ReadFile(testsupport::ExamplesDir() + "/deza.par"));
        EXPECT_EQ(ReadFile(drr), ReadFile(testsupport::ExamplesDir() + "/deza.drr"));
        EXPECT_EQ(ReadFile(out), oldOut);
    }
    testsupport::TempDir dir;
    const std::string par = dir.File("deza.par"), drr = dir.File("deza.drr"), out = dir.File("old.out");
    const std::string oldOut = "an output of an earlier run\r\n";
};

// The header line was read whole: /dev/zero or a huge file grew to all
// memory. Only the name and version fields are read now.
TEST_F(DezarunRegression, ParameterHeaderLineIsReadInBoundedMemory)
{
    const std::string huge = dir.File("huge.par");
    {
        // A valid file whose header goes on for 100 MB after the version.
        std::FILE* f = std::fopen(huge.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string text = ReadFile(par);
        const size_t end = text.find("\r\n");
        std::fwrite(text.data(), 1, end, f);
        const std::string block(1 << 20, 'x');
        std::fputc(' ', f);
        for (int k = 0; k < 100; ++k) std::fwrite(block.data(), 1, block.size(), f);
        std::fwrite(text.data() + end, 1, text.size() - end, f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    // 1 GB of NULs without a line end, costing no disk.
    const std::string sparse = dir.File("sparse.par");
    WriteFile(sparse, "");
    ASSERT_EQ(::truncate(sparse.c_str(), 1l << 30), 0);

    const childprocess::Result base = Run(Example());
    ASSERT_EQ(base.status, 0) << base.err;
    const std::string expected = ReadFile(out);
    const struct {
        std::string params;
        int status;
        std::string err;
    } cases[] = {
        {huge, 0, ""},
        {sparse, 1, "The parameter file selected is not compatible with this model. No parameters read.\n"},
        {"/dev/zero", 1, "Cannot read parameter file \"/dev/zero\": Not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        WriteFile(out, oldOut);
        const childprocess::Result r = Run(Files(c.params, drr, out), kAddressSpace);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ReadFile(out), c.status == 0 ? expected : oldOut);
        EXPECT_LT(r.maxRssKb - base.maxRssKb, 16 * 1024) << "peak " << r.maxRssKb << " kB";
    }
}

// A pipe blocked the open forever; /dev/zero as the driver file spun at full
// CPU (an endless run of NULs skipped before a number).
TEST_F(DezarunRegression, FilesThatAreNotRegularFilesAreRefusedAtOnce)
{
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string nuls = dir.File("nuls.drr");
    WriteFile(nuls, "Time\r\nsecond\r\n" + std::string(2 << 20, '\0') + "1 2 3 4 5 6 7\r\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {Files(fifo, drr, out), "Cannot read parameter file \"" + fifo + "\": Not a regular file\n"},
        {Files(par, fifo, out), "Cannot read driver file \"" + fifo + "\": Not a regular file\n"},
        {Files(par, "/dev/zero", out), "Cannot read driver file \"/dev/zero\": Not a regular file\n"},
        // More than 1 MB skipped before a number is bad input, not a long wait.
        {Files(par, nuls, out), "Cannot read driver file \"" + nuls + "\": Invalid numeric input\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const childprocess::Result r = Run(c.args, kAddressSpace);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        ExpectFilesKept();
    }
    // A pipe as output: refused, and still a pipe.
    const childprocess::Result r = Run(Files(par, drr, fifo));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write output file \"" + fifo + "\": Not a regular file\n");
    struct stat st;
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A device as output stays allowed.
    EXPECT_EQ(Run(Files(par, drr, "/dev/null")).status, 0);
}

// A run that could not start (a missing driver file) had already cut the old
// output to its header.
TEST_F(DezarunRegression, RunThatCannotStartKeepsTheOldOutput)
{
    const std::string noData = dir.File("nodata.drr"), badFirst = dir.File("bad.drr");
    WriteFile(noData, "Time\r\nsecond\r\n");
    WriteFile(badFirst, "Time\r\nsecond\r\n0 1 x 3 4 5 6\r\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {Files(par, dir.File("missing.drr"), out), 1,
         "Cannot read driver file \"" + dir.File("missing.drr") + "\": File not found\n"},
        {Files(par, noData, out), 1, "Cannot read driver file \"" + noData + "\": No data lines\n"},
        {Files(par, badFirst, out), 1, "Cannot read driver file \"" + badFirst + "\": Invalid numeric input\n"},
        {Example({"--step", "0"}), 2, "Time step must be greater than zero.\n"},
        {Example({"--start", "5", "--stop", "5"}), 2, "Stop time must be after start time.\n"},
        {Example({"--start", "1e16", "--stop", "1.0000000000001e16", "--step", "1"}), 1,
         std::string(msg::RunTooManySteps) + "\n"},
        {Files(par, drr, drr), 1, std::string(msg::OutputIsDriverFile) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const childprocess::Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        ExpectFilesKept();
    }
}

// --save-params onto the driver file replaced it and exited 0.
TEST_F(DezarunRegression, SaveParamsOntoTheRunsOwnFilesIsRefused)
{
    const std::string link = dir.File("link.drr"), hard = dir.File("hard.out");
    ASSERT_EQ(::symlink(drr.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(out.c_str(), hard.c_str()), 0);
    const std::string fresh = dir.File("fresh.out");
    const std::string sub = dir.File("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
    const struct {
        std::string output, target, err;
    } cases[] = {
        {out, drr, msg::SaveIsDriverFile},
        {out, link, msg::SaveIsDriverFile},
        {out, sub + "/../deza.drr", msg::SaveIsDriverFile},
        {out, hard, msg::SaveIsOutputFile},
        {out, dir.Path() + "/./old.out", msg::SaveIsOutputFile},
        // An output the run has yet to create, by another spelling.
        {fresh, sub + "/../fresh.out", msg::SaveIsOutputFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const childprocess::Result r =
            Run({"--params", par, "--drivers", drr, "--output", c.output, "--save-params", c.target});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + "\n");
        ExpectFilesKept();
        EXPECT_FALSE(textio::FileExists(fresh));
    }
    // Saving back onto the parameter file stays allowed.
    const childprocess::Result r = Run(Example({"--set", "a=0.25", "--save-params", par}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadFile(par), ReadFile(testsupport::ExamplesDir() + "/deza.par"));
}

// --stop 1e300 --step 1e-9 wrote until the disk was full.
TEST_F(DezarunRegression, RunThatWouldFillTheDiskIsRefused)
{
    childprocess::Result r = Run(Example({"--stop", "1e300", "--step", "1e-9"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(msg::RunTooManySteps) + "\n");
    ExpectFilesKept();
    // Few enough steps for the time, far too many lines for any disk.
    r = Run(Example({"--stop", "1e15", "--step", "1"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Not enough room for the output file \"" + out + "\": the run would write about ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(" are free on its disk.\n"), std::string::npos) << r.err;
    ExpectFilesKept();
}

// Two runs on one output mixed their lines (and NULs) silently.
TEST_F(DezarunRegression, SecondRunOnALockedOutputIsRefused)
{
    // The first run is frozen while it holds the lock, so the second meets
    // it however fast the machine; a run that ended before it could be
    // frozen is tried again four times longer.
    std::string whole;
    bool met = false;
    for (double stop = 2.4e6; !met && stop < 2.4e9; stop *= 4) {
        const std::vector<std::string> longRun = {"--start", "0",  "--stop",        std::to_string(stop),
                                                  "--step",  "60", "--output-step", std::to_string(stop / 400)};
        WriteFile(out, oldOut);
        const childprocess::Result alone = Run(Example(longRun));
        ASSERT_EQ(alone.status, 0) << alone.err;
        whole = ReadFile(out);

        WriteFile(out, oldOut);
        std::vector<std::string> args = Example(longRun);
        args.push_back("--no-progress");
        const int first = childprocess::Start(DEZARUN_PATH, args);
        // The first run holds the lock once it has cut the old output.
        for (int k = 0; k < 20000 && ReadFile(out) == oldOut; ++k) ::usleep(100);
        ASSERT_EQ(::kill(first, SIGSTOP), 0);
        char state = ProcessState(first);
        for (int k = 0; k < 1000 && state != 'T' && state != 'Z'; ++k, state = ProcessState(first)) ::usleep(1000);
        met = state == 'T';
        childprocess::Result second;
        if (met) second = Run(Example());
        ::kill(first, SIGCONT);
        const int firstStatus = childprocess::Wait(first);
        EXPECT_EQ(firstStatus, 0);
        EXPECT_EQ(ReadFile(out), whole);
        if (met) {
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.err, "The output file \"" + out + "\" is being written by another run.\n");
        }
    }
    ASSERT_TRUE(met) << "the first run always ended before it could be frozen";

    // A lock held by another program is honoured the same way.
    const int fd = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const childprocess::Result r = Run(Example());
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(out), whole);
}

// --stop not after --start exited 0 with an output-step message and a
// header-only file.
TEST_F(DezarunRegression, StopNotAfterStartIsAUsageError)
{
    for (const char* stop : {"1", "0.5", "-3"}) {
        SCOPED_TRACE(stop);
        const childprocess::Result r = Run(Example({"--start", "1", "--stop", stop}));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Stop time must be after start time.\n");
        EXPECT_EQ(r.out, "");
        ExpectFilesKept();
    }
}

// Errors of the driver and output files did not say which file; a missing
// driver file gave two messages; --reset-every 0 ran; a driver file without
// data said "Invalid floating point operation"; a huge argument was echoed
// whole.
TEST_F(DezarunRegression, MessagesNameTheFileAndStayShort)
{
    const std::string late = dir.File("late.drr");
    WriteFile(late, "Time\r\nsecond\r\n0 1 10 20 5 1 0.5\r\n3 2 10 20 5 1 0.5\r\n6 1 10 oops 5 1 0.5\r\n");
    std::vector<std::string> lateRun = Files(par, late, out);
    lateRun.insert(lateRun.end(), {"--start", "0", "--stop", "10"});
    const std::string longArg(131000, 'q');
    const std::string cut = std::string(200, 'q') + "... (131000 characters)";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {lateRun, 1, "Cannot read driver file \"" + late + "\": Invalid numeric input\n"},
        {Files(par, drr, "/dev/full"), 1, "Cannot write output file \"/dev/full\": Disk full\n"},
        {Example({"--reset-every", "0"}), 2, "dezarun: Reset interval must be greater than zero.\n"},
        {Example({"--reset-every", "-60"}), 2, "dezarun: Reset interval must be greater than zero.\n"},
        {Example({longArg}), 2, "dezarun: unknown argument '" + cut + "'\n"},
        {Example({"--stop", longArg}), 2, "dezarun: --stop: '" + cut + "' is not a valid floating point value\n"},
        {Example({"--set", longArg}), 2, "dezarun: --set needs SYM=VALUE, got '" + cut + "'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err.substr(0, 80));
        const childprocess::Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        // Usage errors go on with the usage text.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_LT(r.err.size(), 2000u);
    }
    // The late bad line ends a run that started: its lines are kept.
    EXPECT_EQ(testsupport::SplitCrLf(ReadFile(out)).size(), 2u + 3u);
}

// Under a file size limit the run was killed by SIGXFSZ part-way through a
// line. It now ends with the error, and the file with a whole line.
TEST_F(DezarunRegression, RunPastTheFileSizeLimitEndsWithItsError)
{
    const std::vector<std::string> times = {"--start", "0", "--stop", "60000", "--step", "60"};
    const childprocess::Result r = childprocess::Run(DEZARUN_PATH, Example(times), {}, {kSeconds, 0, 100000});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write output file \"" + out + "\": I/O error 27\n");
    const std::string kept = ReadFile(out);
    EXPECT_GT(kept.size(), 90000u);
    EXPECT_TRUE(testsupport::EndsWithWholeLine(kept));
}

}  // namespace
