#include "ensemble/plan.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"

namespace ensemble {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string At(const std::string& name, int line, int column)
{
    return name + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

bool ValidId(const std::string& id)
{
    if (id.empty()) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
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
                    throw PlanError("line " + std::to_string(openLine) + ", column " +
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
                throw PlanError("line " + std::to_string(line_) + ", column " + std::to_string(cells.size() + 1) +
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

int Plan::Find(ColumnKind kind) const
{
    for (size_t c = 0; c < columns.size(); ++c)
        if (columns[c].kind == kind) return int(c);
    return -1;
}

Plan ParsePlan(std::string_view text, const std::string& folder, const std::string& name)
{
    // A byte-order mark, as spreadsheet programs write one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    CsvReader reader(text);
    std::vector<std::string> cells;
    int line = 0;
    bool header = false;
    try {
        header = reader.Next(cells, line);
    } catch (const PlanError& e) {
        throw PlanError(name + ": " + e.what());
    }
    if (!header) throw PlanError(name + ": no header line");
    Plan plan;
    int runColumn = -1;
    std::vector<int> planColumnOf(cells.size(), -1);
    std::set<std::string> seen;
    for (size_t c = 0; c < cells.size(); ++c) {
        const std::string& h = cells[c];
        const int col = int(c) + 1;
        if (h.empty()) throw PlanError(At(name, line, col) + "empty column name");
        if (!seen.insert(h).second) throw PlanError(At(name, line, col) + "duplicate column '" + h + "'");
        if (h == "run") {
            runColumn = int(c);
            continue;
        }
        PlanColumn pc{h, ColumnKind::State, 0};
        if (h == "drivers")
            pc.kind = ColumnKind::Drivers;
        else if (h == "start")
            pc.kind = ColumnKind::Start;
        else if (h == "stop")
            pc.kind = ColumnKind::Stop;
        else if (h == "step")
            pc.kind = ColumnKind::Step;
        else if (h == "output-step")
            pc.kind = ColumnKind::OutputStep;
        else if (const int i = FindStateSymbol(h))
            pc = {h, ColumnKind::State, i};
        else if (const int j = FindParamSymbol(h))
            pc = {h, ColumnKind::Param, j};
        else
            throw PlanError(At(name, line, col) + "unknown column '" + h +
                            "' (not a state variable, parameter, drivers, start, stop, step or output-step)");
        planColumnOf[c] = int(plan.columns.size());
        plan.columns.push_back(pc);
    }
    if (runColumn < 0) throw PlanError(name + ": line " + std::to_string(line) + ": no 'run' column");

    std::set<std::string> ids;
    const double empty = std::numeric_limits<double>::quiet_NaN();
    for (;;) {
        try {
            if (!reader.Next(cells, line)) break;
        } catch (const PlanError& e) {
            throw PlanError(name + ": " + e.what());
        }
        if (cells.size() != planColumnOf.size())
            throw PlanError(name + ": line " + std::to_string(line) + ": " + std::to_string(cells.size()) +
                            " cells, the header has " + std::to_string(planColumnOf.size()));
        PlanRun run;
        run.line = line;
        run.values.assign(plan.columns.size(), empty);
        run.id = cells[size_t(runColumn)];
        if (!ValidId(run.id))
            throw PlanError(At(name, line, runColumn + 1) + "run id '" + run.id +
                            "' is not letters, digits, '_' and '-'");
        if (!ids.insert(run.id).second)
            throw PlanError(At(name, line, runColumn + 1) + "duplicate run id '" + run.id + "'");
        for (size_t c = 0; c < cells.size(); ++c) {
            const int pc = planColumnOf[c];
            if (pc < 0 || cells[c].empty()) continue;
            const PlanColumn& column = plan.columns[size_t(pc)];
            const std::string where = At(name, line, int(c) + 1) + "(" + column.name + ") ";
            if (column.kind == ColumnKind::Drivers) {
                std::string path = cells[c];
                if (path.front() != '/') path = folder + "/" + path;
                if (!textio::FileExists(path))
                    throw PlanError(where + "driver file '" + cells[c] + "' does not exist");
                run.drivers = path;
                continue;
            }
            double v = 0.0;
            try {
                v = numforms::StrToFloat(cells[c]);
            } catch (const EConvertError& e) {
                throw PlanError(where + e.Message());
            }
            if (column.kind == ColumnKind::Step && !(v > 0.0))
                throw PlanError(where + msg::TimeStepNotPositive);
            run.values[size_t(pc)] = v;
        }
        plan.runs.push_back(std::move(run));
    }
    if (plan.runs.empty()) throw PlanError(name + ": no runs");
    return plan;
}

std::string ReadWholeFile(const std::string& path, const std::string& name)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PlanError(name + ": cannot read the file (" + std::strerror(errno) + ")");
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw PlanError(name + ": cannot read the file");
    return s.str();
}

Plan ReadPlan(const std::string& path, const std::string& folder, const std::string& name)
{
    return ParsePlan(ReadWholeFile(path, name), folder, name);
}

}  // namespace ensemble
