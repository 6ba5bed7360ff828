#include "files/createanew.h"

#include <cstring>
#include <exception>
#include <memory>

#include "files/textio.h"

namespace createanew {

namespace {
// The writer's error with the file's name, and the system's reason where the
// writer gives only a number.
EInOutError Named(const std::string& path, const EInOutError& e)
{
    std::string message = textio::ForMessage(path) + ": " + e.Message();
    if (e.Message().rfind("I/O error", 0) == 0) message += std::string(" (") + std::strerror(e.ErrorCode) + ")";
    return EInOutError(message, e.ErrorCode);
}
}  // namespace

void WriteFile(const std::string& path, std::string_view bytes)
{
    textio::WriteFileAtomically(
        path, [&](textio::TextWriter& out) { out.Write(bytes.data(), bytes.size()); }, textio::Links::Replace);
}

void WriteFiles(const std::vector<std::pair<std::string, std::string>>& files)
{
    // Destroying a writer that was not committed removes its temporary.
    std::vector<std::unique_ptr<textio::AtomicFileWriter>> writers;
    for (const auto& [path, bytes] : files) {
        try {
            writers.push_back(std::make_unique<textio::AtomicFileWriter>(path, textio::Links::Replace));
            writers.back()->Out().Write(bytes);
            writers.back()->Finish();
        } catch (const EInOutError& e) {
            throw Named(path, e);
        }
    }
    // Only renames are left; one that fails does not hold back the others.
    std::exception_ptr first;
    for (size_t i = 0; i < writers.size(); ++i) {
        try {
            writers[i]->Commit();
        } catch (const EInOutError& e) {
            if (!first) first = std::make_exception_ptr(Named(files[i].first, e));
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace createanew
