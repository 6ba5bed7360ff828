/*
 * Runs a plan of many model runs into one result folder, or, with --collect, only waits for a
 * folder's Slurm jobs and merges what they produced. SweepCommand parses the options into a
 * SweepRequest and the SweepSettings and reads the base files, checking every plan row as its run
 * will be prepared. PrepareFolder then makes and locks the folder and writes the plan copy and
 * settings, or compares them under --resume; the shards show which runs have no result, and those
 * go to RunOnSlurm or RunHere, which merge through MergeAndReport when they wait for the runs. The
 * folder's .lock, held by flock until the process ends, keeps a second sweep out, and
 * settings.json marks a folder as holding a sweep. Helpers return -1 to go on and an exit status
 * otherwise: 0 when every run is ok, 1 when a run or file failed, 2 when refused.
 */
#include "commands/command.h"
#include "commands/commands.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <climits>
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

namespace commands {

using namespace ensemble;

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

// Passed to SetCoreMessageSink so the core's messages are dropped while the base files are
// prepared.
void Ignore(const std::string&) {}

// A folder that does not exist, is empty, or holds only what a sweep makes
// before its settings.json (a sweep killed in its first moments).
bool DirEmptyOrMissing(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return true;
    if (!fs::is_directory(dir, ec)) return false;
    // The lock, the plan copy and the temporaries of plan and settings are passed over; rfind(x,
    // 0) == 0 tests a name prefix. shards and runs are passed over only while they are empty, and
    // any other entry makes the folder not empty.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name == ".lock" || name == "plan.csv" || name.rfind(".plan.csv.tmp", 0) == 0 ||
            name.rfind(".settings.json.tmp", 0) == 0)
            continue;
        if ((name == "shards" || name == "runs") && fs::is_directory(e.path(), ec) && fs::is_empty(e.path(), ec))
            continue;
        return false;
    }
    // An iteration that ended on an error leaves ec set, and the folder is then not taken as
    // empty.
    return !ec;
}

// Merges DIR and says how the runs went; the sweep's exit status.
int MergeAndReport(const std::string& dir, const std::string& out, const std::string& command)
{
    MergeSummary summary;
    try {
        // The merge is labelled with the current time and the command line.
        summary = Merge(dir, UtcNow() + ": " + command);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: cannot write the results in %s: %s\n", out.c_str(), e.what());
        ExitAfterFailedMerge();
    }
    // Any unsuccessful run gives status 1, with the failed, timed-out and never-run counts and the
    // status file to look in.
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
    // Without kept job ids, Slurm is not asked at all.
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
    // The ids are separated by single spaces: {"12", "13"} gives "12 13".
    for (const std::string& id : ids) s += (s.empty() ? "" : " ") + id;
    return s;
}

// Takes DIR's lock, held while the process lives; an exit status when it
// cannot, -1 otherwise.
int LockFolder(const std::string& dir, const std::string& shown, int& fd)
{
    // O_NOFOLLOW makes the open fail on a .lock that is a symbolic link. O_CLOEXEC closes the
    // descriptor in any program the process execs, so exec'd workers do not inherit it.
    fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "dezarun sweep: cannot lock %s: %s\n", (shown + "/.lock").c_str(), std::strerror(errno));
        return 1;
    }
    // LOCK_NB fails at once rather than waiting when another process holds the lock: that gives
    // status 2 for a folder in use, while a lock file that cannot be opened gives 1. The
    // descriptor is never closed here, so the lock lasts as long as the process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "dezarun sweep: %s is in use by another sweep\n", shown.c_str());
        return 2;
    }
    // -1 means the folder is locked; callers stop on any status of 0 or more.
    return -1;
}

