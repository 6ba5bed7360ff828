// The output window: the table, loading, the chart update and its axes,
// layout per mode, New File, printing and saving the chart.
#include <QSet>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QScreen>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>

#include "files/numforms.h"
#include "model/stypes.h"
#include "shell/frontend.h"
#include "charts/chart.h"
#include "viewer/SeriesForm.h"
#include "viewer/display.h"
#include "viewer/outputgrid.h"
#include "viewer/serieslist.h"
#include "viewer/viewersupport.h"

using platform::MsgKind;
using platform::MsgResult;
using testsupport::ReadFile;
using testsupport::SelectSeries;
using testsupport::WriteFile;
using testsupport::WriteOutputFile;

namespace {

class OutputWindow : public testsupport::ViewerTest {
protected:
    TFmDisplayData& d() { return *FmDisplayData; }
    QString Cell(int modelRow, int col) { return d().TableModel->index(modelRow, col).data().toString(); }
    // The X (keys) or the Y values of one chart series.
    std::vector<double> Points(int series, bool keys)
    {
        std::vector<double> v;
        for (const QCPGraphData& p : *d().ChOutput->Series[series]->data()) v.push_back(keys ? p.key : p.value);
        return v;
    }
    std::vector<double> Keys(int series) { return Points(series, true); }
    std::vector<double> Values(int series) { return Points(series, false); }
    // Ten lines at times 10, 20, ...; column c of row r holds c + r / 7.
    std::string SimpleFile(const std::string& name = "simple.out", int lines = 10)
    {
        const std::string f = dir.File(name);
        std::vector<double> times;
        for (int r = 1; r <= lines; ++r) times.push_back(10.0 * r);
        WriteOutputFile(f, times, [](int r, int c) { return c + r / 7.0; });
        return f;
    }
};

const char* kStateName1 = "Dissolved Org Carbon @0";  // column 7

TEST_F(OutputWindow, TableShowsEveryColumnWithIndicesNamesUnitsAndCellTexts)
{
    StartTime = 0;
    const std::string f = dir.File("texts.out");
    WriteOutputFile(f, {0.1, 100000, 1e-5, 123456789012345.0}, [](int r, int c) {
        if (r > 0) return -2.5e-3 * c;
        switch (c) {
            case 1: return 1234567.89;
            case 2: return 0.25;
            case 3: return 1e-5;
            case 4: return 123456.0;
            case 5: return 999999.5;
            default: return 1.5 * c;
        }
    });
    Show(f, true, [&] {
        EXPECT_EQ(d().windowTitle().toStdString(), "Model Output - File: " + f);
        ASSERT_EQ(d().TableModel->columnCount(), 113);
        ASSERT_EQ(d().TableModel->rowCount(), 1 + 4);
        const auto header = [&](int c, int role) {
            return d().TableModel->headerData(c, Qt::Horizontal, role).toString().toStdString();
        };
        const int idx = TOutputTableModel::HeaderIndexRole;
        EXPECT_EQ(header(0, Qt::DisplayRole), "Time");
        EXPECT_EQ(header(0, idx), "0");
        EXPECT_EQ(header(1, Qt::DisplayRole), DriverVars[1].name);
        EXPECT_EQ(header(7, Qt::DisplayRole), StateVars[1].name);
        EXPECT_EQ(header(36, Qt::DisplayRole), StateVars[30].name);
        EXPECT_EQ(header(37, Qt::DisplayRole), ProcessVars[31].name);
        EXPECT_EQ(header(112, Qt::DisplayRole), ProcessVars[106].name);
        EXPECT_EQ(header(112, idx), "112");
        // The units row scrolls with the data.
        EXPECT_EQ(Cell(0, 0), "second");
        EXPECT_EQ(Cell(0, 7).toStdString(), StateVars[1].units);
        const struct {
            int row, col;
            const char* text;
        } cells[] = {
            {1, 0, "0.1"},       {2, 0, "100000"}, {3, 0, "1E-5"},  {4, 0, "123456789012345"},
            {1, 1, "1.23457E6"}, {1, 2, "0.25"},   {1, 3, "1E-5"},  {1, 4, "123456"},
            {1, 5, "1E6"},       {1, 6, "9"},      {1, 112, "168"}, {2, 1, "-0.0025"},
            {2, 112, "-0.28"},
        };
        for (const auto& c : cells) EXPECT_EQ(Cell(c.row, c.col), c.text) << c.row << "," << c.col;
        // Only the table and Close Display are there.
        EXPECT_TRUE(d().SgModelOutput->isVisible());
        EXPECT_FALSE(d().ChOutput->isVisible());
        EXPECT_FALSE(d().MIChart->menuAction()->isVisible());
        EXPECT_FALSE(d().LbxSeries->isVisible());
        EXPECT_FALSE(d().LblSelect->isVisible());
        EXPECT_FALSE(d().RgValueType->isVisible());
        EXPECT_FALSE(d().BtnUpdateChart->isEnabled());
        EXPECT_FALSE(d().BtnClearSeries->isVisible());
        EXPECT_TRUE(d().BtnCloseDisplay->isVisible());
        const int outer = d().frameGeometry().height();
        EXPECT_EQ(d().PnBottom->height(), std::max(outer / 20, 30));
        EXPECT_EQ(d().BtnCloseDisplay->y(), (d().PnBottom->height() - d().BtnCloseDisplay->height()) / 2 - 1);
        EXPECT_TRUE(d().isMaximized());
    });

    // The chart mode's panel: a third of the height, buttons in the thirds of
    // its lower half.
    ShowChart([&] {
        EXPECT_FALSE(d().SgModelOutput->isVisible());
        EXPECT_TRUE(d().ChOutput->isVisible());
        EXPECT_TRUE(d().MIChart->menuAction()->isVisible());
        EXPECT_TRUE(d().LbxSeries->isVisible());
        const int panel = d().frameGeometry().height() / 3;
        EXPECT_EQ(d().PnBottom->height(), panel);
        const int h = panel / 2, a = h / 3, b = d().BtnUpdateChart->height();
        EXPECT_EQ(d().BtnUpdateChart->y(), h + (a - b) / 2 - 1);
        EXPECT_EQ(d().BtnClearSeries->y(), h + a + (a - b) / 2 - 1);
        EXPECT_EQ(d().BtnCloseDisplay->y(), h + 2 * a + (a - b) / 2 - 1);
        EXPECT_EQ(d().RgValueType->y() + d().RgValueType->height(), panel / 2);
        EXPECT_EQ(d().ChOutput->Title->text(), "Deza Dizoz");
    });
}

TEST_F(OutputWindow, SeriesListHoldsEveryColumnNameSortedIgnoringCase)
{
    const QListWidget* list = d().LbxSeries;
    ASSERT_EQ(list->count(), 113);
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
    EXPECT_TRUE(texts.contains("Time"));
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    }));
    EXPECT_EQ(d().GetXSeries(), "Time");
    EXPECT_EQ(d().LblSelect->text(), " Select a maximum of 10 series to plot.");
    // Two state variables share a name: the rightmost column answers.
    EXPECT_EQ(d().FindColumn("Dissolved Org Carbon @1"), 19);
    EXPECT_EQ(d().FindColumn("dissolved org carbon @1"), -1);
}

