/*
 * Checks and names the files a steady result is written to, and builds the record that goes beside
 * them. Beside derives the record's name from the parameter file's name. RefusedTargets vets every
 * output path before any result is computed. InputsRecord reads the globals ParamFileName and
 * DriverFileName, so those must already name the files that were read.
 */
#include "commands/steadyfiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "commands/command.h"
#include "ensemble/settings.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "steady/steady.h"

namespace commands {

// The suffix replaces a final .par in any letter case, since | 0x20 lowers an ASCII letter:
// "run.PAR" with ".json" gives "run.json". It is appended instead when nothing stands before the
// dot or the character before it is '/': ".par" gives ".par.json" and "out/.par" gives
// "out/.par.json".
std::string Beside(const std::string& target, const std::string& suffix)
{
    const size_t n = target.size();
    if (n > 4 && target[n - 4] == '.' && (target[n - 3] | 0x20) == 'p' && (target[n - 2] | 0x20) == 'a' &&
        (target[n - 1] | 0x20) == 'r' && target[n - 5] != '/')
        return target.substr(0, n - 4) + suffix;
    return target + suffix;
}

int RefusedTargets(const std::vector<std::string>& targets, const char* word)
{
    for (const std::string& target : targets) {
        std::string why;
        try {
            steady::CheckResultTarget(target);
            struct stat st;
            // A target that does not exist yet fails stat and passes this check; only an existing
            // folder is refused here.
            if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) why = "It is a folder.";
            std::filesystem::path folder = std::filesystem::path(target).parent_path();
            // A bare file name has no parent path, so its folder is the current one: "x.par" is
            // checked against ".".
            if (folder.empty()) folder = ".";
            std::error_code ec;
            // With an error code, is_directory does not throw; an error counts as no folder and
            // refuses the target.
            if (why.empty() && !std::filesystem::is_directory(folder, ec))
                why = "Its folder \"" + textio::ForMessage(folder.string()) + "\" does not exist.";
        } catch (const Exception& e) {
            why = e.Message();
        }
        if (!why.empty()) {
            std::fprintf(stderr, "dezarun %s: cannot write \"%s\": %s\n", word, textio::ForMessage(target).c_str(),
                         why.c_str());
            return 2;
        }
    }
    return 0;
}

nlohmann::ordered_json InputsRecord()
{
    nlohmann::ordered_json j;
    j["params"] = {{"path", ensemble::AbsolutePath(ParamFileName)}, {"sha256", ensemble::FileSha256(ParamFileName)}};
    j["drivers"] = {{"path", ensemble::AbsolutePath(DriverFileName)}, {"sha256", ensemble::FileSha256(DriverFileName)}};
    return j;
}

void WriteRecord(const std::string& path, const nlohmann::ordered_json& record)
{
    WriteText(path, record.dump(2) + "\n");
}

}  // namespace commands
