// CSV files as plans, observations and analysis results use them: a reader
// of RFC 4180 records and the quoting of a cell for writing one.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

// A CSV file that cannot be read or parsed. The message names the line and
// column; the file name where the caller gave one.
class CsvError : public std::runtime_error {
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
    // Raises CsvError (without the file name) for a quote left open or text
    // after a closing quote.
    bool Next(std::vector<std::string>& cells, int& line);

private:
    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Quotes a CSV cell when it needs it (comma, quote, line end, blank at an end).
std::string CsvCell(std::string_view text);

// Whole file as bytes; raises CsvError with `name` when it cannot be read.
std::string ReadWholeFile(const std::string& path, const std::string& name);

}  // namespace csv
