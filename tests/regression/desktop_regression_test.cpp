// Faults of the desktop program that put data on screen under the wrong name:
// a chart of an earlier run under the caption of a new one.
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>

#include "model/stypes.h"
#include "shell/frontend.h"
#include "shell/trouble.h"
#include "support/guitest.h"
#include "charts/chart.h"
#include "viewer/display.h"
#include "viewer/serieslist.h"
#include "viewer/viewersupport.h"

using platform::MsgKind;

namespace {

class DesktopRegression : public testsupport::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        par = CopyExample("deza.par");
        drr = CopyExample("deza.drr");
        ChooseFiles(par, drr, dir.File("run.out"));
    }
    void SetStop(const char* stop)
    {
        Type(MainForm->MEStopTime, stop);
        MainForm->StopBoxChange();
    }
    void SetOutput(const std::string& out)
    {
        Type(MainForm->OutputBox, QString::fromStdString(out));
        MainForm->ChooseOutputFile(MainForm->OutputBox);
    }
    // Opens the chart from the Output menu and runs `act` while it is shown.
    void Chart(const std::function<void()>& act, const char* loadError = nullptr)
    {
        dialogs->ExpectModal("FmDisplayData", [act](QDialog*) {
            act();
            FmDisplayData->BtnCloseDisplay->click();
            return int(QDialog::Accepted);
        });
        if (loadError) dialogs->ExpectMessage(MsgKind::Error, loadError);
        MainForm->DisplayOutput(MainForm->MIChart);
    }
    static std::vector<double> Keys(int series)
    {
        std::vector<double> keys;
        for (const QCPGraphData& p : *FmDisplayData->ChOutput->Series[series]->data()) keys.push_back(p.key);
        return keys;
    }
    static std::vector<double> TableTimes()
    {
        std::vector<double> times;
        for (int r = 0; r < FmDisplayData->Table.Rows(); ++r) times.push_back(FmDisplayData->Table.Shown(r, 0));
        return times;
    }
    std::string par, drr;
};

// In the list's (alphabetical) order, which is the order they are plotted in.
const char* kSeries[] = {"Bacterial carbon @0", "Dissolved Org Carbon @0"};

// A second, longer run: its chart showed the first run's curves until Update
// Chart was pressed.
TEST_F(DesktopRegression, ANewRunsChartShowsTheNewRunWithTheSeriesStillChosen)
{
    Type(MainForm->MEStartTime, "0");
    MainForm->StartBoxChange();
    SetStop("600");
    MainForm->BtnRun->click();
    Chart([] {
        testsupport::SelectSeries(FmDisplayData->LbxSeries, {kSeries[0], kSeries[1]});
        FmDisplayData->BtnUpdateChart->click();
        EXPECT_EQ(Keys(0), TableTimes());
    });
    const int firstRows = FmDisplayData->Table.Rows();
    SetStop("1200");
    MainForm->BtnRun->click();
    for (int table = 0; table < 2; ++table) {
        // Also when the new file was first read for the table.
        if (table) {
            SetStop("1800");
            MainForm->BtnRun->click();
            dialogs->ExpectModal("FmDisplayData", [](QDialog*) {
                FmDisplayData->BtnCloseDisplay->click();
                return int(QDialog::Accepted);
            });
            MainForm->DisplayOutput(MainForm->MITable);
        }
        Chart([&] {
            ASSERT_GT(FmDisplayData->Table.Rows(), firstRows);
            for (int n = 0; n < 2; ++n) {
                EXPECT_EQ(FmDisplayData->ChOutput->Series[n]->name().toStdString(), kSeries[n]);
                EXPECT_EQ(Keys(n), TableTimes());
            }
        });
    }
}

// The output file could not be created: the help window said only "File not
// found", and the chart, captioned with the new name, showed the last run.
TEST_F(DesktopRegression, AnOutputFileThatCannotBeCreatedIsNamedAndItsChartShowsNoOtherRun)
{
    SetStop("600");
    MainForm->BtnRun->click();
    Chart([] {
        testsupport::SelectSeries(FmDisplayData->LbxSeries, {kSeries[0]});
        FmDisplayData->BtnUpdateChart->click();
        EXPECT_GT(FmDisplayData->ChOutput->Series[0]->dataCount(), 0);
    });
    const std::string bad = dir.File("nodir/x.out");
    SetOutput(bad);
    SetStop("1200");
    QString help;
    dialogs->ExpectModal("FmTrouble", [&](QDialog*) {
        help = FmTrouble->MmError->toPlainText();
        return int(QDialog::Accepted);
    });
    MainForm->BtnRun->click();
    EXPECT_TRUE(help.startsWith(QString::fromStdString("Cannot write output file \"" + bad + "\": ")))
        << help.toStdString();
    EXPECT_GT(help.size(), int(("Cannot write output file \"" + bad + "\": ").size()));
    Chart(
        [&] {
            EXPECT_EQ(FmDisplayData->windowTitle().toStdString(), "Model Output - File: " + bad);
            EXPECT_EQ(FmDisplayData->Table.Rows(), 0);
            EXPECT_EQ(FmDisplayData->ChOutput->Series[0]->dataCount(), 0);
        },
        "File not found");
}

}  // namespace
