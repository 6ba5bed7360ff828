/*
 * Defines the model tables and run globals declared in stypes.h, and saves, restores and clears
 * all of them through the one member-to-global list in ForEachGlobal. Also holds the core message
 * sink, which writes each message as a line on stderr until a host installs another sink.
 */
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

namespace {

// f(member of g, the global it holds) for every global, the one list of them.
template <class G, class F>
void ForEachGlobal(G& g, F f)
{
    // G is TGlobals when saving and const TGlobals when restoring. Each lambda's const parameter
    // decides which side is written, so one list serves both directions. A pair left out here is
    // neither saved, restored nor cleared.
    f(g.def, ModelDef);
    f(g.states, StateVars);
    f(g.drivers, DriverVars);
    f(g.prevDrivers, PrevDrivers);
    f(g.nextDrivers, NextDrivers);
    f(g.params, ParamVars);
    f(g.processes, ProcessVars);
    f(g.startTime, StartTime);
    f(g.stopTime, StopTime);
    f(g.timeStep, TimeStep);
    f(g.outputStep, OutputStep);
    f(g.currentTime, CurrentTime);
    f(g.calcTime, CalcTime);
    f(g.prevDriverTime, PrevDriverTime);
    f(g.nextDriverTime, NextDriverTime);
    f(g.tolerance, Tolerance);
    f(g.paramFile, ParamFileName);
    f(g.driverFile, DriverFileName);
    f(g.outputFile, OutputFileName);
    f(g.newParamFile, NewParamFile);
    f(g.newDriverFile, NewDriverFile);
    f(g.paramsChanged, ParamsChanged);
    f(g.runReady, RunReady);
    f(g.outputReady, OutputReady);
}

}  // namespace

TGlobals SaveGlobals()
{
    TGlobals g;
    ForEachGlobal(g, [](auto& saved, const auto& live) { saved = live; });
    return g;
}

void RestoreGlobals(const TGlobals& saved)
{
    ForEachGlobal(saved, [](const auto& from, auto& live) { live = from; });
}

void ClearGlobals()
{
    // Static: the tables are some tens of kilobytes, too many for a stack.
    static const TGlobals cleared{};
    // Restoring from a value-initialised record writes zeros, empty strings and false into every
    // global in the list.
    RestoreGlobals(cleared);
}

namespace {
void StderrSink(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }
CoreMessageSink g_sink = &StderrSink;
}  // namespace

CoreMessageSink SetCoreMessageSink(CoreMessageSink sink)
{
    const CoreMessageSink before = g_sink;
    // A null argument puts the stderr writer back, so g_sink is never null and ShowCoreError calls
    // it without a check.
    g_sink = sink ? sink : &StderrSink;
    // The returned sink is never null, so a caller can pass it back later to undo its change.
    return before;
}

void ShowCoreError(const std::string& text) { g_sink(text); }
