/*
 * Runs a list of plan rows on forked `sweep-worker` processes of this program and follows them
 * through a pipe. RunLocal splits the runs into chunks in a queue and keeps up to `jobs` workers
 * alive. It polls their pipes for "start", "done" and "fatal" lines and kills a worker whose
 * current run passes the time limit. When a worker ends early, its current run goes into the
 * engine's own shard and the rest of its chunk goes back to the front of the queue. RunIds keeps
 * the plan's ids for messages, and ClockText formats times for the progress line.
 */
#include "ensemble/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "ensemble/merge.h"
#include "ensemble/settings.h"
#include "ensemble/shard.h"
#include "ensemble/worker.h"
#include "model/stypes.h"

namespace ensemble {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since t0, as a fraction, on the steady clock.
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// `number` names the chunk across attempts and `attempt` grows by one on each respawn; both go
// into the shard name, so each attempt writes its own shard.
struct Chunk {
    size_t number = 0;
    int attempt = 0;
    std::vector<size_t> runs;
};

// One live worker process. `buffer` holds a report line not yet ended by a newline, `current` is
// the plan run number from the last "start" line, and `pid` becomes -1 once the worker is reaped,
// which removes it from `active`.
struct Worker {
    pid_t pid = -1;
    int fd = -1;
    Chunk chunk;
    std::string buffer;
    size_t finished = 0;  // runs of the chunk reported done
    bool running = false;  // a run started and not done
    size_t current = 0;
    Clock::time_point runStart;
    bool timedOut = false;
    std::string fatal;
};

}  // namespace

// readlink does not terminate the text, so its length builds the string; when /proc/self/exe
// cannot be read, argv[0] is used as given.
std::string SelfProgram(const char* argv0)
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, size_t(n));
    return argv0;
}

// ends_[i] is the offset just past run i's id in text_; for example, ids "a" and "bc" give text
// "abc" and ends {1, 3}.
RunIds::RunIds(const Plan& plan)
{
    ends_.reserve(plan.runs.size());
    for (const PlanRun& r : plan.runs) {
        text_ += r.id;
        ends_.push_back(text_.size());
    }
    text_.shrink_to_fit();
}

std::string_view RunIds::operator[](size_t run) const
{
    // Run 1 of that example starts at ends_[0] = 1 and spans 3 - 1 = 2 characters, giving "bc";
    // `run` must be below size().
    const size_t begin = run == 0 ? 0 : size_t(ends_[run - 1]);
    return std::string_view(text_).substr(begin, size_t(ends_[run]) - begin);
}

