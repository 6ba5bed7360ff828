/*
 * Runs a program in a forked child, with argv built from the given arguments, and either waits for
 * it (Run) or returns its pid at once (Start, reaped later by Wait). Run builds the child's
 * environment from the test's own plus the given entries. It sends the child's stdout and stderr
 * to files in a temporary folder and sets rlimits and an alarm before exec. It then collects the
 * exit status, both files and the peak resident memory through wait4. Exit status 127 marks a
 * child that could not open its standard files or exec.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "support/testsupport.h"

extern char** environ;

// AddressSanitizer reserves terabytes of address space for its shadow
// memory: under it an address-space cap would stop every child at start.
#if defined(__SANITIZE_ADDRESS__)
#define DEZA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEZA_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef DEZA_ADDRESS_SANITIZER
#define DEZA_ADDRESS_SANITIZER 0
#endif

namespace childprocess {

Result Run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const Limits& limits)
{
    // The temporary folder lives until Run returns, so both files are read back before it is
    // removed.
    testsupport::TempDir io;
    const std::string outPath = io.File("stdout"), errPath = io.File("stderr");
    // execve takes non-const char pointers; the strings are not modified, and the child has its
    // own copy of them after fork.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // An entry replaces the test's own of that name: a second PATH after the
    // first would be ignored by getenv and by the search for programs.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        const std::string_view own(*e);
        const size_t eq = own.find('=');
        // The name keeps its '=', so "PATH=" matches "PATH=/opt" but not "PATHX=1". An entry
        // without '=' gets an empty name and is always kept.
        const std::string_view name = own.substr(0, eq == std::string_view::npos ? 0 : eq + 1);
        bool replaced = false;
        for (const std::string& given : env)
            replaced = replaced || (!name.empty() && given.compare(0, name.size(), name) == 0);
        if (!replaced) envp.push_back(*e);
    }
    // Given entries come after the kept ones, so each name appears once.
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Opened in the child only, so the parent's descriptors stay as they were.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (limits.addressSpaceBytes && !DEZA_ADDRESS_SANITIZER) {
            const rlimit cap{limits.addressSpaceBytes, limits.addressSpaceBytes};
            ::setrlimit(RLIMIT_AS, &cap);
        }
        if (limits.fileSizeBytes) {
            const rlimit cap{limits.fileSizeBytes, limits.fileSizeBytes};
            ::setrlimit(RLIMIT_FSIZE, &cap);
        }
        if (limits.openFiles) {
            const rlimit cap{limits.openFiles, limits.openFiles};
            ::setrlimit(RLIMIT_NOFILE, &cap);
        }
        if (limits.seconds) ::alarm(limits.seconds);  // kept across execve
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    Result r;
    // Any signal, SIGALRM from the seconds cap included, gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = testsupport::ReadFile(outPath);
    r.err = testsupport::ReadFile(errPath);
    // On Linux ru_maxrss is in kilobytes.
    r.maxRssKb = usage.ru_maxrss;
    return r;
}

}  // namespace childprocess

namespace childprocess {

int Start(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // One read-write descriptor serves stdin, stdout and stderr.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(127);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return int(pid);
}

int Wait(int pid)
{
    int status = 0;
    // Each Start needs one Wait to reap its child; a second Wait on the same pid throws.
    if (::waitpid(pid_t(pid), &status, 0) != pid) throw std::runtime_error("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace childprocess
