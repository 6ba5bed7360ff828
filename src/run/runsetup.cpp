#include "run/runsetup.h"

#include "files/fileio.h"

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

TOutputStepRepair PrepareRun(const TRunSetup& s)
{
    // A fresh process: zeroed globals, then dezarun's start-up.
    ClearGlobals();
    StartUp(1.0, 2.0, 1.0);
    RunControl = TRunControl{};
    RunControl.BatchMode = true;

    struct Setting {
        double* target;
        double value;
    };
    std::vector<Setting> settings;
    std::vector<int> holdStates, resetStates;
    for (const auto& [symbol, value] : s.sets) {
        if (const int i = FindStateSymbol(symbol))
            settings.push_back({&StateVars[i].value, value});
        else if (const int j = FindParamSymbol(symbol))
            settings.push_back({&ParamVars[j].value, value});
        else
            throw Exception("--set: unknown symbol '" + symbol + "'");
    }
    for (const std::string& symbol : s.hold) {
        const int i = FindStateSymbol(symbol);
        if (!i) throw Exception("--hold: unknown state variable '" + symbol + "'");
        holdStates.push_back(i);
    }
    for (const std::string& symbol : s.reset) {
        const int i = FindStateSymbol(symbol);
        if (!i) throw Exception("--reset: unknown state variable '" + symbol + "'");
        resetStates.push_back(i);
    }
    if (!(s.step > 0.0)) throw ETimeStepNotPositive(msg::TimeStepNotPositive);

    ParamFileName = s.params;
    bool read = false;
    try {
        read = ReadParamFile(ParamFileName, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
    } catch (const Exception& e) {
        throw Exception("Cannot read parameter file \"" + s.params + "\": " + e.Message());
    }
    if (!read) throw Exception(msg::ParamFileIncompatible);
    for (const Setting& v : settings) *v.target = v.value;
    for (int i : holdStates) StateVars[i].holdconstant = true;
    for (int i : resetStates) StateVars[i].reset = true;

    StartTime = s.start;
    StopTime = s.stop;
    TimeStep = s.step;
    CalcTime = StartTime;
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
    OutputFileName = s.output;
    return repair;
}
