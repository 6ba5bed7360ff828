/*
 * Draws model output as marker series on a QCustomPlot, with a title row, a legend beside the plot
 * and number labels in fixed pictures. Plot and PlotOverlay turn table columns into points through
 * ColumnPoints, filling the Series graphs and the dashed Overlay graphs. SetAxisScale works out a
 * range from the visible graphs and stores it in xScale_ or yScale_. ApplyRange then pads that
 * range for the markers and sets it on the axis with applying_ raised, so that only other range
 * changes mark the view as moved_. AfterLayout and a double click apply the stored range again
 * unless the user has dragged or zoomed.
 */
#include "charts/chart.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

#include "files/numforms.h"
#include "files/outputtable.h"

namespace {

// Marker size in pixels: a 2-pixel half-width around the point.
constexpr double MarkerSize = 6.0;
// Room kept between the outermost markers and the ends of an axis.
constexpr double EdgeRoom = MarkerSize / 2 + 1;
// Fewer labels than this many per set increment fall back to the chart's own.
constexpr double MaxTicks = 500;

// The two number pictures: the constructor gives Grouped1 to the time axis and Decimals5 to the
// value axis.
enum class TPicture {
    Grouped1,  // "#,##0.0"
    Decimals5,  // "####0.#####"
};

// Grouped1 example: -12345.67 gives "12345.7", then "12,345.7", then "-12,345.7"; a negative value
// that rounds to "0.0" gets no sign. Decimals5 example: 3 gives "3.00000", then "3.", then "3";
// -0.000001 gives "-0.00000", then "-0", then "0".
QString FormatPicture(double v, TPicture picture)
{
    if (picture == TPicture::Grouped1) {
        QString s = QString::number(std::fabs(v), 'f', 1);
        const int point = int(s.indexOf('.'));
        // Commas go in leftwards from the point, three digits at a time, and never at position 0:
        // 1234567.8 gets one at 4, then one at 1, giving "1,234,567.8".
        for (int i = point - 3; i > 0; i -= 3) s.insert(i, ',');
        if (v < 0 && s != "0.0") s.prepend('-');
        return s;
    }
    QString s = QString::number(v, 'f', 5);
    while (s.endsWith('0')) s.chop(1);
    if (s.endsWith('.')) s.chop(1);
    if (s == "-0") s = "0";
    return s;
}

}  // namespace

// Value labels of one axis, in the axis's picture: at round steps (1, 2, 2.5
// or 5 times a power of ten) as many as fit without crowding, at decades on
// a logarithmic axis, or at a set increment.
class TAxisLabels : public QCPAxisTicker {
public:
    // The axis is kept for its label font and for the pixel length of its axis rect.
    TAxisLabels(QCPAxis* axis, TPicture picture) : axis_(axis), picture_(picture) {}

    // Set by SetAxisScale; 0 leaves the steps to the chart.
    double increment = 0.0;
    bool logarithmic = false;

protected:
    // Values are labelled without minor ticks between them.
    int getSubTickCount(double) override { return 0; }

    // Room for every label: a label's width (or height on the left axis) and
    // as much again between labels.
    double getTickStep(const QCPRange& range) override
    {
        // Example: on a 600-pixel horizontal axis whose widest label is 60 pixels, room is 120,
        // giving 5 ticks; the count is clamped to 2..10 before the base class picks a round step.
        const QFontMetrics fm(axis_->tickLabelFont());
        const bool across = axis_->orientation() == Qt::Horizontal;
        double room = 2.5 * fm.height();
        if (across) {
            const double ends = std::max(fm.horizontalAdvance(FormatPicture(range.lower, picture_)),
                                         fm.horizontalAdvance(FormatPicture(range.upper, picture_)));
            room = 2.0 * std::max(ends, double(fm.horizontalAdvance("0.00000")));
        }
        const double length = across ? axis_->axisRect()->width() : axis_->axisRect()->height();
        setTickCount(std::clamp(int(length / std::max(room, 1.0)), 2, 10));
        return QCPAxisTicker::getTickStep(range);
    }

