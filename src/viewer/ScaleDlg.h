// Sets one axis of the output chart: linear or logarithmic, automatic or a
// set minimum and maximum.
#pragma once

#include <QDialog>

#include "platform/controls.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

class TDlgScale : public QDialog {
public:
    explicit TDlgScale(QWidget* parent = nullptr);

    QGroupBox* RGAxisType;
    QRadioButton* RbLinear;  // item 0
    QRadioButton* RbLogarithmic;  // item 1
    QLabel *LblScale, *LblMin, *LblMax, *LblIncrem;
    platform::TEdit *EdMinValue, *EdMaxValue, *EdIncrem;
    QCheckBox* CBAuto;
    QPushButton *OKBtn, *CancelBtn;

    void FormShow();
    void EditExit(platform::TEdit* box);
    void RGAxisTypeExit();
    // Sets the axis; false when a box was refused (the dialog stays open).
    bool OKBtnClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SetBox(platform::TEdit* box, double value);
    // The box's number; a text that is none gets the focus and raises the
    // conversion error.
    double ReadBox(platform::TEdit* box);
};

extern TDlgScale* DlgScale;
