/*
 * One dialog shows either the state variables or the process variables, and the global ProcessMode
 * records which. The state table is modal: values are editable and there are hold-constant and
 * reset check boxes. The process table is non-modal and read-only, with the check-box columns
 * hidden. Grid row i shows StateVars[i] or ProcessVars[i], with row 0 holding the headings. Both
 * Show methods copy StateVars into StatesBackup. Check-box clicks write StateVars at once, OK
 * reads the value column through SaveStates, and Cancel restores the backup, so unconfirmed flag
 * changes are undone.
 */
#include "editors/data.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/platform.h"

TDataForm* DataForm = nullptr;
bool ProcessMode = false;

using platform::QStr;

// Keeps the parent in owner_ so that ShowStates can take the dialog back after ShowProcess has
// lent it to another window.
TDataForm::TDataForm(QWidget* parent) : QDialog(parent), owner_(parent)
{
    setObjectName("DataForm");
    setWindowTitle("State Variables");
    resize(565, 458);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    PnTop = new QWidget(this);
    PnTop->setObjectName("PnTop");
    PnTop->setFixedHeight(41);
    BtnOK = new QPushButton("&OK", PnTop);
    BtnOK->setObjectName("BtnOK");
    BtnOK->setGeometry(8, 8, 75, 25);
    BtnOK->setDefault(true);
    BtnCancel = new QPushButton("&Cancel", PnTop);
    BtnCancel->setObjectName("BtnCancel");
    BtnCancel->setGeometry(96, 8, 75, 25);
    layout->addWidget(PnTop);
    // Never so small that OK or Cancel leaves the window; a heading and a
    // few rows stay in view.
    setMinimumSize(BtnCancel->geometry().right() + 1 + BtnOK->x(), PnTop->height() + 4 * 25);

    AdvStringGrid1 = new platform::TStringGrid(this);
    AdvStringGrid1->setObjectName("AdvStringGrid1");
    AdvStringGrid1->setColumnCount(6);
    AdvStringGrid1->SetDefaultColWidth(150);
    AdvStringGrid1->SetDefaultRowHeight(25);
    AdvStringGrid1->setStyleSheet("QTableView { gridline-color: silver; }");
    QFont heading = AdvStringGrid1->horizontalHeader()->font();
    heading.setBold(true);
    AdvStringGrid1->horizontalHeader()->setFont(heading);
    AdvStringGrid1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Tab walks the check boxes; the arrows move between value cells.
    AdvStringGrid1->setTabKeyNavigation(false);
    // OnSelectCell passes column then row, while the colour and alignment callbacks pass row then
    // column; each lambda forwards the order its handler declares.
    AdvStringGrid1->OnSelectCell = [this](int c, int r) { return AdvStringGrid1SelectCell(c, r); };
    AdvStringGrid1->OnGetCellColor = [this](int r, int c) { return AdvStringGrid1GetCellColor(r, c); };
    AdvStringGrid1->OnGetAlignment = [this](int r, int c) { return AdvStringGrid1GetAlignment(r, c); };
    layout->addWidget(AdvStringGrid1);

    using platform::Guarded;
    // Guarded wraps the button handlers so that the slots run through the platform's error
    // handling.
    connect(BtnOK, &QPushButton::clicked, this, Guarded([this] { BtnOKClick(); }));
    connect(BtnCancel, &QPushButton::clicked, this, Guarded([this] { BtnCancelClick(); }));
    FormCreate();
}

// Row 0 is the heading row, so the grid needs one row more than there are states.
void TDataForm::FormCreate()
{
    AdvStringGrid1->SetRowCount(ModelDef.numstate + 1);
    FillCheckBoxes();
}

// Skips any cell that already holds a box, so repeated calls add none twice; rows beyond RowCount
// get none until the grid is grown.
void TDataForm::FillCheckBoxes()
{
    for (int row = 1; row <= ModelDef.numstate && row < AdvStringGrid1->RowCount(); ++row)
        for (int col = 0; col < 2; ++col) {
            if (CheckBox(col, row)) continue;
            auto* cell = new QWidget;
            auto* l = new QHBoxLayout(cell);
            l->setContentsMargins(0, 0, 0, 0);
            auto* box = new QCheckBox(cell);
            box->setObjectName(QString("Check%1_%2").arg(col).arg(row));
            box->setAccessibleName(col == 0 ? "HoldConstant?" : "Reset?");
            l->addWidget(box, 0, Qt::AlignCenter);
            // The click writes straight into StateVars, which is why Cancel must restore
            // StatesBackup.
            connect(box, &QCheckBox::clicked, this,
                    [this, col, row](bool on) { platform::Guard([&] { AdvStringGrid1CheckBoxClick(col, row, on); }); });
            // Cell widgets sit one view row above the grid row, and CheckBox reads them back the
            // same way.
            AdvStringGrid1->setCellWidget(row - 1, col, cell);
        }
}

