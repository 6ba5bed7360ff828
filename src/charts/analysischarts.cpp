/*
 * Draws charts of analysis results with QCustomPlot and saves them as PNG or PDF. CsvTable holds a
 * parsed CSV file and refuses infinite numbers anywhere in it. DrawAnalysis sends a table to one
 * drawer per ChartKind. DrawFit and DrawMcmc instead read fixed file names from a run directory.
 * Each drawer picks the rows of one variable, calls Frame to add the title and legend, and then
 * adds plottables, axis ranges and labels to the caller's plot. Frame must run before any panel
 * grid is built, because the grids go into layout row 1 below the title. SavePicture then lays the
 * plot out at the picture's size, draws it into memory and writes the file.
 */
#include "charts/analysischarts.h"

#include <qcustomplot.h>

#include <QBuffer>
#include <QPageLayout>
#include <QPdfWriter>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "charts/chart.h"
#include "files/createanew.h"
#include "files/csv.h"
#include "files/textio.h"
#include "model/stypes.h"

namespace charts {

namespace {

// Marks a missing cell or an absent value. The drawers test it with std::isfinite or std::isnan,
// because NaN compares unequal to everything, itself included.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Items are separated by ", " for error messages that list what a file holds; for example {"a",
// "b"} gives "a, b", and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items)
{
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

// Turns the reader's csv::CsvError into ChartError, so that callers of the chart code catch a
// single error type.
std::string ReadText(const std::string& path)
{
    try {
        return csv::ReadWholeFile(path, path);
    } catch (const csv::CsvError& e) {
        throw ChartError(e.what());
    }
}

// These spellings all read as a missing value. Any other text goes on to number parsing.
bool IsMissing(std::string_view s) { return s.empty() || s == "nan" || s == "NaN" || s == "NA" || s == "-nan"; }

// A missing value comes back as Number with v set to NaN, so callers treat only NotANumber and
// NotFinite as errors.
enum class NumberRead { Number, NotANumber, NotFinite };

// A missing value ("nan", "NA", empty) is NaN; an infinity, or a number past
// the range of a double, is no value a chart can draw.
NumberRead ParseNumber(std::string_view s, double& v)
{
    // Testing for a missing value first also keeps an empty string away from s.front() below.
    if (IsMissing(s)) {
        v = NaN;
        return NumberRead::Number;
    }
    // std::from_chars does not accept a leading '+', so it is dropped here. A lone "+" becomes
    // empty and fails below as NotANumber.
    if (s.front() == '+') s.remove_prefix(1);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole cell must be consumed. "3abc" reads 3 but leaves text behind, and an empty rest
    // leaves ptr at the start; both count as NotANumber.
    if (r.ptr != s.data() + s.size() || r.ptr == s.data()) return NumberRead::NotANumber;
    // On a range error from_chars gives no usable value, so strtod reads the text again. "1e400"
    // becomes infinity and is NotFinite; "1e-400" becomes a tiny or zero value and is accepted.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as a tiny number; overflow as none.
        const double d = std::strtod(std::string(s).c_str(), nullptr);
        if (std::isinf(d)) return NumberRead::NotFinite;
        v = d;
        return NumberRead::Number;
    }
    if (r.ec != std::errc()) return NumberRead::NotANumber;
    // from_chars accepts spellings such as "inf", which arrive here and are reported as NotFinite
    // rather than as text.
    return std::isfinite(v) ? NumberRead::Number : NumberRead::NotFinite;
}

// The message quotes the cell after textio::ForMessage with a limit of 60. It says "not a finite
// number" only for NotFinite; every other outcome reads "not a number".
std::string NumberProblem(NumberRead read, const std::string& cell)
{
    return "'" + textio::ForMessage(cell, 60) +
           (read == NumberRead::NotFinite ? "' is not a finite number" : "' is not a number");
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// With an empty titleHead the rest stands alone; otherwise "run1" and "x" give "run1: x".
std::string Head(const std::string& titleHead, const std::string& rest)
{
    return titleHead.empty() ? rest : titleHead + ": " + rest;
}

// The output chart's frame: white, the title above, the legend beside the
// plot centred on its height.
void Frame(QCustomPlot& plot, const std::string& title)
{
    plot.setBackground(Qt::white);
    // Inserting row 0 pushes the plot's default axis rect down to row 1 and leaves row 0 for the
    // title. PanelGrid, DrawConvergence, DrawScatter and DrawFitPanels rely on this when they put
    // their grids at (1, 0).
    plot.plotLayout()->insertRow(0);
    plot.plotLayout()->addElement(0, 0, new QCPTextElement(&plot, Q(title), TitleFont(plot.font())));
    auto* side = new QCPLayoutGrid;
    // The side column sits at (1, 1) beside the axis rect. A stretch factor of 0.001 gives it
    // almost none of the spare width, so it stays about as wide as the legend needs.
    plot.plotLayout()->addElement(1, 1, side);
    plot.plotLayout()->setColumnStretchFactor(1, 0.001);
    // Empty elements above and below the legend take the spare height, because the legend's own
    // row gets a stretch of only 0.001; this centres the legend vertically. Adding plot.legend
    // here moves it out of its default place.
    side->addElement(0, 0, new QCPLayoutElement(&plot));
    side->addElement(1, 0, plot.legend);
    side->addElement(2, 0, new QCPLayoutElement(&plot));
    side->setRowStretchFactor(1, 0.001);
    // Room for the legend's right border inside the picture.
    side->setMargins(QMargins(0, 0, 6, 0));
    plot.legend->setVisible(true);
    plot.legend->setBrush(Qt::white);
    plot.legend->setBorderPen(QPen(Qt::black));
}

// The colour is taken by value, so the caller's colour keeps its alpha. Alpha runs from 0 (clear)
// to 255 (opaque).
QColor Alpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

// The rows of one variable: `var` or, when empty, the file's first.
std::vector<size_t> VariableRows(const CsvTable& t, std::string& var)
{
    // Column throws a ChartError naming the header when the file has no "variable" column.
    const size_t col = t.Column("variable");
    std::vector<std::string> seen;
    std::vector<size_t> rows;
    for (size_t r = 0; r < t.Rows(); ++r) {
        const std::string& v = t.Text(r, col);
        // Every distinct variable is kept in file order, only so that the error message can list
        // them.
        if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
        // var is an out-parameter. When it arrives empty, the first row's variable is chosen and
        // returned for the caller's title. For variables a, b, a and an empty var, var becomes "a"
        // and the rows are {0, 2}.
        if (var.empty()) var = v;
        if (v == var) rows.push_back(r);
    }
    // An empty table and an unknown variable are both errors, so callers may use rows[0] without a
    // check.
    if (seen.empty()) throw ChartError(t.Name() + ": no data rows");
    if (rows.empty()) throw ChartError(t.Name() + ": no rows for variable '" + var + "'; it has " + Join(seen));
    return rows;
}

// Gives a suffix such as " (mean)" from the given row's "reduce" cell, or nothing when the file
// has no such column.
std::string Reduction(const CsvTable& t, size_t row)
{
    return t.Has("reduce") ? " (" + t.Text(row, t.Column("reduce")) + ")" : "";
}

// Factor names as the labels of a category axis at 1, 2, ...
void CategoryAxis(QCPAxis* axis, const std::vector<std::string>& names, const std::vector<double>& keys)
{
    // The ticker draws a text label at each key instead of numbers; names and keys must be the
    // same length.
    auto ticker = QSharedPointer<QCPAxisTickerText>::create();
    for (size_t i = 0; i < names.size(); ++i) ticker->addTick(keys[i], Q(names[i]));
    axis->setTicker(ticker);
    axis->setSubTicks(false);
    axis->setTickLength(0, 4);
    axis->grid()->setVisible(false);
    // Half a bar and a little more of room on each side: keys 1 to 5 give a range of 0.3 to 5.7.
    // With no keys the range is 0 to 1.
    axis->setRange(keys.empty() ? 0 : *std::min_element(keys.begin(), keys.end()) - 0.7,
                   keys.empty() ? 1 : *std::max_element(keys.begin(), keys.end()) + 0.7);
}

// An axis from min(0, lo) to hi with a little room above (and below when
// negative).
void ValueRange(QCPAxis* axis, double lo, double hi, double room = 0.08)
{
    // Zero is always inside the range. lo = 0.2 and hi = 1 give 0 to 1.08. lo = -0.5 and hi = 2
    // give d = 0.2 and -0.7 to 2.2. lo = hi = 0 becomes 0 to 1 before padding.
    lo = std::min(0.0, lo);
    hi = std::max(0.0, hi);
    if (!(hi > lo)) hi = lo + 1;
    const double d = (hi - lo) * room;
    axis->setRange(lo < 0 ? lo - d : lo, hi + d);
}

// key and value choose the orientation: the tornado passes the y axis as key for horizontal bars,
// and Sobol passes the x axis. The outline is drawn in the full colour of `look`, and the fill at
// alpha 170.
QCPBars* Bars(QCustomPlot& plot, QCPAxis* key, QCPAxis* value, int look, const QString& name)
{
    auto* b = new QCPBars(key, value);
    b->setName(name);
    b->setPen(QPen(SeriesColour(look), 1.2));
    b->setBrush(Alpha(SeriesColour(look), 170));
    (void)plot;
    return b;
}

// Error bars from the intervals [low, high] around the values; NaN bounds
// (no bootstrap) draw none.
QCPErrorBars* Intervals(QCPAbstractPlottable* of, QCPAxis* key, QCPAxis* value, QCPErrorBars::ErrorType type,
                        const std::vector<double>& v, const std::vector<double>& low, const std::vector<double>& high,
                        const QString& name)
{
    // low and high must hold at least v.size() entries. The error bars follow the data plottable's
    // points by position, so v must be in the same order as that plottable's data.
    auto* e = new QCPErrorBars(key, value);
    e->setDataPlottable(of);
    e->setErrorType(type);
    e->setName(name);
    e->setPen(QPen(Qt::black, 1.2));
    e->setWhiskerWidth(7);
    QVector<double> minus, plus;
    for (size_t i = 0; i < v.size(); ++i) {
        // A non-finite value or bound gives zero-length whiskers at that point. For v = 0.4, low =
        // 0.3 and high = 0.7, the lengths are minus 0.1 and plus 0.3. A bound on the wrong side of
        // v is clamped to 0.
        const bool have = std::isfinite(low[i]) && std::isfinite(high[i]) && std::isfinite(v[i]);
        minus.push_back(have ? std::max(0.0, v[i] - low[i]) : 0.0);
        plus.push_back(have ? std::max(0.0, high[i] - v[i]) : 0.0);
    }
    e->setData(minus, plus);
    return e;
}

// Tornado ----------------------------------------------------------------------

void DrawTornado(QCustomPlot& plot, const CsvTable& t, const ChartRequest& rq)
{
    // A copy, so that TornadoBars and VariableRows can fill in the chosen variable for the title.
    std::string var = rq.var;
    // The bars come back sorted by absolute length, largest first, with NaN lengths last.
    const std::vector<TornadoBar> bars = TornadoBars(t, var);
    const bool morris = !t.Has("L1");
    // Called again with var already resolved. It is needed only for rows[0], the row whose
    // "reduce" cell goes into the title.
    const std::vector<size_t> rows = VariableRows(t, var);
    Frame(plot, Head(rq.titleHead, var + Reduction(t, rows[0]) + ": " +
                                       (morris ? "Morris mu* and sigma" : "local sensitivity, L1 of S(t)")));
    // The longest bar on top.
    std::vector<std::string> names;
    QVector<double> keys, first, second;
    std::vector<double> keyList;
    double lo = 0, hi = 0;
    for (size_t i = 0; i < bars.size(); ++i) {
        // Keys count down from the number of bars. With 4 bars the first, longest bar gets key 4
        // and sits at the top of the y axis.
        const double key = double(bars.size() - i);
        names.push_back(bars[i].factor);
        keyList.push_back(key);
        keys.push_back(key);
        first.push_back(bars[i].length);
        second.push_back(bars[i].second);
        // The range includes sigma only for Morris data. The local summary has no second value, so
        // 0 stands in for it and cannot widen the range.
        for (double v : {bars[i].length, morris ? bars[i].second : 0.0})
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
    }
    if (morris) {
        QCPBars* a = Bars(plot, plot.yAxis, plot.xAxis, 0, "mu*");
        a->setData(keys, first);
        auto* group = new QCPBarsGroup(&plot);
        QCPBars* b = Bars(plot, plot.yAxis, plot.xAxis, 1, "sigma");
        b->setData(keys, second);
        a->setWidth(0.38);
        b->setWidth(0.38);
        // The group stacks upwards: mu* above its sigma.
        b->setBarsGroup(group);
        a->setBarsGroup(group);
    } else if (t.Has("mean")) {
        // L1 has no sign; the mean of S(t) tells whether the output rises or
        // falls with the factor: the bars keep their length L1 and take the
        // colour of that sign.
        QVector<double> upKeys, up, downKeys, down;
        for (int i = 0; i < keys.size(); ++i) {
            // A NaN mean fails the `< 0` test, so a factor without a mean is drawn in the "rises"
            // colour.
            const bool falls = bars[size_t(i)].mean < 0;
            (falls ? downKeys : upKeys).push_back(keys[i]);
            (falls ? down : up).push_back(first[i]);
        }
        QCPBars* rises = Bars(plot, plot.yAxis, plot.xAxis, 0, "L1, mean S(t) >= 0");
        QCPBars* fallsBars = Bars(plot, plot.yAxis, plot.xAxis, 1, "L1, mean S(t) < 0");
        rises->setData(upKeys, up);
        fallsBars->setData(downKeys, down);
        for (QCPBars* b : {rises, fallsBars}) {
            b->setWidth(0.6);
            // An empty series, for example when no factor falls, keeps no legend entry.
            if (b->data()->isEmpty()) b->removeFromLegend();
        }
    } else {
        QCPBars* a = Bars(plot, plot.yAxis, plot.xAxis, 0, "L1");
        a->setData(keys, first);
        a->setWidth(0.6);
    }
    // The categories go on the y axis and the values on the x axis, because the tornado is drawn
    // horizontally.
    CategoryAxis(plot.yAxis, names, keyList);
    ValueRange(plot.xAxis, lo, hi);
    plot.xAxis->setLabel(morris ? "mu*, sigma of the elementary effects" : "L1 = mean |S(t)|");
}

// Morris mu*-sigma -------------------------------------------------------------

// Each point's label beside it where it covers no other label, point or
// interval (`bars`: from (low, y) to (high, y) in plot coordinates): right
// above, right below, left above or left below, in that order.
void PlaceLabels(QCustomPlot& plot, const std::vector<QCPItemText*>& labels, const std::vector<QLineF>& bars)
{
    // Each point blocks a 10 x 10 pixel square around itself. Pixel positions are valid only after
    // a layout, which is why this runs from the afterLayout signal.
    std::vector<QRectF> taken;
    for (const QCPItemText* l : labels) {
        const QPointF p = l->position->pixelPosition();
        taken.push_back(QRectF(p.x() - 5, p.y() - 5, 10, 10));
    }
    for (const QLineF& b : bars) {
        // The interval ends are in plot coordinates. They are turned into pixels, and each
        // interval blocks a strip 6 pixels high along its line.
        const double x1 = plot.xAxis->coordToPixel(b.x1()), x2 = plot.xAxis->coordToPixel(b.x2());
        const double y = plot.yAxis->coordToPixel(b.y1());
        taken.push_back(QRectF(std::min(x1, x2), y - 3, std::fabs(x2 - x1), 6));
    }
    // Labels are placed in order, and each chosen box is added to `taken`, so an earlier label has
    // first choice of the free places.
    for (QCPItemText* l : labels) {
        const QPointF p = l->position->pixelPosition();
        const QFontMetricsF fm(l->font());
        const double w = fm.horizontalAdvance(l->text()) + 2, h = fm.height();
        const struct {
            Qt::Alignment align;
            QMargins pad;
            QRectF box;
        } tries[] = {
            {Qt::AlignLeft | Qt::AlignBottom, {6, 0, 0, 3}, QRectF(p.x() + 6, p.y() - 3 - h, w, h)},
            {Qt::AlignLeft | Qt::AlignTop, {6, 3, 0, 0}, QRectF(p.x() + 6, p.y() + 3, w, h)},
            {Qt::AlignRight | Qt::AlignBottom, {0, 0, 6, 3}, QRectF(p.x() - 6 - w, p.y() - 3 - h, w, h)},
            {Qt::AlignRight | Qt::AlignTop, {0, 3, 6, 0}, QRectF(p.x() - 6 - w, p.y() + 3, w, h)},
        };
        // When all four places collide, the label falls back to the first: right above its point.
        size_t pick = 0;
        for (size_t i = 0; i < std::size(tries); ++i) {
            const bool clear =
                std::none_of(taken.begin(), taken.end(), [&](const QRectF& r) { return r.intersects(tries[i].box); });
            if (clear) {
                pick = i;
                break;
            }
        }
        // Each alignment matches its box. AlignLeft|AlignBottom anchors the text's bottom-left
        // corner at the point, and the padding of 6 right and 3 up moves it into the box tried
        // first.
        l->setPositionAlignment(tries[pick].align);
        l->setPadding(tries[pick].pad);
        taken.push_back(tries[pick].box);
    }
}

void DrawMuStar(QCustomPlot& plot, const CsvTable& t, const ChartRequest& rq)
{
    std::string var = rq.var;
    // Every row of the variable is read, but only rows with a finite mu* and sigma are drawn
    // below.
    const std::vector<size_t> rows = VariableRows(t, var);
    const size_t cf = t.Column("factor"), cm = t.Column("mu_star"), cs = t.Column("sigma");
    // Intervals are shown only when the file has both bound columns.
    const bool interval = t.Has("mu_star_low") && t.Has("mu_star_high");
    Frame(plot, Head(rq.titleHead, var + Reduction(t, rows[0]) + ": Morris mu* and sigma"));
    QVector<double> x, y;
    std::vector<double> xs, lows, highs;
    std::vector<QCPItemText*> labels;
    std::vector<QLineF> bars;
    double hi = 0, top = 0;
    // The graph keeps its points in key order and its error bars go by
    // position among them: put the rows in that order here, stably, and give
    // the graph its data as already sorted, so each interval stays with its row.
    std::vector<size_t> drawn;
    for (size_t r : rows)
        if (std::isfinite(t.Number(r, cm)) && std::isfinite(t.Number(r, cs))) drawn.push_back(r);
    // Sorting by mu* with stable_sort keeps file order among equal mu* values. The error bars
    // below then match points by position.
    std::stable_sort(drawn.begin(), drawn.end(), [&](size_t a, size_t b) { return t.Number(a, cm) < t.Number(b, cm); });
    for (size_t r : drawn) {
        const double m = t.Number(r, cm), s = t.Number(r, cs);
        x.push_back(m);
        y.push_back(s);
        xs.push_back(m);
        // A NaN bound is stored when the file has no interval columns, so lows and highs always
        // stay the same length as xs.
        lows.push_back(interval ? t.Number(r, t.Column("mu_star_low")) : NaN);
        highs.push_back(interval ? t.Number(r, t.Column("mu_star_high")) : NaN);
        // hi covers each drawn mu* and each finite upper bound, so the right-hand whiskers fit
        // inside the axis.
        hi = std::max({hi, m, std::isfinite(highs.back()) ? highs.back() : 0.0});
        if (std::isfinite(lows.back()) && std::isfinite(highs.back()))
            bars.push_back(QLineF(lows.back(), s, highs.back(), s));
        top = std::max(top, s);
        auto* label = new QCPItemText(&plot);
        label->position->setType(QCPItemPosition::ptPlotCoords);
        label->position->setCoords(m, s);
        label->setText(Q(t.Text(r, cf)));
        // Unclipped, so a label near the edge of the axis rect can still be drawn outside it.
        label->setClipToAxisRect(false);
        labels.push_back(label);
    }
    const double edge = std::max(hi, top);
    QCPGraph* diagonal = plot.addGraph();
    diagonal->setName("sigma = mu*");
    diagonal->setPen(QPen(Qt::gray, 1, Qt::DashLine));
    // The diagonal sigma = mu* runs from 0 to 1.2 times the largest drawn value; for a top value
    // of 2 it ends at (2.4, 2.4). Without any positive value it ends at (1, 1).
    diagonal->setData(QVector<double>{0, edge > 0 ? edge * 1.2 : 1}, QVector<double>{0, edge > 0 ? edge * 1.2 : 1});
    QCPGraph* points = plot.addGraph();
    points->setName("factor");
    points->setLineStyle(QCPGraph::lsNone);
    points->setScatterStyle(SeriesMarker(0, 8));
    // The third argument tells the graph that the data are already sorted. This keeps the order
    // built above, which the error bars follow by position.
    points->setData(x, y, true);
    if (interval) {
        // Only an interval that the file has: without a bootstrap they are NaN.
        const bool any = std::any_of(lows.begin(), lows.end(), [](double v) { return std::isfinite(v); });
        if (any) {
            QCPErrorBars* e =
                Intervals(points, plot.xAxis, plot.yAxis, QCPErrorBars::etKeyError, xs, lows, highs, "mu* interval");
            e->setPen(QPen(SeriesColour(0), 1));
        }
    }
    // The lambda copies the label and interval lists and refers to the plot. It runs on every
    // layout, so labels are placed again after a resize such as the one SavePicture makes.
    QObject::connect(&plot, &QCustomPlot::afterLayout, &plot,
                     [&plot, labels, bars] { PlaceLabels(plot, labels, bars); });
    // Room on the right for the labels.
    ValueRange(plot.xAxis, 0, hi, 0.25);
    // A smaller margin on sigma than on mu*, since the labels mostly need room to the right.
    ValueRange(plot.yAxis, 0, top, 0.12);
    plot.xAxis->setLabel("mu* (mean |elementary effect|)");
    plot.yAxis->setLabel("sigma (sd of the elementary effects)");
}

// Sobol ------------------------------------------------------------------------

void DrawSobol(QCustomPlot& plot, const CsvTable& t, const ChartRequest& rq)
{
    std::string var = rq.var;
    const std::vector<size_t> rows = VariableRows(t, var);
    // All six index columns are required, even for a radial design whose S1 columns hold only NaN;
    // Column throws when one is missing.
    const size_t cf = t.Column("factor"), c1 = t.Column("S1"), c1l = t.Column("S1_low"), c1h = t.Column("S1_high"),
                 ct = t.Column("ST"), ctl = t.Column("ST_low"), cth = t.Column("ST_high");
    std::string n;
    // The sample size shown in the title is taken from the first row of the variable.
    if (t.Has("N")) n = ", N = " + t.Text(rows[0], t.Column("N"));
    Frame(plot, Head(rq.titleHead, var + Reduction(t, rows[0]) + ": Sobol indices" + n));
    std::vector<std::string> names;
    std::vector<double> keyList, s1, s1l, s1h, st, stl, sth;
    double lo = 0, hi = 0;
    for (size_t r : rows) {
        names.push_back(t.Text(r, cf));
        // Categories are numbered 1, 2, ... in file row order, not sorted by size.
        keyList.push_back(double(names.size()));
        s1.push_back(t.Number(r, c1));
        s1l.push_back(t.Number(r, c1l));
        s1h.push_back(t.Number(r, c1h));
        st.push_back(t.Number(r, ct));
        stl.push_back(t.Number(r, ctl));
        sth.push_back(t.Number(r, cth));
        // Bounds are included in the range, so whiskers stay inside the axis.
        for (double v : {s1.back(), s1l.back(), s1h.back(), st.back(), stl.back(), sth.back()})
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
    }
    const QVector<double> keys(keyList.begin(), keyList.end());
    // A radial design has no first-order indices (S1 all NaN): no bars and
    // no legend entry for what the file does not hold.
    const bool haveFirst = std::any_of(s1.begin(), s1.end(), [](double v) { return std::isfinite(v); });
    // Bars in one group are set side by side at each key, so S1 and ST share a category without
    // covering each other.
    auto* group = new QCPBarsGroup(&plot);
    QCPBars* first = haveFirst ? Bars(plot, plot.xAxis, plot.yAxis, 0, "S1 (first order)") : nullptr;
    QCPBars* total = Bars(plot, plot.xAxis, plot.yAxis, 1, "ST (total)");
    if (first) first->setData(keys, QVector<double>(s1.begin(), s1.end()));
    total->setData(keys, QVector<double>(st.begin(), st.end()));
    for (QCPBars* b : {first, total}) {
        if (!b) continue;
        b->setWidth(0.36);
        b->setBarsGroup(group);
    }
    // The confidence level shown in the legend text comes from the first row's "conf" cell.
    const QString conf = t.Has("conf") ? " (" + Q(t.Text(rows[0], t.Column("conf"))) + ")" : QString();
    if (first)
        Intervals(first, plot.xAxis, plot.yAxis, QCPErrorBars::etValueError, s1, s1l, s1h, "bootstrap interval" + conf);
    QCPErrorBars* totalIntervals =
        Intervals(total, plot.xAxis, plot.yAxis, QCPErrorBars::etValueError, st, stl, sth, "bootstrap interval" + conf);
    const auto finite = [](const std::vector<double>& v) {
        return std::any_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
    };
    // Both interval series carry the same name, so the legend keeps only the S1 one. Without S1
    // the ST entry stays, but only when some ST bound is finite.
    if (first || !(finite(stl) && finite(sth))) totalIntervals->removeFromLegend();
    CategoryAxis(plot.xAxis, names, keyList);
    ValueRange(plot.yAxis, lo, std::max(hi, 0.0));
    plot.yAxis->setLabel("Sobol index");
    plot.xAxis->setLabel("factor");
}

// Indices over time and over the sample -------------------------------------------

// One factor's curve of an index: keys (time or N) with the value and its
// interval, in key order.
struct Curve {
    std::string factor;
    // width is high minus low per key, so it is NaN where either bound is missing.
    QVector<double> key, value, low, high, width;
};

// The rows of one variable and one index (`index`, or when empty the
// first one the variable has), a curve per factor in file order.
std::vector<Curve> IndexCurves(const CsvTable& t, const std::vector<size_t>& rows, const std::string& keyColumn,
                               std::string& index)
{
    // All six columns must exist, whatever the chosen index.
    const size_t cf = t.Column("factor"), ci = t.Column("index"), ck = t.Column(keyColumn), cv = t.Column("value"),
                 cl = t.Column("low"), ch = t.Column("high");
    std::vector<std::string> seen;
    for (size_t r : rows) {
        const std::string& i = t.Text(r, ci);
        if (std::find(seen.begin(), seen.end(), i) == seen.end()) seen.push_back(i);
    }
    // index is an out-parameter: when empty it becomes the first index named among the rows, for
    // the title and axis label.
    if (index.empty()) index = seen.empty() ? "" : seen.front();
    if (std::find(seen.begin(), seen.end(), index) == seen.end())
        throw ChartError(t.Name() + ": no rows of index '" + index + "'; it has " + Join(seen));
    std::vector<size_t> sorted;
    for (size_t r : rows)
        if (t.Text(r, ci) == index) sorted.push_back(r);
    // Rows are sorted by key once, stably, so each curve gets its points in rising key order and
    // equal keys keep file order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](size_t a, size_t b) { return t.Number(a, ck) < t.Number(b, ck); });
    std::vector<Curve> curves;
    for (size_t r : sorted) {
        const std::string& f = t.Text(r, cf);
        // Curves are found by a linear search over the factor name. The number of factors is
        // small, so the cost stays quadratic only in that.
        auto it = std::find_if(curves.begin(), curves.end(), [&](const Curve& c) { return c.factor == f; });
        if (it == curves.end()) {
            curves.push_back({f, {}, {}, {}, {}, {}});
            it = curves.end() - 1;
        }
        it->key.push_back(t.Number(r, ck));
        it->value.push_back(t.Number(r, cv));
        it->low.push_back(t.Number(r, cl));
        it->high.push_back(t.Number(r, ch));
        it->width.push_back(it->high.back() - it->low.back());
    }
    // Keep the factors in the order the file first names them.
    std::vector<std::string> order;
    // The order uses every row of the variable, not only those of the index, so that factor order
    // is the same across all indices.
    for (size_t r : rows)
        if (std::find(order.begin(), order.end(), t.Text(r, cf)) == order.end()) order.push_back(t.Text(r, cf));
    // Curves are compared by the position of their factor in `order`. For a file naming b before
    // a, the curve of b comes first.
    std::stable_sort(curves.begin(), curves.end(), [&](const Curve& a, const Curve& b) {
        return std::find(order.begin(), order.end(), a.factor) < std::find(order.begin(), order.end(), b.factor);
    });
    return curves;
}

// A curve per factor with its interval as a band of the same colour (none
// where the file has no interval).
void DrawCurves(QCustomPlot& plot, QCPAxis* x, QCPAxis* y, const std::vector<Curve>& curves, bool markers, bool band,
                bool legend)
{
    for (size_t i = 0; i < curves.size(); ++i) {
        const Curve& c = curves[i];
        // Colour i matches the marker index below, so a curve, its band and its markers share one
        // look across both convergence panels.
        const QColor colour = SeriesColour(int(i));
        // A band is drawn only when some lower bound is finite; a file without bootstrap intervals
        // draws plain lines.
        const bool anyInterval = std::any_of(c.low.begin(), c.low.end(), [](double v) { return std::isfinite(v); });
        if (band && anyInterval) {
            QCPGraph* lower = plot.addGraph(x, y);
            lower->setPen(QPen(Alpha(colour, 90), 0.6));
            lower->setData(c.key, c.low, true);
            lower->setName(Q(c.factor + " low"));
            lower->removeFromLegend();
            QCPGraph* upper = plot.addGraph(x, y);
            upper->setPen(QPen(Alpha(colour, 90), 0.6));
            upper->setBrush(Alpha(colour, 45));
            // The upper bound's graph is filled down to the lower one's graph, which is what draws
            // the shaded band.
            upper->setChannelFillGraph(lower);
            upper->setData(c.key, c.high, true);
            upper->setName(Q(c.factor + " high"));
            upper->removeFromLegend();
        }
        QCPGraph* g = plot.addGraph(x, y);
        g->setPen(QPen(colour, 2));
        if (markers) g->setScatterStyle(SeriesMarker(int(i)));
        // Without a band the curve shows the interval width, as on the lower convergence panel.
        g->setData(c.key, band ? c.value : c.width, true);
        g->setName(Q(c.factor));
        // Only the first panel's curves stay in the legend, which avoids duplicate factor entries.
        if (!legend) g->removeFromLegend();
    }
}

// The value axis around every finite value drawn, with a little room.
void FitValues(QCPAxis* y, const std::vector<Curve>& curves, bool band)
{
    // Only finite values count. In band mode they are the values and both bounds; otherwise the
    // widths.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Curve& c : curves)
        for (const QVector<double>* v : band ? std::vector<const QVector<double>*>{&c.value, &c.low, &c.high}
                                             : std::vector<const QVector<double>*>{&c.width})
            for (double d : *v)
                if (std::isfinite(d)) {
                    lo = std::min(lo, d);
                    hi = std::max(hi, d);
                }
    // No finite value at all gives 0 to 1. ValueRange then still adds zero and its room.
    if (!(hi >= lo)) lo = 0, hi = 1;
    ValueRange(y, lo, hi);
}

void DrawOverTime(QCustomPlot& plot, const CsvTable& t, const ChartRequest& rq)
{
    std::string var = rq.var, index = rq.index;
    const std::vector<size_t> rows = VariableRows(t, var);
    const std::vector<Curve> curves = IndexCurves(t, rows, "time", index);
    Frame(plot, Head(rq.titleHead, var + ": " + index + " over time"));
    DrawCurves(plot, plot.xAxis, plot.yAxis, curves, false, true, true);
    // The time axis is fitted to the data added so far, bands included.
    plot.xAxis->rescale();
    FitValues(plot.yAxis, curves, true);
    plot.xAxis->setLabel("Time (s)");
    plot.yAxis->setLabel(Q(index + " (band: bootstrap interval)"));
}

void DrawConvergence(QCustomPlot& plot, const CsvTable& t, const ChartRequest& rq)
{
    std::string var = rq.var, index = rq.index;
    const std::vector<size_t> rows = VariableRows(t, var);
    const std::vector<Curve> curves = IndexCurves(t, rows, "N", index);
    Frame(plot, Head(rq.titleHead, var + Reduction(t, rows[0]) + ": " + index + " against the sample size"));
    // Two panels on one sample axis: the index with its interval, and the
    // interval's width.
    QCPAxisRect* top = plot.axisRect();
    auto* bottom = new QCPAxisRect(&plot);
    auto* grid = new QCPLayoutGrid;
    // The plot's axis rect is taken out of the layout and put, together with a new rect below it,
    // into a grid at (1, 0), the row under Frame's title.
    plot.plotLayout()->take(top);
    plot.plotLayout()->addElement(1, 0, grid);
    grid->addElement(0, 0, top);
    grid->addElement(1, 0, bottom);
    // A shared margin group aligns the left and right margins of both panels, so their N axes line
    // up.
    auto* margins = new QCPMarginGroup(&plot);
    top->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    bottom->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    QCPAxis *x1 = top->axis(QCPAxis::atBottom), *y1 = top->axis(QCPAxis::atLeft);
    QCPAxis *x2 = bottom->axis(QCPAxis::atBottom), *y2 = bottom->axis(QCPAxis::atLeft);
    DrawCurves(plot, x1, y1, curves, true, true, true);
    DrawCurves(plot, x2, y2, curves, true, false, false);
    // Only positive N count, since a logarithmic axis cannot show zero or negative values.
    double n0 = std::numeric_limits<double>::infinity(), n1 = 0;
    for (const Curve& c : curves)
        for (double n : c.key)
            if (n > 0) {
                n0 = std::min(n0, n);
                n1 = std::max(n1, n);
            }
    // No positive N at all gives a range of 1 to 2, so the logarithmic axis still has a valid
    // span.
    if (!(n1 >= n0)) n0 = 1, n1 = 2;
    // The sizes double: a base-2 logarithmic axis spaces them evenly.
    for (QCPAxis* x : {x1, x2}) {
        x->setScaleType(QCPAxis::stLogarithmic);
        auto ticker = QSharedPointer<QCPAxisTickerLog>::create();
        ticker->setLogBase(2);
        x->setTicker(ticker);
        // Room of a factor of 1.25 at each end: N from 64 to 1024 gives 51.2 to 1280.
        x->setRange(n0 / 1.25, n1 * 1.25);
        x->setLabel("N (blocks in the sample)");
    }
    FitValues(y1, curves, true);
    FitValues(y2, curves, false);
    y1->setLabel(Q(index + " (band: bootstrap interval)"));
    y2->setLabel("interval width");
}

// A scatter-plot matrix of the runs a regression used: each factor against
// each output, with the rank coefficient in its panel.
void DrawScatter(QCustomPlot& plot, const CsvTable& t, const ChartRequest& rq)
{
    // The PRCC table names the pairs. The values come from the runs file, whose columns must carry
    // the variable and factor names.
    if (rq.runs.empty()) throw ChartError(t.Name() + ": a scatter-plot matrix needs the points file (--runs)");
    const CsvTable points = CsvTable::Read(rq.runs);
    const size_t cv = t.Column("variable"), cf = t.Column("factor"), cp = t.Column("PRCC");
    std::vector<std::string> vars, factors;
    // With --var only that variable's rows are used. Otherwise every variable is used, in file
    // order.
    for (size_t r = 0; r < t.Rows(); ++r) {
        const std::string &v = t.Text(r, cv), &f = t.Text(r, cf);
        if (!rq.var.empty() && v != rq.var) continue;
        if (std::find(vars.begin(), vars.end(), v) == vars.end()) vars.push_back(v);
        if (std::find(factors.begin(), factors.end(), f) == factors.end()) factors.push_back(f);
    }
    // Nothing was selected. VariableRows is called only to throw its error, which lists the
    // variables the file has.
    if (vars.empty()) {
        std::string var = rq.var;
        VariableRows(t, var);  // names what the file has
    }
    // 8 variables times 8 factors makes 64 panels, which is still allowed; 65 is refused.
    if (vars.size() * factors.size() > 64)
        throw ChartError(t.Name() + ": " + std::to_string(vars.size() * factors.size()) +
                         " panels are too many for one picture; choose an output with --var");
    // The reduction is read from row 0, guarded by t.Rows(), because a file with no rows leaves
    // vars empty only after the check above has run.
    std::string reduce = t.Has("reduce") && t.Rows() ? " (" + t.Text(0, t.Column("reduce")) + ")" : "";
    Frame(plot, Head(rq.titleHead, "runs of the regression" + reduce + ", PRCC in each panel"));
    // Each panel carries its PRCC in text, so the legend is hidden.
    plot.legend->setVisible(false);
    QCPAxisRect* first = plot.axisRect();
    auto* grid = new QCPLayoutGrid;
    plot.plotLayout()->take(first);
    plot.plotLayout()->addElement(1, 0, grid);
    std::vector<QCPMarginGroup*> columns;
    // One margin group per column keeps each column's panels the same width, with their x axes
    // aligned.
    for (size_t j = 0; j < factors.size(); ++j) columns.push_back(new QCPMarginGroup(&plot));
    const QFont small(plot.font().family(), 8);
    for (size_t i = 0; i < vars.size(); ++i) {
        // Column throws when the runs file has no column named after the variable or factor.
        const size_t cy = points.Column(vars[i]);
        for (size_t j = 0; j < factors.size(); ++j) {
            const size_t cx = points.Column(factors[j]);
            // The first panel reuses the plot's own axis rect; every other panel is new.
            QCPAxisRect* rect = i == 0 && j == 0 ? first : new QCPAxisRect(&plot);
            grid->addElement(int(i), int(j), rect);
            rect->setMarginGroup(QCP::msRight | QCP::msLeft, columns[j]);
            QCPAxis *x = rect->axis(QCPAxis::atBottom), *y = rect->axis(QCPAxis::atLeft);
            for (QCPAxis* a : {x, y}) {
                // Few, short labels: the panels are small and the ranges may be tiny.
                a->setTickLabelFont(small);
                a->setNumberFormat("g");
                a->setNumberPrecision(3);
                a->ticker()->setTickCount(3);
            }
            QVector<double> xs, ys;
            // All runs are plotted as they are; missing cells are NaN.
            for (size_t r = 0; r < points.Rows(); ++r) {
                xs.push_back(points.Number(r, cx));
                ys.push_back(points.Number(r, cy));
            }
            QCPGraph* g = plot.addGraph(x, y);
            g->setLineStyle(QCPGraph::lsNone);
            g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, SeriesColour(int(i)), 3));
            g->setData(xs, ys);
            g->rescaleAxes();
            for (QCPAxis* a : {x, y}) {
                const QCPRange range = a->range();
                // 6 % of the span is added on each side; a span of 0 gets 1 on each side, so the
                // axis keeps a usable range.
                const double d = range.size() > 0 ? range.size() * 0.06 : 1.0;
                a->setRange(range.lower - d, range.upper + d);
            }
            // Axis titles appear only on the bottom row (factors) and the left column (variables).
            if (i + 1 == vars.size()) x->setLabel(Q(factors[j]));
            if (j == 0) y->setLabel(Q(vars[i]));
            double prcc = NaN;
            for (size_t r = 0; r < t.Rows(); ++r)
                if (t.Text(r, cv) == vars[i] && t.Text(r, cf) == factors[j]) prcc = t.Number(r, cp);
            auto* label = new QCPItemText(&plot);
            label->setClipAxisRect(rect);
            label->position->setAxisRect(rect);
            label->position->setType(QCPItemPosition::ptAxisRectRatio);
            // The text sits 3 % in from the panel's top-left corner in axis-rect ratio
            // coordinates, on a mostly opaque white box.
            label->position->setCoords(0.03, 0.03);
            label->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setBrush(Alpha(Qt::white, 200));
            label->setFont(small);
            label->setText("PRCC " + (std::isnan(prcc) ? QString("nan") : QString::number(prcc, 'f', 3)));
        }
    }
}

// Envelope ---------------------------------------------------------------------

// The units of a state, driver or process symbol of the model; empty for
// another name.
std::string UnitsOf(const std::string& symbol)
{
    // The model's arrays are searched from index 1 up to and including their counts. States are
    // searched before drivers, and drivers before processes, so the first match wins.
    for (int i = 1; i <= ModelDef.numstate; ++i)
        if (StateVars[i].symbol == symbol) return StateVars[i].units;
    for (int i = 1; i <= ModelDef.numdrive; ++i)
        if (DriverVars[i].symbol == symbol) return DriverVars[i].units;
    for (int i = 1; i <= ModelDef.numprocess; ++i)
        if (ProcessVars[i].symbol == symbol) return ProcessVars[i].units;
    return "";
}

struct RunSeries {
    // One run's times and values, in file order.
    std::string id;
    QVector<double> t, v;
};

// The runs to draw: `count` of the ok runs spread evenly over the sweep's
// status.csv beside its results.csv (runs next to each other in a plan are
// often alike); empty where there is no such file.
std::vector<std::string> SpreadRuns(const std::string& results, int count)
{
    // status.csv is taken from the directory of results.csv. A path without '/' means the current
    // directory.
    const size_t slash = results.find_last_of('/');
    const std::string status =
        (slash == std::string::npos ? std::string() : results.substr(0, slash + 1)) + "status.csv";
    std::vector<std::string> ok;
    try {
        const CsvTable t = CsvTable::Read(status);
        const size_t cr = t.Column("run"), cs = t.Column("status");
        for (size_t r = 0; r < t.Rows(); ++r)
            if (t.Text(r, cs) == "ok") ok.push_back(t.Text(r, cr));
    } catch (const ChartError&) {
        // Any ChartError, such as a missing file or a missing "run" or "status" column, returns
        // empty. ReadRuns then takes the first runs of results.csv instead.
        return {};
    }
    // With no more ok runs than wanted, all of them are drawn.
    if (ok.size() <= size_t(count)) return ok;
    std::vector<std::string> picked;
    for (int i = 0; i < count; ++i)
        picked.push_back(ok[count > 1 ? size_t(i) * (ok.size() - 1) / size_t(count - 1) : 0]);
    return picked;
}

// Up to `count` runs of `var` from a sweep's results.csv (run, time,
// variable, value), which the merge writes run by run: read line by line and
// stopped once the runs wanted are past, however large the file.
std::vector<RunSeries> ReadRuns(const std::string& path, const std::string& var, int count)
{
    std::unique_ptr<csv::LineReader> in;
    try {
        in = std::make_unique<csv::LineReader>(path, path);
    } catch (const csv::CsvError& e) {
        throw ChartError(e.what());
    }
    // The run list is fetched before reading, so that reading can stop early once it has every
    // wanted run.
    const std::vector<std::string> wanted = SpreadRuns(path, count);
    std::vector<RunSeries> runs;
    std::string line;
    int lineNo = 0;
    size_t cr = 0, ct = 0, cv = 0, cx = 0, width = 0;
    bool header = false;
    std::vector<std::string> cells;
    for (;;) {
        try {
            if (!in->Next(line)) break;
        } catch (const csv::CsvError& e) {
            throw ChartError(e.what());
        }
        lineNo = in->Line();
        int ignored = 0;
        // Each physical line is handed to its own CsvReader. ignored takes the line number that
        // the line reader already tracks.
        csv::CsvReader reader(line);
        try {
            // A line that yields no record, such as a blank one, is skipped.
            if (!reader.Next(cells, ignored)) continue;
        } catch (const csv::CsvError& e) {
            throw ChartError(path + ": line " + std::to_string(lineNo) + ": " + e.what());
        }
        if (!header) {
            // The header is parsed through CsvTable::Parse, so that a missing column is reported
            // with the file name, the line and the whole header.
            const CsvTable h = CsvTable::Parse(line + "\n", path + " (line " + std::to_string(lineNo) + ")");
            cr = h.Column("run");
            ct = h.Column("time");
            cx = h.Column("variable");
            cv = h.Column("value");
            width = cells.size();
            header = true;
            continue;
        }
        // Every data line must have as many cells as the header; otherwise the column indices
        // found above would not hold.
        if (cells.size() != width)
            throw ChartError(path + ": line " + std::to_string(lineNo) + ": " + std::to_string(cells.size()) +
                             " cells, the header has " + std::to_string(width));
        const std::string& id = cells[cr];
        const bool want = wanted.empty() || std::find(wanted.begin(), wanted.end(), id) != wanted.end();
        if (!want) {
            // With a run list, the first unwanted row after all wanted runs are collected ends the
            // read, since the file holds its runs one after another.
            if (!wanted.empty() && runs.size() == wanted.size()) break;
            continue;
        }
        if (cells[cx] != var) continue;
        // A new series starts whenever the run id changes, so the rows of a run must be
        // contiguous.
        if (runs.empty() || runs.back().id != id) {
            // Without a run list, the first `count` runs in file order are taken, and reading
            // stops at the start of the next one.
            if (wanted.empty() && int(runs.size()) == count) break;
            runs.push_back({id, {}, {}});
        }
        double t = 0, v = 0;
        // A missing time or value reads as NaN and is kept. Only text or an infinite number stops
        // the read.
        for (size_t c : {ct, cv})
            if (const NumberRead read = ParseNumber(cells[c], c == ct ? t : v); read != NumberRead::Number)
                throw ChartError(path + ": line " + std::to_string(lineNo) + ", column " + std::to_string(c + 1) +
                                 ": " + NumberProblem(read, cells[c]));
        runs.back().t.push_back(t);
        runs.back().v.push_back(v);
    }
    // A file that is empty or has only a header is reported as an error, and so is a variable the
    // file never names.
    if (!header) throw ChartError(path + ": empty, no header line");
    if (runs.empty()) throw ChartError(path + ": no values of '" + var + "'");
    return runs;
}

void DrawEnvelope(QCustomPlot& plot, const CsvTable& t, const ChartRequest& rq)
{
    std::string var = rq.var;
    std::vector<size_t> rows = VariableRows(t, var);
    const size_t ctime = t.Column("time"), c05 = t.Column("q05"), c25 = t.Column("q25"), c50 = t.Column("q50"),
                 c75 = t.Column("q75"), c95 = t.Column("q95");
    std::string n;
    // The run count in the title comes from the first row's "n" cell.
    if (t.Has("n")) n = " of " + t.Text(rows[0], t.Column("n")) + " runs";
    Frame(plot, Head(rq.titleHead, var + ": envelope" + n));
    // Rows are sorted by time, stably, because the graphs below are given their data as already
    // sorted.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](size_t a, size_t b) { return t.Number(a, ctime) < t.Number(b, ctime); });
    QVector<double> time, q05, q25, q50, q75, q95;
    for (size_t r : rows) {
        time.push_back(t.Number(r, ctime));
        q05.push_back(t.Number(r, c05));
        q25.push_back(t.Number(r, c25));
        q50.push_back(t.Number(r, c50));
        q75.push_back(t.Number(r, c75));
        q95.push_back(t.Number(r, c95));
    }
    const QColor band = SeriesColour(2);
    // A band: the upper bound filled down to the lower one.
    auto addBand = [&](const QVector<double>& low, const QVector<double>& high, int alpha, const QString& name) {
        QCPGraph* lower = plot.addGraph();
        lower->setPen(Qt::NoPen);
        lower->setData(time, low, true);
        lower->removeFromLegend();
        QCPGraph* upper = plot.addGraph();
        upper->setPen(QPen(Alpha(band, alpha + 40), 0.8));
        lower->setPen(QPen(Alpha(band, alpha + 40), 0.8));
        upper->setBrush(Alpha(band, alpha));
        upper->setChannelFillGraph(lower);
        upper->setData(time, high, true);
        upper->setName(name);
    };
    // The wide 5 to 95 % band is added before the narrow 25 to 75 % one, with a lighter fill, so
    // the narrow band shows on top of it.
    addBand(q05, q95, 55, "5-95 %");
    addBand(q25, q75, 120, "25-75 %");
    if (!rq.runs.empty()) {
        // The run lines step through these ten series looks and start again after the tenth run.
        const int looks[] = {0, 1, 4, 8, 9, 3, 5, 6, 7, 2};
        int i = 0;
        for (const RunSeries& r : ReadRuns(rq.runs, var, rq.maxRuns)) {
            QCPGraph* g = plot.addGraph();
            g->setPen(QPen(SeriesColour(looks[i++ % 10]), 1));
            g->setData(r.t, r.v);
            g->setName("run " + Q(r.id));
        }
    }
    // The median is added after the runs, and the mean after the median, so they are not covered
    // by the run lines.
    QCPGraph* median = plot.addGraph();
    median->setPen(QPen(SeriesColour(3), 2.2));
    median->setData(time, q50, true);
    median->setName("median");
    if (t.Has("mean")) {
        const size_t cmean = t.Column("mean");
        QVector<double> mean;
        for (size_t r : rows) mean.push_back(t.Number(r, cmean));
        QCPGraph* g = plot.addGraph();
        g->setPen(QPen(Qt::black, 1.6, Qt::DashLine));
        g->setData(time, mean, true);
        g->setName("mean");
    }
    // Every graph is fitted, bands and run lines included. Then 5 % of the span is added above and
    // below, unless the span is zero.
    plot.rescaleAxes();
    double lo = plot.yAxis->range().lower, hi = plot.yAxis->range().upper;
    const double d = (hi - lo) * 0.05;
    if (d > 0) plot.yAxis->setRange(lo - d, hi + d);
    plot.xAxis->setLabel("Time (s)");
    const std::string units = UnitsOf(var);
    // Units are added only when the variable is a state, driver or process symbol of the model.
    plot.yAxis->setLabel(Q(units.empty() ? var : var + " (" + units + ")"));
}

// Fit ----------------------------------------------------------------------------

struct Points {
    QVector<double> t, v;
};

void DrawFitPanels(QCustomPlot& plot, const std::string& dir, const std::string& titleHead)
{
    // Both files are required; CsvTable::Read throws when either is missing.
    const CsvTable fitted = CsvTable::Read(dir + "/fitted.csv");
    const CsvTable residuals = CsvTable::Read(dir + "/residuals.csv");
    std::vector<std::string> vars;
    // Points by variable name: the fitted line, the observations, and the weighted residuals.
    std::map<std::string, Points> line, observed, weighted;
    {
        const size_t ct = fitted.Column("time"), cx = fitted.Column("variable"), cv = fitted.Column("value");
        for (size_t r = 0; r < fitted.Rows(); ++r) {
            const std::string& v = fitted.Text(r, cx);
            // Variables are kept in the order the fitted file first names them. Variables found
            // only in residuals.csv follow, in their order.
            if (!line.count(v)) vars.push_back(v);
            line[v].t.push_back(fitted.Number(r, ct));
            line[v].v.push_back(fitted.Number(r, cv));
        }
    }
    {
        const size_t ct = residuals.Column("time"), cx = residuals.Column("variable"),
                     co = residuals.Column("observed"), cw = residuals.Column("weighted_residual");
        for (size_t r = 0; r < residuals.Rows(); ++r) {
            const std::string& v = residuals.Text(r, cx);
            // A variable already seen in either file is not added again.
            if (!line.count(v) && !observed.count(v)) vars.push_back(v);
            const double time = residuals.Number(r, ct);
            observed[v].t.push_back(time);
            observed[v].v.push_back(residuals.Number(r, co));
            weighted[v].t.push_back(time);
            weighted[v].v.push_back(residuals.Number(r, cw));
        }
    }
    if (vars.empty()) throw ChartError(dir + ": fitted.csv and residuals.csv hold no data rows");

    // The estimates under the title, where fit.csv is there to give them.
    std::string estimates;
    // fit.csv is optional. A ChartError from a missing file, a missing column or a bad number
    // leaves the estimates out.
    try {
        const CsvTable fit = CsvTable::Read(dir + "/fit.csv");
        const size_t cp = fit.Column("parameter"), ce = fit.Column("estimate");
        for (size_t r = 0; r < fit.Rows(); ++r) {
            const double e = fit.Number(r, ce);
            // Each estimate is shown with 4 significant digits, and pairs are separated by a comma
            // and two spaces.
            estimates +=
                (estimates.empty() ? "" : ",  ") + fit.Text(r, cp) + " = " + QString::number(e, 'g', 4).toStdString();
        }
    } catch (const ChartError&) {
        estimates.clear();
    }
    size_t count = 0;
    // The observation count is the number of rows in residuals.csv.
    for (const auto& [v, p] : observed) count += size_t(p.t.size());
    Frame(plot, Head(titleHead, "fit to " + std::to_string(count) + " observations"));
    if (!estimates.empty()) {
        // The estimates line goes into row 1 under the title, which pushes the panels down to row
        // 2.
        plot.plotLayout()->insertRow(1);
        plot.plotLayout()->addElement(1, 0, new QCPTextElement(&plot, Q(estimates), QFont(plot.font().family(), 9)));
    }
    const int bodyRow = estimates.empty() ? 1 : 2;

    // Panels in a grid: one per variable, then the residuals.
    const int panels = int(vars.size()) + 1, columns = panels >= 3 ? 2 : 1;
    auto* grid = new QCPLayoutGrid;
    QCPAxisRect* first = plot.axisRect();
    plot.plotLayout()->take(first);
    plot.plotLayout()->addElement(bodyRow, 0, grid);
    std::vector<QCPMarginGroup*> margins;
    for (int c = 0; c < columns; ++c) margins.push_back(new QCPMarginGroup(&plot));
    // Rows are rounded up: 5 panels in 2 columns need 3 rows.
    const int rowsOfPanels = (panels + columns - 1) / columns;
    auto panel = [&](int i) {
        QCPAxisRect* rect = i == 0 ? first : new QCPAxisRect(&plot);
        grid->addElement(i / columns, i % columns, rect);
        rect->setMarginGroup(QCP::msLeft | QCP::msRight, margins[size_t(i % columns)]);
        // A panel gets the time label when it is in the last row, or when no panel sits below it.
        // With 3 panels in 2 columns, panel 1 at (0, 1) is labelled because nothing is under it.
        if (i / columns == rowsOfPanels - 1 || i + columns >= panels)
            rect->axis(QCPAxis::atBottom)->setLabel("Time (s)");
        return rect;
    };
    // A single time range is shared by all panels and built from the fitted and observed times, so
    // the panels line up in time.
    double t0 = std::numeric_limits<double>::infinity(), t1 = -t0;
    for (const auto* m : {&line, &observed})
        for (const auto& [v, p] : *m)
            for (double x : p.t)
                if (std::isfinite(x)) {
                    t0 = std::min(t0, x);
                    t1 = std::max(t1, x);
                }
    // A single time point, or none, gives a span of 1.
    if (!(t1 > t0)) t1 = t0 + 1;
    const double room = (t1 - t0) * 0.02;
    for (size_t i = 0; i < vars.size(); ++i) {
        QCPAxisRect* rect = panel(int(i));
        QCPAxis *x = rect->axis(QCPAxis::atBottom), *y = rect->axis(QCPAxis::atLeft);
        const std::string& v = vars[i];
        if (line.count(v)) {
            QCPGraph* g = plot.addGraph(x, y);
            g->setPen(QPen(SeriesColour(int(i)), 1.6));
            g->setData(line[v].t, line[v].v);
            g->setName(Q(v + " fitted"));
        }
        if (observed.count(v)) {
            QCPGraph* g = plot.addGraph(x, y);
            g->setLineStyle(QCPGraph::lsNone);
            g->setScatterStyle(SeriesMarker(int(i)));
            g->setData(observed[v].t, observed[v].v);
            g->setName(Q(v + " observed"));
        }
        y->setLabel(Q(v));
        bool found = false;
        QCPRange r;
        // The y range covers every graph of this panel that reports a value range, with 8 % of
        // room on each side.
        for (QCPGraph* g : rect->graphs()) {
            bool f = false;
            const QCPRange gr = g->getValueRange(f);
            if (!f) continue;
            r = found ? QCPRange(std::min(r.lower, gr.lower), std::max(r.upper, gr.upper)) : gr;
            found = true;
        }
        if (found) {
            // A flat range gets 5 % of its value, and at least 1e-10, so the axis span never
            // becomes zero.
            const double d = r.size() > 0 ? r.size() * 0.08 : std::max(1e-10, std::fabs(r.lower) * 0.05);
            y->setRange(r.lower - d, r.upper + d);
        }
        x->setRange(t0 - room, t1 + room);
    }
    QCPAxisRect* rect = panel(int(vars.size()));
    QCPAxis *x = rect->axis(QCPAxis::atBottom), *y = rect->axis(QCPAxis::atLeft);
    // A dashed zero line across the whole time range serves as the residuals' reference.
    QCPGraph* zero = plot.addGraph(x, y);
    zero->setPen(QPen(Qt::gray, 1, Qt::DashLine));
    zero->setData(QVector<double>{t0 - room, t1 + room}, QVector<double>{0, 0});
    zero->removeFromLegend();
    double top = 0;
    for (size_t i = 0; i < vars.size(); ++i) {
        if (!weighted.count(vars[i])) continue;
        QCPGraph* g = plot.addGraph(x, y);
        g->setLineStyle(QCPGraph::lsNone);
        g->setScatterStyle(SeriesMarker(int(i)));
        g->setData(weighted[vars[i]].t, weighted[vars[i]].v);
        g->removeFromLegend();
        // The largest absolute finite residual sets a symmetric axis: residuals up to 2 in size
        // give -2.2 to 2.2.
        for (double w : weighted[vars[i]].v)
            if (std::isfinite(w)) top = std::max(top, std::fabs(w));
    }
    // Without any nonzero finite residual the axis runs from -1.1 to 1.1.
    if (!(top > 0)) top = 1;
    y->setRange(-top * 1.1, top * 1.1);
    y->setLabel("weighted residual");
    x->setRange(t0 - room, t1 + room);
}

// MCMC ---------------------------------------------------------------------------

struct McmcDraws {
    // The file name, kept for messages.
    std::string file;
    std::vector<std::string> names;
    // Parallel to iteration and to each inner vector of values, one entry per row.
    std::vector<int> population, chain;
    std::vector<double> iteration;
    std::vector<std::vector<double>> values;  // [parameter][row]
};

McmcDraws ReadDraws(const std::string& dir)
{
    const CsvTable t = CsvTable::Read(dir + "/chains.csv");
    const std::vector<std::string>& h = t.Header();
    const std::vector<std::string> fixed = {"population", "chain", "iteration", "logpost", "loglik"};
    // The first five columns must be exactly these names, and at least one parameter column must
    // follow.
    if (h.size() < fixed.size() + 1 || !std::equal(fixed.begin(), fixed.end(), h.begin()))
        throw ChartError(t.Name() +
                         ": line 1: not the chains.csv of dezarun mcmc "
                         "(population,chain,iteration,logpost,loglik,PARAMETER...)");
    if (t.Rows() == 0) throw ChartError(t.Name() + ": no draws");
    McmcDraws d;
    d.file = t.Name();
    // The parameter names come from the header's sixth column onwards.
    d.names.assign(h.begin() + 5, h.end());
    d.values.assign(d.names.size(), {});
    for (size_t r = 0; r < t.Rows(); ++r) {
        const double p = t.Number(r, 0), c = t.Number(r, 1);
        // The test fails for NaN too, so a missing population or chain is refused, as is any value
        // outside 1 to 1e6.
        if (!(p >= 1 && p <= 1e6 && c >= 1 && c <= 1e6))
            throw ChartError(t.Name() + ": line " + std::to_string(t.Line(r)) +
                             ": population and chain must be numbers from 1");
        d.population.push_back(int(p));
        d.chain.push_back(int(c));
        d.iteration.push_back(t.Number(r, 2));
        // Parameter k is read from column 5 + k, after the five fixed columns.
        for (size_t k = 0; k < d.names.size(); ++k) d.values[k].push_back(t.Number(r, 5 + k));
    }
    // The result holds at least one parameter and one row, which the drawers rely on when they use
    // d.values[0].
    return d;
}

// `count` panels in a grid of `columns` below the title; the first is the
// plot's own axis rect.
std::vector<QCPAxisRect*> PanelGrid(QCustomPlot& plot, int count, int columns)
{
    // Frame must have run first: the grid goes at (1, 0), under the title and beside the legend
    // column.
    auto* grid = new QCPLayoutGrid;
    QCPAxisRect* first = plot.axisRect();
    plot.plotLayout()->take(first);
    plot.plotLayout()->addElement(1, 0, grid);
    std::vector<QCPMarginGroup*> margins;
    for (int c = 0; c < columns; ++c) margins.push_back(new QCPMarginGroup(&plot));
    std::vector<QCPAxisRect*> rects;
    for (int i = 0; i < count; ++i) {
        QCPAxisRect* rect = i == 0 ? first : new QCPAxisRect(&plot);
        // Panel i goes in row i / columns and column i % columns: 5 panels in 2 columns end with
        // panel 4 at (2, 0).
        grid->addElement(i / columns, i % columns, rect);
        rect->setMarginGroup(QCP::msLeft | QCP::msRight, margins[size_t(i % columns)]);
        rects.push_back(rect);
    }
    return rects;
}

void Pad(QCPAxis* axis, double lo, double hi, double room = 0.05)
{
    // A flat range is widened by 5 % of its value, and by at least 1e-300. lo = hi = 2 gives 1.9
    // to 2.1; room then adds 0.01, for 1.89 to 2.11.
    if (!(hi > lo)) {
        const double d = std::max(1e-300, std::fabs(lo) * 0.05);
        lo -= d;
        hi += d;
    }
    const double d = (hi - lo) * room;
    axis->setRange(lo - d, hi + d);
}

std::pair<double, double> Extent(const std::vector<double>& v)
{
    // Only finite values count. When none is finite the extent is 0 to 1.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double x : v)
        if (std::isfinite(x)) {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    if (!(lo <= hi)) return {0, 1};
    return {lo, hi};
}

// A histogram as a density: bins of equal width over the draws' range.
struct Histogram {
    // Parallel vectors of bin centres and densities, with one shared bin width.
    QVector<double> centre, density;
    double width = 0;
};

Histogram MakeHistogram(const std::vector<double>& v)
{
    const auto [lo, hi] = Extent(v);
    // The bin count is the square root of the number of values, held between 8 and 50. 1000 draws
    // give 31 bins, 10 draws 8 and 10000 draws 50; non-finite values count towards this size too.
    const int bins = std::clamp(int(std::sqrt(double(v.size()))), 8, 50);
    Histogram h;
    // A flat sample has no span, so the width becomes 1 % of the value, at least 1e-300, and every
    // value falls into bin 0.
    h.width = hi > lo ? (hi - lo) / bins : std::max(1e-300, std::fabs(lo) * 0.01);
    std::vector<double> counts(size_t(bins), 0.0);
    double n = 0;
    for (double x : v)
        if (std::isfinite(x)) {
            // The largest value lands one past the last bin, (hi - lo) / width = bins, so the
            // clamp puts it in the last bin.
            const int b = std::clamp(int((x - lo) / h.width), 0, bins - 1);
            counts[size_t(b)] += 1;
            n += 1;
        }
    for (int b = 0; b < bins; ++b) {
        h.centre.push_back(lo + (b + 0.5) * h.width);
        // The count divided by n times the width makes the bar areas add up to 1, so the histogram
        // compares with a prior density. Without finite values every density is 0.
        h.density.push_back(n > 0 ? counts[size_t(b)] / (n * h.width) : 0.0);
    }
    return h;
}

QCPBars* DrawHistogram(QCustomPlot& plot, QCPAxisRect* rect, const Histogram& h, const QColor& colour)
{
    // The bars go on the bottom and left axes of the given panel. Each bar is exactly one bin
    // wide, so neighbouring bars touch.
    auto* bars = new QCPBars(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
    bars->setWidth(h.width);
    bars->setPen(QPen(colour.darker(130), 0.6));
    bars->setBrush(Alpha(colour, 110));
    bars->setData(h.centre, h.density, true);
    (void)plot;
    return bars;
}

// The priors of mcmc.json by parameter name.
std::map<std::string, std::string> ReadPriors(const std::string& dir)
{
    std::map<std::string, std::string> priors;
    const std::string path = dir + "/mcmc.json";
    nlohmann::json j;
    try {
        // A file that cannot be read throws ChartError from ReadText unchanged. A JSON error, or a
        // missing "parameters" array or "name", becomes a ChartError here.
        j = nlohmann::json::parse(ReadText(path));
        for (const auto& p : j.at("parameters"))
            priors[p.at("name").get<std::string>()] = p.value("prior", std::string());
    } catch (const nlohmann::json::exception& e) {
        throw ChartError(path + ": not the mcmc.json of dezarun mcmc (" + e.what() + ")");
    }
    return priors;
}

void DrawTraces(QCustomPlot& plot, const std::string& dir, const std::string& titleHead)
{
    const McmcDraws d = ReadDraws(dir);
    // The highest population number, not the count of distinct ones, sizes the title and the named
    // list below.
    const int populations = *std::max_element(d.population.begin(), d.population.end());
    Frame(plot, Head(titleHead, "mcmc traces, " + std::to_string(populations) + " populations"));
    const int count = int(d.names.size()), columns = count >= 4 ? 2 : 1;
    const std::vector<QCPAxisRect*> rects = PanelGrid(plot, count, columns);
    const int rows = (count + columns - 1) / columns;
    const auto [i0, i1] = Extent(d.iteration);
    // Indexed by population number from 1, so it holds one slot more than there are populations.
    // It gives each population a single legend entry across all panels.
    std::vector<bool> named(size_t(populations) + 1, false);
    for (int k = 0; k < count; ++k) {
        QCPAxis *x = rects[size_t(k)]->axis(QCPAxis::atBottom), *y = rects[size_t(k)]->axis(QCPAxis::atLeft);
        // One line per chain, in the file's order (population, chain, iteration).
        std::map<std::pair<int, int>, std::pair<QVector<double>, QVector<double>>> lines;
        for (size_t r = 0; r < d.iteration.size(); ++r) {
            auto& l = lines[{d.population[r], d.chain[r]}];
            l.first.push_back(d.iteration[r]);
            l.second.push_back(d.values[size_t(k)][r]);
        }
        for (auto& [key, l] : lines) {
            QCPGraph* g = plot.addGraph(x, y);
            // Population 1 takes colour 0, and colours repeat from the eleventh population on.
            g->setPen(QPen(Alpha(SeriesColour((key.first - 1) % 10), 200), 0.8));
            // Given as already sorted: the iterations of one chain must rise in file order.
            g->setData(l.first, l.second, true);
            if (named[size_t(key.first)]) {
                g->removeFromLegend();
            } else {
                g->setName("population " + QString::number(key.first));
                named[size_t(key.first)] = true;
            }
        }
        const auto [lo, hi] = Extent(d.values[size_t(k)]);
        Pad(y, lo, hi);
        // All panels share one iteration range; a single iteration gets a span of 1.
        x->setRange(i0, i1 > i0 ? i1 : i0 + 1);
        y->setLabel(Q(d.names[size_t(k)]));
        if (k / columns == rows - 1 || k + columns >= count) x->setLabel("iteration");
    }
}

void DrawMarginals(QCustomPlot& plot, const std::string& dir, const std::string& titleHead)
{
    const McmcDraws d = ReadDraws(dir);
    const std::map<std::string, std::string> priors = ReadPriors(dir);
    // The draw count is the number of rows, taken from the first parameter.
    Frame(plot, Head(titleHead, "mcmc marginals of " + std::to_string(d.values[0].size()) + " draws, with priors"));
    const int count = int(d.names.size()), columns = count >= 3 ? 2 : 1;
    const std::vector<QCPAxisRect*> rects = PanelGrid(plot, count, columns);
    bool posteriorNamed = false, priorNamed = false;
    for (int k = 0; k < count; ++k) {
        QCPAxis *x = rects[size_t(k)]->axis(QCPAxis::atBottom), *y = rects[size_t(k)]->axis(QCPAxis::atLeft);
        const Histogram h = MakeHistogram(d.values[size_t(k)]);
        QCPBars* bars = DrawHistogram(plot, rects[size_t(k)], h, SeriesColour(2));
        // Only the first panel's histogram carries the "posterior" legend entry.
        if (posteriorNamed) {
            bars->removeFromLegend();
        } else {
            bars->setName("posterior");
            posteriorNamed = true;
        }
        // The x range runs half a bin beyond the outermost data values, so the edge bars show
        // whole.
        const double lo = h.centre.front() - h.width, hi = h.centre.back() + h.width;
        double top = *std::max_element(h.density.begin(), h.density.end());
        const auto prior = priors.find(d.names[size_t(k)]);
        if (prior != priors.end()) {
            QVector<double> px, py;
            // The prior is sampled at 201 points across the panel. Points where PriorDensity gives
            // NaN are skipped, as for an unknown description.
            for (int i = 0; i <= 200; ++i) {
                const double at = lo + (hi - lo) * i / 200.0;
                const double p = PriorDensity(prior->second, at);
                if (!std::isfinite(p)) continue;
                px.push_back(at);
                py.push_back(p);
            }
            if (!px.isEmpty()) {
                QCPGraph* g = plot.addGraph(x, y);
                g->setPen(QPen(SeriesColour(3), 1.8, Qt::DashLine));
                g->setData(px, py, true);
                if (priorNamed) {
                    g->removeFromLegend();
                } else {
                    g->setName("prior");
                    priorNamed = true;
                }
                // The y range also covers the prior's peak, so a narrow prior is not cut off.
                top = std::max(top, *std::max_element(py.begin(), py.end()));
            }
        }
        x->setRange(lo, hi);
        y->setRange(0, top > 0 ? top * 1.08 : 1);
        // The axis label shows the prior's description whenever mcmc.json gives one, even when no
        // curve could be drawn from it.
        const std::string label = d.names[size_t(k)] + (prior != priors.end() ? "  ~ " + prior->second : "");
        x->setLabel(Q(label));
        y->setLabel("density");
    }
}

// Gives the Pearson correlation of two equal-length samples. It is NaN when either sample has zero
// spread or holds a NaN, since such a sum fails the `> 0` tests.
double Correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= double(a.size());
    mb /= double(b.size());
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : NaN;
}

constexpr int kPairsMost = 8;  // parameters in a scatter matrix
constexpr size_t kPairsPoints = 2000;  // points per scatter, spread over the draws

void DrawPairs(QCustomPlot& plot, const std::string& dir, const std::string& titleHead)
{
    const McmcDraws d = ReadDraws(dir);
    // At most kPairsMost parameters, taken from the start of the header.
    const int count = std::min(int(d.names.size()), kPairsMost);
    std::string title = "mcmc pairs of " + std::to_string(d.values[0].size()) + " draws";
    if (int(d.names.size()) > count) title += " (the first " + std::to_string(count) + " parameters)";
    Frame(plot, Head(titleHead, title));
    plot.legend->setVisible(false);
    // A count x count grid: below the diagonal, scatters; on it, histograms; above it,
    // correlations.
    const std::vector<QCPAxisRect*> rects = PanelGrid(plot, count * count, count);
    // Scatters show at most kPairsPoints rows. For n draws they are spread evenly over all n.
    const size_t n = d.values[0].size(), shown = std::min(n, kPairsPoints);
    QFont small(plot.font().family(), 7);
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j) {
            QCPAxisRect* rect = rects[size_t(i * count + j)];
            QCPAxis *x = rect->axis(QCPAxis::atBottom), *y = rect->axis(QCPAxis::atLeft);
            x->setTickLabelFont(small);
            y->setTickLabelFont(small);
            // Small minimum margins leave more of the crowded grid to the panels themselves.
            rect->setMinimumMargins(QMargins(4, 4, 4, 4));
            const auto [xlo, xhi] = Extent(d.values[size_t(j)]);
            if (i == j) {
                const Histogram h = MakeHistogram(d.values[size_t(i)]);
                DrawHistogram(plot, rect, h, SeriesColour(2))->removeFromLegend();
                x->setRange(h.centre.front() - h.width, h.centre.back() + h.width);
                y->setRange(0, *std::max_element(h.density.begin(), h.density.end()) * 1.08);
                y->setTickLabels(false);
            } else if (i > j) {
                QVector<double> px, py;
                for (size_t s = 0; s < shown; ++s) {
                    // Each sample takes the middle of its slice. With n = 10000 and 2000 shown,
                    // rows 2, 7, ... 9997 are used. With n up to 2000 every row is shown, since r
                    // = s.
                    const size_t r = (2 * s + 1) * n / (2 * shown);
                    px.push_back(d.values[size_t(j)][r]);
                    py.push_back(d.values[size_t(i)][r]);
                }
                QCPGraph* g = plot.addGraph(x, y);
                g->setLineStyle(QCPGraph::lsNone);
                g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, Alpha(SeriesColour(0), 90), 2.5));
                g->setData(px, py);
                g->removeFromLegend();
                Pad(x, xlo, xhi);
                const auto [ylo, yhi] = Extent(d.values[size_t(i)]);
                Pad(y, ylo, yhi);
            } else {
                // Above the diagonal: the correlation, in a box without ticks.
                const double r = Correlation(d.values[size_t(i)], d.values[size_t(j)]);
                // The correlation panels use a unit box without ticks, only to hold the text.
                x->setRange(0, 1);
                y->setRange(0, 1);
                x->setTicks(false);
                y->setTicks(false);
                x->setTickLabels(false);
                y->setTickLabels(false);
                auto* text = new QCPItemText(&plot);
                text->setClipAxisRect(rect);
                text->position->setAxisRect(rect);
                text->position->setAxes(x, y);
                text->position->setType(QCPItemPosition::ptAxisRectRatio);
                text->position->setCoords(0.5, 0.5);
                text->setText(std::isfinite(r) ? "r = " + QString::number(r, 'f', 2) : QString("r: none"));
                const double strength = std::isfinite(r) ? std::fabs(r) : 0;
                // The font grows with |r|: r = 0.8 gives 9 + 4 = 13 points. Values of |r| above
                // 0.5 are also coloured.
                text->setFont(QFont(plot.font().family(), 9 + int(6 * strength), QFont::Bold));
                text->setColor(strength > 0.5 ? SeriesColour(3) : Qt::black);
            }
            if (i == count - 1) x->setLabel(Q(d.names[size_t(j)]));
            if (j == 0) y->setLabel(Q(d.names[size_t(i)]));
        }
}

