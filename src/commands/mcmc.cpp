/*
 * Implements `dezarun mcmc` as a chain of steps that McmcCommand calls in order. Each step returns
 * an exit status to stop at, or nothing to go on. The steps parse the arguments, read the settings
 * and priors, check the result folder, read the inputs and observations, and take a continued
 * run's settings from its record. The record is then written, and each population is sampled in a
 * forked process that keeps its checkpoint file current. The checkpoints are read back, summarised
 * and optionally run forward as predictive draws. The results are written through a staged folder.
 * McmcArgs, McmcInputs and McmcOutcome carry the state from one step to the next.
 */
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/forkwork.h"
#include "commands/provenance.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/portable.h"
#include "analysis/sampling.h"
#include "calibration/diagnostics.h"
#include "calibration/mcmc.h"
#include "calibration/observations.h"
#include "calibration/priors.h"
#include "ensemble/merge.h"
#include "ensemble/settings.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "files/resultfolder.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"

namespace commands {

using namespace calibration;
namespace fs = std::filesystem;

namespace {

// Printed on stdout for --help, and on stderr after a usage error.
const char* const kMcmcUsage =
    "usage: dezarun mcmc --params BASE.par --drivers D.drr --obs OBS.csv --priors SPACE.csv --out DIR\n"
    "                [--start T] [--stop T] [--step DT] [--output-step DT]\n"
    "                [--hold SYM[,SYM...]] [--reset SYM[,SYM...]] [--reset-every N]\n"
    "                [--repeat-drivers N] [--set SYM=VALUE]...\n"
    "                [--sampler dezs|dreamzs|am] [--populations P] [--iterations N] [--burn-in N]\n"
    "                [--thin K] [--seed S] [--jobs J] [--extend N] [--predict M] [--sd-free]\n"
    "                [--force]\n"
    "\n"
    "Samples the posterior of the parameters named in SPACE.csv (the factor space\n"
    "of `dezarun plan`, read as their priors) given the observations\n"
    "(time,variable,value[,sd]; a Gaussian likelihood on (model - observed) / sd,\n"
    "sd 1 where none is given). P independent populations (default 3, at least 3)\n"
    "of 3 chains each run N iterations (default 2000; burn-in default N/2), J at a\n"
    "time in processes of their own; the draws do not depend on J. Writes\n"
    "DIR/chains.csv, DIR/summary.csv, DIR/mcmc.json and DIR/posterior.par (the\n"
    "posterior median), and keeps each population's checkpoint in DIR/checkpoints:\n"
    "--extend N continues a finished or killed run by N iterations, with the same\n"
    "draws as one run of the whole length. --force starts again in a folder that\n"
    "holds other files.\n"
    "--predict M runs the model at M posterior draws (spread evenly over the kept\n"
    "draws) and writes DIR/predictive.csv: the 2.5, 25, 50, 75 and 97.5 % quantiles\n"
    "(type 7) of every observed variable at every output time, the observations\n"
    "beside them; runs that fail are counted, not fatal.\n"
    "--sd-free samples one error sd per observed variable too (sd_VARIABLE, on the\n"
    "log scale; prior loguniform(1e-6 s, 10 s), s the root mean square of the\n"
    "variable's observations); the file's sd column is then not used.\n"
    "Exit status: 0 converged (R-hat below 1.01 and ESS above 400 for every\n"
    "parameter), 3 sampled and written but not converged (extend the run),\n"
    "1 run or file error, 2 usage error or refused input.\n";

// Every number written to the csv and json files goes through this one text form.
std::string Text(double v) { return ensemble::ShortestText(v); }

// What a finished run writes into its folder (beside checkpoints/).
const std::vector<std::string> kResultFiles = {"chains.csv", "summary.csv", "mcmc.json", "posterior.par",
                                               "predictive.csv"};

// --sd-free's prior range, as multiples of the root mean square of the
// variable's observations: from data almost exactly fitted to a model that
// misses them by ten times their size.
constexpr double kSdLowFactor = 1e-6, kSdHighFactor = 10.0;

std::string CheckpointDir(const std::string& out) { return out + "/checkpoints"; }
std::string RecordPath(const std::string& out) { return CheckpointDir(out) + "/run.json"; }
std::string CheckpointPath(const std::string& out, int population)
{
    // Numbered from 1 on disk: population 0 is population-1.json.
    return CheckpointDir(out) + "/population-" + std::to_string(population + 1) + ".json";
}

// Our own files (checkpoints, the run record): regular files only, bounded.
std::string ReadOwnFile(const std::string& path)
{
    std::error_code ec;
    // symlink_status does not follow a link, so a link, or a path that does not exist, is refused
    // here. The size limit is 2^31 bytes.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) throw std::runtime_error(path + ": not a regular file");
    if (fs::file_size(path, ec) > (std::uintmax_t(1) << 31)) throw std::runtime_error(path + ": too large");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    std::error_code ec;
    // A dangling link counts as existing, because the link itself is examined, not its target.
    return fs::exists(fs::symlink_status(path, ec));
}

// True when `path` is `dir` or lies anywhere below it (spellings and links
// resolved as far as they exist).
bool InsideFolder(const std::string& path, const std::string& dir)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    const fs::path d = fs::weakly_canonical(fs::absolute(dir), ec);
    // p must begin with every component of d. With dir /a/out, the path /a/out/x.csv is inside but
    // /a/outer is not, since components are compared whole.
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
        if (di->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *di) return false;
    }
    return true;
}

// The folder's entries (two levels: the checkpoints are one level down).
std::vector<std::string> FolderEntries(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // An error ends the walk quietly, returning what was listed so far.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        names.push_back(it->path().string());
        // Entries one level down are listed, but folders there are not entered.
        if (it.depth() >= 1) it.disable_recursion_pending();
    }
    return names;
}

// The settings a continued run must share with the one it continues.
nlohmann::json Identity(const TRunSetup& base, const RunOptionValues& values,
                        const std::vector<std::pair<std::string, std::string>>& inputs)
{
    nlohmann::json j;
    // Each input is hashed, so a changed file counts as a different run even under the same path.
    for (const auto& [key, path] : inputs) j["sha256_" + key] = ensemble::FileSha256(path);
    j["start"] = base.start;
    j["stop"] = base.stop;
    j["step"] = base.step;
    // An absent option is stored as null, so giving an option and leaving it out compare as
    // different.
    j["output_step"] = base.outputStep ? nlohmann::json(*base.outputStep) : nlohmann::json(nullptr);
    j["hold"] = values.hold;
    j["reset"] = values.reset;
    j["reset_every"] = values.resetEvery ? nlohmann::json(*values.resetEvery) : nlohmann::json(nullptr);
    j["repeat_drivers"] = values.repeatDrivers ? nlohmann::json(*values.repeatDrivers) : nlohmann::json(nullptr);
    nlohmann::json sets = nlohmann::json::array();
    // Stored as [symbol, text] pairs in the order given, so the same sets in another order count
    // as different.
    for (const auto& [sym, v] : values.sets) sets.push_back({sym, Text(v)});
    j["sets"] = sets;
    return j;
}

struct Plan {
    McmcOptions options;
    // The last iteration each population must reach; an extended run adds --extend to the recorded
    // value.
    uint64_t iterations = 0;  // every population's target
    uint64_t burnIn = 0;
};

