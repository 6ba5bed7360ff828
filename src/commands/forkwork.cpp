/*
 * Runs numbered tasks in forked children, at most `jobs` at a time, and brings each task's results
 * back to the parent. A task writes framed messages into its own pipe through Sender. The parent
 * polls every open pipe, appends what it reads to that child's pending bytes, and cuts whole
 * frames out with TakeFrames. End of file on a pipe means the child is gone: Finish reaps it and
 * judges its Outcome for `collect`. A failure to fork, or an exception from `collect`, is held
 * until every started child is reaped and is then rethrown.
 */
#include "commands/forkwork.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace commands::forkwork {

namespace {

// A frame: a tag, the payload's length, the payload. The length lets the
// parent tell a whole message from one cut short by the child's death.
constexpr char kMessage = 'M', kError = 'E';
// Nine bytes: the tag, then the length copied in the machine's own byte order, which both ends
// share because the child is a fork of the parent.
constexpr size_t kHead = 1 + sizeof(uint64_t);

// write may take fewer bytes than asked, so this loops. An interrupted call is retried; a return
// of 0 or any other error throws with the errno text.
void WriteAll(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write to the parent: ") + std::strerror(errno));
        done += size_t(n);
    }
}

// Sent as two writes, head then payload: a 5-byte message goes as 'M', the length 5, then the 5
// bytes. Only this child holds the write end, so its frames cannot interleave with another
// writer's.
void WriteFrame(int fd, char tag, std::string_view bytes)
{
    char head[kHead];
    head[0] = tag;
    const uint64_t size = bytes.size();
    std::memcpy(head + 1, &size, sizeof size);
    WriteAll(fd, head, sizeof head);
    WriteAll(fd, bytes.data(), bytes.size());
}

// The parent's record of one running child. `fd` is the read end of its pipe; `errorSent` marks
// that its failure text came from the task's own exception.
struct Child {
    pid_t pid;
    int fd;
    int task;
    std::string pending;  // bytes of a frame not yet whole
    Outcome outcome;
    bool errorSent = false;
};

// Moves the whole frames out of `c.pending`.
void TakeFrames(Child& c)
{
    size_t at = 0;
    // `at` marks the next frame; the loop stops at a head or payload not yet whole, and the
    // consumed prefix is erased once, at the end.
    while (c.pending.size() - at >= kHead) {
        uint64_t size = 0;
        std::memcpy(&size, c.pending.data() + at + 1, sizeof size);
        // The length is compared against what remains, so that a huge length cannot overflow.
        // Example: 20 pending bytes whose first frame holds 5 yield one 14-byte frame; the 6 left
        // are fewer than kHead and wait for the next read.
        if (size > c.pending.size() - at - kHead) break;
        std::string payload = c.pending.substr(at + kHead, size_t(size));
        if (c.pending[at] == kError) {
            c.errorSent = true;
            c.outcome.failure = std::move(payload);
        } else {
            c.outcome.messages.push_back(std::move(payload));
        }
        at += kHead + size_t(size);
    }
    c.pending.erase(0, at);
}

// Runs only in the child and never returns. _exit skips the destructors and atexit work inherited
// from the parent, so stdio is flushed by hand. A std::exception becomes an error frame and status
// 1; another type, or an error frame that cannot be written, leaves only status 1.
[[noreturn]] void RunChild(int fd, int task, const Task& work)
{
    int status = 0;
    try {
        Sender send(fd);
        work(task, send);
    } catch (const std::exception& e) {
        status = 1;
        try {
            WriteFrame(fd, kError, e.what());
        } catch (...) {
        }
    } catch (...) {
        status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// The outcome of a child whose pipe has reached its end.
void Finish(Child& c)
{
    ::close(c.fd);
    // Blocks until the child is reaped. The task's own error text wins; otherwise failure is
    // judged from a signal, then a nonzero or abnormal exit, then a part frame still pending.
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {}
    Outcome& o = c.outcome;
    o.task = c.task;
    if (c.errorSent) return;
    if (WIFSIGNALED(status))
        o.failure = "killed by signal " + std::to_string(WTERMSIG(status));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        o.failure = "exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    else if (!c.pending.empty())
        o.failure = "its results are cut short";
    else
        o.ok = true;
}

}  // namespace

void Sender::Send(std::string_view bytes) { WriteFrame(fd_, kMessage, bytes); }

void Run(int count, int jobs, const Task& task, const Collect& collect)
{
    if (jobs < 1) jobs = 1;
    std::vector<Child> running;
    std::exception_ptr problem;
    int next = 0;
    auto launch = [&](int k) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        // Flushing before fork keeps buffered output from being written twice, once by each
        // process.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            const int e = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            throw std::runtime_error(std::string("fork: ") + std::strerror(e));
        }
        if (pid == 0) {
            ::close(fds[0]);
            for (const Child& other : running) ::close(other.fd);
            RunChild(fds[1], k, task);
        }
        ::close(fds[1]);
        // The parent closed its copy of the write end just above, so read returns 0 once the child
        // exits; with that copy open, end of file would never come.
        running.push_back({pid, fds[0], k, {}, {}, false});
    };
    // After a failure to start a task, or one in `collect`, no more start;
    // those running are waited for, so that none is left behind.
    while (!running.empty() || (!problem && next < count)) {
        while (!problem && next < count && int(running.size()) < jobs) {
            try {
                launch(next++);
            } catch (...) {
                problem = std::current_exception();
            }
        }
        // Reached when starting failed before any child ran, or when every task is done.
        if (running.empty()) break;
        std::vector<pollfd> fds;
        for (const Child& c : running) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // Not expected; reading in turn still empties every pipe.
            for (pollfd& f : fds) f.revents = POLLIN;
        }
        std::vector<size_t> ended;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Child& c = running[i];
            char buffer[65536];
            ssize_t n;
            // A return of 0 (end of file), or any error other than EINTR, ends the child here.
            while ((n = ::read(c.fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {}
            if (n > 0) {
                c.pending.append(buffer, size_t(n));
                TakeFrames(c);
            } else {
                ended.push_back(i);
            }
        }
        std::vector<Child> done;
        for (size_t i : ended) done.push_back(std::move(running[i]));
        // `ended` is ascending, so erasing from the back keeps the remaining indices valid.
        for (size_t k = ended.size(); k-- > 0;) running.erase(running.begin() + std::ptrdiff_t(ended[k]));
        for (Child& c : done) {
            Finish(c);
            // After a problem, children are still reaped, but their outcomes are not reported.
            if (problem) continue;
            try {
                collect(c.outcome);
            } catch (...) {
                problem = std::current_exception();
            }
        }
    }
    // Only now, with no child left unreaped, is the first problem raised.
    if (problem) std::rethrow_exception(problem);
}

}  // namespace commands::forkwork
