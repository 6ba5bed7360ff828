// Buffered text files with the reading rules every file format shares:
// numbers are tokens of up to 64 characters separated by characters of code
// 32 or less (line ends included), Ctrl-Z ends the file, and a line ends at
// CR LF, a lone CR or a lone LF. Writers always end lines with CR LF.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model/stypes.h"

namespace textio {

constexpr int MaxToken = 64;
constexpr char CtrlZ = 26;

// EInOutError for an OS error number: "File not found", "Disk full" or
// "I/O error %d".
[[noreturn]] void RaiseOsError(int err);
[[noreturn]] void RaiseInvalidNumeric();

class TextReader {
public:
    explicit TextReader(const std::string& path);  // raises EInOutError
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // No character left, or the next one is Ctrl-Z.
    bool Eof();
    // Next number; 0 when the file ends before a token starts; a token that
    // is not a number (or is longer than 64 characters) raises
    // "Invalid numeric input".
    double ReadNumber();
    // Up to n characters, stopping before a line end or the end of the file.
    std::string ReadChars(int n);
    // The rest of the line, without its line end, which is consumed.
    std::string ReadLine();
    // Discards the rest of the line and its line end.
    void SkipLine();
    void Rewind();

private:
    int Peek();  // next byte, or -1 at the end of the data (Ctrl-Z included)
    void Advance() { ++pos_; }
    bool Fill();
    void ConsumeLineEnd();

    int fd_ = -1;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
    bool atEnd_ = false;
};

class TextWriter {
public:
    // Creates or truncates the file; raises EInOutError.
    explicit TextWriter(const std::string& path);
    // Takes over an open descriptor.
    explicit TextWriter(int fd);
    ~TextWriter();  // closes without reporting errors; call Close() to see them
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // Room for n characters in the buffer; Commit(end) marks them written.
    char* Reserve(size_t n);
    void Commit(char* end) { used_ = size_t(end - buf_.data()); }
    void Write(const char* s, size_t n);
    void Write(const std::string& s) { Write(s.data(), s.size()); }
    void EndLine() { Write("\r\n", 2); }
    void Flush();
    void Sync();   // Flush and fsync
    void Close();  // Flush and close; raises on failure

private:
    void WriteOut(const char* data, size_t n);
    void DropCutLine(const char* data, size_t done);
    int fd_ = -1;
    std::vector<char> buf_;
    size_t used_ = 0;
    size_t written_ = 0;  // bytes in the file
};

// Writes a file through a temporary file in the same folder that replaces
// the target only once it is complete and on disk. Until Commit the target
// is untouched; a failure, or destruction without Commit, removes the
// temporary file. A target that exists and is no regular file (a device, a
// pipe) is written directly: replacing it would put a plain file in its place.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const std::string& target);  // raises EInOutError
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    TextWriter& Out() { return *out_; }
    void Commit();
    void Abort() noexcept;
    const std::string& TempPath() const { return temp_; }

private:
    std::string target_;
    std::string temp_;  // empty when writing directly
    std::unique_ptr<TextWriter> out_;
    bool done_ = false;
};

template <class Body>
void WriteFileAtomically(const std::string& target, Body&& body)
{
    AtomicFileWriter file(target);
    body(file.Out());
    file.Commit();
}

bool FileExists(const std::string& path);
// Both names exist and are the same file (links and different spellings
// of one path included).
bool SameFile(const std::string& a, const std::string& b);

// Test seam for the writers' failure paths: the n-th OS call by which a
// writer changes a file (creating it, write, fsync, close, rename) fails with
// `err`; a failing write first writes all but the last byte of its data, as
// a disk that fills up part-way does. Only tests arm it; unarmed it costs one pointer test per
// OS call.
namespace faultseam {
void Arm(long n, int err);
void Disarm();
// OS calls counted since Arm.
long Calls();
}  // namespace faultseam

}  // namespace textio
