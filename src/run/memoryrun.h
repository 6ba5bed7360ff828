// A run that needs no files: parameter values and drivers in memory (or read
// once from their files), its output lines recorded as doubles. The same run
// path as a run to a file, so the same bits.
#pragma once

#include <string>
#include <vector>

#include "run/runcontrol.h"
#include "run/runsetup.h"
#include "run/series.h"

// Records the kept series at every output line.
class SeriesRecorder : public RunObserver {
public:
    explicit SeriesRecorder(std::vector<KeptSeries> kept);
    void OutputWritten(double time) override;
    bool LeavesTablesAlone() const override { return true; }

    std::vector<KeptSeries> series;
    std::vector<double> times;
    std::vector<std::vector<double>> values;  // one column a series
};

struct TRunResult {
    std::vector<KeptSeries> series;
    std::vector<double> times;
    std::vector<std::vector<double>> values;  // one column a series
    TOutputStepRepair repair;
};

// Prepares and runs `setup` (PrepareRun's and the run's errors pass on),
// keeping `keep` (every state when empty) at each output line. With
// `setup.output` empty no file is written.
TRunResult RunInMemory(const TRunSetup& setup, const std::vector<std::string>& keep);
