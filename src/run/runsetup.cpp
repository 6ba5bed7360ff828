/*
 * Prepares the global model tables and run settings for one batch run. PrepareRun restores a
 * snapshot of a fresh start-up through ResetRunTables, checks the setup, and then takes parameter
 * values from a shared TRunValues or from the file. It applies the set, hold and reset symbols,
 * sets the times and the repaired output step, and fills RunControl. TRunInputCache reads each
 * parameter and driver path once and keeps a null pointer when the read fails, so the run that
 * follows reads the file itself and reports the error.
 */
#include "run/runsetup.h"

#include "files/fileio.h"
#include "files/textio.h"

// Linear scan over the 1-based table; the first match wins. 0 is free to mean "none" because no
// entry has index 0.
int FindStateSymbol(const std::string& symbol)
{
    for (int i = 1; i <= ModelDef.numstate; ++i)
        if (StateVars[i].symbol == symbol) return i;
    return 0;
}

int FindParamSymbol(const std::string& symbol)
{
    for (int j = 1; j <= ModelDef.numparam; ++j)
        if (ParamVars[j].symbol == symbol) return j;
    return 0;
}

TOutputStepRepair OutputStepFor(double start, double stop, double step, std::optional<double> outputStep)
{
    // RepairOutputStep reads the StartTime, StopTime and TimeStep globals, so they are set to the
    // asked-for times and then restored before returning.
    const double oldStart = StartTime, oldStop = StopTime, oldStep = TimeStep;
    StartTime = start;
    StopTime = stop;
    TimeStep = step;
    TOutputStepRepair repair = RepairOutputStep(outputStep ? *outputStep : step);
    StartTime = oldStart;
    StopTime = oldStop;
    TimeStep = oldStep;
    return repair;
}

void CheckRunSetup(const TRunSetup& s)
{
    // A --set symbol may name a state or a parameter. Hold and reset take states only.
    for (const auto& entry : s.sets)
        if (!FindStateSymbol(entry.first) && !FindParamSymbol(entry.first))
            throw EUnknownSymbol("--set: unknown symbol '" + textio::ForMessage(entry.first) + "'");
    for (const std::string& symbol : s.hold)
        if (!FindStateSymbol(symbol))
            throw EUnknownSymbol("--hold: unknown state variable '" + textio::ForMessage(symbol) + "'");
    for (const std::string& symbol : s.reset)
        if (!FindStateSymbol(symbol))
            throw EUnknownSymbol("--reset: unknown state variable '" + textio::ForMessage(symbol) + "'");
    // The comparisons are negated so that NaN is refused as well: !(NaN > 0.0) is true.
    if (!(s.step > 0.0)) throw ETimeStepNotPositive(msg::TimeStepNotPositive);
    if (!(s.stop > s.start)) throw EStopNotAfterStart(msg::StopNotAfterStart);
    // A reset interval of 0 divides by zero; a repeat time of 0 would start
    // the drivers again at every step.
    if (s.resetEvery && *s.resetEvery <= 0) throw ERunRefused(msg::ResetIntervalNotPositive);
    if (s.repeatDrivers && *s.repeatDrivers <= 0) throw ERunRefused(msg::RepeatIntervalNotPositive);
}

// A fresh process: zeroed globals, then dezarun's start-up. Copied from the
// state the start-up left the first time, which is the same every time:
// building the tables' names again for every run of a sweep or a fit was a
// large share of a short run's cost.
void ResetRunTables()
{
    // Built on the first call only, from zeroed globals plus the default start-up times 1, 2 and
    // 1. Later calls just copy it back.
    static const TGlobals fresh = [] {
        ClearGlobals();
        StartUp(1.0, 2.0, 1.0);
        return SaveGlobals();
    }();
    RestoreGlobals(fresh);
    // Replacing RunControl whole drops the repeat, reset, Drivers and WriteOutput settings of the
    // previous run. BatchMode makes Interactive() false.
    RunControl = TRunControl{};
    RunControl.BatchMode = true;
}

