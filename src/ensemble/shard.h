// Shard files: what one worker wrote, one record per finished run, appended.
//
//   file   = "DZSHARD1" record*
//   record = u32 magic "DZR1", u32 0, u64 n, payload[n], u64 checksum(payload)
//   payload: u64 run (plan row), u8 status, u32 length + message bytes,
//            f64 present time, f64 seconds, u32 series, u64 times,
//            f64 times[times], f64 values[series][times]
// The checksum is FNV-1a's 64-bit loop (xor a byte, multiply by the prime
// 1099511628211) from the start value 1469598103934665603 (0x14650fb0739d0383),
// not FNV's offset basis 14695981039346656037: the value the first shards
// were written with, kept so that they stay readable.
// Little-endian, as the machine writes it. A record is taken only when it is
// whole and its checksum matches, so a record cut by a kill or a full disk is
// ignored (and its run is run again on --resume). A worker writes
// NAME.part, holding an exclusive flock on it, writes each record with one
// write() as soon as the run ends (so a kill -9 loses nothing finished),
// syncs with the record when a second has passed since the last sync (the
// kernel writes the rest back on its own within half a minute; a record that a
// power loss cuts or spoils fails its checksum and its run is run again by
// --resume), then renames it to NAME.shard.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ensemble {

enum class RunStatus : uint8_t { Ok = 0, Failed = 1, Timeout = 2 };
const char* StatusName(RunStatus s);

struct RunRecord {
    uint64_t run = 0;
    RunStatus status = RunStatus::Ok;
    std::string message;
    double presentTime = 0.0;  // NaN: not known
    double seconds = 0.0;
    uint32_t series = 0;
    std::vector<double> times;
    std::vector<double> values;  // series-major: values[s * times.size() + t]
};

class ShardWriter {
public:
    // Creates `partPath` (which must not exist) and locks it; raises EInOutError.
    explicit ShardWriter(const std::string& partPath);
    ~ShardWriter();
    ShardWriter(const ShardWriter&) = delete;
    ShardWriter& operator=(const ShardWriter&) = delete;

    // Appends the record; on failure the file is cut back to its last whole
    // record and EInOutError is raised.
    void Append(const RunRecord& r);
    // Renames NAME.part to NAME.shard and unlocks.
    void Finish();

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    double lastSync_ = 0.0;
};

// The shard files in a folder (*.part and *.shard), sorted by name.
std::vector<std::string> ListShards(const std::string& folder);

struct RecordRef {
    uint64_t run;
    RunStatus status;
    uint64_t offset;  // of the record in its file
};

// Reads the whole records of a shard in order, stopping at the first cut or
// damaged one. Waits for a writer that still holds the file's lock (unless
// `wait` is false: then what is whole so far is read). `onRecord`
// gets each record (values included when `withValues`) and its offset.
// Returns the file's name as read (NAME.shard when NAME.part was renamed).
std::string ScanShard(const std::string& path, bool withValues,
                      const std::function<void(const RunRecord&, uint64_t offset)>& onRecord, bool wait = true);

// Reads the record at `offset` of an open shard; false when it is not whole.
class ShardReader {
public:
    explicit ShardReader(const std::string& path);
    ~ShardReader();
    ShardReader(const ShardReader&) = delete;
    ShardReader& operator=(const ShardReader&) = delete;
    bool ReadAt(uint64_t offset, RunRecord& r, bool withValues = true);
    // The next whole record from `offset` on; updates offset past it.
    bool ReadNext(uint64_t& offset, RunRecord& r, bool withValues);

private:
    int fd_ = -1;
    std::vector<char> buf_;
};

}  // namespace ensemble
