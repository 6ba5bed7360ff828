/*
 * Tests the driver-file code of files/fileio.h through the model's globals: OpenDriverFile opens a
 * file for reading or, with true, for creating; ReadDriverLine parses one time and six values;
 * GetCurrentDrivers gives the drivers at a time, advancing through the file with PrevDriverTime
 * and NextDriverTime, which the tests reset to zero to start again from the first line;
 * WriteDriverLine and CloseDriverFile produce a new file. DriverFileTest writes a file with a
 * two-line header through WriteLines, and Line makes data lines whose driver i holds v times i,
 * checked by ExpectDrivers. A line with a negative time ramps linearly to its values at the
 * absolute time, as the ramp cases show.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "files/fileio.h"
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

// A data line at time t on which driver i has the value v * i, so that a mix-up
// between drivers shows.
std::string Line(double t, double v)
{
    // The time and each value are printed with %g, so Line(10, 2) gives "10 2 4 6 8 10 12".
    char b[64];
    std::snprintf(b, sizeof b, "%g", t);
    std::string s = b;
    for (int i = 1; i <= 6; ++i) {
        std::snprintf(b, sizeof b, " %g", v * i);
        s += b;
    }
    return s;
}

// Time 0 with every value 0 ends the data, as the "zero line ends the data" case shows; a time-0
// line with any value not 0 is data.
const std::string kZeroLine = "0 0 0 0 0 0 0";

class DriverFileTest : public testsupport::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // Each test reads and writes the same file name in its own temporary folder.
        path = dir.File("forcing.drr");
    }

    void WriteLines(const std::vector<std::string>& lines, const std::string& end = "\r\n")
    {
        // Two header lines, Time and second, come before the data, all with the chosen line end,
        // so the reader is tried with CR LF, LF and CR.
        std::string text = "Time" + end + "second" + end;
        for (const auto& l : lines) text += l + end;
        WriteFile(path, text);
    }

    void OpenForLookUp()
    {
        OpenDriverFile(path, ModelDef.numdrive, DriverVars, false);
        // Zeroing both times after opening makes the first look-up start from the first data line.
        PrevDriverTime = NextDriverTime = 0;
    }

    void ExpectDrivers(const drivearray& d, double v, const std::string& where)
    {
        // Ramps interpolate, so values are compared with EXPECT_DOUBLE_EQ rather than exactly.
        for (int i = 1; i <= 6; ++i) EXPECT_DOUBLE_EQ(d[i].value, v * i) << where << ", driver " << i;
    }

    void ExpectLookUp(double t, double v)
    {
        GetCurrentDrivers(DriverVars, t);
        ExpectDrivers(DriverVars, v, "t = " + std::to_string(t));
    }

    testsupport::TempDir dir;
    std::string path;
};

TEST_F(DriverFileTest, LookUpGivesStepsAndRamps)
{
    struct Probe {
        double t;
        double value;
    };
    const struct {
        const char* what;
        std::vector<std::string> lines;
        double stop;
        std::vector<Probe> probes;
    } cases[] = {
        {"steps",
         {Line(0, 1), Line(10, 2), Line(20, 3)},
         30,
         {{0, 1}, {5, 1}, {10, 2}, {15, 2}, {20, 3}, {25, 3}, {30, 3}}},
        {"ramp", {Line(0, 2), Line(-10, 12)}, 10, {{0, 2}, {4, 6}, {7.5, 9.5}, {10, 12}, {15, 12}}},
        {"ramps between steps",
         {Line(0, 1), Line(-10, 11), Line(20, 5), Line(-30, 15)},
         40,
         {{5, 6}, {10, 11}, {15, 11}, {20, 5}, {25, 10}, {30, 15}, {40, 15}}},
        {"ramp ending at the first line", {Line(-5, 1), Line(-15, 11)}, 20, {{0, 1}, {5, 1}, {10, 6}, {15, 11}}},
        {"zero line ends the data", {Line(0, 1), Line(10, 2), kZeroLine, Line(20, 3)}, 30, {{5, 1}, {10, 2}, {25, 2}}},
        {"first line after the start", {Line(5, 1), Line(10, 2)}, 20, {{0, 1}, {5, 1}, {7, 1}, {10, 2}, {20, 2}}},
        {"trailing empty line", {Line(0, 1), Line(10, 2), ""}, 30, {{0, 1}, {10, 2}, {25, 2}, {30, 2}}},
    };
    // Each case runs once per line ending, reopening the file each time.
    for (const auto& c : cases) {
        for (const std::string end : {"\r\n", "\n", "\r"}) {
            SCOPED_TRACE(std::string(c.what) + (end == "\r\n" ? " (CR LF)" : end == "\n" ? " (LF)" : " (CR)"));
            WriteLines(c.lines, end);
            StopTime = c.stop;
            OpenForLookUp();
            for (const Probe& p : c.probes) ExpectLookUp(p.t, p.value);
            CloseDriverFile();
        }
    }
}

// The ramp's arithmetic raises like the model's: the overflowing difference
// comes before f x infinity could turn into an invalid operation.
TEST_F(DriverFileTest, OverflowingRampIsAnOverflow)
{
    for (double t : {0.0, 60.0}) {
        SCOPED_TRACE(t);
        // The sixth driver ramps from -1.5e308 to 1.5e308, a difference of 3e308, beyond the
        // largest double.
        WriteLines({"0 1 1 1 1 1 -1.5e308", "-600 1 1 1 1 1 1.5e308"}, "\r\n");
        StopTime = 600;
        OpenForLookUp();
        ExpectThrows<EOverflow>("Floating point overflow", [&] { GetCurrentDrivers(DriverVars, t); });
        CloseDriverFile();
    }
}

TEST_F(DriverFileTest, ResettingBothTimesStartsAgainAtTheFirstLine)
{
    WriteLines({Line(0, 1), Line(10, 2), Line(20, 3)});
    StopTime = 30;
    OpenForLookUp();
    ExpectLookUp(25, 3);
    // After a look-up at 25, resetting both times lets an earlier time, 5, read from the first
    // line again.
    PrevDriverTime = NextDriverTime = 0;
    ExpectLookUp(5, 1);
    PrevDriverTime = NextDriverTime = 0;
    ExpectLookUp(25, 3);
    PrevDriverTime = NextDriverTime = 0;
    ExpectLookUp(0, 1);
}

// Without data the drivers take what the look-up holds ahead, and keep it.
TEST_F(DriverFileTest, FileWithoutDataGivesTheValuesHeldAhead)
{
    // The zero line comes first, so the file has no data; NextDrivers is set to 7 times i and
    // DriverVars to 99 to show the drivers are replaced by what was held ahead.
    WriteLines({kZeroLine, Line(10, 2)});
    StopTime = 30;
    for (int i = 1; i <= 6; ++i) {
        NextDrivers[i].value = 7 * i;
        DriverVars[i].value = 99;
    }
    OpenForLookUp();
    ExpectLookUp(5, 7);
    ExpectLookUp(15, 7);
    ExpectLookUp(100, 7);
}

// The end of the data ends the advance whatever the stop time and the
// requested time; the last line stays in force.
TEST_F(DriverFileTest, LookUpEndsAtTheEndOfTheDataForAnyStopTime)
{
    const struct {
        std::vector<std::string> lines;
        double stop;
        std::vector<double> times;
        double last;
    } cases[] = {
        {{Line(0, 1), Line(10, 2), Line(20, 3)}, 0, {25, 30, 1e9}, 3},
        {{Line(0, 1), Line(10, 2), Line(20, 3)}, -5, {25, 30}, 3},
        {{Line(0, 1), Line(10, 2), Line(20, 3), Line(30, 4)}, 10, {100, 200}, 4},
        {{Line(0, 2), Line(-10, 12)}, -10, {15, 40}, 12},
        {{Line(0, 2), Line(-10, 12)}, 0, {15, 40}, 12},
        {{Line(3, 5)}, 0, {0, 3, 50}, 5},
    };
    // Stop times of 0, below zero and before the last line all still let the look-up advance to
    // the last data line and keep it for any later time.
    for (const auto& c : cases) {
        SCOPED_TRACE("stop time " + std::to_string(c.stop));
        WriteLines(c.lines);
        StopTime = c.stop;
        OpenForLookUp();
        for (double t : c.times) ExpectLookUp(t, c.last);
        CloseDriverFile();
    }
}

TEST_F(DriverFileTest, ReadingSeeksNumbersAcrossLinesAndIgnoresHeaders)
{
    // The header text and the blank line are skipped; numbers are taken across line breaks, the
    // rest of a line after a record's seventh number is dropped, so 77 is never read, and the
    // second record shows signs, exponents, a leading and a trailing point.
    WriteFile(path,
              "anything at all\r\n\r\n"
              "0\t1\t2\r\n"
              "3\r\n"
              "  4 5 6 trailing words 77\r\n"
              "-1.5e1   0.5 1E3 .25 -7 +8 9.\r\n"
              "0 0 0 0 0 0 5\r\n"
              "20 1 1 1 1 1 1\x1A"
              "30 2 2 2 2 2 2\r\n");
    OpenDriverFile(path, 6, DriverVars, false);
    double t = -1;
    ASSERT_TRUE(ReadDriverLine(t, 6, DriverVars));
    EXPECT_EQ(t, 0);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(DriverVars[i].value, i);
    ASSERT_TRUE(ReadDriverLine(t, 6, DriverVars));
    EXPECT_EQ(t, -15);
    const double second[] = {0.5, 1000, 0.25, -7, 8, 9};
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(DriverVars[i].value, second[i - 1]);
    // Time 0 with one value that is not 0 is data, not the end.
    ASSERT_TRUE(ReadDriverLine(t, 6, DriverVars));
    EXPECT_EQ(t, 0);
    EXPECT_EQ(DriverVars[5].value, 0);
    EXPECT_EQ(DriverVars[6].value, 5);
    ASSERT_TRUE(ReadDriverLine(t, 6, DriverVars));
    EXPECT_EQ(t, 20);
    // Ctrl-Z ends the file.
    EXPECT_FALSE(ReadDriverLine(t, 6, DriverVars));
    // A read that finds no more data leaves the time and values of the last good line.
    EXPECT_EQ(t, 20);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(DriverVars[i].value, 1);
    EXPECT_FALSE(ReadDriverLine(t, 6, DriverVars));
}

TEST_F(DriverFileTest, BadTokenStoresNothingFromItsLine)
{
    for (const std::string& bad :
         {std::string("x"), std::string("INF"), std::string("-NAN"), std::string("0x10"), "1" + std::string(64, '0')}) {
        SCOPED_TRACE(bad);
        WriteLines({Line(0, 1), "10 2 2 " + bad + " 2 2 2", Line(20, 3)});
        OpenDriverFile(path, 6, DriverVars, false);
        double t = -1;
        ASSERT_TRUE(ReadDriverLine(t, 6, DriverVars));
        ExpectThrows<EInOutError>("Invalid numeric input", [&] { ReadDriverLine(t, 6, DriverVars); });
        // The failed line stores nothing: the time and drivers keep the values of the line before
        // it.
        EXPECT_EQ(t, 0);
        ExpectDrivers(DriverVars, 1, "after the bad line");
        CloseDriverFile();
    }

    // The look-up keeps what it read before the bad line.
    WriteLines({Line(0, 1), Line(10, 2), "20 x"});
    StopTime = 30;
    OpenForLookUp();
    ExpectLookUp(5, 1);
    // The look-up at 10 reads on into "20 x" and throws, yet the drivers hold the line at 10 and
    // PrevDriverTime is 10.
    EXPECT_THROW(GetCurrentDrivers(DriverVars, 10), EInOutError);
    ExpectDrivers(DriverVars, 2, "t = 10");
    EXPECT_EQ(PrevDriverTime, 10);
}

TEST_F(DriverFileTest, MissingFileIsReportedAndFailsOnUse)
{
    testsupport::CoreMessages messages;
    OpenDriverFile(dir.File("absent.drr"), 6, DriverVars, false);
    EXPECT_EQ(messages.Shown(), std::vector<std::string>{"Cannot read driver file. File does not exist."});
    PrevDriverTime = NextDriverTime = 0;
    // After the message at opening, any use of the missing file throws.
    ExpectThrows<EInOutError>("File not found", [&] { GetCurrentDrivers(DriverVars, 0); });
    double t = 0;
    EXPECT_THROW(ReadDriverLine(t, 6, DriverVars), EInOutError);
    // Reading a missing file creates nothing.
    EXPECT_TRUE(testsupport::ListDir(dir.Path()).empty());
}

TEST_F(DriverFileTest, CreatedFileHasFixedColumnsAndReadsBackTo13Digits)
{
    WriteFile(path, "old contents\r\n");
    drivearray drivers = DriverVars;
    drivers[2].name = "C concentration outside the root";
    drivers[3].units = "ug per second, in the soil";

    // A fixed seed makes the values repeatable; mantissas from -10 to 10 and exponents from -150
    // to 150 cover very large and very small numbers, and every third time is negative so ramp
    // lines are written too.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> mant(-10, 10);
    std::uniform_int_distribution<int> exp10(-150, 150);
    std::vector<std::pair<double, drivearray>> written;
    OpenDriverFile(path, 6, drivers, true);
    const double first[] = {1.5, -15, 0.0015, 1e100, -1e-300, 2.0 / 3};
    for (int i = 1; i <= 6; ++i) drivers[i].value = first[i - 1];
    ASSERT_TRUE(WriteDriverLine(0, 6, drivers));
    written.emplace_back(0, drivers);
    for (int k = 1; k <= 20; ++k) {
        const double t = k * 1e4 * (k % 3 == 0 ? -1 : 1) + mant(rng);
        for (int i = 1; i <= 6; ++i) drivers[i].value = mant(rng) * std::pow(10.0, exp10(rng));
        ASSERT_TRUE(WriteDriverLine(t, 6, drivers));
        written.emplace_back(t, drivers);
    }
    // The old file stays until the new one is complete.
    EXPECT_EQ(ReadFile(path), "old contents\r\n");
    CloseDriverFile();
    // Only forcing.drr remains, so whatever was written before closing leaves no other file
    // behind.
    EXPECT_EQ(testsupport::ListDir(dir.Path()), std::vector<std::string>{"forcing.drr"});

    const std::string text = ReadFile(path);
    const std::vector<std::string> lines = SplitCrLf(text);
    ASSERT_EQ(lines.size(), 2 + written.size());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // Each cell is 26 characters wide; a longer name is cut to its first 25 characters and a
    // space, as "C concentration outside t " shows.
    EXPECT_EQ(lines[0], Pad("Time", 26) + Pad("C leaked to soil", 26) + "C concentration outside t " +
                            Pad("N concentration in soil", 26) + Pad("Bacterial C outside", 26) +
                            Pad("Bacterial N outside", 26) + Pad("Predator C outside", 26));
    EXPECT_EQ(lines[1], Pad("second", 26) + Pad("ug s-1", 26) + Pad("ug", 26) + "ug per second, in the soi " +
                            Pad("ug", 26) + Pad("ug", 26) + Pad("ug", 26));
    EXPECT_EQ(lines[2], Pad("0.000000000000E+000", 26) + Pad("1.500000000000E+000", 26) +
                            Pad("-1.500000000000E+001", 26) + Pad("1.500000000000E-003", 26) +
                            Pad("1.000000000000E+100", 26) + Pad("-1.000000000000E-300", 26) +
                            Pad("6.666666666667E-001", 26));
    for (const auto& l : lines) EXPECT_EQ(l.size(), 7u * 26u);

    OpenDriverFile(path, 6, drivers, false);
    drivearray got = drivers;
    double t = 0;
    for (const auto& [wt, wd] : written) {
        ASSERT_TRUE(ReadDriverLine(t, 6, got));
        // Values read back equal the written ones rounded to 13 significant digits, the precision
        // the file keeps.
        EXPECT_EQ(t, Rounded(wt, 13));
        for (int i = 1; i <= 6; ++i) EXPECT_EQ(got[i].value, Rounded(wd[i].value, 13)) << "driver " << i;
    }
    EXPECT_FALSE(ReadDriverLine(t, 6, got));
}

TEST_F(DriverFileTest, NonFiniteValuesAreWrittenButNotRead)
{
    drivearray drivers = DriverVars;
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1, 1, 1};
    for (int i = 1; i <= 6; ++i) drivers[i].value = values[i - 1];
    OpenDriverFile(path, 6, drivers, true);
    WriteDriverLine(1, 6, drivers);
    CloseDriverFile();
    const std::string line = SplitCrLf(ReadFile(path))[2];
    // Skipping the time cell, the first three driver cells hold INF, -INF and NAN.
    EXPECT_EQ(line.substr(26, 78), Pad("INF", 26) + Pad("-INF", 26) + Pad("NAN", 26));

    OpenDriverFile(path, 6, drivers, false);
    double t = 0;
    // The reader refuses the INF it finds in the file.
    EXPECT_THROW(ReadDriverLine(t, 6, drivers), EInOutError);
}

TEST_F(DriverFileTest, FailedCreationKeepsTheOldFile)
{
    WriteLines({Line(0, 1)});
    const std::string old = ReadFile(path);
    {
        // Twenty lines of 182 characters exceed the 1000-byte limit, and the failure is reported
        // at CloseDriverFile.
        FileSizeLimit limit(1000);
        OpenDriverFile(path, 6, DriverVars, true);
        for (int k = 0; k < 20; ++k) WriteDriverLine(k, 6, DriverVars);
        ExpectThrows<EInOutError>("I/O error 27", [&] { CloseDriverFile(); });
    }
    // The failed write leaves the old file's contents and no extra file.
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(testsupport::ListDir(dir.Path()), std::vector<std::string>{"forcing.drr"});

    const std::string folder = dir.File("sub.drr");
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // Creating a file where a folder stands fails at opening, leaving the folder empty and only
    // forcing.drr and sub.drr in the test folder.
    ExpectThrows<EInOutError>("I/O error 21", [&] { OpenDriverFile(folder, 6, DriverVars, true); });
    EXPECT_TRUE(testsupport::ListDir(folder).empty());
    EXPECT_EQ(testsupport::ListDir(dir.Path()).size(), 2u);
}

}  // namespace
