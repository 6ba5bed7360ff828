// The R package's bridge to the core: the model's symbols, the parameter,
// driver and output readers and writer, and a run in memory on the same run
// path as dezarun. The model's tables are process globals; R calls in one
// thread, so each call simply starts from a fresh start-up.
//
// A failure comes back as a list with `error_kind` ("usage", "file", "run")
// and `message` (the command line's text); the R side raises the condition,
// so no C++ exception crosses into R.
#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ensemble/settings.h"
#include "files/fileio.h"
#include "files/outputtable.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/memoryrun.h"
#include "run/runcontrol.h"
#include "run/runsetup.h"
#include "run/series.h"

using Rcpp::CharacterVector;
using Rcpp::IntegerVector;
using Rcpp::List;
using Rcpp::LogicalVector;
using Rcpp::Named;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace {

// Messages the core would show in a box reach the caller as the error
// instead (as in dezarun, which silences them around the same calls).
struct QuietCore {
    QuietCore()
    {
        SetCoreMessageSink([](const std::string&) {});
    }
    ~QuietCore() { SetCoreMessageSink(nullptr); }
};

void FreshTables() { ResetRunTables(); }

// The recorder of a run that an interrupt in R (Ctrl-C) ends cleanly: the
// run's own cancel, so its files are closed and the tables left whole,
// instead of a jump out of the C++ frames.
class InterruptibleRecorder : public SeriesRecorder {
public:
    using SeriesRecorder::SeriesRecorder;
    bool CancelRequested() override
    {
        if ((++steps_ & 255u) != 0) return false;
        interrupted = !R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr);
        return interrupted;
    }
    bool interrupted = false;

private:
    unsigned steps_ = 0;
};

List Failure(const char* kind, const std::string& message)
{
    return List::create(Named("error_kind") = kind, Named("message") = message);
}

List SymbolTable(const statearray& states, const paramarray& params, bool withOthers)
{
    CharacterVector symbol, name, units, kind;
    std::vector<double> value;
    auto add = [&](const std::string& s, const std::string& n, const std::string& u, const char* k, double v) {
        symbol.push_back(s);
        name.push_back(n);
        units.push_back(u);
        kind.push_back(k);
        value.push_back(v);
    };
    for (int i = 1; i <= ModelDef.numstate; ++i)
        add(states[i].symbol, states[i].name, states[i].units, "state", states[i].value);
    for (int i = 1; i <= ModelDef.numparam; ++i)
        add(params[i].symbol, params[i].name, params[i].units, "parameter", params[i].value);
    if (withOthers) {
        for (int i = 1; i <= ModelDef.numdrive; ++i)
            add(DriverVars[i].symbol, DriverVars[i].name, DriverVars[i].units, "driver", DriverVars[i].value);
        for (int k = ModelDef.numstate + 1; k <= ModelDef.numprocess; ++k)
            add(ProcessVars[k].symbol, ProcessVars[k].name, ProcessVars[k].units, "process", ProcessVars[k].value);
    }
    return List::create(Named("symbol") = symbol, Named("name") = name, Named("units") = units, Named("kind") = kind,
                        Named("value") = Rcpp::wrap(value));
}

// Values by symbol over `base` (a parameter file, or the start-up tables when
// empty). An unknown symbol is a usage error: its message is returned.
std::string ApplyValues(TRunValues& v, const CharacterVector& symbols, const NumericVector& values)
{
    for (R_xlen_t k = 0; k < symbols.size(); ++k) {
        const std::string s = Rcpp::as<std::string>(symbols[k]);
        if (const int i = FindStateSymbol(s))
            v.states[i].value = values[k];
        else if (const int p = FindParamSymbol(s))
            v.params[p].value = values[k];
        else
            return "unknown symbol '" + textio::ForMessage(s) + "': not a state variable or parameter";
    }
    return {};
}

std::shared_ptr<TRunValues> BaseValues(const std::string& base)
{
    if (!base.empty()) return std::make_shared<TRunValues>(ReadRunValues(base));
    FreshTables();
    return std::make_shared<TRunValues>(TRunValues{StateVars, ParamVars});
}

}  // namespace

// [[Rcpp::export(.deza_symbols)]]
List DezaSymbols()
{
    FreshTables();
    return SymbolTable(StateVars, ParamVars, true);
}

