// The plan of a sweep: a CSV file with a `run` column of run ids and one
// column per value that differs from the base files (parameter or state
// symbol, `drivers`, `start`, `stop`, `step`, `output-step`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/csv.h"

namespace ensemble {

// A plan refused before any run starts (exit status 2). The message names
// the file, the line and the column. The CSV reader's error, so that a plan's
// reader and its CSV records are refused alike.
using PlanError = csv::CsvError;

// The file layer's CSV reader, under the names the plan's callers use.
using csv::CsvCell;
using csv::CsvReader;
using csv::ReadWholeFile;

enum class ColumnKind { State, Param, Drivers, Start, Stop, Step, OutputStep };

struct PlanColumn {
    std::string name;  // as in the header
    ColumnKind kind;
    int index = 0;  // the state's or parameter's index in the model tables
};

struct PlanRun {
    std::string id;
    int line = 0;
    // One per column (NaN: empty cell, the base value); unused for drivers.
    std::vector<double> values;
    std::string drivers;  // the run's driver file, resolved; empty: the base one
};

struct Plan {
    std::vector<PlanColumn> columns;
    std::vector<PlanRun> runs;
    // Where each run's record begins in the text (and, last, the text's end),
    // with its line: what a worker needs to read its runs alone.
    std::vector<uint64_t> rowStart;
    std::vector<int> rowLine;
    // The index of the column of that kind, -1 when the plan has none.
    int Find(ColumnKind kind) const;
};

// Reads a plan from its text. `folder` is where driver paths are relative to
// and `name` the file name the messages use. The model tables must be
// defined (StartUp). Raises PlanError.
Plan ParsePlan(std::string_view text, const std::string& folder, const std::string& name);
Plan ReadPlan(const std::string& path, const std::string& folder, const std::string& name);

// A plan read record by record, for callers that go through a large plan
// once and need not hold every run (the merge). Each record is checked as
// ParsePlan checks it, except for duplicate ids: CheckPlanIds does that.
// `text` must outlive the reader.
class PlanRows {
public:
    PlanRows(std::string_view text, const std::string& folder, const std::string& name);
    ~PlanRows();
    PlanRows(const PlanRows&) = delete;
    PlanRows& operator=(const PlanRows&) = delete;
    const std::vector<PlanColumn>& Columns() const;
    // The next run into `run`; false after the last.
    bool Next(PlanRun& run);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The whole plan checked record by record (ids unique, at least one run) as
// ParsePlan does, with the same messages, holding 8 bytes a run rather than
// the runs. Returns the number of runs.
size_t CheckPlan(std::string_view text, const std::string& folder, const std::string& name);

// The plan's index beside its copy in a result folder: the record offsets,
// so that a worker reads only its own rows and a sweep's time stays linear
// in its runs.
void WritePlanIndex(const std::string& path, const Plan& plan);
// The plan's columns and only the runs `rows` (0-based, in that order), read
// through the index at `indexPath` from the plan file at `planPath`. Raises
// PlanError when the index does not fit the plan file (size) or a row is
// past its end.
Plan ReadPlanRows(const std::string& planPath, const std::string& indexPath, const std::vector<size_t>& rows,
                  const std::string& folder);

}  // namespace ensemble
