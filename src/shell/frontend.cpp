/*
 * The main window. It holds the parameter, driver and output file boxes, the start, stop and step
 * time boxes, and the menus, and its handlers turn the user's choices into the shared model state:
 * file names, times and RunControl. Most handlers change that state, clear RunReady and
 * OutputReady where the change makes the last run or its output stale, and then call
 * UpdateMainForm, which refreshes the boxes and enables Run and the output views from those two
 * flags. A run reports through TMainRunObserver, which disables the window, feeds the progress
 * window and restores the window at the end. Refusals are thrown, and every connection runs its
 * handler through platform::Guarded.
 */
#include "shell/frontend.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QTextEdit>

#include "editors/data.h"
#include "editors/note.h"
#include "editors/params.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "files/outputtable.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "shell/ProgressBar.h"
#include "shell/ReloadDlg.h"
#include "shell/RunOptions.h"
#include "shell/aboutbox.h"
#include "shell/recentfiles.h"
#include "run/runcontrol.h"
#include "shell/trouble.h"
#include "steady/steady.h"
#include "viewer/display.h"
#include "viewer/results.h"

TMainForm* MainForm = nullptr;

using platform::FileDialogKind;
using platform::FileNameOf;
using platform::MsgButtons;
using platform::MsgKind;
using platform::MsgResult;
using platform::QNameOf;

namespace {

// Shared by the parameter and driver open dialogs. The create prompt suits both, since
// ChooseParamFile and ChooseDriver create a named file that does not exist yet.
constexpr unsigned kOpenOptions =
    platform::ofHideReadOnly | platform::ofPathMustExist | platform::ofCreatePrompt | platform::ofNoReadOnlyReturn;

const char* const NoOutputFile = "Choose an output file first.";
const char* const NoDriverFile = "Choose a driver file first.";
const char* const NoCycle =
    "Run to Steady State repeats the drivers every repeat interval. Set one above zero in "
    "Run, Special Run ... (Repeat drivers every), then choose Run to Steady State again.";
const char* const ApplySteadyStateQuestion = "Put the steady states into the state variables?";

// The search holds the GUI thread; usually for a moment, longer when Newton
// fails and the frozen-driver run has to settle.
struct TWaitCursor {
    // The busy cursor is set for exactly the object's lifetime, so an exception out of the search
    // still restores it. Copying is deleted so that one setting is never restored twice.
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

}  // namespace

// Fills the whole central panel, which holds every control, with a horizontal gradient from light
// cyan at the left edge to blue at the right.
void TGradientPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QLinearGradient g(0, 0, width(), 0);
    g.setColorAt(0.0, QColor(128, 255, 255));
    g.setColorAt(1.0, QColor(64, 64, 255));
    p.fillRect(rect(), g);
}

// The run's hooks into the windows: progress, disabling, the end steps.
// In a run to steady state (stepsPerCycle above 0) the progress window
// measures one driver cycle at a time and counts the cycles.
class TMainRunObserver final : public RunObserver {
public:
    // A stepsPerCycle of 0 means an ordinary run, where the positions the run reports reach the
    // bar unchanged.
    explicit TMainRunObserver(TMainForm* form, int64_t stepsPerCycle = 0) : form_(form), stepsPerCycle_(stepsPerCycle)
    {
    }

    void RunStarting() override
    {
        // With Interactive false no window is touched; every hook below that touches a window
        // checks the same way.
        if (!RunControl.Interactive()) return;
        form_->setEnabled(false);
        FmDisplayData->OutputFileChanged();
        // CyclesBegin is called before RunBegins. Its argument is the driver clock at the end of
        // the first cycle: StartTime 1, TimeStep 0.5 and 730 steps per cycle give 1 + 365 = 366.
        if (stepsPerCycle_ > 0) FmProgress->CyclesBegin(StartTime + double(stepsPerCycle_) * TimeStep);
        FmProgress->RunBegins();
    }

    void StepDone(int position) override
    {
        if (!RunControl.Interactive()) return;
        if (stepsPerCycle_ > 0) {
            // taken_ counts every step of the run, and the remainder restarts the bar each cycle.
            // With 4 steps per cycle, steps 1 to 4 give 25, 50, 75 and 100, and step 5 starts
            // again at 25.
            const int64_t inCycle = taken_++ % stepsPerCycle_ + 1;
            position = int(inCycle * 100 / stepsPerCycle_);
        }
        FmProgress->Advance(position);
    }

    // Not an override of the observer interface: BtnRunClick calls it from the spin-up's per-cycle
    // callback.
    void CycleDone(int cycle, double maxDrift)
    {
        if (RunControl.Interactive()) FmProgress->CycleDone(cycle, maxDrift);
    }

    bool CancelRequested() override { return RunControl.Interactive() && FmProgress->CancelRequested(); }

    // Runs whatever Interactive says. The time step is read again from its box, and is left as it
    // was when the text does not parse.
    void RunEnding() override
    {
        double step;
        if (numforms::TryStrToFloat(form_->METimeStep->text().toStdString(), step)) TimeStep = step;
    }

    void RunEnded() override
    {
        if (!RunControl.Interactive()) return;
        FmDisplayData->OutputFileChanged(OutputFileName);
        form_->UpdateMainForm();
        form_->setEnabled(true);
        // Set after UpdateMainForm, which puts "0" in this box whenever OutputReady is false.
        form_->PresentBox->setText(QString::fromStdString(numforms::General(CurrentTime, 5)));
        FmProgress->RunFinished();
    }

private:
    TMainForm* form_;
    int64_t stepsPerCycle_;
    int64_t taken_ = 0;
};

