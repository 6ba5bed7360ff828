/*
 * Parses a sweep plan's CSV text into columns and runs, checking each cell. ParseHeader maps each
 * header cell to a plan column, and ParseRow converts one record against that mapping. ParsePlan
 * reads every run, rejects duplicate ids and records each record's byte offset and line. PlanRows
 * streams records without holding them, and CheckPlan validates a whole plan keeping only an
 * 8-byte hash per run. WritePlanIndex stores ParsePlan's offsets in a binary index, which
 * ReadPlanRows uses to parse only selected rows from the plan file.
 */
#include "ensemble/plan.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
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

// Each byte is cast to unsigned char before isalnum, because a negative char value is undefined
// for it.
bool ValidId(const std::string& id)
{
    if (id.empty()) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

// Returns the first column of that kind. Duplicate header names are refused, so each kind other
// than State and Param occurs at most once.
int Plan::Find(ColumnKind kind) const
{
    for (size_t c = 0; c < columns.size(); ++c)
        if (columns[c].kind == kind) return int(c);
    return -1;
}

namespace {

// The header record: the plan's columns, and for each cell its column (-1
// for `run`, whose cell index goes to `runColumn`).
struct Header {
    Plan plan;
    int runColumn = -1;
    std::vector<int> planColumnOf;
};

// The first record is the header, and a CSV fault there is prefixed with the file name. Names are
// matched first against the reserved names, then against state symbols, then against parameters. A
// nonzero result from the Find*Symbol calls counts as found.
Header ParseHeader(CsvReader& reader, const std::string& name)
{
    std::vector<std::string> cells;
    int line = 0;
    bool header = false;
    try {
        header = reader.Next(cells, line);
    } catch (const PlanError& e) {
        throw PlanError(name + ": " + e.what());
    }
    if (!header) throw PlanError(name + ": no header line");
    Header h;
    Plan& plan = h.plan;
    // Every cell starts at -1, so the run cell keeps -1 and the loop overwrites the others with
    // their plan column.
    h.planColumnOf.assign(cells.size(), -1);
    std::set<std::string> seen;
    for (size_t c = 0; c < cells.size(); ++c) {
        const std::string& name0 = cells[c];
        const int col = int(c) + 1;
        if (name0.empty()) throw PlanError(At(name, line, col) + "empty column name");
        // seen covers every cell, run included, so a second "run" column is refused as a
        // duplicate.
        if (!seen.insert(name0).second)
            throw PlanError(At(name, line, col) + "duplicate column '" + textio::ForMessage(name0) + "'");
        if (name0 == "run") {
            h.runColumn = int(c);
            continue;
        }
        PlanColumn pc{name0, ColumnKind::State, 0};
        if (name0 == "drivers")
            pc.kind = ColumnKind::Drivers;
        else if (name0 == "start")
            pc.kind = ColumnKind::Start;
        else if (name0 == "stop")
            pc.kind = ColumnKind::Stop;
        else if (name0 == "step")
            pc.kind = ColumnKind::Step;
        else if (name0 == "output-step")
            pc.kind = ColumnKind::OutputStep;
        else if (const int i = FindStateSymbol(name0))
            pc = {name0, ColumnKind::State, i};
        else if (const int j = FindParamSymbol(name0))
            pc = {name0, ColumnKind::Param, j};
        else
            throw PlanError(At(name, line, col) + "unknown column '" + textio::ForMessage(name0) +
                            "' (not a state variable, parameter, drivers, start, stop, step or output-step)");
        h.planColumnOf[c] = int(plan.columns.size());
        plan.columns.push_back(pc);
    }
    // The run column may sit anywhere in the header, but it must exist.
    if (h.runColumn < 0) throw PlanError(name + ": line " + std::to_string(line) + ": no 'run' column");
    return h;
}

// One run's record: its cells converted and checked.
PlanRun ParseRow(const Header& h, const std::vector<std::string>& cells, int line, const std::string& folder,
                 const std::string& name)
{
    const Plan& plan = h.plan;
    // A record must have exactly as many cells as the header, neither fewer nor more.
    if (cells.size() != h.planColumnOf.size())
        throw PlanError(name + ": line " + std::to_string(line) + ": " + std::to_string(cells.size()) +
                        " cells, the header has " + std::to_string(h.planColumnOf.size()));
    PlanRun run;
    run.line = line;
    // NaN marks "use the base value": empty cells are skipped below and keep it, and SetupFor
    // skips NaN values.
    run.values.assign(plan.columns.size(), std::numeric_limits<double>::quiet_NaN());
    run.id = cells[size_t(h.runColumn)];
    if (!ValidId(run.id))
        throw PlanError(At(name, line, h.runColumn + 1) + "run id '" + textio::ForMessage(run.id) +
                        "' is not letters, digits, '_' and '-'");
    for (size_t c = 0; c < cells.size(); ++c) {
        const int pc = h.planColumnOf[c];
        // The run cell (pc < 0) and empty cells are skipped.
        if (pc < 0 || cells[c].empty()) continue;
        const PlanColumn& column = plan.columns[size_t(pc)];
        const std::string where = At(name, line, int(c) + 1) + "(" + column.name + ") ";
        if (column.kind == ColumnKind::Drivers) {
            std::string path = cells[c];
            // The cell is non-empty here, so front() is defined. A relative path is resolved
            // against the plan's folder: "a.csv" with folder "/x" becomes "/x/a.csv".
            if (path.front() != '/') path = folder + "/" + path;
            if (!textio::FileExists(path))
                throw PlanError(where + "driver file '" + textio::ForMessage(cells[c]) + "' does not exist");
            run.drivers = path;
            continue;
        }
        double v = 0.0;
        // The cell shown through ForMessage: a NUL in it would cut the
        // message short, a huge one would be echoed whole.
        if (!numforms::TryStrToFloat(cells[c], v))
            throw PlanError(where + "'" + textio::ForMessage(cells[c]) + "' is not a valid floating point value");
        // A parsed NaN could not be told apart from an empty cell, so non-finite values are
        // refused.
        if (!std::isfinite(v)) throw PlanError(where + "'" + textio::ForMessage(cells[c]) + "' is not a finite number");
        // v is finite here, so only zero and negative steps are refused.
        if (column.kind == ColumnKind::Step && !(v > 0.0)) throw PlanError(where + msg::TimeStepNotPositive);
        run.values[size_t(pc)] = v;
    }
    return run;
}

}  // namespace

// skipped is added to every offset so that rowStart counts bytes of the text as given, BOM
// included, which is what ReadPlanRows seeks in the file.
Plan ParsePlan(std::string_view text, const std::string& folder, const std::string& name)
{
    // A byte-order mark, as spreadsheet programs write one.
    size_t skipped = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
        skipped = 3;
    }
    CsvReader reader(text);
    Header h = ParseHeader(reader, name);
    // Moving the plan out leaves h.plan's columns unspecified, and ParseRow reads them, so they
    // are restored from a copy.
    Plan plan = std::move(h.plan);
    h.plan.columns = plan.columns;
    // Ids are compared by hash (8 bytes a run where a set of the ids took
    // some 80); where two hashes meet, the runs read so far are compared
    // whole, in line order, so that the first duplicate is the one reported
    // and before any fault in a later record.
    std::vector<uint64_t> hashes;
    // When all hashes differ, the check costs only a sort. On a collision the ids read so far are
    // compared in line order. A hash collision between distinct ids throws nothing.
    const auto checkIds = [&] {
        std::vector<uint64_t> sorted = hashes;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return;
        std::set<std::string_view> ids;
        for (const PlanRun& run : plan.runs)
            if (!ids.insert(run.id).second)
                throw PlanError(At(name, run.line, h.runColumn + 1) + "duplicate run id '" +
                                textio::ForMessage(run.id) + "'");
    };
    std::vector<std::string> cells;
    int line = 0;
    for (;;) {
        // The offset and line are taken before Next consumes the record, so each points at the
        // start of its own record.
        const uint64_t start = skipped + reader.Position();
        const int startLine = reader.Line();
        try {
            try {
                if (!reader.Next(cells, line)) break;
            } catch (const PlanError& e) {
                throw PlanError(name + ": " + e.what());
            }
            plan.runs.push_back(ParseRow(h, cells, line, folder, name));
        } catch (const PlanError&) {
            checkIds();
            throw;
        }
        // Hashes, offsets and lines are recorded only for rows that parsed, so they stay parallel
        // to plan.runs.
        hashes.push_back(std::hash<std::string>{}(plan.runs.back().id));
        plan.rowStart.push_back(start);
        plan.rowLine.push_back(startLine);
    }
    checkIds();
    if (plan.runs.empty()) throw PlanError(name + ": no runs");
    // The closing offset gives rowStart one more entry than there are runs, so each record r spans
    // rowStart[r] to rowStart[r + 1].
    plan.rowStart.push_back(skipped + text.size());
    return plan;
}

