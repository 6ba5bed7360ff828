// The Python module's native part: the model's symbols, the file layer's
// readers and writers, and runs in memory. The model's tables are process
// globals, so every call that touches them holds one lock; the interpreter
// lock is released while a call waits for it and while it runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ensemble/merge.h"
#include "ensemble/settings.h"
#include "files/fileio.h"
#include "files/outputtable.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/memoryrun.h"
#include "run/runcontrol.h"
#include "run/runsetup.h"
#include "run/series.h"

namespace py = pybind11;

namespace {

// Held through Locked around each call that reads or changes the model's global tables;
// CheckResults takes no part in it.
std::mutex g_model;

// Each kind indexes g_errors, whose slot 0 is the base class, so kinds start at 1. RunModel
// reports 0 for success in the same integer.
enum Kind { Usage = 1, File = 2, Run = 3 };

// A refusal or failure with the command line's message, raised as the
// module's error of that kind once the interpreter lock is held again.
struct Failure {
    Kind kind;
    std::string message;
};

// The exception classes made when the module is imported: slot 0 is DezaError and slots 1 to 3
// follow Kind.
PyObject* g_errors[4] = {};

std::string Quoted(const std::string& path) { return "\"" + textio::ForMessage(path) + "\""; }

// Runs `f` with the model's tables to itself, without the interpreter lock.
template <class F>
auto Locked(F&& f)
{
    // The interpreter lock is released before waiting for the mutex because the mutex holder can
    // retake it (InterruptibleRecorder::StepDone does). Waiting here while still holding it could
    // deadlock. On return the guards unwind in reverse order, so the mutex is freed first and the
    // interpreter lock is retaken after. `f` must therefore build no Python objects.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(g_model);
    return f();
}

// Turns column vectors into a rows × columns array. Each columns[c] needs at least `rows` entries.
// For example, {{0,1,2},{5,6,7}} with rows 3 gives a 3×2 array whose row 1 is (1, 6). Empty
// columns with rows 0 give an empty array of the right width.
py::array_t<double> Matrix(const std::vector<std::vector<double>>& columns, size_t rows)
{
    py::array_t<double> a({rows, columns.size()});
    auto m = a.mutable_unchecked<2>();
    for (size_t c = 0; c < columns.size(); ++c)
        for (size_t r = 0; r < rows; ++r) m(r, c) = columns[c][r];
    return a;
}

// One line of a symbol table; `value` is NaN for drivers and processes, which carry no value here.
struct SymbolRow {
    std::string symbol, name, units, kind;
    double value;
};

// The model's arrays are indexed from 1. The order is states, parameters, then (withOthers)
// drivers and processes. Process entries start after numstate, so the first numstate slots of
// ProcessVars are skipped.
std::vector<SymbolRow> TableRows(const statearray& states, const paramarray& params, bool withOthers)
{
    std::vector<SymbolRow> rows;
    const double none = std::numeric_limits<double>::quiet_NaN();
    for (int i = 1; i <= ModelDef.numstate; ++i)
        rows.push_back({states[i].symbol, states[i].name, states[i].units, "state", states[i].value});
    for (int j = 1; j <= ModelDef.numparam; ++j)
        rows.push_back({params[j].symbol, params[j].name, params[j].units, "parameter", params[j].value});
    if (withOthers) {
        for (int i = 1; i <= ModelDef.numdrive; ++i)
            rows.push_back({DriverVars[i].symbol, DriverVars[i].name, DriverVars[i].units, "driver", none});
        for (int k = ModelDef.numstate + 1; k <= ModelDef.numprocess; ++k)
            rows.push_back({ProcessVars[k].symbol, ProcessVars[k].name, ProcessVars[k].units, "process", none});
    }
    return rows;
}

// Builds Python lists, so it must run with the interpreter lock held, which is why callers use it
// only after Guarded returns. Each row adds one entry to every list, keeping them equal in length.
py::dict RowsToDict(const std::vector<SymbolRow>& rows)
{
    py::list symbol, name, units, cf, kind, value;
    for (const SymbolRow& r : rows) {
        symbol.append(r.symbol);
        name.append(r.name);
        units.append(r.units);
        cf.append(ensemble::CfUnits(r.units));
        kind.append(r.kind);
        value.append(r.value);
    }
    py::dict d;
    d["symbol"] = symbol;
    d["name"] = name;
    d["units"] = units;
    d["cf_units"] = cf;
    d["kind"] = kind;
    d["value"] = value;
    return d;
}

// The tables a parameter file leaves, or the start-up tables without one.
TRunValues ValuesOf(const std::string& paramFile)
{
    // An empty path means the start-up tables; a read failure becomes a FileError carrying the
    // core's message alone.
    if (paramFile.empty()) return ModelRunValues();
    try {
        return ReadRunValues(paramFile);
    } catch (const Exception& e) {
        throw Failure{File, e.Message()};
    }
}

template <class T>
T Checked(std::variant<T, Failure>&& r)
{
    // Sets the Python error of the Failure's kind, so it needs the interpreter lock; callers use
    // it only after Locked has returned.
    if (auto* f = std::get_if<Failure>(&r)) {
        PyErr_SetString(g_errors[f->kind], f->message.c_str());
        throw py::error_already_set();
    }
    return std::move(std::get<T>(r));
}

// Runs `f` locked, a Failure it raises kept for the caller.
template <class T, class F>
T Guarded(F&& f)
{
    // StartUp runs inside the lock before each guarded call. Only a Failure is turned into a
    // value. Any other exception leaves through Locked's guards, which free the mutex and retake
    // the interpreter lock, and then reaches pybind11's own translation.
    std::variant<T, Failure> r = Locked([&]() -> std::variant<T, Failure> {
        try {
            StartUp();
            return f();
        } catch (const Failure& e) {
            return e;
        }
    });
    return Checked<T>(std::move(r));
}

py::dict Symbols(const std::string& paramFile)
{
    // The full table, with drivers and processes, over the values of `paramFile` or the start-up
    // tables when it is empty.
    auto rows = Guarded<std::vector<SymbolRow>>([&] {
        const TRunValues v = ValuesOf(paramFile);
        return TableRows(v.states, v.params, true);
    });
    return RowsToDict(rows);
}

py::dict ReadParams(const std::string& path)
{
    // Only states and parameters, the values a parameter file holds.
    auto rows = Guarded<std::vector<SymbolRow>>([&] {
        const TRunValues v = ValuesOf(path);
        return TableRows(v.states, v.params, false);
    });
    return RowsToDict(rows);
}

void WriteParams(const std::string& path, const std::vector<std::pair<std::string, double>>& values,
                 const std::string& base)
{
    Guarded<bool>([&] {
        // Every check comes before the write, so a refused call leaves no file. The bool result
        // only fits the Guarded pattern and is not returned.
        if (path.empty()) throw Failure{Usage, "write_params: the path is empty"};
        if (!base.empty() && textio::SameFileOrPlace(path, base))
            throw Failure{
                Usage, "write_params: the file to write is the base file " + Quoted(base) + ". Choose another file."};
        TRunValues v = ValuesOf(base);
        // Values apply in order, so a symbol given twice keeps its last value. An unknown symbol
        // stops the call before anything is written.
        for (const auto& [symbol, value] : values) {
            // A nonzero index means found; states are tried before parameters.
            if (const int i = FindStateSymbol(symbol)) {
                v.states[i].value = value;
            } else if (const int j = FindParamSymbol(symbol)) {
                v.params[j].value = value;
            } else {
                throw Failure{Usage, "unknown symbol '" + textio::ForMessage(symbol) + "'"};
            }
        }
        try {
            WriteParamFile(path, ModelDef.numparam, v.params, ModelDef.numstate, v.states, textio::Links::Replace);
        } catch (const Exception& e) {
            // Unlike ValuesOf, this message names the file as well as the core's reason.
            throw Failure{File, "Cannot write parameter file " + Quoted(path) + ": " + e.Message()};
        }
        return true;
    });
}

// Drivers column by column, ready for Matrix; `cf` is filled alongside the names.
struct DriverData {
    std::vector<std::string> symbols, names, units, cf;
    std::vector<std::vector<double>> columns;  // time, then the drivers
    size_t rows = 0;
};

py::tuple ReadDrivers(const std::string& path)
{
    DriverData d = Guarded<DriverData>([&] {
        DriverData out;
        fileio::DriverTable table;
        try {
            table = fileio::ReadDriverTable(path, ModelDef.numdrive);
        } catch (const Exception& e) {
            throw Failure{File, "Cannot read driver file " + Quoted(path) + ": " + e.Message()};
        }
        // Column 0 is time and column i is driver i. Every row adds one value to each column, so
        // all columns reach table.size() entries as Matrix needs. With 2 drivers and 3 rows the
        // result is 3×3.
        out.columns.resize(size_t(ModelDef.numdrive) + 1);
        for (const fileio::DriverRow& row : table) {
            out.columns[0].push_back(row.time);
            for (int i = 0; i < ModelDef.numdrive; ++i) out.columns[size_t(i) + 1].push_back(row.values[size_t(i)]);
        }
        out.rows = table.size();
        for (int i = 1; i <= ModelDef.numdrive; ++i) {
            out.symbols.push_back(DriverVars[i].symbol);
            out.names.push_back(DriverVars[i].name);
            out.units.push_back(DriverVars[i].units);
            out.cf.push_back(ensemble::CfUnits(DriverVars[i].units));
        }
        return out;
    });
    return py::make_tuple(Matrix(d.columns, d.rows), d.symbols, d.names, d.units);
}

// A copy of the run's arguments, taken while the interpreter lock is held, so that the locked run
// reads no Python object. `driverRows` is set only when a table was passed.
struct RunRequest {
    std::string params, drivers;
    std::optional<std::vector<std::vector<double>>> driverRows;
    double start, stop, step;
    std::optional<double> outputStep;
    std::vector<std::pair<std::string, double>> sets;
    std::vector<std::string> hold, reset, keep;
    std::optional<int> resetEvery, repeatDrivers;
};

// Records the kept series and lets Ctrl-C end the run: the interpreter's
// signal handlers run whenever the progress position moves (at most 101
// times a run), and a raised KeyboardInterrupt cancels the run and is kept
// for the caller.
class InterruptibleRecorder : public SeriesRecorder {
public:
    using SeriesRecorder::SeriesRecorder;
    // Called with the run's progress position. Repeated positions return before taking the
    // interpreter lock, so signal handlers run only when the position moves. After an interrupt,
    // no further checks happen.
    void StepDone(int position) override
    {
        if (position == last_ || interrupted_) return;
        last_ = position;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            // PyErr_Fetch clears the pending error and hands its references to these fields; they
            // are later passed on through RunOutcome.
            PyErr_Fetch(&type, &value, &trace);
            interrupted_ = true;
        }
    }
    // Run control polls this to cancel once an interrupt has been caught.
    bool CancelRequested() override { return interrupted_; }
    bool Interrupted() const { return interrupted_; }
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;  // the error raised, owned

private:
    // Starts at -1 so the first reported position always checks for signals.
    int last_ = -1;
    bool interrupted_ = false;
};