    QVector<double> createTickVector(double tickStep, const QCPRange& range) override
    {
        QVector<double> ticks = ValueTicks(tickStep, range);
        // The picture keeps five decimals: ticks of tiny values would all read
        // "0". Such an axis is labelled in the general form instead.
        usePicture_ = true;
        // A label that reads "0" for a nonzero tick, or a label repeated, switches the whole axis
        // to the general form: ticks 0.01 and 0.02 both read "0.0" in Grouped1.
        QSet<QString> seen;
        for (double t : ticks) {
            const QString text = FormatPicture(t, picture_);
            if ((text == "0" && t != 0) || seen.contains(text)) usePicture_ = false;
            seen.insert(text);
        }
        return ticks;
    }

    QString getTickLabel(double tick, const QLocale&, QChar, int) override
    {
        // usePicture_ was set in createTickVector for this same set of ticks.
        if (!usePicture_) return QString::fromStdString(numforms::General(tick, 6));
        return FormatPicture(tick, picture_);
    }

private:
    QVector<double> ValueTicks(double tickStep, const QCPRange& range)
    {
        if (logarithmic && range.lower > 0) {
            // Example: a range of 0.5 to 300 gives decades -1 to 3 and ticks 0.5, 1, 2, 5, 10, 20,
            // 50, 100 and 200. A range of 1e-3 to 1e12 spans 15 decades, so every is 2 and only
            // the powers 1e-3, 1e-1 and so on up to 1e11 are kept.
            const double lo = std::floor(std::log10(range.lower)), hi = std::ceil(std::log10(range.upper));
            // Under a decade the chart's own even steps read better.
            if (std::log10(range.upper / range.lower) >= 1) {
                // Few decades: 1, 2 and 5 in each; many: every so many decades.
                const double every = std::max(1.0, std::ceil((hi - lo) / 10));
                const bool fine = hi - lo <= 4;
                QVector<double> ticks;
                for (double e = lo; e <= hi; e += every)
                    for (double m : {1.0, 2.0, 5.0}) {
                        if (m > 1 && !fine) break;
                        const double t = m * std::pow(10.0, e);
                        if (t >= range.lower && t <= range.upper) ticks.push_back(t);
                    }
                return ticks;
            }
        } else if (increment > 0 && range.size() / increment < MaxTicks) {
            QVector<double> ticks;
            for (double t = std::ceil(range.lower / increment) * increment; t <= range.upper; t += increment)
                ticks.push_back(t);
            return ticks;
        }
        // A tick that is zero but for rounding reads "0", not "1.2E-17".
        QVector<double> ticks = QCPAxisTicker::createTickVector(tickStep, range);
        // Snaps ticks within a billionth of a step of zero.
        for (double& t : ticks)
            if (std::fabs(t) < tickStep * 1e-9) t = 0.0;
        return ticks;
    }

    QCPAxis* axis_;
    TPicture picture_;
    // Decided afresh for each tick vector, so labels follow the ticks just made.
    bool usePicture_ = true;
};

namespace {

// colour is the graph's pen; fill and outline paint the marker, and outline is also the colour
// SeriesColour reports.
struct SeriesLook {
    QColor colour, fill, outline;
    QCPScatterStyle::ScatterShape shape;
};

// Indexed by series slot; callers wrap the index by SeriesCount.
const SeriesLook Looks[TOutputChart::SeriesCount] = {
    {Qt::red, Qt::red, Qt::red, QCPScatterStyle::ssSquare},
    {QColor(0, 128, 0), QColor(0, 128, 0), QColor(0, 128, 0), QCPScatterStyle::ssCircle},
    {Qt::yellow, QColor(0, 128, 192), QColor(0, 128, 192), QCPScatterStyle::ssTriangle},
    {Qt::blue, Qt::blue, Qt::blue, QCPScatterStyle::ssPlus},
    {Qt::white, QColor(128, 0, 64), QColor(128, 0, 64), QCPScatterStyle::ssTriangleInverted},
    {Qt::white, QColor(128, 255, 128), QColor(128, 255, 128), QCPScatterStyle::ssTriangle},
    {Qt::white, QColor(128, 255, 255), QColor(128, 255, 255), QCPScatterStyle::ssCircle},
    {Qt::white, QColor(128, 128, 0), QColor(128, 0, 64), QCPScatterStyle::ssDiamond},
    {Qt::white, QColor(255, 128, 0), QColor(255, 128, 0), QCPScatterStyle::ssSquare},
    {Qt::white, QColor(128, 0, 64), QColor(64, 128, 128), QCPScatterStyle::ssTriangleInverted},
};

// A range of at least 1e-10 above its minimum; where 1e-10 is lost in the
// minimum's rounding, the next number up, so that the axis stays drawable.
void Widen(double& lo, double& hi)
{
    // Example: 5 to 5 becomes 5 to 5+1e-10. At 1e8 adding 1e-10 rounds back to 1e8, so nextafter
    // is used instead.
    if (hi < lo) std::swap(lo, hi);
    if (hi - lo < 1e-10) {
        hi = lo + 1e-10;
        if (hi <= lo) hi = std::nextafter(lo, std::numeric_limits<double>::infinity());
    }
}

}  // namespace

