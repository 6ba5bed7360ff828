/*
 * Tests the parameter file. WriteParamFile writes a header line with a 25-column model name and a
 * 25-column version, then one 74-column line per state variable and per parameter, each ending in
 * CR LF. ReadParamFile reads the file only if its header matches the model. From each line it
 * takes the first token after column 25, and nothing reaches the tables unless every token parses.
 * Reading clears ParamsChanged whether or not it succeeds; writing clears it only when the write
 * succeeds. Replacing a file goes through a new file and keeps the old one's mode and links.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "files/fileio.h"
#include "files/numforms.h"
#include "support/testsupport.h"

namespace {

using testsupport::Blanks;
using testsupport::ExpectThrows;
using testsupport::FileSizeLimit;
using testsupport::Pad;
using testsupport::ReadFile;
using testsupport::Rounded;
using testsupport::SplitCrLf;
using testsupport::WriteFile;

// This is the only message a rejected header shows.
const std::string kIncompatible = "The parameter file selected is not compatible with this model. No parameters read.";

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains `from` is never
    // scanned again.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// TableTest supplies FillTables and ExpectTablesHold; `path` names a file inside the test's
// temporary folder.
class ParamFileTest : public testsupport::TableTest {
protected:
    void SetUp() override
    {
        TableTest::SetUp();
        path = dir.File("model.par");
    }

    // Both helpers pass the model's counts np and ns together with the global tables.
    void Write() { WriteParamFile(path, np, ParamVars, ns, StateVars); }
    bool Read() { return ReadParamFile(path, np, ParamVars, ns, StateVars); }

    std::string Header(const std::string& name = "Deza Dizoz", const std::string& version = "1.0.2")
    {
        // The default name and version give the same 51-character header that the writer produces.
        return Pad(name, 25) + " " + Pad(version, 25);
    }

    // The file as written from values FillTables(base) gives, without its header line.
    std::string Body(double base)
    {
        FillTables(base);
        Write();
        const std::string all = ReadFile(path);
        // Drops everything up to and including the first CR LF, which is the header line.
        return all.substr(all.find("\r\n") + 2);
    }

    std::string path;
};

TEST_F(ParamFileTest, WrittenFileHasFixedColumnsAndCrLfLines)
{
    StateVars[1].value = 1.5;
    ParamVars[1].value = -0.0025;
    // The name and units are longer than 25 characters, to check that the writer cuts them rather
    // than widening the line.
    ParamVars[2].name = "A parameter name longer than 25";
    ParamVars[2].units = "units that are far too long";
    ParamVars[2].value = 0;
    ParamsChanged = true;
    Write();
    // A successful write clears the unsaved-changes flag.
    EXPECT_FALSE(ParamsChanged);

    const std::string text = ReadFile(path);
    const std::vector<std::string> lines = SplitCrLf(text);
    ASSERT_EQ(lines.size(), size_t(1 + ns + np));
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // The header is 51 characters plus CR LF, giving 53 bytes. Every other line is 74 characters
    // plus CR LF, giving 76 bytes.
    EXPECT_EQ(text.size(), 53u + 76u * size_t(ns + np));
    // Once every CR LF pair is removed, no lone CR or LF may remain anywhere in the file.
    EXPECT_EQ(ReplaceAll(text, "\r\n", "").find_first_of("\r\n"), std::string::npos);

    EXPECT_EQ(lines[0], "Deza Dizoz" + Blanks(15) + " " + "1.0.2" + Blanks(20));
    // 1.5 becomes a 23-column value: a blank sign, 15 significant digits and a four-digit
    // exponent. It is followed by one space and units padded to 25 columns, for 25 + 23 + 1 + 25 =
    // 74.
    EXPECT_EQ(lines[1], "Dissolved Org Carbon @0" + Blanks(2) + " 1.50000000000000E+0000" + " " + "ug" + Blanks(23));
    EXPECT_EQ(lines[ns + 1],
              Pad(ParamVars[1].name, 25) + "-2.50000000000000E-0003" + " " + Pad(ParamVars[1].units, 25));
    // The overlong name and units keep only their first 25 characters.
    EXPECT_EQ(lines[ns + 2],
              "A parameter name longer t"
              " 0.00000000000000E+0000"
              " "
              "units that are far too lo");
    for (size_t k = 1; k < lines.size(); ++k) EXPECT_EQ(lines[k].size(), 74u) << "line " << k + 1;
    for (int i = 1; i <= ns; ++i) EXPECT_EQ(lines[size_t(i)].substr(0, 25), Pad(StateVars[i].name, 25));
}

TEST_F(ParamFileTest, RoundTripRestoresValuesTo15Digits)
{
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mant(-10, 10);
    std::uniform_int_distribution<int> exp10(-200, 200);
    statearray wantStates = StateVars;
    paramarray wantParams = ParamVars;
    for (int i = 1; i <= ns; ++i) {
        StateVars[i].value = mant(rng) * std::pow(10.0, exp10(rng));
        // The file holds 15 significant digits, so the expected value is the original rounded to
        // 15 digits.
        wantStates[i].value = Rounded(StateVars[i].value, 15);
    }
    for (int j = 1; j <= np; ++j) {
        ParamVars[j].value = mant(rng) * std::pow(10.0, exp10(rng));
        wantParams[j].value = Rounded(ParamVars[j].value, 15);
    }
    // The last parameter is zero, so the zero case is part of the round trip.
    ParamVars[np].value = wantParams[np].value = 0;
    Write();

    // The values are zeroed first, so every value checked afterwards must have come from the file.
    FillTables(0);
    ParamsChanged = true;
    EXPECT_TRUE(Read());
    EXPECT_FALSE(ParamsChanged);
    for (int i = 1; i <= ns; ++i) EXPECT_EQ(StateVars[i].value, wantStates[i].value) << "state " << i;
    for (int j = 1; j <= np; ++j) EXPECT_EQ(ParamVars[j].value, wantParams[j].value) << "parameter " << j;
    // Names, units and symbols are the program's own, never the file's.
    EXPECT_TRUE(StateVars == wantStates);
    EXPECT_TRUE(ParamVars == wantParams);
}

TEST_F(ParamFileTest, HeaderDecidesWhetherTheFileIsRead)
{
    const std::string body = Body(100);
    // Each case pairs a header with whether the reader must accept it. The name is compared
    // ignoring case and blanks. The version must match the file's version token exactly, and extra
    // words after that token do not matter.
    const struct {
        std::string header;
        bool accepted;
    } cases[] = {
        {Header(), true},
        {Header("DEZA DIZOZ"), true},
        {Header("deza dizoz"), true},
        {Header("DezaDizoz"), true},
        {Header(" Deza  Dizoz"), true},
        {Header("Deza Dizoz", "1.0.2 with a note"), true},
        {Pad("Deza Dizoz", 26) + "1.0.2", true},
        {Header("Deza Dizoz", "1.0.20"), false},
        {Header("Deza Dizoz", "1.0.3"), false},
        {Header("Deza Dizoz", "1.0"), false},
        {"Deza Dizoz 1.0.2", false},  // version inside the name columns
        {Pad("Deza Dizoz", 25) + "x1.0.2", false},  // column 26 belongs to the name
        {Pad("Deza Dizoz", 27) + "1.0.2", false},  // version read is empty
        {"Deza Dizoz", false},
        {Header("Deza Dizox"), false},
        {Header("Other model"), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("header \"" + c.header + "\"");
        // Every case uses the same body behind a different header.
        WriteFile(path, c.header + "\r\n" + body);
        FillTables(0);
        ParamsChanged = true;
        testsupport::CoreMessages messages;
        EXPECT_EQ(Read(), c.accepted);
        // The flag is cleared whether or not the header was accepted.
        EXPECT_FALSE(ParamsChanged);
        if (c.accepted) {
            EXPECT_TRUE(messages.Shown().empty());
            // An accepted file loads the body's values and shows no message. A rejected one shows
            // kIncompatible and leaves the zeros in place.
            ExpectTablesHold(100);
        } else {
            EXPECT_EQ(messages.Shown(), std::vector<std::string>{kIncompatible});
            ExpectTablesHold(0);
        }
    }
}

// A model whose version is "Unknown" takes a file without a header line as its
// own, reading values from line 1.
TEST_F(ParamFileTest, UnknownVersionReadsHeaderlessFile)
{
    const std::string body = Body(100);
    ModelDef.versionnumber = "Unknown";
    WriteFile(path, body);
    FillTables(0);
    EXPECT_TRUE(Read());
    ExpectTablesHold(100);
}

TEST_F(ParamFileTest, MissingLinesReadAsZero)
{
    const std::string header = Header() + "\r\n";
    // Three state lines follow the header. The three variants are: the file ending there, a 0x1A
    // character followed by a fourth line that must be ignored, and a last line with no CR LF that
    // still counts.
    const std::string threeLines = Pad("a", 25) + " 1 \r\n" + Pad("b", 25) + " 2 \r\n" + Pad("c", 25) + " 3 \r\n";
    for (const std::string& text : {header + threeLines, header + threeLines + "\x1A" + Pad("d", 25) + " 4\r\n",
                                    header + threeLines.substr(0, threeLines.size() - 2)}) {
        WriteFile(path, text);
        FillTables(100);
        EXPECT_TRUE(Read());
        // Only states 1 to 3 get values; every state and parameter without a line reads as zero.
        for (int i = 1; i <= ns; ++i) EXPECT_EQ(StateVars[i].value, i <= 3 ? i : 0) << "state " << i;
        for (int j = 1; j <= np; ++j) EXPECT_EQ(ParamVars[j].value, 0) << "parameter " << j;
    }
}

TEST_F(ParamFileTest, ValueIsFirstTokenAfterColumn25)
{
    std::string text = Header() + "\r\n";
    // Blanks or tabs may separate the value from column 25, and anything after the value is
    // ignored.
    text += Pad("Placed further right", 25) + "       0.5    ug    and any remark 9\r\n";
    text += Pad("Shorter notation", 25) + "-1e3\r\n";
    text += Pad("Separated by a tab", 25) + "\t7.25\tug\r\n";
    text += Pad("Starts in column 24", 23) + "12.5 ug\r\n";  // "12" falls in the name field
    text += std::string(24, 'x') + "34\r\n";
    WriteFile(path, text);
    FillTables(100);
    EXPECT_TRUE(Read());
    EXPECT_EQ(StateVars[1].value, 0.5);
    EXPECT_EQ(StateVars[2].value, -1000);
    EXPECT_EQ(StateVars[3].value, 7.25);
    EXPECT_EQ(StateVars[4].value, 0.5);
    EXPECT_EQ(StateVars[5].value, 4);
    EXPECT_EQ(StateVars[6].value, 0);
}

TEST_F(ParamFileTest, LoneCrAndLoneLfEndLinesToo)
{
    const std::string crlf = Header() + "\r\n" + Body(100);
    for (const std::string end : {"\n", "\r"}) {
        SCOPED_TRACE(end == std::string("\n") ? "LF" : "CR");
        // Every CR LF becomes a lone LF in one pass and a lone CR in the other, and the values
        // must load the same way.
        WriteFile(path, ReplaceAll(crlf, "\r\n", end));
        FillTables(0);
        EXPECT_TRUE(Read());
        ExpectTablesHold(100);
    }
}

TEST_F(ParamFileTest, NonFiniteValuesAreWrittenButNotRead)
{
    FillTables(100);
    StateVars[1].value = std::numeric_limits<double>::quiet_NaN();
    StateVars[2].value = std::numeric_limits<double>::infinity();
    ParamVars[1].value = -std::numeric_limits<double>::infinity();
    Write();
    const std::vector<std::string> lines = SplitCrLf(ReadFile(path));
    // The substring covers the 23 value columns and the separating space. Non-finite values are
    // written right-aligned as "Nan", "+Inf" or "-Inf".
    EXPECT_EQ(lines[1].substr(25, 24), Blanks(20) + "Nan ");
    EXPECT_EQ(lines[2].substr(25, 24), Blanks(19) + "+Inf ");
    EXPECT_EQ(lines[size_t(ns + 1)].substr(25, 24), Blanks(19) + "-Inf ");
    EXPECT_EQ(lines[2].size(), 74u);

    FillTables(0);
    // Reading such a file back throws, and the tables keep their zeros.
    ExpectThrows<EInOutError>("Invalid numeric input", [&] { Read(); });
    ExpectTablesHold(0);
}

// Nothing reaches the tables unless the whole file reads; the unsaved-changes
// flag is cleared all the same.
TEST_F(ParamFileTest, BadTokenLeavesTablesAsTheyWere)
{
    const std::string good = Header() + "\r\n" + Body(100);
    // The value of the last line, then the same number spelt in 64 characters.
    const std::string lastValue = numforms::ParValue(-(100.0 + np) / 8);
    ASSERT_NE(good.find(lastValue), std::string::npos);
    std::string longValue = lastValue;
    // Zeros inserted before the 'E' pad the mantissa to 64 characters without changing the number.
    longValue.insert(lastValue.find('E'), 64 - lastValue.size(), '0');
    for (const std::string& bad :
         {std::string("1.2.3"), std::string("0x1A"), std::string("1,5"), "1" + std::string(64, '0')}) {
        SCOPED_TRACE(bad);
        WriteFile(path, ReplaceAll(good, lastValue, bad));
        FillTables(0);
        ParamsChanged = true;
        ExpectThrows<EInOutError>("Invalid numeric input", [&] { Read(); });
        EXPECT_FALSE(ParamsChanged);
        // The bad token is on the last line, so every earlier line parsed, yet the tables still
        // hold only zeros.
        ExpectTablesHold(0);
    }
    // A 64-character token is still a number.
    ASSERT_EQ(longValue.size(), 64u);
    WriteFile(path, ReplaceAll(good, lastValue, longValue));
    FillTables(0);
    EXPECT_TRUE(Read());
    ExpectTablesHold(100);
}

TEST_F(ParamFileTest, ReadingKeepsHoldAndResetFlags)
{
    // Only the file written with values from FillTables(100) is needed here; the returned body is
    // unused.
    Body(100);
    for (int i = 1; i <= ns; ++i) {
        // The flags are set after the file is written, in two different patterns (even indices,
        // and multiples of three), so that any change made by reading would show.
        StateVars[i].holdconstant = i % 2 == 0;
        StateVars[i].reset = i % 3 == 0;
    }
    const statearray before = StateVars;
    FillTables(0);
    EXPECT_TRUE(Read());
    for (int i = 1; i <= ns; ++i) {
        EXPECT_EQ(StateVars[i].holdconstant, before[i].holdconstant);
        EXPECT_EQ(StateVars[i].reset, before[i].reset);
    }
    ExpectTablesHold(100);
}

TEST_F(ParamFileTest, ReadErrorsOfTheFileLayer)
{
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {dir.File("absent.par"), "File not found"},
        {dir.Path(), "I/O error 21"},
    };
    // Each case checks the error message from the file layer, that the flag is cleared, and that
    // the tables are untouched.
    for (const auto& c : cases) {
        FillTables(0);
        ParamsChanged = true;
        ExpectThrows<EInOutError>(c.message, [&] { ReadParamFile(c.path, np, ParamVars, ns, StateVars); });
        EXPECT_FALSE(ParamsChanged);
        ExpectTablesHold(0);
    }
}

TEST_F(ParamFileTest, WritingOverAFolderFailsAndLeavesNoTrace)
{
    const std::string folder = dir.File("sub");
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    FillTables(1);
    ParamsChanged = true;
    // Writing onto a folder's path fails, and the flag stays set because nothing was saved.
    ExpectThrows<EInOutError>("I/O error 21", [&] { WriteParamFile(folder, np, ParamVars, ns, StateVars); });
    EXPECT_TRUE(ParamsChanged);
    // No temporary file is left behind, either beside the folder or inside it.
    EXPECT_EQ(testsupport::ListDir(dir.Path()), std::vector<std::string>{"sub"});
    EXPECT_TRUE(testsupport::ListDir(folder).empty());

    // A path inside a folder that does not exist gives "File not found".
    ExpectThrows<EInOutError>("File not found",
                              [&] { WriteParamFile(dir.File("no/such/folder.par"), np, ParamVars, ns, StateVars); });
    EXPECT_TRUE(ParamsChanged);
}

TEST_F(ParamFileTest, FailedWriteKeepsTheOldFile)
{
    FillTables(1);
    Write();
    const std::string old = ReadFile(path);

    FillTables(2);
    ParamsChanged = true;
    {
        // The size limit applies only inside this block, so the write fails partway through the
        // new file.
        FileSizeLimit limit(1000);
        ExpectThrows<EInOutError>("I/O error 27", [&] { Write(); });
    }
    EXPECT_TRUE(ParamsChanged);
    // The old file keeps its bytes, and the folder holds no temporary file.
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(testsupport::ListDir(dir.Path()), std::vector<std::string>{"model.par"});

    // The next write replaces it.
    Write();
    // Once the limit is lifted, a plain write succeeds and clears the flag.
    EXPECT_FALSE(ParamsChanged);
    FillTables(0);
    EXPECT_TRUE(Read());
    ExpectTablesHold(2);
}

// Replacing goes through a new file; what the user set on the old one stays.
TEST_F(ParamFileTest, ReplacingKeepsPermissionsAndLinks)
{
    FillTables(1);
    Write();
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string link = dir.File("link.par");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);

    FillTables(2);
    // Writing through the link replaces the file it points to. The link stays a link, and the file
    // keeps its 0640 mode.
    WriteParamFile(link, np, ParamVars, ns, StateVars);
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    FillTables(0);
    EXPECT_TRUE(Read());
    ExpectTablesHold(2);

    // A result replaces the link itself: the file it named keeps its bytes.
    const std::string before = testsupport::ReadFile(path);
    FillTables(3);
    // With Links::Replace, the link itself becomes a regular file holding the new values, and the
    // file it pointed to stays as it was.
    WriteParamFile(link, np, ParamVars, ns, StateVars, textio::Links::Replace);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::ReadFile(path), before);
    FillTables(0);
    ASSERT_TRUE(ReadParamFile(link, np, ParamVars, ns, StateVars));
    ExpectTablesHold(3);
}

}  // namespace
