// A command's result folder, filled all at once: its files are written into
// a hidden staging folder beside it and renamed in together, so that a
// failure part-way (a full disk, a kill) leaves the folder as it was, and no
// file is ever written through a link that stands in the folder.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace resultfolder {

// A folder refused before anything is written (a usage error).
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ResultFolder {
public:
    // Checks `dir` and makes the staging folder. Refused: `dir` is not a
    // folder; it holds one of `inputs` (inside it under any name, or as one
    // of `outputs` through a link); it is not empty and `force` is not set.
    // Raises std::runtime_error when the staging folder cannot be made (the
    // place is not writable), so that this is known before any work.
    ResultFolder(std::string dir, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 bool force);
    ~ResultFolder();
    ResultFolder(const ResultFolder&) = delete;
    ResultFolder& operator=(const ResultFolder&) = delete;

    // Where to write the file `name` now.
    std::string Stage(const std::string& name) const { return staging_ + "/" + name; }
    // Moves every staged file into the folder: the folder itself when it did
    // not exist, else file by file. Raises std::runtime_error.
    void Commit();
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_, staging_;
    bool existed_ = false, committed_ = false;
};

}  // namespace resultfolder
