#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>

#include "integration/integrator.h"
#include "model/equations.h"
#include "model/stypes.h"
#include "support/testsupport.h"

namespace {

using testsupport::ExpectThrows;

Tparamvariable& Param(const std::string& symbol)
{
    for (int i = 1; i <= ModelDef.numparam; ++i)
        if (ParamVars[i].symbol == symbol) return ParamVars[i];
    ADD_FAILURE() << "no parameter " << symbol;
    return ParamVars[MaxParams];
}

Tparamvariable& Driver(const std::string& symbol)
{
    for (int i = 1; i <= ModelDef.numdrive; ++i)
        if (DriverVars[i].symbol == symbol) return DriverVars[i];
    ADD_FAILURE() << "no driver " << symbol;
    return DriverVars[MaxDrivers];
}

// State indices used below.
constexpr int DOC1 = 1, BC1 = 2, PC1 = 3, BC2 = 5;

class IntegratorTest : public testsupport::ModelTest {
protected:
    // Every rate zero and every divisor non-zero: all derivatives are 0.0
    // until a test switches one process on.
    void Quiet()
    {
        for (int i = 1; i <= ModelDef.numstate; ++i) {
            StateVars[i].value = 1.0;
            StateVars[i].holdconstant = false;
        }
        for (int i = 1; i <= ModelDef.numparam; ++i) ParamVars[i].value = 0.0;
        Param("Kmc").value = 100.0;
        Param("RKmn").value = 100.0;
        Param("r").value = 1.0;
        for (int i = 1; i <= ModelDef.numdrive; ++i) DriverVars[i].value = 0.0;
        Driver("BCout").value = 1.0;
        Driver("PCout").value = 1.0;
    }

    // The model at the values of the example parameter and driver files.
    void Realistic()
    {
        const double states[30] = {80, 20, 2,  60, 16,  1.6, 45, 12,  1.3, 30, 9,   1,   20, 7,   0.8,
                                   10, 4,  .4, 12, 3.2, .32, 14, 2.4, .26, 16, 1.8, 0.2, 18, 1.4, 0.16};
        for (int i = 1; i <= 30; ++i) {
            StateVars[i].value = states[i - 1];
            StateVars[i].holdconstant = false;
        }
        const double params[18] = {4e-5, 6e-4, 40, 1e-5, 2e-5, 2e-6, 0.3,  5e-6, 4e-6,
                                   5e-5, 5e-5, 5,  3e-4, 2,    5,    2e-5, 0.2,  1e-5};
        for (int i = 1; i <= 18; ++i) ParamVars[i].value = params[i - 1];
        const double drivers[6] = {1.5e-3, 15, 20, 5, 1, 0.6};
        for (int i = 1; i <= 6; ++i) DriverVars[i].value = drivers[i - 1];
    }

    void HoldAllBut(std::initializer_list<int> free)
    {
        for (int i = 1; i <= ModelDef.numstate; ++i) StateVars[i].holdconstant = true;
        for (int i : free) StateVars[i].holdconstant = false;
    }

    static Vec40 Current()
    {
        Vec40 y{};
        for (int i = 1; i <= ModelDef.numstate; ++i) y[i] = StateVars[i].value;
        return y;
    }

    static Vec40 DerivsAt(const Vec40& y)
    {
        Vec40 d{};
        Derivs(DriverVars, ParamVars, y, 0.0, d);
        return d;
    }

    struct Result {
        Vec40 y{};
        double h1 = 0.0;
        int nok = -1;
        int nbad = -1;
    };
    static Result Integrate(const Vec40& y0, double x1, double x2, double h1, double hmin = 0.0)
    {
        Result r{y0, h1};
        ODEIntegrator(r.y, 30, x1, x2, 1e-4, r.h1, hmin, r.nok, r.nbad, DriverVars, ParamVars);
        return r;
    }

