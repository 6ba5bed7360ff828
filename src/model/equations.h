// The linked model: its definition tables, process equations and the
// derivative function handed to the integrator.
#pragma once

#include <optional>

#include "model/stypes.h"

// Fills ModelDef and the state, process, parameter and driver tables with the
// model's names, units, symbols and counts. Stores no value.
void ModelDefinition();

// Number of parameters owned by the named processes before process p.
int ParIndex(int p);

// Sets the value of processes 1..106 from the drivers, parameters and states.
// Raises EZeroDivide, EInvalidOp or EOverflow for the first faulting
// operation; on failure the process table is left exactly as it was.
void ComputeProcesses(const drivearray& drivers, const paramarray& params, const statearray& states, double time,
                      processarray& processes, bool afterstep);
// The same, also copying the derivatives (processes 1..numstate) to
// (*derivs)[1..numstate] when derivs is given.
void ComputeProcesses(const drivearray& drivers, const paramarray& params, const statearray& states, double time,
                      processarray& processes, bool afterstep, StateVector40* derivs);

// dydt[1..numstate] := derivatives at state y; hold flags come from the
// global StateVars. Neither StateVars nor ProcessVars is touched.
void Derivs(const drivearray& drivers, const paramarray& params, const StateVector40& y, double t, StateVector40& dydt);

// What Derivs reads besides the state vector: the driver and parameter
// values and the global hold flags. The integrator evaluates many times over
// an interval in which none of these change, so it gathers them once.
struct TDerivInputs {
    double drivers[MaxDrivers];
    double params[16];
    // One flag per state, zero-padded to 32 so that the four 64-bit words
    // it packs into can be ORed to tell whether any state is held at all
    // (then the cheaper unchecked path of the evaluation applies).
    alignas(8) bool hold[32];
    bool anyHeld;
};
void GatherDerivInputs(const drivearray& drivers, const paramarray& params, TDerivInputs& in);
// Gathers only the driver values again (the rest of `in` stays).
void GatherDerivDrivers(const drivearray& drivers, TDerivInputs& in);
// The same inputs bit for bit (so Derivs gives the same bits from them).
bool SameDerivInputs(const TDerivInputs& a, const TDerivInputs& b);
// The same as Derivs with inputs gathered from the same tables, except that
// when it raises, dydt may already hold some unchecked values (the
// integrator's scratch vectors, never read after an error).
void Derivs(const TDerivInputs& in, const StateVector40& y, double t, StateVector40& dydt);
// Derivs at two states together, faster than one after the other. Only for
// inputs with no state held. Never raises: true when neither evaluation has
// a fault; false when one might, and then da and db hold unchecked values and
// the states are to be evaluated one at a time to find out.
bool DerivsTwo(const TDerivInputs& in, const StateVector40& ya, const StateVector40& yb, StateVector40& da,
               StateVector40& db);
// For tests: DerivsTwo in the AVX encoding or the SSE2 one; nothing when AVX
// is asked for and the processor has none.
std::optional<bool> DerivsTwoEncoded(const TDerivInputs& in, const StateVector40& ya, const StateVector40& yb,
                                     StateVector40& da, StateVector40& db, bool avx);
// ComputeProcesses from gathered inputs and states y[1..numstate].
void ComputeProcesses(const TDerivInputs& in, const StateVector40& y, processarray& processes);

// For tests: the unchecked evaluation as written per layer and the one the
// model runs, with the layers as vector lanes. Both fill the processes and
// the computed divisors into out[0..EvaluationScratch) and must agree bit
// for bit on any input.
constexpr int EvaluationScratch = 113;
void EvaluatePlainScalar(const TDerivInputs& in, const double* states, double* out);
// `avx` picks the AVX encoding of the lanes (false: SSE2); false when that
// encoding was asked for and the processor has none.
bool EvaluatePlainLanes(const TDerivInputs& in, const double* states, double* out, bool avx);