// dezarun sweep --collect DIR: waits for DIR's jobs, then merges.
int CollectMain(int argc, char** argv)
{
    CLI::App app{"Merges what a sweep's Slurm jobs produced", "dezarun sweep"};
    std::string out;
    bool progress = false, noProgress = false;
    app.add_option("--collect", out)->required()->check(NonEmptyPath);
    app.add_flag("--progress", progress);
    app.add_flag("--no-progress", noProgress);
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n\n%s", e.what(), kSweepUsage);
        return 2;
    }
    const std::string dir = AbsolutePath(out);
    // A folder is known as a sweep's by its settings file; without that file nothing is locked or
    // read.
    if (!textio::FileExists(SettingsPath(dir))) {
        std::fprintf(stderr, "dezarun sweep: %s holds no sweep\n", out.c_str());
        return 2;
    }
    int lockFd = -1;
    // The lock is taken before the settings and plan are read, so another sweep cannot take the
    // folder meanwhile.
    if (const int status = LockFolder(dir, out, lockFd); status >= 0) return status;
    size_t planRuns = 0;
    try {
        StartUp(1.0, 2.0, 1.0);  // the model's symbols, for the plan's columns
        const SweepSettings settings = LoadSettings(dir);
        // The recorded inputs are checked, and the folder's own plan copy is parsed for its number
        // of runs, which the wait needs. Any failure here is a refusal with status 2.
        CheckRecordedInputs(dir, settings);
        const std::string copy = PlanCopyPath(dir);
        planRuns = CheckPlan(ReadWholeFile(copy, copy), settings.planFolder, copy);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
        return 2;
    }
    const std::vector<std::string> jobs = KeptJobIds(dir);
    try {
        // --no-progress wins over --progress; with neither, progress shows only when stderr is a
        // terminal.
        WaitForJobs(dir, jobs, planRuns, noProgress ? false : (progress || ::isatty(STDERR_FILENO)));
    } catch (const Exception& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.Message().c_str());
        return 1;
    }
    const int status = MergeAndReport(dir, out, Joined(argc, argv));
    // When the merge reports a failure, the task error files of the jobs are listed after the
    // report.
    if (status != 0)
        for (const std::string& f : TaskErrorFiles(dir, jobs, 3))
            std::fprintf(stderr, "  task errors: %s\n", f.c_str());
    return status;
}

// What `dezarun sweep PLAN ...` was asked, checked before anything is made.
struct SweepRequest {
    std::string planPath, params, drivers, out;
    RunOptionTexts run;
    std::vector<std::string> keep, sbatchArgs;
    bool full = false, resume = false, progress = false, noProgress = false, dryRun = false, noWait = false;
    // A value of 0 means the option was not given. jobs then defaults to the core count, and
    // maxParallel, like chunk, is checked to be at least 1 when given.
    int jobs = 0, maxParallel = 0;
    // runTimeout stays text until ParseSweep turns it into a number, so an empty string means no
    // limit was asked for.
    std::string runTimeout, engine = "local";
    size_t chunk = 0;

    // Applies the same progress rule as the --collect form.
    bool ShowProgress() const { return noProgress ? false : (progress || ::isatty(STDERR_FILENO)); }
};

