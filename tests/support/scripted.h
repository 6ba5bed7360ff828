// Scripted answers for the desktop services: a test queues the dialogs it
// expects with their answers; any other dialog fails the test. Everything
// shown is recorded.
#pragma once

#include <gtest/gtest.h>

#include <QDialog>
#include <deque>
#include <functional>
#include <vector>

#include "platform/platform.h"

namespace testsupport {

struct ShownDialog {
    enum Type { Message, Input, File, Modal } type;
    platform::MsgKind kind = platform::MsgKind::Information;
    platform::MsgButtons buttons = platform::MsgButtons::OK;
    QString caption, text;  // message boxes, input boxes (prompt)
    QString name;  // file dialog or modal window name
    platform::FileDialogRequest file;  // file dialogs
};

class ScriptedDialogs final : public platform::Services {
public:
    ScriptedDialogs();
    ~ScriptedDialogs() override;

    // A message box with this kind and text, answered with `answer`.
    void ExpectMessage(platform::MsgKind kind, const QString& text,
                       platform::MsgResult answer = platform::MsgResult::OK);
    // An input box answered with `answer` (ok) or cancelled.
    void ExpectInput(const QString& answer, bool ok = true);
    // The named file dialog; an empty `chosen` cancels it.
    void ExpectFile(const QString& dialogName, const QString& chosen);
    // The named window shown modally: `act` works the window and returns its
    // result. The window is shown (its show handlers run) and hidden after.
    void ExpectModal(const QString& windowName, std::function<int(QDialog*)> act);
    void ExpectModal(const QString& windowName, int result);

    const std::vector<ShownDialog>& Shown() const { return shown_; }
    int Beeps() const { return beeps_; }
    // Fails the test for every expectation not met.
    void VerifyAllUsed();

    platform::MsgResult Message(platform::MsgKind kind, const QString& caption, const QString& text,
                                platform::MsgButtons buttons) override;
    bool Input(const QString& caption, const QString& prompt, QString& value) override;
    bool FileDialog(const platform::FileDialogRequest& request, QString& chosen) override;
    int ShowModal(QDialog* dialog) override;
    void Beep() override { ++beeps_; }

private:
    struct Expectation {
        ShownDialog::Type type;
        platform::MsgKind kind;
        QString text;  // message text, file dialog name or window name
        platform::MsgResult answer;
        QString reply;
        bool ok;
        std::function<int(QDialog*)> act;
    };
    // The next expectation if it is of `type`; a failure otherwise.
    bool Next(ShownDialog::Type type, const QString& what, Expectation& e);

    std::deque<Expectation> queue_;
    std::vector<ShownDialog> shown_;
    int beeps_ = 0;
    platform::Services* previous_;
};

}  // namespace testsupport
