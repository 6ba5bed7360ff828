#include "steady/steady.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include <Eigen/Dense>

#include "files/fileio.h"
#include "files/textio.h"
#include "integration/integrator.h"

namespace steady {

namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Below this ratio of the smallest to the largest singular value the scaled
// Jacobian counts as singular, and an eigenvalue whose real part is below it
// relative to the largest as zero: the central differences are good to about
// 1e-10, so anything smaller cannot be told from zero.
constexpr double SingularRatio = 1.0e-9;
// States beyond this size have grown without bound.
constexpr double Huge = 1.0e100;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Num(double v, int digits = 4)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

std::string Symbol(int i) { return StateVars[i].symbol.empty() ? "state " + std::to_string(i) : StateVars[i].symbol; }

// The model at y; false when it raises (a state the equations cannot take).
bool Evaluate(const TDerivInputs& in, const StateVector40& y, StateVector40& f, std::string* fault = nullptr)
{
    try {
        Derivs(in, y, 0.0, f);
        return true;
    } catch (const EMathError& e) {
        if (fault) *fault = e.Message();
        return false;
    }
}

struct Problem {
    const TDerivInputs& in;
    int numstate;
    std::vector<int> free;  // 0-based state indices
    double absFloor;

    double Scale(const StateVector40& y, int i) const { return std::max(std::fabs(y.items[i]), absFloor); }

    // The largest relative derivative over the free states and where.
    double Residual(const StateVector40& y, const StateVector40& f, int* where = nullptr) const
    {
        double r = 0.0;
        int at = -1;
        for (int i : free) {
            const double v = std::fabs(f.items[i]) / Scale(y, i);
            if (!(v <= r)) {  // NaN counts as largest
                r = v;
                at = i;
            }
        }
        if (where) *where = at;
        return r;
    }

    // Scaled residual vector D^-1 f over the free states (D: the states'
    // scales at `scaleAt`).
    Vector Scaled(const StateVector40& scaleAt, const StateVector40& f) const
    {
        Vector v(Eigen::Index(free.size()));
        for (size_t k = 0; k < free.size(); ++k) v[Eigen::Index(k)] = f.items[free[k]] / Scale(scaleAt, free[k]);
        return v;
    }

