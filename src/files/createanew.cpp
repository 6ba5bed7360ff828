#include "files/createanew.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "files/textio.h"

namespace createanew {

void WriteFile(const std::string& path, std::string_view bytes)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        textio::WriteFileAtomically(path, [&](textio::TextWriter& out) { out.Write(bytes.data(), bytes.size()); });
        return;
    }
    // AtomicFileWriter keeps a link and replaces the file it names (a save
    // in the desktop program); here the link goes and its file stays. The
    // temporary is named as AtomicFileWriter names its own, so that one left
    // by a killed writer is cleared by the next save.
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string templ = folder + "/." + base + ".tmpXXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) textio::RaiseOsError(errno);
    const std::string temp = name.data();
    try {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd, 0666 & ~mask) != 0) {
            const int err = errno;
            ::close(fd);
            textio::RaiseOsError(err);
        }
        textio::TextWriter out(fd);
        out.Write(bytes.data(), bytes.size());
        out.Sync();
        out.Close();
        if (::rename(temp.c_str(), path.c_str()) != 0) textio::RaiseOsError(errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The rename made durable; the new file is in place whatever this gives.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace createanew
