/*
 * Checks the output file both ways. The writer lays out a time column, the drivers, the states and
 * the non-derivative processes as right-justified 26-character columns under a title line and a
 * units line, and the reader takes the numbers back in that column order. Each test fills the
 * model's tables, writes through Create and WriteLine, and closes the file. It then either
 * inspects the raw text or reopens it with OpenToRead and reads records into scratch tables. Error
 * cases are judged by the exact EInOutError message text.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "files/fileio.h"
#include "files/textio.h"
#include "support/testsupport.h"

namespace {

using testsupport::ExpectThrows;
using testsupport::ReadFile;
using testsupport::Rounded;
using testsupport::SplitCrLf;
using testsupport::WriteFile;

// Pads on the left up to the width; a longer string comes back uncut, so a caller comparing
// against a 25-character column must pass a string no longer than that.
std::string Right(const std::string& s, size_t width)
{
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Column k (from 0) of a line of 26-character columns.
std::string Column(const std::string& line, size_t k) { return line.substr(26 * k, 26); }

// The time column is written to 15 significant digits, so a time read back equals the original
// passed through "%.15g" and strtod; for 1.0/3 that is 0.333333333333333.
double RoundedGeneral(double v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.15g", v);
    return std::strtod(b, nullptr);
}

// The counts are copied in SetUp, after ModelTest::SetUp has set up the model, so every test sees
// the same column layout.
class OutputFileTest : public testsupport::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        path = dir.File("run.out");
        ns = ModelDef.numstate;
        npr = ModelDef.numprocess;
        nd = ModelDef.numdrive;
        // One time column, nd drivers, ns states, and the npr processes less the ns derivatives
        // that sit first in ProcessVars and are never written; here that is 1 + 6 + 30 + 76 = 113.
        columns = size_t(1 + nd + ns + npr - ns);
    }

    // The last argument chooses between creating the file for writing (true) and opening an
    // existing one for reading (false).
    void Create() { OpenOutputFile(path, ns, StateVars, npr, ProcessVars, true); }
    void OpenToRead() { OpenOutputFile(path, ns, StateVars, npr, ProcessVars, false); }

    // The next line must fail to read with "Invalid numeric input".
    void ExpectInvalidNumericLine(const char* why)
    {
        double t = 0;
        drivearray d;
        statearray s;
        processarray p;
        SCOPED_TRACE(why);
        ExpectThrows<EInOutError>("Invalid numeric input", [&] { ReadOutputLine(t, nd, d, ns, s, npr, p); });
    }
    // Only states and processes are passed, yet the driver columns of the written line still
    // follow DriverVars, as DataLineForms shows.
    bool WriteLine(double t) { return WriteOutputLine(ns, StateVars, npr, t, ProcessVars); }

    testsupport::TempDir dir;
    std::string path;
    int ns = 0, npr = 0, nd = 0;
    size_t columns = 0;
};

TEST_F(OutputFileTest, HeaderHoldsRightJustifiedTitlesAndUnits)
{
    // With 113 columns of 26 characters, each header line is 2938 characters long.
    ASSERT_EQ(columns, 113u);
    DriverVars[1].name = "C leaked to soil from the roots";
    ProcessVars[npr].units = "ug per second over the whole layer";
    Create();
    CloseOutputFile();

    const std::string text = ReadFile(path);
    const std::vector<std::string> lines = SplitCrLf(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (const auto& l : lines) EXPECT_EQ(l.size(), 26 * columns);

    EXPECT_EQ(Column(lines[0], 0), "                     Time ");
    // A title longer than 25 characters keeps only its first 25, followed by the column's trailing
    // blank; units are cut the same way.
    EXPECT_EQ(Column(lines[0], 1), "C leaked to soil from the ");
    EXPECT_EQ(Column(lines[0], 2), "  C concentration outside ");
    EXPECT_EQ(Column(lines[0], 7), "  Dissolved Org Carbon @0 ");
    // Column 7 is the first state, after time and six drivers, and column 36 is the last of the 30
    // states.
    EXPECT_EQ(Column(lines[0], 7 + 29), Right(StateVars[ns].name, 25) + " ");
    // The first process column is the first named process: derivatives are never written.
    EXPECT_EQ(Column(lines[0], 37), "   Diffusion of C in soil ");
    EXPECT_EQ(Column(lines[0], columns - 1), Right(ProcessVars[npr].name, 25) + " ");
    // ProcessVars[1] is a derivative, so no part of its name may appear anywhere in the title
    // line.
    EXPECT_EQ(lines[0].find(ProcessVars[1].name.substr(0, 25)), std::string::npos);

    EXPECT_EQ(Column(lines[1], 0), "                   second ");
    EXPECT_EQ(Column(lines[1], 1), "                   ug s-1 ");
    EXPECT_EQ(Column(lines[1], 2), "                       ug ");
    EXPECT_EQ(Column(lines[1], 7), "                       ug ");
    EXPECT_EQ(Column(lines[1], 37), "                   ug s-1 ");
    EXPECT_EQ(Column(lines[1], columns - 1), "ug per second over the wh ");
}

TEST_F(OutputFileTest, DataLineForms)
{
    const double inf = std::numeric_limits<double>::infinity();
    DriverVars[1].value = 15;
    DriverVars[2].value = -0.0025;
    DriverVars[3].value = 1e100;
    // Non-finite values are written as INF, -INF and NAN, right-justified like any other number.
    StateVars[1].value = inf;
    StateVars[2].value = -inf;
    StateVars[3].value = std::numeric_limits<double>::quiet_NaN();
    ProcessVars[1].value = 123;  // a derivative: never written
    ProcessVars[ns + 1].value = 2.0 / 3;
    ProcessVars[npr].value = -1e-300;

    const struct {
        double t;
        const char* text;
    } times[] = {
        {0.1, "0.1"},       {100000, "100000"},
        {0.00001, "1E-5"},  {0, "0"},
        {12, "12"},         {0.25, "0.25"},
        {1e20, "1E20"},     {-2.5e-5, "-2.5E-5"},
        {0.0001, "0.0001"}, {123456.789012345678, "123456.789012346"},
    };
    Create();
    for (const auto& c : times) ASSERT_TRUE(WriteLine(c.t));
    CloseOutputFile();

    const std::vector<std::string> lines = SplitCrLf(ReadFile(path));
    ASSERT_EQ(lines.size(), 2 + std::size(times));
    EXPECT_EQ(Column(lines[2], 0), std::string(22, ' ') + "0.1 ");
    for (size_t k = 0; k < std::size(times); ++k) {
        const std::string& line = lines[2 + k];
        EXPECT_EQ(line.size(), 26 * columns);
        // Time uses the 15-digit general form, so 123456.789012345678 shows as 123456.789012346,
        // while every other column has 13 significant digits in E notation.
        EXPECT_EQ(Column(line, 0), Right(times[k].text, 25) + " ");
        EXPECT_EQ(Column(line, 1), "      1.500000000000E+001 ");
        EXPECT_EQ(Column(line, 2), "     -2.500000000000E-003 ");
        EXPECT_EQ(Column(line, 3), "      1.000000000000E+100 ");
        EXPECT_EQ(Column(line, 4), "      0.000000000000E+000 ");
        EXPECT_EQ(Column(line, 7), "                      INF ");
        EXPECT_EQ(Column(line, 8), "                     -INF ");
        EXPECT_EQ(Column(line, 9), "                      NAN ");
        EXPECT_EQ(Column(line, 37), "      6.666666666667E-001 ");
        EXPECT_EQ(Column(line, columns - 1), "     -1.000000000000E-300 ");
        EXPECT_EQ(line.find("1.230000000000E+002"), std::string::npos);
    }

    OpenToRead();
    // The reader refuses INF and NAN tokens, so a file holding non-finite values cannot be read
    // back.
    ExpectInvalidNumericLine("non-finite values were read");
}

TEST_F(OutputFileTest, RoundTripGivesValuesTo13DigitsAndTimeTo15)
{
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> mant(-10, 10);
    std::uniform_int_distribution<int> exp10(-250, 250);
    auto random = [&] { return mant(rng) * std::pow(10.0, exp10(rng)); };
    // Derivatives hold 1e9 while writing, and the reading side presets them to -1; they must still
    // be -1 afterwards, showing the reader fills no derivative.
    for (int k = 1; k <= ns; ++k) ProcessVars[k].value = 1e9;

    struct Record {
        double time;
        drivearray drivers;
        statearray states;
        processarray processes;
    };
    std::vector<Record> written;
    Create();
    // Enough lines to cross the reader's and the writer's buffer boundaries.
    for (int line = 0; line < 40; ++line) {
        // The first time, 1/3, has more than 15 significant digits, so the rounding of the time
        // column is checked on a known value.
        const double t = line == 0 ? 1.0 / 3 : random();
        for (int i = 1; i <= nd; ++i) DriverVars[i].value = random();
        for (int i = 1; i <= ns; ++i) StateVars[i].value = random();
        for (int k = ns + 1; k <= npr; ++k) ProcessVars[k].value = random();
        ASSERT_TRUE(WriteLine(t));
        written.push_back({t, DriverVars, StateVars, ProcessVars});
    }
    CloseOutputFile();

    // Scratch tables, as the output window reads into; the numdrive argument is
    // not what decides how many driver columns there are.
    drivearray d;
    statearray s;
    processarray p;
    for (int k = 1; k <= ns; ++k) p[k].value = -1;
    double t = 0;
    OpenToRead();
    for (const Record& r : written) {
        ASSERT_TRUE(ReadOutputLine(t, 0, d, ns, s, npr, p));
        EXPECT_EQ(t, RoundedGeneral(r.time));
        for (int i = 1; i <= nd; ++i) EXPECT_EQ(d[i].value, Rounded(r.drivers[i].value, 13)) << "driver " << i;
        for (int i = 1; i <= ns; ++i) EXPECT_EQ(s[i].value, Rounded(r.states[i].value, 13)) << "state " << i;
        for (int k = ns + 1; k <= npr; ++k) EXPECT_EQ(p[k].value, Rounded(r.processes[k].value, 13)) << "process " << k;
        for (int k = 1; k <= ns; ++k) EXPECT_EQ(p[k].value, -1) << "derivative " << k;
    }
    // After the 40 written records the next read returns false.
    EXPECT_FALSE(ReadOutputLine(t, nd, d, ns, s, npr, p));
    CloseOutputFile();
}

// An empty last line holds no column: no record, and no cut line either.
TEST_F(OutputFileTest, TrailingEmptyLineIsNoRecord)
{
    for (int i = 1; i <= nd; ++i) DriverVars[i].value = i;
    for (int i = 1; i <= ns; ++i) StateVars[i].value = i;
    for (int k = ns + 1; k <= npr; ++k) ProcessVars[k].value = k;
    Create();
    WriteLine(5);
    CloseOutputFile();
    // Appending CRLF leaves an empty line after the only record.
    WriteFile(path, ReadFile(path) + "\r\n");

    OpenToRead();
    double t = 0;
    drivearray d;
    statearray s;
    processarray p;
    ASSERT_TRUE(ReadOutputLine(t, nd, d, ns, s, npr, p));
    EXPECT_EQ(t, 5);
    EXPECT_EQ(p[npr].value, npr);
    // The failed read leaves t at its last value, and the empty line does not count as an
    // incomplete last line.
    EXPECT_FALSE(ReadOutputLine(t, nd, d, ns, s, npr, p));
    EXPECT_EQ(t, 5);
    EXPECT_FALSE(fileio::OutputLastLineIncomplete());
}

// Hand-written files: headers are not looked at, numbers may take any real
// notation and run on over line ends.
TEST_F(OutputFileTest, ReaderTakesTokensInColumnOrderAcrossLines)
{
    std::string data;
    for (size_t k = 0; k < columns; ++k) {
        data += std::to_string(k) + ".5";
        // Tokens k.5 for columns 0 to 112, separated alternately by two blanks and a tab, with a
        // line end after every tenth token, so one record spans twelve lines.
        data += k % 10 == 9 ? "\r\n" : k % 2 ? "\t" : "  ";
    }
    // The first line is empty and the second ends with LF only; both header lines are skipped
    // unread. A second record then starts with 7e-1 and is cut by Ctrl-Z before 8 and 9.
    WriteFile(path, "\r\nno units\n" + data + "\r\n7e-1 " + "\x1A" + "8 9\r\n");
    OpenToRead();
    double t = -1;
    drivearray d;
    statearray s;
    processarray p;
    ASSERT_TRUE(ReadOutputLine(t, nd, d, ns, s, npr, p));
    // Values land by column: driver 1 in column 1, state 1 in column 7, the first written process
    // in column 37 and the last process in column 112.
    EXPECT_EQ(t, 0.5);
    EXPECT_EQ(d[1].value, 1.5);
    EXPECT_EQ(s[1].value, 7.5);
    EXPECT_EQ(p[ns + 1].value, 37.5);
    EXPECT_EQ(p[npr].value, 112.5);
    EXPECT_FALSE(fileio::OutputLastLineIncomplete());
    // A short last record up to Ctrl-Z is no record: its missing numbers
    // are not made up.
    EXPECT_FALSE(ReadOutputLine(t, nd, d, ns, s, npr, p));
    EXPECT_EQ(t, 0.5);
    EXPECT_TRUE(fileio::OutputLastLineIncomplete());
}

TEST_F(OutputFileTest, FileErrors)
{
    // 4.5.6 is a single token with two points, so the whole line fails to read.
    WriteFile(path, "Time\r\nsecond\r\n1 2 3 4.5.6 7\r\n");
    OpenToRead();
    ExpectInvalidNumericLine("bad token was read");
    CloseOutputFile();

    const struct {
        std::string path;
        bool create;
        const char* message;
    } cases[] = {
        {dir.File("absent.out"), false, "File not found"},
        {dir.Path(), false, "I/O error 21"},
        {dir.Path(), true, "I/O error 21"},
        {dir.File("no/such.out"), true, "File not found"},
    };
    // A directory fails with "I/O error 21" whether it is read or created; a missing file or a
    // missing parent directory gives "File not found".
    for (const auto& c : cases) {
        try {
            OpenOutputFile(c.path, ns, StateVars, npr, ProcessVars, c.create);
            ADD_FAILURE() << c.path << " was opened";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.Message(), c.message) << c.path;
        }
    }

    // /dev/full accepts both the open and the line (WriteLine's result is not checked); the
    // failure appears only at CloseOutputFile, as "Disk full".
    OpenOutputFile("/dev/full", ns, StateVars, npr, ProcessVars, true);
    WriteLine(1);
    ExpectThrows<EInOutError>("Disk full", [&] { CloseOutputFile(); });
}

// Runs that keep no file of their own write to the null device, and their
// lines are then not made at all; any other file or device gets them.
TEST_F(OutputFileTest, OnlyTheNullDeviceDiscardsWhatIsWritten)
{
    const struct {
        std::string path;
        bool discards;
    } cases[] = {{"/dev/null", true}, {"/dev/full", false}, {"/dev/zero", false}, {path, false}};
    // Discards is true only for the null device; /dev/full, /dev/zero and an ordinary file all
    // still receive the lines.
    for (const auto& c : cases) EXPECT_EQ(textio::TextWriter(c.path).Discards(), c.discards) << c.path;
}

}  // namespace
