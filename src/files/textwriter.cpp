// TextWriter (whole lines out, a cut line taken back) and AtomicFileWriter
// (a file replaced only once complete), with the removal of the temporaries
// a killed save left. Their OS calls go through the seam of textio_impl.h.
#include "files/textio.h"
#include "files/textio_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace textio {

namespace {
constexpr size_t WriteBufferSize = 1 << 16;

// When this process started: temporaries older than that whose writer holds
// no lock are left over from a killed save.
const struct timespec g_processStart = [] {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();
}  // namespace

int RemoveStaleTemporaries(const std::string& target)
{
    const std::string folder = DirName(target);
    const std::string prefix = "." + BaseName(target) + ".tmp";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // mkstemp's six characters, letters and digits.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool ours = true;
        for (size_t i = prefix.size(); i < name.size(); ++i)
            if (!std::isalnum(static_cast<unsigned char>(name[i]))) ours = false;
        if (!ours) continue;
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A live writer holds the lock; one that has only just made its file
        // may not hold it yet, so a file newer than this process is left.
        const bool stale =
            ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_mtim.tv_sec < g_processStart.tv_sec ||
             (st.st_mtim.tv_sec == g_processStart.tv_sec && st.st_mtim.tv_nsec < g_processStart.tv_nsec)) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (stale && ::unlink(path.c_str()) == 0) ++removed;
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

// ---------------------------------------------------------------------------
// TextWriter

TextWriter::TextWriter(const std::string& path, Lock lock) : buf_(WriteBufferSize)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) RaiseOsError(EISDIR);
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) RaiseNotRegularFile();
    }
    if (const int e = Injected()) RaiseOsError(e);
    // Not cut at open: the file is only cut once it is known to be a regular
    // file no other run holds. O_NONBLOCK keeps a pipe without a reader from
    // blocking the open.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ < 0) RaiseOsError(errno);
    auto fail = [this](int err) {
        ::close(fd_);
        fd_ = -1;
        if (err) RaiseOsError(err);
    };
    if (::fstat(fd_, &st) != 0) fail(errno);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        fail(0);
        RaiseNotRegularFile();
    }
    discards_ = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
    if (S_ISREG(st.st_mode)) {
        // A file system without locks (ENOLCK, EOPNOTSUPP) still takes the run.
        if (lock == Lock::ForRun && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            fail(0);
            RaiseOutputBusy(path);
        }
        if (::ftruncate(fd_, 0) != 0) fail(errno);
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(errno);
}

TextWriter::TextWriter(int fd) : fd_(fd), buf_(WriteBufferSize) {}

TextWriter::~TextWriter()
{
    if (fd_ >= 0) ::close(fd_);
}

char* TextWriter::Reserve(size_t n)
{
    if (used_ + n > buf_.size()) {
        FlushWholeLines();
        if (used_ + n > buf_.size()) buf_.resize(used_ + n);
    }
    return buf_.data() + used_;
}

// A full buffer goes out up to its last line end, so that a run killed
// between two writes leaves whole lines; the rest waits for the next write.
void TextWriter::FlushWholeLines()
{
    size_t end = used_;
    while (end > 0 && buf_[end - 1] != '\n') --end;
    if (end == 0) {
        Flush();  // no line end in a whole buffer: nothing to keep whole
        return;
    }
    const size_t tail = used_ - end;
    used_ = 0;  // as Flush: a failed write drops the buffer
    WriteOut(buf_.data(), end);
    std::memmove(buf_.data(), buf_.data() + end, tail);
    used_ = tail;
}

void TextWriter::Write(const char* s, size_t n)
{
    char* p = Reserve(n);
    std::memcpy(p, s, n);
    used_ += n;
}

void TextWriter::WriteOut(const char* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = SysWrite(fd_, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            DropCutLine(data, done);
            if (cutLineLeft_) {
                cutLineLeft_ = false;
                try {
                    RaiseOsError(err);
                } catch (const EInOutError& e) {
                    throw EInOutError(e.Message() + " (the file ends in a cut line that could not be removed)", err);
                }
            }
            RaiseOsError(err);
        }
        done += size_t(w);
    }
    written_ += n;
}

