// The test seam of textio.h (faultseam): the plans the tests arm and the
// write that fails part-way. Unarmed, each OS call pays one pointer test
// (Injected and InjectedCall in textio_impl.h).
#include "files/textio_impl.h"

#include <unistd.h>

#include <cerrno>

namespace textio {

namespace {
FaultPlan g_plan;
CallFault g_callPlan;
}  // namespace
FaultPlan* g_armed = nullptr;
CallFault* g_callArmed = nullptr;

ssize_t SysWrite(int fd, const char* p, size_t n)
{
    if (g_armed) [[unlikely]] {
        if (const int e = g_armed->pending) {
            g_armed->pending = 0;
            errno = e;
            return -1;
        }
        if (const int e = Injected()) {
            if (n > 1) {
                g_armed->pending = e;
                return ::write(fd, p, n - 1);
            }
            errno = e;
            return -1;
        }
    }
    return ::write(fd, p, n);
}

namespace faultseam {
void Arm(long n, int err)
{
    g_plan = FaultPlan{n, err, 0, 0};
    g_armed = &g_plan;
}

void Disarm()
{
    g_armed = nullptr;
    g_callArmed = nullptr;
}

void ArmCall(Call call, long n, int err)
{
    g_callPlan = CallFault{call, n, err, 0};
    g_callArmed = &g_callPlan;
}

bool CallFromName(const std::string& name, Call& call)
{
    static const struct {
        const char* name;
        Call call;
    } names[] = {{"read", Call::Read},
                 {"seek", Call::Seek},
                 {"chmod", Call::Chmod},
                 {"cutback", Call::CutBack},
                 {"syncfolder", Call::SyncFolder}};
    for (const auto& n : names)
        if (name == n.name) {
            call = n.call;
            return true;
        }
    return false;
}

long Calls() { return g_plan.calls; }
}  // namespace faultseam

}  // namespace textio
