#pragma once
// Work shared out over processes. The model's tables are global, so work
// that runs the model in parallel needs a process of its own for each piece:
// each task runs in a forked child and sends its results back through a pipe.
// How a child can fail (its task throws, it is killed, it exits early, its
// results arrive cut short) is judged here once.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace commands::forkwork {

// A task's way back to the parent: each Send arrives whole or not at all.
class Sender {
public:
    explicit Sender(int fd) : fd_(fd) {}
    void Send(std::string_view bytes);

private:
    int fd_;
};

struct Outcome {
    int task = 0;
    std::vector<std::string> messages;  // those that arrived whole, in the order sent
    bool ok = false;  // the task returned and its process exited cleanly with every message through
    std::string failure;  // why not: the task's exception, a signal, an exit status, or results cut short
};

using Task = std::function<void(int task, Sender& send)>;
using Collect = std::function<void(Outcome& outcome)>;

// Runs tasks 0 to count - 1, each in a child process of its own, started in
// order and at most `jobs` at a time; `collect` sees each task's outcome in
// the parent as its process ends (in the order they end). A task's
// exception ends only its own process. Throws std::runtime_error when a
// process cannot be started, after the running ones have ended; an
// exception from `collect` is raised the same way.
void Run(int count, int jobs, const Task& task, const Collect& collect);

}  // namespace commands::forkwork
