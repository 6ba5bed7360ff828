/*
 * The output display window. It reads the run's output file into Table and shows it either as a
 * grid (ShowTable) or as a chart of up to MaxSeries chosen series, optionally with an overlay from
 * a second output file. Showing the window calls FormShow, which reloads when needsReload_ is set,
 * lays the window out for the mode and redraws a chart the reload made stale. An update collects
 * the selected series and plots them. XAxisChosen tells FmSeries and DlgScale which axis they
 * serve. Loading fills a copy of the table that is swapped in when the load ends, with a progress
 * window once it runs past LoadQuietMs.
 */
#include "viewer/display.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPageLayout>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "files/textio.h"
#include "viewer/ScaleDlg.h"
#include "viewer/SeriesForm.h"
#include "charts/chart.h"
#include "viewer/outputgrid.h"
#include "viewer/serieslist.h"

using platform::Guarded;
using platform::MsgButtons;
using platform::MsgKind;
using platform::MsgResult;

TFmDisplayData* FmDisplayData = nullptr;

namespace {
// Markers drawn as shapes while a chart is saved or printed: a page or a
// picture for a paper gets them sharp.
struct TVectorMarkers {
    // Saves the chart's quick-marker setting and turns it off. The destructor restores it also
    // when saving or printing raises.
    explicit TVectorMarkers(TOutputChart* c) : chart(c), quick(c->QuickMarkers()) { chart->SetQuickMarkers(false); }
    ~TVectorMarkers() { chart->SetQuickMarkers(quick); }
    TOutputChart* chart;
    bool quick;
};
}  // namespace

namespace {
// Pixel sizes shared by setMinimumSize, LayOut and SetListColumns.
constexpr int RightPanelWidth = 169;
constexpr int ButtonHeight = 25;
constexpr int ButtonWidth = 129;
constexpr int GroupTop = 4;
// A window manager's title bar and frame above a window's inside.
constexpr int TitleBarRoom = 40;
}  // namespace

// Progress of a long load, with a way to stop it. It keeps input away from
// the other windows while the load lets events through.
class TFmDisplayData::TLoadWindow : public QDialog {
public:
    explicit TLoadWindow(QWidget* parent) : QDialog(parent)
    {
        setObjectName("FmLoadProgress");
        setWindowTitle("Reading output file");
        // Application-modal, so the other windows take no input while LoadProgress lets events
        // through.
        setWindowModality(Qt::ApplicationModal);
        auto* layout = new QVBoxLayout(this);
        Label = new QLabel(this);
        Bar = new QProgressBar(this);
        Bar->setRange(0, 100);
        auto* cancel = new QPushButton("Cancel", this);
        layout->addWidget(Label);
        layout->addWidget(Bar);
        layout->addWidget(cancel, 0, Qt::AlignHCenter);
        // LoadProgress returns the inverse of Stopped to the loader, so Cancel ends the load at
        // the next progress call.
        connect(cancel, &QPushButton::clicked, this, Guarded([this] { Stopped = true; }));
        setMinimumWidth(360);
    }
    // Escape and the close box stop the load instead of closing the window. The Done guard in
    // LoadTable hides it once the loader returns.
    void reject() override { Stopped = true; }

    QLabel* Label;
    QProgressBar* Bar;
    bool Stopped = false;
};

