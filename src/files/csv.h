// CSV files as plans, observations and analysis results use them: a reader
// of RFC 4180 records and the quoting of a cell for writing one.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

// The longest line a CSV file may hold, and the longest cell (a quoted cell
// may span lines). Far beyond any file these programs write or read, and
// small enough that a hostile file (one huge header or cell, a device that
// never ends) is refused after this much, not held whole.
constexpr size_t MaxLine = size_t(1) << 20;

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
    explicit CsvReader(std::string_view text, int firstLine = 1) : text_(text), line_(firstLine) {}
    // The next record; false at the end. `line` is the line it starts on.
    // Raises CsvError (without the file name) for a quote left open, text
    // after a closing quote or a cell longer than MaxLine.
    bool Next(std::vector<std::string>& cells, int& line);
    // Where the next record's text begins (comments and blank lines before it
    // included), and its line: a record can be read again from there alone.
    size_t Position() const { return pos_; }
    int Line() const { return line_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Quotes a CSV cell when it needs it (comma, quote, line end, blank at an end).
std::string CsvCell(std::string_view text);

// Whole file as bytes. Regular files only: a pipe would block and a device
// such as /dev/zero never end, so both are refused at once ("Not a regular
// file"); a line longer than MaxLine is refused when it is met, before the
// rest is read. Raises CsvError naming `name` (and the line).
std::string ReadWholeFile(const std::string& path, const std::string& name);

// A file too large to hold, read a line at a time under ReadWholeFile's rules.
class LineReader {
public:
    LineReader(const std::string& path, const std::string& name);  // raises CsvError
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    // The next line without its line end (LF or CR LF); false at the end.
    bool Next(std::string& line);
    int Line() const { return line_; }  // the number of the line Next gave

private:
    bool Fill();
    int fd_ = -1;
    std::string name_;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
    bool end_ = false;
    int line_ = 0;
};

}  // namespace csv
