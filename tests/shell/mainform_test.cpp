// The main window: start-up, file choices, UpdateMainForm, time settings,
// exit, modes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QtTest/QTest>

#include "editors/params.h"
#include "files/fileio.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "shell/RunOptions.h"
#include "shell/frontend.h"
#include "shell/program.h"
#include "run/runcontrol.h"
#include "support/guitest.h"
#include "viewer/display.h"

using platform::MsgKind;
using platform::MsgResult;
using testsupport::ReadFile;
using testsupport::SplitCrLf;
using testsupport::WriteFile;

namespace {

class MainWindow : public testsupport::GuiTest {};

TEST_F(MainWindow, StartsWithDefaultsTablesAndInitialStates)
{
    TMainForm& f = *MainForm;
    EXPECT_EQ(f.windowTitle(), "Deza Dizoz");
    // DummyChart's size is fixed at 364 by 215.
    EXPECT_EQ(f.DummyChart->size(), QSize(364, 215));
    EXPECT_EQ(f.MEStartTime->text(), "1");
    EXPECT_EQ(f.MEStopTime->text(), "2");
    EXPECT_EQ(f.METimeStep->text(), "1");
    EXPECT_EQ(StartTime, 1.0);
    EXPECT_EQ(StopTime, 2.0);
    EXPECT_EQ(TimeStep, 1.0);
    EXPECT_EQ(OutputStep, 1.0);
    EXPECT_EQ(CalcTime, 1.0);
    EXPECT_EQ(Tolerance, 1e-4);
    // The model defines 30 state variables; later loops over StateVars run from 1 to numstate.
    EXPECT_EQ(ModelDef.numstate, 30);
    // At start-up the previous-driver table carries the same names as the driver table.
    EXPECT_EQ(PrevDrivers[1].name, DriverVars[1].name);
    EXPECT_FALSE(f.BtnRun->isEnabled());
    EXPECT_FALSE(f.MIChart->isEnabled());
    EXPECT_FALSE(f.MITable->isEnabled());
    EXPECT_FALSE(f.MISaveParam->isEnabled());
    EXPECT_TRUE(f.MICalculate->menuAction()->isEnabled());
    EXPECT_TRUE(f.MICalTime->isEnabled());
    EXPECT_TRUE(f.MICalcSS->isEnabled());
    EXPECT_TRUE(f.MINormalRun->isChecked());
    EXPECT_TRUE(f.MIRuntoSS->isVisible());
    EXPECT_FALSE(f.MIRuntoSS->isChecked());
    EXPECT_EQ(f.PresentBox->text(), "0");
    EXPECT_FALSE(f.PresentBox->isEnabled());
    EXPECT_EQ(f.MISaveParam->shortcut(), QKeySequence("Ctrl+S"));
    // Windows created after the main window built themselves from the tables.
    EXPECT_EQ(FmRunOptions->LblTimeUnit1->text(), "second");
    EXPECT_FALSE(RunControl.BatchMode || RunControl.SensitivityMode);

    // Tab order, starting at the driver box.
    std::vector<QString> order;
    // The walk follows the focus chain once around from DriverBox and keeps only enabled widgets
    // that accept Tab. It stops on reaching DriverBox again, which also ends the loop for a chain
    // of one.
    QWidget* w = f.DriverBox;
    do {
        if (w->focusPolicy() & Qt::TabFocus && w->isEnabled()) order.push_back(w->objectName());
        w = w->nextInFocusChain();
    } while (w != f.DriverBox);
    // BtnRun is in the chain but disabled, so the walk skips it.
    const std::vector<QString> expected = {"DriverBox",  "OutputBox", "MEStartTime", "MEStopTime",
                                           "METimeStep", "BtnReload", "ParamBox"};  // Run is disabled
    EXPECT_EQ(order, expected);
}

TEST_F(MainWindow, ModeFollowsTheProgramName)
{
    const struct {
        const char* title;
        bool batch, sensitivity;
    } cases[] = {{"Modelbatch", true, false},
                 {"modelbatch2", false, false},
                 {"model", false, false},
                 {"SENSITIVITY", false, true},
                 {"dezadizoz", false, false}};
    for (const auto& c : cases) {
        // The mode is read from the application title while the forms are built, so each case
        // destroys and rebuilds them after setting the title.
        DestroyForms();
        platform::SetApplicationTitle(c.title);
        CreateForms();
        EXPECT_EQ(RunControl.BatchMode, c.batch) << c.title;
        EXPECT_EQ(RunControl.SensitivityMode, c.sensitivity) << c.title;
    }
}

TEST_F(MainWindow, RunButtonNeedsThreeFilesAndAPositiveRunLengthThenStaysEnabled)
{
    const std::string par = CopyExample("deza.par"), drr = CopyExample("deza.drr");
    TMainForm& f = *MainForm;
    f.DriverBox->setText(QString::fromStdString(drr));
    f.ChooseDriver(f.DriverBox);
    f.OutputBox->setText(QString::fromStdString(dir.File("a.out")));
    f.ChooseOutputFile(f.OutputBox);
    EXPECT_FALSE(f.BtnRun->isEnabled());
    // StopTime 1 equals the default StartTime 1, a run length of zero, so even three chosen files
    // leave Run disabled.
    StopTime = 1;  // no positive run length yet
    f.ParamBox->setText(QString::fromStdString(par));
    f.ChooseParamFile(f.ParamBox);
    EXPECT_FALSE(f.BtnRun->isEnabled());
    EXPECT_TRUE(f.MISaveParam->isEnabled());
    // Typing alone does not change StopTime; StopBoxChange reads the box, and a length of 4 with
    // all three files enables Run and sets RunReady.
    Type(f.MEStopTime, "5");
    f.StopBoxChange();
    EXPECT_TRUE(f.BtnRun->isEnabled());
    EXPECT_TRUE(RunReady);
    // Nothing disables it again.
    Type(f.MEStopTime, "1");
    // Setting the run length back to zero and emptying the output box leave Run enabled.
    f.StopBoxChange();
    f.OutputBox->setText("");
    f.ChooseOutputFile(f.OutputBox);
    EXPECT_EQ(StopTime, 1.0);
    EXPECT_TRUE(f.BtnRun->isEnabled());
    EXPECT_EQ(f.ParamBox->text().toStdString(), par);
}

TEST_F(MainWindow, ChoosingAMissingParameterFileCreatesItWithTheOldValues)
{
    const std::string par = CopyExample("deza.par");
    TMainForm& f = *MainForm;
    // The file dialog's answer is registered first; the menu trigger opens DlgOpenParam and reads
    // the chosen file.
    dialogs->ExpectFile("DlgOpenParam", QString::fromStdString(par));
    f.MIChooseParam->trigger();
    EXPECT_EQ(ParamFileName, par);
    // 80 is the first state value in the example file; other tests use it as the sign that this
    // file was read.
    EXPECT_EQ(StateVars[1].value, 80.0);
    EXPECT_FALSE(NewParamFile);
    const std::string fresh = dir.File("fresh.par");
    f.ParamBox->setText(QString::fromStdString(fresh));
    // The question names the file by its absolute path, so the expected text is built the same way
    // from the typed name.
    dialogs->ExpectMessage(MsgKind::Confirmation,
                           QFileInfo(QString::fromStdString(fresh)).absoluteFilePath() +
                               "\nThis file does not exist. Do you want to create it?",
                           MsgResult::Yes);
    f.ChooseParamFile(f.ParamBox);
    EXPECT_TRUE(NewParamFile);
    // The new file is written from the tables before they are zeroed. The tables still held
    // deza.par's values, so the two files match byte for byte; every value is then 0.
    EXPECT_EQ(ReadFile(fresh), ReadFile(par));  // the values the tables had
    for (int i = 1; i <= ModelDef.numstate; ++i) EXPECT_EQ(StateVars[i].value, 0.0);
    for (int i = 1; i <= ModelDef.numparam; ++i) EXPECT_EQ(ParamVars[i].value, 0.0);
    // Cancelling the dialog keeps the name and reads nothing.
    dialogs->ExpectFile("DlgOpenParam", "");
    // An empty answer from the file dialog is a cancel: the name stays fresh.par and nothing is
    // read.
    f.MIChooseParam->trigger();
    EXPECT_EQ(ParamFileName, fresh);
    // Shown() records each dialog shown, so its last entry holds the settings the parameter file
    // dialog was opened with.
    const auto& shown = dialogs->Shown().back().file;
    EXPECT_EQ(shown.title, "Choose Parameter File");
    EXPECT_EQ(shown.filter, "Parameter FIles (*.par)|*.par|All Files|*.*");
    EXPECT_EQ(shown.defaultExt, "par");
    EXPECT_EQ(shown.fileName.toStdString(), fresh);
}

// A name typed into a file box that names no file gets the file dialog's
// question: a typo answered No creates nothing and keeps the name and the
// values in force.
TEST_F(MainWindow, TypedNameOfAMissingFileIsCreatedOnlyWhenTheUserSaysSo)
{
    const std::string par = CopyExample("deza.par");
    const std::string drr = CopyExample("deza.drr");
    ChooseParam(par);
    ChooseDriver(drr);
    TMainForm& f = *MainForm;
    const struct {
        const char* box;
        platform::TEdit* edit;
        std::function<void()> leave;
        // chosen refers to the name already in force, which a No answer must leave in the box and
        // in the global name.
        const std::string& chosen;
        // A pointer to the global file name, so one loop body can check the parameter and driver
        // cases alike.
        const std::string* fileName;
    } cases[] = {
        {"Parameter File", f.ParamBox, [&] { f.ChooseParamFile(f.ParamBox); }, par, &ParamFileName},
        {"Driver File", f.DriverBox, [&] { f.ChooseDriver(f.DriverBox); }, drr, &DriverFileName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        // Snapshots of both tables, to show that a No answer reads nothing and zeroes nothing.
        const statearray states = StateVars;
        const paramarray params = ParamVars;
        const std::string typo = c.chosen.substr(0, c.chosen.size() - 2);  // deza.p, deza.d
        const QString question = QFileInfo(QString::fromStdString(typo)).absoluteFilePath() +
                                 "\nThis file does not exist. Do you want to create it?";
        c.edit->setText(QString::fromStdString(typo));
        // With No, no file is created and the box goes back to the name in force, with the tables
        // as they were.
        dialogs->ExpectMessage(MsgKind::Confirmation, question, MsgResult::No);
        c.leave();
        EXPECT_FALSE(textio::FileExists(typo));
        EXPECT_EQ(*c.fileName, c.chosen);
        EXPECT_EQ(c.edit->text().toStdString(), c.chosen);
        EXPECT_EQ(StateVars, states);
        EXPECT_EQ(ParamVars, params);

        // The same typo answered Yes creates the file and makes it the chosen name.
        c.edit->setText(QString::fromStdString(typo));
        dialogs->ExpectMessage(MsgKind::Confirmation, question, MsgResult::Yes);
        c.leave();
        EXPECT_TRUE(textio::FileExists(typo));
        EXPECT_EQ(*c.fileName, typo);
    }
}

// Reaching the Parameter File box from another box, by a click or by its
// accelerator, leaves the focus there for the typing; the box left is still
// read.
TEST_F(MainWindow, ParameterFileBoxKeepsTheFocusTakenFromAnotherBox)
{
    TMainForm& f = *MainForm;
    // The window must be shown and active for mouse clicks, the Alt accelerator and typed keys to
    // reach its widgets.
    f.show();
    QApplication::setActiveWindow(&f);
    const struct {
        const char* how;
        std::function<void()> reach;
    } cases[] = {
        {"click", [&] { QTest::mouseClick(f.ParamBox, Qt::LeftButton); }},
        {"Alt+P", [&] { QTest::keyClick(&f, Qt::Key_P, Qt::AltModifier); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // StartTime is reset each pass so the check after reaching the box shows that the typed 5
        // was read on leaving MEStartTime.
        StartTime = 1;
        f.MEStartTime->setFocus();
        Type(f.MEStartTime, "5");
        c.reach();
        EXPECT_EQ(QApplication::focusWidget(), f.ParamBox);
        EXPECT_EQ(StartTime, 5.0);
        // A key typed after the move must land in ParamBox, which shows the focus stayed there.
        QTest::keyClicks(f.ParamBox, "x");
        EXPECT_TRUE(f.ParamBox->text().endsWith("x"));
        // The box is emptied so no typed name is left behind for the next case.
        f.ParamBox->setText("");
    }
}

TEST_F(MainWindow, IncompatibleParameterFileZeroesTheValuesAndEmptiesTheBox)
{
    const std::string par = CopyExample("deza.par");
    const std::string other = dir.File("other.par");
    WriteFile(other, "Some Other Model          2.0\r\n");
    TMainForm& f = *MainForm;
    f.ParamBox->setText(QString::fromStdString(par));
    f.ChooseParamFile(f.ParamBox);
    // ASSERT stops the test if the good file did not load, because the zeroing checks below need a
    // start other than 0.
    ASSERT_EQ(StateVars[1].value, 80.0);
    dialogs->ExpectMessage(MsgKind::Error,
                           "The parameter file selected is not compatible with this model. No parameters read.");
    f.ParamBox->setText(QString::fromStdString(other));
    f.ChooseParamFile(f.ParamBox);
    // An incompatible file clears both the stored name and the box and zeroes the tables.
    EXPECT_EQ(ParamFileName, "");
    EXPECT_EQ(f.ParamBox->text(), "");
    EXPECT_EQ(StateVars[1].value, 0.0);
    EXPECT_EQ(ParamVars[1].value, 0.0);
}

TEST_F(MainWindow, ChoosingAMissingDriverFileCreatesHeaderAndOneZeroLine)
{
    const std::string drr = dir.File("new.drr");
    // A current time of 7 and a driver value other than 0 show what the new file's data line takes
    // from the program and what it zeroes.
    CurrentTime = 7;
    DriverVars[2].value = 3.5;
    dialogs->ExpectFile("DlgOpenDriver", QString::fromStdString(drr));
    MainForm->MIChooseDrv->trigger();
    EXPECT_TRUE(NewDriverFile);
    EXPECT_EQ(DriverVars[2].value, 0.0);
    // The new file has three CRLF-ended lines; the first starts with Time and the third holds the
    // data.
    const auto lines = SplitCrLf(ReadFile(drr));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 4), "Time");
    // The first 26 columns hold the time 7 in this exponent form; everything after them may hold
    // only zeros, points, E, plus signs and blanks, that is, only zero values.
    EXPECT_EQ(lines[2].substr(0, 26), "7.000000000000E+000       ");
    EXPECT_EQ(lines[2].find_first_not_of("0.E+ ", 26), std::string::npos);
    EXPECT_EQ(MainForm->DriverBox->text().toStdString(), drr);
    // An existing file is only taken.
    const std::string example = CopyExample("deza.drr");
    const std::string before = ReadFile(example);
    MainForm->DriverBox->setText(QString::fromStdString(example));
    MainForm->ChooseDriver(MainForm->DriverBox);
    EXPECT_FALSE(NewDriverFile);
    EXPECT_EQ(ReadFile(example), before);
}

TEST_F(MainWindow, HostileParameterFilesChangeNoValue)
{
    const std::string header = "Deza Dizoz                1.0.2\r\n";
    const std::string name = "Dissolved Org Carbon @0   ";
    // The first four cases have the right title line with a value that cannot be read as a number.
    // They are NaN, a negative infinity, a 1 followed by 80 zeros, and raw bytes with no line end.
    // The last case has a binary start in place of the title line and is reported as incompatible.
    const struct {
        std::string content;
        const char* message;
    } cases[] = {
        {header + name + "nan\r\n", "Invalid numeric input"},
        {header + name + "-INF\r\n", "Invalid numeric input"},
        {header + name + "1" + std::string(80, '0') + "\r\n", "Invalid numeric input"},
        {header + name + "\x01\xfe\xff\x80garbage", "Invalid numeric input"},
        {std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         "The parameter file selected is not compatible with this model. No parameters read."},
    };
    const std::string par = CopyExample("deza.par");
    MainForm->ParamBox->setText(QString::fromStdString(par));
    MainForm->ChooseParamFile(MainForm->ParamBox);
    int i = 0;
    for (const auto& c : cases) {
        // Names with blanks and non-ASCII letters are files like any other.
        SCOPED_TRACE(i);
        // Each case gets its own file, whose name has blanks and a non-ASCII letter.
        const std::string path = dir.File("bad " + std::to_string(i++) + " Ø.par");
        WriteFile(path, c.content);
        const statearray states = StateVars;
        const paramarray params = ParamVars;
        dialogs->ExpectMessage(MsgKind::Error, c.message);
        MainForm->ParamBox->setText(QString::fromStdString(path));
        platform::Guard([] { MainForm->ChooseParamFile(MainForm->ParamBox); });
        // The tables are compared only for the numeric cases; an incompatible file zeroes them, as
        // the test above shows.
        if (std::string(c.message) == "Invalid numeric input") {
            for (int k = 1; k <= ModelDef.numstate; ++k) EXPECT_EQ(StateVars[k].value, states[k].value);
            for (int k = 1; k <= ModelDef.numparam; ++k) EXPECT_EQ(ParamVars[k].value, params[k].value);
        }
        // Back to the good file for the next case.
        MainForm->ParamBox->setText(QString::fromStdString(par));
        // The good file is read again so every case starts from the same values, with 80 as the
        // proof.
        MainForm->ChooseParamFile(MainForm->ParamBox);
        ASSERT_EQ(StateVars[1].value, 80.0);
    }
}

TEST_F(MainWindow, ParameterFileThatCannotBeCreatedIsReportedAndValuesKept)
{
    StateVars[1].value = 5.0;
    // The folder named in the path does not exist, so creating the file after a Yes must fail.
    const std::string missing = dir.File("missing/x.par");
    MainForm->ParamBox->setText(QString::fromStdString(missing));
    ExpectCreateQuestion(missing, ParamFileName);
    // The failed creation comes out of ChooseParamFile as an EInOutError. The state value is still
    // 5, while the stored name has already changed to the missing path.
    EXPECT_THROW(MainForm->ChooseParamFile(MainForm->ParamBox), EInOutError);
    EXPECT_EQ(StateVars[1].value, 5.0);
    EXPECT_EQ(ParamFileName, missing);
}

TEST_F(MainWindow, SaveWritesTheTablesAndBeeps)
{
    const std::string par = CopyExample("deza.par");
    TMainForm& f = *MainForm;
    f.ParamBox->setText(QString::fromStdString(par));
    f.ChooseParamFile(f.ParamBox);
    StateVars[1].value = 81.5;
    ParamsChanged = true;
    f.MISaveParam->trigger();
    // Save beeps exactly once, clears ParamsChanged, and writes 81.5 in the file's number format.
    EXPECT_EQ(dialogs->Beeps(), 1);
    EXPECT_FALSE(ParamsChanged);
    EXPECT_NE(ReadFile(par).find("8.15000000000000E+0001"), std::string::npos);
    const std::string copy = dir.File("copy.par");
    dialogs->ExpectFile("DlgSaveParam", QString::fromStdString(copy));
    f.MISaveAsParam->trigger();
    EXPECT_EQ(ParamFileName, copy);
    // Save As writes the same content to the new name and makes it the parameter file.
    EXPECT_EQ(ReadFile(copy), ReadFile(par));
}

TEST_F(MainWindow, OutputFromFileEnablesChartAndTableButKeepsTheOutputBox)
{
    TMainForm& f = *MainForm;
    // This path does not exist; viewing it only records the name and marks the display for
    // reloading.
    dialogs->ExpectFile("DlgOpenOutput", "/data/old.out");
    f.MIViewOutFile->trigger();
    EXPECT_TRUE(f.MIChart->isEnabled());
    EXPECT_TRUE(f.MITable->isEnabled());
    EXPECT_EQ(FmDisplayData->OutFileName, "/data/old.out");
    EXPECT_TRUE(FmDisplayData->NeedsReload());
    // Viewing a file leaves the run's output file name and its box empty.
    EXPECT_EQ(f.OutputBox->text(), "");
    EXPECT_EQ(OutputFileName, "");
    // Table and chart open the output window in their mode (the file is not
    // there, so each showing tries to read it and says so).
    dialogs->ExpectModal("FmDisplayData", QDialog::Accepted);
    // Each showing of the display tries to read the missing file and reports it. The table menu
    // sets ShowTable, and the chart menu clears it.
    dialogs->ExpectMessage(MsgKind::Error, "File not found");
    f.MITable->trigger();
    EXPECT_TRUE(FmDisplayData->ShowTable);
    dialogs->ExpectModal("FmDisplayData", QDialog::Accepted);
    dialogs->ExpectMessage(MsgKind::Error, "File not found");
    f.MIChart->trigger();
    EXPECT_FALSE(FmDisplayData->ShowTable);
}

TEST_F(MainWindow, EditorsClearOutputOnlyWhenClosedWithOK)
{
    TMainForm& f = *MainForm;
    OutputReady = true;
    // The parameter editor warns about the missing driver file on every opening, before its own
    // answer is used.
    const QString noDriver = "No Driver File. Process values will not be calculated.";
    // Rejected leaves OutputReady set; Accepted clears it.
    dialogs->ExpectModal("FmParameter", QDialog::Rejected);
    dialogs->ExpectMessage(platform::MsgKind::Warning, noDriver);
    f.MIEditParam->trigger();
    EXPECT_TRUE(OutputReady);
    dialogs->ExpectModal("FmParameter", QDialog::Accepted);
    dialogs->ExpectMessage(platform::MsgKind::Warning, noDriver);
    f.MIEditParam->trigger();
    EXPECT_FALSE(OutputReady);
    // The driver editor answered with OK clears RunReady.
    RunReady = true;
    dialogs->ExpectModal("FmNote", QDialog::Accepted);
    f.MIEditDrv2->trigger();
    EXPECT_FALSE(RunReady);
    // The states editor and About are only opened and closed.
    dialogs->ExpectModal("DataForm", QDialog::Accepted);
    f.MIEditStates->trigger();
    dialogs->ExpectModal("FmAbout", QDialog::Accepted);
    f.MIAbout->trigger();
}

TEST_F(MainWindow, WriteFaultsInEveryWriterAreReportedAndLoseNoFile)
{
    const std::string par = CopyExample("deza.par");
    const std::string parText = ReadFile(par);
    const std::string copyPar = dir.File("copy.par");
    WriteFile(copyPar, parText);
    const std::string newPar = dir.File("new.par"), newDrr = dir.File("new.drr");
    TMainForm& f = *MainForm;
    f.ParamBox->setText(QString::fromStdString(par));
    f.ChooseParamFile(f.ParamBox);
    const struct {
        const char* what;
        std::function<void()> dialogsFirst;  // what the user is asked before the write
        std::function<void()> act;
        std::string file;  // the file the writer replaces or creates
        std::string before;  // its content before; empty: it did not exist
    } writers[] = {
        {"Save", [] {}, [&] { f.MISaveParam->trigger(); }, par, parText},
        {"Save As", [&] { dialogs->ExpectFile("DlgSaveParam", QString::fromStdString(copyPar)); },
         [&] { f.MISaveAsParam->trigger(); }, copyPar, parText},
        {"new parameter file", [&] { ExpectCreateQuestion(newPar, par); },
         [&] {
             // The parameter name is put back each pass so the create question and the later
             // checks start from the same file in force.
             ParamFileName = par;
             f.ParamBox->setText(QString::fromStdString(newPar));
             f.ChooseParamFile(f.ParamBox);
         },
         newPar, ""},
        {"new driver file", [&] { ExpectCreateQuestion(newDrr, ""); },
         [&] {
             // The driver name is cleared each pass so choosing the new driver file always asks to
             // create it.
             DriverFileName.clear();
             f.DriverBox->setText(QString::fromStdString(newDrr));
             f.ChooseDriver(f.DriverBox);
         },
         newDrr, ""},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        // Count the writer's OS calls on a clean pass, then fail each in turn.
        textio::faultseam::Arm(LONG_MAX, ENOSPC);
        // The seam is armed with a count no pass reaches, so this clean pass counts the writer's
        // OS calls without failing any.
        w.dialogsFirst();
        w.act();
        const long calls = textio::faultseam::Calls();
        textio::faultseam::Disarm();
        ASSERT_GT(calls, 0);
        // The clean pass must have written something, so each failing pass below has content it
        // could have lost.
        EXPECT_NE(ReadFile(w.file), "");
        // The directory's entry count after the clean pass, which includes the file written, is
        // the measure for leftover files.
        const size_t files = testsupport::ListDir(dir.Path()).size();
        // Each pass fails a different call, from the first to the last the clean pass made.
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            // A created file is deleted and a replaced one is given its old content back, so each
            // pass starts as the clean pass did.
            if (w.before.empty())
                std::remove(w.file.c_str());
            else
                WriteFile(w.file, w.before);
            StateVars[1].value = 80.0;
            // Odd passes fail with ENOSPC and even ones with EIO, so both errors are seen at each
            // call position; the messages differ to match.
            const bool diskFull = n % 2 == 1;
            w.dialogsFirst();
            dialogs->ExpectMessage(MsgKind::Error, diskFull ? "Disk full" : "I/O error 5");
            textio::faultseam::Arm(n, diskFull ? ENOSPC : EIO);
            // The whole writer, with its questions, runs under the guard, and the seam is disarmed
            // before the checks.
            platform::Guard(w.act);
            textio::faultseam::Disarm();
            if (w.before.empty())
                EXPECT_FALSE(textio::FileExists(w.file));
            else
                EXPECT_EQ(ReadFile(w.file), w.before);
            EXPECT_EQ(StateVars[1].value, 80.0);  // a failed creation zeroes nothing
            // For a writer that creates, the file must be gone, so the count is one below the
            // clean pass's. For a replacing writer the count is unchanged. An extra entry means a
            // leftover file.
            EXPECT_EQ(testsupport::ListDir(dir.Path()).size(), w.before.empty() ? files - 1 : files)
                << "a temporary file was left behind";
        }
    }
    EXPECT_EQ(dialogs->Beeps(), 1);  // only the clean Save beeped
}

// Time settings ------------------------------------------------------------

struct StepCase {
    // StopTime for the case; with the default StartTime of 1 the run length is stop minus 1.
    double stop;
    const char* stepText;
    // OutputStep set before the time step is entered.
    double outputStep;  // before
    double expectedOutputStep;
    const char* message;  // nullptr: none
};

TEST_F(MainWindow, LeavingTheTimeStepBoxRepairsTheOutputStep)
{
    // Traced with StartTime 1. For a step of 0.3, 1 is not a multiple, so the output step becomes
    // 0.3. For 0.25, 1 is four steps and is kept. With a stop of 2 the run is 1: an output step of
    // 5 is cut to 1, and a step of 5 raises an output step of 1 to 5.
    const StepCase cases[] = {
        {2, "0.3", 1, 0.3,
         "Output time step must be a multiple of simulation time step. Output time step changed to current time "
         "step."},
        {2, "0.25", 1, 1, nullptr},
        {10, "1", 1.0005, 1.0005, nullptr},
        {2, "1", 5, 1, "Output time step is greater than run length. Output time step decreased to run length."},
        {2, "5", 1, 5, "Output time step is less than simulation time step. Output time step increased to time step."},
    };
    for (const StepCase& c : cases) {
        StopTime = c.stop;
        OutputStep = c.outputStep;
        Type(MainForm->METimeStep, c.stepText);
        if (c.message) dialogs->ExpectMessage(MsgKind::Information, c.message);
        // Return on the box commits the typed step, and any repair message comes up during that
        // key.
        QTest::keyClick(MainForm->METimeStep, Qt::Key_Return);
        EXPECT_EQ(TimeStep, std::stod(c.stepText)) << c.stepText;
        EXPECT_DOUBLE_EQ(OutputStep, c.expectedOutputStep) << c.stepText;
        // The display window's own copy of the output step follows the repaired value.
        EXPECT_EQ(FmDisplayData->OutputStep, OutputStep);
    }
    // The repaired value is not checked again: 5 stays although the run is 1.
    EXPECT_EQ(OutputStep, 5.0);
}

TEST_F(MainWindow, TimeBoxesReadOnlyUserEditsAndMarkOutputStale)
{
    TMainForm& f = *MainForm;
    OutputReady = true;
    // PresentBox holds 11 so the check after the Tab can show it reset to 0 once a time is read.
    f.PresentBox->setText("11");
    // Not edited yet: nothing read, but the output step is still checked.
    OutputStep = 3;
    dialogs->ExpectMessage(MsgKind::Information,
                           "Output time step is greater than run length. Output time step decreased to run length.");
    // Nothing was read, so OutputReady stays set.
    f.StepBoxChange();
    EXPECT_EQ(OutputStep, 1.0);
    EXPECT_TRUE(OutputReady);
    // Typing then leaving with Tab reads the box.
    f.show();
    // The window is shown and active so that Tab really moves the focus and runs the box's leave
    // handling.
    QApplication::setActiveWindow(&f);
    f.MEStartTime->setFocus();
    // The start box's mask keeps digits only and at most five of them, so 12a45678 shows as 12456.
    Type(f.MEStartTime, "12a45678");  // digits only, five at most
    EXPECT_EQ(f.MEStartTime->text(), "12456");
    // Leaving with Tab reads 12456 into StartTime. It also clears OutputReady, disables the chart
    // menu and resets PresentBox to 0.
    QTest::keyClick(f.MEStartTime, Qt::Key_Tab);
    EXPECT_EQ(StartTime, 12456.0);
    EXPECT_FALSE(OutputReady);
    EXPECT_FALSE(f.MIChart->isEnabled());
    EXPECT_EQ(f.PresentBox->text(), "0");
    // The stop box takes up to seven digits.
    Type(f.MEStopTime, "123456789");
    EXPECT_EQ(f.MEStopTime->text(), "1234567");
    // An empty box changes nothing; the stop time box checks no output step.
    Type(f.MEStopTime, "");
    // An empty stop box leaves StopTime at 2.
    f.StopBoxChange();
    EXPECT_EQ(StopTime, 2.0);
    // A time step that is not a number, or not above zero: the error box,
    // the old value kept and on show again, no output-step repair.
    const struct {
        const char *text, *message;
    } refused[] = {{"abc", "'abc' is not a valid floating point value"}, {"0", "Time step must be greater than zero."}};
    // Both refused entries bring up the error, keep TimeStep at 1, show 1 in the box again and
    // leave OutputStep at 1. The message caption carries the model's name.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        Type(f.METimeStep, r.text);
        dialogs->ExpectMessage(MsgKind::Error, r.message);
        QTest::keyClick(f.METimeStep, Qt::Key_Return);
        EXPECT_EQ(TimeStep, 1.0);
        EXPECT_EQ(f.METimeStep->text(), "1");
        EXPECT_EQ(OutputStep, 1.0);
        EXPECT_EQ(dialogs->Shown().back().caption, "Deza Dizoz");  // the model's name, not the file's
    }
    // The time step box takes at most five characters.
    Type(f.METimeStep, "123456");
    EXPECT_EQ(f.METimeStep->text(), "12345");
}

