// A list of series names in several columns: the items run down one column
// and on into the next, and further columns scroll in sideways.
#pragma once

#include <QListWidget>

class QFontMetrics;

class TSeriesList : public QListWidget {
public:
    explicit TSeriesList(QWidget* parent = nullptr);
    void SetColumns(int columns);
    int Columns() const { return columns_; }
    // Click toggles an item (many), or picks the one item (single).
    void SetMultiSelect(bool many);
    // The selected items' texts in list order.
    QStringList SelectedTexts() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void UpdateGrid();
    int columns_ = 1;
};

// Sorted as the series lists keep their items: alphabetically, ignoring case.
void SortSeriesNames(QStringList& names);

// `text` cut to `width` pixels in its middle. A " [symbol]" ending stays
// whole: it is what tells apart names the model cut to the same text.
QString ElideSeriesName(const QString& text, const QFontMetrics& fm, int width);
