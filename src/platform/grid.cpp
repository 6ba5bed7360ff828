/*
 * Shows a text grid on a Qt table. Grid row 0 is the table's horizontal header and grid row r is
 * table row r - 1, so the methods subtract one before reaching the table, and the delegate adds
 * one before calling the colour and alignment callbacks. Cells are created on first write, when
 * OnSelectCell sets their flags; RefreshFlags applies it again to cells already written. Mouse
 * presses, double clicks and cursor moves are refused on cells without the selectable flag, so
 * those cells are not made current or edited through them.
 */
#include "platform/grid.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "files/numforms.h"

namespace platform {

namespace {

// Paints the cell's colour and alignment from the grid's callbacks, then the
// one-pixel frame in the button-shadow colour.
class CellDelegate : public QStyledItemDelegate {
public:
    explicit CellDelegate(TStringGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    // Fills the callback's colour under the style's painting of text and selection, then draws the
    // frame last so nothing covers it.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (grid_->OnGetCellColor) {
            const QColor c = grid_->OnGetCellColor(index.row() + 1, index.column());
            if (c.isValid()) p->fillRect(option.rect, c);
        }
        QStyledItemDelegate::paint(p, option, index);
        p->save();
        p->setPen(option.palette.color(QPalette::Dark));
        // A one-pixel outline reaches one pixel past the right and bottom edges, so the rectangle
        // is shrunk by one to keep the frame inside the cell.
        p->drawRect(option.rect.adjusted(0, 0, -1, -1));
        p->restore();
    }

    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // Vertical centring is OR-ed in, so the callback decides only the horizontal alignment.
        if (grid_->OnGetAlignment)
            option->displayAlignment = grid_->OnGetAlignment(index.row() + 1, index.column()) | Qt::AlignVCenter;
    }

private:
    TStringGrid* grid_;
};

}  // namespace