bool HasControl(const std::string& text)
{
    // Bytes are read as unsigned, so UTF-8 bytes of 0x80 and above pass and only C0 controls and
    // DEL count.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The arguments into a request and the sweep's settings; an exit status
// when they are refused (or --help was asked), -1 otherwise.
int ParseSweep(int argc, char** argv, SweepRequest& q, SweepSettings& s, double& timeout)
{
    CLI::App app{"Runs a plan of many runs", "dezarun sweep"};
    app.add_option("plan", q.planPath, "plan file")->required()->check(NonEmptyPath);
    app.add_option("--params", q.params)->required()->check(NonEmptyPath);
    app.add_option("--drivers", q.drivers)->required()->check(NonEmptyPath);
    app.add_option("--out", q.out)->required()->check(NonEmptyPath);
    AddRunOptions(app, q.run, false);
    // With TakeLast, a --run-timeout given twice keeps the later value.
    app.add_option("--run-timeout", q.runTimeout)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--keep", q.keep)->delimiter(',');
    app.add_flag("--full", q.full);
    app.add_flag("--resume", q.resume);
    app.add_option("--jobs", q.jobs)->check(WholeIn(1, 4096));
    app.add_flag("--progress", q.progress);
    app.add_flag("--no-progress", q.noProgress);
    app.add_option("--engine", q.engine)->check(CLI::IsMember({"local", "slurm"}));
    app.add_option("--chunk", q.chunk)->check(WholeIn(1, 1LL << 40));
    app.add_option("--max-parallel", q.maxParallel)->check(WholeIn(1, 1LL << 30));
    // Each --sbatch-arg takes a single value; more #SBATCH lines need the option given again.
    app.add_option("--sbatch-arg", q.sbatchArgs)->allow_extra_args(false);
    app.add_flag("--dry-run", q.dryRun);
    app.add_flag("--no-wait", q.noWait);
    app.set_help_flag();
    bool help = false;
    app.add_flag("-h,--help", help);
    if (AsksForHelp(argc, argv)) {
        std::fputs(kSweepUsage, stdout);
        return 0;
    }
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n\n%s", e.what(), kSweepUsage);
        return 2;
    }
    // chunk and maxParallel must be at least 1 when given, so a nonzero value means the option was
    // used. Any Slurm-only option under the local engine is refused with status 2.
    if (q.engine != "slurm" && (q.chunk || q.maxParallel || !q.sbatchArgs.empty() || q.dryRun || q.noWait)) {
        std::fprintf(stderr,
                     "dezarun sweep: --chunk, --max-parallel, --sbatch-arg, --dry-run and --no-wait go with "
                     "--engine slurm\n\n%s",
                     kSweepUsage);
        return 2;
    }
    if (q.engine == "slurm" && !q.runTimeout.empty()) {
        // The workers do not time their runs; the local engine does, and on a
        // cluster the task's own time limit is the site's (--time).
        std::fprintf(stderr,
                     "dezarun sweep: --run-timeout is not for --engine slurm; limit a task's time with "
                     "--sbatch-arg --time=MINUTES\n");
        return 2;
    }
    // SbatchArgProblem vets each --sbatch-arg before the model is started, and the first problem
    // refuses the sweep.
    for (const std::string& a : q.sbatchArgs)
        if (const std::string problem = SbatchArgProblem(a); !problem.empty()) {
            std::fprintf(stderr, "dezarun sweep: %s\n", problem.c_str());
            return 2;
        }

    // The model's symbols are set up before the --keep names are resolved into series.
    StartUp(1.0, 2.0, 1.0);
    std::vector<KeptSeries> kept;
    try {
        // A job script names the folder on its own lines.
        if (q.engine == "slurm" && HasControl(AbsolutePath(q.out)))
            throw UsageError("--out: the result folder's name holds a line end or another control character");
        const RunOptionValues v = ParseRunOptions(q.run);
        s.start = v.start;
        s.stop = v.stop;
        s.step = v.step;
        s.outputStep = v.outputStep;
        s.resetEvery = v.resetEvery;
        s.repeatDrivers = v.repeatDrivers;
        s.hold = v.hold;
        s.reset = v.reset;
        if (!q.runTimeout.empty()) {
            timeout = Number("--run-timeout", q.runTimeout);
            if (!(timeout > 0)) throw UsageError("--run-timeout must be greater than zero");
        }
        try {
            // ResolveKeep's Exception becomes a UsageError, so an unknown --keep name prints the
            // usage and gives status 2, like the other option errors.
            kept = ResolveKeep(q.keep);
        } catch (const Exception& e) {
            throw UsageError(e.Message());
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n\n%s", e.what(), kSweepUsage);
        return 2;
    }
    // The files are recorded by absolute path, so the settings do not depend on the folder the
    // command was started in.
    s.params = AbsolutePath(q.params);
    s.drivers = AbsolutePath(q.drivers);
    s.plan = AbsolutePath(q.planPath);
    s.planFolder = FolderOf(q.planPath);
    for (const KeptSeries& k : kept) s.keep.push_back(k.symbol);
    s.full = q.full;
    s.runTimeout = timeout;
    // sysconf can return -1, which max lifts to 1. With 8 cores online, --jobs 50 is cut to 32,
    // and no --jobs gives 8.
    const int cores = int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    s.jobs = q.jobs > 0 ? q.jobs : cores;
    if (s.jobs > 4 * cores) {
        // More workers than that only share the cores and multiply memory.
        std::fprintf(stderr, "dezarun sweep: --jobs %d is more than 4 per core here; using %d\n", s.jobs, 4 * cores);
        s.jobs = 4 * cores;
    }
    s.created = UtcNow();
    s.command = Joined(argc, argv);
    // What the options fix for every run is refused as a single run's would
    // be; the times a plan may give row by row are checked with each row.
    if (s.step && !(*s.step > 0.0)) {
        std::fprintf(stderr, "%s\n", msg::TimeStepNotPositive);
        return 2;
    }
    // Only the options shared by every run go into this setup, so RefusedSetup judges what the
    // sweep fixes, not a row's values.
    TRunSetup base;
    base.hold = s.hold;
    base.reset = s.reset;
    base.resetEvery = s.resetEvery;
    base.repeatDrivers = s.repeatDrivers;
    if (const int refused = RefusedSetup(base, "sweep", kSweepUsage)) return refused;
    return -1;
}

// The base files and the plan, read and checked row by row as each run will
// be prepared; the repairs of the output step said once each.
// A sampling plan's design (PLAN.json beside PLAN.csv), read only when it
// belongs to this plan: a stale one would put other factors' names on the
// indices. Empty when there is none.
std::string ReadDesign(const std::string& planPath, const Plan& plan, const std::string& planSha256)
{
    std::error_code ec;
    // The design of PLAN.csv is PLAN.json in the same folder: "a/p.csv" gives "a/p.json".
    const std::filesystem::path sidecar = std::filesystem::path(planPath).replace_extension(".json");
    // No sidecar means no design, which is returned as an empty string; an error from exists
    // counts the same way.
    if (!std::filesystem::exists(sidecar, ec)) return "";
    const std::string name = sidecar.string();
    std::string text = ReadWholeFile(name, name);
    const auto mismatch = [&](const std::string& why) {
        return PlanError(name + " does not belong to " + planPath + " (" + why +
                         "): write the plan again with dezarun plan, or remove " + name);
    };
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        throw mismatch(std::string("not JSON: ") + e.what());
    }
    // plan_sha256 is compared only when present. runs must be present, must be an unsigned number,
    // and must equal the plan's row count.
    if (j.contains("plan_sha256") && j.at("plan_sha256") != planSha256) throw mismatch("its plan_sha256 differs");
    if (!j.contains("runs") || !j.at("runs").is_number_unsigned() || j.at("runs").get<size_t>() != plan.runs.size())
        throw mismatch("it describes another number of runs than the plan's " + std::to_string(plan.runs.size()));
    // Every factor listed in space must match the name of one of the plan's columns.
    if (j.contains("space") && j.at("space").is_array())
        for (const nlohmann::json& f : j.at("space")) {
            const std::string factor = f.value("name", "");
            bool found = false;
            for (const PlanColumn& c : plan.columns) found = found || c.name == factor;
            if (!found) throw mismatch("its factor '" + textio::ForMessage(factor) + "' is no column of the plan");
        }
    // The text is returned unparsed, so the copy written to the folder is the file as read, and
    // designSha256 is the digest of exactly that text.
    return text;
}

