#include "files/numforms.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

using testsupport::ExpectThrows;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FormCase {
    double value;
    const char* text;
};

// C's printf is an independent reference for the digits; only the spelling of
// the exponent differs from the file forms.
std::string Exponent(const std::string& digits, size_t mindigits)
{
    size_t i = 0;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    std::string e = digits.substr(i);
    if (e.size() < mindigits) e.insert(0, mindigits - e.size(), '0');
    return e;
}

std::string RefScientific(double v, int decimals, size_t expdigits, bool blankSign)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.*e", decimals, std::fabs(v));
    const std::string s = b;
    const size_t e = s.find('e');
    std::string r;
    if (v < 0)
        r = "-";
    else if (blankSign)
        r = " ";
    return r + s.substr(0, e) + "E" + s[e + 1] + Exponent(s.substr(e + 2), expdigits);
}

std::string RefGeneral(double v, int precision)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.*g", precision, v);
    const std::string s = b;
    const size_t e = s.find('e');
    if (e == std::string::npos) return s;
    return s.substr(0, e) + "E" + (s[e + 1] == '-' ? "-" : "") + Exponent(s.substr(e + 2), 1);
}

// Finite doubles from the whole range: raw bit patterns (subnormals and
// extreme exponents included) and short decimals like those typed by hand.
std::vector<double> RandomValues()
{
    std::mt19937_64 rng(20240611);
    std::vector<double> values;
    while (values.size() < 4000) {
        const uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) values.push_back(v);
    }
    std::uniform_int_distribution<int> mant(-99999, 99999), exp10(-30, 30);
    for (int i = 0; i < 4000; ++i) values.push_back(mant(rng) * std::pow(10.0, exp10(rng)));
    return values;
}

std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b);
}

