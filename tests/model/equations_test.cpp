/*
 * Checks the model's definition tables and its process equations against expectations written out
 * separately in this file. The table tests read the global state, process, parameter and driver
 * tables and check symbols, names, units, counts, process types, parameter ownership and ParIndex.
 * For the equations, Load writes one Inputs point into the globals by symbol, Compute runs
 * ComputeProcesses over them, and Expected rebuilds every process with the same operations and
 * grouping, so ExpectProcessesMatch can demand exact equality. Further tests pin down which
 * exception the first faulting operation raises, how Derivs reads a state vector and the global
 * hold flags, and that the vector-lane evaluations match the scalar one bit for bit.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "model/equations.h"
#include "model/stypes.h"
#include "support/testsupport.h"

namespace {

// Look-ups by symbol, the identifier of every entry (names repeat).
template <class Table>
auto& BySymbol(Table& table, int count, const std::string& symbol)
{
    // Scans entries 1..count, since the tables are 1-based, and returns the first entry whose
    // symbol matches.
    for (int i = 1; i <= count; ++i)
        if (table[i].symbol == symbol) return table[i];
    // On a miss this records a non-fatal failure and returns a static default entry of the table's
    // element type, so the caller's assignment still compiles and runs; every miss on one table
    // type shares that object, and the real table is never touched.
    ADD_FAILURE() << "no entry with symbol " << symbol;
    // remove_reference_t strips the reference from the type of table[1] so that a static object of
    // the element type can be declared.
    static typename std::remove_reference_t<decltype(table[1])> missing;
    return missing;
}
// Each wrapper pairs a global table with its count from ModelDef, so only the model's used entries
// are searched.
Tstatevariable& State(const std::string& s) { return BySymbol(StateVars, ModelDef.numstate, s); }
Tparamvariable& Param(const std::string& s) { return BySymbol(ParamVars, ModelDef.numparam, s); }
Tparamvariable& Driver(const std::string& s) { return BySymbol(DriverVars, ModelDef.numdrive, s); }
Tprocessvariable& Process(const std::string& s) { return BySymbol(ProcessVars, ModelDef.numprocess, s); }
// Joins a family prefix and a layer number, for example Sym("DOC", 3) gives "DOC3".
std::string Sym(const char* family, int k) { return family + std::to_string(k); }

// ---------------------------------------------------------------------------
// Definition tables

using ModelDefinitionTest = testsupport::ModelTest;

TEST_F(ModelDefinitionTest, HeaderAndCounts)
{
    EXPECT_EQ(ModelDef.modelname, "Deza Dizoz");
    EXPECT_EQ(ModelDef.versionnumber, "1.0.2");
    EXPECT_EQ(ModelDef.timeunit, "second");
    EXPECT_EQ(ModelDef.numstate, 30);
    EXPECT_EQ(ModelDef.numprocess, 106);
    EXPECT_EQ(ModelDef.numparam, 18);
    EXPECT_EQ(ModelDef.numdrive, 6);

    int total = 0;
    // Summing the per-process parameter counts must give numparam, so each parameter belongs to
    // exactly one process.
    for (int p = 1; p <= ModelDef.numprocess; ++p) total += ProcessVars[p].parameters;
    EXPECT_EQ(total, ModelDef.numparam);
    // ParIndex of the slot after the last process counts the parameters of all 106 processes,
    // which must be all 18.
    EXPECT_EQ(ParIndex(ModelDef.numprocess + 1), ModelDef.numparam);
}

TEST_F(ModelDefinitionTest, StateVariables)
{
    struct Row {
        int index;
        const char* symbol;
        const char* name;
    };
    // Spot checks with names exactly as stored; names repeat, as at indices 10 and 13, so symbols
    // are what identify a state.
    const Row rows[] = {
        {1, "DOC1", "Dissolved Org Carbon @0"},  {2, "BC1", "Bacterial carbon @0"},
        {3, "PC1", "Carbon in predator @0"},     {8, "BC3", "Bacterial carbon @8"},
        {10, "DOC4", "Dissolved Org Carbon @1"}, {11, "BC4", "Bacterial carbon @12"},
        {12, "PC4", "Carbon in predator @12"},   {13, "DOC5", "Dissolved Org Carbon @1"},
        {15, "PC5", "Carbon in predator @16"},   {16, "N1", "Dissolved nitrogen @0"},
        {17, "BN1", "Bacterial Nitrogen @0"},    {20, "BN2", "Bacterial nitrogen @4"},
        {25, "N4", "Dissolved nitrogen @12"},    {27, "PN4", "Nitrogen in predator @1"},
        {29, "BN5", "Bacterial nitrogen @16"},   {30, "PN5", "Nitrogen in predator @1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(StateVars[r.index].symbol, r.symbol);
        EXPECT_EQ(StateVars[r.index].name, r.name);
    }
    // Layer k holds DOC, BC, PC at 3k-2..3k and N, BN, PN at 15+3k-2..15+3k.
    for (int k = 1; k <= 5; ++k) {
        // Worked for k = 2: DOC2, BC2, PC2 at 4, 5, 6 and N2, BN2, PN2 at 19, 20, 21.
        EXPECT_EQ(StateVars[3 * k - 2].symbol, Sym("DOC", k));
        EXPECT_EQ(StateVars[3 * k - 1].symbol, Sym("BC", k));
        EXPECT_EQ(StateVars[3 * k].symbol, Sym("PC", k));
        EXPECT_EQ(StateVars[15 + 3 * k - 2].symbol, Sym("N", k));
        EXPECT_EQ(StateVars[15 + 3 * k - 1].symbol, Sym("BN", k));
        EXPECT_EQ(StateVars[15 + 3 * k].symbol, Sym("PN", k));
    }
    // All 30 states share the same unit string.
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(StateVars[i].units, "ug") << i;
}

TEST_F(ModelDefinitionTest, DerivativeProcessesFollowTheirStates)
{
    // The first numstate processes are the derivatives: process i is built from state i's name and
    // symbol, owns no parameters and has ptype 0.
    for (int i = 1; i <= ModelDef.numstate; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ProcessVars[i].name, "d" + StateVars[i].name + "dt");
        EXPECT_EQ(ProcessVars[i].symbol, "d" + StateVars[i].symbol + "dt");
        EXPECT_EQ(ProcessVars[i].units, "ugt-1");
        EXPECT_EQ(ProcessVars[i].parameters, 0);
        EXPECT_EQ(ProcessVars[i].ptype, 0);
    }
    EXPECT_EQ(ProcessVars[1].name, "dDissolved Org Carbon @0dt");
    EXPECT_EQ(ProcessVars[1].symbol, "dDOC1dt");
    // States 10 and 13 share a name; only the symbols tell them apart.
    EXPECT_EQ(ProcessVars[10].name, "dDissolved Org Carbon @1dt");
    EXPECT_EQ(ProcessVars[13].name, "dDissolved Org Carbon @1dt");
    EXPECT_EQ(ProcessVars[10].symbol, "dDOC4dt");
    EXPECT_EQ(ProcessVars[13].symbol, "dDOC5dt");
    EXPECT_EQ(ProcessVars[17].name, "dBacterial Nitrogen @0dt");
    EXPECT_EQ(ProcessVars[30].symbol, "dPN5dt");
}

TEST_F(ModelDefinitionTest, NamedProcesses)
{
    struct Row {
        int index;
        const char* symbol;
        const char* name;
        int parameters;
        int ptype;
    };
    // Spot checks of the named processes from 31 on; expected names are compared as stored,
    // however they end.
    const Row rows[] = {
        {31, "dC1", "Diffusion of C in soil", 1, 0},   {32, "dC2", "Diffusion of carbon to ", 0, 0},
        {34, "dC4", "Diffusion of carbon to ", 0, 0},  {35, "dC5", "Diffusion of carbon out", 0, 0},
        {36, "CU1", "Carbon uptake @0", 2, 0},         {39, "CU4", "Carbon uptake @12", 0, 0},
        {41, "mBC1", "Bacteria C migration to", 1, 1}, {45, "mBC5", "Bacterial C migration o", 0, 1},
        {46, "Rb1", "Bacterial Respiration @", 1, 0},  {51, "CC1", "Carbon assimilation @0", 1, 0},
        {52, "loss1", "C lost by predator @0", 1, 0},  {56, "loss5", "C lost by predator @16", 0, 0},
        {57, "CC2", "Carbon assimilation @4", 0, 0},   {60, "CC5", "Carbon assimilation @16", 0, 0},
        {61, "Rp1", "Predator respiration @0", 1, 0},  {64, "Rp4", "Predator respiration @1", 0, 0},
        {66, "mP1", "Predator C migration to", 1, 1},  {70, "mP5", "Predator C migration ou", 0, 1},
        {71, "dN1", "Nitrogen diffusion @4", 1, 2},    {75, "dN5", "Nitrogen diffusion in", 0, 2},
        {76, "N", "Nitrogen uptake to root", 2, 2},    {77, "NU1", "N uptake by bacteria @0", 3, 2},
        {81, "NU5", "N uptake by bacteria @1", 0, 2},  {82, "q1", "Predator N deposition @", 2, 2},
        {87, "NC1", "Nitrogen assimilation @", 0, 2},  {92, "mNB1", "Bacteria N migration 4", 0, 2},
        {96, "mNB5", "Bacteria N migration ou", 0, 2}, {97, "mNP1", "Predator N migration 4", 0, 1},
        {99, "mNP3", "Predator N migration 12", 0, 1}, {102, "qB1", "Bacteria N loss @ 0", 1, 3},
        {106, "qB5", "Bacteria N loss @ 16", 0, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        const Tprocessvariable& p = ProcessVars[r.index];
        EXPECT_EQ(p.symbol, r.symbol);
        EXPECT_EQ(p.name, r.name);
        EXPECT_EQ(p.parameters, r.parameters);
        EXPECT_EQ(p.ptype, r.ptype);
    }

    // Groups by index range, and the only processes that own parameters.
    const std::map<int, int> owners = {{31, 1}, {36, 2}, {41, 1}, {46, 1}, {51, 1}, {52, 1}, {61, 1},
                                       {66, 1}, {71, 1}, {76, 2}, {77, 3}, {82, 2}, {102, 1}};
    for (int p = 31; p <= 106; ++p) {
        SCOPED_TRACE(p);
        // Type by index range: the migration blocks 41–45, 66–70 and 97–101 are 1, the rest of
        // 71–96 is 2, 102 and above is 3, everything else 0. For example p = 99 gives 1, p = 80
        // gives 2, p = 104 gives 3, p = 50 gives 0.
        const int ptype = (p >= 41 && p <= 45) || (p >= 66 && p <= 70) || (p >= 97 && p <= 101) ? 1
                          : p >= 71 && p <= 96                                                  ? 2
                          : p >= 102                                                            ? 3
                                                                                                : 0;
        EXPECT_EQ(ProcessVars[p].ptype, ptype);
        // A process absent from owners owns no parameters; the owners' counts add up to
        // 1+2+1+1+1+1+1+1+1+2+3+2+1 = 18.
        EXPECT_EQ(ProcessVars[p].parameters, owners.count(p) ? owners.at(p) : 0);
        EXPECT_EQ(ProcessVars[p].units, "ug s-1");
    }
}

TEST_F(ModelDefinitionTest, ParametersAndDrivers)
{
    struct Row {
        const char* symbol;
        const char* name;
        const char* units;
    };
    // Listed in table order, so parameter i is compared with params[i - 1].
    const Row params[] = {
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
    for (int i = 1; i <= 18; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ParamVars[i].symbol, params[i - 1].symbol);
        EXPECT_EQ(ParamVars[i].name, params[i - 1].name);
        EXPECT_EQ(ParamVars[i].units, params[i - 1].units);
    }
    const Row drivers[] = {
        {"L", "C leaked to soil", "ug s-1"},          {"DOCout", "C concentration outside", "ug"},
        {"Nin", "N concentration in soil", "ug s-1"}, {"BCout", "Bacterial C outside", "ug"},
        {"BNout", "Bacterial N outside", "ug"},       {"PCout", "Predator C outside", "ug"},
    };
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DriverVars[i].symbol, drivers[i - 1].symbol);
        EXPECT_EQ(DriverVars[i].name, drivers[i - 1].name);
        EXPECT_EQ(DriverVars[i].units, drivers[i - 1].units);
    }
}

TEST_F(ModelDefinitionTest, ParIndexPlacesEachBlockAfterThePreviousOnes)
{
    // ParIndex(p) counts the parameters owned by processes before p: processes 1..30 own none, so
    // 1..31 give 0; process 31 owns one, so ParIndex(36) is 1; process 36 owns two, so
    // ParIndex(37) is 3.
    for (int p = 1; p <= 31; ++p) EXPECT_EQ(ParIndex(p), 0) << p;
    EXPECT_EQ(ParIndex(36), 1);
    EXPECT_EQ(ParIndex(37), 3);
    EXPECT_EQ(ParIndex(77), 12);
    EXPECT_EQ(ParIndex(78), 15);
    EXPECT_EQ(ParIndex(102), 17);
    EXPECT_EQ(ParIndex(107), 18);

    const std::map<int, std::vector<std::string>> blocks = {
        {31, {"a"}},
        {36, {"Cmax", "Kmc"}},
        {41, {"m"}},
        {46, {"q"}},
        {51, {"Ee"}},
        {52, {"Ea"}},
        {61, {"rm"}},
        {66, {"mm"}},
        {71, {"b"}},
        {76, {"RNmax", "RKmn"}},
        {77, {"Nmax", "Kmn", "r"}},
        {82, {"dep", "PNtarget"}},
        {102, {"depB"}},
    };
    // An owner's block starts right after ParIndex(owner): for process 77, ParIndex is 12, so
    // Nmax, Kmn and r sit at 13, 14 and 15.
    for (const auto& [owner, symbols] : blocks)
        for (size_t j = 0; j < symbols.size(); ++j)
            EXPECT_EQ(ParamVars[ParIndex(owner) + 1 + static_cast<int>(j)].symbol, symbols[j]) << owner;
}

TEST_F(ModelDefinitionTest, SymbolsAreDistinctWithinEachTable)
{
    // A set drops repeats, so a size equal to the table's count means no symbol occurs twice.
    std::set<std::string> states, processes, params, drivers;
    for (int i = 1; i <= 30; ++i) states.insert(StateVars[i].symbol);
    for (int i = 1; i <= 106; ++i) processes.insert(ProcessVars[i].symbol);
    for (int i = 1; i <= 18; ++i) params.insert(ParamVars[i].symbol);
    for (int i = 1; i <= 6; ++i) drivers.insert(DriverVars[i].symbol);
    EXPECT_EQ(states.size(), 30u);
    EXPECT_EQ(processes.size(), 106u);
    EXPECT_EQ(params.size(), 18u);
    EXPECT_EQ(drivers.size(), 6u);
}

TEST_F(ModelDefinitionTest, StoresNoValuesAndNoFlags)
{
    // Runs over the whole capacity up to each Max constant, not only the used counts: the
    // definitions leave every value zero and every flag false.
    for (int i = 1; i <= MaxStates; ++i) {
        EXPECT_EQ(StateVars[i].value, 0.0) << i;
        EXPECT_FALSE(StateVars[i].holdconstant) << i;
        EXPECT_FALSE(StateVars[i].reset) << i;
    }
    for (int i = 1; i <= MaxProcesses; ++i) {
        EXPECT_EQ(ProcessVars[i].value, 0.0) << i;
        EXPECT_FALSE(ProcessVars[i].pflag) << i;
    }
    for (int i = 1; i <= MaxParams; ++i) EXPECT_EQ(ParamVars[i].value, 0.0) << i;
    for (int i = 1; i <= MaxDrivers; ++i) EXPECT_EQ(DriverVars[i].value, 0.0) << i;
}

// ---------------------------------------------------------------------------
// Process equations

// One evaluation's inputs; layer arrays are indexed 1..5.
struct Inputs {
    // Index 0 of each layer array is unused. At the default point every process is non-zero, which
    // EveryProcessFollowsItsEquation checks.
    double L = 1.5e-3, DOCout = 15.0, Nin = 20.0, BCout = 5.0, BNout = 1.0, PCout = 0.6;
    double DOC[6] = {0, 80.0, 60.0, 45.0, 30.0, 20.0};
    double BC[6] = {0, 20.0, 16.0, 12.0, 9.0, 7.0};
    double PC[6] = {0, 2.0, 1.6, 1.3, 1.0, 0.8};
    double N[6] = {0, 10.0, 12.0, 14.0, 16.0, 18.0};
    double BN[6] = {0, 4.5, 3.0, 2.6, 1.5, 1.6};
    double PN[6] = {0, 0.5, 0.3, 0.2, 0.25, 0.1};
    double a = 4e-5, Cmax = 6e-4, Kmc = 40.0, m = 1e-5, q = 2e-5, Ee = 2e-6, Ea = 0.3, rm = 5e-6, mm = 4e-6, b = 5e-5,
           RNmax = 5e-5, RKmn = 5.0, Nmax = 3e-4, Kmn = 2.0, r = 5.0, dep = 2e-5, PNtarget = 0.2, depB = 1e-5;
};

// Writes all 6 drivers, 30 states and 18 parameters by symbol, so a mix-up in table order shows up
// as a failure; hold flags are left as they are.
void Load(const Inputs& in)
{
    Driver("L").value = in.L;
    Driver("DOCout").value = in.DOCout;
    Driver("Nin").value = in.Nin;
    Driver("BCout").value = in.BCout;
    Driver("BNout").value = in.BNout;
    Driver("PCout").value = in.PCout;
    for (int k = 1; k <= 5; ++k) {
        State(Sym("DOC", k)).value = in.DOC[k];
        State(Sym("BC", k)).value = in.BC[k];
        State(Sym("PC", k)).value = in.PC[k];
        State(Sym("N", k)).value = in.N[k];
        State(Sym("BN", k)).value = in.BN[k];
        State(Sym("PN", k)).value = in.PN[k];
    }
    const std::pair<const char*, double> params[] = {
        {"a", in.a},
        {"Cmax", in.Cmax},
        {"Kmc", in.Kmc},
        {"m", in.m},
        {"q", in.q},
        {"Ee", in.Ee},
        {"Ea", in.Ea},
        {"rm", in.rm},
        {"mm", in.mm},
        {"b", in.b},
        {"RNmax", in.RNmax},
        {"RKmn", in.RKmn},
        {"Nmax", in.Nmax},
        {"Kmn", in.Kmn},
        {"r", in.r},
        {"dep", in.dep},
        {"PNtarget", in.PNtarget},
        {"depB", in.depB},
    };
    for (const auto& [symbol, value] : params) Param(symbol).value = value;
}

// The model's equations written out independently, keyed by process symbol.
std::map<std::string, double> Expected(const Inputs& in)
{
    // Sized 7 so that the k + 1 neighbour of layer 5 is the outside value at index 6: DOCout,
    // BCout, PCout and Nin. BN and PN have no such neighbour and are read straight from the
    // inputs.
    double DOC[7], BC[7], PC[7], N[7];
    for (int k = 1; k <= 5; ++k) {
        DOC[k] = in.DOC[k];
        BC[k] = in.BC[k];
        PC[k] = in.PC[k];
        N[k] = in.N[k];
    }
    DOC[6] = in.DOCout;
    BC[6] = in.BCout;
    PC[6] = in.PCout;
    N[6] = in.Nin;
    const double* BN = in.BN;
    const double* PN = in.PN;

    // Operations and parentheses follow the model's own grouping, because a different grouping can
    // change the last bit and the comparison is exact.
    double dC[6], CU[6], NU[6], mBC[6], Rb[6], CC[6], loss[6], Rp[6], dN[6], mP[6], qq[6], NC[6], mNB[6], mNP[6], qB[6];
    for (int k = 1; k <= 5; ++k) {
        // Positive when carbon falls with depth: at the default point (80 - 60) * 4e-5 = 8e-4.
        dC[k] = (DOC[k] - DOC[k + 1]) * in.a;
        // Saturating uptake, for example 6e-4 * 80 / (40 + 80) = 4e-4; NU then takes 4e-4 / (2 *
        // 5) = 4e-5.
        CU[k] = (in.Cmax * DOC[k]) / (in.Kmc + DOC[k]);
        NU[k] = CU[k] / (2.0 * in.r);
        mBC[k] = (BC[k] - BC[k + 1]) * in.m;
        Rb[k] = in.q * BC[k];
        CC[k] = (in.Ee * BC[k]) * PC[k];
        loss[k] = ((1.0 - in.Ea) * in.Ee) * BC[k];
        Rp[k] = (in.rm * PC[k]) + ((1.0 - in.Ea) * CC[k]);
        dN[k] = (N[k + 1] - N[k]) * in.b;
        // Zero exactly when PC[k] * BC[k+1]^2 equals PC[k+1] * BC[k]^2, and a plain PC difference
        // times mm when the two BC values are equal.
        mP[k] = ((PC[k] * BC[k + 1]) / BC[k] - (PC[k + 1] * BC[k]) / BC[k + 1]) * in.mm;
        // The sign follows whether PN/PC is above or below PNtarget; qB does the same with BN/BC
        // against 1/r.
        qq[k] = (in.dep * PN[k]) * ((PN[k] / PC[k]) - in.PNtarget);
        NC[k] = (BN[k] / BC[k]) * CC[k];
        mNB[k] = (BN[k] / BC[k]) * mBC[k];
        mNP[k] = (PN[k] / PC[k]) * mP[k];
        qB[k] = (in.depB * BN[k]) * ((BN[k] / BC[k]) - (1.0 / in.r));
    }
    // Root uptake exists only in layer 1 and reads N[1] alone.
    const double Nup = (in.RNmax * N[1]) / (in.RKmn + N[1]);

    std::map<std::string, double> e;
    for (int k = 1; k <= 5; ++k) {
        e[Sym("dC", k)] = dC[k];
        e[Sym("CU", k)] = CU[k];
        e[Sym("NU", k)] = NU[k];
        e[Sym("mBC", k)] = mBC[k];
        e[Sym("Rb", k)] = Rb[k];
        e[Sym("CC", k)] = CC[k];
        e[Sym("loss", k)] = loss[k];
        e[Sym("Rp", k)] = Rp[k];
        e[Sym("dN", k)] = dN[k];
        e[Sym("mP", k)] = mP[k];
        e[Sym("q", k)] = qq[k];
        e[Sym("NC", k)] = NC[k];
        e[Sym("mNB", k)] = mNB[k];
        e[Sym("mNP", k)] = mNP[k];
        e[Sym("qB", k)] = qB[k];
    }
    e["N"] = Nup;

    // Layer 1 has no layer above it, so its equations carry no k - 1 inflow terms; DOC1 instead
    // receives the leak L, and N1 loses root uptake.
    e["dDOC1dt"] = (in.L - dC[1]) - CU[1];
    e["dBC1dt"] = ((CU[1] - mBC[1]) - CC[1]) - Rb[1];
    e["dPC1dt"] = (CC[1] - mP[1]) - Rp[1];
    e["dN1dt"] = ((dN[1] - Nup) - NU[1]) + qq[1];
    e["dBN1dt"] = (NU[1] - mNB[1]) - NC[1];
    e["dPN1dt"] = (NC[1] - mNP[1]) - qq[1];
    // Layers 2..5 add what layer k - 1 sends down: dC, mBC, mP, mNB and mNP, while nitrogen
    // diffusion enters as dN[k] - dN[k - 1].
    for (int k = 2; k <= 5; ++k) {
        e["d" + Sym("DOC", k) + "dt"] = (dC[k - 1] - dC[k]) - CU[k];
        e["d" + Sym("BC", k) + "dt"] = (((CU[k] - mBC[k]) - CC[k]) - Rb[k]) + mBC[k - 1];
        e["d" + Sym("PC", k) + "dt"] = ((CC[k] - mP[k]) - Rp[k]) + mP[k - 1];
        e["d" + Sym("N", k) + "dt"] = ((dN[k] - dN[k - 1]) - NU[k]) + qq[k];
        e["d" + Sym("BN", k) + "dt"] = ((NU[k] - mNB[k]) - NC[k]) + mNB[k - 1];
        e["d" + Sym("PN", k) + "dt"] = ((NC[k] - mNP[k]) - qq[k]) + mNP[k - 1];
    }
    return e;
}

// Evaluates on the global tables at CalcTime and writes ProcessVars.
void Compute() { ComputeProcesses(DriverVars, ParamVars, StateVars, CalcTime, ProcessVars, false); }

void ExpectProcessesMatch(const Inputs& in)
{
    const std::map<std::string, double> expected = Expected(in);
    // 15 families times 5 layers, plus N, plus 30 derivatives gives 106, one expectation for each
    // process.
    ASSERT_EQ(expected.size(), 106u);
    for (int p = 1; p <= ModelDef.numprocess; ++p) {
        const auto it = expected.find(ProcessVars[p].symbol);
        ASSERT_NE(it, expected.end()) << ProcessVars[p].symbol;
        // Exact equality rather than a tolerance, which relies on Expected using the model's order
        // of operations.
        EXPECT_EQ(ProcessVars[p].value, it->second) << p << " " << ProcessVars[p].symbol;
    }
}

using EquationsTest = testsupport::ModelTest;

TEST_F(EquationsTest, EveryProcessFollowsItsEquation)
{
    const Inputs in;
    Load(in);
    Compute();
    ExpectProcessesMatch(in);
    // Sanity of the chosen point: the values are not trivially zero.
    for (int p = 1; p <= ModelDef.numprocess; ++p) EXPECT_NE(ProcessVars[p].value, 0.0) << p;
}

TEST_F(EquationsTest, BalancePointsAndSigns)
{
    Inputs in;
    // r = 4 makes 1/r = 0.25 and PNtarget = 0.125 a ratio that layer 3 can hit exactly.
    in.r = 4.0;
    in.PNtarget = 0.125;
    in.DOC[2] = 0.0;  // no carbon, no uptake
    // PC1 * BC2^2 == PC2 * BC1^2: no net predator migration.
    in.BC[1] = 2.0;
    in.BC[2] = 4.0;
    in.PC[1] = 4.0;
    in.PC[2] = 16.0;
    // Equal neighbours: migration is the plain difference.
    in.BC[3] = 8.0;
    in.BC[4] = 8.0;
    in.PC[3] = 4.0;
    in.PC[4] = 1.0;
    in.PN[3] = 0.5;  // PN3/PC3 at target
    in.BN[3] = 2.0;  // BN3/BC3 == 1/r
    Load(in);
    Compute();
    ExpectProcessesMatch(in);

    // DOC2 = 0 gives CU2 = Cmax * 0 / (Kmc + 0) = 0, and NU2 = 0 / (2r) follows.
    EXPECT_EQ(Process("CU2").value, 0.0);
    EXPECT_EQ(Process("NU2").value, 0.0);
    // mP1 = (4 * 4 / 2 - 16 * 2 / 4) * mm = (8 - 8) * mm = 0.
    EXPECT_EQ(Process("mP1").value, 0.0);
    EXPECT_EQ(Process("mP3").value, (4.0 - 1.0) * in.mm);
    // PN3/PC3 = 0.5 / 4 = 0.125 and BN3/BC3 = 2 / 8 = 0.25 = 1/r, so both deposition terms vanish.
    EXPECT_EQ(Process("q3").value, 0.0);
    EXPECT_EQ(Process("qB3").value, 0.0);
    // Below their target ratios both deposition terms turn negative.
    EXPECT_LT(Process("q2").value, 0.0);
    EXPECT_LT(Process("qB5").value, 0.0);
    // Outward carbon diffusion and inward nitrogen diffusion along falling/rising profiles.
    EXPECT_GT(Process("dC1").value, 0.0);
    EXPECT_GT(Process("dN1").value, 0.0);
}

TEST_F(EquationsTest, HeldStatesHaveZeroDerivativeButStillFeedTheEquations)
{
    const Inputs in;
    Load(in);
    Compute();
    const processarray free = ProcessVars;

    // State and derivative process share an index, so each held state should zero exactly its own
    // process.
    const std::set<int> held = {1, 8, 16, 23, 30};
    for (int i : held) StateVars[i].holdconstant = true;
    Compute();
    // Other processes keep their values: a held state still feeds every equation that reads it.
    for (int p = 1; p <= ModelDef.numprocess; ++p) {
        if (held.count(p))
            EXPECT_EQ(ProcessVars[p].value, 0.0) << p;
        else
            EXPECT_EQ(ProcessVars[p].value, free[p].value) << p;
    }

    // With every state held, all 30 derivatives are zero and processes 31..106 are unchanged.
    for (int i = 1; i <= ModelDef.numstate; ++i) StateVars[i].holdconstant = true;
    Compute();
    for (int p = 1; p <= 30; ++p) EXPECT_EQ(ProcessVars[p].value, 0.0) << p;
    for (int p = 31; p <= ModelDef.numprocess; ++p) EXPECT_EQ(ProcessVars[p].value, free[p].value) << p;
}

TEST_F(EquationsTest, UnusedInputsChangeNothing)
{
    const Inputs in;
    Load(in);
    Compute();
    const processarray before = ProcessVars;

    // None of these is read by the equations: Kmn = -1e300 would otherwise flip signs or overflow,
    // and the different time and final flag must change nothing either.
    Param("Nmax").value = 0.0;
    Param("Kmn").value = -1e300;
    Driver("BNout").value = 0.0;
    ComputeProcesses(DriverVars, ParamVars, StateVars, 12345.0, ProcessVars, true);
    EXPECT_EQ(ProcessVars, before);
}

TEST_F(EquationsTest, WritesOnlyProcessValues)
{
    const Inputs in;
    Load(in);
    const statearray states = StateVars;
    const paramarray params = ParamVars;
    const drivearray drivers = DriverVars;
    Compute();

    // A scratch table with empty descriptive fields serves; nothing but the
    // values of 1..106 is touched.
    processarray scratch{};
    scratch[5].name = "keep";
    scratch[40].parameters = 7;
    scratch[107].value = 99.0;
    scratch[200].value = -1.0;
    ComputeProcesses(DriverVars, ParamVars, StateVars, 0.0, scratch, false);
    for (int p = 1; p <= 106; ++p) EXPECT_EQ(scratch[p].value, ProcessVars[p].value) << p;
    EXPECT_EQ(scratch[5].name, "keep");
    EXPECT_EQ(scratch[40].parameters, 7);
    EXPECT_EQ(scratch[107].value, 99.0);
    EXPECT_EQ(scratch[200].value, -1.0);
    EXPECT_TRUE(scratch[1].symbol.empty());

    // The input tables come out equal to their copies taken before Compute.
    EXPECT_EQ(StateVars, states);
    EXPECT_EQ(ParamVars, params);
    EXPECT_EQ(DriverVars, drivers);
    EXPECT_EQ(ProcessVars[36].symbol, "CU1");
}

// One value per exception type the equations can raise, so cases can be compared and listed.
enum class Fault { None, ZeroDivide, InvalidOp, Overflow, Other };

const char* FaultName(Fault f)
{
    switch (f) {
        case Fault::None: return "no error";
        case Fault::ZeroDivide: return "EZeroDivide";
        case Fault::InvalidOp: return "EInvalidOp";
        case Fault::Overflow: return "EOverflow";
        default: return "other error";
    }
}

// Lets googletest print a Fault by name in failure messages.
void PrintTo(Fault f, std::ostream* os) { *os << FaultName(f); }

// Runs f and maps the first exception to its Fault; None only when f returns normally, Other for
// any other exception.
Fault Outcome(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EZeroDivide&) {
        return Fault::ZeroDivide;
    } catch (const EInvalidOp&) {
        return Fault::InvalidOp;
    } catch (const EOverflow&) {
        return Fault::Overflow;
    } catch (...) {
        return Fault::Other;
    }
    return Fault::None;
}

TEST_F(EquationsTest, FirstFaultingOperationDecidesTheError)
{
    struct Case {
        const char* what;
        std::function<void(Inputs&)> setup;
        Fault want;
    };
    auto allDocZero = [](Inputs& in) {
        for (int k = 1; k <= 5; ++k) in.DOC[k] = 0.0;
    };
    const Case cases[] = {
        // Single faults.
        {"r = 0 with uptake", [](Inputs& in) { in.r = 0.0; }, Fault::ZeroDivide},
        {"r = 0 without uptake",
         [&](Inputs& in) {
             in.r = 0.0;
             allDocZero(in);
         },
         Fault::InvalidOp},
        {"r = 0, no uptake in layer 1 only",
         [](Inputs& in) {
             in.r = 0.0;
             in.DOC[1] = 0.0;
         },
         Fault::InvalidOp},
        {"r = 0, no uptake in layer 2 only",
         [](Inputs& in) {
             in.r = 0.0;
             in.DOC[2] = 0.0;
         },
         Fault::ZeroDivide},
        {"Kmc + DOC3 = 0", [](Inputs& in) { in.Kmc = -in.DOC[3]; }, Fault::ZeroDivide},
        {"RKmn + N1 = 0", [](Inputs& in) { in.RKmn = -in.N[1]; }, Fault::ZeroDivide},
        {"BC1 = 0", [](Inputs& in) { in.BC[1] = 0.0; }, Fault::ZeroDivide},
        {"BC1 = PC1 = 0",
         [](Inputs& in) {
             in.BC[1] = 0.0;
             in.PC[1] = 0.0;
         },
         Fault::InvalidOp},
        {"BC5 = 0", [](Inputs& in) { in.BC[5] = 0.0; }, Fault::ZeroDivide},
        {"BCout = 0", [](Inputs& in) { in.BCout = 0.0; }, Fault::ZeroDivide},
        {"BCout = PCout = 0",
         [](Inputs& in) {
             in.BCout = 0.0;
             in.PCout = 0.0;
         },
         Fault::InvalidOp},
        {"PC2 = 0", [](Inputs& in) { in.PC[2] = 0.0; }, Fault::ZeroDivide},
        {"PC2 = PN2 = 0",
         [](Inputs& in) {
             in.PC[2] = 0.0;
             in.PN[2] = 0.0;
         },
         Fault::InvalidOp},
        {"huge a", [](Inputs& in) { in.a = 1e308; }, Fault::Overflow},
        {"huge Ee", [](Inputs& in) { in.Ee = 1e307; }, Fault::Overflow},
        // Overflows whose result vanishes in a later division (x / inf = 0).
        {"Kmc + DOC overflows",
         [](Inputs& in) {
             for (int k = 1; k <= 5; ++k) in.DOC[k] = 1e308;
             in.DOCout = 1e308;
             in.Kmc = 1e308;
             in.Cmax = 1e-300;
         },
         Fault::Overflow},
        {"2 r overflows", [](Inputs& in) { in.r = 1e308; }, Fault::Overflow},
        {"RKmn + N1 overflows",
         [](Inputs& in) {
             in.RKmn = 1e308;
             in.N[1] = 1e308;
         },
         Fault::Overflow},
        // Every process finite; only the derivative of DOC1 overflows.
        {"derivative overflows",
         [](Inputs& in) {
             // dC1 = (60 - 80) * 1e306 = -2e307 is finite, but dDOC1dt = 1.7e308 + 2e307 = 1.9e308
             // exceeds the largest double.
             in.a = 1e306;
             in.DOC[1] = 60.0;
             in.DOC[2] = 80.0;
             in.L = 1.7e308;
         },
         Fault::Overflow},

        // Two faults: the one met first in evaluation order wins.
        {"0/0 in NU before n/0 in mP",
         [&](Inputs& in) {
             in.r = 0.0;
             allDocZero(in);
             in.BC[1] = 0.0;
         },
         Fault::InvalidOp},
        {"overflow in dC before n/0 in NU",
         [](Inputs& in) {
             in.a = 1e308;
             in.r = 0.0;
         },
         Fault::Overflow},
        {"n/0 in NU before overflow in mBC",
         [](Inputs& in) {
             in.r = 0.0;
             in.m = 1e308;
         },
         Fault::ZeroDivide},
        {"overflow in Rp before n/0 in mP",
         [](Inputs& in) {
             in.rm = 1e308;
             in.BC[1] = 0.0;
         },
         Fault::Overflow},
        {"0/0 in mP1 before n/0 in mP2",
         [](Inputs& in) {
             in.BC[1] = 0.0;
             in.PC[1] = 0.0;
             // With BC3 = 0, mP2 would divide by zero, but mP1's 0/0 comes first.
             in.BC[3] = 0.0;
         },
         Fault::InvalidOp},
        {"n/0 in q before overflow in a derivative",
         [](Inputs& in) {
             in.a = 1e306;
             in.DOC[1] = 60.0;
             in.DOC[2] = 80.0;
             in.L = 1.7e308;
             // PC1 = 0 makes q1 divide by zero before the DOC1 derivative overflows.
             in.PC[1] = 0.0;
         },
         Fault::ZeroDivide},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A clean baseline run first, so the check after the failing run shows it left ProcessVars
        // exactly as the baseline did.
        Load(Inputs{});
        Compute();
        const processarray before = ProcessVars;

        Inputs in;
        c.setup(in);
        Load(in);
        const Fault got = Outcome(Compute);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(ProcessVars, before);

        // Derivs reaches the same fault through the state vector.
        StateVector40 y{}, dydt{};
        for (int i = 1; i <= ModelDef.numstate; ++i) y[i] = StateVars[i].value;
        // Derivs reads the state vector, not the table, so the same values must reach the same
        // first fault.
        const Fault viaDerivs = Outcome([&] { Derivs(DriverVars, ParamVars, y, 0.0, dydt); });
        EXPECT_EQ(viaDerivs, c.want) << "from Derivs";
    }
}

TEST_F(EquationsTest, HugeButFiniteValuesAreNoOverflow)
{
    // Every operation stays finite, though some values are close to the
    // largest double: DOC1 and DOC2, and the five losses (each about 1e308).
    Inputs in;
    // DOC1 = DOC2 gives dC1 = 0 * a; CU1 stays finite, and each loss is 1 * 1e306 * 100 = 1e308,
    // just under the limit.
    in.DOC[1] = 1e308;
    in.DOC[2] = 1e308;
    in.Ee = 1e306;
    in.Ea = 0.0;
    for (int k = 1; k <= 5; ++k) {
        in.BC[k] = 100.0;
        // Small PC keeps CC at 1e306 * 100 * 1e-10 = 1e298.
        in.PC[k] = 1e-10;
    }
    Load(Inputs{});
    Compute();
    const processarray before = ProcessVars;

    Load(in);
    const Fault clean = Outcome(Compute);
    EXPECT_EQ(clean, Fault::None);
    if (clean == Fault::None) ExpectProcessesMatch(in);

    // With BC1 = 0 the one fault is the division in mP1.
    in.BC[1] = 0.0;
    Load(in);
    // Restored so the check below shows the faulting run wrote nothing to ProcessVars.
    ProcessVars = before;
    const Fault got = Outcome(Compute);
    EXPECT_EQ(got, Fault::ZeroDivide);
    EXPECT_EQ(ProcessVars, before);
}

// ---------------------------------------------------------------------------
// Derivs

TEST_F(EquationsTest, DerivsAtTheCurrentStatesGivesTheComputedDerivatives)
{
    Load(Inputs{});
    StateVars[4].holdconstant = true;
    Compute();
    const statearray states = StateVars;
    const processarray processes = ProcessVars;

    StateVector40 y{}, dydt{};
    // Slots 31..40 preset to 99 show that Derivs writes only 1..numstate; the time 7 has no effect
    // on the values.
    for (int i = 1; i <= 40; ++i) dydt[i] = 99.0;
    for (int i = 1; i <= ModelDef.numstate; ++i) y[i] = StateVars[i].value;
    Derivs(DriverVars, ParamVars, y, 7.0, dydt);

    for (int i = 1; i <= ModelDef.numstate; ++i) EXPECT_EQ(dydt[i], ProcessVars[i].value) << i;
    // State 4 is held, so its derivative is zero.
    EXPECT_EQ(dydt[4], 0.0);
    for (int i = ModelDef.numstate + 1; i <= 40; ++i) EXPECT_EQ(dydt[i], 99.0) << i;
    EXPECT_EQ(StateVars, states);
    EXPECT_EQ(ProcessVars, processes);
}

TEST_F(EquationsTest, DerivsEvaluatesAtYWithTheGlobalHoldFlags)
{
    Load(Inputs{});
    Inputs other;
    other.DOC[1] = 70.0;
    other.BC[3] = 11.0;
    other.PN[5] = 0.3;
    other.N[1] = 9.0;

    // The same point computed through the tables, for comparison.
    const statearray saved = StateVars;
    Load(other);
    const statearray otherStates = StateVars;
    // The table goes back to the first point, so any match below can only come from y.
    StateVars = saved;

    StateVars[2].holdconstant = true;
    StateVars[29].holdconstant = true;
    // The expectation uses the other point's values with the table's two hold flags, since Derivs
    // takes values from y and flags from the globals.
    statearray expectedStates = otherStates;
    expectedStates[2].holdconstant = true;
    expectedStates[29].holdconstant = true;
    processarray expected{};
    ComputeProcesses(DriverVars, ParamVars, expectedStates, 0.0, expected, false);

    StateVector40 y{}, dydt{};
    for (int i = 1; i <= ModelDef.numstate; ++i) y[i] = otherStates[i].value;
    const statearray before = StateVars;
    Derivs(DriverVars, ParamVars, y, 0.0, dydt);

    for (int i = 1; i <= ModelDef.numstate; ++i) EXPECT_EQ(dydt[i], expected[i].value) << i;
    EXPECT_EQ(dydt[2], 0.0);
    EXPECT_EQ(dydt[29], 0.0);
    EXPECT_NE(dydt[1], 0.0);
    EXPECT_EQ(StateVars, before);
}

// The model runs the equations with the layers as vector lanes; each lane
// must do exactly the per-layer code's operations. Random inputs mixed with
// values where a transcription slip shows: signed zeros (the first layer's
// missing inflow), zeros in divisors, huge and tiny values that overflow or
// underflow, and held states.
TEST(EquationLanesTest, AgreeBitForBitWithThePerLayerEquations)
{
    std::mt19937_64 rng(31337);
    // Signed zeros, overflowing ±1e308, and the subnormal ±1e-310 alongside ordinary values.
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, 1e308, -1e308, 1e200, 1e-200, 1e-310, -1e-310};
    auto value = [&]() {
        // Three in ten draws are specials, one in ten has an exponent in -300..299, the rest in
        // -40..39; the mantissa is uniform in [-1, 1) from 53 random bits.
        const unsigned kind = unsigned(rng() % 10);
        if (kind < 3) return specials[rng() % std::size(specials)];
        const double mantissa = std::ldexp(double(rng() >> 11), -53) * 2.0 - 1.0;
        const int exponent = kind == 3 ? int(rng() % 600) - 300 : int(rng() % 80) - 40;
        return mantissa * std::pow(10.0, exponent);
    };
    for (int round = 0; round < 100000; ++round) {
        TDerivInputs in{};
        double states[30];
        for (double& d : in.drivers) d = value();
        for (double& p : in.params) p = value();
        for (double& x : states) x = value();
        // Every fourth round holds each state with probability 1/5, and anyHeld records whether
        // any was held.
        if (round % 4 == 0) {
            for (int i = 0; i < 30; ++i) {
                in.hold[i] = rng() % 5 == 0;
                in.anyHeld = in.anyHeld || in.hold[i];
            }
        }
        double scalar[EvaluationScratch];
        EvaluatePlainScalar(in, states, scalar);
        // A NaN's payload is of no account: it always leads to the checked path.
        auto expectSame = [&](double want, double got, const char* form, int slot) {
            // Only the bit pattern of non-NaN results is compared.
            if (std::isnan(want) && std::isnan(got)) return;
            ASSERT_EQ(std::memcmp(&want, &got, sizeof(double)), 0)
                << form << " slot " << slot << " in round " << round << ": " << want << " vs " << got;
        };
        // Both encodings of the lanes (AVX only where the processor has it).
        for (const bool avx : {false, true}) {
            double lanes[EvaluationScratch];
            // A false return means this encoding cannot run here, so it is skipped.
            if (!EvaluatePlainLanes(in, states, lanes, avx)) continue;
            for (int i = 0; i < EvaluationScratch; ++i) expectSame(scalar[i], lanes[i], avx ? "AVX" : "SSE2", i);
        }
        // The paired evaluation is checked only when no state is held.
        if (in.anyHeld) continue;

        // Two state vectors evaluated together: the derivatives of each as
        // alone, and "no fault" only when neither has a non-finite value
        // anywhere in its table.
        StateVector40 ya{}, yb{};
        std::copy(states, states + 30, ya.items);
        // Every third round the second vector is the first halved, otherwise fresh random values.
        for (int i = 0; i < 30; ++i) yb.items[i] = round % 3 == 0 ? states[i] * 0.5 : value();
        double scalarB[EvaluationScratch];
        EvaluatePlainScalar(in, yb.items, scalarB);
        // A non-finite value anywhere in either scalar table counts as a fault for the pair.
        const bool anyFault =
            std::any_of(scalar, scalar + EvaluationScratch, [](double v) { return !std::isfinite(v); }) ||
            std::any_of(scalarB, scalarB + EvaluationScratch, [](double v) { return !std::isfinite(v); });
        for (const bool avx : {false, true}) {
            StateVector40 da{}, db{};
            const std::optional<bool> finite = DerivsTwoEncoded(in, ya, yb, da, db, avx);
            // An empty result means the encoding is unavailable; otherwise it reports whether both
            // evaluations stayed finite.
            if (!finite) continue;
            if (anyFault) {
                // A fault in either vector must be reported, even though each vector's values are
                // still compared below.
                ASSERT_FALSE(*finite) << "round " << round;
            }
            // The first 30 scratch slots are taken as the derivatives and must match each vector
            // evaluated alone.
            for (int i = 0; i < 30; ++i) {
                expectSame(scalar[i], da.items[i], avx ? "AVX pair, first" : "SSE2 pair, first", i);
                expectSame(scalarB[i], db.items[i], avx ? "AVX pair, second" : "SSE2 pair, second", i);
            }
        }
    }
}

}  // namespace
