/*
 * A dialog that switches the shared RunControl between a normal run and a special run. A special
 * run has two options, each pairing a check box with an interval box: repeat the drivers every so
 * many time units, and reset chosen state variables every so many. The check boxes and edits write
 * straight into RunControl as the user acts, and choosing either run type clears both options and
 * marks the run and output as not ready. FormShow rebuilds the controls from RunControl each time
 * the window is shown. The main window follows through OnRunTypeShown and, after a bad interval,
 * through OnNormalRun.
 */
#include "shell/RunOptions.h"

#include <algorithm>
#include <tuple>

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "files/numforms.h"
#include "model/stypes.h"
#include "platform/controls.h"
#include "platform/platform.h"
#include "run/runcontrol.h"

TFmRunOptions* FmRunOptions = nullptr;

TFmRunOptions::TFmRunOptions(QWidget* parent) : QDialog(parent)
{
    setObjectName("FmRunOptions");
    setWindowTitle("Run Options");
    setFixedSize(385, 246);

    RgRunType = new QGroupBox("Run Type", this);
    RgRunType->setObjectName("RgRunType");
    RgRunType->setGeometry(16, 8, 353, 41);
    RbNormal = new QRadioButton("&Normal", RgRunType);
    RbNormal->setObjectName("RgRunType0");
    RbSpecial = new QRadioButton("&Special (Select options below)", RgRunType);
    RbSpecial->setObjectName("RgRunType1");
    auto* columns = new QHBoxLayout(RgRunType);
    columns->setContentsMargins(8, 0, 8, 2);
    columns->addWidget(RbNormal, 1);
    columns->addWidget(RbSpecial, 1);
    RbNormal->setChecked(true);

    using platform::PlaceCheckBox;
    using platform::PlaceEdit;
    CbRepeatDrivers = PlaceCheckBox(this, "CbRepeatDrivers", "Repeat drivers every ", {16, 80, 129, 17});
    EdRepeatDriveTime = PlaceEdit(this, "EdRepeatDriveTime", {144, 78, 65, 21});
    LblTimeUnit1 = platform::PlaceLabel(this, "LblTimeUnit1", "days", QPoint(216, 82));
    CbResetStates = PlaceCheckBox(this, "CbResetStates", "Reset selected state variables every ", {16, 128, 199, 17});
    EdResetStateTime = PlaceEdit(this, "EdResetStateTime", {215, 126, 65, 21});
    LblTimeUnit2 = platform::PlaceLabel(this, "LblTimeUnit2", "days", QPoint(288, 130));
    // Each box and its unit clear of the check box's text, whatever the face.
    for (auto [box, edit, unit] : {std::tuple{CbRepeatDrivers, EdRepeatDriveTime, LblTimeUnit1},
                                   std::tuple{CbResetStates, EdResetStateTime, LblTimeUnit2}}) {
        // Widens the check box to its size hint when its text needs more room, then shifts the
        // edit and its unit label right by one shared gap. Example: a box at x 16 growing to width
        // 140 ends at 156; adding 6 gives 162, so an edit at 144 moves 18 pixels to 162 and its
        // unit label moves from 216 to 234. A box that already fits gives a gap of 0.
        box->resize(std::max(box->width(), box->sizeHint().width()), box->height());
        const int gap = std::max(edit->x(), box->x() + box->width() + 6) - edit->x();
        edit->move(edit->x() + gap, edit->y());
        unit->move(unit->x() + gap, unit->y());
    }
    // The options start disabled, as does the note below; choosing Special, or FormShow finding an
    // option already set, is what enables them.
    for (QWidget* w :
         std::initializer_list<QWidget*>{CbRepeatDrivers, EdRepeatDriveTime, CbResetStates, EdResetStateTime})
        w->setEnabled(false);

    MmInfo = platform::MakeTextBlock(this, "MmInfo", {32, 152, 321, 33},
                                     "Use the Edit State Variable window to select which state variables \n"
                                     "will be reset.",
                                     10, palette().color(QPalette::Window));
    MmInfo->setEnabled(false);

    BtnClose = platform::PlaceButton(this, "BtnClose", "&Close", {168, 208, 75, 25});

    using platform::Guarded;
    connect(RbNormal, &QRadioButton::clicked, this, Guarded([this] { RgRunTypeClick(); }));
    connect(RbSpecial, &QRadioButton::clicked, this, Guarded([this] { RgRunTypeClick(); }));
    connect(CbRepeatDrivers, &QCheckBox::clicked, this, Guarded([this] { CbRepeatDriversClick(); }));
    connect(CbResetStates, &QCheckBox::clicked, this, Guarded([this] { CbResetStatesClick(); }));
    connect(EdRepeatDriveTime, &QLineEdit::textEdited, this, Guarded([this] { EdRepeatDriveTimeChange(); }));
    connect(EdResetStateTime, &QLineEdit::textEdited, this, Guarded([this] { EdResetStateTimeChange(); }));
    connect(EdRepeatDriveTime, &platform::TEdit::exited, this, Guarded([this] { EdRepeatDriveTimeExit(); }));
    connect(EdResetStateTime, &platform::TEdit::exited, this, Guarded([this] { EdResetStateTimeExit(); }));
    connect(BtnClose, &QPushButton::clicked, this, Guarded([this] { BtnCloseClick(); }));
    // Runs after every control exists, since it relabels both unit labels.
    FormCreate();
}

