// dezarun steady: the states where every derivative is zero with the drivers
// held at one time of the driver file, written as a parameter file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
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

// The exit statuses listed here are the ones SteadyCommand returns: 0 when a state is found, 1
// when none is found or a file fails, 2 for usage errors and refused setups or targets.
const char* const kSteadyUsage =
    "usage: dezarun steady --params BASE.par --drivers D.drr --at T [-o STEADY.par]\n"
    "               [--method newton|run] [--tol X] [--max-time T] [--hold SYM[,SYM...]]\n"
    "\n"
    "Finds the states where every derivative is zero with the drivers held at\n"
    "their values at time T of the driver file and the --hold states fixed:\n"
    "damped Newton on the model's derivatives, falling back to running the model\n"
    "with the drivers frozen (--method run: only that). Accepted when the largest\n"
    "relative derivative is at most --tol (default 1e-10 per time unit); the run\n"
    "goes on for at most --max-time time units (default 0.1 / tol). Prints the\n"
    "result with the Jacobian's eigenvalues and a stability verdict; with -o,\n"
    "writes the parameter file with the steady states and beside it STEADY.json,\n"
    "the record of the inputs, settings and result.\n"
    "Exit status: 0 found, 1 no steady state found (nothing written) or a file\n"
    "error, 2 usage error or refused output.\n";

// Each eigenvalue becomes a two-element array [real, imaginary], in the order of r.eigenvalues;
// -0.5 with no imaginary part is written as [-0.5, 0.0].
nlohmann::ordered_json Eigenvalues(const steady::TSteadyResult& r)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : r.eigenvalues) list.push_back({e.real(), e.imag()});
    return list;
}

// Gives the name written to the record's stability field. A value outside the three handled cases
// falls through to an empty string.
const char* StabilityName(steady::TStability s)
{
    switch (s) {
        case steady::TStability::Stable: return "stable";
        case steady::TStability::Unstable: return "unstable";
        case steady::TStability::ZeroEigenvalue: return "zero eigenvalue";
    }
    return "";
}

}  // namespace

