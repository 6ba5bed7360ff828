// The model's equations as vector lanes: the evaluation every run uses.
// Each lane does the operations of Evaluate (equations.cpp) in the same
// order, so a change to an equation is made in both (see equations_impl.h);
// EquationLanesTest holds them to the same bits.
#include "model/equations_impl.h"

#include <cstring>

namespace model_detail {

namespace {

// The same equations with plain arithmetic, layers as vector lanes: layers
// 1-2, 3-4 and 5-6 in three pairs (SSE2, part of every x86-64), layer 6
// being the outside where a family has one and a spare lane otherwise (its
// results are dropped). Each lane does the operations of Evaluate<fp::Plain>
// in the same order, so `out` gets the same bits. The first layer's
// derivatives, which lack the inflow from a layer above, use a stand-in
// layer 0 that leaves the result unchanged: L for dC, Nroot for dN and -0.0
// for the migrations (x + -0.0 is x, signed zeros included).
using Pair = double __attribute__((vector_size(16)));

inline Pair Two(double a, double b) { return Pair{a, b}; }
inline Pair Splat(double a) { return Pair{a, a}; }
// (lo[1], hi[0]): the pair one layer further down.
inline Pair Shift(Pair lo, Pair hi) { return Pair{lo[1], hi[0]}; }

// Layers 1..5 of a family, their pair j of three, to slots[1..5].
inline void StorePair(double* slots, int j, Pair v)
{
    if (j < 2)
        std::memcpy(slots + 1 + 2 * j, &v, sizeof v);
    else
        slots[5] = v[0];
}

// The parameters the equations use, each in both lanes, with the values
// derived from them.
struct PairParams {
    double twoR, oneMinusEa, lossRate, invR;
    Pair A, CMAX, KMC, TWOR, M, Q, EE, LOSS, RM, OMEA, B, MM, DEP, PNT, DEPB, INVR;
    explicit PairParams(const double* P)
        : twoR(2.0 * P[pr]),
          oneMinusEa(1.0 - P[pEa]),
          lossRate(oneMinusEa * P[pEe]),
          invR(1.0 / P[pr]),
          A(Splat(P[pa])),
          CMAX(Splat(P[pCmax])),
          KMC(Splat(P[pKmc])),
          TWOR(Splat(twoR)),
          M(Splat(P[pm])),
          Q(Splat(P[pq])),
          EE(Splat(P[pEe])),
          LOSS(Splat(lossRate)),
          RM(Splat(P[prm])),
          OMEA(Splat(oneMinusEa)),
          B(Splat(P[pb])),
          MM(Splat(P[pmm])),
          DEP(Splat(P[pdep])),
          PNT(Splat(P[pPNtarget])),
          DEPB(Splat(P[pdepB])),
          INVR(Splat(invR))
    {
    }
};

// A layer's processes in each lane.
struct LayerProcesses {
    Pair dC, CUden, CU, NU, mBC, Rb, CC, loss, Rp, dN, mP, qk, NC, mNB, mNP, qB;
};

// The processes of a layer from its states and the next layer's (n).
[[gnu::always_inline]] inline LayerProcesses Layer(const PairParams& c, Pair DOC, Pair DOCn, Pair BC, Pair BCn, Pair PC,
                                                   Pair PCn, Pair N, Pair Nn, Pair BN, Pair PN)
{
    LayerProcesses p;
    p.dC = (DOC - DOCn) * c.A;
    const Pair CUnum = c.CMAX * DOC;
    p.CUden = c.KMC + DOC;
    p.CU = CUnum / p.CUden;
    p.NU = p.CU / c.TWOR;
    p.mBC = (BC - BCn) * c.M;
    p.Rb = c.Q * BC;
    p.CC = (c.EE * BC) * PC;
    p.loss = c.LOSS * BC;
    p.Rp = c.RM * PC + c.OMEA * p.CC;
    p.dN = (Nn - N) * c.B;
    const Pair outward = (PC * BCn) / BC;
    const Pair inward = (PCn * BC) / BCn;
    p.mP = (outward - inward) * c.MM;
    const Pair pnRatio = PN / PC;
    const Pair bnRatio = BN / BC;
    p.qk = (c.DEP * PN) * (pnRatio - c.PNT);
    p.NC = bnRatio * p.CC;
    p.mNB = bnRatio * p.mBC;
    p.mNP = pnRatio * p.mP;
    p.qB = (c.DEPB * BN) * (bnRatio - c.INVR);
    return p;
}

// What flows into a layer from the one above it (in front of layer 1, the
// stand-ins).
struct Inflows {
    Pair dC, mBC, mP, dN, mNB, mNP;
};

// A layer's six state derivatives: its carbon states, then its nitrogen ones.
struct LayerDerivatives {
    Pair DOC, BC, PC, N, BN, PN;
};

[[gnu::always_inline]] inline LayerDerivatives Derivatives(const LayerProcesses& p, const Inflows& up)
{
    return {
        (up.dC - p.dC) - p.CU,          (((p.CU - p.mBC) - p.CC) - p.Rb) + up.mBC, ((p.CC - p.mP) - p.Rp) + up.mP,
        ((p.dN - up.dN) - p.NU) + p.qk, ((p.NU - p.mNB) - p.NC) + up.mNB,          ((p.NC - p.mNP) - p.qk) + up.mNP};
}

// Everything a fault can show in (see ResultsFinite), summed.
[[gnu::always_inline]] inline Pair CheckTerms(const LayerProcesses& p, const LayerDerivatives& d)
{
    return (((d.DOC + d.BC) + (d.PC + d.N)) + ((d.BN + d.PN) + (p.loss + p.qB))) + p.CUden;
}

// The derivatives go to deriv[0..29], the other processes and the divisors
// to out[30..ScratchSize), out[0..29] untouched (deriv may be out). Returns
// the sum of what ResultsFinite looks at when no state is held.
// Processes false: only the derivatives and the check sum are made (Derivs
// wants no more unless a state is held); out is then not written.
template <bool Processes>
[[gnu::always_inline]] inline double EvaluateLanesBody(const double* __restrict drv, const double* __restrict P,
                                                       const double* __restrict S, const bool* __restrict hold,
                                                       bool anyHeld, double* deriv, double* out)
{
    const double L = drv[0], DOCout = drv[1], Nin = drv[2], BCout = drv[3], PCout = drv[5];
    constexpr double Spare = 1.0;
    // The layers of a state family in pairs, layer 6 (outside or spare)
    // last; one more pair so that "layers k+1" of the last pair can be read.
    const Pair DOC[4] = {Two(S[0], S[3]), Two(S[6], S[9]), Two(S[12], DOCout), Splat(Spare)};
    const Pair BC[4] = {Two(S[1], S[4]), Two(S[7], S[10]), Two(S[13], BCout), Splat(Spare)};
    const Pair PC[4] = {Two(S[2], S[5]), Two(S[8], S[11]), Two(S[14], PCout), Splat(Spare)};
    const Pair N[4] = {Two(S[15], S[18]), Two(S[21], S[24]), Two(S[27], Nin), Splat(Spare)};
    const Pair BN[3] = {Two(S[16], S[19]), Two(S[22], S[25]), Two(S[28], Spare)};
    const Pair PN[3] = {Two(S[17], S[20]), Two(S[23], S[26]), Two(S[29], Spare)};

    const PairParams c(P);
    const double NrootDen = P[pRKmn] + S[15];
    const double Nroot = (P[pRNmax] * S[15]) / NrootDen;
    double* const divs = out + NumProcess;
    if (Processes) {
        divs[5] = c.twoR;
        divs[6] = NrootDen;
        out[75] = Nroot;
    }

    // The last layer's value of each family that flows into the next layer's
    // derivative, with the stand-ins in front of layer 1.
    double dCUp = L, mBCUp = -0.0, mPUp = -0.0, dNUp = Nroot, mNBUp = -0.0, mNPUp = -0.0;
    Pair checkSum = {c.twoR, NrootDen};
    UNROLL_LAYERS
    for (int j = 0; j < 3; ++j) {
        const LayerProcesses p = Layer(c, DOC[j], Shift(DOC[j], DOC[j + 1]), BC[j], Shift(BC[j], BC[j + 1]), PC[j],
                                       Shift(PC[j], PC[j + 1]), N[j], Shift(N[j], N[j + 1]), BN[j], PN[j]);

        // Process slots as in Evaluate: family + k is layer k's process.
        if (Processes) {
            StorePair(divs - 1, j, p.CUden);
            StorePair(out + 29, j, p.dC);
            StorePair(out + 34, j, p.CU);
            StorePair(out + 39, j, p.mBC);
            StorePair(out + 44, j, p.Rb);
            StorePair(out + 50, j, p.loss);
            StorePair(out + 59, j, p.Rp);
            StorePair(out + 64, j, p.mP);
            StorePair(out + 69, j, p.dN);
            StorePair(out + 75, j, p.NU);
            StorePair(out + 80, j, p.qk);
            StorePair(out + 85, j, p.NC);
            StorePair(out + 90, j, p.mNB);
            StorePair(out + 95, j, p.mNP);
            StorePair(out + 100, j, p.qB);
            // CC1 is process 51, CC2..5 are 57..60 (after loss1..5).
            if (j == 0) {
                out[50] = p.CC[0];
                out[56] = p.CC[1];
            } else {
                StorePair(out + 54, j, p.CC);
            }
        }

        // Derivatives in state order: carbon states 0..14, nitrogen 15..29,
        // three per layer.
        const LayerDerivatives d = Derivatives(p, {Two(dCUp, p.dC[0]), Two(mBCUp, p.mBC[0]), Two(mPUp, p.mP[0]),
                                                   Two(dNUp, p.dN[0]), Two(mNBUp, p.mNB[0]), Two(mNPUp, p.mNP[0])});
        dCUp = p.dC[1];
        mBCUp = p.mBC[1];
        mPUp = p.mP[1];
        dNUp = p.dN[1];
        mNBUp = p.mNB[1];
        mNPUp = p.mNP[1];
        // The spare lane of the last pair is left out of the check.
        const Pair check = CheckTerms(p, d);
        checkSum += j < 2 ? check : Two(check[0], 0.0);
        // Two layers' three states each are six consecutive slots: written
        // as three pairs.
        auto put = [&](double* to, Pair x, Pair y, Pair z) {
            if (j < 2) {
                const Pair v[3] = {Two(x[0], y[0]), Two(z[0], x[1]), Two(y[1], z[1])};
                std::memcpy(to, v, sizeof v);
            } else {
                to[0] = x[0];
                to[1] = y[0];
                to[2] = z[0];
            }
        };
        put(deriv + 6 * j, d.DOC, d.BC, d.PC);
        put(deriv + 15 + 6 * j, d.N, d.BN, d.PN);
    }
    if (anyHeld) {
        UNROLL_ALL
        for (int i = 0; i < NumState; ++i)
            if (hold[i]) deriv[i] = 0.0;
    }
    return checkSum[0] + checkSum[1];
}

}  // namespace

template <bool Processes>
double EvaluateLanesSse2(DEZA_LANE_ARGS)
{
    return EvaluateLanesBody<Processes>(drv, P, S, hold, anyHeld, deriv, out);
}
template double EvaluateLanesSse2<false>(DEZA_LANE_ARGS);
template double EvaluateLanesSse2<true>(DEZA_LANE_ARGS);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same code in the AVX encoding, whose three-operand instructions save
// most of the register copies SSE2 needs. The arithmetic is the same IEEE
// operations on the same two lanes (no fused multiply-add: that is neither
// enabled here nor allowed by -ffp-contract=off), so the bits are the same
// on every processor; which one runs is decided once at start-up.
template <bool Processes>
[[gnu::target("avx")]] double EvaluateLanesAvx(DEZA_LANE_ARGS)
{
    return EvaluateLanesBody<Processes>(drv, P, S, hold, anyHeld, deriv, out);
}
template double EvaluateLanesAvx<false>(DEZA_LANE_ARGS);
template double EvaluateLanesAvx<true>(DEZA_LANE_ARGS);
#endif

namespace {

// Two evaluations at once, for the integrator's independent stages: the
// lanes are the two state vectors and each pair holds one layer of both, so
// the five layers fill five pairs with no spare lane and a layer's upper
// neighbour is the previous pair. Each lane does the operations of
// EvaluateLanesBody (and so of Evaluate<fp::Plain>) for its layer in the same
// order, with the same stand-ins in front of layer 1. Only the derivatives
// are made, for inputs with no state held; the return value is the sum of
// both evaluations' ResultsFinite terms.
[[gnu::always_inline]] inline double EvaluateTwoBody(const double* __restrict drv, const double* __restrict P,
                                                     const double* __restrict SA, const double* __restrict SB,
                                                     double* __restrict dA, double* __restrict dB)
{
    const double L = drv[0], DOCout = drv[1], Nin = drv[2], BCout = drv[3], PCout = drv[5];
    const PairParams c(P);
    // Layer k (0-based) of a family at state offset `first`; after layer 4
    // comes the outside.
    auto both = [&](int first, int k) { return Two(SA[first + 3 * k], SB[first + 3 * k]); };
    const Pair N1 = both(15, 0);
    const Pair NrootDen = Splat(P[pRKmn]) + N1;
    const Pair Nroot = (Splat(P[pRNmax]) * N1) / NrootDen;

    Inflows up = {Splat(L), Splat(-0.0), Splat(-0.0), Nroot, Splat(-0.0), Splat(-0.0)};
    Pair checkSum = c.TWOR + NrootDen;
    Pair DOC = both(0, 0), BC = both(1, 0), PC = both(2, 0), N = N1;
    UNROLL_LAYERS
    for (int k = 0; k < 5; ++k) {
        const Pair DOCn = k < 4 ? both(0, k + 1) : Splat(DOCout);
        const Pair BCn = k < 4 ? both(1, k + 1) : Splat(BCout);
        const Pair PCn = k < 4 ? both(2, k + 1) : Splat(PCout);
        const Pair Nn = k < 4 ? both(15, k + 1) : Splat(Nin);
        const LayerProcesses p = Layer(c, DOC, DOCn, BC, BCn, PC, PCn, N, Nn, both(16, k), both(17, k));
        const LayerDerivatives d = Derivatives(p, up);
        up = {p.dC, p.mBC, p.mP, p.dN, p.mNB, p.mNP};
        checkSum += CheckTerms(p, d);
        const Pair out[6] = {d.DOC, d.BC, d.PC, d.N, d.BN, d.PN};
        UNROLL_LAYERS
        for (int f = 0; f < 6; ++f) {
            const int slot = (f < 3 ? f : 12 + f) + 3 * k;
            dA[slot] = out[f][0];
            dB[slot] = out[f][1];
        }
        DOC = DOCn;
        BC = BCn;
        PC = PCn;
        N = Nn;
    }
    return checkSum[0] + checkSum[1];
}

}  // namespace

double EvaluateTwoSse2(const double* drv, const double* P, const double* SA, const double* SB, double* dA, double* dB)
{
    return EvaluateTwoBody(drv, P, SA, SB, dA, dB);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("avx")]] double EvaluateTwoAvx(const double* drv, const double* P, const double* SA, const double* SB,
                                             double* dA, double* dB)
{
    return EvaluateTwoBody(drv, P, SA, SB, dA, dB);
}
#endif

}  // namespace model_detail