// The columns cut long names, so that "Bacterial Respiration @0" and "@12"
// look alike: the whole name is the item's tool tip, in the window's list and
// in the series chooser's.
TEST_F(OutputWindow, SeriesNamesCutByTheirColumnShowWholeOnHover)
{
    Show(SimpleFile(), false, [&] {
        d().FillListBox(FmSeries->LbxChooseSeries);
        for (const QListWidget* list :
             {static_cast<QListWidget*>(d().LbxSeries), static_cast<QListWidget*>(FmSeries->LbxChooseSeries)}) {
            ASSERT_EQ(list->count(), 113);
            for (int i = 0; i < list->count(); ++i) EXPECT_EQ(list->item(i)->toolTip(), list->item(i)->text());
        }
    });
}

TEST_F(OutputWindow, StartTimeAndAnExtraEmptyLineDecideTheRows)
{
    const struct {
        double start;
        bool extraLine;
        std::vector<QString> times;
    } cases[] = {
        {1, false, {"1", "2"}},
        {0, true, {"0.5", "1", "2"}},  // an empty last line is no row
        {1, true, {"1", "2"}},
        {5, false, {}},
    };
    const std::string f = dir.File("start.out");
    for (const auto& c : cases) {
        WriteOutputFile(f, {0.5, 1, 2}, [](int r, int col) { return r + col; });
        if (c.extraLine) WriteFile(f, ReadFile(f) + "\r\n");
        StartTime = c.start;
        Show(f, true, [&] {
            ASSERT_EQ(d().Table.Rows(), int(c.times.size())) << c.start;
            for (size_t r = 0; r < c.times.size(); ++r) EXPECT_EQ(Cell(int(r) + 1, 0), c.times[r]);
        });
    }
    // With no rows an update adds no points; the series keep their titles.
    ShowChart([&] {
        SelectSeries(d().LbxSeries, {kStateName1});
        d().BtnUpdateChart->click();
        EXPECT_TRUE(d().ChOutput->Series[0]->visible());
        EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 0);
        EXPECT_EQ(d().ChOutput->Series[0]->name(), "Series1");
    });
}

TEST_F(OutputWindow, AFailedLoadKeepsTheRowsReadAndTheReloadMark)
{
    const std::string f = SimpleFile("broken.out", 3);
    WriteFile(f, ReadFile(f) + "                       40 abc\r\n");
    Show(
        f, false,
        [&] {
            EXPECT_EQ(d().Table.Rows(), 3);
            EXPECT_TRUE(d().NeedsReload());
            EXPECT_TRUE(d().ChOutput->isVisible());  // laid out for the chart all the same
            d().close();  // the title-bar close box
        },
        "Invalid numeric input");
    EXPECT_TRUE(d().NeedsReload());

    Show(
        dir.File("missing.out"), true,
        [&] {
            EXPECT_EQ(d().Table.Rows(), 0);
            EXPECT_EQ(d().windowTitle().toStdString(), "Model Output - File: " + dir.File("missing.out"));
        },
        "File not found");
}

TEST_F(OutputWindow, ALongLoadShowsItsProgressAndCanBeStoppedKeepingTheRowsRead)
{
    const std::string f = SimpleFile("long.out", 3000);
    d().LoadQuietMs = 0;
    bool progressShown = false;
    // Stopped from the progress window as soon as it is up.
    QTimer::singleShot(0, [&] {
        auto* progress = d().findChild<QDialog*>("FmLoadProgress");
        ASSERT_NE(progress, nullptr);
        progressShown = progress->isVisible();
        progress->findChild<QPushButton*>()->click();
    });
    Show(f, true, [&] {
        EXPECT_TRUE(progressShown);
        EXPECT_GT(d().Table.Rows(), 0);
        EXPECT_LT(d().Table.Rows(), 3000);
        EXPECT_EQ(d().TableModel->rowCount(), 1 + d().Table.Rows());
        EXPECT_EQ(d().windowTitle().toStdString(), "Model Output - File: " + f + " (reading stopped)");
        EXPECT_FALSE(d().findChild<QDialog*>("FmLoadProgress")->isVisible());
        d().close();
    });
    EXPECT_TRUE(d().NeedsReload());
    // Left to run, it reads the whole file.
    Show(f, true, [&] { EXPECT_EQ(d().Table.Rows(), 3000); });
}

