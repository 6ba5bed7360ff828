#include "commands/command.h"
#include "commands/commands.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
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

const char* const kFitUsage =
    "usage: dezarun fit --params BASE.par --drivers D.drr --obs OBS.csv --free SYM[:LOW:HIGH][,...] --out DIR\n"
    "               [--start T] [--stop T] [--step DT] [--output-step DT]\n"
    "               [--hold SYM[,SYM...]] [--reset SYM[,SYM...]] [--reset-every N]\n"
    "               [--repeat-drivers N] [--set SYM=VALUE]...\n"
    "               [--method bobyqa|neldermead|crs2] [--multistart N] [--seed S] [--jobs N]\n"
    "               [--max-evals N] [--rel-tol X] [--log-params] [--pdf] [--force]\n"
    "\n"
    "Estimates the free parameters (parameters or initial state values) so that\n"
    "the model reproduces the observations (time,variable,value[,sd]; the cost is\n"
    "the sum of squared residuals weighted by 1/sd), and writes DIR/fitted.par,\n"
    "DIR/fit.csv, DIR/fit.json, DIR/residuals.csv, DIR/fitted.csv and, with\n"
    "dezaplot beside dezarun, the chart DIR/fit.png (and DIR/fit.pdf with --pdf).\n"
    "Default bounds: 0 to infinity for a positive base value. --log-params fits the\n"
    "logarithm of strictly positive parameters. --multistart N starts N local fits\n"
    "from a seeded Latin hypercube, N at a time on --jobs processes, and keeps the\n"
    "best. DIR must be new or empty (--force: replace the results in it); it may\n"
    "not hold an input. Its files appear together when the fit is done.\n"
    "Exit status: 0 fitted, 1 fit or file error, 2 usage error or refused\n"
    "observations.\n";

// "SYM[:LOW:HIGH]" with the base value as the start.
FreeParameter ParseFree(const std::string& item, bool logParams)
{
    FreeParameter p;
    const size_t c1 = item.find(':');
    p.symbol = item.substr(0, c1);
    if (const int i = FindStateSymbol(p.symbol))
        p.initial = StateVars[i].value;
    else if (const int j = FindParamSymbol(p.symbol))
        p.initial = ParamVars[j].value;
    else
        throw UsageError("--free: unknown symbol '" + p.symbol + "'");
    if (c1 != std::string::npos) {
        const size_t c2 = item.find(':', c1 + 1);
        if (c2 == std::string::npos) throw UsageError("--free " + item + ": give both bounds, SYM:LOW:HIGH");
        p.low = Number("--free " + p.symbol + " low bound", item.substr(c1 + 1, c2 - c1 - 1));
        p.high = Number("--free " + p.symbol + " high bound", item.substr(c2 + 1));
        if (!(p.low < p.high)) throw UsageError("--free " + p.symbol + ": the low bound must be below the high one");
    } else if (p.initial > 0) {
        p.low = 0.0;
    } else {
        throw UsageError("--free " + p.symbol + ": its base value is not positive; give bounds, SYM:LOW:HIGH");
    }
    if (!(p.initial >= p.low && p.initial <= p.high))
        throw UsageError("--free " + p.symbol + ": the base value " + numforms::General(p.initial, 15) +
                         " is outside its bounds");
    if (logParams) {
        if (!(p.initial > 0) || p.low < 0)
            throw UsageError("--log-params: " + p.symbol + " must be strictly positive, with bounds of 0 or more");
        p.log = true;
    }
    return p;
}

std::string Text(double v) { return ensemble::ShortestText(v); }

struct StartResult {
    FitResult fit;
    int start = 0;
};