Plan ReadPlan(const std::string& path, const std::string& folder, const std::string& name)
{
    return ParsePlan(ReadWholeFile(path, name), folder, name);
}

// Owned by PlanRows through a unique_ptr. reader views text, which the caller keeps alive, and
// cells is reused from one record to the next.
struct PlanRows::State {
    std::string folder, name;
    std::string_view text;
    // Starts over an empty view and is replaced in the constructor once the BOM has been stripped.
    CsvReader reader{std::string_view()};
    Header header;
    std::vector<std::string> cells;
};

// Unlike ParsePlan, no offsets are kept, so the stripped BOM's length is not recorded.
PlanRows::PlanRows(std::string_view text, const std::string& folder, const std::string& name)
    : s_(std::make_unique<State>())
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    s_->folder = folder;
    s_->name = name;
    s_->text = text;
    s_->reader = CsvReader(text);
    s_->header = ParseHeader(s_->reader, name);
}

PlanRows::~PlanRows() = default;

const std::vector<PlanColumn>& PlanRows::Columns() const { return s_->header.plan.columns; }

// Each record gets ParseRow's checks and messages, but duplicate ids are not checked.
bool PlanRows::Next(PlanRun& run)
{
    int line = 0;
    try {
        if (!s_->reader.Next(s_->cells, line)) return false;
    } catch (const PlanError& e) {
        throw PlanError(s_->name + ": " + e.what());
    }
    run = ParseRow(s_->header, s_->cells, line, s_->folder, s_->name);
    return true;
}

