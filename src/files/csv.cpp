/*
 * Parses CSV text and reads CSV files. CsvReader walks a string_view one record at a time and
 * keeps its byte position and line count between calls. CsvCell quotes a cell so that reading it
 * back gives the same text. ReadWholeFile and LineReader both open through OpenRegular, which
 * refuses anything but a regular file before a read can block. Both then raise CsvError as soon as
 * an unfinished line passes MaxLine, so a huge or endless input is never held whole. Parse errors
 * name the line and column, and file errors start with the caller's name for the file.
 */
#include "files/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace csv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only blanks and tabs are dropped. A CR before the line end is removed by the caller before
// trimming.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

[[noreturn]] void TooLong(int line, size_t column)
{
    throw CsvError("line " + std::to_string(line) + ", column " + std::to_string(column) + ": a cell longer than " +
                   std::to_string(MaxLine) + " bytes");
}

std::string CannotRead(const std::string& name, const char* why)
{
    return name + ": cannot read the file (" + why + ")";
}

// Opens a regular file for reading. O_NONBLOCK: opening a pipe without a
// writer must not wait.
int OpenRegular(const std::string& path, const std::string& name)
{
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once, and the S_ISREG check
    // below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw CsvError(CannotRead(name, std::strerror(errno)));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw CsvError(CannotRead(name, std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw CsvError(CannotRead(name, "Not a regular file"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

[[noreturn]] void LineTooLong(const std::string& name, int line)
{
    throw CsvError(name + ": line " + std::to_string(line) + ": longer than " + std::to_string(MaxLine) +
                   " bytes; not a file of this kind");
}

}  // namespace