    // The scaled Jacobian D^-1 J D (D: the states' scales at `scaleAt`) of
    // the free states at y by central differences (one-sided where a side
    // cannot be evaluated). It has the Jacobian's eigenvalues. False when
    // neither side of some state can be evaluated.
    bool Jacobian(const StateVector40& y, const StateVector40& f0, Matrix& J, const StateVector40& scaleAt) const
    {
        const Eigen::Index n = Eigen::Index(free.size());
        J.resize(n, n);
        StateVector40 yp = y, fp{}, fm{};
        for (Eigen::Index c = 0; c < n; ++c) {
            const int j = free[size_t(c)];
            const double s = Scale(y, j), d = Scale(scaleAt, j);
            const double hc = std::cbrt(std::numeric_limits<double>::epsilon()) * s;
            // Steps that are exact in floating point.
            yp.items[j] = y.items[j] + hc;
            const double up = yp.items[j] - y.items[j];
            const bool okUp = Evaluate(in, yp, fp);
            yp.items[j] = y.items[j] - hc;
            const double down = y.items[j] - yp.items[j];
            const bool okDown = Evaluate(in, yp, fm);
            yp.items[j] = y.items[j];
            auto column = [&](auto value) {
                for (Eigen::Index r = 0; r < n; ++r) {
                    const int i = free[size_t(r)];
                    J(r, c) = value(i) * d / Scale(scaleAt, i);
                }
            };
            if (okUp && okDown) {
                column([&](int i) { return (fp.items[i] - fm.items[i]) / (up + down); });
                continue;
            }
            // One side only, with the forward difference's own step size.
            const double h1 = std::sqrt(std::numeric_limits<double>::epsilon()) * s;
            const double sign = okUp ? 1.0 : -1.0;
            yp.items[j] = y.items[j] + sign * h1;
            const double h = std::fabs(yp.items[j] - y.items[j]);
            const bool ok = Evaluate(in, yp, fp);
            yp.items[j] = y.items[j];
            if (!ok) return false;
            column([&](int i) { return sign * (fp.items[i] - f0.items[i]) / h; });
        }
        return true;
    }
};

// Largest real part first; complex pairs with the positive imaginary part first.
void SortEigenvalues(std::vector<std::complex<double>>& ev)
{
    std::sort(ev.begin(), ev.end(), [](const std::complex<double>& a, const std::complex<double>& b) {
        if (a.real() != b.real()) return a.real() > b.real();
        return a.imag() > b.imag();
    });
}

void Verdict(TSteadyResult& r)
{
    double largest = 0.0;
    for (const auto& e : r.eigenvalues) largest = std::max(largest, std::abs(e));
    const double zero = SingularRatio * largest;
    int above = 0, atZero = 0;
    bool oscillating = false;
    for (const auto& e : r.eigenvalues) {
        if (e.real() > zero)
            ++above;
        else if (!(e.real() < -zero))
            ++atZero;
        if (e.imag() != 0.0) oscillating = true;
    }
    if (above > 0) {
        r.stability = TStability::Unstable;
        r.stabilityText = "unstable: " + std::to_string(above) +
                          (above == 1 ? " eigenvalue has" : " eigenvalues have") +
                          " a positive real part, so a small disturbance grows and the pools move away from "
                          "this steady state";
    } else if (atZero > 0 || r.eigenvalues.empty()) {
        r.stability = TStability::ZeroEigenvalue;
        r.stabilityText =
            "neutral: " + std::to_string(atZero) + (atZero == 1 ? " eigenvalue is" : " eigenvalues are") +
            " zero, so this steady state is not isolated: the pools keep some total (or lie on a line of "
            "steady states), which steady state is reached depends on where they start, and a disturbance "
            "along that direction neither grows nor dies away";
    } else {
        r.stability = TStability::Stable;
        r.stabilityText = std::string("stable: every eigenvalue has a negative real part, so small disturbances ") +
                          (oscillating ? "die away (with damped oscillations)" : "die away") +
                          " and the pools return to this steady state";
    }
}

// Pools below zero at y that were not below zero at the start, by symbol.
std::string NewlyBelowZero(const Problem& p, const StateVector40& start, const StateVector40& y)
{
    std::string below;
    for (int i : p.free)
        if (y.items[i] < 0.0 && !(start.items[i] < 0.0)) below += (below.empty() ? "" : ", ") + Symbol(i + 1);
    return below;
}

// Newton's own steps, halved until the derivatives fall, for a few
// iterations: from a start near a steady state they reach it, stable or
// not. True with y at the steady state; y is left alone otherwise.
bool PlainNewton(const Problem& p, StateVector40& y, const TSteadyOptions& o, int& iterations)
{
    constexpr int MaxPlain = 10;
    StateVector40 x = y, f{}, ft{}, yt{};
    if (!Evaluate(p.in, x, f)) return false;
    const Eigen::Index n = Eigen::Index(p.free.size());
    Matrix J;
    for (int it = 0; it < MaxPlain; ++it) {
        const double r = p.Residual(x, f);
        if (!p.Jacobian(x, f, J, x)) return false;
        Eigen::JacobiSVD<Matrix> svd(J, Eigen::ComputeThinU | Eigen::ComputeThinV);
        const auto& sv = svd.singularValues();
        if (!(sv[0] > 0.0 && sv[n - 1] / sv[0] >= SingularRatio)) return false;
        const Vector g = p.Scaled(x, f);
        const Vector z = svd.solve(-g);
        if (!z.allFinite()) return false;
        bool accepted = false;
        double lambda = 1.0;
        for (; lambda >= 1.0 / 64; lambda *= 0.5) {
            yt = x;
            for (Eigen::Index k = 0; k < n; ++k) {
                const int i = p.free[size_t(k)];
                yt.items[i] = x.items[i] + lambda * z[k] * p.Scale(x, i);
            }
            if (Evaluate(p.in, yt, ft) && p.Scaled(x, ft).norm() <= (1.0 - 1.0e-4 * lambda) * g.norm()) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            // As close as the arithmetic allows, or nowhere near.
            if (!(r <= o.tol) || !NewlyBelowZero(p, y, x).empty()) return false;
            y = x;
            return true;
        }
        x = yt;
        f = ft;
        ++iterations;
        if (p.Residual(x, f) <= o.tol && lambda * z.cwiseAbs().maxCoeff() <= 1.0e-10) {
            if (!NewlyBelowZero(p, y, x).empty()) return false;
            y = x;
            return true;
        }
    }
    return false;
}

// Damped Newton from y (changed in place): first Newton's own steps for a
// few iterations, then, from the start again, steps damped by a pseudo time
// step: each solves (sigma I - J) dx = f, implicit Euler over 1/sigma,
// which follows the model's own path while the states are far from rest and
// becomes Newton's step as sigma shrinks with the derivatives (switched
// evolution relaxation, at least halving it per step taken).
TAttempt Newton(const Problem& p, StateVector40& y, const TSteadyOptions& o)
{
    TAttempt a;
    a.method = TMethod::Newton;
    StateVector40 f{}, ft{}, yt{};
    std::string fault;
    if (!Evaluate(p.in, y, f, &fault)) {
        a.failure = TFailure::LeftDomain;
        a.detail = "the model cannot be evaluated at the starting states (" + fault + ")";
        return a;
    }
    const Eigen::Index n = Eigen::Index(p.free.size());
    const StateVector40 start = y;
    double r = p.Residual(y, f);
    if (r == 0.0) return a;
    if (PlainNewton(p, y, o, a.iterations)) {
        Evaluate(p.in, y, f);
        a.residual = p.Residual(y, f);
        return a;
    }
    // The sizes the steps and the derivatives are measured in: each state's
    // largest so far, so that a pool on its way down to a small value does
    // not make its derivative look ever larger; a pool that starts empty is
    // measured against a thousandth of the largest.
    StateVector40 typical = y;
    double largest = 0.0;
    for (int i : p.free) largest = std::max(largest, std::fabs(y.items[i]));
    for (int i : p.free) typical.items[i] = std::max(std::fabs(y.items[i]), 1.0e-3 * largest);
    // First pseudo step: no state to change by much more than a twentieth
    // of its size.
    double sigma = 20.0 * p.Scaled(typical, f).cwiseAbs().maxCoeff();
    int belowTol = 0, rejected = 0;
    Matrix J;
    const Matrix I = Matrix::Identity(n, n);
    // A failure where the Jacobian (the last one computed whole) is singular
    // is put down to that.
    bool haveJ = false;
    auto fail = [&](TFailure failure, const std::string& detail) {
        a.residual = r;
        double ratio = 1.0;
        if (haveJ) {
            Eigen::JacobiSVD<Matrix> svd(J);
            const auto& sv = svd.singularValues();
            ratio = sv[0] > 0.0 ? sv[n - 1] / sv[0] : 0.0;
        }
        if (ratio < SingularRatio) {
            a.failure = TFailure::SingularJacobian;
            a.detail = "the Jacobian is singular at iteration " + std::to_string(a.iterations) +
                       " (smallest to largest singular value " + Num(ratio, 3) +
                       "), so the derivatives do not fix an isolated steady state there; " + detail;
        } else {
            a.failure = failure;
            a.detail = detail;
        }
        return a;
    };
    for (;;) {
        a.residual = r;
        if (r == 0.0) return a;
        if (a.iterations + rejected >= o.maxIterations)
            return fail(TFailure::Diverged, "no convergence in " + std::to_string(o.maxIterations) +
                                                " iterations (largest relative derivative " + Num(r) + ")");
        haveJ = p.Jacobian(y, f, J, typical);
        if (!haveJ)
            return fail(TFailure::LeftDomain, "the model cannot be evaluated next to the states of iteration " +
                                                  std::to_string(a.iterations));
        const double sizeJ = J.cwiseAbs().maxCoeff();
        const Vector g = p.Scaled(typical, f);
        // The step in units of the states' scales. Sigma keeps the system
        // solvable where the Jacobian is singular along the way.
        const Vector z = (sigma * I - J).partialPivLu().solve(g);
        // A step may take no state further than half its size so far: the
        // linearisation holds only so far. Pools may pass through zero, as
        // the model's own path can.
        bool ok = z.allFinite() && z.cwiseAbs().maxCoeff() <= 0.5;
        bool unevaluable = false;
        if (ok) {
            for (Eigen::Index k = 0; k < n; ++k) {
                const int i = p.free[size_t(k)];
                yt.items[i] = y.items[i] + z[k] * p.Scale(typical, i);
            }
            for (int i = 0; i < p.numstate; ++i)
                if (p.in.hold[i]) yt.items[i] = y.items[i];
            unevaluable = !Evaluate(p.in, yt, ft, &fault);
            ok = !unevaluable;
        }
        // A step too long, one the model cannot take, or one that makes
        // things much worse: a shorter pseudo step.
        const double gt = ok ? p.Scaled(typical, ft).norm() : 0.0;
        if (ok && !(gt <= 2.0 * g.norm())) ok = false;
        if (!ok) {
            ++rejected;
            sigma = std::max(sigma, 1.0e-3 * sizeJ) * 8.0;
            if (sigma > 1.0e12 * sizeJ) {
                if (unevaluable)
                    return fail(TFailure::LeftDomain, "every step from iteration " + std::to_string(a.iterations) +
                                                          " leads to states the model cannot evaluate (" + fault + ")");
                return fail(TFailure::Diverged,
                            "no step from iteration " + std::to_string(a.iterations) + " brings the derivatives down");
            }
            continue;
        }
        ++a.iterations;
        sigma *= gt < g.norm() ? std::min(0.5, gt / g.norm()) : gt / g.norm();
        const double step = z.cwiseAbs().maxCoeff();
        y = yt;
        f = ft;
        r = p.Residual(y, f);
        for (int i : p.free) typical.items[i] = std::max(typical.items[i], std::fabs(y.items[i]));
        for (int i : p.free)
            if (!(std::fabs(y.items[i]) < Huge))
                return fail(TFailure::Diverged, Symbol(i + 1) + " grows without bound");
        // Once within the tolerance, a few more steps take the states as
        // close as the arithmetic allows (Newton doubles the digits each).
        // Steps that stay large mean the derivatives only look small
        // because pools have grown large.
        if (r <= o.tol && (step <= 1.0e-10 || (++belowTol >= 4 && step <= 1.0e-6))) {
            // Newton can land on a steady state with pools below zero (the
            // model has such, unstable ones) where the model's own path
            // from these states leads elsewhere: that is for the run to find.
            const std::string below = NewlyBelowZero(p, start, y);
            if (!below.empty())
                return fail(TFailure::LeftDomain, "it reached a steady state with " + below + " below zero");
            a.residual = r;
            return a;
        }
    }
}

// The model run with the drivers frozen until the derivatives are within
// the tolerance, in intervals that double while the integrator takes them
// easily.
TAttempt RunToRest(const Problem& p, StateVector40& y, const TSteadyOptions& o)
{
    TAttempt a;
    a.method = TMethod::Run;
    a.detail = "";
    StateVector40 f{};
    std::string fault;
    if (!Evaluate(p.in, y, f, &fault)) {
        a.failure = TFailure::LeftDomain;
        a.detail = "the model cannot be evaluated at the starting states (" + fault + ")";
        return a;
    }
    double r = p.Residual(y, f);
    const double maxTime = o.maxTime > 0.0 ? o.maxTime : 0.1 / o.tol;
    // First interval: a hundredth of the time the fastest change would take
    // to double or empty a pool.
    double interval = r > 0.0 ? 0.01 / r : maxTime;
    double h = interval;
    while (!(r <= o.tol)) {
        a.residual = r;
        if (a.timeRun >= maxTime) {
            a.failure = TFailure::Diverged;
            a.detail = "not settled after running for " + Num(a.timeRun) + " " + ModelDef.timeunit +
                       " (largest relative derivative " + Num(r) + ")";
            return a;
        }
        interval = std::min(interval, maxTime - a.timeRun);
        int nok = 0, nbad = 0;
        StateVector40 yt = y;
        try {
            h = std::min(h, interval);
            ODEIntegrator(yt, p.numstate, 0.0, interval, o.runAccuracy, h, 1.0e-12 * interval, nok, nbad, p.in,
                          nullptr);
        } catch (const ETooManySteps&) {
            interval *= 0.25;
            if (interval < 1.0e-9 * maxTime) {
                a.failure = TFailure::Diverged;
                a.detail = "the integrator cannot advance after " + Num(a.timeRun) + " " + ModelDef.timeunit;
                return a;
            }
            continue;
        } catch (const EStepTooSmall&) {
            a.failure = TFailure::Diverged;
            a.detail = "the integrator's steps became too small after " + Num(a.timeRun) + " " + ModelDef.timeunit;
            return a;
        } catch (const EMathError& e) {
            a.failure = TFailure::LeftDomain;
            a.detail = "the model cannot be evaluated after " + Num(a.timeRun) + " " + ModelDef.timeunit + " (" +
                       e.Message() + ")";
            return a;
        }
        y = yt;
        a.timeRun += interval;
        ++a.iterations;
        for (int i : p.free)
            if (!(std::fabs(y.items[i]) < Huge)) {
                a.failure = TFailure::Diverged;
                a.detail = Symbol(i + 1) + " grows without bound";
                return a;
            }
        if (!Evaluate(p.in, y, f, &fault)) {
            a.failure = TFailure::LeftDomain;
            a.detail =
                "the model cannot be evaluated after " + Num(a.timeRun) + " " + ModelDef.timeunit + " (" + fault + ")";
            return a;
        }
        r = p.Residual(y, f);
        if (nok + nbad < 2000) interval *= 2.0;
    }
    a.residual = r;
    return a;
}

std::string MethodText(TMethod m)
{
    return m == TMethod::Newton ? "Newton's method" : "running with the drivers frozen";
}

}  // namespace