    // Runs an integration that must fail with E; checks that ystart and h1
    // are left as they were. Returns the error's message, nothing if E was
    // not raised.
    template <class E>
    static std::optional<std::string> FailingIntegration(const Vec40& y0, double x1, double x2, double h1, double hmin,
                                                         int* steps = nullptr)
    {
        Vec40 y = y0;
        double h = h1;
        int nok = -1, nbad = -1;
        std::optional<std::string> message;
        try {
            ODEIntegrator(y, 30, x1, x2, 1e-4, h, hmin, nok, nbad, DriverVars, ParamVars);
        } catch (const E& e) {
            message = e.what();
        }
        EXPECT_EQ(y, y0);
        EXPECT_EQ(h, h1);
        if (steps) *steps = nok + nbad;
        return message;
    }
};

// ---------------------------------------------------------------------------
// RKStep

TEST_F(IntegratorTest, RKStepIsClassicalRungeKutta)
{
    // BC1 alone moves, with dBC1/dt = -BC1 exactly.
    Quiet();
    Param("q").value = 1.0;
    HoldAllBut({BC1});
    const Vec40 y = Current();
    Vec40 dydx{};
    dydx[BC1] = -0.75;  // taken as given, not recomputed

    Vec40 yout{};
    RKStep(y, dydx, 30, 0.0, 0.5, yout, DriverVars, ParamVars);

    const double h = 0.5, hh = h * 0.5, h6 = h / 6.0, y0 = 1.0;
    double yt = hh * -0.75 + y0;
    double dyt = -yt;
    yt = hh * dyt + y0;
    double dym = -yt;
    yt = h * dym + y0;
    dym = dyt + dym;
    dyt = -yt;
    EXPECT_EQ(yout[BC1], ((-0.75 + dyt) + 2.0 * dym) * h6 + y0);
    for (int i = 1; i <= 30; ++i)
        if (i != BC1) {
            EXPECT_EQ(yout[i], y[i]) << i;
        }

    // With the true slope it is the fourth-order Taylor polynomial of exp(-h).
    dydx[BC1] = -1.0;
    RKStep(y, dydx, 30, 0.0, h, yout, DriverVars, ParamVars);
    EXPECT_NEAR(yout[BC1], 1.0 - h + h * h / 2.0 - h * h * h / 6.0 + h * h * h * h / 24.0, 1e-15);
}

// A fourth-order step has a local error of order h^5: halving the step cuts
// the error against the exact solution by about 32. A wrong weight or stage
// time lowers the order, whatever the code's own arithmetic says.
TEST_F(IntegratorTest, RKStepLocalErrorFallsWithTheFifthPowerOfTheStep)
{
    Quiet();
    Param("q").value = 1.0;  // dBC1/dt = -BC1
    HoldAllBut({BC1});
    const Vec40 y = Current();
    Vec40 dydx{};
    dydx[BC1] = -1.0;
    auto error = [&](double h) {
        Vec40 yout{};
        RKStep(y, dydx, 30, 0.0, h, yout, DriverVars, ParamVars);
        return std::fabs(yout[BC1] - std::exp(-h));
    };
    for (double h : {0.8, 0.4, 0.2, 0.1}) {
        const double ratio = error(h) / error(h / 2);
        EXPECT_GT(ratio, 28.0) << "h = " << h;
        EXPECT_LT(ratio, 36.0) << "h = " << h;
    }
}

// ---------------------------------------------------------------------------
// RKQualityControl

TEST_F(IntegratorTest, QualityControlShrinksThenAcceptsWithExtrapolation)
{
    Quiet();
    Param("q").value = 1.0;
    StateVars[BC2].value = 3.0;
    HoldAllBut({BC1, BC2});
    const Vec40 ysav = Current();
    const Vec40 dysav = DerivsAt(ysav);
    Vec40 yscal{};
    for (int i = 1; i <= 30; ++i) yscal[i] = 1.0;
    yscal[BC2] = 0.75;  // the component with the larger scaled error decides
    const double eps = 1e-4, htry = 1.0;

    // The same attempts, built from RKStep and Derivs.
    double h = htry, errmax = 0.0, hdid = 0.0, hnext = 0.0;
    int rejected = 0;
    Vec40 expectY{}, expectMid{};
    for (;;) {
        const double hh = 0.5 * h;
        Vec40 half{}, two{}, full{};
        RKStep(ysav, dysav, 30, 0.0, hh, half, DriverVars, ParamVars);
        expectMid = DerivsAt(half);
        RKStep(half, expectMid, 30, hh, hh, two, DriverVars, ParamVars);
        RKStep(ysav, dysav, 30, 0.0, h, full, DriverVars, ParamVars);
        Vec40 diff{};
        errmax = 0.0;
        for (int i = 1; i <= 30; ++i) {
            diff[i] = two[i] - full[i];
            errmax = std::max(errmax, std::fabs(diff[i] / yscal[i]));
        }
        errmax = errmax / eps;
        if (errmax > 1.0) {
            h = std::exp(-0.1 * std::log(errmax)) * (0.9 * h);
            ++rejected;
            continue;
        }
        hdid = h;
        hnext = std::exp(-0.2 * std::log(errmax)) * (0.9 * h);
        for (int i = 1; i <= 30; ++i) expectY[i] = 0.06666666 * diff[i] + two[i];
        break;
    }
    ASSERT_GE(rejected, 1);
    ASSERT_GT(errmax, 0.0006);

    Vec40 y = ysav, dydx = dysav;
    double x = 0.0, gotHdid = 0.0, gotHnext = 0.0;
    RKQualityControl(y, dydx, 30, x, htry, eps, yscal, gotHdid, gotHnext, DriverVars, ParamVars);
    EXPECT_EQ(gotHdid, hdid);
    EXPECT_EQ(gotHnext, hnext);
    EXPECT_EQ(x, hdid);
    for (int i = 1; i <= 30; ++i) {
        EXPECT_EQ(y[i], expectY[i]) << i;
        EXPECT_EQ(dydx[i], expectMid[i]) << i;  // left holding the midpoint slope
    }
}

TEST_F(IntegratorTest, ZeroDivideInsideAnAttemptHalvesTheStep)
{
    // dBC1/dt = -BC1 from 1: a stage at hh = 1 lands on BC1 = 0 exactly, and
    // predator migration then divides PC1 * BC2 by it.
    Quiet();
    Param("q").value = 1.0;
    HoldAllBut({BC1});
    const Vec40 y0 = Current();
    const Vec40 d0 = DerivsAt(y0);
    Vec40 atZero = y0;
    atZero[BC1] = 0.0;
    ASSERT_THROW(DerivsAt(atZero), EZeroDivide);

    Vec40 yscal{};
    for (int i = 1; i <= 30; ++i) yscal[i] = 2.0;
    auto attempt = [&](double htry, Vec40& y, Vec40& dydx, double& x, double& hdid, double& hnext) {
        y = y0;
        dydx = d0;
        x = 0.0;
        RKQualityControl(y, dydx, 30, x, htry, 1e-4, yscal, hdid, hnext, DriverVars, ParamVars);
    };
    // From 4 the attempts at 4 and 2 meet the zero; the one at 1 does not.
    Vec40 yA{}, dA{}, yB{}, dB{};
    double xA, xB, hdidA, hdidB, hnextA, hnextB;
    ASSERT_NO_THROW(attempt(4.0, yA, dA, xA, hdidA, hnextA));
    attempt(1.0, yB, dB, xB, hdidB, hnextB);
    EXPECT_LE(hdidA, 1.0);
    EXPECT_EQ(hdidA, hdidB);
    EXPECT_EQ(hnextA, hnextB);
    EXPECT_EQ(xA, xB);
    EXPECT_EQ(yA, yB);
    EXPECT_EQ(dA, dB);

    // The integrator carries on through it.
    Result r;
    ASSERT_NO_THROW(r = Integrate(y0, 0.0, 4.0, 4.0));
    EXPECT_GE(r.nbad, 1);
    EXPECT_NEAR(r.y[BC1], std::exp(-4.0), 1e-3 * std::exp(-4.0));
}

TEST_F(IntegratorTest, StepThatCannotMoveTheTimeIsTooSmall)
{
    Realistic();
    const Vec40 y0 = Current();
    // x1 = x2 clips the first step to 0.
    EXPECT_EQ(FailingIntegration<EStepTooSmall>(y0, 5.0, 5.0, 1.0, 1e-6),
              "Step size too small in routine RKQualityControl");

    Vec40 y = y0, dydx = DerivsAt(y0), yscal{};
    for (int i = 1; i <= 30; ++i) yscal[i] = 1.0;
    double x = 1e20, hdid = 0.0, hnext = 0.0;
    ExpectThrows<EStepTooSmall>("Step size too small in routine RKQualityControl", [&] {
        RKQualityControl(y, dydx, 30, x, 1.0, 1e-4, yscal, hdid, hnext, DriverVars, ParamVars);
    });
}

// ---------------------------------------------------------------------------
// ODEIntegrator

TEST_F(IntegratorTest, StepSizesAndClippingInBothDirections)
{
    // Error-free problems: every attempt is accepted and the next step is
    // four times the last; the final step is clipped to end on x2.
    struct Case {
        const char* what;
        bool allHeld;  // otherwise dDOC1/dt = 1
        double x1, x2, h1;
        int nok;
        double h1out, change;
    };
    const Case cases[] = {
        {"held, one step", true, 0.0, 1.0, 1.0, 1, 4.0, 0.0},
        {"held, growing steps", true, 0.0, 100.0, 1.0, 5, 60.0, 0.0},
        {"held, backwards", true, 100.0, 0.0, 1.0, 5, -60.0, 0.0},
        {"constant slope", false, 0.0, 3.0, 1.0, 2, 8.0, 3.0},
        {"constant slope, negative h1", false, 0.0, 3.0, -1.0, 2, 8.0, 3.0},
        {"constant slope, backwards", false, 3.0, 0.0, 1.0, 2, -8.0, -3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.allHeld) {
            Realistic();
            HoldAllBut({});
        } else {
            Quiet();
            Driver("L").value = 1.0;
        }
        const Vec40 y0 = Current();
        const Result r = Integrate(y0, c.x1, c.x2, c.h1, 1e-6);
        EXPECT_EQ(r.nok, c.nok);
        EXPECT_EQ(r.nbad, 0);
        EXPECT_EQ(r.h1, c.h1out);
        for (int i = 1; i <= 30; ++i) {
            if (i == DOC1) {
                EXPECT_DOUBLE_EQ(r.y[i], y0[i] + c.change);
            } else {
                EXPECT_EQ(r.y[i], y0[i]) << i;
            }
        }
    }
}

TEST_F(IntegratorTest, HugeButFiniteStatesDoNotOverflow)
{
    // Each scale yscal_i is finite; only adding them up would overflow.
    Realistic();
    StateVars[DOC1].value = 1e308;
    StateVars[4].value = 1e308;  // DOC2
    HoldAllBut({});
    const Vec40 y0 = Current();
    Result r;
    ASSERT_NO_THROW(r = Integrate(y0, 0.0, 1.0, 1.0, 1e-6));
    EXPECT_EQ(r.nok, 1);
    EXPECT_EQ(r.h1, 4.0);
    EXPECT_EQ(r.y, y0);
}

TEST_F(IntegratorTest, SmoothIntervalInOneStep)
{
    Realistic();
    const Vec40 y0 = Current();
    const Vec40 d0 = DerivsAt(y0);
    const Result r = Integrate(y0, 0.0, 1.0, 1.0, 1e-6);
    EXPECT_EQ(r.nok, 1);
    EXPECT_EQ(r.nbad, 0);
    EXPECT_EQ(r.h1, 4.0);
    for (int i = 1; i <= 30; ++i) EXPECT_NEAR(r.y[i], y0[i] + d0[i], 1e-6) << i;
    EXPECT_NE(r.y[DOC1], y0[DOC1]);

    // Neither the tables nor the process values move during an integration.
    Realistic();
    ComputeProcesses(DriverVars, ParamVars, StateVars, 0.0, ProcessVars, false);
    const statearray states = StateVars;
    const processarray processes = ProcessVars;
    Integrate(Current(), 0.0, 10.0, 1.0, 1e-5);
    EXPECT_EQ(StateVars, states);
    EXPECT_EQ(ProcessVars, processes);
}

TEST_F(IntegratorTest, NearZeroComponentsAreScaledByTheTolerance)
{
    // BC1 = 1e-12 decaying at rate 1: relative to its own size the error of a
    // unit step is far above tolerance, relative to eps it is negligible.
    Quiet();
    Param("q").value = 1.0;
    StateVars[BC1].value = 1e-12;
    HoldAllBut({BC1});
    const Result r = Integrate(Current(), 0.0, 1.0, 1.0);
    EXPECT_EQ(r.nok, 1);
    EXPECT_EQ(r.nbad, 0);
    EXPECT_EQ(r.h1, 4.0);
}

TEST_F(IntegratorTest, DecayForwardAndBackward)
{
    Quiet();
    Param("q").value = 1.0;
    HoldAllBut({BC1});
    const Vec40 y0 = Current();

    const Result fwd = Integrate(y0, 0.0, 1.0, 1.0);
    EXPECT_NEAR(fwd.y[BC1], std::exp(-1.0), 1e-4);
    EXPECT_GT(fwd.nok + fwd.nbad, 1);
    EXPECT_GT(fwd.h1, 0.0);

    const Result back = Integrate(y0, 1.0, 0.0, 1.0);
    EXPECT_NEAR(back.y[BC1], std::exp(1.0), 1e-3);
    EXPECT_GT(back.nok + back.nbad, 1);
    EXPECT_LT(back.h1, 0.0);
    for (int i = 1; i <= 30; ++i)
        if (i != BC1) {
            EXPECT_EQ(back.y[i], y0[i]) << i;
        }
}

TEST_F(IntegratorTest, ErrorsPropagateAndLeaveTheCallersValues)
{
    // Lotka-Volterra cycles between BC1 (grows at rate 1000, eaten by PC1)
    // and PC1 (feeds on BC1, respires at rate 1000): over a thousand cycles
    // in ten seconds that never settle, so the step limit runs out.
    Quiet();
    Param("q").value = -1000.0;
    Param("Ee").value = 1.0;
    Param("Ea").value = 1.0;
    Param("rm").value = 1000.0;
    StateVars[BC1].value = 500.0;
    StateVars[PC1].value = 1500.0;
    HoldAllBut({BC1, PC1});
    int steps = 0;
    EXPECT_EQ(FailingIntegration<ETooManySteps>(Current(), 0.0, 10.0, 1e-4, 1e-5, &steps),
              "Too many steps in routine ODEIntegrator");
    EXPECT_EQ(steps, 10000);

    // A stiff decay needs steps far below the smallest permitted one.
    Quiet();
    Param("q").value = 1e9;
    HoldAllBut({BC1});
    EXPECT_EQ(FailingIntegration<EStepTooSmall>(Current(), 0.0, 1.0, 1.0, 1e-6, &steps),
              "Step size too small in routine ODEIntegrator");
    EXPECT_EQ(steps, 1);

    // A zero divide at the starting point is not the integrator's to absorb.
    Quiet();
    StateVars[BC1].value = 0.0;
    EXPECT_TRUE(FailingIntegration<EZeroDivide>(Current(), 0.0, 1.0, 1.0, 1e-6, &steps));
    EXPECT_EQ(steps, 0);

    // Overflow inside an attempt propagates: the first stage of a huge decay
    // rate overshoots and the respiration of the overshoot overflows.
    Quiet();
    Param("q").value = 1e300;
    HoldAllBut({BC1});
    EXPECT_TRUE(FailingIntegration<EOverflow>(Current(), 0.0, 1.0, 1.0, 1e-6, &steps));
    EXPECT_EQ(steps, 0);
}

// The integrator lays its loops out for the model's 30 states and takes the
// whole step's stages together with the first half step's, falling back to
// one at a time on anything non-finite. None of that may change a bit or an
// error: it is held against the plain order on realistic runs and on runs
// pushed into zero divides, overflows and tiny steps.
TEST_F(IntegratorTest, LaidOutAndPairedStepsAgreeWithOneAtATime)
{
    std::mt19937_64 rng(4242);
    auto factor = [&](double spread) { return std::exp((double(rng() >> 11) * 0x1p-53 * 2.0 - 1.0) * spread); };
    int faults = 0, clean = 0;
    for (int round = 0; round < 1500; ++round) {
        Realistic();
        for (int i = 1; i <= 30; ++i) StateVars[i].value *= factor(2.0);
        for (int i = 1; i <= ModelDef.numparam; ++i) ParamVars[i].value *= factor(round % 2 ? 12.0 : 3.0);
        // Now and then a sign flipped, a value zeroed or a state held.
        const int kind = int(rng() % 8);
        if (kind == 0) ParamVars[1 + int(rng() % ModelDef.numparam)].value *= -1.0;
        if (kind == 1) StateVars[1 + int(rng() % 30)].value = 0.0;
        if (kind == 2) StateVars[1 + int(rng() % 30)].holdconstant = true;
        if (kind == 3) Param("Kmc").value = -StateVars[1 + 3 * int(rng() % 5)].value * factor(0.01);
        TDerivInputs in;
        GatherDerivInputs(DriverVars, ParamVars, in);
        const Vec40 y0 = Current();
        const double span = std::ldexp(1.0, int(rng() % 24) - 4);
        const double h0 = span * factor(3.0);
        // Mostly a floor under the step; without one, stiff runs go on to
        // the step limit.
        const double hmin = round % 50 == 0 ? 0.0 : span * 1e-5;

        struct Outcome {
            Vec40 y;
            double h1;
            int nok = -1, nbad = -1;
            std::string error;
        };
        auto integrate = [&](auto integrator) {
            Outcome o{y0, h0, -1, -1, {}};
            try {
                integrator(o.y, 30, 0.0, span, 1e-4, o.h1, hmin, o.nok, o.nbad, in, nullptr);
            } catch (const Exception& e) {
                o.error = std::string(typeid(e).name()) + ": " + e.what();
            }
            return o;
        };
        const Outcome laidOut = integrate([](auto&&... a) { ODEIntegrator(a...); });
        const Outcome plain = integrate([](auto&&... a) { ODEIntegratorOneAtATime(a...); });
        ASSERT_EQ(laidOut.error, plain.error) << "round " << round;
        ASSERT_EQ(std::memcmp(&laidOut.y, &plain.y, sizeof(Vec40)), 0) << "round " << round;
        ASSERT_EQ(std::memcmp(&laidOut.h1, &plain.h1, sizeof(double)), 0) << "round " << round;
        if (plain.error.empty()) {
            ASSERT_EQ(laidOut.nok, plain.nok) << "round " << round;
            ASSERT_EQ(laidOut.nbad, plain.nbad) << "round " << round;
        }
        ++(plain.error.empty() ? clean : faults);
    }
    // Both kinds of run were met.
    EXPECT_GT(clean, 500);
    EXPECT_GT(faults, 200);
}

}  // namespace
