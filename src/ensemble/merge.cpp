#include <cstdlib>
#include "ensemble/merge.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "ensemble/netcdflib.h"
#include "ensemble/plan.h"
#include "ensemble/settings.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"

#ifndef DEZA_VERSION
#define DEZA_VERSION "unknown"
#endif

namespace ensemble {

std::string CfUnits(const std::string& u)
{
    if (u == "none" || u.empty()) return "1";
    if (u.size() > 3 && u.compare(u.size() - 3, 3, "t-1") == 0 && u[u.size() - 4] != ' ') {
        const std::string base = u.substr(0, u.size() - 3);
        return base + " " + (ModelDef.timeunit == "second" ? "s" : ModelDef.timeunit) + "-1";
    }
    return u;
}

namespace {

char* WriteShortest(char* out, double v) { return std::to_chars(out, out + 32, v).ptr; }

// The folder results.nc is written in, for the reasons of Check.
std::string g_ncFolder = ".";

// The library's reason for a failed write is often not the system's: a full
// disk reads "Permission denied" or "HDF error". A folder without room says so.
std::string NcReason(int status)
{
    struct statvfs fs;
    if (::statvfs(g_ncFolder.c_str(), &fs) == 0 && fs.f_bavail == 0) return std::strerror(ENOSPC);
    return Netcdf().nc_strerror(status);
}

void Check(int status, const std::string& what)
{
    if (status != NC_NOERR) throw Exception("results.nc: " + what + ": " + NcReason(status));
}

void TextAttr(int nc, int var, const char* name, const std::string& value)
{
    Check(Netcdf().nc_put_att_text(nc, var, name, value.size(), value.data()), std::string("attribute ") + name);
}

// Every number is stored with its chunks' checksum, so that a damaged file
// fails its read instead of giving other numbers.
void Checksummed(int nc, int var, const std::string& what)
{
    Check(Netcdf().nc_def_var_fletcher32(nc, var, NC_FLETCHER32), what + " checksum");
}

// A variable along run is written run by run in chunks of 512: a cache of a
// few chunks lets each finished chunk go to the file, where the library's
// default cache would keep every chunk of the run axis in memory.
void RunAxisCache(int nc, int var, const std::string& what)
{
    Check(Netcdf().nc_set_var_chunk_cache(nc, var, 4 * 512 * 16 + 4096, 13, 1.0f), what + " cache");
}

std::string NcName(const std::string& column)
{
    std::string n = "plan_" + column;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

// A NetCDF file removed unless committed.
class NcFile {
public:
    explicit NcFile(const std::string& path) : path_(path)
    {
        // Made anew: whatever stands at the name (a link above all) goes
        // first, and the create refuses anything put there meanwhile.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) textio::RaiseOsError(errno);
        const int status = Netcdf().nc_create(path.c_str(), NC_NETCDF4 | NC_NOCLOBBER, &id);
        if (status != NC_NOERR) {
            ::unlink(path.c_str());  // a failed create can leave an empty file
            Check(status, "create");
        }
        open_ = true;
    }
    ~NcFile()
    {
        // A file left half-written is dropped, not flushed.
        if (open_) Netcdf().nc_abort(id);
        if (!committed_) ::unlink(path_.c_str());
    }
    void Close()
    {
        open_ = false;
        Check(Netcdf().nc_close(id), "close");
    }
    void Committed() { committed_ = true; }
    int id = -1;

private:
    std::string path_;
    bool open_ = false, committed_ = false;
};

}  // namespace

std::string ShortestText(double v)
{
    char buf[32];
    return std::string(buf, WriteShortest(buf, v));
}

ShardIndex CollectShards(const std::string& dir, size_t planRuns, bool collectTimes)
{
    ShardIndex index;
    index.runs.resize(planRuns);
    index.files = ListShards(ShardsDir(dir));
    std::set<double> times;
    for (size_t f = 0; f < index.files.size(); ++f) {
        index.files[f] = ScanShard(index.files[f], false, [&](const RunRecord& r, uint64_t offset) {
            if (r.run >= planRuns) return;
            ShardIndex::Entry& e = index.runs[r.run];
            if (e.file >= 0 && e.status == RunStatus::Ok && r.status != RunStatus::Ok) return;
            e = {int32_t(f), r.status, offset};
            if (collectTimes && r.status == RunStatus::Ok) times.insert(r.times.begin(), r.times.end());
        });
    }
    index.times.assign(times.begin(), times.end());
    return index;
}

namespace {

// The handles of results.nc's dimensions and variables.
struct NcLayout {
    int runDim = 0, timeDim = 0;
    int timeVar = 0, runIdVar = 0, statusVar = 0;
    std::vector<int> planVars;  // one per plan column
    std::vector<int> seriesVars;  // one per kept series
};

// The tables every run starts from, for the plan variables' values in runs
// that leave a cell empty.
struct BaseTables {
    statearray states;
    paramarray params;
};

BaseTables PrepareBaseTables(const SweepSettings& settings, const Plan& first)
{
    TRunSetup base = SetupFor(settings, first, 0, "/dev/null");
    base.sets.clear();
    PrepareRun(base);
    return {StateVars, ParamVars};
}

void DefineAxes(int id, size_t ntime, NcLayout& nl)
{
    Check(Netcdf().nc_def_dim(id, "run", NC_UNLIMITED, &nl.runDim), "run dimension");
    Check(Netcdf().nc_def_dim(id, "time", ntime, &nl.timeDim), "time dimension");
    Check(Netcdf().nc_def_var(id, "time", NC_DOUBLE, 1, &nl.timeDim, &nl.timeVar), "time");
    if (ntime > 0) Checksummed(id, nl.timeVar, "time");
    TextAttr(id, nl.timeVar, "standard_name", "time");
    TextAttr(id, nl.timeVar, "long_name", "model time");
    TextAttr(id, nl.timeVar, "units", ModelDef.timeunit);
    TextAttr(id, nl.timeVar, "axis", "T");
    Check(Netcdf().nc_def_var(id, "run_id", NC_STRING, 1, &nl.runDim, &nl.runIdVar), "run_id");
    RunAxisCache(id, nl.runIdVar, "run_id");
    TextAttr(id, nl.runIdVar, "long_name", "run id (the plan's run column)");
    Check(Netcdf().nc_def_var(id, "status", NC_STRING, 1, &nl.runDim, &nl.statusVar), "status");
    RunAxisCache(id, nl.statusVar, "status");
    TextAttr(id, nl.statusVar, "long_name", "run status: ok, failed or timeout");
    TextAttr(id, nl.statusVar, "coordinates", "run_id");
}

// One variable per plan column along run: the value the run used.
void DefinePlanVariables(int id, const std::vector<PlanColumn>& columns, NcLayout& nl)
{
    for (const PlanColumn& col : columns) {
        int v = 0;
        const std::string name = NcName(col.name);
        if (col.kind == ColumnKind::Drivers) {
            Check(Netcdf().nc_def_var(id, name.c_str(), NC_STRING, 1, &nl.runDim, &v), name);
            TextAttr(id, v, "long_name", "driver file of the run");
        } else {
            Check(Netcdf().nc_def_var(id, name.c_str(), NC_DOUBLE, 1, &nl.runDim, &v), name);
            Checksummed(id, v, name);
            Check(Netcdf().nc_def_var_fill(id, v, 0, &FillValue), name);
            std::string longName, units;
            switch (col.kind) {
                case ColumnKind::State:
                    longName = "initial value of " + StateVars[col.index].name;
                    units = StateVars[col.index].units;
                    break;
                case ColumnKind::Param:
                    longName = ParamVars[col.index].name;
                    units = ParamVars[col.index].units;
                    break;
                case ColumnKind::Start:
                    longName = "start time";
                    units = ModelDef.timeunit;
                    break;
                case ColumnKind::Stop:
                    longName = "stop time";
                    units = ModelDef.timeunit;
                    break;
                case ColumnKind::Step:
                    longName = "time step";
                    units = ModelDef.timeunit;
                    break;
                case ColumnKind::OutputStep:
                    longName = "output time step";
                    units = ModelDef.timeunit;
                    break;
                case ColumnKind::Drivers: break;
            }
            TextAttr(id, v, "long_name", longName);
            TextAttr(id, v, "units", CfUnits(units));
        }
        RunAxisCache(id, v, name);
        TextAttr(id, v, "coordinates", "run_id");
        nl.planVars.push_back(v);
    }
}

// One variable per kept series along (run, time).
void DefineSeriesVariables(int id, const std::vector<KeptSeries>& kept, size_t ntime, NcLayout& nl)
{
    const size_t timeChunk = std::max<size_t>(1, std::min<size_t>(ntime, 131072));
    const size_t runChunk = std::clamp<size_t>((1u << 20) / (timeChunk * 8), 1, 64);
    for (const KeptSeries& s : kept) {
        int v = 0;
        const int dims[2] = {nl.runDim, nl.timeDim};
        Check(Netcdf().nc_def_var(id, s.symbol.c_str(), NC_DOUBLE, 2, dims, &v), s.symbol);
        if (ntime > 0) {
            const size_t chunks[2] = {runChunk, timeChunk};
            Check(Netcdf().nc_def_var_chunking(id, v, NC_CHUNKED, chunks), s.symbol);
            // Room for two chunks: a finished chunk leaves the cache for the
            // file, so memory stays flat in the number of runs.
            Check(Netcdf().nc_set_var_chunk_cache(id, v, 2 * runChunk * timeChunk * 8 + 4096, 13, 1.0f), s.symbol);
            Checksummed(id, v, s.symbol);
        }
        Check(Netcdf().nc_def_var_fill(id, v, 0, &FillValue), s.symbol);
        TextAttr(id, v, "long_name", s.name);
        TextAttr(id, v, "units", CfUnits(s.units));
        TextAttr(id, v, "coordinates", "run_id");
        nl.seriesVars.push_back(v);
    }
}

void DefineGlobalAttributes(int id, const SweepSettings& settings, size_t runs, const std::string& history)
{
    TextAttr(id, NC_GLOBAL, "Conventions", "CF-1.8");
    TextAttr(id, NC_GLOBAL, "title",
             ModelDef.modelname + " ensemble: " + std::to_string(runs) + " runs of " + settings.plan);
    TextAttr(id, NC_GLOBAL, "model_name", ModelDef.modelname);
    TextAttr(id, NC_GLOBAL, "model_version", ModelDef.versionnumber);
    TextAttr(id, NC_GLOBAL, "source", std::string("dezarun ") + DEZA_VERSION);
    TextAttr(id, NC_GLOBAL, "history", history);
    TextAttr(id, NC_GLOBAL, "comment",
             "Runs of different lengths share the union of their output times; points a run did not "
             "reach, and every point of a failed run, hold the fill value.");
}

// Ends the definitions and writes the union time axis.
void EndDefinitions(int id, const NcLayout& nl, const std::vector<double>& times)
{
    Check(Netcdf().nc_enddef(id), "define");
    if (!times.empty()) {
        const size_t start = 0, count = times.size();
        Check(Netcdf().nc_put_vara_double(id, nl.timeVar, &start, &count, times.data()), "time values");
    }
}

// The shard the last run was read from, kept open: a plan's runs lie mostly
// in order in their shards. One at a time, as a sweep of many chunks has more
// shards than a process may hold open files.
struct OpenShard {
    int32_t file = -1;
    std::unique_ptr<ShardReader> reader;
};

// Run r's record from its shard into `record`, or a failed "not run" record
// where no shard holds one; counted in `summary`. True: read from a shard.
bool ReadRun(const ShardIndex& index, size_t r, OpenShard& open, RunRecord& record, MergeSummary& summary)
{
    const ShardIndex::Entry& e = index.runs[r];
    bool have = false;
    if (e.file >= 0) {
        if (open.file != e.file) {
            open.reader.reset();
            open.reader = std::make_unique<ShardReader>(index.files[size_t(e.file)]);
            open.file = e.file;
        }
        have = open.reader->ReadAt(e.offset, record, true);
    }
    if (!have) {
        record = RunRecord{};
        record.run = r;
        record.status = RunStatus::Failed;
        record.message = "not run (no result in the shards)";
        record.presentTime = std::nan("");
        ++summary.missing;
    } else if (record.status == RunStatus::Ok) {
        ++summary.ok;
    } else if (record.status == RunStatus::Timeout) {
        ++summary.timeout;
    } else {
        ++summary.failed;
    }
    return have;
}

void WriteStatusRow(textio::TextWriter& status, const PlanRun& pr, const RunRecord& record, bool have)
{
    status.Write(CsvCell(pr.id));
    status.Write(",");
    status.Write(StatusName(record.status));
    status.Write(",");
    status.Write(CsvCell(record.message));
    status.Write(",");
    if (have && !std::isnan(record.presentTime)) status.Write(ShortestText(record.presentTime));
    status.Write(",");
    if (have) status.Write(ShortestText(record.seconds));
    status.Write("\n");
}

// Run r's value of every numeric plan column: its cell, or where the cell is
// empty what the run used. `alone` holds run r alone.
void WritePlanValues(int id, const NcLayout& nl, const SweepSettings& settings, const Plan& alone, size_t r,
                     const BaseTables& base)
{
    const PlanRun& pr = alone.runs[0];
    const size_t at[1] = {r};
    const size_t one[1] = {1};
    // What the run used, set up once and only when a column needs it.
    std::optional<TRunSetup> setup;
    const auto used = [&]() -> const TRunSetup& {
        if (!setup) setup = SetupFor(settings, alone, 0, "/dev/null");
        return *setup;
    };
    for (size_t c = 0; c < alone.columns.size(); ++c) {
        const PlanColumn& col = alone.columns[c];
        if (col.kind == ColumnKind::Drivers) continue;
        double v = pr.values[c];
        if (col.kind == ColumnKind::OutputStep) {
            // The output step as the run repaired it, as a single run does;
            // the set-up holds the cell's value where there is one.
            const TRunSetup& s = used();
            if (std::isnan(v) || (s.step > 0 && s.stop > s.start))
                v = OutputStepFor(s.start, s.stop, s.step, s.outputStep).step;
        } else if (std::isnan(v)) {
            switch (col.kind) {
                case ColumnKind::State: v = base.states[col.index].value; break;
                case ColumnKind::Param: v = base.params[col.index].value; break;
                case ColumnKind::Start: v = used().start; break;
                case ColumnKind::Stop: v = used().stop; break;
                case ColumnKind::Step: v = used().step; break;
                case ColumnKind::OutputStep:
                case ColumnKind::Drivers: break;
            }
        }
        Check(Netcdf().nc_put_vara_double(id, nl.planVars[c], at, one, &v), col.name);
    }
}

// Run r's row of every kept series on the union time axis; points the run
// did not reach, and every point of a failed run, hold the fill value. `row`
// is a buffer of the axis' length.
void WriteSeriesRows(int id, const NcLayout& nl, const std::vector<KeptSeries>& kept, const std::vector<double>& times,
                     size_t r, const RunRecord& record, bool ok, std::vector<double>& row)
{
    const size_t ntime = times.size();
    if (ntime == 0) return;
    const size_t n = ok ? record.times.size() : 0;
    // Where each of the run's times sits on the union axis.
    std::vector<size_t> pos(n);
    for (size_t t = 0, u = 0; t < n; ++t) {
        while (u < ntime && times[u] < record.times[t]) ++u;
        pos[t] = u;
    }
    const size_t at[2] = {r, 0};
    const size_t one[2] = {1, ntime};
    for (size_t k = 0; k < kept.size(); ++k) {
        std::fill(row.begin(), row.end(), FillValue);
        if (ok && record.series == kept.size())
            for (size_t t = 0; t < n; ++t) row[pos[t]] = record.values[k * n + t];
        Check(Netcdf().nc_put_vara_double(id, nl.seriesVars[k], at, one, row.data()), kept[k].symbol);
    }
}

// results.csv's lines of an ok run, in the order run, time, variable.
void WriteResultsRows(textio::TextWriter& results, const PlanRun& pr, const std::vector<KeptSeries>& kept,
                      const RunRecord& record)
{
    const size_t n = record.times.size();
    const std::string idCell = CsvCell(pr.id) + ",";
    char num[64];
    for (size_t t = 0; t < n; ++t) {
        char* tEnd = WriteShortest(num, record.times[t]);
        const std::string timeText(num, tEnd);
        for (size_t k = 0; k < kept.size(); ++k) {
            char* out = results.Reserve(idCell.size() + timeText.size() + kept[k].symbol.size() + 40);
            char* p = out;
            std::memcpy(p, idCell.data(), idCell.size());
            p += idCell.size();
            std::memcpy(p, timeText.data(), timeText.size());
            p += timeText.size();
            *p++ = ',';
            std::memcpy(p, kept[k].symbol.data(), kept[k].symbol.size());
            p += kept[k].symbol.size();
            *p++ = ',';
            p = WriteShortest(p, record.values[k * n + t]);
            *p++ = '\n';
            results.Commit(p);
        }
    }
}

// The string variables, written a block of runs at a time: HDF5 clears a
// 1 MB conversion buffer for every write of strings, which run by run would
// cost more than the rest of the merge, and all at the end would hold every
// run's text.
struct StringColumns {
    static constexpr size_t Block = 8192;
    size_t first = 0;  // the run of the block's first row
    std::vector<std::string> runIds, driverFiles;
    std::vector<const char*> statuses;

