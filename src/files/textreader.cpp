// TextReader: the reading rules of textio.h over a buffered regular file.
#include "files/textio.h"
#include "files/textio_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/numforms.h"

namespace textio {

namespace {
// Each Fill overwrites the whole buffer, so pos_ and len_ index only the current chunk.
constexpr size_t ReadBufferSize = 1 << 16;
}  // namespace

TextReader::TextReader(const std::string& path) : buf_(ReadBufferSize)
{
    // Without O_NONBLOCK opening a pipe would wait for a writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) RaiseOsError(errno);
    struct stat st;
    // A directory is turned into EISDIR and goes through RaiseOsError, so it is reported as an OS
    // error rather than "Not a regular file".
    const int err = ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    // The descriptor is closed here because the destructor does not run when the constructor
    // throws.
    if (err || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        if (err) RaiseOsError(err);
        RaiseNotRegularFile();
    }
}

TextReader::~TextReader()
{
    if (fd_ >= 0) ::close(fd_);
}

bool TextReader::Fill()
{
    if (atEnd_) return false;
    // The last byte of the data so far, before the read replaces it.
    if (len_ > 0) lastFilled_ = static_cast<unsigned char>(buf_[len_ - 1]);
    for (;;) {
        ssize_t n;
        if (const int e = InjectedCall(faultseam::Call::Read)) {
            n = -1;
            errno = e;
        } else {
            n = ::read(fd_, buf_.data(), buf_.size());
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseOsError(errno);
        }
        pos_ = 0;
        len_ = size_t(n);
        // atEnd_ latches, so later Peeks do not call read again; only Rewind clears it.
        if (n == 0) atEnd_ = true;
        return n > 0;
    }
}

inline int TextReader::Peek()
{
    if (pos_ >= len_ && !Fill()) return -1;
    const unsigned char c = static_cast<unsigned char>(buf_[pos_]);
    // Ctrl-Z is reported as the end but not consumed, so Eof stays true and every reader stops at
    // it.
    return c == CtrlZ ? -1 : c;
}

bool TextReader::Eof() { return Peek() < 0; }

void TextReader::SkipBlanks()
{
    size_t skipped = 0;
    int c;
    while ((c = Peek()) >= 0 && c <= 32) {
        if (++skipped > MaxSkippedBeforeNumber) RaiseInvalidNumeric();
        Advance();
    }
}

bool TextReader::AfterLineEnd() const
{
    int prev;
    if (pos_ > 0 && pos_ <= len_)
        prev = static_cast<unsigned char>(buf_[pos_ - 1]);
    else
        prev = lastFilled_;
    return prev == '\n' || prev == '\r';
}

TextReader::NumberEnd TextReader::ReadNumberAtEnd(double& value)
{
    value = 0.0;
    SkipBlanks();
    int c = Peek();
    if (c < 0) return NumberEnd::NoneLeft;
    char token[MaxToken];
    int n = 0;
    bool tooLong = false;
    // A 65th token character sets tooLong, is consumed, and ends the loop; the token is then
    // refused or treated as cut.
    while ((c = Peek()) > 32) {
        if (n == MaxToken)
            tooLong = true;
        else
            token[n++] = char(c);
        Advance();
        if (tooLong) break;
    }
    // Ctrl-Z is an end the file chose; only the end of the data cuts.
    const bool cut = Peek() < 0 && pos_ >= len_;
    double v = 0.0;
    if (tooLong || !numforms::ParseReal(std::string_view(token, size_t(n)), v)) {
        // An unreadable token at the end of the data is reported with value 0 instead of raising:
        // a line cut mid-write is expected there.
        if (cut) return NumberEnd::CutByFileEnd;
        RaiseInvalidNumeric();
    }
    value = v;
    return cut ? NumberEnd::CutByFileEnd : NumberEnd::Whole;
}

double TextReader::ReadNumber()
{
    SkipBlanks();
    int c = Peek();
    if (c < 0) return 0.0;
    char token[MaxToken];
    int n = 0;
    while ((c = Peek()) > 32) {
        // Raises on the 65th character instead of reading on, unlike ReadNumberAtEnd.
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

std::string TextReader::ReadField(int n)
{
    std::string s;
    int c;
    while (int(s.size()) < n && (c = Peek()) >= 0 && c != ' ' && c != '\r' && c != '\n') {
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
    // A line may be long, but a megabyte of NULs is no text (a sparse or
    // zeroed file): refused rather than read to its end, however large.
    size_t nuls = 0;
    for (;;) {
        // Scans the raw buffer directly rather than calling Peek per byte; the NUL count carries
        // across chunks.
        if (pos_ >= len_ && !Fill()) return;
        const char* p = buf_.data() + pos_;
        const char* e = buf_.data() + len_;
        for (; p < e && *p != '\r' && *p != '\n' && *p != CtrlZ; ++p) {
            if (*p != '\0')
                nuls = 0;
            else if (++nuls > MaxSkippedBeforeNumber)
                RaiseInvalidNumeric();
        }
        pos_ = size_t(p - buf_.data());
        // Stopped at CR, LF or Ctrl-Z. At Ctrl-Z, ConsumeLineEnd consumes nothing, because Peek
        // reports -1 there.
        if (p < e) break;
    }
    ConsumeLineEnd();
}

void TextReader::Rewind()
{
    // The seam is consulted before the real seek, so the tests can fail a rewind without touching
    // the file.
    if (const int e = InjectedCall(faultseam::Call::Seek)) RaiseOsError(e);
    if (::lseek(fd_, 0, SEEK_SET) < 0) RaiseOsError(errno);
    pos_ = len_ = 0;
    atEnd_ = false;
    // Dropping len_ discards the buffered chunk, and resetting lastFilled_ makes AfterLineEnd true
    // again at the start.
    lastFilled_ = '\n';
}

}  // namespace textio
