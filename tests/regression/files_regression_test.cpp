// One test per fault found after release, each named after what went wrong,
// so that none comes back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/fileio.h"
#include "files/outputtable.h"
#include "files/textio.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

namespace {

using testsupport::EndsWithWholeLine;
using testsupport::ExpectThrows;
using testsupport::ListDir;
using testsupport::ReadFile;

using FileRegression = testsupport::TableTest;

using RunRegression = testsupport::ExampleRunTest;

// A disk that fills up in the middle of a write takes part of it; the file
// must still end with a whole line, and keep every whole line it got.
TEST_F(RunRegression, WriteCutShortByAFullDiskLeavesNoCutLine)
{
    Run();
    const std::string good = ReadFile(OutputFileName);
    const size_t limit = 20000;
    ASSERT_GT(good.size(), limit);
    {
        testsupport::FileSizeLimit full(limit);
        ExpectThrows<EInOutError>("I/O error 27", [&] { Run(); });
    }
    const std::string kept = ReadFile(OutputFileName);
    EXPECT_EQ(kept, good.substr(0, kept.size()));
    EXPECT_TRUE(EndsWithWholeLine(kept));
    const size_t lineLength = testsupport::SplitCrLf(good)[2].size() + 2;
    EXPECT_GT(kept.size() + lineLength, limit);
}

// Saving to a device (a full disk, /dev/null) writes into it; replacing it
// through a temporary file would put a plain file in place of the device.
TEST_F(FileRegression, SavingToADeviceWritesIntoIt)
{
    const std::string full = dir.File("full"), null = dir.File("null");
    if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
        ::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device nodes here";
    auto isDevice = [](const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    };
    const std::vector<std::string> names = ListDir(dir.Path());

    ExpectThrows<EInOutError>("Disk full", [&] { WriteParamFile(full, np, ParamVars, ns, StateVars); });
    ExpectThrows<EInOutError>("Disk full", [&] {
        OpenDriverFile(full, ModelDef.numdrive, DriverVars, true);
        WriteDriverLine(0, ModelDef.numdrive, DriverVars);
        CloseDriverFile();
    });
    WriteParamFile(null, np, ParamVars, ns, StateVars);
    EXPECT_TRUE(isDevice(full));
    EXPECT_TRUE(isDevice(null));
    EXPECT_EQ(ListDir(dir.Path()), names);
}

// A run killed while writing leaves a cut last line; the reader took it for
// a record, its missing numbers zero. Cut all along the last line: a record
// only once every number is there whole (with the blank the writer
// puts after each), and the cut is reported.
TEST_F(FileRegression, CutLastLineIsNoRecord)
{
    const std::vector<double> times = {60, 120, 180};
    const std::string path = dir.File("cut.out");
    testsupport::WriteOutputFile(path, times, [](int r, int c) { return 1000.0 * r + c + 0.125; });
    const std::string whole = ReadFile(path);
    TOutputTable full;
    full.SetColumnsFromModel();
    ASSERT_TRUE(LoadOutputTable(full, path, -1e308));
    ASSERT_EQ(full.Rows(), 3);
    const size_t lastStart = whole.rfind("\r\n", whole.size() - 3) + 2;
    const size_t lastLength = whole.size() - lastStart;  // CR LF included
    // Every byte of the first and the last two fields, some between.
    std::vector<size_t> cuts;
    for (size_t k = 0; k <= lastLength; ++k)
        if (k < 60 || k + 60 > lastLength || k % 97 == 0) cuts.push_back(k);
    for (const size_t k : cuts) {
        SCOPED_TRACE(std::to_string(k) + " bytes of the last line");
        testsupport::WriteFile(path, whole.substr(0, lastStart + k));
        TOutputTable table;
        table.SetColumnsFromModel();
        ASSERT_TRUE(LoadOutputTable(table, path, -1e308));
        // The blank after the last number is there from lastLength - 2 on.
        const bool record = k >= lastLength - 2;
        ASSERT_EQ(table.Rows(), record ? 3 : 2);
        EXPECT_EQ(table.LastLineIncomplete(), k > 0 && !record);
        for (int r = 0; r < table.Rows(); ++r)
            for (int c = 0; c < table.Columns(); ++c) ASSERT_EQ(table.Value(r, c), full.Value(r, c));
    }
}

// Kills during saves left ".NAME.tmpXXXXXX" files that nothing removed. The
// next save of the same target removes those whose writer is gone; it leaves
// one a live writer holds (locked), one newer than this process, and those
// of other targets or other names.
TEST_F(FileRegression, StaleTemporariesOfAKilledSaveAreRemovedByTheNextSave)
{
    const std::string target = dir.File("deza.par");
    auto make = [&](const std::string& name, long ageSeconds) {
        const std::string path = dir.File(name);
        testsupport::WriteFile(path, "partial");
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= ageSeconds;
        times[1] = times[0];
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    };
    make(".deza.par.tmpAb12Cd", 3600);  // left by a killed save
    make(".deza.par.tmpZZZZZZ", 60);
    const int live = ::open(make(".deza.par.tmpLive01", 3600).c_str(), O_RDONLY);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    make(".deza.par.tmpNewer1", -3600);
    make(".other.par.tmpAb12Cd", 3600);
    make(".deza.par.tmpAb12Cde", 3600);
    make("deza.par.tmpAb12Cd", 3600);

    WriteParamFile(target, np, ParamVars, ns, StateVars);
    ::close(live);
    std::vector<std::string> names = ListDir(dir.Path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".deza.par.tmpAb12Cde", ".deza.par.tmpLive01", ".deza.par.tmpNewer1",
                                               ".other.par.tmpAb12Cd", "deza.par", "deza.par.tmpAb12Cd"}));
}

