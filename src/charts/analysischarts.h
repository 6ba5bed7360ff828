// Charts of the CSV files that `dezarun analyze` and `dezarun fit` write,
// drawn in the output chart's style: a tornado of local or Morris indices,
// the Morris mu*-sigma plane, Sobol indices with their intervals, the
// envelope of an ensemble over time, indices over time and against the
// sample size, the scatter-plot matrix of a regression, and a fit against
// its observations.
#pragma once

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

class QCustomPlot;

namespace charts {

// A file that cannot be read or lacks what the chart needs. The message
// names the file and, where there is one, the line and column.
class ChartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A CSV file with a header line, read whole. '#' lines are comments.
class CsvTable {
public:
    static CsvTable Read(const std::string& path);
    static CsvTable Parse(const std::string& text, const std::string& name);

    const std::string& Name() const { return name_; }
    size_t Rows() const { return rows_.size(); }
    bool Has(const std::string& column) const;
    // The column's index; a ChartError naming the header line when missing.
    size_t Column(const std::string& column) const;
    const std::string& Text(size_t row, size_t column) const;
    // "nan", "NA" and an empty cell are NaN; anything else that is not a
    // number is a ChartError naming the line and column.
    double Number(size_t row, size_t column) const;
    int Line(size_t row) const { return rows_[row].line; }
    const std::vector<std::string>& Header() const { return header_; }

private:
    struct Row {
        int line;
        std::vector<std::string> cells;
    };
    std::string name_;
    std::vector<std::string> header_;
    int headerLine_ = 1;
    std::vector<Row> rows_;
};

enum class ChartKind { Tornado, MuStar, Sobol, Envelope, OverTime, Convergence, Scatter };

struct ChartRequest {
    ChartKind kind = ChartKind::Tornado;
    std::string var;  // the output variable; empty: the file's first
    std::string runs;  // envelope: a sweep's results.csv, or empty; scatter: the regression's points
    std::string index;  // over time, convergence: the index drawn; empty: the file's first
    int maxRuns = 5;  // envelope: how many of its runs to draw
    std::string titleHead;  // put before the chart's own title
};

// One bar of a tornado: the factor and its lengths (the second one is
// Morris' sigma; NaN for a local summary), and for a local summary the mean
// of S(t), whose sign the bar's colour shows (NaN without one).
struct TornadoBar {
    std::string factor;
    double length = 0, second = 0;
    double mean = std::numeric_limits<double>::quiet_NaN();
};

// The bars of `var` (empty: the first variable) from a local summary (L1)
// or Morris file (mu*, sigma), the longest first.
std::vector<TornadoBar> TornadoBars(const CsvTable& table, std::string& var);

// The chart an analysis file's header asks for ("tornado", "sobol",
// "envelope", "time", "convergence" or "scatter"); empty for a file of no
// kind this knows.
std::string DefaultChart(const CsvTable& table);

// Draws the chart of an analysis file on an empty plot.
void DrawAnalysis(QCustomPlot& plot, const CsvTable& table, const ChartRequest& request);
// Draws the fit in `dir` (residuals.csv, fitted.csv) on an empty plot.
void DrawFit(QCustomPlot& plot, const std::string& dir, const std::string& titleHead);

// Charts of a `dezarun mcmc` result folder: each parameter's chains against
// the iteration, coloured by population (chains.csv); each parameter's
// posterior histogram with its prior's density drawn over it (chains.csv,
// mcmc.json); a scatter matrix of the draws with their correlations
// (chains.csv); the predictive bands with the observations
// (predictive.csv).
enum class McmcChart { Trace, Marginal, Pairs, Predictive };
void DrawMcmc(QCustomPlot& plot, const std::string& dir, McmcChart kind, const std::string& titleHead);
// The files DrawMcmc may read in `dir`.
std::vector<std::string> McmcInputs(const std::string& dir);

// The density of a prior as mcmc.json describes it ("uniform(0, 2)",
// "loguniform(1e-3, 10)", "normal(mu, sigma)", "lognormal(mu, sigma)",
// "truncnormal(mu, sigma, low, high)", "triangular(low, mode, high)") at x;
// NaN for a description it does not know.
double PriorDensity(const std::string& description, double x);

// Writes the picture, PNG or PDF by the file's extension (PNG whatever the
// name when `png`), through a temporary file in the same folder that
// replaces `path` once complete: never written through an existing link, and
// a failed write leaves the previous picture as it was. Raises ChartError
// naming the file and the reason.
void SavePicture(QCustomPlot& plot, const std::string& path, int width, int height, bool png = false);
// Whether the extension is one SavePicture knows.
bool KnownPictureType(const std::string& path);

}  // namespace charts