// Indices past SeriesCount wrap, so slot SeriesCount+1 repeats slot 1's colour.
QColor SeriesColour(int i) { return Looks[i % TOutputChart::SeriesCount].outline; }

QCPScatterStyle SeriesMarker(int i, double size)
{
    const SeriesLook& look = Looks[i % TOutputChart::SeriesCount];
    return QCPScatterStyle(look.shape, QPen(look.outline, 1.2), QBrush(look.fill), size);
}

// Only the family of the base font is kept: 12-point bold.
QFont TitleFont(const QFont& base) { return QFont(base.family(), 12, QFont::Bold); }

TOutputChart::TOutputChart(QWidget* parent) : QCustomPlot(parent)
{
    setObjectName("ChOutput");
    setBackground(Qt::white);
    plotLayout()->insertRow(0);
    Title = new QCPTextElement(this, "Model Output", TitleFont(font()));
    plotLayout()->addElement(0, 0, Title);

    // The legend beside the plot, centred on its height.
    auto* side = new QCPLayoutGrid;
    // Column 1 of row 1 holds the side grid; its tiny stretch keeps it near its minimum width
    // beside the axis rect.
    plotLayout()->addElement(1, 1, side);
    plotLayout()->setColumnStretchFactor(1, 0.001);
    // The empty elements above and below the legend take the spare height; the legend's tiny row
    // stretch keeps it centred.
    side->addElement(0, 0, new QCPLayoutElement(this));
    side->addElement(1, 0, legend);
    side->addElement(2, 0, new QCPLayoutElement(this));
    side->setRowStretchFactor(1, 0.001);
    // Clear of the window's edge: there the legend's frame was cut.
    side->setMargins(QMargins(4, 0, 8, 0));
    legend->setVisible(true);
    legend->setBrush(Qt::white);
    legend->setBorderPen(QPen(Qt::black));

    // The marker graphs are added before the overlays, so markers come first in Shown. All start
    // hidden and off the legend until Plot or PlotOverlay fills them.
    for (int i = 0; i < SeriesCount; ++i) {
        QCPGraph* g = addGraph();
        const SeriesLook& look = Looks[i];
        g->setPen(QPen(look.colour));
        g->setLineStyle(QCPGraph::lsNone);
        g->setScatterStyle(SeriesMarker(i, MarkerSize));
        g->setName(QString("Series%1").arg(i + 1));
        g->setVisible(false);
        g->removeFromLegend();
        Series[i] = g;
    }
    for (int i = 0; i < SeriesCount; ++i) {
        QCPGraph* g = addGraph();
        g->setPen(QPen(Looks[i].colour, 1.5, Qt::DashLine));
        g->setLineStyle(QCPGraph::lsLine);
        g->setVisible(false);
        g->removeFromLegend();
        Overlay[i] = g;
    }

    xAxis->setLabel("Time");
    // The axes own the tickers through shared pointers; the raw pointers are kept so that
    // SetAxisScale and SetLogScale can set increment and logarithmic.
    xTicker_ = new TAxisLabels(xAxis, TPicture::Grouped1);
    yTicker_ = new TAxisLabels(yAxis, TPicture::Decimals5);
    xAxis->setTicker(QSharedPointer<QCPAxisTicker>(xTicker_));
    yAxis->setTicker(QSharedPointer<QCPAxisTicker>(yTicker_));
    xAxis->setSubTicks(false);
    yAxis->setSubTicks(false);

    xScale_.automatic = true;
    xScale_.maximum = 1;
    yScale_.autoMaximum = true;
    yScale_.maximum = 1;
    xAxis->setRange(0, 1);
    yAxis->setRange(0, 1);

    // Placed by axis rect fractions at the top left and not clipped; UpdateLogNote shows it.
    LogNote = new QCPItemText(this);
    LogNote->setObjectName("LogNote");
    LogNote->setClipToAxisRect(false);
    LogNote->position->setType(QCPItemPosition::ptAxisRectRatio);
    LogNote->position->setCoords(0.01, 0.01);
    LogNote->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
    LogNote->setBrush(Qt::white);
    LogNote->setPadding(QMargins(3, 1, 3, 1));
    LogNote->setVisible(false);

    // Any range change made outside ApplyRange, such as a drag or a zoom, sets moved_; ApplyRange
    // raises applying_ around its own change.
    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    for (QCPAxis* axis : {xAxis, yAxis})
        connect(axis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this] {
            if (!applying_) moved_ = true;
        });
    connect(this, &QCustomPlot::afterLayout, this, [this] { AfterLayout(); });
}

