// The local engine: runs a list of plan rows on N worker processes of this
// program (`dezarun sweep-worker`), each taking a chunk of runs into its own
// shard. A worker that dies (a crash, a kill) or a run that passes the time
// limit costs only the run it was on: that run is recorded as failed or
// timeout and the rest of its chunk goes to a new worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ensemble/plan.h"

namespace ensemble {

struct EngineOptions {
    std::string program;  // this program, started as PROGRAM sweep-worker ...
    std::string dir;  // the result folder
    int jobs = 1;
    double runTimeout = 0.0;  // seconds, 0: none
    bool progress = false;
    size_t chunkSize = 0;  // 0: chosen from the runs and jobs
};

struct EngineResult {
    size_t done = 0, failed = 0;
    std::string fatal;  // set when results could not be written; the sweep stopped
};

// The plan's run ids packed in one text, for the engine's messages: what it
// keeps of the plan while the runs go on.
class RunIds {
public:
    explicit RunIds(const Plan& plan);
    std::string_view operator[](size_t run) const;
    size_t size() const { return ends_.size(); }

private:
    std::string text_;
    std::vector<uint64_t> ends_;
};

EngineResult RunLocal(const EngineOptions& options, const RunIds& ids, const std::vector<size_t>& todo);

// Elapsed or remaining seconds as m:ss or h:mm:ss ("--:--" when unknown),
// for the progress lines.
std::string ClockText(double seconds);

// This program's own file (/proc/self/exe, else argv[0]).
std::string SelfProgram(const char* argv0);

}  // namespace ensemble