int SteadyCommand(int argc, char** argv)
{
    CLI::App app{"Steady state of the model", "dezarun steady"};
    // --tol and --max-time are kept as text so that an empty string tells an absent option from a
    // given value. method starts as newton, the default in the usage.
    std::string params, drivers, out, at, method = "newton", tol, maxTime;
    std::vector<std::string> hold;
    bool help = false;
    app.add_option("--params", params)->required()->check(NonEmptyPath);
    app.add_option("--drivers", drivers)->required()->check(NonEmptyPath);
    app.add_option("--at", at)->required();
    app.add_option("-o", out)->check(NonEmptyPath);
    app.add_option("--method", method);
    app.add_option("--tol", tol);
    app.add_option("--max-time", maxTime);
    app.add_option("--hold", hold)->delimiter(',');
    // A value given again replaces the first, as for the run options.
    for (CLI::Option* o : app.get_options())
        if (o->get_expected_max() == 1) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // CLI11's own help flag is removed and -h/--help is added as a plain flag. Help is looked for
    // in argv before parsing, because a bare help request would otherwise fail first on the
    // missing required options.
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    if (AsksForHelp(argc, argv)) {
        std::fputs(kSteadyUsage, stdout);
        return 0;
    }
    try {
        // CLI11 takes the first element it is given as the program name, so starting at argv + 1
        // skips both the program and the command word.
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dezarun steady: %s\n\n%s", e.what(), kSteadyUsage);
        return 2;
    }

    StartUp(1.0, 2.0, 1.0);
    TRunSetup setup;
    steady::TSteadyOptions options;
    try {
        setup.params = params;
        setup.drivers = drivers;
        setup.hold = hold;
        options.time = Number("--at", at);
        if (method == "newton")
            options.method = steady::TMethod::Newton;
        else if (method == "run")
            options.method = steady::TMethod::Run;
        else
            throw UsageError("--method: '" + textio::ForMessage(method) + "' is neither newton nor run");
        if (!tol.empty()) options.tol = Number("--tol", tol);
        // This check runs whether or not --tol was given, so the default is held to the same rule.
        // A NaN fails the comparison and is refused as well.
        if (!(options.tol > 0)) throw UsageError("--tol must be greater than zero");
        // Only a given --max-time is checked. When it is absent, options keeps its own value and
        // the record below writes max_time as null.
        if (!maxTime.empty()) {
            options.maxTime = Number("--max-time", maxTime);
            if (!(options.maxTime > 0)) throw UsageError("--max-time must be greater than zero");
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun steady: %s\n\n%s", e.what(), kSteadyUsage);
        return 2;
    }
    // When the setup is refused, RefusedSetup prints why and its nonzero status ends the command
    // before PrepareRun.
    if (const int refused = RefusedSetup(setup, "steady", kSteadyUsage)) return refused;
    // Core messages are dropped while the run is prepared. The sink is set back to nullptr on both
    // the failure and the success path.
    SetCoreMessageSink([](const std::string&) {});
    try {
        PrepareRun(setup);
    } catch (const Exception& e) {
        SetCoreMessageSink(nullptr);
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        return 1;
    }
    SetCoreMessageSink(nullptr);

    // The record's name comes from the output's name: -o out/x.par gives out/x.json. Both names
    // are checked after PrepareRun, whose tables RefusedTargets is documented to need, and before
    // the search, so a refused target costs no computing.
    const std::string record = out.empty() ? std::string() : Beside(out, ".json");
    if (!out.empty())
        if (const int refused = RefusedTargets({out, record}, "steady")) return refused;

    steady::TSteadyResult r;
    // An ERunFileError is reported through NamedMessage and any other std::exception through
    // what(). Either one ends the command with 1 and nothing written.
    try {
        r = steady::FindSteadyState(options);
    } catch (const ERunFileError& e) {
        std::fprintf(stderr, "%s\n", e.NamedMessage().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::string summary = steady::Summary(r);
    // When no steady state is found, only the summary is printed and status 1 is returned, before
    // any file is touched.
    if (!r.found) {
        std::printf("%s\n", summary.c_str());
        return 1;
    }
    if (out.empty()) {
        std::printf("%s No -o given: nothing was written.\n", summary.c_str());
        return 0;
    }

    try {
        nlohmann::ordered_json j;
        j["command"] = Joined(argc, argv);
        j["created"] = ensemble::UtcNow();
        j["inputs"] = InputsRecord();
        j["program"] = ProgramRecord<nlohmann::ordered_json>();
        j["settings"] = {
            {"at", options.time},
            {"method", method},
            {"tol", options.tol},
            {"abs_floor", options.absFloor},
            {"max_time", maxTime.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(options.maxTime)},
            {"hold", hold}};
        nlohmann::ordered_json result;
        // found_by names the method that produced the result. With the Newton fallback this can be
        // run even when --method was newton.
        result["found_by"] = r.method == steady::TMethod::Newton ? "newton" : "run";
        result["iterations"] = r.iterations;
        // With more than one attempt, the first attempt's detail is kept as newton_failed; with a
        // single attempt the field is null.
        result["newton_failed"] =
            r.attempts.size() > 1 ? nlohmann::ordered_json(r.attempts.front().detail) : nlohmann::ordered_json();
        result["max_rel_deriv"] = r.maxRelDeriv;
        // States are numbered from 1, as in the states loop below, so an index of 0 or below is
        // written as an empty name.
        result["max_rel_deriv_state"] = r.maxRelDerivState > 0 ? StateVars[r.maxRelDerivState].symbol : "";
        result["stability"] = StabilityName(r.stability);
        result["stability_text"] = r.stabilityText;
        result["eigenvalues"] = Eigenvalues(r);
        nlohmann::ordered_json nonPositive = nlohmann::ordered_json::array();
        for (int i : r.nonPositive) nonPositive.push_back(StateVars[i].symbol);
        result["non_positive"] = nonPositive;
        // Drivers are numbered from 1 in DriverVars but from 0 in r.drivers, so driver 1 takes
        // r.drivers[0]. States use the same index i on both sides.
        for (int d = 1; d <= ModelDef.numdrive; ++d) result["drivers"][DriverVars[d].symbol] = r.drivers[d - 1];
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
        // When the parameter file cannot be written, the record written just before is removed as
        // well, so it is not left without its parameter file.
        std::remove(record.c_str());
        std::fprintf(stderr, "Cannot write parameter file \"%s\": %s\n", textio::ForMessage(out).c_str(),
                     e.Message().c_str());
        return 1;
    }
    std::printf("%s Wrote the steady states to %s and their record to %s.\n", summary.c_str(), out.c_str(),
                record.c_str());
    return 0;
}

}  // namespace commands
