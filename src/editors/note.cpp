#include "editors/note.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "files/fileio.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "platform/platform.h"

TFmNote* FmNote = nullptr;

using platform::FileNameOf;
using platform::QNameOf;

namespace {

constexpr int Column = 26;
const char* const SaveIsParamFile = "The driver file to save is the parameter file. Choose another file.";
const char* const SaveIsOutputFile = "The driver file to save is the output file. Choose another file.";
const char* const EditsLost =
    "The changes you made to the drivers are about to be lost. Do you want to save the driver file before "
    "proceeding?";

// A heading line: the first text, then each driver's name or units.
QString HeaderLine(const std::string& first, bool units)
{
    return platform::QStr(fileio::DriverHeaderLine(first, ModelDef.numdrive, DriverVars, units, Column, ""));
}

std::string DataLine(double time)
{
    std::string line = numforms::CutField(numforms::General(time, 15), Column, true);
    for (int i = 1; i <= ModelDef.numdrive; ++i)
        line += numforms::CutField(numforms::General(DriverVars[i].value, 15), Column, true);
    return line;
}

// Yes, No, or Cancel: nothing is done and the editor stays open.
platform::MsgResult AskToSave()
{
    return platform::MessageDlg(EditsLost, platform::MsgKind::Warning, platform::MsgButtons::YesNoCancel);
}

}  // namespace

TFmNote::TFmNote(QWidget* parent)
    : QDialog(parent),
      DlgSaveDriver(platform::FileDialogKind::Save, "DlgSaveDriver", "Save Driver File as",
                    "Driver Files (*.drr)|*.drr|All Files (*.*)|*.*", "drr",
                    platform::ofOverwritePrompt | platform::ofHideReadOnly | platform::ofPathMustExist |
                        platform::ofCreatePrompt | platform::ofNoReadOnlyReturn)
{
    setObjectName("FmNote");
    resize(696, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    MoDrivers = new QPlainTextEdit(this);
    MoDrivers->setObjectName("MoDrivers");
    QFont mono("DejaVu Sans Mono");
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    mono.setPointSize(8);
    MoDrivers->setFont(mono);
    MoDrivers->setLineWrapMode(QPlainTextEdit::NoWrap);
    MoDrivers->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MoDrivers->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MoDrivers->setFrameStyle(QFrame::NoFrame);
    // Tab leaves the memo for the buttons; blanks separate the columns.
    MoDrivers->setTabChangesFocus(true);
    layout->addWidget(MoDrivers, 1);

    PnButtons = new QWidget(this);
    PnButtons->setObjectName("PnButtons");
    PnButtons->setFixedHeight(41);
    auto* buttons = new QHBoxLayout(PnButtons);
    auto button = [&](const char* name, const char* caption, int width) {
        auto* b = new QPushButton(caption, PnButtons);
        b->setObjectName(name);
        b->setFixedWidth(width);
        buttons->addWidget(b);
        return b;
    };
    buttons->addStretch(1);
    BtnChooseFile = button("BtnChooseFile", "C&hoose Driver File", 130);
    BtnSaveFile = button("BtnSaveFile", "&Save File", 90);
    BtnClose = button("BtnClose", "&Close", 90);
    buttons->addStretch(1);
    layout->addWidget(PnButtons);
    // Never so small that a button leaves the window; a few lines of the
    // file stay in view.
    setMinimumSize(PnButtons->minimumSizeHint().width(),
                   PnButtons->height() + 4 * MoDrivers->fontMetrics().lineSpacing() + 2 * 20);

    connect(BtnChooseFile, &QPushButton::clicked, this, platform::Guarded([this] { BtnChooseFileClick(); }));
    connect(BtnSaveFile, &QPushButton::clicked, this, platform::Guarded([this] { BtnSaveFileClick(); }));
    connect(BtnClose, &QPushButton::clicked, this, platform::Guarded([this] { BtnCloseClick(); }));
}

void TFmNote::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (event->spontaneous()) return;
    saved_ = false;
    platform::Guard([this] { FormActivate(); });
    MoDrivers->setFocus();
}

void TFmNote::FormActivate()
{
    MoDrivers->clear();
    setWindowTitle(DriverFileName.empty() ? QString("Driver Variables - No driver file selected")
                                          : "Driver Variables - " + QNameOf(DriverFileName));
    QStringList lines = {HeaderLine("Time", false), HeaderLine(ModelDef.timeunit, true)};
    // Whatever was read before an error stays on show behind its message.
    auto show = [&] {
        MoDrivers->setPlainText(lines.join('\n'));
        MoDrivers->document()->setModified(false);
    };
    try {
        if (!DriverFileName.empty()) {
            fileio::DriverFileCloser closer;
            OpenDriverFile(DriverFileName, ModelDef.numdrive, DriverVars, false);
            double time = 0.0;
            while (ReadDriverLine(time, ModelDef.numdrive, DriverVars)) lines << QString::fromStdString(DataLine(time));
        }
    } catch (...) {
        show();
        throw;
    }
    show();
}

bool TFmNote::SaveDriverFile()
{
    platform::TFileDialog& dlg = DlgSaveDriver;
    if (!DriverFileName.empty()) dlg.fileName = QNameOf(DriverFileName);
    if (!dlg.Execute()) return false;
    const std::string path = FileNameOf(dlg.fileName);
    // Written over the parameter file or the output file, the drivers would
    // destroy it; refused like a failed write, the edits kept.
    if (textio::SameFileOrPlace(path, ParamFileName)) throw ERunRefused(SaveIsParamFile);
    if (textio::SameFileOrPlace(path, OutputFileName)) throw ERunRefused(SaveIsOutputFile);
    QString text = MoDrivers->toPlainText();
    text.replace('\n', "\r\n");
    const std::string bytes = text.toStdString();
    // A failed write leaves the old file and the driver file name as they were.
    textio::WriteFileAtomically(path, [&](textio::TextWriter& out) { out.Write(bytes); });
    DriverFileName = path;
    NewDriverFile = false;
    saved_ = true;
    MoDrivers->document()->setModified(false);
    return true;
}

bool TFmNote::BtnSaveFileClick()
{
    if (!SaveDriverFile()) return false;
    accept();
    return true;
}

void TFmNote::BtnChooseFileClick()
{
    if (MoDrivers->document()->isModified()) {
        const platform::MsgResult answer = AskToSave();
        if (answer == platform::MsgResult::Cancel) return;
        if (answer == platform::MsgResult::Yes && !SaveDriverFile()) return;
    }
    if (OnChooseDriver) OnChooseDriver(BtnChooseFile);
    FormActivate();
}

void TFmNote::BtnCloseClick()
{
    if (MoDrivers->document()->isModified()) {
        const platform::MsgResult answer = AskToSave();
        if (answer == platform::MsgResult::Cancel) return;
        if (answer == platform::MsgResult::Yes) {
            BtnSaveFileClick();
            return;
        }
    }
    // A file written from here is a new driver file all the same: the main
    // window must take it up as after Save File.
    done(saved_ ? Accepted : Rejected);
}

void TFmNote::reject()
{
    platform::Guard([this] { BtnCloseClick(); });
}
