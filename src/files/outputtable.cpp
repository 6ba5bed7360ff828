#include "files/outputtable.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <algorithm>
#include <memory>
#include <new>

#include "files/fileio.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"

void TOutputTable::SetColumnsFromModel()
{
    std::vector<std::string> names{"Time"}, units{ModelDef.timeunit}, symbols{"Time"};
    for (int i = 1; i <= ModelDef.numdrive; ++i) {
        names.push_back(DriverVars[i].name);
        units.push_back(DriverVars[i].units);
        symbols.push_back(DriverVars[i].symbol);
    }
    for (int i = 1; i <= ModelDef.numstate; ++i) {
        names.push_back(StateVars[i].name);
        units.push_back(StateVars[i].units);
        symbols.push_back(StateVars[i].symbol);
    }
    for (int k = ModelDef.numstate + 1; k <= ModelDef.numprocess; ++k) {
        names.push_back(ProcessVars[k].name);
        units.push_back(ProcessVars[k].units);
        symbols.push_back(ProcessVars[k].symbol);
    }
    SetColumns(std::move(names), std::move(units), symbols);
}

void TOutputTable::SetColumns(std::vector<std::string> names, std::vector<std::string> units,
                              const std::vector<std::string>& symbols)
{
    names_ = std::move(names);
    units_ = std::move(units);
    units_.resize(names_.size());
    columns_ = int(names_.size());
    labels_ = names_;
    symbols_.clear();
    if (symbols.size() == names_.size()) {
        symbols_ = symbols;
        std::map<std::string, int> uses;
        for (const std::string& n : names_) ++uses[n];
        for (size_t c = 0; c < names_.size(); ++c)
            if (uses[names_[c]] > 1) labels_[c] = names_[c] + " [" + symbols[c] + "]";
    }
    values_.clear();
}

// The same digits as the general format writes (it rounds through to_chars
// with the same precision), read back as the nearest double: equal to parsing
// the cell's text, without making it. As the number reader does, a text below
// the smallest double reads as zero; one above the largest is no number.
double TOutputTable::RoundedTo(double v, int digits)
{
    char buf[40];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1).ptr;
    double r = v;
    if (std::from_chars(buf, end, r, std::chars_format::scientific).ec == std::errc::result_out_of_range)
        r = std::fabs(v) < 1 ? std::copysign(0.0, v) : std::numeric_limits<double>::quiet_NaN();
    return r;
}

char* TOutputTable::WriteText(char* out, int row, int col) const
{
    return numforms::WriteGeneral(out, Value(row, col), Digits(col));
}

std::string TOutputTable::Text(int row, int col) const
{
    char buf[numforms::MaxNumberText];
    return std::string(buf, WriteText(buf, row, col));
}

int TOutputTable::FindColumn(const std::string& name) const
{
    for (int c = Columns() - 1; c >= 0; --c)
        if (names_[size_t(c)] == name) return c;
    return -1;
}

int TOutputTable::FindLabel(const std::string& label) const
{
    for (int c = 0; c < Columns(); ++c)
        if (labels_[size_t(c)] == label) return c;
    return -1;
}

void CheckOutputHeading(const std::string& fileName)
{
    // The heading as OpenOutputFile writes it; trailing blanks do not count.
    std::string expected = numforms::CutField("Time", fileio::FieldWidth, false) + " ";
    const auto add = [&](const std::string& name) {
        expected += numforms::CutField(name, fileio::FieldWidth, false) + " ";
    };
    for (int i = 1; i <= ModelDef.numdrive; ++i) add(DriverVars[i].name);
    for (int i = 1; i <= ModelDef.numstate; ++i) add(StateVars[i].name);
    for (int k = ModelDef.numstate + 1; k <= ModelDef.numprocess; ++k) add(ProcessVars[k].name);
    const auto trimmed = [](std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    expected = trimmed(expected);
    std::unique_ptr<textio::TextReader> opened;
    try {
        opened = std::make_unique<textio::TextReader>(fileName);
    } catch (const std::exception&) {
        return;  // a file that cannot be read is the load's to report
    }
    textio::TextReader& in = *opened;
    // Enough past the heading to see another column begin: a longer first
    // line is no heading of this model.
    const std::string first = trimmed(in.ReadChars(int(expected.size()) + 2 * fileio::FieldWidth));
    if (first == expected) return;
    const std::string name = "\"" + textio::ForMessage(fileName) + "\"";
    if (first.empty() && in.Eof())
        throw Exception(name + " is not an output file of " + ModelDef.modelname + ": it is empty.");
    throw Exception(name + " is not an output file of " + ModelDef.modelname +
                    ": its first line is not the heading of the model's output (Time, the drivers, the state "
                    "variables and the processes).");
}

bool LoadOutputTable(TOutputTable& table, const std::string& fileName, double startTime, const TLoadProgress& progress)
{
    table.ClearRows();
    const int columns = table.Columns();
    // Private copies: viewing a file never changes the model's own tables.
    auto drivers = std::make_unique<drivearray>(DriverVars);
    auto states = std::make_unique<statearray>(StateVars);
    auto processes = std::make_unique<processarray>(ProcessVars);
    fileio::OutputFileCloser closer;
    OpenOutputFile(fileName, ModelDef.numstate, *states, ModelDef.numprocess, *processes, false);

    // Lines of the linked model are all the same length; the file's size
    // gives the row count closely enough to reserve and to show progress.
    int expected = 0;
    struct stat st;
    if (::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const double lineLength = double(fileio::OutputLineCapacity(ModelDef.numstate, ModelDef.numprocess));
        expected = int(std::min(double(st.st_size) / lineLength + 1, 2e9));
        try {
            table.ReserveRows(size_t(expected));
        } catch (const std::bad_alloc&) {
            // Grown as read instead; memory runs out only where it really does.
        }
    }

    std::vector<double> row(static_cast<size_t>(columns));
    double time = 0.0;
    int lines = 0;
    const int numdrive = ModelDef.numdrive, numstate = ModelDef.numstate, numprocess = ModelDef.numprocess;
    while (ReadOutputLine(time, numdrive, *drivers, numstate, *states, numprocess, *processes)) {
        if (progress && (++lines & 1023) == 0 && !progress(table.Rows(), expected)) return false;
        if (time < startTime) continue;
        size_t c = 0;
        row[c++] = time;
        for (int i = 1; i <= numdrive && c < row.size(); ++i) row[c++] = (*drivers)[i].value;
        for (int i = 1; i <= numstate && c < row.size(); ++i) row[c++] = (*states)[i].value;
        for (int k = numstate + 1; k <= numprocess && c < row.size(); ++k) row[c++] = (*processes)[k].value;
        try {
            table.AppendRow(row.data());
        } catch (const std::bad_alloc&) {
            throw Exception("Not enough memory to read the whole output file: " + std::to_string(table.Rows()) +
                            " rows were read.");
        }
    }
    table.SetLastLineIncomplete(fileio::OutputLastLineIncomplete());
    if (size_t(table.Rows()) * 2 < size_t(expected)) table.ShrinkToFit();
    return true;
}
