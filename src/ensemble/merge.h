// Collect and merge: what the shards of a result folder hold, and the merge
// of them into status.csv, results.csv and results.nc. Callable on its own
// (`dezarun sweep-merge DIR`) once every worker of any engine has finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ensemble/shard.h"

namespace ensemble {

// The best record of each plan run found in the shards: an `ok` record wins
// over a failed one, otherwise the later one. Memory: one entry per run.
struct ShardIndex {
    struct Entry {
        int32_t file = -1;  // -1: no record
        RunStatus status = RunStatus::Failed;
        uint64_t offset = 0;
    };
    std::vector<std::string> files;
    std::vector<Entry> runs;
    std::vector<double> times;  // the union of the ok runs' output times, sorted
};

// Reads every whole record of DIR/shards (waiting for writers that still hold
// a shard's lock). `collectTimes` also gathers the union of output times.
ShardIndex CollectShards(const std::string& dir, size_t planRuns, bool collectTimes);

struct MergeSummary {
    size_t runs = 0, ok = 0, failed = 0, timeout = 0, missing = 0;
    size_t Unsuccessful() const { return failed + timeout + missing; }
};

// Writes DIR/status.csv, DIR/results.csv and DIR/results.nc from the shards,
// run by run, each through a temporary file renamed into place. A run with no
// record is written as failed "not run". Raises Exception (file errors) or
// PlanError (settings or plan unusable).
MergeSummary Merge(const std::string& dir, const std::string& history);

// After Merge has raised: a NetCDF file whose writing failed (a full disk) is
// left open inside the HDF5 library, which then crashes in its own exit
// handler; the temporary file is already removed, so the process ends
// (status 1) without running them.
[[noreturn]] void ExitAfterFailedMerge();

// The fill value of results.nc (NetCDF's default for doubles).
constexpr double FillValue = 9.9692099683868690e+36;

// Shortest round-trip text of a double.
std::string ShortestText(double v);

// Units that UDUNITS reads: the model's "none" is "1" and its per-time-unit
// spelling "ugt-1" is "ug s-1" for a model whose time unit is the second.
// results.nc's attributes, and the bindings' datasets alike.
std::string CfUnits(const std::string& units);

}  // namespace ensemble