namespace {

void ReadParams(const std::string& path)
{
    ParamFileName = path;
    bool read = false;
    try {
        read = ReadParamFile(ParamFileName, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
    } catch (const Exception& e) {
        // The reader's reason is kept after the file name, e.g. Cannot read parameter file
        // "p.par": Invalid numeric input.
        throw Exception("Cannot read parameter file \"" + textio::ForMessage(path) + "\": " + e.Message());
    }
    // A false return without an exception is the file-of-another-model case.
    if (!read) throw Exception(msg::ParamFileIncompatible);
}

}  // namespace

TRunValues ModelRunValues()
{
    ResetRunTables();
    return {StateVars, ParamVars};
}

TRunValues ReadRunValues(const std::string& paramFile)
{
    ResetRunTables();
    ReadParams(paramFile);
    return {StateVars, ParamVars};
}

TOutputStepRepair PrepareRun(const TRunSetup& s)
{
    ResetRunTables();
    CheckRunSetup(s);

    // Given values are copied in place of reading the file. ParamFileName then only names them.
    if (s.values) {
        ParamFileName = s.params;
        StateVars = s.values->states;
        ParamVars = s.values->params;
    } else {
        ReadParams(s.params);
    }
    // States are looked up first, so a symbol that is both a state and a parameter sets the state.
    // The parameter lookup relies on CheckRunSetup having found the symbol.
    for (const auto& [symbol, value] : s.sets) {
        if (const int i = FindStateSymbol(symbol))
            StateVars[i].value = value;
        else
            ParamVars[FindParamSymbol(symbol)].value = value;
    }
    for (const std::string& symbol : s.hold) StateVars[FindStateSymbol(symbol)].holdconstant = true;
    for (const std::string& symbol : s.reset) StateVars[FindStateSymbol(symbol)].reset = true;

    StartTime = s.start;
    StopTime = s.stop;
    TimeStep = s.step;
    CalcTime = StartTime;
    // The repaired step, not the asked-for one, becomes OutputStep. The message goes back to the
    // caller.
    TOutputStepRepair repair = RepairOutputStep(s.outputStep ? *s.outputStep : s.step);
    OutputStep = repair.step;

    if (s.repeatDrivers) {
        RunControl.RepeatDrivers = true;
        RunControl.RepeatDriveTime = *s.repeatDrivers;
    }
    if (s.resetEvery) {
        RunControl.ResetStates = true;
        RunControl.ResetStateTime = *s.resetEvery;
    }
    DriverFileName = s.drivers;
    RunControl.Drivers = s.driverTable;
    OutputFileName = s.output;
    // An empty output name turns file writing off; output lines then reach the observer only.
    RunControl.WriteOutput = !s.output.empty();
    return repair;
}

namespace {
void DiscardCoreMessage(const std::string&) {}
}  // namespace

void TRunInputCache::Into(TRunSetup& setup)
{
    auto v = values_.find(setup.params);
    if (v == values_.end()) {
        std::shared_ptr<const TRunValues> read;
        // The run that reads the file again says what is wrong with it.
        const CoreMessageSink before = SetCoreMessageSink(&DiscardCoreMessage);
        try {
            read = std::make_shared<const TRunValues>(ReadRunValues(setup.params));
        } catch (const std::exception&) {
        }
        SetCoreMessageSink(before);
        // A failed read is cached too, as a null pointer, so later setups with the same path do
        // not retry it here.
        v = values_.emplace(setup.params, std::move(read)).first;
    }
    auto d = drivers_.find(setup.drivers);
    if (d == drivers_.end()) {
        std::shared_ptr<const fileio::DriverTable> read;
        try {
            read =
                std::make_shared<const fileio::DriverTable>(fileio::ReadDriverTable(setup.drivers, ModelDef.numdrive));
        } catch (const std::exception&) {
        }
        d = drivers_.emplace(setup.drivers, std::move(read)).first;
    }
    // A null pointer leaves the run to read that file itself.
    setup.values = v->second;
    setup.driverTable = d->second;
}
