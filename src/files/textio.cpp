// What the reader and the writers share: the errors they raise, and file
// names and identities (the same file, a name for a message).
#include "files/textio.h"
#include "files/textio_impl.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace textio {

std::string DirName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RaiseOsError(int err)
{
    if (err == ENOENT) throw EInOutError(msg::FileNotFound, err);
    if (err == ENOSPC) throw EInOutError(msg::DiskFull, err);
    throw EInOutError("I/O error " + std::to_string(err), err);
}

void RaiseInvalidNumeric() { throw EInOutError(msg::InvalidNumericInput, EINVAL); }

void RaiseNotRegularFile() { throw EInOutError(msg::NotRegularFile, EINVAL); }

void RaiseOutputBusy(const std::string& path)
{
    throw EOutputFileBusy("The output file \"" + ForMessage(path) + "\" is being written by another run.");
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string ForMessage(const std::string& text, size_t max)
{
    std::string shown = text.size() <= max ? text : text.substr(0, max);
    for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2))
        shown.replace(at, 1, "\\0");
    if (text.size() <= max) return shown;
    return shown + "... (" + std::to_string(text.size()) + " characters)";
}

namespace {
// The folder of `path` resolved (links and "..", "." taken out), then the
// file's own name; empty when the folder cannot be resolved.
std::string ResolvedPlace(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(DirName(path).c_str(), resolved)) return {};
    return std::string(resolved) + "/" + BaseName(path);
}
}  // namespace

bool SameFileOrPlace(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty()) return false;
    if (SameFile(a, b)) return true;
    if (FileExists(a) || FileExists(b)) return false;
    const std::string pa = ResolvedPlace(a);
    return !pa.empty() && pa == ResolvedPlace(b);
}

}  // namespace textio