const char* FailureText(TFailure failure)
{
    switch (failure) {
        case TFailure::None: return "converged";
        case TFailure::Diverged: return "diverged";
        case TFailure::LeftDomain: return "a state left the domain";
        case TFailure::SingularJacobian: return "a singular Jacobian";
        case TFailure::NoFreeStates: return "every state is held";
    }
    return "";
}

drivearray DriversAt(double t)
{
    // The run's look-up state, put back afterwards.
    const double prevTime = PrevDriverTime, nextTime = NextDriverTime;
    const drivearray prev = PrevDrivers, next = NextDrivers;
    drivearray drivers = DriverVars;
    try {
        fileio::CheckDriverFile(DriverFileName, ModelDef.numdrive);
        OpenDriverFile(DriverFileName, ModelDef.numdrive, DriverVars, false);
        fileio::DriverFileCloser closer;
        PrevDriverTime = 0.0;
        NextDriverTime = 0.0;
        GetCurrentDrivers(drivers, t);
    } catch (const EInOutError& e) {
        PrevDriverTime = prevTime;
        NextDriverTime = nextTime;
        PrevDrivers = prev;
        NextDrivers = next;
        throw ERunFileError(e, ERunFileError::TRole::Driver, DriverFileName);
    } catch (...) {
        PrevDriverTime = prevTime;
        NextDriverTime = nextTime;
        PrevDrivers = prev;
        NextDrivers = next;
        throw;
    }
    PrevDriverTime = prevTime;
    NextDriverTime = nextTime;
    PrevDrivers = prev;
    NextDrivers = next;
    return drivers;
}

