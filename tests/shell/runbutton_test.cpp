// The Run button: a whole run from the files on disk, the progress window,
// the main window disabled meanwhile, failures in the help window.
#include <cerrno>
#include <climits>
#include <cmath>
#include <functional>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QWindow>
#include <QtTest/QTest>

#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "shell/ProgressBar.h"
#include "shell/RunOptions.h"
#include "shell/frontend.h"
#include "run/runcontrol.h"
#include "shell/trouble.h"
#include "support/guitest.h"
#include "viewer/display.h"

using platform::MsgKind;
using testsupport::ReadFile;
using testsupport::SplitCrLf;

namespace {

class RunButton : public testsupport::ExampleFilesTest {
protected:
    void SetUp() override
    {
        ExampleFilesTest::SetUp();
        // What the window looks like at each step of the run.
        QObject::connect(FmProgress->runProgressBar, &QProgressBar::valueChanged, [this](int v) {
            positions.push_back(v);
            enabledDuringRun = enabledDuringRun || MainForm->isEnabled();
            progressHidden = progressHidden || !FmProgress->isVisible();
        });
    }
    // The output step is set to the time step first unless told otherwise.
    void SetTimes(const char* start, const char* stop, const char* step, double outputStep = -1)
    {
        OutputStep = outputStep > 0 ? outputStep : std::stod(step);
        Type(MainForm->MEStartTime, start);
        MainForm->StartBoxChange();
        Type(MainForm->MEStopTime, stop);
        MainForm->StopBoxChange();
        Type(MainForm->METimeStep, step);
        MainForm->StepBoxChange();
    }
    // A run refused or failed before its first step: no progress shown, the
    // main window usable.
    void ExpectNoStepTaken()
    {
        EXPECT_TRUE(positions.empty());
        EXPECT_TRUE(MainForm->isEnabled());
        EXPECT_FALSE(FmProgress->isVisible());
    }
    std::vector<int> positions;
    bool enabledDuringRun = false, progressHidden = false;
};

TEST_F(RunButton, RunsFromTheFilesAndShowsThePresentTime)
{
    SetTimes("0", "600", "60");
    ASSERT_TRUE(MainForm->BtnRun->isEnabled());
    QTest::mouseClick(MainForm->BtnRun, Qt::LeftButton);

    EXPECT_EQ(MainForm->PresentBox->text(), "600");
    EXPECT_EQ(positions, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_FALSE(enabledDuringRun);
    EXPECT_FALSE(progressHidden);
    EXPECT_TRUE(MainForm->isEnabled());
    EXPECT_FALSE(FmProgress->isVisible());
    EXPECT_EQ(FmProgress->windowTitle(), "Deza Dizoz run progress.");
    EXPECT_EQ(FmProgress->LblBegin->text(), "0");
    EXPECT_EQ(FmProgress->LblEnd->text(), "600");
    EXPECT_TRUE(MainForm->MIChart->isEnabled());
    EXPECT_TRUE(MainForm->MITable->isEnabled());
    EXPECT_EQ(FmDisplayData->OutFileName, out);
    EXPECT_TRUE(FmDisplayData->NeedsReload());
    EXPECT_EQ(SplitCrLf(ReadFile(out)).size(), 12u);  // header and ten lines

    // The same file as the command-line host writes from the same settings.
    const std::string reference = dir.File("reference.out");
    const std::string cmd = std::string(DEZARUN_PATH) + " --params " + par + " --drivers " + drr + " --output " +
                            reference + " --start 0 --stop 600 --step 60 --no-progress >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The run left its end states in the tables, which dezarun does not read.
    EXPECT_EQ(ReadFile(out), ReadFile(reference));

    // A second run continues from the end values.
    const double endValue = StateVars[1].value;
    MainForm->BtnRunClick();
    EXPECT_EQ(RunControl.SavedStates[1].value, endValue);
}

TEST_F(RunButton, SpecialRunFromTheRunOptionsMatchesTheCommandLineHost)
{
    SetTimes("0", "600", "60");
    StateVars[2].reset = true;  // BC1
    dialogs->ExpectModal("FmRunOptions", [](QDialog*) {
        FmRunOptions->RbSpecial->click();
        Type(FmRunOptions->EdResetStateTime, "120");
        FmRunOptions->EdResetStateTimeExit();
        Type(FmRunOptions->EdRepeatDriveTime, "180");
        FmRunOptions->EdRepeatDriveTimeExit();
        FmRunOptions->BtnClose->click();
        return int(QDialog::Accepted);
    });
    MainForm->MISpecialRun->trigger();
    ASSERT_TRUE(MainForm->MISpecialRun->isChecked());
    MainForm->BtnRun->click();

    const std::string reference = dir.File("reference.out");
    const std::string cmd = std::string(DEZARUN_PATH) + " --params " + par + " --drivers " + drr + " --output " +
                            reference +
                            " --start 0 --stop 600 --step 60 --reset BC1 --reset-every 120 --repeat-drivers 180"
                            " --no-progress >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(out), ReadFile(reference));
}

TEST_F(RunButton, RunEndsAtTheLastWholeStepBeforeTheStopTime)
{
    dialogs->ExpectMessage(
        MsgKind::Information,
        "Output time step must be a multiple of simulation time step. Output time step changed to current time step.");
    SetTimes("1", "2", "0.3", 1);
    MainForm->BtnRun->click();
    EXPECT_EQ(MainForm->PresentBox->text(), "1.9");
    const auto lines = SplitCrLf(ReadFile(out));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(QString::fromStdString(lines[4].substr(0, 26)).trimmed(), "1.9");
}

TEST_F(RunButton, FailingRunShowsItsMessageAloneInTheHelpWindow)
{
    SetTimes("0", "600", "60");
    StateVars[2].value = 0.0;  // bacterial carbon: a zero divisor in the equations
    std::vector<QString> errorTexts;
    auto readHelp = [&](QDialog*) {
        errorTexts.push_back(FmTrouble->MmError->toPlainText());
        EXPECT_TRUE(MainForm->isEnabled());
        EXPECT_FALSE(FmProgress->isVisible());
        return int(QDialog::Accepted);
    };
    dialogs->ExpectModal("FmTrouble", readHelp);
    dialogs->ExpectModal("FmTrouble", readHelp);
    MainForm->BtnRun->click();
    MainForm->BtnRun->click();
    ASSERT_EQ(errorTexts.size(), 2u);
    EXPECT_EQ(errorTexts[0], "Floating point division by zero");
    EXPECT_EQ(errorTexts[1], errorTexts[0]);  // replaced, not added to
    EXPECT_TRUE(MainForm->isEnabled());
    EXPECT_TRUE(MainForm->MIChart->isEnabled());  // the output is marked ready on every path
}

// Found missing before the run opens anything: the last output is kept.
TEST_F(RunButton, MissingDriverFileAndUnwritableOutputEndTheRunCleanly)
{
    SetTimes("0", "600", "60");
    MainForm->BtnRun->click();
    const std::string last = ReadFile(out);
    std::remove(drr.c_str());
    positions.clear();
    dialogs->ExpectModal("FmTrouble", [&](QDialog*) {
        EXPECT_EQ(FmTrouble->windowTitle(), "Deza Dizoz");
        EXPECT_EQ(FmTrouble->MmError->toPlainText().toStdString(),
                  "Cannot read driver file \"" + drr + "\": File not found");
        return int(QDialog::Accepted);
    });
    MainForm->BtnRun->click();
    EXPECT_EQ(ReadFile(out), last);
    ExpectNoStepTaken();
}

TEST_F(RunButton, OutputWriteFaultsEndInTheHelpWindowAndKeepTheLinesWritten)
{
    SetTimes("0", "600", "60");
    const statearray start = StateVars;
    textio::faultseam::Arm(LONG_MAX, ENOSPC);
    MainForm->BtnRun->click();
    const long calls = textio::faultseam::Calls();
    textio::faultseam::Disarm();
    ASSERT_GT(calls, 2);
    const std::string complete = ReadFile(out);
    for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        StateVars = start;
        const bool diskFull = n % 2 == 1;
        dialogs->ExpectModal("FmTrouble", [&](QDialog*) {
            EXPECT_EQ(FmTrouble->MmError->toPlainText().toStdString(),
                      "Cannot write output file \"" + out + "\": " + (diskFull ? "Disk full" : "I/O error 5"));
            return int(QDialog::Accepted);
        });
        textio::faultseam::Arm(n, diskFull ? ENOSPC : EIO);
        MainForm->BtnRun->click();
        textio::faultseam::Disarm();
        EXPECT_TRUE(MainForm->isEnabled());
        EXPECT_FALSE(FmProgress->isVisible());
        if (textio::FileExists(out)) {
            // Whole lines of the complete run, as far as they were written.
            const std::string kept = ReadFile(out);
            EXPECT_EQ(complete.compare(0, kept.size(), kept), 0);
            EXPECT_TRUE(testsupport::EndsWithWholeLine(kept));
        }
    }
    // And the next run, with the disk fine again, writes the whole file.
    StateVars = start;
    MainForm->BtnRun->click();
    EXPECT_EQ(ReadFile(out), complete);
}

TEST_F(RunButton, TimeStepOfZeroIsRefusedBeforeAnythingOpens)
{
    SetTimes("0", "600", "60");
    // The box refuses 0 on leaving; a caller may still set it.
    TimeStep = 0.0;
    dialogs->ExpectMessage(MsgKind::Error, "Time step must be greater than zero.");
    MainForm->BtnRun->click();
    EXPECT_FALSE(textio::FileExists(out));
    ExpectNoStepTaken();
}

// A window manager keeps the progress window above the main window only if
// it belongs to it; as the main window's child it would be greyed with it.
TEST_F(RunButton, ProgressWindowStaysAboveTheMainWindowWithoutBeingGreyedWithIt)
{
    SetTimes("0", "600", "60");
    MainForm->show();
    QWindow* owner = nullptr;
    bool barEnabled = true;
    QObject::connect(FmProgress->runProgressBar, &QProgressBar::valueChanged, [&] {
        owner = FmProgress->windowHandle() ? FmProgress->windowHandle()->transientParent() : nullptr;
        barEnabled = barEnabled && FmProgress->runProgressBar->isEnabled();
    });
    MainForm->BtnRun->click();
    EXPECT_EQ(owner, MainForm->windowHandle());
    EXPECT_NE(owner, nullptr);
    EXPECT_TRUE(barEnabled);
    EXPECT_FALSE(enabledDuringRun);
}

// The Run button stays enabled once a run was possible; times that leave no
// step to take are refused rather than emptying the output and calling that
// a run.
TEST_F(RunButton, StopTimeNotAfterStartTimeIsRefusedAndTheLastOutputKept)
{
    SetTimes("0", "600", "60");
    MainForm->BtnRun->click();
    const std::string last = ReadFile(out);
    const struct {
        const char *start, *stop;
    } cases[] = {{"600", "600"}, {"900", "600"}, {"600", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " to " + c.stop);
        SetTimes(c.start, c.stop, "60");
        positions.clear();
        ASSERT_TRUE(MainForm->BtnRun->isEnabled());
        dialogs->ExpectMessage(MsgKind::Error, "Stop time must be after start time.");
        MainForm->BtnRun->click();
        EXPECT_EQ(ReadFile(out), last);
        ExpectNoStepTaken();
        EXPECT_FALSE(MainForm->MIChart->isEnabled());
    }
}

// An emptied Output File box: refused at Run, the last output and its chart
// untouched, nothing in the help window.
TEST_F(RunButton, EmptyOutputBoxIsRefusedBeforeAnythingOpens)
{
    SetTimes("0", "600", "60");
    MainForm->BtnRun->click();
    const std::string last = ReadFile(out);
    MainForm->OutputBox->setText("");
    MainForm->ChooseOutputFile(MainForm->OutputBox);
    positions.clear();
    ASSERT_TRUE(MainForm->BtnRun->isEnabled());
    dialogs->ExpectMessage(MsgKind::Error, "Choose an output file first.");
    MainForm->BtnRun->click();
    EXPECT_EQ(ReadFile(out), last);
    ExpectNoStepTaken();
    EXPECT_EQ(MainForm->PresentBox->text(), "0");
    EXPECT_FALSE(MainForm->MIChart->isEnabled());
}

// The run holds the thread, yet its window is on the screen before the first
// step and takes Cancel and Escape (and only those) while the run goes on. A
// cancelled run ends as a finished one does: whole lines kept, no error, the
// main window enabled, the present time where the run stopped.
TEST_F(RunButton, ProgressWindowIsDrawnAndCancelEndsTheRunPartWay)
{
    const struct {
        const char* how;
        std::function<void()> cancel;
    } cases[] = {
        {"Cancel button",
         [] {
             QPushButton* button = FmProgress->BtnCancel;
             QMetaObject::invokeMethod(
                 button, [button] { button->click(); }, Qt::QueuedConnection);
         }},
        {"Escape",
         [] {
             QCoreApplication::postEvent(FmProgress, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
         }},
        {"close button", [] { QCoreApplication::postEvent(FmProgress, new QCloseEvent); }},
    };
    SetTimes("0", "2000000", "1", 1000);
    MainForm->show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        positions.clear();
        bool exposed = false, buttonShown = false, othersBlocked = false;
        const QMetaObject::Connection watch =
            QObject::connect(FmProgress->runProgressBar, &QProgressBar::valueChanged, [&](int v) {
                if (v == 1) {
                    exposed = FmProgress->windowHandle() && FmProgress->windowHandle()->isExposed();
                    buttonShown = FmProgress->BtnCancel->isVisible() && FmProgress->BtnCancel->isEnabled();
                    othersBlocked = QApplication::activeModalWidget() == FmProgress;
                    c.cancel();
                }
            });
        MainForm->BtnRun->click();
        QObject::disconnect(watch);

        EXPECT_TRUE(exposed);
        EXPECT_TRUE(buttonShown);
        EXPECT_TRUE(othersBlocked);
        ASSERT_FALSE(positions.empty());
        EXPECT_LT(positions.back(), 100);
        EXPECT_GT(CurrentTime, 0.0);
        EXPECT_LT(CurrentTime, 2000000.0);
        EXPECT_EQ(MainForm->PresentBox->text().toStdString(), numforms::General(CurrentTime, 5));
        EXPECT_TRUE(MainForm->isEnabled());
        EXPECT_TRUE(MainForm->MIChart->isEnabled());
        EXPECT_FALSE(FmProgress->isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        const std::string kept = ReadFile(out);
        EXPECT_TRUE(testsupport::EndsWithWholeLine(kept));
        const auto lines = SplitCrLf(kept);
        EXPECT_GT(lines.size(), 2u);
        EXPECT_LT(lines.size(), 2002u);
        // The last line is the last output time the run reached.
        std::string last;
        for (const std::string& line : lines)
            if (!line.empty()) last = line;
        EXPECT_EQ(std::stod(last), std::floor(CurrentTime / 1000) * 1000);
    }
}

// A special run's option ticked but its interval never given (0), or set
// to 0 or less by a caller: refused before the output is touched.
TEST_F(RunButton, SpecialRunWithoutAPositiveIntervalIsRefused)
{
    SetTimes("0", "600", "60");
    MainForm->BtnRun->click();
    const std::string last = ReadFile(out);
    const struct {
        bool repeat;
        int32_t interval;
        const char* message;
    } cases[] = {{true, 0, "Driver repeat time must be greater than zero."},
                 {true, -5, "Driver repeat time must be greater than zero."},
                 {false, 0, "Reset interval must be greater than zero."},
                 {false, -5, "Reset interval must be greater than zero."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + std::to_string(c.interval));
        RunControl = TRunControl{};
        (c.repeat ? RunControl.RepeatDrivers : RunControl.ResetStates) = true;
        (c.repeat ? RunControl.RepeatDriveTime : RunControl.ResetStateTime) = c.interval;
        dialogs->ExpectMessage(MsgKind::Error, c.message);
        MainForm->BtnRun->click();
        EXPECT_EQ(ReadFile(out), last);
        EXPECT_TRUE(MainForm->isEnabled());
    }
    // The box ticked in the Run Options and closed without an interval.
    RunControl = TRunControl{};
    dialogs->ExpectModal("FmRunOptions", [](QDialog*) {
        FmRunOptions->RbSpecial->click();
        FmRunOptions->CbRepeatDrivers->click();
        FmRunOptions->BtnClose->click();
        return int(QDialog::Accepted);
    });
    MainForm->MISpecialRun->trigger();
    ASSERT_TRUE(RunControl.RepeatDrivers);
    dialogs->ExpectMessage(MsgKind::Error, "Driver repeat time must be greater than zero.");
    MainForm->BtnRun->click();
    EXPECT_EQ(ReadFile(out), last);
}

// A time step typed while the stop time is not yet after the start time
// leaves the output step alone ("decreased to run length" would make it 0 or
// negative), so that the run after the times are put right writes its lines.
TEST_F(RunButton, OutputStepSurvivesAStopTimeThatIsNotYetAfterTheStart)
{
    SetTimes("0", "600", "60");
    Type(MainForm->MEStopTime, "0");
    MainForm->StopBoxChange();
    Type(MainForm->METimeStep, "30");
    MainForm->StepBoxChange();  // no message expected
    EXPECT_EQ(OutputStep, 60.0);
    dialogs->ExpectInput("120");
    MainForm->MIOutTimeStep->trigger();
    EXPECT_EQ(OutputStep, 120.0);
    Type(MainForm->MEStopTime, "600");
    MainForm->StopBoxChange();
    MainForm->BtnRun->click();
    EXPECT_EQ(SplitCrLf(ReadFile(out)).size(), 7u);  // header and five lines
}

// Alt+R presses Run without the focus leaving the stop box just typed into:
// the run must still be the one the boxes show.
TEST_F(RunButton, AcceleratorReadsTheTimeBoxTypedInto)
{
    SetTimes("0", "600", "60");
    MainForm->show();
    MainForm->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(MainForm));
    MainForm->MEStopTime->setFocus();
    Type(MainForm->MEStopTime, "1200");
    QTest::keyClick(MainForm, Qt::Key_R, Qt::AltModifier);
    // The button clicks itself a moment after its accelerator.
    EXPECT_TRUE(QTest::qWaitFor([] { return MainForm->PresentBox->text() != "0"; }, 5000));
    EXPECT_EQ(MainForm->PresentBox->text(), "1200");
    EXPECT_EQ(SplitCrLf(ReadFile(out)).size(), 22u);  // header and twenty lines
}

TEST_F(RunButton, BatchModePassesRunErrorsToTheCallerWithoutWindows)
{
    SetTimes("0", "600", "60");
    RunControl.BatchMode = true;
    StateVars[2].value = 0.0;
    EXPECT_THROW(MainForm->BtnRunClick(), EMathError);
    EXPECT_TRUE(positions.empty());
    EXPECT_TRUE(MainForm->isEnabled());
    EXPECT_EQ(MainForm->PresentBox->text(), "0");  // the window is not brought up to date
    EXPECT_TRUE(OutputReady);
}

}  // namespace