// Builds a fixed-size form with every control at a fixed pixel position on the gradient panel,
// then builds the menus and connects every signal. FormCreate comes last and starts the model from
// the default times in the boxes.
TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent),
      DlgOpenParam(FileDialogKind::Open, "DlgOpenParam", "Choose Parameter File",
                   "Parameter FIles (*.par)|*.par|All Files|*.*", "par", kOpenOptions),
      DlgSaveParam(FileDialogKind::Save, "DlgSaveParam", "Save Parameter File",
                   "Parameter Files (*.par)|*.par|All Files|*.*", "par",
                   platform::ofOverwritePrompt | platform::ofHideReadOnly | platform::ofCreatePrompt |
                       platform::ofNoReadOnlyReturn),
      DlgOpenDriver(FileDialogKind::Open, "DlgOpenDriver", "Open Driver File",
                    "Driver files (*.drr)|*.drr|All files|*.*", "drr", kOpenOptions),
      DlgSaveOutput(FileDialogKind::Save, "DlgSaveOutput", "Save Output File as",
                    "Output Files (*.out)|*.out|All Files (*.*)|*.*", "out",
                    platform::ofOverwritePrompt | platform::ofHideReadOnly | platform::ofPathMustExist |
                        platform::ofNoReadOnlyReturn),
      DlgOpenOutput(FileDialogKind::Open, "DlgOpenOutput", "Open Output File",
                    "Output Files (*.out)|*.out|All Files (*.*)|*.*", "out",
                    platform::ofHideReadOnly | platform::ofPathMustExist | platform::ofFileMustExist |
                        platform::ofNoReadOnlyReturn),
      DlgOpenResults(FileDialogKind::Folder, "DlgOpenResults", "Open Results Folder", "", "", 0)
{
    setObjectName("MainForm");
    QFont font = this->font();
    font.setPixelSize(10);
    font.setBold(true);
    setFont(font);

    DummyChart = new TGradientPanel(this);
    DummyChart->setObjectName("DummyChart");
    DummyChart->setFixedSize(364, 215);
    DummyChart->setFocusPolicy(Qt::ClickFocus);
    setCentralWidget(DummyChart);

    using platform::PlaceEdit;
    using platform::TClickLabel;
    QWidget* c = DummyChart;
    ParamLabel = platform::PlaceLabel<TClickLabel>(c, "ParamLabel", "&Parameter File", {8, 15});
    ParamBox = PlaceEdit(c, "ParamBox", {98, 12, 247, 21});
    DriverLabel = platform::PlaceLabel<TClickLabel>(c, "DriverLabel", "&Driver File", {31, 41});
    DriverBox = PlaceEdit(c, "DriverBox", {98, 38, 247, 21});
    OutputLabel = platform::PlaceLabel<TClickLabel>(c, "OutputLabel", "O&utput File", {27, 67});
    OutputBox = PlaceEdit(c, "OutputBox", {98, 64, 247, 21});
    // The two right-aligned labels end where the box column begins.
    for (QLabel* l : {static_cast<QLabel*>(DriverLabel), static_cast<QLabel*>(OutputLabel)}) {
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // A right-aligned label that would run into the box column at x 98 is moved left so it
        // ends 6 pixels before it, never left of x 0. Example: a label at 31 that is 70 wide ends
        // at 101, past 92, so it moves to 22.
        const int right = 98 - 6;
        if (l->x() + l->width() > right) l->move(std::max(0, right - l->width()), l->y());
    }
    ParamLabel->setBuddy(ParamBox);
    DriverLabel->setBuddy(DriverBox);
    OutputLabel->setBuddy(OutputBox);

    StartLabel = platform::PlaceLabel<TClickLabel>(c, "StartLabel", "&Start Time", {34, 96});
    MEStartTime = PlaceEdit(c, "MEStartTime", {13, 111, 99, 21});
    StopLabel = platform::PlaceLabel<TClickLabel>(c, "StopLabel", "S&top Time", {150, 96});
    MEStopTime = PlaceEdit(c, "MEStopTime", {130, 111, 99, 21});
    StepLabel = platform::PlaceLabel<TClickLabel>(c, "StepLabel", "Ti&me Step", {267, 96});
    METimeStep = PlaceEdit(c, "METimeStep", {247, 111, 99, 21});
    StartLabel->setBuddy(MEStartTime);
    StopLabel->setBuddy(MEStopTime);
    StepLabel->setBuddy(METimeStep);
    MEStartTime->setMaxLength(5);
    // Start and stop accept only digits, up to 5 and 7 of them, so they hold whole non-negative
    // times. The time step has a length limit but no validator, so it can hold a fraction.
    MEStartTime->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), MEStartTime));
    MEStopTime->setMaxLength(7);
    MEStopTime->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,7}"), MEStopTime));
    METimeStep->setMaxLength(5);
    // These defaults are what FormCreate reads and passes to StartUp.
    MEStartTime->setText("1");
    MEStopTime->setText("2");
    METimeStep->setText("1");

    BtnRun = platform::PlaceButton(c, "BtnRun", "&Run", {13, 157, 99, 19});
    BtnRun->setEnabled(false);
    PresentLabel = platform::PlaceLabel<TClickLabel>(c, "PresentLabel", "Present Time", {142, 140});
    PresentBox = new QLineEdit("0", DummyChart);
    PresentBox->setObjectName("PresentBox");
    PresentBox->setGeometry(130, 156, 99, 21);
    PresentBox->setEnabled(false);
    PresentBox->setFocusPolicy(Qt::NoFocus);
    BtnReload = platform::PlaceButton(c, "BtnReload", "Re&load", {248, 157, 99, 19});

    // Tab runs Driver, Output, the three times, Run, Reload, Present, then Parameter, and back to
    // Driver. The Present box takes no focus, so Tab passes over it.
    setTabOrder(DriverBox, OutputBox);
    setTabOrder(OutputBox, MEStartTime);
    setTabOrder(MEStartTime, MEStopTime);
    setTabOrder(MEStopTime, METimeStep);
    setTabOrder(METimeStep, BtnRun);
    setTabOrder(BtnRun, BtnReload);
    setTabOrder(BtnReload, PresentBox);
    setTabOrder(PresentBox, ParamBox);

    // Menus.
    QMenuBar* bar = menuBar();
    // Both helpers give every action an object name; DisplayOutput tells Table from Chart by that
    // name.
    auto item = [](QMenu* menu, const char* name, const QString& text) {
        QAction* a = menu->addAction(text);
        a->setObjectName(name);
        return a;
    };
    auto submenu = [](QWidget* owner, const char* name, const QString& text) {
        auto* m = new QMenu(text, owner);
        m->setObjectName(name);
        m->menuAction()->setObjectName(name);
        return m;
    };
    MIFiles = submenu(this, "MIFiles", "&Files");
    MIParamFile = submenu(MIFiles, "MIParamFile", "&Parameter File");
    MIChooseParam = item(MIParamFile, "MIChooseParam", "&Open...");
    MISaveParam = item(MIParamFile, "MISaveParam", "&Save...");
    MISaveParam->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    MISaveParam->setEnabled(false);
    MISaveAsParam = item(MIParamFile, "MISaveAsParam", "Save &As");
    MIFiles->addMenu(MIParamFile);
    MIDriverFile = submenu(MIFiles, "MIDriverFile", "&Driver File");
    MIChooseDrv = item(MIDriverFile, "MIChooseDrv", "&Open...");
    MIEditDrv = item(MIDriverFile, "MIEditDrv", "&Edit...");
    MIFiles->addMenu(MIDriverFile);
    MIOutputFile = item(MIFiles, "MIOutputFile", "&Output File...");
    MIOpenResults = item(MIFiles, "MIOpenResults", "Open &Results Folder...");
    MIOpenResults->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    MIRecent = submenu(MIFiles, "MIRecent", "Recent &Files");
    MIFiles->addMenu(MIRecent);
    MIBar = MIFiles->addSeparator();
    MIBar->setObjectName("MIBar");
    MIExit = item(MIFiles, "MIExit", "E&xit");
    bar->addMenu(MIFiles);

    MIEdit = submenu(this, "MIEdit", "&Edit");
    MIEditParam = item(MIEdit, "MIEditParam", "&Parameters...");
    MIEditStates = item(MIEdit, "MIEditStates", "&State Variables...");
    MIEditDrv2 = item(MIEdit, "MIEditDrv2", "&Drivers...");
    bar->addMenu(MIEdit);

    MICalculate = submenu(this, "MICalculate", "&Calculate");
    MICalTime = item(MICalculate, "MICalTime", "&At Time...");
    MICalcSS = item(MICalculate, "MICalcSS", "&Steady State...");
    bar->addMenu(MICalculate);

    Run1 = submenu(this, "Run1", "Ru&n");
    MINormalRun = item(Run1, "MINormalRun", "&Normal Run");
    MISpecialRun = item(Run1, "MISpecialRun", "&Special Run ...");
    MIRuntoSS = item(Run1, "MIRuntoSS", "Run to &Steady State");
    N1 = Run1->addSeparator();
    N1->setObjectName("N1");
    // The group makes the three run types exclusive. checkedRunType_ remembers the last one
    // checked by code, so that MISpecialRunClick can undo the menu's own toggle.
    RunTypeGroup = new QActionGroup(this);
    for (QAction* a : {MINormalRun, MISpecialRun, MIRuntoSS}) {
        a->setCheckable(true);
        RunTypeGroup->addAction(a);
    }
    bar->addMenu(Run1);

    MIView = submenu(this, "MIView", "&Output");
    MIChart = item(MIView, "MIChart", "&Chart");
    MITable = item(MIView, "MITable", "Ta&ble");
    MIViewOutFile = item(MIView, "MIViewOutFile", "From &File...");
    MIOutTimeStep = item(MIView, "MIOutTimeStep", "&Time Step...");
    MIChart->setEnabled(false);
    MITable->setEnabled(false);
    bar->addMenu(MIView);

    Help1 = submenu(this, "Help1", "&Help");
    MIAbout = item(Help1, "MIAbout", "&About");
    bar->addMenu(Help1);
    CheckRunType(MINormalRun);

    // Wiring; every handler runs guarded.
    using platform::Guarded;
    connect(ParamLabel, &platform::TClickLabel::clicked, this, Guarded([this] { ChooseParamFile(ParamLabel); }));
    connect(DriverLabel, &platform::TClickLabel::clicked, this, Guarded([this] { ChooseDriver(DriverLabel); }));
    connect(OutputLabel, &platform::TClickLabel::clicked, this, Guarded([this] { ChooseOutputFile(OutputLabel); }));
    connect(ParamBox, &platform::TEdit::exited, this, Guarded([this] { ChooseParamFile(ParamBox); }));
    connect(DriverBox, &platform::TEdit::exited, this, Guarded([this] { ChooseDriver(DriverBox); }));
    connect(OutputBox, &platform::TEdit::exited, this, Guarded([this] { ChooseOutputFile(OutputBox); }));
    connect(MEStartTime, &platform::TEdit::exited, this, Guarded([this] { StartBoxChange(); }));
    connect(MEStopTime, &platform::TEdit::exited, this, Guarded([this] { StopBoxChange(); }));
    connect(METimeStep, &platform::TEdit::exited, this, Guarded([this] { StepBoxChange(); }));
    connect(MEStartTime, &QLineEdit::returnPressed, this, Guarded([this] { StartBoxChange(); }));
    connect(MEStopTime, &QLineEdit::returnPressed, this, Guarded([this] { StopBoxChange(); }));
    connect(METimeStep, &QLineEdit::returnPressed, this, Guarded([this] { StepBoxChange(); }));
    connect(BtnRun, &QPushButton::clicked, this, Guarded([this] { BtnRunClick(); }));
    connect(BtnReload, &QPushButton::clicked, this, Guarded([this] { BtnReloadClick(); }));

    connect(MIChooseParam, &QAction::triggered, this, Guarded([this] { ChooseParamFile(MIChooseParam); }));
    connect(MISaveParam, &QAction::triggered, this, Guarded([this] { MISaveParamClick(); }));
    connect(MISaveAsParam, &QAction::triggered, this, Guarded([this] { MISaveAsParamClick(); }));
    connect(MIChooseDrv, &QAction::triggered, this, Guarded([this] { ChooseDriver(MIChooseDrv); }));
    connect(MIEditDrv, &QAction::triggered, this, Guarded([this] { MIEditDrvClick(); }));
    connect(MIOutputFile, &QAction::triggered, this, Guarded([this] { ChooseOutputFile(MIOutputFile); }));
    connect(MIOpenResults, &QAction::triggered, this, Guarded([this] { MIOpenResultsClick(); }));
    connect(MIRecent, &QMenu::aboutToShow, this, Guarded([this] { FillRecentMenu(); }));
    connect(MIExit, &QAction::triggered, this, Guarded([this] { MIExitClick(); }));
    connect(MIEditParam, &QAction::triggered, this, Guarded([this] { MIEditParamClick(); }));
    connect(MIEditStates, &QAction::triggered, this, Guarded([this] { MIEditStatesClick(); }));
    connect(MIEditDrv2, &QAction::triggered, this, Guarded([this] { MIEditDrvClick(); }));
    connect(MICalTime, &QAction::triggered, this, Guarded([this] { MICalTimeClick(); }));
    connect(MICalcSS, &QAction::triggered, this, Guarded([this] { MICalcSSClick(); }));
    connect(MINormalRun, &QAction::triggered, this, Guarded([this] { MINormalRunClick(); }));
    connect(MISpecialRun, &QAction::triggered, this, Guarded([this] { MISpecialRunClick(); }));
    connect(MIRuntoSS, &QAction::triggered, this, Guarded([this] { MIRuntoSSClick(); }));
    connect(MIChart, &QAction::triggered, this, Guarded([this] { DisplayOutput(MIChart); }));
    connect(MITable, &QAction::triggered, this, Guarded([this] { DisplayOutput(MITable); }));
    connect(MIViewOutFile, &QAction::triggered, this, Guarded([this] { MIViewOutFileClick(); }));
    connect(MIOutTimeStep, &QAction::triggered, this, Guarded([this] { MIOutTimeStepClick(); }));
    connect(MIAbout, &QAction::triggered, this, Guarded([this] { MIAboutClick(); }));

    // The window's size is fixed at the panel's 364 by 215 plus the menu bar's height.
    setFixedSize(364, 215 + menuBar()->sizeHint().height());
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    FormCreate();
}

