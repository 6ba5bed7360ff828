#include "ensemble/slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "ensemble/engine.h"
#include "ensemble/merge.h"
#include "ensemble/settings.h"
#include "ensemble/shard.h"
#include "ensemble/worker.h"
#include "files/textio.h"
#include "model/stypes.h"

extern char** environ;

namespace ensemble {

namespace {

using Clock = std::chrono::steady_clock;

// A few minutes per task: long beside the second or two a task takes to
// start, short enough that a cancelled or failed task costs little.
constexpr double kChunkSeconds = 180.0;
// Without --max-parallel, at least this many tasks, so that a plan of quick
// runs still spreads over some nodes...
constexpr size_t kMinChunks = 10;
// ...but not below half a minute of work per task, which a task's start
// (a second or two) would eat.
constexpr double kMinChunkSeconds = 30.0;
// Slurm's own default, when scontrol cannot say.
constexpr size_t kDefaultMaxArraySize = 1001;
// A job id is a 32-bit number.
constexpr size_t kMaxJobIdDigits = 10;

std::string NotOnPath(const std::string& tool)
{
    return "Slurm's " + tool +
           " was not found on PATH: is this a Slurm login node? Without Slurm, run the sweep here with "
           "--engine local";
}

struct Output {
    int status = -1;  // exit status; -1: did not start or ended by a signal
    std::string out, err;
};

// Runs a client command (no shell) and gathers what it prints; one that
// takes longer than `limitSeconds` (0: no limit) is killed (status -1).
Output RunCommand(const std::vector<std::string>& args, double limitSeconds = 0)
{
    Output result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw Exception(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw Exception(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        result.err = rc == ENOENT ? NotOnPath(args[0]) : args[0] + ": " + std::strerror(rc);
        return result;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open = 2;
    const auto deadline = Clock::now() + std::chrono::milliseconds(long(limitSeconds * 1000));
    bool killed = false;
    while (open > 0) {
        int wait = -1;
        if (limitSeconds > 0 && !killed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                ::kill(pid, SIGKILL);
                killed = true;
            } else {
                wait = int(std::min<long long>(left, 1000));
            }
        }
        if (::poll(fds, 2, wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    return s.substr(b);
}

std::string SlurmDir(const std::string& dir) { return dir + "/slurm"; }

bool HasControl(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A path for an #SBATCH line, which is not read by bash: blanks or quotes
// would end or change the option, and % starts Slurm's file name patterns.
bool PlainForDirective(const std::string& path) { return path.find_first_of(" \t'\"\\%") == std::string::npos; }

std::string JobName(const std::string& dir)
{
    std::string base = std::filesystem::path(dir).filename().string();
    std::string name = "deza";
    if (!base.empty()) name += "-";
    for (char c : base)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    return name.substr(0, 64);
}

// sbatch's short options that take a value: after any other letter, a
// further letter would be a further option.
constexpr const char* kShortWithValue = "aAbcCdDeFGiJLmMnNopqStwx";

// Options the engine gives every submission itself: an --sbatch-arg for one
// of them would be overridden or would break the tasks.
struct EngineOption {
    const char* name;
    char letter;  // 0: no short form
    const char* why;
};
constexpr EngineOption kEngineOptions[] = {
    {"job-name", 'J', "the jobs are named after the result folder"},
    {"array", 'a', "its arrays cover the chunks; --max-parallel sets the throttle"},
    {"output", 'o', "tasks write DIR/slurm/task-JOB_TASK.out"},
    {"error", 'e', "tasks write DIR/slurm/task-JOB_TASK.err"},
    {"export", 0, "each array is told its first chunk through the environment"},
    {"wrap", 0, "it submits its own script"},
};

// An --sbatch-arg taken apart: the option as written ("--time", "-t"), how
// the value was joined to it ("=", " ", or "" as in -t10) and the value.
struct SbatchOption {
    std::string name, joint, value;
    bool hasValue = false;
};

// "" when `text` (trimmed, no control characters) is one sbatch option,
// otherwise why not.
std::string ParseSbatchArg(const std::string& text, SbatchOption& o)
{
    const std::string shown = "--sbatch-arg " + textio::ForMessage(text, 80);
    std::string notOne = shown + ": not one sbatch option (--NAME=VALUE, --NAME VALUE or -L VALUE)";
    const auto blank = [](char c) { return c == ' '; };
    if (text.size() < 2 || text[0] != '-') return notOne;
    size_t e;
    if (text[1] == '-') {
        e = 2;
        while (e < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '-' || text[e] == '_'))
            ++e;
        if (e == 2 || (e < text.size() && text[e] != '=' && !blank(text[e]))) return notOne;
    } else {
        if (!std::isalnum(static_cast<unsigned char>(text[1]))) return notOne;
        e = 2;
        if (e < text.size() && !blank(text[e]) && !std::strchr(kShortWithValue, text[1]))
            return shown + ": one option per --sbatch-arg (-" + std::string(1, text[1]) + " takes no value)";
    }
    o.name = text.substr(0, e);
    if (e == text.size()) return "";
    o.hasValue = true;
    if (text[e] == '=' && text[1] == '-') {
        o.joint = "=";
        o.value = text.substr(e + 1);
    } else if (blank(text[e])) {
        o.joint = " ";
        while (e < text.size() && blank(text[e])) ++e;
        o.value = text.substr(e);
    } else {
        o.value = text.substr(e);  // -t10
    }
    return "";
}

// `value` as sbatch's reading of an #SBATCH line gives it back whole: in
// double quotes, with \ before " and \, when it holds a blank, a quote, a
// backslash or a # (which would start a comment).
std::string DirectiveValue(const std::string& value)
{
    if (!value.empty() && value.find_first_of(" \t\"'\\#") == std::string::npos) return value;
    std::string q = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// A word of an sbatch command line as shown in the script's comment.
std::string ShownWord(const std::string& word)
{
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-./=,:%+@", c);
    });
    return plain ? word : ShellQuote(word);
}

// The cluster's MaxArraySize; 0 when it does not say in time (no
// controller answers within seconds, a missing configuration is retried by
// scontrol for a minute).
size_t MaxArraySize()
{
    const Output r = RunCommand({"scontrol", "show", "config"}, 15.0);
    if (r.status != 0) return 0;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos || Trimmed(line.substr(0, eq)) != "MaxArraySize") continue;
        try {
            const long v = std::stol(Trimmed(line.substr(eq + 1)));
            if (v > 0) return size_t(v);
        } catch (const std::exception&) {
        }
    }
    return 0;
}

int NextSubmission(const std::string& slurmDir)
{
    int next = 1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(slurmDir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("chunks-", 0) != 0 || name.size() < 12 || name.substr(name.size() - 4) != ".txt") continue;
        try {
            next = std::max(next, std::stoi(name.substr(7, name.size() - 11)) + 1);
        } catch (const std::exception&) {
        }
    }
    return next;
}

void AppendJobId(const std::string& dir, const std::string& id)
{
    const std::string path = SlurmDir(dir) + "/jobs.txt";
    // Appended to, so never through a link that stands at its name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    const std::string line = id + "\n";
    if (fd < 0 || ::write(fd, line.data(), line.size()) != ssize_t(line.size()) || ::fsync(fd) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw Exception("cannot write " + path + ": " + why + " (job " + id + " was submitted)");
    }
    ::close(fd);
}

// Runs with a record and runs whose best record is not ok, over every shard,
// without waiting for the writers on the nodes.
std::pair<size_t, size_t> Recorded(const std::string& dir)
{
    std::vector<std::pair<uint64_t, bool>> seen;
    for (const std::string& f : ListShards(ShardsDir(dir))) {
        try {
            ScanShard(
                f, false, [&](const RunRecord& r, uint64_t) { seen.emplace_back(r.run, r.status == RunStatus::Ok); },
                false);
        } catch (const std::exception&) {
            // Renamed or not readable at this moment: counted next time.
        }
    }
    std::sort(seen.begin(), seen.end());
    size_t runs = 0, failed = 0;
    for (size_t i = 0; i < seen.size();) {
        size_t j = i;
        bool ok = false;
        while (j < seen.size() && seen[j].first == seen[i].first) ok = ok || seen[j++].second;
        ++runs;
        if (!ok) ++failed;
        i = j;
    }
    return {runs, failed};
}

}  // namespace

std::string SlurmToolMissing(const std::string& tool)
{
    // Searched as posix_spawnp searches: PATH's folders in order, an empty
    // one the current folder, the system's default path without PATH.
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    for (size_t from = 0;;) {
        const size_t colon = path.find(':', from);
        const std::string folder = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const std::string file = (folder.empty() ? std::string(".") : folder) + "/" + tool;
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return "";
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return NotOnPath(tool);
}

std::string SbatchArgProblem(const std::string& arg)
{
    if (HasControl(arg)) return "--sbatch-arg holds a line end or another control character";
    const std::string text = Trimmed(arg);
    if (text.empty()) return "--sbatch-arg is empty";
    SbatchOption o;
    if (std::string why = ParseSbatchArg(text, o); !why.empty()) return why;
    // Long options may be shortened to any unambiguous start, as sbatch
    // takes them: --out is --output.
    const bool isLong = o.name.size() > 2 && o.name[1] == '-';
    for (const EngineOption& eo : kEngineOptions) {
        const std::string full = eo.name;
        const bool hit = isLong ? full.compare(0, o.name.size() - 2, o.name, 2) == 0 && o.name.size() - 2 <= full.size()
                                : eo.letter != 0 && o.name[1] == eo.letter;
        if (hit)
            return "--sbatch-arg " + textio::ForMessage(text, 80) + ": the engine sets --" + full + " itself (" +
                   eo.why + ")";
    }
    return "";
}

std::string SbatchDirective(const std::string& arg)
{
    SbatchOption o;
    const std::string text = Trimmed(arg);
    if (HasControl(text) || !ParseSbatchArg(text, o).empty())
        throw Exception(SbatchArgProblem(arg).empty() ? "--sbatch-arg cannot be written" : SbatchArgProblem(arg));
    return o.hasValue ? o.name + o.joint + DirectiveValue(o.value) : o.name;
}

std::string ShellQuote(const std::string& text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

size_t ChunkSizeFor(double seconds, size_t runs, size_t minChunks)
{
    if (!(seconds > 0) || !std::isfinite(seconds)) return 1;
    const auto perTask = [&](double s) { return size_t(std::max(1.0, std::min(1e12, std::round(s / seconds)))); };
    size_t k = perTask(kChunkSeconds);
    if (minChunks > 0 && runs > 0) k = std::min(k, std::max<size_t>(1, (runs + minChunks - 1) / minChunks));
    k = std::max(k, perTask(kMinChunkSeconds));
    if (runs > 0) k = std::min(k, runs);
    return std::max<size_t>(1, k);
}

std::vector<std::vector<size_t>> SplitChunks(const std::vector<size_t>& runs, size_t size)
{
    size = std::max<size_t>(1, size);
    std::vector<std::vector<size_t>> chunks;
    for (size_t b = 0; b < runs.size(); b += size)
        chunks.emplace_back(runs.begin() + long(b), runs.begin() + long(std::min(runs.size(), b + size)));
    return chunks;
}

std::string WriteJobScript(const JobScript& j)
{
    const std::string slurm = SlurmDir(j.dir);
    const std::string sub = std::to_string(j.submission);
    std::string s = "#!/bin/bash\n";
    s += "#SBATCH --job-name=" + j.jobName + "\n";
    s += "#SBATCH --array=0-" + std::to_string(j.tasks == 0 ? 0 : j.tasks - 1);
    if (j.maxParallel > 0) s += "%" + std::to_string(j.maxParallel);
    s += "\n";
    if (PlainForDirective(slurm)) {
        s += "#SBATCH --output=" + slurm + "/task-%A_%a.out\n";
        s += "#SBATCH --error=" + slurm + "/task-%A_%a.err\n";
    } else {
        s += "# --output and --error are given on sbatch's command line (the folder's name\n"
             "# does not fit an #SBATCH line).\n";
    }
    for (const std::string& a : j.sbatchArgs) s += "#SBATCH " + SbatchDirective(a) + "\n";
    s += "#\n"
         "# dezarun sweep --engine slurm: array task I runs chunk I + DEZA_CHUNK_OFFSET,\n"
         "# line I + DEZA_CHUNK_OFFSET + 1 of the chunk list, into a shard of its own.\n";
    if (!j.submissions.empty()) {
        s += "# Submitted as";
        if (!j.arrayLimit.empty()) s += ", in arrays of up to " + j.arrayLimit;
        s += j.submissions.size() > 1 ? " (JOB1 ...: the id sbatch gives that array):\n" : ":\n";
        for (const std::string& line : j.submissions) s += "#   " + line + "\n";
    }
    s += "set -eu\n";
    s += "chunks=" + ShellQuote(slurm + "/chunks-" + sub + ".txt") + "\n";
    s += "task=$((SLURM_ARRAY_TASK_ID + ${DEZA_CHUNK_OFFSET:-0}))\n"
         "runs=$(sed -n \"$((task + 1))p\" \"$chunks\")\n"
         "if [ -z \"$runs\" ]; then\n"
         "  echo \"no chunk $task in $chunks\" >&2\n"
         "  exit 2\n"
         "fi\n";
    // A requeued task starts here again: a shard of its own after those of
    // its earlier attempts, whose runs the worker then leaves alone. Slurm's
    // restart count names it; the first free number when that is taken.
    s += "shard=" + ShellQuote(ShardsDir(j.dir) + "/slurm-" + sub + "-") + "\"$task-r\"\n";
    s += "attempt=${SLURM_RESTART_COUNT:-0}\n"
         "while [ -e \"$shard$attempt.part\" ] || [ -e \"$shard$attempt.shard\" ]; do attempt=$((attempt + 1)); done\n";
    s += "exec " + ShellQuote(j.program) + " sweep-worker " + ShellQuote(j.dir) +
         " --runs \"$runs\" --shard \"$shard$attempt.part\"\n";
    return s;
}

SlurmResult SubmitSweep(const SlurmOptions& o, const Plan& plan, std::vector<size_t> todo)
{
    SlurmResult result;
    for (const std::string& a : o.sbatchArgs)
        if (const std::string p = SbatchArgProblem(a); !p.empty()) throw Exception(p);
    if (HasControl(o.dir)) throw Exception("the result folder's name holds a control character");
    if (HasControl(o.program)) throw Exception("dezarun's path holds a control character");
    // Earlier jobs of the folder that still run would run their runs a
    // second time beside the new chunks (and the timed run beside them).
    if (const std::vector<std::string> kept = KeptJobIds(o.dir); !kept.empty()) {
        std::vector<std::string> active;
        try {
            active = ActiveJobs(kept);
        } catch (const Exception& e) {
            throw Exception("cannot ask Slurm whether the earlier jobs of " + o.dir + " have ended (" + e.Message() +
                            "); nothing submitted");
        }
        if (!active.empty()) {
            std::string ids;
            for (const std::string& id : active) ids += (ids.empty() ? "" : " ") + id;
            throw Exception("Slurm jobs of " + o.dir + " still run (" + ids + "); nothing submitted");
        }
    }
    const std::string slurm = SlurmDir(o.dir);
    std::error_code ec;
    std::filesystem::create_directories(slurm, ec);
    if (ec) throw Exception("cannot make " + slurm + ": " + ec.message());

    size_t k = o.chunkSize;
    if (k == 0 && !todo.empty()) {
        // Timed through a worker of the local engine, the same as a task runs it.
        EngineOptions eo;
        eo.program = o.program;
        eo.dir = o.dir;
        eo.jobs = 1;
        eo.chunkSize = 1;
        const auto t0 = Clock::now();
        const EngineResult er = RunLocal(eo, RunIds(plan), {todo.front()});
        result.timedRunSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!er.fatal.empty()) throw Exception(er.fatal);
        todo.erase(todo.begin());
        k = ChunkSizeFor(result.timedRunSeconds, todo.size(), o.maxParallel > 0 ? size_t(o.maxParallel) : kMinChunks);
    }
    k = std::max<size_t>(1, k);
    result.chunkSize = k;
    const auto chunks = SplitChunks(todo, k);
    result.chunks = chunks.size();
    if (chunks.empty()) return result;

    const int sub = NextSubmission(slurm);
    {
        std::string list;
        for (const auto& c : chunks) list += FormatRunList(c) + "\n";
        textio::WriteFileAtomically(
            slurm + "/chunks-" + std::to_string(sub) + ".txt", [&](textio::TextWriter& w) { w.Write(list); },
            textio::Links::Replace);
    }
    const std::string scriptPath = slurm + "/job.sbatch";

    // Array indices run from 0 to MaxArraySize - 1: a larger plan goes in
    // several arrays over the same chunk list, each told where it starts.
    // With --max-parallel each array waits for the one before it, so that
    // the throttle holds for the whole sweep, not for each array. A dry run
    // asks the cluster too, so that it shows what would be submitted.
    const size_t asked = MaxArraySize();
    const size_t maxArray = asked > 0 ? asked : kDefaultMaxArraySize;
    const bool chained = o.maxParallel > 0;
    struct Submission {
        size_t offset, tasks;
        std::vector<std::string> args;  // without the dependency
    };
    std::vector<Submission> subs;
    for (size_t offset = 0; offset < chunks.size(); offset += maxArray) {
        Submission one{offset, std::min(maxArray, chunks.size() - offset), {}};
        std::string array = "--array=0-" + std::to_string(one.tasks - 1);
        if (o.maxParallel > 0) array += "%" + std::to_string(o.maxParallel);
        one.args = {"sbatch", "--parsable", array, "--export=ALL,DEZA_CHUNK_OFFSET=" + std::to_string(offset)};
        if (!PlainForDirective(slurm)) {
            // sbatch reads its own arguments as given; only %% is its to undo.
            std::string esc;
            for (char c : slurm) esc += c == '%' ? std::string("%%") : std::string(1, c);
            one.args.push_back("--output=" + esc + "/task-%A_%a.out");
            one.args.push_back("--error=" + esc + "/task-%A_%a.err");
        }
        subs.push_back(std::move(one));
    }
    const auto withDependency = [&](const Submission& one, const std::string& previous) {
        std::vector<std::string> args = one.args;
        if (chained && !previous.empty()) args.push_back("--dependency=afterany:" + previous);
        args.push_back(scriptPath);
        return args;
    };
    for (size_t i = 0; i < subs.size(); ++i) {
        std::string line;
        for (const std::string& w : withDependency(subs[i], i > 0 ? "JOB" + std::to_string(i) : ""))
            line += (line.empty() ? "" : " ") + ShownWord(w);
        result.submissions.push_back(line);
    }

    JobScript j;
    j.jobName = JobName(o.dir);
    j.dir = o.dir;
    j.program = o.program;
    j.submission = sub;
    j.tasks = subs.front().tasks;
    j.maxParallel = o.maxParallel;
    j.sbatchArgs = o.sbatchArgs;
    j.submissions = result.submissions;
    j.arrayLimit = std::to_string(maxArray) + (asked > 0 ? " tasks (the cluster's MaxArraySize)"
                                                         : " tasks (Slurm's default: the cluster did not say)");
    result.script = WriteJobScript(j);
    textio::WriteFileAtomically(
        scriptPath, [&](textio::TextWriter& w) { w.Write(result.script); }, textio::Links::Replace);
    ::chmod(scriptPath.c_str(), 0755);
    if (o.dryRun) return result;

    for (const Submission& one : subs) {
        const Output r = RunCommand(withDependency(one, result.jobIds.empty() ? "" : result.jobIds.back()));
        std::string id = Trimmed(r.out);
        id = id.substr(0, id.find(';'));  // "ID;CLUSTER" on a federation
        const bool numeric =
            !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (r.status != 0 || !numeric) {
            std::string why = Trimmed(r.err.empty() ? r.out : r.err);
            if (why.empty()) why = "exit status " + std::to_string(r.status);
            throw Exception("sbatch did not take the array of chunks " + std::to_string(one.offset) + "-" +
                            std::to_string(one.offset + one.tasks - 1) + ": " + why +
                            (result.jobIds.empty() ? "" : " (submitted before it: " + result.jobIds.front() + "...)"));
        }
        AppendJobId(o.dir, id);
        result.jobIds.push_back(id);
    }
    return result;
}

std::vector<std::string> KeptJobIds(const std::string& dir)
{
    std::vector<std::string> ids;
    const std::string path = SlurmDir(dir) + "/jobs.txt";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return ids;
    // A damaged list is refused, not read in part: a job left out would be
    // taken for ended, and a resume would run its runs beside it.
    const auto refuse = [&](size_t line, const std::string& why) {
        throw Exception(path + " line " + std::to_string(line) + ": " + why +
                        " (the sweep's Slurm job ids, one a line: mend it after checking squeue)");
    };
    try {
        textio::TextReader in(path);
        for (size_t line = 1; !in.Eof(); ++line) {
            const std::string id = in.ReadChars(int(kMaxJobIdDigits) + 1);
            if (id.empty() || id.size() > kMaxJobIdDigits ||
                !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                std::string shown;
                for (char c : textio::ForMessage(id, 40)) shown += HasControl(std::string(1, c)) ? '?' : c;
                refuse(line, id.empty() ? "an empty line" : "not a job id: \"" + shown + "\"");
            }
            if (in.Eof() && !in.AfterLineEnd()) refuse(line, "cut short, without its line end");
            in.SkipLine();
            ids.push_back(id);
        }
    } catch (const EInOutError& e) {
        throw Exception(path + ": " + e.Message());
    }
    return ids;
}

std::vector<std::string> ActiveJobs(const std::vector<std::string>& jobs)
{
    std::vector<std::string> active;
    if (jobs.empty()) return active;
    // Ended states stay listed for a while (MinJobAge); anything else is
    // still to run or running.
    static const std::set<std::string> ended = {"COMPLETED", "FAILED",    "CANCELLED", "TIMEOUT",       "NODE_FAIL",
                                                "PREEMPTED", "BOOT_FAIL", "DEADLINE",  "OUT_OF_MEMORY", "SPECIAL_EXIT"};
    // squeue takes a few hundred ids at a time comfortably.
    for (size_t b = 0; b < jobs.size(); b += 200) {
        std::string list;
        for (size_t i = b; i < std::min(jobs.size(), b + 200); ++i) list += (i > b ? "," : "") + jobs[i];
        const Output r = RunCommand({"squeue", "-h", "-j", list, "-o", "%F %T"});
        if (r.status != 0) {
            // Every id of the list gone from the controller: all ended.
            if (r.err.find("Invalid job id") != std::string::npos) continue;
            throw Exception("squeue: " + Trimmed(r.err.empty() ? "exit status " + std::to_string(r.status) : r.err));
        }
        std::istringstream in(r.out);
        std::string id, state;
        while (in >> id >> state)
            if (!ended.count(state) && std::find(active.begin(), active.end(), id) == active.end())
                active.push_back(id);
    }
    return active;
}

void WaitForJobs(const std::string& dir, const std::vector<std::string>& jobs, size_t planRuns, bool progress)
{
    const auto t0 = Clock::now();
    auto lastAnswer = Clock::now();
    bool drawn = false;
    std::string lastProblem;
    for (;;) {
        bool busy = true;
        try {
            busy = !ActiveJobs(jobs).empty();
            lastAnswer = Clock::now();
        } catch (const Exception& e) {
            lastProblem = e.Message();
            if (std::chrono::duration<double>(Clock::now() - lastAnswer).count() > 60.0) {
                if (drawn) std::fputc('\n', stderr);
                throw Exception(lastProblem + " (for a minute; the jobs may still run: dezarun sweep --collect " + dir +
                                " merges when they have ended)");
            }
        }
        if (progress) {
            const auto [runs, failed] = Recorded(dir);
            std::fprintf(stderr, "\rruns %zu/%zu, failed %zu, elapsed %s   ", runs, planRuns, failed,
                         ClockText(std::chrono::duration<double>(Clock::now() - t0).count()).c_str());
            std::fflush(stderr);
            drawn = true;
        }
        if (!busy) break;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (drawn) std::fputc('\n', stderr);
}

std::vector<std::string> TaskErrorFiles(const std::string& dir, const std::vector<std::string>& jobs, size_t limit)
{
    std::vector<std::string> found;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(SlurmDir(dir), ec)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (const std::string& path : names) {
        const std::string name = std::filesystem::path(path).filename().string();
        if (name.rfind("task-", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".err") continue;
        const std::string job = name.substr(5, name.find('_') - 5);
        if (std::find(jobs.begin(), jobs.end(), job) == jobs.end()) continue;
        if (std::filesystem::file_size(path, ec) > 0 && !ec) found.push_back(path);
        if (found.size() >= limit) break;
    }
    return found;
}

}  // namespace ensemble
