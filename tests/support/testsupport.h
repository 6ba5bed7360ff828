// Helpers shared by the core tests: a fresh model, temporary folders, files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/stypes.h"

namespace testsupport {

// A temporary folder removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);
std::string ExamplesDir();

// Captures what the core shows in message boxes.
class CoreMessages {
public:
    CoreMessages();
    ~CoreMessages();
    const std::vector<std::string>& Shown() const;
};

// Fresh tables and run globals with the start-up defaults and the model
// definition, for every test.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace testsupport
