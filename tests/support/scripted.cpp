/*
 * Stands in for the platform's dialog services during tests. Constructing the object installs it
 * and keeps what Install returned; destruction installs that again. Each Expect call appends to a
 * first-in, first-out queue. Each dialog the program shows is first recorded in the shown list,
 * then takes the front of the queue through Next, which fails the test when the queue is empty or
 * the front expects another kind of dialog. A matched expectation supplies the answer, and a
 * failed match returns a cancelling result. VerifyAllUsed reports whatever is left and drops it.
 */
#include "support/scripted.h"

namespace testsupport {

namespace {
// Readable names for the failure messages; "?" covers a value outside the enum.
const char* TypeName(ShownDialog::Type t)
{
    switch (t) {
        case ShownDialog::Message: return "message box";
        case ShownDialog::Input: return "input box";
        case ShownDialog::File: return "file dialog";
        case ShownDialog::Modal: return "modal window";
    }
    return "?";
}
}  // namespace

ScriptedDialogs::ScriptedDialogs() : previous_(platform::Install(this)) {}

ScriptedDialogs::~ScriptedDialogs() { platform::Install(previous_); }

void ScriptedDialogs::ExpectMessage(platform::MsgKind kind, const QString& text, platform::MsgResult answer)
{
    // A message always counts as answered (ok is true); it has no reply and no action.
    queue_.push_back({ShownDialog::Message, kind, text, answer, {}, true, {}});
}

void ScriptedDialogs::ExpectInput(const QString& answer, bool ok)
{
    queue_.push_back({ShownDialog::Input, {}, {}, {}, answer, ok, {}});
}

void ScriptedDialogs::ExpectFile(const QString& dialogName, const QString& chosen)
{
    // The ok flag follows the chosen name: ExpectFile("OpenDialog", "") makes FileDialog return
    // false.
    queue_.push_back({ShownDialog::File, {}, dialogName, {}, chosen, !chosen.isEmpty(), {}});
}

void ScriptedDialogs::ExpectModal(const QString& windowName, std::function<int(QDialog*)> act)
{
    queue_.push_back({ShownDialog::Modal, {}, windowName, {}, {}, true, std::move(act)});
}

void ScriptedDialogs::ExpectModal(const QString& windowName, int result)
{
    // A fixed result is wrapped in an action that ignores the window.
    ExpectModal(windowName, [result](QDialog*) { return result; });
}

void ScriptedDialogs::VerifyAllUsed()
{
    for (const Expectation& e : queue_)
        ADD_FAILURE() << "expected " << TypeName(e.type) << " not shown: " << e.text.toStdString();
    // Cleared so that a second call does not report the same expectations again.
    queue_.clear();
}

bool ScriptedDialogs::Next(ShownDialog::Type type, const QString& what, Expectation& e)
{
    if (queue_.empty()) {
        ADD_FAILURE() << "unexpected " << TypeName(type) << ": " << what.toStdString();
        return false;
    }
    // The front is taken even on a type mismatch, so the dialogs after a wrong one are matched
    // against the expectations after it.
    e = std::move(queue_.front());
    queue_.pop_front();
    if (e.type != type) {
        ADD_FAILURE() << "expected " << TypeName(e.type) << " (" << e.text.toStdString() << "), got " << TypeName(type)
                      << ": " << what.toStdString();
        return false;
    }
    return true;
}

platform::MsgResult ScriptedDialogs::Message(platform::MsgKind kind, const QString& caption, const QString& text,
                                             platform::MsgButtons buttons)
{
    shown_.push_back({ShownDialog::Message, kind, buttons, caption, text, {}, {}});
    Expectation e;
    // An unmatched message box answers Cancel.
    if (!Next(ShownDialog::Message, text, e)) return platform::MsgResult::Cancel;
    // Text and kind are compared after the expectation is taken; a mismatch fails the test but the
    // scripted answer is still returned.
    EXPECT_EQ(e.text.toStdString(), text.toStdString());
    EXPECT_EQ(int(e.kind), int(kind)) << text.toStdString();
    return e.answer;
}

bool ScriptedDialogs::Input(const QString& caption, const QString& prompt, QString& value)
{
    ShownDialog d{ShownDialog::Input, {}, {}, caption, prompt, {}, {}};
    d.name = value;  // the default answer shown
    shown_.push_back(d);
    Expectation e;
    // A cancelled expectation (ok false) leaves value unchanged and returns false.
    if (!Next(ShownDialog::Input, caption, e) || !e.ok) return false;
    value = e.reply;
    return true;
}

bool ScriptedDialogs::FileDialog(const platform::FileDialogRequest& request, QString& chosen)
{
    ShownDialog d{ShownDialog::File, {}, {}, request.title, {}, request.name, request};
    shown_.push_back(d);
    Expectation e;
    if (!Next(ShownDialog::File, request.name, e)) return false;
    // The name is checked before ok, so even a cancelled file dialog must be the expected one.
    EXPECT_EQ(e.text.toStdString(), request.name.toStdString());
    if (!e.ok) return false;
    chosen = e.reply;
    return true;
}

int ScriptedDialogs::ShowModal(QDialog* dialog)
{
    shown_.push_back({ShownDialog::Modal, {}, {}, dialog->windowTitle(), {}, dialog->objectName(), {}});
    Expectation e;
    if (!Next(ShownDialog::Modal, dialog->objectName(), e)) return QDialog::Rejected;
    EXPECT_EQ(e.text.toStdString(), dialog->objectName().toStdString());
    // The dialog's own result is reset to Rejected before showing. The value returned is the
    // action's, not the dialog's result.
    dialog->setResult(QDialog::Rejected);
    dialog->show();
    // With no action the window counts as rejected.
    const int result = e.act ? e.act(dialog) : QDialog::Rejected;
    dialog->hide();
    return result;
}

}  // namespace testsupport
