// Linked only into the tests' own copy of dezarun: DEZA_FAULT="n errno" arms
// the file layer's fault seam for the whole program, and at exit the number
// of OS calls it counted goes to the file DEZA_FAULT_REPORT names.
// DEZA_FAULT_CALL="kind n errno" (kind: read, seek, chmod, cutback,
// syncfolder) fails the n-th call of that kind instead.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/textio.h"

namespace {

void Report()
{
    if (const char* path = std::getenv("DEZA_FAULT_REPORT")) {
        if (std::FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%ld\n", textio::faultseam::Calls());
            std::fclose(f);
        }
    }
}

const bool armedCall = [] {
    char kind[16] = {};
    long n = 0;
    int err = 0;
    textio::faultseam::Call call;
    const char* plan = std::getenv("DEZA_FAULT_CALL");
    if (!plan || std::sscanf(plan, "%15s %ld %d", kind, &n, &err) != 3 || !textio::faultseam::CallFromName(kind, call))
        return false;
    textio::faultseam::ArmCall(call, n, err);
    return true;
}();

const bool armed = [] {
    long n = 0;
    int err = 0;
    const char* plan = std::getenv("DEZA_FAULT");
    if (!plan || std::sscanf(plan, "%ld %d", &n, &err) != 2) return false;
    textio::faultseam::Arm(n, err);
    std::atexit(Report);
    return true;
}();

}  // namespace