TSteadyResult FindSteadyState(const TSteadyOptions& options)
{
    const drivearray drivers = DriversAt(options.time);
    TDerivInputs in{};
    GatherDerivInputs(drivers, ParamVars, in);
    StateVector40 start{};
    for (int i = 1; i <= ModelDef.numstate; ++i) start[i] = StateVars[i].value;
    return FindSteadyState(in, start, ModelDef.numstate, options);
}

TSteadyResult FindSteadyState(const TDerivInputs& in, const StateVector40& start, int numstate,
                              const TSteadyOptions& options)
{
    const auto began = std::chrono::steady_clock::now();
    TSteadyResult r;
    r.time = options.time;
    std::copy(std::begin(in.drivers), std::end(in.drivers), r.drivers);
    Problem p{in, numstate, {}, options.absFloor};
    for (int i = 0; i < numstate; ++i)
        if (!in.hold[i]) {
            p.free.push_back(i);
            r.free.push_back(i + 1);
        }
    r.states = start;

    if (p.free.empty()) {
        r.failure = TFailure::NoFreeStates;
        r.reason = "every state is held, so there is nothing to solve for";
        r.attempts.push_back({options.method, TFailure::NoFreeStates, r.reason, 0, 0.0, 0.0});
        r.seconds = Seconds(began);
        return r;
    }

    std::vector<TMethod> order;
    if (options.method == TMethod::Newton) order.push_back(TMethod::Newton);
    order.push_back(TMethod::Run);
    for (TMethod m : order) {
        StateVector40 y = start;
        TAttempt a = m == TMethod::Newton ? Newton(p, y, options) : RunToRest(p, y, options);
        r.attempts.push_back(a);
        r.states = y;
        if (a.failure == TFailure::None) {
            r.found = true;
            r.method = m;
            r.iterations = a.iterations;
            break;
        }
    }

    // What is reported is measured again at the states returned.
    if (Evaluate(in, r.states, r.derivs)) {
        int at = -1;
        r.maxRelDeriv = p.Residual(r.states, r.derivs, &at);
        r.maxRelDerivState = at + 1;
    }
    for (int i = 0; i < numstate; ++i)
        if (!(r.states.items[i] > 0.0)) r.nonPositive.push_back(i + 1);

    if (!r.found) {
        r.failure = r.attempts.front().failure;
        r.reason.clear();
        for (const TAttempt& a : r.attempts) {
            if (!r.reason.empty()) r.reason += "; then ";
            r.reason += MethodText(a.method) + ": " + FailureText(a.failure) + " (" + a.detail + ")";
        }
        r.seconds = Seconds(began);
        return r;
    }

    Matrix J;
    if (p.Jacobian(r.states, r.derivs, J, r.states)) {
        Eigen::EigenSolver<Matrix> es(J, false);
        if (es.info() == Eigen::Success) {
            const auto& ev = es.eigenvalues();
            r.eigenvalues.assign(ev.data(), ev.data() + ev.size());
            SortEigenvalues(r.eigenvalues);
            Verdict(r);
        } else {
            r.stabilityText = "unknown: the eigenvalues could not be computed";
        }
    } else {
        r.stabilityText = "unknown: the model cannot be evaluated next to the steady state";
    }
    r.seconds = Seconds(began);
    return r;
}

