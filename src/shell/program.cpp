#include "shell/program.h"

#include <QApplication>

#include "editors/data.h"
#include "editors/note.h"
#include "editors/params.h"
#include "model/stypes.h"
#include "platform/platform.h"
#include "shell/ProgressBar.h"
#include "shell/ReloadDlg.h"
#include "shell/RunOptions.h"
#include "shell/aboutbox.h"
#include "shell/frontend.h"
#include "shell/trouble.h"
#include "viewer/ScaleDlg.h"
#include "viewer/SeriesForm.h"
#include "viewer/display.h"
#include "viewer/results.h"

namespace {

void ShowCoreMessage(const std::string& text)
{
    platform::MessageDlg(QString::fromStdString(text), platform::MsgKind::Error, platform::MsgButtons::OK);
}

}  // namespace

void CreateForms()
{
    // The windows' fixed layouts need a narrow face; the condensed one ships
    // with the default fonts.
    QFont font = QApplication::font();
    font.setFamilies({"DejaVu Sans Condensed", "Liberation Sans", "Sans Serif"});
    font.setPixelSize(11);
    QApplication::setFont(font);
    SetCoreMessageSink(&ShowCoreMessage);
    MainForm = new TMainForm;
    // The user knows the program by its model's name (defined by the main
    // window), not by its file's.
    platform::SetErrorCaption(platform::QStr(ModelDef.modelname));
    DlgReload = new TDlgReload(MainForm);
    FmParameter = new TFmParameter(MainForm);
    DataForm = new TDataForm(MainForm);
    FmNote = new TFmNote(MainForm);
    FmDisplayData = new TFmDisplayData(MainForm);
    // The output window's dialogs belong to it: a window manager keeps a
    // dialog above the window it belongs to, and brings that window up with
    // it. As dialogs of the main window they brought the main window up over
    // the maximized output window.
    DlgScale = new TDlgScale(FmDisplayData);
    FmSeries = new TFmSeries(FmDisplayData);
    FmResults = new TFmResults(MainForm);
    FmAbout = new TFmAbout(MainForm);
    FmTrouble = new TFmTrouble(MainForm);
    // Not a child of the main window: disabling that during a run would grey
    // the bar too.
    FmProgress = new TFmProgress;
    FmRunOptions = new TFmRunOptions(MainForm);

    // The windows tell the main window through these; none of them knows it.
    FmProgress->Owner = MainForm;
    FmNote->OnChooseDriver = [](QObject* sender) { MainForm->ChooseDriver(sender); };
    FmDisplayData->OnNewFile = [] { MainForm->MIViewOutFileClick(); };
    FmResults->OnOpenRun = [](const std::string& file) {
        FmDisplayData->OutputFileChanged(file);
        FmDisplayData->ShowTable = false;
        platform::ShowModal(FmDisplayData);
    };
    FmRunOptions->OnRunTypeShown = [](bool special) {
        MainForm->CheckRunType(special ? MainForm->MISpecialRun : MainForm->MINormalRun);
    };
    FmRunOptions->OnNormalRun = [] { MainForm->MINormalRunClick(); };
}

void DestroyForms()
{
    platform::SetErrorCaption({});
    delete FmProgress;
    delete MainForm;  // and its children
    MainForm = nullptr;
    DlgScale = nullptr;
    DlgReload = nullptr;
    FmParameter = nullptr;
    DataForm = nullptr;
    FmNote = nullptr;
    FmDisplayData = nullptr;
    FmResults = nullptr;
    FmAbout = nullptr;
    FmSeries = nullptr;
    FmTrouble = nullptr;
    FmProgress = nullptr;
    FmRunOptions = nullptr;
    SetCoreMessageSink(nullptr);
}
