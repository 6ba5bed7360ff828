// How a sweep was made: base files, time settings, flags and kept series.
// Stored as DIR/settings.json; the workers read it from there, so a worker
// needs nothing but the result folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ensemble/plan.h"
#include "run/runsetup.h"
#include "run/series.h"

namespace ensemble {

using ::KeptSeries;
using ::ResolveKeep;
using ::SeriesValue;

struct SweepSettings {
    std::string params, drivers;  // absolute paths
    std::string paramsSha256, driversSha256;
    std::string plan, planFolder, planSha256;  // the original plan file and its folder
    std::string designSha256;  // the plan's design (PLAN.json) copied as plan.json; empty: none
    // Every other file a run reads: the plan's own driver files (path, SHA-256).
    std::vector<std::pair<std::string, std::string>> rowInputs;
    std::optional<double> start, stop, step, outputStep;
    std::vector<std::string> hold, reset;
    std::optional<int> resetEvery, repeatDrivers;
    std::vector<std::string> keep;  // as resolved (never empty)
    bool full = false;
    // Not part of what makes the results; informational.
    double runTimeout = 0.0;
    int jobs = 0;
    std::string created, command;
    // The SHA-256 of Identity() as the file was first written; empty in
    // folders of older sweeps.
    std::string identitySha256;

    nlohmann::json ToJson() const;
    static SweepSettings FromJson(const nlohmann::json& j);
    // The settings that decide the results, for --resume's comparison.
    nlohmann::json Identity() const;
};

// The run set-up of plan run `run`: the sweep's settings with the plan's
// cells on top. `output` is the output file the run writes.
TRunSetup SetupFor(const SweepSettings& s, const Plan& plan, size_t run, const std::string& output);

// SHA-256 of a file's bytes as 64 hex digits; raises Exception.
std::string FileSha256(const std::string& path);
// The same of bytes in memory (what was read, not what the file holds now).
std::string Sha256Text(std::string_view bytes);
std::string AbsolutePath(const std::string& path);
std::string FolderOf(const std::string& path);
std::string UtcNow();

// Result folder layout.
std::string SettingsPath(const std::string& dir);
std::string PlanCopyPath(const std::string& dir);
std::string PlanIndexPath(const std::string& dir);
std::string ShardsDir(const std::string& dir);
std::string RunsDir(const std::string& dir);

SweepSettings LoadSettings(const std::string& dir);  // raises PlanError
// The stored plan copy, read with the original plan's folder.
Plan LoadPlan(const std::string& dir, const SweepSettings& s);

// Before a sweep's results are trusted again (--resume, --collect, a merge):
// settings.json's own run settings (the kept series above all), the plan
// copy, its design and every file the runs read must still be what
// settings.json recorded. Raises PlanError naming the first file that
// changed.
void CheckRecordedInputs(const std::string& dir, const SweepSettings& s);
// The first of those checks alone: settings.json's run settings as written.
void CheckSettingsUnedited(const std::string& dir, const SweepSettings& s);

// The merge's record of what it wrote: DIR/results.json, the SHA-256 of
// status.csv, results.csv and results.nc. Folders merged before there was a
// record have none.
std::string ResultsRecordPath(const std::string& dir);
// The record's text for (file name in DIR, SHA-256) pairs.
std::string ResultsRecordText(const std::vector<std::pair<std::string, std::string>>& files);
// Before the merged files `names` of DIR are trusted as the sweep's results:
// each must still be what the record says. A folder without a record has
// nothing to check. Raises PlanError naming the first file that differs.
// Returns the SHA-256 of each file it checked, by name (none without a record).
std::map<std::string, std::string> CheckResultsRecord(const std::string& dir, const std::vector<std::string>& names);

// The plan's driver files, each once, with their SHA-256.
std::vector<std::pair<std::string, std::string>> RowInputs(const Plan& plan);

}  // namespace ensemble