// A run killed mid-line leaves a cut last line: no row, and the caption says so.
TEST_F(OutputWindow, ACutLastLineIsNoRowAndTheCaptionSaysSo)
{
    const std::string f = SimpleFile("cut.out", 3);
    std::string text = testsupport::ReadFile(f);
    const std::string lastLine = text.substr(text.rfind('\n', text.size() - 2) + 1);
    testsupport::WriteFile(f, text + lastLine.substr(0, lastLine.size() / 2));
    Show(f, true, [&] {
        EXPECT_EQ(d().Table.Rows(), 3);
        EXPECT_EQ(d().windowTitle().toStdString(), "Model Output - File: " + f + " (last line incomplete)");
    });
    testsupport::WriteFile(f, text);
    d().OutputFileChanged();
    Show(f, true, [&] { EXPECT_EQ(d().windowTitle().toStdString(), "Model Output - File: " + f); });
}

TEST_F(OutputWindow, CloseDisplayClearsTheReloadMarkAndTheCloseBoxKeepsIt)
{
    const std::string f = SimpleFile();
    Show(f, true, [&] { d().BtnCloseDisplay->click(); });
    EXPECT_FALSE(d().NeedsReload());
    // Not marked: the next showing keeps the rows it has.
    SimpleFile("simple.out", 4);
    ShowChart([&] {
        EXPECT_EQ(d().Table.Rows(), 10);
        QTest::keyClick(&d(), Qt::Key_Escape);  // Close Display's key
    });
    EXPECT_FALSE(d().NeedsReload());
    d().OutputFileChanged();
    ShowChart([&] {
        EXPECT_EQ(d().Table.Rows(), 4);
        d().close();
    });
    EXPECT_TRUE(d().NeedsReload());
    ShowChart([&] { d().MICloseDisplay->trigger(); });
    EXPECT_FALSE(d().NeedsReload());
}

TEST_F(OutputWindow, SeriesListColumnsFollowTheWidthWithHalvesToEven)
{
    const struct {
        int width, columns;
    } window[] = {{1024, 4}, {368, 1}, {569, 2}, {669, 2}, {869, 4}, {969, 4}};
    d().setWindowState(Qt::WindowNoState);
    for (const auto& c : window) {
        d().resize(c.width, 500);
        d().SetListColumns(d().LbxSeries);
        EXPECT_EQ(d().LbxSeries->Columns(), c.columns) << c.width;
    }
    const struct {
        int width, columns;
    } chooser[] = {{393, 2}, {150, 2}, {300, 2}, {500, 2}, {700, 4}};  // no narrower than its buttons
    for (const auto& c : chooser) {
        FmSeries->resize(c.width, 297);
        FmSeries->FormResize();  // a hidden window gets its resize event when shown
        EXPECT_EQ(FmSeries->LbxChooseSeries->Columns(), c.columns) << c.width;
    }
}

// The model cut several names to the same text: each such item is its name
// and its column's symbol, in the list, the chooser and the legend, and plots
// its own column as Y and as X.
TEST_F(OutputWindow, SeriesWithTheSameCutNameAreToldApartAndPlotTheirOwnColumns)
{
    const std::string name = "Dissolved Org Carbon @1";
    std::vector<std::pair<QString, int>> expected;  // label, column
    for (int i = 1; i <= ModelDef.numstate; ++i)
        if (StateVars[i].name == name)
            expected.push_back(
                {QString::fromStdString(name + " [" + StateVars[i].symbol + "]"), ModelDef.numdrive + i});
    ASSERT_EQ(expected.size(), 2u);
    Show(SimpleFile(), false, [&] {
        d().FillListBox(FmSeries->LbxChooseSeries);
        for (const QListWidget* list :
             {static_cast<QListWidget*>(d().LbxSeries), static_cast<QListWidget*>(FmSeries->LbxChooseSeries)}) {
            QSet<QString> texts;
            for (int i = 0; i < list->count(); ++i) texts.insert(list->item(i)->text());
            EXPECT_EQ(texts.size(), list->count());  // every item its own text
            EXPECT_FALSE(texts.contains(QString::fromStdString(name)));
            for (const auto& [label, column] : expected) EXPECT_TRUE(texts.contains(label)) << label.toStdString();
            EXPECT_TRUE(texts.contains("Time"));  // names used once stay as they are
        }
        for (const auto& [label, column] : expected) {
            SCOPED_TRACE(label.toStdString());
            SelectSeries(d().LbxSeries, {label.toStdString()});
            d().SetXSeries("Time");
            d().BtnUpdateChart->click();
            std::vector<double> column_;
            for (int r = 0; r < d().Table.Rows(); ++r) column_.push_back(d().Table.Shown(r, column));
            EXPECT_EQ(Values(0), column_);
            EXPECT_EQ(d().ChOutput->Series[0]->name(), label);
            d().SetXSeries(label.toStdString());
            d().BtnUpdateChart->click();
            EXPECT_EQ(Keys(0), column_);
            EXPECT_EQ(d().ChOutput->xAxis->label(), label);
        }
    });
}