void ReadInputs(const SweepRequest& q, SweepSettings& s, Plan& plan, std::string& planText, std::string& design)
{
    // The driver file's existence is checked on its own, because the base setup prepared here
    // names only the parameter file.
    if (!textio::FileExists(s.drivers))
        throw PlanError("Cannot read driver file \"" + q.drivers + "\". File does not exist.");
    SetCoreMessageSink(&Ignore);
    TRunSetup base;
    base.params = s.params;
    try {
        // Preparing the base parameters reports their errors once, as a PlanError with status 2,
        // before any row is looked at.
        PrepareRun(base);
    } catch (const Exception& e) {
        SetCoreMessageSink(nullptr);
        throw PlanError(e.Message());
    }
    SetCoreMessageSink(nullptr);
    // The digests of both base files are recorded in the settings, alongside the plan's digest
    // below.
    s.paramsSha256 = FileSha256(s.params);
    s.driversSha256 = FileSha256(s.drivers);
    planText = ReadWholeFile(q.planPath, q.planPath);
    StartUp(1.0, 2.0, 1.0);
    plan = ParsePlan(planText, s.planFolder, q.planPath);
    s.planSha256 = Sha256Text(planText);
    s.rowInputs = RowInputs(plan);
    design = ReadDesign(q.planPath, plan, s.planSha256);
    if (!design.empty()) s.designSha256 = Sha256Text(design);

    std::map<std::string, std::pair<size_t, std::string>> repairs;
    for (size_t r = 0; r < plan.runs.size(); ++r) {
        // With --full a run id names the run's file, ID.out.part at first.
        constexpr size_t LongestFullId = NAME_MAX - 9;
        // ".out.part" is 9 characters, so where NAME_MAX is 255 a run id may have up to 246.
        // Longer ids are refused only with --full, which names files after them.
        if (s.full && plan.runs[r].id.size() > LongestFullId)
            throw PlanError(q.planPath + ": line " + std::to_string(plan.runs[r].line) + ": run id " +
                            textio::ForMessage(plan.runs[r].id, 40) + " is too long to name a file of --full (" +
                            std::to_string(LongestFullId) + " characters at most)");
        // Each row is set up and checked as its run will be. The first bad row ends the reading
        // and is named by its plan line and run id.
        const TRunSetup setup = SetupFor(s, plan, r, "");
        try {
            CheckRunSetup(setup);
        } catch (const Exception& e) {
            throw PlanError(q.planPath + ": line " + std::to_string(plan.runs[r].line) + ": run " +
                            textio::ForMessage(plan.runs[r].id) + ": " + e.Message());
        }
        const TOutputStepRepair repair = OutputStepFor(setup.start, setup.stop, setup.step, setup.outputStep);
        if (!repair.repaired) continue;
        // Repairs are grouped by message and repaired step. Each group counts its rows and
        // remembers the first row's run id, so each distinct repair is reported once.
        const std::string key = repair.message + " (" + ShortestText(repair.step) + ")";
        auto& entry = repairs[key];
        if (entry.first++ == 0) entry.second = plan.runs[r].id;
    }
    for (const auto& [key, entry] : repairs) {
        // The " (step)" part added to the key is cut off at its last " (" before printing. For a
        // repair in 3 of 10 runs whose first run is a, the line is "MESSAGE (run a and 2 more)";
        // for a repair in all 10 runs the message stands alone.
        const std::string message = key.substr(0, key.rfind(" ("));
        if (entry.first == plan.runs.size())
            std::fprintf(stderr, "%s\n", message.c_str());
        else if (entry.first == 1)
            std::fprintf(stderr, "%s (run %s)\n", message.c_str(), entry.second.c_str());
        else
            std::fprintf(stderr, "%s (run %s and %zu more)\n", message.c_str(), entry.second.c_str(), entry.first - 1);
    }
}