// Runs every population to `plan.iterations` from its checkpoint (or from
// its start), `jobs` processes at a time: the model's tables are global, so
// each population gets a process of its own. Each child keeps its checkpoint
// current (through a temporary and a rename), so a killed run loses at most a
// few seconds. Returns the failures, one line per population.
std::vector<std::string> RunPopulations(const Plan& plan, int dimension, int jobs, const std::string& out,
                                        const LogDensity& logPost, const StartDraw& start)
{
    std::vector<std::string> failures;
    const int total = plan.options.populations;
    // Runs in the child. Results go through the checkpoint file, not the Sender. A new population
    // is saved at once, so that a continued run finds it.
    const auto advance = [&](int population, forkwork::Sender&) {
        const std::string path = CheckpointPath(out, population);
        PopulationState state;
        if (Exists(path)) {
            state = LoadPopulation(ReadOwnFile(path));
        } else {
            state = StartPopulation(plan.options, dimension, population, logPost, start);
            WriteText(path, SavePopulation(state));
        }
        auto saved = std::chrono::steady_clock::now();
        while (state.iteration < plan.iterations) {
            // Ten iterations at most between time checks. Example: a target of 2000 with the state
            // at 1995 advances 5.
            Advance(state, logPost, std::min<uint64_t>(10, plan.iterations - state.iteration));
            const auto now = std::chrono::steady_clock::now();
            // The final save always happens at the target, which Sample checks when it loads every
            // checkpoint after the run.
            if (state.iteration == plan.iterations || now - saved > std::chrono::seconds(2)) {
                WriteText(path, SavePopulation(state));
                saved = now;
            }
        }
    };
    // Runs in the parent as each population's process ends, so the lines appear in the order the
    // processes end.
    const auto collect = [&](forkwork::Outcome& o) {
        if (o.ok) {
            std::printf("population %d of %d: %llu iterations\n", o.task + 1, total,
                        static_cast<unsigned long long>(plan.iterations));
            std::fflush(stdout);
        } else {
            failures.push_back("population " + std::to_string(o.task + 1) + " failed: " + o.failure);
        }
    };
    forkwork::Run(total, jobs, advance, collect);
    return failures;
}

// Posterior predictive runs: the model at `draws` (model parameters only),
// `jobs` processes at a time, each a contiguous slice whose trajectories come
// back through a pipe. The tables are global, hence processes; the order of
// the results is the order of the draws whatever `jobs` is.
struct PredictiveRun {
    bool ok = false;
    std::string error;
    Trajectory trajectory;
};

