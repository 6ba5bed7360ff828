#include "model/fpcheck.h"

namespace fp {

void RaiseZeroDivide() { throw EZeroDivide(msg::ZeroDivide); }
void RaiseInvalidOp() { throw EInvalidOp(msg::InvalidOp); }
void RaiseOverflow() { throw EOverflow(msg::Overflow); }

bool AllFinite(const double* v, int n)
{
    // Independent lanes keep the adds off one long dependency chain.
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += v[i];
        a1 += v[i + 1];
        a2 += v[i + 2];
        a3 += v[i + 3];
    }
    for (; i < n; ++i) a0 += v[i];
    return std::isfinite((a0 + a1) + (a2 + a3));
}

bool AnyNonFinite(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return true;
    return false;
}

}  // namespace fp
