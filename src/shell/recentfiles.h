// The files and folders used last, remembered between sessions, newest
// first: parameter, driver and output files and result folders.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace recent {

enum class Kind { Params, Drivers, Outputs, Folders };
constexpr int MaxRecent = 8;

// Where the lists are kept: an INI file (tests use their own); empty: the
// program's settings for the user.
void SetStore(const QString& iniFile);
// Puts `path` (made absolute) first, dropping it further down and the
// oldest past MaxRecent.
void Add(Kind kind, const std::string& path);
std::vector<std::string> List(Kind kind);

}  // namespace recent