// Without sbatch nothing can be submitted: said before anything is made or
// written, not when the first array goes out. A dry run submits nothing.
bool SbatchMissing(const SweepRequest& q)
{
    // Only a Slurm sweep that will submit needs sbatch, so a local run or a dry run never looks
    // for it.
    if (q.engine != "slurm" || q.dryRun) return false;
    const std::string missing = SlurmToolMissing("sbatch");
    if (!missing.empty()) std::fprintf(stderr, "dezarun sweep: %s\n", missing.c_str());
    return !missing.empty();
}

// The result folder: made and locked, with the plan, its design and the
// settings written, or, with --resume, checked against what made it. An exit
// status when refused or failed, -1 otherwise; `lockFd` stays open for the
// sweep.
int PrepareFolder(const SweepRequest& q, const SweepSettings& s, const std::string& planText, const std::string& design,
                  const std::string& dir, bool existing, int& lockFd)
{
    if (!existing && q.resume) {
        // Starting afresh under --resume would hide a mistyped folder.
        std::fprintf(stderr, "dezarun sweep: --resume: %s holds no sweep to resume (no %s)\n", q.out.c_str(),
                     SettingsPath(dir).c_str());
        return 2;
    }
    if (existing && !q.resume) {
        std::fprintf(stderr,
                     "dezarun sweep: %s holds a sweep already: add --resume to finish it, or choose another "
                     "folder\n",
                     q.out.c_str());
        return 2;
    }
    // A new sweep goes only into a missing folder or into one that DirEmptyOrMissing accepts.
    if (!existing && !DirEmptyOrMissing(dir)) {
        std::fprintf(stderr, "dezarun sweep: %s exists and is not empty; choose another folder\n", q.out.c_str());
        return 2;
    }
    // For a new folder, sbatch is looked for before anything is made; for a resumed folder the
    // check comes further down.
    if (!existing && SbatchMissing(q)) return 1;
    std::error_code ec;
    // create_directories makes the folder itself along with shards, and runs under --full. This
    // has to come before the lock, which is a file inside the folder.
    std::filesystem::create_directories(ShardsDir(dir), ec);
    if (!ec && q.full) std::filesystem::create_directories(RunsDir(dir), ec);
    if (ec) {
        std::fprintf(stderr, "dezarun sweep: cannot make %s: %s\n", q.out.c_str(), ec.message().c_str());
        return 1;
    }
    if (const int status = LockFolder(dir, q.out, lockFd); status >= 0) return status;
    try {
        if (existing) {
            const SweepSettings old = LoadSettings(dir);
            // An edited settings.json is named as such before it is compared.
            CheckSettingsUnedited(dir, old);
            // Each key of the present settings' identity must be in the old identity with an equal
            // value; keys found only in the old one are not compared. The first difference is
            // named with both values.
            const nlohmann::json a = old.Identity(), b = s.Identity();
            for (auto it = b.begin(); it != b.end(); ++it)
                if (!a.contains(it.key()) || a.at(it.key()) != it.value())
                    throw PlanError("--resume: " + q.out + " was made with other settings (" + it.key() +
                                    " differs: " + (a.contains(it.key()) ? a.at(it.key()).dump() : "none") + " in " +
                                    SettingsPath(dir) + ", " + it.value().dump() + " now)");
            CheckRecordedInputs(dir, old);
        } else {
            // The plan copy and design are written before settings.json, which is what marks the
            // folder as holding a sweep.
            WriteText(PlanCopyPath(dir), planText);
            // The plan's design goes with the results, so that `dezarun
            // analyze DIR` finds it.
            if (!design.empty()) WriteText(dir + "/plan.json", design);
            WriteText(SettingsPath(dir), s.ToJson().dump(2) + "\n");
        }
    } catch (const PlanError& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: cannot write %s: %s\n", q.out.c_str(), e.what());
        return 1;
    }
    if (existing) {
        // Under --resume, jobs still running would run the same runs a second time, so the sweep
        // is refused.
        const std::vector<std::string> running = StillRunning(dir, q.out);
        if (!running.empty()) {
            std::fprintf(stderr,
                         "dezarun sweep: Slurm jobs of %s still run (%s): wait for them (dezarun sweep --collect %s) "
                         "or cancel them before --resume\n",
                         q.out.c_str(), JoinedIds(running).c_str(), q.out.c_str());
            return 2;
        }
        // A resumed folder's own refusals (its settings, its job list) first.
        if (SbatchMissing(q)) return 1;
    }
    return -1;
}

