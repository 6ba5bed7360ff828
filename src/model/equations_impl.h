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

#define DEZA_LANE_ARGS                                                                                            \
    const double *__restrict drv, const double *__restrict P, const double *__restrict S,                        \
        const bool *__restrict hold, bool anyHeld, double *deriv, double *out

template <bool Processes>
double EvaluateLanesSse2(DEZA_LANE_ARGS);
double EvaluateTwoSse2(const double* drv, const double* P, const double* SA, const double* SB, double* dA,
                       double* dB);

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
