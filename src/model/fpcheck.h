// Floating-point arithmetic that raises the shell's floating-point errors.
// C++ arithmetic never traps, so the model code computes with plain doubles
// and, when a result comes out non-finite, repeats the work through these
// checked operations to find the first operation that faulted.
#pragma once

#include <cmath>

#include "model/stypes.h"

namespace fp {

[[noreturn]] void RaiseZeroDivide();
[[noreturn]] void RaiseInvalidOp();
[[noreturn]] void RaiseOverflow();

// Classifies a result computed from finite operands.
inline double Checked(double r)
{
    if (std::isfinite(r)) return r;
    if (std::isnan(r)) RaiseInvalidOp();
    RaiseOverflow();
}

inline double Add(double a, double b) { return Checked(a + b); }
inline double Sub(double a, double b) { return Checked(a - b); }
inline double Mul(double a, double b) { return Checked(a * b); }
inline double Div(double a, double b)
{
    if (b == 0.0) {
        if (a == 0.0 || std::isnan(a)) RaiseInvalidOp();
        RaiseZeroDivide();
    }
    return Checked(a / b);
}

// Plain operations with the same interface, for the fast path.
struct Plain {
    static double Add(double a, double b) { return a + b; }
    static double Sub(double a, double b) { return a - b; }
    static double Mul(double a, double b) { return a * b; }
    static double Div(double a, double b) { return a / b; }
};

struct Strict {
    static double Add(double a, double b) { return fp::Add(a, b); }
    static double Sub(double a, double b) { return fp::Sub(a, b); }
    static double Mul(double a, double b) { return fp::Mul(a, b); }
    static double Div(double a, double b) { return fp::Div(a, b); }
};

// True when every value is finite. Sums the values in independent lanes so
// that a non-finite one (or an overflowing sum, which only costs a recheck)
// shows as a non-finite total.
bool AllFinite(const double* v, int n);

}  // namespace fp
