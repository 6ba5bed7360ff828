// dezarun's single run: the model from a parameter and a driver file into an
// output file, without windows.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/commands.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runcontrol.h"
#include "run/runsetup.h"

namespace commands {

namespace {

// Printed to stdout for --help and appended to stderr after every usage error.
const char* const kUsage =
    "usage: dezarun --params FILE.par --drivers FILE.drr --output FILE.out\n"
    "               [--start T] [--stop T] [--step DT] [--output-step DT]\n"
    "               [--hold SYM[,SYM...]] [--reset SYM[,SYM...]] [--reset-every N]\n"
    "               [--repeat-drivers N] [--set SYM=VALUE]... [--save-params FILE.par]\n"
    "               [--progress | --no-progress]\n"
    "\n"
    "Runs the Deza Dizoz model from the parameter file and the driver file and\n"
    "writes the output file. Defaults: start 1, stop 2, step 1, output step =\n"
    "step. --set, --hold and --reset name state variables or parameters by\n"
    "symbol (case-sensitive). --save-params writes the tables after the run.\n"
    "Exit status: 0 success, 1 run, file or model error, 2 usage error.\n"
    "\n"
    "Many runs: dezarun sweep (a plan of runs on all cores or a Slurm cluster),\n"
    "dezarun plan and dezarun analyze (sensitivity and uncertainty), dezarun fit\n"
    "and dezarun mcmc (calibration against observations), dezarun steady and\n"
    "dezarun spinup (equilibria and spin-up); each takes --help.\n";

// Raw option texts, checked later by PathArgument and ParseRunOptions, so usage errors surface in
// one place.
struct Options {
    std::string params, drivers, output, saveParams;
    bool save = false;  // --save-params given, even empty
    RunOptionTexts run;
    int progress = -1;  // -1: when stderr is a terminal
    bool help = false;
};

// Splits at every comma and keeps empty pieces: "a,,b" gives {"a","","b"}, "a," gives {"a",""} and
// "" gives {""}.
std::vector<std::string> SplitList(const std::string& s)
{
    std::vector<std::string> items;
    size_t b = 0;
    for (;;) {
        const size_t c = s.find(',', b);
        items.push_back(s.substr(b, c == std::string::npos ? std::string::npos : c - b));
        if (c == std::string::npos) break;
        b = c + 1;
    }
    return items;
}

// Accepts both "--opt value" and "--opt=value"; only arguments starting with "--" are split at
// '='. Single-value options keep the last given value, while --hold, --reset and --set accumulate.
Options ParseArguments(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.erase(eq);
                hasValue = true;
            }
        }
        // With "--opt=value" the inline text is returned even when empty. Otherwise the next
        // argument is consumed and i advances past it, so that value is never read as an option.
        auto take = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= argc) throw UsageError("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--params") {
            o.params = take();
        } else if (arg == "--drivers") {
            o.drivers = take();
        } else if (arg == "--output") {
            o.output = take();
        } else if (arg == "--start") {
            o.run.start = take();
        } else if (arg == "--stop") {
            o.run.stop = take();
        } else if (arg == "--step") {
            o.run.step = take();
        } else if (arg == "--output-step") {
            o.run.outputStep = take();
        } else if (arg == "--hold") {
            for (auto& s : SplitList(take())) o.run.hold.push_back(s);
        } else if (arg == "--reset") {
            for (auto& s : SplitList(take())) o.run.reset.push_back(s);
        } else if (arg == "--reset-every") {
            o.run.resetEvery = take();
        } else if (arg == "--repeat-drivers") {
            o.run.repeatDrivers = take();
        } else if (arg == "--set") {
            o.run.sets.push_back(take());
        } else if (arg == "--save-params") {
            o.saveParams = take();
            o.save = true;
        } else if (arg == "--progress" && !hasValue) {
            o.progress = 1;
        } else if (arg == "--no-progress" && !hasValue) {
            o.progress = 0;
        } else {
            // Reports argv[i] as typed, including any "=value" part that was cut from arg.
            throw UsageError("unknown argument '" + textio::ForMessage(argv[i]) + "'");
        }
    }
    return o;
}