// A sweep folder's merged files `names` against the merge's record of them
// (an older folder without one: nothing to check); a file that differs is a
// file error naming it.
// [[Rcpp::export(.deza_check_results)]]
List DezaCheckResults(std::string dir, std::vector<std::string> names)
{
    try {
        ensemble::CheckResultsRecord(dir, names);
    } catch (const std::exception& e) {
        return Failure("file", e.what());
    }
    return List::create();
}

// [[Rcpp::export(.deza_read_params)]]
List DezaReadParams(std::string path)
{
    QuietCore quiet;
    try {
        const TRunValues v = ReadRunValues(path);
        return SymbolTable(v.states, v.params, false);
    } catch (const std::exception& e) {
        return Failure("file", e.what());
    }
}

// [[Rcpp::export(.deza_write_params)]]
List DezaWriteParams(std::string path, std::string base, CharacterVector symbols, NumericVector values)
{
    QuietCore quiet;
    try {
        // A writer never replaces what it reads.
        if (!base.empty() && textio::SameFile(path, base))
            return Failure("usage", "The parameter file to write is the base file \"" + textio::ForMessage(path) +
                                        "\". Choose another file.");
        auto v = BaseValues(base);
        const std::string unknown = ApplyValues(*v, symbols, values);
        if (!unknown.empty()) return Failure("usage", unknown);
        FreshTables();
        WriteParamFile(path, ModelDef.numparam, v->params, ModelDef.numstate, v->states, textio::Links::Replace);
        return List::create();
    } catch (const std::exception& e) {
        return Failure("file", "Cannot write parameter file \"" + textio::ForMessage(path) + "\": " + e.what());
    }
}

// [[Rcpp::export(.deza_read_drivers)]]
List DezaReadDrivers(std::string path)
{
    QuietCore quiet;
    try {
        FreshTables();
        const fileio::DriverTable table = fileio::ReadDriverTable(path, ModelDef.numdrive);
        List columns;
        CharacterVector names;
        NumericVector time(table.size());
        for (size_t r = 0; r < table.size(); ++r) time[R_xlen_t(r)] = table[r].time;
        columns.push_back(time);
        names.push_back("time");
        for (int i = 1; i <= ModelDef.numdrive; ++i) {
            NumericVector col(table.size());
            for (size_t r = 0; r < table.size(); ++r) col[R_xlen_t(r)] = table[r].values[size_t(i - 1)];
            columns.push_back(col);
            names.push_back(DriverVars[i].symbol);
        }
        columns.names() = names;
        return columns;
    } catch (const ERunFileError& e) {
        return Failure("file", e.NamedMessage());
    } catch (const std::exception& e) {
        return Failure("file", "Cannot read driver file \"" + textio::ForMessage(path) + "\": " + e.what());
    }
}

// [[Rcpp::export(.deza_read_output)]]
List DezaReadOutput(std::string path)
{
    QuietCore quiet;
    try {
        FreshTables();
        TOutputTable table;
        table.SetColumnsFromModel();
        LoadOutputTable(table, path, -std::numeric_limits<double>::infinity());
        NumericMatrix m(table.Rows(), table.Columns());
        CharacterVector symbols(table.Columns()), names(table.Columns()), units(table.Columns());
        for (int c = 0; c < table.Columns(); ++c) {
            symbols[c] = c == 0 ? std::string("time") : table.Symbol(c);
            names[c] = table.Name(c);
            units[c] = table.Units(c);
            for (int r = 0; r < table.Rows(); ++r) m(r, c) = table.Value(r, c);
        }
        return List::create(Named("values") = m, Named("symbols") = symbols, Named("names") = names,
                            Named("units") = units, Named("incomplete") = table.LastLineIncomplete());
    } catch (const std::exception& e) {
        return Failure("file", "Cannot read output file \"" + textio::ForMessage(path) + "\": " + e.what());
    }
}

