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
// Blanks, control characters and line ends a number reader skips before it
// gives up on finding a number: a file of nothing else (a huge sparse file)
// is bad input, not a long wait.
constexpr size_t MaxSkippedBeforeNumber = size_t(1) << 20;

// EInOutError for an OS error number: "File not found", "Disk full" or
// "I/O error %d".
[[noreturn]] void RaiseOsError(int err);
[[noreturn]] void RaiseInvalidNumeric();

// A file that is not a regular file where one is needed (a pipe, a device,
// a socket): raised as EInOutError "Not a regular file".
[[noreturn]] void RaiseNotRegularFile();
// Another run holds the lock of the output file `path` (EOutputFileBusy).
[[noreturn]] void RaiseOutputBusy(const std::string& path);

// Reads regular files only: a pipe would block the open, a device such as
// /dev/zero never end; both are refused without waiting.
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
    // How a number read by ReadNumberAtEnd ended.
    enum class NumberEnd {
        Whole,  // a token followed by a character
        NoneLeft,  // the data ended before a token started; value 0
        CutByFileEnd,  // a token that the end of the data cut; value 0 unless it reads
    };
    // ReadNumber for a reader that must tell a whole last line from one
    // cut short: a token that runs into the end of the data is not refused.
    NumberEnd ReadNumberAtEnd(double& value);
    // True at the start of the data or just after a line end (also at its end).
    bool AfterLineEnd() const;
    // Up to n characters, stopping before a line end or the end of the file.
    std::string ReadChars(int n);
    // Up to n characters, stopping before a blank, a line end or the end of
    // the file; the rest of a longer field stays unread.
    std::string ReadField(int n);
    // The rest of the line, without its line end, which is consumed.
    std::string ReadLine();
    // Discards the rest of the line and its line end. More than
    // MaxSkippedBeforeNumber NULs in a row raise "Invalid numeric input".
    void SkipLine();
    void Rewind();

private:
    int Peek();  // next byte, or -1 at the end of the data (Ctrl-Z included)
    void Advance() { ++pos_; }
    bool Fill();
    void ConsumeLineEnd();
    void SkipBlanks();  // raises "Invalid numeric input" past MaxSkippedBeforeNumber

    int fd_ = -1;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
    bool atEnd_ = false;
    int lastFilled_ = '\n';  // last byte of the data read before the current buffer
};

class TextWriter {
public:
    enum class Lock { None, ForRun };
    // Creates or truncates the file; raises EInOutError. A pipe or socket is
    // refused ("Not a regular file") rather than waited for; devices are
    // written into. Lock::ForRun takes an advisory lock (flock) on a regular
    // file before cutting it, held until the writer closes, and refuses a
    // file another writer holds (EOutputFileBusy) without touching it.
    explicit TextWriter(const std::string& path, Lock lock = Lock::None);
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
    void Sync();  // Flush and fsync
    void Close();  // Flush and close; raises on failure
    // The file is the null device: what is written is lost anyway, so a
    // writer may skip making it (a sweep's runs without their own files).
    bool Discards() const { return discards_; }

private:
    void WriteOut(const char* data, size_t n);
    void FlushWholeLines();
    void DropCutLine(const char* data, size_t done);
    int fd_ = -1;
    std::vector<char> buf_;
    size_t used_ = 0;
    size_t written_ = 0;  // bytes in the file
    bool cutLineLeft_ = false;
    bool discards_ = false;
};

// Writes a file through a temporary file in the same folder that replaces
// the target only once it is complete and on disk. Until Commit the target
// is untouched; a failure, or destruction without Commit, removes the
// temporary file. A target that exists and is a device is written directly:
// replacing it would put a plain file in its place; a pipe or socket is
// refused. The temporary file, ".NAME.tmpXXXXXX" beside the target, is
// locked (flock) while it is written; one left by a writer that was killed
// (unlocked, and older than this process) is removed by the next save of the
// same target.
//
// A symbolic link at the target: Links::Follow (a save in the desktop
// program) replaces the file the link names and keeps the link;
// Links::Replace (a result a command or library creates) replaces the link
// itself, so that the file it names is never written.
enum class Links { Follow, Replace };

class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const std::string& target, Links links = Links::Follow);  // raises EInOutError
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    TextWriter& Out() { return *out_; }
    // The data to disk and the file closed, the target still untouched: what
    // can fail before Commit's rename, so that several files can be made
    // ready first and then renamed together. Raises; the temporary goes.
    void Finish();
    void Commit();
    void Abort() noexcept;
    const std::string& TempPath() const { return temp_; }

private:
    std::string target_;
    std::string temp_;  // empty when writing directly
    std::unique_ptr<TextWriter> out_;
    bool done_ = false, finished_ = false;
};

template <class Body>
void WriteFileAtomically(const std::string& target, Body&& body, Links links = Links::Follow)
{
    AtomicFileWriter file(target, links);
    body(file.Out());
    file.Commit();
}

bool FileExists(const std::string& path);
// Both names exist and are the same file (links and different spellings
// of one path included).
bool SameFile(const std::string& a, const std::string& b);
// A file name or argument for a message: whole up to `max` characters,
// otherwise its start, "..." and its length. A NUL is shown as \0: it would
// end the message where it is printed.
std::string ForMessage(const std::string& text, size_t max = 200);

// SameFile, or neither names an existing file and both name the same entry
// of the same folder (a file a writer is about to create).
bool SameFileOrPlace(const std::string& a, const std::string& b);

// Temporary files of AtomicFileWriter for `target` that their writer left
// behind (killed during a save): unlocked and last changed before this
// process started. Removes them; returns how many.
int RemoveStaleTemporaries(const std::string& target);

// Test seam for the writers' failure paths: the n-th OS call by which a
// writer changes a file (creating it, write, fsync, close, rename) fails with
// `err`; a failing write first writes all but the last byte of its data, as
// a disk that fills up part-way does. Only tests arm it; unarmed it costs one pointer test per
// OS call.
namespace faultseam {
void Arm(long n, int err);
void Disarm();  // both kinds
// OS calls counted since Arm.
long Calls();

// Calls outside the count above, each failed on its own: reads and the
// rewind's seek, and the writers' calls whose failure comes after the data
// is safe (the temporary file's mode, cutting back a cut line, syncing the
// folder after the rename). The n-th call of `call` fails with `err`.
enum class Call { Read, Seek, Chmod, CutBack, SyncFolder };
void ArmCall(Call call, long n, int err);
// "read", "seek", "chmod", "cutback", "syncfolder"; false for another name.
bool CallFromName(const std::string& name, Call& call);
}  // namespace faultseam

}  // namespace textio