// errorKind 0 means success, otherwise a Kind. The interrupt fields are non-null only when Ctrl-C
// ended the run, and they carry owned references.
struct RunOutcome {
    std::vector<std::string> symbols, names, units, cf;
    std::vector<double> times;
    std::vector<std::vector<double>> values;
    std::string repair, timeUnits;
    int errorKind = 0;
    std::string error;
    PyObject *interruptType = nullptr, *interruptValue = nullptr, *interruptTrace = nullptr;
};

// Steps run in order: StartUp, the in-memory driver table, CheckRunSetup and ResolveKeep (usage),
// the output's metadata, PrepareRun (file), then the run. A Failure at any step before the run
// leaves `times` empty.
RunOutcome RunLocked(const RunRequest& q)
{
    RunOutcome out;
    TRunSetup setup;
    setup.params = q.params;
    setup.drivers = q.drivers;
    setup.start = q.start;
    setup.stop = q.stop;
    setup.step = q.step;
    setup.outputStep = q.outputStep;
    setup.sets = q.sets;
    setup.hold = q.hold;
    setup.reset = q.reset;
    setup.resetEvery = q.resetEvery;
    setup.repeatDrivers = q.repeatDrivers;
    try {
        StartUp();
        if (q.driverRows) {
            auto table = std::make_shared<fileio::DriverTable>();
            for (const auto& r : *q.driverRows) {
                fileio::DriverRow row;
                row.time = r[0];
                // Column 0 is time and the rest fill values[0..]. The MaxDrivers cap keeps writes
                // inside the row's array, and RunModel already rejects wider tables.
                for (size_t i = 1; i < r.size() && i <= size_t(MaxDrivers); ++i) row.values[i - 1] = r[i];
                table->push_back(row);
            }
            setup.driverTable = table;
        }
        try {
            CheckRunSetup(setup);
        } catch (const ERunRefused& e) {
            throw Failure{Usage, e.what()};
        }
        std::vector<KeptSeries> kept;
        try {
            kept = ResolveKeep(q.keep);
        } catch (const Exception& e) {
            throw Failure{Usage, e.Message()};
        }
        for (const KeptSeries& s : kept) {
            out.symbols.push_back(s.symbol);
            out.names.push_back(s.name);
            out.units.push_back(s.units);
            out.cf.push_back(ensemble::CfUnits(s.units));
        }
        out.timeUnits = ModelDef.timeunit;
        try {
            const TOutputStepRepair repair = PrepareRun(setup);
            if (repair.repaired) out.repair = repair.message;
        } catch (const Exception& e) {
            throw Failure{File, e.Message()};
        }
        InterruptibleRecorder recorder(kept);
        try {
            // ERunFileError is checked before the general handler so it is reported as a FileError
            // with its named message. In both cases the series recorded before the failure are
            // still taken below.
            RunControl.Run(&recorder);
        } catch (const ERunFileError& e) {
            out.errorKind = File;
            out.error = e.NamedMessage();
        } catch (const std::exception& e) {
            out.errorKind = Run;
            out.error = e.what();
        }
        // An interrupt outranks any error kind: RunModel raises it instead of returning the tuple.
        if (recorder.Interrupted()) {
            out.interruptType = recorder.type;
            out.interruptValue = recorder.value;
            out.interruptTrace = recorder.trace;
        }
        out.times = std::move(recorder.times);
        out.values = std::move(recorder.values);
    } catch (const Failure& f) {
        out.errorKind = f.kind;
        out.error = f.message;
    }
    // When a Failure came after the kept symbols were listed, values is empty. Resizing it gives
    // one empty column per symbol, so Matrix builds a 0 × n array with the right width.
    out.values.resize(out.symbols.size());  // no lines when refused
    return out;
}