// The table's narrow columns cut their headings: the whole of it (name,
// symbol, units) is the heading's tool tip.
TEST_F(OutputWindow, ColumnHeadingsShowNameSymbolAndUnitsWholeOnHover)
{
    Show(SimpleFile(), true, [&] {
        const TOutputTable& t = d().Table;
        for (int c = 0; c < t.Columns(); ++c) {
            const QString tip = d().TableModel->headerData(c, Qt::Horizontal, Qt::ToolTipRole).toString();
            EXPECT_TRUE(tip.startsWith(QString::fromStdString(t.Name(c)))) << c;
            if (!t.Units(c).empty()) {
                EXPECT_TRUE(tip.endsWith(", " + QString::fromStdString(t.Units(c)))) << c;
            }
        }
        const int state1 = ModelDef.numdrive + 1;
        EXPECT_EQ(d().TableModel->headerData(state1, Qt::Horizontal, Qt::ToolTipRole).toString().toStdString(),
                  StateVars[1].name + " [" + StateVars[1].symbol + "], " + StateVars[1].units);
    });
}

// The legend's frame whole inside the chart, clear of the window's edge.
TEST_F(OutputWindow, TheLegendsFrameStaysInsideTheChart)
{
    Show(SimpleFile(), false, [&] {
        SelectSeries(d().LbxSeries, {"Time"});
        d().BtnUpdateChart->click();
        d().ChOutput->replot();
        const QRect legend = d().ChOutput->legend->outerRect();
        EXPECT_LE(legend.right() + 1, d().ChOutput->width() - 4);
    });
}

// One message however many are past the tenth (Ctrl+A selects 113, and a
// message each never ended); the list then keeps the ten plotted.
TEST_F(OutputWindow, MoreThanTenSelectedGiveOneMessageAndTheListKeepsTheFirstTen)
{
    Show(SimpleFile(), false, [&] {
        for (int all = 0; all < 2; ++all) {
            SCOPED_TRACE(all);
            // Twelve items spread over the list, or all of them; the list's
            // order is alphabetical.
            d().LbxSeries->clearSelection();
            if (all) {
                d().LbxSeries->setFocus();
                QTest::keyClick(d().LbxSeries, Qt::Key_A, Qt::ControlModifier);
                ASSERT_EQ(d().LbxSeries->selectedItems().size(), 113);
            } else {
                for (int i = 5; i < 5 + 12 * 9; i += 9) d().LbxSeries->item(i)->setSelected(true);
            }
            const QStringList chosen = d().LbxSeries->SelectedTexts();
            dialogs->ExpectMessage(MsgKind::Error, "Cannot display series. Maximum is 10 series.");
            QTest::keyClick(d().LbxSeries, Qt::Key_Return);  // Update Chart is the default button
            ASSERT_EQ(d().NumSeries, 10);
            for (int n = 1; n <= 10; ++n) {
                EXPECT_EQ(d().PlotSeries[n], chosen[n - 1].toStdString());
                EXPECT_TRUE(d().ChOutput->Series[n - 1]->visible());
                EXPECT_EQ(d().ChOutput->Series[n - 1]->name(), chosen[n - 1]);
                EXPECT_EQ(d().ChOutput->Series[n - 1]->dataCount(), 10);
            }
            EXPECT_EQ(d().ChOutput->legend->itemCount(), 10);
            EXPECT_EQ(d().LbxSeries->SelectedTexts(), chosen.mid(0, 10));
            // The next update has nothing to say.
            d().BtnUpdateChart->click();
            EXPECT_EQ(d().NumSeries, 10);
        }
    });
}

// A file read again (a new run, the start time changed) is charted at once
// with the series chosen before, not only at the next Update Chart.
TEST_F(OutputWindow, AFileReadAgainIsChartedWithTheSeriesChosenBefore)
{
    const std::string f = SimpleFile("again.out", 2);
    Show(f, false, [&] {
        SelectSeries(d().LbxSeries, {kStateName1, "Time"});
        d().RbValueType[2]->click();
        d().BtnUpdateChart->click();
        EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 2);
        d().BtnCloseDisplay->click();
    });
    SimpleFile("again.out", 5);
    d().OutputFileChanged();
    ShowChart([&] {
        d().LbxSeries->clearSelection();  // not yet an update: the chart keeps its series
        EXPECT_EQ(Keys(0), (std::vector<double>{10, 20, 30, 40, 50}));
        EXPECT_EQ(d().ChOutput->Series[0]->name(), kStateName1);
        EXPECT_EQ(d().ChOutput->Series[1]->dataCount(), 5);
        EXPECT_EQ(Values(0)[0], 0);  // still as cumulative change
        d().BtnCloseDisplay->click();
    });
    // Not read again: nothing redrawn.
    d().ChOutput->Series[0]->data()->clear();
    ShowChart([&] { EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 0); });
}

TEST_F(OutputWindow, PlotsTheValuesTheCellsShowAsEachValueType)
{
    // Column 8 ("Bacterial carbon @0") holds 2 + r * 0.123456789: the chart
    // gets the six digits the cells show.
    const std::string f = dir.File("values.out");
    WriteOutputFile(f, {10, 20, 30}, [](int r, int c) { return c == 8 ? 2 + r * 0.123456789 : c + r; });
    const double shown[] = {2, 2.12346, 2.24691};
    const struct {
        int type;
        std::vector<double> y;
    } cases[] = {
        {0, {shown[0], shown[1], shown[2]}},
        {1, {1, shown[1] / 2, shown[2] / 2}},
        {2, {0, shown[1] - 2, shown[2] - 2}},
    };
    Show(f, false, [&] {
        SelectSeries(d().LbxSeries, {"Bacterial carbon @0"});
        for (const auto& c : cases) {
            d().RbValueType[c.type]->click();
            QTest::keyClick(d().LbxSeries, Qt::Key_Return);  // Update Chart is the default button
            EXPECT_EQ(Keys(0), (std::vector<double>{10, 20, 30}));
            EXPECT_EQ(Values(0), c.y) << c.type;
            EXPECT_EQ(d().ChOutput->xAxis->label(), "Time");
        }
        // X the same column as Y: y = x.
        d().RbValueType[0]->click();
        d().SetXSeries("Bacterial carbon @0");
        d().BtnUpdateChart->click();
        EXPECT_EQ(Keys(0), Values(0));
        EXPECT_EQ(d().ChOutput->xAxis->label(), "Bacterial carbon @0");
    });
}

