// Shared by the fuzz targets: the readers take file names, so every input is
// handed to them as a file, and a broken promise aborts so that libFuzzer
// keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/stypes.h"

namespace fuzzsupport {

// One in-memory file, rewritten for every input; Path() opens it afresh.
class MemFile {
public:
    MemFile();
    void Set(const uint8_t* data, size_t size);
    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

[[noreturn]] void Fail(const std::string& what);

// A file error must be the bad-token error; anything else is a finding.
void ExpectInvalidNumeric(const EInOutError& e);

// Start-up tables and globals, and core messages collected instead of shown.
void FreshModel();
const std::vector<std::string>& CoreMessagesShown();

}  // namespace fuzzsupport
