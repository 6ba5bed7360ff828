/*
 * Turns --keep symbols into table positions and reads their current values. ResolveKeep searches
 * states, then drivers, then processes, and refuses unknown or repeated symbols. SeriesValue reads
 * the live table at the stored index, so it yields the value of the moment it is called, such as
 * at an output line.
 */
#include "run/series.h"

#include "model/stypes.h"

std::vector<KeptSeries> ResolveKeep(const std::vector<std::string>& symbols)
{
    std::vector<KeptSeries> kept;
    // No symbols given: every state variable is kept, in table order.
    if (symbols.empty()) {
        for (int i = 1; i <= ModelDef.numstate; ++i)
            kept.push_back({KeptSeries::State, i, StateVars[i].symbol, StateVars[i].name, StateVars[i].units});
        return kept;
    }
    for (const std::string& sym : symbols) {
        bool found = false;
        // The loop conditions stop at the first hit, so a symbol found in several tables is kept
        // as the earliest kind.
        for (int i = 1; i <= ModelDef.numstate && !found; ++i)
            if (StateVars[i].symbol == sym) {
                kept.push_back({KeptSeries::State, i, sym, StateVars[i].name, StateVars[i].units});
                found = true;
            }
        for (int i = 1; i <= ModelDef.numdrive && !found; ++i)
            if (DriverVars[i].symbol == sym) {
                kept.push_back({KeptSeries::Driver, i, sym, DriverVars[i].name, DriverVars[i].units});
                found = true;
            }
        for (int p = 1; p <= ModelDef.numprocess && !found; ++p)
            if (ProcessVars[p].symbol == sym) {
                kept.push_back({KeptSeries::Process, p, sym, ProcessVars[p].name, ProcessVars[p].units});
                found = true;
            }
        if (!found) throw Exception("--keep: unknown symbol '" + sym + "'");
        // Only entries before the one just added are compared. For "a b a", the third symbol
        // raises the error.
        for (size_t k = 0; k + 1 < kept.size(); ++k)
            if (kept[k].symbol == sym) throw Exception("--keep: symbol '" + sym + "' named twice");
    }
    return kept;
}

double SeriesValue(const KeptSeries& s)
{
    switch (s.kind) {
        case KeptSeries::State: return StateVars[s.index].value;
        case KeptSeries::Driver: return DriverVars[s.index].value;
        case KeptSeries::Process: return ProcessVars[s.index].value;
    }
    // Reached only by a kind outside the enum.
    return 0.0;
}
