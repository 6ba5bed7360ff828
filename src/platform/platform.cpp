/*
 * Puts the program's dialogs behind a Services object. RealServices shows them with Qt, while the
 * free functions and TFileDialog call whatever Current() returns, so a test that installs its own
 * Services answers those boxes and dialogs itself. ShowException turns the exception in flight
 * into an error box through the same object, and TApplication sends exceptions that escape event
 * delivery to it. The title used for error captions comes from the program path until
 * SetApplicationTitle sets it.
 */
#include "platform/platform.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <exception>

#include "run/runcontrol.h"

namespace platform {

namespace {

// Shared by the file dialog's create question and ConfirmCreate, so both ask in the same words.
QString CreatePrompt(const QString& file) { return file + "\nThis file does not exist. Do you want to create it?"; }

// A window wide enough for `caption` in a window manager's title bar, with
// room for the bar's icon and buttons: a narrow dialog had its caption cut
// (also at 13 pixels and 140 to spare, under a larger title font).
int TitleWidth(const QString& caption)
{
    QFont f = QApplication::font();
    f.setBold(true);
    // A font set in points reports a pixel size of -1, so 16 pixels is used in that case.
    f.setPixelSize(std::max(f.pixelSize(), 16));
    return QFontMetrics(f).horizontalAdvance(caption) + 200;
}

QWidget* DialogParent()
{
    // A box opened from a modal dialog sits over that dialog; with no active window the parent is
    // null and the box stands alone.
    QWidget* w = QApplication::activeModalWidget();
    if (!w) w = QApplication::activeWindow();
    return w;
}

class RealServices final : public Services {
public:
    MsgResult Message(MsgKind kind, const QString& caption, const QString& text, MsgButtons buttons) override
    {
        QMessageBox box(DialogParent());
        box.setWindowTitle(caption);
        box.setText(text);
        switch (kind) {
            case MsgKind::Error: box.setIcon(QMessageBox::Critical); break;
            case MsgKind::Warning: box.setIcon(QMessageBox::Warning); break;
            case MsgKind::Information: box.setIcon(QMessageBox::Information); break;
            case MsgKind::Confirmation: box.setIcon(QMessageBox::Question); break;
        }
        switch (buttons) {
            case MsgButtons::OK: box.setStandardButtons(QMessageBox::Ok); break;
            case MsgButtons::OKCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
            case MsgButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
            case MsgButtons::YesNoCancel:
                box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
                break;
        }
        switch (box.exec()) {
            case QMessageBox::Ok: return MsgResult::OK;
            case QMessageBox::Yes: return MsgResult::Yes;
            case QMessageBox::No: return MsgResult::No;
            default:
                // Escape or the title-bar button on an OK-only box is still OK.
                return buttons == MsgButtons::OK ? MsgResult::OK : MsgResult::Cancel;
        }
    }

    bool Input(const QString& caption, const QString& prompt, QString& value) override
    {
        QInputDialog dlg(DialogParent());
        dlg.setInputMode(QInputDialog::TextInput);
        dlg.setWindowTitle(caption);
        dlg.setLabelText(prompt);
        dlg.setTextValue(value);
        dlg.setMinimumWidth(std::max(dlg.minimumSizeHint().width(), TitleWidth(caption)));
        // On cancel `value` keeps what it held on entry.
        if (dlg.exec() != QDialog::Accepted) return false;
        value = dlg.textValue();
        return true;
    }

