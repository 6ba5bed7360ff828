/*
 * Runs a prepared setup with a SeriesRecorder as its observer, then moves the recorded times and
 * per-series values into the result, together with PrepareRun's repair.
 */
#include "run/memoryrun.h"

SeriesRecorder::SeriesRecorder(std::vector<KeptSeries> kept) : series(std::move(kept)), values(series.size()) {}

void SeriesRecorder::OutputWritten(double time)
{
    times.push_back(time);
    // Each column grows with times, one value per output line.
    for (size_t k = 0; k < series.size(); ++k) values[k].push_back(SeriesValue(series[k]));
}

TRunResult RunInMemory(const TRunSetup& setup, const std::vector<std::string>& keep)
{
    TRunResult result;
    result.repair = PrepareRun(setup);
    SeriesRecorder recorder(ResolveKeep(keep));
    RunControl.Run(&recorder);
    result.series = std::move(recorder.series);
    result.times = std::move(recorder.times);
    result.values = std::move(recorder.values);
    return result;
}
