#include "commands/command.h"
#include "commands/commands.h"

#include <sys/wait.h>
#include <unistd.h>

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

#include "analysis/sampling.h"
#include "calibration/diagnostics.h"
#include "calibration/mcmc.h"
#include "calibration/observations.h"
#include "calibration/priors.h"
#include "ensemble/merge.h"
#include "ensemble/settings.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"

namespace commands {

using namespace calibration;
namespace fs = std::filesystem;

namespace {

const char* const kMcmcUsage =
    "usage: dezarun mcmc --params BASE.par --drivers D.drr --obs OBS.csv --priors SPACE.csv --out DIR\n"
    "                [--start T] [--stop T] [--step DT] [--output-step DT]\n"
    "                [--hold SYM[,SYM...]] [--reset SYM[,SYM...]] [--reset-every N]\n"
    "                [--repeat-drivers N] [--set SYM=VALUE]...\n"
    "                [--sampler dezs|dreamzs|am] [--populations P] [--iterations N] [--burn-in N]\n"
    "                [--thin K] [--seed S] [--jobs J] [--extend N] [--force]\n"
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
    "holds other files. --predict and --sd-free are not yet available.\n"
    "Exit status: 0 converged (R-hat below 1.01 and ESS above 400 for every\n"
    "parameter), 3 sampled and written but not converged (extend the run),\n"
    "1 run or file error, 2 usage error or refused input.\n";

std::string Text(double v) { return ensemble::ShortestText(v); }

std::string CheckpointDir(const std::string& out) { return out + "/checkpoints"; }
std::string RecordPath(const std::string& out) { return CheckpointDir(out) + "/run.json"; }
std::string CheckpointPath(const std::string& out, int population)
{
    return CheckpointDir(out) + "/population-" + std::to_string(population + 1) + ".json";
}

// Our own files (checkpoints, the run record): regular files only, bounded.
std::string ReadOwnFile(const std::string& path)
{
    std::error_code ec;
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
    return fs::exists(fs::symlink_status(path, ec));
}

// True when `path` is `dir` or lies anywhere below it (spellings and links
// resolved as far as they exist).
bool InsideFolder(const std::string& path, const std::string& dir)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    const fs::path d = fs::weakly_canonical(fs::absolute(dir), ec);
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
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        names.push_back(it->path().string());
        if (it.depth() >= 1) it.disable_recursion_pending();
    }
    return names;
}

// The settings a continued run must share with the one it continues.
nlohmann::json Identity(const TRunSetup& base, const RunOptionValues& values,
                        const std::vector<std::pair<std::string, std::string>>& inputs)
{
    nlohmann::json j;
    for (const auto& [key, path] : inputs) j["sha256_" + key] = ensemble::FileSha256(path);
    j["start"] = base.start;
    j["stop"] = base.stop;
    j["step"] = base.step;
    j["output_step"] = base.outputStep ? nlohmann::json(*base.outputStep) : nlohmann::json(nullptr);
    j["hold"] = values.hold;
    j["reset"] = values.reset;
    j["reset_every"] = values.resetEvery ? nlohmann::json(*values.resetEvery) : nlohmann::json(nullptr);
    j["repeat_drivers"] = values.repeatDrivers ? nlohmann::json(*values.repeatDrivers) : nlohmann::json(nullptr);
    nlohmann::json sets = nlohmann::json::array();
    for (const auto& [sym, v] : values.sets) sets.push_back({sym, Text(v)});
    j["sets"] = sets;
    return j;
}

struct Plan {
    McmcOptions options;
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
    struct Child {
        pid_t pid;
        int population;
    };
    std::vector<Child> running;
    int next = 0;
    const int total = plan.options.populations;
    auto launch = [&](int population) {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            int status = 0;
            try {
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
                    Advance(state, logPost, std::min<uint64_t>(10, plan.iterations - state.iteration));
                    const auto now = std::chrono::steady_clock::now();
                    if (state.iteration == plan.iterations || now - saved > std::chrono::seconds(2)) {
                        WriteText(path, SavePopulation(state));
                        saved = now;
                    }
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "dezarun mcmc: %s\n", e.what());
                status = 1;
            }
            std::fflush(stderr);
            ::_exit(status);
        }
        running.push_back({pid, population});
    };
    while (next < total || !running.empty()) {
        while (next < total && int(running.size()) < jobs) launch(next++);
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {}
        if (pid < 0) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        const auto it = std::find_if(running.begin(), running.end(), [&](const Child& c) { return c.pid == pid; });
        if (it == running.end()) continue;
        const int population = it->population;
        running.erase(it);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            std::printf("population %d of %d: %llu iterations\n", population + 1, total,
                        static_cast<unsigned long long>(plan.iterations));
            std::fflush(stdout);
        } else {
            failures.push_back("population " + std::to_string(population + 1) +
                               (WIFSIGNALED(status) ? " was killed by signal " + std::to_string(WTERMSIG(status))
                                                    : std::string(" failed")));
        }
    }
    return failures;
}