    bool FileDialog(const FileDialogRequest& r, QString& chosen) override
    {
        // A name with a folder part starts the dialog in that folder and preselects only the name:
        // "out/run.txt" starts in the absolute folder of out and selects "run.txt". A bare name
        // keeps the start folder.
        QString start = r.initialDir.isEmpty() ? QDir::currentPath() : r.initialDir;
        QString selected = r.fileName;
        if (!r.fileName.isEmpty()) {
            const QFileInfo fi(r.fileName);
            if (fi.isAbsolute() || r.fileName.contains('/')) start = fi.absolutePath();
            selected = fi.fileName();
        }
        if (r.kind == FileDialogKind::Folder) {
            QFileDialog dlg(DialogParent(), r.title, r.fileName.isEmpty() ? start : r.fileName);
            dlg.setFileMode(QFileDialog::Directory);
            dlg.setOption(QFileDialog::ShowDirsOnly, true);
            if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
            chosen = dlg.selectedFiles().first();
            return true;
        }
        // Each refused answer asks again, starting at the folder and name just chosen.
        for (;;) {
            QFileDialog dlg(DialogParent(), r.title, start);
            dlg.setNameFilters(QtNameFilters(r.filter));
            dlg.setDefaultSuffix(r.defaultExt);
            const bool open = r.kind == FileDialogKind::Open;
            dlg.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
            // Only an open dialog with ofFileMustExist insists on an existing file; every other
            // dialog accepts a new name.
            dlg.setFileMode(open && (r.options & ofFileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
            dlg.setOption(QFileDialog::DontConfirmOverwrite, !(r.options & ofOverwritePrompt));
            if (!selected.isEmpty()) dlg.selectFile(selected);
            if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
            const QString file = dlg.selectedFiles().first();
            const QFileInfo fi(file);
            start = fi.absolutePath();
            selected = fi.fileName();
            // A missing folder is refused with a warning, and the dialog is shown again.
            if ((r.options & ofPathMustExist) && !QFileInfo(fi.absolutePath()).isDir()) {
                Message(MsgKind::Warning, r.title, fi.absolutePath() + "\nThe folder does not exist.", MsgButtons::OK);
                continue;
            }
            // Answering No to creating a missing file shows the dialog again rather than
            // cancelling.
            if (open && (r.options & ofCreatePrompt) && !fi.exists()) {
                if (Message(MsgKind::Confirmation, r.title, CreatePrompt(file), MsgButtons::YesNo) != MsgResult::Yes)
                    continue;
            }
            chosen = file;
            return true;
        }
    }

    int ShowModal(QDialog* dialog) override { return dialog->exec(); }

    void Beep() override { QApplication::beep(); }
};

RealServices realServices;
Services* current = &realServices;
QString applicationTitle;
// Stays false until SetApplicationTitle is called, so until then ApplicationTitle derives the
// title from the program path.
bool titleSet = false;
QString errorCaption;

}  // namespace

Services& Current() { return *current; }

Services* Install(Services* services)
{
    Services* previous = current;
    // Passing the returned pointer back to Install restores the earlier services, so a test can
    // undo its installation.
    current = services ? services : &realServices;
    return previous;
}

QString KindCaption(MsgKind kind)
{
    switch (kind) {
        case MsgKind::Error: return "Error";
        case MsgKind::Warning: return "Warning";
        case MsgKind::Information: return "Information";
        case MsgKind::Confirmation: return "Confirm";
    }
    return {};
}

MsgResult MessageDlg(const QString& text, MsgKind kind, MsgButtons buttons)
{
    return Current().Message(kind, KindCaption(kind), text, buttons);
}

QString InputBox(const QString& caption, const QString& prompt, const QString& defaultAnswer)
{
    QString value = defaultAnswer;
    // A Services that changes `value` and then reports a cancel still yields the default.
    if (!Current().Input(caption, prompt, value)) return defaultAnswer;
    return value;
}

int ShowModal(QDialog* dialog) { return Current().ShowModal(dialog); }

void Beep() { Current().Beep(); }

void ShowException()
{
    QString text;
    try {
        // Rethrowing the exception in flight is how its type is found; e.what() is read as local
        // 8-bit text.
        throw;
    } catch (const std::exception& e) {
        text = QString::fromLocal8Bit(e.what());
    } catch (...) {
        text = "Unknown error";
    }
    // The box itself is guarded because this function runs inside catch handlers, including the
    // one in notify.
    try {
        Current().Message(MsgKind::Error, errorCaption.isEmpty() ? ApplicationTitle() : errorCaption, text,
                          MsgButtons::OK);
    } catch (...) {
        // Nothing more can be told; the program carries on.
    }
}

TFileDialog::TFileDialog(FileDialogKind kind_, QString name_, QString title_, QString filter_, QString defaultExt_,
                         unsigned options_)
    : FileDialogRequest{
          kind_, std::move(name_), std::move(title_), std::move(filter_), std::move(defaultExt_), options_, {}, {}}
{
}

bool TFileDialog::Execute()
{
    QString chosen;
    if (!Current().FileDialog(*this, chosen)) return false;
    // fileName changes only on confirmation, and the next Execute starts from it.
    fileName = chosen;
    return true;
}

bool TFileDialog::ConfirmCreate(const QString& file) const
{
    return Current().Message(MsgKind::Confirmation, title, CreatePrompt(QFileInfo(file).absoluteFilePath()),
                             MsgButtons::YesNo) == MsgResult::Yes;
}

QStringList QtNameFilters(const QString& filter)
{
    QStringList out;
    const QStringList parts = filter.split('|');
    // Parts go in pairs, and an odd last part is dropped. Example: "All files (*.*)|*.*" becomes
    // "All files (*)", and "Text|*.txt" becomes "Text (*.txt)", because a description that does
    // not already end in its pattern gets the pattern appended.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString desc = parts[i];
        QString pattern = parts[i + 1];
        pattern.replace("*.*", "*");
        desc.replace("(*.*)", "(*)");
        const QString tail = "(" + pattern + ")";
        out << (desc.endsWith(tail) ? desc : desc + " " + tail);
    }
    return out;
}

QString ApplicationTitle()
{
    if (!titleSet) {
        const QStringList args = QCoreApplication::arguments();
        // Until a title is set it is derived on each call: "/usr/bin/modelbatch.x" gives
        // "modelbatch", the name up to its first dot. With no arguments the empty stored title is
        // returned.
        if (!args.isEmpty()) return QString::fromStdString(::ApplicationTitle(args.first().toStdString()));
    }
    return applicationTitle;
}

void SetErrorCaption(const QString& caption) { errorCaption = caption; }

void SetApplicationTitle(const QString& title)
{
    applicationTitle = title;
    titleSet = true;
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowException();
        // The event counts as not handled, and the event loop carries on.
        return false;
    }
}

}  // namespace platform
