// dezarun spinup: the driver cycle repeated until the states stop drifting,
// the spun-up states written as a parameter file with the drift per cycle
// beside it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/commands.h"
#include "commands/steadyfiles.h"
#include "ensemble/settings.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"
#include "steady/steady.h"

namespace commands {

namespace {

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

}  // namespace

int SpinupCommand(int argc, char** argv)
{
    CLI::App app{"Spin-up of the model over a repeated driver cycle", "dezarun spinup"};
    std::string params, drivers, out, cycleText, repeatText, start, step, tol;
    int maxCycles = 1000;
    bool help = false;
    app.add_option("--params", params)->required()->check(NonEmptyPath);
    app.add_option("--drivers", drivers)->required()->check(NonEmptyPath);
    app.add_option("--cycle", cycleText);
    app.add_option("--repeat-drivers", repeatText);
    app.add_option("--start", start);
    app.add_option("--step", step);
    app.add_option("--tol", tol);
    app.add_option("--max-cycles", maxCycles)->check(WholeIn(1, 1000000000));
    app.add_option("-o", out)->check(NonEmptyPath);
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

    StartUp(1.0, 2.0, 1.0);
    TRunSetup setup;
    steady::TSpinupOptions options;
    try {
        setup.params = params;
        setup.drivers = drivers;
        // The run writes no output worth keeping; the states are the result.
        setup.output = "/dev/null";
        if (cycleText.empty() && repeatText.empty()) throw UsageError("--cycle is required");
        if (!cycleText.empty()) options.cycle = Whole("--cycle", cycleText);
        if (!repeatText.empty()) {
            const int repeat = Whole("--repeat-drivers", repeatText);
            if (!cycleText.empty() && repeat != options.cycle)
                throw UsageError("--cycle and --repeat-drivers name the same repeat time; they differ");
            options.cycle = repeat;
        }
        // The repeat time's own rule (above zero) with its usual message.
        setup.repeatDrivers = options.cycle;
        if (!start.empty()) setup.start = Number("--start", start);
        if (!step.empty()) setup.step = Number("--step", step);
        // SpinUp sets the stop time; one step keeps the set-up's check from
        // refusing a start after the default stop.
        setup.stop = setup.start + setup.step;
        if (!tol.empty()) options.tol = Number("--tol", tol);
        if (!(options.tol > 0)) throw UsageError("--tol must be greater than zero");
        options.maxCycles = maxCycles;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun spinup: %s\n\n%s", e.what(), kSpinupUsage);
        return 2;
    }
    if (const int refused = RefusedSetup(setup, "spinup", kSpinupUsage)) return refused;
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
        stepsPerCycle = steady::StepsPerCycle(options.cycle);
    } catch (const Exception& e) {
        std::fprintf(stderr, "dezarun spinup: %s\n\n%s", e.Message().c_str(), kSpinupUsage);
        return 2;
    }
    // One output line per cycle, into /dev/null: PrepareRun's output step was
    // measured against its one-step run.
    OutputStep = double(stepsPerCycle) * TimeStep;

    const std::string drift = out.empty() ? std::string() : Beside(out, ".drift.csv");
    const std::string record = out.empty() ? std::string() : Beside(out, ".json");
    if (!out.empty())
        if (const int refused = RefusedTargets({out, drift, record}, "spinup")) return refused;

    const bool showProgress = ::isatty(STDERR_FILENO);
    steady::TSpinupResult r;
    try {
        r = steady::SpinUp(options, nullptr, [&](int cycle, double maxDrift) {
            if (showProgress) std::fprintf(stderr, "\rcycle %d: largest drift %.3g   ", cycle, maxDrift);
        });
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
    const std::string summary = steady::Summary(r, options);
    if (out.empty()) {
        std::printf("%s No -o given: nothing was written.\n", summary.c_str());
        return r.converged ? 0 : 1;
    }

    try {
        steady::WriteDriftTable(drift, r);
    } catch (const Exception& e) {
        std::fprintf(stderr, "Cannot write \"%s\": %s\n", textio::ForMessage(drift).c_str(), e.Message().c_str());
        return 1;
    }
    if (!r.converged) {
        std::printf("%s Wrote the drift per cycle to %s; the states were not written.\n", summary.c_str(),
                    drift.c_str());
        return 1;
    }
    try {
        nlohmann::ordered_json j;
        j["command"] = Joined(argc, argv);
        j["created"] = ensemble::UtcNow();
        j["inputs"] = InputsRecord();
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
        result["last_max_drift"] =
            r.maxDrift.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.maxDrift.back());
        result["drift_table"] = ensemble::AbsolutePath(drift);
        for (int i = 1; i <= ModelDef.numstate; ++i) result["states"][StateVars[i].symbol] = r.states[i];
        result["seconds"] = r.seconds;
        j["result"] = result;
        // The record first: a parameter file beside it always has its own.
        WriteRecord(record, j);
    } catch (const Exception& e) {
        std::fprintf(stderr, "Cannot write \"%s\": %s\n", textio::ForMessage(record).c_str(), e.Message().c_str());
        return 1;
    }
    try {
        steady::WriteStatesFile(out, r.states);
    } catch (const Exception& e) {
        std::remove(record.c_str());
        std::fprintf(stderr, "Cannot write parameter file \"%s\": %s\n", textio::ForMessage(out).c_str(),
                     e.Message().c_str());
        return 1;
    }
    std::printf("%s Wrote the spun-up states to %s, the drift per cycle to %s and the record to %s.\n", summary.c_str(),
                out.c_str(), drift.c_str(), record.c_str());
    return 0;
}

}  // namespace commands