// Skips comment and blank lines first, then reads cells until no comma follows. line_ counts every
// LF consumed, including those inside quoted cells, so `line` gives where the record starts while
// line_ moves to where the next one starts.
bool CsvReader::Next(std::vector<std::string>& cells, int& line)
{
    cells.clear();
    const size_t n = text_.size();
    // Skip blank lines and comment lines.
    for (;;) {
        if (pos_ >= n) return false;
        size_t p = pos_;
        while (p < n && IsBlank(text_[p])) ++p;
        const bool comment = p < n && text_[p] == '#';
        // A line is blank when it holds only blanks and tabs before an LF, a CR LF, a CR that ends
        // the text, or the end of the text. A blank followed by a CR and more text is a record.
        const bool blank = p >= n || text_[p] == '\n' || (text_[p] == '\r' && p + 1 < n && text_[p + 1] == '\n') ||
                           (text_[p] == '\r' && p + 1 == n);
        if (!comment && !blank) break;
        while (p < n && text_[p] != '\n') ++p;
        if (p < n) ++p;  // the LF
        ++line_;
        pos_ = p;
    }
    line = line_;
    std::string cell;
    for (;;) {
        // One cell.
        while (pos_ < n && IsBlank(text_[pos_])) ++pos_;
        cell.clear();
        // In a quoted cell a doubled quote stands for one quote. Commas and LFs are kept in the
        // cell, and each LF still advances line_.
        if (pos_ < n && text_[pos_] == '"') {
            const int openLine = line_;
            ++pos_;
            for (;;) {
                // The error names the line where the quote opened, not the end of the text.
                if (pos_ >= n)
                    throw CsvError("line " + std::to_string(openLine) + ", column " + std::to_string(cells.size() + 1) +
                                   ": quote not closed");
                const char c = text_[pos_++];
                if (c == '"') {
                    if (pos_ < n && text_[pos_] == '"') {
                        cell.push_back('"');
                        ++pos_;
                    } else {
                        break;
                    }
                } else {
                    if (c == '\n') ++line_;
                    cell.push_back(c);
                }
                // Checked after each byte, so an unclosed quote in a huge file fails once the cell
                // passes MaxLine instead of running to the end.
                if (cell.size() > MaxLine) TooLong(openLine, cells.size() + 1);
            }
            while (pos_ < n && IsBlank(text_[pos_])) ++pos_;
            // After the closing quote only blanks may come before a comma, an LF, a CR LF or a
            // final CR. For example "a"b is refused.
            if (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n' &&
                !(text_[pos_] == '\r' && (pos_ + 1 == n || text_[pos_ + 1] == '\n')))
                throw CsvError("line " + std::to_string(line_) + ", column " + std::to_string(cells.size() + 1) +
                               ": text after the closing quote");
        } else {
            const size_t b = pos_;
            while (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n') ++pos_;
            std::string_view raw = text_.substr(b, pos_ - b);
            // The bound counts raw bytes and leaves room for the CR that the next step drops.
            if (raw.size() > MaxLine + 1) TooLong(line_, cells.size() + 1);
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            cell = std::string(Trim(raw));
        }
        cells.push_back(cell);
        // A comma at the very end of a line still yields a final empty cell. For example "a,"
        // gives the cells "a" and "".
        if (pos_ < n && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        // End of the record.
        if (pos_ < n && text_[pos_] == '\r') ++pos_;
        if (pos_ < n && text_[pos_] == '\n') {
            ++pos_;
            ++line_;
        }
        return true;
    }
}

// A cell is quoted when reading would otherwise change it. Blanks at either end would be trimmed,
// commas, quotes and line ends would split it, and a leading '#' would start a comment line. For
// example ` a` becomes `" a"` and `say "hi"` becomes `"say ""hi"""`. Empty text is returned empty.
std::string CsvCell(std::string_view text)
{
    bool quote = !text.empty() && (IsBlank(text.front()) || IsBlank(text.back()));
    for (char c : text)
        if (c == ',' || c == '"' || c == '\n' || c == '\r') quote = true;
    if (!text.empty() && text.front() == '#') quote = true;
    if (!quote) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Reads in 64 KiB steps and remembers where the current line starts. The length test therefore
// covers only the unfinished line, and a file with one endless line fails after little more than
// MaxLine bytes.
std::string ReadWholeFile(const std::string& path, const std::string& name)
{
    const int fd = OpenRegular(path, name);
    std::string text;
    size_t lineStart = 0;
    int line = 1;
    for (;;) {
        const size_t old = text.size();
        text.resize(old + 65536);
        const ssize_t n = ::read(fd, text.data() + old, 65536);
        // An interrupted read is retried after dropping the space it reserved.
        if (n < 0 && errno == EINTR) {
            text.resize(old);
            continue;
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw CsvError(CannotRead(name, std::strerror(err)));
        }
        text.resize(old + size_t(n));
        for (size_t i = old; i < text.size(); ++i)
            if (text[i] == '\n') {
                lineStart = i + 1;
                ++line;
            }
        // The extra byte is room for the CR of a CR LF.
        if (text.size() - lineStart > MaxLine + 1) {
            ::close(fd);
            LineTooLong(name, line);
        }
        // The test runs before the loop stops, so a last line with no LF is checked too.
        if (n == 0) break;
    }
    ::close(fd);
    return text;
}

LineReader::LineReader(const std::string& path, const std::string& name)
    : fd_(OpenRegular(path, name)), name_(name), buf_(65536)
{
}

LineReader::~LineReader() { ::close(fd_); }

// Moves the unread bytes to the front, then reads more. The buffer doubles only when it is full,
// up to MaxLine + 2, which is a line of MaxLine bytes plus its CR and LF. end_ stops later calls
// from reading again after end of file.
bool LineReader::Fill()
{
    if (end_) return false;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    if (len_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, MaxLine + 2));
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CsvError(CannotRead(name_, std::strerror(errno)));
        if (n == 0) end_ = true;
        len_ += size_t(n);
        return n > 0;
    }
}

// The search for an LF resumes where the last one stopped. `offset` is kept relative to pos_
// because Fill moves the unread bytes to the front.
bool LineReader::Next(std::string& line)
{
    size_t scanned = pos_;
    for (;;) {
        const char* start = buf_.data() + scanned;
        const void* lf = std::memchr(start, '\n', len_ - scanned);
        if (lf) {
            const size_t end = size_t(static_cast<const char*>(lf) - buf_.data());
            line.assign(buf_.data() + pos_, end - pos_);
            pos_ = end + 1;
            break;
        }
        // A partial line already over the bound is refused before any more is read.
        if (len_ - pos_ > MaxLine + 1) LineTooLong(name_, line_ + 1);
        const size_t offset = len_ - pos_;
        if (!Fill()) {
            // At end of file the remaining bytes are returned as the last line. Nothing left means
            // the end.
            if (pos_ == len_) return false;
            line.assign(buf_.data() + pos_, len_ - pos_);
            pos_ = len_;
            break;
        }
        scanned = pos_ + offset;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The number in the error is that of the line about to be given.
    if (line.size() > MaxLine) LineTooLong(name_, line_ + 1);
    ++line_;
    return true;
}

}  // namespace csv
