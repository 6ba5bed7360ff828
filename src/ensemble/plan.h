// The plan of a sweep: a CSV file with a `run` column of run ids and one
// column per value that differs from the base files (parameter or state
// symbol, `drivers`, `start`, `stop`, `step`, `output-step`).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ensemble {

// A plan refused before any run starts (exit status 2). The message names
// the file, the line and the column.
class PlanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// RFC 4180 records: cells separated by commas, records by LF or CR LF (a
// missing last line end is fine), cells in double quotes may hold commas,
// line ends and doubled quotes. Blanks and tabs around a cell (outside its
// quotes) are dropped. Lines whose first character other than blanks is '#'
// are comments and blank lines are skipped, both outside quotes only.
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}
    // The next record; false at the end. `line` is the line it starts on.
    // Raises PlanError (without the file name) for a quote left open or text
    // after a closing quote.
    bool Next(std::vector<std::string>& cells, int& line);

private:
    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Quotes a CSV cell when it needs it (comma, quote, line end, blank at an end).
std::string CsvCell(std::string_view text);

enum class ColumnKind { State, Param, Drivers, Start, Stop, Step, OutputStep };

struct PlanColumn {
    std::string name;   // as in the header
    ColumnKind kind;
    int index = 0;      // the state's or parameter's index in the model tables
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
    // The index of the column of that kind, -1 when the plan has none.
    int Find(ColumnKind kind) const;
};

// Reads a plan from its text. `folder` is where driver paths are relative to
// and `name` the file name the messages use. The model tables must be
// defined (StartUp). Raises PlanError.
Plan ParsePlan(std::string_view text, const std::string& folder, const std::string& name);
Plan ReadPlan(const std::string& path, const std::string& folder, const std::string& name);

// Whole file as bytes; raises PlanError with `name` when it cannot be read.
std::string ReadWholeFile(const std::string& path, const std::string& name);

}  // namespace ensemble