// A write that failed part-way (a disk that filled up) leaves the start of a
// line at the end of the file, which a reader would take for a record with
// cut numbers. The file is cut back to its last whole line; devices and pipes
// cannot be cut and keep what they got.
void TextWriter::DropCutLine(const char* data, size_t done)
{
    size_t keep = done;
    while (keep > 0 && data[keep - 1] != '\n') --keep;
    if (keep == done) return;
    const off_t end = off_t(written_ + keep);
    written_ += keep;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    int err = InjectedCall(faultseam::Call::CutBack);
    if (!err && ::ftruncate(fd_, end) != 0) err = errno;
    if (!err && ::lseek(fd_, end, SEEK_SET) < 0) err = errno;
    if (err) cutLineLeft_ = true;
}

void TextWriter::Flush()
{
    if (used_ == 0) return;
    const size_t n = used_;
    used_ = 0;  // a failed flush drops the buffer rather than retrying it forever
    WriteOut(buf_.data(), n);
}

void TextWriter::Sync()
{
    Flush();
    if (const int e = Injected()) RaiseOsError(e);
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) RaiseOsError(errno);
}

void TextWriter::Close()
{
    if (fd_ < 0) return;
    try {
        Flush();
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    const int injected = Injected();
    int rc = ::close(fd_);
    fd_ = -1;
    if (injected) {
        rc = -1;
        errno = injected;
    }
    if (rc != 0 && errno != EINTR) RaiseOsError(errno);
}

// ---------------------------------------------------------------------------
// AtomicFileWriter

AtomicFileWriter::AtomicFileWriter(const std::string& target, Links links) : target_(target)
{
    mode_t mode;
    struct stat st;
    const bool isLink = ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (isLink && links == Links::Follow) {
        // Replace the file the link points to, not the link.
        char resolved[PATH_MAX];
        if (::realpath(target.c_str(), resolved)) {
            target_ = resolved;
        }
    }
    // A link to be replaced is a new file: what it names plays no part.
    if (!(isLink && links == Links::Replace) && ::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) RaiseOsError(EISDIR);
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) RaiseNotRegularFile();
        if (!S_ISREG(st.st_mode)) {
            out_ = std::make_unique<TextWriter>(target_);
            return;
        }
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::string templ = DirName(target_) + "/." + BaseName(target_) + ".tmpXXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    RemoveStaleTemporaries(target_);
    if (const int e = Injected()) RaiseOsError(e);
    const int fd = ::mkstemp(name.data());
    if (fd < 0) RaiseOsError(errno);
    temp_ = name.data();
    out_ = std::make_unique<TextWriter>(fd);
    // The lock tells a later save that this file's writer is alive; where
    // the file system has no locks, the age rule alone keeps it.
    ::flock(fd, LOCK_EX | LOCK_NB);
    int err = InjectedCall(faultseam::Call::Chmod);
    if (!err && ::fchmod(fd, mode) != 0) err = errno;
    if (err) {
        Abort();
        RaiseOsError(err);
    }
}

AtomicFileWriter::~AtomicFileWriter() { Abort(); }

void AtomicFileWriter::Finish()
{
    if (done_ || finished_) return;
    try {
        out_->Sync();
        out_->Close();
    } catch (...) {
        Abort();
        throw;
    }
    finished_ = true;
}

void AtomicFileWriter::Commit()
{
    if (done_) return;
    try {
        Finish();
        if (temp_.empty()) {
            done_ = true;
            return;
        }
        if (const int e = Injected()) RaiseOsError(e);
        if (::rename(temp_.c_str(), target_.c_str()) != 0) RaiseOsError(errno);
    } catch (...) {
        Abort();
        throw;
    }
    done_ = true;
    // Make the rename itself durable. The new file is in place by now, so a
    // failure says so rather than that the save failed.
    int err = InjectedCall(faultseam::Call::SyncFolder);
    const int dfd = err ? -1 : ::open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!err && dfd < 0) err = errno;
    if (dfd >= 0) {
        if (::fsync(dfd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
        ::close(dfd);
    }
    if (err) {
        try {
            RaiseOsError(err);
        } catch (const EInOutError& e) {
            throw EInOutError(e.Message() + " (the file was replaced, but its folder could not be synced to disk)",
                              err);
        }
    }
}

void AtomicFileWriter::Abort() noexcept
{
    if (done_) return;
    done_ = true;
    out_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

}  // namespace textio