void ApplySteadyState(const TSteadyResult& result)
{
    if (!result.found) return;
    for (int i : result.free) StateVars[i].value = result.states[i];
    ParamsChanged = true;
}

std::string Summary(const TSteadyResult& r)
{
    std::string s;
    const std::string unit = ModelDef.timeunit.empty() ? "time unit" : ModelDef.timeunit;
    std::string held;
    int numHeld = 0;
    for (int i = 1; i <= ModelDef.numstate; ++i)
        if (std::find(r.free.begin(), r.free.end(), i) == r.free.end()) {
            held += (numHeld++ ? ", " : "") + Symbol(i);
        }
    s += "Steady state with the drivers held at their values at time " + Num(r.time, 15);
    if (numHeld) s += " and " + held + " held";
    s += ": ";
    if (!r.found) {
        s += "No steady state found: " + r.reason + ". Nothing was written.";
        return s;
    }
    s += "found by " + MethodText(r.method) + " in " + std::to_string(r.iterations) +
         (r.method == TMethod::Newton ? " iterations" : " intervals");
    if (r.attempts.size() > 1)
        s += " after Newton's method failed (" + std::string(FailureText(r.attempts.front().failure)) + ": " +
             r.attempts.front().detail + ")";
    s += ". The largest relative derivative is " + Num(r.maxRelDeriv, 3) + " per " + unit;
    if (r.maxRelDerivState > 0) s += " (" + Symbol(r.maxRelDerivState) + ")";
    s += ". It is " + r.stabilityText + ". Eigenvalues of the Jacobian (per " + unit + "):";
    for (size_t k = 0; k < r.eigenvalues.size(); ++k) {
        const auto& e = r.eigenvalues[k];
        s += (k ? ", " : " ") + Num(e.real(), 4);
        if (e.imag() != 0.0) s += (e.imag() > 0 ? "+" : "-") + Num(std::fabs(e.imag()), 4) + "i";
    }
    s += ". States negative or zero: ";
    if (r.nonPositive.empty()) s += "none";
    for (size_t k = 0; k < r.nonPositive.size(); ++k)
        s += (k ? ", " : "") + Symbol(r.nonPositive[k]) + " = " + Num(r.states[r.nonPositive[k]], 6);
    s += ".";
    return s;
}

