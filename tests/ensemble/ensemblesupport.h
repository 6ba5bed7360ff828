// What the sweep tests give dezarun sweep and read back from a result folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// CSV rows as cells (the files the sweep writes have no quoted line ends).
std::vector<std::vector<std::string>> Csv(const std::string& path);
// status.csv's rows by run id.
std::map<std::string, std::vector<std::string>> StatusByRun(const std::string& dir);
// status.csv without the seconds column, which differs from sweep to sweep.
std::string StatusWithoutSeconds(const std::string& dir);
// Whole records per run over every shard of a result folder.
std::map<uint64_t, int> RecordsPerRun(const std::string& dir);

// `sweep PLAN` on the example parameters and drivers into OUT, without the
// progress line, then `more`.
std::vector<std::string> SweepArgs(const std::string& plan, const std::string& out,
                                   const std::vector<std::string>& more);

}  // namespace testsupport
