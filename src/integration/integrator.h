// Fourth-order Runge-Kutta with step doubling and adaptive step size, over
// one time step of a run. The derivative function is the model's Derivs.
#pragma once

#include "model/equations.h"
#include "model/stypes.h"

using Vec40 = StateVector40;

void RKStep(const Vec40& y, const Vec40& dydx, int n, double x, double h, Vec40& yout, const drivearray& drivers,
            const paramarray& params);

// One adaptive step from (x, y) with derivatives dydx: y and x move on to its
// end, and dydx is left holding the derivatives at its middle.
void RKQualityControl(Vec40& y, Vec40& dydx, int n, double& x, double htry, double eps, const Vec40& yscal,
                      double& hdid, double& hnext, const drivearray& drivers, const paramarray& params);

// Integrates the model from x1 to x2 (either direction) in adaptive steps.
//   ystart  in: the states at x1 (elements 1..nvar); out: the states at x2.
//           Left as it was when an error is raised.
//   nvar    the number of states (ModelDef.numstate).
//   eps     the relative error allowed per step (the run's Tolerance);
//           states smaller than eps are scaled by eps instead.
//   h1      in: the first step to try; out: the step the last one proposed,
//           which the next call starts from. Left as it was on error.
//   hmin    a proposed step below this raises EStepTooSmall.
//   nok     out: steps taken at the size tried.
//   nbad    out: steps that had to shrink first.
//   drivers, params  the tables Derivs reads; they must not change during
//           the call (their values are gathered once).
// Raises ETooManySteps past 10000 steps, EStepTooSmall, and the model's
// EZeroDivide, EInvalidOp and EOverflow.
void ODEIntegrator(Vec40& ystart, int nvar, double x1, double x2, double eps, double& h1, double hmin, int& nok,
                   int& nbad, const drivearray& drivers, const paramarray& params);

// The same with the Derivs inputs gathered by the caller. `dydxStart`, when
// given, holds the derivatives at (x1, ystart) computed from those same
// inputs; the first evaluation is then skipped (it would give the same bits).
void ODEIntegrator(Vec40& ystart, int nvar, double x1, double x2, double eps, double& h1, double hmin, int& nok,
                   int& nbad, const TDerivInputs& in, const Vec40* dydxStart);

// For tests: the same integration with the loops for any state count and
// every evaluation made on its own, in the order the steps define them.
// ODEIntegrator must agree with it bit for bit, errors included.
void ODEIntegratorOneAtATime(Vec40& ystart, int nvar, double x1, double x2, double eps, double& h1, double hmin,
                             int& nok, int& nbad, const TDerivInputs& in, const Vec40* dydxStart);
