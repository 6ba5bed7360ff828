#include "shell/ProgressBar.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QWindow>

#include "files/numforms.h"
#include "model/stypes.h"
#include "platform/platform.h"

TFmProgress* FmProgress = nullptr;

TFmProgress::TFmProgress(QWidget* parent) : QDialog(parent)
{
    setObjectName("FmProgress");
    QFont f = font();
    f.setPixelSize(10);
    setFont(f);
    setFixedSize(425, 74);
    LblBegin = new QLabel(this);
    LblBegin->setObjectName("LblBegin");
    LblBegin->move(7, 20);
    runProgressBar = new QProgressBar(this);
    runProgressBar->setObjectName("runProgressBar");
    runProgressBar->setGeometry(52, 20, 319, 13);
    runProgressBar->setRange(0, 100);
    runProgressBar->setValue(0);
    runProgressBar->setTextVisible(false);
    LblEnd = new QLabel(this);
    LblEnd->setObjectName("LblEnd");
    LblEnd->move(377, 20);
    BtnCancel = new QPushButton("&Cancel", this);
    BtnCancel->setObjectName("BtnCancel");
    BtnCancel->setGeometry(181, 48, 61, 22);
    BtnCancel->setAutoDefault(false);
    LblCycle = new QLabel(this);
    LblCycle->setObjectName("LblCycle");
    LblCycle->setGeometry(7, 52, 170, 14);
    LblCycle->setVisible(false);
    connect(BtnCancel, &QPushButton::clicked, this, [this] { BtnCancelClick(); });
}

void TFmProgress::FormShow()
{
    setWindowTitle(QString::fromStdString(ModelDef.modelname) + " run progress.");
    LblBegin->setText(QString::fromStdString(numforms::General(StartTime, 15)));
    LblBegin->adjustSize();
    LblEnd->setText(QString::fromStdString(numforms::General(cycles_ ? cycleEnd_ : StopTime, 15)));
    LblEnd->adjustSize();
    if (Owner) {
        QRect r = frameGeometry();
        r.moveCenter(Owner->frameGeometry().center());
        move(r.topLeft());
    }
}

void TFmProgress::BtnCancelClick() { cancelRequested_ = true; }

void TFmProgress::reject()
{
    // Stays up until the run has ended; hidden by RunFinished.
    BtnCancelClick();
}

void TFmProgress::RunBegins()
{
    cancelRequested_ = false;
    stepsSincePump_ = 0;
    runProgressBar->setValue(0);
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    // A window manager maps the window some time after show(): wait for it
    // (a while at most), then draw it whole, so that it is never an empty
    // frame while the run holds the thread.
    QElapsedTimer waited;
    waited.start();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    while (windowHandle() && !windowHandle()->isExposed() && waited.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
        QThread::msleep(5);
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    repaint();
    sincePump_.start();
}

void TFmProgress::Advance(int position)
{
    if (runProgressBar->value() != position) {
        runProgressBar->setValue(position);
        runProgressBar->repaint();
    }
    // Reading the clock every step would cost the run time.
    if (++stepsSincePump_ < 16) return;
    stepsSincePump_ = 0;
    if (sincePump_.elapsed() >= 40) Pump();
}

void TFmProgress::Pump()
{
    // Repaints after an expose, the Cancel button and Escape. The modality
    // keeps the user's input away from the other windows.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    sincePump_.restart();
}

void TFmProgress::RunFinished()
{
    hide();
    setWindowModality(Qt::NonModal);
    cycles_ = false;
    LblCycle->setVisible(false);
}

void TFmProgress::CyclesBegin(double cycleEnd)
{
    cycles_ = true;
    cycleEnd_ = cycleEnd;
    LblCycle->setText("Cycles done: 0");
    LblCycle->setVisible(true);
}

void TFmProgress::CycleDone(int cycle, double maxDrift)
{
    LblCycle->setText(
        QString("Cycles done: %1, drift %2").arg(cycle).arg(QString::fromStdString(numforms::General(maxDrift, 3))));
    LblCycle->repaint();
}

void TFmProgress::showEvent(QShowEvent* event)
{
    // Without this a window manager puts the owner above the bar once the
    // user clicks the owner during the run, and the progress is hidden.
    if (Owner && windowHandle() && Owner->window()->windowHandle())
        windowHandle()->setTransientParent(Owner->window()->windowHandle());
    QDialog::showEvent(event);
    platform::Guard([this] { FormShow(); });
}
