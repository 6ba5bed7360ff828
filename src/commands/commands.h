// The commands of dezarun, one file each; apps/dezarun/main.cpp is their
// table. Each takes the whole command line (argv[0] the program, argv[1] the
// command's word) and returns the exit status (commands/command.h).
#pragma once

namespace commands {

int RunCommand(int argc, char** argv);  // run.cpp: one run (no word)
int SweepCommand(int argc, char** argv);  // sweep.cpp: a plan of runs, and --collect
int SweepWorkerCommand(int argc, char** argv);  // sweepworker.cpp: one chunk into one shard
int SweepMergeCommand(int argc, char** argv);  // sweepmerge.cpp: shards into the results
int PlanCommand(int argc, char** argv);  // plan.cpp: sampling plans
int AnalyzeCommand(int argc, char** argv);  // analyze.cpp: sensitivity indices
int FitCommand(int argc, char** argv);  // fit.cpp: least-squares calibration
int SteadyCommand(int argc, char** argv);  // steady.cpp: the steady state at one driver time
int SpinupCommand(int argc, char** argv);  // spinup.cpp: repeated driver cycles until the states settle
int McmcCommand(int argc, char** argv);  // mcmc.cpp: Bayesian calibration

}  // namespace commands
