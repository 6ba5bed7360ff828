// The CSV reader of the file layer, which every command reading CSV (plans,
// observations, analysis files for charts) goes through: a pipe or a device
// given as a CSV file blocked or filled memory, and a huge header or cell was
// held whole before anything looked at it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "ensemble/settings.h"
#include "files/csv.h"
#include "support/testsupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

std::string Refusal(const std::function<void()>& f)
{
    try {
        f();
    } catch (const csv::CsvError& e) {
        return e.what();
    }
    return "(accepted)";
}

long PeakRssKb()
{
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(CsvRegression, PipesAndDevicesAreRefusedAtOnce)
{
    TempDir dir;
    const std::string fifo = dir.File("plan.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.Path()}) {
        EXPECT_EQ(Refusal([&] { csv::ReadWholeFile(path, "in.csv"); }),
                  "in.csv: cannot read the file (Not a regular file)");
        EXPECT_EQ(Refusal([&] { csv::LineReader lines(path, "in.csv"); }),
                  "in.csv: cannot read the file (Not a regular file)");
    }
}

// The factor space of `plan` was read whole through a stream that waited on
// a pipe and filled memory from /dev/zero; an input's hash waited on a pipe.
TEST(CsvRegression, AFactorSpaceOrAHashedInputThatIsNoRegularFileIsRefusedAtOnce)
{
    TempDir dir;
    const std::string fifo = dir.File("space.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        const childprocess::Result r = childprocess::Run(
            DEZARUN_PATH,
            {"plan", "lhs", "--space", path, "--params", testsupport::ExampleFile("deza.par"), "-o", dir.File("p.csv")},
            {}, {10, 0});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Not a regular file"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("p.csv")));
        try {
            ensemble::FileSha256(path);
            ADD_FAILURE() << path << " hashed";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("Not a regular file"), std::string::npos) << e.what();
        }
    }
}

TEST(CsvRegression, AHugeLineOrCellIsRefusedWithoutHoldingItOrEchoingIt)
{
    TempDir dir;
    const long before = PeakRssKb();
    {
        // One cell of 64 MB on line 3, written a piece at a time.
        std::ofstream out(dir.File("huge.csv"), std::ios::binary);
        out << "a,b\n1,2\n";
        const std::string piece(size_t(1) << 20, 'x');
        for (int i = 0; i < 64; ++i) out << piece;
    }
    const long written = PeakRssKb();
    const std::string message = "big.csv: line 3: longer than 1048576 bytes; not a file of this kind";
    EXPECT_EQ(Refusal([&] { csv::ReadWholeFile(dir.File("huge.csv"), "big.csv"); }), message);
    EXPECT_EQ(Refusal([&] {
                  csv::LineReader lines(dir.File("huge.csv"), "big.csv");
                  std::string line;
                  while (lines.Next(line)) {}
              }),
              message);
    // Reading took at most a few times the bound, not the file.
    EXPECT_LT(PeakRssKb() - std::max(before, written), 16 * 1024);

    // A quoted cell over the bound in text already held, and the cells up to
    // it.
    std::string quoted = "a,b\n1,\"";
    for (int i = 0; i < 300; ++i) quoted += std::string(4000, 'y') + "\n";
    quoted += "\"\n";
    csv::CsvReader reader(quoted);
    std::vector<std::string> cells;
    int line = 0;
    ASSERT_TRUE(reader.Next(cells, line));
    EXPECT_EQ(Refusal([&] { reader.Next(cells, line); }), "line 2, column 2: a cell longer than 1048576 bytes");
}

TEST(CsvRegression, TheLineReaderGivesEveryLineOfAFileWhateverItsEnds)
{
    TempDir dir;
    std::string text = "h1,h2\r\n1,2\n\n";
    const std::string longest(csv::MaxLine, 'z');
    text += longest + "\r\nlast";
    WriteFile(dir.File("f.csv"), text);
    csv::LineReader lines(dir.File("f.csv"), "f.csv");
    std::vector<std::string> got;
    std::string line;
    while (lines.Next(line)) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"h1,h2", "1,2", "", longest, "last"}));
    EXPECT_EQ(lines.Line(), 5);
    EXPECT_EQ(csv::ReadWholeFile(dir.File("f.csv"), "f.csv"), text);
}

}  // namespace
