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
    // A held value is 0.0; the expression has no side effects here, so it
    // may be computed anyway and the choice made without a branch.
    template <class Expr>
    static double Held(bool held, Expr expr)
    {
        const double v = expr();
        return held ? 0.0 : v;
    }
};

struct Strict {
    static double Add(double a, double b) { return fp::Add(a, b); }
    static double Sub(double a, double b) { return fp::Sub(a, b); }
    static double Mul(double a, double b) { return fp::Mul(a, b); }
    static double Div(double a, double b) { return fp::Div(a, b); }
    // A held value's expression is not evaluated, so it cannot fault.
    template <class Expr>
    static double Held(bool held, Expr expr)
    {
        return held ? 0.0 : expr();
    }
};

// The processor runs AVX instructions (x86-64 only; set at start-up). The
// vector code has an AVX form besides the SSE2 one; both do the same IEEE
// operations, so this decides only the speed, never a bit of a result.
// DEZA_NO_AVX set in the environment turns it off.
extern const bool HaveAvx;

// Exact, value by value: for the slow path after a sum said "maybe".
bool AnyNonFinite(const double* v, int n);

// A sum is non-finite when any term is (or when finite terms overflow, which
// callers only take as a reason to look closer). A balanced tree of adds that
// the compiler lays out inline with plenty of parallelism.
template <int N>
inline double PairwiseSum(const double* v)
{
    if constexpr (N == 1)
        return v[0];
    else
        return PairwiseSum<N / 2>(v) + PairwiseSum<N - N / 2>(v + N / 2);
}
template <int N>
inline bool AllFiniteN(const double* v)
{
    return std::isfinite(PairwiseSum<N>(v));
}

}  // namespace fp