void TFmRunOptions::FormCreate()
{
    // The "days" placeholder text is replaced by the model's time unit, and adjustSize fits each
    // label to its new text.
    const QString unitText = QString::fromStdString(ModelDef.timeunit);
    for (QLabel* l : {LblTimeUnit1, LblTimeUnit2}) {
        l->setText(unitText);
        l->adjustSize();
    }
}

void TFmRunOptions::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    platform::Guard([this] { FormShow(); });
    // Focus lands on the group and then on whichever radio button FormShow has just checked, so
    // the keyboard starts on the current run type.
    RgRunType->setFocus();
    (RbSpecial->isChecked() ? RbSpecial : RbNormal)->setFocus();
}

void TFmRunOptions::FormShow()
{
    const TRunControl& rc = RunControl;
    // Either option set in RunControl means a special run. Each option's box and edit are enabled,
    // the box is ticked to match, and the interval appears only when ticked; an unticked option
    // shows an empty edit.
    if (rc.RepeatDrivers || rc.ResetStates) {
        RbSpecial->setChecked(true);
        auto showOption = [](bool on, QCheckBox* box, QLineEdit* edit, int32_t interval) {
            box->setEnabled(true);
            edit->setEnabled(true);
            box->setChecked(on);
            edit->setText(on ? QString::number(interval) : QString());
        };
        showOption(rc.RepeatDrivers, CbRepeatDrivers, EdRepeatDriveTime, rc.RepeatDriveTime);
        showOption(rc.ResetStates, CbResetStates, EdResetStateTime, rc.ResetStateTime);
    } else {
        // A normal run: both options are unticked, emptied and disabled, whatever intervals
        // RunControl still holds.
        RbNormal->setChecked(true);
        for (QCheckBox* box : {CbRepeatDrivers, CbResetStates}) {
            box->setChecked(false);
            box->setEnabled(false);
        }
        for (QLineEdit* edit : {EdRepeatDriveTime, EdResetStateTime}) {
            edit->clear();
            edit->setEnabled(false);
        }
    }
}

void TFmRunOptions::ShowRunType(bool special)
{
    if (OnRunTypeShown) OnRunTypeShown(special);
}

void TFmRunOptions::RgRunTypeClick()
{
    // Normal clears both options in the controls and in RunControl. Special enables them but also
    // starts with both unticked and off, so switching type never carries an old choice over. In
    // both branches the main window is told the type.
    if (RbNormal->isChecked()) {
        EdRepeatDriveTime->clear();
        EdRepeatDriveTime->setEnabled(false);
        CbRepeatDrivers->setChecked(false);
        RunControl.RepeatDrivers = false;
        CbRepeatDrivers->setEnabled(false);
        EdResetStateTime->setEnabled(false);
        EdResetStateTime->clear();
        CbResetStates->setChecked(false);
        RunControl.ResetStates = false;
        CbResetStates->setEnabled(false);
        ShowRunType(false);
    } else {
        for (QCheckBox* box : {CbRepeatDrivers, CbResetStates}) {
            box->setEnabled(true);
            box->setChecked(false);
        }
        RunControl.RepeatDrivers = false;
        RunControl.ResetStates = false;
        EdRepeatDriveTime->setEnabled(true);
        EdResetStateTime->setEnabled(true);
        ShowRunType(true);
    }
    // With both flags false, the main window's UpdateMainForm rechecks the file boxes before Run
    // counts as ready again.
    OutputReady = false;
    RunReady = false;
}

void TFmRunOptions::CbRepeatDriversClick() { RunControl.RepeatDrivers = CbRepeatDrivers->isChecked(); }

void TFmRunOptions::CbResetStatesClick() { RunControl.ResetStates = CbResetStates->isChecked(); }

// Typing in an interval box ticks its option at once; the number itself is read only when the box
// is left.
void TFmRunOptions::EdRepeatDriveTimeChange()
{
    CbRepeatDrivers->setChecked(true);
    RunControl.RepeatDrivers = true;
}

void TFmRunOptions::EdResetStateTimeChange()
{
    CbResetStates->setChecked(true);
    RunControl.ResetStates = true;
}

// Reads an interval box when it is left. An empty box changes nothing. Text that parses as an
// integer is stored in the given RunControl field, zero and negative values included; the main
// window's Run refuses those. Any other text brings a warning, asks the main window to return to a
// normal run, and rebuilds the controls.
void TFmRunOptions::IntervalExit(platform::TEdit* edit, int32_t& interval, const char* message)
{
    if (edit->text().isEmpty()) return;
    int value;
    if (numforms::TryStrToInt(edit->text().toStdString(), value)) {
        interval = value;
        return;
    }
    platform::MessageDlg(message, platform::MsgKind::Warning, platform::MsgButtons::OK);
    if (OnNormalRun) OnNormalRun();
    // FormShow comes last so the controls are rebuilt from RunControl after the main window has
    // handled the change.
    FormShow();
}

void TFmRunOptions::EdRepeatDriveTimeExit()
{
    IntervalExit(EdRepeatDriveTime, RunControl.RepeatDriveTime, "Invalid driver repeat time. Run set to Normal run.");
}

void TFmRunOptions::EdResetStateTimeExit()
{
    IntervalExit(EdResetStateTime, RunControl.ResetStateTime,
                 "Invalid state variable reset time. Run set to Normal run.");
}

// The type reported on closing comes from RunControl, not from the radio buttons: Special with
// neither option ticked is reported as a normal run.
void TFmRunOptions::BtnCloseClick()
{
    ShowRunType(RunControl.RepeatDrivers || RunControl.ResetStates);
    accept();
}
