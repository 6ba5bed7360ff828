/*
 * Builds and runs a dialog for editing model parameters: one page for each process that owns
 * parameters, each page holding a grid with one row per parameter. The constructor lays out the
 * bottom buttons and calls FormCreate to build the pages. Each showing then runs FormShow, which
 * recomputes the process values from the driver file and refills the grids from ParamVars. Edits
 * stay only in the grids until updateparams reads all of them and stores them into ParamVars; OK,
 * Update processes and Show all processes do this, while Cancel, Escape and the close box drop the
 * edits.
 */
#include "editors/params.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <cmath>

#include "editors/data.h"
#include "editors/zelPageControl.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "model/equations.h"
#include "model/stypes.h"
#include "platform/controls.h"
#include "platform/platform.h"

TFmParameter* FmParameter = nullptr;
TzelPageControl* ParamPages = nullptr;
// Cleared by every FormShow that the Update button did not start, so each new showing asks again
// before its first store.
bool UpdateConfirmed = false;

using platform::QStr;

namespace {

struct TabColors {
    QColor tab, font;
};

// Tab colours by process group; other groups keep the page's defaults.
bool ColorsFor(int ptype, TabColors& c)
{
    switch (ptype) {
        case 0: c = {QColor(0, 128, 0), Qt::white}; return true;
        case 1: c = {QColor(0, 128, 128), Qt::white}; return true;
        case 2: c = {QColor(128, 0, 0), Qt::white}; return true;
        case 3: c = {QColor(0, 0, 128), Qt::white}; return true;
        case 4: c = {QColor(192, 192, 192), Qt::black}; return true;
        default: return false;
    }
}

// The window font stands for the 8-point face the layout was drawn with.
constexpr double WindowFontPoints = 8.0;

}  // namespace

TFmParameter::TFmParameter(QWidget* parent) : QDialog(parent)
{
    setObjectName("FmParameter");
    setWindowTitle("Parameters");
    resize(582, 529);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    PnBottom = new QWidget(this);
    PnBottom->setObjectName("PnBottom");
    PnBottom->setFixedHeight(41);
    using platform::PlaceButton;
    BtnUpdateProc = PlaceButton(PnBottom, "BtnUpdateProc", "&Update processes", {16, 8, 113, 25});
    BtnShowAllProcess = PlaceButton(PnBottom, "BtnShowAllProcess", "&Show all processes", {141, 8, 121, 25});
    BtnOK = PlaceButton(PnBottom, "BtnOK", "&OK", {390, 8, 75, 25});
    BtnClose = PlaceButton(PnBottom, "BtnClose", "&Cancel", {481, 8, 75, 25});
    BtnOK->setDefault(true);

    // FormCreate must run before the layout lines below, because it creates ParamPages, which they
    // add and put in the tab order.
    FormCreate();
    layout->addWidget(ParamPages, 1);
    layout->addWidget(PnBottom);
    setTabOrder(ParamPages, BtnUpdateProc);
    setTabOrder(BtnUpdateProc, BtnShowAllProcess);
    setTabOrder(BtnShowAllProcess, BtnOK);
    // The minimum size below works out to 481 + 75 - 1 + 1 + 16 = 572 px wide and 330 + 41 = 371
    // px high.
    setTabOrder(BtnOK, BtnClose);
    // Never so small that the buttons on the right leave the window.
    setMinimumSize(BtnClose->geometry().right() + 1 + BtnUpdateProc->x(),
                   ParamPages->minimumHeight() + PnBottom->height());

    using platform::Guarded;
    connect(BtnUpdateProc, &QPushButton::clicked, this, Guarded([this] { BtnUpdateProcClick(); }));
    connect(BtnShowAllProcess, &QPushButton::clicked, this, Guarded([this] { BtnShowAllProcessClick(); }));
    connect(BtnOK, &QPushButton::clicked, this, Guarded([this] { BtnOKClick(); }));
    connect(BtnClose, &QPushButton::clicked, this, Guarded([this] { BtnCloseClick(); }));
}

TFmParameter::~TFmParameter() { FormDestroy(); }