template <typename T>
void Put(std::string& bytes, const T& v)
{
    // Raw host bytes; both ends are the same program on the same machine, so the layout matches.
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
T Take(const std::string& bytes, size_t& at)
{
    T v;
    // A value that would run past the end throws instead of being read.
    if (at + sizeof v > bytes.size()) throw std::runtime_error("a predictive worker's results are cut short");
    std::memcpy(&v, bytes.data() + at, sizeof v);
    at += sizeof v;
    return v;
}

std::string EncodeRun(const PredictiveRun& r)
{
    // Layout: one ok byte. On failure, a u64 length and the error text. On success, u64 counts of
    // times and series, the times, then each series' values. Example: 3 times and 2 series take 1
    // + 8 + 8 + 24 + 48 = 89 bytes.
    std::string bytes;
    Put<uint8_t>(bytes, r.ok ? 1 : 0);
    if (!r.ok) {
        Put<uint64_t>(bytes, r.error.size());
        bytes += r.error;
        return bytes;
    }
    Put<uint64_t>(bytes, r.trajectory.times.size());
    Put<uint64_t>(bytes, r.trajectory.values.size());
    for (double t : r.trajectory.times) Put(bytes, t);
    for (const auto& series : r.trajectory.values)
        for (double v : series) Put(bytes, v);
    return bytes;
}

PredictiveRun DecodeRun(const std::string& bytes, size_t& at)
{
    PredictiveRun r;
    r.ok = Take<uint8_t>(bytes, at) != 0;
    if (!r.ok) {
        const uint64_t n = Take<uint64_t>(bytes, at);
        // Compared against what remains, not as `at + n`, so that a huge length cannot overflow.
        if (n > bytes.size() - at) throw std::runtime_error("a predictive worker's results are cut short");
        r.error = bytes.substr(at, n);
        at += n;
        return r;
    }
    const uint64_t times = Take<uint64_t>(bytes, at), series = Take<uint64_t>(bytes, at);
    const uint64_t room = (bytes.size() - at) / sizeof(double);
    // `room` counts the doubles left. The test asks whether times × (series + 1) fits without
    // multiplying. Example: 3 times and 2 series need 9; with room 9 the test passes, since 2 + 1
    // ≤ 9 / 3.
    if (times > room || (times != 0 && series + 1 > room / times))
        throw std::runtime_error("a predictive worker's results are cut short");
    r.trajectory.times.resize(times);
    for (double& t : r.trajectory.times) t = Take<double>(bytes, at);
    r.trajectory.values.assign(series, std::vector<double>(times));
    for (auto& s : r.trajectory.values)
        for (double& v : s) v = Take<double>(bytes, at);
    return r;
}

std::vector<PredictiveRun> RunPredictive(const TRunSetup& base, const std::vector<FreeParameter>& params,
                                         const std::vector<std::vector<double>>& draws,
                                         const std::vector<ensemble::KeptSeries>& series, int jobs)
{
    const size_t m = draws.size();
    // At least one worker and never more than draws. Example: 10 draws and 4 jobs give 4 workers,
    // whose slices start at 0, 2, 5 and 7 and end at 10.
    const size_t workers = std::max<size_t>(1, std::min<size_t>(size_t(jobs), m));
    const auto first = [&](size_t w) { return w * m / workers; };
    std::vector<PredictiveRun> results(m);
    // The files are read once, before the workers are forked, as for the
    // sampler's own runs.
    TRunSetup inMemory = base;
    // The copy carries the cached inputs, so each forked worker starts with them in memory.
    TRunInputCache().Into(inMemory);
    const auto runSlice = [&](int w, forkwork::Sender& send) {
        for (size_t i = first(size_t(w)); i < first(size_t(w) + 1); ++i) {
            PredictiveRun r;
            // A draw whose run throws is sent as a failed run, so one bad draw does not end the
            // rest of the slice.
            try {
                r.trajectory = RunModel(inMemory, params, draws[i], series);
                r.ok = true;
            } catch (const std::exception& e) {
                r.error = e.what();
            }
            // One message per draw, sent as it finishes, so a worker that dies mid-slice has
            // already delivered the draws before.
            send.Send(EncodeRun(r));
        }
    };
    const auto collect = [&](forkwork::Outcome& o) {
        // A worker that died (a crash in the model, a kill) keeps the runs it
        // reported; those after count as failed.
        const size_t begin = first(size_t(o.task)), end = first(size_t(o.task) + 1);
        for (size_t i = begin; i < end; ++i) {
            // The k-th message belongs to the k-th draw of this worker's slice.
            const size_t k = i - begin;
            try {
                // No message for this draw: if the worker ended cleanly its stream is short,
                // otherwise the worker's own failure is given.
                if (k >= o.messages.size())
                    throw std::runtime_error(o.ok ? "a predictive worker's results are cut short"
                                                  : "its predictive worker failed: " + o.failure);
                size_t at = 0;
                results[i] = DecodeRun(o.messages[k], at);
                // Bytes left over after one decoded run mean the message is not a single run.
                if (at != o.messages[k].size()) throw std::runtime_error("a predictive worker's result is malformed");
            } catch (const std::exception& e) {
                results[i] = PredictiveRun{};
                results[i].error = e.what();
            }
        }
    };
    // As many jobs as workers, so every slice runs at once.
    forkwork::Run(int(workers), int(workers), runSlice, collect);
    return results;
}

// The model's value at `time` in one run: the output value there, or the
// straight line between the two output times around it.
double ValueAt(const Trajectory& t, size_t series, double time)
{
    // The time must lie between the first and last output times; PredictiveCsv only asks for such
    // times. lower_bound finds the first output time not below `time`.
    const auto hi = std::lower_bound(t.times.begin(), t.times.end(), time);
    const size_t j = size_t(hi - t.times.begin());
    const std::vector<double>& v = t.values[series];
    if (*hi == time) return v[j];
    // Example: output times 0, 10, 20 and time 15 give j = 2 and w = 0.5, the midpoint of v[1] and
    // v[2].
    const double w = (time - t.times[j - 1]) / (t.times[j] - t.times[j - 1]);
    return v[j - 1] + w * (v[j] - v[j - 1]);
}

// These match the q columns of the header below, in order.
const double kPredictiveProbabilities[] = {0.025, 0.25, 0.5, 0.75, 0.975};

// predictive.csv: per time (the output times, and observation times between
// them) and observed variable, the quantiles over the runs that succeeded,
// with each observation there beside them (a row per observation; one row
// with an empty cell where there is none).
std::string PredictiveCsv(const std::vector<PredictiveRun>& runs, const Observations& obs)
{
    std::vector<const Trajectory*> good;
    for (const PredictiveRun& r : runs)
        if (r.ok) good.push_back(&r.trajectory);
    // The first good run's times stand for all; Predict has already failed every run whose times
    // differ. With no good run there are no times, and only the header is written.
    std::vector<double> outputTimes = good.empty() ? std::vector<double>{} : good.front()->times;
    std::vector<double> times = outputTimes;
    // Only observations inside the output range are added, so ValueAt never extrapolates.
    for (const Observation& o : obs.items)
        if (!outputTimes.empty() && o.time >= outputTimes.front() && o.time <= outputTimes.back())
            times.push_back(o.time);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    auto num = [](double v) { return std::isfinite(v) ? Text(v) : std::string("NA"); };
    std::ostringstream csv;
    csv << "time,variable,q2.5,q25,q50,q75,q97.5,observed\n";
    std::vector<double> values(good.size());
    for (double t : times) {
        const bool atOutput = std::binary_search(outputTimes.begin(), outputTimes.end(), t);
        for (size_t s = 0; s < obs.series.size(); ++s) {
            std::vector<const Observation*> here;
            for (const Observation& o : obs.items)
                if (o.series == int(s) && o.time == t) here.push_back(&o);
            // Between output times, a row is written only where that variable has an observation.
            if (!atOutput && here.empty()) continue;
            for (size_t k = 0; k < good.size(); ++k) values[k] = ValueAt(*good[k], s, t);
            std::string bands;
            for (double p : kPredictiveProbabilities) bands += ',' + num(Quantile(values, p));
            const std::string head = Text(t) + ',' + obs.series[s].symbol + bands + ',';
            if (here.empty()) csv << head << '\n';
            // Each observation at this time gets its own row with the same bands, so repeated
            // observations repeat the row.
            for (const Observation* o : here) csv << head << Text(o->value) << '\n';
        }
    }
    return csv.str();
}

int Usage(const std::string& message)
{
    // Exit status 2 with the usage text; Refused below gives the same status without it.
    std::fprintf(stderr, "dezarun mcmc: %s\n\n%s", message.c_str(), kMcmcUsage);
    return 2;
}

int Refused(const std::string& message)
{
    std::fprintf(stderr, "dezarun mcmc: %s\n", message.c_str());
    return 2;
}

// The command's arguments as given.
struct McmcArgs {
    std::string params, drivers, obsPath, priorsPath, out, samplerName = "dezs";
    RunOptionTexts runTexts;
    int populations = 3, jobs = 1, thin = 1, predict = 0;
    // burnIn 0 here stands for "not given": ReadSettings then uses half the iterations.
    uint64_t iterations = 2000, burnIn = 0, seed = 1, extend = 0;
    bool sdFree = false, force = false;
    bool extending = false;  // --extend given, 0 included
    // Which sampler settings were given: a continued run refuses those that
    // differ from its record's.
    bool samplerGiven = false, populationsGiven = false, iterationsGiven = false, burnInGiven = false,
         thinGiven = false, seedGiven = false, sdFreeGiven = false;
    // The whole command line, joined into one string.
    std::string command;  // as mcmc.json records it
};

// What the sampler starts from: the run set-up, the plan, the priors and the
// observations, every one checked before anything is written.
struct McmcInputs {
    TRunSetup base;
    RunOptionValues runValues;
    Plan plan;
    std::optional<Prior> prior;
    std::vector<std::string> names;  // the model's symbols the priors name
    int dimension = 0;
    std::vector<std::pair<std::string, std::string>> inputs;  // option, path
    std::vector<FreeParameter> freeParams;
    nlohmann::json identity;
    Observations obs;
    bool sdFree = false;  // a continued run's is its record's
    nlohmann::json record;
    // The sampled vector: the model's symbols, then with --sd-free the log
    // error sd of each observed variable.
    std::vector<std::string> sampledNames;
    std::vector<std::string> sdPriors;  // descriptions, on the sd's own scale
    std::optional<Prior> sampledPrior;
    int sampledDimension = 0;
};

// The draws and what is made of them.
struct McmcOutcome {
    McmcRun run;
    McmcRun shown;  // the sd on its own scale
    double seconds = 0.0;
    std::vector<ParameterSummary> summary;
    std::vector<std::vector<ParameterSummary>> within;  // one per population
    std::string verdict;
    bool converged = false;
    RunCounts counts;
    uint64_t evaluations = 0;
    std::vector<PredictiveRun> predictive;
    uint64_t predictiveFailed = 0;
    std::string predictiveFirstFailure;
};

// Each step returns the exit status when the command ends there.
using Stop = std::optional<int>;

Stop ParseArguments(int argc, char** argv, McmcArgs& a)
{
    CLI::App app{"Samples the posterior of parameters given observations", "dezarun mcmc"};
    bool help = false;
    app.add_option("--params", a.params)->required()->check(NonEmptyPath);
    app.add_option("--drivers", a.drivers)->required()->check(NonEmptyPath);
    app.add_option("--obs", a.obsPath)->required()->check(NonEmptyPath);
    app.add_option("--priors", a.priorsPath)->required()->check(NonEmptyPath);
    app.add_option("--out", a.out)->required()->check(NonEmptyPath);
    AddRunOptions(app, a.runTexts);
    CLI::Option* samplerOpt = app.add_option("--sampler", a.samplerName);
    CLI::Option* populationsOpt = app.add_option("--populations", a.populations)->check(WholeIn(3, 1000));
    CLI::Option* iterationsOpt = app.add_option("--iterations", a.iterations)->check(WholeIn(1, 100000000));
    CLI::Option* burnInOpt = app.add_option("--burn-in", a.burnIn)->check(WholeIn(0, 100000000));
    CLI::Option* thinOpt = app.add_option("--thin", a.thin)->check(WholeIn(1, 1000000));
    CLI::Option* seedOpt = app.add_option("--seed", a.seed);
    app.add_option("--jobs", a.jobs)->check(WholeIn(1, 4096));
    CLI::Option* extendOpt = app.add_option("--extend", a.extend)->check(WholeIn(0, 100000000));
    app.add_option("--predict", a.predict)->check(WholeIn(1, 1000000));
    CLI::Option* sdFreeOpt = app.add_flag("--sd-free", a.sdFree);
    app.add_flag("--force", a.force);
    // CLI11's own help flag is removed, so -h and --help are plain flags here.
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    // Checked before parsing, so that help works even when the required options are missing.
    if (AsksForHelp(argc, argv)) {
        std::fputs(kMcmcUsage, stdout);
        return 0;
    }
    try {
        // CLI11 takes the first element it is given as the program name, so argv[0] and argv[1]
        // are not read as options.
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        return Usage(e.what());
    }
    a.samplerGiven = samplerOpt->count() > 0;
    a.populationsGiven = populationsOpt->count() > 0;
    a.iterationsGiven = iterationsOpt->count() > 0;
    a.burnInGiven = burnInOpt->count() > 0;
    a.thinGiven = thinOpt->count() > 0;
    a.seedGiven = seedOpt->count() > 0;
    a.sdFreeGiven = sdFreeOpt->count() > 0;
    // Counted rather than read from the value, so --extend 0 still means a continued run.
    a.extending = extendOpt->count() > 0;
    a.command = Joined(argc, argv);
    if (a.extending && a.force)
        return Usage("--extend continues the run in DIR; --force would start it again: give one");
    return std::nullopt;
}

// The run options, the sampler's plan and the priors.
Stop ReadSettings(const McmcArgs& a, McmcInputs& in)
{
    StartUp(1.0, 2.0, 1.0);
    try {
        in.runValues = ParseRunOptions(a.runTexts);
        in.base.params = a.params;
        in.base.drivers = a.drivers;
        in.runValues.ApplyTo(in.base);
        try {
            in.plan.options.sampler = ParseSampler(a.samplerName);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("--sampler: ") + e.what());
        }
        // Example: 2000 iterations with no --burn-in give a burn-in of 1000.
        const uint64_t burnIn = a.burnInGiven ? a.burnIn : a.iterations / 2;
        if (burnIn >= a.iterations)
            throw UsageError("--burn-in must be below --iterations (" + std::to_string(a.iterations) + ")");
        // The draws kept per chain number iterations / thin − burnIn / thin. Example: 9
        // iterations, a burn-in of 5 and thin 10 give 0 − 0, so nothing would be kept and the run
        // is refused.
        if (a.iterations / uint64_t(a.thin) == burnIn / uint64_t(a.thin))
            throw UsageError("no draw would be kept after the burn-in: lower --thin or --burn-in");
        in.plan.options.populations = a.populations;
        in.plan.options.chains = 3;
        in.plan.options.seed = a.seed;
        in.plan.options.thin = a.thin;
        // Adaptation lasts through the burn-in.
        in.plan.options.adaptation = burnIn;
        in.plan.iterations = a.iterations;
        in.plan.burnIn = burnIn;
    } catch (const UsageError& e) {
        return Usage(e.what());
    }
    // RefusedSetup returns a nonzero exit status when it refuses the set-up.
    if (const int refused = RefusedSetup(in.base, "mcmc", kMcmcUsage)) return refused;

    // The priors: every factor a parameter or an initial state value.
    try {
        in.prior = Prior::FromSpaceFile(a.priorsPath);
    } catch (const std::exception& e) {
        return Refused(e.what());
    }
    in.names = in.prior->Names();
    in.dimension = static_cast<int>(in.names.size());
    if (in.dimension == 0) return Refused(a.priorsPath + ": no parameter to sample");
    // Every name must be a model symbol; ReadInputs later depends on finding one of the two.
    for (const std::string& n : in.names)
        if (!FindStateSymbol(n) && !FindParamSymbol(n))
            return Refused(a.priorsPath + ": '" + n + "' is neither a parameter nor a state variable of the model");
    try {
        // Checked only now, since the options can be judged only once the dimension is known.
        CheckOptions(in.plan.options, in.dimension);
    } catch (const std::invalid_argument& e) {
        return Usage(e.what());
    }
    // These keys name the inputs in the identity, the folder checks and mcmc.json.
    in.inputs = {{"params", a.params}, {"drivers", a.drivers}, {"obs", a.obsPath}, {"priors", a.priorsPath}};
    in.sdFree = a.sdFree;
    return std::nullopt;
}

