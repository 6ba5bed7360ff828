/*
 * A modal dialog that sets one axis of the display window's chart, reached through the global
 * FmDisplayData. Which axis it edits comes from d.XAxisChosen, which ScaleClick sets before
 * showing it. FormShow fills the boxes from that axis on each shown-by-code open. Leaving the type
 * group switches between logarithmic and linear at once. Typing into a box unchecks Auto Scale. OK
 * then sets the axis either to automatic or to the three numbers read from the boxes. Each handler
 * runs inside platform::Guard or Guarded.
 */
#include "viewer/ScaleDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <algorithm>

#include "files/numforms.h"
#include "platform/controls.h"
#include "platform/platform.h"
#include "charts/chart.h"
#include "viewer/display.h"

using platform::Guarded;

// ScaleClick opens the dialog through this pointer.
TDlgScale* DlgScale = nullptr;

TDlgScale::TDlgScale(QWidget* parent) : QDialog(parent)
{
    setObjectName("DlgScale");
    setWindowTitle("Axis Parameters");
    setFixedSize(313, 198);

    RGAxisType = new QGroupBox("Axis Type", this);
    RGAxisType->setObjectName("RGAxisType");
    RGAxisType->setGeometry(8, 6, 297, 44);
    QFont small = RGAxisType->font();
    small.setPixelSize(12);
    RGAxisType->setFont(small);
    auto* types = new QHBoxLayout(RGAxisType);
    types->setContentsMargins(10, 2, 10, 2);
    RbLinear = new QRadioButton("Li&near", RGAxisType);
    RbLinear->setObjectName("RbLinear");
    RbLogarithmic = new QRadioButton("Lo&garithmic", RGAxisType);
    RbLogarithmic->setObjectName("RbLogarithmic");
    types->addWidget(RbLinear, 1);
    types->addWidget(RbLogarithmic, 1);
    RbLinear->setChecked(true);

    LblScale = new QLabel("Scale", this);
    LblScale->setObjectName("LblScale");
    QFont big = LblScale->font();
    big.setPixelSize(15);
    LblScale->setFont(big);
    LblScale->setGeometry(12, 56, 120, 20);

    EdMinValue = platform::PlaceEdit(this, "EdMinValue", {92, 82, 113, 21});
    EdMaxValue = platform::PlaceEdit(this, "EdMaxValue", {92, 110, 113, 21});
    EdIncrem = platform::PlaceEdit(this, "EdIncrem", {92, 138, 113, 21});
    LblMin = platform::PlaceLabel(this, "LblMin", "&Minimum", {20, 85, 68, 16});
    LblMax = platform::PlaceLabel(this, "LblMax", "Ma&ximum", {20, 113, 68, 16});
    LblIncrem = platform::PlaceLabel(this, "LblIncrem", "&Increment", {20, 141, 68, 16});
    LblMin->setBuddy(EdMinValue);
    LblMax->setBuddy(EdMaxValue);
    LblIncrem->setBuddy(EdIncrem);
    // Hidden but still filled by FormShow and read by OKBtnClick, so the axis's increment goes
    // back through OK as it was shown.
    EdIncrem->hide();
    LblIncrem->hide();

    CBAuto = new QCheckBox("&Auto Scale", this);
    CBAuto->setObjectName("CBAuto");
    CBAuto->setGeometry(216, 96, 92, 20);

    OKBtn = new QPushButton("&OK", this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(70, 164, 75, 25);
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton("&Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(168, 164, 75, 25);

    setTabOrder(RbLinear, RbLogarithmic);
    setTabOrder(RbLogarithmic, EdMinValue);
    setTabOrder(EdMinValue, EdMaxValue);
    setTabOrder(EdMaxValue, CBAuto);
    setTabOrder(CBAuto, OKBtn);
    setTabOrder(OKBtn, CancelBtn);

    // Modified is set by typing only, since SetBox clears it, so leaving a box unchanged keeps
    // Auto Scale as it was.
    for (platform::TEdit* box : {EdMinValue, EdMaxValue, EdIncrem})
        connect(box, &platform::TEdit::exited, this, Guarded([this, box] { EditExit(box); }));
    // The axis type takes effect as soon as the focus leaves the group.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        // focusChanged is application-wide, so this reacts only while the dialog is open and only
        // when the focus leaves the group. Moving between the two radio buttons applies nothing.
        if (!isVisible() || !old || !RGAxisType->isAncestorOf(old)) return;
        if (now && RGAxisType->isAncestorOf(now)) return;
        platform::Guard([this] { RGAxisTypeExit(); });
    });
    // Stays open, at the box to put right, when a box is refused.
    connect(OKBtn, &QPushButton::clicked, this, [this] {
        // done stays false when OKBtnClick returns false or raises inside the Guard, so the dialog
        // is not accepted and the refused box keeps the focus.
        bool done = false;
        platform::Guard([&] { done = OKBtnClick(); });
        if (done) accept();
    });
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TDlgScale::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show, such as a restore from minimized, does not refill the boxes, so values
    // typed but not yet confirmed survive it.
    if (!event->spontaneous()) platform::Guard([this] { FormShow(); });
}