void DrawPredictive(QCustomPlot& plot, const std::string& dir, const std::string& titleHead)
{
    const CsvTable t = CsvTable::Read(dir + "/predictive.csv");
    // Every column must be present, the observed column included. A time without an observation
    // holds a missing value there.
    const size_t ct = t.Column("time"), cv = t.Column("variable"), c025 = t.Column("q2.5"), c25 = t.Column("q25"),
                 c50 = t.Column("q50"), c75 = t.Column("q75"), c975 = t.Column("q97.5"), co = t.Column("observed");
    std::vector<std::string> vars;
    struct Bands {
        QVector<double> t, q025, q25, q50, q75, q975, ot, ov;
    };
    std::map<std::string, Bands> bands;
    for (size_t r = 0; r < t.Rows(); ++r) {
        const std::string& v = t.Text(r, cv);
        // Variables are kept in the order they first appear.
        if (!bands.count(v)) vars.push_back(v);
        Bands& b = bands[v];
        const double time = t.Number(r, ct);
        // A row per observation: the bands once per time.
        if (b.t.isEmpty() || b.t.back() != time) {
            b.t.push_back(time);
            b.q025.push_back(t.Number(r, c025));
            b.q25.push_back(t.Number(r, c25));
            b.q50.push_back(t.Number(r, c50));
            b.q75.push_back(t.Number(r, c75));
            b.q975.push_back(t.Number(r, c975));
        }
        // Missing observations are skipped, so b.ot and b.ov stay parallel.
        const double o = t.Number(r, co);
        if (std::isfinite(o)) {
            b.ot.push_back(time);
            b.ov.push_back(o);
        }
    }
    if (vars.empty()) throw ChartError(t.Name() + ": no data rows");
    Frame(plot, Head(titleHead, "mcmc posterior predictive bands"));
    const int count = int(vars.size()), columns = count >= 3 ? 2 : 1;
    const std::vector<QCPAxisRect*> rects = PanelGrid(plot, count, columns);
    const int rows = (count + columns - 1) / columns;
    const QColor band = SeriesColour(2);
    for (int k = 0; k < count; ++k) {
        QCPAxis *x = rects[size_t(k)]->axis(QCPAxis::atBottom), *y = rects[size_t(k)]->axis(QCPAxis::atLeft);
        const Bands& b = bands[vars[size_t(k)]];
        auto addBand = [&](const QVector<double>& low, const QVector<double>& high, int alpha, const QString& name) {
            QCPGraph* lower = plot.addGraph(x, y);
            lower->setPen(QPen(Alpha(band, alpha + 40), 0.8));
            lower->setData(b.t, low, true);
            lower->removeFromLegend();
            QCPGraph* upper = plot.addGraph(x, y);
            upper->setPen(QPen(Alpha(band, alpha + 40), 0.8));
            upper->setBrush(Alpha(band, alpha));
            upper->setChannelFillGraph(lower);
            upper->setData(b.t, high, true);
            upper->setName(name);
            // Band and median legend entries are kept only from the first panel, since every panel
            // draws them alike.
            if (k > 0) upper->removeFromLegend();
        };
        addBand(b.q025, b.q975, 55, "2.5-97.5 %");
        addBand(b.q25, b.q75, 120, "25-75 %");
        QCPGraph* median = plot.addGraph(x, y);
        median->setPen(QPen(SeriesColour(3), 2));
        median->setData(b.t, b.q50, true);
        median->setName("median");
        if (k > 0) median->removeFromLegend();
        if (!b.ot.isEmpty()) {
            QCPGraph* g = plot.addGraph(x, y);
            g->setLineStyle(QCPGraph::lsNone);
            g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, Qt::black, 5));
            g->setData(b.ot, b.ov);
            g->setName("observed");
            // Each panel's observations are the same kind of mark: one entry.
            if (k > 0) g->removeFromLegend();
        }
        std::vector<double> all;
        // The y range covers both outer quantiles and the observations, so no point falls outside
        // the panel.
        for (const auto* v : {&b.q025, &b.q975, &b.ov}) all.insert(all.end(), v->begin(), v->end());
        const auto [lo, hi] = Extent(all);
        Pad(y, lo, hi, 0.06);
        std::vector<double> times(b.t.begin(), b.t.end());
        const auto [t0, t1] = Extent(times);
        Pad(x, t0, t1, 0.02);
        const std::string units = UnitsOf(vars[size_t(k)]);
        y->setLabel(Q(units.empty() ? vars[size_t(k)] : vars[size_t(k)] + " (" + units + ")"));
        // A panel gets the time label in the last row, or when no panel lies below it.
        if (k / columns == rows - 1 || k + columns >= count) x->setLabel("Time (s)");
    }
}

