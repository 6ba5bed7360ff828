/*
 * Writes and reads the append-only shard files laid out in shard.h. ShardWriter creates NAME.part
 * exclusively and keeps an exclusive flock on it. It appends each record as one buffer carrying
 * its payload length and checksum, and Finish renames the file to NAME.shard. ShardReader reads
 * records by offset with pread, checking magic, the length cap and the checksum before Decode
 * unpacks the payload. ScanShard follows a rename made since the listing, can wait on the writer's
 * lock, and passes each whole record to its callback until the first one that fails.
 */
#include "ensemble/shard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "files/textio.h"
#include "model/stypes.h"

namespace ensemble {

namespace {

constexpr char kFileMagic[8] = {'D', 'Z', 'S', 'H', 'A', 'R', 'D', '1'};
constexpr uint32_t kRecordMagic = 0x31525A44;  // "DZR1"
// The bytes before each payload: magic (4), a zero word (4) and the payload length (8).
constexpr size_t kRecordHead = 16;
// Caps a payload at 2^40 bytes, so that a damaged length field is refused before buf_ is resized
// to it.
constexpr uint64_t kMaxPayload = uint64_t(1) << 40;

// The record checksum (see shard.h): FNV-1a's loop from a start value of its
// own, which stored shards depend on.
uint64_t RecordChecksum(const char* p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= uint8_t(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

template <class T>
void Put(std::vector<char>& b, const T& v)
{
    const char* p = reinterpret_cast<const char*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// Fails instead of reading past `end`; on failure neither `p` nor `v` changes.
template <class T>
bool Get(const char*& p, const char* end, T& v)
{
    if (size_t(end - p) < sizeof v) return false;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return true;
}

// Steady-clock seconds, used only to space the data syncs in Append.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Loops over short reads and EINTR; a read of 0 (end of file) returns false, so a record cut at
// the file's end reads as not whole.
bool ReadFull(int fd, uint64_t offset, char* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

// The payload must be used up exactly: with ntimes 3 and series 2 there are 3 * (2 + 1) = 9
// doubles, so exactly 72 bytes must follow the ntimes field. The values are counted in this check
// even when `withValues` is false.
bool Decode(const std::vector<char>& payload, RunRecord& r, bool withValues)
{
    const char* p = payload.data();
    const char* end = p + payload.size();
    uint8_t status = 0;
    uint32_t mlen = 0;
    uint64_t ntimes = 0;
    // A status above 2 is refused because RunStatus has only three values.
    if (!Get(p, end, r.run) || !Get(p, end, status) || status > 2 || !Get(p, end, mlen)) return false;
    if (size_t(end - p) < mlen) return false;
    r.status = RunStatus(status);
    r.message.assign(p, mlen);
    p += mlen;
    if (!Get(p, end, r.presentTime) || !Get(p, end, r.seconds) || !Get(p, end, r.series) || !Get(p, end, ntimes))
        return false;
    const uint64_t doubles = ntimes * (uint64_t(r.series) + 1);
    if (ntimes > kMaxPayload / 8 || doubles * 8 != uint64_t(end - p)) return false;
    r.times.resize(ntimes);
    if (ntimes > 0) std::memcpy(r.times.data(), p, ntimes * 8);
    p += ntimes * 8;
    if (withValues) {
        r.values.resize(ntimes * r.series);
        if (!r.values.empty()) std::memcpy(r.values.data(), p, r.values.size() * 8);
    } else {
        r.values.clear();
    }
    return true;
}

}  // namespace

const char* StatusName(RunStatus s)
{
    switch (s) {
        case RunStatus::Ok: return "ok";
        case RunStatus::Failed: return "failed";
        case RunStatus::Timeout: return "timeout";
    }
    return "failed";
}

ShardWriter::ShardWriter(const std::string& partPath) : path_(partPath)
{
    // O_EXCL makes the constructor fail when the name already exists, so no two writers can open
    // the same part file.
    fd_ = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) textio::RaiseOsError(errno);
    if (::flock(fd_, LOCK_EX) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        textio::RaiseOsError(err);
    }
    std::vector<char> head(kFileMagic, kFileMagic + 8);
    ssize_t w = ::write(fd_, head.data(), head.size());
    // On a short write with no errno, ENOSPC is reported; the file is cut back to empty first.
    if (w != ssize_t(head.size())) {
        const int err = w < 0 ? errno : ENOSPC;
        if (::ftruncate(fd_, 0) != 0) { /* nothing more to do */
        }
        textio::RaiseOsError(err);
    }
    size_ = head.size();
    lastSync_ = Now();
}

ShardWriter::~ShardWriter()
{
    if (fd_ >= 0) ::close(fd_);
}

void ShardWriter::Append(const RunRecord& r)
{
    std::vector<char> b;
    const size_t n = r.times.size();
    b.reserve(kRecordHead + 64 + r.message.size() + 8 * (n * (r.series + 1)) + 8);
    Put(b, kRecordMagic);
    Put(b, uint32_t(0));
    // The payload length is patched in once it is known; `start` marks where the payload begins,
    // so the checksum covers the payload and not the 16-byte head.
    Put(b, uint64_t(0));  // the payload length, below
    const size_t start = b.size();
    Put(b, r.run);
    Put(b, uint8_t(r.status));
    Put(b, uint32_t(r.message.size()));
    b.insert(b.end(), r.message.begin(), r.message.end());
    Put(b, r.presentTime);
    Put(b, r.seconds);
    Put(b, r.series);
    Put(b, uint64_t(n));
    const char* t = reinterpret_cast<const char*>(r.times.data());
    b.insert(b.end(), t, t + n * 8);
    const char* v = reinterpret_cast<const char*>(r.values.data());
    b.insert(b.end(), v, v + r.values.size() * 8);
    const uint64_t len = b.size() - start;
    std::memcpy(b.data() + 8, &len, 8);
    Put(b, RecordChecksum(b.data() + start, len));

    // Keeps writing after partial writes. On an error, the file is cut back to size_ and the file
    // position is reset there, so a later Append continues after the last whole record.
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t w = ::write(fd_, b.data() + done, b.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // Cut back to the last whole record, so the file stays clean.
            if (::ftruncate(fd_, off_t(size_)) == 0) ::lseek(fd_, off_t(size_), SEEK_SET);
            textio::RaiseOsError(err);
        }
        done += size_t(w);
    }
    // size_ is the end of the last whole record, which is the point a failed Append cuts back to.
    size_ += b.size();
    // Syncs at most once a second, and only when a record is appended.
    if (Now() - lastSync_ >= 1.0) {
        ::fdatasync(fd_);
        lastSync_ = Now();
    }
}

void ShardWriter::Finish()
{
    // No sync here (see shard.h): a sync per chunk would cost more than the
    // runs of a short chunk, and a record a power loss spoils fails its
    // checksum and is run again by --resume.
    std::string target = path_;
    // Strips a ".part" suffix before adding ".shard": "a.part" becomes "a.shard", and "a" becomes
    // "a.shard". Closing after the rename releases the flock.
    if (target.size() > 5 && target.compare(target.size() - 5, 5, ".part") == 0) target.resize(target.size() - 5);
    target += ".shard";
    if (::rename(path_.c_str(), target.c_str()) != 0) textio::RaiseOsError(errno);
    ::close(fd_);
    fd_ = -1;
}

std::vector<std::string> ListShards(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            auto ends = [&](const char* suffix) {
                const size_t k = std::strlen(suffix);
                return n.size() > k && n.compare(n.size() - k, k, suffix) == 0;
            };
            // The size test in `ends` skips a name that is only the suffix; the sort gives a fixed
            // order.
            if (ends(".part") || ends(".shard")) names.push_back(folder + "/" + n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

ShardReader::ShardReader(const std::string& path)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) textio::RaiseOsError(errno);
}

ShardReader::~ShardReader()
{
    if (fd_ >= 0) ::close(fd_);
}

bool ShardReader::ReadAt(uint64_t offset, RunRecord& r, bool withValues)
{
    char head[kRecordHead];
    if (!ReadFull(fd_, offset, head, kRecordHead)) return false;
    uint32_t magic = 0;
    uint64_t len = 0;
    std::memcpy(&magic, head, 4);
    std::memcpy(&len, head + 8, 8);
    if (magic != kRecordMagic || len > kMaxPayload) return false;
    // The 8 extra bytes read the trailing checksum together with the payload. Shrinking buf_ back
    // to `len` afterwards lets ReadNext use buf_.size() as the payload length.
    buf_.resize(size_t(len) + 8);
    if (!ReadFull(fd_, offset + kRecordHead, buf_.data(), buf_.size())) return false;
    uint64_t sum = 0;
    std::memcpy(&sum, buf_.data() + len, 8);
    if (sum != RecordChecksum(buf_.data(), size_t(len))) return false;
    buf_.resize(size_t(len));
    return Decode(buf_, r, withValues);
}

bool ShardReader::ReadNext(uint64_t& offset, RunRecord& r, bool withValues)
{
    if (offset == 0) {
        char magic[8];
        if (!ReadFull(fd_, 0, magic, 8) || std::memcmp(magic, kFileMagic, 8) != 0) return false;
        offset = 8;
    }
    if (!ReadAt(offset, r, withValues)) return false;
    // Steps past the head (16), the payload and the checksum (8).
    offset += kRecordHead + buf_.size() + 8;
    return true;
}

std::string ScanShard(const std::string& listed, bool withValues,
                      const std::function<void(const RunRecord&, uint64_t offset)>& onRecord, bool wait)
{
    // A worker may have renamed NAME.part to NAME.shard since the listing.
    std::string path = listed;
    // If neither name exists, the listed name is returned and `onRecord` is never called.
    if (!textio::FileExists(path) && path.size() > 5 && path.compare(path.size() - 5, 5, ".part") == 0)
        path = path.substr(0, path.size() - 5) + ".shard";
    if (!textio::FileExists(path)) return listed;
    ShardReader reader(path);
    if (wait) {
        // A worker that still writes the file holds its lock: wait for it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {}
            ::close(fd);
        }
    }
    uint64_t offset = 0;
    RunRecord r;
    for (;;) {
        // The first record starts right after the 8-byte file magic, which ReadNext checks only
        // when the offset is 0.
        uint64_t at = offset == 0 ? 8 : offset;
        if (!reader.ReadNext(offset, r, withValues)) break;
        onRecord(r, at);
    }
    return path;
}

}  // namespace ensemble
