// Benchmarks of the run's inner pieces and of whole runs through the same
// code as dezarun. Run a Release build; read the medians.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "files/fileio.h"
#include "integration/integrator.h"
#include "model/equations.h"
#include "run/runcontrol.h"

namespace {

const std::string kParams = std::string(DEZA_EXAMPLES_DIR) + "/deza.par";
const std::string kDrivers = std::string(DEZA_EXAMPLES_DIR) + "/deza.drr";

std::string ScratchOutput()
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/deza-bench-" + std::to_string(::getpid()) + ".out";
}

// Fresh tables and defaults, as dezarun starts, with the example parameters.
void FreshExample()
{
    ClearGlobals();
    RunControl = TRunControl{};
    RunControl.BatchMode = true;
    StartUp();
    if (!ReadParamFile(kParams, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars)) std::abort();
}

// The example loaded, drivers read for `time`, processes computed.
void LoadExample(double time)
{
    FreshExample();
    StopTime = 1.0e9;
    OpenDriverFile(kDrivers, ModelDef.numdrive, DriverVars, false);
    PrevDriverTime = NextDriverTime = 0.0;
    GetCurrentDrivers(DriverVars, time);
    CloseDriverFile();
    ComputeProcesses(DriverVars, ParamVars, StateVars, time, ProcessVars, false);
}

StateVector40 CurrentStates()
{
    StateVector40 y;
    for (int i = 1; i <= ModelDef.numstate; ++i) y[i] = StateVars[i].value;
    return y;
}

void BM_Derivs(benchmark::State& state)
{
    LoadExample(1.0);
    const StateVector40 y = CurrentStates();
    StateVector40 dydt;
    for (auto _ : state) {
        Derivs(DriverVars, ParamVars, y, 1.0, dydt);
        benchmark::DoNotOptimize(dydt);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Derivs);

// Two evaluations at once, as the integrator pairs the whole step's stages
// with the first half step's: against two BM_Derivs.
void BM_DerivsTwo(benchmark::State& state)
{
    LoadExample(1.0);
    const StateVector40 ya = CurrentStates();
    StateVector40 yb = ya;
    for (int i = 1; i <= ModelDef.numstate; ++i) yb[i] *= 1.001;
    TDerivInputs in;
    GatherDerivInputs(DriverVars, ParamVars, in);
    StateVector40 da, db;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DerivsTwo(in, ya, yb, da, db));
        benchmark::DoNotOptimize(da);
        benchmark::DoNotOptimize(db);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DerivsTwo);

void BM_ODEIntegratorInterval(benchmark::State& state)
{
    LoadExample(1.0);
    const StateVector40 start = CurrentStates();
    for (auto _ : state) {
        StateVector40 y = start;
        double h1 = 1.0;
        int nok = 0, nbad = 0;
        ODEIntegrator(y, ModelDef.numstate, 1.0, 2.0, 1e-4, h1, 1e-6, nok, nbad, DriverVars, ParamVars);
        benchmark::DoNotOptimize(y);
    }
}
BENCHMARK(BM_ODEIntegratorInterval);

void BM_FormatOutputLine(benchmark::State& state)
{
    LoadExample(1.0);
    std::string buffer(fileio::OutputLineCapacity(ModelDef.numstate, ModelDef.numprocess), ' ');
    double t = 1.0;
    for (auto _ : state) {
        char* end =
            fileio::FormatOutputLine(buffer.data(), ModelDef.numstate, StateVars, ModelDef.numprocess, t, ProcessVars);
        benchmark::DoNotOptimize(end);
        t += 1.0;
    }
}
BENCHMARK(BM_FormatOutputLine);

// A whole run as dezarun does it: parameters read, times set, run.
void WholeRun(benchmark::State& state, double start, double stop, double step, double outputStep)
{
    const std::string output = ScratchOutput();
    for (auto _ : state) {
        FreshExample();
        StartTime = start;
        StopTime = stop;
        TimeStep = step;
        OutputStep = RepairOutputStep(outputStep).step;
        DriverFileName = kDrivers;
        OutputFileName = output;
        RunControl.Run();
    }
    ::unlink(output.c_str());
}

// The two runs the speed is judged by, as `dezarun --start 0 --stop 1200000
// --step 60` (a line each step, 20 000 lines, 58.8 MB) and `--start 0 --stop
// 1000000 --step 1 --output-step 1000`.
void BM_RunDense(benchmark::State& state) { WholeRun(state, 0.0, 1200000.0, 60.0, 60.0); }
BENCHMARK(BM_RunDense)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RunSparse(benchmark::State& state) { WholeRun(state, 0.0, 1000000.0, 1.0, 1000.0); }
BENCHMARK(BM_RunSparse)->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