TEST_F(OutputWindow, RelativeChangeFromZeroStopsAtThatSeriesAndKeepsTheEarlierOnes)
{
    // "Carbon in predator @0" (column 9) starts at 0.
    const std::string f = dir.File("zero.out");
    WriteOutputFile(f, {10, 20, 30}, [](int r, int c) { return c == 9 ? r : c + r; });
    Show(f, false, [&] {
        SelectSeries(d().LbxSeries, {"Bacterial carbon @0", "Carbon in predator @0", "Dissolved Org Carbon @0"});
        d().RbValueType[1]->click();
        dialogs->ExpectMessage(MsgKind::Information, "Cannot update chart. Invalid series.");
        d().BtnUpdateChart->click();
        EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 3);
        EXPECT_EQ(d().ChOutput->Series[1]->dataCount(), 0);
        EXPECT_EQ(d().ChOutput->Series[2]->dataCount(), 0);
        // Both axes were scaled all the same.
        EXPECT_EQ(d().ChOutput->Axis(true).minimum, 10);
        EXPECT_EQ(d().ChOutput->Axis(true).maximum, 30);
    });
}

TEST_F(OutputWindow, UpdateScalesTheDependentAxisFromZeroAndTheIndependentToTheData)
{
    const std::string f = dir.File("ranges.out");
    const struct {
        double base;  // column 7 holds base + r
        double yMin, yMax;
    } cases[] = {{5, 0, 7}, {-5, -5, -3}, {0, 0, 2}};
    for (const auto& c : cases) {
        WriteOutputFile(f, {100, 200, 300}, [&](int r, int col) { return col == 7 ? c.base + r : 1.0; });
        Show(f, false, [&] {
            SelectSeries(d().LbxSeries, {kStateName1});
            d().BtnUpdateChart->click();
            const TAxisScale& y = d().ChOutput->Axis(false);
            EXPECT_EQ(y.minimum, c.yMin) << c.base;
            EXPECT_EQ(y.maximum, c.yMax) << c.base;
            EXPECT_FALSE(y.automatic || y.autoMaximum);
            const TAxisScale& x = d().ChOutput->Axis(true);
            EXPECT_TRUE(x.automatic);
            EXPECT_EQ(x.minimum, 100);
            EXPECT_EQ(x.maximum, 300);
            // The axis shows that range with a little room for the markers.
            EXPECT_LT(d().ChOutput->xAxis->range().lower, 100);
            EXPECT_GT(d().ChOutput->xAxis->range().lower, 90);
        });
    }
    // Set ranges: swapped when reversed, widened when narrower than 1e-10.
    const struct {
        double min, max, expMin, expMax;
    } set[] = {{10, 2, 2, 10}, {3, 3, 3, 3 + 1e-10}, {1e9, 1e9, 1e9, std::nextafter(1e9, 2e9)}, {-1, 4, -1, 4}};
    for (const auto& s : set) {
        d().SetAxisScale(false, false, s.min, s.max, 0);
        EXPECT_EQ(d().ChOutput->Axis(false).minimum, s.expMin);
        EXPECT_EQ(d().ChOutput->Axis(false).maximum, s.expMax);
        EXPECT_GT(d().ChOutput->yAxis->range().size(), 0);
    }
}

// Ticks at round steps (1, 2, 2.5 or 5 times a power of ten), their labels
// apart from one another, on both axes and at any window size.
TEST_F(OutputWindow, AxesAreTickedAtRoundStepsWithRoomBetweenLabels)
{
    StartTime = 0;
    const std::string f = dir.File("labels.out");
    std::vector<double> times;
    for (int r = 0; r < 200; ++r) times.push_back(1 + 3600.0 * r);  // 1, 3601, ...: no round values
    WriteOutputFile(f, times, [](int r, int) { return 0.0137 * r * r; });
    const auto round = [](double step) {
        const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
        for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
            if (std::fabs(mantissa - m) < 1e-9) return true;
        return false;
    };
    Show(f, false, [&] {
        SelectSeries(d().LbxSeries, {kStateName1});
        d().BtnUpdateChart->click();
        d().setWindowState(Qt::WindowNoState);
        for (const int width : {500, 900, 1600}) {
            d().resize(width, 700);
            d().ChOutput->Redraw();
            for (QCPAxis* axis : {d().ChOutput->xAxis, d().ChOutput->yAxis}) {
                SCOPED_TRACE(width);
                const QVector<double> ticks = axis->tickVector();
                const QVector<QString> labels = axis->tickVectorLabels();
                ASSERT_GE(ticks.size(), 2);
                EXPECT_LE(ticks.size(), 16);
                const QFontMetrics fm(axis->tickLabelFont());
                for (int i = 1; i < ticks.size(); ++i) {
                    EXPECT_TRUE(round(ticks[i] - ticks[i - 1])) << ticks[i] - ticks[i - 1];
                    const double gap = std::fabs(axis->coordToPixel(ticks[i]) - axis->coordToPixel(ticks[i - 1]));
                    const double room =
                        axis == d().ChOutput->xAxis
                            ? (fm.horizontalAdvance(labels[i]) + fm.horizontalAdvance(labels[i - 1])) / 2.0
                            : fm.height();
                    EXPECT_GT(gap, room + fm.horizontalAdvance("  ")) << labels[i].toStdString();
                }
            }
        }
        // The left axis's pictures.
        d().SetAxisScale(false, false, -1234.5, 0.000123456, 0);
        d().ChOutput->Redraw();
        for (const QString& l : d().ChOutput->yAxis->tickVectorLabels())
            EXPECT_FALSE(l.contains(',')) << l.toStdString();
        // Tiny values, which five decimals would all label "0", keep their
        // labels apart.
        d().SetAxisScale(false, false, 0, 4e-7, 0);
        d().ChOutput->Redraw();
        const QVector<QString> tiny = d().ChOutput->yAxis->tickVectorLabels();
        ASSERT_GE(tiny.size(), 3);
        EXPECT_EQ(QSet<QString>(tiny.begin(), tiny.end()).size(), tiny.size());
        EXPECT_TRUE(tiny.contains("2E-7")) << tiny.join(' ').toStdString();
    });
}