void TDlgScale::SetBox(platform::TEdit* box, double value)
{
    // Fifteen significant digits, so a value read back from the box differs little from the axis's
    // own. Clearing Modified keeps EditExit from taking this fill for the user's edit and
    // unchecking Auto Scale.
    box->setText(QString::fromStdString(numforms::General(value, 15)));
    box->Modified = false;
}

void TDlgScale::FormShow()
{
    TFmDisplayData& d = *FmDisplayData;
    const bool isX = d.XAxisChosen;
    setWindowTitle(isX ? "Independent Axis" : "Dependent Axis");
    // The bottom axis shows the automatic range in force.
    if (isX && d.ChOutput->Axis(true).automatic) d.SetAxisScale(true, true, 0, 0, 0);
    const TAxisScale& axis = d.ChOutput->Axis(isX);
    (axis.logarithmic ? RbLogarithmic : RbLinear)->setChecked(true);
    // A logarithmic axis starts above zero, whatever its range's minimum.
    SetBox(EdMinValue, axis.logarithmic ? d.ChOutput->LogStart(isX) : axis.minimum);
    SetBox(EdMaxValue, axis.maximum);
    SetBox(EdIncrem, axis.increment);
    // The X axis reports its fully automatic flag and the Y axis its automatic-maximum flag, so
    // the box means something different for each axis.
    CBAuto->setChecked(isX ? axis.automatic : axis.autoMaximum);
}

void TDlgScale::EditExit(platform::TEdit* box)
{
    if (box->Modified) CBAuto->setChecked(false);
}

void TDlgScale::RGAxisTypeExit()
{
    TFmDisplayData& d = *FmDisplayData;
    // Applied to the chart at once, before OK; Cancel only rejects the dialog and does not switch
    // the type back.
    d.SetLogScale(d.XAxisChosen, RbLogarithmic->isChecked());
    // A minimum of zero or below, which the axis cannot show, becomes where
    // it starts now.
    double minimum = 0;
    // For example, with logarithmic chosen and "0" in the minimum box, the box gets the axis's
    // LogStart. Text that is no number is left as it stands, and a switch to linear changes no
    // box.
    if (RbLogarithmic->isChecked() && numforms::TryStrToFloat(EdMinValue->text().toStdString(), minimum) &&
        minimum <= 0)
        SetBox(EdMinValue, d.ChOutput->LogStart(d.XAxisChosen));
}

double TDlgScale::ReadBox(platform::TEdit* box)
{
    double value = 0;
    if (numforms::TryStrToFloat(box->text().toStdString(), value)) return value;
    // Focus and selection go to the bad box first, so that after the error shows the user is at
    // the text to put right.
    box->setFocus(Qt::OtherFocusReason);
    box->selectAll();
    return numforms::StrToFloat(box->text().toStdString());  // raises the conversion error
}

bool TDlgScale::OKBtnClick()
{
    TFmDisplayData& d = *FmDisplayData;
    // With Auto Scale checked the boxes are not read, so any text in them, valid or not, is
    // ignored.
    if (CBAuto->isChecked()) {
        d.SetAxisScale(d.XAxisChosen, true, 0, 0, 0);
        return true;
    }
    // Read in this order, so the first box holding no number gets the focus and raises, and the
    // later boxes are not read.
    const double minimum = ReadBox(EdMinValue);
    const double maximum = ReadBox(EdMaxValue);
    const double increment = ReadBox(EdIncrem);
    // The test is written as a negation, so a NaN fails it as well. For example, minimum 0 and
    // maximum 100 give 0, which is not above zero, so the dialog refuses.
    if (RbLogarithmic->isChecked() && !(std::min(minimum, maximum) > 0)) {
        // The box with the smaller value is the one not above zero. For example, a minimum of 10
        // and a maximum of -5 send the focus to EdMaxValue.
        platform::TEdit* box = minimum <= maximum ? EdMinValue : EdMaxValue;
        box->setFocus(Qt::OtherFocusReason);
        box->selectAll();
        platform::MessageDlg("A logarithmic axis shows only values above zero. Enter a minimum above zero.",
                             platform::MsgKind::Error, platform::MsgButtons::OK);
        return false;
    }
    d.SetAxisScale(d.XAxisChosen, false, minimum, maximum, increment);
    return true;
}