// Splits a description such as "normal(1, 0.5)" into the name "normal" and the arguments {1, 0.5}.
// The name is set only when the text has parentheses, and an empty result means the text could not
// be read.
std::vector<double> PriorArguments(const std::string& d, std::string& name)
{
    const size_t open = d.find('('), close = d.rfind(')');
    // The closing parenthesis must be the last character: "normal(1,2) " or text without "(" gives
    // no arguments.
    if (open == std::string::npos || close != d.size() - 1 || close < open) return {};
    name = d.substr(0, open);
    std::vector<double> args;
    size_t at = open + 1;
    // Each comma-separated cell is trimmed of spaces. "f()" yields no arguments, because `at`
    // starts at `close`.
    while (at < close) {
        size_t comma = d.find(',', at);
        if (comma == std::string::npos || comma > close) comma = close;
        std::string cell = d.substr(at, comma - at);
        while (!cell.empty() && cell.front() == ' ') cell.erase(cell.begin());
        while (!cell.empty() && cell.back() == ' ') cell.pop_back();
        double v = 0;
        if (cell == "inf" || cell == "-inf")
            v = cell[0] == '-' ? -HUGE_VAL : HUGE_VAL;  // a one-sided truncnormal's open side
        else if (ParseNumber(cell, v) != NumberRead::Number)
            return {};
        args.push_back(v);
        at = comma + 1;
    }
    return args;
}