    void Add(const PlanRun& pr, const RunRecord& record, const SweepSettings& settings, bool withDrivers)
    {
        runIds.push_back(pr.id);
        statuses.push_back(StatusName(record.status));
        if (withDrivers) driverFiles.push_back(pr.drivers.empty() ? settings.drivers : pr.drivers);
    }

    void Write(int id, const NcLayout& nl, int driversColumn)
    {
        if (runIds.empty()) return;
        const size_t start = first, count = runIds.size();
        const auto pointers = [](const std::vector<std::string>& texts) {
            std::vector<const char*> p;
            p.reserve(texts.size());
            for (const std::string& t : texts) p.push_back(t.c_str());
            return p;
        };
        std::vector<const char*> p = pointers(runIds);
        Check(Netcdf().nc_put_vara_string(id, nl.runIdVar, &start, &count, p.data()), "run_id values");
        Check(Netcdf().nc_put_vara_string(id, nl.statusVar, &start, &count, statuses.data()), "status values");
        if (driversColumn >= 0) {
            p = pointers(driverFiles);
            Check(Netcdf().nc_put_vara_string(id, nl.planVars[size_t(driversColumn)], &start, &count, p.data()),
                  "drivers values");
        }
        first += count;
        runIds.clear();
        statuses.clear();
        driverFiles.clear();
    }
};

// Closes results.nc's temporary, takes it to disk and gives the three files
// their names, after the record of their SHA-256. The record goes first: a
// failure between the renames then leaves files that do not match it, which
// every reader refuses, rather than a mix of old and new files that look
// sound.
void CommitOutputs(const std::string& dir, NcFile& nc, const std::string& ncTemp, textio::AtomicFileWriter& statusFile,
                   textio::AtomicFileWriter& resultsFile)
{
    nc.Close();
    {
        // The NetCDF file to disk before it takes its name.
        const int fd = ::open(ncTemp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    statusFile.Finish();
    resultsFile.Finish();
    // What is on disk is hashed, not what was meant to be written. A target
    // that is a device is written directly and has nothing to record.
    std::vector<std::pair<std::string, std::string>> hashes;
    if (!statusFile.TempPath().empty()) hashes.emplace_back("status.csv", FileSha256(statusFile.TempPath()));
    if (!resultsFile.TempPath().empty()) hashes.emplace_back("results.csv", FileSha256(resultsFile.TempPath()));
    hashes.emplace_back("results.nc", FileSha256(ncTemp));
    textio::WriteFileAtomically(
        ResultsRecordPath(dir), [&](textio::TextWriter& out) { out.Write(ResultsRecordText(hashes)); },
        textio::Links::Replace);
    statusFile.Commit();
    resultsFile.Commit();
    if (::rename(ncTemp.c_str(), (dir + "/results.nc").c_str()) != 0) textio::RaiseOsError(errno);
    nc.Committed();
}

}  // namespace

MergeSummary Merge(const std::string& dir, const std::string& history)
{
    StartUp(1.0, 2.0, 1.0);
    const SweepSettings settings = LoadSettings(dir);
    // The plan is checked whole first, then read again run by run as the
    // rows are written: memory stays flat in the number of runs.
    const std::string planPath = PlanCopyPath(dir);
    const std::string planText = ReadWholeFile(planPath, planPath);
    const size_t runs = CheckPlan(planText, settings.planFolder, planPath);
    PlanRows rows(planText, settings.planFolder, planPath);
    Plan one;  // the run being written, alone
    one.columns = rows.Columns();
    one.runs.resize(1);
    const auto nextRun = [&] {
        if (!rows.Next(one.runs[0])) throw PlanError(planPath + ": fewer runs than when checked");
    };
    nextRun();
    const std::vector<KeptSeries> kept = ResolveKeep(settings.keep);
    const ShardIndex index = CollectShards(dir, runs, true);
    const BaseTables base = PrepareBaseTables(settings, one);

    MergeSummary summary;
    summary.runs = runs;

    textio::AtomicFileWriter statusFile(dir + "/status.csv", textio::Links::Replace);
    textio::AtomicFileWriter resultsFile(dir + "/results.csv", textio::Links::Replace);
    textio::TextWriter& status = statusFile.Out();
    textio::TextWriter& results = resultsFile.Out();
    status.Write("run,status,message,present_time,seconds\n");
    results.Write("run,time,variable,value\n");

    const std::string ncTemp = dir + "/.results.nc.part";
    g_ncFolder = dir;
    NcFile nc(ncTemp);
    NcLayout nl;
    DefineAxes(nc.id, index.times.size(), nl);
    DefinePlanVariables(nc.id, one.columns, nl);
    DefineSeriesVariables(nc.id, kept, index.times.size(), nl);
    DefineGlobalAttributes(nc.id, settings, runs, history);
    EndDefinitions(nc.id, nl, index.times);

    const int driversColumn = one.Find(ColumnKind::Drivers);
    OpenShard shard;
    std::vector<double> row(index.times.size());
    StringColumns strings;
    RunRecord record;
    for (size_t r = 0; r < runs; ++r) {
        if (r > 0) nextRun();
        const PlanRun& pr = one.runs[0];
        const bool have = ReadRun(index, r, shard, record, summary);
        const bool ok = have && record.status == RunStatus::Ok;
        WriteStatusRow(status, pr, record, have);
        strings.Add(pr, record, settings, driversColumn >= 0);
        WritePlanValues(nc.id, nl, settings, one, r, base);
        WriteSeriesRows(nc.id, nl, kept, index.times, r, record, ok, row);
        if (ok && record.series == kept.size()) WriteResultsRows(results, pr, kept, record);
        if (strings.runIds.size() == StringColumns::Block) strings.Write(nc.id, nl, driversColumn);
    }
    strings.Write(nc.id, nl, driversColumn);
    CommitOutputs(dir, nc, ncTemp, statusFile, resultsFile);
    return summary;
}

void ExitAfterFailedMerge()
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace ensemble
