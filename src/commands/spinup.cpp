// dezarun spinup: the driver cycle repeated until the states stop drifting,
// the spun-up states written as a parameter file with the drift per cycle
// beside it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/commands.h"
#include "commands/provenance.h"
#include "commands/steadyfiles.h"
#include "ensemble/settings.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"
#include "steady/steady.h"

namespace commands {

namespace {

// Printed to stdout for --help and to stderr after usage errors.
const char* const kSpinupUsage =
    "usage: dezarun spinup --params BASE.par --drivers D.drr --cycle P [--start T] [--step DT]\n"
    "               [--tol X] [--max-cycles N] [-o SPUN.par] [--repeat-drivers P]\n"
    "\n"
    "Runs the model from the parameter file's states with the drivers repeated:\n"
    "the driver clock goes back to the start time once it passes P (the repeat\n"
    "rule of --repeat-drivers, which may name P instead of --cycle). Stops when\n"
    "no state changes over one cycle by more than --tol (default 1e-6) relative\n"
    "to its size (with a floor of 1e-10), or after --max-cycles cycles (default\n"
    "1000). Defaults: start 1, step 1. With -o, writes the drift of every state\n"
    "per cycle to SPUN.drift.csv (cycle,SYM,...), and when converged the spun-up\n"
    "states to SPUN.par with the record of inputs, settings and result in\n"
    "SPUN.json.\n"
    "Exit status: 0 converged, 1 not converged (only the drift table written) or\n"
    "a run or file error, 2 usage error or refused output.\n";

// The command's arguments as given.
struct SpinupArgs {
    // Kept as text so ReadSettings can tell an absent option (empty) from a given one and convert
    // it with the option's name in the message.
    std::string params, drivers, out, cycleText, repeatText, start, step, tol;
    int maxCycles = 1000;
    // The command line joined, kept for the JSON record.
    std::string command;  // as the record keeps it
};

// The files -o names: the states, the drift per cycle beside them, the record.
struct SpinupFiles {
    std::string out, drift, record;
};

// Each step returns the exit status when the command ends there.
using Stop = std::optional<int>;

// Help is checked before parse, so --help prints the usage even when required options are missing.
// set_help_flag() removes CLI11's own help flag, and -h/--help is re-added as a plain flag so
// parse accepts it.
Stop ParseArguments(int argc, char** argv, SpinupArgs& a)
{
    CLI::App app{"Spin-up of the model over a repeated driver cycle", "dezarun spinup"};
    bool help = false;
    app.add_option("--params", a.params)->required()->check(NonEmptyPath);
    app.add_option("--drivers", a.drivers)->required()->check(NonEmptyPath);
    app.add_option("--cycle", a.cycleText);
    app.add_option("--repeat-drivers", a.repeatText);
    app.add_option("--start", a.start);
    app.add_option("--step", a.step);
    app.add_option("--tol", a.tol);
    app.add_option("--max-cycles", a.maxCycles)->check(WholeIn(1, 1000000000));
    app.add_option("-o", a.out)->check(NonEmptyPath);
    // A value given again replaces the first, as for the run options.
    for (CLI::Option* o : app.get_options())
        if (o->get_expected_max() == 1) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    if (AsksForHelp(argc, argv)) {
        std::fputs(kSpinupUsage, stdout);
        return 0;
    }
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dezarun spinup: %s\n\n%s", e.what(), kSpinupUsage);
        return 2;
    }
    // Stored only after a successful parse.
    a.command = Joined(argc, argv);
    return std::nullopt;
}

// The run set-up and the spin-up's options, refused before anything is read.
Stop ReadSettings(const SpinupArgs& a, TRunSetup& setup, steady::TSpinupOptions& options)
{
    // Tables are set up with the run's defaults before any option is applied to the set-up.
    StartUp(1.0, 2.0, 1.0);
    try {
        setup.params = a.params;
        setup.drivers = a.drivers;
        // The run writes no output worth keeping; the states are the result.
        setup.output = "/dev/null";
        // At least one of the two must name the repeat time.
        if (a.cycleText.empty() && a.repeatText.empty()) throw UsageError("--cycle is required");
        if (!a.cycleText.empty()) options.cycle = Whole("--cycle", a.cycleText);
        if (!a.repeatText.empty()) {
            const int repeat = Whole("--repeat-drivers", a.repeatText);
            // "--cycle 365 --repeat-drivers 365" is accepted; 365 with 360 is refused.
            if (!a.cycleText.empty() && repeat != options.cycle)
                throw UsageError("--cycle and --repeat-drivers name the same repeat time; they differ");
            options.cycle = repeat;
        }
        // The repeat time's own rule (above zero) with its usual message.
        setup.repeatDrivers = options.cycle;
        if (!a.start.empty()) setup.start = Number("--start", a.start);
        if (!a.step.empty()) setup.step = Number("--step", a.step);
        // SpinUp sets the stop time; one step keeps the set-up's check from
        // refusing a start after the default stop.
        setup.stop = setup.start + setup.step;
        if (!a.tol.empty()) options.tol = Number("--tol", a.tol);
        // Written as !(tol > 0) so NaN, which compares false, is refused along with zero and
        // negatives.
        if (!(options.tol > 0)) throw UsageError("--tol must be greater than zero");
        options.maxCycles = a.maxCycles;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun spinup: %s\n\n%s", e.what(), kSpinupUsage);
        return 2;
    }
    // RefusedSetup's nonzero value is the exit status.
    if (const int refused = RefusedSetup(setup, "spinup", kSpinupUsage)) return refused;
    return std::nullopt;
}

// The tables and drivers read, and the cycle measured in time steps.
Stop PrepareCycle(TRunSetup& setup, const steady::TSpinupOptions& options)
{
    // The core's own messages are dropped while PrepareRun runs, because its exception carries
    // them; the sink is restored on both paths.
    SetCoreMessageSink([](const std::string&) {});
    try {
        PrepareRun(setup);
    } catch (const Exception& e) {
        SetCoreMessageSink(nullptr);
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        return 1;
    }
    SetCoreMessageSink(nullptr);
    int64_t stepsPerCycle = 0;
    try {
        // StepsPerCycle may refuse the cycle, which counts as a usage error with status 2.
        stepsPerCycle = steady::StepsPerCycle(options.cycle);
    } catch (const Exception& e) {
        std::fprintf(stderr, "dezarun spinup: %s\n\n%s", e.Message().c_str(), kSpinupUsage);
        return 2;
    }
    // One output line per cycle, into /dev/null: PrepareRun's output step was
    // measured against its one-step run.
    OutputStep = double(stepsPerCycle) * TimeStep;
    return std::nullopt;
}

// Without -o all three names stay empty, which SpinupCommand takes to mean nothing is written.
SpinupFiles Files(const std::string& out)
{
    SpinupFiles f;
    f.out = out;
    f.drift = out.empty() ? std::string() : Beside(out, ".drift.csv");
    f.record = out.empty() ? std::string() : Beside(out, ".json");
    return f;
}

// The cycles until the states stop drifting, with the drift shown on a terminal.
Stop RunCycles(const steady::TSpinupOptions& options, steady::TSpinupResult& r)
{
    // Progress follows only whether stderr is a terminal; no option changes it.
    const bool showProgress = ::isatty(STDERR_FILENO);
    try {
        // Called once per cycle; the '\r' and trailing spaces overwrite the previous line,
        // including any longer text.
        r = steady::SpinUp(options, nullptr, [&](int cycle, double maxDrift) {
            if (showProgress) std::fprintf(stderr, "\rcycle %d: largest drift %.3g   ", cycle, maxDrift);
        });
        // Every path ends the progress line, so later messages start on a fresh line.
        if (showProgress) std::fputc('\n', stderr);
    } catch (const ERunFileError& e) {
        if (showProgress) std::fputc('\n', stderr);
        std::fprintf(stderr, "%s\n", e.NamedMessage().c_str());
        return 1;
    } catch (const std::exception& e) {
        if (showProgress) std::fputc('\n', stderr);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return std::nullopt;
}

// A failed write prints the file and reason and gives status 1.
Stop WriteDrift(const SpinupFiles& f, const steady::TSpinupResult& r)
{
    try {
        steady::WriteDriftTable(f.drift, r);
    } catch (const Exception& e) {
        std::fprintf(stderr, "Cannot write \"%s\": %s\n", textio::ForMessage(f.drift).c_str(), e.Message().c_str());
        return 1;
    }
    return std::nullopt;
}

// The record first: a parameter file beside it always has its own.
Stop WriteSpunUp(const SpinupArgs& a, const SpinupFiles& f, const steady::TSpinupOptions& options,
                 const steady::TSpinupResult& r)
{
    try {
        nlohmann::ordered_json j;
        j["command"] = a.command;
        j["created"] = ensemble::UtcNow();
        j["inputs"] = InputsRecord();
        j["program"] = ProgramRecord<nlohmann::ordered_json>();
        j["settings"] = {{"cycle", options.cycle},
                         {"start", StartTime},
                         {"step", TimeStep},
                         {"tol", options.tol},
                         {"abs_floor", options.absFloor},
                         {"max_cycles", options.maxCycles}};
        nlohmann::ordered_json result;
        result["converged"] = r.converged;
        result["cycles"] = r.cycles;
        result["steps_per_cycle"] = r.stepsPerCycle;
        result["cycle_length"] = r.cycleLength;
        // null when the result holds no drift values.
        result["last_max_drift"] =
            r.maxDrift.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.maxDrift.back());
        // The record names the drift table by absolute path.
        result["drift_table"] = ensemble::AbsolutePath(f.drift);
        // r.states is indexed like StateVars, from 1 to numstate, and keyed here by each state's
        // symbol.
        for (int i = 1; i <= ModelDef.numstate; ++i) result["states"][StateVars[i].symbol] = r.states[i];
        result["seconds"] = r.seconds;
        j["result"] = result;
        WriteRecord(f.record, j);
    } catch (const Exception& e) {
        std::fprintf(stderr, "Cannot write \"%s\": %s\n", textio::ForMessage(f.record).c_str(), e.Message().c_str());
        return 1;
    }
    try {
        steady::WriteStatesFile(f.out, r.states);
    } catch (const Exception& e) {
        // The record was written first, so it is removed when the states file cannot be written.
        std::remove(f.record.c_str());
        std::fprintf(stderr, "Cannot write parameter file \"%s\": %s\n", textio::ForMessage(f.out).c_str(),
                     e.Message().c_str());
        return 1;
    }
    return std::nullopt;
}

}  // namespace