TFmDisplayData::TFmDisplayData(QWidget* parent)
    : QDialog(parent),
      DlgSaveChart(platform::FileDialogKind::Save, "DlgSaveChart", "Save Chart As",
                   "PNG Pictures (*.png)|*.png|PDF Documents (*.pdf)|*.pdf", "png",
                   platform::ofOverwritePrompt | platform::ofHideReadOnly | platform::ofPathMustExist |
                       platform::ofNoReadOnlyReturn),
      DlgOpenCompare(platform::FileDialogKind::Open, "DlgOpenCompare", "Compare With Output File",
                     "Output Files (*.out)|*.out|All Files (*.*)|*.*", "out",
                     platform::ofHideReadOnly | platform::ofPathMustExist | platform::ofFileMustExist)
{
    setObjectName("FmDisplayData");
    setWindowTitle("Model Output Display");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    // The bottom panel takes a third of the height and its buttons the lower
    // half of that in thirds: each third at least a button high. The series
    // list keeps at least a column.
    setMinimumSize(RightPanelWidth + 231, 18 * (ButtonHeight + 2));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    MainMenu = new QMenuBar(this);
    layout->setMenuBar(MainMenu);
    MIWindow = MainMenu->addMenu("&Window");
    MINewFile = MIWindow->addAction("&New File");
    MICloseDisplay = MIWindow->addAction("&Close");
    MIChart = MainMenu->addMenu("&Chart");
    MIXAxis = MIChart->addMenu("&X-axis");
    MIDefineX = MIXAxis->addAction("&Define");
    MIScaleX = MIXAxis->addAction("&Scale");
    MIYAxis = MIChart->addMenu("&Y-axis");
    MIDefineY = MIYAxis->addAction("&Define");
    MIScaleY = MIYAxis->addAction("&Scale");
    MIUpdateChart = MIChart->addAction("&Update");
    MISaveChart = MIChart->addAction("Save Chart &As...");
    MIPrintChart = MIChart->addAction("&Print");
    MIChart->addSeparator();
    MICompare = MIChart->addAction("Co&mpare With File...");
    MIClearCompare = MIChart->addAction("C&lear Comparison");
    MIClearCompare->setEnabled(false);
    const std::pair<QObject*, const char*> names[] = {{MIWindow, "MIWindow"},
                                                      {MINewFile, "MINewFile"},
                                                      {MICloseDisplay, "MICloseDisplay"},
                                                      {MIChart, "MIChart"},
                                                      {MIXAxis, "MIXAxis"},
                                                      {MIDefineX, "MIDefineX"},
                                                      {MIScaleX, "MIScaleX"},
                                                      {MIYAxis, "MIYAxis"},
                                                      {MIDefineY, "MIDefineY"},
                                                      {MIScaleY, "MIScaleY"},
                                                      {MIUpdateChart, "MIUpdateChart"},
                                                      {MISaveChart, "MISaveChart"},
                                                      {MIPrintChart, "MIPrintChart"},
                                                      {MICompare, "MICompare"},
                                                      {MIClearCompare, "MIClearCompare"}};
    for (const auto& [object, name] : names) object->setObjectName(name);

    ChOutput = new TOutputChart(this);
    // Quick markers on screen. TVectorMarkers turns them off for a save or a print.
    ChOutput->SetQuickMarkers(true);
    layout->addWidget(ChOutput, 1);
    SgModelOutput = new TOutputGrid(this);
    SgModelOutput->setObjectName("SgModelOutput");
    TableModel = new TOutputTableModel(Table, this);
    layout->addWidget(SgModelOutput, 1);

    PnBottom = new QWidget(this);
    PnBottom->setObjectName("PnBottom");
    layout->addWidget(PnBottom);
    auto* bottom = new QHBoxLayout(PnBottom);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(0);
    PnBottomLeft = new QWidget(PnBottom);
    PnBottomLeft->setObjectName("PnBottomLeft");
    bottom->addWidget(PnBottomLeft, 1);
    auto* left = new QVBoxLayout(PnBottomLeft);
    left->setContentsMargins(2, 2, 2, 2);
    left->setSpacing(2);
    LblSelect = new QLabel(" Select a maximum of 10 series to plot.", PnBottomLeft);
    LblSelect->setObjectName("LblSelect");
    QFont labelFont = LblSelect->font();
    labelFont.setPixelSize(15);
    LblSelect->setFont(labelFont);
    left->addWidget(LblSelect);
    LbxSeries = new TSeriesList(PnBottomLeft);
    LbxSeries->setObjectName("LbxSeries");
    left->addWidget(LbxSeries, 1);

    PnBottomRight = new QWidget(PnBottom);
    PnBottomRight->setObjectName("PnBottomRight");
    PnBottomRight->setFixedWidth(RightPanelWidth);
    bottom->addWidget(PnBottomRight);
    RgValueType = new QGroupBox("Plot as", PnBottomRight);
    RgValueType->setObjectName("RgValueType");
    QFont groupFont = RgValueType->font();
    groupFont.setPixelSize(10);
    RgValueType->setFont(groupFont);
    auto* group = new QVBoxLayout(RgValueType);
    group->setContentsMargins(4, 2, 0, 2);
    const char* captions[3] = {"&Actual Values (y)", "&Relative Change (y/y0)", "Cu&mmulative Change (y-y0)"};
    for (int i = 0; i < 3; ++i) {
        RbValueType[i] = new QRadioButton(captions[i], RgValueType);
        RbValueType[i]->setObjectName(QString("RbValueType%1").arg(i));
        group->addWidget(RbValueType[i]);
    }
    // ValueType reads the checked index, 0 to 2, and passes it to the chart as TValueType.
    RbValueType[0]->setChecked(true);
    BtnUpdateChart = new QPushButton("&Update Chart", PnBottomRight);
    BtnUpdateChart->setObjectName("BtnUpdateChart");
    BtnUpdateChart->setDefault(true);
    BtnClearSeries = new QPushButton("Clear &Selection", PnBottomRight);
    BtnClearSeries->setObjectName("BtnClearSeries");
    BtnCloseDisplay = new QPushButton("Close &Display", PnBottomRight);
    BtnCloseDisplay->setObjectName("BtnCloseDisplay");
    for (QPushButton* b : {BtnUpdateChart, BtnClearSeries, BtnCloseDisplay}) {
        // Without auto-default only BtnUpdateChart is the default button, so Enter updates the
        // chart even while another of these buttons has the focus.
        b->setAutoDefault(false);
        b->resize(ButtonWidth, ButtonHeight);
    }

    connect(MINewFile, &QAction::triggered, this, Guarded([this] { MINewFileClick(); }));
    connect(MICloseDisplay, &QAction::triggered, this, Guarded([this] { BtnCloseDisplayClick(); }));
    connect(MIDefineX, &QAction::triggered, this, Guarded([this] { ChooseSeries(true); }));
    connect(MIScaleX, &QAction::triggered, this, Guarded([this] { ScaleClick(true); }));
    connect(MIDefineY, &QAction::triggered, this, Guarded([this] { ChooseSeries(false); }));
    connect(MIScaleY, &QAction::triggered, this, Guarded([this] { ScaleClick(false); }));
    connect(MIUpdateChart, &QAction::triggered, this, Guarded([this] { UpdateChart(); }));
    connect(MISaveChart, &QAction::triggered, this, Guarded([this] { MISaveChartClick(); }));
    connect(MIPrintChart, &QAction::triggered, this, Guarded([this] { MIPrintChartClick(); }));
    connect(MICompare, &QAction::triggered, this, Guarded([this] { MICompareClick(); }));
    connect(MIClearCompare, &QAction::triggered, this, Guarded([this] { MIClearCompareClick(); }));
    connect(BtnUpdateChart, &QPushButton::clicked, this, Guarded([this] { UpdateChart(); }));
    connect(BtnClearSeries, &QPushButton::clicked, this, Guarded([this] { BtnClearSeriesClick(); }));
    connect(BtnCloseDisplay, &QPushButton::clicked, this, Guarded([this] { BtnCloseDisplayClick(); }));

    // Runs after every widget exists, because it fills the list and the grid.
    FormCreate();
}

