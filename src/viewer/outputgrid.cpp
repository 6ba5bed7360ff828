/*
 * Shows an output store in Qt views: the model turns store cells into text only when a view asks,
 * with a units row before the data rows, and the grid lays a second QTableView over its own first
 * column. Both views share the model, the selection model and the vertical scroll position. The
 * overlay shows only column 0, is re-placed on every resize and geometry update, and has its other
 * columns hidden again on every model reset. Ctrl+C in the grid copies the selection as
 * tab-separated text.
 */
#include "viewer/outputgrid.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <set>

#include "files/numforms.h"
#include "platform/platform.h"
#include "files/outputtable.h"

namespace {
constexpr int DefaultColumnWidth = 65;
}

TOutputTableModel::TOutputTableModel(const TOutputTable& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table)
{
}

// Row 0 holds the units, so a store of 100 data rows gives 101 model rows; children of a valid
// index get none, which keeps the model flat.
int TOutputTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1 + table_.Rows(); }

int TOutputTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : table_.Columns(); }

QVariant TOutputTableModel::data(const QModelIndex& index, int role) const
{
    // Only the display role is answered; every other role of a cell gets an empty variant.
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    if (index.row() == 0) return QString::fromStdString(table_.Units(index.column()));
    char buf[numforms::MaxNumberText];
    // The row is shifted by one past the units row; WriteText fills buf and returns the end, so
    // the length is end - buf and no terminator is needed.
    const char* end = table_.WriteText(buf, index.row() - 1, index.column());
    return QString::fromLatin1(buf, end - buf);
}

QVariant TOutputTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers and sections outside the store's columns get nothing.
    if (orientation != Qt::Horizontal || section < 0 || section >= table_.Columns()) return {};
    if (role == Qt::DisplayRole) return QString::fromStdString(table_.Name(section));
    // The index as text, which TTwoRowHeader draws in the top half.
    if (role == HeaderIndexRole) return QString::number(section);
    if (role == Qt::ToolTipRole) {
        // The narrow columns cut their names: the whole heading on hover.
        QString tip = QString::fromStdString(table_.Name(section));
        const std::string symbol = table_.Symbol(section);
        // The symbol is added only when it differs from the name; with symbol "N" and units "kg"
        // the tip reads "Prey [N], kg".
        if (!symbol.empty() && symbol != table_.Name(section)) tip += " [" + QString::fromStdString(symbol) + "]";
        if (!table_.Units(section).empty()) tip += ", " + QString::fromStdString(table_.Units(section));
        return tip;
    }
    return {};
}

QSize TTwoRowHeader::sizeHint() const
{
    QSize s = QHeaderView::sizeHint();
    // Two text lines plus 8 pixels, so each half holds one line.
    s.setHeight(2 * fontMetrics().height() + 8);
    return s;
}

void TTwoRowHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    if (!rect.isValid() || !model()) return;
    // The top half gets the rounded-down half and the bottom half the rest: a 37-pixel section
    // splits into 18 and 19.
    const int half = rect.height() / 2;
    const QRect parts[2] = {QRect(rect.x(), rect.y(), rect.width(), half),
                            QRect(rect.x(), rect.y() + half, rect.width(), rect.height() - half)};
    const int roles[2] = {TOutputTableModel::HeaderIndexRole, Qt::DisplayRole};
    for (int i = 0; i < 2; ++i) {
        QStyleOptionHeader opt;
        initStyleOption(&opt);
        opt.rect = parts[i];
        opt.section = logicalIndex;
        opt.position = QStyleOptionHeader::Middle;
        opt.textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
        opt.text = model()->headerData(logicalIndex, orientation(), roles[i]).toString();
        // Saved and restored around each half, so whatever the style changes on the painter does
        // not carry into the next half.
        painter->save();
        style()->drawControl(QStyle::CE_Header, &opt, painter, this);
        painter->restore();
    }
}

// The fixed column is a second view of the same model over the first column
// that shares the grid's vertical scroll bar.
TOutputGrid::TOutputGrid(QWidget* parent) : QTableView(parent), fixed_(new QTableView(this))
{
    // Both views get the same header and fixed row height, so the overlay's rows line up with the
    // grid's.
    for (QTableView* v : {static_cast<QTableView*>(this), fixed_}) {
        v->setHorizontalHeader(new TTwoRowHeader(v));
        v->horizontalHeader()->setDefaultSectionSize(DefaultColumnWidth);
        v->horizontalHeader()->setSectionsClickable(false);
        v->horizontalHeader()->setHighlightSections(false);
        v->verticalHeader()->hide();
        v->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        v->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
        v->setEditTriggers(QAbstractItemView::NoEditTriggers);
        v->setSelectionMode(QAbstractItemView::ContiguousSelection);
        v->setWordWrap(false);
        v->setShowGrid(true);
        QPalette pal = v->palette();
        pal.setColor(QPalette::Base, pal.color(QPalette::Inactive, QPalette::Window));
        v->setPalette(pal);
    }
    fixed_->setObjectName("SgModelOutputFixed");
    fixed_->setFocusPolicy(Qt::NoFocus);
    fixed_->setFrameStyle(QFrame::NoFrame);
    fixed_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fixed_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fixed_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Above the grid's cells and its header (made after it above).
    fixed_->raise();
    viewport()->stackUnder(fixed_);
    // Sideways by whole columns: the column scrolled under the time column
    // is hidden whole, not cut.
    setHorizontalScrollMode(ScrollPerItem);
    setVerticalScrollMode(ScrollPerItem);
    fixed_->setVerticalScrollMode(ScrollPerItem);
    // Only width changes of column 0 are copied into the overlay, the only column it shows.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
        if (logical != 0) return;
        platform::Guard([&] {
            fixed_->setColumnWidth(0, size);
            PlaceFixedColumn();
        });
    });
    // The link runs both ways without looping, since setValue emits valueChanged only when the
    // value changes.
    connect(fixed_->verticalScrollBar(), &QAbstractSlider::valueChanged, verticalScrollBar(),
            &QAbstractSlider::setValue);
    connect(verticalScrollBar(), &QAbstractSlider::valueChanged, fixed_->verticalScrollBar(),
            &QAbstractSlider::setValue);
}

