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
    // The window it belongs to, wired where the windows are made: it is
    // centred over it and kept above it. Not its parent: disabling that for
    // a run would grey the bar too.
    QPointer<QWidget> Owner;

    void FormShow();
    [[noreturn]] void BtnCancelClick();

protected:
    void showEvent(QShowEvent* event) override;
};

extern TFmProgress* FmProgress;
