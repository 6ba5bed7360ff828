// dezarun on inputs a scientist's archive may hold: huge lines, odd file
// names, parameters that make the run fail.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "support/testsupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::SplitCrLf;
using testsupport::WriteFile;

class DezarunHostile : public ::testing::Test {
protected:
    childprocess::Result Run(const std::string& parFile, const std::string& drrFile, const std::string& outFile,
                             std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--params", parFile, "--drivers",    drrFile,
                                         "--output", outFile, "--no-progress"};
        args.insert(args.end(), more.begin(), more.end());
        return childprocess::Run(DEZARUN_PATH, args);
    }
    testsupport::TempDir dir;
    const std::string par = testsupport::ExamplesDir() + "/deza.par";
    const std::string drr = testsupport::ExamplesDir() + "/deza.drr";
    const std::string out = dir.File("run.out");
};

// `head`, then `fill` repeated up to 100 MB, then `tail`; no line end after.
void WriteHugeFile(const std::string& path, const std::string& head, const std::string& fill, const std::string& tail)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block;
    while (block.size() < (1u << 20)) block += fill;
    std::fwrite(head.data(), 1, head.size(), f);
    for (int k = 0; k < 100; ++k) std::fwrite(block.data(), 1, block.size(), f);
    std::fwrite(tail.data(), 1, tail.size(), f);
    ASSERT_EQ(std::fclose(f), 0);
}

// Memory follows the line being read, not the file: a driver file of one
// 100 MB line costs no more than a small one.
TEST_F(DezarunHostile, HundredMegabyteLineKeepsMemoryFlat)
{
    const std::string titles = "Time L DOCout Nin BCout BNout PCout\r\nsecond x x x x x x\r\n";
    const std::string first = "0 1.5E-3 15 20 5 1 0.6";
    const std::string small = dir.File("small.drr"), huge = dir.File("huge.drr");
    WriteFile(small, titles + first);
    const std::vector<std::string> times = {"--start", "0", "--stop", "600", "--step", "60"};
    const childprocess::Result base = Run(par, small, out, times);
    ASSERT_EQ(base.status, 0) << base.err;
    const std::string expected = ReadFile(out);

    const struct {
        const char* what;
        std::string head, fill;
        int status;
        const char* err;
    } cases[] = {
        // The first data line goes on with 100 MB of further numbers.
        {"long_data_line", titles + first, " 7", 0, ""},
        // The title line is never read, only skipped.
        {"long_title_line", "", "Time ", 0, ""},
        // One token of 100 MB is refused at its 65th character.
        {"long_token", titles, "9", 1, "Invalid numeric input\n"},  // after the driver file's name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteHugeFile(huge, c.head, c.fill, c.head.empty() ? "\r\nsecond\r\n" + first : "");
        const childprocess::Result r = Run(par, huge, out, times);
        ::unlink(huge.c_str());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, *c.err ? "Cannot read driver file \"" + huge + "\": " + c.err : "");
        if (c.status == 0) {
            EXPECT_EQ(ReadFile(out), expected);
        }
        EXPECT_LT(r.maxRssKb - base.maxRssKb, 16 * 1024)
            << "peak " << r.maxRssKb << " kB, small file " << base.maxRssKb;
        RecordProperty(std::string("peak_rss_kb_") + c.what, int(r.maxRssKb));
    }
    RecordProperty("peak_rss_kb_small", int(base.maxRssKb));
}