TEST(NumFormsWrite, ParameterValueField)
{
    const FormCase cases[] = {
        {1.5, " 1.50000000000000E+0000"},
        {-0.0025, "-2.50000000000000E-0003"},
        {0.0, " 0.00000000000000E+0000"},
        {-0.0, " 0.00000000000000E+0000"},
        {15, " 1.50000000000000E+0001"},
        {0.1, " 1.00000000000000E-0001"},
        {1.0 / 3, " 3.33333333333333E-0001"},
        {-2.0 / 3, "-6.66666666666667E-0001"},
        {123456789012345678.0, " 1.23456789012346E+0017"},
        {9.999999999999998, " 1.00000000000000E+0001"},
        {1e100, " 1.00000000000000E+0100"},
        {-1e-300, "-1.00000000000000E-0300"},
        {std::numeric_limits<double>::max(), " 1.79769313486232E+0308"},
        {std::numeric_limits<double>::denorm_min(), " 4.94065645841247E-0324"},
        {kNaN, "                    Nan"},
        {kInf, "                   +Inf"},
        {-kInf, "                   -Inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numforms::ParValue(c.value), c.text) << c.value;
        EXPECT_EQ(numforms::ParValue(c.value).size(), 23u);
    }
}

TEST(NumFormsWrite, Scientific13)
{
    const FormCase cases[] = {
        {15, "1.500000000000E+001"},
        {-15, "-1.500000000000E+001"},
        {0.0, "0.000000000000E+000"},
        {0.0015, "1.500000000000E-003"},
        {-2e4, "-2.000000000000E+004"},
        {1, "1.000000000000E+000"},
        {1.0 / 3, "3.333333333333E-001"},
        {2.0 / 3, "6.666666666667E-001"},
        {9.99999999999997, "1.000000000000E+001"},
        {1e100, "1.000000000000E+100"},
        {1e-300, "1.000000000000E-300"},
        {-1.5e-99, "-1.500000000000E-099"},
        {std::numeric_limits<double>::max(), "1.797693134862E+308"},
        {kInf, "INF"},
        {-kInf, "-INF"},
        {kNaN, "NAN"},
        {-kNaN, "-NAN"},
    };
    for (const auto& c : cases) EXPECT_EQ(numforms::Sci13(c.value), c.text) << c.value;
}

TEST(NumFormsWrite, General)
{
    struct Case {
        double value;
        int precision;
        const char* text;
    };
    const Case cases[] = {
        {0, 15, "0"},
        {12, 15, "12"},
        {0.25, 15, "0.25"},
        {0.1, 15, "0.1"},
        {-0.5, 15, "-0.5"},
        {100000, 15, "100000"},
        {1234.5, 15, "1234.5"},
        {1.0 / 3, 15, "0.333333333333333"},
        {0.0001, 15, "0.0001"},
        {0.00001, 15, "1E-5"},
        {9.999999999999999e-5, 15, "0.0001"},  // rounds up into fixed notation
        {0.00009999, 15, "9.999E-5"},
        {2.5e-5, 15, "2.5E-5"},
        {-1.5e-7, 15, "-1.5E-7"},
        {999999999999999, 15, "999999999999999"},
        {123456789012345.6, 15, "123456789012346"},
        {999999999999999.9, 15, "1E15"},  // rounds up out of fixed notation
        {1e15, 15, "1E15"},
        {1e20, 15, "1E20"},
        {1e100, 15, "1E100"},
        {1e-300, 15, "1E-300"},
        {kInf, 15, "INF"},
        {-kInf, 15, "-INF"},
        {kNaN, 15, "NAN"},
        {1234567, 6, "1.23457E6"},
        {123456, 6, "123456"},
        {3.14159265, 6, "3.14159"},
        {999999.7, 6, "1E6"},
        {-2.5e10, 6, "-2.5E10"},
        {0.000123456789, 6, "0.000123457"},
        {12345.6, 5, "12346"},
        {123456, 5, "1.2346E5"},
        {99999.7, 5, "1E5"},
        {0.000123456, 5, "0.00012346"},
        {1.5, 5, "1.5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numforms::General(c.value, c.precision), c.text) << c.value << " at precision " << c.precision;
}

TEST(NumFormsWrite, DigitsAgreeWithPrintfOverTheWholeRange)
{
    for (double v : RandomValues()) {
        ASSERT_EQ(numforms::ParValue(v), RefScientific(v, 14, 4, true)) << v;
        ASSERT_EQ(numforms::Sci13(v), RefScientific(v, 12, 3, false)) << v;
        ASSERT_EQ(numforms::General(v, 15), RefGeneral(v, 15)) << v;
        ASSERT_EQ(numforms::General(v, 6), RefGeneral(v, 6)) << v;
    }
}

// The 13-digit form is built from the shortest representation; values next
// to a halfway point between two 13-digit numbers, and exactly on one, are
// where that could go wrong. Each must still round like the exact value
// (halves to even), carries included.
TEST(NumFormsWrite, Scientific13RoundsExactlyNearHalfwayPoints)
{
    std::vector<double> values;
    std::mt19937_64 rng(77);
    std::uniform_int_distribution<int64_t> mantissa(1000000000000, 9999999999999);
    std::uniform_int_distribution<int> exp10(-320, 290);
    for (int i = 0; i < 20000; ++i) {
        // d.dddddddddddd5 x 10^e, and its neighbours one and two ulps away.
        char text[64];
        std::snprintf(text, sizeof text, "%lld5e%d", static_cast<long long>(mantissa(rng)), exp10(rng));
        const double v = std::strtod(text, nullptr);
        values.push_back(v);
        values.push_back(std::nextafter(v, kInf));
        values.push_back(std::nextafter(v, -kInf));
        values.push_back(std::nextafter(std::nextafter(v, kInf), kInf));
    }
    // Exact halves: 1 000 000 000 000.5 and 1 000 000 000 001.5 (to even,
    // both ways), and 9.9999999999995 rounding up into the next decade.
    for (double v : {1000000000000.5, 1000000000001.5, 2.5e-7 + 0.0, 9.9999999999995, 99999999999995.0, 0.5, 1e22,
                     -1000000000000.5, 5e-324, std::numeric_limits<double>::max()})
        values.push_back(v);
    for (double v : values) ASSERT_EQ(numforms::Sci13(v), RefScientific(v, 12, 3, false)) << std::hexfloat << v;
}

// The 13-digit writer scales by a power of ten known to 64 bits and leaves
// what that cannot decide to the exact conversion. Its weak spots are the
// ends of the exponent range (the table's first and last rows, subnormals
// next to the smallest normal), values at and beside powers of ten (where
// the first digit's exponent is estimated) and halfway points at every
// decimal exponent; each is compared with printf's digits.
TEST(NumFormsWrite, Scientific13MatchesPrintfAtEveryExponent)
{
    std::vector<double> values;
    std::mt19937_64 rng(4711);
    auto fromBits = [](uint64_t bits) {
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    auto addAround = [&values](double v, int ulps) {
        double up = v, down = v;
        for (int i = 0; i <= ulps; ++i) {
            values.push_back(up);
            values.push_back(down);
            up = std::nextafter(up, kInf);
            down = std::nextafter(down, 0.0);
        }
    };
    // Every binary exponent, subnormals included; mantissa ends and random ones.
    const uint64_t mantissaMask = (uint64_t(1) << 52) - 1;
    for (uint64_t e = 0; e < 2047; ++e) {
        values.push_back(fromBits(e << 52));
        values.push_back(fromBits((e << 52) | mantissaMask));
        for (int i = 0; i < 48; ++i) values.push_back(fromBits((e << 52) | (rng() & mantissaMask)));
    }
    std::uniform_int_distribution<int64_t> mantissa(1000000000000, 9999999999999);
    for (int e = -324; e <= 308; ++e) {
        char text[64];
        std::snprintf(text, sizeof text, "1e%d", e);
        addAround(std::strtod(text, nullptr), 3);
        std::snprintf(text, sizeof text, "9.9999999999995e%d", e);
        addAround(std::strtod(text, nullptr), 2);
        for (int i = 0; i < 16; ++i) {
            std::snprintf(text, sizeof text, "%lld5e%d", static_cast<long long>(mantissa(rng)), e - 13);
            addAround(std::strtod(text, nullptr), 1);
        }
    }
    const double edges[] = {
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(),
        std::nextafter(std::numeric_limits<double>::min(), 0.0),
        std::numeric_limits<double>::max(),
        std::nextafter(std::numeric_limits<double>::max(), 0.0),
        1e22,  // the largest power of ten a double holds exactly
        1e23,
        8589973009.5,  // a tie with an integer part of 10 digits, to even (down)
        0.5,
        1099511627776.5,  // 2^40 + 0.5, exactly halfway, to even (up)
        4503599627370495.5,  // 2^52 - 0.5: ties past the 13th digit
        9007199254740993.0,  // not a double: the nearest, 2^53
        0.1,
        0.2,
        0.3,
        1.0 / 3.0,
        2.0 / 3.0,
    };
    for (double v : edges) addAround(v, 2);
    for (double v : values) {
        if (!std::isfinite(v) || v == 0.0) continue;
        ASSERT_EQ(numforms::Sci13(v), RefScientific(v, 12, 3, false)) << std::hexfloat << v;
        ASSERT_EQ(numforms::Sci13(-v), RefScientific(-v, 12, 3, false)) << std::hexfloat << -v;
    }
    // Zero keeps its sign, as the output files have always shown it.
    EXPECT_EQ(numforms::Sci13(0.0), "0.000000000000E+000");
    EXPECT_EQ(numforms::Sci13(-0.0), "-0.000000000000E+000");
}

// Reading a written value gives the value rounded to the written digits, so
// writing it again reproduces the text exactly.
TEST(NumFormsWrite, WrittenTextReadsBackToTheRoundedValue)
{
    for (double v : RandomValues()) {
        for (const std::string& text : {Trim(numforms::ParValue(v)), numforms::Sci13(v), numforms::General(v, 15)}) {
            double r = -1;
            ASSERT_TRUE(numforms::ParseReal(text, r)) << text;
            ASSERT_EQ(r, std::strtod(text.c_str(), nullptr)) << text;
        }
        double r = 0;
        ASSERT_TRUE(numforms::ParseReal(Trim(numforms::ParValue(v)), r));
        ASSERT_EQ(numforms::ParValue(r), numforms::ParValue(v));
        ASSERT_TRUE(numforms::ParseReal(numforms::Sci13(v), r));
        ASSERT_EQ(numforms::Sci13(r), numforms::Sci13(v));
    }
}

TEST(NumFormsRead, ParseRealAccepts)
{
    const FormCase cases[] = {
        {1.5, "1.5"},
        {-0.0025, "-0.0025"},
        {3, "+3"},
        {12, "00012"},
        {1, "1."},
        {0.5, ".5"},
        {-5, "-.5e1"},
        {10, "1E+001"},
        {15, "1.500000000000E+001"},
        {0.0025, "2.50000000000000E-0003"},
        {2.5e-5, "2.5e-5"},
        {1e20, "1E20"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "4.9406564584124654e-324"},
        {0, "1e-400"},
        {0, "-0.000001e-999999"},
        {0, "0e999999"},
    };
    for (const auto& c : cases) {
        double v = -99;
        EXPECT_TRUE(numforms::ParseReal(c.text, v)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumFormsRead, ParseRealRejects)
{
    const char* cases[] = {"",      "+",     "-",        ".",     "+.",     "e5",  ".e5",   "1e",  "1e+",
                           "1E-",   "1.2.3", "1..2",     "--1",   "+-1",    "1-",  "1e5.5", "1f",  "1d5",
                           "12abc", "1,5",   "0x1A",     "$1A",   "nan",    "NaN", "Nan",   "inf", "+Inf",
                           "-Inf",  "INF",   "Infinity", "1e309", "-1e400", "1 ",  " 1",    "1\t"};
    for (const char* text : cases) {
        double v = 7;
        EXPECT_FALSE(numforms::ParseReal(text, v)) << '"' << text << '"';
        EXPECT_EQ(v, 7) << '"' << text << '"';
    }
}

TEST(NumFormsRead, StrToFloat)
{
    EXPECT_EQ(numforms::StrToFloat("1.5"), 1.5);
    EXPECT_EQ(numforms::StrToFloat("  -2e3  "), -2000);
    EXPECT_EQ(numforms::StrToFloat("0.0001"), 0.0001);
    for (const char* text : {"", " ", "abc", "1,5", "1.5x", "nan", "INF", "0x10", "1 2"}) {
        ExpectThrows<EConvertError>(std::string("'") + text + "' is not a valid floating point value",
                                    [&] { numforms::StrToFloat(text); });
    }
}

TEST(NumFormsRead, StrToInt)
{
    const struct {
        const char* text;
        int value;
    } good[] = {
        {"42", 42}, {" -7 ", -7}, {"+5", 5}, {"0", 0}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
    for (const auto& c : good) EXPECT_EQ(numforms::StrToInt(c.text), c.value) << c.text;

    for (const char* text : {"", "-", "+", "1.0", "1e3", "2147483648", "-2147483649", "abc", "5 5"}) {
        ExpectThrows<EConvertError>(std::string("'") + text + "' is not a valid integer value",
                                    [&] { numforms::StrToInt(text); });
    }
}

TEST(NumFormsRead, StrToIntTakesOneSignOnly)
{
    for (const char* text : {"+-5", "-+5", "++5", "--5", " +-5"}) {
        int v = 0;
        EXPECT_FALSE(numforms::TryStrToInt(text, v)) << '"' << text << "\" converted to " << v;
        EXPECT_THROW(numforms::StrToInt(text), EConvertError) << '"' << text << '"';
    }
}

}  // namespace
