// The progress window of a run.
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

class TFmProgress : public QDialog {
public:
    explicit TFmProgress(QWidget* parent = nullptr);

    QLabel* LblBegin;
    QProgressBar* runProgressBar;
    QLabel* LblEnd;
    QPushButton* BtnCancel;

    void FormShow();
    [[noreturn]] void BtnCancelClick();

protected:
    void showEvent(QShowEvent* event) override;
};

extern TFmProgress* FmProgress;