void TFmParameter::FormCreate()
{
    ParamPages = new TzelPageControl(this);
    ParamPages->setObjectName("ParamPages");
    ParamPages->setMinimumHeight(330);
    ParamPages->SetMultiLine(true);
    // At 17.5 times 8 points the tabs are 140 px wide. In the 582 px window they start at x 2,
    // 142, 282 and 422, and a fifth tab would end past 580, so each row holds four.
    ParamPages->SetTabWidth(int(std::lround(17.5 * WindowFontPoints)));
    // Only processes numbered above ModelDef.numstate, up to numprocess, are listed. A process
    // without parameters gets no page, so page index and process number differ, and PageProcess
    // keeps the link between them.
    for (int k = ModelDef.numstate + 1; k <= ModelDef.numprocess; ++k) {
        const Tprocessvariable& process = ProcessVars[k];
        if (process.parameters <= 0) continue;
        auto* page = new TzelTabSheet(ParamPages);
        page->setObjectName(QString("Ts%1").arg(k - ModelDef.numstate));
        // SetPageControl appends the sheet to ParamPages, so pages keep their creation order, and
        // the first sheet added becomes the active page.
        page->SetPageControl(ParamPages);
        page->SetCaption(QStr(process.name));
        page->LblLeft->setText(QStr(process.symbol));
        page->LblRight->setText(QStr(process.units));
        platform::TStringGrid* grid = page->SgParams;
        // A value cell opens its editor as soon as it becomes current or a key is typed, so a
        // value can be typed straight away.
        grid->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::AnyKeyPressed |
                              QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
        // Only column 2 can be selected, so the cursor and the editor never land on the symbol,
        // name or units.
        grid->OnSelectCell = [this](int c, int r) { return StringGridSelectCell(c, r); };
        // Column 0 is the grid's fixed column.
        grid->OnGetCellColor = [grid](int, int c) {
            return c == 0 ? grid->palette().color(QPalette::Button) : QColor();
        };
        // One row more than the number of parameters, for heading row 0. Parameter j sits in grid
        // row j and in ParamVars[ParIndex(k) + j].
        grid->SetRowCount(process.parameters + 1);
        const int first = ParIndex(k);
        for (int j = 1; j <= process.parameters; ++j) {
            const Tparamvariable& p = ParamVars[first + j];
            grid->SetCells(0, j, QStr(p.symbol));
            grid->SetCells(1, j, QStr(p.name));
            grid->SetNumber(2, j, p.value);
            grid->SetCells(3, j, QStr(p.units));
        }
        grid->SelectCell(2, 1);
        TabColors colors;
        if (ColorsFor(process.ptype, colors)) {
            page->SetTabColor(colors.tab);
            page->SetTabFontColor(colors.font);
        }
        // Pushed in the same order the pages are created, so PageProcess[i] is the process on page
        // i; FormShow and updateparams depend on this.
        PageProcess.push_back(k);
    }
}

void TFmParameter::FormDestroy()
{
    // The pages are Qt children of ParamPages and are deleted with it. The global is then cleared
    // so that it does not point at the deleted control.
    delete ParamPages;
    ParamPages = nullptr;
}

TzelTabSheet* TFmParameter::Page(int index) const { return ParamPages->Pages().at(index); }

bool TFmParameter::StringGridSelectCell(int col, int) const { return col == 2; }

void TFmParameter::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Passing the dialog as Sender makes FormShow treat this as a new showing: it clears
    // UpdateConfirmed and sets the button back to Cancel.
    platform::Guard([this] { FormShow(this); });
    // Ready for typing: the value of the page's first parameter.
    if (TzelTabSheet* page = ParamPages->ActivePage()) {
        page->SgParams->SelectCell(2, 1);
        page->SgParams->setFocus(Qt::OtherFocusReason);
    }
}

void TFmParameter::FormShow(QObject* Sender)
{
    if (Sender != BtnUpdateProc) {
        UpdateConfirmed = false;
        BtnClose->setText("&Cancel");
    }
    setWindowTitle("Parameters - File: " + QStr(ParamFileName));
    // With no driver file a warning is shown and the old process values stay. When either file is
    // new, no calculation is tried and no message is shown.
    if (DriverFileName.empty()) {
        platform::MessageDlg("No Driver File. Process values will not be calculated.", platform::MsgKind::Warning,
                             platform::MsgButtons::OK);
    } else if (!NewParamFile && !NewDriverFile) {
        try {
            CalculateProcesses();
        } catch (...) {
            platform::MessageDlg("Invalid Parameter. Process values will not be calculated.",
                                 platform::MsgKind::Warning, platform::MsgButtons::OK);
        }
    }
    // Refills every grid from ParamVars, so any edit not yet stored by updateparams is replaced by
    // the stored value.
    for (size_t index = 0; index < PageProcess.size(); ++index) {
        const int k = PageProcess[index];
        TzelTabSheet* page = Page(static_cast<int>(index));
        page->LblMiddle->setText(QStr(numforms::General(ProcessVars[k].value, 5)));
        page->LblMiddle->adjustSize();
        const int first = ParIndex(k);
        for (int j = 1; j <= ProcessVars[k].parameters; ++j)
            page->SgParams->SetNumber(2, j, ParamVars[first + j].value);
    }
}

