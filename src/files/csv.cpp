#include "files/csv.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace csv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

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
        if (pos_ < n && text_[pos_] == '"') {
            const int openLine = line_;
            ++pos_;
            for (;;) {
                if (pos_ >= n)
                    throw CsvError("line " + std::to_string(openLine) + ", column " +
                                    std::to_string(cells.size() + 1) + ": quote not closed");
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
            }
            while (pos_ < n && IsBlank(text_[pos_])) ++pos_;
            if (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n' &&
                !(text_[pos_] == '\r' && (pos_ + 1 == n || text_[pos_ + 1] == '\n')))
                throw CsvError("line " + std::to_string(line_) + ", column " + std::to_string(cells.size() + 1) +
                                ": text after the closing quote");
        } else {
            const size_t b = pos_;
            while (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n') ++pos_;
            std::string_view raw = text_.substr(b, pos_ - b);
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            cell = std::string(Trim(raw));
        }
        cells.push_back(cell);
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

std::string ReadWholeFile(const std::string& path, const std::string& name)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CsvError(name + ": cannot read the file (" + std::strerror(errno) + ")");
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw CsvError(name + ": cannot read the file");
    return s.str();
}

}  // namespace csv
