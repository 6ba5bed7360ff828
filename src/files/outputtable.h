// The output window's store: every column of an output file as numbers, with
// the column names and units, and the texts the table shows made on demand.
// One array of doubles holds all rows, so a large file costs its numbers and
// little more. No Qt here: the plotting program and the benchmarks share it.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TOutputTable {
public:
    // Columns from the model tables: time, the drivers, the state variables
    // and the named processes, as an output file holds them.
    void SetColumnsFromModel();
    // Without symbols every label is the column's name.
    void SetColumns(std::vector<std::string> names, std::vector<std::string> units,
                    const std::vector<std::string>& symbols = {});

    int Columns() const { return int(names_.size()); }
    int Rows() const { return columns_ ? int(values_.size() / size_t(columns_)) : 0; }
    const std::string& Name(int col) const { return names_[size_t(col)]; }
    // What the lists, the chooser and the legend call a column: its name, or,
    // where the model cut several names to the same text, the name followed
    // by the column's symbol in brackets ("Dissolved Org Carbon @1 [DOC4]").
    const std::string& Label(int col) const { return labels_[size_t(col)]; }
    // The column's symbol; empty when the columns were given without them.
    std::string Symbol(int col) const { return symbols_.empty() ? std::string() : symbols_[size_t(col)]; }
    const std::string& Units(int col) const { return units_[size_t(col)]; }

    // The number as read from the file.
    double Value(int row, int col) const { return values_[size_t(row) * size_t(columns_) + size_t(col)]; }
    // The number as its cell shows it: time to 15 significant digits, every
    // other column to 6. The chart plots these.
    double Shown(int row, int col) const { return RoundedTo(Value(row, col), Digits(col)); }
    // The cell's text: "%g" for time, "%.6g" for the rest.
    std::string Text(int row, int col) const;
    // Writes the cell's text to `out` (room for numforms::MaxNumberText); returns the end.
    char* WriteText(char* out, int row, int col) const;
    static int Digits(int col) { return col == 0 ? 15 : 6; }
    static double RoundedTo(double v, int digits);

    // The column whose name is `name` exactly; the rightmost when several
    // match; -1 when none does.
    int FindColumn(const std::string& name) const;
    // The one column labelled `label`; -1 when none is.
    int FindLabel(const std::string& label) const;

    void ClearRows()
    {
        values_.clear();
        lastLineIncomplete_ = false;
    }
    // The file's last line was cut (a run killed while writing it) and was
    // left out: the window says "last line incomplete".
    bool LastLineIncomplete() const { return lastLineIncomplete_; }
    void SetLastLineIncomplete(bool cut) { lastLineIncomplete_ = cut; }
    void ReserveRows(size_t rows) { values_.reserve(rows * size_t(columns_)); }
    // Appends a row of Columns() numbers.
    void AppendRow(const double* row) { values_.insert(values_.end(), row, row + columns_); }
    void ShrinkToFit() { values_.shrink_to_fit(); }

private:
    std::vector<std::string> names_, units_, labels_, symbols_;
    int columns_ = 0;
    std::vector<double> values_;  // row by row
    bool lastLineIncomplete_ = false;
};

// Raises an Exception naming the file and the reason unless its first line
// is the heading this model writes at the top of an output file: another
// file (a parameter or driver file, another model's output) would read as
// an empty or garbled table.
void CheckOutputHeading(const std::string& fileName);

// Called now and then while loading with the rows read so far and the rows
// the file is expected to hold; false stops the load (rows read stay).
using TLoadProgress = std::function<bool(int rows, int expectedRows)>;

// Reads an output file into `table` (its rows replaced) through the file
// layer's output reader, leaving out lines whose time is below `startTime`.
// The model's own tables are not touched. A read error is passed on after
// the file is closed; the rows read before it stay. A cut last line is left
// out and table.LastLineIncomplete() set. Returns false when `progress`
// stopped the load.
bool LoadOutputTable(TOutputTable& table, const std::string& fileName, double startTime,
                     const TLoadProgress& progress = {});
