#include "viewer/serieslist.h"

#include <algorithm>

namespace {
constexpr int ItemHeight = 16;
constexpr int FontPixels = 13;
}  // namespace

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
    UpdateGrid();
}

void TSeriesList::SetMultiSelect(bool many)
{
    setSelectionMode(many ? QAbstractItemView::MultiSelection : QAbstractItemView::SingleSelection);
}

void TSeriesList::SetColumns(int columns)
{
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

void TSeriesList::UpdateGrid()
{
    setGridSize(QSize(std::max(viewport()->width() / columns_, 1), ItemHeight));
}

void SortSeriesNames(QStringList& names)
{
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
}
