// ReadParamFile on any bytes: it reads the whole file or changes nothing.
// Accepted: every value is finite and names, units, symbols and flags are
// as they were. Refused: the incompatibility message once, or the bad-token
// error, and the tables exactly as before. The unsaved-changes flag is
// cleared either way.
#include <cmath>

#include "files/fileio.h"
#include "fuzzsupport.h"

using fuzzsupport::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::FreshModel();
    const int ns = ModelDef.numstate, np = ModelDef.numparam;
    for (int i = 1; i <= ns; ++i) {
        StateVars[i].value = i + 0.25;
        StateVars[i].holdconstant = i % 2 == 0;
        StateVars[i].reset = i % 3 == 0;
    }
    for (int j = 1; j <= np; ++j) ParamVars[j].value = -j - 0.5;
    const statearray states = StateVars;
    const paramarray params = ParamVars;
    ParamsChanged = true;

    static fuzzsupport::MemFile file;
    file.Set(data, size);
    bool accepted = false;
    try {
        accepted = ReadParamFile(file.Path(), np, ParamVars, ns, StateVars);
        const size_t messages = accepted ? 0 : 1;
        if (fuzzsupport::CoreMessagesShown().size() != messages) Fail("wrong number of messages");
        if (!accepted && fuzzsupport::CoreMessagesShown()[0] != msg::ParamFileIncompatible) Fail("wrong message");
    } catch (const EInOutError& e) {
        fuzzsupport::ExpectInvalidNumeric(e);
    }
    if (ParamsChanged) Fail("unsaved-changes flag not cleared");
    if (!accepted) {
        if (!(StateVars == states) || !(ParamVars == params)) Fail("a refused file changed the tables");
        return 0;
    }
    for (int i = 1; i <= ns; ++i) {
        Tstatevariable s = StateVars[i];
        if (!std::isfinite(s.value)) Fail("non-finite state value");
        s.value = states[i].value;
        if (!(s == states[i])) Fail("reading changed more than a state's value");
    }
    for (int j = 1; j <= np; ++j) {
        Tparamvariable p = ParamVars[j];
        if (!std::isfinite(p.value)) Fail("non-finite parameter value");
        p.value = params[j].value;
        if (!(p == params[j])) Fail("reading changed more than a parameter's value");
    }
    for (int i = ns + 1; i <= statearray::Size; ++i)
        if (!(StateVars[i] == states[i])) Fail("reading wrote beyond the states");
    for (int j = np + 1; j <= paramarray::Size; ++j)
        if (!(ParamVars[j] == params[j])) Fail("reading wrote beyond the parameters");
    return 0;
}
