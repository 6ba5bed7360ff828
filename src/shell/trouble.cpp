/*
 * Turns the about box into a help window: its three labels are hidden, its picture becomes a
 * clickable help image beside a short prompt, and a grey plain-text box is added beneath the OK
 * button. Clicking the picture shows a confirmation message.
 */
#include "shell/trouble.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

#include "platform/platform.h"

// Starts null; nothing in this file sets it.
TFmTrouble* FmTrouble = nullptr;

TFmTrouble::TFmTrouble(QWidget* parent) : TFmAbout(parent)
{
    setObjectName("FmTrouble");
    setWindowTitle("FmTrouble");
    setFixedSize(448, 280);
    for (QLabel* l : {LblKeslo, LblModel, LblVersion}) {
        l->hide();
        // Moved to y 300, past the fixed height of 280, so they stay out of view even if shown
        // again.
        l->move(l->x(), 300);
    }
    Image1->setGeometry(13, 32, 196, 185);
    Image1->setPixmap(HelpPicture());
    Image1->setScaledContents(true);
    Image1->setCursor(Qt::PointingHandCursor);
    MoContact->setGeometry(241, 13, 182, 72);
    QFont f = MoContact->font();
    f.setPixelSize(13);
    MoContact->setFont(f);
    MoContact->setPlainText("Having trouble \nparameterizing?\nClick the icon on the left.");
    BtnOK->move(293, 111);

    MmError = new QTextEdit(this);
    MmError->setObjectName("MmError");
    MmError->setGeometry(232, 156, 190, 72);
    // Pasted text is kept as plain text.
    MmError->setAcceptRichText(false);
    QFont ef = MmError->font();
    ef.setPixelSize(12);
    MmError->setFont(ef);
    QPalette pal = MmError->palette();
    pal.setColor(QPalette::Base, QColor(200, 200, 200));
    MmError->setPalette(pal);

    connect(Image1, &platform::TClickLabel::clicked, this, platform::Guarded([this] { Image1Click(); }));
}

void TFmTrouble::Image1Click()
{
    platform::MessageDlg("Got milk?", platform::MsgKind::Confirmation, platform::MsgButtons::OK);
}
