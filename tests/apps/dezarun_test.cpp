// dezarun end to end: the program run on temporary files.
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "files/textio.h"
#include "support/testsupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Captures one run of the program: its exit status and everything it wrote to stdout and stderr.
struct Result {
    int status;
    std::string out, err;
};

// Each test gets a fresh TempDir, so an output file found there can only come from a run in that
// same test.
class Dezarun : public ::testing::Test {
protected:
    // Arguments reach the shell as one space-joined string, unquoted. Stdout and stderr go to
    // files in the temporary folder, and each call overwrites the previous call's captures. Stdin
    // is /dev/null, so a run that tried to read input would end instead of waiting.
    Result Run(const std::string& args)
    {
        const std::string out = dir.File("stdout"), err = dir.File("stderr");
        const std::string cmd = std::string(DEZARUN_PATH) + " " + args + " >" + out + " 2>" + err + " </dev/null";
        const int rc = std::system(cmd.c_str());
        // A run ended by a signal has no exit code, so it gets -1. That keeps it apart from the 0,
        // 1 and 2 the tests expect.
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out), ReadFile(err)};
    }
    // Builds the three file options. Example() fills them with the shipped example files and the
    // temporary output.
    std::string Files(const std::string& params, const std::string& drivers, const std::string& output)
    {
        return "--params " + params + " --drivers " + drivers + " --output " + output;
    }
    std::string Example() { return Files(par, drr, outFile); }
    // The output file ends its lines with CRLF. Its first two lines are headers, so three lines
    // mean one record.
    std::vector<std::string> OutputLines() { return testsupport::SplitCrLf(ReadFile(outFile)); }
    TempDir dir;
    const std::string par = testsupport::ExamplesDir() + "/deza.par";
    const std::string drr = testsupport::ExamplesDir() + "/deza.drr";
    const std::string outFile = dir.File("run.out");
};

TEST_F(Dezarun, RunsWithDefaultsAndPrintsThePresentTime)
{
    const Result r = Run(Example() + " --no-progress");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Present Time: 2\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(OutputLines().size(), 3u);
}

TEST_F(Dezarun, TimesAndOutputStep)
{
    // A 60000 s run with output every 600 s gives 100 records, plus the 2 header lines.
    Result r = Run(Example() + " --start 0 --stop 60000 --step 60 --output-step 600");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Present Time: 60000\n");
    EXPECT_EQ(OutputLines().size(), 2u + 100u);

    // From 1 in steps of 0.3 the run reaches 1.3, 1.6 and 1.9. Another step would pass 2, so the
    // present time printed is 1.9.
    r = Run(Example() + " --start 1 --stop 2 --step 0.3");
    EXPECT_EQ(r.out, "Present Time: 1.9\n");

    // Repaired like leaving the time-step box; the run goes on.
    r = Run(Example() + " --output-step 5");
    EXPECT_EQ(r.status, 0);
    // The warning goes to stderr, yet the status stays 0.
    EXPECT_EQ(r.err, "Output time step is greater than run length. Output time step decreased to run length.\n");
    EXPECT_EQ(OutputLines().size(), 3u);
}

TEST_F(Dezarun, UsageErrorsExitWithTwoAndTouchNothing)
{
    // Every entry is a usage error: missing files, a step of zero or below, text where a number
    // belongs, an unknown symbol or option, or an option with no value.
    const std::vector<std::string> bad = {
        "",
        "--params " + par + " --drivers " + drr,
        Example() + " --step 0",
        Example() + " --step -1",
        Example() + " --stop ten",
        Example() + " --set NoSuchSymbol=1",
        Example() + " --set DOC1=abc",
        Example() + " --set DOC1",
        Example() + " --hold a",
        Example() + " --reset-every 1.5",
        Example() + " --repeat-drivers x",
        Example() + " --frobnicate",
        Example() + " --start",
    };
    for (const std::string& args : bad) {
        const Result r = Run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_FALSE(r.err.empty()) << args;
        EXPECT_EQ(r.out, "") << args;
        // No output file may appear, so every check must come before the output is opened.
        EXPECT_FALSE(textio::FileExists(outFile)) << args;
    }
    EXPECT_EQ(Run(Example() + " --step 0").err, "Time step must be greater than zero.\n");
    EXPECT_NE(Run("").err.find("usage: dezarun"), std::string::npos);
    // --help is no error: it exits 0 and prints the usage on stdout.
    const Result help = Run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--save-params"), std::string::npos);
}

