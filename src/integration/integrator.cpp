#include "integration/integrator.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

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
};

struct Lane1 {
    using T = double;
    static T Abs(T v) { return std::fabs(v); }
    static T AboveOr(T a, T b, T c) { return a > b ? a : c; }
    static T Load(const double* p) { return *p; }
    static void Store(double* p, T v) { *p = v; }
    static T Splat(double x) { return x; }
};

// The state count: fixed at compile time for the model's 30 states (the loops
// then unroll completely into straight-line code), or any count at run time.
template <int N>
struct FixedStates {
    static constexpr int n = N;
    // body(lane, i) for the 0-based states i (and i + 1 with Lane2) below n.
    template <class Body>
    static void Each(Body&& body)
    {
        int i = 0;
        _Pragma("GCC unroll 32") for (; i + 2 <= N; i += 2) body(Lane2{}, i);
        if constexpr (N % 2 != 0) body(Lane1{}, N - 1);
    }
};

struct AnyStates {
    int n;
    template <class Body>
    void Each(Body&& body) const
    {
        int i = 0;
        UNROLL_STATES
        for (; i + 2 <= n; i += 2) body(Lane2{}, i);
        if (i < n) body(Lane1{}, i);
    }
};

// dst[0..n) := src[0..n); the rest of dst stays as it was.
template <class States>
inline void CopyStates(const States& states, Vec40& dst, const Vec40& src)
{
    states.Each([&](auto L, int i) {
        using Ln = decltype(L);
        Ln::Store(dst.items + i, Ln::Load(src.items + i));
    });
}

// Running sums of the states' values, only ever tested for being finite, so
// added in any order: two pairs of lanes taking turns, for shorter chains of
// dependent adds.
struct Sums {
    Pair acc[2] = {{0.0, 0.0}, {0.0, 0.0}};
    void Add(int i, Pair v) { acc[(i >> 1) & 1] += v; }
    void Add(int, double v) { acc[0][0] += v; }
    double Total() const
    {
        const Pair t = acc[0] + acc[1];
        return t[0] + t[1];
    }
};

// The largest of non-negative values, NaNs never taken: the same in any order.
struct Largest {
    Pair acc[2] = {{0.0, 0.0}, {0.0, 0.0}};
    void Take(int i, Pair v)
    {
        Pair& a = acc[(i >> 1) & 1];
        a = Lane2::AboveOr(v, a, a);
    }
    void Take(int, double v)
    {
        if (v > acc[0][0]) acc[0][0] = v;
    }
    double Value() const
    {
        const Pair m = Lane2::AboveOr(acc[1], acc[0], acc[0]);
        return m[1] > m[0] ? m[1] : m[0];
    }
};

inline double Power(double base, double exponent) { return std::exp(exponent * std::log(base)); }

#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
// gcc cannot see that only elements 1..n are read, all of them written first.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The arithmetic of a Runge-Kutta step between its evaluations, shared by the
// single and the paired steps so that both give the same bits.
// yt := h * d + y.
template <class States>
[[gnu::always_inline]] inline void Stage(const States& states, Vec40& yt, const Vec40& y, const Vec40& d, double h)
{
    states.Each([&](auto L, int i) {
        using Ln = decltype(L);
        Ln::Store(yt.items + i, Ln::Splat(h) * Ln::Load(d.items + i) + Ln::Load(y.items + i));
    });
}

// dym := dyt + dym; returns their sum (only ever tested for being finite).
template <class States>
[[gnu::always_inline]] inline double AddSlopes(const States& states, Vec40& dym, const Vec40& dyt)
{
    Sums sum;
    states.Each([&](auto L, int i) {
        using Ln = decltype(L);
        const auto d = Ln::Load(dyt.items + i) + Ln::Load(dym.items + i);
        Ln::Store(dym.items + i, d);
        sum.Add(i, d);
    });
    return sum.Total();
}

// yout := ((dydx + dyt) + 2 dym) * h6 + y.
template <class States>
[[gnu::always_inline]] inline void Finish(const States& states, Vec40& yout, const Vec40& y, const Vec40& dydx,
                                          const Vec40& dyt, const Vec40& dym, double h6)
{
    states.Each([&](auto L, int i) {
        using Ln = decltype(L);
        const auto k = (Ln::Load(dydx.items + i) + Ln::Load(dyt.items + i)) + Ln::Splat(2.0) * Ln::Load(dym.items + i);
        Ln::Store(yout.items + i, k * Ln::Splat(h6) + Ln::Load(y.items + i));
    });
}

