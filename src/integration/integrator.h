// Fourth-order Runge-Kutta with step doubling and adaptive step size, over
// one time step of a run. The derivative function is the model's Derivs.
#pragma once

#include "model/stypes.h"

using Vec40 = StateVector40;

void RKStep(const Vec40& y, const Vec40& dydx, int n, double x, double h, Vec40& yout, const drivearray& drivers,
            const paramarray& params);

void RKQualityControl(Vec40& y, Vec40& dydx, int n, double& x, double htry, double eps, const Vec40& yscal,
                      double& hdid, double& hnext, const drivearray& drivers, const paramarray& params);

void ODEIntegrator(Vec40& ystart, int nvar, double x1, double x2, double eps, double& h1, double hmin, int& nok,
                   int& nbad, const drivearray& drivers, const paramarray& params);