TEST_F(MainWindow, OutputTimeStepAsksUntilAboveZero)
{
    TMainForm& f = *MainForm;
    StopTime = 10;
    OutputReady = true;
    // Three answers are queued for the prompt. Each one not above zero brings the prompt back with
    // the refused answer as its default, until 2 is taken and OutputReady is cleared.
    dialogs->ExpectInput("0");
    dialogs->ExpectInput("-2");
    dialogs->ExpectInput("2");
    f.MIOutTimeStep->trigger();
    EXPECT_EQ(OutputStep, 2.0);
    EXPECT_FALSE(OutputReady);
    // Three prompts were shown, one per queued answer.
    ASSERT_EQ(dialogs->Shown().size(), 3u);
    EXPECT_EQ(dialogs->Shown()[0].caption, "Output Time Step");
    EXPECT_EQ(dialogs->Shown()[0].text, "Enter the time step for the output data.");
    // The first prompt's default is the output step in force, 1.
    EXPECT_EQ(dialogs->Shown()[0].name, "1");  // the default answer
    EXPECT_EQ(dialogs->Shown()[1].name, "0");  // a refused answer comes back
    EXPECT_EQ(dialogs->Shown()[2].name, "-2");

    // Cancel gives back the default; an unreadable answer keeps the setting.
    dialogs->ExpectInput("", false);
    // A cancelled prompt returns the default, so the output step stays 2.
    f.MIOutTimeStep->trigger();
    EXPECT_EQ(OutputStep, 2.0);
    // After a refused 0, an unreadable x brings up the error and ends the prompt, keeping 2.
    dialogs->ExpectInput("0");
    dialogs->ExpectInput("x");
    dialogs->ExpectMessage(MsgKind::Error, "'x' is not a valid floating point value");
    f.MIOutTimeStep->trigger();
    EXPECT_EQ(OutputStep, 2.0);
    // Not a multiple: repaired with its message.
    dialogs->ExpectInput("2.5");
    // With TimeStep still 1, 2.5 is not a multiple, so it is replaced by the time step 1 with this
    // message.
    dialogs->ExpectMessage(
        MsgKind::Information,
        "Output time step must be a multiple of simulation time step. Output time step changed to current time step.");
    f.MIOutTimeStep->trigger();
    EXPECT_EQ(OutputStep, 1.0);
}