// ---------------------------------------------------------------------------
// Spin-up

int64_t StepsPerCycle(int32_t cycle)
{
    if (!(double(cycle) >= StartTime)) throw Exception("The repeat time must not be before the start time.");
    if (!(TimeStep > 0.0)) throw ETimeStepNotPositive(msg::TimeStepNotPositive);
    // The run adds the step to its driver clock and goes back to the start
    // once the clock passes the repeat time; counted the same way.
    const double estimate = (double(cycle) - StartTime) / TimeStep;
    if (!(estimate < 2147483647.0)) throw Exception("One driver cycle would take more than 2^31 time steps.");
    double clock = StartTime;
    int64_t steps = 0;
    do {
        clock = clock + TimeStep;
        ++steps;
    } while (!(clock > double(cycle)));
    return steps;
}

namespace {

// Watches the run's steps, forwards every hook to the host, and ends the
// run through the cancel path once a cycle's drift is small enough.
class SpinupObserver : public RunObserver {
public:
    SpinupObserver(const TSpinupOptions& o, int64_t steps, RunObserver* host, const TCycleDone& done,
                   TSpinupResult& result)
        : o_(o), steps_(steps), host_(host), done_(done), r_(result)
    {
    }
    bool converged = false;
    bool hostCancelled = false;

