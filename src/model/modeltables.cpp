// The model's definition: names, symbols, units and counts of its states,
// processes, parameters and drivers, and where in the parameter table the
// equations find theirs. A process added here needs its equation in
// equations.cpp and in lanes.cpp too (see equations_impl.h).
#include "model/equations.h"
#include "model/equations_impl.h"

using namespace model_detail;

namespace {

// One row of kStates. The state's units are not stored here: ModelDefinition sets them to ug for
// every state.
struct NameRow {
    const char* symbol;
    const char* name;
};

// Row i-1 becomes StateVars[i], so the order of the rows fixes each state's index and the
// derivative process row built for it.
const NameRow kStates[NumState] = {
    {"DOC1", "Dissolved Org Carbon @0"}, {"BC1", "Bacterial carbon @0"},    {"PC1", "Carbon in predator @0"},
    {"DOC2", "Dissolved Org Carbon @4"}, {"BC2", "Bacterial carbon @4"},    {"PC2", "Carbon in predator @4"},
    {"DOC3", "Dissolved Org Carbon @8"}, {"BC3", "Bacterial carbon @8"},    {"PC3", "Carbon in predator @8"},
    {"DOC4", "Dissolved Org Carbon @1"}, {"BC4", "Bacterial carbon @12"},   {"PC4", "Carbon in predator @12"},
    {"DOC5", "Dissolved Org Carbon @1"}, {"BC5", "Bacterial carbon @16"},   {"PC5", "Carbon in predator @16"},
    {"N1", "Dissolved nitrogen @0"},     {"BN1", "Bacterial Nitrogen @0"},  {"PN1", "Nitrogen in predator @0"},
    {"N2", "Dissolved nitrogen @4"},     {"BN2", "Bacterial nitrogen @4"},  {"PN2", "Nitrogen in predator @4"},
    {"N3", "Dissolved nitrogen @8"},     {"BN3", "Bacterial nitrogen @8"},  {"PN3", "Nitrogen in predator @8"},
    {"N4", "Dissolved nitrogen @12"},    {"BN4", "Bacterial nitrogen @12"}, {"PN4", "Nitrogen in predator @1"},
    {"N5", "Dissolved nitrogen @16"},    {"BN5", "Bacterial nitrogen @16"}, {"PN5", "Nitrogen in predator @1"},
};

// One named process. `parameters` is how many rows of kParams it owns, and ptype is copied
// unchanged into the process record.
struct ProcessRow {
    const char* symbol;
    const char* name;
    int parameters;
    uint8_t ptype;
};

// Row k becomes ProcessVars[NumState + 1 + k]. The counts, taken in order, must match kParams row
// for row: 1 for dC1, 2 for CU1, and so on, 18 in all. Moving a row or changing a count shifts
// every later parameter position, and the owner numbers in LocateParameters with it.
const ProcessRow kProcesses[NumNamed] = {
    {"dC1", "Diffusion of C in soil", 1, 0},   {"dC2", "Diffusion of carbon to ", 0, 0},
    {"dC3", "Diffusion of carbon to ", 0, 0},  {"dC4", "Diffusion of carbon to ", 0, 0},
    {"dC5", "Diffusion of carbon out", 0, 0},  {"CU1", "Carbon uptake @0", 2, 0},
    {"CU2", "Carbon uptake @4", 0, 0},         {"CU3", "Carbon uptake @8", 0, 0},
    {"CU4", "Carbon uptake @12", 0, 0},        {"CU5", "Carbon uptake @16", 0, 0},
    {"mBC1", "Bacteria C migration to", 1, 1}, {"mBC2", "Bacteria C migration to", 0, 1},
    {"mBC3", "Bacteria C migration to", 0, 1}, {"mBC4", "Bacteria C migration to", 0, 1},
    {"mBC5", "Bacterial C migration o", 0, 1}, {"Rb1", "Bacterial Respiration @", 1, 0},
    {"Rb2", "Bacterial Respiration @", 0, 0},  {"Rb3", "Bacterial Respiration @", 0, 0},
    {"Rb4", "Bacterial Respiration @", 0, 0},  {"Rb5", "Bacterial Respiration @", 0, 0},
    {"CC1", "Carbon assimilation @0", 1, 0},   {"loss1", "C lost by predator @0", 1, 0},
    {"loss2", "C lost by predator @4", 0, 0},  {"loss3", "C lost by predator @8", 0, 0},
    {"loss4", "C lost by predator @12", 0, 0}, {"loss5", "C lost by predator @16", 0, 0},
    {"CC2", "Carbon assimilation @4", 0, 0},   {"CC3", "Carbon assimilation @8", 0, 0},
    {"CC4", "Carbon assimilation @12", 0, 0},  {"CC5", "Carbon assimilation @16", 0, 0},
    {"Rp1", "Predator respiration @0", 1, 0},  {"Rp2", "Predator respiration @4", 0, 0},
    {"Rp3", "Predator respiration @8", 0, 0},  {"Rp4", "Predator respiration @1", 0, 0},
    {"Rp5", "Predator respiration @1", 0, 0},  {"mP1", "Predator C migration to", 1, 1},
    {"mP2", "Predator C migration to", 0, 1},  {"mP3", "Predator C migration to", 0, 1},
    {"mP4", "Predator C migration to", 0, 1},  {"mP5", "Predator C migration ou", 0, 1},
    {"dN1", "Nitrogen diffusion @4", 1, 2},    {"dN2", "Nitrogen diffusion @8", 0, 2},
    {"dN3", "Nitrogen diffusion @12", 0, 2},   {"dN4", "Nitrogen diffusion @16", 0, 2},
    {"dN5", "Nitrogen diffusion in", 0, 2},    {"N", "Nitrogen uptake to root", 2, 2},
    {"NU1", "N uptake by bacteria @0", 3, 2},  {"NU2", "N uptake by bacteria @4", 0, 2},
    {"NU3", "N uptake by bacteria @8", 0, 2},  {"NU4", "N uptake by bacteria @1", 0, 2},
    {"NU5", "N uptake by bacteria @1", 0, 2},  {"q1", "Predator N deposition @", 2, 2},
    {"q2", "Predator N deposition @", 0, 2},   {"q3", "Predator N deposition @", 0, 2},
    {"q4", "Predator N deposition @", 0, 2},   {"q5", "Predator N deposition @", 0, 2},
    {"NC1", "Nitrogen assimilation @", 0, 2},  {"NC2", "Nitrogen assimilation @", 0, 2},
    {"NC3", "Nitrogen assimilation @", 0, 2},  {"NC4", "Nitrogen assimilation @", 0, 2},
    {"NC5", "Nitrogen assimilation @", 0, 2},  {"mNB1", "Bacteria N migration 4", 0, 2},
    {"mNB2", "Bacteria N migration 8", 0, 2},  {"mNB3", "Bacteria N migration 12", 0, 2},
    {"mNB4", "Bacteria N migration 16", 0, 2}, {"mNB5", "Bacteria N migration ou", 0, 2},
    {"mNP1", "Predator N migration 4", 0, 1},  {"mNP2", "Predator N migration 8", 0, 1},
    {"mNP3", "Predator N migration 12", 0, 1}, {"mNP4", "Predator N migration 16", 0, 1},
    {"mNP5", "Predator N migration ou", 0, 1}, {"qB1", "Bacteria N loss @ 0", 1, 3},
    {"qB2", "Bacteria N loss @ 4", 0, 3},      {"qB3", "Bacteria N loss @ 8", 0, 3},
    {"qB4", "Bacteria N loss @ 12", 0, 3},     {"qB5", "Bacteria N loss @ 16", 0, 3},
};

// One parameter's descriptive text. ModelDefinition copies only name, units and symbol into
// ParamVars, so no value is set here.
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

// Row i-1 becomes DriverVars[i]. Only name, units and symbol are copied, so the 0.0 in each row is
// never read.
const Tparamvariable kDrivers[NumDrive] = {
    {"C leaked to soil", 0.0, "ug s-1", "L"},          {"C concentration outside", 0.0, "ug", "DOCout"},
    {"N concentration in soil", 0.0, "ug s-1", "Nin"}, {"Bacterial C outside", 0.0, "ug", "BCout"},
    {"Bacterial N outside", 0.0, "ug", "BNout"},       {"Predator C outside", 0.0, "ug", "PCout"},
};

}  // namespace

