#include "ensemble/worker.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>

#include "ensemble/settings.h"
#include "ensemble/shard.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/memoryrun.h"
#include "run/runsetup.h"

namespace ensemble {

namespace {

std::string* g_coreMessages = nullptr;

void CollectCoreMessage(const std::string& text)
{
    if (g_coreMessages) {
        if (!g_coreMessages->empty()) g_coreMessages->append("; ");
        g_coreMessages->append(text);
    }
}

void WriteReport(int fd, const std::string& text)
{
    if (fd < 0 || text.empty()) return;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the engine is gone; the shard still holds everything
        done += size_t(w);
    }
}

// The engine wakes for every write: a run's "done" line waits for the next
// run's "start" line (or the chunk's end) and goes with it in one write.
std::string g_reportWaiting;

void Report(int fd, const std::string& line, bool now = true)
{
    g_reportWaiting += line;
    g_reportWaiting += '\n';
    if (!now) return;
    WriteReport(fd, g_reportWaiting);
    g_reportWaiting.clear();
}

void FlushReport(int fd)
{
    WriteReport(fd, g_reportWaiting);
    g_reportWaiting.clear();
}

// An ok run's recorded series into its record, series-major.
void RecordSeries(SeriesRecorder& recorder, RunRecord& r)
{
    r.series = uint32_t(recorder.series.size());
    r.times = std::move(recorder.times);
    r.values.clear();
    r.values.reserve(r.times.size() * recorder.series.size());
    for (auto& c : recorder.values) r.values.insert(r.values.end(), c.begin(), c.end());
}

// Runs that earlier attempts of this chunk recorded, with their status.
// Slurm starts a requeued task's script again from the top, into a shard
// STEM-rN of its own (N: the task's restart count); what STEM-r0 ...
// STEM-r(N-1) hold is not run again. Only those files are read: the
// submitter chunks runs without a record only, so no other shard of the
// folder can hold a run of this chunk, and reading them all in every task
// would cost the sweep time quadratic in its chunks.
std::map<uint64_t, RunStatus> RecordedByEarlierAttempts(const std::string& shard)
{
    std::map<uint64_t, RunStatus> done;
    const std::string part = ".part";
    if (shard.size() <= part.size() || shard.compare(shard.size() - part.size(), part.size(), part) != 0) return done;
    const std::string name = shard.substr(0, shard.size() - part.size());
    const size_t r = name.rfind("-r");
    if (r == std::string::npos || r + 2 == name.size() || name.size() - (r + 2) > 6) return done;
    const std::string count = name.substr(r + 2);
    if (!std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) return done;
    const unsigned long attempt = std::stoul(count);
    for (unsigned long k = 0; k < attempt; ++k) {
        try {
            // Not waiting for a lock: the attempt is over, and a stale lock
            // (a node that died) must not hold this one.
            ScanShard(
                name.substr(0, r + 2) + std::to_string(k) + part, false,
                [&](const RunRecord& rec, uint64_t) {
                    auto [it, added] = done.emplace(rec.run, rec.status);
                    if (!added && rec.status == RunStatus::Ok) it->second = rec.status;
                },
                false);
        } catch (const Exception&) {
            // Unreadable: its runs are run again, which a merge takes.
        }
    }
    return done;
}

}  // namespace

std::vector<size_t> ParseRunList(const std::string& text)
{
    std::vector<size_t> runs;
    size_t b = 0;
    while (b <= text.size()) {
        size_t e = text.find(',', b);
        if (e == std::string::npos) e = text.size();
        const std::string item = text.substr(b, e - b);
        if (item.empty()) throw std::invalid_argument("empty item in run list");
        const size_t dash = item.find('-');
        size_t used = 0;
        if (dash == std::string::npos) {
            runs.push_back(std::stoul(item, &used));
            if (used != item.size()) throw std::invalid_argument("bad run list item '" + item + "'");
        } else {
            const size_t lo = std::stoul(item.substr(0, dash), &used);
            if (used != dash) throw std::invalid_argument("bad run list item '" + item + "'");
            const std::string hiText = item.substr(dash + 1);
            const size_t hi = std::stoul(hiText, &used);
            if (used != hiText.size() || hi < lo) throw std::invalid_argument("bad run list item '" + item + "'");
            for (size_t i = lo; i <= hi; ++i) runs.push_back(i);
        }
        b = e + 1;
    }
    return runs;
}

std::string FormatRunList(const std::vector<size_t>& runs)
{
    std::string out;
    for (size_t i = 0; i < runs.size();) {
        size_t j = i;
        while (j + 1 < runs.size() && runs[j + 1] == runs[j] + 1) ++j;
        if (!out.empty()) out.push_back(',');
        out += std::to_string(runs[i]);
        if (j > i) out += "-" + std::to_string(runs[j]);
        i = j + 1;
    }
    return out;
}