// Fails fast on faults without holding runs. Only when two hashes meet is the text parsed again by
// ParsePlan, whose message is then the one raised.
size_t CheckPlan(std::string_view text, const std::string& folder, const std::string& name)
{
    // Ids are compared by hash; a plan with two equal hashes, or with a fault
    // after them, is parsed whole so that the first fault in line order is
    // the one reported, with ParsePlan's message.
    std::vector<uint64_t> hashes;
    const auto repeated = [&] {
        std::vector<uint64_t> sorted = hashes;
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    };
    try {
        PlanRows rows(text, folder, name);
        PlanRun run;
        while (rows.Next(run)) hashes.push_back(std::hash<std::string>{}(run.id));
    } catch (const PlanError&) {
        // Because of the collision, ParsePlan throws the first fault in line order, either a
        // duplicate id or this same fault. The rethrow covers the case where it returns.
        if (repeated()) ParsePlan(text, folder, name);
        throw;
    }
    // With no fault, ParsePlan throws on a real duplicate and returns quietly when only hashes
    // met.
    if (repeated()) ParsePlan(text, folder, name);
    if (hashes.empty()) throw PlanError(name + ": no runs");
    return hashes.size();
}

}  // namespace ensemble

namespace ensemble {

namespace {
constexpr char kIndexMagic[8] = {'D', 'Z', 'P', 'I', 'D', 'X', '1', '\n'};
}

// The index layout is the magic at byte 0, then the run count n at byte 8, then 16 bytes per run
// (record offset, then line) from byte 16, then the end offset at 16 + 16n. All values are
// little-endian uint64. Two runs give a 56-byte file. rowStart must hold runs + 1 entries, as
// ParsePlan leaves it.
void WritePlanIndex(const std::string& path, const Plan& plan)
{
    std::string bytes(kIndexMagic, sizeof kIndexMagic);
    const auto put = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(char((v >> (8 * i)) & 0xff));
    };
    put(plan.runs.size());
    for (size_t r = 0; r < plan.runs.size(); ++r) {
        put(plan.rowStart[r]);
        put(uint64_t(plan.rowLine[r]));
    }
    put(plan.rowStart.back());
    textio::WriteFileAtomically(
        path, [&](textio::TextWriter& w) { w.Write(bytes); }, textio::Links::Replace);
}

