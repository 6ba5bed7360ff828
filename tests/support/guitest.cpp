/*
 * Builds the desktop program's forms on cleared run state for each window test, sending every
 * dialog through a ScriptedDialogs queue that is installed before the forms exist and checked
 * after they are gone. SetUp closes any open driver and output files, clears the globals and
 * resets RunControl, and only then calls CreateForms. TearDown destroys the forms while the
 * scripted dialogs are still installed, so a dialog raised on closing is still answered from the
 * queue. The Choose helpers set a box's text and call the form's own choose method, queueing the
 * create-file question first when the form will ask it.
 */
#include "support/guitest.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QtTest/QTest>

#include "files/fileio.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "shell/frontend.h"
#include "shell/program.h"
#include "shell/recentfiles.h"
#include "run/runcontrol.h"

namespace testsupport {

void GuiTest::SetUp()
{
    CloseDriverFile();
    CloseOutputFile();
    ClearGlobals();
    // A default-constructed TRunControl, so no run settings left by an earlier test reach this
    // one.
    RunControl = TRunControl{};
    platform::SetApplicationTitle("dezadizoz");
    // The recent lists in the test's folder, never the user's settings.
    recent::SetStore(QString::fromStdString(dir.File("recent.ini")));
    dialogs = std::make_unique<ScriptedDialogs>();
    CreateForms();
}

void GuiTest::TearDown()
{
    DestroyForms();
    dialogs->VerifyAllUsed();
    dialogs.reset();
    // A close that throws is swallowed so that teardown always finishes.
    try {
        CloseDriverFile();
        CloseOutputFile();
    } catch (...) {
    }
}

void GuiTest::Type(QLineEdit* box, const QString& text)
{
    // Selecting all first makes the typed keys replace the old text. Typing an empty string would
    // press no key, so Delete clears the selection instead.
    box->selectAll();
    if (text.isEmpty())
        QTest::keyClick(box, Qt::Key_Delete);
    else
        QTest::keyClicks(box, text);
}

std::string GuiTest::CopyExample(const std::string& name)
{
    const std::string path = dir.File(name);
    WriteFile(path, ReadFile(ExampleFile(name)));
    return path;
}

void GuiTest::ExpectCreateQuestion(const std::string& file, const std::string& current)
{
    // Nothing is queued for an empty name, for the name already chosen, or for a file that exists.
    // For example, choosing the copied deza.par expects no question.
    if (file.empty() || file == current || textio::FileExists(file)) return;
    dialogs->ExpectMessage(platform::MsgKind::Confirmation,
                           QFileInfo(QString::fromStdString(file)).absoluteFilePath() +
                               "\nThis file does not exist. Do you want to create it?",
                           platform::MsgResult::Yes);
}

void GuiTest::ChooseParam(const std::string& par)
{
    // ParamFileName is the currently chosen name, so choosing it again asks nothing.
    ExpectCreateQuestion(par, ParamFileName);
    MainForm->ParamBox->setText(QString::fromStdString(par));
    MainForm->ChooseParamFile(MainForm->ParamBox);
}

void GuiTest::ChooseDriver(const std::string& drr)
{
    ExpectCreateQuestion(drr, DriverFileName);
    MainForm->DriverBox->setText(QString::fromStdString(drr));
    MainForm->ChooseDriver(MainForm->DriverBox);
}

void GuiTest::ChooseFiles(const std::string& par, const std::string& drr, const std::string& out)
{
    ChooseParam(par);
    ChooseDriver(drr);
    // No question is queued for the output file.
    MainForm->OutputBox->setText(QString::fromStdString(out));
    MainForm->ChooseOutputFile(MainForm->OutputBox);
}

void ExampleFilesTest::SetUp()
{
    // The base SetUp runs first so the forms and dialogs exist before files are chosen. The chosen
    // files are copies in the test's folder; the example folder is only read.
    GuiTest::SetUp();
    par = CopyExample("deza.par");
    drr = CopyExample("deza.drr");
    out = dir.File("run.out");
    ChooseFiles(par, drr, out);
}

}  // namespace testsupport
