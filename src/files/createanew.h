// A whole file written at once, created anew under its name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace createanew {

// Writes `bytes` as the file `path` through a temporary file beside it and a
// rename, as AtomicFileWriter does (a device is written into, a pipe or
// socket refused), except that a symbolic link at `path` is itself replaced:
// the file it names is never written. Until the rename `path` is untouched;
// a failure removes the temporary. Raises EInOutError.
void WriteFile(const std::string& path, std::string_view bytes);

// Several files that appear together or not at all: each is written to its
// temporary and made durable before the first rename, so that a full disk
// or any other failure of the writes leaves every target as it was. Raises
// EInOutError naming the file that failed.
void WriteFiles(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace createanew
