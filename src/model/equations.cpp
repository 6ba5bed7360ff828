// The model's equations as written per layer (Evaluate: the reference the
// lanes are held to, and with checked operations the search for the first
// fault) and the entry points the integrator and the run loop call, which
// evaluate through the lanes of lanes.cpp. A change to an equation here is
// made in lanes.cpp too (see equations_impl.h).
#include "model/equations.h"
#include "model/equations_impl.h"

#include "model/fpcheck.h"

#include <cassert>
#include <cstring>

using namespace model_detail;

namespace {

// The equations, written once. With fp::Strict every operation checks its
// result and the first fault raises; statements are sequenced so that the
// operations happen in the order the model defines.
template <class Op>
inline void Evaluate(const double* __restrict drv, const double* __restrict P, const double* __restrict S,
                     const bool* __restrict hold, double* __restrict out)
{
    const double L = drv[0], DOCout = drv[1], Nin = drv[2], BCout = drv[3], PCout = drv[5];
    const double a = P[pa], Cmax = P[pCmax], Kmc = P[pKmc], m = P[pm], q = P[pq], Ee = P[pEe], Ea = P[pEa], rm = P[prm],
                 mm = P[pmm], b = P[pb], RNmax = P[pRNmax], RKmn = P[pRKmn], r = P[pr], dep = P[pdep],
                 PNtarget = P[pPNtarget], depB = P[pdepB];

    // Layer k = 1..6 at index k; layer 6 is the outside.
    double DOC[7], BC[7], PC[7], N[7], BN[6], PN[6];
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) {
        DOC[k] = S[3 * (k - 1)];
        BC[k] = S[3 * (k - 1) + 1];
        PC[k] = S[3 * (k - 1) + 2];
        N[k] = S[15 + 3 * (k - 1)];
        BN[k] = S[16 + 3 * (k - 1)];
        PN[k] = S[17 + 3 * (k - 1)];
    }
    DOC[6] = DOCout;
    BC[6] = BCout;
    PC[6] = PCout;
    N[6] = Nin;

