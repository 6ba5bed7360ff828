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

// Caps on the child, as a probe of hostile input sets them: a hang ends
// by SIGALRM after `seconds` (status -1), memory past `addressSpaceBytes`
// fails to allocate (not under AddressSanitizer), a file past `fileSizeBytes` takes no more (SIGXFSZ,
// which kills unless the program ignores it). 0 leaves a cap off.
struct Limits {
    unsigned seconds = 0;
    unsigned long addressSpaceBytes = 0;
    unsigned long fileSizeBytes = 0;
    unsigned long openFiles = 0;  // descriptors the child may hold open
};

// `env` entries ("NAME=value") are added to the test's own environment,
// replacing its own of the same name.
Result Run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           const Limits& limits = {});

// Starts the program with its standard files on /dev/null and returns at
// once, for tests that kill it part-way; Wait returns the exit status, -1
// when a signal ended it.
int Start(const std::string& program, const std::vector<std::string>& args);
int Wait(int pid);

}  // namespace childprocess
