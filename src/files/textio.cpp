#include "files/textio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "files/numforms.h"

namespace textio {

namespace {
constexpr size_t ReadBufferSize = 1 << 16;
constexpr size_t WriteBufferSize = 1 << 16;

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
struct FaultPlan {
    long failAt = 0;
    int err = 0;
    long calls = 0;
    int pending = 0;  // the failure that follows a short write
};
FaultPlan g_plan;
FaultPlan* g_armed = nullptr;

// The error the seam puts in place of this OS call, or 0.
inline int Injected()
{
    if (!g_armed) [[likely]]
        return 0;
    return ++g_armed->calls == g_armed->failAt ? g_armed->err : 0;
}

ssize_t SysWrite(int fd, const char* p, size_t n)
{
    if (g_armed) [[unlikely]] {
        if (const int e = g_armed->pending) {
            g_armed->pending = 0;
            errno = e;
            return -1;
        }
        if (const int e = Injected()) {
            if (n > 1) {
                g_armed->pending = e;
                return ::write(fd, p, n - 1);
            }
            errno = e;
            return -1;
        }
    }
    return ::write(fd, p, n);
}
}  // namespace

namespace faultseam {
void Arm(long n, int err)
{
    g_plan = FaultPlan{n, err, 0, 0};
    g_armed = &g_plan;
}

void Disarm()
{
    g_armed = nullptr;
}

long Calls()
{
    return g_plan.calls;
}
}  // namespace faultseam

void RaiseOsError(int err)
{
    if (err == ENOENT) throw EInOutError(msg::FileNotFound, err);
    if (err == ENOSPC) throw EInOutError(msg::DiskFull, err);
    throw EInOutError("I/O error " + std::to_string(err), err);
}

void RaiseInvalidNumeric()
{
    throw EInOutError(msg::InvalidNumericInput, EINVAL);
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

// ---------------------------------------------------------------------------
// TextReader

TextReader::TextReader(const std::string& path) : buf_(ReadBufferSize)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) RaiseOsError(errno);
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        RaiseOsError(EISDIR);
    }
}

TextReader::~TextReader()
{
    if (fd_ >= 0) ::close(fd_);
}

bool TextReader::Fill()
{
    if (atEnd_) return false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseOsError(errno);
        }
        pos_ = 0;
        len_ = size_t(n);
        if (n == 0) atEnd_ = true;
        return n > 0;
    }
}

inline int TextReader::Peek()
{
    if (pos_ >= len_ && !Fill()) return -1;
    const unsigned char c = static_cast<unsigned char>(buf_[pos_]);
    return c == CtrlZ ? -1 : c;
}

bool TextReader::Eof()
{
    return Peek() < 0;
}

double TextReader::ReadNumber()
{
    int c;
    while ((c = Peek()) >= 0 && c <= 32) Advance();
    if (c < 0) return 0.0;
    char token[MaxToken];
    int n = 0;
    while ((c = Peek()) > 32) {
        if (n == MaxToken) RaiseInvalidNumeric();
        token[n++] = char(c);
        Advance();
    }
    double v = 0.0;
    if (!numforms::ParseReal(std::string_view(token, size_t(n)), v)) RaiseInvalidNumeric();
    return v;
}

std::string TextReader::ReadChars(int n)
{
    std::string s;
    int c;
    while (int(s.size()) < n && (c = Peek()) >= 0 && c != '\r' && c != '\n') {
        s.push_back(char(c));
        Advance();
    }
    return s;
}

void TextReader::ConsumeLineEnd()
{
    const int c = Peek();
    if (c == '\r') {
        Advance();
        if (Peek() == '\n') Advance();
    } else if (c == '\n') {
        Advance();
    }
}

std::string TextReader::ReadLine()
{
    std::string s;
    int c;
    while ((c = Peek()) >= 0 && c != '\r' && c != '\n') {
        s.push_back(char(c));
        Advance();
    }
    ConsumeLineEnd();
    return s;
}

void TextReader::SkipLine()
{
    for (;;) {
        if (pos_ >= len_ && !Fill()) return;
        const char* p = buf_.data() + pos_;
        const char* e = buf_.data() + len_;
        while (p < e && *p != '\r' && *p != '\n' && *p != CtrlZ) ++p;
        pos_ = size_t(p - buf_.data());
        if (p < e) break;
    }
    ConsumeLineEnd();
}

void TextReader::Rewind()
{
    if (::lseek(fd_, 0, SEEK_SET) < 0) RaiseOsError(errno);
    pos_ = len_ = 0;
    atEnd_ = false;
}

// ---------------------------------------------------------------------------
// TextWriter

TextWriter::TextWriter(const std::string& path) : buf_(WriteBufferSize)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RaiseOsError(EISDIR);
    if (const int e = Injected()) RaiseOsError(e);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) RaiseOsError(errno);
}

TextWriter::TextWriter(int fd) : fd_(fd), buf_(WriteBufferSize) {}

TextWriter::~TextWriter()
{
    if (fd_ >= 0) ::close(fd_);
}

char* TextWriter::Reserve(size_t n)
{
    if (used_ + n > buf_.size()) {
        Flush();
        if (n > buf_.size()) buf_.resize(n);
    }
    return buf_.data() + used_;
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
    if (::ftruncate(fd_, end) == 0) ::lseek(fd_, end, SEEK_SET);
    written_ += keep;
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

AtomicFileWriter::AtomicFileWriter(const std::string& target) : target_(target)
{
    mode_t mode;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Replace the file the link points to, not the link.
        char resolved[PATH_MAX];
        if (::realpath(target.c_str(), resolved)) {
            target_ = resolved;
        }
    }
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) RaiseOsError(EISDIR);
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
    if (const int e = Injected()) RaiseOsError(e);
    const int fd = ::mkstemp(name.data());
    if (fd < 0) RaiseOsError(errno);
    temp_ = name.data();
    ::fchmod(fd, mode);
    out_ = std::make_unique<TextWriter>(fd);
}

AtomicFileWriter::~AtomicFileWriter()
{
    Abort();
}

void AtomicFileWriter::Commit()
{
    if (done_) return;
    try {
        out_->Sync();
        out_->Close();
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
    // Make the rename itself durable.
    const int dfd = ::open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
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
