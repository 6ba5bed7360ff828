// Every writer with a failure at each of its OS calls in turn (creating the
// file, every write, fsync, close, rename), until it gets through. After each
// failure the user has the error, a file that was there is as it was, no
// temporary file is left, and a run keeps the whole lines it wrote.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/fileio.h"
#include "files/textio.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

namespace {

using testsupport::EndsWithWholeLine;
using testsupport::ExpectThrows;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace faultseam = textio::faultseam;

struct Fault {
    int err;
    const char* message;
};
const Fault kFaults[] = {{ENOSPC, "Disk full"}, {EIO, "I/O error 5"}};

size_t OpenDescriptors() { return ListDir("/proc/self/fd").size(); }

// The example run is there for the run tests; the writer tests use their own files.
class WriteFaults : public testsupport::ExampleRunTest {
protected:
    void TearDown() override
    {
        faultseam::Disarm();
        ExampleRunTest::TearDown();
    }

    // Runs `attempt` with OS call n failing, for n = 1, 2, ... until it
    // succeeds, and `afterFault(n)` after each failure. A failure that does
    // not reach the caller counts as a fault too. Returns the number of
    // fault points.
    template <class Attempt, class Check>
    long AtEveryFaultPoint(const Fault& fault, Attempt attempt, Check afterFault)
    {
        for (long n = 1; n < 10000; ++n) {
            SCOPED_TRACE("fault at OS call " + std::to_string(n) + ": " + fault.message);
            std::string error;
            faultseam::Arm(n, fault.err);
            try {
                attempt();
            } catch (const EInOutError& e) {
                error = e.Message();
            }
            faultseam::Disarm();
            if (error.empty()) {
                EXPECT_LT(faultseam::Calls(), n) << "the failure was not reported";
                RecordProperty(std::string("fault_points_") + (fault.err == ENOSPC ? "enospc" : "eio"), int(n - 1));
                return n - 1;
            }
            EXPECT_EQ(error, fault.message);
            afterFault(n);
            if (HasFailure()) return n;
        }
        ADD_FAILURE() << "the writer never got through";
        return 0;
    }
};

TEST_F(WriteFaults, ParameterFileIsReplacedWholeOrNotAtAll)
{
    const std::string path = dir.File("model.par");
    for (const bool existed : {true, false}) {
        for (const Fault& fault : kFaults) {
            SCOPED_TRACE(existed ? "replacing a file" : "new file");
            ::unlink(path.c_str());
            std::string old;
            if (existed) {
                FillTables(1);
                WriteParamFile(path, np, ParamVars, ns, StateVars);
                old = ReadFile(path);
            }
            const std::vector<std::string> names = ListDir(dir.Path());
            FillTables(2);
            const long points = AtEveryFaultPoint(
                fault,
                [&] {
                    ParamsChanged = true;
                    WriteParamFile(path, np, ParamVars, ns, StateVars);
                },
                [&](long) {
                    EXPECT_TRUE(ParamsChanged);
                    EXPECT_EQ(ListDir(dir.Path()), names);
                    if (existed) {
                        EXPECT_EQ(ReadFile(path), old);
                    }
                });
            // Creating the temporary file, write, fsync, close, rename.
            EXPECT_EQ(points, 5);
            EXPECT_FALSE(ParamsChanged);
            FillTables(0);
            ASSERT_TRUE(ReadParamFile(path, np, ParamVars, ns, StateVars));
            EXPECT_EQ(StateVars[ns].value, 2.0 + ns);
        }
    }
}

TEST_F(WriteFaults, DriverFileCreationKeepsTheOldFileUntilComplete)
{
    const std::string path = dir.File("forcing.drr");
    WriteFile(path, "Time\r\nsecond\r\n0 1 2 3 4 5 6\r\n");
    const std::string old = ReadFile(path);
    // Enough lines for several buffers.
    const int lines = 1500;
    for (const Fault& fault : kFaults) {
        const long points = AtEveryFaultPoint(
            fault,
            [&] {
                OpenDriverFile(path, ModelDef.numdrive, DriverVars, true);
                for (int k = 0; k < lines; ++k) WriteDriverLine(k, ModelDef.numdrive, DriverVars);
                CloseDriverFile();
            },
            [&](long) {
                EXPECT_NO_THROW(CloseDriverFile());
                EXPECT_EQ(ReadFile(path), old);
                EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"forcing.drr"});
            });
        EXPECT_GE(points, 8);
        EXPECT_EQ(testsupport::SplitCrLf(ReadFile(path)).size(), size_t(2 + lines));
        WriteFile(path, old);
    }
}

using RunWriteFaults = WriteFaults;

