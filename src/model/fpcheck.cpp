#include "model/fpcheck.h"

#include <cstdlib>

namespace fp {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// DEZA_NO_AVX in the environment keeps to the SSE2 forms, so that both can
// be compared on one machine.
const bool HaveAvx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0 && !std::getenv("DEZA_NO_AVX");
}();
#else
const bool HaveAvx = false;
#endif

void RaiseZeroDivide() { throw EZeroDivide(msg::ZeroDivide); }
void RaiseInvalidOp() { throw EInvalidOp(msg::InvalidOp); }
void RaiseOverflow() { throw EOverflow(msg::Overflow); }

bool AnyNonFinite(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return true;
    return false;
}

}  // namespace fp