// What a saved or printed chart shows beside its curves: the left axis's
// units (and the one series' name), the value type in the title.
TEST_F(OutputWindow, TheLeftAxisIsTitledWithUnitsAndTheTitleNamesTheValueType)
{
    const std::string unit = StateVars[1].units;
    ASSERT_FALSE(unit.empty());
    const struct {
        int type;
        std::vector<std::string> series;
        std::string yTitle, title;
    } cases[] = {
        {0, {kStateName1}, std::string(kStateName1) + " (" + unit + ")", "Deza Dizoz"},
        {0, {kStateName1, "Time"}, unit + ", second", "Deza Dizoz"},
        {1, {kStateName1}, "Relative change y/y0 (no units)", "Deza Dizoz: Relative Change (y/y0)"},
        {2, {kStateName1}, "Cumulative change y-y0 (" + unit + ")", "Deza Dizoz: Cumulative Change (y-y0)"},
        {0, {kStateName1}, std::string(kStateName1) + " (" + unit + ")", "Deza Dizoz"},
    };
    Show(SimpleFile(), false, [&] {
        for (const auto& c : cases) {
            SelectSeries(d().LbxSeries, c.series);
            d().RbValueType[c.type]->click();
            d().BtnUpdateChart->click();
            EXPECT_EQ(d().ChOutput->yAxis->label().toStdString(), c.yTitle);
            EXPECT_EQ(d().ChOutput->Title->text().toStdString(), c.title);
        }
    });
}

// The table's columns are as wide as their names; Ctrl+C copies the
// selected block with its names above it, tab-separated.
TEST_F(OutputWindow, HeadingsAreWholeAndCtrlCCopiesTheSelectionWithHeadings)
{
    Show(SimpleFile("copy.out", 3), true, [&] {
        TOutputGrid* grid = d().SgModelOutput;
        const QFontMetrics fm(grid->horizontalHeader()->font());
        for (int c = 0; c < d().TableModel->columnCount(); ++c) {
            const QString name = d().TableModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
            EXPECT_GE(grid->columnWidth(c), std::max(65, fm.horizontalAdvance(name))) << c;
        }
        grid->setFocus();
        grid->selectionModel()->select(QItemSelection(d().TableModel->index(1, 7), d().TableModel->index(2, 8)),
                                       QItemSelectionModel::ClearAndSelect);
        QApplication::clipboard()->clear();
        QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
        const QString expected = QString::fromStdString(StateVars[1].name + "\t" + StateVars[2].name) + "\n" +
                                 Cell(1, 7) + "\t" + Cell(1, 8) + "\n" + Cell(2, 7) + "\t" + Cell(2, 8) + "\n";
        EXPECT_EQ(QApplication::clipboard()->text(), expected);
    });
}

