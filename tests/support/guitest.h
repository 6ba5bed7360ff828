// The desktop program's windows on fresh tables for every test, with
// scripted dialogs. Needs a platform::TApplication (tests/support/gui_main).
#pragma once

#include <memory>
#include <string>

#include "support/scripted.h"
#include "support/testsupport.h"

class QLineEdit;

namespace testsupport {

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The user's typing: replaces the box's text key by key.
    static void Type(QLineEdit* box, const QString& text);
    // The example files copied into the test's folder.
    std::string CopyExample(const std::string& name);
    // A parameter or driver file chosen through its box; a file that does not
    // exist yet is created, the user answering Yes to the question.
    void ChooseParam(const std::string& par);
    void ChooseDriver(const std::string& drr);
    void ExpectCreateQuestion(const std::string& file, const std::string& current);
    // Parameter, driver and output files chosen through the boxes.
    void ChooseFiles(const std::string& par, const std::string& drr, const std::string& out);

    TempDir dir;
    std::unique_ptr<ScriptedDialogs> dialogs;
};

// The example parameter and driver files copied into the test's folder and
// chosen, with run.out beside them as the output file.
class ExampleFilesTest : public GuiTest {
protected:
    void SetUp() override;

    std::string par, drr, out;
};

}  // namespace testsupport