double NormalPdf(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI); }
// The standard normal distribution function, from erfc, which also handles infinite z: at z = +inf
// it is 1.
double NormalCdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

}  // namespace

// Gives the density of the prior at x. Malformed arguments, such as bounds in the wrong order or a
// non-positive spread, and unknown names give NaN, so callers skip the point.
double PriorDensity(const std::string& description, double x)
{
    std::string name;
    const std::vector<double> a = PriorArguments(description, name);
    // uniform(0, 4) gives 0.25 inside [0, 4] and 0 outside.
    if (name == "uniform" && a.size() == 2 && a[1] > a[0]) return x >= a[0] && x <= a[1] ? 1 / (a[1] - a[0]) : 0;
    if (name == "loguniform" && a.size() == 2 && a[1] > a[0] && a[0] > 0)
        return x >= a[0] && x <= a[1] ? 1 / (x * std::log(a[1] / a[0])) : 0;
    // normal(mean, sd) is the standard normal density of the z-score, divided by sd.
    if (name == "normal" && a.size() == 2 && a[1] > 0) return NormalPdf((x - a[0]) / a[1]) / a[1];
    if (name == "lognormal" && a.size() == 2 && a[1] > 0)
        return x > 0 ? NormalPdf((std::log(x) - a[0]) / a[1]) / (a[1] * x) : 0;
    if (name == "truncnormal" && a.size() == 4 && a[1] > 0) {
        const double lo = a[2], hi = a[3];
        // mass is the normal probability inside [lo, hi], which rescales the density to integrate
        // to 1. truncnormal(0, 1, 0, inf) has mass 0.5, which doubles the density on the positive
        // side.
        const double mass = NormalCdf((hi - a[0]) / a[1]) - NormalCdf((lo - a[0]) / a[1]);
        return x >= lo && x <= hi && mass > 0 ? NormalPdf((x - a[0]) / a[1]) / (a[1] * mass) : 0;
    }
    // triangular(min, mode, max). triangular(0, 1, 2) at x = 0.5 gives 2 * 0.5 / (2 * 1) = 0.5. A
    // mode at either end uses the flat value 2 / w on that side.
    if (name == "triangular" && a.size() == 3 && a[2] > a[0] && a[1] >= a[0] && a[1] <= a[2]) {
        if (x < a[0] || x > a[2]) return 0;
        const double w = a[2] - a[0];
        return x <= a[1] ? (a[1] > a[0] ? 2 * (x - a[0]) / (w * (a[1] - a[0])) : 2 / w)
                         : (a[2] > a[1] ? 2 * (a[2] - x) / (w * (a[2] - a[1])) : 2 / w);
    }
    return NaN;
}

