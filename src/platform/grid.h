// A string grid on a Qt table: row 0 is the heading row (the table's
// horizontal header), rows 1.. are the table's rows. Callbacks decide which
// cells may be selected, their colours and alignment, as the windows using
// it need; every cell gets a one-pixel frame.
#pragma once

#include <QTableWidget>
#include <functional>

namespace platform {

class TStringGrid : public QTableWidget {
public:
    explicit TStringGrid(QWidget* parent = nullptr);

    // Row counts include the heading row.
    int RowCount() const { return rowCount() + 1; }
    void SetRowCount(int rows);

    QString Cells(int col, int row) const;
    void SetCells(int col, int row, const QString& text);

    void SetDefaultColWidth(int w);
    void SetDefaultRowHeight(int h);
    int DefaultRowHeight() const;
    int ColWidth(int col) const { return columnWidth(col); }
    // Row 0 is the heading row.
    int RowHeight(int row) const;
    void SetRowHeight(int row, int h);

    // Every column widened (never narrowed) to its widest data cell plus 10
    // pixels; every data row made taller where its text height plus
    // `rowSlack` exceeds it. The heading row is left out.
    void SizeToContents(int rowSlack);

    // Moves to a cell (row >= 1) and selects it.
    void SelectCell(int col, int row);
    // A number in the shortest general form with up to 15 significant digits.
    void SetNumber(int col, int row, double value);
    // The cell's text read as a number (blanks around it allowed); false when
    // it does not read as one.
    bool NumberAt(int col, int row, double& value) const;
    // Shows the user a cell whose text is not a number: selects it, gives the
    // grid the focus and raises the conversion error with the cell's text.
    void RefuseCell(int col, int row);
    // Shows the top-left corner.
    void ScrollHome();
    // The cell being edited keeps its text: the editor's text goes into it.
    void CommitEdit();
    // The cell being edited keeps its old text.
    void CancelEdit();

    // May this cell be selected (and so edited)? Applied to every cell as it
    // is written and by RefreshFlags().
    std::function<bool(int col, int row)> OnSelectCell;
    // Background of a data cell; an invalid colour keeps the grid's own.
    std::function<QColor(int row, int col)> OnGetCellColor;
    // Horizontal alignment of a data cell.
    std::function<Qt::Alignment(int row, int col)> OnGetAlignment;
    void RefreshFlags();

protected:
    // The cursor stays on cells that may be selected.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    bool Selectable(const QModelIndex& index) const;
    void ApplyFlags(QTableWidgetItem* item, int col, int row);
};

}  // namespace platform
