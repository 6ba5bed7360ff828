#include "ensemble/cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ensemble/engine.h"
#include "ensemble/merge.h"
#include "ensemble/netcdflib.h"
#include "ensemble/plan.h"
#include "ensemble/settings.h"
#include "ensemble/slurm.h"
#include "ensemble/worker.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runsetup.h"

namespace ensemble {

namespace {

const char* const kSweepUsage =
    "usage: dezarun sweep PLAN.csv --params BASE.par --drivers BASE.drr --out DIR\n"
    "               [--start T] [--stop T] [--step DT] [--output-step DT]\n"
    "               [--hold SYM[,SYM...]] [--reset SYM[,SYM...]] [--reset-every N]\n"
    "               [--repeat-drivers N] [--keep SYM[,SYM...]] [--full] [--jobs N]\n"
    "               [--resume] [--run-timeout S] [--progress | --no-progress]\n"
    "               [--engine local|slurm] [--chunk K] [--max-parallel M]\n"
    "               [--sbatch-arg ARG]... [--dry-run] [--no-wait]\n"
    "       dezarun sweep --collect DIR\n"
    "\n"
    "Runs every row of the plan (column `run`: the run id; other columns: state or\n"
    "parameter symbols, drivers, start, stop, step, output-step; an empty cell is\n"
    "the base value) as `dezarun --set SYM=VALUE ...` would, on N worker processes\n"
    "(default: the number of cores), and writes DIR/status.csv, DIR/results.csv and\n"
    "DIR/results.nc. --keep names the series kept (default: every state variable);\n"
    "--full also writes DIR/runs/RUN.out. --resume runs only the runs of DIR that\n"
    "have no result yet.\n"
    "--engine slurm runs the chunks of K runs (default: a few minutes of work, from\n"
    "a timed first run) as a Slurm job array written to DIR/slurm/job.sbatch, at\n"
    "most M tasks at a time, with each --sbatch-arg as an #SBATCH line; it waits\n"
    "for the array and merges. --dry-run writes and prints the script only;\n"
    "--no-wait submits and returns; --collect DIR waits for DIR's jobs and merges.\n"
    "Exit status: 0 every run ok, 1 a run failed, 2 usage error or refused plan.\n";

struct UsageError {
    std::string text;
};

void Ignore(const std::string&) {}

// A NetCDF file whose writing failed (a full disk) is left open inside the
// HDF5 library, which then crashes in its own exit handler; the temporary
// file is already removed, so the process ends without running them.
[[noreturn]] int ExitAfterFailedMerge()
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

double Number(const std::string& option, const std::string& text)
{
    try {
        return numforms::StrToFloat(text);
    } catch (const EConvertError& e) {
        throw UsageError{option + ": " + e.Message()};
    }
}

int Whole(const std::string& option, const std::string& text)
{
    try {
        return numforms::StrToInt(text);
    } catch (const EConvertError& e) {
        throw UsageError{option + ": " + e.Message()};
    }
}

std::string Joined(int argc, char** argv)
{
    std::string s;
    for (int i = 0; i < argc; ++i) {
        if (i) s.push_back(' ');
        std::string a = argv[i];
        if (i == 0) a = "dezarun";
        s += a;
    }
    return s;
}

// A folder that does not exist, is empty, or holds only what a sweep makes
// before its settings.json (a sweep killed in its first moments).
bool DirEmptyOrMissing(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return true;
    if (!fs::is_directory(dir, ec)) return false;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name == ".lock" || name == "plan.csv" || name.rfind(".plan.csv.tmp", 0) == 0 ||
            name.rfind(".settings.json.tmp", 0) == 0)
            continue;
        if ((name == "shards" || name == "runs") && fs::is_directory(e.path(), ec) && fs::is_empty(e.path(), ec))
            continue;
        return false;
    }
    return !ec;
}

