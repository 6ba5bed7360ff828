// The platform layer: filters, file dialogs, the error box for escaping
// exceptions, the scripted dialogs themselves.
#include <gtest/gtest-spi.h>

#include <QCoreApplication>
#include <QEvent>

#include "model/stypes.h"
#include "platform/platform.h"
#include "support/scripted.h"

using platform::MsgKind;
using platform::MsgResult;

namespace {

// Each case splits a pipe-separated list into description and pattern pairs. The expected filter
// is the description with its own bracketed part replaced by the patterns, and "*.*" written as
// "*": "All Files (*.*)|*.*" becomes "All Files (*)", and "Text|*.txt;*.csv" becomes "Text
// (*.txt;*.csv)".
TEST(Platform, FiltersBecomeQtNameFilters)
{
    const struct {
        const char* in;
        QStringList out;
    } cases[] = {
        {"Parameter FIles (*.par)|*.par|All Files|*.*", {"Parameter FIles (*.par)", "All Files (*)"}},
        {"Driver Files (*.drr)|*.drr|All Files (*.*)|*.*", {"Driver Files (*.drr)", "All Files (*)"}},
        {"Text|*.txt;*.csv", {"Text (*.txt;*.csv)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::QtNameFilters(c.in), c.out) << c.in;
}

TEST(Platform, FileDialogKeepsItsSettingsAndTheChosenFile)
{
    testsupport::ScriptedDialogs d;
    platform::TFileDialog dlg(platform::FileDialogKind::Save, "DlgSaveOutput", "Save Output File as",
                              "Output Files (*.out)|*.out", "out", platform::ofOverwritePrompt);
    dlg.fileName = "old.out";
    d.ExpectFile("DlgSaveOutput", "");
    EXPECT_FALSE(dlg.Execute());
    EXPECT_EQ(dlg.fileName, "old.out");
    d.ExpectFile("DlgSaveOutput", "/tmp/new.out");
    EXPECT_TRUE(dlg.Execute());
    EXPECT_EQ(dlg.fileName, "/tmp/new.out");
    // Shown() keeps every dialog in order, so back() is the second one, opened while fileName
    // still held old.out; its request carries that name, not the path chosen in it.
    const platform::FileDialogRequest& r = d.Shown().back().file;
    EXPECT_EQ(r.title, "Save Output File as");
    EXPECT_EQ(r.fileName, "old.out");
    EXPECT_EQ(r.options, unsigned(platform::ofOverwritePrompt));
    EXPECT_EQ(int(r.kind), int(platform::FileDialogKind::Save));
}

// Throws from its event handler for QEvent::User only, so the test can see what becomes of an
// exception that leaves a handler; every other event goes to the base class.
class Thrower : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User) throw EConvertError("'x' is not a valid floating point value");
        return QObject::event(e);
    }
};

TEST(Platform, ExceptionsFromHandlersEndInAnErrorBoxAndTheProgramCarriesOn)
{
    testsupport::ScriptedDialogs d;
    d.ExpectMessage(MsgKind::Error, "'x' is not a valid floating point value");
    Thrower t;
    QEvent e(QEvent::User);
    QCoreApplication::sendEvent(&t, &e);  // through the application object
    d.ExpectMessage(MsgKind::Error, "Disk full");
    // Set only once Guard has returned after the throw, so the check shows that the code after
    // Guard still runs.
    bool after = false;
    platform::Guard([] { throw EInOutError("Disk full", 28); });
    after = true;
    EXPECT_TRUE(after);
    platform::SetApplicationTitle("dezadizoz");
    d.ExpectMessage(MsgKind::Error, "Unknown error");
    // A thrown int is no exception class, so the expected box says only "Unknown error", under the
    // title set just above.
    platform::Guard([] { throw 3; });
    EXPECT_EQ(d.Shown().back().caption, "dezadizoz");
}

TEST(Platform, InputBoxGivesBackTheDefaultOnCancel)
{
    testsupport::ScriptedDialogs d;
    d.ExpectInput("", false);
    EXPECT_EQ(platform::InputBox("C", "P", "7"), "7");
    d.ExpectInput("8");
    EXPECT_EQ(platform::InputBox("C", "P", "7"), "8");
}

TEST(Platform, ScriptFailsOnADialogItDidNotExpect)
{
    testsupport::ScriptedDialogs d;
    // EXPECT_NONFATAL_FAILURE catches the script's own failure, so three mistakes are checked
    // without failing this test: a box with nothing expected, an expectation never used, and a box
    // whose text differs, reported with the text that was expected.
    EXPECT_NONFATAL_FAILURE(platform::MessageDlg("Surprise", MsgKind::Warning, platform::MsgButtons::OK),
                            "unexpected message box: Surprise");
    d.ExpectMessage(MsgKind::Warning, "Expected");
    EXPECT_NONFATAL_FAILURE(d.VerifyAllUsed(), "not shown: Expected");
    d.ExpectMessage(MsgKind::Warning, "One text");
    EXPECT_NONFATAL_FAILURE(platform::MessageDlg("Another text", MsgKind::Warning, platform::MsgButtons::OK),
                            "One text");
}

}  // namespace
