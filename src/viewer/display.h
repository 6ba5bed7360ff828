// The output window: one output file as a table of every column, or as a
// chart of up to ten chosen columns against one column.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "model/stypes.h"
#include "platform/platform.h"
#include "files/outputtable.h"

class QAction;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QMenuBar;
class QPushButton;
class QRadioButton;
class TOutputChart;
class TOutputGrid;
class TOutputTableModel;
class TSeriesList;

class TFmDisplayData : public QDialog {
public:
    explicit TFmDisplayData(QWidget* parent = nullptr);
    ~TFmDisplayData() override;

    std::string OutFileName;  // the file shown
    bool ShowTable = false;  // table, or chart
    double OutputStep = 0.0;  // as last set; it plays no further part here
    std::string XSeries;  // name of the independent series
    bool XAxisChosen = false;  // the chooser or the axis dialog works on X
    int NumSeries = 0;
    plotarray PlotSeries;  // names plotted by the last update, in order

    // Controls.
    QMenuBar* MainMenu;
    QMenu *MIWindow, *MIChart, *MIXAxis, *MIYAxis;
    QAction *MINewFile, *MICloseDisplay, *MIDefineX, *MIScaleX, *MIDefineY, *MIScaleY, *MIUpdateChart, *MISaveChart,
        *MIPrintChart, *MICompare, *MIClearCompare;
    TOutputGrid* SgModelOutput;
    TOutputChart* ChOutput;
    QWidget *PnBottom, *PnBottomLeft, *PnBottomRight;
    QLabel* LblSelect;
    TSeriesList* LbxSeries;
    QGroupBox* RgValueType;
    QRadioButton* RbValueType[3];
    QPushButton *BtnUpdateChart, *BtnClearSeries, *BtnCloseDisplay;
    platform::TFileDialog DlgSaveChart, DlgOpenCompare;

    // The store behind the table and the chart.
    TOutputTable Table;
    // A second output file whose series the chart draws over the first's
    // (empty name: none), read whole when it was chosen.
    std::string CompareFileName;
    TOutputTable CompareTable;
    TOutputTableModel* TableModel;
    // How long a load runs before it shows its progress, in milliseconds.
    qint64 LoadQuietMs = 400;

    // The output file was written again, or `fileName` is to be shown: read
    // it again before the next showing.
    void OutputFileChanged() { needsReload_ = true; }
    void OutputFileChanged(const std::string& fileName)
    {
        OutFileName = fileName;
        needsReload_ = true;
    }
    bool NeedsReload() const { return needsReload_; }
    // New File's choice of a file, made by the main window; wired where the
    // windows are made.
    std::function<void()> OnNewFile;

    // Offered to the main window, the run and the two dialogs.
    void SetOutputStep(double step);
    void FillListBox(QListWidget* list);
    std::string GetXSeries() const { return XSeries; }
    void SetXSeries(const std::string& name) { XSeries = name; }
    void ClearSelection(QListWidget* list);
    void SetListColumns(TSeriesList* list);
    void SetAxisScale(bool isX, bool automatic, double minimum, double maximum, double increment);
    void SetLogScale(bool isX, bool logarithmic);
    // Index of the checked value type (0 actual, 1 relative, 2 cumulative).
    int ValueType() const;

    void FormCreate();
    void FormShow();
    void LoadTable();
    void ClearTable();
    void UpdateChart();
    // Items past the tenth are deselected, with one message.
    void CollectSeries(QListWidget* list);
    // Plots PlotSeries (those the table has) against XSeries.
    void PlotChosen();
    int FindColumn(const std::string& name) const { return Table.FindColumn(name); }
    void ChooseSeries(bool isX);
    void ScaleClick(bool isX);
    void MINewFileClick();
    // Chooses the file to compare with and draws the chart with it; a file
    // that cannot be read is named in an error box and the chart keeps what
    // it compared with.
    void MICompareClick();
    // Compare With File once the file is chosen: `file`'s series drawn over
    // the chart. A file that is not this model's output, or cannot be read,
    // is refused naming it, and the comparison stays as it was.
    void CompareWith(const std::string& file);
    void MIClearCompareClick();
    void MIPrintChartClick();
    void MISaveChartClick();
    void BtnClearSeriesClick();
    void BtnCloseDisplayClick();

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool needsReload_ = false;
    bool chartDrawn_ = false;  // a chart update has been made
    bool chartStale_ = false;  // the table was read again since the chart was drawn
    // Panel heights and button places for the mode shown.
    void LayOut();
    // Shows the load's progress once it has taken a moment; false: the user
    // stopped it.
    bool LoadProgress(int rows, int expectedRows);
    class TLoadWindow;
    TLoadWindow* loadWindow_ = nullptr;
    qint64 loadStarted_ = 0;
};

extern TFmDisplayData* FmDisplayData;