// Merges DIR and says how the runs went; the sweep's exit status.
int MergeAndReport(const std::string& dir, const std::string& out, const std::string& command)
{
    MergeSummary summary;
    try {
        summary = Merge(dir, UtcNow() + ": " + command);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: cannot write the results in %s: %s\n", out.c_str(), e.what());
        return ExitAfterFailedMerge();
    }
    if (summary.Unsuccessful() > 0) {
        std::fprintf(stderr, "dezarun sweep: %zu of %zu runs failed (%zu failed, %zu timeout, %zu not run); see %s\n",
                     summary.Unsuccessful(), summary.runs, summary.failed, summary.timeout, summary.missing,
                     (out + "/status.csv").c_str());
        return 1;
    }
    std::printf("%zu runs ok: %s\n", summary.runs, out.c_str());
    return 0;
}

// Jobs of DIR that Slurm still runs: another sweep of DIR now would run
// their runs a second time. Empty when DIR has none (or none is known).
std::vector<std::string> StillRunning(const std::string& dir, const std::string& out)
{
    const std::vector<std::string> kept = KeptJobIds(dir);
    if (kept.empty()) return {};
    try {
        return ActiveJobs(kept);
    } catch (const Exception& e) {
        std::fprintf(stderr, "dezarun sweep: cannot ask Slurm whether the jobs of %s have ended (%s)\n", out.c_str(),
                     e.Message().c_str());
        return {};
    }
}

std::string JoinedIds(const std::vector<std::string>& ids)
{
    std::string s;
    for (const std::string& id : ids) s += (s.empty() ? "" : " ") + id;
    return s;
}

// dezarun sweep --collect DIR: waits for DIR's jobs, then merges.
int CollectMain(int argc, char** argv)
{
    CLI::App app{"Merges what a sweep's Slurm jobs produced", "dezarun sweep"};
    std::string out;
    bool progress = false, noProgress = false;
    app.add_option("--collect", out)->required();
    app.add_flag("--progress", progress);
    app.add_flag("--no-progress", noProgress);
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n\n%s", e.what(), kSweepUsage);
        return 2;
    }
    const std::string dir = AbsolutePath(out);
    if (!textio::FileExists(SettingsPath(dir))) {
        std::fprintf(stderr, "dezarun sweep: %s holds no sweep\n", out.c_str());
        return 2;
    }
    const int lockFd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "dezarun sweep: %s is in use by another sweep\n", out.c_str());
        return 2;
    }
    size_t planRuns = 0;
    try {
        StartUp(1.0, 2.0, 1.0);  // the model's symbols, for the plan's columns
        planRuns = LoadPlan(dir, LoadSettings(dir)).runs.size();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
        return 2;
    }
    const std::vector<std::string> jobs = KeptJobIds(dir);
    try {
        WaitForJobs(dir, jobs, planRuns, noProgress ? false : (progress || ::isatty(STDERR_FILENO)));
    } catch (const Exception& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.Message().c_str());
        return 1;
    }
    const int status = MergeAndReport(dir, out, Joined(argc, argv));
    if (status != 0)
        for (const std::string& f : TaskErrorFiles(dir, jobs, 3)) std::fprintf(stderr, "  task errors: %s\n", f.c_str());
    return status;
}

