// What the text file sources share: textio.cpp (errors, file names and
// identities), textreader.cpp, textwriter.cpp (with the atomic writer) and
// faultinjection.cpp (the test seam). Internal to src/files.
//
// Every OS call by which a writer changes a file goes through Injected() or
// SysWrite, and the calls counted apart (faultseam::Call: reads, the rewind's
// seek, the temporary's mode, cutting back a cut line, syncing the folder)
// through InjectedCall, so that the tests can fail each one. A new such call
// in the reader or a writer goes through the seam too; one counted apart
// needs its faultseam::Call and its name in faultinjection.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "files/textio.h"

namespace textio {

// The folder of a path ("." for a bare name) and the name in it.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

struct FaultPlan {
    long failAt = 0;
    int err = 0;
    long calls = 0;
    int pending = 0;  // the failure that follows a short write
};
extern FaultPlan* g_armed;

// Initialized as a constant, so that a plan armed by another unit's static
// initializer is not reset afterwards.
struct CallFault {
    faultseam::Call call = faultseam::Call::Read;
    long failAt = 0;
    int err = 0;
    long calls = 0;
};
extern CallFault* g_callArmed;

// The error the seam puts in place of this call of kind `call`, or 0.
inline int InjectedCall(faultseam::Call call)
{
    if (!g_callArmed || g_callArmed->call != call) [[likely]]
        return 0;
    return ++g_callArmed->calls == g_callArmed->failAt ? g_callArmed->err : 0;
}

// The error the seam puts in place of this OS call, or 0.
inline int Injected()
{
    if (!g_armed) [[likely]]
        return 0;
    return ++g_armed->calls == g_armed->failAt ? g_armed->err : 0;
}

// write(2) through the seam: an armed failure writes all but the last byte
// first, as a disk that fills up part-way does, and fails the next call.
ssize_t SysWrite(int fd, const char* p, size_t n);

}  // namespace textio
