/*
 * A list of series names laid out in columns that run top to bottom and wrap, so the list scrolls
 * sideways and never up and down. Each column is the viewport width divided by the column count,
 * and that width is worked out again on every resize and on SetColumns. A delegate shortens each
 * name to fit its column so that a trailing bracketed part stays whole. Names can also be put in
 * order ignoring case.
 */
#include "viewer/serieslist.h"

#include <QApplication>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

namespace {
// Every row of the grid is this tall, since all items share one size.
constexpr int ItemHeight = 16;
constexpr int FontPixels = 13;

// Draws each name cut to its column by ElideSeriesName.
class TSeriesNameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QWidget* w = opt.widget;
        QStyle* style = w ? w->style() : QApplication::style();
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, w) + 1;
        const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, w);
        int width = text.width();
        // The item may be drawn wider than its column, which then cuts it.
        if (const auto* list = qobject_cast<const QListView*>(w); list && list->gridSize().isValid())
            width = std::min(width, list->gridSize().width() - (text.left() - opt.rect.left()));
        // The focus margin comes off both sides before the name is shortened.
        opt.text = ElideSeriesName(opt.text, opt.fontMetrics, width - 2 * margin);
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, w);
    }
};
}  // namespace

QString ElideSeriesName(const QString& text, const QFontMetrics& fm, int width)
{
    if (fm.horizontalAdvance(text) <= width) return text;
    // For example, a name like "Temperature [K]" that is too wide keeps " [K]" whole, and only the
    // part before it is shortened in the middle to fill the space left.
    const qsizetype open = text.lastIndexOf(" [");
    if (open > 0 && text.endsWith(']')) {
        const QString ending = text.mid(open);
        const int room = width - fm.horizontalAdvance(ending);
        QString head = room > 0 ? fm.elidedText(text.left(open), Qt::ElideMiddle, room) : QString();
        // If the ending alone fills the width, the head becomes a lone ellipsis, so the result can
        // still be wider than the column.
        if (head.isEmpty()) head = QString(QChar(0x2026));
        return head + ending;
    }
    return fm.elidedText(text, Qt::ElideMiddle, width);
}

TSeriesList::TSeriesList(QWidget* parent) : QListWidget(parent)
{
    QFont f = font();
    f.setPixelSize(FontPixels);
    setFont(f);
    setFlow(QListView::TopToBottom);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SetMultiSelect(true);
    setTextElideMode(Qt::ElideMiddle);
    setItemDelegate(new TSeriesNameDelegate(this));
    UpdateGrid();
}

void TSeriesList::SetMultiSelect(bool many)
{
    setSelectionMode(many ? QAbstractItemView::MultiSelection : QAbstractItemView::SingleSelection);
}

void TSeriesList::SetColumns(int columns)
{
    // A count below 1 becomes 1, which keeps the division in UpdateGrid valid.
    columns_ = std::max(columns, 1);
    UpdateGrid();
}

QStringList TSeriesList::SelectedTexts() const
{
    QStringList texts;
    for (int i = 0; i < count(); ++i)
        if (item(i)->isSelected()) texts << item(i)->text();
    return texts;
}

void TSeriesList::resizeEvent(QResizeEvent* event)
{
    QListWidget::resizeEvent(event);
    UpdateGrid();
}

// For example, a viewport 400 pixels wide with 3 columns gives cells 133 pixels wide. The minimum
// of 1 keeps the width positive when the viewport is narrower than the column count.
void TSeriesList::UpdateGrid() { setGridSize(QSize(std::max(viewport()->width() / columns_, 1), ItemHeight)); }

void SortSeriesNames(QStringList& names)
{
    // A stable sort keeps names that differ only in case in the order they came.
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
}
