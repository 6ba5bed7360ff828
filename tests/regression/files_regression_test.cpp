// One test per fault found after release, each named after what went wrong,
// so that none comes back.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "files/fileio.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

namespace {

using testsupport::ExpectThrows;

using testsupport::EndsWithWholeLine;
using testsupport::ListDir;
using testsupport::ReadFile;

class FileRegression : public testsupport::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        ns = ModelDef.numstate;
        np = ModelDef.numparam;
    }
    testsupport::TempDir dir;
    int ns = 0, np = 0;
};

class RunRegression : public FileRegression {
protected:
    void SetUp() override
    {
        FileRegression::SetUp();
        RunControl.BatchMode = true;
        DriverFileName = testsupport::ExamplesDir() + "/deza.drr";
        OutputFileName = dir.File("run.out");
    }
    // A run of 100 lines, several buffers long, from the example's values.
    void Run()
    {
        ASSERT_TRUE(ReadParamFile(testsupport::ExamplesDir() + "/deza.par", np, ParamVars, ns, StateVars));
        StartTime = 0;
        StopTime = 6000;
        TimeStep = OutputStep = 60;
        RunControl.Run();
    }
};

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
        ExpectThrows<EInOutError>("I/O error 27", [&] {
            Run();
        });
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

    ExpectThrows<EInOutError>("Disk full", [&] {
        WriteParamFile(full, np, ParamVars, ns, StateVars);
    });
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

}  // namespace
