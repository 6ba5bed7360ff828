/*
 * Implements the analyze command, which reads a sweep's result folder (results.nc, with plan.json
 * or plan.csv) and computes Morris, Sobol, regression, local-sensitivity or envelope tables from
 * the runs' outputs. AnalyzeCommand runs the steps in a fixed order: ParseArguments, CheckOutputs,
 * OpenResults (which also reads the plan), ParseReduction and DescribeAnalysis, then Analyse,
 * which calls one Analyze function. Every step shares one Context. Steps add to its printed table,
 * its report and its queue of files, so nothing is written until the analysis has finished and the
 * inputs have been checked again. Any failure throws; AnalyzeCommand catches it, prints the table
 * built so far and exits with status 1. results.nc is read in slices whose size is bounded by
 * ReadBudget and RunsPerRead.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <memory>
#include <optional>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands/command.h"
#include "commands/commands.h"
#include "commands/provenance.h"
#include "analysis/estimators.h"
#include "analysis/followed.h"
#include "analysis/portable.h"
#include "analysis/results.h"
#include "ensemble/settings.h"
#include "files/createanew.h"
#include "files/csv.h"
#include "files/textio.h"

namespace commands {

using namespace analysis;

namespace {

// Errors found by the analysis itself. AnalyzeCommand catches every std::exception, so these and
// the library's own exceptions end the command the same way: the table so far is printed, then the
// message, and the status is 1.
struct AnalysisError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Marks a run that has no value. ReducedRuns starts every run at NaN, Reduce returns it when
// nothing is left to reduce, and FindMissing treats any NaN reduced value as a missing result.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Values held in memory per read: runs x times.
constexpr size_t ReadBudget = size_t(1) << 22;
// Runs per read: the sweep stores one run per chunk, and the library's
// bookkeeping for a read grows with the chunks it touches.
constexpr size_t RunsPerRead = 4096;

// A parsed --reduce value. text keeps the user's spelling for the tables and the report. For at:T,
// `at` is the requested time and atIndex is the position in ResultsFile::Times() that matched it,
// which Reduce reads directly.
struct Reduction {
    enum Kind { Final, Mean, Min, Max, At, Each } kind = Final;
    double at = 0.0;
    size_t atIndex = 0;
    std::string text = "final";
};

// Turns the --reduce text into a Reduction and throws AnalysisError for any other spelling. at:T
// is matched against the output times here, so a time the results do not hold is refused before
// any series is read.
Reduction ParseReduction(const std::string& text, const std::vector<double>& times)
{
    Reduction r;
    r.text = text;
    if (text == "final") return r;
    if (text == "mean") {
        r.kind = Reduction::Mean;
        return r;
    }
    if (text == "min") {
        r.kind = Reduction::Min;
        return r;
    }
    if (text == "max") {
        r.kind = Reduction::Max;
        return r;
    }
    if (text == "each") {
        r.kind = Reduction::Each;
        return r;
    }
    // rfind at position 0 only tests for the "at:" prefix and never scans the rest of the string.
    if (text.rfind("at:", 0) == 0) {
        const std::string num = text.substr(3);
        double t = 0.0;
        // from_chars must consume the whole rest of the text. "at:" alone, "at:1x", and a leading
        // '+' or space (which from_chars does not accept) are refused; isfinite also refuses inf
        // and nan.
        const auto res = std::from_chars(num.data(), num.data() + num.size(), t);
        if (num.empty() || res.ec != std::errc() || res.ptr != num.data() + num.size() || !std::isfinite(t))
            throw AnalysisError("--reduce at:T needs a number T, got '" + num + "'");
        if (times.empty()) throw AnalysisError("the results hold no output times");
        // Finds the nearest output time. The strict < keeps the first of two equally near times.
        // Example: times {0, 0.5, 1} with at:0.5 give atIndex 1.
        size_t best = 0;
        for (size_t i = 1; i < times.size(); ++i)
            if (std::fabs(times[i] - t) < std::fabs(times[best] - t)) best = i;
        // The tolerance is relative to T, and absolute below 1. With the same times, at:0.7 finds
        // 0.5 at distance 0.2 and is refused with 0.5 named. at:1e6 accepts an output time within
        // 1e-3 of it.
        if (std::fabs(times[best] - t) > 1e-9 * std::max(1.0, std::fabs(t)))
            throw AnalysisError("--reduce at:" + num + ": no output at that time; the nearest is " +
                                Shortest(times[best]));
        r.kind = Reduction::At;
        r.at = t;
        r.atIndex = best;
        return r;
    }
    throw AnalysisError("--reduce is final, mean, min, max, at:T or each, not '" + text + "'");
}

// One run's series reduced to a number; NaN when it has no value to reduce.
double Reduce(const double* v, size_t nt, const Reduction& r)
{
    // At reads one stored value. A NaN there stays the run's result, so FindMissing counts that
    // run as missing.
    if (r.kind == Reduction::At) return v[r.atIndex];
    if (r.kind == Reduction::Each) {
        // A run is used at every time or at none: NaN when it misses one,
        // else its first value that is not finite, if any, else the last.
        for (size_t t = 0; t < nt; ++t)
            if (std::isnan(v[t])) return NaN;
        // Examples: {1, NaN, 3} gives NaN, {1, inf, 3} gives inf, and {1, 2, 3} gives 3, the last
        // value.
        for (size_t t = 0; t < nt; ++t)
            if (!std::isfinite(v[t])) return v[t];
        // An empty series gives NaN; ReducedRuns returns before calling Reduce with nt 0.
        return nt ? v[nt - 1] : NaN;
    }
    // Final, Mean, Min and Max skip NaN values and fold the rest. If every value is NaN, acc stays
    // NaN and the run reads as missing. Example {2, NaN, 4}: Mean sums 6 over n = 2 and gives 3;
    // Final gives 4, Min 2, Max 4.
    double acc = NaN;
    size_t n = 0;
    for (size_t t = 0; t < nt; ++t) {
        if (std::isnan(v[t])) continue;
        switch (r.kind) {
            case Reduction::Final: acc = v[t]; break;
            // The first usable value seeds acc while n is 0, because acc starts as NaN and NaN
            // plus anything stays NaN.
            case Reduction::Mean: acc = n ? acc + v[t] : v[t]; break;
            case Reduction::Min: acc = n ? std::min(acc, v[t]) : v[t]; break;
            case Reduction::Max: acc = n ? std::max(acc, v[t]) : v[t]; break;
            case Reduction::At:
            case Reduction::Each: break;
        }
        ++n;
    }
    if (r.kind == Reduction::Mean && n) acc /= static_cast<double>(n);
    return acc;
}

// Returns one reduced value per run of output var, NaN where the run has none. Runs are read in
// chunks so that at most ReadBudget values are held: chunk = ReadBudget / nt, clamped to
// 1..RunsPerRead. Example: nt = 1000 gives 4194, clamped to 4096 runs per read; nt = 10^6 gives 4
// runs; nt above 2^22 still reads one run at a time.
std::vector<double> ReducedRuns(const ResultsFile& rf, const std::string& var, const Reduction& r)
{
    const size_t runs = rf.Runs(), nt = rf.Times().size();
    std::vector<double> out(runs, NaN);
    if (nt == 0) return out;
    const size_t chunk = std::clamp<size_t>(ReadBudget / nt, 1, RunsPerRead);
    for (size_t r0 = 0; r0 < runs; r0 += chunk) {
        const size_t nr = std::min(chunk, runs - r0);
        // Read returns nr runs of nt values each, laid out run after run, so run r0 + i starts at
        // offset i * nt.
        const std::vector<double> v = rf.Read(var, r0, nr, 0, nt);
        for (size_t i = 0; i < nr; ++i) out[r0 + i] = Reduce(v.data() + i * nt, nt, r);
    }
    return out;
}

// Splits on sep and drops empty items: "a,,b," gives {a, b}, and an empty string gives no items.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> items;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) items.push_back(item);
    return items;
}

// Readable status for messages. A code other than the three known ones is shown as "status N".
std::string StatusName(int s)
{
    return s == RunOk ? "ok" : s == RunFailed ? "failed" : s == RunTimeout ? "timeout" : "status " + std::to_string(s);
}

std::string Cell(double v)
{
    // One spelling for every NaN, whatever its sign bit.
    return std::isnan(v) ? "nan" : Shortest(v);
}

// The command-line options with their defaults. ParseArguments checks the ranges of bootstrap and
// conf; the Analyze functions read the rest.
struct Options {
    std::string method, dir, reduce = "final", vars, out, varScale = "value", parScale = "value", subsets;
    uint32_t seed = 1;
    int bootstrap = 1000;
    double conf = 0.95;
    bool dropFailed = false, convergence = false;
};

// State shared by every step of one analyze command. The Analyze functions append to table, report
// and files, and nothing reaches disk until AnalyzeCommand writes files at the end.
struct Context {
    Options o;
    std::unique_ptr<ResultsFile> rf;
    nlohmann::json plan;  // null when there is none
    // vars are the outputs analysed, in the order --vars or results.nc gives them. factors are
    // names from plan.json's space, or its Sobol groups; factors is empty when there is no
    // plan.json.
    std::vector<std::string> vars, factors;
    // The output path without a trailing ".csv", used as the base of every side file's name.
    std::string outStem;
    // ordered_json keeps keys in the order they are set, so the written report follows the order
    // of the analysis.
    nlohmann::ordered_json report;
    InputHashes inputs;  // every file read, for the report
    std::string table;  // printed
    // The files to write, all together once the analysis is whole.
    std::vector<std::pair<std::string, std::string>> files;
};

// Queues a file for the final write. Order is kept, and a path emitted twice is queued twice.
void Emit(Context& c, const std::string& path, std::string text) { c.files.emplace_back(path, std::move(text)); }

// The format attribute lets the compiler check each Print call's arguments against its printf
// format string.
void Print(Context& c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Print(Context& c, const char* fmt, ...)
{
    // Each call's text goes through this buffer; vsnprintf cuts a longer result to 1023 characters
    // before it is appended to the table.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    c.table += buf;
}

// Runs an estimator needs but that have no value: failed runs, and runs
// without a value of some analysed output.
struct Missing {
    // One flag per run, indexed like the runs of results.nc.
    std::vector<bool> bad;
    std::vector<std::string> named;  // "r000003 (failed)"
};

// Marks the runs an estimator cannot use. A run whose status is not RunOk is named by that status.
// An ok run is named by the first output, in the map's name order, whose reduced value is NaN.
// Examples: "r000003 (failed)" and "r000007 (no value of X)".
Missing FindMissing(const Context& c, const std::map<std::string, std::vector<double>>& reduced)
{
    const size_t runs = c.rf->Runs();
    Missing m;
    m.bad.assign(runs, false);
    for (size_t r = 0; r < runs; ++r) {
        std::string why;
        if (c.rf->Status()[r] != RunOk) {
            why = StatusName(c.rf->Status()[r]);
        } else {
            for (const auto& [var, v] : reduced)
                if (std::isnan(v[r])) {
                    why = "no value of " + var;
                    break;
                }
        }
        if (!why.empty()) {
            m.bad[r] = true;
            m.named.push_back(c.rf->RunIds()[r] + " (" + why + ")");
        }
    }
    return m;
}

// Joins up to `shown` names with commas, then counts the rest: twelve names with the default give
// ten names and ", ... (2 more)".
std::string NameList(const std::vector<std::string>& names, size_t shown = 10)
{
    std::string s;
    for (size_t i = 0; i < names.size() && i < shown; ++i) s += (i ? ", " : "") + names[i];
    if (names.size() > shown) s += ", ... (" + std::to_string(names.size() - shown) + " more)";
    return s;
}

// An index the estimator cannot give from the outputs it was fed: infinite,
// or NaN although the output varies (NaN is an output that does not vary).
// Outputs so large that their squares overflow do this, as does a damaged
// results.nc; the run whose value is largest in magnitude is named.
void RefuseUnsound(const Context& c, const std::vector<double>& values, const std::vector<size_t>& runs,
                   const std::string& var, const std::string& what, double index)
{
    // A finite index passes. With no runs there is no run to name.
    if (std::isfinite(index) || runs.empty()) return;
    size_t largest = runs[0];
    bool varies = false;
    // Example: values {5, 5, 5} make a NaN index acceptable, as an output that does not vary. {5,
    // 6, 5} with a NaN index throws, naming the run whose value is largest in magnitude.
    for (size_t r : runs) {
        varies = varies || values[r] != values[runs[0]];
        if (std::fabs(values[r]) > std::fabs(values[largest])) largest = r;
    }
    if (std::isnan(index) && !varies) return;
    throw AnalysisError(what + " of " + var + " is " + Cell(index) +
                        ", which the estimator cannot give from sound outputs: " + var + " is " +
                        Cell(values[largest]) + " in run " + c.rf->RunIds()[largest] +
                        ", out of its range; check that run and results.nc");
}

// An infinite output of a run that ended well is a damaged results.nc or a
// run that blew up: no statistic is computed from it.
void RefuseInfinite(const Context& c, const std::string& var, double time, double value, size_t run)
{
    // Only +inf and -inf end the analysis; NaN passes here and is handled as a missing value
    // elsewhere.
    if (std::isinf(value))
        throw AnalysisError(var + " at time " + Cell(time) + " is " + Cell(value) + " in run " + c.rf->RunIds()[run] +
                            ", which is not a finite number: check that run and results.nc");
}

// The estimators square differences of the outputs: an output past this
// overflows them (a damaged results.nc, a run that blew up) and is refused
// with its run before any index is computed from it.
constexpr double LargestOutput = 1e150;

// Checks only the runs listed in `runs`, so dropped runs are never examined. A NaN value never
// compares above the limit.
void RefuseOutOfRange(const Context& c, const std::vector<double>& values, const std::vector<size_t>& runs,
                      const std::string& var)
{
    for (size_t r : runs)
        if (std::fabs(values[r]) > LargestOutput)
            throw AnalysisError(var + " is " + Cell(values[r]) + " in run " + c.rf->RunIds()[r] +
                                ", beyond what the estimator can square (" + Cell(LargestOutput) +
                                "): check that run and results.nc");
}

// The runs of whole blocks `kept` of `size` runs each.
std::vector<size_t> RunsOfBlocks(const std::vector<size_t>& kept, size_t size)
{
    // Example: kept {0, 2} with size 3 gives runs 0, 1, 2, 6, 7, 8.
    std::vector<size_t> runs;
    for (size_t b : kept)
        for (size_t r = b * size; r < (b + 1) * size; ++r) runs.push_back(r);
    return runs;
}

// Keeps whole blocks of `size` runs whose runs all have values; refuses
// unless dropping was asked for.
std::vector<size_t> KeptBlocks(Context& c, const Missing& m, size_t size, const char* blockName)
{
    // Integer division, so runs after the last whole block belong to no block and are never used.
    // Example: 30 runs in blocks of 6 give 5 blocks.
    const size_t blocks = c.rf->Runs() / size;
    std::vector<size_t> kept;
    size_t dropped = 0;
    for (size_t b = 0; b < blocks; ++b) {
        bool whole = true;
        for (size_t r = b * size; r < (b + 1) * size; ++r) whole = whole && !m.bad[r];
        if (whole)
            kept.push_back(b);
        else
            ++dropped;
    }
    // m.named lists every bad run in the file, while dropped counts blocks. blockName gets "s" or
    // "(s)" appended, so the caller's "trajectorie" prints as trajectories.
    if (dropped && !c.o.dropFailed)
        throw AnalysisError(std::to_string(m.named.size()) + " run(s) the " + c.o.method +
                            " estimator needs have no result: " + NameList(m.named) + ". Rerun them, or pass " +
                            "--drop-failed to drop the " + std::to_string(dropped) + " " + blockName +
                            "(s) that hold them.");
    // Both counts go into the report whether or not anything was dropped.
    c.report["blocks"] = blocks;
    c.report["blocks_dropped"] = dropped;
    if (dropped) Print(c, "Dropped %zu of %zu %ss that hold runs without a result.\n", dropped, blocks, blockName);
    return kept;
}

// Reads DIR/plan.json into c.plan and c.factors, then checks it against results.nc: its method,
// its run count and its run order. c.rf must already be open. Only a plan.json that does not exist
// lets envelope and regression proceed without one; any other lstat failure falls through to the
// read.
void CheckPlan(Context& c)
{
    const std::string path = c.o.dir + "/plan.json";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (c.o.method == "envelope" || c.o.method == "regression") return;
        throw AnalysisError(path + " is missing: " + c.o.method +
                            " needs the design that `dezarun plan` writes beside the plan (PLAN.json); the sweep "
                            "copies it into the result folder when it sits beside the plan file");
    }
    const std::string text = csv::ReadWholeFile(path, path);
    c.inputs.AddRead("design", path, text);
    try {
        c.plan = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        throw AnalysisError(path + ": " + e.what());
    }
    // Envelope needs plan.json only to parse; none of its content is used.
    if (c.o.method == "envelope") return;
    try {
        const std::string method = c.plan.at("method").get<std::string>();
        // Regression accepts a plan of any method; every other method needs a plan of its own
        // kind.
        if (method != c.o.method && c.o.method != "regression")
            throw AnalysisError("the plan in " + c.o.dir + " is a " + method + " plan; a " + c.o.method +
                                " analysis needs a " + c.o.method + " plan");
        const size_t runs = c.plan.at("runs").get<size_t>();
        if (runs != c.rf->Runs())
            throw AnalysisError("the plan has " + std::to_string(runs) + " runs but results.nc holds " +
                                std::to_string(c.rf->Runs()));
        // Runs must be in plan order: run r must carry RunId(r, runs), because the estimators find
        // blocks by position.
        for (size_t r = 0; r < runs; ++r)
            if (c.rf->RunIds()[r] != RunId(r, runs))
                throw AnalysisError("results.nc run " + std::to_string(r + 1) + " is '" + c.rf->RunIds()[r] +
                                    "', not the plan's " + RunId(r, runs) + ": the runs are not in plan order");
        // Factors follow the order of space, so a factor's index in every table is its position
        // here.
        for (const auto& f : c.plan.at("space")) c.factors.push_back(f.at("name").get<std::string>());
        // A Sobol design over groups has one index per group, named by it.
        if (c.o.method == "sobol" && c.plan.contains("design") && c.plan["design"].contains("groups")) {
            c.factors.clear();
            for (const auto& g : c.plan["design"].at("groups")) c.factors.push_back(g.at("name").get<std::string>());
        }
    } catch (const nlohmann::json::exception& e) {
        throw AnalysisError(path + ": " + e.what());
    }
}

// The followed indices refused as the plain ones are. `values` by run;
// `runs` the runs the indices came from. Regression's correlations may be
// NaN where its SRC is not; only an infinite one is refused, as in the
// plain analysis.
void RefuseUnsoundIndices(const Context& c, const IndexDesign& d, const std::vector<double>& values,
                          const std::vector<size_t>& runs, const std::string& var, const std::vector<IndexValue>& idx,
                          const std::vector<std::string>& factors)
{
    for (const IndexValue& x : idx) {
        // For regression, a non-SRC index that is finite or NaN passes. SRC, and every index of
        // the other methods, goes through RefuseUnsound.
        if (d.method == IndexDesign::Method::Regression && x.index != "SRC" && !std::isinf(x.value)) continue;
        RefuseUnsound(c, values, runs, var, x.index + " of " + factors[x.factor], x.value);
    }
}

// --reduce each and --convergence: the method's indices at every output
// time, or on the first N/16, ..., N blocks. With each, the long table is
// the analysis' output and true is returned; the convergence table goes
// beside the plain one.
bool FollowIndices(Context& c, const Reduction& red, const Bootstrap& boot, const IndexDesign& d,
                   const std::map<std::string, std::vector<double>>& reduced, const std::vector<size_t>& kept,
                   const std::vector<std::string>& factors)
{
    // The runs of the kept blocks, in block order; the i-th output given to the excerpt callback
    // belongs to run used[i].
    const size_t size = d.BlockSize();
    const std::vector<size_t> used = RunsOfBlocks(kept, size);
    if (red.kind == Reduction::Each) {
        const size_t nt = c.rf->Times().size();
        // Spacing of the printed excerpt: nt = 25 gives every = 2, printing times 0, 2, ..., 24.
        // Fewer than 10 times prints every time, and the last time is always printed.
        const size_t every = std::max<size_t>(1, nt / 10);
        std::string csv = IndicesOverTimeHeader;
        // Refilled at each time for the used runs only. Other entries keep NaN or an earlier value
        // and are never read, since the checks take only `used`.
        std::vector<double> atTime(c.rf->Runs(), NaN);  // one time's outputs, by run
        for (const std::string& var : c.vars) {
            Print(c, "\n%s over %zu times (an excerpt; every index in the file)\n%12s %-12s %-8s %10s %23s\n",
                  var.c_str(), nt, "time", "factor", "index", "value", "interval");
            // Called by IndicesOverTime for each time t, with the used runs' outputs y and that
            // time's indices. Every time is checked, but only the excerpt's times are printed, and
            // only the rows of the first index kind.
            auto excerpt = [&](size_t t, const std::vector<double>& y, const std::vector<IndexValue>& idx) {
                for (size_t i = 0; i < used.size(); ++i) atTime[used[i]] = y[i];
                const std::string when = " at time " + Cell(c.rf->Times()[t]);
                RefuseOutOfRange(c, atTime, used, var + when);
                RefuseUnsoundIndices(c, d, atTime, used, var + when, idx, factors);
                if (t % every != 0 && t + 1 != nt) return;
                for (const IndexValue& x : idx)
                    if (x.index == idx[0].index)
                        Print(c, "%12.6g %-12s %-8s %10.4g   [%8.4g, %8.4g]\n", c.rf->Times()[t],
                              factors[x.factor].c_str(), x.index.c_str(), x.value, x.low, x.high);
            };
            try {
                // One header, then each variable's rows appended. The callback's AnalysisError
                // passes through this try, which catches only invalid_argument.
                csv += IndicesOverTime(*c.rf, var, d, kept, factors, boot, ReadBudget, RunsPerRead, excerpt);
            } catch (const std::invalid_argument& e) {
                throw AnalysisError(var + ": " + e.what());
            }
        }
        if (d.method == IndexDesign::Method::Sobol && d.secondOrder)
            Print(c, "Second-order indices are not followed over time: use --reduce at:T for them.\n");
        // With each, the long table takes the place of the plain one as c.o.out, and returning
        // true makes the caller stop.
        c.report["times"] = nt;
        Emit(c, c.o.out, csv);
        return true;
    }
    if (!c.o.convergence) return false;
    // The prefix sizes, worked out from the number of kept blocks and the least number the method
    // needs.
    const std::vector<size_t> sizes = ConvergenceSizes(kept.size(), d.LeastBlocks());
    std::string csv = ConvergenceHeader;
    for (const std::string& var : c.vars) {
        std::vector<double> y;
        // y holds the kept blocks' reduced outputs in block order, built the same way as in the
        // plain analysis.
        const std::vector<double>& v = reduced.at(var);
        for (size_t b : kept)
            for (size_t r = b * size; r < (b + 1) * size; ++r) y.push_back(v[r]);
        RefuseOutOfRange(c, v, used, var);
        // For a prefix of n blocks, checks the indices against the first n * size used runs, which
        // are the runs those indices were estimated from.
        auto check = [&](size_t n, const std::vector<IndexValue>& idx) {
            const std::vector<size_t> first(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(n * size));
            RefuseUnsoundIndices(c, d, v, first, var + " on the first " + std::to_string(n) + " blocks", idx, factors);
        };
        try {
            csv += ConvergenceRows(var, red.text, d, y, sizes, factors, boot, check);
        } catch (const std::invalid_argument& e) {
            throw AnalysisError(var + " (convergence): " + e.what());
        }
    }
    std::string list;
    // The sizes are joined for the message, for example "4, 8, 16".
    for (size_t n : sizes) list += (list.empty() ? "" : ", ") + std::to_string(n);
    Print(c, "Convergence: the indices on the first %s of %zu %s, in %s.convergence.csv\n", list.c_str(), kept.size(),
          d.method == IndexDesign::Method::Regression ? "runs" : "blocks", c.outStem.c_str());
    c.report["convergence"] = {{"file", c.outStem + ".convergence.csv"}, {"sizes", sizes}};
    Emit(c, c.outStem + ".convergence.csv", csv);
    return false;
}

// Morris -----------------------------------------------------------------------

void AnalyzeMorris(Context& c, const Reduction& red, const Bootstrap& boot)
{
    // Reads the trajectories from plan.json; each is a list of steps that name the factor moved
    // and its delta. Each trajectory is a block of k + 1 consecutive runs. The function then
    // reduces the outputs, keeps whole trajectories, and writes mu, mu* and sigma per factor and
    // output.
    const size_t k = c.factors.size();
    std::vector<std::vector<MorrisStep>> trajs;
    try {
        for (const auto& t : c.plan.at("design").at("trajectories")) {
            std::vector<MorrisStep> steps;
            const auto& names = t.at("factor");
            const auto& deltas = t.at("delta");
            for (size_t s = 0; s < names.size(); ++s) {
                // Factor names are mapped to their indices in c.factors; a name outside space is
                // refused.
                const auto it = std::find(c.factors.begin(), c.factors.end(), names[s].get<std::string>());
                if (it == c.factors.end()) throw AnalysisError("plan.json: a trajectory moves an unknown factor");
                steps.push_back({static_cast<int>(it - c.factors.begin()), deltas[s].get<double>()});
            }
            trajs.push_back(std::move(steps));
        }
    } catch (const nlohmann::json::exception& e) {
        throw AnalysisError(std::string("plan.json design: ") + e.what());
    }
    // Example: 3 factors and 10 trajectories need 40 runs.
    if (trajs.size() * (k + 1) != c.rf->Runs()) throw AnalysisError("plan.json: the trajectories do not fill the plan");
    std::map<std::string, std::vector<double>> reduced;
    for (const std::string& v : c.vars) reduced[v] = ReducedRuns(*c.rf, v, red);
    const Missing m = FindMissing(c, reduced);
    const std::vector<size_t> kept = KeptBlocks(c, m, k + 1, "trajectorie");
    // Fewer than 2 trajectories, whether from the plan itself or after dropping, give no estimate.
    if (kept.size() < 2) throw AnalysisError("fewer than 2 whole trajectories: no Morris indices");
    // keptTrajs lines up with kept, so trajectory j is block kept[j].
    std::vector<std::vector<MorrisStep>> keptTrajs;
    for (size_t b : kept) keptTrajs.push_back(trajs[b]);
    IndexDesign design;
    design.method = IndexDesign::Method::Morris;
    design.k = k;
    design.trajectories = keptTrajs;
    if (FollowIndices(c, red, boot, design, reduced, kept, c.factors)) return;

    std::string csv = "variable,reduce,factor,mu,mu_star,sigma,mu_star_low,mu_star_high,r,seed,bootstrap,conf\n";
    for (const std::string& var : c.vars) {
        std::vector<double> y;
        // y follows kept's order, so keptTrajs[j] covers y[j*(k+1)] to y[(j+1)*(k+1) - 1].
        for (size_t b : kept)
            for (size_t r = b * (k + 1); r < (b + 1) * (k + 1); ++r) y.push_back(reduced[var][r]);
        const std::vector<size_t> used = RunsOfBlocks(kept, k + 1);
        RefuseOutOfRange(c, reduced[var], used, var);
        const std::vector<MorrisIndex> idx = MorrisIndices(k, keptTrajs, y, boot);
        for (size_t i = 0; i < k; ++i) {
            // All three indices are checked for every factor before anything is printed for this
            // variable.
            RefuseUnsound(c, reduced[var], used, var, "mu of " + c.factors[i], idx[i].mu);
            RefuseUnsound(c, reduced[var], used, var, "mu* of " + c.factors[i], idx[i].muStar);
            RefuseUnsound(c, reduced[var], used, var, "sigma of " + c.factors[i], idx[i].sigma);
        }
        Print(c, "\n%s (%s)\n%-12s %12s %12s %12s %25s\n", var.c_str(), red.text.c_str(), "factor", "mu", "mu*",
              "sigma", "mu* interval");
        for (size_t i = 0; i < k; ++i) {
            const MorrisIndex& x = idx[i];
            // One row per factor; the bootstrap settings are repeated on every row.
            csv += var + "," + red.text + "," + c.factors[i] + "," + Cell(x.mu) + "," + Cell(x.muStar) + "," +
                   Cell(x.sigma) + "," + Cell(x.muStarLow) + "," + Cell(x.muStarHigh) + "," + std::to_string(x.r) +
                   "," + std::to_string(boot.seed) + "," + std::to_string(boot.resamples) + "," + Cell(boot.level) +
                   "\n";
            Print(c, "%-12s %12.5g %12.5g %12.5g   [%10.5g, %10.5g]\n", c.factors[i].c_str(), x.mu, x.muStar, x.sigma,
                  x.muStarLow, x.muStarHigh);
        }
    }
    Emit(c, c.o.out, csv);
}

// Sobol ------------------------------------------------------------------------

void AnalyzeSobol(Context& c, const Reduction& red, const Bootstrap& boot)
{
    // Reads second_order and kind from plan.json. kind must be empty (the default design) or
    // radial, and it sets the block size, the estimators and the N check.
    const size_t k = c.factors.size();
    bool second = false, radial = false;
    size_t planN = 0;
    try {
        const auto& d = c.plan.at("design");
        // value() supplies the defaults, so missing keys mean the default design without second
        // order. A key of the wrong type throws a json exception, which is turned into
        // AnalysisError.
        second = d.value("second_order", false);
        const std::string kind = d.value("kind", "");
        if (!kind.empty() && kind != "radial")
            throw AnalysisError("plan.json design: kind '" + kind + "' is not a Sobol design this version reads");
        radial = kind == "radial";
        if (radial) planN = c.plan.at("N").get<size_t>();
    } catch (const nlohmann::json::exception& e) {
        throw AnalysisError(std::string("plan.json design: ") + e.what());
    }
    if (radial && second) throw AnalysisError("plan.json design: a radial plan has no second-order runs");
    // Block sizes for k = 3: 8 runs with second order, 4 for radial, 5 otherwise.
    const size_t block = second ? 2 * k + 2 : radial ? k + 1 : k + 2;
    // A partial last block is refused, so KeptBlocks sees only whole blocks.
    if (c.rf->Runs() % block != 0)
        throw AnalysisError("the plan's runs are not whole blocks of " + std::to_string(block));
    // A radial block is one run shorter than the default's: a sidecar that
    // says radial beside runs of another design must not be read as one.
    if (radial && planN * block != c.rf->Runs())
        throw AnalysisError("plan.json: a radial design of N = " + std::to_string(planN) + " has " +
                            std::to_string(planN) + " x " + std::to_string(block) + " runs, but the plan has " +
                            std::to_string(c.rf->Runs()));
    std::map<std::string, std::vector<double>> reduced;
    for (const std::string& v : c.vars) reduced[v] = ReducedRuns(*c.rf, v, red);
    const Missing m = FindMissing(c, reduced);
    const std::vector<size_t> kept = KeptBlocks(c, m, block, "block");
    if (kept.size() < 2) throw AnalysisError("fewer than 2 whole blocks: no Sobol indices");
    // n is the number of kept blocks: the N shown in the table and written to the CSV.
    const size_t n = kept.size();
    IndexDesign design;
    design.method = IndexDesign::Method::Sobol;
    design.k = k;
    design.secondOrder = second;
    design.radial = radial;
    // The estimator names are recorded in the report and printed, so the output says how the
    // indices were computed.
    const char* firstEstimator = radial ? SobolRadialFirstOrderEstimator : SobolFirstOrderEstimator;
    const char* varianceEstimator = radial ? SobolRadialVarianceEstimator : SobolVarianceEstimator;
    nlohmann::ordered_json estimators = {
        {"S1", firstEstimator}, {"ST", SobolTotalEstimator}, {"variance", varianceEstimator}};
    if (second) estimators["S2"] = SobolSecondOrderEstimator;
    if (radial) c.report["design"] = "radial";
    c.report["estimators"] = estimators;
    Print(c, "Estimators: S1: %s; ST: %s; variance: %s%s%s\n", firstEstimator, SobolTotalEstimator, varianceEstimator,
          second ? "; S2: " : "", second ? SobolSecondOrderEstimator : "");
    if (FollowIndices(c, red, boot, design, reduced, kept, c.factors)) return;
    std::string csv = "variable,reduce,factor,S1,S1_low,S1_high,ST,ST_low,ST_high,N,seed,bootstrap,conf,note\n";
    std::string pairs = "variable,reduce,factor_i,factor_j,S2,S2_low,S2_high,N,seed,bootstrap,conf\n";
    std::vector<std::string> notes;
    for (const std::string& var : c.vars) {
        std::vector<double> y;
        for (size_t b : kept)
            for (size_t r = b * block; r < (b + 1) * block; ++r) y.push_back(reduced[var][r]);
        const std::vector<size_t> used = RunsOfBlocks(kept, block);
        RefuseOutOfRange(c, reduced[var], used, var);
        // Radial designs use their own estimator; second-order indices come only from the default
        // design.
        const std::vector<SobolIndex> idx =
            radial ? SobolRadialIndicesFromBlocks(k, y, boot) : SobolIndicesFromBlocks(k, y, boot, second);
        for (size_t i = 0; i < k; ++i) {
            if (!radial) RefuseUnsound(c, reduced[var], used, var, "S1 of " + c.factors[i], idx[i].s1);
            RefuseUnsound(c, reduced[var], used, var, "ST of " + c.factors[i], idx[i].st);
        }
        Print(c, "\n%s (%s), N = %zu\n%-12s %10s %23s %10s %23s\n", var.c_str(), red.text.c_str(), n, "factor", "S1",
              "S1 interval", "ST", "ST interval");
        for (size_t i = 0; i < k; ++i) {
            const SobolIndex& x = idx[i];
            // A negative index is sampling error, however small: shown as it
            // came, with the note.
            const std::string note = NegativeEstimateNote({x.s1, x.st}, n);
            // Each note is collected for the report. The row's note column holds the same text,
            // and the printed table marks the factor with "*".
            if (!note.empty()) notes.push_back(var + " " + c.factors[i] + ": " + note);
            csv += var + "," + red.text + "," + c.factors[i] + "," + Cell(x.s1) + "," + Cell(x.s1Low) + "," +
                   Cell(x.s1High) + "," + Cell(x.st) + "," + Cell(x.stLow) + "," + Cell(x.stHigh) + "," +
                   std::to_string(n) + "," + std::to_string(boot.seed) + "," + std::to_string(boot.resamples) + "," +
                   Cell(boot.level) + "," + note + "\n";
            Print(c, "%-12s %10.4f   [%8.4f, %8.4f] %10.4f   [%8.4f, %8.4f]%s\n", c.factors[i].c_str(), x.s1, x.s1Low,
                  x.s1High, x.st, x.stLow, x.stHigh, note.empty() ? "" : "  *");
        }
        // Second-order pairs are computed only when the plan has second-order runs.
        if (!second) continue;
        Print(c, "%-25s %10s %23s\n", "pair", "S2", "S2 interval");
        // x.i and x.j are factor indices into c.factors.
        for (const SobolPair& x : SobolSecondOrderFromBlocks(k, y, boot)) {
            RefuseUnsound(c, reduced[var], used, var, "S2 of " + c.factors[x.i] + " x " + c.factors[x.j], x.s2);
            const std::string pair = c.factors[x.i] + "," + c.factors[x.j];
            pairs += var + "," + red.text + "," + pair + "," + Cell(x.s2) + "," + Cell(x.s2Low) + "," + Cell(x.s2High) +
                     "," + std::to_string(n) + "," + std::to_string(boot.seed) + "," + std::to_string(boot.resamples) +
                     "," + Cell(boot.level) + "\n";
            Print(c, "%-25s %10.4f   [%8.4f, %8.4f]\n", (c.factors[x.i] + " x " + c.factors[x.j]).c_str(), x.s2,
                  x.s2Low, x.s2High);
        }
    }
    // The report's files key is set only with second order; otherwise it is absent.
    if (second) {
        Emit(c, c.outStem + ".second.csv", pairs);
        c.report["files"] = {c.o.out, c.outStem + ".second.csv"};
    }
    // The footnote is printed once, after every variable.
    if (!notes.empty()) {
        Print(c, "* negative estimates are sampling error: raise N in the plan to trust them.\n");
        c.report["notes"] = notes;
    }
    Emit(c, c.o.out, csv);
}

// Regression -------------------------------------------------------------------

// The factors of a plan without plan.json: the numeric columns of the
// result folder's copy of the plan, as results.nc holds them.
std::vector<std::string> PlanCsvColumns(Context& c)
{
    // The first line that is neither blank nor a '#' comment is the header. It must start with
    // "run", and that column is left out. Example: the header "run,a,b" gives {a, b}.
    const std::string path = c.o.dir + "/plan.csv";
    c.inputs.Add("plan", path);
    csv::LineReader in(path, path);
    std::string line;
    std::vector<std::string> head;
    while (in.Next(line)) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        csv::CsvReader record(line);
        int at = 0;
        // A header that fails to parse clears head and is refused on the next line.
        if (!record.Next(head, at)) head.clear();
        break;
    }
    if (head.empty() || head[0] != "run") throw AnalysisError(path + ": no header line starting with run");
    return {head.begin() + 1, head.end()};
}

// Factors come from plan.json, or else from plan.csv's columns; their values are read from
// results.nc, as the runs used them. Unlike the block methods, missing runs are dropped one at a
// time, and only a run with a result at every output is kept.
void AnalyzeRegression(Context& c, const Reduction& red, const Bootstrap& boot)
{
    std::vector<std::string> names = c.factors;
    if (names.empty()) names = PlanCsvColumns(c);
    // x: the values the runs used, as results.nc records them.
    std::vector<std::string> factors, unread;
    std::vector<std::vector<double>> columns;
    for (const std::string& name : names) {
        std::vector<double> v;
        // With a plan.json, every factor must have values in results.nc. Without one, a column
        // that results.nc lacks is reported and left out.
        if (!c.rf->ReadColumn(name, v)) {
            if (!c.factors.empty()) throw AnalysisError("results.nc holds no values of the plan's factor " + name);
            unread.push_back(name);  // a text column (drivers) of a hand-made plan
            continue;
        }
        factors.push_back(name);
        columns.push_back(std::move(v));
    }
    if (!unread.empty()) {
        Print(c, "Plan columns without numbers in results.nc, not factors: %s\n", NameList(unread).c_str());
        c.report["columns_not_numbers"] = unread;
    }
    std::map<std::string, std::vector<double>> reduced;
    for (const std::string& v : c.vars) reduced[v] = ReducedRuns(*c.rf, v, red);
    const Missing m = FindMissing(c, reduced);
    // A missing run is refused unless --drop-failed is given; there are no blocks here, so only
    // that run goes.
    if (!m.named.empty() && !c.o.dropFailed)
        throw AnalysisError(std::to_string(m.named.size()) + " run(s) have no result: " + NameList(m.named) +
                            ". Rerun them, or pass --drop-failed to leave them out.");
    std::vector<size_t> kept;
    for (size_t r = 0; r < c.rf->Runs(); ++r)
        if (!m.bad[r]) kept.push_back(r);
    c.report["runs_dropped"] = c.rf->Runs() - kept.size();
    if (kept.size() < c.rf->Runs())
        Print(c, "Dropped %zu of %zu runs without a result.\n", c.rf->Runs() - kept.size(), c.rf->Runs());
    // An infinite value is a fault of the run, never a number to regress on.
    for (size_t r : kept) {
        // isfinite also refuses a NaN factor value; a kept run's outputs are not NaN, as
        // FindMissing has already dropped those runs.
        for (size_t i = 0; i < factors.size(); ++i)
            if (!std::isfinite(columns[i][r]))
                throw AnalysisError("run " + c.rf->RunIds()[r] + " used the value " + Cell(columns[i][r]) + " of " +
                                    factors[i] + ": no regression on a value that is not finite");
        for (const std::string& var : c.vars)
            if (!std::isfinite(reduced[var][r]))
                throw AnalysisError("run " + c.rf->RunIds()[r] + " gives " + var + " (" + red.text +
                                    ") = " + Cell(reduced[var][r]) + ": no regression on a value that is not finite");
    }
    // Columns that hold one value over the kept runs are not factors of
    // this sweep (a hand-made plan's fixed settings); a plan's own factor
    // that does not vary is refused by the estimator.
    std::vector<std::string> constant;
    if (c.factors.empty()) {
        std::vector<std::string> varied;
        std::vector<std::vector<double>> variedColumns;
        for (size_t i = 0; i < factors.size(); ++i) {
            bool varies = false;
            // Each kept run is compared with the first kept run: a column {2, 2, 2} over the kept
            // runs is constant, and {2, 3, 2} varies.
            for (size_t r : kept) varies = varies || columns[i][r] != columns[i][kept[0]];
            // With no kept run no column can be judged, so every column stays.
            if (varies || kept.empty()) {
                varied.push_back(factors[i]);
                variedColumns.push_back(std::move(columns[i]));
            } else {
                constant.push_back(factors[i]);
            }
        }
        factors = std::move(varied);
        columns = std::move(variedColumns);
        if (!constant.empty()) {
            Print(c, "Plan columns with one value, not factors: %s\n", NameList(constant).c_str());
            c.report["constant_columns"] = constant;
        }
    }
    if (factors.empty()) throw AnalysisError("the plan varies no factor: no regression");
    const size_t k = factors.size(), n = kept.size();
    c.report["factors"] = factors;
    c.report["estimators"] = {{"regression", RegressionEstimator}};
    Print(c, "Estimators: %s\n", RegressionEstimator);
    // One row per kept run and one column per factor; row a is run kept[a].
    Eigen::MatrixXd x(n, k);
    for (size_t a = 0; a < n; ++a)
        for (size_t i = 0; i < k; ++i) x(a, i) = columns[i][kept[a]];
    IndexDesign design;
    design.method = IndexDesign::Method::Regression;
    design.k = k;
    design.x = x;
    if (FollowIndices(c, red, boot, design, reduced, kept, factors)) return;
    std::string csv =
        "variable,reduce,factor,SRC,SRC_low,SRC_high,SRC_p,SRRC,SRRC_low,SRRC_high,SRRC_p,PCC,PCC_low,"
        "PCC_high,PCC_p,PRCC,PRCC_low,PRCC_high,PRCC_p,R2,R2_rank,n\n";
    // Four cells per index: the value, the interval's two ends, and p.
    auto cells = [](const RegressionValue& v) {
        return Cell(v.value) + "," + Cell(v.low) + "," + Cell(v.high) + "," + Cell(v.p);
    };
    for (const std::string& var : c.vars) {
        Eigen::VectorXd y(n);
        for (size_t a = 0; a < n; ++a) y(a) = reduced[var][kept[a]];
        // Only the kept runs are checked; dropped runs are not regressed on.
        RefuseOutOfRange(c, reduced[var], kept, var);
        RegressionIndices idx;
        try {
            idx = Regression(x, y, boot);
        } catch (const std::invalid_argument& e) {
            throw AnalysisError(var + ": " + e.what());
        }
        Print(c, "\n%s (%s), n = %zu, R2 = %.4f, R2 of ranks = %.4f\n%-12s %10s %23s %10s %10s %23s %10s\n",
              var.c_str(), red.text.c_str(), idx.n, idx.r2, idx.r2Rank, "factor", "SRC", "SRC interval", "PCC", "PRCC",
              "PRCC interval", "PRCC p");
        for (size_t i = 0; i < k; ++i) {
            const RegressionFactor& f = idx.factors[i];
            // SRC is refused when infinite, or NaN while the output varies. SRRC, PCC and PRCC are
            // refused only when infinite, since their NaN can stand beside a finite SRC.
            RefuseUnsound(c, reduced[var], kept, var, "SRC of " + factors[i], f.src.value);
            for (const RegressionValue* v : {&f.srrc, &f.pcc, &f.prcc})
                if (std::isinf(v->value))
                    RefuseUnsound(c, reduced[var], kept, var, "an index of " + factors[i], v->value);
            csv += var + "," + red.text + "," + factors[i] + "," + cells(f.src) + "," + cells(f.srrc) + "," +
                   cells(f.pcc) + "," + cells(f.prcc) + "," + Cell(idx.r2) + "," + Cell(idx.r2Rank) + "," +
                   std::to_string(idx.n) + "\n";
            Print(c, "%-12s %10.4f   [%8.4f, %8.4f] %10.4f %10.4f   [%8.4f, %8.4f] %10.3g\n", factors[i].c_str(),
                  f.src.value, f.src.low, f.src.high, f.pcc.value, f.prcc.value, f.prcc.low, f.prcc.high, f.prcc.p);
        }
    }
    // The points regressed on, for the scatter-plot matrix.
    std::string points = "run";
    for (const std::string& f : factors) points += "," + f;
    for (const std::string& v : c.vars) points += "," + v;
    points += "\n";
    // One row per kept run, with its factor values as regressed and each output's reduced value.
    for (size_t a = 0; a < n; ++a) {
        points += c.rf->RunIds()[kept[a]];
        for (size_t i = 0; i < k; ++i) points += "," + Cell(x(Eigen::Index(a), Eigen::Index(i)));
        for (const std::string& v : c.vars) points += "," + Cell(reduced[v][kept[a]]);
        points += "\n";
    }
    Emit(c, c.o.out, csv);
    Emit(c, c.outStem + ".points.csv", points);
    c.report["files"] = {c.o.out, c.outStem + ".points.csv"};
}

// Local ------------------------------------------------------------------------

// The base values and steps of a local plan: the plan's, or the values the
// runs actually used where the results hold them.
struct LocalDesign {
    // Both vectors are indexed by factor, in c.factors' order.
    std::vector<double> base, steps;
};

// Takes the base and step of each factor from plan.json. Where results.nc holds the factor's
// column, run 0's value becomes the base, and run i + 1's value minus it becomes the step. Needs k
// + 1 runs, which AnalyzeLocal checks first. Example: 2 in run 0 and 2.2 in run 3 give factor 2 a
// step of about 0.2.
LocalDesign ReadLocalDesign(const Context& c)
{
    const size_t k = c.factors.size();
    LocalDesign d{std::vector<double>(k), std::vector<double>(k)};
    try {
        for (size_t i = 0; i < k; ++i) {
            d.base[i] = c.plan.at("space")[i].at("base").get<double>();
            d.steps[i] = c.plan.at("design").at("steps")[i].get<double>();
        }
    } catch (const nlohmann::json::exception& e) {
        throw AnalysisError(std::string("plan.json: ") + e.what());
    }
    for (size_t i = 0; i < k; ++i) {
        std::vector<double> used;
        if (!c.rf->ReadColumn(c.factors[i], used)) continue;
        d.base[i] = used[0];
        d.steps[i] = used[i + 1] - used[0];
        // The negated comparison also catches a NaN step, so a zero, NaN or infinite step is
        // refused.
        if (!(d.steps[i] != 0.0) || !std::isfinite(d.steps[i]))
            throw AnalysisError("run " + c.rf->RunIds()[i + 1] + " should move " + c.factors[i] +
                                " but used the base value");
    }
    return d;
}

// The factors analysed. Every run is needed at every analysed point; a
// failed factor run can only be dropped with its factor, a failed base run
// ends the analysis.
std::vector<size_t> KeptFactors(Context& c)
{
    // Run 0 is the base and run i + 1 moves factor i. Returns the indices of the kept factors into
    // c.factors, in ascending order.
    const size_t k = c.factors.size();
    const auto& status = c.rf->Status();
    if (status[0] != RunOk)
        throw AnalysisError("the base run " + c.rf->RunIds()[0] + " " + StatusName(status[0]) +
                            ": no local sensitivities without it");
    std::vector<size_t> keep;
    std::vector<std::string> failed;
    for (size_t i = 0; i < k; ++i) {
        if (status[i + 1] == RunOk)
            keep.push_back(i);
        else
            failed.push_back(c.rf->RunIds()[i + 1] + " (" + StatusName(status[i + 1]) + ", moves " + c.factors[i] +
                             ")");
    }
    if (!failed.empty() && !c.o.dropFailed)
        throw AnalysisError(std::to_string(failed.size()) + " run(s) the local estimator needs failed: " +
                            NameList(failed) + ". Rerun them, or pass --drop-failed to drop their factors.");
    c.report["factors_dropped"] = failed.size();
    if (!failed.empty()) Print(c, "Dropped %zu factor(s) whose runs failed.\n", failed.size());
    return keep;
}

// The sensitivity functions of every variable to every kept factor, their
// summaries, and the rows of the collinearity matrix: every output point
// where all kept factors have a finite sensitivity.
struct LocalSensitivities {
    std::string functions = "variable,factor,time,S,var_scale,par_scale\n";
    std::string summary = "variable,factor,L1,L2,mean,min,max,n,var_scale,par_scale\n";
    std::vector<std::vector<double>> rows;
    size_t skipped = 0;
};

// Reads the k + 1 runs of each output at once, laid out run by run, so run j at time t is v[j * nt
// + t]. For each time and kept factor, the sensitivity comes from the base value y0 and the moved
// value y1, and is NaN when either is NaN.
LocalSensitivities Sensitivities(Context& c, const LocalDesign& d, const std::vector<size_t>& keep,
                                 const Scale& varScale, const Scale& parScale)
{
    const size_t k = c.factors.size(), nt = c.rf->Times().size();
    LocalSensitivities r;
    for (const std::string& var : c.vars) {
        const std::vector<double> v = c.rf->Read(var, 0, k + 1, 0, nt);
        std::vector<std::vector<double>> s(keep.size());
        for (size_t t = 0; t < nt; ++t) {
            std::vector<double> row;
            bool finite = true;
            for (size_t a = 0; a < keep.size(); ++a) {
                const size_t i = keep[a];
                const double y0 = v[t], y1 = v[(i + 1) * nt + t];
                // Infinite values are refused, naming their run and time, before any sensitivity
                // is computed.
                RefuseInfinite(c, var, c.rf->Times()[t], y0, 0);
                RefuseInfinite(c, var, c.rf->Times()[t], y1, i + 1);
                double si = NaN;
                if (!std::isnan(y0) && !std::isnan(y1))
                    si = LocalSensitivity(y0, y1, d.base[i], d.steps[i], varScale, parScale);
                s[a].push_back(si);
                row.push_back(si);
                finite = finite && std::isfinite(si);
                // The functions file gets a row only where both runs have a value.
                if (!std::isnan(y0) && !std::isnan(y1))
                    r.functions += var + "," + c.factors[i] + "," + Cell(c.rf->Times()[t]) + "," + Cell(si) + "," +
                                   ScaleName(varScale) + "," + ScaleName(parScale) + "\n";
            }
            // Rows from every output go into one matrix, so the collinearity spans all outputs
            // together. A time with any non-finite sensitivity is left out and counted. With no
            // kept factor, a time is neither added nor counted.
            if (finite && !keep.empty())
                r.rows.push_back(std::move(row));
            else if (!keep.empty())
                ++r.skipped;
        }
        Print(c, "\n%s: sensitivity functions over %zu times\n%-12s %12s %12s %12s %12s %12s\n", var.c_str(), nt,
              "factor", "L1", "L2", "mean", "min", "max");
        for (size_t a = 0; a < keep.size(); ++a) {
            // Summarised over the factor's whole series, NaN entries included as they are.
            const LocalSummary x = Summarise(s[a]);
            r.summary += var + "," + c.factors[keep[a]] + "," + Cell(x.l1) + "," + Cell(x.l2) + "," + Cell(x.mean) +
                         "," + Cell(x.min) + "," + Cell(x.max) + "," + std::to_string(x.n) + "," + ScaleName(varScale) +
                         "," + ScaleName(parScale) + "\n";
            Print(c, "%-12s %12.5g %12.5g %12.5g %12.5g %12.5g\n", c.factors[keep[a]].c_str(), x.l1, x.l2, x.mean,
                  x.min, x.max);
        }
    }
    if (r.skipped) {
        Print(c,
              "%zu output point(s) without a finite sensitivity for every factor are left out of the "
              "collinearity.\n",
              r.skipped);
        c.report["collinearity_points_skipped"] = r.skipped;
    }
    return r;
}

// The subsets of the kept factors whose collinearity is wanted, as indices
// into `keep`: those --subsets names, or else every one of 2 or more factors
// while there are few enough.
std::vector<std::vector<size_t>> CollinearitySubsets(Context& c, const std::vector<size_t>& keep)
{
    // Each subset is a list of positions in keep, not in c.factors.
    std::vector<std::vector<size_t>> subsets;
    const size_t kk = keep.size();
    if (!c.o.subsets.empty()) {
        // ';' separates subsets and '+' separates factors, and Split drops empty items. A name
        // must match a kept factor, so a dropped factor is refused like an unknown one.
        for (const std::string& group : Split(c.o.subsets, ';')) {
            std::vector<size_t> sub;
            for (const std::string& name : Split(group, '+')) {
                size_t a = 0;
                while (a < kk && c.factors[keep[a]] != name) ++a;
                if (a == kk) throw AnalysisError("--subsets: '" + name + "' is not an analysed factor");
                sub.push_back(a);
            }
            if (sub.size() < 2) throw AnalysisError("--subsets: '" + group + "' has fewer than 2 factors");
            subsets.push_back(sub);
        }
    } else if (kk >= 2 && kk <= 14) {
        for (size_t size = 2; size <= kk; ++size)
            for (uint32_t mask = 1; mask < (uint32_t(1) << kk); ++mask) {
                if (static_cast<size_t>(__builtin_popcount(mask)) != size) continue;
                std::vector<size_t> sub;
                for (size_t a = 0; a < kk; ++a)
                    if (mask & (uint32_t(1) << a)) sub.push_back(a);
                subsets.push_back(sub);
            }
    } else if (kk > 14) {
        // With more than 14 factors and no --subsets, no subset is analysed. With fewer than 2,
        // none is analysed and nothing is printed.
        Print(c, "%zu factors have more than 2^14 subsets: list the ones wanted with --subsets A+B;C+D+E.\n", kk);
    }
    return subsets;
}

// The collinearity table: each subset's index over the matrix's rows.
std::string Collinearity(Context& c, const std::vector<size_t>& keep, const std::vector<std::vector<double>>& rows,
                         const std::vector<std::vector<size_t>>& subsets)
{
    // full has one column per kept factor and one row per output point where every sensitivity is
    // finite; each subset takes its own columns from it.
    const size_t kk = keep.size();
    std::string coll = "variables,factors,size,collinearity,identifiable,limit\n";
    std::string varList;
    for (const std::string& v : c.vars) varList += (varList.empty() ? "" : "+") + v;
    Eigen::MatrixXd full(rows.size(), kk);
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t a = 0; a < kk; ++a) full(r, a) = rows[r][a];
    size_t shown = 0;
    if (!subsets.empty()) Print(c, "\nCollinearity index (above %g: not identifiable together)\n", CollinearityLimit);
    for (const auto& sub : subsets) {
        Eigen::MatrixXd m(full.rows(), sub.size());
        std::string names;
        for (size_t j = 0; j < sub.size(); ++j) {
            m.col(j) = full.col(sub[j]);
            names += (j ? "+" : "") + c.factors[keep[sub[j]]];
        }
        const double g = CollinearityIndex(m);
        // An index exactly at the limit still counts as identifiable.
        const bool ok = g <= CollinearityLimit;
        coll += varList + "," + names + "," + std::to_string(sub.size()) + "," + Cell(g) + "," + (ok ? "yes" : "no") +
                "," + Cell(CollinearityLimit) + "\n";
        // shown counts every subset, but only the first 40 are printed. Example: 50 subsets print
        // 40 lines, then "... 10 more".
        if (shown++ < 40) Print(c, "%-40s %12.5g %s\n", names.c_str(), g, ok ? "" : "not identifiable");
    }
    if (shown > 40) Print(c, "... %zu more in the collinearity file\n", shown - 40);
    return coll;
}

// The number of runs is checked first, because ReadLocalDesign and KeptFactors index runs 0..k.
// The scales are parsed before anything is read, so a bad --var-scale fails early.
void AnalyzeLocal(Context& c)
{
    if (c.rf->Runs() != c.factors.size() + 1) throw AnalysisError("a local plan has k + 1 runs");
    const Scale varScale = ParseScale(c.o.varScale), parScale = ParseScale(c.o.parScale);
    const LocalDesign design = ReadLocalDesign(c);
    const std::vector<size_t> keep = KeptFactors(c);
    const LocalSensitivities s = Sensitivities(c, design, keep, varScale, parScale);
    const std::vector<std::vector<size_t>> subsets = CollinearitySubsets(c, keep);
    const std::string coll = Collinearity(c, keep, s.rows, subsets);
    Emit(c, c.o.out, s.summary);
    Emit(c, c.outStem + ".functions.csv", s.functions);
    Emit(c, c.outStem + ".collinearity.csv", coll);
    c.report["files"] = {c.o.out, c.outStem + ".functions.csv", c.outStem + ".collinearity.csv"};
}

// Envelope ---------------------------------------------------------------------

void AnalyzeEnvelope(Context& c)
{
    // Shows the distribution over the ok runs at each output time. Times are read in chunks that
    // hold at most about ReadBudget values: chunk = ReadBudget / runs, at least 1. Example: 1000
    // runs give 4194 times per chunk.
    const size_t runs = c.rf->Runs(), nt = c.rf->Times().size();
    const auto& status = c.rf->Status();
    size_t ok = 0;
    for (int s : status) ok += s == RunOk;
    std::string csv = "variable,time,n,min,q05,q25,q50,q75,q95,max,mean,sd\n";
    // With no runs the chunk is all times, and the run loop reads nothing.
    const size_t chunk = runs ? std::max<size_t>(1, ReadBudget / runs) : nt;
    for (const std::string& var : c.vars) {
        Print(c, "\n%s over %zu ok run(s)\n%12s %6s %12s %12s %12s %12s %12s\n", var.c_str(), ok, "time", "n", "min",
              "q05", "median", "q95", "max");
        for (size_t t0 = 0; t0 < nt; t0 += chunk) {
            const size_t n = std::min(chunk, nt - t0);
            // columns[t]: the ok runs' values at time t0 + t.
            std::vector<std::vector<double>> columns(n);
            for (auto& col : columns) col.reserve(ok);
            // Within a chunk, runs are read RunsPerRead at a time. v holds nr runs of n times
            // each, so run r at time t is v[r * n + t].
            for (size_t r0 = 0; r0 < runs; r0 += RunsPerRead) {
                const size_t nr = std::min(RunsPerRead, runs - r0);
                const std::vector<double> v = c.rf->Read(var, r0, nr, t0, n);
                // Runs that did not end ok are skipped without looking at their values. An ok
                // run's NaN values are passed on to Envelope.
                for (size_t r = 0; r < nr; ++r)
                    if (status[r0 + r] == RunOk)
                        for (size_t t = 0; t < n; ++t) {
                            RefuseInfinite(c, var, c.rf->Times()[t0 + t], v[r * n + t], r0 + r);
                            columns[t].push_back(v[r * n + t]);
                        }
            }
            for (size_t t = 0; t < n; ++t) {
                // The column is moved into Envelope and is not used afterwards.
                const EnvelopeRow e = Envelope(std::move(columns[t]));
                const double time = c.rf->Times()[t0 + t];
                csv += var + "," + Cell(time) + "," + std::to_string(e.n) + "," + Cell(e.min) + "," + Cell(e.q05) +
                       "," + Cell(e.q25) + "," + Cell(e.q50) + "," + Cell(e.q75) + "," + Cell(e.q95) + "," +
                       Cell(e.max) + "," + Cell(e.mean) + "," + Cell(e.sd) + "\n";
                // A readable excerpt: about ten times per output.
                const size_t every = std::max<size_t>(1, nt / 10);
                // The same excerpt rule as for indices over time: about ten times, plus the last
                // time.
                if ((t0 + t) % every == 0 || t0 + t == nt - 1) {
                    Print(c, "%12.6g %6zu %12.5g %12.5g %12.5g %12.5g %12.5g\n", time, e.n, e.min, e.q05, e.q50, e.q95,
                          e.max);
                }
            }
        }
    }
    Emit(c, c.o.out, csv);
}

// Each step returns the exit status when the command ends there.
using Stop = std::optional<int>;

// Returns the exit status to stop with: 0 after help, 2 on a usage error, or nullopt to go on. The
// first argument is left out of the parse.
Stop ParseArguments(int argc, char** argv, Options& o)
{
    CLI::App app{"Sensitivity and uncertainty indices from a sweep's result folder.", "dezarun analyze"};
    app.add_option("METHOD", o.method, "local, morris, sobol, regression or envelope")
        ->required()
        ->check(CLI::IsMember({"local", "morris", "sobol", "regression", "envelope"}));
    app.add_option("DIR", o.dir, "the sweep's result folder (results.nc, plan.json)")->required()->check(NonEmptyPath);
    app.add_option("--reduce", o.reduce,
                   "morris, sobol, regression: final, mean, min, max, at:T, or each (every output time, "
                   "a long table)")
        ->capture_default_str();
    app.add_option("--vars", o.vars, "outputs to analyse, SYM,SYM,... (default: all in results.nc)");
    app.add_option("--seed", o.seed, "seed of the bootstrap")->capture_default_str();
    app.add_option("--bootstrap", o.bootstrap, "bootstrap resamples (0: no intervals)")->capture_default_str();
    app.add_option("--conf", o.conf, "confidence level of the intervals")->capture_default_str();
    app.add_option("-o,--output", o.out, "CSV to write (default DIR/METHOD.csv)")->check(NonEmptyPath);
    app.add_flag("--drop-failed", o.dropFailed,
                 "drop whole blocks (trajectories, Sobol blocks, local factors; "
                 "regression: the runs) holding runs without a result, instead of "
                 "refusing");
    app.add_option("--var-scale", o.varScale, "local: value, none or a number")->capture_default_str();
    app.add_option("--par-scale", o.parScale, "local: value, none or a number")->capture_default_str();
    app.add_option("--subsets", o.subsets, "local: factor subsets for the collinearity, A+B;C+D+E");
    app.add_flag("--convergence", o.convergence,
                 "morris, sobol, regression: the indices on the first N/16, N/8, ..., N blocks too, in "
                 "OUTPUT.convergence.csv");
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        // CLI11's exit prints the help or the error and returns 0 for a help request.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // --convergence applies only to the three index methods, and only with a single reduction.
    if (o.convergence &&
        (o.reduce == "each" || (o.method != "morris" && o.method != "sobol" && o.method != "regression"))) {
        std::fprintf(stderr,
                     "dezarun analyze: --convergence belongs to morris, sobol and regression, and one "
                     "reduction (not --reduce each)\n");
        return 2;
    }
    // The negated comparison also refuses a NaN --conf.
    if (o.bootstrap < 0 || o.bootstrap > 1000000 || !(o.conf > 0.0 && o.conf < 1.0)) {
        std::fprintf(stderr, "dezarun analyze: --bootstrap is 0..1000000 and --conf between 0 and 1\n");
        return 2;
    }
    return std::nullopt;
}

// The methods that reduce outputs and use the bootstrap settings.
bool IndexMethod(const std::string& method)
{
    return method == "morris" || method == "sobol" || method == "regression";
}

// The output and the files beside it. None may be an input under any name,
// nor a folder: refused before anything is read or written.
Stop CheckOutputs(Context& c)
{
    // o refers to c.o, so the default set on the next line is seen through o as well.
    const Options& o = c.o;
    if (c.o.out.empty()) c.o.out = o.dir + "/" + o.method + ".csv";
    std::filesystem::path stem(c.o.out);
    // Only a ".csv" extension is stripped: -o out/x.csv gives the stem out/x and out/x.json, while
    // -o out/x.txt gives the stem out/x.txt and out/x.txt.json.
    if (stem.extension() == ".csv") stem.replace_extension();
    c.outStem = stem.string();
    // Every name the analysis might write is checked, although each method writes only some of
    // them.
    const std::vector<std::string> outputs = {c.o.out,
                                              c.outStem + ".json",
                                              c.outStem + ".second.csv",
                                              c.outStem + ".functions.csv",
                                              c.outStem + ".collinearity.csv",
                                              c.outStem + ".points.csv",
                                              c.outStem + ".convergence.csv"};
    for (const std::string& out : outputs) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(out, ec) && std::filesystem::is_directory(out, ec)) {
            std::fprintf(stderr, "dezarun analyze: %s is a folder, not a file to write\n",
                         textio::ForMessage(out).c_str());
            return 2;
        }
        // Each output is compared with the seven inputs the folder may hold, so writing one of
        // them under another name or path is refused too.
        for (const char* input :
             {"results.nc", "plan.json", "plan.csv", "settings.json", "results.csv", "status.csv", "results.json"})
            if (textio::SameFileOrPlace(out, o.dir + "/" + input)) {
                std::fprintf(stderr, "dezarun analyze: writing %s would overwrite the input %s/%s: choose another -o\n",
                             textio::ForMessage(out).c_str(), textio::ForMessage(o.dir).c_str(), input);
                return 2;
            }
    }
    return std::nullopt;
}

// The results, the plan and the outputs to analyse.
void OpenResults(Context& c)
{
    // results.nc is read piecemeal all through the analysis: hashed first
    // (by the record's check where there is one), and again before anything
    // is written.
    const std::string results = c.o.dir + "/results.nc";
    // Whether the record exists is noted before the check, so the report lists it only when it
    // does.
    const std::string record = ensemble::ResultsRecordPath(c.o.dir);
    struct stat st;
    const bool recorded = ::lstat(record.c_str(), &st) == 0;
    // When the record's check gives results.nc a hash, that hash is recorded; otherwise results.nc
    // is added plainly.
    const auto checked = ensemble::CheckResultsRecord(c.o.dir, {"results.nc"});
    if (const auto it = checked.find("results.nc"); it != checked.end())
        c.inputs.AddHashed("results", results, it->second);
    else
        c.inputs.Add("results", results);
    if (recorded) c.inputs.Add("results_record", record);
    // Opened after its hash is recorded. CheckPlan needs it for the run count and the run ids.
    c.rf = std::make_unique<ResultsFile>(c.o.dir + "/results.nc");
    CheckPlan(c);
    if (c.o.vars.empty()) {
        c.vars = c.rf->Series();
    } else {
        // Every --vars name must be an output in results.nc. The given order is kept, and
        // duplicates are kept too.
        for (const std::string& v : Split(c.o.vars, ','))
            if (!c.rf->HasSeries(v))
                throw AnalysisError("--vars: results.nc holds no output '" + v + "'");
            else
                c.vars.push_back(v);
    }
    if (c.vars.empty()) throw AnalysisError("no outputs to analyse");
}

// The report's common part, and the table's first lines.
void DescribeAnalysis(Context& c, const Reduction& red)
{
    // Failed runs are listed by id and status, both in the report and on the table's first line.
    const Options& o = c.o;
    std::vector<std::string> failed;
    for (size_t r = 0; r < c.rf->Runs(); ++r)
        if (c.rf->Status()[r] != RunOk)
            failed.push_back(c.rf->RunIds()[r] + " (" + StatusName(c.rf->Status()[r]) + ")");
    c.report["method"] = o.method;
    c.report["results"] = o.dir + "/results.nc";
    c.report["runs"] = c.rf->Runs();
    c.report["failed_runs"] = failed.size();
    c.report["failed_run_ids"] = failed;
    c.report["variables"] = c.vars;
    // The reduction and bootstrap settings are reported only for the methods that use them.
    if (IndexMethod(o.method)) {
        c.report["reduce"] = red.text;
        c.report["seed"] = o.seed;
        c.report["bootstrap"] = o.bootstrap;
        c.report["conf"] = o.conf;
        if (red.kind == Reduction::Each) c.report["indices_over_time"] = true;
    }
    if (o.method == "local") {
        c.report["var_scale"] = o.varScale;
        c.report["par_scale"] = o.parScale;
    }
    c.report["output"] = c.o.out;
    Print(c, "%s analysis of %s: %zu run(s), %zu failed%s%s\n", o.method.c_str(), o.dir.c_str(), c.rf->Runs(),
          failed.size(), failed.empty() ? "" : ": ", NameList(failed).c_str());
    // Local and envelope ignore --reduce; a value other than final is reported as not used.
    if (IndexMethod(o.method))
        Print(c, "Output reduced by: %s; bootstrap %d resamples, seed %u, %g%% intervals\n", red.text.c_str(),
              o.bootstrap, o.seed, 100.0 * o.conf);
    else if (o.reduce != "final")
        Print(c, "Note: %s works on every output time; --reduce %s is not used.\n", o.method.c_str(), o.reduce.c_str());
}

// Copies the bootstrap settings from the options, then dispatches. Any method other than the four
// named goes to envelope; ParseArguments allows only the five methods.
void Analyse(Context& c, const Reduction& red)
{
    Bootstrap boot;
    boot.resamples = c.o.bootstrap;
    boot.seed = c.o.seed;
    boot.level = c.o.conf;
    const std::string& method = c.o.method;
    if (method == "morris")
        AnalyzeMorris(c, red, boot);
    else if (method == "sobol")
        AnalyzeSobol(c, red, boot);
    else if (method == "regression")
        AnalyzeRegression(c, red, boot);
    else if (method == "local")
        AnalyzeLocal(c);
    else
        AnalyzeEnvelope(c);
}

}  // namespace

int AnalyzeCommand(int argc, char** argv)
{
    Options o;
    if (const Stop s = ParseArguments(argc, argv, o)) return *s;
    Context c;
    c.o = o;
    try {
        if (const Stop s = CheckOutputs(c)) return *s;
        OpenResults(c);
        // Runs for every method, so --reduce at:T is checked against the output times even for
        // local and envelope, which then note that it is not used.
        const Reduction red = ParseReduction(c.o.reduce, c.rf->Times());
        DescribeAnalysis(c, red);
        Analyse(c, red);
        // Comes after the analysis and before WriteFiles, so a throw here leaves no file written.
        c.inputs.Recheck();
        c.report["inputs"] = c.inputs.Record<nlohmann::ordered_json>();
        c.report["program"] = ProgramRecord<nlohmann::ordered_json>();
        // Every file at once, the analysis whole.
        Emit(c, c.outStem + ".json", c.report.dump(2) + "\n");
        // The report is queued last, then every queued file is written in one call.
        createanew::WriteFiles(c.files);
        // The table is printed only after the files are written.
        std::fputs(c.table.c_str(), stdout);
        std::printf("\nWritten: %s (and %s.json)\n", c.o.out.c_str(), c.outStem.c_str());
        return 0;
    } catch (const std::exception& e) {
        // On failure the table built so far is still printed, then the message on stderr, and the
        // status is 1.
        std::fputs(c.table.c_str(), stdout);
        std::fprintf(stderr, "dezarun analyze: %s\n", e.what());
        return 1;
    }
}

}  // namespace commands
