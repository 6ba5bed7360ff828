// The progress window of a run.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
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
    // A run to steady state: the cycles done and the last one's drift.
    QLabel* LblCycle;
    // The window it belongs to, wired where the windows are made: it is
    // centred over it and kept above it. Not its parent: disabling that for
    // a run would grey the bar too.
    QPointer<QWidget> Owner;

    void FormShow();
    // Cancel, Escape and the window's close button: the run ends after the
    // step it is taking.
    void BtnCancelClick();

    // The run holds the thread from RunBegins to RunFinished. The window is
    // on the screen and drawn before the first step; Advance keeps it drawn
    // and takes the user's Cancel, while input to every other window is
    // refused (the window is application modal for the run).
    void RunBegins();
    void Advance(int position);
    bool CancelRequested() const { return cancelRequested_; }
    void RunFinished();

    // The next run repeats a driver cycle: the bar and LblEnd measure one
    // cycle (to cycleEnd, the driver clock's time at its end) and LblCycle
    // says how many cycles are done. Until RunFinished.
    void CyclesBegin(double cycleEnd);
    void CycleDone(int cycle, double maxDrift);

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Pump();

    bool cancelRequested_ = false;
    bool cycles_ = false;
    double cycleEnd_ = 0.0;
    unsigned stepsSincePump_ = 0;
    QElapsedTimer sincePump_;
};

extern TFmProgress* FmProgress;