TEST_F(Dezarun, ParameterFileProblems)
{
    // A missing parameter file is a file problem, not a usage error, so the status is 1. The
    // message names the path.
    const std::string missing = dir.File("missing.par");
    Result r = Run(Files(missing, drr, outFile));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(missing), std::string::npos);
    EXPECT_NE(r.err.find("File not found"), std::string::npos);
    EXPECT_FALSE(textio::FileExists(missing)) << "the host never creates a parameter file";

    const std::string other = dir.File("other.par");
    // The first line names another model, so the file is refused and no parameter is read.
    WriteFile(other, "Some Other Model          1.0.2\r\n");
    r = Run(Files(other, drr, outFile));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The parameter file selected is not compatible with this model. No parameters read.\n");
}

TEST_F(Dezarun, MissingDriverFile)
{
    const Result r = Run(Files(par, dir.File("none.drr"), outFile));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot read driver file \"" + dir.File("none.drr") + "\": File not found\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(textio::FileExists(outFile));  // a run that cannot start creates no output
}

TEST_F(Dezarun, RunErrorIsReportedAloneAndParametersStillSaved)
{
    const std::string saved = dir.File("after.par");
    // Setting BC1 to 0 makes the run divide by zero, which exits with status 1. The saved
    // parameter file is still written and holds that 0.
    const Result r = Run(Example() + " --set BC1=0 --save-params " + saved);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Floating point division by zero\n");
    EXPECT_EQ(r.out, "");
    const std::string text = ReadFile(saved);
    EXPECT_NE(text.find("Bacterial carbon @0       0.00000000000000E+0000 ug"), std::string::npos);
}

TEST_F(Dezarun, SetHoldResetAndSaveParams)
{
    const std::string saved = dir.File("saved.par");
    Result r = Run(Example() +
                   " --start 0 --stop 600 --step 60 --set a=0.5 --set DOC1=12.5 --hold DOC1 --save-params " + saved);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = ReadFile(saved);
    EXPECT_NE(text.find("C diffusion constant      5.00000000000000E-0001 s-1"), std::string::npos);
    EXPECT_NE(text.find("Dissolved Org Carbon @0   1.25000000000000E+0001 ug"), std::string::npos);
    // Skips the header lines: those that do not start with five spaces, or that hold "Time" or
    // "second".
    for (const std::string& line : OutputLines()) {
        if (line.rfind("     ", 0) != 0 || line.find("Time") != std::string::npos ||
            line.find("second") != std::string::npos)
            continue;
        // The columns are 26 characters wide, so offset 7*26 = 182 starts the eighth column.
        // Because DOC1 is held, every record must show 12.5 there.
        EXPECT_EQ(line.substr(7 * 26, 25), "      1.250000000000E+001");
    }

    // A reset every 120 s brings BC2 back after the steps from 0 and 120 ...
    r = Run(Example() + " --start 0 --stop 180 --step 60 --reset BC2 --reset-every 120 --save-params " + saved);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadFile(saved).find("Bacterial carbon @4       1.60000000000000E+0001 ug"), std::string::npos);
    // ... repeated drivers run as well.
    r = Run(Example() + " --start 0 --stop 180 --step 60 --repeat-drivers 60");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Dezarun, ProgressGoesToStderrOnlyWhenAsked)
{
    // --progress writes the percentage to stderr and leaves stdout alone. Without the flag,
    // nothing goes to stderr when it is not a terminal.
    const Result r = Run(Example() + " --stop 11 --progress");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("100%"), std::string::npos);
    EXPECT_EQ(r.out, "Present Time: 11\n");
    EXPECT_EQ(Run(Example() + " --stop 11").err, "");  // stderr is not a terminal here
}

}  // namespace