// The result folder, before anything is read at length or written: it may
// hold no input, under any name, and nothing but an earlier mcmc's files
// unless --force.
Stop CheckFolder(const McmcArgs& a, const McmcInputs& in)
{
    const std::string& out = a.out;
    std::error_code ec;
    // Unlike the other checks, fs::status follows a link, so a link to a folder is accepted as the
    // folder.
    const auto st = fs::status(out, ec);
    if (fs::exists(st) && !fs::is_directory(st)) return Refused(out + " exists and is not a folder");
    const std::vector<std::string> entries = fs::exists(st) ? FolderEntries(out) : std::vector<std::string>{};
    for (const auto& [key, path] : in.inputs) {
        // An input is refused if its path lies in the folder, or if any entry there is the same
        // file under another name.
        if (InsideFolder(path, out))
            return Refused("--" + key + " " + path + " lies in the result folder " + out + "; choose another folder");
        for (const std::string& e : entries)
            if (textio::SameFile(e, path))
                return Refused("the result folder holds --" + key + " " + path + " as " + e +
                               "; choose another folder");
    }
    // The run record marks a folder as an earlier mcmc's.
    const bool made = Exists(RecordPath(out));
    if (a.extending) {
        if (!made) return Refused(out + " holds no mcmc run to extend");
    } else if (!entries.empty() && !a.force) {
        if (made) return Refused(out + " holds an mcmc run: add --extend N to continue it, or --force to start again");
        return Refused(out + " exists and is not empty; choose another folder (or --force)");
    }
    return std::nullopt;
}

