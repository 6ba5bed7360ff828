// The three readers on the same awkward tokens: each one reads a number or
// fails with "Invalid numeric input", the same way in every reader, and a
// refused parameter file changes no value.
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "files/fileio.h"
#include "support/testsupport.h"

namespace {

using testsupport::WriteFile;

const char* const Invalid = "Invalid numeric input";

// A number read, or the message of the error that stopped the reader.
using Outcome = std::variant<double, std::string>;

std::string Describe(const Outcome& o)
{
    return std::holds_alternative<double>(o) ? std::to_string(std::get<double>(o)) : std::get<std::string>(o);
}

class HostileTokens : public testsupport::ModelTest {
protected:
    // Each reader meets the token as the last thing in its file: the first
    // state's value, the last driver of the first line, the last column of
    // the first output record (followed by its blank).
    Outcome Param(const std::string& token)
    {
        const int ns = ModelDef.numstate, np = ModelDef.numparam;
        WriteFile(path, "Deza Dizoz                1.0.2\r\nDissolved Org Carbon @0   " + token);
        for (int i = 1; i <= ns; ++i) StateVars[i].value = -1;
        const statearray before = StateVars;
        try {
            EXPECT_TRUE(ReadParamFile(path, np, ParamVars, ns, StateVars));
            return StateVars[1].value;
        } catch (const EInOutError& e) {
            EXPECT_TRUE(StateVars == before) << "a refused file changed the states";
            return e.Message();
        }
    }
    Outcome Driver(const std::string& token)
    {
        WriteFile(path, "Time L\r\nsecond x\r\n1 1 1 1 1 1 " + token);
        OpenDriverFile(path, ModelDef.numdrive, DriverVars, false);
        try {
            double t = 0;
            EXPECT_TRUE(ReadDriverLine(t, ModelDef.numdrive, DriverVars));
            CloseDriverFile();
            return DriverVars[ModelDef.numdrive].value;
        } catch (const EInOutError& e) {
            CloseDriverFile();
            return e.Message();
        }
    }
    Outcome Output(const std::string& token)
    {
        const int ns = ModelDef.numstate, npr = ModelDef.numprocess;
        std::string ones;
        for (int k = 1; k < 1 + ModelDef.numdrive + npr; ++k) ones += "1 ";
        // The writer ends every number with a blank: a number the end of the
        // file cuts is a cut line (see the cut-line tests), not a token.
        WriteFile(path, "Time\r\nsecond\r\n" + ones + token + " ");
        OpenOutputFile(path, ns, StateVars, npr, ProcessVars, false);
        drivearray d;
        statearray s;
        processarray p;
        try {
            double t = 0;
            EXPECT_TRUE(ReadOutputLine(t, ModelDef.numdrive, d, ns, s, npr, p));
            CloseOutputFile();
            return p[npr].value;
        } catch (const EInOutError& e) {
            CloseOutputFile();
            return e.Message();
        }
    }

    testsupport::TempDir dir;
    const std::string path = dir.File("file");
};

TEST_F(HostileTokens, EveryReaderReadsOrRefusesTheSameWay)
{
    const std::string zeros64 = "0." + std::string(61, '0') + "5";  // 64 characters
    const struct {
        std::string token;
        Outcome expected;
    } cases[] = {
        // Not-a-number and infinity spellings, and numbers beyond a double.
        {"nan", Invalid},
        {"NaN", Invalid},
        {"-NAN", Invalid},
        {"+nan(0x1)", Invalid},
        {"inf", Invalid},
        {"+Inf", Invalid},
        {"-INF", Invalid},
        {"Infinity", Invalid},
        {"-infinity", Invalid},
        {"1e999", Invalid},
        {"-1.8e308", Invalid},
        {"0x1p3", Invalid},
        // Files that end inside a token.
        {"1.5E", Invalid},
        {"1e+", Invalid},
        {"-", Invalid},
        {".", Invalid},
        {"1.5", 1.5},
        {"2.", 2.0},
        // Token length: 64 characters still read, 65 do not.
        {zeros64, 5e-62},
        {zeros64 + "0", Invalid},
        {std::string(100000, '7'), Invalid},
        // Binary bytes: above 32 they are part of a token, NUL and the other
        // control characters separate tokens, Ctrl-Z ends the file.
        {std::string("\xff\xfe\x80", 3), Invalid},
        {std::string("12\x7f", 3), Invalid},
        {std::string("3\0"
                     "99",
                     4),
         3.0},
        {std::string("\x01\x02\t4\x1f"
                     "5",
                     6),
         4.0},
        {"6\x1a"
         "x",
         6.0},
        {"-0", 0.0},
        {"1e-400", 0.0},
        {"+.5e+1", 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.size() > 80 ? c.token.substr(0, 20) + "..." : c.token);
        const Outcome got[] = {Param(c.token), Driver(c.token), Output(c.token)};
        const char* const readers[] = {"parameter", "driver", "output"};
        for (int r = 0; r < 3; ++r) EXPECT_EQ(got[r], c.expected) << readers[r] << " reader: " << Describe(got[r]);
    }
}

}  // namespace