namespace model_detail {
// Until then every slot points at the first entry, so nothing reads outside
// the table.
int g_parPos[NumUsed] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
}  // namespace model_detail

namespace {

// Fills g_parPos with the ParamVars row of each named parameter slot. It calls ParIndex, which
// sums process parameter counts, so it must run after ModelDefinition has set every count.
void LocateParameters()
{
    struct Use {
        ParSlot slot;
        // The ProcessVars index of the process that owns the parameter.
        int owner;
        // The parameter's 1-based place among that owner's parameters.
        int j;
    };
    // Owner numbers count the state rows first. With the 30 states listed in kStates, 31 is dC1
    // and 36 is CU1, so pKmc is CU1's second parameter. A change to the number of states or to the
    // process order needs these numbers redone.
    const Use uses[NumUsed] = {
        {pa, 31, 1},  {pCmax, 36, 1}, {pKmc, 36, 2},      {pm, 41, 1},     {pq, 46, 1},     {pEe, 51, 1},
        {pEa, 52, 1}, {prm, 61, 1},   {pmm, 66, 1},       {pb, 71, 1},     {pRNmax, 76, 1}, {pRKmn, 76, 2},
        {pr, 77, 3},  {pdep, 82, 1},  {pPNtarget, 82, 2}, {pdepB, 102, 1},
    };
    // For pr, ParIndex(77) sums the counts of processes 31..76: dC1 1, CU1 2, seven more with 1
    // each, and N 2, which gives 12. So g_parPos[pr] = 15, the row of r in kParams.
    for (const Use& u : uses) g_parPos[u.slot] = ParIndex(u.owner) + u.j;
}

}  // namespace

