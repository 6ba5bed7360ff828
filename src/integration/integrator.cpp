#include "integration/integrator.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/equations.h"
#include "model/fpcheck.h"

namespace {

constexpr double Safety = 0.9;
constexpr double ShrinkExp = -0.1;
constexpr double GrowExp = -0.2;
constexpr double GrowthLimit = 0.0006;
constexpr double MaxGrowth = 4.0;
constexpr double Extrapolation = 0.06666666;  // the eight-digit decimal, not 1/15
constexpr double ScaleOffset = 1.0e-30;
constexpr int MaxSteps = 10000;

// The integrator's own arithmetic can overflow too (a huge derivative times
// the step). A state that overflowed on its way into Derivs is reported as
// the overflow by Derivs itself; the sums here cover the values that go on
// into arithmetic instead.
// `sum` is the sum of v[1..n]; only when it is not finite are the values
// looked at one by one (finite values may add up to an infinity).
inline void CheckSum(double sum, const Vec40& v, int n)
{
    if (!std::isfinite(sum) && fp::AnyNonFinite(v.items, n)) fp::RaiseOverflow();
}

inline void CheckValue(double v)
{
    if (!std::isfinite(v)) fp::RaiseOverflow();
}

// The state loops are short; unrolled they run without loop overhead.
#define UNROLL_STATES _Pragma("GCC unroll 4")

// The state loops run two states at a time in the two lanes of a vector
// register (SSE2, part of every x86-64): each lane does the same operations
// in the same order as the scalar code, so the bits are the same. An odd
// last state takes the scalar lane. The loop bodies are generic lambdas
// called with Lane2 or Lane1.
using Pair = double __attribute__((vector_size(16)));

using PairBits = long long __attribute__((vector_size(16)));

struct Lane2 {
    using T = Pair;
    static T Abs(T v)
    {
        PairBits b;
        std::memcpy(&b, &v, sizeof b);
        b &= PairBits{INT64_MAX, INT64_MAX};
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
    // a > b ? a : c in each lane (c where a is NaN).
    static T AboveOr(T a, T b, T c)
    {
        const PairBits take = a > b;
        PairBits ab, cb;
        std::memcpy(&ab, &a, sizeof ab);
        std::memcpy(&cb, &c, sizeof cb);
        const PairBits r = (take & ab) | (~take & cb);
        T v;
        std::memcpy(&v, &r, sizeof v);
        return v;
    }
    static T Load(const double* p)
    {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void Store(double* p, T v) { std::memcpy(p, &v, sizeof v); }
    static T Splat(double x) { return T{x, x}; }
    // Adds the lanes' values into the lanes of a running sum.
    static void AddTo(Pair& sum, T v) { sum += v; }
    template <class F>
    static void EachLane(T v, F f)
    {
        f(v[0]);
        f(v[1]);
    }
};

struct Lane1 {
    using T = double;
    static T Abs(T v) { return std::fabs(v); }
    static T AboveOr(T a, T b, T c) { return a > b ? a : c; }
    static T Load(const double* p) { return *p; }
    static void Store(double* p, T v) { *p = v; }
    static T Splat(double x) { return x; }
    static void AddTo(Pair& sum, T v) { sum[0] += v; }
    template <class F>
    static void EachLane(T v, F f)
    {
        f(v);
    }
};

// body(lane, i) for the 0-based states i (and i + 1 with Lane2) below n.
template <class Body>
inline void ForStates(int n, Body&& body)
{
    int i = 0;
    UNROLL_STATES
    for (; i + 2 <= n; i += 2) body(Lane2{}, i);
    if (i < n) body(Lane1{}, i);
}

// The lanes' sums added up: only ever tested for being finite.
inline double Total(Pair sum)
{
    return sum[0] + sum[1];
}

inline double Power(double base, double exponent)
{
    return std::exp(exponent * std::log(base));
}

#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
// gcc cannot see that only elements 1..n are read, all of them written first.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The routines work on the derivative inputs gathered once per call from the
// driver and parameter tables (nothing changes them while they run).
[[gnu::always_inline]] inline void RKStepWith(const Vec40& y, const Vec40& dydx, int n, double x, double h, Vec40& yout,
                                              const TDerivInputs& in)
{
    const double hh = h * 0.5;
    const double h6 = h / 6.0;
    const double xh = x + hh;
    // Scratch vectors: only 1..n are written and read (n is numstate).
    Vec40 yt, dyt, dym;
    ForStates(n, [&](auto L, int i) {
        using Ln = decltype(L);
        Ln::Store(yt.items + i, Ln::Splat(hh) * Ln::Load(dydx.items + i) + Ln::Load(y.items + i));
    });
    Derivs(in, yt, xh, dyt);
    ForStates(n, [&](auto L, int i) {
        using Ln = decltype(L);
        Ln::Store(yt.items + i, Ln::Splat(hh) * Ln::Load(dyt.items + i) + Ln::Load(y.items + i));
    });
    Derivs(in, yt, xh, dym);
    Pair sum = {0.0, 0.0};
    ForStates(n, [&](auto L, int i) {
        using Ln = decltype(L);
        const auto m = Ln::Load(dym.items + i);
        Ln::Store(yt.items + i, Ln::Splat(h) * m + Ln::Load(y.items + i));
        const auto d = Ln::Load(dyt.items + i) + m;
        Ln::Store(dym.items + i, d);
        Ln::AddTo(sum, d);
    });
    CheckSum(Total(sum), dym, n);
    Derivs(in, yt, x + h, dyt);
    // yout is checked by the caller, where it is used.
    ForStates(n, [&](auto L, int i) {
        using Ln = decltype(L);
        const auto k = (Ln::Load(dydx.items + i) + Ln::Load(dyt.items + i)) + Ln::Splat(2.0) * Ln::Load(dym.items + i);
        Ln::Store(yout.items + i, k * Ln::Splat(h6) + Ln::Load(y.items + i));
    });
}

#pragma GCC diagnostic pop

[[gnu::always_inline]] inline void RKQualityControlWith(Vec40& y, Vec40& dydx, int n, double& x, double htry,
                                                        double eps, const Vec40& yscal, double& hdid, double& hnext,
                                                        const TDerivInputs& in)
{
    const double xsav = x;
    const Vec40 ysav = y;
    const Vec40 dysav = dydx;
    double h = htry;
    Vec40 ytemp;
    for (;;) {
        try {
            const double hh = 0.5 * h;
            RKStepWith(ysav, dysav, n, xsav, hh, ytemp, in);
            x = xsav + hh;
            Derivs(in, ytemp, x, dydx);
            RKStepWith(ytemp, dydx, n, x, hh, y, in);
            x = xsav + h;
            if (x == xsav) throw EStepTooSmall(msg::StepTooSmallQC);
            RKStepWith(ysav, dysav, n, xsav, h, ytemp, in);
            // yscal is positive and finite, so the quotients can only
            // overflow; a non-finite difference shows in the sum.
            // The largest quotient is the same in any order (a NaN is never
            // taken, and then the sum raises anyway).
            double errmax = 0.0;
            Pair sum = {0.0, 0.0};
            ForStates(n, [&](auto L, int i) {
                using Ln = decltype(L);
                const auto d = Ln::Load(y.items + i) - Ln::Load(ytemp.items + i);
                Ln::Store(ytemp.items + i, d);
                Ln::AddTo(sum, d);
                Ln::EachLane(d / Ln::Load(yscal.items + i), [&errmax](double q) {
                    const double e = std::fabs(q);
                    if (errmax < e) errmax = e;
                });
            });
            CheckSum(Total(sum), ytemp, n);
            errmax = errmax / eps;
            CheckValue(errmax);
            if (errmax > 1.0) {
                h = Power(errmax, ShrinkExp) * (Safety * h);
                continue;
            }
            hdid = h;
            hnext = errmax <= GrowthLimit ? MaxGrowth * h : Power(errmax, GrowExp) * (Safety * h);
            break;
        } catch (const EZeroDivide&) {
            h = 0.5 * h;
        }
    }
    Pair sum = {0.0, 0.0};
    ForStates(n, [&](auto L, int i) {
        using Ln = decltype(L);
        const auto v = Ln::Splat(Extrapolation) * Ln::Load(ytemp.items + i) + Ln::Load(y.items + i);
        Ln::Store(y.items + i, v);
        Ln::AddTo(sum, v);
    });
    CheckSum(Total(sum), y, n);
}

}  // namespace

void RKStep(const Vec40& y, const Vec40& dydx, int n, double x, double h, Vec40& yout, const drivearray& drivers,
            const paramarray& params)
{
    TDerivInputs in;
    GatherDerivInputs(drivers, params, in);
    RKStepWith(y, dydx, n, x, h, yout, in);
}

void RKQualityControl(Vec40& y, Vec40& dydx, int n, double& x, double htry, double eps, const Vec40& yscal,
                      double& hdid, double& hnext, const drivearray& drivers, const paramarray& params)
{
    TDerivInputs in;
    GatherDerivInputs(drivers, params, in);
    RKQualityControlWith(y, dydx, n, x, htry, eps, yscal, hdid, hnext, in);
}

void ODEIntegrator(Vec40& ystart, int nvar, double x1, double x2, double eps, double& h1, double hmin, int& nok,
                   int& nbad, const drivearray& drivers, const paramarray& params)
{
    TDerivInputs in;
    GatherDerivInputs(drivers, params, in);
    ODEIntegrator(ystart, nvar, x1, x2, eps, h1, hmin, nok, nbad, in, nullptr);
}

namespace {

[[gnu::always_inline]] inline void IntegrateBody(Vec40& ystart, int nvar, double x1, double x2, double eps, double& h1,
                                                 double hmin, int& nok, int& nbad, const TDerivInputs& in,
                                                 const Vec40* dydxStart)
{
    double x = x1;
    double h = x2 > x1 ? std::fabs(h1) : -std::fabs(h1);
    nok = 0;
    nbad = 0;
    Vec40 y = ystart;
    Vec40 dydx, yscal;
    for (int step = 1; step <= MaxSteps; ++step) {
        if (step == 1 && dydxStart)
            dydx = *dydxStart;
        else
            Derivs(in, y, x, dydx);
        Pair sum = {0.0, 0.0};
        ForStates(nvar, [&](auto L, int i) {
            using Ln = decltype(L);
            const auto s = Ln::AboveOr(Ln::Abs(Ln::Load(y.items + i)), Ln::Splat(eps), Ln::Splat(std::fabs(eps)));
            const auto v = (Ln::Abs(Ln::Load(dydx.items + i) * Ln::Splat(h)) + s) + Ln::Splat(ScaleOffset);
            Ln::Store(yscal.items + i, v);
            Ln::AddTo(sum, v);
        });
        CheckSum(Total(sum), yscal, nvar);
        if ((x + h - x2) * (x + h - x1) > 0.0) h = x2 - x;
        double hdid = 0.0, hnext = 0.0;
        RKQualityControlWith(y, dydx, nvar, x, h, eps, yscal, hdid, hnext, in);
        if (hdid == h)
            ++nok;
        else
            ++nbad;
        if ((x - x2) * (x2 - x1) >= 0.0) {
            ystart = y;
            h1 = hnext;
            return;
        }
        if (std::fabs(hnext) < hmin) throw EStepTooSmall(msg::StepTooSmallODE);
        h = hnext;
    }
    throw ETooManySteps(msg::TooManySteps);
}

#define DEZA_INTEGRATE_ARGS                                                                                        \
    Vec40 &ystart, int nvar, double x1, double x2, double eps, double &h1, double hmin, int &nok, int &nbad,       \
        const TDerivInputs &in, const Vec40 *dydxStart

void IntegrateSse2(DEZA_INTEGRATE_ARGS)
{
    IntegrateBody(ystart, nvar, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same code in the AVX encoding (see fp::HaveAvx): the same operations,
// fewer register copies.
[[gnu::target("avx")]] void IntegrateAvx(DEZA_INTEGRATE_ARGS)
{
    IntegrateBody(ystart, nvar, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
}
#endif

}  // namespace

void ODEIntegrator(DEZA_INTEGRATE_ARGS)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (fp::HaveAvx) return IntegrateAvx(ystart, nvar, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
#endif
    IntegrateSse2(ystart, nvar, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
}
#undef DEZA_INTEGRATE_ARGS