// One local fit per start, `jobs` processes at a time. Each child runs its
// fit with its own copy of the model tables and sends the result back as
// text; a child that dies leaves its start out with a note.
std::vector<StartResult> RunStarts(const std::vector<std::vector<double>>& starts, int jobs,
                                   const std::vector<FreeParameter>& params, const Evaluator& evaluate,
                                   const FitOptions& options, std::vector<std::string>& notes)
{
    std::vector<StartResult> results;
    struct Child {
        pid_t pid;
        int fd;
        int start;
        std::string text;
    };
    std::vector<Child> running;
    size_t next = 0;
    auto launch = [&](int k) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            ::close(fds[0]);
            std::string out;
            try {
                FitOptions o = options;
                o.seed = options.seed + uint64_t(k);
                const FitResult r = Minimise(params, starts[size_t(k)], evaluate, o);
                std::ostringstream s;
                s << Text(r.cost) << ' ' << r.evals << ' ' << r.failedEvals;
                for (double v : r.estimates) s << ' ' << Text(v);
                s << '\n' << r.stopReason << '\n' << r.firstFailure << '\n';
                out = s.str();
            } catch (const std::exception& e) {
                out = std::string("error\n") + e.what() + "\n";
            }
            size_t done = 0;
            while (done < out.size()) {
                const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        running.push_back({pid, fds[0], k, {}});
    };
    while (next < starts.size() || !running.empty()) {
        while (next < starts.size() && int(running.size()) < jobs) launch(int(next++));
        Child c = running.front();
        running.erase(running.begin());
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.text.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(c.fd);
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {}
        std::istringstream in(c.text);
        std::string first;
        std::getline(in, first);
        if (first.empty() || first == "error") {
            std::string why;
            std::getline(in, why);
            notes.push_back("start " + std::to_string(c.start + 1) + " gave no result" +
                            (why.empty() ? std::string() : ": " + why));
            continue;
        }
        StartResult r;
        r.start = c.start;
        std::istringstream line(first);
        std::string cost;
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
        results.push_back(r);
        std::printf("start %d of %zu: cost %s after %d evaluations\n", c.start + 1, starts.size(),
                    numforms::General(r.fit.cost, 8).c_str(), r.fit.evals);
        std::fflush(stdout);
    }
    return results;
}