    void RunStarting() override
    {
        start_ = StateVars;
        if (host_) host_->RunStarting();
    }
    void StepDone(int position) override
    {
        ++taken_;
        if (host_) host_->StepDone(position);
    }
    bool CancelRequested() override
    {
        if (host_ && host_->CancelRequested()) {
            hostCancelled = true;
            return true;
        }
        if (taken_ % steps_ != 0) return false;
        // The step just taken ended a cycle: the states are at its end.
        std::vector<double> drift(size_t(ModelDef.numstate), 0.0);
        double largest = 0.0;
        for (int i = 1; i <= ModelDef.numstate; ++i) {
            const double before = start_[i].value;
            const double d = (StateVars[i].value - before) / std::max(std::fabs(before), o_.absFloor);
            drift[size_t(i - 1)] = d;
            if (!(std::fabs(d) <= largest)) largest = std::fabs(d);
        }
        r_.drift.push_back(std::move(drift));
        r_.maxDrift.push_back(largest);
        r_.cycles = int(r_.drift.size());
        start_ = StateVars;
        if (done_) done_(r_.cycles, largest);
        converged = largest < o_.tol;
        return converged;
    }
    void OutputWritten(double time) override
    {
        if (host_) host_->OutputWritten(time);
    }
    void RunEnding() override
    {
        if (host_) host_->RunEnding();
    }
    void RunEnded() override
    {
        if (host_) host_->RunEnded();
    }

private:
    const TSpinupOptions& o_;
    int64_t steps_;
    RunObserver* host_;
    const TCycleDone& done_;
    TSpinupResult& r_;
    statearray start_;
    int64_t taken_ = 0;
};

}  // namespace