// Exit ---------------------------------------------------------------------

struct ExitCase {
    // True closes by the Exit menu, false by closing the window as the title bar does.
    bool viaMenu;
    // The answer given to the save question.
    MsgResult answer;
    const char* saveAs;  // nullptr: the save dialog is not shown; "": cancelled
    // Whether the window ends up hidden.
    bool closes;
};

TEST_F(MainWindow, ExitAndTitleBarCloseAskToSaveEdits)
{
    // Cancel keeps the window open and No closes it without saving. Yes opens the save dialog:
    // cancelling that dialog keeps the window open, while a name saves and closes.
    const ExitCase cases[] = {
        {true, MsgResult::Cancel, nullptr, false}, {false, MsgResult::Cancel, nullptr, false},
        {true, MsgResult::No, nullptr, true},      {false, MsgResult::No, nullptr, true},
        {true, MsgResult::Yes, "", false},         {false, MsgResult::Yes, "", false},
        {true, MsgResult::Yes, "saved.par", true}, {false, MsgResult::Yes, "saved2.par", true},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(std::string(c.viaMenu ? "menu " : "title bar ") + std::to_string(int(c.answer)));
        MainForm->show();
        ParamsChanged = true;
        StateVars[1].value = 42.0;
        dialogs->ExpectMessage(MsgKind::Confirmation, "Save parameter file before exiting?", c.answer);
        std::string saved;
        if (c.saveAs) {
            // An empty save answer stands for a cancelled save dialog.
            saved = *c.saveAs ? dir.File(c.saveAs) : "";
            dialogs->ExpectFile("DlgSaveParam", QString::fromStdString(saved));
        }
        if (c.viaMenu)
            MainForm->MIExit->trigger();
        else
            MainForm->close();
        EXPECT_EQ(MainForm->isVisible(), !c.closes);
        if (!saved.empty()) {
            // The saved file carries the edited value 42 in the file's number format.
            EXPECT_NE(ReadFile(saved).find("4.20000000000000E+0001"), std::string::npos);
        }
    }
    // Nothing unsaved: closes without asking.
    MainForm->show();
    // With ParamsChanged false, no message is registered and the window closes.
    ParamsChanged = false;
    MainForm->close();
    EXPECT_FALSE(MainForm->isVisible());
}

