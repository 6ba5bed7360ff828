// What `dezarun steady` and `dezarun spinup` share about their result files:
// the names beside the parameter file they write, the checks made before
// anything is computed, and the record of what made a result.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace commands {

// A file beside the parameter file `target`: its ".par" (any letter case)
// replaced by `suffix`, or `suffix` appended when it has none, so that the
// name never is `target` itself. "out/x.par", ".json" -> "out/x.json".
std::string Beside(const std::string& target, const std::string& suffix);

// Refuses each of `targets` that is an input of the run under any name,
// a pipe, a folder, or in a folder that does not exist: prints why, naming
// the file, and returns 2; 0 when all may be written. The run's tables must
// be set up (PrepareRun).
int RefusedTargets(const std::vector<std::string>& targets, const char* word);

// The parameter and driver files read, each with its absolute path and its
// SHA-256, for the record.
nlohmann::ordered_json InputsRecord();

// Writes `record` to `path` (through a temporary and a rename).
void WriteRecord(const std::string& path, const nlohmann::ordered_json& record);

}  // namespace commands