// Returns null when the cell has no widget or its widget holds no check box.
QCheckBox* TDataForm::CheckBox(int col, int row) const
{
    QWidget* cell = AdvStringGrid1->cellWidget(row - 1, col);
    return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

void TDataForm::ShowStates()
{
    // Back from the parameter editor that the process table was lent to: as
    // that hidden window's dialog the table was not modal and a window
    // manager let the main window cover it. Centred again as when first shown.
    if (owner_ && parentWidget() != owner_) {
        setParent(owner_, windowFlags());
        setAttribute(Qt::WA_Moved, false);
    }
    // Taken before any edit, so that Cancel can undo check-box clicks that have already changed
    // StateVars.
    StatesBackup = StateVars;
    setWindowTitle("State Variables");
    ProcessMode = false;
    AdvStringGrid1->setColumnHidden(0, false);
    AdvStringGrid1->setColumnHidden(1, false);
    AdvStringGrid1->SetRowCount(ModelDef.numstate + 1);
    AdvStringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    AdvStringGrid1->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                    QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    const char* headings[] = {"HoldConstant?",        "Reset?",
                              "State Symbol",         "State Variable Name",
                              "State Variable Value", "State Variable Units"};
    for (int c = 0; c < 6; ++c) AdvStringGrid1->SetCells(c, 0, headings[c]);
    // Runs after the row count is set, so each state row has both boxes and the CheckBox calls
    // below find them.
    FillCheckBoxes();
    for (int i = 1; i <= ModelDef.numstate; ++i) {
        AdvStringGrid1->SetCells(0, i, QString());  // under the check boxes
        AdvStringGrid1->SetCells(1, i, QString());
        AdvStringGrid1->SetCells(2, i, QStr(StateVars[i].symbol));
        AdvStringGrid1->SetCells(3, i, QStr(StateVars[i].name));
        AdvStringGrid1->SetCells(5, i, QStr(StateVars[i].units));
        AdvStringGrid1->SetNumber(4, i, StateVars[i].value);
        CheckBox(0, i)->setChecked(StateVars[i].holdconstant);
        CheckBox(1, i)->setChecked(StateVars[i].reset);
    }
    AdvStringGrid1->RefreshFlags();
    AdvStringGrid1->SizeToContents(-5);
    // The heading row takes the height of the first data row.
    if (AdvStringGrid1->RowCount() > 1) AdvStringGrid1->SetRowHeight(0, AdvStringGrid1->RowHeight(1));
    BringValueColumnIntoView();
    BtnOK->setVisible(true);
    BtnOK->setEnabled(true);
    BtnCancel->setText("&Cancel");
    // With at least one state, the first value cell starts selected.
    if (ModelDef.numstate > 0) AdvStringGrid1->SelectCell(4, 1);
    AdvStringGrid1->ScrollHome();
    AdvStringGrid1->setFocus();
    setModal(true);
    platform::ShowModal(this);
}

// Reuses the state layout with the check-box columns hidden, so process data uses the same column
// numbers 2 to 5.
void TDataForm::ShowProcess()
{
    StatesBackup = StateVars;
    setWindowTitle("Process Variables");
    ProcessMode = true;
    AdvStringGrid1->setColumnHidden(0, true);
    AdvStringGrid1->setColumnHidden(1, true);
    AdvStringGrid1->SetRowCount(ModelDef.numprocess + 1);
    AdvStringGrid1->setSelectionMode(QAbstractItemView::NoSelection);
    AdvStringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    const char* headings[] = {"Process Symbol", "Process Name", "Process Value", "Process Units"};
    for (int c = 0; c < 4; ++c) AdvStringGrid1->SetCells(c + 2, 0, headings[c]);
    UpdateProcess();
    AdvStringGrid1->RefreshFlags();
    AdvStringGrid1->SizeToContents(5);
    if (AdvStringGrid1->RowCount() > 60) AdvStringGrid1->SetDefaultRowHeight(AdvStringGrid1->RowHeight(60));
    BringValueColumnIntoView();
    AdvStringGrid1->ScrollHome();
    BtnOK->setVisible(false);
    BtnOK->setEnabled(false);
    BtnCancel->setText("&Close");
    // Shown beside the window that opened it, which may be modal: as its
    // child the table takes input while that window waits.
    QWidget* opener = QApplication::activeModalWidget();
    // Without a modal opener, the dialog keeps its current parent.
    if (opener && opener != this && parentWidget() != opener) setParent(opener, windowFlags());
    setModal(false);
    // Only placed when first shown, so a table that is already open stays where the user put it.
    // For example, an opener whose right edge is at 800 and a table 565 wide on a screen whose
    // available area runs from 0 to 1279 gives x 801, and 801+565 overflows, so x becomes max(0,
    // 1279−565) = 714.
    if (!isVisible() && opener) {
        const QRect f = opener->frameGeometry();
        QPoint at(f.right() + 1, f.top());
        if (const QScreen* s = opener->screen()) {
            const QRect avail = s->availableGeometry();
            if (at.x() + width() > avail.right()) at.setX(std::max(avail.left(), avail.right() - width()));
        }
        move(at);
    }
    show();
    raise();
}

// Only ever widens the window. With no screen, room equals needed, so nothing is narrowed and the
// width is simply what the columns ask for.
void TDataForm::BringValueColumnIntoView()
{
    platform::TStringGrid& g = *AdvStringGrid1;
    // The grid fills the window's width.
    const int chrome = 2 * g.frameWidth() + g.style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2;
    // Sums the visible columns up to the value column; the units column is left out, and hidden
    // columns count zero.
    auto needed = [&] {
        int columns = 0;
        for (int c = 0; c <= 4; ++c)
            if (!g.isColumnHidden(c)) columns += g.columnWidth(c);
        return columns + chrome;
    };
    const QScreen* screen = owner_ ? owner_->screen() : QGuiApplication::primaryScreen();
    const int room = screen ? screen->availableGeometry().width() : needed();
    if (needed() > room) {
        // Too little room on the screen: the check-box columns as narrow as
        // their headings.
        QFont bold = g.font();
        bold.setBold(true);
        const QFontMetrics fm(bold);
        for (int c = 0; c < 2; ++c) {
            // Uses the heading text in row 0 plus a fixed margin of 16 pixels; a column without a
            // heading item keeps its width.
            const QTableWidgetItem* heading = g.item(0, c);
            if (!g.isColumnHidden(c) && heading) g.setColumnWidth(c, fm.horizontalAdvance(heading->text()) + 16);
        }
    }
    const int wanted = std::min(needed(), room);
    if (wanted > width()) resize(wanted, height());
}

// Public so that process values can be refreshed while the non-modal table stays open. It stops at
// RowCount if the grid has fewer rows than processes.
void TDataForm::UpdateProcess()
{
    for (int k = 1; k <= ModelDef.numprocess && k < AdvStringGrid1->RowCount(); ++k) {
        AdvStringGrid1->SetCells(3, k, QStr(ProcessVars[k].name));
        AdvStringGrid1->SetCells(5, k, QStr(ProcessVars[k].units));
        AdvStringGrid1->SetCells(2, k, QStr(ProcessVars[k].symbol));
        AdvStringGrid1->SetNumber(4, k, ProcessVars[k].value);
    }
}

// Indexes values from 1, like StateVars, so the array has MaxStates+1 slots. As declared,
// RefuseCell raises on the first unreadable cell, so the storing loop never runs and StateVars
// keeps every earlier value.
void TDataForm::SaveStates()
{
    // All values are read before any is stored, so that a bad cell loses
    // none of the other edits.
    double values[MaxStates + 1];
    for (int i = 1; i <= ModelDef.numstate; ++i)
        if (!AdvStringGrid1->NumberAt(4, i, values[i])) AdvStringGrid1->RefuseCell(4, i);
    for (int i = 1; i <= ModelDef.numstate; ++i) {
        StateVars[i].value = values[i];
        StateVars[i].holdconstant = CheckBox(0, i)->isChecked();
        StateVars[i].reset = CheckBox(1, i)->isChecked();
    }
}

// Shrinks the grid to three rows whichever table was shown; the next Show call sets the row count
// again.
void TDataForm::ClearGrid()
{
    AdvStringGrid1->clearContents();
    AdvStringGrid1->SetRowCount(3);
}

// CommitEdit comes first so that a value still in the cell editor is read by SaveStates. If
// SaveStates raises, the dialog stays open with the grid intact.
void TDataForm::BtnOKClick()
{
    AdvStringGrid1->CommitEdit();
    SaveStates();
    ClearGrid();
    ParamsChanged = true;
    OutputReady = false;
    accept();
}

// In process mode the table is non-modal, so it is closed rather than rejected. The restore is
// harmless there because ShowProcess also took a backup.
void TDataForm::BtnCancelClick()
{
    StateVars = StatesBackup;
    ClearGrid();
    if (ProcessMode)
        close();
    else
        reject();
}

// Only the value column of the state table can be selected; the process table allows no selection.
bool TDataForm::AdvStringGrid1SelectCell(int col, int) const { return !ProcessMode && col == 4; }

// An invalid colour leaves the value column in the grid's default colour, while every other cell
// takes the button colour.
QColor TDataForm::AdvStringGrid1GetCellColor(int, int col) const
{
    if (ProcessMode || col != 4) return palette().color(QPalette::Button);
    return {};
}

void TDataForm::AdvStringGrid1CheckBoxClick(int col, int row, bool state)
{
    if (col == 0)
        StateVars[row].holdconstant = state;
    else
        StateVars[row].reset = state;
}

// Centres the check-box columns 0 and 1; all others are left-aligned.
Qt::Alignment TDataForm::AdvStringGrid1GetAlignment(int, int col) const
{
    return col <= 1 ? Qt::AlignHCenter : Qt::AlignLeft;
}

void TDataForm::keyPressEvent(QKeyEvent* e)
{
    // Escape is the Cancel button (which also undoes the flags); the frame's
    // close box is not.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        BtnCancel->click();
        return;
    }
    QDialog::keyPressEvent(e);
}