// Runs the steps in order: parse, settings, prepare, target check, cycles, then writes. Each step
// returns a Stop that, when set, is the exit status.
int SpinupCommand(int argc, char** argv)
{
    SpinupArgs args;
    if (const Stop s = ParseArguments(argc, argv, args)) return *s;
    TRunSetup setup;
    steady::TSpinupOptions options;
    if (const Stop s = ReadSettings(args, setup, options)) return *s;
    if (const Stop s = PrepareCycle(setup, options)) return *s;
    const SpinupFiles files = Files(args.out);
    // All three targets are checked before any cycle runs, and only when -o is given.
    if (!files.out.empty())
        if (const int refused = RefusedTargets({files.out, files.drift, files.record}, "spinup")) return refused;
    steady::TSpinupResult r;
    if (const Stop s = RunCycles(options, r)) return *s;

    const std::string summary = steady::Summary(r, options);
    // Without -o the status still reflects convergence: 0 converged, 1 not.
    if (files.out.empty()) {
        std::printf("%s No -o given: nothing was written.\n", summary.c_str());
        return r.converged ? 0 : 1;
    }
    // The drift table is written whether or not the spin-up converged.
    if (const Stop s = WriteDrift(files, r)) return *s;
    // Unconverged states are never written; only the drift table remains, and the status is 1.
    if (!r.converged) {
        std::printf("%s Wrote the drift per cycle to %s; the states were not written.\n", summary.c_str(),
                    files.drift.c_str());
        return 1;
    }
    if (const Stop s = WriteSpunUp(args, files, options, r)) return *s;
    std::printf("%s Wrote the spun-up states to %s, the drift per cycle to %s and the record to %s.\n", summary.c_str(),
                files.out.c_str(), files.drift.c_str(), files.record.c_str());
    return 0;
}

}  // namespace commands
