// The output viewer on a large file: loading a 100 000-line output file of
// the linked model into the output store (time and memory added), and one
// chart update of ten series over those rows, drawn (headless).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/fileio.h"
#include "model/stypes.h"
#include "run/runcontrol.h"
#include "charts/chart.h"
#include "files/outputtable.h"

namespace {

constexpr int kLines = 100000;
const std::string kParams = std::string(DEZA_EXAMPLES_DIR) + "/deza.par";

// A file of the model's own lines: the example's states and processes,
// varied a little from line to line so that no two lines are alike.
const std::string& LargeFile()
{
    static const std::string path = [] {
        const std::string p = "/tmp/deza-bench-viewer-" + std::to_string(::getpid()) + ".out";
        if (!ReadParamFile(kParams, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars)) std::abort();
        auto states = StateVars;
        auto processes = ProcessVars;
        for (int k = 1; k <= ModelDef.numprocess; ++k) processes[k].value = 0.001 * k;
        OpenOutputFile(p, ModelDef.numstate, states, ModelDef.numprocess, processes, true);
        for (int line = 1; line <= kLines; ++line) {
            for (int i = 1; i <= ModelDef.numstate; ++i) states[i].value *= 1.0000001;
            for (int k = ModelDef.numstate + 1; k <= ModelDef.numprocess; ++k) processes[k].value += 1e-7 * k;
            WriteOutputLine(ModelDef.numstate, states, ModelDef.numprocess, 60.0 * line, processes);
        }
        CloseOutputFile();
        return p;
    }();
    return path;
}

// Resident memory in bytes.
double Rss()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

void BM_LoadLargeOutputFile(benchmark::State& state)
{
    const std::string& file = LargeFile();
    double added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = Rss();
        state.ResumeTiming();
        {
            TOutputTable table;
            table.SetColumnsFromModel();
            LoadOutputTable(table, file, 0.0);
            state.PauseTiming();
            if (table.Rows() != kLines) std::abort();
            added = Rss() - before;
        }
        state.ResumeTiming();
    }
    state.counters["added_MB"] = added / 1e6;
}
BENCHMARK(BM_LoadLargeOutputFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ChartUpdateTenSeries(benchmark::State& state)
{
    TOutputTable table;
    table.SetColumnsFromModel();
    LoadOutputTable(table, LargeFile(), 0.0);
    TOutputChart chart;
    chart.resize(1024, 600);
    chart.toPixmap(1024, 600);
    std::vector<int> columns;
    for (int c = 7; c < 17; ++c) columns.push_back(c);  // ten state variables
    for (auto _ : state) {
        if (!chart.Plot(table, 0, columns, TValueType::Relative)) std::abort();
        benchmark::DoNotOptimize(chart.toPixmap(1024, 600));  // drawn as a shown chart is
    }
}
BENCHMARK(BM_ChartUpdateTenSeries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    StartUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::unlink(LargeFile().c_str());
    return 0;
}