TFmDisplayData::~TFmDisplayData() = default;

void TFmDisplayData::FormCreate()
{
    ChOutput->Title->setText(platform::QStr(ModelDef.modelname));
    Table.SetColumnsFromModel();
    SgModelOutput->setModel(TableModel);
    FillListBox(LbxSeries);
    // The output step starts at the run's TimeStep. Like the setting of needsReload_ below, it
    // makes the first show read the file.
    SetOutputStep(TimeStep);
    SetXSeries("Time");
    needsReload_ = true;
}

void TFmDisplayData::SetOutputStep(double step)
{
    OutputStep = step;
    needsReload_ = true;
}

void TFmDisplayData::FillListBox(QListWidget* list)
{
    list->clear();
    // Labels, not names: the model cut some names to the same text, and each
    // item must plot its own column.
    QStringList names;
    for (int c = 0; c < Table.Columns(); ++c) names << platform::QStr(Table.Label(c));
    // Sorted, so the list's order is not the table's column order. Series are found again by label
    // (FindLabel), never by row.
    SortSeriesNames(names);
    list->addItems(names);
    // A column cuts longer names ("Bacterial Respiration @" for @0, @4,
    // @8...): the whole name shows when the pointer rests on it.
    for (int i = 0; i < list->count(); ++i) list->item(i)->setToolTip(list->item(i)->text());
}