EngineResult RunLocal(const EngineOptions& o, const RunIds& ids, const std::vector<size_t>& todo)
{
    EngineResult result;
    if (todo.empty()) return result;
    const int jobs = std::max(1, o.jobs);
    size_t chunkSize = o.chunkSize;
    if (chunkSize == 0)
        chunkSize = std::clamp<size_t>((todo.size() + size_t(jobs) * 4 - 1) / (size_t(jobs) * 4), 1, 50);

    // Without a given size, a large sweep starts with larger chunks, each a
    // quarter of a worker's share of what is left (up to 200 runs), down to
    // the fixed size: fewer worker starts, the same balance at the end.
    const bool guided = o.chunkSize == 0;
    std::deque<Chunk> pending;
    for (size_t b = 0, k = 0; b < todo.size(); ++k) {
        size_t size = chunkSize;
        if (guided) size = std::clamp<size_t>((todo.size() - b) / (size_t(jobs) * 4), chunkSize, 200);
        Chunk c;
        c.number = k;
        c.runs.assign(todo.begin() + long(b), todo.begin() + long(std::min(todo.size(), b + size)));
        pending.push_back(std::move(c));
        b += size;
    }

    // Names unique to this engine's session.
    char tag[64];
    // Hex seconds and the process id keep shard names from clashing with another session's.
    std::snprintf(tag, sizeof tag, "%lx-%d", long(std::time(nullptr)), int(::getpid()));
    const std::string shards = ShardsDir(o.dir);

    // The engine's own records: runs whose worker died or timed out.
    std::unique_ptr<ShardWriter> own;
    // The engine's shard is opened on the first record only. A failed write is reported on stderr,
    // but the run still counts as done and failed so the totals stay right.
    auto record = [&](size_t run, RunStatus status, const std::string& message, double seconds) {
        RunRecord r;
        r.run = run;
        r.status = status;
        r.message = message;
        r.presentTime = std::nan("");
        r.seconds = seconds;
        try {
            if (!own) own = std::make_unique<ShardWriter>(shards + "/" + tag + "-engine.part");
            own->Append(r);
        } catch (const Exception& e) {
            const std::string_view id = ids[run];
            std::fprintf(stderr, "dezarun sweep: cannot record run %.*s: %s\n", int(id.size()), id.data(),
                         e.Message().c_str());
        }
        ++result.done;
        ++result.failed;
    };

    std::vector<std::unique_ptr<Worker>> active;
    const auto t0 = Clock::now();
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    bool drawn = false;
    auto draw = [&](bool force) {
        if (!o.progress) return;
        if (!force && Since(lastDraw) < 0.2) return;
        lastDraw = Clock::now();
        const double elapsed = Since(t0);
        // Remaining time is elapsed time per finished run times the runs left; for example, 10
        // runs done in 20 s with 90 left gives 180 s, shown as "3:00".
        const double left = result.done ? elapsed / double(result.done) * double(todo.size() - result.done) : -1;
        std::fprintf(stderr, "\rruns %zu/%zu, failed %zu, elapsed %s, left %s   ", result.done, todo.size(),
                     result.failed, ClockText(elapsed).c_str(), result.done ? ClockText(left).c_str() : "--:--");
        std::fflush(stderr);
        drawn = true;
    };

    // Both pipe ends are close-on-exec, so no worker inherits another's pipe; the copy that dup2
    // makes on descriptor 3 carries no such flag and stays open across exec for --report-fd 3.
    auto spawn = [&](Chunk chunk) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw Exception(std::string("pipe: ") + std::strerror(errno));
        const std::string shard =
            shards + "/" + tag + "-c" + std::to_string(chunk.number) + "-a" + std::to_string(chunk.attempt) + ".part";
        std::vector<std::string> args = {o.program, "sweep-worker", o.dir,         "--runs", FormatRunList(chunk.runs),
                                         "--shard", shard,          "--report-fd", "3"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Taken before fork, so the child can tell that the engine already died before prctl took
        // effect.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) throw Exception(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            // The worker dies with the engine (a kill -9 of the sweep).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            if (::dup2(fds[1], 3) < 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        auto w = std::make_unique<Worker>();
        w->pid = pid;
        w->fd = fds[0];
        w->chunk = std::move(chunk);
        active.push_back(std::move(w));
    };

    // "start N" sets the current run and its start time. "done ..." counts the run, and counts it
    // as failed unless the line holds " ok". "fatal ..." keeps the reason, and other lines are
    // ignored.
    auto handleLine = [&](Worker& w, const std::string& line) {
        if (line.rfind("start ", 0) == 0) {
            w.current = std::stoul(line.substr(6));
            w.running = true;
            w.runStart = Clock::now();
        } else if (line.rfind("done ", 0) == 0) {
            w.running = false;
            ++w.finished;
            ++result.done;
            if (line.find(" ok") == std::string::npos) ++result.failed;
        } else if (line.rfind("fatal ", 0) == 0) {
            w.fatal = line.substr(6);
        }
    };

    // A worker ended: what it left undone goes on in a new one.
    auto ended = [&](Worker& w) {
        // Reaps the worker, retrying on EINTR. A clean exit with every run of the chunk reported
        // needs nothing more.
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {}
        ::close(w.fd);
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (clean && w.finished == w.chunk.runs.size()) return;
        // Treats the first `finished` runs of the chunk as the ones done, in chunk order.
        size_t next = w.finished;  // the first run of the chunk not reported done
        std::string message;
        if (!w.fatal.empty()) {
            message = w.fatal;
        } else if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            message = "Worker ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
        } else if (WIFEXITED(status)) {
            message = "Worker ended with exit status " + std::to_string(WEXITSTATUS(status));
        }
        // No record and no requeue; a set `fatal` also stops the main loop from spawning more
        // workers.
        if (!w.fatal.empty()) {
            // Its results could not be written (a full disk): the run it was
            // on stays without a record, to be run again by --resume.
            result.fatal = w.fatal;
            return;
        }
        if (w.running) {
            // The run it was on.
            if (w.timedOut)
                record(w.current, RunStatus::Timeout,
                       "Run stopped after " + ShortestText(o.runTimeout) + " s (--run-timeout)", Since(w.runStart));
            else
                record(w.current, RunStatus::Failed, message, Since(w.runStart));
            ++next;
        } else if (w.finished == 0 && !w.timedOut && next < w.chunk.runs.size()) {
            // Ended before its first run: charge that run, so the sweep goes on.
            record(w.chunk.runs[next], RunStatus::Failed, message, 0.0);
            ++next;
        }
        // For example, with a chunk of 10 runs, 3 done and a crash during the 4th, the 4th is
        // recorded and runs 5 to 10 go to the front of the queue as attempt + 1.
        Chunk rest;
        rest.number = w.chunk.number;
        rest.attempt = w.chunk.attempt + 1;
        rest.runs.assign(w.chunk.runs.begin() + long(std::min(next, w.chunk.runs.size())), w.chunk.runs.end());
        if (!rest.runs.empty()) pending.push_front(std::move(rest));
    };

    // Pending chunks are dropped once a worker reports a fatal error, but live workers are still
    // waited for.
    while (!active.empty() || (!pending.empty() && result.fatal.empty())) {
        while (int(active.size()) < jobs && !pending.empty() && result.fatal.empty()) {
            Chunk c = std::move(pending.front());
            pending.pop_front();
            spawn(std::move(c));
        }
        std::vector<pollfd> pfds;
        for (auto& w : active) pfds.push_back({w->fd, POLLIN, 0});
        // The wait is cut to the nearest run deadline; for example, a 5 s limit with a run at 4.3
        // s gives 700 ms.
        int wait = o.progress ? 200 : 1000;
        if (o.runTimeout > 0)
            for (auto& w : active)
                if (w->running && !w->timedOut)
                    wait = std::min(wait, std::max(0, int(std::ceil((o.runTimeout - Since(w->runStart)) * 1000))));
        const int n = ::poll(pfds.data(), pfds.size(), wait);
        if (n < 0 && errno != EINTR) throw Exception(std::string("poll: ") + std::strerror(errno));
        for (size_t i = 0; i < active.size(); ++i) {
            Worker& w = *active[i];
            // End of file, or a read error other than EINTR or EAGAIN, means the worker's pipe end
            // closed; ended() then waits for its exit.
            if (n > 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                const ssize_t r = ::read(w.fd, buf, sizeof buf);
                if (r > 0) {
                    w.buffer.append(buf, size_t(r));
                    size_t nl;
                    while ((nl = w.buffer.find('\n')) != std::string::npos) {
                        handleLine(w, w.buffer.substr(0, nl));
                        w.buffer.erase(0, nl + 1);
                    }
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ended(w);
                    w.pid = -1;
                }
            }
            // Killed once; `timedOut` makes ended() record a timeout, and the pipe closing then
            // leads there.
            if (w.pid > 0 && o.runTimeout > 0 && w.running && !w.timedOut && Since(w.runStart) >= o.runTimeout) {
                w.timedOut = true;
                ::kill(w.pid, SIGKILL);
            }
        }
        active.erase(std::remove_if(active.begin(), active.end(), [](const auto& w) { return w->pid < 0; }),
                     active.end());
        draw(false);
    }
    // Closes the engine's shard; a failure at this point is ignored.
    if (own) {
        try {
            own->Finish();
        } catch (const Exception&) {
        }
    }
    if (o.progress) {
        draw(true);
        if (drawn) std::fputc('\n', stderr);
    }
    return result;
}

std::string ClockText(double s)
{
    // NaN fails `s >= 0`; for example, 3725 s gives "1:02:05" and 125 s gives "2:05".
    if (!(s >= 0) || s > 1e7) return "--:--";
    const long t = std::lround(s);
    char buf[32];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

}  // namespace ensemble