// The first matching column decides, so the order of the tests matters: a file with both L1 and S1
// gives "tornado". An empty result means no chart fits.
std::string DefaultChart(const CsvTable& t)
{
    if (t.Has("L1") || t.Has("mu_star")) return "tornado";
    if (t.Has("S1")) return "sobol";
    if (t.Has("q50")) return "envelope";
    if (t.Has("index") && t.Has("time")) return "time";
    if (t.Has("index") && t.Has("N")) return "convergence";
    if (t.Has("PRCC")) return "scatter";
    return "";
}

// The five files that an MCMC run directory is read from or holds, joined to dir with '/'.
std::vector<std::string> McmcInputs(const std::string& dir)
{
    return {dir + "/chains.csv", dir + "/mcmc.json", dir + "/summary.csv", dir + "/predictive.csv",
            dir + "/posterior.par"};
}

// Each McmcChart sends the directory to one drawer. Each drawer reads its own files, and ReadDraws
// checks chains.csv for each chart that uses it.
void DrawMcmc(QCustomPlot& plot, const std::string& dir, McmcChart kind, const std::string& titleHead)
{
    switch (kind) {
        case McmcChart::Trace: DrawTraces(plot, dir, titleHead); break;
        case McmcChart::Marginal: DrawMarginals(plot, dir, titleHead); break;
        case McmcChart::Pairs: DrawPairs(plot, dir, titleHead); break;
        case McmcChart::Predictive: DrawPredictive(plot, dir, titleHead); break;
    }
}