// The routines work on the derivative inputs gathered once per call from the
// driver and parameter tables (nothing changes them while they run).
template <class States>
[[gnu::always_inline]] inline void RKStepWith(const States& states, const Vec40& y, const Vec40& dydx, double x,
                                              double h, Vec40& yout, const TDerivInputs& in)
{
    const double hh = h * 0.5;
    const double h6 = h / 6.0;
    const double xh = x + hh;
    // Scratch vectors: only 1..n are written and read (n is numstate).
    Vec40 yt, dyt, dym;
    Stage(states, yt, y, dydx, hh);
    Derivs(in, yt, xh, dyt);
    Stage(states, yt, y, dyt, hh);
    Derivs(in, yt, xh, dym);
    Stage(states, yt, y, dym, h);
    CheckSum(AddSlopes(states, dym, dyt), dym, states.n);
    Derivs(in, yt, x + h, dyt);
    // yout is checked by the caller, where it is used.
    Finish(states, yout, y, dydx, dyt, dym, h6);
}

// RKStepWith(y, dydx, x, hA, youtA) and the same with hB into youtB, their
// stages evaluated in pairs (DerivsTwo). Raises nothing: false when
// something came out non-finite (one step at a time then finds which error,
// if any, to raise). For inputs with no state held.
template <class States>
[[gnu::always_inline]] inline bool RKStepsTogether(const States& states, const Vec40& y, const Vec40& dydx, double hA,
                                                   double hB, Vec40& youtA, Vec40& youtB, const TDerivInputs& in)
{
    const double hhA = hA * 0.5, hhB = hB * 0.5;
    Vec40 ytA, ytB, dytA, dytB, dymA, dymB;
    Stage(states, ytA, y, dydx, hhA);
    Stage(states, ytB, y, dydx, hhB);
    if (!DerivsTwo(in, ytA, ytB, dytA, dytB)) return false;
    Stage(states, ytA, y, dytA, hhA);
    Stage(states, ytB, y, dytB, hhB);
    if (!DerivsTwo(in, ytA, ytB, dymA, dymB)) return false;
    Stage(states, ytA, y, dymA, hA);
    Stage(states, ytB, y, dymB, hB);
    if (!std::isfinite(AddSlopes(states, dymA, dytA)) || !std::isfinite(AddSlopes(states, dymB, dytB))) return false;
    if (!DerivsTwo(in, ytA, ytB, dytA, dytB)) return false;
    Finish(states, youtA, y, dydx, dytA, dymA, hA / 6.0);
    Finish(states, youtB, y, dydx, dytB, dymB, hB / 6.0);
    return true;
}

