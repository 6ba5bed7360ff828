// dezarun with each OS call of its file writing failing in turn (the output
// file during the run, then --save-params), and on a real full disk. An old
// output stays in place before each run: one that fails before its output
// is created must leave it as it was.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "files/textio.h"
#include "support/testsupport.h"

namespace {

using testsupport::EndsWithWholeLine;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::SplitCrLf;
using testsupport::WriteFile;

class DezarunFaults : public ::testing::Test {
protected:
    std::vector<std::string> Args(const std::string& output, const std::string& savedParams)
    {
        return {"--params",      examples + "/deza.par",
                "--drivers",     examples + "/deza.drr",
                "--output",      output,
                "--start",       "0",
                "--stop",        "6000",
                "--step",        "60",
                "--set",         "a=0.5",
                "--save-params", savedParams,
                "--no-progress"};
    }
    testsupport::TempDir dir, scratch;
    const std::string examples = testsupport::ExamplesDir();
    const std::string out = dir.File("run.out"), saved = dir.File("saved.par");
};

TEST_F(DezarunFaults, EveryFaultReachesTheUserAndCostsNoFile)
{
    const childprocess::Result good = childprocess::Run(DEZARUN_FAULTABLE_PATH, Args(out, saved));
    ASSERT_EQ(good.status, 0) << good.err;
    const std::string goodOut = ReadFile(out), goodSaved = ReadFile(saved);
    const std::string old = ReadFile(examples + "/deza.par");
    ASSERT_NE(old, goodSaved);

    const struct {
        int err;
        const char* message;
    } faults[] = {{ENOSPC, "Disk full"}, {EIO, "I/O error 5"}};
    const std::string report = scratch.File("calls");
    const std::string oldOut = "an old output\r\n";
    const std::string outError = "Cannot write output file \"" + out + "\": ";
    for (const auto& fault : faults) {
        long n = 1;
        for (;; ++n) {
            SCOPED_TRACE("fault at OS call " + std::to_string(n) + ": " + fault.message);
            ASSERT_LT(n, 100);
            WriteFile(out, oldOut);
            WriteFile(saved, old);
            const childprocess::Result r = childprocess::Run(
                DEZARUN_FAULTABLE_PATH, Args(out, saved),
                {"DEZA_FAULT=" + std::to_string(n) + " " + std::to_string(fault.err), "DEZA_FAULT_REPORT=" + report});
            if (r.status == 0) {
                EXPECT_LT(std::stol(ReadFile(report)), n) << "the failure was not reported";
                EXPECT_EQ(ReadFile(out), goodOut);
                EXPECT_EQ(ReadFile(saved), goodSaved);
                break;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // The run failed and the parameters were saved after it, or
            // saving them failed and the old file stayed.
            const std::string saveError = "Cannot write parameter file \"" + saved + "\": " + fault.message + "\n";
            if (r.err == saveError) {
                EXPECT_EQ(ReadFile(saved), old);
                EXPECT_EQ(ReadFile(out), goodOut);
            } else {
                EXPECT_EQ(r.err, outError + fault.message + "\n");
                // Saved whole, with the states where the run stopped.
                const std::vector<std::string> lines = SplitCrLf(ReadFile(saved)), goodLines = SplitCrLf(goodSaved);
                EXPECT_TRUE(EndsWithWholeLine(ReadFile(saved)));
                ASSERT_EQ(lines.size(), goodLines.size());
                EXPECT_EQ(lines.back(), goodLines.back());
                // Not opened: the old output as it was; opened: whole lines
                // of the new run.
                const std::string kept = ReadFile(out);
                if (kept != oldOut) {
                    EXPECT_EQ(kept, goodOut.substr(0, kept.size()));
                    EXPECT_TRUE(EndsWithWholeLine(kept));
                }
                if (n == 1) {
                    EXPECT_EQ(kept, oldOut);
                }
            }
            std::vector<std::string> names = ListDir(dir.Path());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"run.out", "saved.par"}));
        }
        // The output file: create, writes, close; the parameter file:
        // temporary file, write, fsync, close, rename.
        EXPECT_GE(n - 1, 2 + 5 + 5);
        RecordProperty(std::string("fault_points_") + (fault.err == ENOSPC ? "enospc" : "eio"), int(n - 1));
    }
}

TEST_F(DezarunFaults, RealFullDisk)
{
    WriteFile(saved, ReadFile(examples + "/deza.par"));
    childprocess::Result r = childprocess::Run(DEZARUN_PATH, Args("/dev/full", saved));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write output file \"/dev/full\": Disk full\n");
    EXPECT_EQ(r.out, "");

    // Saving the parameters onto a full disk device; a node of our own, so
    // that a fault could not replace the system's.
    const std::string full = dir.File("full");
    if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "no device nodes here";
    r = childprocess::Run(DEZARUN_PATH, Args(out, full));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write parameter file \"" + full + "\": Disk full\n");
    struct stat st;
    ASSERT_EQ(::lstat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(testsupport::SplitCrLf(ReadFile(out)).size(), 2u + 100u);
}

// The calls outside the count above, failed one at a time through the whole
// program: what the user reads, and what became of each file.
TEST_F(DezarunFaults, ReadsAndLateWriterCallsFailWithANamedMessage)
{
    const std::string old = ReadFile(examples + "/deza.par");
    const childprocess::Result good = childprocess::Run(DEZARUN_FAULTABLE_PATH, Args(out, saved));
    ASSERT_EQ(good.status, 0) << good.err;
    const std::string goodOut = ReadFile(out), goodSaved = ReadFile(saved);
    const std::string oldOut = "an old output\r\n";
    const std::string drr = examples + "/deza.drr";
    const struct {
        const char* plan;
        std::string err;
        bool outputKept;  // the old output survives
        bool savedReplaced;  // the parameter file is the new one
    } cases[] = {
        // The parameter file's first read: nothing is touched.
        {"read 1 5", "Cannot read parameter file \"" + examples + "/deza.par\": I/O error 5\n", true, false},
        // The driver file's check before the run.
        {"read 3 5", "Cannot read driver file \"" + drr + "\": I/O error 5\n", true, true},
        // The rewind at the run's start, after the output was opened.
        {"seek 1 5", "Cannot read driver file \"" + drr + "\": I/O error 5\n", false, true},
        {"chmod 1 5", "Cannot write parameter file \"" + saved + "\": I/O error 5\n", false, false},
        {"syncfolder 1 5",
         "Cannot write parameter file \"" + saved +
             "\": I/O error 5 (the file was replaced, but its folder could not be synced to disk)\n",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        WriteFile(out, oldOut);
        WriteFile(saved, old);
        const childprocess::Result r =
            childprocess::Run(DEZARUN_FAULTABLE_PATH, Args(out, saved), {std::string("DEZA_FAULT_CALL=") + c.plan});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        const std::string kept = ReadFile(out);
        if (c.outputKept) {
            EXPECT_TRUE(kept == oldOut);
        } else {
            EXPECT_TRUE(kept == goodOut.substr(0, kept.size()));
            EXPECT_TRUE(EndsWithWholeLine(kept));
        }
        // A run that failed still saves its tables (as ever).
        EXPECT_EQ(ReadFile(saved) != old, c.savedReplaced);
        EXPECT_EQ(ListDir(dir.Path()).size(), 2u) << "a temporary file was left behind";
    }
}

}  // namespace