void TOutputChart::SetQuickMarkers(bool quick)
{
    quickMarkers_ = quick;
    for (int i = 0; i < SeriesCount; ++i) {
        if (!quick) {
            Series[i]->setScatterStyle(SeriesMarker(i, MarkerSize));
            continue;
        }
        // The marker drawn once; each point then copies it.
        const QCPScatterStyle vector = SeriesMarker(i, MarkerSize);
        // Example: a 6-pixel marker with a 1.2-pixel pen gives ceil(7.2)+2 = 10, a 10-pixel square
        // with the shape drawn at its centre.
        const int side = int(std::ceil(MarkerSize + vector.pen().widthF())) + 2;
        QPixmap picture(side, side);
        picture.fill(Qt::transparent);
        QCPPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        vector.applyTo(&painter, vector.pen());
        vector.drawShape(&painter, side / 2.0, side / 2.0);
        painter.end();
        Series[i]->setScatterStyle(QCPScatterStyle(picture));
    }
}

void TOutputChart::resizeEvent(QResizeEvent*)
{
    // Drawn once after the resizes of one showing (maximizing gives several),
    // not once for each.
    setViewport(rect());
    // The base resize handling is not called: the viewport is set here, and the queued replot
    // merges several resizes into one.
    replot(rpQueuedReplot);
}

void TOutputChart::AfterLayout()
{
    // Padding depends on the axis length in pixels, so ranges are applied again only when the axis
    // rect's size changes, and only while the view is not moved.
    if (axisRect()->size() == laidOut_) return;
    laidOut_ = axisRect()->size();
    if (!moved_) {
        ApplyRange(true);
        ApplyRange(false);
    }
    // The axis rect is prepared again after the new ranges.
    axisRect()->update(QCPLayoutElement::upPreparation);
}

void TOutputChart::ClearSeries()
{
    // The overlays are cleared as well, so a new plot never keeps the previous overlay.
    for (QCPGraph* g : Series) {
        g->data()->clear();
        g->setVisible(false);
        g->removeFromLegend();
    }
    ClearOverlay();
}

void TOutputChart::ClearOverlay()
{
    for (QCPGraph* g : Overlay) {
        g->data()->clear();
        g->setVisible(false);
        g->removeFromLegend();
    }
}

std::vector<const QCPGraph*> TOutputChart::Shown() const
{
    // Visible marker graphs first, then visible overlays; empty graphs are included.
    std::vector<const QCPGraph*> shown;
    for (const QCPGraph* g : Series)
        if (g->visible()) shown.push_back(g);
    for (const QCPGraph* g : Overlay)
        if (g->visible()) shown.push_back(g);
    return shown;
}

