/*
 * Runs the fit command as a chain of steps: parse the arguments, read and check the inputs, claim
 * the result folder, minimise the weighted cost over the free parameters, write the folder's
 * files, then print a summary and draw the chart. FitCommand calls the steps in that order, and
 * each step returns a Stop that ends the command with its exit status. Inputs are refused and the
 * folder is checked before any fit time is spent, and nothing appears in the folder until the fit
 * has a usable cost. FitArgs, FitInputs and FitOutcome carry the data from one step to the next. A
 * multistart and the profile intervals run in forked processes through forkwork and send their
 * results back as text or as raw bytes.
 */
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/forkwork.h"
#include "commands/provenance.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "calibration/fit.h"
#include "files/resultfolder.h"
#include "calibration/observations.h"
#include "ensemble/engine.h"
#include "ensemble/merge.h"
#include "ensemble/settings.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"

namespace commands {

using namespace calibration;

namespace {

// Printed to stdout for --help, and to stderr after every usage error, so the two never drift
// apart.
const char* const kFitUsage =
    "usage: dezarun fit --params BASE.par --drivers D.drr --obs OBS.csv --free SYM[:LOW:HIGH][,...] --out DIR\n"
    "               [--start T] [--stop T] [--step DT] [--output-step DT]\n"
    "               [--hold SYM[,SYM...]] [--reset SYM[,SYM...]] [--reset-every N]\n"
    "               [--repeat-drivers N] [--set SYM=VALUE]...\n"
    "               [--method bobyqa|neldermead|crs2] [--multistart N] [--seed S] [--jobs N]\n"
    "               [--max-evals N] [--rel-tol X] [--log-params] [--profile] [--pdf] [--force]\n"
    "\n"
    "Estimates the free parameters (parameters or initial state values) so that\n"
    "the model reproduces the observations (time,variable,value[,sd]; the cost is\n"
    "the sum of squared residuals weighted by 1/sd), and writes DIR/fitted.par,\n"
    "DIR/fit.csv, DIR/fit.json, DIR/residuals.csv, DIR/fitted.csv and, with\n"
    "dezaplot beside dezarun, the chart DIR/fit.png (and DIR/fit.pdf with --pdf).\n"
    "Default bounds: 0 to infinity for a positive base value. --log-params fits the\n"
    "logarithm of strictly positive parameters. --multistart N starts N local fits\n"
    "from a seeded Latin hypercube, N at a time on --jobs processes, and keeps the\n"
    "best. --profile adds profile-likelihood intervals (each parameter held in turn,\n"
    "the others refitted; on --jobs processes), for where the cost is not quadratic\n"
    "or a bound is near.\n"
    "DIR must be new or empty (--force: replace the results in it); it may\n"
    "not hold an input. Its files appear together when the fit is done.\n"
    "Exit status: 0 fitted, 1 fit or file error, 2 usage error or refused\n"
    "observations.\n";

// "SYM[:LOW:HIGH]" with the base value as the start.
FreeParameter ParseFree(const std::string& item, bool logParams)
{
    // The start value comes from the global model tables, so PrepareRun must have filled them
    // before this is called.
    FreeParameter p;
    const size_t c1 = item.find(':');
    p.symbol = item.substr(0, c1);
    // A zero index counts as "not found". A state symbol is looked up first, so a name that is
    // both a state and a parameter resolves to the state.
    if (const int i = FindStateSymbol(p.symbol))
        p.initial = StateVars[i].value;
    else if (const int j = FindParamSymbol(p.symbol))
        p.initial = ParamVars[j].value;
    else
        throw UsageError("--free: unknown symbol '" + p.symbol + "'");
    // A colon commits the item to both bounds. "K:1" is refused. For "K:0.5:2", c1 is 1 and c2 is
    // 5, so the low text is substr(2, 3) = "0.5" and the high text is substr(6) = "2".
    if (c1 != std::string::npos) {
        const size_t c2 = item.find(':', c1 + 1);
        if (c2 == std::string::npos) throw UsageError("--free " + item + ": give both bounds, SYM:LOW:HIGH");
        p.low = Number("--free " + p.symbol + " low bound", item.substr(c1 + 1, c2 - c1 - 1));
        p.high = Number("--free " + p.symbol + " high bound", item.substr(c2 + 1));
        // The negated test also refuses a NaN bound, which no comparison would catch.
        if (!(p.low < p.high)) throw UsageError("--free " + p.symbol + ": the low bound must be below the high one");
    } else if (p.initial > 0) {
        // Only the low bound is set here. The high bound keeps FreeParameter's default.
        p.low = 0.0;
    } else {
        throw UsageError("--free " + p.symbol + ": its base value is not positive; give bounds, SYM:LOW:HIGH");
    }
    // Written as a negation so that a NaN base value is refused as well.
    if (!(p.initial >= p.low && p.initial <= p.high))
        throw UsageError("--free " + p.symbol + ": the base value " + numforms::General(p.initial, 15) +
                         " is outside its bounds");
    // The logarithm needs a positive start, and a low bound of 0 or more. A low bound of exactly 0
    // is accepted.
    if (logParams) {
        if (!(p.initial > 0) || p.low < 0)
            throw UsageError("--log-params: " + p.symbol + " must be strictly positive, with bounds of 0 or more");
        p.log = true;
    }
    return p;
}

// Used for every number sent between processes or written to a file, so each one reads back as the
// same double.
std::string Text(double v) { return ensemble::ShortestText(v); }

// The start's index survives the removal of failed starts, so the winner can still be matched to
// its Latin hypercube point.
struct StartResult {
    FitResult fit;
    int start = 0;
};

// One local fit per start, `jobs` processes at a time, each with its own
// copy of the model tables; the result comes back as text (the shortest
// round-trip form of each number). A start whose process fails is left out
// with a note. The results are in the order of the starts.
std::vector<StartResult> RunStarts(const std::vector<std::vector<double>>& starts, int jobs,
                                   const std::vector<FreeParameter>& params, const Evaluator& evaluate,
                                   const FitOptions& options, std::vector<std::string>& notes)
{
    // Indexed by start. An empty slot marks a start whose process sent nothing usable, and
    // failures holds its reason.
    std::vector<std::optional<StartResult>> byStart(starts.size());
    std::vector<std::string> failures(starts.size());
    // Runs in the child process. Each start's seed is offset by its index: with --seed 1, starts
    // 0, 1 and 2 get seeds 1, 2 and 3.
    const auto fitStart = [&](int k, forkwork::Sender& send) {
        FitOptions o = options;
        o.seed = options.seed + uint64_t(k);
        const FitResult r = Minimise(params, starts[size_t(k)], evaluate, o);
        std::ostringstream s;
        // The message is three lines. The first holds cost, evals, failed evals and the estimates;
        // the second the stop reason; the third the first failure. collect reads them back in
        // exactly this order.
        s << Text(r.cost) << ' ' << r.evals << ' ' << r.failedEvals;
        for (double v : r.estimates) s << ' ' << Text(v);
        s << '\n' << r.stopReason << '\n' << r.firstFailure << '\n';
        send.Send(s.str());
    };
    // Runs in the parent as each child ends. It accepts exactly one message per start; anything
    // else counts as a failure.
    const auto collect = [&](forkwork::Outcome& o) {
        if (!o.ok || o.messages.size() != 1) {
            failures[size_t(o.task)] = o.ok ? std::string("no result came back") : o.failure;
            return;
        }
        std::istringstream in(o.messages.front());
        std::string first;
        std::getline(in, first);
        StartResult r;
        r.start = o.task;
        std::istringstream line(first);
        std::string cost;
        // The cost is read as a word and converted by ParseReal, in the same way as the estimates
        // that follow it.
        line >> cost >> r.fit.evals >> r.fit.failedEvals;
        numforms::ParseReal(cost, r.fit.cost);
        std::string v;
        while (line >> v) {
            double d = 0;
            numforms::ParseReal(v, d);
            r.fit.estimates.push_back(d);
        }
        std::getline(in, r.fit.stopReason);
        std::getline(in, r.fit.firstFailure);
        // Progress is printed as results arrive, which may be out of start order. The task number
        // is shown counting from 1.
        std::printf("start %d of %zu: cost %s after %d evaluations\n", o.task + 1, starts.size(),
                    numforms::General(r.fit.cost, 8).c_str(), r.fit.evals);
        std::fflush(stdout);
        byStart[size_t(o.task)] = std::move(r);
    };
    forkwork::Run(int(starts.size()), jobs, fitStart, collect);
    std::vector<StartResult> results;
    // Rebuilds the results in start order. Each failed start becomes a note, numbered from 1.
    for (size_t k = 0; k < starts.size(); ++k) {
        if (byStart[k])
            results.push_back(std::move(*byStart[k]));
        else
            notes.push_back("start " + std::to_string(k + 1) + " gave no result: " + failures[k]);
    }
    return results;
}

// The fit chart comes from dezaplot, which has the output window's chart
// class; a Qt-free installation (a cluster node) has none, and the fit says
// how to draw the chart elsewhere. Returns the note to print.
std::string DrawFitChart(const char* argv0, const std::string& dir, const std::string& picture)
{
    // dezaplot is looked for beside the running program, not on the PATH.
    const std::filesystem::path self(ensemble::SelfProgram(argv0));
    const std::string plot = (self.parent_path() / "dezaplot").string();
    const std::string command = "dezaplot --fit " + dir + " --out " + picture;
    // When dezaplot is missing, the note tells the user the exact command to run elsewhere.
    if (::access(plot.c_str(), X_OK) != 0) return "no dezaplot beside dezarun: draw the chart with " + command;
    std::vector<std::string> args = {plot, "--fit", dir, "--out", picture};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Flushed so that the lines printed so far appear before anything the child writes.
    std::fflush(stdout);
    pid_t pid = 0;
    if (::posix_spawn(&pid, plot.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return "dezaplot could not be started: draw the chart with " + command;
    int status = 0;
    // Waits again when a signal interrupts the wait, so the status is always the child's own.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child killed by a signal, or one exiting non-zero, both mean no chart.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "dezaplot could not draw " + picture;
    return "chart: " + picture;
}

// The command's arguments as given.
struct FitArgs {
    // relTol stays text, so an empty one leaves FitOptions' default in place.
    std::string params, drivers, obsPath, out, method = "bobyqa", relTol;
    RunOptionTexts runTexts;
    std::vector<std::string> free;
    // A multistart of 0 means a single local fit from the base values. A jobs value of 0 means one
    // process per online processor (see Jobs).
    int multistart = 0, jobs = 0, maxEvals = 2000;
    uint64_t seed = 1;
    bool logParams = false, pdf = false, force = false, profile = false;
};

// What the fit starts from: the run set-up, the optimiser's options, the free
// parameters and the observations checked against a base run.
struct FitInputs {
    TRunSetup base;
    FitOptions options;
    std::vector<FreeParameter> freeParams;
    // The base values of the free parameters, in the order of freeParams.
    std::vector<double> initial;
    Observations obs;
    // How many observations fall between the base run's output times.
    int interpolated = 0;
    InputHashes hashes;  // taken before each file is first read
};

// The best fit of all starts, with what it cost and its uncertainty.
struct FitOutcome {
    FitResult best;
    // For a multistart this is the winning Latin hypercube point; otherwise it is
    // FitInputs::initial.
    std::vector<double> initial;  // the start the best fit came from
    // The totals are summed over all starts. winningStart counts from 0 and is shown plus one.
    int totalEvals = 0, totalFailed = 0, starts = 1, winningStart = 0;
    double seconds = 0.0;
    std::vector<std::string> notes;
    Uncertainty u;
    std::vector<std::string> warnings;  // the observations', then the uncertainty's
    std::vector<ProfileInterval> profiles;  // with --profile, per free parameter
    int profileEvals = 0;
};

// With --profile: each free parameter's profile interval, at the rise that
// makes it the Jacobian interval on a linear problem. The parameters are
// profiled `jobs` at a time, each in a process of its own; the notes come in
// the parameters' order whatever `jobs` is.
void ProfileIntervals(const FitInputs& in, const Evaluator& evaluate, int jobs, FitOutcome& f)
{
    // With no more observations than free parameters there is no residual variance to scale the
    // rise by, so there is nothing to profile.
    const int n = int(in.obs.items.size()), p = int(in.freeParams.size());
    if (n <= p) {
        f.notes.push_back("no profile intervals: no more observations than free parameters");
        return;
    }
    // When the observations give sd, the cost is already weighted and the rise is used as it is.
    // Otherwise it is scaled by the residual variance cost/(n-p): with n=20, p=2 and cost 36, the
    // factor is 2.
    const double rise = IntervalRise(n, p) * (in.obs.anySd ? 1.0 : f.best.cost / (n - p));
    // Its cost is flat along a lost direction: no end to find.
    const auto profiled = [&](size_t j) { return !(f.u.ok && !f.u.informed[j]); };
    // Maps each task number to a parameter index, since skipped parameters get no task.
    std::vector<int> todo;
    for (size_t j = 0; j < in.freeParams.size(); ++j)
        if (profiled(j)) todo.push_back(int(j));

    // The interval travels as its bytes: every bit as the child found it.
    static_assert(std::is_trivially_copyable_v<ProfileInterval>);
    std::vector<std::optional<ProfileInterval>> found(in.freeParams.size());
    std::vector<std::string> failures(in.freeParams.size());
    const auto profile = [&](int task, forkwork::Sender& send) {
        const size_t j = size_t(todo[size_t(task)]);
        // The step is the standard error, or NaN when there is no uncertainty. For a log parameter
        // it is divided by the estimate, because d(log x) ≈ dx/x: a standard error of 0.2 at an
        // estimate of 4 gives 0.05.
        double step = f.u.ok ? f.u.standardErrors[j] : std::numeric_limits<double>::quiet_NaN();
        if (in.freeParams[j].log) step /= f.best.estimates[j];
        const ProfileInterval pr =
            ProfileLikelihood(in.freeParams, f.best.estimates, f.best.cost, j, rise, step, evaluate, in.options);
        send.Send(std::string_view(reinterpret_cast<const char*>(&pr), sizeof pr));
    };
    const auto collect = [&](forkwork::Outcome& o) {
        const size_t j = size_t(todo[size_t(o.task)]);
        // The size check refuses a short or mismatched message before memcpy reads it.
        if (o.ok && o.messages.size() == 1 && o.messages[0].size() == sizeof(ProfileInterval)) {
            ProfileInterval pr;
            std::memcpy(&pr, o.messages[0].data(), sizeof pr);
            found[j] = pr;
        } else {
            failures[j] = o.ok ? std::string("no result came back") : o.failure;
        }
    };
    forkwork::Run(int(todo.size()), jobs, profile, collect);

    for (size_t j = 0; j < in.freeParams.size(); ++j) {
        const FreeParameter& fp = in.freeParams[j];
        if (!profiled(j)) {
            f.notes.push_back(fp.symbol + ": not profiled, the data do not inform it");
            f.profiles.push_back({});
            continue;
        }
        if (!found[j]) {
            f.notes.push_back(fp.symbol + ": not profiled, its profile gave no result: " + failures[j]);
            f.profiles.push_back({});
            continue;
        }
        const ProfileInterval& pr = *found[j];
        f.profileEvals += pr.evals;
        std::printf("profile of %s: %s to %s (%d evaluations)\n", fp.symbol.c_str(),
                    numforms::General(pr.lower, 6).c_str(), numforms::General(pr.upper, 6).c_str(), pr.evals);
        std::fflush(stdout);
        if (pr.lowerAtBound)
            f.notes.push_back(fp.symbol + ": the profile interval reaches the low bound " +
                              numforms::General(fp.low, 6) + " before the cost rises enough");
        if (pr.upperAtBound)
            f.notes.push_back(fp.symbol + ": the profile interval reaches the high bound " +
                              numforms::General(fp.high, 6) + " before the cost rises enough");
        if (pr.lowerAtFailure || pr.upperAtFailure)
            f.notes.push_back(fp.symbol + ": the model's runs fail past " +
                              numforms::General(pr.lowerAtFailure ? pr.lower : pr.upper, 6) +
                              " before the cost rises enough: the profile interval ends there");
        if (std::isnan(pr.lower) || std::isnan(pr.upper))
            f.notes.push_back(fp.symbol + ": the cost does not rise enough within reach: the profile interval is open");
        // The relative margin of 1e-9 keeps rounding from raising this note. With a fit cost of
        // 100, only a profile cost below 99.9999999 counts.
        if (pr.lowestCost < f.best.cost * (1 - 1e-9))
            f.notes.push_back("profiling " + fp.symbol + " found a lower cost (" + numforms::General(pr.lowestCost, 8) +
                              ") than the fit's: the fit had not reached its optimum");
        f.profiles.push_back(pr);
    }
}

// The processes a multistart or the profiles run on at a time.
int Jobs(const FitArgs& a) { return a.jobs > 0 ? a.jobs : int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))); }

// Each step returns the exit status when the command ends there.
using Stop = std::optional<int>;

Stop ParseArguments(int argc, char** argv, FitArgs& a)
{
    CLI::App app{"Estimates parameters from observations", "dezarun fit"};
    bool help = false;
    app.add_option("--params", a.params)->required()->check(NonEmptyPath);
    app.add_option("--drivers", a.drivers)->required()->check(NonEmptyPath);
    app.add_option("--obs", a.obsPath)->required()->check(NonEmptyPath);
    // Splitting on commas lets "--free a,b" and repeated --free options fill the same list.
    app.add_option("--free", a.free)->delimiter(',')->required();
    app.add_option("--out", a.out)->required()->check(NonEmptyPath);
    AddRunOptions(app, a.runTexts);
    app.add_option("--method", a.method);
    app.add_option("--multistart", a.multistart)->check(WholeIn(1, 100000));
    app.add_option("--seed", a.seed);
    app.add_option("--jobs", a.jobs)->check(WholeIn(1, 4096));
    app.add_option("--max-evals", a.maxEvals)->check(WholeIn(1, 100000000));
    app.add_option("--rel-tol", a.relTol);
    app.add_flag("--log-params", a.logParams);
    app.add_flag("--profile", a.profile);
    app.add_flag("--pdf", a.pdf);
    app.add_flag("--force", a.force);
    // CLI11's own help flag is removed and -h,--help declared as a plain flag. AsksForHelp then
    // looks for it before the parse, because missing required options would otherwise fail first.
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    if (help || AsksForHelp(argc, argv)) {
        std::fputs(kFitUsage, stdout);
        return 0;
    }
    try {
        // CLI11 takes the first element as the program name. Passing argv+1 makes the word "fit"
        // that name, so only the options are parsed.
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dezarun fit: %s\n\n%s", e.what(), kFitUsage);
        return 2;
    }
    return std::nullopt;
}

// The run options, the free parameters and the observations, each refused
// before anything is written. The observations are checked against the
// output times of a base run: the times do not depend on the parameters.
Stop ReadInputs(const FitArgs& a, FitInputs& in)
{
    StartUp(1.0, 2.0, 1.0);
    try {
        in.base.params = a.params;
        in.base.drivers = a.drivers;
        ParseRunOptions(a.runTexts).ApplyTo(in.base);
        // The positivity check also covers the default when --rel-tol is absent, and the negated
        // test refuses NaN.
        if (!a.relTol.empty()) in.options.relTol = Number("--rel-tol", a.relTol);
        if (!(in.options.relTol > 0)) throw UsageError("--rel-tol must be greater than zero");
        try {
            // ParseMethod's invalid_argument is turned into a UsageError, so an unknown method
            // exits 2 rather than 1.
            in.options.method = ParseMethod(a.method);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("--method: ") + e.what());
        }
        in.options.maxEvals = a.maxEvals;
        in.options.seed = a.seed;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun fit: %s\n\n%s", e.what(), kFitUsage);
        return 2;
    }

