// The worker: runs a chunk of a sweep's plan into one shard file. The seam
// every engine calls (the local one starts `dezarun sweep-worker` processes;
// a cluster engine would start the same command on its nodes).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ensemble {

struct ChunkRequest {
    std::string dir;  // the result folder (settings.json, plan.csv)
    std::vector<size_t> runs;  // plan rows (0-based), in the order to run them
    std::string shard;  // NAME.part to write (renamed NAME.shard when done)
    int reportFd = -1;  // "start I", "done I STATUS", "fatal MESSAGE" lines
};

// Exit status of a worker: 0 all runs recorded, 2 settings or plan unusable,
// 3 the shard could not be written ("fatal" reported).
constexpr int WorkerShardFailed = 3;

// Runs the chunk into `request.shard`. A shard named STEM-rN.part (attempt N
// of a chunk: Slurm's restart count of a requeued task) first reads the
// shards of attempts 0 to N-1 and skips the runs they record (reported done
// with their recorded status), so that a requeue does not run them again.
int RunChunk(const ChunkRequest& request);

// "3,5,7-12" (0-based plan rows) to and from a list.
std::vector<size_t> ParseRunList(const std::string& text);  // raises std::invalid_argument
std::string FormatRunList(const std::vector<size_t>& runs);

}  // namespace ensemble
