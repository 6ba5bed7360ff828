// Helpers shared by the core tests: a fresh model, temporary folders, files.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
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
// The example file `name`, e.g. "deza.par".
std::string ExampleFile(const std::string& name);

// The lines of a text, split at CR LF; a last line without one is kept.
std::vector<std::string> SplitCrLf(const std::string& text);
// True when the text is empty or ends with CR LF: no cut line at its end.
bool EndsWithWholeLine(const std::string& text);

std::string Blanks(size_t n);
// s padded with blanks to `width` (longer strings unchanged).
std::string Pad(const std::string& s, size_t width);

// v rounded to `digits` significant digits, as a reference for read-back.
double Rounded(double v, int digits);

// Lowers the process's file size limit so that writes fail with EFBIG
// part-way, the way a full disk fails a large write (root ignores
// permission bits, not this).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// Writes an output file through the run's own writer: one line per time,
// column c (1 = first driver) of line r holding value(r, c).
void WriteOutputFile(const std::string& path, const std::vector<double>& times,
                     const std::function<double(int row, int col)>& value);

// Runs `act`, which must raise E (or a class derived from it) with exactly
// `message`. Any other exception fails the test through gtest.
template <class E, class Act>
void ExpectThrows(const std::string& message, Act&& act)
{
    try {
        act();
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
        return;
    }
    ADD_FAILURE() << "no error; expected: " << message;
}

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

// A model test with the table sizes at hand and a temporary folder, for
// the file and run tests.
class TableTest : public ModelTest {
protected:
    void SetUp() override;
    // Distinct, easily recognised values in every used state and parameter.
    void FillTables(double base);
    // The tables hold what FillTables(base) put there.
    void ExpectTablesHold(double base);

    TempDir dir;
    int ns = 0, np = 0, nd = 0, npr = 0;
};

// A table test that runs the example: 100 output lines, several write
// buffers long, into run.out in the test's folder.
class ExampleRunTest : public TableTest {
protected:
    void SetUp() override;
    void Run();
};

}  // namespace testsupport
