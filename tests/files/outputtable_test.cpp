// The output store: the numbers the chart plots are those the cells show,
// and loading leaves the model's own tables alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "files/numforms.h"
#include "model/stypes.h"
#include "support/testsupport.h"
#include "files/outputtable.h"

namespace {

// What reading the cell's text back gives.
double ReadBack(double v, int digits)
{
    // Formats v with numforms::General to `digits` significant digits and parses that text back.
    // If the parse fails, the test records a failure and the function returns 0.
    double r = 0;
    EXPECT_TRUE(numforms::ParseReal(numforms::General(v, digits), r)) << v;
    return r;
}

// RoundedTo must give, bit for bit, the double that the cell's text parses back to, at both 6 and
// 15 digits.
TEST(OutputStore, ShownValueIsTheCellTextReadBack)
{
    // Covers signed zero, subnormals, values near the top of the range, and values whose dropped
    // digit is exactly a half. For example, 999999.5 at six digits rounds up and carries into a
    // new magnitude.
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            0.25,
                            123456.0,
                            1234567.89,
                            999999.5,
                            1e-5,
                            -2.5e-3,
                            0.1,
                            1.0 / 3,
                            2.0 / 3,
                            1e300,
                            -1e-300,
                            1e15,
                            123456789012345.0,
                            999999999999999.5,
                            0.000123456,
                            5e-324,
                            std::numeric_limits<double>::min(),
                            1.7976931348623157e308 / 10,
                            2.5,
                            3.5,
                            1234565.0};
    for (int digits : {6, 15})
        for (double v : cases) {
            const double shown = TOutputTable::RoundedTo(v, digits);
            EXPECT_EQ(shown, ReadBack(v, digits)) << v << " to " << digits;
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own to
            // catch a lost minus sign.
            EXPECT_EQ(std::signbit(shown), std::signbit(ReadBack(v, digits))) << v;
        }
    // Values of every magnitude, both signs.
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    std::uniform_int_distribution<int> exponent(-300, 300);
    for (int i = 0; i < 200000; ++i) {
        // A mantissa in (-10, 10) times 10^e, with e in [-300, 300], spreads values over almost
        // the whole double range with a fixed seed.
        const double v = mantissa(random) * std::pow(10.0, exponent(random));
        // Odd iterations use 6 digits and even ones use 15.
        const int digits = i % 2 ? 6 : 15;
        // ASSERT stops at the first mismatch, so one bug does not flood the log with 200000
        // failures.
        ASSERT_EQ(TOutputTable::RoundedTo(v, digits), ReadBack(v, digits)) << v << " to " << digits;
    }
}

class OutputStoreLoad : public testsupport::ModelTest {
protected:
    testsupport::TempDir dir;
};

TEST_F(OutputStoreLoad, LoadingLeavesTheModelTablesAlone)
{
    const std::string f = dir.File("tables.out");
    // The cell at row r and column c holds 100r + c, so each loaded number shows which cell it
    // came from.
    testsupport::WriteOutputFile(f, {1, 2}, [](int r, int c) { return 100.0 * r + c; });
    StateVars[1].value = 42;
    DriverVars[1].value = 7;
    ProcessVars[40].value = -3;
    // These snapshots are taken after changing the values above, so any write into the model's
    // tables during loading shows up as a difference.
    const statearray states = StateVars;
    const drivearray drivers = DriverVars;
    const processarray processes = ProcessVars;
    TOutputTable table;
    // The table takes its columns from the model before the file is loaded into it.
    table.SetColumnsFromModel();
    ASSERT_TRUE(LoadOutputTable(table, f, 0));
    EXPECT_EQ(table.Rows(), 2);
    EXPECT_EQ(table.Value(1, 7), 107);
    EXPECT_EQ(table.Value(1, 112), 212);
    EXPECT_TRUE(StateVars == states);
    EXPECT_TRUE(DriverVars == drivers);
    EXPECT_TRUE(ProcessVars == processes);
}

}  // namespace
