// What a command records of what made its result: the program, and each file
// it read with the SHA-256 of the bytes it read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace commands {

const char* ProgramVersion();

// {"name": "dezarun", "version": ...}, as settings.json has it.
template <class Json>
Json ProgramRecord()
{
    return Json{{"name", "dezarun"}, {"version", ProgramVersion()}};
}

// The files a command reads, each hashed before it is first read (or from
// the bytes read, where the command holds them). Recheck() before anything is
// written: a file changed while the command ran is refused rather than
// recorded under a hash it no longer has.
class InputHashes {
public:
    // Hashes `path` now; raises Exception naming it.
    void Add(const std::string& key, const std::string& path);
    // `bytes` are what was read of `path`.
    void AddRead(const std::string& key, const std::string& path, std::string_view bytes);
    // `sha256` was taken of `path` just now by another check.
    void AddHashed(const std::string& key, const std::string& path, const std::string& sha256);
    // Raises Exception naming the first file whose SHA-256 is no longer the one recorded.
    void Recheck() const;

    // {key: {"path": absolute path, "sha256": ...}, ...} in the order added.
    template <class Json>
    Json Record() const
    {
        Json j = Json::object();
        for (const Entry& e : entries_) j[e.key] = {{"path", e.absolute}, {"sha256", e.sha256}};
        return j;
    }

private:
    struct Entry {
        std::string key, path, absolute, sha256;
    };
    std::vector<Entry> entries_;
};

}  // namespace commands
