// What the commands of dezarun share: their signature, usage errors, the
// numbers and paths they take, and the run options every command that runs
// the model accepts. Only commands include this; the libraries below them
// know nothing of arguments.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "run/runsetup.h"

#include <CLI/CLI.hpp>

namespace commands {

// A command's entry point: argv[0] is the program, argv[1] the command's
// word (for the single run, its first option). Returns the exit status:
// 0 success, 1 a run, file or data error, 2 a usage error or a refused input.
using CommandMain = int (*)(int argc, char** argv);

struct Command {
    const char* word;
    CommandMain main;
};

// Runs `command`; anything it lets escape is said as "dezarun WORD: ..." and
// exits 1.
int Guarded(const Command& command, int argc, char** argv);

// Exit status 2, said with the command's usage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The option's text as a number or a whole number (UsageError naming the
// option otherwise).
double Number(const std::string& option, const std::string& text);
int Whole(const std::string& option, const std::string& text);

// A file or folder argument: an empty one would mean the current folder or
// the root, never what the user meant. PathArgument raises UsageError;
// NonEmptyPath is the same rule for an option of CLI11.
const std::string& PathArgument(const std::string& option, const std::string& path);
extern const CLI::Validator NonEmptyPath;
// A whole number from lo to hi for an option of CLI11: text that is no whole
// number is said to be so, not "out of range".
CLI::Validator WholeIn(long long lo, long long hi);

// --help or -h among the command's arguments: looked for before the parse,
// whose missing required options would otherwise hide it.
bool AsksForHelp(int argc, char** argv);

// The command line as recorded in a result: "dezarun WORD ARGS...".
std::string Joined(int argc, char** argv);

// Writes a whole text file through a temporary and a rename; a link standing
// at `path` is replaced, never written through.
void WriteText(const std::string& path, const std::string& text);

// The run options as typed: every command that runs the model takes them,
// with the same names, rules and messages.
struct RunOptionTexts {
    std::string start, stop, step, outputStep, resetEvery, repeatDrivers;
    std::vector<std::string> hold, reset, sets;  // sets: SYM=VALUE
};

// The same options as numbers; unset ones keep the run's defaults.
struct RunOptionValues {
    std::optional<double> start, stop, step, outputStep;
    std::optional<int> resetEvery, repeatDrivers;
    std::vector<std::string> hold, reset;
    std::vector<std::pair<std::string, double>> sets;

    // Fills the set-up's fields that these options give.
    void ApplyTo(TRunSetup& setup) const;
};

// Declares the run options on a command's parser. `withSets`: --set too.
void AddRunOptions(CLI::App& app, RunOptionTexts& texts, bool withSets = true);

// Converts the typed options (UsageError for a malformed number or SYM=VALUE).
RunOptionValues ParseRunOptions(const RunOptionTexts& texts);

// Checks a set-up before anything is read or written (CheckRunSetup); says
// a time rule's refusal as its own message, any other (unknown symbols,
// intervals) as the command's usage error, and returns 2; 0 when the set-up
// is sound.
int RefusedSetup(const TRunSetup& setup, const char* word, const char* usage);

}  // namespace commands