// Shrunk, the window keeps its buttons; restored from maximized, its title
// bar stays on the screen.
TEST_F(OutputWindow, ShrunkOrRestoredTheWindowKeepsItsButtonsAndTitleBarOnScreen)
{
    Show(SimpleFile(), false, [&] {
        const QRect screen = d().screen()->availableGeometry();
        const QRect normal = d().normalGeometry();
        EXPECT_GE(normal.top(), screen.top() + 30);
        EXPECT_TRUE(screen.contains(normal));
        d().setWindowState(Qt::WindowNoState);
        QApplication::processEvents();
        EXPECT_GE(d().geometry().top(), screen.top() + 30);
        d().resize(100, 100);
        QApplication::processEvents();
        for (QPushButton* b : {d().BtnUpdateChart, d().BtnClearSeries, d().BtnCloseDisplay}) {
            const QRect r(b->mapTo(&d(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(d().rect().contains(r)) << b->objectName().toStdString();
        }
        // So does the series chooser.
        FmSeries->resize(50, 50);
        FmSeries->layout()->activate();
        for (QPushButton* b : {FmSeries->BtnClearSelection, FmSeries->OKBtn, FmSeries->CancelBtn}) {
            const QRect r(b->mapTo(FmSeries, QPoint(0, 0)), b->size());
            EXPECT_TRUE(FmSeries->rect().contains(r)) << b->objectName().toStdString();
        }
        // The buttons do not overlap one another.
        EXPECT_GE(d().BtnClearSeries->y(), d().BtnUpdateChart->y() + d().BtnUpdateChart->height());
        EXPECT_GE(d().BtnCloseDisplay->y(), d().BtnClearSeries->y() + d().BtnClearSeries->height());
    });
}

// A name too long for its column is cut in its middle, keeping the
// "[symbol]" that tells it from its look-alikes.
TEST_F(OutputWindow, SeriesNamesAreCutInTheMiddleKeepingTheirSymbol)
{
    const QFontMetrics fm(d().LbxSeries->font());
    const QString withSymbol = "Dissolved Org Carbon @1 [DOC4]", plain = "Bacterial Respiration @12";
    EXPECT_EQ(ElideSeriesName(withSymbol, fm, 1000), withSymbol);
    for (const int width : {40, 90, 130}) {
        SCOPED_TRACE(width);
        const QString cut = ElideSeriesName(withSymbol, fm, width);
        EXPECT_TRUE(cut.endsWith(" [DOC4]")) << cut.toStdString();
        EXPECT_TRUE(cut.contains(QChar(0x2026)));
        if (width >= 90) {
            EXPECT_TRUE(cut.startsWith("D")) << cut.toStdString();
            EXPECT_LE(fm.horizontalAdvance(cut), width);
        }
        const QString plainCut = ElideSeriesName(plain, fm, width);
        EXPECT_LE(fm.horizontalAdvance(plainCut), width);
        if (width >= 90) {
            EXPECT_TRUE(plainCut.endsWith("@12")) << plainCut.toStdString();
        }
    }
}

TEST_F(OutputWindow, WheelZoomsAndADoubleClickReturnsToTheUpdatesRanges)
{
    Show(SimpleFile(), false, [&] {
        SelectSeries(d().LbxSeries, {kStateName1});
        d().BtnUpdateChart->click();
        TOutputChart* ch = d().ChOutput;
        ch->Redraw();
        ch->RestoreView();  // the room for the markers as laid out now
        const QCPRange before = ch->xAxis->range();
        const QPointF centre = ch->axisRect()->rect().center();
        QWheelEvent wheel(centre, ch->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(ch, &wheel);
        EXPECT_LT(ch->xAxis->range().size(), before.size());
        QTest::mouseDClick(ch, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        EXPECT_DOUBLE_EQ(ch->xAxis->range().lower, before.lower);
        EXPECT_DOUBLE_EQ(ch->xAxis->range().upper, before.upper);
    });
}

TEST_F(OutputWindow, NewFileCancelledReloadsTheSameFileAndRedrawsTheChart)
{
    const std::string f = SimpleFile("first.out", 2);
    const std::string other = SimpleFile("other.out", 5);
    Show(f, false, [&] {
        SelectSeries(d().LbxSeries, {kStateName1});
        d().BtnUpdateChart->click();
        EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 2);
        SimpleFile("first.out", 3);
        dialogs->ExpectFile("DlgOpenOutput", "");
        d().MINewFile->trigger();
        EXPECT_EQ(d().Table.Rows(), 3);
        EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 3);
        dialogs->ExpectFile("DlgOpenOutput", QString::fromStdString(other));
        d().MINewFile->trigger();
        EXPECT_EQ(d().OutFileName, other);
        EXPECT_EQ(d().windowTitle().toStdString(), "Model Output - File: " + other);
        EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 5);
        // A file that cannot be read: the chart shows no other file's data
        // under its name.
        dialogs->ExpectFile("DlgOpenOutput", QString::fromStdString(dir.File("gone.out")));
        dialogs->ExpectMessage(MsgKind::Error, "File not found");
        d().MINewFile->trigger();
        EXPECT_EQ(d().windowTitle().toStdString(), "Model Output - File: " + dir.File("gone.out"));
        EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 0);
        EXPECT_TRUE(d().NeedsReload());
    });
}

TEST_F(OutputWindow, PrintAsksFirstAndSaysSoWhenThereIsNoPrinter)
{
    Show(SimpleFile(), false, [&] {
        dialogs->ExpectMessage(MsgKind::Information, "Print chart to the default printer?", MsgResult::Cancel);
        d().MIPrintChart->trigger();
        if (!QPrinterInfo::defaultPrinter().isNull()) return;  // a machine with a printer
        dialogs->ExpectMessage(MsgKind::Information, "Print chart to the default printer?", MsgResult::OK);
        dialogs->ExpectMessage(MsgKind::Error, "There is no default printer. The chart was not printed.");
        d().MIPrintChart->trigger();
    });
}

TEST_F(OutputWindow, SaveChartAsWritesAPngOrAPdf)
{
    Show(SimpleFile(), false, [&] {
        SelectSeries(d().LbxSeries, {kStateName1});
        d().BtnUpdateChart->click();
        d().setWindowState(Qt::WindowNoState);
        d().resize(900, 800);
        const std::string png = dir.File("chart.png"), pdf = dir.File("chart.pdf");
        dialogs->ExpectFile("DlgSaveChart", QString::fromStdString(png));
        d().MISaveChart->trigger();
        const QImage image(QString::fromStdString(png));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), d().ChOutput->size());
        dialogs->ExpectFile("DlgSaveChart", QString::fromStdString(pdf));
        d().MISaveChart->trigger();
        EXPECT_EQ(ReadFile(pdf).substr(0, 4), "%PDF");
        const std::string bad = dir.File("no-such-folder/chart.png");
        dialogs->ExpectFile("DlgSaveChart", QString::fromStdString(bad));
        dialogs->ExpectMessage(MsgKind::Error, QString::fromStdString("Cannot save the chart as " + bad + "."));
        d().MISaveChart->trigger();
        // Cancelled: nothing.
        dialogs->ExpectFile("DlgSaveChart", "");
        d().MISaveChart->trigger();
    });
}

}  // namespace

