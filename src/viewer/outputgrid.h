// The output table on screen: a model over the output store whose cell texts
// are made when drawn, and a read-only grid whose column indices and names
// head the columns and whose time column stays in place while the rest
// scrolls sideways.
#pragma once

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QTableView>

class TOutputTable;

// Row 0 holds the units; rows 1.. the data. Header: the name (display role)
// and the column's index (HeaderIndexRole).
class TOutputTableModel : public QAbstractTableModel {
public:
    static constexpr int HeaderIndexRole = Qt::UserRole;

    TOutputTableModel(const TOutputTable& table, QObject* parent = nullptr);
    // Call around every change of the store.
    void BeginChange() { beginResetModel(); }
    void EndChange() { endResetModel(); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const TOutputTable& table_;
};

// A column header of two rows: the column's index over its name.
class TTwoRowHeader : public QHeaderView {
public:
    explicit TTwoRowHeader(QWidget* parent = nullptr) : QHeaderView(Qt::Horizontal, parent) {}
    QSize sizeHint() const override;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};

class TOutputGrid : public QTableView {
public:
    explicit TOutputGrid(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;
    // The fixed time column, drawn over the grid's own first column.
    QTableView* FixedColumn() const { return fixed_; }
    // The selected cells as tab-separated lines under a line of their
    // columns' names (what Ctrl+C copies).
    QString SelectionText() const;
    void CopySelection() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void updateGeometries() override;

private:
    void HideScrollingColumns();
    // Every column at least as wide as its heading.
    void FitHeadings();
    void PlaceFixedColumn();
    QTableView* fixed_;
};
