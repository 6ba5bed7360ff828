#include "integration/integrator.h"

#include <cmath>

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
void RKStepWith(const Vec40& y, const Vec40& dydx, int n, double x, double h, Vec40& yout, const TDerivInputs& in)
{
    const double hh = h * 0.5;
    const double h6 = h / 6.0;
    const double xh = x + hh;
    // Scratch vectors: only 1..n are written and read (n is numstate).
    Vec40 yt, dyt, dym;
    UNROLL_STATES
    for (int i = 1; i <= n; ++i) yt[i] = hh * dydx[i] + y[i];
    Derivs(in, yt, xh, dyt);
    UNROLL_STATES
    for (int i = 1; i <= n; ++i) yt[i] = hh * dyt[i] + y[i];
    Derivs(in, yt, xh, dym);
    double sum = 0.0;
    UNROLL_STATES
    for (int i = 1; i <= n; ++i) {
        yt[i] = h * dym[i] + y[i];
        dym[i] = dyt[i] + dym[i];
        sum += dym[i];
    }
    CheckSum(sum, dym, n);
    Derivs(in, yt, x + h, dyt);
    // yout is checked by the caller, where it is used.
    UNROLL_STATES
    for (int i = 1; i <= n; ++i) yout[i] = ((dydx[i] + dyt[i]) + 2.0 * dym[i]) * h6 + y[i];
}

#pragma GCC diagnostic pop

void RKQualityControlWith(Vec40& y, Vec40& dydx, int n, double& x, double htry, double eps, const Vec40& yscal,
                          double& hdid, double& hnext, const TDerivInputs& in)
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
            double errmax = 0.0;
            double sum = 0.0;
            UNROLL_STATES
            for (int i = 1; i <= n; ++i) {
                ytemp[i] = y[i] - ytemp[i];
                sum += ytemp[i];
                const double e = std::fabs(ytemp[i] / yscal[i]);
                if (errmax < e) errmax = e;
            }
            CheckSum(sum, ytemp, n);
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
    double sum = 0.0;
    UNROLL_STATES
    for (int i = 1; i <= n; ++i) {
        y[i] = Extrapolation * ytemp[i] + y[i];
        sum += y[i];
    }
    CheckSum(sum, y, n);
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

void ODEIntegrator(Vec40& ystart, int nvar, double x1, double x2, double eps, double& h1, double hmin, int& nok,
                   int& nbad, const TDerivInputs& in, const Vec40* dydxStart)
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
        double sum = 0.0;
        UNROLL_STATES
        for (int i = 1; i <= nvar; ++i) {
            const double s = std::fabs(y[i]) > eps ? std::fabs(y[i]) : std::fabs(eps);
            yscal[i] = (std::fabs(dydx[i] * h) + s) + ScaleOffset;
            sum += yscal[i];
        }
        CheckSum(sum, yscal, nvar);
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