void TFmParameter::CalculateProcesses()
{
    {
        // The closer lives only inside this block, so its scope ends before ComputeProcesses runs.
        // The driver times are reset to 0 before GetCurrentDrivers reads the drivers at CalcTime.
        fileio::DriverFileCloser closer;
        OpenDriverFile(DriverFileName, ModelDef.numdrive, DriverVars, false);
        PrevDriverTime = 0.0;
        NextDriverTime = 0.0;
        GetCurrentDrivers(DriverVars, CalcTime);
    }
    ComputeProcesses(DriverVars, ParamVars, StateVars, CalcTime, ProcessVars, false);
}

void TFmParameter::updateparams()
{
    // Every cell is read before any value is stored: a bad cell must not
    // leave half of the edits stored and the rest lost.
    double values[MaxParams + 1];
    // values is indexed by ParamVars position (ParIndex(k) + j), not by page or row, so the second
    // loop can copy each process's range straight across.
    for (size_t index = 0; index < PageProcess.size(); ++index) {
        const int k = PageProcess[index];
        TzelTabSheet* page = Page(static_cast<int>(index));
        // Commits an editor still open in a cell, so NumberAt reads the text that was typed.
        page->SgParams->CommitEdit();
        const int first = ParIndex(k);
        for (int j = 1; j <= ProcessVars[k].parameters; ++j)
            if (!page->SgParams->NumberAt(2, j, values[first + j])) {
                ParamPages->SetActivePage(page);
                page->SgParams->RefuseCell(2, j);
            }
    }
    for (int k : PageProcess)
        for (int i = ParIndex(k) + 1; i <= ParIndex(k) + ProcessVars[k].parameters; ++i) ParamVars[i].value = values[i];
    ParamsChanged = true;
}

bool TFmParameter::UpdateProcesses()
{
    // Asked at most once per showing: after OK, updates store without asking until a new showing
    // clears UpdateConfirmed.
    if (!UpdateConfirmed) {
        if (platform::MessageDlg("Previous parameter values will be lost if you proceed. Continue?",
                                 platform::MsgKind::Warning, platform::MsgButtons::OKCancel) != platform::MsgResult::OK)
            return false;
        BtnClose->setText("&Close");
        UpdateConfirmed = true;
    }
    updateparams();
    // Using BtnUpdateProc as Sender keeps the confirmation. The process values are recalculated
    // with the new parameters and the grids are reloaded.
    FormShow(BtnUpdateProc);
    if (DataForm->isVisible() && ProcessMode) DataForm->UpdateProcess();
    return true;
}

void TFmParameter::BtnUpdateProcClick() { UpdateProcesses(); }

void TFmParameter::BtnShowAllProcessClick()
{
    // The full table is shown only when the update went ahead; a declined confirmation leaves it
    // as it was.
    if (UpdateProcesses()) DataForm->ShowProcess();
}

void TFmParameter::HideProcessTable()
{
    if (DataForm && DataForm->isVisible()) DataForm->hide();
}

void TFmParameter::BtnOKClick()
{
    // Values are stored before closing. If updateparams raises, accept is not reached and the
    // dialog stays open.
    updateparams();
    HideProcessTable();
    accept();
}

void TFmParameter::BtnCloseClick()
{
    // Nothing is stored here; values already stored by Update processes stay stored.
    HideProcessTable();
    reject();
}

void TFmParameter::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        BtnClose->click();
        return;
    }
    // The page control takes Ctrl+Tab itself once the focus is inside it;
    // from the buttons (where the editor opens) it reaches the window here.
    // Enter in a value cell stores the cell, not the editor's values: typing
    // a value and pressing Enter closed the editor.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        QWidget* focus = focusWidget();
        for (TzelTabSheet* page : ParamPages->Pages()) {
            platform::TStringGrid* grid = page->SgParams;
            if (focus && (focus == grid || grid->isAncestorOf(focus))) {
                grid->CommitEdit();
                return;
            }
        }
    }
    if ((e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) && (e->modifiers() & Qt::ControlModifier)) {
        const bool forward = e->key() == Qt::Key_Tab && !(e->modifiers() & Qt::ShiftModifier);
        ParamPages->SelectNextPage(forward);
        return;
    }
    QDialog::keyPressEvent(e);
}

void TFmParameter::closeEvent(QCloseEvent* e)
{
    // The frame's close box is the Cancel/Close button.
    HideProcessTable();
    QDialog::closeEvent(e);
}

void TFmParameter::hideEvent(QHideEvent* e)
{
    // An edit left open in a cell is dropped with the other unstored edits.
    for (TzelTabSheet* page : ParamPages->Pages()) page->SgParams->CancelEdit();
    QDialog::hideEvent(e);
}
