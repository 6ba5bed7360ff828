// What a fit or mcmc evaluation costs against the run it is made of, and
// whole `dezarun fit` and `dezarun mcmc` commands as evaluations per second
// of wall time at --jobs 1 and 2. The set-up is the twin experiment of
// docs/twin-experiment.md: the example from 0 to 60 000 s, step 60, output
// step 600, DOC1, BC1 and PC1 observed every 3000 s with 1.5 % noise. Run a
// Release build; read the medians (--benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibration/fit.h"
#include "calibration/mcmc.h"
#include "calibration/observations.h"
#include "calibration/priors.h"
#include "run/memoryrun.h"
#include "run/runsetup.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace calibration;

const std::string kParams = std::string(DEZA_EXAMPLES_DIR) + "/deza.par";
const std::string kDrivers = std::string(DEZA_EXAMPLES_DIR) + "/deza.drr";
const std::vector<std::string> kObserved = {"DOC1", "BC1", "PC1"};
const std::vector<std::string> kTimes = {"--start", "0", "--stop", "60000", "--step", "60", "--output-step", "600"};

TRunSetup TwinSetup()
{
    TRunSetup s;
    s.params = kParams;
    s.drivers = kDrivers;
    s.start = 0.0;
    s.stop = 60000.0;
    s.step = 60.0;
    s.outputStep = 600.0;
    return s;
}

// The twin's files, made once per process in a folder of its own: the
// observations from the example's own run (the truth) with seeded noise, the
// priors of the parameters the twin estimates.
struct Twin {
    std::string dir, obs, priors;

    Twin()
    {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/deza-bench-calib-" + std::to_string(::getpid());
        fs::create_directories(dir);
        obs = dir + "/obs.csv";
        priors = dir + "/prior.csv";

        TRunSetup truth = TwinSetup();
        TRunInputCache().Into(truth);
        const TRunResult r = RunInMemory(truth, kObserved);
        std::mt19937_64 noise(7);
        std::normal_distribution<double> gauss;
        std::ostringstream text;
        text.precision(17);
        text << "time,variable,value,sd\n";
        for (size_t s = 0; s < r.series.size(); ++s)
            for (size_t i = 0; i < r.times.size(); ++i)
                if (std::fmod(r.times[i], 3000.0) == 0.0) {
                    const double v = r.values[s][i], sd = 0.015 * std::fabs(v);
                    text << r.times[i] << ',' << r.series[s].symbol << ',' << v + sd * gauss(noise) << ',' << sd
                         << '\n';
                }
        std::ofstream(obs) << text.str();
        std::ofstream(priors) << "name,low,high,distribution\na,1e-5,1e-4,loguniform\n"
                                 "Cmax,1e-4,3e-3,loguniform\nq,5e-6,8e-5,loguniform\n";
    }
    ~Twin() { fs::remove_all(dir); }
};

const Twin& TheTwin()
{
    static const Twin twin;
    return twin;
}

// The free parameters at the fit's start (50 % off the truth).
std::vector<FreeParameter> FreeParams()
{
    std::vector<FreeParameter> p(3);
    p[0].symbol = "a";
    p[1].symbol = "Cmax";
    p[2].symbol = "q";
    for (FreeParameter& f : p) f.low = 0.0;
    return p;
}
const std::vector<double> kStart = {6e-5, 3e-4, 3e-5};

// One run of the twin set-up through the in-memory path, its files read
// once: what every evaluation below is made of.
void BM_TwinRun(benchmark::State& state)
{
    TheTwin();
    TRunSetup setup = TwinSetup();
    TRunInputCache().Into(setup);
    for (size_t i = 0; i < kStart.size(); ++i) setup.sets.emplace_back(FreeParams()[i].symbol, kStart[i]);
    for (auto _ : state) {
        TRunResult r = RunInMemory(setup, kObserved);
        benchmark::DoNotOptimize(r.values);
    }
}
BENCHMARK(BM_TwinRun)->Unit(benchmark::kMillisecond);

// One call of the fit's objective: the run and the weighted residuals.
void BM_FitEvaluation(benchmark::State& state)
{
    const Observations obs = ReadObservations(TheTwin().obs);
    const Evaluator evaluate = ModelEvaluator(TwinSetup(), FreeParams(), obs, TheTwin().obs);
    for (auto _ : state) {
        Evaluation e = evaluate(kStart);
        if (!e.ok) state.SkipWithError(e.error.c_str());
        benchmark::DoNotOptimize(e.residuals);
    }
}
BENCHMARK(BM_FitEvaluation)->Unit(benchmark::kMillisecond);

