#include "model/equations.h"

#include "model/fpcheck.h"

#include <cassert>
#include <cstring>

namespace {

constexpr int NumState = 30;
constexpr int NumNamed = 76;
constexpr int NumProcess = NumState + NumNamed;
constexpr int NumDrive = 6;

struct NameRow {
    const char* symbol;
    const char* name;
};

const NameRow kStates[NumState] = {
    {"DOC1", "Dissolved Org Carbon @0"}, {"BC1", "Bacterial carbon @0"}, {"PC1", "Carbon in predator @0"},
    {"DOC2", "Dissolved Org Carbon @4"}, {"BC2", "Bacterial carbon @4"}, {"PC2", "Carbon in predator @4"},
    {"DOC3", "Dissolved Org Carbon @8"}, {"BC3", "Bacterial carbon @8"}, {"PC3", "Carbon in predator @8"},
    {"DOC4", "Dissolved Org Carbon @1"}, {"BC4", "Bacterial carbon @12"}, {"PC4", "Carbon in predator @12"},
    {"DOC5", "Dissolved Org Carbon @1"}, {"BC5", "Bacterial carbon @16"}, {"PC5", "Carbon in predator @16"},
    {"N1", "Dissolved nitrogen @0"},     {"BN1", "Bacterial Nitrogen @0"}, {"PN1", "Nitrogen in predator @0"},
    {"N2", "Dissolved nitrogen @4"},     {"BN2", "Bacterial nitrogen @4"}, {"PN2", "Nitrogen in predator @4"},
    {"N3", "Dissolved nitrogen @8"},     {"BN3", "Bacterial nitrogen @8"}, {"PN3", "Nitrogen in predator @8"},
    {"N4", "Dissolved nitrogen @12"},    {"BN4", "Bacterial nitrogen @12"}, {"PN4", "Nitrogen in predator @1"},
    {"N5", "Dissolved nitrogen @16"},    {"BN5", "Bacterial nitrogen @16"}, {"PN5", "Nitrogen in predator @1"},
};

struct ProcessRow {
    const char* symbol;
    const char* name;
    int parameters;
    uint8_t ptype;
};

const ProcessRow kProcesses[NumNamed] = {
    {"dC1", "Diffusion of C in soil", 1, 0},
    {"dC2", "Diffusion of carbon to ", 0, 0},
    {"dC3", "Diffusion of carbon to ", 0, 0},
    {"dC4", "Diffusion of carbon to ", 0, 0},
    {"dC5", "Diffusion of carbon out", 0, 0},
    {"CU1", "Carbon uptake @0", 2, 0},
    {"CU2", "Carbon uptake @4", 0, 0},
    {"CU3", "Carbon uptake @8", 0, 0},
    {"CU4", "Carbon uptake @12", 0, 0},
    {"CU5", "Carbon uptake @16", 0, 0},
    {"mBC1", "Bacteria C migration to", 1, 1},
    {"mBC2", "Bacteria C migration to", 0, 1},
    {"mBC3", "Bacteria C migration to", 0, 1},
    {"mBC4", "Bacteria C migration to", 0, 1},
    {"mBC5", "Bacterial C migration o", 0, 1},
    {"Rb1", "Bacterial Respiration @", 1, 0},
    {"Rb2", "Bacterial Respiration @", 0, 0},
    {"Rb3", "Bacterial Respiration @", 0, 0},
    {"Rb4", "Bacterial Respiration @", 0, 0},
    {"Rb5", "Bacterial Respiration @", 0, 0},
    {"CC1", "Carbon assimilation @0", 1, 0},
    {"loss1", "C lost by predator @0", 1, 0},
    {"loss2", "C lost by predator @4", 0, 0},
    {"loss3", "C lost by predator @8", 0, 0},
    {"loss4", "C lost by predator @12", 0, 0},
    {"loss5", "C lost by predator @16", 0, 0},
    {"CC2", "Carbon assimilation @4", 0, 0},
    {"CC3", "Carbon assimilation @8", 0, 0},
    {"CC4", "Carbon assimilation @12", 0, 0},
    {"CC5", "Carbon assimilation @16", 0, 0},
    {"Rp1", "Predator respiration @0", 1, 0},
    {"Rp2", "Predator respiration @4", 0, 0},
    {"Rp3", "Predator respiration @8", 0, 0},
    {"Rp4", "Predator respiration @1", 0, 0},
    {"Rp5", "Predator respiration @1", 0, 0},
    {"mP1", "Predator C migration to", 1, 1},
    {"mP2", "Predator C migration to", 0, 1},
    {"mP3", "Predator C migration to", 0, 1},
    {"mP4", "Predator C migration to", 0, 1},
    {"mP5", "Predator C migration ou", 0, 1},
    {"dN1", "Nitrogen diffusion @4", 1, 2},
    {"dN2", "Nitrogen diffusion @8", 0, 2},
    {"dN3", "Nitrogen diffusion @12", 0, 2},
    {"dN4", "Nitrogen diffusion @16", 0, 2},
    {"dN5", "Nitrogen diffusion in", 0, 2},
    {"N", "Nitrogen uptake to root", 2, 2},
    {"NU1", "N uptake by bacteria @0", 3, 2},
    {"NU2", "N uptake by bacteria @4", 0, 2},
    {"NU3", "N uptake by bacteria @8", 0, 2},
    {"NU4", "N uptake by bacteria @1", 0, 2},
    {"NU5", "N uptake by bacteria @1", 0, 2},
    {"q1", "Predator N deposition @", 2, 2},
    {"q2", "Predator N deposition @", 0, 2},
    {"q3", "Predator N deposition @", 0, 2},
    {"q4", "Predator N deposition @", 0, 2},
    {"q5", "Predator N deposition @", 0, 2},
    {"NC1", "Nitrogen assimilation @", 0, 2},
    {"NC2", "Nitrogen assimilation @", 0, 2},
    {"NC3", "Nitrogen assimilation @", 0, 2},
    {"NC4", "Nitrogen assimilation @", 0, 2},
    {"NC5", "Nitrogen assimilation @", 0, 2},
    {"mNB1", "Bacteria N migration 4", 0, 2},
    {"mNB2", "Bacteria N migration 8", 0, 2},
    {"mNB3", "Bacteria N migration 12", 0, 2},
    {"mNB4", "Bacteria N migration 16", 0, 2},
    {"mNB5", "Bacteria N migration ou", 0, 2},
    {"mNP1", "Predator N migration 4", 0, 1},
    {"mNP2", "Predator N migration 8", 0, 1},
    {"mNP3", "Predator N migration 12", 0, 1},
    {"mNP4", "Predator N migration 16", 0, 1},
    {"mNP5", "Predator N migration ou", 0, 1},
    {"qB1", "Bacteria N loss @ 0", 1, 3},
    {"qB2", "Bacteria N loss @ 4", 0, 3},
    {"qB3", "Bacteria N loss @ 8", 0, 3},
    {"qB4", "Bacteria N loss @ 12", 0, 3},
    {"qB5", "Bacteria N loss @ 16", 0, 3},
};

struct ParamRow {
    const char* symbol;
    const char* name;
    const char* units;
};

// In owner order; each process takes the next `parameters` rows.
const ParamRow kParams[] = {
    {"a", "C diffusion constant", "s-1"},
    {"Cmax", "Maximum C uptake", "ug s-1"},
    {"Kmc", "C half saturation", "ug s-1"},
    {"m", "Bacterial migration rate", "s-1"},
    {"q", "Bacteria resp constant", "s-1"},
    {"Ee", "Exploitation efficiency", "none"},
    {"Ea", "Assimilation efficiency", "none"},
    {"rm", "Pred metabolic resp const", "s-1"},
    {"mm", "Preditor migration rate", "s-1"},
    {"b", "N diffusion rate", "s-1"},
    {"RNmax", "Max rate of root N uptake", "ug s-1"},
    {"RKmn", "Root N half sat. constant", "ug s-1"},
    {"Nmax", "Maximum rate of N uptake", "ug s-1"},
    {"Kmn", "N half sat. constant", "ug s-1"},
    {"r", "Bacteria C:N ratio", "none"},
    {"dep", "N deposition constant", "ug s-1"},
    {"PNtarget", "Target N:C ratio", "none"},
    {"depB", "Bacteria N dep constant", "ug s-1"},
};

const Tparamvariable kDrivers[NumDrive] = {
    {"C leaked to soil", 0.0, "ug s-1", "L"},      {"C concentration outside", 0.0, "ug", "DOCout"},
    {"N concentration in soil", 0.0, "ug s-1", "Nin"}, {"Bacterial C outside", 0.0, "ug", "BCout"},
    {"Bacterial N outside", 0.0, "ug", "BNout"},   {"Predator C outside", 0.0, "ug", "PCout"},
};

// Positions in ParamVars of the parameters the equations use, fixed by
// ModelDefinition (the ownership counts never change afterwards).
enum ParSlot { pa, pCmax, pKmc, pm, pq, pEe, pEa, prm, pmm, pb, pRNmax, pRKmn, pr, pdep, pPNtarget, pdepB, NumUsed };
// Until then every slot points at the first entry, so nothing reads outside
// the table.
int g_parPos[NumUsed] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

void LocateParameters()
{
    struct Use {
        ParSlot slot;
        int owner;
        int j;
    };
    const Use uses[NumUsed] = {
        {pa, 31, 1},   {pCmax, 36, 1}, {pKmc, 36, 2}, {pm, 41, 1},     {pq, 46, 1},        {pEe, 51, 1},
        {pEa, 52, 1},  {prm, 61, 1},   {pmm, 66, 1},  {pb, 71, 1},     {pRNmax, 76, 1},    {pRKmn, 76, 2},
        {pr, 77, 3},   {pdep, 82, 1},  {pPNtarget, 82, 2}, {pdepB, 102, 1},
    };
    for (const Use& u : uses) g_parPos[u.slot] = ParIndex(u.owner) + u.j;
}

// Scratch layout: 106 process values (process p at p-1), then the computed
// divisors, which are the only intermediates whose overflow could vanish
// from the results (x / inf is 0).
constexpr int NumDivisors = 7;
constexpr int ScratchSize = NumProcess + NumDivisors;

// The layer loops are short and fixed; unrolled they become straight-line
// arithmetic over registers.
#define UNROLL_LAYERS _Pragma("GCC unroll 8")
#define UNROLL_ALL _Pragma("GCC unroll 32")

// The equations, written once. With fp::Strict every operation checks its
// result and the first fault raises; statements are sequenced so that the
// operations happen in the order the model defines.
template <class Op>
inline void Evaluate(const double* __restrict drv, const double* __restrict P, const double* __restrict S,
                     const bool* __restrict hold, double* __restrict out)
{
    const double L = drv[0], DOCout = drv[1], Nin = drv[2], BCout = drv[3], PCout = drv[5];
    const double a = P[pa], Cmax = P[pCmax], Kmc = P[pKmc], m = P[pm], q = P[pq], Ee = P[pEe], Ea = P[pEa],
                 rm = P[prm], mm = P[pmm], b = P[pb], RNmax = P[pRNmax], RKmn = P[pRKmn], r = P[pr],
                 dep = P[pdep], PNtarget = P[pPNtarget], depB = P[pdepB];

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
        deriv(base + 2,
              [&] { return Op::Add(Op::Sub(Op::Sub(Op::Sub(CU[k], mBC[k]), CC[k]), Rb[k]), mBC[k - 1]); });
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

// The same equations with plain arithmetic, layers as vector lanes: layers
// 1-2, 3-4 and 5-6 in three pairs (SSE2, part of every x86-64), layer 6
// being the outside where a family has one and a spare lane otherwise (its
// results are dropped). Each lane does the operations of Evaluate<fp::Plain>
// in the same order, so `out` gets the same bits. The first layer's
// derivatives, which lack the inflow from a layer above, use a stand-in
// layer 0 that leaves the result unchanged: L for dC, Nroot for dN and -0.0
// for the migrations (x + -0.0 is x, signed zeros included).
using Pair = double __attribute__((vector_size(16)));

inline Pair Two(double a, double b)
{
    return Pair{a, b};
}
inline Pair Splat(double a)
{
    return Pair{a, a};
}
// (lo[1], hi[0]): the pair one layer further down.
inline Pair Shift(Pair lo, Pair hi)
{
    return Pair{lo[1], hi[0]};
}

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
        : twoR(2.0 * P[pr]), oneMinusEa(1.0 - P[pEa]), lossRate(oneMinusEa * P[pEe]), invR(1.0 / P[pr]),
          A(Splat(P[pa])), CMAX(Splat(P[pCmax])), KMC(Splat(P[pKmc])), TWOR(Splat(twoR)), M(Splat(P[pm])),
          Q(Splat(P[pq])), EE(Splat(P[pEe])), LOSS(Splat(lossRate)), RM(Splat(P[prm])), OMEA(Splat(oneMinusEa)),
          B(Splat(P[pb])), MM(Splat(P[pmm])), DEP(Splat(P[pdep])), PNT(Splat(P[pPNtarget])), DEPB(Splat(P[pdepB])),
          INVR(Splat(invR))
    {
    }
};

// A layer's processes in each lane.
struct LayerProcesses {
    Pair dC, CUden, CU, NU, mBC, Rb, CC, loss, Rp, dN, mP, qk, NC, mNB, mNP, qB;
};

// The processes of a layer from its states and the next layer's (n).
[[gnu::always_inline]] inline LayerProcesses Layer(const PairParams& c, Pair DOC, Pair DOCn, Pair BC, Pair BCn,
                                                   Pair PC, Pair PCn, Pair N, Pair Nn, Pair BN, Pair PN)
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
    return {(up.dC - p.dC) - p.CU,
            (((p.CU - p.mBC) - p.CC) - p.Rb) + up.mBC,
            ((p.CC - p.mP) - p.Rp) + up.mP,
            ((p.dN - up.dN) - p.NU) + p.qk,
            ((p.NU - p.mNB) - p.NC) + up.mNB,
            ((p.NC - p.mNP) - p.qk) + up.mNP};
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
        const LayerDerivatives d =
            Derivatives(p, {Two(dCUp, p.dC[0]), Two(mBCUp, p.mBC[0]), Two(mPUp, p.mP[0]), Two(dNUp, p.dN[0]),
                            Two(mNBUp, p.mNB[0]), Two(mNPUp, p.mNP[0])});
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

#define DEZA_LANE_ARGS                                                                                            \
    const double *__restrict drv, const double *__restrict P, const double *__restrict S,                        \
        const bool *__restrict hold, bool anyHeld, double *deriv, double *out

template <bool Processes>
double EvaluateLanesSse2(DEZA_LANE_ARGS)
{
    return EvaluateLanesBody<Processes>(drv, P, S, hold, anyHeld, deriv, out);
}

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
#undef DEZA_LANE_ARGS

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

double EvaluateTwoSse2(const double* drv, const double* P, const double* SA, const double* SB, double* dA,
                       double* dB)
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
[[gnu::noinline, gnu::cold]] void FindFirstFault(const double* drv, const double* P, const double* S,
                                                 const bool* hold)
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

void ModelDefinition()
{
    ModelDef.modelname = "Deza Dizoz";
    ModelDef.versionnumber = "1.0.2";
    ModelDef.timeunit = "second";

    ModelDef.numstate = NumState;
    for (int i = 1; i <= NumState; ++i) {
        StateVars[i].name = kStates[i - 1].name;
        StateVars[i].units = "ug";
        StateVars[i].symbol = kStates[i - 1].symbol;
    }

    ModelDef.numprocess = ModelDef.numstate + NumNamed;
    int nextParam = 0;
    for (int p = ModelDef.numstate + 1; p <= ModelDef.numprocess; ++p) {
        const ProcessRow& row = kProcesses[p - ModelDef.numstate - 1];
        Tprocessvariable& proc = ProcessVars[p];
        proc.name = row.name;
        proc.units = "ug s-1";
        proc.symbol = row.symbol;
        proc.parameters = row.parameters;
        proc.ptype = row.ptype;
        proc.pflag = false;
        for (int j = 1; j <= row.parameters; ++j) {
            const ParamRow& par = kParams[nextParam++];
            Tparamvariable& target = ParamVars[ParIndex(p) + j];
            target.name = par.name;
            target.units = par.units;
            target.symbol = par.symbol;
        }
    }

    ModelDef.numdrive = NumDrive;
    for (int i = 1; i <= NumDrive; ++i) {
        DriverVars[i].name = kDrivers[i - 1].name;
        DriverVars[i].units = kDrivers[i - 1].units;
        DriverVars[i].symbol = kDrivers[i - 1].symbol;
    }

    for (int i = 1; i <= ModelDef.numstate; ++i) {
        Tprocessvariable& d = ProcessVars[i];
        d.name = "d" + StateVars[i].name + "dt";
        d.units = StateVars[i].units + "t-1";
        d.symbol = "d" + StateVars[i].symbol + "dt";
        d.parameters = 0;
        d.ptype = 0;
        d.pflag = false;
    }

    int total = 0;
    for (int p = 1; p <= ModelDef.numprocess; ++p) total += ProcessVars[p].parameters;
    ModelDef.numparam = total;

    LocateParameters();
}

int ParIndex(int p)
{
    int sum = 0;
    for (int i = ModelDef.numstate + 1; i <= p - 1; ++i) sum += ProcessVars[i].parameters;
    return sum;
}

void ComputeProcesses(const drivearray& drivers, const paramarray& params, const statearray& states,
                      double time, processarray& processes, bool afterstep)
{
    ComputeProcesses(drivers, params, states, time, processes, afterstep, nullptr);
}

void ComputeProcesses(const drivearray& drivers, const paramarray& params, const statearray& states,
                      double /*time*/, processarray& processes, bool /*afterstep*/, StateVector40* derivs)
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

void Derivs(const drivearray& drivers, const paramarray& params, const StateVector40& y, double t,
            StateVector40& dydt)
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