TSpinupResult SpinUp(const TSpinupOptions& options, RunObserver* host, const TCycleDone& cycleDone)
{
    const auto began = std::chrono::steady_clock::now();
    if (!(options.maxCycles >= 1)) throw Exception("The number of cycles must be at least 1.");
    TSpinupResult result;
    result.stepsPerCycle = StepsPerCycle(options.cycle);
    result.cycleLength = double(result.stepsPerCycle) * TimeStep;

    const double oldStop = StopTime;
    const bool oldRepeat = RunControl.RepeatDrivers;
    const int32_t oldRepeatTime = RunControl.RepeatDriveTime;
    struct Restore {
        double stop;
        bool repeat;
        int32_t repeatTime;
        ~Restore()
        {
            StopTime = stop;
            RunControl.RepeatDrivers = repeat;
            RunControl.RepeatDriveTime = repeatTime;
        }
    } restore{oldStop, oldRepeat, oldRepeatTime};

    // The stop time as the run's clock reaches it, the steps added one by
    // one, so that the run takes exactly maxCycles cycles at most.
    const int64_t totalSteps = result.stepsPerCycle * int64_t(options.maxCycles);
    if (totalSteps > (int64_t(1) << 40)) throw ERunTooManySteps(msg::RunTooManySteps);
    double stop = StartTime;
    for (int64_t k = 0; k < totalSteps; ++k) stop = stop + TimeStep;
    StopTime = stop;
    RunControl.RepeatDrivers = true;
    RunControl.RepeatDriveTime = options.cycle;

    SpinupObserver watch(options, result.stepsPerCycle, host, cycleDone, result);
    try {
        RunControl.Run(&watch);
    } catch (const EUserCancel&) {
        if (!watch.converged || watch.hostCancelled) throw;
    }
    result.converged = watch.converged;
    for (int i = 1; i <= ModelDef.numstate; ++i) result.states[i] = StateVars[i].value;
    result.seconds = Seconds(began);
    return result;
}

std::string Summary(const TSpinupResult& r, const TSpinupOptions& o)
{
    const std::string unit = ModelDef.timeunit.empty() ? "time units" : ModelDef.timeunit;
    std::string s = "Spin-up with the drivers repeated every " + std::to_string(r.stepsPerCycle) + " time steps (" +
                    Num(r.cycleLength, 15) + " " + unit + ", repeat time " + std::to_string(o.cycle) + "): ";
    if (r.converged)
        s += "converged after " + std::to_string(r.cycles) + (r.cycles == 1 ? " cycle" : " cycles");
    else
        s += "not converged after " + std::to_string(r.cycles) + (r.cycles == 1 ? " cycle" : " cycles") +
             " (the most allowed)";
    if (!r.maxDrift.empty()) {
        s += "; the largest relative change of a state over the last cycle was " + Num(r.maxDrift.back(), 3);
        int at = 0;
        double largest = -1.0;
        const auto& last = r.drift.back();
        for (size_t i = 0; i < last.size(); ++i)
            if (std::fabs(last[i]) > largest) {
                largest = std::fabs(last[i]);
                at = int(i) + 1;
            }
        if (at > 0) s += " (" + Symbol(at) + ")";
    }
    s += ", tolerance " + Num(o.tol, 3) + ".";
    return s;
}

// ---------------------------------------------------------------------------
// Writing

void CheckResultTarget(const std::string& target)
{
    if (textio::SameFileOrPlace(target, ParamFileName))
        throw ESaveFileClash("The file to write is the parameter file read. Choose another file.");
    CheckParamSaveTarget(target, DriverFileName, OutputFileName);
}

void WriteStatesFile(const std::string& target, const StateVector40& states)
{
    CheckResultTarget(target);
    auto table = std::make_unique<statearray>(StateVars);
    for (int i = 1; i <= ModelDef.numstate; ++i) (*table)[i].value = states[i];
    const bool changed = ParamsChanged;
    WriteParamFile(target, ModelDef.numparam, ParamVars, ModelDef.numstate, *table, textio::Links::Replace);
    ParamsChanged = changed;  // the tables' own values were not saved
}

void WriteDriftTable(const std::string& target, const TSpinupResult& result)
{
    CheckResultTarget(target);
    textio::WriteFileAtomically(
        target,
        [&](textio::TextWriter& out) {
            std::string line = "cycle";
            for (int i = 1; i <= ModelDef.numstate; ++i) line += "," + Symbol(i);
            out.Write(line + "\n");
            for (size_t c = 0; c < result.drift.size(); ++c) {
                line = std::to_string(c + 1);
                for (double d : result.drift[c]) {
                    char buf[32];
                    line += ',';
                    line.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
                }
                out.Write(line + "\n");
            }
        },
        textio::Links::Replace);
}

}  // namespace steady
