// The driver reader and the look-up on any bytes. The first bytes of the
// input choose the stop time and the look-up times, the rest is the file.
// Each look-up ends (libFuzzer's timeout catches a hang) and either gives
// finite drivers taken from the file (a data line's values, or on a ramp
// values between two lines') or raises the bad-token error, or the overflow
// of a ramp between huge values.
#include <algorithm>
#include <cmath>
#include <vector>

#include "files/fileio.h"
#include "fuzzsupport.h"

using fuzzsupport::Fail;

namespace {

constexpr double Times[] = {0, 0.5, 1, 2, 5, 10, 20, 30, 100, 1e4, 6e4, 1e9, -1, 1e300};

double Pick(uint8_t b) { return Times[b % (sizeof Times / sizeof Times[0])]; }

struct Columns {
    std::vector<drivearray> lines;  // every data line read, in order
    double lo[MaxDrivers + 1], hi[MaxDrivers + 1];
};

bool SameValues(const drivearray& a, const drivearray& b, int n)
{
    for (int i = 1; i <= n; ++i)
        if (!(a[i].value == b[i].value)) return false;
    return true;
}

// Drivers that are no line of the file are allowed only on a ramp.
void CheckDrivers(const Columns& file, int n, bool mayRamp)
{
    for (int i = 1; i <= n; ++i)
        if (!std::isfinite(DriverVars[i].value)) Fail("non-finite driver value");
    for (const drivearray& line : file.lines)
        if (SameValues(DriverVars, line, n)) return;
    if (!mayRamp) Fail("drivers that are no line of the file");
    for (int i = 1; i <= n; ++i) {
        const double slack = 1e-12 * std::max(std::fabs(file.lo[i]), std::fabs(file.hi[i]));
        if (DriverVars[i].value < file.lo[i] - slack || DriverVars[i].value > file.hi[i] + slack)
            Fail("ramp value outside the file's values");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    fuzzsupport::FreshModel();
    const int n = ModelDef.numdrive;
    StopTime = Pick(data[0]);
    double times[3] = {Pick(data[1]), Pick(data[2]), Pick(data[3])};
    std::sort(times, times + 3);
    static fuzzsupport::MemFile file;
    file.Set(data + 4, size - 4);

    // First the lines as the reader gives them, up to a bad token. Before
    // any line is read the look-up holds the start-up drivers.
    Columns columns;
    columns.lines.push_back(NextDrivers);
    OpenDriverFile(file.Path(), n, DriverVars, false);
    drivearray line = DriverVars;
    double t = 0;
    try {
        while (ReadDriverLine(t, n, line)) {
            if (!std::isfinite(t)) Fail("non-finite driver time");
            columns.lines.push_back(line);
        }
    } catch (const EInOutError& e) {
        fuzzsupport::ExpectInvalidNumeric(e);
    }
    for (int i = 1; i <= n; ++i) {
        columns.lo[i] = columns.hi[i] = columns.lines[0][i].value;
        for (const drivearray& l : columns.lines) {
            columns.lo[i] = std::min(columns.lo[i], l[i].value);
            columns.hi[i] = std::max(columns.hi[i], l[i].value);
        }
    }

    // Then the look-up at increasing times, and once more from the top.
    PrevDriverTime = NextDriverTime = 0;
    try {
        for (int k = 0; k <= 3; ++k) {
            if (k == 3) PrevDriverTime = NextDriverTime = 0;
            const double at = k == 3 ? times[0] : times[k];
            GetCurrentDrivers(DriverVars, at);
            CheckDrivers(columns, n, NextDriverTime < 0);
        }
    } catch (const EInOutError& e) {
        fuzzsupport::ExpectInvalidNumeric(e);
    } catch (const EOverflow&) {
        // A ramp between values near the largest double.
    }
    CloseDriverFile();
    return 0;
}
