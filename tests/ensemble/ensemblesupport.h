// What the sweep tests read back from a result folder.
#pragma once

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

}  // namespace testsupport
