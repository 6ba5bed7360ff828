/*
 * Shared helpers for the dezarun subcommands. Guarded runs a command's main and turns any escaping
 * std::exception into a message on stderr and exit code 1. Number, Whole and PathArgument turn
 * option text into values or throw UsageError naming the option. Run options pass through three
 * steps: AddRunOptions binds CLI11 options to raw strings in RunOptionTexts, ParseRunOptions
 * converts them into RunOptionValues, and ApplyTo overlays those onto a TRunSetup. RefusedSetup
 * then checks the finished setup and maps a refusal to exit code 2.
 */
#include "commands/command.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "files/createanew.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"

namespace commands {

int Guarded(const Command& command, int argc, char** argv)
{
    try {
        return command.main(argc, argv);
    } catch (const std::exception& e) {
        // An empty word means there is no subcommand name, so the message is printed without the
        // "dezarun word:" prefix.
        if (command.word[0])
            std::fprintf(stderr, "dezarun %s: %s\n", command.word, e.what());
        else
            std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

double Number(const std::string& option, const std::string& text)
{
    double value = 0.0;
    if (!numforms::TryStrToFloat(text, value))
        throw UsageError(option + ": '" + textio::ForMessage(text) + "' is not a valid floating point value");
    return value;
}

int Whole(const std::string& option, const std::string& text)
{
    int value = 0;
    if (!numforms::TryStrToInt(text, value))
        throw UsageError(option + ": '" + textio::ForMessage(text) + "' is not a valid integer value");
    return value;
}

namespace {
const char* const kEmptyPath = "an empty name is not a file or folder";
}

const std::string& PathArgument(const std::string& option, const std::string& path)
{
    if (path.empty()) throw UsageError(option + ": " + kEmptyPath);
    return path;
}

const CLI::Validator NonEmptyPath(
    [](std::string& path) { return path.empty() ? std::string(kEmptyPath) : std::string(); }, "PATH");

CLI::Validator WholeIn(long long lo, long long hi)
{
    return CLI::Validator(
        [lo, hi](std::string& text) {
            long long v = 0;
            // from_chars skips no leading whitespace and takes no plus sign, so " 5" and "+5" are
            // rejected; "12x" stops at 'x', leaving ptr short of the end.
            const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
            if (text.empty() || res.ec == std::errc::invalid_argument || res.ptr != text.data() + text.size())
                return "'" + textio::ForMessage(text, 40) + "' is not a whole number";
            // Overflow is reported as out of range, like a parsed value outside the bounds; e.g.
            // WholeIn(1, 10) on "20" yields "20 is not in 1..10".
            if (res.ec == std::errc::result_out_of_range || v < lo || v > hi)
                return textio::ForMessage(text, 40) + " is not in " + std::to_string(lo) + ".." + std::to_string(hi);
            return std::string();
        },
        "INT in [" + std::to_string(lo) + " - " + std::to_string(hi) + "]");
}

bool AsksForHelp(int argc, char** argv)
{
    // Skips argv[0] and argv[1], so a help flag counts only from the third argument on.
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

std::string Joined(int argc, char** argv)
{
    std::string s = "dezarun";
    // Arguments are joined with single spaces and no quoting, so an argument containing spaces
    // cannot be told apart from two arguments.
    for (int i = 1; i < argc; ++i) s += " " + std::string(argv[i]);
    return s;
}

void WriteText(const std::string& path, const std::string& text) { createanew::WriteFile(path, text); }

void RunOptionValues::ApplyTo(TRunSetup& setup) const
{
    // Scalar options override the setup only when they were given; the list options below are
    // appended after whatever the setup already holds.
    if (start) setup.start = *start;
    if (stop) setup.stop = *stop;
    if (step) setup.step = *step;
    if (outputStep) setup.outputStep = outputStep;
    if (resetEvery) setup.resetEvery = resetEvery;
    if (repeatDrivers) setup.repeatDrivers = repeatDrivers;
    setup.hold.insert(setup.hold.end(), hold.begin(), hold.end());
    setup.reset.insert(setup.reset.end(), reset.begin(), reset.end());
    setup.sets.insert(setup.sets.end(), sets.begin(), sets.end());
}

void AddRunOptions(CLI::App& app, RunOptionTexts& t, bool withSets)
{
    // TakeLast makes a repeated scalar option keep its last value instead of failing, e.g. "--step
    // 1 --step 2" gives 2.
    for (auto* o : {app.add_option("--start", t.start), app.add_option("--stop", t.stop),
                    app.add_option("--step", t.step), app.add_option("--output-step", t.outputStep),
                    app.add_option("--reset-every", t.resetEvery), app.add_option("--repeat-drivers", t.repeatDrivers)})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // The comma delimiter makes "--hold a,b" and "--hold a --hold b" produce the same list.
    app.add_option("--hold", t.hold)->delimiter(',');
    app.add_option("--reset", t.reset)->delimiter(',');
    // --set is registered only when withSets is true, so other commands reject it as an unknown
    // option.
    if (withSets) app.add_option("--set", t.sets);
}

RunOptionValues ParseRunOptions(const RunOptionTexts& t)
{
    RunOptionValues v;
    // Empty text means the option was not given, so the value stays unset and ApplyTo keeps the
    // setup's own value.
    if (!t.start.empty()) v.start = Number("--start", t.start);
    if (!t.stop.empty()) v.stop = Number("--stop", t.stop);
    if (!t.step.empty()) v.step = Number("--step", t.step);
    if (!t.outputStep.empty()) v.outputStep = Number("--output-step", t.outputStep);
    if (!t.resetEvery.empty()) v.resetEvery = Whole("--reset-every", t.resetEvery);
    if (!t.repeatDrivers.empty()) v.repeatDrivers = Whole("--repeat-drivers", t.repeatDrivers);
    v.hold = t.hold;
    v.reset = t.reset;
    for (const std::string& s : t.sets) {
        // Splits at the first '=', so "x=1=2" gives symbol x and value text "1=2", which Number
        // then rejects.
        const size_t eq = s.find('=');
        if (eq == std::string::npos) throw UsageError("--set needs SYM=VALUE, got '" + textio::ForMessage(s) + "'");
        const std::string symbol = s.substr(0, eq);
        v.sets.emplace_back(symbol, Number("--set " + textio::ForMessage(symbol), s.substr(eq + 1)));
    }
    return v;
}

int RefusedSetup(const TRunSetup& setup, const char* word, const char* usage)
{
    const std::string prefix = word[0] ? std::string("dezarun ") + word : std::string("dezarun");
    try {
        CheckRunSetup(setup);
        return 0;
    } catch (const ETimeStepNotPositive& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (const EStopNotAfterStart& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (const ERunRefused& e) {
        // Unknown symbols and intervals: the option itself is wrong.
        std::fprintf(stderr, "%s: %s\n\n%s", prefix.c_str(), e.what(), usage);
    }
    // Every refusal returns 2, which keeps it apart from the 1 that Guarded returns for other
    // exceptions.
    return 2;
}

}  // namespace commands
