// Runs a program as a child process, without a shell, so that arguments may
// hold blanks and any bytes; reports how it ended and its peak memory.
#pragma once

#include <string>
#include <vector>

namespace childprocess {

struct Result {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out, err;
    long maxRssKb = 0;
};

// `env` entries ("NAME=value") are added to the test's own environment.
Result Run(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {});

}  // namespace childprocess