TEST_F(RunWriteFaults, FailedRunClosesBothFilesAndKeepsItsWholeLines)
{
    Run();
    const std::string good = ReadFile(OutputFileName);
    for (const Fault& fault : kFaults) {
        const size_t descriptors = OpenDescriptors();
        size_t kept = 0;
        std::string last;
        const long points = AtEveryFaultPoint(
            fault,
            [&] {
                ::unlink(OutputFileName.c_str());
                OutputReady = false;
                Run();
            },
            [&](long) {
                EXPECT_TRUE(OutputReady);
                EXPECT_EQ(OpenDescriptors(), descriptors);
                last = textio::FileExists(OutputFileName) ? ReadFile(OutputFileName) : "";
                EXPECT_EQ(last, good.substr(0, last.size()));
                EXPECT_TRUE(EndsWithWholeLine(last)) << last.size() << " bytes";
                // A later failure never keeps less.
                EXPECT_GE(last.size(), kept);
                kept = last.size();
            });
        EXPECT_GE(points, 6);
        // Only closing failed: every line had reached the file.
        EXPECT_EQ(last, good);
        EXPECT_EQ(ReadFile(OutputFileName), good);
    }
}

}  // namespace

// The calls whose failure was ignored: the temporary file's mode, cutting a
// cut line back, syncing the folder after the rename. Each now reaches the
// caller, and says what became of the file.
TEST_F(WriteFaults, LateWriterCallsReportTheirFailure)
{
    const std::string path = dir.File("model.par");
    FillTables(1);
    WriteParamFile(path, np, ParamVars, ns, StateVars);
    const std::string old = ReadFile(path);
    FillTables(2);
    const struct {
        faultseam::Call call;
        std::string message;
        bool replaced;
    } cases[] = {
        {faultseam::Call::Chmod, "I/O error 5", false},
        {faultseam::Call::SyncFolder, "I/O error 5 (the file was replaced, but its folder could not be synced to disk)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        WriteFile(path, old);
        ParamsChanged = true;
        faultseam::ArmCall(c.call, 1, EIO);
        ExpectThrows<EInOutError>(c.message, [&] { WriteParamFile(path, np, ParamVars, ns, StateVars); });
        faultseam::Disarm();
        EXPECT_TRUE(ParamsChanged);
        EXPECT_EQ(ReadFile(path) == old, !c.replaced);
        EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"model.par"});
    }
}

TEST_F(RunWriteFaults, CutLineThatCannotBeCutBackIsReported)
{
    Run();
    const std::string good = ReadFile(OutputFileName);
    {
        testsupport::FileSizeLimit full(20000);
        faultseam::ArmCall(faultseam::Call::CutBack, 1, EIO);
        try {
            Run();
            ADD_FAILURE() << "the run wrote past the size limit";
        } catch (const ERunFileError& e) {
            EXPECT_EQ(e.Message(), "I/O error 27 (the file ends in a cut line that could not be removed)");
            EXPECT_EQ(e.Role, ERunFileError::TRole::Output);
        }
        faultseam::Disarm();
    }
    const std::string kept = ReadFile(OutputFileName);
    EXPECT_EQ(kept, good.substr(0, kept.size()));
    EXPECT_FALSE(EndsWithWholeLine(kept));
}

// The read side: an error of read() at each read call of a run in turn, and
// of the seek that takes the driver file back to its top. A failure before
// the output is created leaves the old output; after it, whole lines.
TEST_F(RunWriteFaults, ReadErrorsEndTheRunNamingTheDriverFile)
{
    Run();
    const std::string good = ReadFile(OutputFileName);
    const std::string old = "old output\r\n";
    const struct {
        faultseam::Call call;
        long first, last;
    } cases[] = {{faultseam::Call::Read, 1, 100}, {faultseam::Call::Seek, 1, 1}};
    for (const auto& c : cases) {
        long n = c.first;
        for (; n <= c.last; ++n) {
            SCOPED_TRACE(std::string(c.call == faultseam::Call::Read ? "read " : "seek ") + std::to_string(n));
            WriteFile(OutputFileName, old);
            ASSERT_TRUE(ReadParamFile(testsupport::ExamplesDir() + "/deza.par", np, ParamVars, ns, StateVars));
            faultseam::ArmCall(c.call, n, EIO);
            bool failed = false;
            try {
                RunControl.Run();
            } catch (const ERunFileError& e) {
                failed = true;
                EXPECT_EQ(e.Role, ERunFileError::TRole::Driver);
                EXPECT_EQ(e.NamedMessage(), "Cannot read driver file \"" + DriverFileName + "\": I/O error 5");
            }
            faultseam::Disarm();
            const std::string kept = ReadFile(OutputFileName);
            if (!failed) {
                EXPECT_EQ(kept, good);
                break;
            }
            if (kept != old) {
                EXPECT_EQ(kept, good.substr(0, kept.size()));
                EXPECT_TRUE(EndsWithWholeLine(kept));
            }
        }
        // The check before the run, the run's own opening, the look-up.
        EXPECT_GE(n, c.call == faultseam::Call::Read ? 3 : 1);
    }
}

// Parameter files are read with the same failures: the tables stay as they were.
TEST_F(WriteFaults, ReadErrorLeavesTheTablesAlone)
{
    const std::string path = dir.File("model.par");
    FillTables(1);
    WriteParamFile(path, np, ParamVars, ns, StateVars);
    FillTables(2);
    const statearray states = StateVars;
    faultseam::ArmCall(faultseam::Call::Read, 1, EIO);
    ExpectThrows<EInOutError>("I/O error 5", [&] { ReadParamFile(path, np, ParamVars, ns, StateVars); });
    faultseam::Disarm();
    EXPECT_TRUE(StateVars == states);
}