    // RefusedSetup prints its own message and returns 0 when the set-up is sound.
    if (const int refused = RefusedSetup(in.base, "fit", kFitUsage)) return refused;
    try {
        // The files are read again by later runs: Recheck() before writing
        // holds them to these hashes.
        in.hashes.Add("params", a.params);
        // Each hash is taken before the file is first read. A file that cannot be hashed or
        // prepared is a file error, exit 1.
        in.hashes.Add("drivers", a.drivers);
        in.hashes.Add("observations", a.obsPath);
        // The base tables, for the free parameters' starting values.
        PrepareRun(in.base);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    try {
        // ParseFree reads the base values from the tables PrepareRun just filled.
        for (const std::string& f : a.free) in.freeParams.push_back(ParseFree(f, a.logParams));
        for (size_t i = 0; i < in.freeParams.size(); ++i)
            for (size_t k = i + 1; k < in.freeParams.size(); ++k)
                if (in.freeParams[i].symbol == in.freeParams[k].symbol)
                    throw UsageError("--free: " + in.freeParams[i].symbol + " named twice");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun fit: %s\n\n%s", e.what(), kFitUsage);
        return 2;
    }

    for (const FreeParameter& p : in.freeParams) in.initial.push_back(p.initial);
    Trajectory baseRun;
    try {
        in.obs = ReadObservations(a.obsPath);
        try {
            // A failed base run is only noted. The observation checks that need its times are then
            // skipped, because baseRun.times stays empty.
            baseRun = RunModel(in.base, in.freeParams, in.initial, in.obs.series);
        } catch (const std::exception& e) {
            // The base values may not run; the times come from the settings alone.
            std::fprintf(stderr, "note: the run from the base values failed (%s)\n", e.what());
        }
        if (!baseRun.times.empty()) {
            // ModelAt is called only for its checks of each observation against the base run's
            // times; the values are discarded.
            for (const Observation& o : in.obs.items) ModelAt(baseRun, o, a.obsPath);
            in.interpolated = InterpolatedCount(baseRun, in.obs);
        }
        CheckWeightedResiduals(in.obs, baseRun, a.obsPath);
    } catch (const ObservationError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%zu observations of %zu variables", in.obs.items.size(), in.obs.series.size());
    if (in.obs.missing) std::printf(", %d missing values skipped", in.obs.missing);
    std::printf("\n");
    if (in.interpolated)
        std::printf("%d observation times fall between output times: the model is interpolated linearly there\n",
                    in.interpolated);
    return std::nullopt;
}

// The folder is checked, and its place found writable, before the fit.
Stop PrepareFolder(const FitArgs& a, std::optional<resultfolder::ResultFolder>& folder)
{
    try {
        // The folder receives the input paths so it can refuse an --out that holds one of them,
        // and the names of the files it will own. This happens before the fit so that no fit time
        // is spent on an unusable folder.
        folder.emplace(a.out, std::vector<std::string>{a.params, a.drivers, a.obsPath},
                       std::vector<std::string>{"fitted.par", "fit.csv", "fit.json", "residuals.csv", "fitted.csv",
                                                "fit.png", "fit.pdf"},
                       a.force);
    } catch (const resultfolder::Refused& e) {
        // A refusal is a usage error, exit 2. Any other failure, such as an unwritable place,
        // exits 1.
        std::fprintf(stderr, "dezarun fit: --out: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun fit: --out: %s\n", e.what());
        return 1;
    }
    return std::nullopt;
}

// One local fit, or the best of a multistart's, and the uncertainty at it.
Stop RunFit(const FitArgs& a, const FitInputs& in, FitOutcome& f)
{
    // One evaluator is shared by the local fits, the uncertainty and the profiles.
    const Evaluator evaluate = ModelEvaluator(in.base, in.freeParams, in.obs, a.obsPath);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        if (a.multistart > 0) {
            f.starts = a.multistart;
            const auto points = LatinHypercubeStarts(in.freeParams, a.multistart, a.seed);
            const auto results = RunStarts(points, Jobs(a), in.freeParams, evaluate, in.options, f.notes);
            if (results.empty()) throw std::runtime_error("no start gave a result");
            // The best result starts as the first returned one. The strict comparison below keeps
            // the earliest start on ties: with costs 5, 3 and 3, start index 1 wins and is shown
            // as start 2.
            f.best = results.front().fit;
            f.winningStart = results.front().start;
            for (const StartResult& r : results) {
                f.totalEvals += r.fit.evals;
                f.totalFailed += r.fit.failedEvals;
                // Keeps the first non-empty failure text seen, for the note about failed runs.
                if (f.best.firstFailure.empty()) f.best.firstFailure = r.fit.firstFailure;
                if (r.fit.cost < f.best.cost) {
                    f.best = r.fit;
                    f.winningStart = r.start;
                }
            }
            // Start indices match the points' order, so this is the winner's starting point.
            f.initial = points[size_t(f.winningStart)];
        } else {
            double lastShown = std::numeric_limits<double>::infinity();
            // Progress is printed only when the best cost improves. lastShown starts at infinity,
            // so the first finite cost is always shown.
            f.best = Minimise(in.freeParams, in.initial, evaluate, in.options, [&](int evals, double, double bestCost) {
                if (bestCost < lastShown) {
                    lastShown = bestCost;
                    std::printf("evaluation %d: cost %s\n", evals, numforms::General(bestCost, 8).c_str());
                    std::fflush(stdout);
                }
            });
            f.totalEvals = f.best.evals;
            f.totalFailed = f.best.failedEvals;
            f.initial = in.initial;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The fit failed: %s\n", e.what());
        return 1;
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Written as a negation so that a NaN best cost is also treated as failure. Nothing has been
    // written yet, so the folder stays untouched.
    if (!(f.best.cost < FailedCost)) {
        // Every evaluation failed or was capped: the start values are no estimate.
        std::fprintf(stderr, "The fit failed: no evaluation gave a usable cost (%d evaluations%s%s); nothing written\n",
                     f.totalEvals, f.best.firstFailure.empty() ? "" : ", first failure: ", f.best.firstFailure.c_str());
        return 1;
    }
    if (f.totalFailed)
        f.notes.push_back(std::to_string(f.totalFailed) +
                          " model runs failed and counted as a very large cost (first: " + f.best.firstFailure + ")");

    // The last argument asks for the covariance to be scaled by the residual variance only when no
    // observation carries an sd.
    f.u = EstimateUncertainty(in.freeParams, f.best.estimates, evaluate, !in.obs.anySd);
    if (!f.u.ok) f.notes.push_back("no uncertainty: " + f.u.failure);
    // Profiling must follow the uncertainty, since it reads the standard errors and the informed
    // flags from f.u.
    if (a.profile) ProfileIntervals(in, evaluate, Jobs(a), f);
    f.warnings = in.obs.warnings;
    f.warnings.insert(f.warnings.end(), f.u.warnings.begin(), f.u.warnings.end());
    return std::nullopt;
}

// Builds fit.csv: "# key,value" header lines, then one row per free parameter, with one
// correlation column for each free parameter.
std::string FitCsv(const FitArgs& a, const FitInputs& in, const FitOutcome& f)
{
    const std::vector<FreeParameter>& freeParams = in.freeParams;
    const Uncertainty& u = f.u;
    std::ostringstream csv;
    csv << "# dezarun fit: method " << MethodName(in.options.method) << ", " << f.starts << " start(s), seed " << a.seed
        << "\n# cost," << Text(f.best.cost) << "\n# observations," << in.obs.items.size() << "\n# missing_skipped,"
        << in.obs.missing << "\n# evaluations," << f.totalEvals << "\n# failed_evaluations," << f.totalFailed
        << "\n# residual_variance," << (u.ok ? Text(u.residualVariance) : "NA")
        << "\n# covariance_scaled_by_residual_variance," << (in.obs.anySd ? "no" : "yes")
        << "\n# interpolated_observations," << in.interpolated << "\n";
    if (a.multistart > 0) csv << "# winning_start," << f.winningStart + 1 << "\n";
    if (a.profile) csv << "# profile_evaluations," << f.profileEvals << "\n";
    for (const std::string& w : f.warnings) csv << "# warning: " << w << "\n";
    for (const std::string& n : f.notes) csv << "# note: " << n << "\n";
    csv << "parameter,initial,estimate,low,high,log,std_error,ci95_low,ci95_high,on_bound";
    for (const FreeParameter& p : freeParams) csv << ",corr_" << p.symbol;
    if (a.profile) csv << ",profile95_low,profile95_high";
    csv << "\n";
    // NaN values are written as NA. Infinite bounds pass through Text unchanged.
    auto num = [](double v) { return std::isnan(v) ? std::string("NA") : Text(v); };
    for (size_t j = 0; j < freeParams.size(); ++j) {
        const FreeParameter& p = freeParams[j];
        csv << p.symbol << ',' << Text(f.initial[j]) << ',' << Text(f.best.estimates[j]) << ',' << num(p.low) << ','
            << num(p.high) << ',' << (p.log ? "yes" : "no");
        if (u.ok) {
            csv << ',' << num(u.standardErrors[j]) << ',' << num(u.lower[j]) << ',' << num(u.upper[j]) << ','
                << (u.onBound[j] ? "yes" : "no");
            for (size_t k = 0; k < freeParams.size(); ++k) csv << ',' << num(u.correlation[j][k]);
        } else {
            // Without an uncertainty, the row keeps the same column count: four NA fields, then
            // one NA per correlation column.
            csv << ",NA,NA,NA,NA";
            for (size_t k = 0; k < freeParams.size(); ++k) csv << ",NA";
        }
        // The size guard covers an empty profiles list, which ProfileIntervals leaves when n <= p.
        if (a.profile)
            csv << ',' << (j < f.profiles.size() ? num(f.profiles[j].lower) : "NA") << ','
                << (j < f.profiles.size() ? num(f.profiles[j].upper) : "NA");
        csv << "\n";
    }
    return csv.str();
}

// Builds fit.json. std_error and ci95 are left out when there is no uncertainty, and an open
// profile end is written as null.
std::string FitJson(const FitArgs& a, const FitInputs& in, const FitOutcome& f)
{
    const Uncertainty& u = f.u;
    nlohmann::json j;
    j["method"] = MethodName(in.options.method);
    j["starts"] = f.starts;
    if (a.multistart > 0) j["winning_start"] = f.winningStart + 1;
    if (a.profile) j["profile_evaluations"] = f.profileEvals;
    j["seed"] = a.seed;
    j["cost"] = f.best.cost;
    j["observations"] = in.obs.items.size();
    j["missing_skipped"] = in.obs.missing;
    j["evaluations"] = f.totalEvals;
    j["failed_evaluations"] = f.totalFailed;
    j["stop_reason"] = f.best.stopReason;
    j["seconds"] = f.seconds;
    j["warnings"] = f.warnings;
    j["notes"] = f.notes;
    j["base_params"] = a.params;
    j["drivers"] = a.drivers;
    j["observations_file"] = a.obsPath;
    j["inputs"] = in.hashes.Record<nlohmann::json>();
    j["program"] = ProgramRecord<nlohmann::json>();
    for (size_t k = 0; k < in.freeParams.size(); ++k) {
        nlohmann::json p;
        p["symbol"] = in.freeParams[k].symbol;
        p["initial"] = f.initial[k];
        p["estimate"] = f.best.estimates[k];
        if (u.ok && !std::isnan(u.standardErrors[k])) {
            p["std_error"] = u.standardErrors[k];
            p["ci95"] = {u.lower[k], u.upper[k]};
        }
        // profiles is empty without --profile, so profile95 appears only with it.
        if (k < f.profiles.size()) {
            const ProfileInterval& pr = f.profiles[k];
            p["profile95"] = {std::isnan(pr.lower) ? nlohmann::json() : nlohmann::json(pr.lower),
                              std::isnan(pr.upper) ? nlohmann::json() : nlohmann::json(pr.upper)};
        }
        j["parameters"].push_back(p);
    }
    return j.dump(2) + "\n";
}

// The result folder's files, appearing together.
Stop WriteResults(const FitArgs& a, const FitInputs& in, const FitOutcome& f, resultfolder::ResultFolder& folder)
{
    try {
        // fitted.par: the base file's tables with the estimates.
        TRunSetup fitted = in.base;
        for (size_t i = 0; i < in.freeParams.size(); ++i)
            fitted.sets.emplace_back(in.freeParams[i].symbol, f.best.estimates[i]);
        PrepareRun(fitted);
        // Each Stage gives a path beside the folder; only Commit makes the staged files appear,
        // all together.
        WriteParamFile(folder.Stage("fitted.par"), ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
        WriteText(folder.Stage("fit.csv"), FitCsv(a, in, f));
        WriteText(folder.Stage("fit.json"), FitJson(a, in, f));

        // Residuals and the fitted model at every output time.
        const Observations& obs = in.obs;
        // The model is rerun at the best estimates, so the residuals and the trajectory match
        // fitted.par.
        const Trajectory t = RunModel(in.base, in.freeParams, f.best.estimates, obs.series);
        std::ostringstream res;
        res << "time,variable,observed,modelled,weighted_residual\n";
        for (const Observation& o : obs.items) {
            const double m = ModelAt(t, o, a.obsPath);
            res << Text(o.time) << ',' << obs.series[size_t(o.series)].symbol << ',' << Text(o.value) << ',' << Text(m)
                << ',' << Text((m - o.value) / o.sd) << "\n";
        }
        WriteText(folder.Stage("residuals.csv"), res.str());
        std::ostringstream traj;
        traj << "time,variable,value\n";
        for (size_t s = 0; s < obs.series.size(); ++s)
            for (size_t i = 0; i < t.times.size(); ++i)
                traj << Text(t.times[i]) << ',' << obs.series[s].symbol << ',' << Text(t.values[s][i]) << "\n";
        WriteText(folder.Stage("fitted.csv"), traj.str());
        // Recheck holds the inputs to the hashes taken when they were first read, before Commit
        // publishes anything. A failure here exits 1 with nothing committed.
        in.hashes.Recheck();
        folder.Commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot write the results in \"%s\": %s\n", a.out.c_str(), e.what());
        return 1;
    }
    return std::nullopt;
}

// The readable summary, and the chart.
void PrintSummary(const char* argv0, const FitArgs& a, const FitInputs& in, const FitOutcome& f)
{
    // Runs only after Commit, because dezaplot reads the finished folder through --fit DIR.
    const Uncertainty& u = f.u;
    std::printf("\nfit: %s, %d evaluations in %.1f s, cost %s (%s)\n", MethodName(in.options.method), f.totalEvals,
                f.seconds, numforms::General(f.best.cost, 8).c_str(), f.best.stopReason.c_str());
    std::printf("%-10s %14s %14s %14s %29s\n", "parameter", "initial", "estimate", "std error", "95 % interval");
    for (size_t k = 0; k < in.freeParams.size(); ++k) {
        std::printf("%-10s %14s %14s", in.freeParams[k].symbol.c_str(), numforms::General(f.initial[k], 6).c_str(),
                    numforms::General(f.best.estimates[k], 6).c_str());
        if (u.ok && !std::isnan(u.standardErrors[k]))
            std::printf(" %14s %14s %14s", numforms::General(u.standardErrors[k], 3).c_str(),
                        numforms::General(u.lower[k], 6).c_str(), numforms::General(u.upper[k], 6).c_str());
        std::printf("\n");
    }
    for (const std::string& w : f.warnings) std::printf("warning: %s\n", w.c_str());
    for (const std::string& n : f.notes) std::printf("note: %s\n", n.c_str());
    // The PNG is always attempted; the PDF only with --pdf. Each attempt prints its own note.
    std::printf("%s\n", DrawFitChart(argv0, a.out, a.out + "/fit.png").c_str());
    if (a.pdf) std::printf("%s\n", DrawFitChart(argv0, a.out, a.out + "/fit.pdf").c_str());
    std::printf("results in %s\n", a.out.c_str());
}

}  // namespace

// Each step either ends the command with its status or lets the next one run. folder is
// dereferenced only after PrepareFolder has emplaced it and returned nullopt.
int FitCommand(int argc, char** argv)
{
    FitArgs args;
    if (const Stop s = ParseArguments(argc, argv, args)) return *s;
    FitInputs inputs;
    if (const Stop s = ReadInputs(args, inputs)) return *s;
    std::optional<resultfolder::ResultFolder> folder;
    if (const Stop s = PrepareFolder(args, folder)) return *s;
    FitOutcome outcome;
    if (const Stop s = RunFit(args, inputs, outcome)) return *s;
    if (const Stop s = WriteResults(args, inputs, outcome, *folder)) return *s;
    PrintSummary(argv[0], args, inputs, outcome);
    return 0;
}

}  // namespace commands