// A run of 1e15 steps wrote until the disk was full; one of more than 2^53
// steps, or of steps too small to move the time, never ended. The estimate
// is the file's exact size; devices are not checked.
TEST_F(RunRegression, OutputSizeIsEstimatedBeforeTheRun)
{
    Run();
    EXPECT_EQ(EstimatedOutputBytes(), double(ReadFile(OutputFileName).size()));
    OutputStep = 120;
    EXPECT_EQ(EstimatedOutputBytes(), double(testsupport::SplitCrLf(ReadFile(OutputFileName)).size() / 2 + 1) *
                                          double(fileio::OutputLineCapacity(ns, ModelDef.numprocess)));

    StopTime = 1e15;
    TimeStep = OutputStep = 1;
    EXPECT_THROW(CheckOutputFits(OutputFileName), EOutputWouldNotFit);
    EXPECT_THROW(CheckOutputFits(dir.File("new.out")), EOutputWouldNotFit);
    EXPECT_NO_THROW(CheckOutputFits("/dev/null"));
    const std::string old = ReadFile(OutputFileName);
    EXPECT_THROW(RunControl.Run(), EOutputWouldNotFit);
    EXPECT_EQ(ReadFile(OutputFileName), old);

    const struct {
        double start, stop, step;
        bool refused;
    } times[] = {
        {0, 9007199254740992.0, 2, false},
        {-9007199254740992.0, 9007199254740992.0, 1.5, true},  // 1.2e16 steps
        {0, 9007199254740992.0, 1, true},  // 2^53 + 1 is 2^53
        {0, 1e300, 1e-9, true},
        {1e16, 1e16 + 100, 1, true},  // 1e16 + 1 is 1e16
        {1e16, 1e16 + 100, 2, false},
    };
    for (const auto& t : times) {
        SCOPED_TRACE(t.stop);
        StartTime = t.start;
        StopTime = t.stop;
        TimeStep = t.step;
        if (t.refused)
            EXPECT_THROW(CheckRunTimes(), ERunTooManySteps);
        else
            EXPECT_NO_THROW(CheckRunTimes());
    }
}

}  // namespace
