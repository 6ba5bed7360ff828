// Parameter, driver and output files. The unit holds one driver file and one
// output file at a time; a parameter file is read or written whole.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "files/textio.h"
#include "model/stypes.h"

// Parameter file ------------------------------------------------------------

// Checks the header against the model and loads the values. All or nothing:
// the tables change only once the whole file has been read. Returns false
// (after telling the user) for a file of another model or version.
bool ReadParamFile(const std::string& filename, int numparam, paramarray& params, int numstate, statearray& states);

// Replaces the file atomically; on failure the old file is left as it was and
// ParamsChanged is not cleared. A link at `filename` is followed (a save) or
// replaced (a result), as `links` says.
void WriteParamFile(const std::string& filename, int numparam, const paramarray& params, int numstate,
                    const statearray& states, textio::Links links = textio::Links::Follow);

// Driver file ---------------------------------------------------------------

// create false: opens for reading past the two header lines; a missing file
// is reported to the user and left unopened. create true: starts a new file
// (replacing any old one only when CloseDriverFile completes it).
void OpenDriverFile(const std::string& filename, int numdrive, const drivearray& drivers, bool create);
bool ReadDriverLine(double& time, int numdrive, drivearray& drivers);
namespace fileio {
// What a run needs of its driver file before it starts, checked without
// keeping it open: it opens, is a regular file, and has a data line after
// its two header lines. Raises EInOutError ("File not found", "Not a regular
// file", "Invalid numeric input", "No data lines", ...).
void CheckDriverFile(const std::string& filename, int numdrive);

// A driver file's data in memory: each row a time and the model's driver
// values, in the file's meaning (a negative time ramps to its row; a row of
// zeros ends the data).
struct DriverRow {
    double time = 0.0;
    std::array<double, MaxDrivers> values{};
};
using DriverTable = std::vector<DriverRow>;
// Every data line of a driver file, read as a run reads them: the same
// doubles. Raises the reader's EInOutError, "No data lines" for none.
DriverTable ReadDriverTable(const std::string& filename, int numdrive);
// "No data lines" (EInOutError) for a table a run could not start from.
void CheckDriverTable(const DriverTable& table, int numdrive);
// The look-up (GetCurrentDrivers) reads `table` instead of a file until
// CloseDriverFile.
void OpenDriverTable(std::shared_ptr<const DriverTable> table);
}  // namespace fileio
bool WriteDriverLine(double time, int numdrive, const drivearray& drivers);
// Sets the drivers in force at `time` (steps and ramps), advancing through the
// file with PrevDriverTime/NextDriverTime; both 0 starts again at the top.
void GetCurrentDrivers(drivearray& drivers, double time);
void CloseDriverFile();

// Output file ---------------------------------------------------------------

// create true: takes the run's lock on a regular file (EOutputFileBusy when
// another run holds it) before cutting it; pipes are refused.
void OpenOutputFile(const std::string& filename, int numstate, const statearray& states, int numprocess,
                    const processarray& processes, bool create);
bool WriteOutputLine(int numstate, const statearray& states, int numprocess, double time,
                     const processarray& processes);
// False at the end of the records. A last line that does not hold every
// column whole (cut by a kill) is no record: the reader stops before it and
// OutputLastLineIncomplete() says so.
bool ReadOutputLine(double& time, int numdrive, drivearray& drivers, int numstate, statearray& states, int numprocess,
                    processarray& processes);
void CloseOutputFile();

namespace fileio {
// The output file open for reading ended in a line that is no record.
bool OutputLastLineIncomplete();

// Width of a title's or number's column in the files, before its blank.
constexpr int FieldWidth = 25;

// Closes the file when a reader leaves its scope, also on an error. Only for
// files opened for reading: closing those cannot fail.
struct DriverFileCloser {
    ~DriverFileCloser() { CloseDriverFile(); }
};
struct OutputFileCloser {
    ~OutputFileCloser() { CloseOutputFile(); }
};

// Line writers shared with the driver editor and the benchmarks.
// Header line of a driver file: each title cut to `width` characters and
// padded, then `separator` ("%-25.25s " in the file), CR LF not included.
std::string DriverHeaderLine(const std::string& first, int numdrive, const drivearray& drivers, bool units,
                             int width = FieldWidth, const char* separator = " ");
// Appends one output data line (CR LF included) to `out`; returns the end.
// `out` needs room for OutputLineCapacity(n) characters.
char* FormatOutputLine(char* out, int numstate, const statearray& states, int numprocess, double time,
                       const processarray& processes);
size_t OutputLineCapacity(int numstate, int numprocess);
}  // namespace fileio