void TMainForm::FormCreate()
{
    // The file dialogs start in the current working directory (platform).
    StartUp(numforms::StrToFloat(MEStartTime->text().toStdString()),
            numforms::StrToFloat(MEStopTime->text().toStdString()),
            numforms::StrToFloat(METimeStep->text().toStdString()));
    setWindowTitle(QString::fromStdString(ModelDef.modelname));
    // The mode is taken from the application title. Sensitivity mode changes how ChooseParamFile
    // behaves below.
    const TShellMode mode = ModeFromTitle(platform::ApplicationTitle().toStdString());
    RunControl.BatchMode = mode == TShellMode::Batch;
    RunControl.SensitivityMode = mode == TShellMode::Sensitivity;
}

void TMainForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Only the first show centres the window and puts the focus in the Driver box; later shows
    // leave position and focus as they were.
    if (shown_) return;
    shown_ = true;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    DriverBox->setFocus(Qt::OtherFocusReason);
}

// Checking one action of the exclusive group unchecks the other two.
void TMainForm::CheckRunType(QAction* item)
{
    checkedRunType_ = item;
    item->setChecked(true);
}

// ---------------------------------------------------------------------------
// File choices

namespace {

// The name typed into a file box, into `name`. A mistyped name would create a
// file and zero every value, so a name of no file is asked about first, as
// the file dialog asks; false: No, and the box shows `previous` again.
bool TypedFileName(platform::TEdit* box, const platform::TFileDialog& dialog, const std::string& previous,
                   std::string& name)
{
    // Only a changed, non-empty name of a file that does not exist is asked about. An unchanged
    // name passes straight through, and an empty box gives an empty name, which clears the choice.
    const std::string typed = FileNameOf(box->text());
    if (typed != previous && !typed.empty() && !textio::FileExists(typed) && !dialog.ConfirmCreate(box->text())) {
        box->setText(QNameOf(previous));
        return false;
    }
    name = typed;
    return true;
}

}  // namespace