// Blanks and non-ASCII characters in folder and file names.
TEST_F(DezarunHostile, FileNamesWithBlanksAndNonAsciiCharacters)
{
    const std::string folder = dir.File("données de sol 2024");
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    const std::string p = folder + "/paramètres Å.par", d = folder + "/forçage  été.drr",
                      o = folder + "/sortie ü ñ.out", saved = folder + "/copie — 1.par";
    WriteFile(p, ReadFile(par));
    WriteFile(d, ReadFile(drr));
    const std::vector<std::string> times = {"--start", "0", "--stop", "600", "--step", "60"};
    std::vector<std::string> args = times;
    args.insert(args.end(), {"--save-params", saved});
    childprocess::Result r = Run(p, d, o, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = ReadFile(o);
    EXPECT_EQ(SplitCrLf(first).size(), 2u + 10u);
    // The saved file reads back; a run from it continues from the first
    // run's end, so its output differs.
    r = Run(saved, d, o, times);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitCrLf(ReadFile(o)).size(), 2u + 10u);
    EXPECT_NE(ReadFile(o), first);
    EXPECT_EQ(testsupport::ListDir(folder).size(), 4u);
}

// Runs that cannot go on end with the error's message; nothing hangs, and
// the output keeps its header and whole lines.
TEST_F(DezarunHostile, RunsThatFailEndWithTheirMessage)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--set", "a=1e308"}, "Floating point overflow\n"},
        {{"--set", "dep=1e4", "--start", "0", "--stop", "600", "--step", "60"}, "Floating point overflow\n"},
        {{"--set", "b=1000", "--start", "0", "--stop", "60", "--step", "60"},
         "Too many steps in routine ODEIntegrator\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const childprocess::Result r = Run(par, drr, out, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        const std::string text = ReadFile(out);
        EXPECT_GE(SplitCrLf(text).size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    }
}

// Each hostile file in each place a file goes, under the caps a probe sets
// (10 s, 1 GB of address space): a pipe, /dev/zero, a 100 MB line without
// a line end, 1 GB of NULs. Nothing hangs, memory stays flat, the inputs
// keep their content, and an old output survives every run that cannot start.
TEST_F(DezarunHostile, HostileFileInEachPlace)
{
    const std::string fifo = dir.File("fifo"), line = dir.File("line"), sparse = dir.File("sparse");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteHugeFile(line, "", "x", "");
    WriteFile(sparse, "");
    ASSERT_EQ(::truncate(sparse.c_str(), 1l << 30), 0);
    const std::string p = dir.File("deza.par"), d = dir.File("deza.drr"), saved = dir.File("saved.par");
    WriteFile(p, ReadFile(par));
    WriteFile(d, ReadFile(drr));
    const std::string oldOut = "old output\r\n";
    WriteFile(out, oldOut);
    const childprocess::Result base = childprocess::Run(
        DEZARUN_PATH, {"--params", p, "--drivers", d, "--output", dir.File("base.out"), "--no-progress"});
    ASSERT_EQ(base.status, 0) << base.err;

    enum Place { Params, Drivers, Output, Save };
    const struct {
        Place place;
        std::string file;
        int status;
    } cases[] = {
        {Params, fifo, 1},  {Params, "/dev/zero", 1},  {Params, line, 1},  {Params, sparse, 1},
        {Drivers, fifo, 1}, {Drivers, "/dev/zero", 1}, {Drivers, line, 1}, {Drivers, sparse, 1},
        {Output, fifo, 1},  {Output, "/dev/zero", 0},  {Save, fifo, 1},    {Save, "/dev/zero", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.place)) + " " + c.file);
        std::vector<std::string> args = {
            "--params", c.place == Params ? c.file : p,   "--drivers",    c.place == Drivers ? c.file : d,
            "--output", c.place == Output ? c.file : out, "--no-progress"};
        if (c.place == Save) args.insert(args.end(), {"--save-params", c.file});
        const childprocess::Result r = childprocess::Run(DEZARUN_PATH, args, {}, {10, 1ul << 30});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_LT(r.maxRssKb - base.maxRssKb, 16 * 1024) << "peak " << r.maxRssKb << " kB";
        EXPECT_EQ(ReadFile(p), ReadFile(par));
        EXPECT_EQ(ReadFile(d), ReadFile(drr));
        if (r.status != 0 && c.place != Output) {
            EXPECT_EQ(ReadFile(out), oldOut);
        }
        WriteFile(out, oldOut);
    }
}

}  // namespace