// Returns (error kind, error message, times, values, symbols, names, units,
// cf units, repair message, time units); kind 0 is success. A failed run
// keeps the lines before the failure.
py::tuple RunModel(const std::string& params, const std::string& drivers, std::optional<py::array_t<double>> rows,
                   double start, double stop, double step, std::optional<double> outputStep,
                   std::vector<std::pair<std::string, double>> sets, std::vector<std::string> hold,
                   std::vector<std::string> reset, std::optional<int> resetEvery, std::optional<int> repeatDrivers,
                   std::vector<std::string> keep)
{
    // The initialiser follows RunRequest's field order, so the two must change together.
    RunRequest q{
        params,          drivers,         std::nullopt,     start,           stop,       step,         outputStep,
        std::move(sets), std::move(hold), std::move(reset), std::move(keep), resetEvery, repeatDrivers};
    if (rows) {
        const auto a = rows->unchecked<2>();
        // Checked here, with the interpreter lock held, so a bad shape is a plain ValueError.
        // Width 1 means time only; the maximum is a time column plus MaxDrivers drivers.
        if (a.shape(1) < 1 || a.shape(1) > MaxDrivers + 1)
            throw py::value_error("drivers: a table of a time and up to " + std::to_string(MaxDrivers) +
                                  " driver columns");
        std::vector<std::vector<double>> table(size_t(a.shape(0)));
        for (py::ssize_t r = 0; r < a.shape(0); ++r)
            for (py::ssize_t c = 0; c < a.shape(1); ++c) table[size_t(r)].push_back(a(r, c));
        q.driverRows = std::move(table);
    }
    // The whole run holds the model's lock. The interpreter lock is free throughout except inside
    // StepDone.
    RunOutcome o = Locked([&] { return RunLocked(q); });
    if (o.interruptType) {
        // PyErr_Restore takes over the references that PyErr_Fetch gave, so the KeyboardInterrupt
        // is raised as it was caught.
        PyErr_Restore(o.interruptType, o.interruptValue, o.interruptTrace);
        throw py::error_already_set();
    }
    return py::make_tuple(o.errorKind, o.error, py::array_t<double>(o.times.size(), o.times.data()),
                          Matrix(o.values, o.times.size()), o.symbols, o.names, o.units, o.cf, o.repair, o.timeUnits);
}

