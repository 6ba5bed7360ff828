// The desktop services every window uses: message boxes, the input box, file
// dialogs, modal showing and the beep, behind one replaceable object so that
// tests can script the user's answers. Nothing else shows these dialogs.
#pragma once

#include <QApplication>
#include <QFile>
#include <QString>
#include <QStringList>
#include <string>

class QDialog;

namespace platform {

enum class MsgKind { Error, Warning, Information, Confirmation };
enum class MsgButtons { OK, OKCancel, YesNo, YesNoCancel };
enum class MsgResult { OK, Cancel, Yes, No };

// File dialog options (combinable).
enum FileOption : unsigned {
    ofHideReadOnly = 1u << 0,
    ofPathMustExist = 1u << 1,
    ofFileMustExist = 1u << 2,
    ofCreatePrompt = 1u << 3,
    ofOverwritePrompt = 1u << 4,
    ofNoReadOnlyReturn = 1u << 5,
};

// Folder: an existing folder is chosen (filter and extension play no part).
enum class FileDialogKind { Open, Save, Folder };

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::Open;
    QString name;  // the dialog's name in its window, e.g. "DlgOpenParam"
    QString title;
    QString filter;  // "description|pattern|description|pattern..."
    QString defaultExt;  // without the dot
    unsigned options = 0;
    QString fileName;  // initial file name
    QString initialDir;  // empty: the current working directory
};

class Services {
public:
    virtual ~Services() = default;
    virtual MsgResult Message(MsgKind kind, const QString& caption, const QString& text, MsgButtons buttons) = 0;
    // False when the user cancelled; `value` holds the default on entry.
    virtual bool Input(const QString& caption, const QString& prompt, QString& value) = 0;
    // False when the user cancelled; otherwise `chosen` is the file.
    virtual bool FileDialog(const FileDialogRequest& request, QString& chosen) = 0;
    // Shows the dialog modally and returns its result (QDialog::Accepted...).
    virtual int ShowModal(QDialog* dialog) = 0;
    virtual void Beep() = 0;
};

// The services in use; the real ones unless a test installed its own.
Services& Current();
// Installs `services` (nullptr: the real ones) and returns the previous.
Services* Install(Services* services);

QString KindCaption(MsgKind kind);
MsgResult MessageDlg(const QString& text, MsgKind kind, MsgButtons buttons);
// Cancel gives back the default answer.
QString InputBox(const QString& caption, const QString& prompt, const QString& defaultAnswer);
int ShowModal(QDialog* dialog);
void Beep();

// Shows the exception being handled in an error box. Call inside a catch.
void ShowException();

// Runs `f`; an exception escaping it is shown in an error box and the
// program carries on. Every event handler runs inside this.
template <class F>
void Guard(F&& f)
{
    try {
        f();
    } catch (...) {
        ShowException();
    }
}

// A slot for connect() that runs `f` guarded.
template <class F>
auto Guarded(F f)
{
    return [f = std::move(f)]() mutable { Guard(f); };
}

// A file dialog held by a window: its settings, and the file chosen last
// (fileName, also where the dialog starts).
class TFileDialog : public FileDialogRequest {
public:
    TFileDialog(FileDialogKind kind, QString name, QString title, QString filter, QString defaultExt, unsigned options);
    // On confirmation fileName is the chosen file and true is returned.
    bool Execute();
    // The dialog's question for a file that does not exist, asked for a name
    // typed elsewhere; true: create it.
    bool ConfirmCreate(const QString& fileName) const;
};

// "desc|pattern|..." as name filters for a Qt file dialog. "*.*" means every
// file, also those without an extension.
QStringList QtNameFilters(const QString& filter);

// The core's texts are UTF-8; its file names are in the system's file-name
// encoding, which the boxes and dialogs must keep both ways.
inline QString QStr(const std::string& s) { return QString::fromStdString(s); }
inline QString QNameOf(const std::string& fileName) { return QFile::decodeName(QByteArray::fromStdString(fileName)); }
inline std::string FileNameOf(const QString& s) { return QFile::encodeName(s).toStdString(); }

// The program file's name without folder and extension, as the modes see it.
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);
// The caption of the error boxes that ShowException shows; empty: the
// program's title.
void SetErrorCaption(const QString& caption);

// The application object: an exception that escapes an event handler is
// shown in an error box instead of unwinding through the event loop.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace platform
