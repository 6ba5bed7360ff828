// The output chart: ten point series of an output table against one column,
// with a title, a legend and two axes that scale automatically or to a set
// range, linearly or logarithmically. The output window and the plotting
// program share it.
#pragma once

#include <string>
#include <vector>

#include <qcustomplot.h>

class TOutputTable;

enum class TValueType { Actual = 0, Relative = 1, Cumulative = 2 };

// One axis as the axis dialog sees it. The bottom axis scales automatically
// or holds a set range; the left axis only has an automatic maximum before
// the first chart update.
struct TAxisScale {
    bool automatic = false;
    bool autoMaximum = false;
    bool logarithmic = false;
    double minimum = 0.0;
    double maximum = 0.0;
    double increment = 0.0;  // spacing of the value labels; 0: the chart's choice
};

class TAxisLabels;

// The output chart's look, for other charts drawn alike: series i's colour
// (0..9, the outline of its markers), its marker, and the title's font.
QColor SeriesColour(int i);
QCPScatterStyle SeriesMarker(int i, double size = 6.0);
QFont TitleFont(const QFont& base);

class TOutputChart : public QCustomPlot {
public:
    static constexpr int SeriesCount = 10;

    explicit TOutputChart(QWidget* parent = nullptr);

    QCPTextElement* Title;
    QCPGraph* Series[SeriesCount];
    // Another output file's series over the first's, for comparing two runs:
    // series n's colour, drawn dashed, named by its file.
    QCPGraph* Overlay[SeriesCount];

    // Empties every series (the overlay too) and takes it off the chart and
    // the legend.
    void ClearSeries();
    void ClearOverlay();
    // Plots `yColumns` (at most ten, in series order) of `table` against
    // `xColumn` as `type`, titling the bottom axis with the X column's name.
    // Stops at the first value that is no number (y / y0 with y0 = 0, an
    // overflow) and returns false; the points added before it stay. Then
    // scales both axes automatically.
    bool Plot(const TOutputTable& table, int xColumn, const std::vector<int>& yColumns, TValueType type);
    // Plots the same columns of another table as the overlay, each series
    // named "label (fileName)", after Plot; both axes then scale to both.
    // False as Plot's.
    bool PlotOverlay(const TOutputTable& table, int xColumn, const std::vector<int>& yColumns, TValueType type,
                     const QString& fileName);
    // Returns both axes to what the last update gave them, after the mouse
    // zoomed or moved the view.
    void RestoreView();

    const TAxisScale& Axis(bool isX) const { return isX ? xScale_ : yScale_; }
    // automatic: the bottom axis follows the smallest to the largest X; the
    // left axis gets min(0, smallest Y) .. largest Y. Otherwise the range is
    // set (a reversed pair swapped, one narrower than 1e-10 widened).
    void SetAxisScale(bool isX, bool automatic, double minimum, double maximum, double increment);
    void SetLogScale(bool isX, bool logarithmic);
    // Smallest and largest X or Y over the active series; false when none
    // has points.
    bool DataRange(bool isX, double& lo, double& hi) const;

    // Where a logarithmic axis starts: its minimum, or, when that is zero or
    // below, the smallest positive value plotted.
    double LogStart(bool isX) const;
    // Points a logarithmic axis cannot show (zero or below), which the note
    // on the chart counts.
    int PointsNotDrawn() const;
    QCPItemText* LogNote;

    // Markers copied from a picture drawn once: a chart of 100 000 rows
    // draws in a fraction of the time. Off (the default), each marker is
    // drawn as a shape, as a PDF or a printer wants it.
    void SetQuickMarkers(bool quick);
    bool QuickMarkers() const { return quickMarkers_; }

    // Redraws now; the picture files and printing use the same drawing.
    void Redraw() { replot(QCustomPlot::rpImmediateRefresh); }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The series and overlay graphs in view.
    std::vector<const QCPGraph*> Shown() const;
    void TitleAxes(const TOutputTable& table, const std::vector<int>& yColumns, TValueType type);
    void ApplyRange(bool isX);
    void UpdateLogNote();
    // Ticks and the room for the markers depend on the plot's size in
    // pixels, which a replot learns only after it made the ticks: redone
    // when the size has changed.
    void AfterLayout();

    TAxisScale xScale_, yScale_;
    TAxisLabels *xTicker_, *yTicker_;
    QSize laidOut_;
    QString modeSuffix_;  // what TitleAxes added to the title
    bool applying_ = false;
    bool moved_ = false;  // the mouse zoomed or dragged since the last update
    bool quickMarkers_ = false;
};