// Every lookup seeks the index, so only the requested rows and the header are read, whatever the
// plan's size.
Plan ReadPlanRows(const std::string& planPath, const std::string& indexPath, const std::vector<size_t>& rows,
                  const std::string& folder)
{
    const auto fail = [&](const std::string& why) {
        return PlanError(indexPath + ": " + why + "; the sweep's folder is damaged");
    };
    std::ifstream index(indexPath, std::ios::binary);
    if (!index) throw fail("cannot be read");
    const auto get = [&](uint64_t at) {
        unsigned char b[8];
        index.seekg(std::streamoff(at));
        if (!index.read(reinterpret_cast<char*>(b), 8)) throw fail("cut short");
        uint64_t v = 0;
        // Bytes are assembled from the last to the first, undoing put's little-endian order.
        for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
        return v;
    };
    char magic[sizeof kIndexMagic];
    if (!index.read(magic, sizeof magic) || std::memcmp(magic, kIndexMagic, sizeof magic) != 0)
        throw fail("not a plan index");
    const uint64_t n = get(8);
    const uint64_t end = get(16 + 16 * n);
    std::ifstream file(planPath, std::ios::binary);
    std::error_code ec;
    // The plan file's size must equal the recorded end, so a plan changed since indexing is
    // refused before any row is parsed.
    if (!file || std::filesystem::file_size(planPath, ec) != end || ec) throw fail("does not fit " + planPath);
    const auto text = [&](uint64_t from, uint64_t to) {
        if (to < from || to > end) throw fail("offsets out of order");
        std::string t(size_t(to - from), '\0');
        file.seekg(std::streamoff(from));
        if (!file.read(t.data(), std::streamsize(t.size()))) throw fail("does not fit " + planPath);
        return t;
    };
    // The header text runs from byte 0 to the first record's offset, BOM included, or to the end
    // when the plan has no runs.
    const std::string head = text(0, n > 0 ? get(16) : end);
    std::string_view headView(head);
    if (headView.substr(0, 3) == "\xEF\xBB\xBF") headView.remove_prefix(3);
    CsvReader headReader(headView);
    Header h = ParseHeader(headReader, planPath);
    Plan plan;
    plan.columns = h.plan.columns;
    std::vector<std::string> cells;
    // Rows are read in the order given. A repeated row is parsed again and appended again.
    for (size_t r : rows) {
        if (r >= n)
            throw PlanError("run " + std::to_string(r) + " is not in the plan (" + std::to_string(n) + " runs)");
        const uint64_t from = get(16 + 16 * r), to = get(16 + 16 * (r + 1));
        const int line = int(get(16 + 16 * r + 8));
        const std::string record = text(from, to);
        // The reader starts at the record's recorded line, so messages name the line in the plan
        // file.
        CsvReader reader(record, line);
        int at = 0;
        try {
            if (!reader.Next(cells, at)) throw fail("run " + std::to_string(r) + " has no record");
        } catch (const csv::CsvError& e) {
            throw PlanError(planPath + ": " + e.what());
        }
        plan.runs.push_back(ParseRow(h, cells, at, folder, planPath));
    }
    return plan;
}

}  // namespace ensemble
