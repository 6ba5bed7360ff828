// The progress window of a run.
#pragma once

#include <QDialog>
#include <QPointer>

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
    // The window it is centred over (it has no parent to follow).
    QPointer<QWidget> CentreOver;

    void FormShow();
    [[noreturn]] void BtnCancelClick();

protected:
    void showEvent(QShowEvent* event) override;
};

extern TFmProgress* FmProgress;
