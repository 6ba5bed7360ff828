// Puts back parameter and/or state values from the current parameter file.
#pragma once

#include <QDialog>

class QCheckBox;
class QFrame;
class QPlainTextEdit;
class QPushButton;

class TDlgReload : public QDialog {
public:
    explicit TDlgReload(QWidget* parent = nullptr);

    QFrame* Bevel1;
    QPlainTextEdit* MoDirections;
    QCheckBox* CbParams;
    QCheckBox* CbState;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

    void OKBtnClick();
};

extern TDlgReload* DlgReload;