// StepDone receives a percentage and redraws only when it changes. At 37, filled is 37*40/100 = 14
// (integer division), giving 14 '#' and 26 '.'. The leading '\r' makes each drawing overwrite the
// last.
class ProgressBar : public RunObserver {
public:
    void StepDone(int position) override
    {
        if (position == last_) return;
        last_ = position;
        constexpr int width = 40;
        char bar[width + 1];
        const int filled = position * width / 100;
        for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%", bar, position);
        std::fflush(stderr);
        drawn_ = true;
    }
    void RunEnded() override
    {
        // The newline is written only if a bar was drawn, so a run that never reported leaves
        // stderr untouched.
        if (drawn_) std::fputc('\n', stderr);
    }
    bool LeavesTablesAlone() const override { return true; }

private:
    int last_ = -1;
    bool drawn_ = false;
};

void PrintError(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

int RunCommand(int argc, char** argv)
{
    // The tables are set up before parsing, with the defaults that the usage text gives.
    StartUp(1.0, 2.0, 1.0);
    Options o;
    TRunSetup setup;
    try {
        o = ParseArguments(argc, argv);
        if (o.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        setup.params = PathArgument("--params", o.params);
        setup.drivers = PathArgument("--drivers", o.drivers);
        setup.output = PathArgument("--output", o.output);
        // The result is discarded; the call only lets a --save-params that PathArgument refuses
        // end as a usage error with status 2.
        if (o.save) PathArgument("--save-params", o.saveParams);
        ParseRunOptions(o.run).ApplyTo(setup);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun: %s\n\n%s", e.what(), kUsage);
        return 2;
    }
    // A nonzero value is the exit status to return.
    if (const int refused = RefusedSetup(setup, "", kUsage)) return refused;
    // Beyond a file size limit a write fails (EFBIG) instead of killing the
    // run part-way through a line.
    std::signal(SIGXFSZ, SIG_IGN);

    TOutputStepRepair repair;
    // PrepareRun raises what the core would otherwise also show.
    SetCoreMessageSink([](const std::string&) {});
    try {
        repair = PrepareRun(setup);
    } catch (const Exception& e) {
        SetCoreMessageSink(nullptr);
        PrintError(e.Message());
        return 1;
    }
    SetCoreMessageSink(nullptr);
    // A repaired output step is reported, but the run goes on.
    if (repair.repaired) PrintError(repair.message);

    const auto saveError = [&o](const Exception& e) {
        PrintError("Cannot write parameter file \"" + textio::ForMessage(o.saveParams) + "\": " + e.Message());
    };
    if (!o.saveParams.empty()) {
        // Refused before the run: saving would replace one of its files.
        try {
            CheckParamSaveTarget(o.saveParams, DriverFileName, OutputFileName);
        } catch (const ESaveFileClash& e) {
            PrintError(e.Message());
            return 1;
        } catch (const Exception& e) {
            saveError(e);
            return 1;
        }
    }
    // Without --progress or --no-progress, the bar appears only when stderr is a terminal.
    const bool showProgress = o.progress == 1 || (o.progress == -1 && ::isatty(STDERR_FILENO));
    ProgressBar progress;
    int status = 0;
    try {
        // A failed run sets status 1 without returning, so --save-params below still writes the
        // tables as the run left them.
        RunControl.Run(showProgress ? &progress : nullptr);
    } catch (const ERunFileError& e) {
        PrintError(e.NamedMessage());
        status = 1;
    } catch (const std::exception& e) {
        PrintError(e.what());
        status = 1;
    }

    if (!o.saveParams.empty()) {
        try {
            WriteParamFile(o.saveParams, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars,
                           textio::Links::Replace);
        } catch (const Exception& e) {
            saveError(e);
            status = 1;
        }
    }
    // Printed only when the run and any save succeeded.
    if (status == 0) std::printf("Present Time: %s\n", numforms::General(CurrentTime, 5).c_str());
    return status;
}

}  // namespace commands
