// The Calculate menu and Run to Steady State: the steady state at the
// calculation time into the tables, and the spin-up run, each giving what the
// command-line host gives from the same files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QtTest/QTest>

#include "apps/childprocess.h"
#include "files/fileio.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/equations.h"
#include "model/stypes.h"
#include "run/runcontrol.h"
#include "shell/ProgressBar.h"
#include "shell/frontend.h"
#include "support/guitest.h"

using platform::MsgKind;
using platform::MsgResult;
using testsupport::ReadFile;
using testsupport::SplitCrLf;

namespace {

// What dezarun prints on stdout, up to `cut` (not included).
std::string DezarunParagraph(const std::vector<std::string>& args, const std::string& cut)
{
    const std::string out = childprocess::Run(DEZARUN_PATH, args).out;
    const size_t at = out.find(cut);
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? out : out.substr(0, at);
}

using Calculate = testsupport::ExampleFilesTest;

TEST_F(Calculate, SteadyStateAtTheCalculationTimeGoesIntoTheTablesOnOK)
{
    TMainForm& f = *MainForm;
    ASSERT_TRUE(f.MICalcSS->isEnabled());
    dialogs->ExpectInput("30000");
    f.MICalTime->trigger();
    ASSERT_EQ(CalcTime, 30000.0);
    StateVars[3].holdconstant = true;  // held states keep their values
    const std::string expected =
        DezarunParagraph({"steady", "--params", par, "--drivers", drr, "--at", "30000", "--hold", StateVars[3].symbol},
                         " No -o given") +
        "\n\nPut the steady states into the state variables?";
    ASSERT_NE(expected.find("found by Newton"), std::string::npos) << expected;

    // Cancel leaves the tables as they were.
    const statearray before = StateVars;
    dialogs->ExpectMessage(MsgKind::Confirmation, QString::fromStdString(expected), MsgResult::Cancel);
    f.MICalcSS->trigger();
    EXPECT_EQ(StateVars, before);
    EXPECT_FALSE(ParamsChanged);

    // OK: the derivatives vanish at the drivers of time 30000.
    OutputReady = true;
    dialogs->ExpectMessage(MsgKind::Confirmation, QString::fromStdString(expected), MsgResult::OK);
    f.MICalcSS->trigger();
    EXPECT_TRUE(ParamsChanged);
    EXPECT_TRUE(OutputReady);  // as after a run: the states changed, the output is the last run's
    EXPECT_EQ(StateVars[3].value, before[3].value);
    int changed = 0;
    for (int i = 1; i <= ModelDef.numstate; ++i) changed += StateVars[i].value != before[i].value;
    EXPECT_EQ(changed, ModelDef.numstate - 1);
    drivearray drivers = DriverVars;
    OpenDriverFile(drr, ModelDef.numdrive, drivers, false);
    PrevDriverTime = NextDriverTime = 0;
    GetCurrentDrivers(drivers, 30000);
    CloseDriverFile();
    StateVector40 y{}, dydt{};
    for (int i = 1; i <= ModelDef.numstate; ++i) y[i] = StateVars[i].value;
    Derivs(drivers, ParamVars, y, 30000, dydt);
    for (int i = 1; i <= ModelDef.numstate; ++i) {
        if (i == 3) continue;
        EXPECT_LE(std::fabs(dydt[i]) / std::max(std::fabs(y[i]), 1e-10), 1e-10) << StateVars[i].symbol;
    }
}

TEST_F(Calculate, SteadyStateNotFoundOrWithoutDriversChangesNothing)
{
    for (int i = 1; i <= ModelDef.numstate; ++i) StateVars[i].holdconstant = true;
    const statearray before = StateVars;
    dialogs->ExpectMessage(MsgKind::Warning,
                           "No steady state found at time 1: every state is held, so there is nothing to solve "
                           "for. The states were left as they were.");
    MainForm->MICalcSS->trigger();
    EXPECT_EQ(StateVars, before);

    // A driver file gone since it was chosen is named.
    std::remove(drr.c_str());
    dialogs->ExpectMessage(MsgKind::Error,
                           QString::fromStdString("Cannot read driver file \"" + drr + "\": File not found"));
    MainForm->MICalcSS->trigger();
    DriverFileName.clear();
    dialogs->ExpectMessage(MsgKind::Warning, "Choose a driver file first.");
    MainForm->MICalcSS->trigger();
    EXPECT_EQ(StateVars, before);
    EXPECT_FALSE(ParamsChanged);
}

TEST_F(Calculate, RunToSteadyStateRunsCyclesUntilTheDriftIsBelowTheTolerance)
{
    TMainForm& f = *MainForm;
    // One output line per cycle of 601 steps.
    OutputStep = 60100;
    Type(f.MEStartTime, "0");
    f.StartBoxChange();
    Type(f.MEStopTime, "60100");
    f.StopBoxChange();
    Type(f.METimeStep, "100");
    f.StepBoxChange();

    ASSERT_TRUE(f.MIRuntoSS->isVisible());
    f.MIRuntoSS->trigger();
    EXPECT_TRUE(f.MIRuntoSS->isChecked());
    EXPECT_FALSE(f.MINormalRun->isChecked());

    // Without a repeat interval there is no cycle to run.
    dialogs->ExpectMessage(MsgKind::Error,
                           "Run to Steady State repeats the drivers every repeat interval. Set one above zero in "
                           "Run, Special Run ... (Repeat drivers every), then choose Run to Steady State again.");
    f.BtnRun->click();
    EXPECT_FALSE(textio::FileExists(out));

    RunControl.RepeatDriveTime = 60000;
    std::vector<int> positions;
    std::vector<QString> cycleTexts;
    QObject::connect(FmProgress->runProgressBar, &QProgressBar::valueChanged, [&](int v) {
        positions.push_back(v);
        if (cycleTexts.empty() || cycleTexts.back() != FmProgress->LblCycle->text())
            cycleTexts.push_back(FmProgress->LblCycle->text());
    });
    const std::string expected = DezarunParagraph(
        {"spinup", "--params", par, "--drivers", drr, "--start", "0", "--step", "100", "--cycle", "60000"},
        " No -o given");
    ASSERT_NE(expected.find("converged after 70 cycles"), std::string::npos) << expected;
    dialogs->ExpectMessage(MsgKind::Information, QString::fromStdString(expected));
    f.BtnRun->click();

    // The bar measures each cycle; the label counts them with their drift.
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(FmProgress->LblEnd->text(), "60100");
    EXPECT_EQ(std::count(positions.begin(), positions.end(), 100), 70);
    EXPECT_EQ(cycleTexts.front(), "Cycles done: 0");
    ASSERT_EQ(cycleTexts.size(), 70u);  // the last cycle's text is set after its last step
    const QString last = FmProgress->LblCycle->text();
    ASSERT_TRUE(last.startsWith("Cycles done: 70, drift ")) << last.toStdString();
    EXPECT_LT(numforms::StrToFloat(last.section(' ', -1).toStdString()), 1e-6);
    EXPECT_FALSE(FmProgress->LblCycle->isVisible());

    // The output as a normal run writes it, the settings as they were.
    EXPECT_EQ(SplitCrLf(ReadFile(out)).size(), 2u + 70u);
    EXPECT_EQ(f.PresentBox->text().toStdString(), numforms::General(70 * 60100.0, 5));
    EXPECT_TRUE(f.MIChart->isEnabled());
    EXPECT_EQ(StopTime, 60100.0);
    EXPECT_FALSE(RunControl.RepeatDrivers);
    EXPECT_TRUE(f.MIRuntoSS->isChecked());

    // Cancel ends the run without a message.
    positions.clear();
    QObject::connect(FmProgress->runProgressBar, &QProgressBar::valueChanged, [&](int) {
        if (positions.size() == 5) FmProgress->BtnCancelClick();
    });
    f.BtnRun->click();
    EXPECT_EQ(positions.size(), 5u);
    EXPECT_EQ(SplitCrLf(ReadFile(out)).size(), 2u);

    // Normal Run leaves the spin-up.
    f.MINormalRun->trigger();
    EXPECT_FALSE(f.MIRuntoSS->isChecked());
    EXPECT_FALSE(f.RunToSteadyState());
}

// The menus by keyboard: Alt+C then A or S; in the Run menu S is both
// Special Run ... and Run to Steady State, so it moves between them and Enter
// chooses.
TEST_F(Calculate, MenusByKeyboard)
{
    TMainForm& f = *MainForm;
    f.show();
    QApplication::setActiveWindow(&f);
    auto keys = [&](Qt::Key menu, std::initializer_list<Qt::Key> items) {
        QTest::keyClick(&f, menu, Qt::AltModifier);
        for (Qt::Key k : items) {
            QWidget* popup = QApplication::activePopupWidget();
            ASSERT_NE(popup, nullptr);
            QTest::keyClick(popup, k);
        }
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    };
    dialogs->ExpectInput("7");
    keys(Qt::Key_C, {Qt::Key_A});
    EXPECT_EQ(dialogs->Shown().back().caption, "Steady State Time");
    EXPECT_EQ(CalcTime, 7.0);

    for (int i = 1; i <= ModelDef.numstate; ++i) StateVars[i].holdconstant = true;
    dialogs->ExpectMessage(MsgKind::Warning,
                           "No steady state found at time 7: every state is held, so there is nothing to solve "
                           "for. The states were left as they were.");
    keys(Qt::Key_C, {Qt::Key_S});

    keys(Qt::Key_N, {Qt::Key_S, Qt::Key_S, Qt::Key_Return});
    EXPECT_TRUE(f.MIRuntoSS->isChecked());
    EXPECT_TRUE(f.RunToSteadyState());
}

}  // namespace
