// dezarun sweep-merge DIR: a sweep's shards into status.csv, results.csv and
// results.nc, for engines that merge on their own.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands/command.h"
#include "commands/commands.h"
#include "ensemble/merge.h"
#include "ensemble/plan.h"
#include "ensemble/settings.h"
#include "run/runcontrol.h"

namespace commands {

using namespace ensemble;

// Runs `dezarun sweep-merge DIR`, which checks a finished sweep's recorded inputs against its
// loaded settings and then merges its shards. The merge is stamped with the current UTC time and
// the joined command line. Exit codes: 0 when every run succeeded or help was asked for; 1 when
// any run failed, with a count such as "3 of 40 runs failed"; 2 for bad arguments, a failed
// startup or input check, or a PlanError. Any other merge exception is printed and handed to
// ExitAfterFailedMerge.
int SweepMergeCommand(int argc, char** argv)
{
    CLI::App app{"Merges a sweep's shards into status.csv, results.csv and results.nc", "dezarun sweep-merge"};
    std::string dir;
    app.add_option("dir", dir, "result folder")->required()->check(NonEmptyPath);
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "dezarun sweep-merge: %s\n", e.what());
        return 2;
    }
    try {
        StartUp(1.0, 2.0, 1.0);
        CheckRecordedInputs(AbsolutePath(dir), LoadSettings(AbsolutePath(dir)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep-merge: %s\n", e.what());
        return 2;
    }
    try {
        const MergeSummary summary = Merge(AbsolutePath(dir), UtcNow() + ": " + Joined(argc, argv));
        if (summary.Unsuccessful() > 0) {
            std::fprintf(stderr, "dezarun sweep-merge: %zu of %zu runs failed\n", summary.Unsuccessful(), summary.runs);
            return 1;
        }
        return 0;
    } catch (const PlanError& e) {
        std::fprintf(stderr, "dezarun sweep-merge: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep-merge: %s\n", e.what());
        ExitAfterFailedMerge();
    }
}

}  // namespace commands
