// The About window; the parameterisation-help window derives from it.
#pragma once

#include <QDialog>

#include "platform/controls.h"

class QPlainTextEdit;
class QPushButton;

class TFmAbout : public QDialog {
public:
    explicit TFmAbout(QWidget* parent = nullptr);

    platform::TClickLabel* Image1;
    QLabel* LblKeslo;
    QLabel* LblModel;
    QLabel* LblVersion;
    QPlainTextEdit* MoContact;
    QPushButton* BtnOK;

    void FormShow();

protected:
    void showEvent(QShowEvent* event) override;
};

// Our pictures, drawn rather than stored: a root in its soil layers.
QPixmap AboutIcon();
QPixmap HelpPicture();

extern TFmAbout* FmAbout;