// The fit chart comes from dezaplot, which has the output window's chart
// class; a Qt-free installation (a cluster node) has none, and the fit says
// how to draw the chart elsewhere. Returns the note to print.
std::string DrawFitChart(const char* argv0, const std::string& dir, const std::string& picture)
{
    const std::filesystem::path self(ensemble::SelfProgram(argv0));
    const std::string plot = (self.parent_path() / "dezaplot").string();
    const std::string command = "dezaplot --fit " + dir + " --out " + picture;
    if (::access(plot.c_str(), X_OK) != 0) return "no dezaplot beside dezarun: draw the chart with " + command;
    std::vector<std::string> args = {plot, "--fit", dir, "--out", picture};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    if (::posix_spawn(&pid, plot.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return "dezaplot could not be started: draw the chart with " + command;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "dezaplot could not draw " + picture;
    return "chart: " + picture;
}

}  // namespace

int FitCommand(int argc, char** argv)
{
    CLI::App app{"Estimates parameters from observations", "dezarun fit"};
    std::string params, drivers, obsPath, out, method = "bobyqa", relTol;
    RunOptionTexts runTexts;
    std::vector<std::string> free;
    int multistart = 0, jobs = 0, maxEvals = 2000;
    uint64_t seed = 1;
    bool logParams = false, help = false, pdf = false, force = false;
    app.add_option("--params", params)->required()->check(NonEmptyPath);
    app.add_option("--drivers", drivers)->required()->check(NonEmptyPath);
    app.add_option("--obs", obsPath)->required()->check(NonEmptyPath);
    app.add_option("--free", free)->delimiter(',')->required();
    app.add_option("--out", out)->required()->check(NonEmptyPath);
    AddRunOptions(app, runTexts);
    app.add_option("--method", method);
    app.add_option("--multistart", multistart)->check(WholeIn(1, 100000));
    app.add_option("--seed", seed);
    app.add_option("--jobs", jobs)->check(WholeIn(1, 4096));
    app.add_option("--max-evals", maxEvals)->check(WholeIn(1, 100000000));
    app.add_option("--rel-tol", relTol);
    app.add_flag("--log-params", logParams);
    app.add_flag("--pdf", pdf);
    app.add_flag("--force", force);
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    if (help || AsksForHelp(argc, argv)) {
        std::fputs(kFitUsage, stdout);
        return 0;
    }
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dezarun fit: %s\n\n%s", e.what(), kFitUsage);
        return 2;
    }

    StartUp(1.0, 2.0, 1.0);
    TRunSetup base;
    FitOptions options;
    std::vector<FreeParameter> freeParams;
    Observations obs;
    try {
        base.params = params;
        base.drivers = drivers;
        ParseRunOptions(runTexts).ApplyTo(base);
        if (!relTol.empty()) options.relTol = Number("--rel-tol", relTol);
        if (!(options.relTol > 0)) throw UsageError("--rel-tol must be greater than zero");
        try {
            options.method = ParseMethod(method);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("--method: ") + e.what());
        }
        options.maxEvals = maxEvals;
        options.seed = seed;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun fit: %s\n\n%s", e.what(), kFitUsage);
        return 2;
    }

    if (const int refused = RefusedSetup(base, "fit", kFitUsage)) return refused;
    try {
        // The base tables, for the free parameters' starting values.
        PrepareRun(base);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    try {
        for (const std::string& f : free) freeParams.push_back(ParseFree(f, logParams));
        for (size_t a = 0; a < freeParams.size(); ++a)
            for (size_t b = a + 1; b < freeParams.size(); ++b)
                if (freeParams[a].symbol == freeParams[b].symbol)
                    throw UsageError("--free: " + freeParams[a].symbol + " named twice");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun fit: %s\n\n%s", e.what(), kFitUsage);
        return 2;
    }

    // The observations, checked against the output times of a base run
    // before any fitting: the times do not depend on the parameters.
    std::vector<double> initial;
    for (const FreeParameter& p : freeParams) initial.push_back(p.initial);
    Trajectory baseRun;
    int interpolated = 0;
    try {
        obs = ReadObservations(obsPath);
        try {
            baseRun = RunModel(base, freeParams, initial, obs.series);
        } catch (const std::exception& e) {
            // The base values may not run; the times come from the settings alone.
            std::fprintf(stderr, "note: the run from the base values failed (%s)\n", e.what());
        }
        if (!baseRun.times.empty()) {
            for (const Observation& o : obs.items) ModelAt(baseRun, o, obsPath);
            interpolated = InterpolatedCount(baseRun, obs);
        }
        CheckWeightedResiduals(obs, baseRun, obsPath);
    } catch (const ObservationError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%zu observations of %zu variables", obs.items.size(), obs.series.size());
    if (obs.missing) std::printf(", %d missing values skipped", obs.missing);
    std::printf("\n");
    if (interpolated)
        std::printf("%d observation times fall between output times: the model is interpolated linearly there\n",
                    interpolated);

    // The folder is checked, and its place found writable, before the fit.
    std::optional<resultfolder::ResultFolder> folder;
    try {
        folder.emplace(out, std::vector<std::string>{params, drivers, obsPath},
                       std::vector<std::string>{"fitted.par", "fit.csv", "fit.json", "residuals.csv", "fitted.csv",
                                                "fit.png", "fit.pdf"},
                       force);
    } catch (const resultfolder::Refused& e) {
        std::fprintf(stderr, "dezarun fit: --out: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun fit: --out: %s\n", e.what());
        return 1;
    }

    const Evaluator evaluate = ModelEvaluator(base, freeParams, obs, obsPath);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> notes;
    FitResult best;
    int totalEvals = 0, totalFailed = 0, starts = 1;
    try {
        if (multistart > 0) {
            starts = multistart;
            const auto points = LatinHypercubeStarts(freeParams, multistart, seed);
            const int n = jobs > 0 ? jobs : int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
            const auto results = RunStarts(points, n, freeParams, evaluate, options, notes);
            if (results.empty()) throw std::runtime_error("no start gave a result");
            best = results.front().fit;
            for (const StartResult& r : results) {
                totalEvals += r.fit.evals;
                totalFailed += r.fit.failedEvals;
                if (best.firstFailure.empty()) best.firstFailure = r.fit.firstFailure;
                if (r.fit.cost < best.cost) best = r.fit;
            }
        } else {
            double lastShown = std::numeric_limits<double>::infinity();
            best = Minimise(freeParams, initial, evaluate, options, [&](int evals, double, double bestCost) {
                if (bestCost < lastShown) {
                    lastShown = bestCost;
                    std::printf("evaluation %d: cost %s\n", evals, numforms::General(bestCost, 8).c_str());
                    std::fflush(stdout);
                }
            });
            totalEvals = best.evals;
            totalFailed = best.failedEvals;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The fit failed: %s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!(best.cost < FailedCost)) {
        // Every evaluation failed or was capped: the start values are no estimate.
        std::fprintf(stderr, "The fit failed: no evaluation gave a usable cost (%d evaluations%s%s); nothing written\n",
                     totalEvals, best.firstFailure.empty() ? "" : ", first failure: ", best.firstFailure.c_str());
        return 1;
    }
    if (totalFailed)
        notes.push_back(std::to_string(totalFailed) +
                        " model runs failed and counted as a very large cost (first: " + best.firstFailure + ")");

    const Uncertainty u = EstimateUncertainty(freeParams, best.estimates, evaluate, !obs.anySd);
    if (!u.ok) notes.push_back("no uncertainty: " + u.failure);

    // The result folder.
    try {
        // fitted.par: the base file's tables with the estimates.
        TRunSetup fitted = base;
        for (size_t i = 0; i < freeParams.size(); ++i)
            fitted.sets.emplace_back(freeParams[i].symbol, best.estimates[i]);
        PrepareRun(fitted);
        WriteParamFile(folder->Stage("fitted.par"), ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);

        std::ostringstream csv;
        csv << "# dezarun fit: method " << MethodName(options.method) << ", " << starts << " start(s), seed " << seed
            << "\n# cost," << Text(best.cost) << "\n# observations," << obs.items.size() << "\n# missing_skipped,"
            << obs.missing << "\n# evaluations," << totalEvals << "\n# failed_evaluations," << totalFailed
            << "\n# residual_variance," << (u.ok ? Text(u.residualVariance) : "NA")
            << "\n# covariance_scaled_by_residual_variance," << (obs.anySd ? "no" : "yes")
            << "\n# interpolated_observations," << interpolated << "\n";
        for (const std::string& w : u.warnings) csv << "# warning: " << w << "\n";
        for (const std::string& n : notes) csv << "# note: " << n << "\n";
        csv << "parameter,initial,estimate,low,high,log,std_error,ci95_low,ci95_high,on_bound";
        for (const FreeParameter& p : freeParams) csv << ",corr_" << p.symbol;
        csv << "\n";
        auto num = [](double v) { return std::isnan(v) ? std::string("NA") : Text(v); };
        for (size_t j = 0; j < freeParams.size(); ++j) {
            const FreeParameter& p = freeParams[j];
            csv << p.symbol << ',' << Text(p.initial) << ',' << Text(best.estimates[j]) << ',' << num(p.low) << ','
                << num(p.high) << ',' << (p.log ? "yes" : "no");
            if (u.ok) {
                csv << ',' << num(u.standardErrors[j]) << ',' << num(u.lower[j]) << ',' << num(u.upper[j]) << ','
                    << (u.onBound[j] ? "yes" : "no");
                for (size_t k = 0; k < freeParams.size(); ++k) csv << ',' << num(u.correlation[j][k]);
            } else {
                csv << ",NA,NA,NA,NA";
                for (size_t k = 0; k < freeParams.size(); ++k) csv << ",NA";
            }
            csv << "\n";
        }
        WriteText(folder->Stage("fit.csv"), csv.str());

        nlohmann::json j;
        j["method"] = MethodName(options.method);
        j["starts"] = starts;
        j["seed"] = seed;
        j["cost"] = best.cost;
        j["observations"] = obs.items.size();
        j["missing_skipped"] = obs.missing;
        j["evaluations"] = totalEvals;
        j["failed_evaluations"] = totalFailed;
        j["stop_reason"] = best.stopReason;
        j["seconds"] = seconds;
        j["warnings"] = u.warnings;
        j["notes"] = notes;
        j["base_params"] = params;
        j["drivers"] = drivers;
        j["observations_file"] = obsPath;
        for (size_t k = 0; k < freeParams.size(); ++k) {
            nlohmann::json p;
            p["symbol"] = freeParams[k].symbol;
            p["initial"] = freeParams[k].initial;
            p["estimate"] = best.estimates[k];
            if (u.ok && !std::isnan(u.standardErrors[k])) {
                p["std_error"] = u.standardErrors[k];
                p["ci95"] = {u.lower[k], u.upper[k]};
            }
            j["parameters"].push_back(p);
        }
        WriteText(folder->Stage("fit.json"), j.dump(2) + "\n");

        // Residuals and the fitted model at every output time.
        const Trajectory t = RunModel(base, freeParams, best.estimates, obs.series);
        std::ostringstream res;
        res << "time,variable,observed,modelled,weighted_residual\n";
        for (const Observation& o : obs.items) {
            const double m = ModelAt(t, o, obsPath);
            res << Text(o.time) << ',' << obs.series[size_t(o.series)].symbol << ',' << Text(o.value) << ',' << Text(m)
                << ',' << Text((m - o.value) / o.sd) << "\n";
        }
        WriteText(folder->Stage("residuals.csv"), res.str());
        std::ostringstream traj;
        traj << "time,variable,value\n";
        for (size_t s = 0; s < obs.series.size(); ++s)
            for (size_t i = 0; i < t.times.size(); ++i)
                traj << Text(t.times[i]) << ',' << obs.series[s].symbol << ',' << Text(t.values[s][i]) << "\n";
        WriteText(folder->Stage("fitted.csv"), traj.str());
        folder->Commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot write the results in \"%s\": %s\n", out.c_str(), e.what());
        return 1;
    }

    // The readable summary.
    std::printf("\nfit: %s, %d evaluations in %.1f s, cost %s (%s)\n", MethodName(options.method), totalEvals, seconds,
                numforms::General(best.cost, 8).c_str(), best.stopReason.c_str());
    std::printf("%-10s %14s %14s %14s %29s\n", "parameter", "initial", "estimate", "std error", "95 % interval");
    for (size_t k = 0; k < freeParams.size(); ++k) {
        std::printf("%-10s %14s %14s", freeParams[k].symbol.c_str(),
                    numforms::General(freeParams[k].initial, 6).c_str(),
                    numforms::General(best.estimates[k], 6).c_str());
        if (u.ok && !std::isnan(u.standardErrors[k]))
            std::printf(" %14s %14s %14s", numforms::General(u.standardErrors[k], 3).c_str(),
                        numforms::General(u.lower[k], 6).c_str(), numforms::General(u.upper[k], 6).c_str());
        std::printf("\n");
    }
    for (const std::string& w : u.warnings) std::printf("warning: %s\n", w.c_str());
    for (const std::string& n : notes) std::printf("note: %s\n", n.c_str());
    std::printf("%s\n", DrawFitChart(argv[0], out, out + "/fit.png").c_str());
    if (pdf) std::printf("%s\n", DrawFitChart(argv[0], out, out + "/fit.pdf").c_str());
    std::printf("results in %s\n", out.c_str());
    return 0;
}

}  // namespace commands