namespace {

}  // namespace

// CsvTable -----------------------------------------------------------------------

CsvTable CsvTable::Read(const std::string& path) { return Parse(ReadText(path), path); }

CsvTable CsvTable::Parse(const std::string& text, const std::string& name)
{
    // The file name is kept for every later message about this table.
    CsvTable t;
    t.name_ = name;
    csv::CsvReader reader(text);
    std::vector<std::string> cells;
    int line = 0;
    try {
        // Each line number that the reader reports is kept, so later errors can point at the
        // source line.
        if (!reader.Next(cells, line)) throw ChartError(name + ": empty, no header line");
        t.header_ = cells;
        t.headerLine_ = line;
        while (reader.Next(cells, line)) {
            // A row whose cell count differs from the header's is refused, so Text and Number can
            // index any header column of any row.
            if (cells.size() != t.header_.size())
                throw ChartError(name + ": line " + std::to_string(line) + ": " + std::to_string(cells.size()) +
                                 " cells, the header has " + std::to_string(t.header_.size()));
            // A value no chart can draw is refused here, in any column
            // and row, not only in those a chart happens to read.
            for (size_t c = 0; c < cells.size(); ++c) {
                double v = 0;
                // Text and missing cells are allowed in any column. Only an infinite number is
                // refused.
                if (ParseNumber(cells[c], v) == NumberRead::NotFinite)
                    throw ChartError(name + ": line " + std::to_string(line) + ", column " + std::to_string(c + 1) +
                                     " (" + textio::ForMessage(t.header_[c], 60) +
                                     "): " + NumberProblem(NumberRead::NotFinite, cells[c]));
            }
            // Each row is stored with its source line number, which Number uses in its messages.
            t.rows_.push_back({line, cells});
        }
    } catch (const csv::CsvError& e) {
        throw ChartError(name + ": " + e.what());
    }
    return t;
}