    // Each family writes straight into its process slots. Process p lives at
    // out[p-1]: processes 1..30 are the state derivatives in state order,
    // 31..106 the named processes in table order. A family's pointer sits one
    // below its first slot so that family[k] is layer k: dC = out + 29 puts
    // dC1..dC5 at processes 31..35, and so on in table order. CC1 is process
    // 51, just before loss1..5 (52..56), and CC2..5 follow them (57..60), so
    // CC has an array of its own that is copied in at the end. Nroot is the
    // slot in front of NU. Past the processes (out + NumProcess) are the
    // divisors, kept only for the finiteness check.
    double* const dC = out + 29;
    double* const CU = out + 34;
    double* const mBC = out + 39;
    double* const Rb = out + 44;
    double* const loss = out + 50;
    double* const Rp = out + 59;
    double* const mP = out + 64;
    double* const dN = out + 69;
    double& Nroot = out[75];
    double* const NU = out + 75;
    double* const qk = out + 80;
    double* const NC = out + 85;
    double* const mNB = out + 90;
    double* const mNP = out + 95;
    double* const qB = out + 100;
    double CC[6];
    double* const divs = out + NumProcess;

    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) dC[k] = Op::Mul(Op::Sub(DOC[k], DOC[k + 1]), a);
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) {
        const double num = Op::Mul(Cmax, DOC[k]);
        const double den = Op::Add(Kmc, DOC[k]);
        divs[k - 1] = den;
        CU[k] = Op::Div(num, den);
    }
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) {
        const double den = Op::Mul(2.0, r);
        divs[5] = den;
        NU[k] = Op::Div(CU[k], den);
    }
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) mBC[k] = Op::Mul(Op::Sub(BC[k], BC[k + 1]), m);
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) Rb[k] = Op::Mul(q, BC[k]);
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) CC[k] = Op::Mul(Op::Mul(Ee, BC[k]), PC[k]);
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) loss[k] = Op::Mul(Op::Mul(Op::Sub(1.0, Ea), Ee), BC[k]);
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) {
        const double resp = Op::Mul(rm, PC[k]);
        const double lost = Op::Mul(Op::Sub(1.0, Ea), CC[k]);
        Rp[k] = Op::Add(resp, lost);
    }
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) dN[k] = Op::Mul(Op::Sub(N[k + 1], N[k]), b);
    {
        const double num = Op::Mul(RNmax, N[1]);
        const double den = Op::Add(RKmn, N[1]);
        divs[6] = den;
        Nroot = Op::Div(num, den);
    }
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) {
        const double outward = Op::Div(Op::Mul(PC[k], BC[k + 1]), BC[k]);
        const double inward = Op::Div(Op::Mul(PC[k + 1], BC[k]), BC[k + 1]);
        mP[k] = Op::Mul(Op::Sub(outward, inward), mm);
    }
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) {
        const double scale = Op::Mul(dep, PN[k]);
        const double excess = Op::Sub(Op::Div(PN[k], PC[k]), PNtarget);
        qk[k] = Op::Mul(scale, excess);
    }
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) NC[k] = Op::Mul(Op::Div(BN[k], BC[k]), CC[k]);
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) mNB[k] = Op::Mul(Op::Div(BN[k], BC[k]), mBC[k]);
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) mNP[k] = Op::Mul(Op::Div(PN[k], PC[k]), mP[k]);
    UNROLL_LAYERS
    for (int k = 1; k <= 5; ++k) {
        const double scale = Op::Mul(depB, BN[k]);
        const double ratio = Op::Div(BN[k], BC[k]);
        const double target = Op::Div(1.0, r);
        qB[k] = Op::Mul(scale, Op::Sub(ratio, target));
    }
    out[50] = CC[1];
    UNROLL_LAYERS
    for (int k = 2; k <= 5; ++k) out[54 + k] = CC[k];

    // Derivatives in state order; a held state's derivative is 0.0.
    auto deriv = [&](int i, auto expr) { out[i - 1] = Op::Held(hold[i - 1], expr); };
    deriv(1, [&] { return Op::Sub(Op::Sub(L, dC[1]), CU[1]); });
    deriv(2, [&] { return Op::Sub(Op::Sub(Op::Sub(CU[1], mBC[1]), CC[1]), Rb[1]); });
    deriv(3, [&] { return Op::Sub(Op::Sub(CC[1], mP[1]), Rp[1]); });
    UNROLL_LAYERS
    for (int k = 2; k <= 5; ++k) {
        const int base = 3 * (k - 1);
        deriv(base + 1, [&] { return Op::Sub(Op::Sub(dC[k - 1], dC[k]), CU[k]); });
        deriv(base + 2, [&] { return Op::Add(Op::Sub(Op::Sub(Op::Sub(CU[k], mBC[k]), CC[k]), Rb[k]), mBC[k - 1]); });
        deriv(base + 3, [&] { return Op::Add(Op::Sub(Op::Sub(CC[k], mP[k]), Rp[k]), mP[k - 1]); });
    }
    deriv(16, [&] { return Op::Add(Op::Sub(Op::Sub(dN[1], Nroot), NU[1]), qk[1]); });
    deriv(17, [&] { return Op::Sub(Op::Sub(NU[1], mNB[1]), NC[1]); });
    deriv(18, [&] { return Op::Sub(Op::Sub(NC[1], mNP[1]), qk[1]); });
    UNROLL_LAYERS
    for (int k = 2; k <= 5; ++k) {
        const int base = 15 + 3 * (k - 1);
        deriv(base + 1, [&] { return Op::Add(Op::Sub(Op::Sub(dN[k], dN[k - 1]), NU[k]), qk[k]); });
        deriv(base + 2, [&] { return Op::Add(Op::Sub(Op::Sub(NU[k], mNB[k]), NC[k]), mNB[k - 1]); });
        deriv(base + 3, [&] { return Op::Add(Op::Sub(Op::Sub(NC[k], mNP[k]), qk[k]), mNP[k - 1]); });
    }
}