void TFmDisplayData::ClearSelection(QListWidget* list) { list->clearSelection(); }

void TFmDisplayData::SetListColumns(TSeriesList* list)
{
    // The main list gets the window's width minus the right panel; a chooser gets its own window's
    // width. For example, a 1000-pixel window gives 831 / 200 = 4.155, so 4 columns; a 569-pixel
    // one gives 400 / 200 = 2.
    const bool own = list->objectName() == "LbxSeries";
    const double w = own ? double(width() - RightPanelWidth) : double(list->window()->width());
    // Default rounding: halves to even.
    list->SetColumns(int(std::nearbyint(std::max(w / 200.0, 1.0))));
}

void TFmDisplayData::SetAxisScale(bool isX, bool automatic, double minimum, double maximum, double increment)
{
    ChOutput->SetAxisScale(isX, automatic, minimum, maximum, increment);
    // Each change is drawn at once, so the dialogs' effects show while they are still open.
    ChOutput->replot();
}

void TFmDisplayData::SetLogScale(bool isX, bool logarithmic)
{
    ChOutput->SetLogScale(isX, logarithmic);
    ChOutput->replot();
}

int TFmDisplayData::ValueType() const
{
    for (int i = 0; i < 3; ++i)
        if (RbValueType[i]->isChecked()) return i;
    // With no button checked it falls back to 0, the actual values.
    return 0;
}

void TFmDisplayData::setVisible(bool visible)
{
    // Opens maximized every time, also after the user restored it. Restored,
    // it is a little smaller than the screen and centred on it: the whole
    // screen as its inside put the title bar above the screen's top.
    if (visible && !isVisible()) {
        if (QScreen* s = screen()) {
            const QRect room = s->availableGeometry();
            QRect normal(0, 0, std::max(room.width() * 9 / 10, minimumWidth()),
                         std::max(room.height() * 17 / 20, minimumHeight()));
            normal.moveCenter(room.center());
            normal.moveTop(std::max(normal.top(), room.top() + TitleBarRoom));
            // Set as the normal geometry, not the maximized one's.
            setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
            setGeometry(normal);
        }
        // Maximized after the normal rectangle is set, so a later restore returns to that
        // rectangle. For example, a 1920 × 1040 room gives 1728 × 884, centred, with its top at
        // 78, which is already below the 40-pixel floor.
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
    }
    QDialog::setVisible(visible);
}

void TFmDisplayData::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // As in the dialogs, only a show made by code runs FormShow, so a restore from minimized does
    // not reload the file.
    if (!event->spontaneous()) platform::Guard([this] { FormShow(); });
}

void TFmDisplayData::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // LayOut works from the frame height, so the panel and the button positions are redone on
    // every resize.
    LayOut();
    SetListColumns(LbxSeries);
}