int RunChunk(const ChunkRequest& request)
{
    StartUp(1.0, 2.0, 1.0);
    SweepSettings settings;
    Plan plan;
    // The plan row of each requested run: its own rows alone when the folder
    // has the plan's index (a worker's cost then does not grow with the
    // plan), else the whole plan.
    std::vector<size_t> row;
    std::vector<KeptSeries> kept;
    try {
        settings = LoadSettings(request.dir);
        const std::string index = PlanIndexPath(request.dir);
        if (textio::FileExists(index)) {
            plan = ReadPlanRows(PlanCopyPath(request.dir), index, request.runs, settings.planFolder);
            for (size_t k = 0; k < request.runs.size(); ++k) row.push_back(k);
        } else {
            plan = LoadPlan(request.dir, settings);
            row = request.runs;
        }
        kept = ResolveKeep(settings.keep);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep-worker: %s\n", e.what());
        return 2;
    }
    for (size_t r : row)
        if (r >= plan.runs.size()) {
            std::fprintf(stderr, "dezarun sweep-worker: run %zu is not in the plan (%zu runs)\n", r, plan.runs.size());
            return 2;
        }

    std::unique_ptr<ShardWriter> shard;
    try {
        shard = std::make_unique<ShardWriter>(request.shard);
    } catch (const Exception& e) {
        const std::string text = "Cannot write results \"" + request.shard + "\": " + e.Message();
        Report(request.reportFd, "fatal " + text);
        std::fprintf(stderr, "dezarun sweep-worker: %s\n", text.c_str());
        return WorkerShardFailed;
    }

    const std::map<uint64_t, RunStatus> earlier = RecordedByEarlierAttempts(request.shard);
    if (!earlier.empty()) {
        const size_t skipped = size_t(std::count_if(request.runs.begin(), request.runs.end(),
                                                    [&](size_t run) { return earlier.count(run) > 0; }));
        if (skipped > 0)
            std::printf(
                "dezarun sweep-worker: %zu of the chunk's %zu runs were recorded by an earlier attempt of "
                "it; not run again\n",
                skipped, request.runs.size());
        std::fflush(stdout);
    }

    // Without full outputs the runs write no file: their lines reach the
    // recorder only, unformatted. With them, each run reads its own files as
    // a single run does.
    std::unique_ptr<TRunInputCache> inputs;
    if (!settings.full) inputs = std::make_unique<TRunInputCache>();

    std::string coreMessages;
    g_coreMessages = &coreMessages;
    SetCoreMessageSink(&CollectCoreMessage);
    for (size_t k = 0; k < request.runs.size(); ++k) {
        const size_t run = request.runs[k];
        if (const auto it = earlier.find(run); it != earlier.end()) {
            Report(request.reportFd, "done " + std::to_string(run) + " " + StatusName(it->second), false);
            continue;
        }
        Report(request.reportFd, "start " + std::to_string(run));
        const auto t0 = std::chrono::steady_clock::now();
        const std::string& id = plan.runs[row[k]].id;
        std::string output, finalOutput;
        if (settings.full) {
            finalOutput = RunsDir(request.dir) + "/" + id + ".out";
            output = finalOutput + ".part";
            // The run's file is made anew, never written through a link
            // standing at its temporary name.
            ::unlink(output.c_str());
        }
        RunRecord record;
        record.run = run;
        coreMessages.clear();
        SeriesRecorder recorder(kept);
        try {
            TRunSetup setup = SetupFor(settings, plan, row[k], output);
            if (inputs) inputs->Into(setup);
            PrepareRun(setup);
            RunControl.Run(&recorder);
        } catch (const ERunFileError& e) {
            // As a single run says it: the file by name (a plan's own driver
            // file is named nowhere else).
            record.status = RunStatus::Failed;
            record.message = e.NamedMessage();
        } catch (const std::exception& e) {
            record.status = RunStatus::Failed;
            record.message = e.what();
        }
        record.presentTime = CurrentTime;
        if (!coreMessages.empty() && coreMessages != record.message)
            record.message = record.message.empty() ? coreMessages : record.message + " (" + coreMessages + ")";
        if (record.status == RunStatus::Ok) RecordSeries(recorder, record);
        if (settings.full && textio::FileExists(output)) {
            if (::rename(output.c_str(), finalOutput.c_str()) != 0 && record.status == RunStatus::Ok) {
                record.status = RunStatus::Failed;
                record.message = "Cannot rename \"" + output + "\"";
                record.times.clear();
                record.values.clear();
            }
        }
        record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        try {
            shard->Append(record);
        } catch (const Exception& e) {
            const std::string text = "Cannot write results \"" + request.shard + "\": " + e.Message();
            Report(request.reportFd, "fatal " + text);
            std::fprintf(stderr, "dezarun sweep-worker: %s\n", text.c_str());
            return WorkerShardFailed;
        }
        Report(request.reportFd, "done " + std::to_string(run) + " " + StatusName(record.status), false);
    }
    FlushReport(request.reportFd);
    SetCoreMessageSink(nullptr);
    g_coreMessages = nullptr;
    try {
        shard->Finish();
    } catch (const Exception& e) {
        // The records are in the .part file, whole; a merge reads them there.
        std::fprintf(stderr, "dezarun sweep-worker: cannot finish \"%s\": %s\n", request.shard.c_str(),
                     e.Message().c_str());
    }
    return 0;
}

}  // namespace ensemble