bool CsvTable::Has(const std::string& column) const
{
    // Compares exact names, so case and spaces must match.
    return std::find(header_.begin(), header_.end(), column) != header_.end();
}

size_t CsvTable::Column(const std::string& column) const
{
    // With a repeated name the first column wins.
    const auto it = std::find(header_.begin(), header_.end(), column);
    // The message names the header's own line and lists the whole header.
    if (it == header_.end())
        throw ChartError(name_ + ": line " + std::to_string(headerLine_) + ": no column '" + column +
                         "'; the header has " + Join(header_));
    return size_t(it - header_.begin());
}

const std::string& CsvTable::Text(size_t row, size_t column) const { return rows_[row].cells[column]; }

double CsvTable::Number(size_t row, size_t column) const
{
    // A missing cell returns NaN. Text, or an infinite number, throws a ChartError giving the
    // line, the column number and the column name.
    const std::string& s = rows_[row].cells[column];
    double v = 0;
    if (const NumberRead read = ParseNumber(s, v); read != NumberRead::Number)
        throw ChartError(name_ + ": line " + std::to_string(rows_[row].line) + ", column " +
                         std::to_string(column + 1) + " (" + textio::ForMessage(header_[column], 60) +
                         "): " + NumberProblem(read, s));
    return v;
}