void TFmDisplayData::keyPressEvent(QKeyEvent* event)
{
    // Escape is Close Display's: the title-bar close box alone keeps the
    // reload mark.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Goes through the button, so Escape clears needsReload_ as Close Display does.
        BtnCloseDisplay->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFmDisplayData::FormShow()
{
    // A failed load still leaves the window laid out for the mode asked for;
    // the error is shown after that.
    std::exception_ptr loadError;
    if (needsReload_) {
        try {
            LoadTable();
        } catch (...) {
            // Kept to be raised later, so that the layout and the redraw below still happen after
            // a failed or stopped read.
            loadError = std::current_exception();
        }
    }
    SetListColumns(LbxSeries);
    const bool chart = !ShowTable;
    SgModelOutput->setVisible(!chart);
    SgModelOutput->setEnabled(!chart);
    ChOutput->setVisible(chart);
    ChOutput->setEnabled(chart);
    MIChart->menuAction()->setVisible(chart);
    MIChart->setEnabled(chart);
    LbxSeries->setVisible(chart);
    LbxSeries->setEnabled(chart);
    LblSelect->setVisible(chart);
    RgValueType->setVisible(chart);
    RgValueType->setEnabled(chart);
    BtnUpdateChart->setEnabled(chart);
    BtnUpdateChart->setVisible(chart);
    BtnClearSeries->setVisible(chart);
    LayOut();
    // A chart left from the file read before would show data under a name
    // (the caption's) that did not produce it: drawn again, with the same
    // series, from what was read now, also when reading failed.
    if (chart && chartStale_ && chartDrawn_) PlotChosen();
    // Raised only after the window is laid out and redrawn. The Guard around FormShow in showEvent
    // receives it.
    if (loadError) std::rethrow_exception(loadError);
}

void TFmDisplayData::LayOut()
{
    // The frame height includes the title bar. For example, 900 in chart mode gives a 300-pixel
    // panel, h = 150 and a = 50, which puts the buttons at y = 161, 211 and 261, all at x = 20. In
    // table mode the panel is max(45, 30) = 45, with Close at y = 9.
    const int outer = frameGeometry().height();
    const int panel = ShowTable ? std::max(outer / 20, 30) : outer / 3;
    PnBottom->setFixedHeight(panel);
    const int x = (RightPanelWidth - ButtonWidth) / 2;
    if (ShowTable) {
        BtnCloseDisplay->move(x, (panel - ButtonHeight) / 2 - 1);
    } else {
        const int h = panel / 2, a = h / 3;
        BtnUpdateChart->move(x, h + (a - ButtonHeight) / 2 - 1);
        BtnClearSeries->move(x, h + a + (a - ButtonHeight) / 2 - 1);
        BtnCloseDisplay->move(x, h + 2 * a + (a - ButtonHeight) / 2 - 1);
    }
    // The group fills the panel's upper half below GroupTop; the height is clamped at 0 for very
    // small windows.
    RgValueType->setGeometry(2, GroupTop, RightPanelWidth - 4, std::max(panel / 2 - GroupTop, 0));
}

void TFmDisplayData::ClearTable()
{
    // The clearing is bracketed by BeginChange and EndChange so the grid sees one whole change.
    // ShrinkToFit gives back the rows' memory.
    TableModel->BeginChange();
    Table.ClearRows();
    Table.ShrinkToFit();
    TableModel->EndChange();
    needsReload_ = true;
}

bool TFmDisplayData::LoadProgress(int rows, int expectedRows)
{
    QElapsedTimer now;
    now.start();
    // Within LoadQuietMs of loadStarted_, which is taken from the same monotonic clock, no window
    // appears, so short loads show no progress at all.
    if (now.msecsSinceReference() - loadStarted_ < LoadQuietMs) return true;
    if (!loadWindow_) {
        // Created once and reused for every later load.
        loadWindow_ = new TLoadWindow(this);
        loadWindow_->Label->setText("Reading " + platform::QStr(OutFileName));
    }
    if (!loadWindow_->isVisible()) {
        // Cleared when shown again, so a stop from an earlier load does not end this one.
        loadWindow_->Stopped = false;
        loadWindow_->show();
    }
    // For example, 250 rows of 1000 expected show 25. When the count is not known (0) the bar
    // shows 0, and it is capped at 100.
    loadWindow_->Bar->setValue(expectedRows > 0 ? std::min(100, int(100.0 * rows / expectedRows)) : 0);
    // Lets the Cancel click and repaints through while the loader runs on this thread.
    QApplication::processEvents();
    return !loadWindow_->Stopped;
}

void TFmDisplayData::LoadTable()
{
    // Set first, so FormShow redraws the chart even when the read below raises.
    chartStale_ = true;
    ClearTable();
    setWindowTitle("Model Output - File: " + platform::QStr(OutFileName));
    QElapsedTimer started;
    started.start();
    loadStarted_ = started.msecsSinceReference();
    // Read aside, so that the grid never sees a half-changed store while the
    // load lets events through; the rows read are shown also after an error.
    TOutputTable loading = Table;
    // Its destructor runs on a normal return, a stop or an exception alike. It hides the progress
    // window and swaps the rows read into Table within one model change. Afterwards loading holds
    // the emptied table.
    struct Done {
        TFmDisplayData* w;
        TOutputTable& loading;
        ~Done()
        {
            if (w->loadWindow_) w->loadWindow_->hide();
            w->TableModel->BeginChange();
            std::swap(w->Table, loading);
            w->TableModel->EndChange();
        }
    };
    Done done{this, loading};
    // A run killed mid-line leaves a cut last line; it is no record, and the
    // caption says so (also when the load then fails or is stopped).
    struct CutMark {
        TFmDisplayData* w;
        const TOutputTable& loading;
        ~CutMark()
        {
            if (loading.LastLineIncomplete()) w->setWindowTitle(w->windowTitle() + " (last line incomplete)");
        }
    };
    // Declared after done and therefore destroyed before it, so it reads the cut-line flag from
    // loading before the swap empties it.
    CutMark cut{this, loading};
    // A false return is taken as a stop through LoadProgress; the rows read up to then are still
    // shown.
    if (!LoadOutputTable(loading, OutFileName, StartTime,
                         [this](int rows, int expected) { return LoadProgress(rows, expected); }))
        setWindowTitle(windowTitle() + " (reading stopped)");
}

void TFmDisplayData::CollectSeries(QListWidget* list)
{
    // PlotSeries is 1-based: entries 1 to NumSeries hold the selected labels in list order.
    NumSeries = 0;
    // One message for all the items past the tenth, which are deselected: a
    // message each (a hundred after Ctrl+A) could not be got rid of.
    std::vector<QListWidgetItem*> extra;
    for (int i = 0; i < list->count(); ++i) {
        if (!list->item(i)->isSelected()) continue;
        // Items past MaxSeries are gathered and deselected below, so the list shows what is
        // actually plotted.
        if (NumSeries == MaxSeries) {
            extra.push_back(list->item(i));
            continue;
        }
        PlotSeries[++NumSeries] = list->item(i)->text().toStdString();
    }
    if (extra.empty()) return;
    for (QListWidgetItem* item : extra) item->setSelected(false);
    platform::MessageDlg("Cannot display series. Maximum is 10 series.", MsgKind::Error, MsgButtons::OK);
}

void TFmDisplayData::PlotChosen()
{
    // Labels missing from the current table, for example after a new file with other columns, are
    // dropped without a message.
    std::vector<int> columns;
    for (int n = 1; n <= NumSeries; ++n) {
        const int column = Table.FindLabel(PlotSeries[n]);
        if (column >= 0) columns.push_back(column);
    }
    // chartDrawn_ tells FormShow that a chart exists to redraw after a reload; chartStale_ is
    // cleared because this draw uses the current Table.
    chartDrawn_ = true;
    chartStale_ = false;
    bool ok = ChOutput->Plot(Table, Table.FindLabel(XSeries), columns, TValueType(ValueType()));
    if (!CompareFileName.empty()) {
        std::vector<int> compared;
        for (int n = 1; n <= NumSeries; ++n)
            if (Table.FindLabel(PlotSeries[n]) >= 0) compared.push_back(CompareTable.FindLabel(PlotSeries[n]));
        // PlotOverlay is written before the && so that it runs even when the main plot failed;
        // either failure leads to the one message below.
        ok = ChOutput->PlotOverlay(CompareTable, CompareTable.FindLabel(XSeries), compared, TValueType(ValueType()),
                                   QFileInfo(platform::QNameOf(CompareFileName)).fileName()) &&
             ok;
    }
    ChOutput->replot();
    if (!ok) platform::MessageDlg("Cannot update chart. Invalid series.", MsgKind::Information, MsgButtons::OK);
}

void TFmDisplayData::UpdateChart()
{
    CollectSeries(LbxSeries);
    PlotChosen();
}

void TFmDisplayData::ChooseSeries(bool isX)
{
    // Collects the main selection first, deselecting items past the maximum, so the dialog mirrors
    // what is plotted.
    UpdateChart();
    // Set before showing, because both dialogs read it in their FormShow.
    XAxisChosen = isX;
    platform::ShowModal(FmSeries);
}

void TFmDisplayData::ScaleClick(bool isX)
{
    UpdateChart();
    XAxisChosen = isX;
    platform::ShowModal(DlgScale);
}

void TFmDisplayData::MICompareClick()
{
    // A cancelled file dialog leaves the current comparison as it is.
    if (!DlgOpenCompare.Execute()) return;
    CompareWith(platform::FileNameOf(DlgOpenCompare.fileName));
}

void TFmDisplayData::CompareWith(const std::string& file)
{
    CheckOutputHeading(file);  // another kind of file would compare as no data
    TOutputTable other;
    // Columns come from the model so the compared file's labels match Table's for FindLabel.
    other.SetColumnsFromModel();
    try {
        // Read without a progress callback, so a long comparison file shows no progress window and
        // cannot be stopped.
        LoadOutputTable(other, file, StartTime);
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot compare with " + textio::ForMessage(file) + ": " + e.what());
    }
    // Assigned only after a successful read, so a failed comparison keeps the earlier one.
    CompareTable = std::move(other);
    CompareFileName = file;
    MIClearCompare->setEnabled(true);
    UpdateChart();
}

void TFmDisplayData::MIClearCompareClick()
{
    CompareFileName.clear();
    CompareTable = TOutputTable();
    MIClearCompare->setEnabled(false);
    UpdateChart();
}

void TFmDisplayData::MINewFileClick()
{
    // OnNewFile is optional. FormShow then reads the file if needsReload_ is set, and UpdateChart
    // plots the selection again from what was read.
    if (OnNewFile) OnNewFile();
    FormShow();
    UpdateChart();
}

void TFmDisplayData::MIPrintChartClick()
{
    // Asks first, since the chart goes straight to the default printer with no print dialog.
    if (platform::MessageDlg("Print chart to the default printer?", MsgKind::Information, MsgButtons::OKCancel) !=
        MsgResult::OK)
        return;
    const QPrinterInfo info = QPrinterInfo::defaultPrinter();
    if (info.isNull()) {
        platform::MessageDlg("There is no default printer. The chart was not printed.", MsgKind::Error, MsgButtons::OK);
        return;
    }
    QPrinter printer(info, QPrinter::HighResolution);
    const QPageLayout::Orientation previous = printer.pageLayout().orientation();
    printer.setPageOrientation(QPageLayout::Landscape);
    QCPPainter painter;
    // Markers are drawn as shapes on the page, restored when this goes out of scope.
    TVectorMarkers vector(ChOutput);
    const bool started = painter.begin(&printer);
    if (started) {
        // The chart as on screen, stretched to the page.
        const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
        // The chart is drawn at least 640 wide, at the page's aspect ratio, then scaled to fill
        // the page. For example, a 1000 × 700 page gives w = 640 and h = 448, scaled by 1.5625
        // both ways.
        const int w = std::max(ChOutput->width(), 640);
        const int h = std::max(1, int(double(w) * page.height() / std::max(page.width(), 1)));
        painter.scale(double(page.width()) / w, double(page.height()) / h);
        ChOutput->toPainter(&painter, w, h);
        painter.end();
    }
    printer.setPageOrientation(previous);
    if (!started) platform::MessageDlg("The chart could not be sent to the printer.", MsgKind::Error, MsgButtons::OK);
}

void TFmDisplayData::MISaveChartClick()
{
    if (!DlgSaveChart.Execute()) return;
    const QString file = DlgSaveChart.fileName;
    // Only a .pdf suffix, in any case, gives a PDF; every other name is saved as PNG.
    const bool pdf = QFileInfo(file).suffix().compare("pdf", Qt::CaseInsensitive) == 0;
    // A floor of 320 × 240 keeps a small chart from producing a tiny picture.
    const int w = std::max(ChOutput->width(), 320), h = std::max(ChOutput->height(), 240);
    TVectorMarkers vector(ChOutput);
    const bool saved = pdf ? ChOutput->savePdf(file, w, h) : ChOutput->savePng(file, w, h);
    if (!saved) platform::MessageDlg("Cannot save the chart as " + file + ".", MsgKind::Error, MsgButtons::OK);
}

void TFmDisplayData::BtnClearSeriesClick() { ClearSelection(LbxSeries); }

void TFmDisplayData::BtnCloseDisplayClick()
{
    // Cleared so the next show keeps the table read. Only closing by the title-bar box keeps the
    // reload mark.
    needsReload_ = false;
    accept();
}