namespace {

// The points of one column as `type`; false at the first value that is no
// number (y / y0 with y0 = 0, an overflow), the points before it kept.
bool ColumnPoints(const TOutputTable& table, const std::vector<double>& xs, int yColumn, TValueType type,
                  QVector<double>& keys, QVector<double>& values)
{
    // Expects xs to hold at least one value per table row.
    const int rows = table.Rows();
    keys.reserve(rows);
    values.reserve(rows);
    // y0 is the first row's value. Example: with y0 = 4 and y = 6, Relative gives 1.5 and
    // Cumulative gives 2. With y0 = 0, Relative returns false before any point is added.
    const double y0 = rows > 0 ? table.Shown(0, yColumn) : 0.0;
    for (int r = 0; r < rows; ++r) {
        const double y = table.Shown(r, yColumn);
        double v = y;
        if (type == TValueType::Relative) {
            if (y0 == 0.0) return false;
            v = y / y0;
        } else if (type == TValueType::Cumulative) {
            v = y - y0;
        }
        if (!std::isfinite(v) || !std::isfinite(xs[size_t(r)])) return false;
        keys.push_back(xs[size_t(r)]);
        values.push_back(v);
    }
    return true;
}

std::vector<double> ColumnValues(const TOutputTable& table, int column)
{
    std::vector<double> xs(size_t(table.Rows()));
    for (int r = 0; r < table.Rows(); ++r) xs[size_t(r)] = table.Shown(r, column);
    return xs;
}

}  // namespace

bool TOutputChart::Plot(const TOutputTable& table, int xColumn, const std::vector<int>& yColumns, TValueType type)
{
    ClearSeries();
    if (xColumn >= 0) xAxis->setLabel(QString::fromStdString(table.Label(xColumn)));
    const int rows = table.Rows();
    // Columns past SeriesCount are not drawn. The count of series shown is made visible and put on
    // the legend before any data is read.
    const int count = std::min(int(yColumns.size()), SeriesCount);
    for (int n = 0; n < count; ++n) {
        Series[n]->setVisible(true);
        Series[n]->addToLegend();
    }

    // A plot without an x column succeeds only when there are no rows or no columns to draw;
    // otherwise the loop never runs.
    bool ok = xColumn >= 0 || rows == 0 || count == 0;
    const std::vector<double> xs = xColumn >= 0 ? ColumnValues(table, xColumn) : std::vector<double>();
    // Passed to setData as already sorted, so keys that already increase are not sorted again.
    const bool sorted = std::is_sorted(xs.begin(), xs.end());
    for (int n = 0; n < count && ok; ++n) {
        const int yColumn = yColumns[size_t(n)];
        if (yColumn < 0) {
            ok = rows == 0;
            break;
        }
        QVector<double> keys, values;
        ok = ColumnPoints(table, xs, yColumn, type, keys, values);
        // A series that gets no points keeps its earlier name.
        if (!keys.isEmpty()) Series[n]->setName(QString::fromStdString(table.Label(yColumn)));
        Series[n]->setData(keys, values, sorted);
    }

    // The axes are titled from the drawn columns only, then both axes fit the data again.
    TitleAxes(table, std::vector<int>(yColumns.begin(), yColumns.begin() + count), type);
    SetAxisScale(false, true, 0, 0, 0);
    SetAxisScale(true, true, 0, 0, 0);
    return ok;
}

// A chart printed or saved says what it shows: the left axis its units (and
// for one series its name), the title a relative or cumulative change.
bool TOutputChart::PlotOverlay(const TOutputTable& table, int xColumn, const std::vector<int>& yColumns,
                               TValueType type, const QString& fileName)
{
    ClearOverlay();
    const int count = std::min(int(yColumns.size()), SeriesCount);
    // Unlike Plot, a failing column does not stop the others: each column is still drawn and the
    // failure is kept in ok.
    bool ok = xColumn >= 0 || table.Rows() == 0 || count == 0;
    const std::vector<double> xs = xColumn >= 0 ? ColumnValues(table, xColumn) : std::vector<double>();
    const bool sorted = std::is_sorted(xs.begin(), xs.end());
    for (int n = 0; n < count && xColumn >= 0; ++n) {
        const int yColumn = yColumns[size_t(n)];
        if (yColumn < 0) {
            ok = ok && table.Rows() == 0;
            continue;
        }
        QVector<double> keys, values;
        // ColumnPoints comes first in the expression, so an earlier failure does not skip drawing
        // this column.
        ok = ColumnPoints(table, xs, yColumn, type, keys, values) && ok;
        Overlay[n]->setName(QString::fromStdString(table.Label(yColumn)) + " (" + fileName + ")");
        Overlay[n]->setData(keys, values, sorted);
        Overlay[n]->setVisible(true);
        Overlay[n]->addToLegend();
    }
    SetAxisScale(false, true, 0, 0, 0);
    SetAxisScale(true, true, 0, 0, 0);
    return ok;
}