// True when nothing in `out` can have come from a faulting operation.
// Every non-finite process value reaches the derivative of some state
// through sums and differences alone, except loss and qB, which feed none;
// so with no state held the derivatives, loss, qB and the divisors tell as
// much as the whole table, at less than half the cost.
// EvaluateLanes adds these up as it goes (in its own order: the sum is only
// tested for being finite); with a state held, whose derivative may have
// been computed non-finite and then dropped, the whole table is looked at.
inline bool ResultsFinite(const double* deriv, const double* out, bool anyHeld, double checkSum)
{
    if (anyHeld)
        return std::isfinite(fp::PairwiseSum<NumState>(deriv) +
                             fp::PairwiseSum<ScratchSize - NumState>(out + NumState));
    return std::isfinite(checkSum);
}

// Something came out non-finite: the work is repeated with checked
// operations to raise the error of the first fault (or nothing, when only
// the check's sum overflowed). Kept out of line, off the hot path.
[[gnu::noinline, gnu::cold]] void FindFirstFault(const double* drv, const double* P, const double* S, const bool* hold)
{
    // Tables only ever hold finite values; a non-finite state can only come
    // from the integrator's arithmetic overflowing on its way here.
    if (fp::AnyNonFinite(S, NumState)) fp::RaiseOverflow();
    double scratch[ScratchSize];
    Evaluate<fp::Strict>(drv, P, S, hold, scratch);
}

// Fast evaluation, checked at the end. The derivatives go to deriv[0..29],
// the rest to out[30..ScratchSize) when `processes` is true (and scratch
// otherwise).
[[gnu::always_inline]] inline void EvaluateChecked(const double* drv, const double* P, const double* S,
                                                   const bool* hold, bool anyHeld, double* deriv, double* out,
                                                   bool processes)
{
    // With a state held the check needs the whole table.
    const double checkSum = processes || anyHeld ? EvaluateLanes<true>(drv, P, S, hold, anyHeld, deriv, out)
                                                 : EvaluateLanes<false>(drv, P, S, hold, anyHeld, deriv, out);
    if (ResultsFinite(deriv, out, anyHeld, checkSum)) [[likely]]
        return;
    FindFirstFault(drv, P, S, hold);
}

inline void GatherInputs(const drivearray& drivers, const paramarray& params, double* drv, double* par)
{
    UNROLL_ALL
    for (int i = 0; i < NumDrive; ++i) drv[i] = drivers.items[i].value;
    UNROLL_ALL
    for (int i = 0; i < NumUsed; ++i) par[i] = params[g_parPos[i]].value;
}

}  // namespace

void ComputeProcesses(const drivearray& drivers, const paramarray& params, const statearray& states, double time,
                      processarray& processes, bool afterstep)
{
    ComputeProcesses(drivers, params, states, time, processes, afterstep, nullptr);
}

void ComputeProcesses(const drivearray& drivers, const paramarray& params, const statearray& states, double /*time*/,
                      processarray& processes, bool /*afterstep*/, StateVector40* derivs)
{
    double drv[NumDrive], par[NumUsed], st[NumState];
    bool hold[NumState];
    GatherInputs(drivers, params, drv, par);
    bool anyHeld = false;
    for (int i = 0; i < NumState; ++i) {
        st[i] = states.items[i].value;
        hold[i] = states.items[i].holdconstant;
        anyHeld = anyHeld || hold[i];
    }
    // With no state held the shorter check tells as much as the whole table
    // (see ResultsFinite), as it does for Derivs.
    double out[ScratchSize];
    EvaluateChecked(drv, par, st, hold, anyHeld, out, out, true);
    for (int p = 0; p < NumProcess; ++p) processes.items[p].value = out[p];
    if (derivs) std::memcpy(derivs->items, out, sizeof(double) * NumState);
}