int SweepMain(int argc, char** argv)
{
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--collect") == 0 || std::strncmp(argv[i], "--collect=", 10) == 0)
            return CollectMain(argc, argv);

    CLI::App app{"Runs a plan of many runs", "dezarun sweep"};
    std::string planPath, params, drivers, out, start, stop, step, outputStep, resetEvery, repeatDrivers;
    std::vector<std::string> hold, reset, keep;
    bool full = false, resume = false, progress = false, noProgress = false;
    int jobs = 0;
    std::string runTimeout;
    app.add_option("plan", planPath, "plan file")->required();
    app.add_option("--params", params)->required();
    app.add_option("--drivers", drivers)->required();
    app.add_option("--out", out)->required();
    for (auto* o : {app.add_option("--start", start), app.add_option("--stop", stop), app.add_option("--step", step),
                    app.add_option("--output-step", outputStep), app.add_option("--reset-every", resetEvery),
                    app.add_option("--repeat-drivers", repeatDrivers), app.add_option("--run-timeout", runTimeout)})
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--hold", hold)->delimiter(',');
    app.add_option("--reset", reset)->delimiter(',');
    app.add_option("--keep", keep)->delimiter(',');
    app.add_flag("--full", full);
    app.add_flag("--resume", resume);
    app.add_option("--jobs", jobs)->check(CLI::Range(1, 4096));
    app.add_flag("--progress", progress);
    app.add_flag("--no-progress", noProgress);
    std::string engine = "local";
    size_t chunk = 0;
    int maxParallel = 0;
    std::vector<std::string> sbatchArgs;
    bool dryRun = false, noWait = false;
    app.add_option("--engine", engine)->check(CLI::IsMember({"local", "slurm"}));
    app.add_option("--chunk", chunk)->check(CLI::Range(size_t(1), size_t(1) << 40));
    app.add_option("--max-parallel", maxParallel)->check(CLI::Range(1, 1 << 30));
    app.add_option("--sbatch-arg", sbatchArgs)->allow_extra_args(false);
    app.add_flag("--dry-run", dryRun);
    app.add_flag("--no-wait", noWait);
    app.set_help_flag();
    bool help = false;
    app.add_flag("-h,--help", help);
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) help = true;
    if (help) {
        std::fputs(kSweepUsage, stdout);
        return 0;
    }

    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n\n%s", e.what(), kSweepUsage);
        return 2;
    }
    if (engine != "slurm" && (chunk || maxParallel || !sbatchArgs.empty() || dryRun || noWait)) {
        std::fprintf(stderr, "dezarun sweep: --chunk, --max-parallel, --sbatch-arg, --dry-run and --no-wait go with "
                             "--engine slurm\n\n%s", kSweepUsage);
        return 2;
    }
    if (engine == "slurm" && !runTimeout.empty()) {
        // The workers do not time their runs; the local engine does, and on a
        // cluster the task's own time limit is the site's (--time).
        std::fprintf(stderr, "dezarun sweep: --run-timeout is not for --engine slurm; limit a task's time with "
                             "--sbatch-arg --time=MINUTES\n");
        return 2;
    }
    for (const std::string& a : sbatchArgs)
        if (const std::string problem = SbatchArgProblem(a); !problem.empty()) {
            std::fprintf(stderr, "dezarun sweep: %s\n", problem.c_str());
            return 2;
        }

    StartUp(1.0, 2.0, 1.0);
    SweepSettings s;
    std::vector<KeptSeries> kept;
    Plan plan;
    std::string planText;
    double timeout = 0.0;
    try {
        if (!start.empty()) s.start = Number("--start", start);
        if (!stop.empty()) s.stop = Number("--stop", stop);
        if (!step.empty()) s.step = Number("--step", step);
        if (!outputStep.empty()) s.outputStep = Number("--output-step", outputStep);
        for (const std::string& sym : hold)
            if (!FindStateSymbol(sym)) throw UsageError{"--hold: unknown state variable '" + sym + "'"};
        for (const std::string& sym : reset)
            if (!FindStateSymbol(sym)) throw UsageError{"--reset: unknown state variable '" + sym + "'"};
        if (!resetEvery.empty()) s.resetEvery = Whole("--reset-every", resetEvery);
        if (!repeatDrivers.empty()) s.repeatDrivers = Whole("--repeat-drivers", repeatDrivers);
        if (!runTimeout.empty()) {
            timeout = Number("--run-timeout", runTimeout);
            if (!(timeout > 0)) throw UsageError{"--run-timeout must be greater than zero"};
        }
        try {
            kept = ResolveKeep(keep);
        } catch (const Exception& e) {
            throw UsageError{e.Message()};
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n\n%s", e.text.c_str(), kSweepUsage);
        return 2;
    }
    if (s.step && !(*s.step > 0.0)) {
        std::fprintf(stderr, "%s\n", msg::TimeStepNotPositive);
        return 2;
    }
    s.params = AbsolutePath(params);
    s.drivers = AbsolutePath(drivers);
    s.plan = AbsolutePath(planPath);
    s.planFolder = FolderOf(planPath);
    s.hold = hold;
    s.reset = reset;
    for (const KeptSeries& k : kept) s.keep.push_back(k.symbol);
    s.full = full;
    s.runTimeout = timeout;
    s.jobs = jobs > 0 ? jobs : int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    s.created = UtcNow();
    s.command = Joined(argc, argv);

    try {
        // The base files, as every run will read them.
        if (!textio::FileExists(s.drivers))
            throw PlanError("Cannot read driver file \"" + drivers + "\". File does not exist.");
        SetCoreMessageSink(&Ignore);
        TRunSetup base;
        base.params = s.params;
        try {
            PrepareRun(base);
        } catch (const Exception& e) {
            SetCoreMessageSink(nullptr);
            throw PlanError(e.Message());
        }
        SetCoreMessageSink(nullptr);
        s.paramsSha256 = FileSha256(s.params);
        s.driversSha256 = FileSha256(s.drivers);
        planText = ReadWholeFile(planPath, planPath);
        StartUp(1.0, 2.0, 1.0);
        plan = ParsePlan(planText, s.planFolder, planPath);
        s.planSha256 = FileSha256(planPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
        return 2;
    }

    // Output-step repairs: said once for each distinct one.
    {
        std::map<std::string, std::pair<size_t, std::string>> repairs;
        for (size_t r = 0; r < plan.runs.size(); ++r) {
            const TRunSetup setup = SetupFor(s, plan, r, "");
            const TOutputStepRepair repair = OutputStepFor(setup.start, setup.stop, setup.step, setup.outputStep);
            if (!repair.repaired) continue;
            const std::string key = repair.message + " (" + ShortestText(repair.step) + ")";
            auto& entry = repairs[key];
            if (entry.first++ == 0) entry.second = plan.runs[r].id;
        }
        for (const auto& [key, entry] : repairs) {
            const std::string message = key.substr(0, key.rfind(" ("));
            if (entry.first == plan.runs.size())
                std::fprintf(stderr, "%s\n", message.c_str());
            else if (entry.first == 1)
                std::fprintf(stderr, "%s (run %s)\n", message.c_str(), entry.second.c_str());
            else
                std::fprintf(stderr, "%s (run %s and %zu more)\n", message.c_str(), entry.second.c_str(),
                             entry.first - 1);
        }
    }

    // The result folder.
    const std::string dir = AbsolutePath(out);
    const bool existing = textio::FileExists(SettingsPath(dir));
    if (existing && !resume) {
        std::fprintf(stderr,
                     "dezarun sweep: %s holds a sweep already: add --resume to finish it, or choose another "
                     "folder\n",
                     out.c_str());
        return 2;
    }
    if (!existing && !DirEmptyOrMissing(dir)) {
        std::fprintf(stderr, "dezarun sweep: %s exists and is not empty; choose another folder\n", out.c_str());
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(ShardsDir(dir), ec);
    if (!ec && full) std::filesystem::create_directories(RunsDir(dir), ec);
    if (ec) {
        std::fprintf(stderr, "dezarun sweep: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    const int lockFd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "dezarun sweep: %s is in use by another sweep\n", out.c_str());
        return 2;
    }
    try {
        if (existing) {
            const SweepSettings old = LoadSettings(dir);
            const nlohmann::json a = old.Identity(), b = s.Identity();
            for (auto it = b.begin(); it != b.end(); ++it)
                if (!a.contains(it.key()) || a.at(it.key()) != it.value())
                    throw PlanError("--resume: " + out + " was made with other settings (" + it.key() +
                                    " differs: " + (a.contains(it.key()) ? a.at(it.key()).dump() : "none") +
                                    " there, " + it.value().dump() + " now)");
        } else {
            textio::WriteFileAtomically(PlanCopyPath(dir), [&](textio::TextWriter& w) { w.Write(planText); });
            // A sampling plan's design (PLAN.json beside PLAN.csv) goes with
            // the results, so that `dezarun analyze DIR` finds it.
            const std::filesystem::path sidecar = std::filesystem::path(planPath).replace_extension(".json");
            if (std::filesystem::is_regular_file(sidecar, ec)) {
                const std::string design = ReadWholeFile(sidecar.string(), sidecar.string());
                textio::WriteFileAtomically(dir + "/plan.json", [&](textio::TextWriter& w) { w.Write(design); });
            }
            textio::WriteFileAtomically(SettingsPath(dir),
                                        [&](textio::TextWriter& w) { w.Write(s.ToJson().dump(2) + "\n"); });
        }
    } catch (const PlanError& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: cannot write %s: %s\n", out.c_str(), e.what());
        return 1;
    }

    if (existing) {
        const std::vector<std::string> running = StillRunning(dir, out);
        if (!running.empty()) {
            std::fprintf(stderr,
                         "dezarun sweep: Slurm jobs of %s still run (%s): wait for them (dezarun sweep --collect %s) "
                         "or cancel them before --resume\n",
                         out.c_str(), JoinedIds(running).c_str(), out.c_str());
            return 2;
        }
    }

    // What is left to run.
    std::vector<size_t> todo;
    {
        const ShardIndex index = CollectShards(dir, plan.runs.size(), false);
        for (size_t r = 0; r < plan.runs.size(); ++r)
            if (index.runs[r].file < 0) todo.push_back(r);
    }
    if (resume && existing)
        std::fprintf(stderr, "dezarun sweep: %zu of %zu runs have results; running %zu\n",
                     plan.runs.size() - todo.size(), plan.runs.size(), todo.size());

    if (engine == "slurm") {
        SlurmOptions so;
        so.program = SelfProgram(argv[0]);
        so.dir = dir;
        so.chunkSize = chunk;
        so.maxParallel = maxParallel;
        so.sbatchArgs = sbatchArgs;
        so.dryRun = dryRun;
        so.noWait = noWait;
        so.progress = noProgress ? false : (progress || ::isatty(STDERR_FILENO));
        SlurmResult sr;
        try {
            sr = SubmitSweep(so, plan, todo);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
            return 1;
        }
        if (sr.timedRunSeconds >= 0)
            std::fprintf(stderr, "dezarun sweep: the first run took %s s here: %zu runs per chunk\n",
                         ShortestText(std::round(sr.timedRunSeconds * 1000) / 1000).c_str(), sr.chunkSize);
        if (dryRun) {
            std::fputs(sr.script.c_str(), stdout);
            std::fprintf(stderr, "dezarun sweep: %zu chunks of up to %zu runs; written to %s/slurm/job.sbatch, not "
                                 "submitted\n",
                         sr.chunks, sr.chunkSize, out.c_str());
            return 0;
        }
        if (!sr.jobIds.empty())
            std::fprintf(stderr, "dezarun sweep: submitted %zu chunks of up to %zu runs as job%s %s\n", sr.chunks,
                         sr.chunkSize, sr.jobIds.size() > 1 ? "s" : "", JoinedIds(sr.jobIds).c_str());
        if (noWait) {
            std::printf("%s\n", JoinedIds(sr.jobIds).c_str());
            std::fprintf(stderr, "dezarun sweep: when they have ended: dezarun sweep --collect %s\n", out.c_str());
            return 0;
        }
        try {
            WaitForJobs(dir, sr.jobIds, plan.runs.size(), so.progress);
        } catch (const Exception& e) {
            std::fprintf(stderr, "dezarun sweep: %s\n", e.Message().c_str());
            return 1;
        }
        const int status = MergeAndReport(dir, out, s.command);
        if (status != 0)
            for (const std::string& f : TaskErrorFiles(dir, sr.jobIds, 3))
                std::fprintf(stderr, "  task errors: %s\n", f.c_str());
        return status;
    }

    EngineOptions eo;
    eo.program = SelfProgram(argv[0]);
    eo.dir = dir;
    eo.jobs = s.jobs;
    eo.runTimeout = timeout;
    eo.progress = noProgress ? false : (progress || ::isatty(STDERR_FILENO));
    EngineResult er;
    {
        // The NetCDF library loads (some 30 ms) while the workers run, not
        // after them. The workers are started with fork and exec only, which
        // a load in another thread does not disturb.
        std::thread preload([] {
            try {
                Netcdf();
            } catch (const std::exception&) {
                // Said by the merge.
            }
        });
        try {
            er = RunLocal(eo, plan, todo);
        } catch (const std::exception& e) {
            preload.join();
            std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
            return 1;
        }
        preload.join();
    }
    if (!er.fatal.empty())
        std::fprintf(stderr, "dezarun sweep: %s; stopped (finish with --resume when the cause is fixed)\n",
                     er.fatal.c_str());

    const int status = MergeAndReport(dir, out, s.command);
    return status != 0 ? status : (er.fatal.empty() ? 0 : 1);
}

int WorkerMain(int argc, char** argv)
{
    CLI::App app{"Runs a chunk of a sweep's plan into a shard file", "dezarun sweep-worker"};
    ChunkRequest request;
    std::string runs;
    app.add_option("dir", request.dir, "result folder")->required();
    app.add_option("--runs", runs, "plan rows, 0-based: 3,5,7-12")->required();
    app.add_option("--shard", request.shard, "shard file to write (NAME.part)")->required();
    app.add_option("--report-fd", request.reportFd, "descriptor for progress lines");
    try {
        app.parse(argc - 1, argv + 1);
        request.runs = ParseRunList(runs);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "dezarun sweep-worker: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep-worker: --runs: %s\n", e.what());
        return 2;
    }
    return RunChunk(request);
}

int MergeMain(int argc, char** argv)
{
    CLI::App app{"Merges a sweep's shards into status.csv, results.csv and results.nc", "dezarun sweep-merge"};
    std::string dir;
    app.add_option("dir", dir, "result folder")->required();
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "dezarun sweep-merge: %s\n", e.what());
        return 2;
    }
    try {
        const MergeSummary summary = Merge(AbsolutePath(dir), UtcNow() + ": " + Joined(argc, argv));
        if (summary.Unsuccessful() > 0) {
            std::fprintf(stderr, "dezarun sweep-merge: %zu of %zu runs failed\n", summary.Unsuccessful(),
                         summary.runs);
            return 1;
        }
        return 0;
    } catch (const PlanError& e) {
        std::fprintf(stderr, "dezarun sweep-merge: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep-merge: %s\n", e.what());
        return ExitAfterFailedMerge();
    }
}

}  // namespace

bool IsEnsembleCommand(int argc, char** argv)
{
    if (argc < 2) return false;
    const std::string c = argv[1];
    return c == "sweep" || c == "sweep-worker" || c == "sweep-merge";
}

int Main(int argc, char** argv)
{
    const std::string c = argv[1];
    try {
        if (c == "sweep") return SweepMain(argc, argv);
        if (c == "sweep-worker") return WorkerMain(argc, argv);
        return MergeMain(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun %s: %s\n", c.c_str(), e.what());
        return 1;
    }
}

}  // namespace ensemble
