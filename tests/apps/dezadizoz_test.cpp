// The desktop program started under a mode's name (a link to the program),
// headless.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/testsupport.h"

namespace {

// Starts `program` and returns the first line it writes to stderr that
// starts with "Deza Dizoz:", then ends it. Empty if it ended without one.
std::string ModeLine(const std::string& program)
{
    int fd[2];
    if (pipe(fd) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 2);
        close(fd[0]);
        close(fd[1]);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd[1]);
    FILE* err = fdopen(fd[0], "r");
    std::string found;
    char line[512];
    while (fgets(line, sizeof line, err)) {
        if (std::string(line).rfind("Deza Dizoz:", 0) == 0) {
            found = line;
            break;
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(err);
    return found;
}

TEST(Dezadizoz, ModeComesFromTheNameTheProgramIsStartedUnder)
{
    testsupport::TempDir dir;
    const struct {
        const char* name;
        const char* line;
    } cases[] = {{"modelbatch", "Deza Dizoz: batch mode\n"},
                 {"ModelBatch.exe", "Deza Dizoz: batch mode\n"},
                 {"sensitivity", "Deza Dizoz: sensitivity mode\n"}};
    for (const auto& c : cases) {
        const std::string link = dir.File(c.name);
        ASSERT_EQ(symlink(DEZADIZOZ_PATH, link.c_str()), 0);
        EXPECT_EQ(ModeLine(link), c.line) << c.name;
    }
}

}  // namespace
