#include "shell/ProgressBar.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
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
    BtnCancel->setGeometry(181, 52, 61, 20);
    BtnCancel->setEnabled(false);
    BtnCancel->setVisible(false);
}

void TFmProgress::FormShow()
{
    setWindowTitle(QString::fromStdString(ModelDef.modelname) + " run progress.");
    LblBegin->setText(QString::fromStdString(numforms::General(StartTime, 15)));
    LblBegin->adjustSize();
    LblEnd->setText(QString::fromStdString(numforms::General(StopTime, 15)));
    LblEnd->adjustSize();
    if (Owner) {
        QRect r = frameGeometry();
        r.moveCenter(Owner->frameGeometry().center());
        move(r.topLeft());
    }
}

void TFmProgress::BtnCancelClick() { throw EUserCancel(msg::UserCancel); }

void TFmProgress::showEvent(QShowEvent* event)
{
    // Without this a window manager puts the owner above the bar once the
    // user clicks the owner during the run, and the progress is hidden.
    if (Owner && windowHandle() && Owner->window()->windowHandle())
        windowHandle()->setTransientParent(Owner->window()->windowHandle());
    QDialog::showEvent(event);
    platform::Guard([this] { FormShow(); });
}