// A loaded output table column by column, with `incomplete` set when its last line was cut short.
struct OutputData {
    std::vector<std::string> symbols, names, units, cf;
    std::vector<std::vector<double>> columns;
    size_t rows = 0;
    bool incomplete = false;
};

py::tuple ReadOutput(const std::string& path)
{
    OutputData d = Guarded<OutputData>([&] {
        OutputData out;
        TOutputTable table;
        // The table takes its columns from the model before loading, which is why this runs under
        // the lock after StartUp.
        table.SetColumnsFromModel();
        try {
            LoadOutputTable(table, path, -std::numeric_limits<double>::max());
        } catch (const std::exception& e) {
            throw Failure{File, "Cannot read output file " + Quoted(path) + ": " + e.what()};
        }
        out.rows = size_t(table.Rows());
        out.columns.resize(size_t(table.Columns()));
        // Every column of the table is copied, with its symbol, name, units and CF units, row by
        // row.
        for (int c = 0; c < table.Columns(); ++c) {
            out.symbols.push_back(table.Symbol(c));
            out.names.push_back(table.Name(c));
            out.units.push_back(table.Units(c));
            out.cf.push_back(ensemble::CfUnits(table.Units(c)));
            for (int r = 0; r < table.Rows(); ++r) out.columns[size_t(c)].push_back(table.Value(r, c));
        }
        out.incomplete = table.LastLineIncomplete();
        return out;
    });
    return py::make_tuple(Matrix(d.columns, d.rows), d.symbols, d.names, d.units, d.cf, d.incomplete);
}