void TOutputChart::TitleAxes(const TOutputTable& table, const std::vector<int>& yColumns, TValueType type)
{
    QStringList units;
    // Units keep their first order without repeats: "kg", "m" and "kg" give "kg, m".
    for (int c : yColumns) {
        if (c < 0) continue;
        const QString u = QString::fromStdString(table.Units(c));
        if (!u.isEmpty() && !units.contains(u)) units << u;
    }
    const QString unitText = units.join(", ");
    QString label;
    switch (type) {
        case TValueType::Actual:
            // One drawn column of Actual values is labelled with its name and units, as in "Mass
            // (kg)"; several columns get the units alone.
            if (yColumns.size() == 1 && yColumns[0] >= 0) {
                label = QString::fromStdString(table.Label(yColumns[0]));
                if (!unitText.isEmpty()) label += " (" + unitText + ")";
            } else {
                label = unitText;
            }
            break;
        case TValueType::Relative: label = "Relative change y/y0 (no units)"; break;
        case TValueType::Cumulative:
            label = "Cumulative change y-y0" + (unitText.isEmpty() ? QString() : " (" + unitText + ")");
            break;
    }
    yAxis->setLabel(label);
    // The title as the window or the program set it, with the mode after it.
    QString title = Title->text();
    // The earlier suffix is removed first, so repeated calls do not stack suffixes: "Model Output:
    // Relative Change (y/y0)" followed by Actual gives "Model Output".
    if (!modeSuffix_.isEmpty() && title.endsWith(modeSuffix_)) title.chop(modeSuffix_.size());
    modeSuffix_ = type == TValueType::Relative     ? ": Relative Change (y/y0)"
                  : type == TValueType::Cumulative ? ": Cumulative Change (y-y0)"
                                                   : "";
    Title->setText(title + modeSuffix_);
}

bool TOutputChart::DataRange(bool isX, double& lo, double& hi) const
{
    // lo and hi are left untouched when no visible graph has points.
    bool any = false;
    for (const QCPGraph* g : Shown()) {
        if (g->data()->isEmpty()) continue;
        bool found = false;
        const QCPRange r = isX ? g->getKeyRange(found) : g->getValueRange(found);
        if (!found) continue;
        lo = any ? std::min(lo, r.lower) : r.lower;
        hi = any ? std::max(hi, r.upper) : r.upper;
        any = true;
    }
    return any;
}

void TOutputChart::SetAxisScale(bool isX, bool automatic, double minimum, double maximum, double increment)
{
    TAxisScale& s = isX ? xScale_ : yScale_;
    if (automatic) {
        double lo = 0, hi = 0;
        // An automatic x range keeps its earlier bounds when no data is shown. An automatic y
        // range always reaches 0: data 3 to 8 gives 0 to 8, data -2 to 5 stays -2 to 5, and no
        // data gives 0 to 0, widened to 1e-10.
        const bool any = DataRange(isX, lo, hi);
        if (isX) {
            s.automatic = true;
            if (any) {
                s.minimum = lo;
                s.maximum = hi;
            }
        } else {
            s.automatic = false;
            s.autoMaximum = false;
            s.minimum = any ? std::min(0.0, lo) : 0.0;
            s.maximum = any ? hi : 0.0;
        }
    } else {
        s.automatic = false;
        s.autoMaximum = false;
        // Only a set scale changes the increment; the automatic path keeps the increment it had.
        s.increment = increment;
        s.minimum = minimum;
        s.maximum = maximum;
    }
    Widen(s.minimum, s.maximum);
    (isX ? xTicker_ : yTicker_)->increment = s.increment;
    ApplyRange(isX);
}

