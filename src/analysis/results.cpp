/*
 * Reads and writes the netCDF-4 file a sweep's results go into: 'run' and 'time' dimensions, the
 * time values, a string run_id and status per run, double series over (run, time), and plan
 * columns plan_SYM over run. ResultsFile opens the file in its constructor and caches the times,
 * ids, status codes and series names. It keeps the handle for Read and ReadColumn until it is
 * destroyed. WriteResultsFile builds a whole file under a hidden temporary name, then renames it
 * into place. Every library call goes through the table Nc() returns, and each failure is raised
 * as ResultsError naming the path.
 */
#include "analysis/results.h"

#include <netcdf.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ensemble/netcdflib.h"

namespace analysis {

namespace {

// Loaded on first use, as the sweep does: linked, the library would slow
// the start of every dezarun process.
const ensemble::NetcdfLib& Nc() { return ensemble::Netcdf(); }

// Any status other than NC_NOERR becomes a ResultsError reading path: what: the library's own
// message.
void Check(int status, const std::string& path, const std::string& what)
{
    if (status != NC_NOERR) throw ResultsError(path + ": " + what + ": " + Nc().nc_strerror(status));
}

// A read of stored numbers. HDF5 reports a chunk whose checksum fails as
// its own error, which says nothing of the cause: a checksummed variable
// that cannot be read is named as damaged.
void CheckRead(int status, const std::string& path, int nc, int var, const std::string& name)
{
    if (status == NC_NOERR) return;
    int fletcher32 = 0;
    // If the filter cannot be queried, is off, or the error is a different one, Check below raises
    // the generic reading error.
    if (status == NC_EHDFERR && Nc().nc_inq_var_fletcher32(nc, var, &fletcher32) == NC_NOERR && fletcher32)
        throw ResultsError(path + ": " + name +
                           " fails its checksum: the file is damaged. Merge the sweep's results again "
                           "(dezarun sweep --collect on its folder)");
    Check(status, path, "reading " + name);
}

}  // namespace

ResultsFile::ResultsFile(const std::string& path) : path_(path)
{
    Check(Nc().nc_open(path.c_str(), NC_NOWRITE, &ncid_), path, "cannot open");
    // A constructor that throws runs no destructor, so the catch below closes the handle itself
    // before rethrowing.
    try {
        int runDim = -1, timeDim = -1;
        Check(Nc().nc_inq_dimid(ncid_, "run", &runDim), path, "no 'run' dimension");
        Check(Nc().nc_inq_dimid(ncid_, "time", &timeDim), path, "no 'time' dimension");
        size_t runs = 0, times = 0;
        Check(Nc().nc_inq_dimlen(ncid_, runDim, &runs), path, "run dimension");
        Check(Nc().nc_inq_dimlen(ncid_, timeDim, &times), path, "time dimension");

        int var = -1;
        times_.resize(times);
        Check(Nc().nc_inq_varid(ncid_, "time", &var), path, "no 'time' variable");
        // With zero times the read is skipped and times_ stays empty.
        if (times) CheckRead(Nc().nc_get_var_double(ncid_, var, times_.data()), path, ncid_, var, "time");

        Check(Nc().nc_inq_varid(ncid_, "run_id", &var), path, "no 'run_id' variable");
        nc_type type = 0;
        Check(Nc().nc_inq_vartype(ncid_, var, &type), path, "run_id");
        if (type != NC_STRING) throw ResultsError(path + ": run_id is not a string variable");
        std::vector<char*> ids(runs, nullptr);
        if (runs) {
            Check(Nc().nc_get_var_string(ncid_, var, ids.data()), path, "reading run_id");
            // A null string becomes an empty id. The library allocates the strings, so they are
            // read into raw pointers and released with nc_free_string.
            for (char* s : ids) runIds_.emplace_back(s ? s : "");
            Nc().nc_free_string(runs, ids.data());
        }

        // The sweep writes each run's status as its word ("ok", "failed",
        // "timeout"); a byte flag (0, 1, 2) is read too.
        if (Nc().nc_inq_varid(ncid_, "status", &var) == NC_NOERR) {
            Check(Nc().nc_inq_vartype(ncid_, var, &type), path, "status");
            if (type != NC_STRING) throw ResultsError(path + ": status is not a string variable");
            std::vector<char*> words(runs, nullptr);
            if (runs) {
                Check(Nc().nc_get_var_string(ncid_, var, words.data()), path, "reading status");
                for (char* w : words) {
                    const std::string word = w ? w : "";
                    // Any word other than ok or timeout, including failed, empty or unknown ones,
                    // maps to 1; the codes are 0 ok, 1 failed, 2 timeout, the words
                    // WriteResultsFile writes.
                    status_.push_back(word == "ok" ? 0 : word == "timeout" ? 2 : 1);
                }
                Nc().nc_free_string(runs, words.data());
            }
        } else {
            // Without a status string variable, a byte run_status must exist; its values are taken
            // as stored, with no check against 0, 1, 2.
            Check(Nc().nc_inq_varid(ncid_, "run_status", &var), path, "no 'status' variable");
            std::vector<signed char> st(runs);
            if (runs) Check(Nc().nc_get_var_schar(ncid_, var, st.data()), path, "reading run_status");
            status_.assign(st.begin(), st.end());
        }

        int nvars = 0;
        Check(Nc().nc_inq_nvars(ncid_, &nvars), path, "variables");
        for (int v = 0; v < nvars; ++v) {
            int ndims = 0;
            int dims[NC_MAX_VAR_DIMS];
            char name[NC_MAX_NAME + 1];
            Check(Nc().nc_inq_var(ncid_, v, name, &type, &ndims, dims, nullptr), path, "variable");
            // Only double variables shaped exactly (run, time), in that order, count as series;
            // time and the plan columns are one-dimensional and never listed.
            if (ndims == 2 && dims[0] == runDim && dims[1] == timeDim && type == NC_DOUBLE) series_.emplace_back(name);
        }
    } catch (...) {
        Nc().nc_close(ncid_);
        throw;
    }
}

ResultsFile::~ResultsFile()
{
    if (ncid_ >= 0) Nc().nc_close(ncid_);
}

bool ResultsFile::HasSeries(const std::string& name) const
{
    // A linear search over the names found at open; Read refuses any name not among them.
    return std::find(series_.begin(), series_.end(), name) != series_.end();
}

bool ResultsFile::ReadColumn(const std::string& name, std::vector<double>& values) const
{
    int var = -1, ndims = 0, dims[NC_MAX_VAR_DIMS];
    nc_type type = 0;
    // The sweep names a plan column's variable plan_SYM, so that it never
    // clashes with a kept series of the same symbol.
    if (Nc().nc_inq_varid(ncid_, ("plan_" + name).c_str(), &var) != NC_NOERR &&
        Nc().nc_inq_varid(ncid_, name.c_str(), &var) != NC_NOERR)
        return false;
    // Once plan_NAME is found, its shape alone decides; a wrong shape returns false without trying
    // the bare NAME.
    Check(Nc().nc_inq_var(ncid_, var, nullptr, &type, &ndims, dims, nullptr), path_, name);
    int runDim = -1;
    Check(Nc().nc_inq_dimid(ncid_, "run", &runDim), path_, "run");
    if (ndims != 1 || dims[0] != runDim || type != NC_DOUBLE) return false;
    // values is untouched on every false return and is resized only once the variable qualifies.
    values.assign(Runs(), 0.0);
    if (!values.empty()) CheckRead(Nc().nc_get_var_double(ncid_, var, values.data()), path_, ncid_, var, name);
    return true;
}

std::vector<double> ResultsFile::Read(const std::string& series, size_t run0, size_t nrun, size_t t0, size_t nt) const
{
    if (!HasSeries(series)) throw ResultsError(path_ + ": no series '" + series + "'");
    // Both ranges are checked against the run count and the cached times before anything is read.
    if (run0 + nrun > Runs() || t0 + nt > times_.size()) throw ResultsError(path_ + ": read past the end");
    int var = -1;
    Check(Nc().nc_inq_varid(ncid_, series.c_str(), &var), path_, series);
    double fill = NC_FILL_DOUBLE;
    int noFill = 0;
    // The variable's own fill value, or the library default when it cannot be queried; both count
    // as missing below.
    if (Nc().nc_inq_var_fill(ncid_, var, &noFill, &fill) != NC_NOERR) fill = NC_FILL_DOUBLE;
    // The result is nrun by nt, run-major like the (run, time) hyperslab: run run0 + i at time t0
    // + j is out[i * nt + j].
    std::vector<double> out(nrun * nt);
    // An empty request returns without calling the library.
    if (out.empty()) return out;
    const size_t start[2] = {run0, t0}, count[2] = {nrun, nt};
    CheckRead(Nc().nc_get_vara_double(ncid_, var, start, count, out.data()), path_, ncid_, var, series);
    // Only the fill value means "no value": an infinite output is kept, so
    // that the analyses refuse it with its run rather than leave it out.
    for (double& v : out)
        if (v == fill || v == NC_FILL_DOUBLE || std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    return out;
}

void WriteResultsFile(const std::string& path, const std::vector<double>& times, const std::vector<std::string>& runIds,
                      const std::vector<int>& status, const std::vector<std::string>& seriesNames,
                      const std::vector<std::vector<double>>& values,
                      const std::vector<std::pair<std::string, std::vector<double>>>& columns, bool checksums)
{
    // Made beside the target and renamed over it, as the sweep's merge does:
    // the target is never written into, nor through a link at its name.
    const size_t slash = path.rfind('/');
    // For out/results.nc the temporary file is out/.results.nc.part; for results.nc it is
    // .results.nc.part in the current folder.
    const std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                             path.substr(slash == std::string::npos ? 0 : slash + 1) + ".part";
    ::unlink(temp.c_str());
    int nc = -1;
    // NC_NOCLOBBER makes the create fail rather than overwrite a file at the temporary name, a
    // leftover having been removed just above. NC_NETCDF4 is needed for string variables and
    // Fletcher-32.
    const int created = Nc().nc_create(temp.c_str(), NC_NETCDF4 | NC_NOCLOBBER, &nc);
    // A failed create removes the temporary name before the error is raised.
    if (created != NC_NOERR) ::unlink(temp.c_str());
    Check(created, path, "cannot create");
    try {
        const auto checksummed = [&](int v, const std::string& name) {
            if (checksums) Check(Nc().nc_def_var_fletcher32(nc, v, NC_FLETCHER32), path, name);
        };
        int runDim = -1, timeDim = -1;
        // run is unlimited; time is fixed at times.size() values.
        Check(Nc().nc_def_dim(nc, "run", NC_UNLIMITED, &runDim), path, "run");
        Check(Nc().nc_def_dim(nc, "time", times.size(), &timeDim), path, "time");
        int timeVar = -1, idVar = -1, statusVar = -1;
        Check(Nc().nc_def_var(nc, "time", NC_DOUBLE, 1, &timeDim, &timeVar), path, "time");
        // Time and series get checksums only when there are times; plan columns get them whenever
        // checksums is set.
        if (!times.empty()) checksummed(timeVar, "time");
        Nc().nc_put_att_text(nc, timeVar, "units", 6, "second");
        Nc().nc_put_att_text(nc, timeVar, "long_name", 4, "time");
        Nc().nc_put_att_text(nc, timeVar, "axis", 1, "T");
        Check(Nc().nc_def_var(nc, "run_id", NC_STRING, 1, &runDim, &idVar), path, "run_id");
        Check(Nc().nc_def_var(nc, "status", NC_STRING, 1, &runDim, &statusVar), path, "status");
        std::vector<int> vars;
        const int dims[2] = {runDim, timeDim};
        for (const std::string& name : seriesNames) {
            int v = -1;
            Check(Nc().nc_def_var(nc, name.c_str(), NC_DOUBLE, 2, dims, &v), path, name);
            if (!times.empty()) checksummed(v, name);
            const double fill = NC_FILL_DOUBLE;
            // The fill is set to NC_FILL_DOUBLE explicitly, a value Read maps back to NaN.
            Check(Nc().nc_def_var_fill(nc, v, 0, &fill), path, name);
            vars.push_back(v);
        }
        std::vector<int> columnVars;
        for (const auto& col : columns) {
            int v = -1;
            Check(Nc().nc_def_var(nc, ("plan_" + col.first).c_str(), NC_DOUBLE, 1, &runDim, &v), path, col.first);
            checksummed(v, col.first);
            columnVars.push_back(v);
        }
        Nc().nc_put_att_text(nc, NC_GLOBAL, "Conventions", 6, "CF-1.8");
        // Every definition must come before nc_enddef; all data is written after it.
        Check(Nc().nc_enddef(nc), path, "enddef");
        if (!times.empty()) Check(Nc().nc_put_var_double(nc, timeVar, times.data()), path, "time");
        const size_t runs = runIds.size();
        // With no runs only the times are written. Otherwise status and each column must hold at
        // least runIds.size() entries, and values[s] runs * times.size() in run-major order, since
        // the counts below read that many.
        if (runs) {
            std::vector<const char*> ids;
            for (const std::string& s : runIds) ids.push_back(s.c_str());
            const size_t start = 0, count = runs;
            Check(Nc().nc_put_vara_string(nc, idVar, &start, &count, ids.data()), path, "run_id");
            std::vector<const char*> words;
            // Codes 0 and 2 round-trip through ResultsFile; any other code is written as failed
            // and reads back as 1.
            for (int st : status) words.push_back(st == 0 ? "ok" : st == 2 ? "timeout" : "failed");
            Check(Nc().nc_put_vara_string(nc, statusVar, &start, &count, words.data()), path, "status");
            for (size_t c = 0; c < columnVars.size(); ++c)
                Check(Nc().nc_put_vara_double(nc, columnVars[c], &start, &count, columns[c].second.data()), path,
                      columns[c].first);
            for (size_t s = 0; s < vars.size(); ++s) {
                std::vector<double> v = values[s];
                for (double& x : v)
                    if (std::isnan(x)) x = NC_FILL_DOUBLE;
                const size_t st2[2] = {0, 0}, ct2[2] = {runs, times.size()};
                if (!times.empty()) Check(Nc().nc_put_vara_double(nc, vars[s], st2, ct2, v.data()), path, "series");
            }
        }
        const int closed = Nc().nc_close(nc);
        // nc is cleared before the status is checked, so the catch never aborts a handle that is
        // already closed.
        nc = -1;
        Check(closed, path, "close");
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw ResultsError(path + ": cannot rename " + temp + " to it: " + std::strerror(errno));
    } catch (...) {
        // An open handle is aborted and the partial temporary file removed, leaving any existing
        // file at path unchanged.
        if (nc >= 0) Nc().nc_abort(nc);
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace analysis
