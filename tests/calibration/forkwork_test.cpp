// The fork-and-collect helper behind the parallel fits, profiles, MCMC
// populations and predictive runs: what comes back from a child that
// succeeds, throws, is killed part-way or exits early.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>

#include "commands/forkwork.h"

namespace {

using commands::forkwork::Outcome;
using commands::forkwork::Sender;

TEST(ForkWork, EachTaskReportsItsMessagesOrWhyItFailed)
{
    // A message several times a pipe's buffer, from two children at once:
    // the parent must read both pipes as they fill.
    const std::string big(3 << 20, 'x');
    std::map<int, Outcome> seen;
    commands::forkwork::Run(
        6, 2,
        [&](int task, Sender& send) {
            switch (task) {
                case 0:
                case 1: send.Send(big); return;
                case 2: send.Send("kept"); throw std::runtime_error("the model failed");
                case 3:
                    send.Send("before");
                    ::kill(::getpid(), SIGKILL);
                    return;
                case 4: std::fflush(stdout); ::_exit(3);
                default: send.Send(""); send.Send("two");
            }
        },
        [&](Outcome& o) { seen[o.task] = o; });
    ASSERT_EQ(seen.size(), 6u);
    for (int t : {0, 1}) {
        EXPECT_TRUE(seen[t].ok) << seen[t].failure;
        ASSERT_EQ(seen[t].messages.size(), 1u);
        EXPECT_EQ(seen[t].messages[0], big);
    }
    const struct {
        int task;
        std::string failure;
        std::vector<std::string> messages;
    } failed[] = {
        {2, "the model failed", {"kept"}}, {3, "killed by signal 9", {"before"}}, {4, "exited with status 3", {}}};
    for (const auto& f : failed) {
        EXPECT_FALSE(seen[f.task].ok) << f.task;
        EXPECT_EQ(seen[f.task].failure, f.failure);
        EXPECT_EQ(seen[f.task].messages, f.messages);
    }
    EXPECT_TRUE(seen[5].ok);
    EXPECT_EQ(seen[5].messages, (std::vector<std::string>{"", "two"}));
}

TEST(ForkWork, ACollectorsErrorWaitsForTheRunningTasksAndStartsNoMore)
{
    int collected = 0;
    EXPECT_THROW(commands::forkwork::Run(
                     5, 2, [](int, Sender& send) { send.Send("r"); },
                     [&](Outcome&) {
                         ++collected;
                         throw std::runtime_error("stop");
                     }),
                 std::runtime_error);
    EXPECT_EQ(collected, 1);
    // No child is left behind to be reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