// Fills the model header and the state, process, parameter and driver tables from the rows above.
// numstate is set first because the process loop and ParIndex both number from it.
void ModelDefinition()
{
    ModelDef.modelname = "Deza Dizoz";
    ModelDef.versionnumber = "1.0.2";
    ModelDef.timeunit = "second";

    ModelDef.numstate = NumState;
    // Only name, units and symbol are written. Each state's value, holdconstant and reset are left
    // as they were.
    for (int i = 1; i <= NumState; ++i) {
        StateVars[i].name = kStates[i - 1].name;
        StateVars[i].units = "ug";
        StateVars[i].symbol = kStates[i - 1].symbol;
    }

    // Process rows 1..numstate become the state derivatives, filled further down. The named
    // processes take rows numstate+1 onward.
    ModelDef.numprocess = ModelDef.numstate + NumNamed;
    // Position in kParams, advanced once per owned parameter, so rows are handed out strictly in
    // process order.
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
            // ParIndex(p) sums the counts of processes numstate+1..p-1, all already filled by
            // earlier passes of this loop, so parameter j of process p lands at ParIndex(p)+j. For
            // CU1 (p 36) it is 1, so Cmax goes to row 2 and Kmc to row 3.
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

    // Runs after the named processes, but that order does not matter to ParIndex, which never
    // reads rows 1..numstate.
    for (int i = 1; i <= ModelDef.numstate; ++i) {
        Tprocessvariable& d = ProcessVars[i];
        // For state DOC1 the symbol becomes "dDOC1dt".
        d.name = "d" + StateVars[i].name + "dt";
        d.units = StateVars[i].units + "t-1";
        d.symbol = "d" + StateVars[i].symbol + "dt";
        d.parameters = 0;
        d.ptype = 0;
        d.pflag = false;
    }

    int total = 0;
    // Derivative rows add 0, so numparam equals the sum of the named processes' counts.
    for (int p = 1; p <= ModelDef.numprocess; ++p) total += ProcessVars[p].parameters;
    ModelDef.numparam = total;

    LocateParameters();
}

// Returns the number of parameter rows that come before process p's first one. For p at or below
// numstate+1 the loop does not run and the result is 0. It reads ModelDef.numstate and
// ProcessVars, so its answer holds only once those counts are set.
int ParIndex(int p)
{
    int sum = 0;
    for (int i = ModelDef.numstate + 1; i <= p - 1; ++i) sum += ProcessVars[i].parameters;
    return sum;
}