TStringGrid::TStringGrid(QWidget* parent) : QTableWidget(parent)
{
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setHighlightSections(false);
    setItemDelegate(new CellDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setGridStyle(Qt::SolidLine);
}

// Counts include the heading row: 5 rows give 4 table rows, and 1 or less gives none.
void TStringGrid::SetRowCount(int rows) { setRowCount(rows > 1 ? rows - 1 : 0); }

QString TStringGrid::Cells(int col, int row) const
{
    if (row == 0) {
        const QTableWidgetItem* h = horizontalHeaderItem(col);
        return h ? h->text() : QString();
    }
    const QTableWidgetItem* it = item(row - 1, col);
    return it ? it->text() : QString();
}

void TStringGrid::SetCells(int col, int row, const QString& text)
{
    if (row == 0) {
        QTableWidgetItem* h = horizontalHeaderItem(col);
        if (!h) {
            h = new QTableWidgetItem;
            setHorizontalHeaderItem(col, h);
        }
        h->setText(text);
        return;
    }
    QTableWidgetItem* it = item(row - 1, col);
    if (!it) {
        it = new QTableWidgetItem;
        // Flags are set with the grid row, so OnSelectCell sees the same coordinates its callers
        // use.
        ApplyFlags(it, col, row);
        setItem(row - 1, col, it);
    }
    it->setText(text);
}

void TStringGrid::SetDefaultColWidth(int w)
{
    horizontalHeader()->setDefaultSectionSize(w);
    for (int c = 0; c < columnCount(); ++c) setColumnWidth(c, w);
}

void TStringGrid::SetDefaultRowHeight(int h)
{
    // Lowering the minimum lets heights below the style's minimum take effect; the header gets the
    // same height so the heading row matches the data rows.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(h);
    for (int r = 0; r < rowCount(); ++r) setRowHeight(r, h);
    horizontalHeader()->setFixedHeight(h);
}

int TStringGrid::DefaultRowHeight() const { return verticalHeader()->defaultSectionSize(); }

int TStringGrid::RowHeight(int row) const { return row == 0 ? horizontalHeader()->height() : rowHeight(row - 1); }

void TStringGrid::SetRowHeight(int row, int h)
{
    if (row == 0)
        horizontalHeader()->setFixedHeight(h);
    else
        setRowHeight(row - 1, h);
}

void TStringGrid::SizeToContents(int rowSlack)
{
    const QFontMetrics fm(font());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    for (int c = 0; c < columnCount(); ++c) {
        int widest = 0;
        for (int r = 0; r < rowCount(); ++r) {
            const QTableWidgetItem* it = item(r, c);
            if (!it || it->text().isEmpty()) continue;
            // Qt's cells pad their text more than 10 pixels' worth: never cut it.
            const int cell = itemDelegate()->sizeHint(option, model()->index(r, c)).width() + 2;
            // Example: text 50 pixels wide with a delegate hint of 58 gives max(60, 60) = 60.
            // Empty cells are skipped, and columns only grow.
            widest = std::max({widest, fm.horizontalAdvance(it->text()) + 10, cell});
        }
        if (widest > columnWidth(c)) setColumnWidth(c, widest);
    }
    const int textHeight = fm.height() + rowSlack;
    for (int r = 0; r < rowCount(); ++r)
        if (textHeight > rowHeight(r)) setRowHeight(r, textHeight);
}

void TStringGrid::SelectCell(int col, int row)
{
    if (isVisible()) {
        setCurrentCell(row - 1, col);
        scrollToItem(item(row - 1, col));
        return;
    }
    // A hidden view would scroll to the cell when shown, measured in a
    // viewport not yet laid out, and hide the first columns.
    const bool scroll = hasAutoScroll();
    // Auto-scroll is off only around setCurrentCell, so the cell still becomes current.
    setAutoScroll(false);
    setCurrentCell(row - 1, col);
    setAutoScroll(scroll);
}

void TStringGrid::SetNumber(int col, int row, double value)
{
    SetCells(col, row, QString::fromStdString(numforms::General(value, 15)));
}

bool TStringGrid::NumberAt(int col, int row, double& value) const
{
    return numforms::TryStrToFloat(Cells(col, row).toStdString(), value);
}

void TStringGrid::RefuseCell(int col, int row)
{
    // Selection and focus come first because the next line leaves by exception.
    SelectCell(col, row);
    setFocus();
    numforms::StrToFloat(Cells(col, row).toStdString());  // raises for text NumberAt refused
}

void TStringGrid::ScrollHome()
{
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
}

void TStringGrid::CommitEdit()
{
    if (state() != QAbstractItemView::EditingState) return;
    // The editor's text is committed before closeEditor destroys the editor.
    if (QWidget* editor = indexWidget(currentIndex())) {
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

bool TStringGrid::Selectable(const QModelIndex& index) const
{
    return index.isValid() && (model()->flags(index) & Qt::ItemIsSelectable);
}

QModelIndex TStringGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex next = QTableWidget::moveCursor(action, modifiers);
    // A move onto a cell that is not selectable leaves the cursor where it was.
    return Selectable(next) ? next : currentIndex();
}

void TStringGrid::mousePressEvent(QMouseEvent* e)
{
    // The press is dropped before Qt sees it, so it neither moves the current cell nor clears the
    // selection.
    if (!Selectable(indexAt(e->position().toPoint()))) return;
    QTableWidget::mousePressEvent(e);
}

void TStringGrid::mouseDoubleClickEvent(QMouseEvent* e)
{
    // Dropped here too, so a double click cannot open an editor on a cell that is not selectable.
    if (!Selectable(indexAt(e->position().toPoint()))) return;
    QTableWidget::mouseDoubleClickEvent(e);
}

void TStringGrid::CancelEdit()
{
    if (state() != QAbstractItemView::EditingState) return;
    // RevertModelCache closes the editor without committing, so the item keeps its text.
    if (QWidget* editor = indexWidget(currentIndex())) closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
}

void TStringGrid::ApplyFlags(QTableWidgetItem* item, int col, int row)
{
    Qt::ItemFlags f = Qt::ItemIsEnabled;
    // With no callback every cell is selectable and editable; a refused cell is only enabled, so
    // it is drawn but not selectable or editable.
    if (!OnSelectCell || OnSelectCell(col, row)) f |= Qt::ItemIsSelectable | Qt::ItemIsEditable;
    item->setFlags(f);
}

void TStringGrid::RefreshFlags()
{
    // Only items already written are reached; cells created later get their flags in SetCells.
    // Table row r is grid row r + 1.
    for (int r = 0; r < rowCount(); ++r)
        for (int c = 0; c < columnCount(); ++c)
            if (QTableWidgetItem* it = item(r, c)) ApplyFlags(it, c, r + 1);
}

}  // namespace platform