int RunOnSlurm(const SweepRequest& q, const SweepSettings& s, Plan& plan, const std::vector<size_t>& todo,
               const std::string& dir, const char* argv0)
{
    SlurmOptions so;
    so.program = SelfProgram(argv0);
    so.dir = dir;
    so.chunkSize = q.chunk;
    so.maxParallel = q.maxParallel;
    so.sbatchArgs = q.sbatchArgs;
    so.dryRun = q.dryRun;
    so.noWait = q.noWait;
    so.progress = q.ShowProgress();
    SlurmResult sr;
    try {
        sr = SubmitSweep(so, plan, todo);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
        return 1;
    }
    // A negative timedRunSeconds means no run was timed. The time shown is rounded to
    // milliseconds, so 1.23456 s appears as 1.235.
    if (sr.timedRunSeconds >= 0)
        std::fprintf(stderr, "dezarun sweep: the first run took %s s here: %zu runs per chunk\n",
                     ShortestText(std::round(sr.timedRunSeconds * 1000) / 1000).c_str(), sr.chunkSize);
    // A dry run prints the script on stdout and its summary on stderr, then ends with 0 with
    // nothing submitted.
    if (q.dryRun) {
        std::fputs(sr.script.c_str(), stdout);
        std::fprintf(stderr,
                     "dezarun sweep: %zu chunks of up to %zu runs; written to %s/slurm/job.sbatch, not "
                     "submitted\n",
                     sr.chunks, sr.chunkSize, q.out.c_str());
        return 0;
    }
    // Waiting and merging need the plan's size only.
    const size_t planRuns = plan.runs.size();
    // The plan is released once the jobs are submitted, and malloc_trim(0) asks glibc to return
    // the freed heap to the system.
    plan = Plan{};
    ::malloc_trim(0);
    if (!sr.jobIds.empty())
        std::fprintf(stderr, "dezarun sweep: submitted %zu chunks of up to %zu runs as job%s %s\n", sr.chunks,
                     sr.chunkSize, sr.jobIds.size() > 1 ? "s" : "", JoinedIds(sr.jobIds).c_str());
    // --no-wait puts the job ids alone on stdout, with the hint on stderr, and returns 0 without
    // waiting for any run.
    if (q.noWait) {
        std::printf("%s\n", JoinedIds(sr.jobIds).c_str());
        std::fprintf(stderr, "dezarun sweep: when they have ended: dezarun sweep --collect %s\n", q.out.c_str());
        return 0;
    }
    try {
        WaitForJobs(dir, sr.jobIds, planRuns, so.progress);
    } catch (const Exception& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.Message().c_str());
        return 1;
    }
    const int status = MergeAndReport(dir, q.out, s.command);
    if (status != 0)
        for (const std::string& f : TaskErrorFiles(dir, sr.jobIds, 3))
            std::fprintf(stderr, "  task errors: %s\n", f.c_str());
    return status;
}