void TOutputGrid::setModel(QAbstractItemModel* model)
{
    QTableView::setModel(model);
    fixed_->setModel(model);
    // With the selection model shared, cells picked in the overlay belong to the grid's selection
    // and are copied with it.
    fixed_->setSelectionModel(selectionModel());
    // A reset can change the column count, so the overlay's hidden columns and width are set again
    // after each one.
    connect(model, &QAbstractItemModel::modelReset, this, platform::Guarded([this] { HideScrollingColumns(); }));
    HideScrollingColumns();
}

void TOutputGrid::FitHeadings()
{
    if (!model()) return;
    const QFontMetrics fm(horizontalHeader()->font());
    const int margin = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, horizontalHeader()) + 6;
    for (int c = 0; c < model()->columnCount(); ++c) {
        const QString name = model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const int needed = fm.horizontalAdvance(name) + margin;
        // Columns are only widened, never narrowed.
        if (needed > columnWidth(c)) setColumnWidth(c, needed);
    }
}

QString TOutputGrid::SelectionText() const
{
    const QItemSelection selection = selectionModel() ? selectionModel()->selection() : QItemSelection();
    std::set<int> rows, columns;
    for (const QItemSelectionRange& range : selection) {
        // Rows and columns are the union over all ranges: selecting B2 and D4 gives a 2-by-2 block
        // whose two unselected cells are written empty, keeping the columns aligned.
        for (int r = range.top(); r <= range.bottom(); ++r) rows.insert(r);
        for (int c = range.left(); c <= range.right(); ++c) columns.insert(c);
    }
    if (rows.empty()) return {};
    QStringList lines, cells;
    // The heading line uses column names; the units row is row 0 and appears only if selected.
    for (int c : columns) cells << model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    lines << cells.join('\t');
    for (int r : rows) {
        cells.clear();
        for (int c : columns) {
            const QModelIndex index = model()->index(r, c);
            cells << (selectionModel()->isSelected(index) ? index.data().toString() : QString());
        }
        lines << cells.join('\t');
    }
    return lines.join('\n') + '\n';
}

void TOutputGrid::CopySelection() const
{
    const QString text = SelectionText();
    // Nothing selected leaves the clipboard as it was.
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

void TOutputGrid::keyPressEvent(QKeyEvent* event)
{
    // Copy is handled before the base class gets the key, so the base class's own copy does not
    // run.
    if (event->matches(QKeySequence::Copy)) {
        CopySelection();
        return;
    }
    QTableView::keyPressEvent(event);
}

void TOutputGrid::HideScrollingColumns()
{
    FitHeadings();
    const int columns = model() ? model()->columnCount() : 0;
    for (int c = 1; c < columns; ++c) fixed_->setColumnHidden(c, true);
    if (columns > 0) fixed_->setColumnWidth(0, columnWidth(0));
    PlaceFixedColumn();
}

void TOutputGrid::PlaceFixedColumn()
{
    // Placed inside the frame, tall enough for the header and the viewport but not the horizontal
    // scroll bar.
    fixed_->setGeometry(frameWidth(), frameWidth(), columnWidth(0),
                        viewport()->height() + horizontalHeader()->height());
}

void TOutputGrid::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    PlaceFixedColumn();
}

void TOutputGrid::updateGeometries()
{
    // Run after the base class has sized the header and viewport, so the overlay follows their new
    // sizes.
    QTableView::updateGeometries();
    PlaceFixedColumn();
}

// Keyboard moves keep the current cell out from under the time column.
QModelIndex TOutputGrid::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex current = QTableView::moveCursor(cursorAction, modifiers);
    // With per-item scrolling the bar's value is the first column at the left edge; setting it to
    // column c-1 puts that column under the overlay so column c follows it.
    if (current.column() > 0 && visualRect(current).x() < fixed_->columnWidth(0))
        horizontalScrollBar()->setValue(current.column() - 1);
    return current;
}

// The time column never scrolls sideways: reaching one of its cells only
// scrolls to the row.
void TOutputGrid::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    const int sideways = horizontalScrollBar()->value();
    QTableView::scrollTo(index, hint);
    // The base scrollTo may scroll sideways to reach column 0; restoring the old value keeps only
    // the vertical scroll.
    if (index.column() == 0) horizontalScrollBar()->setValue(sideways);
}
