#include "model/fpcheck.h"

namespace fp {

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
