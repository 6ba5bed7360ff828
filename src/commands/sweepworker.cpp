// dezarun sweep-worker DIR --runs LIST --shard NAME.part: the seam every
// engine starts, one chunk of a sweep's plan into one shard.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands/command.h"
#include "commands/commands.h"
#include "ensemble/worker.h"

namespace commands {

using namespace ensemble;

// Runs `dezarun sweep-worker`, which fills a ChunkRequest from the required result folder, the
// `--runs` list, the `--shard` file and an optional `--report-fd`, then returns RunChunk's result
// as the exit code. The run list is parsed inside the same try as the arguments, so a list that
// ParseRunList rejects exits with 2 and a "--runs:" prefix before any run starts. A help request
// prints the usage and exits with 0.
int SweepWorkerCommand(int argc, char** argv)
{
    CLI::App app{"Runs a chunk of a sweep's plan into a shard file", "dezarun sweep-worker"};
    ChunkRequest request;
    std::string runs;
    app.add_option("dir", request.dir, "result folder")->required()->check(NonEmptyPath);
    app.add_option("--runs", runs, "plan rows, 0-based: 3,5,7-12")->required();
    app.add_option("--shard", request.shard, "shard file to write (NAME.part)")->required()->check(NonEmptyPath);
    app.add_option("--report-fd", request.reportFd, "descriptor for progress lines");
    try {
        app.parse(argc - 1, argv + 1);
        request.runs = ParseRunList(runs);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "dezarun sweep-worker: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep-worker: --runs: %s\n", e.what());
        return 2;
    }
    return RunChunk(request);
}

}  // namespace commands
