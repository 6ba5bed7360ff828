// Output series by symbol: which table a kept state, driver or process
// lives in, and its value there at an output line.
#pragma once

#include <string>
#include <vector>

struct KeptSeries {
    enum Kind { State, Driver, Process } kind;
    int index;  // in its model table
    std::string symbol, name, units;
};

// Resolves symbols (states first, then drivers, then processes). Raises
// Exception "--keep: unknown symbol 'X'". Empty: every state variable.
std::vector<KeptSeries> ResolveKeep(const std::vector<std::string>& symbols);
double SeriesValue(const KeptSeries& s);
