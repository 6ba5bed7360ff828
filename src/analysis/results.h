// A sweep's result folder as the analysis reads it: results.nc (NetCDF-4,
// runs by times) and the plan's sidecar plan.json.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace analysis {

struct ResultsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum RunStatus : int { RunOk = 0, RunFailed = 1, RunTimeout = 2 };

class ResultsFile {
public:
    explicit ResultsFile(const std::string& path);
    ~ResultsFile();
    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;

    size_t Runs() const { return runIds_.size(); }
    const std::vector<double>& Times() const { return times_; }
    const std::vector<std::string>& RunIds() const { return runIds_; }
    const std::vector<int>& Status() const { return status_; }
    // Series variables (run, time) in file order.
    const std::vector<std::string>& Series() const { return series_; }
    bool HasSeries(const std::string& name) const;

    // A double variable along `run` (a plan column as the runs used it);
    // false when the file has none of that name.
    bool ReadColumn(const std::string& name, std::vector<double>& values) const;

    // Values of runs [run0, run0 + nrun) at times [t0, t0 + nt), run-major.
    // The fill value (a time a run did not reach, a failed run) reads as NaN.
    std::vector<double> Read(const std::string& series, size_t run0, size_t nrun, size_t t0, size_t nt) const;

private:
    int ncid_ = -1;
    std::string path_;
    std::vector<double> times_;
    std::vector<std::string> runIds_;
    std::vector<int> status_;
    std::vector<std::string> series_;
};

// Writes a results file in the sweep's layout; `values[v]` is runs x times,
// run-major, NaN written as the fill value. For tests and measurements.
// `columns`: plan columns along `run` (name, one value per run).
// `checksums` false writes a file as older sweeps did, without them.
void WriteResultsFile(const std::string& path, const std::vector<double>& times, const std::vector<std::string>& runIds,
                      const std::vector<int>& status, const std::vector<std::string>& seriesNames,
                      const std::vector<std::vector<double>>& values,
                      const std::vector<std::pair<std::string, std::vector<double>>>& columns = {},
                      bool checksums = true);

}  // namespace analysis