// Charts -------------------------------------------------------------------------

std::vector<TornadoBar> TornadoBars(const CsvTable& t, std::string& var)
{
    // L1 comes first: a file with both L1 and mu_star is treated as a local summary.
    if (!t.Has("L1") && !t.Has("mu_star"))
        throw ChartError(t.Name() +
                         ": line 1: a tornado needs a local summary (column L1) or Morris indices "
                         "(mu_star, sigma); this file has neither");
    const bool morris = !t.Has("L1");
    const std::vector<size_t> rows = VariableRows(t, var);
    const size_t cf = t.Column("factor"), c1 = t.Column(morris ? "mu_star" : "L1");
    const size_t c2 = morris ? t.Column("sigma") : 0;
    std::vector<TornadoBar> bars;
    // The mean, whose sign colours the bars, is read only for the local summary.
    const bool signs = !morris && t.Has("mean");
    const size_t cmean = signs ? t.Column("mean") : 0;
    for (size_t r : rows)
        bars.push_back(
            {t.Text(r, cf), t.Number(r, c1), morris ? t.Number(r, c2) : NaN, signs ? t.Number(r, cmean) : NaN});
    // By size; a NaN (a factor without a finite summary) last.
    std::stable_sort(bars.begin(), bars.end(), [](const TornadoBar& a, const TornadoBar& b) {
        // NaN lengths become -1, below any absolute value, so they sort last. The stable sort
        // keeps ties in file order: lengths -0.5, 0.2 and NaN sort as -0.5, 0.2, NaN.
        const double x = std::isnan(a.length) ? -1 : std::fabs(a.length);
        const double y = std::isnan(b.length) ? -1 : std::fabs(b.length);
        return x > y;
    });
    return bars;
}

// Each ChartKind sends the table to one drawer, which adds everything to the given plot.
void DrawAnalysis(QCustomPlot& plot, const CsvTable& table, const ChartRequest& request)
{
    switch (request.kind) {
        case ChartKind::Tornado: DrawTornado(plot, table, request); break;
        case ChartKind::MuStar: DrawMuStar(plot, table, request); break;
        case ChartKind::Sobol: DrawSobol(plot, table, request); break;
        case ChartKind::Envelope: DrawEnvelope(plot, table, request); break;
        case ChartKind::OverTime: DrawOverTime(plot, table, request); break;
        case ChartKind::Convergence: DrawConvergence(plot, table, request); break;
        case ChartKind::Scatter: DrawScatter(plot, table, request); break;
    }
}

// Reads fitted.csv, residuals.csv and optionally fit.csv from dir.
void DrawFit(QCustomPlot& plot, const std::string& dir, const std::string& titleHead)
{
    DrawFitPanels(plot, dir, titleHead);
}

namespace {

std::string Extension(const std::string& path)
{
    // The extension counts only when its dot follows the last '/': "out.d/plot" gives "", and
    // "a.PNG" gives ".png".
    const size_t dot = path.rfind('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot);
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

}  // namespace

bool KnownPictureType(const std::string& path)
{
    // Only .png and .pdf are recognised, in any letter case.
    const std::string e = Extension(path);
    return e == ".png" || e == ".pdf";
}

void SavePicture(QCustomPlot& plot, const std::string& path, int width, int height, bool png)
{
    // Laid out at the picture's size first: ticks and margins depend on it.
    plot.resize(width, height);
    plot.toPixmap(width, height);
    plot.replot(QCustomPlot::rpImmediateRefresh);
    // Drawn into memory, then written as any file of this program is.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    bool drawn = false;
    // png forces PNG output whatever the path says; any extension other than .pdf also gives PNG.
    if (!png && Extension(path) == ".pdf") {
        // As QCustomPlot::savePdf draws, onto a page of the picture's size.
        QPdfWriter pdf(&buffer);
        // 96 dots per inch, matching the PNG branch.
        pdf.setResolution(96);
        pdf.setCreator("dezaplot");
        // The page size is width x height in points, with no margins, so the plot fills the page.
        QPageLayout page(QPageSize(QSize(width, height), QPageSize::Point, QString(), QPageSize::ExactMatch),
                         QPageLayout::Portrait, QMarginsF(0, 0, 0, 0));
        page.setMode(QPageLayout::FullPageMode);
        pdf.setPageLayout(page);
        QCPPainter painter;
        if (painter.begin(&pdf)) {
            painter.setMode(QCPPainter::pmVectorized);
            painter.setMode(QCPPainter::pmNoCaching);
            // The painter's window matches the plot's pixel size, so the plot's layout maps onto
            // the whole page.
            painter.setWindow(QRect(0, 0, width, height));
            plot.toPainter(&painter, width, height);
            drawn = painter.end();
        }
    } else {
        // As QCustomPlot::savePng writes it: 96 dots per inch.
        QImage image = plot.toPixmap(width, height).toImage();
        // 96 dots per inch in dots per metre: 96 / 0.0254 is about 3779.5, stored as 3779.
        const int dotsPerMeter = int(96 / 0.0254);
        image.setDotsPerMeterX(dotsPerMeter);
        image.setDotsPerMeterY(dotsPerMeter);
        // A null image, or a failed PNG encoding, counts as not drawn.
        drawn = !image.isNull() && image.save(&buffer, "PNG");
    }
    // Nothing has been written to the path at this point, because everything so far went into
    // memory.
    if (!drawn) throw ChartError(path + ": the picture could not be drawn");
    try {
        // The bytes are written with createanew::WriteFile, and its EInOutError is passed on as a
        // ChartError naming the path.
        createanew::WriteFile(path, std::string_view(bytes.constData(), size_t(bytes.size())));
    } catch (const EInOutError& e) {
        throw ChartError(path + ": " + e.Message() + "; the file is left as it was");
    }
}

}  // namespace charts
