/*
 * Implements the program version and InputHashes' recording. Each Add variant appends the key, the
 * given path, its absolute path and a SHA-256, taken from the file, from bytes already in memory,
 * or as supplied. Recheck hashes every recorded file again and compares.
 */
#include "commands/provenance.h"

#include "ensemble/settings.h"
#include "model/stypes.h"

#ifndef DEZA_VERSION
// Used when the build defines no DEZA_VERSION.
#define DEZA_VERSION "unknown"
#endif

namespace commands {

const char* ProgramVersion() { return DEZA_VERSION; }

void InputHashes::Add(const std::string& key, const std::string& path)
{
    entries_.push_back({key, path, ensemble::AbsolutePath(path), ensemble::FileSha256(path)});
}

void InputHashes::AddRead(const std::string& key, const std::string& path, std::string_view bytes)
{
    entries_.push_back({key, path, ensemble::AbsolutePath(path), ensemble::Sha256Text(bytes)});
}

void InputHashes::AddHashed(const std::string& key, const std::string& path, const std::string& sha256)
{
    entries_.push_back({key, path, ensemble::AbsolutePath(path), sha256});
}

void InputHashes::Recheck() const
{
    for (const Entry& e : entries_) {
        std::string now;
        try {
            now = ensemble::FileSha256(e.path);
        } catch (const Exception& x) {
            // The underlying message is kept and extended, so the failing file is still named.
            throw Exception(x.Message() + ": it was in use by this command, which writes nothing");
        }
        if (now != e.sha256)
            throw Exception("\"" + e.path +
                            "\" changed while it was in use (its SHA-256 is no longer that of the "
                            "bytes read): nothing is written; run again on files that stay put");
    }
}

}  // namespace commands
