// The Run button's cost over the shared run: the same dense run as
// bench_core's, through the main window with its progress window (headless).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "files/fileio.h"
#include "platform/platform.h"
#include "shell/frontend.h"
#include "shell/program.h"
#include "run/runcontrol.h"

namespace {

const std::string kParams = std::string(DEZA_EXAMPLES_DIR) + "/deza.par";
const std::string kDrivers = std::string(DEZA_EXAMPLES_DIR) + "/deza.drr";

void BM_RunButtonDense(benchmark::State& state)
{
    // Each iteration rereads the parameters and sets every time and file name again, so each press
    // of Run starts from the same inputs whatever the previous run left in the globals.
    const std::string output = "/tmp/deza-bench-gui-" + std::to_string(::getpid()) + ".out";
    for (auto _ : state) {
        if (!ReadParamFile(kParams, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars)) std::abort();
        // From 1 to 20001 at step 1 with an output step of 1: 20 000 steps, each writing a line.
        StartTime = 1.0;
        StopTime = 20001.0;
        TimeStep = 1.0;
        OutputStep = 1.0;
        ParamFileName = kParams;
        DriverFileName = kDrivers;
        OutputFileName = output;
        MainForm->BtnRunClick();
    }
    ::unlink(output.c_str());
}
BENCHMARK(BM_RunButtonDense)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    // Qt's offscreen platform is used unless one is already chosen, so the benchmark runs without
    // a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::TApplication app(argc, argv);
    platform::SetApplicationTitle("dezadizoz");
    // The forms must exist before any benchmark runs, because BM_RunButtonDense goes through
    // MainForm; they are destroyed only after the benchmarks finish.
    CreateForms();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DestroyForms();
    return 0;
}