namespace {

class CompareRuns : public OutputWindow {
protected:
    std::vector<double> OverlayValues(int series)
    {
        std::vector<double> v;
        for (const QCPGraphData& p : *d().ChOutput->Overlay[series]->data()) v.push_back(p.value);
        return v;
    }
};

// A second file's series are drawn dashed over the first's in their
// colours, named by the file, in the mode chosen; the axes take in both.
TEST_F(CompareRuns, ASecondFilesSeriesAreOverlaidDashedAndNamedByTheirFile)
{
    StartTime = 0;
    const std::string first = SimpleFile("first.out", 5);
    const std::string second = dir.File("second.out");
    WriteOutputFile(second, {10, 20, 30, 40, 50, 60}, [](int r, int c) { return 100.0 * c + r; });
    Show(first, false, [&] {
        SelectSeries(d().LbxSeries, {"Time", kStateName1});
        d().BtnUpdateChart->click();
        dialogs->ExpectFile("DlgOpenCompare", QString::fromStdString(second));
        d().MICompare->trigger();
        ASSERT_EQ(d().CompareFileName, second);
        EXPECT_TRUE(d().MIClearCompare->isEnabled());
        for (int n : {0, 1}) {
            const QCPGraph* g = d().ChOutput->Overlay[n];
            EXPECT_TRUE(g->visible());
            EXPECT_EQ(g->pen().style(), Qt::DashLine);
            EXPECT_EQ(g->pen().color(), d().ChOutput->Series[n]->pen().color());
            EXPECT_EQ(g->name(), d().ChOutput->Series[n]->name() + " (second.out)");
        }
        EXPECT_FALSE(d().ChOutput->Overlay[2]->visible());
        const int state1 = d().FindColumn(kStateName1);
        std::vector<double> expected;
        for (int r = 0; r < 6; ++r) expected.push_back(100.0 * state1 + r);
        EXPECT_EQ(OverlayValues(0), expected);
        EXPECT_GE(d().ChOutput->yAxis->range().upper, expected.back());

        // Cumulative: each file from its own first row.
        d().RbValueType[2]->click();
        d().BtnUpdateChart->click();
        EXPECT_EQ(OverlayValues(0), std::vector<double>({0, 1, 2, 3, 4, 5}));

        // A file that cannot be read is named and the comparison stays.
        dialogs->ExpectFile("DlgOpenCompare", QString::fromStdString(dir.File("gone.out")));
        dialogs->ExpectMessage(
            MsgKind::Error, QString::fromStdString("Cannot compare with " + dir.File("gone.out") + ": File not found"));
        d().MICompare->trigger();
        EXPECT_EQ(d().CompareFileName, second);

        d().MIClearCompare->trigger();
        EXPECT_TRUE(d().CompareFileName.empty());
        EXPECT_FALSE(d().ChOutput->Overlay[1]->visible());
        EXPECT_TRUE(d().ChOutput->Series[1]->visible());
    });
}

// A file that is not this model's output, chosen to compare with or as the
// window's new file, is refused naming it and why; the window keeps the
// file, the chart and the comparison it had.
TEST_F(CompareRuns, AFileThatIsNoOutputIsRefusedAndTheViewKept)
{
    StartTime = 0;
    const std::string first = SimpleFile("first.out", 5);
    const std::string second = SimpleFile("second.out", 6);
    std::string heading = ReadFile(first);
    heading = heading.substr(0, heading.find('\r'));
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } files[] = {
        {"deza.par", "Deza Dizoz                1.0.2\r\nDissolved Org Carbon @0   8.0E+0001 ug\r\n",
         "its first line is not the heading of the model's output (Time, the drivers, the state variables and the "
         "processes)."},
        {"empty.out", "", "it is empty."},
        // Another model's output: one column more in its heading.
        {"other.out", heading + "Extra column              \r\n\r\n1 2 3\r\n",
         "its first line is not the heading of the model's output (Time, the drivers, the state variables and the "
         "processes)."},
    };
    Show(first, false, [&] {
        SelectSeries(d().LbxSeries, {kStateName1});
        d().BtnUpdateChart->click();
        dialogs->ExpectFile("DlgOpenCompare", QString::fromStdString(second));
        d().MICompare->trigger();
        const QString title = d().windowTitle();
        for (const auto& f : files) {
            const std::string path = dir.File(f.name);
            WriteFile(path, f.text);
            const QString said = QString::fromStdString("\"" + path + "\" is not an output file of " +
                                                        ModelDef.modelname + ": " + f.why);
            dialogs->ExpectFile("DlgOpenCompare", QString::fromStdString(path));
            dialogs->ExpectMessage(MsgKind::Error, said);
            d().MICompare->trigger();
            EXPECT_EQ(d().CompareFileName, second) << f.name;
            EXPECT_EQ(d().ChOutput->Overlay[0]->dataCount(), 6) << f.name;

            dialogs->ExpectFile("DlgOpenOutput", QString::fromStdString(path));
            dialogs->ExpectMessage(MsgKind::Error, said);
            d().MINewFile->trigger();
            EXPECT_EQ(d().OutFileName, first) << f.name;
            EXPECT_EQ(d().windowTitle(), title) << f.name;
            EXPECT_EQ(d().Table.Rows(), 5) << f.name;
            EXPECT_EQ(d().ChOutput->Series[0]->dataCount(), 5) << f.name;
        }
    });
}

}  // namespace