// One log-posterior of the sampler: the prior, the run and the Gaussian
// likelihood on the weighted residuals, as `dezarun mcmc` builds it.
void BM_McmcLogPosterior(benchmark::State& state)
{
    const Observations obs = ReadObservations(TheTwin().obs);
    const Evaluator evaluate = ModelEvaluator(TwinSetup(), FreeParams(), obs, TheTwin().obs);
    const Prior prior = Prior::FromSpaceFile(TheTwin().priors);
    const LogDensity logPost = Posterior(prior, [&evaluate](const std::vector<double>& x) {
        const Evaluation e = evaluate(x);
        if (!e.ok) throw std::runtime_error(e.error);
        double sum = 0.0;
        for (double r : e.residuals) sum += r * r;
        return -0.5 * sum;
    });
    for (auto _ : state) benchmark::DoNotOptimize(logPost(kStart));
}
BENCHMARK(BM_McmcLogPosterior)->Unit(benchmark::kMillisecond);

// A whole dezarun command (its output to /dev/null), timed on the wall.
// Returns its exit status.
int Dezarun(std::vector<std::string> args)
{
    args.insert(args.begin(), DEZARUN_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, DEZARUN_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A count in a command's JSON record (0 where it has none).
double RecordedCount(const std::string& json, const std::string& key)
{
    std::ifstream in(json);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string field = "\"" + key + "\": ";
    const size_t at = text.find(field);
    return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + field.size(), nullptr);
}

// Runs `args` (the twin's inputs and times added) every iteration; the
// counters are evaluations per second of the whole command's wall time, and
// the model runs among them (a proposal outside the prior needs none) per
// second of wall time and of its processes' CPU time.
void WholeCommand(benchmark::State& state, const std::vector<std::string>& args, const std::string& record,
                  std::initializer_list<int> ok)
{
    const Twin& twin = TheTwin();
    const std::string out = twin.dir + "/out";
    std::vector<std::string> full = args;
    for (const std::string& a : {std::string("--params"), kParams, std::string("--drivers"), kDrivers,
                                 std::string("--obs"), twin.obs, std::string("--out"), out, std::string("--force")})
        full.push_back(a);
    full.insert(full.end(), kTimes.begin(), kTimes.end());
    // The children's CPU time too: on a shared machine the wall time says
    // as much about the other work as about this.
    const auto childCpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_CHILDREN, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const double cpu0 = childCpu();
    double evaluations = 0.0, runs = 0.0;
    for (auto _ : state) {
        const int status = Dezarun(full);
        if (std::find(ok.begin(), ok.end(), status) == ok.end()) {
            state.SkipWithError(("dezarun exited with " + std::to_string(status)).c_str());
            break;
        }
        const double counted = RecordedCount(out + "/" + record, "evaluations");
        evaluations += counted;
        runs += counted - RecordedCount(out + "/" + record, "outside_prior");
    }
    state.counters["evals/s"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
    state.counters["runs/s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
    const double cpu = childCpu() - cpu0;
    state.counters["runs/cpu-s"] = cpu > 0 ? runs / cpu : 0.0;
}

// One local fit from the twin's start; a multistart of 4 on one and two
// processes.
void BM_FitCommand(benchmark::State& state)
{
    const int starts = int(state.range(0)), jobs = int(state.range(1));
    std::vector<std::string> args = {"fit",    "--free", "a,Cmax,q",          "--set",
                                     "a=6e-5", "--set",  "Cmax=3e-4",         "--set",
                                     "q=3e-5", "--jobs", std::to_string(jobs)};
    if (starts > 1) args.insert(args.end(), {"--multistart", std::to_string(starts)});
    WholeCommand(state, args, "fit.json", {0});
}
BENCHMARK(BM_FitCommand)
    ->ArgNames({"starts", "jobs"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({4, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A short sampling (4 populations, so that two processes share them
// evenly); exit 3 (not converged) is expected of so few iterations.
void BM_McmcCommand(benchmark::State& state)
{
    const int jobs = int(state.range(0));
    WholeCommand(state,
                 {"mcmc", "--priors", TheTwin().priors, "--iterations", "200", "--populations", "4", "--seed", "11",
                  "--jobs", std::to_string(jobs)},
                 "mcmc.json", {0, 3});
}
BENCHMARK(BM_McmcCommand)->ArgName("jobs")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
