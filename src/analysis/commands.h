// The sensitivity hosts behind `dezarun plan` and `dezarun analyze`. Each
// takes the arguments after the program name (argv[0] is the command word)
// and returns the exit status: 0 success, 1 file, data or run error, 2 usage.
#pragma once

namespace analysis {

int PlanCommand(int argc, char** argv);
int AnalyzeCommand(int argc, char** argv);

}  // namespace analysis
