// dezarun: runs the model without windows, for batch work. The first word
// chooses a command; without one it is a single run.
#include <cstring>
#include <iterator>

#include "commands/command.h"
#include "commands/commands.h"

namespace {

const commands::Command kCommands[] = {
    {"sweep", commands::SweepCommand},
    {"sweep-worker", commands::SweepWorkerCommand},
    {"sweep-merge", commands::SweepMergeCommand},
    {"plan", commands::PlanCommand},
    {"analyze", commands::AnalyzeCommand},
    {"fit", commands::FitCommand},
    {"steady", commands::SteadyCommand},
    {"spinup", commands::SpinupCommand},
    {"mcmc", commands::McmcCommand},
};

const commands::Command kSingleRun = {"", commands::RunCommand};

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        for (const commands::Command& c : kCommands)
            if (std::strcmp(argv[1], c.word) == 0) return commands::Guarded(c, argc, argv);
    return commands::Guarded(kSingleRun, argc, argv);
}