void ComputeProcesses(const TDerivInputs& in, const StateVector40& y, processarray& processes)
{
    double out[ScratchSize];
    EvaluateChecked(in.drivers, in.params, y.items, in.hold, in.anyHeld, out, out, true);
    for (int p = 0; p < NumProcess; ++p) processes.items[p].value = out[p];
}

void GatherDerivInputs(const drivearray& drivers, const paramarray& params, TDerivInputs& in)
{
    static_assert(sizeof in.params / sizeof in.params[0] == NumUsed, "one slot per parameter used");
    GatherInputs(drivers, params, in.drivers, in.params);
    std::memset(in.hold, 0, sizeof in.hold);
    UNROLL_ALL
    for (int i = 0; i < NumState; ++i) in.hold[i] = StateVars.items[i].holdconstant;
    // The 32 flags as four words: one test for "any state held".
    uint64_t words[4];
    static_assert(sizeof words == sizeof in.hold, "the hold table packs into whole words");
    std::memcpy(words, in.hold, sizeof words);
    in.anyHeld = ((words[0] | words[1]) | (words[2] | words[3])) != 0;
}

void GatherDerivDrivers(const drivearray& drivers, TDerivInputs& in)
{
    UNROLL_ALL
    for (int i = 0; i < NumDrive; ++i) in.drivers[i] = drivers.items[i].value;
}

bool SameDerivInputs(const TDerivInputs& a, const TDerivInputs& b)
{
    // The same bits, not equal values: only then are the results the same bits.
    // NOLINTBEGIN(bugprone-suspicious-memory-comparison)
    return std::memcmp(a.drivers, b.drivers, sizeof(double) * NumDrive) == 0 &&
           std::memcmp(a.params, b.params, sizeof a.params) == 0 && std::memcmp(a.hold, b.hold, sizeof a.hold) == 0;
    // NOLINTEND(bugprone-suspicious-memory-comparison)
}

void Derivs(const TDerivInputs& in, const StateVector40& y, double /*t*/, StateVector40& dydt)
{
    double out[ScratchSize];
    EvaluateChecked(in.drivers, in.params, y.items, in.hold, in.anyHeld, dydt.items, out, false);
}

void Derivs(const drivearray& drivers, const paramarray& params, const StateVector40& y, double t, StateVector40& dydt)
{
    TDerivInputs in;
    GatherDerivInputs(drivers, params, in);
    StateVector40 result;
    Derivs(in, y, t, result);
    std::memcpy(dydt.items, result.items, sizeof(double) * NumState);
}

bool DerivsTwo(const TDerivInputs& in, const StateVector40& ya, const StateVector40& yb, StateVector40& da,
               StateVector40& db)
{
    return *DerivsTwoEncoded(in, ya, yb, da, db, fp::HaveAvx);
}

std::optional<bool> DerivsTwoEncoded(const TDerivInputs& in, const StateVector40& ya, const StateVector40& yb,
                                     StateVector40& da, StateVector40& db, bool avx)
{
    assert(!in.anyHeld);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (avx && fp::HaveAvx)
        return std::isfinite(EvaluateTwoAvx(in.drivers, in.params, ya.items, yb.items, da.items, db.items));
#endif
    if (avx) return std::nullopt;
    return std::isfinite(EvaluateTwoSse2(in.drivers, in.params, ya.items, yb.items, da.items, db.items));
}

void EvaluatePlainScalar(const TDerivInputs& in, const double* states, double* out)
{
    static_assert(EvaluationScratch == ScratchSize, "the scratch size is the evaluation's");
    Evaluate<fp::Plain>(in.drivers, in.params, states, in.hold, out);
}

bool EvaluatePlainLanes(const TDerivInputs& in, const double* states, double* out, bool avx)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (avx && fp::HaveAvx) {
        EvaluateLanesAvx<true>(in.drivers, in.params, states, in.hold, in.anyHeld, out, out);
        return true;
    }
#endif
    EvaluateLanesSse2<true>(in.drivers, in.params, states, in.hold, in.anyHeld, out, out);
    return !avx;
}