int Usage(const std::string& message)
{
    std::fprintf(stderr, "dezarun mcmc: %s\n\n%s", message.c_str(), kMcmcUsage);
    return 2;
}

int Refused(const std::string& message)
{
    std::fprintf(stderr, "dezarun mcmc: %s\n", message.c_str());
    return 2;
}

}  // namespace

int McmcCommand(int argc, char** argv)
{
    CLI::App app{"Samples the posterior of parameters given observations", "dezarun mcmc"};
    std::string params, drivers, obsPath, priorsPath, out, samplerName = "dezs";
    RunOptionTexts runTexts;
    int populations = 3, jobs = 1, thin = 1, predict = 0;
    uint64_t iterations = 2000, burnIn = 0, seed = 1, extend = 0;
    bool sdFree = false, force = false, help = false;
    app.add_option("--params", params)->required()->check(NonEmptyPath);
    app.add_option("--drivers", drivers)->required()->check(NonEmptyPath);
    app.add_option("--obs", obsPath)->required()->check(NonEmptyPath);
    app.add_option("--priors", priorsPath)->required()->check(NonEmptyPath);
    app.add_option("--out", out)->required()->check(NonEmptyPath);
    AddRunOptions(app, runTexts);
    CLI::Option* samplerOpt = app.add_option("--sampler", samplerName);
    CLI::Option* populationsOpt = app.add_option("--populations", populations)->check(WholeIn(3, 1000));
    CLI::Option* iterationsOpt = app.add_option("--iterations", iterations)->check(WholeIn(1, 100000000));
    CLI::Option* burnInOpt = app.add_option("--burn-in", burnIn)->check(WholeIn(0, 100000000));
    CLI::Option* thinOpt = app.add_option("--thin", thin)->check(WholeIn(1, 1000000));
    CLI::Option* seedOpt = app.add_option("--seed", seed);
    app.add_option("--jobs", jobs)->check(WholeIn(1, 4096));
    CLI::Option* extendOpt = app.add_option("--extend", extend)->check(WholeIn(0, 100000000));
    CLI::Option* predictOpt = app.add_option("--predict", predict);
    app.add_flag("--sd-free", sdFree);
    app.add_flag("--force", force);
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    if (AsksForHelp(argc, argv)) {
        std::fputs(kMcmcUsage, stdout);
        return 0;
    }
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        return Usage(e.what());
    }
    if (predictOpt->count()) return Usage("--predict is not yet available");
    if (sdFree) return Usage("--sd-free is not yet available");
    const bool extending = extendOpt->count() > 0;
    if (extending && force) return Usage("--extend continues the run in DIR; --force would start it again: give one");

    Plan plan;
    StartUp(1.0, 2.0, 1.0);
    TRunSetup base;
    RunOptionValues runValues;
    try {
        runValues = ParseRunOptions(runTexts);
        base.params = params;
        base.drivers = drivers;
        runValues.ApplyTo(base);
        try {
            plan.options.sampler = ParseSampler(samplerName);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("--sampler: ") + e.what());
        }
        if (!burnInOpt->count()) burnIn = iterations / 2;
        if (burnIn >= iterations)
            throw UsageError("--burn-in must be below --iterations (" + std::to_string(iterations) + ")");
        if (iterations / uint64_t(thin) == burnIn / uint64_t(thin))
            throw UsageError("no draw would be kept after the burn-in: lower --thin or --burn-in");
        plan.options.populations = populations;
        plan.options.chains = 3;
        plan.options.seed = seed;
        plan.options.thin = thin;
        plan.options.adaptation = burnIn;
        plan.iterations = iterations;
        plan.burnIn = burnIn;
    } catch (const UsageError& e) {
        return Usage(e.what());
    }
    if (const int refused = RefusedSetup(base, "mcmc", kMcmcUsage)) return refused;

    // The priors: every factor a parameter or an initial state value.
    std::optional<Prior> prior;
    try {
        prior = Prior::FromSpaceFile(priorsPath);
    } catch (const std::exception& e) {
        return Refused(e.what());
    }
    const std::vector<std::string> names = prior->Names();
    const int dimension = static_cast<int>(names.size());
    if (dimension == 0) return Refused(priorsPath + ": no parameter to sample");
    for (const std::string& n : names)
        if (!FindStateSymbol(n) && !FindParamSymbol(n))
            return Refused(priorsPath + ": '" + n + "' is neither a parameter nor a state variable of the model");
    try {
        CheckOptions(plan.options, dimension);
    } catch (const std::invalid_argument& e) {
        return Usage(e.what());
    }

    // The result folder, before anything is read at length or written: it
    // may hold no input, under any name, and nothing but an earlier mcmc's
    // files unless --force.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"params", params}, {"drivers", drivers}, {"obs", obsPath}, {"priors", priorsPath}};
    {
        std::error_code ec;
        const auto st = fs::status(out, ec);
        if (fs::exists(st) && !fs::is_directory(st)) return Refused(out + " exists and is not a folder");
        const std::vector<std::string> entries = fs::exists(st) ? FolderEntries(out) : std::vector<std::string>{};
        for (const auto& [key, path] : inputs) {
            if (InsideFolder(path, out))
                return Refused("--" + key + " " + path + " lies in the result folder " + out +
                               "; choose another folder");
            for (const std::string& e : entries)
                if (textio::SameFile(e, path))
                    return Refused("the result folder holds --" + key + " " + path + " as " + e +
                                   "; choose another folder");
        }
        const bool made = Exists(RecordPath(out));
        if (extending) {
            if (!made) return Refused(out + " holds no mcmc run to extend");
        } else if (!entries.empty() && !force) {
            if (made)
                return Refused(out + " holds an mcmc run: add --extend N to continue it, or --force to start again");
            return Refused(out + " exists and is not empty; choose another folder (or --force)");
        }
    }

    // The base run: tables, observations and their times.
    Observations obs;
    std::vector<FreeParameter> freeParams;
    nlohmann::json identity;
    try {
        PrepareRun(base);
        for (const std::string& n : names) {
            FreeParameter p;
            p.symbol = n;
            if (const int i = FindStateSymbol(n))
                p.initial = StateVars[i].value;
            else
                p.initial = ParamVars[FindParamSymbol(n)].value;
            freeParams.push_back(p);
        }
        identity = Identity(base, runValues, inputs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    try {
        obs = ReadObservations(obsPath);
        std::vector<double> initial;
        for (const FreeParameter& p : freeParams) initial.push_back(p.initial);
        Trajectory baseRun;
        try {
            baseRun = RunModel(base, freeParams, initial, obs.series);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "note: the run from the base values failed (%s)\n", e.what());
        }
        if (!baseRun.times.empty())
            for (const Observation& o : obs.items) ModelAt(baseRun, o, obsPath);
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

    // The run record: a continued run takes its sampler settings from it and
    // must have the same inputs and run options.
    nlohmann::json record;
    if (extending) {
        try {
            record = nlohmann::json::parse(ReadOwnFile(RecordPath(out)));
            if (record.value("made_by", "") != "dezarun mcmc") throw std::runtime_error("not an mcmc run record");
            if (record.at("identity") != identity) {
                std::string what;
                for (auto it = identity.begin(); it != identity.end(); ++it)
                    if (!record["identity"].contains(it.key()) || record["identity"][it.key()] != it.value())
                        what += (what.empty() ? "" : ", ") + it.key();
                return Refused(out + " was sampled with other inputs or run options (" + what +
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
            if (record.at("parameters").get<std::vector<std::string>>() != names)
                return Refused(out + " was sampled for other parameters: --extend needs the same priors");
            const std::pair<const CLI::Option*, bool> clashes[] = {
                {samplerOpt, recorded.options.sampler != plan.options.sampler},
                {populationsOpt, recorded.options.populations != plan.options.populations},
                {seedOpt, recorded.options.seed != plan.options.seed},
                {thinOpt, recorded.options.thin != plan.options.thin},
                {burnInOpt, recorded.burnIn != plan.burnIn},
                {iterationsOpt, true}};
            for (const auto& [opt, differs] : clashes)
                if (opt->count() && differs)
                    return Usage(opt->get_name() + ": --extend continues the recorded run with its own settings");
            plan = recorded;
            plan.iterations += extend;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dezarun mcmc: %s: %s\n", RecordPath(out).c_str(), e.what());
            return 1;
        }
    }
    try {
        fs::create_directories(CheckpointDir(out));
        // Starting again (--force): nothing of the earlier run may pass for this one's.
        if (!extending && Exists(RecordPath(out))) {
            for (const char* name : {"chains.csv", "summary.csv", "mcmc.json", "posterior.par"})
                fs::remove(out + "/" + name);
            for (int p = 0;; ++p) {
                const std::string path = CheckpointPath(out, p);
                if (!Exists(path)) break;
                fs::remove(path);
            }
        }
        record["made_by"] = "dezarun mcmc";
        record["sampler"] = SamplerName(plan.options.sampler);
        record["populations"] = plan.options.populations;
        record["chains"] = plan.options.chains;
        record["seed"] = plan.options.seed;
        record["thin"] = plan.options.thin;
        record["burn_in"] = plan.burnIn;
        record["iterations"] = plan.iterations;
        record["parameters"] = names;
        record["identity"] = identity;
        WriteText(RecordPath(out), record.dump(2) + "\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun mcmc: cannot prepare %s: %s\n", out.c_str(), e.what());
        return 1;
    }

    // The likelihood: Gaussian on the weighted residuals (model - observed) /
    // sd, as the fit weights them; a run that fails throws, which the
    // sampler counts as a rejected proposal.
    const Evaluator evaluate = ModelEvaluator(base, freeParams, obs, obsPath);
    const LogDensity logLik = [&evaluate](const std::vector<double>& x) {
        const Evaluation e = evaluate(x);
        if (!e.ok) throw std::runtime_error(e.error);
        double sum = 0.0;
        for (double r : e.residuals) sum += r * r;
        return -0.5 * sum;
    };
    const LogDensity logPost = Posterior(*prior, logLik);

    const auto t0 = std::chrono::steady_clock::now();
    McmcRun run;
    try {
        const std::vector<std::string> failures =
            RunPopulations(plan, dimension, std::min(jobs, plan.options.populations), out, logPost, prior->Starts());
        if (!failures.empty()) {
            for (const std::string& f : failures) std::fprintf(stderr, "dezarun mcmc: %s\n", f.c_str());
            std::fprintf(stderr, "dezarun mcmc: the checkpoints in %s are kept: --extend 0 finishes the run\n",
                         CheckpointDir(out).c_str());
            return 1;
        }
        for (int p = 0; p < plan.options.populations; ++p) {
            run.populations.push_back(LoadPopulation(ReadOwnFile(CheckpointPath(out, p))));
            if (run.populations.back().iteration != plan.iterations)
                throw std::runtime_error(CheckpointPath(out, p) + " does not hold the whole run");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun mcmc: %s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const std::vector<ParameterSummary> summary = SummariseRun(run, names, plan.burnIn);
    const std::string verdict = Verdict(summary);
    const bool converged = Converged(summary);
    const RunCounts counts = CountRun(run);
    uint64_t evaluations = 0;
    for (const PopulationState& p : run.populations) evaluations += p.proposals + p.startDraws;
    std::vector<std::vector<ParameterSummary>> within;
    for (int p = 0; p < plan.options.populations; ++p) within.push_back(SummariseRun(run, names, plan.burnIn, p));

    try {
        // chains.csv: exactly the draws the summary uses.
        std::ostringstream chains;
        chains << "population,chain,iteration,logpost,loglik";
        for (const std::string& n : names) chains << ',' << n;
        chains << '\n';
        std::vector<double> x(static_cast<size_t>(dimension));
        for (const PopulationState& p : run.populations)
            for (size_t c = 0; c < p.draws.size(); ++c)
                for (size_t k = 0; k < p.kept.size(); ++k) {
                    if (p.kept[k] <= plan.burnIn) continue;
                    for (size_t i = 0; i < x.size(); ++i) x[i] = p.draws[c][k * x.size() + i];
                    const double lp = p.drawLogPost[c][k];
                    chains << p.population + 1 << ',' << c + 1 << ',' << p.kept[k] << ',' << Text(lp) << ','
                           << Text(lp - prior->LogDensity(x));
                    for (double v : x) chains << ',' << Text(v);
                    chains << '\n';
                }
        WriteText(out + "/chains.csv", chains.str());

        auto num = [](double v) { return std::isnan(v) ? std::string("NA") : Text(v); };
        std::ostringstream csv;
        csv << "# dezarun mcmc\n# sampler," << SamplerName(plan.options.sampler) << "\n# seed," << plan.options.seed
            << "\n# populations," << plan.options.populations << "\n# chains_per_population," << plan.options.chains
            << "\n# iterations," << plan.iterations << "\n# burn-in," << plan.burnIn << "\n# thin," << plan.options.thin
            << "\n# acceptance," << Text(counts.Acceptance()) << "\n# proposals," << counts.proposals
            << "\n# failed runs," << counts.failed << "\n# outside prior," << counts.outside << "\n# observations,"
            << obs.items.size() << "\n# sd_given," << (obs.anySd ? "yes" : "no (1)") << "\n# verdict," << verdict
            << "\n";
        if (!counts.firstFailure.empty()) csv << "# first failure," << counts.firstFailure << "\n";
        csv << "parameter,mean,sd,q2.5,q25,q50,q75,q97.5,rhat,ess_bulk,ess_tail,mcse_mean\n";
        for (const ParameterSummary& s : summary)
            csv << s.name << ',' << num(s.mean) << ',' << num(s.sd) << ',' << num(s.q025) << ',' << num(s.q25) << ','
                << num(s.q50) << ',' << num(s.q75) << ',' << num(s.q975) << ',' << num(s.rhat) << ',' << num(s.essBulk)
                << ',' << num(s.essTail) << ',' << num(s.mcseMean) << '\n';
        WriteText(out + "/summary.csv", csv.str());

        auto jnum = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
        nlohmann::json j;
        j["command"] = Joined(argc, argv);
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
        j["seconds"] = seconds;  // this invocation's sampling
        j["evaluations"] = evaluations;
        j["observations"] = obs.items.size();
        j["missing_skipped"] = obs.missing;
        j["likelihood"] = obs.anySd ? "gaussian, sd from the observations (1 where none is given)"
                                    : "gaussian, sd 1 (the observations give none)";
        j["converged"] = converged;
        j["verdict"] = verdict;
        for (const auto& [key, path] : inputs)
            j["inputs"][key] = {{"path", ensemble::AbsolutePath(path)}, {"sha256", identity["sha256_" + key]}};
        j["run_options"] = identity;
        for (size_t i = 0; i < summary.size(); ++i) {
            const ParameterSummary& s = summary[i];
            nlohmann::json p = {{"name", s.name},
                                {"prior", prior->Describe(i)},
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
            for (const auto& pop : within) w.push_back(jnum(pop[i].rhat));
            p["rhat_within_population"] = w;
            j["parameters"].push_back(p);
        }
        WriteText(out + "/mcmc.json", j.dump(2) + "\n");

        // posterior.par: the base file's tables with the posterior medians.
        TRunSetup median = base;
        for (const ParameterSummary& s : summary)
            if (std::isfinite(s.q50)) median.sets.emplace_back(s.name, s.q50);
        PrepareRun(median);
        WriteParamFile(out + "/posterior.par", ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars,
                       textio::Links::Replace);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot write the results in \"%s\": %s\n", out.c_str(), e.what());
        return 1;
    }

    std::printf(
        "\nmcmc: %s, %d populations of %d chains, %llu iterations (burn-in %llu, thin %d), %llu evaluations "
        "in %.1f s\n",
        SamplerName(plan.options.sampler), plan.options.populations, plan.options.chains,
        static_cast<unsigned long long>(plan.iterations), static_cast<unsigned long long>(plan.burnIn),
        plan.options.thin, static_cast<unsigned long long>(evaluations), seconds);
    std::printf("acceptance %.3f, %llu failed runs\n", counts.Acceptance(),
                static_cast<unsigned long long>(counts.failed));
    std::printf("%-10s %14s %14s %14s %14s %8s %8s\n", "parameter", "median", "sd", "q2.5", "q97.5", "rhat", "ess");
    for (const ParameterSummary& s : summary)
        std::printf("%-10s %14s %14s %14s %14s %8.4f %8.0f\n", s.name.c_str(), numforms::General(s.q50, 6).c_str(),
                    numforms::General(s.sd, 3).c_str(), numforms::General(s.q025, 6).c_str(),
                    numforms::General(s.q975, 6).c_str(), s.rhat, std::min(s.essBulk, s.essTail));
    std::printf("%s\nresults in %s\n", verdict.c_str(), out.c_str());
    return converged ? 0 : 3;
}

}  // namespace commands
