#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "files/textio.h"

namespace textio {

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

ssize_t SysWrite(int fd, const char* p, size_t n);

}  // namespace textio
