/*
 * Backs the fuzz targets with an in-memory file named by its /proc/self/fd path, and a failure
 * that prints to stderr and aborts. It also checks that a caught file error carries the bad-token
 * message, and resets the model: it closes both files, clears globals and run control, runs
 * start-up and routes core messages into a list.
 */
#include "fuzzsupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "files/fileio.h"
#include "run/runcontrol.h"

namespace fuzzsupport {

namespace {
std::vector<std::string> g_messages;
void Capture(const std::string& text) { g_messages.push_back(text); }
}  // namespace

MemFile::MemFile()
{
    fd_ = ::memfd_create("fuzz-input", 0);
    if (fd_ < 0) Fail("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void MemFile::Set(const uint8_t* data, size_t size)
{
    // Truncating first means no tail of a longer previous input survives. The loop resumes from
    // the offset reached, because pwrite may write fewer bytes than asked.
    if (::ftruncate(fd_, 0) != 0) Fail("ftruncate failed");
    size_t done = 0;
    while (done < size) {
        const ssize_t w = ::pwrite(fd_, data + done, size - done, off_t(done));
        if (w <= 0) Fail("pwrite failed");
        done += size_t(w);
    }
}

void Fail(const std::string& what)
{
    std::fprintf(stderr, "promise broken: %s\n", what.c_str());
    std::abort();
}

void ExpectInvalidNumeric(const EInOutError& e)
{
    if (e.Message() != msg::InvalidNumericInput) Fail("file error '" + e.Message() + "' instead of a bad token");
}

void FreshModel()
{
    CloseDriverFile();
    CloseOutputFile();
    ClearGlobals();
    RunControl = TRunControl{};
    StartUp();
    g_messages.clear();
    SetCoreMessageSink(&Capture);
}

const std::vector<std::string>& CoreMessagesShown() { return g_messages; }

}  // namespace fuzzsupport