int RunHere(const SweepRequest& q, const SweepSettings& s, const RunIds& ids, const std::vector<size_t>& todo,
            const std::string& dir, const char* argv0)
{
    EngineOptions eo;
    eo.program = SelfProgram(argv0);
    eo.dir = dir;
    eo.jobs = s.jobs;
    eo.runTimeout = s.runTimeout;
    eo.progress = q.ShowProgress();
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
            er = RunLocal(eo, ids, todo);
        } catch (const std::exception& e) {
            // The preload thread is joined on both paths, because destroying a joinable
            // std::thread calls std::terminate.
            preload.join();
            std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
            return 1;
        }
        preload.join();
    }
    if (!er.fatal.empty())
        std::fprintf(stderr, "dezarun sweep: %s; stopped (finish with --resume when the cause is fixed)\n",
                     er.fatal.c_str());
    const int status = MergeAndReport(dir, q.out, s.command);
    // A failed merge's status comes first. Otherwise a fatal stop of the engine makes the status
    // 1, even when every merged run was ok.
    return status != 0 ? status : (er.fatal.empty() ? 0 : 1);
}

}  // namespace

int SweepCommand(int argc, char** argv)
{
    // --collect, either as a separate word or as --collect=DIR, anywhere from argv[2] on, hands
    // the whole call with the same arguments to CollectMain.
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--collect") == 0 || std::strncmp(argv[i], "--collect=", 10) == 0)
            return CollectMain(argc, argv);

    SweepRequest q;
    SweepSettings s;
    double timeout = 0.0;
    if (const int status = ParseSweep(argc, argv, q, s, timeout); status >= 0) return status;

    Plan plan;
    std::string planText, design;
    try {
        // Any failure reading the base files or the plan is a refused plan with status 2, before
        // the folder is touched.
        ReadInputs(q, s, plan, planText, design);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: %s\n", e.what());
        return 2;
    }

    const std::string dir = AbsolutePath(q.out);
    // An existing settings.json decides whether this start is a resume; PrepareFolder refuses the
    // mismatched cases.
    const bool existing = textio::FileExists(SettingsPath(dir));
    int lockFd = -1;
    if (const int status = PrepareFolder(q, s, planText, design, dir, existing, lockFd); status >= 0) return status;
    try {
        // The plan index is written on every start, whether fresh or resumed.
        WritePlanIndex(PlanIndexPath(dir), plan);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun sweep: cannot write %s: %s\n", PlanIndexPath(dir).c_str(), e.what());
        return 1;
    }

    // What is left to run.
    std::vector<size_t> todo;
    {
        // The shards already in the folder show which runs have a result. A run with no file,
        // whose index is below 0, is left to do, so in a fresh folder every run is.
        const ShardIndex index = CollectShards(dir, plan.runs.size(), false);
        for (size_t r = 0; r < plan.runs.size(); ++r)
            if (index.runs[r].file < 0) todo.push_back(r);
    }
    if (q.resume && existing)
        std::fprintf(stderr, "dezarun sweep: %zu of %zu runs have results; running %zu\n",
                     plan.runs.size() - todo.size(), plan.runs.size(), todo.size());

    // The workers and the merge read the plan copy; the engine keeps the run
    // ids only, and what the whole plan took goes back to the system, so that
    // a sweep's memory does not grow with its runs.
    std::string().swap(planText);
    // Swapping with an empty string frees the buffer, which clear would keep.
    std::string().swap(design);
    // Slurm submission needs the whole plan. The local engine gets only the run ids, after which
    // the plan is dropped and the heap trimmed.
    if (q.engine == "slurm") return RunOnSlurm(q, s, plan, todo, dir, argv[0]);
    const RunIds ids(plan);
    plan = Plan{};
    ::malloc_trim(0);
    return RunHere(q, s, ids, todo, dir, argv[0]);
}

}  // namespace commands
