// dezarun: runs the model without windows, for batch work.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/commands.h"
#include "calibration/fitcommand.h"
#include "ensemble/cli.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runcontrol.h"
#include "run/runsetup.h"

namespace {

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
    "(calibration against observations); each takes --help.\n";

struct UsageError {
    std::string text;
};

struct Setting {
    double* target;
    double value;
};

struct Options {
    std::string params, drivers, output, saveParams;
    std::string start, stop, step, outputStep;
    std::vector<std::string> hold, reset, sets;
    std::string resetEvery, repeatDrivers;
    int progress = -1;  // -1: when stderr is a terminal
    bool help = false;
};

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
        auto take = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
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
            o.start = take();
        } else if (arg == "--stop") {
            o.stop = take();
        } else if (arg == "--step") {
            o.step = take();
        } else if (arg == "--output-step") {
            o.outputStep = take();
        } else if (arg == "--hold") {
            for (auto& s : SplitList(take())) o.hold.push_back(s);
        } else if (arg == "--reset") {
            for (auto& s : SplitList(take())) o.reset.push_back(s);
        } else if (arg == "--reset-every") {
            o.resetEvery = take();
        } else if (arg == "--repeat-drivers") {
            o.repeatDrivers = take();
        } else if (arg == "--set") {
            o.sets.push_back(take());
        } else if (arg == "--save-params") {
            o.saveParams = take();
        } else if (arg == "--progress" && !hasValue) {
            o.progress = 1;
        } else if (arg == "--no-progress" && !hasValue) {
            o.progress = 0;
        } else {
            throw UsageError{"unknown argument '" + textio::ForMessage(argv[i]) + "'"};
        }
    }
    return o;
}

double NumberArgument(const std::string& option, const std::string& text)
{
    double value = 0.0;
    if (!numforms::TryStrToFloat(text, value))
        throw UsageError{option + ": '" + textio::ForMessage(text) + "' is not a valid floating point value"};
    return value;
}

int WholeArgument(const std::string& option, const std::string& text)
{
    int value = 0;
    if (!numforms::TryStrToInt(text, value))
        throw UsageError{option + ": '" + textio::ForMessage(text) + "' is not a valid integer value"};
    return value;
}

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
        if (drawn_) std::fputc('\n', stderr);
    }
    bool LeavesTablesAlone() const override { return true; }

private:
    int last_ = -1;
    bool drawn_ = false;
};

void PrintError(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
}

int Main(int argc, char** argv)
{
    StartUp(1.0, 2.0, 1.0);
    RunControl = TRunControl{};
    RunControl.BatchMode = true;

    Options o;
    std::vector<Setting> settings;
    std::vector<int> holdStates, resetStates;
    int resetEvery = 0, repeatTime = 0;
    double start = StartTime, stop = StopTime, step = TimeStep, outputStep = 0.0;
    try {
        o = ParseArguments(argc, argv);
        if (o.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (o.params.empty()) throw UsageError{"--params is required"};
        if (o.drivers.empty()) throw UsageError{"--drivers is required"};
        if (o.output.empty()) throw UsageError{"--output is required"};
        if (!o.start.empty()) start = NumberArgument("--start", o.start);
        if (!o.stop.empty()) stop = NumberArgument("--stop", o.stop);
        if (!o.step.empty()) step = NumberArgument("--step", o.step);
        outputStep = o.outputStep.empty() ? step : NumberArgument("--output-step", o.outputStep);
        for (const std::string& s : o.sets) {
            const size_t eq = s.find('=');
            if (eq == std::string::npos)
                throw UsageError{"--set needs SYM=VALUE, got '" + textio::ForMessage(s) + "'"};
            const std::string symbol = textio::ForMessage(s.substr(0, eq));
            const double value = NumberArgument("--set " + symbol, s.substr(eq + 1));
            if (const int i = FindStateSymbol(symbol))
                settings.push_back({&StateVars[i].value, value});
            else if (const int j = FindParamSymbol(symbol))
                settings.push_back({&ParamVars[j].value, value});
            else
                throw UsageError{"--set: unknown symbol '" + symbol + "'"};
        }
        for (const std::string& symbol : o.hold) {
            const int i = FindStateSymbol(symbol);
            if (!i) throw UsageError{"--hold: unknown state variable '" + textio::ForMessage(symbol) + "'"};
            holdStates.push_back(i);
        }
        for (const std::string& symbol : o.reset) {
            const int i = FindStateSymbol(symbol);
            if (!i) throw UsageError{"--reset: unknown state variable '" + textio::ForMessage(symbol) + "'"};
            resetStates.push_back(i);
        }
        if (!o.resetEvery.empty()) {
            resetEvery = WholeArgument("--reset-every", o.resetEvery);
            if (resetEvery <= 0) throw UsageError{msg::ResetIntervalNotPositive};
        }
        if (!o.repeatDrivers.empty()) repeatTime = WholeArgument("--repeat-drivers", o.repeatDrivers);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun: %s\n\n%s", e.text.c_str(), kUsage);
        return 2;
    }
    if (!(step > 0.0)) {
        PrintError(msg::TimeStepNotPositive);
        return 2;
    }
    if (!(stop > start)) {
        PrintError(msg::StopNotAfterStart);
        return 2;
    }
    // Beyond a file size limit a write fails (EFBIG) instead of killing the
    // run part-way through a line.
    std::signal(SIGXFSZ, SIG_IGN);

    // Parameters, then the command line's own values on top of them.
    ParamFileName = o.params;
    try {
        if (!ReadParamFile(ParamFileName, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars)) return 1;
    } catch (const Exception& e) {
        PrintError("Cannot read parameter file \"" + textio::ForMessage(o.params) + "\": " + e.Message());
        return 1;
    }
    for (const Setting& s : settings) *s.target = s.value;
    for (int i : holdStates) StateVars[i].holdconstant = true;
    for (int i : resetStates) StateVars[i].reset = true;

    StartTime = start;
    StopTime = stop;
    TimeStep = step;
    CalcTime = StartTime;
    const TOutputStepRepair repair = RepairOutputStep(outputStep);
    if (repair.repaired) PrintError(repair.message);
    OutputStep = repair.step;

    if (!o.repeatDrivers.empty()) {
        RunControl.RepeatDrivers = true;
        RunControl.RepeatDriveTime = repeatTime;
    }
    if (!o.resetEvery.empty()) {
        RunControl.ResetStates = true;
        RunControl.ResetStateTime = resetEvery;
    }

    DriverFileName = o.drivers;
    OutputFileName = o.output;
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
    const bool showProgress = o.progress == 1 || (o.progress == -1 && ::isatty(STDERR_FILENO));
    ProgressBar progress;
    int status = 0;
    try {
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
            WriteParamFile(o.saveParams, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
        } catch (const Exception& e) {
            saveError(e);
            status = 1;
        }
    }
    if (status == 0) std::printf("Present Time: %s\n", numforms::General(CurrentTime, 5).c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // `dezarun sweep ...` and its worker and merge commands.
    if (ensemble::IsEnsembleCommand(argc, argv)) return ensemble::Main(argc, argv);
    // `dezarun plan ...` and `dezarun analyze ...`: sampling plans and their analyses.
    if (argc > 1 && std::string(argv[1]) == "plan") return analysis::PlanCommand(argc - 1, argv + 1);
    if (argc > 1 && std::string(argv[1]) == "analyze") return analysis::AnalyzeCommand(argc - 1, argv + 1);
    if (calibration::IsFitCommand(argc, argv)) return calibration::FitMain(argc, argv);
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        PrintError(e.what());
        return 1;
    }
}
