// The ensemble commands of dezarun: `sweep` (the local engine), and the
// seams other engines call, `sweep-worker` (one chunk into one shard) and
// `sweep-merge` (shards into the results).
#pragma once

namespace ensemble {

// True when argv[1] names one of the commands below.
bool IsEnsembleCommand(int argc, char** argv);

// Runs `dezarun sweep|sweep-worker|sweep-merge ...`; returns the exit status:
// 0 every run ok, 1 a run failed (or the results could not be written),
// 2 usage error or refused plan.
int Main(int argc, char** argv);

}  // namespace ensemble
