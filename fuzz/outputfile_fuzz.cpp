// The output reader on any bytes: records come out with finite values, every
// call moves on, and the first bad token ends the reading with the bad-token
// error.
#include <cmath>

#include "files/fileio.h"
#include "fuzzsupport.h"

using fuzzsupport::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::FreshModel();
    const int ns = ModelDef.numstate, npr = ModelDef.numprocess, nd = ModelDef.numdrive;
    static fuzzsupport::MemFile file;
    file.Set(data, size);
    OpenOutputFile(file.Path(), ns, StateVars, npr, ProcessVars, false);
    drivearray d;
    statearray s;
    processarray p;
    double t = 0;
    // Each record takes at least one byte, and the reader sees one more
    // record than that at most before the end.
    size_t records = 0;
    try {
        while (ReadOutputLine(t, nd, d, ns, s, npr, p)) {
            if (++records > size + 1) Fail("the reader does not move on");
            bool finite = std::isfinite(t);
            for (int i = 1; i <= nd; ++i) finite = finite && std::isfinite(d[i].value);
            for (int i = 1; i <= ns; ++i) finite = finite && std::isfinite(s[i].value);
            for (int k = ns + 1; k <= npr; ++k) finite = finite && std::isfinite(p[k].value);
            if (!finite) Fail("non-finite value read");
        }
    } catch (const EInOutError& e) {
        fuzzsupport::ExpectInvalidNumeric(e);
    }
    CloseOutputFile();
    return 0;
}