TEST_F(MainWindow, ExitKeepsTheProgramOpenWhenTheSaveFails)
{
    const std::string folder = dir.File("folder.par");
    // A folder bearing the parameter file's name cannot be written as a file, so the save fails.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    MainForm->show();
    ParamsChanged = true;
    dialogs->ExpectMessage(MsgKind::Confirmation, "Save parameter file before exiting?", MsgResult::Yes);
    dialogs->ExpectFile("DlgSaveParam", QString::fromStdString(folder));
    // The failed save keeps the window open and leaves ParamsChanged set.
    dialogs->ExpectMessage(MsgKind::Error, "I/O error 21");  // a folder is in the way
    MainForm->close();
    EXPECT_TRUE(MainForm->isVisible());
    EXPECT_TRUE(ParamsChanged);
}

// Save As and Exit's save must not write the parameters over the run's
// driver file or its output file, whatever name the user gives them.
TEST_F(MainWindow, SavingTheParametersRefusesTheDriverAndTheOutputFileUnderAnyName)
{
    const std::string par = CopyExample("deza.par"), drr = CopyExample("deza.drr");
    const std::string out = dir.File("run.out");  // chosen, not written yet
    // Choosing all three files makes the driver and output files the run's files. The output file
    // is chosen but not yet on disk.
    ChooseFiles(par, drr, out);
    const std::string drrBytes = ReadFile(drr);
    // A symbolic link and a hard link give the driver file two more names; sub lets paths reach a
    // file through .. and .
    ASSERT_EQ(symlink(drr.c_str(), dir.File("drivers.link").c_str()), 0);
    ASSERT_EQ(link(drr.c_str(), dir.File("drivers.hard").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    const char* const isDriver = "The parameter file to save is the driver file. Choose another file.";
    const char* const isOutput = "The parameter file to save is the output file. Choose another file.";
    struct Case {
        std::string target;
        const char* refusal;  // nullptr: saved
    };
    // Each row names the driver or the output file in another way and must be refused with the
    // matching message. The last row is a different file, named like the output file in another
    // folder, and must be saved.
    const Case cases[] = {
        {drr, isDriver},
        {dir.File("sub/../deza.drr"), isDriver},
        {dir.File("drivers.link"), isDriver},
        {dir.File("drivers.hard"), isDriver},
        {out, isOutput},
        {dir.File("sub/./../run.out"), isOutput},
        {dir.File("sub/run.out"), nullptr},
    };
    // Each target is tried by Save As and again by Exit's save.
    for (const bool viaExit : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.target + (viaExit ? " on exit" : " by Save As"));
            ParamFileName = par;
            ParamsChanged = true;
            if (viaExit) {
                MainForm->show();
                dialogs->ExpectMessage(MsgKind::Confirmation, "Save parameter file before exiting?", MsgResult::Yes);
            }
            dialogs->ExpectFile("DlgSaveParam", QString::fromStdString(c.target));
            if (c.refusal) dialogs->ExpectMessage(MsgKind::Error, c.refusal);
            if (viaExit)
                MainForm->close();
            else
                MainForm->MISaveAsParam->trigger();
            // Whatever the outcome, the driver file keeps its bytes and the output file is never
            // created.
            EXPECT_EQ(ReadFile(drr), drrBytes);
            EXPECT_FALSE(textio::FileExists(out));
            if (c.refusal) {
                EXPECT_EQ(ParamFileName, par);
            } else {
                EXPECT_EQ(ReadFile(c.target), ReadFile(par));
            }
            if (viaExit) {
                // On exit a refused save keeps the window open, and a saved one closes it.
                EXPECT_EQ(MainForm->isVisible(), c.refusal != nullptr);
            }
            // The one file that may be saved is deleted again so the next pass starts without it.
            std::remove(dir.File("sub/run.out").c_str());
        }
    }
    // Once written, the output file is refused under another name too.
    WriteFile(out, "results");
    // Once the output file exists, a link to it is refused as well.
    ASSERT_EQ(symlink(out.c_str(), dir.File("results.link").c_str()), 0);
    dialogs->ExpectFile("DlgSaveParam", QString::fromStdString(dir.File("results.link")));
    dialogs->ExpectMessage(MsgKind::Error, isOutput);
    MainForm->MISaveAsParam->trigger();
    EXPECT_EQ(ReadFile(out), "results");
}

TEST_F(MainWindow, SensitivityModeReadsTheSameFileAgainWithoutADialog)
{
    const std::string par = CopyExample("deza.par");
    ParamFileName = par;
    RunControl.SensitivityMode = true;
    StateVars[1].value = 1.0;
    // In sensitivity mode the menu item reads the file already named, with no file dialog,
    // bringing back 80.
    MainForm->MIChooseParam->trigger();  // no dialog expected
    EXPECT_EQ(StateVars[1].value, 80.0);
    RunControl.SensitivityMode = false;
    StateVars[1].value = 1.0;
    MainForm->ParamBox->setText(QString::fromStdString(par));
    // Outside that mode, choosing the name already in force reads nothing, so the value stays 1.
    MainForm->ChooseParamFile(MainForm->ParamBox);  // same name: not read
    EXPECT_EQ(StateVars[1].value, 1.0);
}

}  // namespace
