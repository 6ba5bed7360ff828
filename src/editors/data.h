// The state variable table (modal: values and the hold-constant and reset
// flags) and the process table (non-modal, read-only) in one window.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QPointer>
#include <QPushButton>

#include "model/stypes.h"
#include "platform/grid.h"

class TDataForm : public QDialog {
public:
    explicit TDataForm(QWidget* parent = nullptr);

    QWidget* PnTop;
    QPushButton *BtnOK, *BtnCancel;
    platform::TStringGrid* AdvStringGrid1;

    statearray StatesBackup;

    void ShowStates();
    void ShowProcess();
    void UpdateProcess();
    // A value cell that does not read as a number stores nothing: the cell
    // is selected and the conversion error raised.
    void SaveStates();
    void ClearGrid();

    // The check box of a state row's column 0 or 1.
    QCheckBox* CheckBox(int col, int row) const;

    void FormCreate();
    void BtnOKClick();
    void BtnCancelClick();
    bool AdvStringGrid1SelectCell(int col, int row) const;
    QColor AdvStringGrid1GetCellColor(int row, int col) const;
    void AdvStringGrid1CheckBoxClick(int col, int row, bool state);
    Qt::Alignment AdvStringGrid1GetAlignment(int row, int col) const;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    void FillCheckBoxes();
    // The value column, the only one edited, in view when the table opens:
    // the check-box columns as narrow as their headings, the window widened
    // (within the screen) as far as the columns up to the values need.
    void BringValueColumnIntoView();
    // The window that made it, whose dialog the state table is; the process
    // table is lent to the window that opens it.
    QPointer<QWidget> owner_;
};

extern TDataForm* DataForm;
// Which table the window shows last: true for the processes.
extern bool ProcessMode;