// The base run: tables, observations and their times.
Stop ReadInputs(const McmcArgs& a, McmcInputs& in)
{
    try {
        // Reads the tables; each free parameter starts from its base value, looked up as a state
        // variable first, then as a parameter.
        PrepareRun(in.base);
        for (const std::string& n : in.names) {
            FreeParameter p;
            p.symbol = n;
            if (const int i = FindStateSymbol(n))
                p.initial = StateVars[i].value;
            else
                p.initial = ParamVars[FindParamSymbol(n)].value;
            in.freeParams.push_back(p);
        }
        // Hashes the inputs, which is why the folder is checked first.
        in.identity = Identity(in.base, in.runValues, in.inputs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    try {
        in.obs = ReadObservations(a.obsPath);
        std::vector<double> initial;
        for (const FreeParameter& p : in.freeParams) initial.push_back(p.initial);
        Trajectory baseRun;
        try {
            // A failed base run is only noted; the observation checks below then run with an empty
            // trajectory.
            baseRun = RunModel(in.base, in.freeParams, initial, in.obs.series);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "note: the run from the base values failed (%s)\n", e.what());
        }
        if (!baseRun.times.empty())
            for (const Observation& o : in.obs.items) ModelAt(baseRun, o, a.obsPath);
        CheckWeightedResiduals(in.obs, baseRun, a.obsPath);
    } catch (const ObservationError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        // An observation error is refused input (status 2); any other error is a run or file error
        // (status 1).
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // As given: a continued run's own setting is only known from its record.
    if (a.sdFree)
        for (const ensemble::KeptSeries& series : in.obs.series)
            if (std::find(in.names.begin(), in.names.end(), "sd_" + series.symbol) != in.names.end())
                return Refused(a.priorsPath + ": 'sd_" + series.symbol +
                               "' is the name --sd-free gives the error sd of " + series.symbol);
    std::printf("%zu observations of %zu variables", in.obs.items.size(), in.obs.series.size());
    if (in.obs.missing) std::printf(", %d missing values skipped", in.obs.missing);
    std::printf("\n");
    for (const std::string& w : in.obs.warnings) std::printf("warning: %s\n", w.c_str());
    if (a.sdFree && in.obs.anySd)
        std::printf("note: --sd-free samples the error sd: the sd column of %s is not used\n", a.obsPath.c_str());
    return std::nullopt;
}

// The run record: a continued run takes its sampler settings from it and
// must have the same inputs and run options.
Stop ContinueRecordedRun(const McmcArgs& a, McmcInputs& in)
{
    // Runs after ReadInputs, since it compares the identity computed there.
    if (!a.extending) return std::nullopt;
    try {
        in.record = nlohmann::json::parse(ReadOwnFile(RecordPath(a.out)));
        nlohmann::json& record = in.record;
        if (record.value("made_by", "") != "dezarun mcmc") throw std::runtime_error("not an mcmc run record");
        if (record.at("identity") != in.identity) {
            std::string what;
            // Lists each key of this run's identity that the record lacks or holds with another
            // value.
            for (auto it = in.identity.begin(); it != in.identity.end(); ++it)
                if (!record["identity"].contains(it.key()) || record["identity"][it.key()] != it.value())
                    what += (what.empty() ? "" : ", ") + it.key();
            return Refused(a.out + " was sampled with other inputs or run options (" + what +
                           "): --extend needs the same ones");
        }
        Plan recorded;
        recorded.options.sampler = ParseSampler(record.at("sampler").get<std::string>());
        recorded.options.populations = record.at("populations").get<int>();
        recorded.options.chains = record.at("chains").get<int>();
        recorded.options.seed = record.at("seed").get<uint64_t>();
        recorded.options.thin = record.at("thin").get<int>();
        recorded.burnIn = record.at("burn_in").get<uint64_t>();
        recorded.options.adaptation = recorded.burnIn;
        recorded.iterations = record.at("iterations").get<uint64_t>();
        // Compared as ordered lists, so the same priors in another order are refused.
        if (record.at("parameters").get<std::vector<std::string>>() != in.names)
            return Refused(a.out + " was sampled for other parameters: --extend needs the same priors");
        const bool recordedSdFree = record.value("sd_free", false);
        if (a.sdFreeGiven && recordedSdFree != a.sdFree)
            return Usage("--sd-free: --extend continues the recorded run with its own settings");
        in.sdFree = recordedSdFree;
        const Plan& plan = in.plan;
        const std::pair<const char*, bool> clashes[] = {
            {"--sampler", a.samplerGiven && recorded.options.sampler != plan.options.sampler},
            {"--populations", a.populationsGiven && recorded.options.populations != plan.options.populations},
            {"--seed", a.seedGiven && recorded.options.seed != plan.options.seed},
            {"--thin", a.thinGiven && recorded.options.thin != plan.options.thin},
            {"--burn-in", a.burnInGiven && recorded.burnIn != plan.burnIn},
            {"--iterations", a.iterationsGiven}};
        for (const auto& [name, clash] : clashes)
            if (clash) return Usage(std::string(name) + ": --extend continues the recorded run with its own settings");
        // The recorded plan replaces the one built from the arguments, so defaults never override
        // the record.
        in.plan = recorded;
        // Example: a record at 2000 with --extend 500 targets 2500. With --extend 0 a killed run
        // is carried to its recorded target.
        in.plan.iterations += a.extend;
    } catch (const std::exception& e) {
        // A missing or malformed record field throws here, ending with status 1.
        std::fprintf(stderr, "dezarun mcmc: %s: %s\n", RecordPath(a.out).c_str(), e.what());
        return 1;
    }
    return std::nullopt;
}

// --predict takes its draws from the kept ones: no more than there are.
Stop CheckPredict(const McmcArgs& a, const McmcInputs& in)
{
    const Plan& plan = in.plan;
    // Example: 3 populations of 3 chains, 2000 iterations, a burn-in of 1000 and thin 1 keep 1000
    // per chain, 9000 in all.
    const uint64_t perChain = plan.iterations / uint64_t(plan.options.thin) - plan.burnIn / uint64_t(plan.options.thin);
    const uint64_t kept = uint64_t(plan.options.populations) * uint64_t(plan.options.chains) * perChain;
    if (uint64_t(a.predict) > kept)
        return Usage("--predict " + std::to_string(a.predict) + " asks for more draws than the run keeps (" +
                     std::to_string(kept) + ")");
    return std::nullopt;
}

// --sd-free: the error sd of each observed variable joins the sampled vector
// as log sd, uniform on the log of a wide range around the variable's size:
// a loguniform prior on the sd.
void AddErrorSds(McmcInputs& in)
{
    // Without --sd-free the sampled vector and prior are just the model's.
    in.sampledNames = in.names;
    in.sampledPrior = *in.prior;
    if (in.sdFree) {
        std::vector<analysis::Factor> factors = in.prior->Factors();
        for (size_t v = 0; v < in.obs.series.size(); ++v) {
            double squares = 0.0;
            int n = 0;
            for (const Observation& o : in.obs.items)
                if (o.series == int(v)) {
                    squares += o.value * o.value;
                    ++n;
                }
            // Example: observations 3 and 4 give s = sqrt((9 + 16) / 2) ≈ 3.54, so the range is
            // about 3.54e-6 to 35.4.
            double scale = n ? std::sqrt(squares / n) : 0.0;
            // A variable whose observations are all 0, or whose size is not finite, falls back to
            // a scale of 1.
            if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
            const double low = kSdLowFactor * scale, high = kSdHighFactor * scale;
            analysis::Factor f;
            f.name = "sd_" + in.obs.series[v].symbol;
            f.low = analysis::PortableLog(low);
            f.high = analysis::PortableLog(high);
            f.base = 0.5 * (f.low + f.high);
            // Appended after the model's factors, so the sd coordinates start at index
            // `dimension`.
            factors.push_back(f);
            in.sampledNames.push_back(f.name);
            in.sdPriors.push_back("loguniform(" + Text(low) + ", " + Text(high) + ")");
        }
        in.sampledPrior = Prior(factors);
    }
    in.sampledDimension = static_cast<int>(in.sampledNames.size());
}

// The checkpoints' folder and the run record, the first things written.
Stop PrepareFolder(const McmcArgs& a, McmcInputs& in)
{
    const std::string& out = a.out;
    try {
        // The first write to the folder; every check before this has passed.
        fs::create_directories(CheckpointDir(out));
        // Starting again (--force): nothing of the earlier run may pass for this one's.
        if (!a.extending && Exists(RecordPath(out))) {
            for (const std::string& name : kResultFiles) fs::remove(out + "/" + name);
            // Checkpoints are removed counting up from the first, until one is missing.
            for (int p = 0;; ++p) {
                const std::string path = CheckpointPath(out, p);
                if (!Exists(path)) break;
                fs::remove(path);
            }
        }
        const Plan& plan = in.plan;
        nlohmann::json& record = in.record;
        record["made_by"] = "dezarun mcmc";
        record["sampler"] = SamplerName(plan.options.sampler);
        record["populations"] = plan.options.populations;
        record["chains"] = plan.options.chains;
        record["seed"] = plan.options.seed;
        record["thin"] = plan.options.thin;
        record["burn_in"] = plan.burnIn;
        record["iterations"] = plan.iterations;
        record["parameters"] = in.names;
        record["sd_free"] = in.sdFree;
        record["identity"] = in.identity;
        // Written before sampling, with the new iteration target, so a run killed from here on can
        // be finished with --extend 0.
        WriteText(RecordPath(out), record.dump(2) + "\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun mcmc: cannot prepare %s: %s\n", out.c_str(), e.what());
        return 1;
    }
    return std::nullopt;
}

// The likelihood: Gaussian on the weighted residuals (model - observed) / sd,
// as the fit weights them; a run that fails throws, which the sampler counts
// as a rejected proposal. With --sd-free the residuals are the plain
// differences (`evaluate` then sees every sd as 1), divided by the variable's
// sampled sd, and each observation adds -log sd (the constant
// -log sqrt(2 pi) is left out, as it is without). The density refers to
// `evaluate` and `unitObs`, which must outlive it.
LogDensity LogLikelihood(const Evaluator& evaluate, const Observations& unitObs, bool sdFree, int dimension)
{
    if (!sdFree) {
        return [&evaluate](const std::vector<double>& x) {
            const Evaluation e = evaluate(x);
            if (!e.ok) throw std::runtime_error(e.error);
            double sum = 0.0;
            // Gaussian up to its constant: half the sum of squared weighted residuals, negated.
            for (double r : e.residuals) sum += r * r;
            return -0.5 * sum;
        };
    }
    return [&evaluate, &unitObs, dimension](const std::vector<double>& x) {
        // The model sees only its own coordinates; the rest are log sds.
        const std::vector<double> model(x.begin(), x.begin() + dimension);
        const Evaluation e = evaluate(model);
        if (!e.ok) throw std::runtime_error(e.error);
        std::vector<double> inverse(unitObs.series.size());
        for (size_t v = 0; v < inverse.size(); ++v) inverse[v] = analysis::PortableExp(-x[size_t(dimension) + v]);
        double sum = 0.0;
        for (size_t k = 0; k < e.residuals.size(); ++k) {
            const size_t v = size_t(unitObs.items[k].series);
            const double r = e.residuals[k] * inverse[v];
            // Example: a residual of 2 with a log sd of log 2 adds −0.5 × 1 − 0.693. Residual k is
            // taken to belong to unitObs.items[k].
            sum += -0.5 * r * r - x[size_t(dimension) + v];
        }
        return sum;
    };
}

// Every population from its start, or from its checkpoint when the run is
// continued, to the plan's iterations; then the whole run from the
// checkpoints.
Stop Sample(const McmcArgs& a, const McmcInputs& in, McmcOutcome& o)
{
    Observations unitObs = in.obs;
    // Every sd is set to 1, so that with --sd-free the evaluator returns plain differences.
    for (Observation& ob : unitObs.items) ob.sd = 1.0;
    const Evaluator evaluate = ModelEvaluator(in.base, in.freeParams, in.sdFree ? unitObs : in.obs, a.obsPath);
    const LogDensity logPost = Posterior(*in.sampledPrior, LogLikelihood(evaluate, unitObs, in.sdFree, in.dimension));

    const Plan& plan = in.plan;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        const std::vector<std::string> failures =
            RunPopulations(plan, in.sampledDimension, std::min(a.jobs, plan.options.populations), a.out, logPost,
                           in.sampledPrior->Starts());
        if (!failures.empty()) {
            for (const std::string& f : failures) std::fprintf(stderr, "dezarun mcmc: %s\n", f.c_str());
            std::fprintf(stderr, "dezarun mcmc: the checkpoints in %s are kept: --extend 0 finishes the run\n",
                         CheckpointDir(a.out).c_str());
            return 1;
        }
        for (int p = 0; p < plan.options.populations; ++p) {
            // Each population is read back from its file. One short of the target means the run is
            // not whole, even if no process reported a failure.
            o.run.populations.push_back(LoadPopulation(ReadOwnFile(CheckpointPath(a.out, p))));
            if (o.run.populations.back().iteration != plan.iterations)
                throw std::runtime_error(CheckpointPath(a.out, p) + " does not hold the whole run");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun mcmc: %s\n", e.what());
        return 1;
    }
    // Only this invocation's sampling is timed; a continued run's earlier time is not added.
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return std::nullopt;
}

// The summaries, the verdict and the counts of the whole run.
void SummariseDraws(const McmcInputs& in, McmcOutcome& o)
{
    // What the outputs show: the sd on its own scale (the sampler's
    // coordinate is its log).
    o.shown = o.run;
    if (in.sdFree)
        for (PopulationState& p : o.shown.populations)
            for (std::vector<double>& rows : p.draws)
                for (size_t k = 0; k < rows.size(); ++k)
                    if (int(k % size_t(in.sampledDimension)) >= in.dimension) rows[k] = analysis::PortableExp(rows[k]);

    o.summary = SummariseRun(o.shown, in.sampledNames, in.plan.burnIn);
    o.verdict = Verdict(o.summary);
    o.converged = Converged(o.summary);
    // Counts come from the sampler's own run; the summaries come from the values as shown.
    o.counts = CountRun(o.run);
    for (const PopulationState& p : o.run.populations) o.evaluations += p.proposals + p.startDraws;
    for (int p = 0; p < in.plan.options.populations; ++p)
        o.within.push_back(SummariseRun(o.shown, in.sampledNames, in.plan.burnIn, p));
}

// Posterior predictive runs: draws spread evenly over the kept ones in the
// order of chains.csv (population, chain, iteration), the i-th of M at
// floor((2i + 1) N / 2M) of N.
Stop Predict(const McmcArgs& a, const McmcInputs& in, McmcOutcome& o)
{
    if (a.predict == 0) return std::nullopt;
    std::vector<std::vector<double>> pool;
    for (const PopulationState& p : o.run.populations)
        for (size_t c = 0; c < p.draws.size(); ++c)
            for (size_t k = 0; k < p.kept.size(); ++k)
                if (p.kept[k] > in.plan.burnIn) {
                    const auto row = p.draws[c].begin() + std::ptrdiff_t(k * size_t(in.sampledDimension));
                    // Model coordinates only; an appended log sd is not passed to the model.
                    pool.emplace_back(row, row + in.dimension);
                }
    const uint64_t n = pool.size(), m = uint64_t(a.predict);
    std::vector<std::vector<double>> picked;
    // Example: N = 9000 and M = 3 pick draws 1500, 4500 and 7500. CheckPredict has made sure that
    // M is no more than N.
    for (uint64_t i = 0; i < m; ++i) picked.push_back(pool[size_t((2 * i + 1) * n / (2 * m))]);
    try {
        o.predictive = RunPredictive(in.base, in.freeParams, picked, in.obs.series, a.jobs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun mcmc: the predictive runs: %s\n", e.what());
        return 1;
    }
    // Every run has the same output times; one that does not (which would be
    // a fault of the run set-up) cannot join the bands.
    const auto first =
        std::find_if(o.predictive.begin(), o.predictive.end(), [](const PredictiveRun& r) { return r.ok; });
    for (PredictiveRun& r : o.predictive)
        if (r.ok && first != o.predictive.end() &&
            (r.trajectory.times != first->trajectory.times || r.trajectory.values.size() != in.obs.series.size())) {
            r.ok = false;
            // The run is kept but counted as failed, so it joins neither the bands nor the good
            // runs.
            r.error = "its output times differ from the other runs'";
        }
    for (const PredictiveRun& r : o.predictive)
        if (!r.ok) {
            // Only the first failure's text is kept, beside the count.
            if (o.predictiveFailed++ == 0) o.predictiveFirstFailure = r.error;
        }
    return std::nullopt;
}

// chains.csv: exactly the draws the summary uses.
std::string ChainsCsv(const McmcInputs& in, const McmcOutcome& o)
{
    std::ostringstream chains;
    chains << "population,chain,iteration,logpost,loglik";
    for (const std::string& n : in.sampledNames) chains << ',' << n;
    chains << '\n';
    std::vector<double> x(static_cast<size_t>(in.sampledDimension));
    for (size_t pi = 0; pi < o.run.populations.size(); ++pi) {
        const PopulationState& p = o.run.populations[pi];
        for (size_t c = 0; c < p.draws.size(); ++c)
            for (size_t k = 0; k < p.kept.size(); ++k) {
                if (p.kept[k] <= in.plan.burnIn) continue;
                for (size_t i = 0; i < x.size(); ++i) x[i] = p.draws[c][k * x.size() + i];
                const double lp = p.drawLogPost[c][k];
                chains << p.population + 1 << ',' << c + 1 << ',' << p.kept[k] << ',' << Text(lp) << ','
                       << Text(lp - in.sampledPrior->LogDensity(x));
                for (size_t i = 0; i < x.size(); ++i)
                    chains << ',' << Text(o.shown.populations[pi].draws[c][k * x.size() + i]);
                chains << '\n';
            }
    }
    return chains.str();
}

// summary.csv: the run's settings and counts as comments, then a row per
// sampled parameter.
std::string SummaryCsv(const McmcArgs& a, const McmcInputs& in, const McmcOutcome& o)
{
    const Plan& plan = in.plan;
    const RunCounts& counts = o.counts;
    // Only NaN becomes NA; an infinity is written as text.
    auto num = [](double v) { return std::isnan(v) ? std::string("NA") : Text(v); };
    std::ostringstream csv;
    csv << "# dezarun mcmc\n# sampler," << SamplerName(plan.options.sampler) << "\n# seed," << plan.options.seed
        << "\n# populations," << plan.options.populations << "\n# chains_per_population," << plan.options.chains
        << "\n# iterations," << plan.iterations << "\n# burn-in," << plan.burnIn << "\n# thin," << plan.options.thin
        << "\n# acceptance," << Text(counts.Acceptance()) << "\n# proposals," << counts.proposals << "\n# failed runs,"
        << counts.failed << "\n# outside prior," << counts.outside << "\n# observations," << in.obs.items.size()
        << "\n# sd_given," << (in.obs.anySd ? "yes" : "no (1)") << "\n# verdict," << o.verdict << "\n";
    if (in.sdFree) {
        csv << "# sd_free,yes (one error sd per observed variable sampled as log sd; the file's sd column not "
               "used)\n";
        for (size_t v = 0; v < in.sdPriors.size(); ++v)
            csv << "# prior " << in.sampledNames[size_t(in.dimension) + v] << ',' << in.sdPriors[v] << "\n";
    }
    if (!counts.firstFailure.empty()) csv << "# first failure," << counts.firstFailure << "\n";
    if (a.predict > 0) {
        csv << "# predictive draws," << a.predict << "\n# predictive failed runs," << o.predictiveFailed << "\n";
        if (!o.predictiveFirstFailure.empty()) csv << "# predictive first failure," << o.predictiveFirstFailure << "\n";
    }
    csv << "parameter,mean,sd,q2.5,q25,q50,q75,q97.5,rhat,ess_bulk,ess_tail,mcse_mean\n";
    for (const ParameterSummary& s : o.summary)
        csv << s.name << ',' << num(s.mean) << ',' << num(s.sd) << ',' << num(s.q025) << ',' << num(s.q25) << ','
            << num(s.q50) << ',' << num(s.q75) << ',' << num(s.q975) << ',' << num(s.rhat) << ',' << num(s.essBulk)
            << ',' << num(s.essTail) << ',' << num(s.mcseMean) << '\n';
    return csv.str();
}

// mcmc.json: the command, its inputs and settings, the counts and every
// parameter's summary.
std::string McmcJson(const McmcArgs& a, const McmcInputs& in, const McmcOutcome& o)
{
    const Plan& plan = in.plan;
    const RunCounts& counts = o.counts;
    // JSON has no NaN or infinity, so both become null.
    auto jnum = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
    nlohmann::json j;
    j["command"] = a.command;
    j["sampler"] = SamplerName(plan.options.sampler);
    j["seed"] = plan.options.seed;
    j["populations"] = plan.options.populations;
    j["chains_per_population"] = plan.options.chains;
    j["iterations"] = plan.iterations;
    j["burn_in"] = plan.burnIn;
    j["thin"] = plan.options.thin;
    j["acceptance"] = jnum(counts.Acceptance());
    j["proposals"] = counts.proposals;
    j["failed_runs"] = counts.failed;
    j["outside_prior"] = counts.outside;
    j["first_failure"] = counts.firstFailure;
    j["seconds"] = o.seconds;  // this invocation's sampling
    j["evaluations"] = o.evaluations;
    j["observations"] = in.obs.items.size();
    j["missing_skipped"] = in.obs.missing;
    j["likelihood"] = in.sdFree      ? "gaussian, one sd per observed variable sampled (sd_VARIABLE; the file's sd "
                                       "column not used)"
                      : in.obs.anySd ? "gaussian, sd from the observations (1 where none is given)"
                                     : "gaussian, sd 1 (the observations give none)";
    j["sd_free"] = in.sdFree;
    if (in.sdFree)
        j["sd_prior"] = "loguniform(" + Text(kSdLowFactor) + " s, " + Text(kSdHighFactor) +
                        " s), s the root mean square of the variable's observations (1 if that is 0); sampled "
                        "as log sd, whose logpost in chains.csv is on that scale";
    j["converged"] = o.converged;
    j["verdict"] = o.verdict;
    for (const auto& [key, path] : in.inputs)
        j["inputs"][key] = {{"path", ensemble::AbsolutePath(path)}, {"sha256", in.identity["sha256_" + key]}};
    j["run_options"] = in.identity;
    j["program"] = ProgramRecord<nlohmann::json>();
    for (size_t i = 0; i < o.summary.size(); ++i) {
        const ParameterSummary& s = o.summary[i];
        nlohmann::json p = {
            {"name", s.name},
            {"prior", i < size_t(in.dimension) ? in.prior->Describe(i) : in.sdPriors[i - size_t(in.dimension)]},
            {"mean", jnum(s.mean)},
            {"sd", jnum(s.sd)},
            {"q2.5", jnum(s.q025)},
            {"q25", jnum(s.q25)},
            {"q50", jnum(s.q50)},
            {"q75", jnum(s.q75)},
            {"q97.5", jnum(s.q975)},
            {"rhat", jnum(s.rhat)},
            {"ess_bulk", jnum(s.essBulk)},
            {"ess_tail", jnum(s.essTail)},
            {"mcse_mean", jnum(s.mcseMean)},
            {"reason", s.reason}};
        nlohmann::json w = nlohmann::json::array();
        // One entry per population: that population's own R-hat for this parameter.
        for (const auto& pop : o.within) w.push_back(jnum(pop[i].rhat));
        p["rhat_within_population"] = w;
        j["parameters"].push_back(p);
    }
    if (a.predict > 0) {
        j["predictive"] = {{"file", "predictive.csv"},
                           {"draws", a.predict},
                           {"failed_runs", o.predictiveFailed},
                           {"first_failure", o.predictiveFirstFailure},
                           {"selection",
                            "the i-th of M draws is the kept draw floor((2i + 1) N / 2M) of N, in "
                            "the order of chains.csv"},
                           {"quantiles",
                            "type 7: linear between order statistics, h = (n - 1) p, over the "
                            "runs that succeeded; the model's output, no observation noise"}};
    }
    return j.dump(2) + "\n";
}

Stop WriteResults(const McmcArgs& a, const McmcInputs& in, const McmcOutcome& o)
{
    try {
        // Every result is staged beside the folder and moved in at once: a
        // failure part-way leaves the earlier results as they were, and
        // predictive.csv never stands beside other draws' summary.
        std::vector<std::string> inputPaths;
        for (const auto& [key, path] : in.inputs) inputPaths.push_back(path);
        resultfolder::ResultFolder folder(a.out, inputPaths, kResultFiles, true);
        WriteText(folder.Stage("chains.csv"), ChainsCsv(in, o));
        WriteText(folder.Stage("summary.csv"), SummaryCsv(a, in, o));
        WriteText(folder.Stage("mcmc.json"), McmcJson(a, in, o));
        if (a.predict > 0) {
            WriteText(folder.Stage("predictive.csv"), PredictiveCsv(o.predictive, in.obs));
        }

        // posterior.par: the base file's tables with the posterior medians.
        TRunSetup median = in.base;
        for (size_t i = 0; i < size_t(in.dimension); ++i)
            if (std::isfinite(o.summary[i].q50)) median.sets.emplace_back(o.summary[i].name, o.summary[i].q50);
        // PrepareRun fills the global ParamVars and StateVars with the medians, which
        // WriteParamFile then writes, so it must come first.
        PrepareRun(median);
        WriteParamFile(folder.Stage("posterior.par"), ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
        folder.Commit();
        if (a.predict == 0) {
            // An extended run's draws are not the ones an earlier predictive.csv was made from.
            std::error_code ec;
            // Removed only after the commit, so a failed write keeps the earlier results whole.
            fs::remove(a.out + "/predictive.csv", ec);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot write the results in \"%s\": %s\n", a.out.c_str(), e.what());
        return 1;
    }
    return std::nullopt;
}

// The readable summary; the exit status says whether the run converged.
int Report(const McmcArgs& a, const McmcInputs& in, const McmcOutcome& o)
{
    const Plan& plan = in.plan;
    std::printf(
        "\nmcmc: %s, %d populations of %d chains, %llu iterations (burn-in %llu, thin %d), %llu evaluations "
        "in %.1f s\n",
        SamplerName(plan.options.sampler), plan.options.populations, plan.options.chains,
        static_cast<unsigned long long>(plan.iterations), static_cast<unsigned long long>(plan.burnIn),
        plan.options.thin, static_cast<unsigned long long>(o.evaluations), o.seconds);
    std::printf("acceptance %.3f, %llu failed runs\n", o.counts.Acceptance(),
                static_cast<unsigned long long>(o.counts.failed));
    std::printf("%-10s %14s %14s %14s %14s %8s %8s\n", "parameter", "median", "sd", "q2.5", "q97.5", "rhat", "ess");
    for (const ParameterSummary& s : o.summary)
        std::printf("%-10s %14s %14s %14s %14s %8.4f %8.0f\n", s.name.c_str(), numforms::General(s.q50, 6).c_str(),
                    numforms::General(s.sd, 3).c_str(), numforms::General(s.q025, 6).c_str(),
                    numforms::General(s.q975, 6).c_str(), s.rhat, std::min(s.essBulk, s.essTail));
    if (a.predict > 0)
        std::printf("predictive: %d draws run, %llu failed, bands in predictive.csv\n", a.predict,
                    static_cast<unsigned long long>(o.predictiveFailed));
    std::printf("%s\nresults in %s\n", o.verdict.c_str(), a.out.c_str());
    // Exit status 3 means written but not converged; 0 means converged.
    return o.converged ? 0 : 3;
}

}  // namespace

int McmcCommand(int argc, char** argv)
{
    McmcArgs args;
    if (const Stop s = ParseArguments(argc, argv, args)) return *s;
    McmcInputs inputs;
    if (const Stop s = ReadSettings(args, inputs)) return *s;
    // Checked before ReadInputs, which hashes the inputs and runs the model.
    if (const Stop s = CheckFolder(args, inputs)) return *s;
    if (const Stop s = ReadInputs(args, inputs)) return *s;
    // Runs after ReadInputs, since it needs the identity; CheckPredict follows because the
    // recorded plan may replace the given one.
    if (const Stop s = ContinueRecordedRun(args, inputs)) return *s;
    if (const Stop s = CheckPredict(args, inputs)) return *s;
    // Runs after the record is read, which decides whether --sd-free holds.
    AddErrorSds(inputs);
    if (const Stop s = PrepareFolder(args, inputs)) return *s;
    McmcOutcome outcome;
    if (const Stop s = Sample(args, inputs, outcome)) return *s;
    SummariseDraws(inputs, outcome);
    if (const Stop s = Predict(args, inputs, outcome)) return *s;
    if (const Stop s = WriteResults(args, inputs, outcome)) return *s;
    return Report(args, inputs, outcome);
}

}  // namespace commands