void TMainForm::ChooseParamFile(QObject* Sender)
{
    // previous lets the steps below run only when the name really changes, except in sensitivity
    // mode, where the file is read again every time.
    const std::string previous = ParamFileName;
    if (Sender == ParamBox) {
        if (!TypedFileName(ParamBox, DlgOpenParam, previous, ParamFileName)) return;
    } else if (!RunControl.SensitivityMode) {
        DlgOpenParam.fileName = QNameOf(ParamFileName);
        if (DlgOpenParam.Execute()) ParamFileName = FileNameOf(DlgOpenParam.fileName);
    }
    if (ParamFileName != previous || RunControl.SensitivityMode) {
        if (!ParamFileName.empty()) {
            // A new file is written from the values in memory before they are zeroed, and
            // NewParamFile records that it was made here.
            if (!textio::FileExists(ParamFileName)) {
                WriteParamFile(ParamFileName, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
                NewParamFile = true;
                for (int i = 1; i <= ModelDef.numstate; ++i) StateVars[i].value = 0.0;
                for (int i = 1; i <= ModelDef.numparam; ++i) ParamVars[i].value = 0.0;
            } else if (ReadParamFile(ParamFileName, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars)) {
                NewParamFile = false;
            } else {
                for (int i = 1; i <= ModelDef.numstate; ++i) StateVars[i].value = 0.0;
                for (int i = 1; i <= ModelDef.numparam; ++i) ParamVars[i].value = 0.0;
                ParamFileName.clear();
            }
        }
        OutputReady = false;
        RunReady = false;
    }
    // The name is recorded in the recent list whether or not it changed.
    recent::Add(recent::Kind::Params, ParamFileName);
    UpdateMainForm();
}

void TMainForm::ChooseDriver(QObject* Sender)
{
    const std::string previous = DriverFileName;
    if (Sender == DriverBox) {
        if (!TypedFileName(DriverBox, DlgOpenDriver, previous, DriverFileName)) return;
    } else {
        DlgOpenDriver.fileName = QNameOf(DriverFileName);
        if (DlgOpenDriver.Execute()) DriverFileName = FileNameOf(DlgOpenDriver.fileName);
    }
    if (DriverFileName != previous) {
        if (!DriverFileName.empty()) {
            // An existing driver file is not read here. A new one is created holding a single line
            // at CurrentTime, with every driver at zero.
            if (textio::FileExists(DriverFileName)) {
                NewDriverFile = false;
            } else {
                NewDriverFile = true;
                for (int i = 1; i <= ModelDef.numdrive; ++i) DriverVars[i].value = 0.0;
                // A failed write drops the unfinished file.
                OpenDriverFile(DriverFileName, ModelDef.numdrive, DriverVars, true);
                WriteDriverLine(CurrentTime, ModelDef.numdrive, DriverVars);
                CloseDriverFile();
            }
        }
        RunReady = false;
        OutputReady = false;
    }
    recent::Add(recent::Kind::Drivers, DriverFileName);
    UpdateMainForm();
}

void TMainForm::ChooseOutputFile(QObject* Sender)
{
    if (Sender == OutputBox) {
        // A typed output name is taken as it stands, with no existence check or prompt.
        OutputFileName = FileNameOf(OutputBox->text());
    } else {
        DlgSaveOutput.fileName = QNameOf(OutputFileName);
        if (DlgSaveOutput.Execute()) OutputFileName = FileNameOf(DlgSaveOutput.fileName);
    }
    // Both flags are cleared even when the name is unchanged or the dialog was cancelled.
    OutputReady = false;
    RunReady = false;
    UpdateMainForm();
}

void TMainForm::MISaveParamClick()
{
    // Saves to the current name without a dialog; UpdateMainForm enables this item only once a
    // parameter file is named. The beep is the only sign of success.
    WriteParamFile(ParamFileName, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
    OutputReady = false;
    NewParamFile = false;
    UpdateMainForm();
    platform::Beep();
}

void TMainForm::MISaveAsParamClick()
{
    DlgSaveParam.fileName = QNameOf(ParamFileName);
    if (!DlgSaveParam.Execute()) return;
    const std::string target = FileNameOf(DlgSaveParam.fileName);
    // A target that CheckParamSaveTarget refuses raises before ParamFileName changes, so the old
    // name and file are kept.
    CheckParamSaveTarget(target, DriverFileName, OutputFileName);
    ParamFileName = target;
    WriteParamFile(ParamFileName, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars);
    NewParamFile = false;
    RunReady = false;
    OutputReady = false;
    UpdateMainForm();
}

// ---------------------------------------------------------------------------
// Editors, output, reload, run type, About

void TMainForm::MIEditParamClick()
{
    // Only an accepted editor marks the output stale; the run stays ready, since no file name
    // changed.
    if (platform::ShowModal(FmParameter) == QDialog::Accepted) {
        OutputReady = false;
        UpdateMainForm();
    }
}

void TMainForm::MIEditStatesClick()
{
    DataForm->ShowStates();
    UpdateMainForm();
}

void TMainForm::MIEditDrvClick()
{
    // Driver edits make both the run and the output stale.
    if (platform::ShowModal(FmNote) == QDialog::Accepted) {
        OutputReady = false;
        RunReady = false;
        UpdateMainForm();
    }
}

void TMainForm::MICalTimeClick()
{
    // The prompt starts with the current CalcTime, so accepting it unchanged keeps that time.
    QString answer = QString::fromStdString(numforms::General(CalcTime, 15));
    // Cancel leaves everything as it was.
    if (!platform::Current().Input("Steady State Time",
                                   "Enter the time from the driver file at which to calculate a steady state.", answer))
        return;
    CalcTime = numforms::StrToFloat(answer.toStdString());
    // A new steady-state time makes the shown output stale.
    OutputReady = false;
    FmDisplayData->OutputFileChanged();
    UpdateMainForm();
}

void TMainForm::MICalcSSClick()
{
    // The drivers are held at their values in the driver file at CalcTime.
    if (DriverFileName.empty()) {
        platform::MessageDlg(NoDriverFile, MsgKind::Warning, MsgButtons::OK);
        return;
    }
    steady::TSteadyOptions options;
    options.time = CalcTime;
    steady::TSteadyResult result;
    try {
        // The cursor object lives only for the search, so the cursor is restored before any
        // message box below appears.
        const TWaitCursor wait;
        result = steady::FindSteadyState(options);
    } catch (const ERunFileError& e) {
        // The reason alone ("File not found") does not say which file.
        platform::MessageDlg(QString::fromStdString(e.NamedMessage()), MsgKind::Error, MsgButtons::OK);
        return;
    }
    // No steady state found: the message gives the time and reason, and nothing in the model
    // changes.
    if (!result.found) {
        platform::MessageDlg(
            QString::fromStdString("No steady state found at time " + numforms::General(result.time, 15) + ": " +
                                   result.reason + ". The states were left as they were."),
            MsgKind::Warning, MsgButtons::OK);
        return;
    }
    const QString text = QString::fromStdString(steady::Summary(result)) + "\n\n" + ApplySteadyStateQuestion;
    // Only OK applies the result; Cancel, or closing the box, keeps the states as they were.
    if (platform::MessageDlg(text, MsgKind::Confirmation, MsgButtons::OKCancel) != MsgResult::OK) return;
    steady::ApplySteadyState(result);
    UpdateMainForm();
}

void TMainForm::DisplayOutput(QObject* Sender)
{
    // Table when the sender is named MITable; the chart for any other sender, a null one included.
    FmDisplayData->ShowTable = Sender && Sender->objectName() == "MITable";
    platform::ShowModal(FmDisplayData);
}

void TMainForm::MIViewOutFileClick()
{
    if (!DlgOpenOutput.Execute()) return;
    // An accepted dialog with an empty name resets the display window's file. Otherwise the
    // heading is checked first, and a file that fails raises before the display window or the
    // recent list changes.
    if (DlgOpenOutput.fileName.isEmpty()) {
        FmDisplayData->OutputFileChanged();
    } else {
        // Another kind of file would read as an empty table under its name:
        // refused, and the window keeps the file it shows.
        const std::string file = FileNameOf(DlgOpenOutput.fileName);
        CheckOutputHeading(file);
        FmDisplayData->OutputFileChanged(file);
    }
    // The recent list takes the name the display window ended up with, not the dialog's. The
    // output views are enabled even without a run.
    recent::Add(recent::Kind::Outputs, FmDisplayData->OutFileName);
    OutputReady = true;
    UpdateMainForm();
}

void TMainForm::MIOpenResultsClick()
{
    if (!DlgOpenResults.Execute()) return;
    ShowResults(FileNameOf(DlgOpenResults.fileName));
}

void TMainForm::ShowResults(const std::string& folder)
{
    FmResults->OpenFolder(folder);
    recent::Add(recent::Kind::Folders, folder);
    // The results window is modeless. It is shown, brought to the front, and given focus on its
    // chart choice.
    FmResults->show();
    FmResults->raise();
    FmResults->activateWindow();
    FmResults->CbChart->setFocus();
}

void TMainForm::FillRecentMenu()
{
    // Rebuilt each time the menu is about to open, so it always matches the current lists.
    MIRecent->clear();
    const std::pair<recent::Kind, const char*> kinds[] = {{recent::Kind::Params, "Parameter files"},
                                                          {recent::Kind::Drivers, "Driver files"},
                                                          {recent::Kind::Outputs, "Output files (view)"},
                                                          {recent::Kind::Folders, "Result folders"}};
    // n numbers the entries across all four sections, and only the first nine get an "&"
    // accelerator; the tenth entry shows just its path.
    int n = 0;
    for (const auto& [kind, title] : kinds) {
        const std::vector<std::string> list = recent::List(kind);
        if (list.empty()) continue;
        MIRecent->addSection(title);
        for (const std::string& path : list) {
            ++n;
            const QString text = (n <= 9 ? QString("&%1 ").arg(n) : QString()) + QNameOf(path);
            QAction* a = MIRecent->addAction(text);
            // The kind is copied into k because a structured binding cannot be captured by a C++17
            // lambda. The path is captured by value, since the list it came from is gone by the
            // time the entry is chosen.
            const recent::Kind k = kind;
            connect(a, &QAction::triggered, this, platform::Guarded([this, k, path] {
                        switch (k) {
                            case recent::Kind::Params:
                                // Parameter and driver entries take the same path as a typed name,
                                // so a file that has since vanished is asked about before it is
                                // created.
                                ParamBox->setText(QNameOf(path));
                                ChooseParamFile(ParamBox);
                                break;
                            case recent::Kind::Drivers:
                                DriverBox->setText(QNameOf(path));
                                ChooseDriver(DriverBox);
                                break;
                            case recent::Kind::Outputs:
                                // An output file from the list has its heading checked before the
                                // display window changes, as From File does.
                                CheckOutputHeading(path);
                                FmDisplayData->OutputFileChanged(path);
                                recent::Add(recent::Kind::Outputs, path);
                                OutputReady = true;
                                UpdateMainForm();
                                break;
                            case recent::Kind::Folders: ShowResults(path); break;
                        }
                    }));
        }
    }
    // With every list empty the menu gets one disabled placeholder, so it still opens to
    // something.
    if (n == 0) MIRecent->addAction("(none)")->setEnabled(false);
}

void TMainForm::BtnReloadClick()
{
    // An empty name is refused before the dialog opens, since the dialog reads ParamFileName.
    if (ParamFileName.empty()) {
        platform::MessageDlg("Invalid parameter file. No values reloaded.", MsgKind::Warning, MsgButtons::OK);
        return;
    }
    if (platform::ShowModal(DlgReload) == QDialog::Accepted) {
        OutputReady = false;
        UpdateMainForm();
    }
}

void TMainForm::MINormalRunClick()
{
    // Clears both special options in RunControl, so the next run is a normal one, and marks the
    // run and output as stale.
    RunControl.RepeatDrivers = false;
    RunControl.ResetStates = false;
    CheckRunType(MINormalRun);
    OutputReady = false;
    RunReady = false;
}

void TMainForm::MIRuntoSSClick()
{
    // The cycles repeat the drivers every repeat interval (kept from the
    // run options); resets would keep the states from settling.
    RunControl.RepeatDrivers = false;
    RunControl.ResetStates = false;
    CheckRunType(MIRuntoSS);
    OutputReady = false;
    RunReady = false;
}

void TMainForm::MISpecialRunClick()
{
    // The dialog sets the check mark itself; undo the menu's own toggling.
    CheckRunType(checkedRunType_);
    platform::ShowModal(FmRunOptions);
}

void TMainForm::MIAboutClick() { platform::ShowModal(FmAbout); }

// ---------------------------------------------------------------------------
// Exit

bool TMainForm::MayClose()
{
    // ParamsChanged false closes without a question. Yes saves through the Save dialog even when a
    // file is already named. No closes unsaved. Cancel, or closing the box, keeps the program
    // open, and so does cancelling the Save dialog.
    if (!ParamsChanged) return true;
    switch (
        platform::MessageDlg("Save parameter file before exiting?", MsgKind::Confirmation, MsgButtons::YesNoCancel)) {
        case MsgResult::No: return true;
        case MsgResult::Yes:
            DlgSaveParam.fileName = QNameOf(ParamFileName);
            if (!DlgSaveParam.Execute()) return false;
            // A refused target or a failed write raises and keeps the program
            // open with the edits.
            CheckParamSaveTarget(FileNameOf(DlgSaveParam.fileName), DriverFileName, OutputFileName);
            WriteParamFile(FileNameOf(DlgSaveParam.fileName), ModelDef.numparam, ParamVars, ModelDef.numstate,
                           StateVars);
            return true;
        default: return false;
    }
}

void TMainForm::MIExitClick()
{
    if (!MayClose()) return;
    // closeConfirmed_ stops closeEvent from asking a second time, since MIExitClick has already
    // asked.
    closeConfirmed_ = true;
    close();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    bool mayClose = closeConfirmed_;
    if (!mayClose) platform::Guard([&] { mayClose = MayClose(); });
    // The flag is reset before the event is answered, so the next close from the window frame asks
    // again.
    closeConfirmed_ = false;
    if (mayClose)
        event->accept();
    else
        event->ignore();
}

// ---------------------------------------------------------------------------
// UpdateMainForm

void TMainForm::UpdateMainForm()
{
    // RunReady is set only here, once all three file boxes hold text and the stop time is after
    // the start. Nothing here turns Run off again.
    if (!RunReady) {
        ParamBox->setText(QNameOf(ParamFileName));
        if (!ParamFileName.empty()) MISaveParam->setEnabled(true);
        // The driver and output boxes keep their typed text while their names are empty; the
        // parameter box always mirrors ParamFileName.
        if (!DriverFileName.empty()) DriverBox->setText(QNameOf(DriverFileName));
        if (!OutputFileName.empty()) OutputBox->setText(QNameOf(OutputFileName));
        if (!DriverBox->text().isEmpty() && !ParamBox->text().isEmpty() && !OutputBox->text().isEmpty() &&
            StopTime > StartTime) {
            RunReady = true;
            BtnRun->setEnabled(true);
        }
    }
    if (OutputReady) {
        MIChart->setEnabled(true);
        MITable->setEnabled(true);
        PrevDriverTime = 0.0;
        NextDriverTime = 0.0;
    } else {
        MIChart->setEnabled(false);
        MITable->setEnabled(false);
        // Stale output shows a present time of 0; RunEnded sets the real time after calling this.
        PresentBox->setText("0");
    }
    // While another box's leaving is handled, the focus is where the user put
    // it (a click or Alt+P into the Parameter File box) and stays there.
    bool otherBoxLeft = false;
    for (const platform::TEdit* box : {DriverBox, OutputBox, MEStartTime, MEStopTime, METimeStep})
        otherBoxLeft = otherBoxLeft || box->Exiting();
    if (!otherBoxLeft && focusWidget() == ParamBox) DummyChart->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------------------
// The run

void TMainForm::ShowRunError(const std::string& message)
{
    // The trouble window is reused; its text is cleared first so only the latest error shows.
    FmTrouble->setWindowTitle(QString::fromStdString(ModelDef.modelname));
    FmTrouble->MmError->clear();
    FmTrouble->MmError->append(QString::fromStdString(message));
    platform::ShowModal(FmTrouble);
}

void TMainForm::BtnRunClick()
{
    // Run by its accelerator (Alt+R) leaves the focus in a box just typed
    // into, read only when left: the run would use the old stop time while
    // the box shows the new one. Leave it as a click on the button does.
    if (QWidget* focus = focusWidget(); focus && focus != BtnRun && qobject_cast<platform::TEdit*>(focus))
        BtnRun->setFocus(Qt::ShortcutFocusReason);
    // The Run button stays enabled once a run was possible; a run with no
    // step to take would only empty the output file and report success.
    // Refused in the run's own order: the time step first, then the times.
    if (!(TimeStep > 0.0)) throw ETimeStepNotPositive(msg::TimeStepNotPositive);
    // Both checks throw before any file is opened or the observer is made.
    if (!(StopTime > StartTime)) throw EStopNotAfterStart(msg::StopNotAfterStart);
    // An emptied Output File box would otherwise fail only once the run opens
    // the file, and leave the last run's time and chart on show.
    if (OutputFileName.empty()) throw ERunRefused(NoOutputFile);
    // A special run's option ticked without its interval: the drivers would
    // start again at every step, a reset would divide by zero.
    if (RunControl.RepeatDrivers && RunControl.RepeatDriveTime <= 0) throw ERunRefused(msg::RepeatIntervalNotPositive);
    if (RunControl.ResetStates && RunControl.ResetStateTime <= 0) throw ERunRefused(msg::ResetIntervalNotPositive);
    // Run to steady state: cycles of the repeat interval, refused before
    // anything is opened when there is none or it is before the start time.
    const bool toSteadyState = RunToSteadyState();
    steady::TSpinupOptions spinup;
    int64_t stepsPerCycle = 0;
    if (toSteadyState) {
        // Checked again because a run to steady state needs the interval even though
        // MIRuntoSSClick turns RepeatDrivers off, so the check above does not apply to it.
        if (RunControl.RepeatDriveTime <= 0) throw ERunRefused(NoCycle);
        spinup.cycle = RunControl.RepeatDriveTime;
        // The repeat interval becomes the step count the observer uses to restart the bar each
        // cycle.
        stepsPerCycle = steady::StepsPerCycle(spinup.cycle);
    }
    // The observer lives on the stack for the whole run; the cycle callback captures it by
    // reference.
    TMainRunObserver observer(this, stepsPerCycle);
    steady::TSpinupResult spun;
    try {
        if (toSteadyState)
            spun = steady::SpinUp(spinup, &observer,
                                  [&observer](int cycle, double maxDrift) { observer.CycleDone(cycle, maxDrift); });
        else
            RunControl.Run(&observer);
    } catch (const EUserCancel&) {
        // A cancel from the progress window ends the click with no message.
        return;
    } catch (const ERunRefused&) {
        throw;  // refused before the run: an error box, not the help window
    } catch (const ERunFileError& e) {
        // The reason alone ("File not found") does not say which file.
        if (!RunControl.Interactive()) throw;
        ShowRunError(e.NamedMessage());
        return;
    } catch (const std::exception& e) {
        if (!RunControl.Interactive()) throw;
        ShowRunError(e.what());
        return;
    }
    // The summary box appears only for an interactive run to steady state that ended without an
    // error; it is a warning when the cycles did not converge.
    if (toSteadyState && RunControl.Interactive())
        platform::MessageDlg(QString::fromStdString(steady::Summary(spun, spinup)),
                             spun.converged ? MsgKind::Information : MsgKind::Warning, MsgButtons::OK);
}

// ---------------------------------------------------------------------------
// Time settings

void TMainForm::ReadTimeBox(platform::TEdit* box, double& setting)
{
    // Only a box with text and its Modified flag set is read; an emptied box keeps the old
    // setting.
    if (box->text().isEmpty() || !box->Modified) return;
    double value = setting;
    try {
        value = numforms::StrToFloat(box->text().toStdString());
        // A time step of 0 or less is refused like unreadable text; the start and stop boxes
        // accept any number here.
        if (box == METimeStep && !(value > 0.0)) throw ETimeStepNotPositive(msg::TimeStepNotPositive);
    } catch (...) {
        // A refused text would stay on show while the runs use the old value.
        box->setText(QString::fromStdString(numforms::General(setting, 15)));
        // The refusal still propagates after the box is restored, so the caller sees it and
        // nothing below runs.
        throw;
    }
    // Any accepted time makes the last run and its output stale.
    setting = value;
    RunReady = false;
    OutputReady = false;
    UpdateMainForm();
}

void TMainForm::StartBoxChange() { ReadTimeBox(MEStartTime, StartTime); }

void TMainForm::StopBoxChange() { ReadTimeBox(MEStopTime, StopTime); }

void TMainForm::RepairOutputStep()
{
    // The qualified name calls the free function of that name, not this member; it returns whether
    // the step was repaired, the new step and a message.
    const TOutputStepRepair repair = ::RepairOutputStep(OutputStep);
    // With the stop time not after the start time yet, "decreased to run
    // length" would make the output step 0 or negative, and a run after the
    // times are put right would write no output lines. The step is kept; Run
    // refuses such times.
    const double runLength = StopTime - StartTime;
    // Example: start 5 and stop 5 give a run length of 0, so a repair down to 0 is ignored and the
    // old output step is kept without a message.
    if (repair.repaired && !(runLength > 0.0) && repair.step == runLength) return;
    if (repair.repaired) {
        OutputStep = repair.step;
        platform::MessageDlg(QString::fromStdString(repair.message), MsgKind::Information, MsgButtons::OK);
    }
}

void TMainForm::StepBoxChange()
{
    ReadTimeBox(METimeStep, TimeStep);
    // A refused time step throws out of ReadTimeBox first, so the output step is left alone.
    RepairOutputStep();
    FmDisplayData->SetOutputStep(OutputStep);
}

void TMainForm::MIOutTimeStepClick()
{
    QString answer = QString::fromStdString(numforms::General(OutputStep, 15));
    // A refused answer is not kept: a later unreadable answer must leave the
    // last usable output step, not 0 or a negative one.
    for (;;) {
        answer = platform::InputBox("Output Time Step", "Enter the time step for the output data.", answer);
        const double step = numforms::StrToFloat(answer.toStdString());
        if (step > 0.0) {
            OutputStep = step;
            break;
        }
    }
    RepairOutputStep();
    FmDisplayData->SetOutputStep(OutputStep);
    // A new output step makes the shown output stale, though the run stays ready.
    OutputReady = false;
    UpdateMainForm();
}
