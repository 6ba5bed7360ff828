#include "model/stypes.h"

#include <cstdio>

TModelDef ModelDef;
statearray StateVars;
drivearray DriverVars;
drivearray PrevDrivers;
drivearray NextDrivers;
paramarray ParamVars;
processarray ProcessVars;

double StartTime = 0.0;
double StopTime = 0.0;
double TimeStep = 0.0;
double OutputStep = 0.0;
double CurrentTime = 0.0;
double CalcTime = 0.0;
double PrevDriverTime = 0.0;
double NextDriverTime = 0.0;
double Tolerance = 0.0;
std::string ParamFileName;
std::string DriverFileName;
std::string OutputFileName;
bool NewParamFile = false;
bool NewDriverFile = false;
bool ParamsChanged = false;
bool RunReady = false;
bool OutputReady = false;

void ClearGlobals()
{
    ModelDef = TModelDef{};
    StateVars = statearray{};
    DriverVars = drivearray{};
    PrevDrivers = drivearray{};
    NextDrivers = drivearray{};
    ParamVars = paramarray{};
    ProcessVars = processarray{};
    StartTime = StopTime = TimeStep = OutputStep = 0.0;
    CurrentTime = CalcTime = PrevDriverTime = NextDriverTime = Tolerance = 0.0;
    ParamFileName.clear();
    DriverFileName.clear();
    OutputFileName.clear();
    NewParamFile = NewDriverFile = ParamsChanged = RunReady = OutputReady = false;
}

namespace {
void StderrSink(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }
CoreMessageSink g_sink = &StderrSink;
}  // namespace

CoreMessageSink SetCoreMessageSink(CoreMessageSink sink)
{
    const CoreMessageSink before = g_sink;
    g_sink = sink ? sink : &StderrSink;
    return before;
}

void ShowCoreError(const std::string& text) { g_sink(text); }
