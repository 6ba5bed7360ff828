/*
 * Checks a result folder before any work is done, stages its files in a hidden folder beside it,
 * and moves them in when Commit is called. The constructor refuses the folder if it is not a
 * directory, if it holds an input, or if an output would overwrite an input. It also refuses a
 * non-empty folder unless force is set, and then makes the staging folder. Commit renames the
 * whole staging folder when the target is still absent, otherwise it moves each staged entry in.
 * The destructor removes the staging folder unless Commit completed.
 */
#include "files/resultfolder.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "files/textio.h"

namespace fs = std::filesystem;

namespace resultfolder {

namespace {

// True when `path` names something inside `dir` (both made canonical, so
// that links and other spellings count).
bool Inside(const fs::path& path, const fs::path& dir)
{
    std::error_code ec;
    // weakly_canonical resolves only the existing prefix, so an input that does not exist yet
    // still gets a comparable path; on any error the input counts as outside.
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    // Component by component: dir /a/b holds /a/b/c, but not /a/bc, since "bc" differs from "b".
    // `dir` must already be canonical.
    auto d = dir.begin();
    auto q = p.begin();
    for (; d != dir.end(); ++d, ++q)
        if (q == p.end() || *q != *d) return false;
    return true;
}

}  // namespace

ResultFolder::ResultFolder(std::string dir, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs, bool force)
    : dir_(std::move(dir))
{
    std::error_code ec;
    // symlink_status makes a dangling link at the name count as existing. The following status()
    // follows links, so a link to a folder is accepted and a dangling one is refused.
    const fs::file_status st = fs::symlink_status(dir_, ec);
    existed_ = fs::exists(st);
    if (existed_ && !fs::is_directory(fs::status(dir_, ec)))
        throw Refused(textio::ForMessage(dir_) + " exists and is not a folder");
    const fs::path canonical = fs::weakly_canonical(fs::absolute(dir_, ec), ec);
    for (const std::string& input : inputs) {
        if (input.empty()) continue;
        // Only an existing folder can already hold an input; the output check below matters only
        // where both names exist, since SameFile needs both.
        if (existed_ && Inside(input, canonical))
            throw Refused(textio::ForMessage(dir_) + " holds the input " + textio::ForMessage(input) +
                          ": choose another folder");
        for (const std::string& name : outputs)
            if (textio::SameFile(input, dir_ + "/" + name))
                throw Refused("writing " + textio::ForMessage(dir_ + "/" + name) + " would overwrite the input " +
                              textio::ForMessage(input));
    }
    if (existed_ && !force && fs::directory_iterator(dir_, ec) != fs::directory_iterator())
        throw Refused(textio::ForMessage(dir_) +
                      " exists and is not empty: choose another folder, or --force to "
                      "replace its results");
    // Beside the folder, on its file system, so that the renames are atomic.
    const fs::path parent = canonical.parent_path();
    // The process id keeps concurrent commands aiming at one folder apart; a leftover of exactly
    // this name is removed first.
    staging_ = (parent / ("." + canonical.filename().string() + ".tmp-" + std::to_string(::getpid()))).string();
    fs::remove_all(staging_, ec);
    if (!fs::create_directories(staging_, ec) || ec)
        throw std::runtime_error("cannot make a folder in " + parent.string() + ": " + ec.message());
}

ResultFolder::~ResultFolder()
{
    if (committed_) return;
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

void ResultFolder::Commit()
{
    std::error_code ec;
    // Existence is checked again because something may have appeared at the name since
    // construction; only a still-absent target gets the one-step rename.
    if (!existed_ && !fs::exists(fs::symlink_status(dir_, ec))) {
        fs::rename(staging_, dir_, ec);
        if (ec) throw std::runtime_error("cannot move the results into " + dir_ + ": " + ec.message());
        committed_ = true;
        return;
    }
    fs::create_directories(dir_, ec);
    for (const auto& entry : fs::directory_iterator(staging_, ec)) {
        // rename replaces a link standing at the name, never what it names.
        fs::rename(entry.path(), fs::path(dir_) / entry.path().filename(), ec);
        if (ec) throw std::runtime_error("cannot move the results into " + dir_ + ": " + ec.message());
    }
    // Catches a failure to open or step through the staging folder, which the loop body never
    // sees.
    if (ec) throw std::runtime_error("cannot move the results into " + dir_ + ": " + ec.message());
    fs::remove_all(staging_, ec);
    committed_ = true;
}

}  // namespace resultfolder
