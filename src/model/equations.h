// The linked model: its definition tables, process equations and the
// derivative function handed to the integrator.
#pragma once

#include "model/stypes.h"

// Fills ModelDef and the state, process, parameter and driver tables with the
// model's names, units, symbols and counts. Stores no value.
void ModelDefinition();

// Number of parameters owned by the named processes before process p.
int ParIndex(int p);

// Sets the value of processes 1..106 from the drivers, parameters and states.
// Raises EZeroDivide, EInvalidOp or EOverflow for the first faulting
// operation; on failure the process table is left exactly as it was.
void ComputeProcesses(const drivearray& drivers, const paramarray& params, const statearray& states,
                      double time, processarray& processes, bool afterstep);

// dydt[1..numstate] := derivatives at state y; hold flags come from the
// global StateVars. Neither StateVars nor ProcessVars is touched.
void Derivs(const drivearray& drivers, const paramarray& params, const StateVector40& y, double t,
            StateVector40& dydt);