// One run. `params`: a file, or (haveValues) the values over `base`.
// `drivers`: a file, or (haveDrivers) a matrix of time and driver columns in
// the model's order. NA for the optional settings.
// [[Rcpp::export(.deza_run)]]
List DezaRun(std::string params, bool haveValues, CharacterVector valueSymbols, NumericVector values,
             std::string drivers, bool haveDrivers, NumericMatrix driverRows, NumericVector times,
             CharacterVector setSymbols, NumericVector setValues, CharacterVector hold, CharacterVector reset,
             IntegerVector resetEvery, IntegerVector repeatDrivers, CharacterVector keep)
{
    QuietCore quiet;
    TRunSetup setup;
    std::vector<std::string> keepSymbols;
    std::vector<KeptSeries> kept;
    // Settings first, as dezarun checks them before it reads a file.
    try {
        FreshTables();
        setup.params = params;
        setup.drivers = drivers;
        setup.start = times[0];
        setup.stop = times[1];
        setup.step = times[2];
        if (!NumericVector::is_na(times[3])) setup.outputStep = times[3];
        for (R_xlen_t k = 0; k < setSymbols.size(); ++k)
            setup.sets.emplace_back(Rcpp::as<std::string>(setSymbols[k]), setValues[k]);
        for (R_xlen_t k = 0; k < hold.size(); ++k) setup.hold.push_back(Rcpp::as<std::string>(hold[k]));
        for (R_xlen_t k = 0; k < reset.size(); ++k) setup.reset.push_back(Rcpp::as<std::string>(reset[k]));
        if (resetEvery[0] != NA_INTEGER) setup.resetEvery = resetEvery[0];
        if (repeatDrivers[0] != NA_INTEGER) setup.repeatDrivers = repeatDrivers[0];
        for (R_xlen_t k = 0; k < keep.size(); ++k) keepSymbols.push_back(Rcpp::as<std::string>(keep[k]));
        CheckRunSetup(setup);
        kept = ResolveKeep(keepSymbols);
    } catch (const std::exception& e) {
        return Failure("usage", e.what());
    }

    // Then the files, as PrepareRun reads them.
    try {
        if (haveValues) {
            auto v = BaseValues(params);
            const std::string unknown = ApplyValues(*v, valueSymbols, values);
            if (!unknown.empty()) return Failure("usage", unknown);
            setup.values = v;
        }
        if (haveDrivers) {
            FreshTables();
            auto table = std::make_shared<fileio::DriverTable>(size_t(driverRows.nrow()));
            for (int r = 0; r < driverRows.nrow(); ++r) {
                (*table)[size_t(r)].time = driverRows(r, 0);
                for (int i = 1; i < driverRows.ncol() && i <= ModelDef.numdrive; ++i)
                    (*table)[size_t(r)].values[size_t(i - 1)] = driverRows(r, i);
            }
            setup.driverTable = table;
        }
    } catch (const ERunFileError& e) {
        return Failure("file", e.NamedMessage());
    } catch (const std::exception& e) {
        return Failure("file", e.what());
    }

    TOutputStepRepair repair;
    try {
        repair = PrepareRun(setup);
    } catch (const ERunFileError& e) {
        return Failure("file", e.NamedMessage());
    } catch (const std::exception& e) {
        return Failure("file", e.what());
    }

    InterruptibleRecorder recorder(kept);
    const char* kind = nullptr;
    std::string message;
    try {
        RunControl.Run(&recorder);
    } catch (const ERunFileError& e) {
        kind = "file";
        message = e.NamedMessage();
    } catch (const EInOutError& e) {
        kind = "file";
        message = e.what();
    } catch (const ERunRefused& e) {
        kind = "usage";
        message = e.what();
    } catch (const std::exception& e) {
        kind = "run";
        message = e.what();
    }

    NumericMatrix m(int(recorder.times.size()), int(kept.size()) + 1);
    CharacterVector symbols(kept.size() + 1), names(kept.size() + 1), units(kept.size() + 1);
    symbols[0] = "time";
    names[0] = "Time";
    units[0] = ModelDef.timeunit;
    for (size_t r = 0; r < recorder.times.size(); ++r) m(int(r), 0) = recorder.times[r];
    for (size_t k = 0; k < kept.size(); ++k) {
        symbols[R_xlen_t(k + 1)] = kept[k].symbol;
        names[R_xlen_t(k + 1)] = kept[k].name;
        units[R_xlen_t(k + 1)] = kept[k].units;
        for (size_t r = 0; r < recorder.values[k].size(); ++r) m(int(r), int(k + 1)) = recorder.values[k][r];
    }
    List result = List::create(Named("values") = m, Named("symbols") = symbols, Named("names") = names,
                               Named("units") = units, Named("end_time") = CurrentTime,
                               Named("repair") = repair.repaired ? repair.message : std::string());
    if (recorder.interrupted) {
        result["error_kind"] = "run";
        result["message"] = "The run was interrupted.";
    } else if (kind) {
        result["error_kind"] = kind;
        result["message"] = message;
    }
    return result;
}
