#include "ensemble/plan.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"

namespace ensemble {

namespace {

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

Plan ReadPlan(const std::string& path, const std::string& folder, const std::string& name)
{
    return ParsePlan(ReadWholeFile(path, name), folder, name);
}

}  // namespace ensemble