void TOutputChart::SetLogScale(bool isX, bool logarithmic)
{
    (isX ? xScale_ : yScale_).logarithmic = logarithmic;
    (isX ? xTicker_ : yTicker_)->logarithmic = logarithmic;
    (isX ? xAxis : yAxis)->setScaleType(logarithmic ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
    ApplyRange(isX);
}

double TOutputChart::LogStart(bool isX) const
{
    const TAxisScale& s = isX ? xScale_ : yScale_;
    // Example: a range of 0 to 50 whose smallest positive plotted value is 0.2 starts at 0.2. With
    // no positive value below the maximum it starts at 50/1000 = 0.05.
    if (s.minimum > 0 || !(s.maximum > 0)) return s.minimum;
    double positive = s.maximum;
    for (const QCPGraph* g : Shown()) {
        bool found = false;
        const QCPRange r = isX ? g->getKeyRange(found, QCP::sdPositive) : g->getValueRange(found, QCP::sdPositive);
        if (found) positive = std::min(positive, r.lower);
    }
    return positive < s.maximum ? positive : s.maximum / 1000;
}

int TOutputChart::PointsNotDrawn() const
{
    const bool x = xScale_.logarithmic, y = yScale_.logarithmic;
    if (!x && !y) return 0;
    int n = 0;
    for (const QCPGraph* g : Shown()) {
        // A point counts once even when both coordinates are out; NaN counts as well, since it is
        // not greater than 0.
        for (const QCPGraphData& p : *g->data()) n += (x && !(p.key > 0)) || (y && !(p.value > 0));
    }
    return n;
}

void TOutputChart::UpdateLogNote()
{
    const int n = PointsNotDrawn();
    LogNote->setVisible(n > 0);
    if (n > 0)
        LogNote->setText(n == 1 ? QString("1 point at or below zero is not drawn on the logarithmic axis.")
                                : QString("%1 points at or below zero are not drawn on the logarithmic axis.").arg(n));
}

// The axis shows its range with room for the markers at both ends.
void TOutputChart::ApplyRange(bool isX)
{
    const TAxisScale& s = isX ? xScale_ : yScale_;
    QCPAxis* axis = isX ? xAxis : yAxis;
    // Clearing moved_ here lets AfterLayout keep this range up to date after a resize.
    moved_ = false;
    double lo = s.minimum, hi = s.maximum;
    // A logarithmic axis cannot reach 0: it starts at the smallest positive
    // value plotted instead (the range itself keeps its minimum); the points
    // it cannot show are counted on the chart.
    if (s.logarithmic && lo <= 0 && hi > 0) lo = LogStart(isX);
    UpdateLogNote();
    const double length = isX ? axisRect()->width() : axisRect()->height();
    // The padding leaves EdgeRoom, 4 pixels, beyond each end. Example: a 404-pixel axis gives
    // 4/396, about 0.0101, so 0 to 100 becomes -1.01 to 101.01. An axis of 16 pixels or less uses
    // 0.02.
    const double fraction = length > 4 * EdgeRoom ? EdgeRoom / (length - 2 * EdgeRoom) : 0.02;
    // A logarithmic axis is padded in powers of ten. One whose range has no positive bound is left
    // unpadded.
    if (s.logarithmic && lo > 0) {
        const double l = std::log10(lo), h = std::log10(hi), d = (h - l) * fraction;
        lo = std::pow(10.0, l - d);
        hi = std::pow(10.0, h + d);
    } else if (!s.logarithmic) {
        const double d = (hi - lo) * fraction;
        // Padding that would overflow or give an empty range is dropped.
        if (std::isfinite(lo - d) && std::isfinite(hi + d) && hi + d > lo - d) {
            lo -= d;
            hi += d;
        }
    }
    applying_ = true;
    axis->setRange(lo, hi);
    applying_ = false;
}

void TOutputChart::RestoreView()
{
    ApplyRange(true);
    ApplyRange(false);
    Redraw();
}

void TOutputChart::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The base handling runs first, then the stored ranges are applied again, undoing any drag or
    // zoom.
    QCustomPlot::mouseDoubleClickEvent(event);
    RestoreView();
}
