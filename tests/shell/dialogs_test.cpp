// The small dialogs: reload, run options, About and the help window.
#include <QCheckBox>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest/QTest>

#include "model/stypes.h"
#include "shell/ReloadDlg.h"
#include "shell/RunOptions.h"
#include "shell/aboutbox.h"
#include "shell/frontend.h"
#include "run/runcontrol.h"
#include "shell/trouble.h"
#include "support/guitest.h"

using platform::MsgKind;
using testsupport::WriteFile;

namespace {

class Dialogs : public testsupport::GuiTest {};

TEST_F(Dialogs, ReloadPutsBackWhatTheCheckBoxesSay)
{
    // The example file's first state and parameter values are what a reload with the matching box
    // ticked must bring back, so they are read before the loop changes them.
    const std::string par = CopyExample("deza.par");
    MainForm->ParamBox->setText(QString::fromStdString(par));
    MainForm->ChooseParamFile(MainForm->ParamBox);
    const double state1 = StateVars[1].value, param1 = ParamVars[1].value;
    // The four rows cover every pairing of the Parameters and States boxes, so each value is
    // checked both restored and left alone.
    const struct {
        bool params, states;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& c : cases) {
        // Each pass moves both values away from the file's values and raises both flags, so the
        // checks after the click can tell a restored value from an untouched one.
        StateVars[1].value = -1;
        ParamVars[1].value = -2;
        // holdconstant is set before every reload; it must still be true after, because the reload
        // puts back values and nothing else of a variable.
        StateVars[1].holdconstant = true;
        ParamsChanged = true;
        OutputReady = true;
        // The answer is registered before the click because the dialog's showing blocks. The
        // callback ticks the boxes, clicks OK and hands the dialog's own result back as the modal
        // result.
        dialogs->ExpectModal("DlgReload", [&](QDialog*) {
            DlgReload->CbParams->setChecked(c.params);
            DlgReload->CbState->setChecked(c.states);
            QTest::mouseClick(DlgReload->OKBtn, Qt::LeftButton);
            return DlgReload->result();
        });
        MainForm->BtnReload->click();
        EXPECT_EQ(StateVars[1].value, c.states ? state1 : -1);
        EXPECT_EQ(ParamVars[1].value, c.params ? param1 : -2);
        EXPECT_TRUE(StateVars[1].holdconstant);  // only values come back
        // Both flags are cleared after every OK, even on the pass with both boxes unticked, where
        // no value changed.
        EXPECT_FALSE(ParamsChanged);
        EXPECT_FALSE(OutputReady);
    }
    // The boxes keep their state; Cancel changes nothing at all.
    EXPECT_FALSE(DlgReload->CbParams->isChecked());
    // The flags are raised again so that a Cancel that touched anything would show up in the
    // checks after the click.
    ParamsChanged = true;
    OutputReady = true;
    dialogs->ExpectModal("DlgReload", [](QDialog*) {
        // Escape rejects a QDialog, so result() is Rejected and the reload skips its work; the
        // flags set just above survive.
        QTest::keyClick(DlgReload, Qt::Key_Escape);
        return DlgReload->result();
    });
    MainForm->BtnReload->click();
    EXPECT_TRUE(ParamsChanged);
    EXPECT_TRUE(OutputReady);
    EXPECT_EQ(DlgReload->windowTitle(), "Dialog");
}

TEST_F(Dialogs, ReloadWithoutAFileOrFromABrokenOneChangesNoValue)
{
    // With no parameter file chosen, the click shows only this warning; no DlgReload answer is
    // registered, so the dialog is not expected to open.
    dialogs->ExpectMessage(MsgKind::Warning, "Invalid parameter file. No values reloaded.");
    MainForm->BtnReload->click();

    const std::string par = dir.File("broken.par");
    // The title line matches the model's name and version, so the file passes the compatibility
    // check and fails later on a value that is not a number.
    WriteFile(par, "Deza Dizoz                1.0.2\r\nDOC1                      abc\r\n");
    ParamFileName = par;
    StateVars[1].value = 7;
    dialogs->ExpectModal("DlgReload", [](QDialog*) {
        DlgReload->OKBtn->click();
        return DlgReload->result();
    });
    // Registered before the click because the error comes up during the reload that the click
    // starts.
    dialogs->ExpectMessage(MsgKind::Error, "Invalid numeric input");
    MainForm->BtnReload->click();
    EXPECT_EQ(StateVars[1].value, 7);
    // The dialog itself was closed with OK before the read failed, so its result stays Accepted.
    EXPECT_EQ(DlgReload->result(), QDialog::Accepted);  // closes as after OK

    // A title line naming another model makes the file incompatible, which gives the other error
    // and again leaves the value 7 in place.
    WriteFile(par, "Another Model             1.0.2\r\n");
    dialogs->ExpectModal("DlgReload", [](QDialog*) {
        DlgReload->OKBtn->click();
        return DlgReload->result();
    });
    dialogs->ExpectMessage(MsgKind::Error,
                           "The parameter file selected is not compatible with this model. No parameters read.");
    MainForm->BtnReload->click();
    EXPECT_EQ(StateVars[1].value, 7);
}

// Works the run options dialog inside its modal showing.
void WithRunOptions(testsupport::ScriptedDialogs& d, std::function<void()> act)
{
    // The answer is registered before the menu trigger below, because the dialog's showing blocks
    // until the callback returns. The callback always reports Accepted, whatever act did.
    d.ExpectModal("FmRunOptions", [act](QDialog*) {
        act();
        return int(QDialog::Accepted);
    });
    MainForm->MISpecialRun->trigger();
}

TEST_F(Dialogs, RunOptionsTypingTurnsAnOptionOnAndLeavingStoresIt)
{
    TFmRunOptions& o = *FmRunOptions;
    WithRunOptions(*dialogs, [&] {
        // On first showing the run is Normal, and both interval controls are disabled until
        // Special is chosen.
        EXPECT_TRUE(o.RbNormal->isChecked());
        EXPECT_FALSE(o.CbRepeatDrivers->isEnabled());
        EXPECT_FALSE(o.EdRepeatDriveTime->isEnabled());
        // Special alone turns nothing on.
        o.RbSpecial->click();
        // Choosing Special alone switches the main window's menu to Special but turns on neither
        // option.
        EXPECT_FALSE(RunControl.RepeatDrivers || RunControl.ResetStates);
        EXPECT_TRUE(MainForm->MISpecialRun->isChecked());
        // Typing into an interval box ticks its check box and sets the flag at once; the number
        // itself reaches RunControl only when the box's exit handler runs.
        Type(o.EdRepeatDriveTime, "10");
        EXPECT_TRUE(o.CbRepeatDrivers->isChecked());
        EXPECT_TRUE(RunControl.RepeatDrivers);
        o.EdRepeatDriveTimeExit();
        EXPECT_EQ(RunControl.RepeatDriveTime, 10);
        // Unchecking keeps the interval.
        o.CbRepeatDrivers->click();
        // Clicking the ticked box clears RepeatDrivers, while RepeatDriveTime keeps 10, as the
        // check after the dialog closes confirms.
        EXPECT_FALSE(RunControl.RepeatDrivers);
        // A negative interval is a whole number and is taken as it stands: -3 is stored and turns
        // ResetStates on.
        Type(o.EdResetStateTime, "-3");
        o.EdResetStateTimeExit();
        EXPECT_TRUE(RunControl.ResetStates);
        EXPECT_EQ(RunControl.ResetStateTime, -3);
        o.BtnClose->click();
    });
    EXPECT_TRUE(MainForm->MISpecialRun->isChecked());
    EXPECT_EQ(RunControl.RepeatDriveTime, 10);

    // Shown again: what is set, as set.
    WithRunOptions(*dialogs, [&] {
        // On the second showing the controls follow RunControl. The driver option is off, so its
        // box shows empty although 10 is still stored.
        EXPECT_TRUE(o.RbSpecial->isChecked());
        EXPECT_FALSE(o.CbRepeatDrivers->isChecked());
        EXPECT_EQ(o.EdRepeatDriveTime->text(), "");
        EXPECT_TRUE(o.CbResetStates->isChecked());
        EXPECT_EQ(o.EdResetStateTime->text(), "-3");
        o.BtnClose->click();
    });

    // Normal Run from the menu turns both off; the dialog then shows normal.
    MainForm->MINormalRun->trigger();
    // Triggering Normal Run turns ResetStates off, and the next showing opens with Normal chosen
    // and the reset controls disabled and unticked.
    EXPECT_FALSE(RunControl.ResetStates);
    EXPECT_TRUE(MainForm->MINormalRun->isChecked());
    WithRunOptions(*dialogs, [&] {
        EXPECT_TRUE(o.RbNormal->isChecked());
        EXPECT_FALSE(o.CbResetStates->isEnabled());
        EXPECT_FALSE(o.CbResetStates->isChecked());
        o.BtnClose->click();
    });
}

// Each interval box and its unit clear of its check box's text.
TEST_F(Dialogs, RunOptionsIntervalBoxesStandClearOfTheirCheckBoxes)
{
    TFmRunOptions& o = *FmRunOptions;
    const struct {
        QCheckBox* box;
        QWidget *edit, *unit;
    } rows[] = {{o.CbRepeatDrivers, o.EdRepeatDriveTime, o.LblTimeUnit1},
                {o.CbResetStates, o.EdResetStateTime, o.LblTimeUnit2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.box->text().toStdString());
        // The edit's left edge must lie past the end of the check box's text, taken as its x plus
        // the width of its size hint.
        EXPECT_GT(r.edit->x(), r.box->x() + r.box->sizeHint().width());
        // geometry().right() is the edit's last pixel column, so the unit label must start
        // strictly after it.
        EXPECT_GT(r.unit->x(), r.edit->geometry().right());
    }
}

TEST_F(Dialogs, RunOptionsRefuseAnIntervalThatIsNotAWholeNumber)
{
    TFmRunOptions& o = *FmRunOptions;
    const struct {
        platform::TEdit* edit;
        const char* message;
    } cases[] = {{o.EdResetStateTime, "Invalid state variable reset time. Run set to Normal run."},
                 {o.EdRepeatDriveTime, "Invalid driver repeat time. Run set to Normal run."}};
    for (const auto& c : cases) {
        // Both stored intervals are set to 4 so the checks after the dialog can show that a
        // refused entry overwrote neither of them.
        RunControl.ResetStateTime = 4;
        RunControl.RepeatDriveTime = 4;
        WithRunOptions(*dialogs, [&] {
            o.RbSpecial->click();
            // 1.5 is a number but not a whole one, which is the case both exit handlers refuse.
            Type(c.edit, "1.5");
            dialogs->ExpectMessage(MsgKind::Warning, c.message);
            // Each edit has its own exit handler, so the row's edit chooses which one is called.
            if (c.edit == o.EdResetStateTime)
                o.EdResetStateTimeExit();
            else
                o.EdRepeatDriveTimeExit();
            // A refused interval sets the whole run back to Normal, disables and empties the edit,
            // and leaves the dialog open.
            EXPECT_TRUE(o.RbNormal->isChecked());
            EXPECT_FALSE(c.edit->isEnabled());
            EXPECT_EQ(c.edit->text(), "");
            EXPECT_TRUE(o.isVisible());  // the dialog stays open
            o.BtnClose->click();
        });
        // After the dialog closes, both options are off and both stored intervals are still 4.
        EXPECT_FALSE(RunControl.RepeatDrivers || RunControl.ResetStates);
        EXPECT_EQ(RunControl.ResetStateTime, 4);
        EXPECT_EQ(RunControl.RepeatDriveTime, 4);
        EXPECT_TRUE(MainForm->MINormalRun->isChecked());
    }
}

TEST_F(Dialogs, AboutShowsTheModelAndTheHelpPictureAnswers)
{
    dialogs->ExpectModal("FmAbout", [](QDialog*) {
        EXPECT_EQ(FmAbout->LblModel->text(), "Deza Dizoz");
        EXPECT_EQ(FmAbout->LblVersion->text(), "Version 1.0.2");
        EXPECT_EQ(FmAbout->windowTitle(), "About Keslo Ostrel");
        // The check passes either when OK holds the focus or when the dialog is not the active
        // window.
        EXPECT_TRUE(FmAbout->BtnOK->hasFocus() || !FmAbout->isActiveWindow());
        return int(QDialog::Accepted);
    });
    MainForm->MIAbout->trigger();

    // FmTrouble is checked without being shown: its model label is hidden and its contact text
    // keeps its two line breaks.
    EXPECT_TRUE(FmTrouble->LblModel->isHidden());
    EXPECT_EQ(FmTrouble->MoContact->toPlainText(), "Having trouble \nparameterizing?\nClick the icon on the left.");
    // The message is registered before the click because clicking the picture brings up the
    // confirmation at once.
    dialogs->ExpectMessage(MsgKind::Confirmation, "Got milk?");
    QTest::mouseClick(FmTrouble->Image1, Qt::LeftButton);
}

}  // namespace