// One step from (x, y) with derivatives dydx, tried at htry and shrunk until
// the error is within eps: yout gets the new states, dymid the derivatives
// at the middle of the step taken, and x moves on; y and dydx are left as
// they are.
template <bool Pairs = true, class States>
[[gnu::always_inline]] inline void RKQualityControlWith(const States& states, const Vec40& y, const Vec40& dydx,
                                                        Vec40& yout, Vec40& dymid, double& x, double htry, double eps,
                                                        const Vec40& yscal, double& hdid, double& hnext,
                                                        const TDerivInputs& in)
{
    const double xsav = x;
    double h = htry;
    Vec40 ytemp, yfull;
    for (;;) {
        try {
            const double hh = 0.5 * h;
            // The whole step does not depend on the half steps, so its stages
            // go along with the first half step's. When that meets anything
            // non-finite, the steps are taken again one by one in their own
            // order, which raises the first error, as it always has.
            const bool together = Pairs && !in.anyHeld && RKStepsTogether(states, y, dydx, hh, h, ytemp, yfull, in);
            if (!together) RKStepWith(states, y, dydx, xsav, hh, ytemp, in);
            x = xsav + hh;
            Derivs(in, ytemp, x, dymid);
            RKStepWith(states, ytemp, dymid, x, hh, yout, in);
            x = xsav + h;
            if (x == xsav) throw EStepTooSmall(msg::StepTooSmallQC);
            if (!together) RKStepWith(states, y, dydx, xsav, h, yfull, in);
            // yscal is positive and finite, so the quotients can only
            // overflow; a non-finite difference shows in the sum.
            // The largest quotient is the same in any order (a NaN is never
            // taken, and then the sum raises anyway).
            Largest largest;
            Sums sum;
            states.Each([&](auto L, int i) {
                using Ln = decltype(L);
                const auto d = Ln::Load(yout.items + i) - Ln::Load(yfull.items + i);
                Ln::Store(ytemp.items + i, d);
                sum.Add(i, d);
                largest.Take(i, Ln::Abs(d / Ln::Load(yscal.items + i)));
            });
            CheckSum(sum.Total(), ytemp, states.n);
            double errmax = largest.Value();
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
    Sums sum;
    states.Each([&](auto L, int i) {
        using Ln = decltype(L);
        const auto v = Ln::Splat(Extrapolation) * Ln::Load(ytemp.items + i) + Ln::Load(yout.items + i);
        Ln::Store(yout.items + i, v);
        sum.Add(i, v);
    });
    CheckSum(sum.Total(), yout, states.n);
}

}  // namespace

void RKStep(const Vec40& y, const Vec40& dydx, int n, double x, double h, Vec40& yout, const drivearray& drivers,
            const paramarray& params)
{
    TDerivInputs in;
    GatherDerivInputs(drivers, params, in);
    RKStepWith(AnyStates{n}, y, dydx, x, h, yout, in);
}

void RKQualityControl(Vec40& y, Vec40& dydx, int n, double& x, double htry, double eps, const Vec40& yscal,
                      double& hdid, double& hnext, const drivearray& drivers, const paramarray& params)
{
    TDerivInputs in;
    GatherDerivInputs(drivers, params, in);
    const Vec40 ysav = y;
    const Vec40 dysav = dydx;
    RKQualityControlWith(AnyStates{n}, ysav, dysav, y, dydx, x, htry, eps, yscal, hdid, hnext, in);
}

#pragma GCC diagnostic pop

void ODEIntegrator(Vec40& ystart, int nvar, double x1, double x2, double eps, double& h1, double hmin, int& nok,
                   int& nbad, const drivearray& drivers, const paramarray& params)
{
    TDerivInputs in;
    GatherDerivInputs(drivers, params, in);
    ODEIntegrator(ystart, nvar, x1, x2, eps, h1, hmin, nok, nbad, in, nullptr);
}

namespace {

template <bool Pairs, class States>
[[gnu::always_inline]] inline void IntegrateBody(const States& states, Vec40& ystart, double x1, double x2, double eps,
                                                 double& h1, double hmin, int& nok, int& nbad, const TDerivInputs& in,
                                                 const Vec40* dydxStart)
{
    double x = x1;
    double h = x2 > x1 ? std::fabs(h1) : -std::fabs(h1);
    nok = 0;
    nbad = 0;
    // The states before and after a step, in two buffers that trade places
    // after each step (ystart is written only at the end, so an error leaves
    // it as it was).
    Vec40 buffers[2];
    Vec40* y = &buffers[0];
    Vec40* ynext = &buffers[1];
    CopyStates(states, *y, ystart);
    Vec40 dydxOwn, yscal, dymid;
    for (int step = 1; step <= MaxSteps; ++step) {
        const Vec40* dydx = &dydxOwn;
        if (step == 1 && dydxStart)
            dydx = dydxStart;
        else
            Derivs(in, *y, x, dydxOwn);
        Sums sum;
        states.Each([&](auto L, int i) {
            using Ln = decltype(L);
            const auto s = Ln::AboveOr(Ln::Abs(Ln::Load(y->items + i)), Ln::Splat(eps), Ln::Splat(std::fabs(eps)));
            const auto v = (Ln::Abs(Ln::Load(dydx->items + i) * Ln::Splat(h)) + s) + Ln::Splat(ScaleOffset);
            Ln::Store(yscal.items + i, v);
            sum.Add(i, v);
        });
        CheckSum(sum.Total(), yscal, states.n);
        if ((x + h - x2) * (x + h - x1) > 0.0) h = x2 - x;
        double hdid = 0.0, hnext = 0.0;
        RKQualityControlWith<Pairs>(states, *y, *dydx, *ynext, dymid, x, h, eps, yscal, hdid, hnext, in);
        std::swap(y, ynext);
        if (hdid == h)
            ++nok;
        else
            ++nbad;
        if ((x - x2) * (x2 - x1) >= 0.0) {
            CopyStates(states, ystart, *y);
            h1 = hnext;
            return;
        }
        if (std::fabs(hnext) < hmin) throw EStepTooSmall(msg::StepTooSmallODE);
        h = hnext;
    }
    throw ETooManySteps(msg::TooManySteps);
}

// The model's state count, for which the loops are laid out at compile time.
constexpr int ModelStates = 30;

#define DEZA_INTEGRATE_ARGS                                                                                  \
    Vec40 &ystart, int nvar, double x1, double x2, double eps, double &h1, double hmin, int &nok, int &nbad, \
        const TDerivInputs &in, const Vec40 *dydxStart

void IntegrateSse2(DEZA_INTEGRATE_ARGS)
{
    if (nvar == ModelStates)
        IntegrateBody<true>(FixedStates<ModelStates>{}, ystart, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
    else
        IntegrateBody<true>(AnyStates{nvar}, ystart, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same code in the AVX encoding (see fp::HaveAvx): the same operations,
// fewer register copies.
[[gnu::target("avx")]] void IntegrateAvx(DEZA_INTEGRATE_ARGS)
{
    if (nvar == ModelStates)
        IntegrateBody<true>(FixedStates<ModelStates>{}, ystart, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
    else
        IntegrateBody<true>(AnyStates{nvar}, ystart, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
}
#endif

}  // namespace

void ODEIntegratorOneAtATime(DEZA_INTEGRATE_ARGS)
{
    IntegrateBody<false>(AnyStates{nvar}, ystart, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
}

void ODEIntegrator(DEZA_INTEGRATE_ARGS)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (fp::HaveAvx) return IntegrateAvx(ystart, nvar, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
#endif
    IntegrateSse2(ystart, nvar, x1, x2, eps, h1, hmin, nok, nbad, in, dydxStart);
}
#undef DEZA_INTEGRATE_ARGS
