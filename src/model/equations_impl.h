// What the model's three files share: modeltables.cpp (the definition
// tables), equations.cpp (the equations as written per layer and the entry
// points) and lanes.cpp (the same equations as vector lanes, which every run
// uses). Internal to src/model.
//
// Must change together: a new or changed process needs its row in
// modeltables.cpp (with a ParSlot and its place in LocateParameters when the
// equations read a new parameter), its equation in Evaluate (equations.cpp)
// and the same operations in the same order in the lanes (Layer, Derivatives
// and the slots of EvaluateLanesBody and EvaluateTwoBody in lanes.cpp).
// EquationLanesTest (tests/model/equations_test.cpp) holds the per-layer and
// the lane evaluations to the same bits.
//
// Only constants, inline code and declarations here, so that an evaluation
// stays in one unit: an entry point makes one call into a lane kernel (out of
// line in any case, as the AVX encoding cannot be inlined into code built for
// SSE2), and the kernel calls nothing.
#pragma once

#include "model/fpcheck.h"

namespace model_detail {

constexpr int NumState = 30;
constexpr int NumNamed = 76;
constexpr int NumProcess = NumState + NumNamed;
constexpr int NumDrive = 6;

// Positions in ParamVars of the parameters the equations use, fixed by
// ModelDefinition (the ownership counts never change afterwards).
enum ParSlot { pa, pCmax, pKmc, pm, pq, pEe, pEa, prm, pmm, pb, pRNmax, pRKmn, pr, pdep, pPNtarget, pdepB, NumUsed };
// Set by ModelDefinition (modeltables.cpp).
extern int g_parPos[NumUsed];

// Scratch layout: 106 process values (process p at p-1), then the computed
// divisors, which are the only intermediates whose overflow could vanish
// from the results (x / inf is 0).
constexpr int NumDivisors = 7;
constexpr int ScratchSize = NumProcess + NumDivisors;

// The layer loops are short and fixed; unrolled they become straight-line
// arithmetic over registers.
#define UNROLL_LAYERS _Pragma("GCC unroll 8")
#define UNROLL_ALL _Pragma("GCC unroll 32")

#define DEZA_LANE_ARGS                                                                                                 \
    const double *__restrict drv, const double *__restrict P, const double *__restrict S, const bool *__restrict hold, \
        bool anyHeld, double *deriv, double *out

// The lane kernels (lanes.cpp) in the SSE2 encoding and, on x86-64, the AVX
// one, which EvaluateLanes picks at run time.
template <bool Processes>
double EvaluateLanesSse2(DEZA_LANE_ARGS);
double EvaluateTwoSse2(const double* drv, const double* P, const double* SA, const double* SB, double* dA, double* dB);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
template <bool Processes>
[[gnu::target("avx")]] double EvaluateLanesAvx(DEZA_LANE_ARGS);
[[gnu::target("avx")]] double EvaluateTwoAvx(const double* drv, const double* P, const double* SA, const double* SB,
                                             double* dA, double* dB);

template <bool Processes>
inline double EvaluateLanes(DEZA_LANE_ARGS)
{
    return fp::HaveAvx ? EvaluateLanesAvx<Processes>(drv, P, S, hold, anyHeld, deriv, out)
                       : EvaluateLanesSse2<Processes>(drv, P, S, hold, anyHeld, deriv, out);
}
#else
template <bool Processes>
inline double EvaluateLanes(DEZA_LANE_ARGS)
{
    return EvaluateLanesSse2<Processes>(drv, P, S, hold, anyHeld, deriv, out);
}
#endif

}  // namespace model_detail