// A sweep folder's merged files `names` against the merge's record of them
// (an older folder without one: nothing to check). A file that differs is a
// FileError naming it. The model's tables play no part: no lock.
void CheckResults(const std::string& dir, const std::vector<std::string>& names)
{
    // Only the interpreter lock is released here; the model's mutex is not taken. The message is
    // kept as a string and raised once the interpreter lock is back, since PyErr_SetString needs
    // it.
    std::optional<std::string> refused;
    {
        py::gil_scoped_release release;
        try {
            ensemble::CheckResultsRecord(dir, names);
        } catch (const std::exception& e) {
            refused = e.what();
        }
    }
    if (refused) {
        PyErr_SetString(g_errors[File], refused->c_str());
        throw py::error_already_set();
    }
}

}  // namespace

// Module set-up: silence the core, create the error classes, then bind the calls.
PYBIND11_MODULE(_deza, m)
{
    m.doc() = "The native part of the deza module (see deza's own documentation).";
    // The core would otherwise print what the calls raise.
    SetCoreMessageSink([](const std::string&) {});

    // The three kinds derive from DezaError, so catching it catches them all. Their slots follow
    // Kind so that Checked can index by a Failure's kind.
    g_errors[0] = PyErr_NewExceptionWithDoc("deza.DezaError",
                                            "An error of the model, its files or its settings, with the command "
                                            "line's message.",
                                            PyExc_Exception, nullptr);
    g_errors[Usage] = PyErr_NewExceptionWithDoc("deza.UsageError",
                                                "A setting the command line refuses as a usage error (exit status 2).",
                                                g_errors[0], nullptr);
    g_errors[File] =
        PyErr_NewExceptionWithDoc("deza.FileError", "A file that cannot be read or written.", g_errors[0], nullptr);
    g_errors[Run] = PyErr_NewExceptionWithDoc("deza.RunError", "A run that failed part-way (integrator, arithmetic).",
                                              g_errors[0], nullptr);
    m.add_object("DezaError", py::handle(g_errors[0]));
    m.add_object("UsageError", py::handle(g_errors[Usage]));
    m.add_object("FileError", py::handle(g_errors[File]));
    m.add_object("RunError", py::handle(g_errors[Run]));

    // Only `symbols` has a default, the empty path that means the start-up tables; every other
    // call's arguments are required.
    m.def("symbols", &Symbols, py::arg("params") = "");
    m.def("read_params", &ReadParams, py::arg("path"));
    m.def("write_params", &WriteParams, py::arg("path"), py::arg("values"), py::arg("base"));
    m.def("read_drivers", &ReadDrivers, py::arg("path"));
    m.def("run", &RunModel, py::arg("params"), py::arg("drivers"), py::arg("rows"), py::arg("start"), py::arg("stop"),
          py::arg("step"), py::arg("output_step"), py::arg("sets"), py::arg("hold"), py::arg("reset"),
          py::arg("reset_every"), py::arg("repeat_drivers"), py::arg("keep"));
    m.def("read_output", &ReadOutput, py::arg("path"));
    m.def("check_results", &CheckResults, py::arg("dir"), py::arg("names"));
}
