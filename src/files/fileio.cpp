/*
 * Reads and writes the model's parameter, driver and output files as fixed-width text fields.
 * Driver and output files live in module-level handles that are used in order: OpenDriverFile or
 * OpenDriverTable, then ReadDriverLine or GetCurrentDrivers, then CloseDriverFile; and
 * OpenOutputFile, then WriteOutputLine or ReadOutputLine, then CloseOutputFile. A new driver file
 * is built in an AtomicFileWriter and appears only when CloseDriverFile commits it. Any line call
 * on a handle that is not open raises EBADF. GetCurrentDrivers keeps the previous and next driver
 * rows in globals and steps or interpolates between them as time advances.
 */
#include "files/fileio.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

#include "files/numforms.h"
#include "files/textio.h"
#include "model/fpcheck.h"

using textio::AtomicFileWriter;
using textio::TextReader;
using textio::TextWriter;

using fileio::FieldWidth;

namespace {

// Drops spaces only, not tabs, and lowercases the rest, so "My Model " matches "mymodel".
std::string StripBlanksLower(std::string_view s)
{
    std::string r;
    for (char c : s)
        if (c != ' ') r.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    return r;
}

// Module-level handles of the driver and output files.
std::string g_driverPath;
// Stays null when OpenDriverFile found no file. RewindDriverFile then tries to open it again.
std::unique_ptr<TextReader> g_driverIn;
std::unique_ptr<AtomicFileWriter> g_driverOut;
// Set when the look-up has read past the last data line.
bool g_driverDataEnded = false;
// A run's drivers given in memory, looked up instead of the file, and the
// next row to read.
std::shared_ptr<const fileio::DriverTable> g_driverTable;
// Index of the next row of g_driverTable to hand out.
size_t g_driverRow = 0;

std::unique_ptr<TextReader> g_outputIn;
std::unique_ptr<TextWriter> g_outputOut;
// Set when the output reader stopped before a last line that is no record.
bool g_outputLastLineIncomplete = false;

// Raises EBADF when no driver file is open for reading.
TextReader& DriverReader()
{
    if (!g_driverIn) textio::RaiseOsError(EBADF);
    return *g_driverIn;
}

// Back to the top of the driver file; a file that was not there when it was
// opened is looked for again.
void RewindDriverFile()
{
    if (g_driverIn)
        g_driverIn->Rewind();
    else
        g_driverIn = std::make_unique<TextReader>(g_driverPath);
}

// Copies only the values of entries 1 to numdrive. Entry 0 and the names are left as they are.
void CopyValues(drivearray& to, const drivearray& from, int numdrive)
{
    for (int i = 1; i <= numdrive; ++i) to[i].value = from[i].value;
}

// Right- or left-aligns the text in FieldWidth columns and adds one blank. Longer text is written
// whole with its blank, which moves the later columns.
char* PutField(char* p, const char* s, const char* e, bool left)
{
    const int n = int(e - s);
    if (n > FieldWidth) {  // never for numbers; kept whole like the writers' text
        std::memcpy(p, s, size_t(n));
        p[n] = ' ';
        return p + n + 1;
    }
    std::memset(p, ' ', FieldWidth + 1);
    std::memcpy(left ? p : p + FieldWidth - n, s, size_t(n));
    return p + FieldWidth + 1;
}

// A number in a 25-character field, then one blank.
template <class Writer>
inline char* PutNumber(char* p, double v, Writer write, bool left)
{
    char tmp[numforms::MaxNumberText];
    char* e = write(tmp, v);
    return PutField(p, tmp, e, left);
}

// The same for the 13-digit form of a finite number, which is always 19
// characters, 20 with its sign: written straight into its place.
inline char* PutSci13Right(char* p, double v)
{
    // Infinities and NaN take the general path because their text is not the fixed 19 or 20
    // characters.
    if (!std::isfinite(v)) [[unlikely]]
        return PutNumber(p, v, numforms::WriteSci13, false);
    static_assert(FieldWidth >= 20 && FieldWidth - 19 <= 8, "the padding is one 8-byte store");
    std::memcpy(p, "        ", 8);
    // A positive number starts 19 bytes before the field end and a negative one 20, so the sign
    // fits. The 8 blanks stored above cover the padding in both cases.
    char* const start = p + FieldWidth - 19 - (std::signbit(v) ? 1 : 0);
    char* const end = numforms::WriteSci13(start, v);
    assert(end == p + FieldWidth);
    *end = ' ';
    return end + 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameter file

bool ReadParamFile(const std::string& filename, int numparam, paramarray& params, int numstate, statearray& states)
{
    // Cleared before reading, so it is also cleared when the file is then refused.
    ParamsChanged = false;
    TextReader in(filename);

    // Only the name and version fields are read: the rest of a header line of
    // any length is skipped without being held.
    const std::string head = in.ReadChars(26);
    std::string version;
    // When the first field is not the model's name, the reader goes back to the top and the
    // version is taken as "Unknown", which the test below compares like any other version.
    if (StripBlanksLower(head) == StripBlanksLower(ModelDef.modelname)) {
        // One character more than the model's version: a longer field differs.
        version = in.ReadField(int(ModelDef.versionnumber.size()) + 1);
        in.SkipLine();
    } else {
        in.Rewind();
        version = "Unknown";
    }
    // A refused file leaves params and states unchanged.
    if (version != ModelDef.versionnumber) {
        ShowCoreError(msg::ParamFileIncompatible);
        return false;
    }

    assert(numstate <= MaxStates && numparam <= MaxParams);
    // Values are gathered here first, so states and params change only after every line has been
    // read.
    double stateValues[MaxStates];
    double paramValues[MaxParams];
    // Each line skips the name field, reads the number and skips the rest, such as the units.
    auto readValue = [&in]() {
        in.ReadChars(FieldWidth);
        const double v = in.ReadNumber();
        in.SkipLine();
        return v;
    };
    // States come before parameters, in the order WriteParamFile writes them.
    for (int i = 0; i < numstate; ++i) stateValues[i] = readValue();
    for (int j = 0; j < numparam; ++j) paramValues[j] = readValue();

    for (int i = 1; i <= numstate; ++i) states[i].value = stateValues[i - 1];
    for (int j = 1; j <= numparam; ++j) params[j].value = paramValues[j - 1];
    return true;
}

void WriteParamFile(const std::string& filename, int numparam, const paramarray& params, int numstate,
                    const statearray& states, textio::Links links)
{
    textio::WriteFileAtomically(
        filename,
        [&](TextWriter& out) {
            out.Write(numforms::CutField(ModelDef.modelname, FieldWidth, true));
            out.Write(" ", 1);
            out.Write(numforms::CutField(ModelDef.versionnumber, FieldWidth, true));
            out.EndLine();
            // One line holds the name field, the value, a blank and the units field.
            auto line = [&out](const std::string& name, double value, const std::string& units) {
                out.Write(numforms::CutField(name, FieldWidth, true));
                char buf[numforms::MaxNumberText];
                out.Write(buf, size_t(numforms::WriteParValue(buf, value) - buf));
                out.Write(" ", 1);
                out.Write(numforms::CutField(units, FieldWidth, true));
                out.EndLine();
            };
            for (int i = 1; i <= numstate; ++i) line(states[i].name, states[i].value, states[i].units);
            for (int j = 1; j <= numparam; ++j) line(params[j].name, params[j].value, params[j].units);
        },
        links);
    // Reached only when the write did not raise.
    ParamsChanged = false;
}

// ---------------------------------------------------------------------------
// Driver file

std::string fileio::DriverHeaderLine(const std::string& first, int numdrive, const drivearray& drivers, bool units,
                                     int width, const char* separator)
{
    // Every field, the last one included, is followed by the separator.
    std::string line = numforms::CutField(first, width, true) + separator;
    for (int i = 1; i <= numdrive; ++i)
        line += numforms::CutField(units ? drivers[i].units : drivers[i].name, width, true) + separator;
    return line;
}

void OpenDriverFile(const std::string& filename, int numdrive, const drivearray& drivers, bool create)
{
    // Any driver file still being written is committed here before the new one replaces it.
    CloseDriverFile();
    g_driverTable.reset();
    g_driverPath = filename;
    g_driverDataEnded = false;
    // The names line and the units line go to the temporary, and the file appears only when
    // CloseDriverFile commits it.
    if (create) {
        auto file = std::make_unique<AtomicFileWriter>(filename);
        TextWriter& out = file->Out();
        out.Write(fileio::DriverHeaderLine("Time", numdrive, drivers, false));
        out.EndLine();
        out.Write(fileio::DriverHeaderLine(ModelDef.timeunit, numdrive, drivers, true));
        out.EndLine();
        g_driverOut = std::move(file);
        return;
    }
    // The error is shown and g_driverIn stays null, so later reads raise EBADF until a rewind
    // finds the file.
    if (!textio::FileExists(filename)) {
        ShowCoreError(msg::DriverFileMissing);
        return;
    }
    g_driverIn = std::make_unique<TextReader>(filename);
    g_driverIn->SkipLine();
    g_driverIn->SkipLine();
}

namespace {
// Reads the time and numdrive values. A line that is all zeros, time included, ends the data, and
// the rest of the file is skipped so that Eof holds from then on. drivers changes only for a data
// line. numdrive must not exceed MaxDrivers.
bool ReadDriverLineFrom(TextReader& in, double& time, int numdrive, drivearray& drivers)
{
    if (in.Eof()) return false;
    double values[MaxDrivers + 1];
    bool allZero = true;
    for (int i = 0; i <= numdrive; ++i) {
        values[i] = in.ReadNumber();
        if (values[i] != 0.0) allZero = false;
    }
    in.SkipLine();
    if (allZero) {
        while (!in.Eof()) in.SkipLine();
        return false;
    }
    time = values[0];
    for (int i = 1; i <= numdrive; ++i) drivers[i].value = values[i];
    return true;
}
}  // namespace

bool ReadDriverLine(double& time, int numdrive, drivearray& drivers)
{
    return ReadDriverLineFrom(DriverReader(), time, numdrive, drivers);
}

namespace {
// A row of zeros ends the data, as a line of zeros ends a file's.
bool EndsDriverData(const fileio::DriverRow& row, int numdrive)
{
    if (row.time != 0.0) return false;
    for (int i = 0; i < numdrive; ++i)
        if (row.values[size_t(i)] != 0.0) return false;
    return true;
}

// The look-up's next data row, from the table when the run has one.
bool NextDriverRow(double& time, int numdrive, drivearray& drivers)
{
    // Without a table, rows come from the open driver file.
    if (!g_driverTable) return ReadDriverLine(time, numdrive, drivers);
    if (g_driverRow >= g_driverTable->size()) return false;
    const fileio::DriverRow& row = (*g_driverTable)[g_driverRow++];
    if (EndsDriverData(row, numdrive)) {
        // After a zero row every later call returns false until RestartDriverRows sets the index
        // back.
        g_driverRow = g_driverTable->size();
        return false;
    }
    time = row.time;
    for (int i = 1; i <= numdrive; ++i) drivers[i].value = row.values[size_t(i - 1)];
    return true;
}

// Table rows restart at 0. A file is rewound and its two header lines skipped.
void RestartDriverRows()
{
    if (g_driverTable) {
        g_driverRow = 0;
        return;
    }
    RewindDriverFile();
    TextReader& in = DriverReader();
    in.SkipLine();
    in.SkipLine();
}
}  // namespace

// Only the first data line is checked. A file that ends or reaches a zero line before any data
// raises NoDataLines.
void fileio::CheckDriverFile(const std::string& filename, int numdrive)
{
    TextReader in(filename);
    in.SkipLine();
    in.SkipLine();
    double time = 0.0;
    auto drivers = std::make_unique<drivearray>();
    if (!ReadDriverLineFrom(in, time, numdrive, *drivers)) throw EInOutError(msg::NoDataLines, EINVAL);
}

// Collects rows up to the first all-zero line or the end of the file. For example, rows at time 0,
// 5 and 10 followed by a zero line give a table of three rows.
fileio::DriverTable fileio::ReadDriverTable(const std::string& filename, int numdrive)
{
    TextReader in(filename);
    in.SkipLine();
    in.SkipLine();
    DriverTable table;
    auto drivers = std::make_unique<drivearray>();
    double time = 0.0;
    while (ReadDriverLineFrom(in, time, numdrive, *drivers)) {
        DriverRow row{};
        row.time = time;
        for (int i = 1; i <= numdrive; ++i) row.values[size_t(i - 1)] = (*drivers)[i].value;
        table.push_back(row);
    }
    if (table.empty()) throw EInOutError(msg::NoDataLines, EINVAL);
    return table;
}

// Only the first row is checked, because a zero row there means the data is empty.
void fileio::CheckDriverTable(const DriverTable& table, int numdrive)
{
    if (table.empty() || EndsDriverData(table.front(), numdrive)) throw EInOutError(msg::NoDataLines, EINVAL);
}

// CloseDriverFile drops any reader, commits any pending write and resets the old table before this
// one takes its place. The table is held shared and read only.
void fileio::OpenDriverTable(std::shared_ptr<const DriverTable> table)
{
    CloseDriverFile();
    g_driverDataEnded = false;
    g_driverRow = 0;
    g_driverTable = std::move(table);
}

bool WriteDriverLine(double time, int numdrive, const drivearray& drivers)
{
    if (!g_driverOut) textio::RaiseOsError(EBADF);
    try {
        TextWriter& out = g_driverOut->Out();
        // Room for numdrive + 1 fields of FieldWidth + 1 bytes plus CR LF. Numbers never need
        // more.
        char* p = out.Reserve(size_t(numdrive + 1) * (FieldWidth + 1) + 2);
        p = PutNumber(p, time, numforms::WriteSci13, true);
        for (int i = 1; i <= numdrive; ++i) p = PutNumber(p, drivers[i].value, numforms::WriteSci13, true);
        *p++ = '\r';
        *p++ = '\n';
        out.Commit(p);
    } catch (...) {
        g_driverOut.reset();  // drops the unfinished file; an old one stays
        throw;
    }
    return true;
}

// The look-up starts over when both PrevDriverTime and NextDriverTime are 0. A row with a negative
// time is interpolated toward linearly, while a positive time takes effect as a step. For example,
// with rows (0, 1) and (-10, 3) at t = 4, f = (4 - 0) / (10 - 0) = 0.4 and the value is 1 + 0.4 *
// 2 = 1.8.
void GetCurrentDrivers(drivearray& drivers, double t)
{
    const int numdrive = ModelDef.numdrive;
    if (PrevDriverTime == 0.0 && NextDriverTime == 0.0) {
        g_driverDataEnded = false;
        RestartDriverRows();
        NextDriverRow(NextDriverTime, numdrive, NextDrivers);
        PrevDriverTime = NextDriverTime;
        CopyValues(PrevDrivers, NextDrivers, numdrive);
        CopyValues(drivers, NextDrivers, numdrive);
    }
    // Past the last data line nothing more is read: its values stay in force
    // whatever the time (also for a stop time of 0 or below).
    while (!g_driverDataEnded && std::fabs(NextDriverTime) <= t) {
        PrevDriverTime = NextDriverTime;
        CopyValues(drivers, NextDrivers, numdrive);
        CopyValues(PrevDrivers, NextDrivers, numdrive);
        if (!NextDriverRow(NextDriverTime, numdrive, NextDrivers)) {
            // Sets the next time past the stop time as the loop is left for good.
            NextDriverTime = 2.0 * StopTime;
            g_driverDataEnded = true;
        }
    }
    // Interpolates only before the data ends and over a segment of nonzero length, so the divisor
    // is never 0.
    if (!g_driverDataEnded && NextDriverTime < 0.0 && std::fabs(NextDriverTime) != std::fabs(PrevDriverTime)) {
        // Checked like the model's arithmetic: huge driver values overflow here.
        const double f = fp::Div(fp::Sub(t, std::fabs(PrevDriverTime)),
                                 fp::Sub(std::fabs(NextDriverTime), std::fabs(PrevDriverTime)));
        for (int i = 1; i <= numdrive; ++i)
            drivers[i].value =
                fp::Add(PrevDrivers[i].value, fp::Mul(f, fp::Sub(NextDrivers[i].value, PrevDrivers[i].value)));
    }
}

// The writer leaves the global before Commit. If Commit raises, the uncommitted writer is
// destroyed and no handle is left behind.
void CloseDriverFile()
{
    g_driverIn.reset();
    g_driverTable.reset();
    if (g_driverOut) {
        std::unique_ptr<AtomicFileWriter> file = std::move(g_driverOut);
        file->Commit();
    }
}

// ---------------------------------------------------------------------------
// Output file

size_t fileio::OutputLineCapacity(int numstate, int numprocess)
{
    // Counts the time, every driver, the states and the processes numbered past the model's
    // states, then adds CR LF. For example, 2 drivers, 3 states and numprocess 5 with
    // ModelDef.numstate 3 give 1 + 2 + 3 + 2 = 8 columns.
    const int columns = 1 + ModelDef.numdrive + numstate + (numprocess - ModelDef.numstate);
    return size_t(columns > 0 ? columns : 1) * (FieldWidth + 1) + 2;
}

// The caller must reserve OutputLineCapacity bytes at p. Time is written in general form with 15
// digits, and the driver values come from DriverVars rather than from the arguments.
char* fileio::FormatOutputLine(char* p, int numstate, const statearray& states, int numprocess, double time,
                               const processarray& processes)
{
    p = PutNumber(
        p, time, [](char* o, double v) { return numforms::WriteGeneral(o, v, 15); }, false);
    for (int i = 1; i <= ModelDef.numdrive; ++i) p = PutSci13Right(p, DriverVars[i].value);
    for (int i = 1; i <= numstate; ++i) p = PutSci13Right(p, states[i].value);
    for (int k = ModelDef.numstate + 1; k <= numprocess; ++k) p = PutSci13Right(p, processes[k].value);
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

void OpenOutputFile(const std::string& filename, int numstate, const statearray& states, int numprocess,
                    const processarray& processes, bool create)
{
    CloseOutputFile();
    if (!create) {
        g_outputLastLineIncomplete = false;
        g_outputIn = std::make_unique<TextReader>(filename);
        g_outputIn->SkipLine();
        g_outputIn->SkipLine();
        return;
    }
    auto out = std::make_unique<TextWriter>(filename, TextWriter::Lock::ForRun);
    for (int line = 0; line < 2; ++line) {
        const bool units = line == 1;
        std::string text = numforms::CutField(units ? ModelDef.timeunit : std::string("Time"), FieldWidth, false) + " ";
        auto add = [&](const std::string& name, const std::string& unit) {
            text += numforms::CutField(units ? unit : name, FieldWidth, false);
            text += ' ';
        };
        for (int i = 1; i <= ModelDef.numdrive; ++i) add(DriverVars[i].name, DriverVars[i].units);
        for (int i = 1; i <= numstate; ++i) add(states[i].name, states[i].units);
        for (int k = ModelDef.numstate + 1; k <= numprocess; ++k) add(processes[k].name, processes[k].units);
        out->Write(text);
        out->EndLine();
    }
    g_outputOut = std::move(out);
}

bool WriteOutputLine(int numstate, const statearray& states, int numprocess, double time, const processarray& processes)
{
    if (!g_outputOut) textio::RaiseOsError(EBADF);
    TextWriter& out = *g_outputOut;
    // When the writer discards its output, the line is not even formatted.
    if (out.Discards()) return true;
    char* p = out.Reserve(fileio::OutputLineCapacity(numstate, numprocess));
    out.Commit(fileio::FormatOutputLine(p, numstate, states, numprocess, time, processes));
    return true;
}

bool ReadOutputLine(double& time, int /*numdrive*/, drivearray& drivers, int numstate, statearray& states,
                    int numprocess, processarray& processes)
{
    if (!g_outputIn) textio::RaiseOsError(EBADF);
    TextReader& in = *g_outputIn;
    if (in.Eof()) return false;
    // A kill can cut the last line anywhere. Its numbers are only taken once
    // every column has been read whole; a number that runs into the end of
    // the file may be cut short itself (the writer ends every number with a
    // blank), so it does not count as whole.
    const int numprocessed = numprocess > ModelDef.numstate ? numprocess - ModelDef.numstate : 0;
    // Counts the columns the same way FormatOutputLine writes them.
    const int columns = 1 + ModelDef.numdrive + numstate + numprocessed;
    double values[1 + MaxDrivers + MaxStates + MaxProcesses];
    for (int c = 0; c < columns; ++c) {
        const TextReader::NumberEnd end = in.ReadNumberAtEnd(values[c]);
        if (end == TextReader::NumberEnd::Whole) continue;
        // Nothing but blank lines after the last record is no cut line.
        if (!(end == TextReader::NumberEnd::NoneLeft && c == 0 && in.AfterLineEnd())) g_outputLastLineIncomplete = true;
        return false;
    }
    int c = 0;
    time = values[c++];
    for (int i = 1; i <= ModelDef.numdrive; ++i) drivers[i].value = values[c++];
    for (int i = 1; i <= numstate; ++i) states[i].value = values[c++];
    for (int k = ModelDef.numstate + 1; k <= numprocess; ++k) processes[k].value = values[c++];
    // The rest of the record's line is skipped only once every column has been read whole.
    in.SkipLine();
    return true;
}

bool fileio::OutputLastLineIncomplete() { return g_outputLastLineIncomplete; }

// The writer leaves the global before Close, so a failing Close leaves no handle behind.
void CloseOutputFile()
{
    g_outputIn.reset();
    if (g_outputOut) {
        std::unique_ptr<TextWriter> out = std::move(g_outputOut);
        out->Close();
    }
}
