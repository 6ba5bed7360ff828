// Draws a chart into a PNG or PDF picture, without a window: the output
// window's chart of an output file, or a chart of what `dezarun analyze` and
// `dezarun fit` wrote, in the same style:
//   dezaplot FILE.out --series NAME[,NAME...] [--x NAME]
//            [--as actual|relative|cumulative] [--log-x] [--log-y]
//            --png OUT.png | --out OUT.png|.pdf [--size WxH]
//   dezaplot --analysis FILE.csv
//            [--chart tornado|mustar|sobol|envelope|time|convergence|scatter]
//            [--var SYM] [--index NAME] [--runs FILE] [--max-runs N]
//            --out OUT.png|.pdf [--size WxH]
//   dezaplot --fit DIR --out OUT.png|.pdf [--size WxH]
//   dezaplot --mcmc DIR [--chart trace|marginal|pairs|predictive]
//            --out OUT.png|.pdf [--size WxH]
// It is drawn by Qt's offscreen platform, so no display is needed.
#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "charts/analysischarts.h"
#include "charts/chart.h"
#include "ensemble/settings.h"
#include "files/outputtable.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runcontrol.h"

namespace {

// Printed whole by --help to stdout and after every usage error to stderr, so each option the
// parser accepts is listed here as well.
const char* const kUsage =
    "usage: dezaplot FILE.out --series NAME[,NAME...] [--x NAME]\n"
    "                [--as actual|relative|cumulative] [--log-x] [--log-y]\n"
    "                --png OUT.png | --out OUT.png|.pdf [--size WxH]\n"
    "       dezaplot --analysis FILE.csv\n"
    "                [--chart tornado|mustar|sobol|envelope|time|convergence|scatter]\n"
    "                [--var SYM] [--index NAME] [--runs FILE] [--max-runs N]\n"
    "                --out OUT.png|.pdf [--size WxH]\n"
    "       dezaplot --fit DIR --out OUT.png|.pdf [--size WxH]\n"
    "       dezaplot --mcmc DIR [--chart trace|marginal|pairs|predictive]\n"
    "                --out OUT.png|.pdf [--size WxH]\n"
    "\n"
    "Names are those of the output window's series list (\"Time\", the drivers, the\n"
    "state variables and the named processes); at most ten series. --series may be\n"
    "given more than once. Default: --x Time --as actual --size 1024x768.\n"
    "--analysis draws a CSV file of dezarun analyze: tornado (local: L1; morris:\n"
    "mu* and sigma), mustar (morris), sobol (S1 and ST with their intervals) or\n"
    "envelope (quantile bands over time, with up to --max-runs runs, default 5,\n"
    "of the sweep's results.csv given with --runs), time (an index over time from\n"
    "--reduce each, with its interval as a band), convergence (an index and its\n"
    "interval's width against the sample size, from --convergence) or scatter\n"
    "(regression: each factor against each output, PRCC in the panel, from the\n"
    "points file given with --runs, default FILE.points.csv). The chart defaults\n"
    "to the file's kind, --var to its first variable, --index to its first\n"
    "index. --fit draws the observations and\n"
    "the fitted model of dezarun fit's result folder, and the weighted residuals.\n"
    "--mcmc draws dezarun mcmc's result folder: trace (default; each parameter's\n"
    "chains by population), marginal (each posterior with its prior), pairs (a\n"
    "scatter matrix of the draws with their correlations, at most 8 parameters)\n"
    "or predictive (the bands of predictive.csv with the observations).\n"
    "--out writes PDF for a .pdf name, PNG for .png; the picture replaces the file\n"
    "only once it is whole, and an --out that is one of the chart's inputs (under\n"
    "any name) is refused.\n"
    "Exit status: 0 picture written, 1 file or series error, 2 usage error.\n";

// Thrown for a bad command line; main prints its text followed by kUsage and exits with status 2.
struct UsageError {
    std::string text;
};

// Scans the whole command line before parsing, so the loop in Parse knows the kind of chart even
// for options that come before --analysis, --fit or --mcmc, as in `--png a.png --analysis f.csv`.
bool WantsChart(int argc, char** argv)
{
    // Starts at 1 to skip the program name; the first of the three words found is enough.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--analysis") || !std::strcmp(argv[i], "--fit") || !std::strcmp(argv[i], "--mcmc"))
            return true;
    // No chart word was found, so the arguments describe an output file's chart.
    return false;
}

// Every option of both kinds of chart, read by one loop; which kind is
// drawn, and which options belong to it, is checked after.
struct Options {
    // Set by the last of --out and --png given, so a later one replaces an earlier one.
    std::string out;
    bool forcePng = false;  // --png: PNG whatever the name
    // Defaults used unless --size is given; ParseSize keeps each side within 50 to 10000.
    int width = 1024, height = 768;
    // A chart of an output file.
    std::string file, x = "Time";
    // seriesArgs holds each --series value as typed; series holds the single names AddSeries
    // splits them into once the table's columns are known.
    std::vector<std::string> seriesArgs, series;
    TValueType type = TValueType::Actual;
    bool logX = false, logY = false;
    // Lets Parse refuse these options when an analysis, fit or mcmc chart is drawn, since x and
    // type hold defaults that cannot show whether they were given.
    bool seriesOptions = false;  // any of --series, --x, --as, --log-x, --log-y
    // A chart of an analysis or a fit.
    std::string analysis, fit, mcmc, kind;
    // Collects --var, --index, --runs and --max-runs; DrawChart fills in its kind and title before
    // drawing.
    charts::ChartRequest request;
    // Needed because request.maxRuns keeps a value whether or not --max-runs was given, so it
    // cannot show which options the user passed.
    bool maxRunsGiven = false;
    // Chooses between DrawChart and DrawOutputChart in main, and between the two sets of checks at
    // the end of Parse.
    bool Analysis() const { return !analysis.empty() || !fit.empty() || !mcmc.empty(); }
};

// The trailing %c catches text after the height: "800x600" matches two fields and is taken, while
// "800x600px" matches three and is refused, as is "800" with one.
void ParseSize(const std::string& s, int& width, int& height)
{
    // Width and height are written only after the whole check passes, so a refused value leaves
    // the defaults as they were.
    int w = 0, h = 0;
    char end = 0;
    if (std::sscanf(s.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w < 50 || h < 50 || w > 10000 || h > 10000)
        throw UsageError{"--size: expected WxH between 50x50 and 10000x10000, got '" + s + "'"};
    width = w;
    height = h;
}

// Names that end in neither .png nor .pdf are refused here, before any drawing, so the usage text
// can be shown with the error.
std::string PictureName(const std::string& name)
{
    if (!charts::KnownPictureType(name))
        throw UsageError{"--out: the name must end in .png or .pdf, got '" + name + "'"};
    return name;
}

// A name holding a comma is taken whole when it names a column.
void AddSeries(Options& o, const std::string& arg, const TOutputTable& columns)
{
    // A column name that contains a comma is kept whole; only values that match no column are
    // split.
    if (columns.FindColumn(arg) >= 0) {
        o.series.push_back(arg);
        return;
    }
    // Splits at each comma and drops empty pieces, so "A,,B," gives A and B, and "," gives nothing
    // at all.
    size_t start = 0;
    for (;;) {
        const size_t comma = arg.find(',', start);
        // With no comma left, npos takes the rest of the string; otherwise the length is the
        // distance up to the comma.
        const std::string name = arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty()) o.series.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Reads every option in one pass, then checks which of them fit together; a violation throws
// UsageError rather than returning a partial Options.
Options Parse(int argc, char** argv)
{
    Options o;
    // Fixed before the loop, so the --png branch and the bare-argument branch behave the same
    // wherever the chart word appears.
    const bool analysis = WantsChart(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances i past the value it consumes, so the loop never reads an option's value as the
        // next option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
            return argv[++i];
        };
        // Exits at once with status 0, even if invalid options come before or after it.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--out") {
            // Clears forcePng, so `--png a --out b.pdf` writes PDF according to the name given to
            // --out.
            o.out = PictureName(value());
            o.forcePng = false;
        } else if (arg == "--png") {
            // An output file's chart takes any name for PNG; an analysis'
            // chart only the names --out takes.
            o.out = analysis ? PictureName(value()) : value();
            // Only an output file's chart forces PNG for any name; for an analysis chart the
            // format follows the name that PictureName accepted.
            o.forcePng = !analysis;
        } else if (arg == "--size") {
            ParseSize(value(), o.width, o.height);
        } else if (arg == "--series") {
            o.seriesArgs.push_back(value());
            o.seriesOptions = true;
        } else if (arg == "--x") {
            o.x = value();
            o.seriesOptions = true;
        } else if (arg == "--as") {
            const std::string t = value();
            if (t == "actual")
                o.type = TValueType::Actual;
            else if (t == "relative")
                o.type = TValueType::Relative;
            else if (t == "cumulative")
                o.type = TValueType::Cumulative;
            else
                throw UsageError{"--as: expected actual, relative or cumulative, got '" + t + "'"};
            o.seriesOptions = true;
        } else if (arg == "--log-x" || arg == "--log-y") {
            (arg == "--log-x" ? o.logX : o.logY) = true;
            o.seriesOptions = true;
        } else if (arg == "--analysis") {
            o.analysis = value();
        } else if (arg == "--fit") {
            o.fit = value();
        } else if (arg == "--mcmc") {
            o.mcmc = value();
        } else if (arg == "--chart") {
            // Only an empty value is refused at this point, because the valid kinds depend on
            // whether --mcmc is used.
            o.kind = value();
            // Checked against the kind of file once every option is read.
            if (o.kind.empty()) throw UsageError{"--chart needs a value"};
        } else if (arg == "--var") {
            o.request.var = value();
        } else if (arg == "--index") {
            o.request.index = value();
        } else if (arg == "--runs") {
            o.request.runs = value();
        } else if (arg == "--max-runs") {
            const std::string s = value();
            int n = 0;
            char end = 0;
            // Same trailing-%c check as ParseSize: "5" gives one field and is taken, while "5x"
            // gives two and is refused.
            if (std::sscanf(s.c_str(), "%d%c", &n, &end) != 1 || n < 1 || n > 10)
                throw UsageError{"--max-runs: expected 1 to 10, got '" + s + "'"};
            o.request.maxRuns = n;
            o.maxRunsGiven = true;
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError{"unknown option '" + arg + "'"};
        } else if (o.file.empty() && !analysis) {
            o.file = arg;
        } else {
            throw UsageError{"unexpected argument '" + arg + "'"};
        }
    }
    // True when any option was given that belongs only to --analysis charts, --chart included.
    const bool analysisOptions = !o.kind.empty() || !o.request.var.empty() || !o.request.runs.empty() ||
                                 o.maxRunsGiven || !o.request.index.empty();
    if (o.Analysis()) {
        if (o.seriesOptions)
            throw UsageError{"--series, --x, --as, --log-x and --log-y belong to an output file's chart"};
        // Counts the chart words given, so a pair of them or all three is refused.
        if (int(!o.analysis.empty()) + int(!o.fit.empty()) + int(!o.mcmc.empty()) > 1)
            throw UsageError{"--analysis, --fit and --mcmc exclude each other"};
        if (o.out.empty()) throw UsageError{"--out is required"};
        if (!o.fit.empty() && analysisOptions)
            throw UsageError{"--chart, --var, --index, --runs and --max-runs belong to --analysis"};
        // For --mcmc only --chart is allowed, with trace as its default; the other analysis
        // options are refused.
        if (!o.mcmc.empty()) {
            if (!o.request.var.empty() || !o.request.index.empty() || !o.request.runs.empty() || o.maxRunsGiven)
                throw UsageError{"--var, --index, --runs and --max-runs belong to --analysis"};
            if (o.kind.empty()) o.kind = "trace";
            if (o.kind != "trace" && o.kind != "marginal" && o.kind != "pairs" && o.kind != "predictive")
                throw UsageError{"--chart: with --mcmc expected trace, marginal, pairs or predictive, got '" + o.kind +
                                 "'"};
        } else if (!o.kind.empty() && o.kind != "tornado" && o.kind != "mustar" && o.kind != "sobol" &&
                   o.kind != "envelope" && o.kind != "time" && o.kind != "convergence" && o.kind != "scatter") {
            throw UsageError{"--chart: expected tornado, mustar, sobol, envelope, time, convergence or scatter, got '" +
                             o.kind + "'"};
        }
        // These checks run only when --chart was given; without it DrawChart repeats them once it
        // has read the kind from the file.
        if (o.mcmc.empty()) {
            if (!o.request.runs.empty() && !o.kind.empty() && o.kind != "envelope" && o.kind != "scatter")
                throw UsageError{"--runs and --max-runs belong to --chart envelope (--runs also to scatter)"};
            if (o.maxRunsGiven && !o.kind.empty() && o.kind != "envelope")
                throw UsageError{"--max-runs belongs to --chart envelope"};
            if (!o.request.index.empty() && !o.kind.empty() && o.kind != "time" && o.kind != "convergence")
                throw UsageError{"--index belongs to --chart time and convergence"};
        }
    } else {
        // For an output file's chart, the file, a picture name and at least one --series are all
        // required.
        if (analysisOptions) throw UsageError{"--chart, --var, --index, --runs and --max-runs belong to --analysis"};
        if (o.file.empty()) throw UsageError{"an output file is required"};
        if (o.out.empty()) throw UsageError{"--png is required (or --out)"};
        if (o.seriesArgs.empty()) throw UsageError{"--series is required"};
    }
    return o;
}

// The points file analyze regression writes beside its table.
std::string PointsBeside(const std::string& analysis)
{
    // Only a name longer than four characters loses its .csv, so "a.csv" gives "a.points.csv", "a"
    // gives "a.points.csv" and ".csv" gives ".csv.points.csv".
    const bool csv = analysis.size() > 4 && analysis.compare(analysis.size() - 4, 4, ".csv") == 0;
    return (csv ? analysis.substr(0, analysis.size() - 4) : analysis) + ".points.csv";
}

// The files a chart reads: none of them may be its picture, under any name
// (a link, a hard link, another spelling), or drawing it would destroy them.
std::vector<std::string> Inputs(const Options& o)
{
    // Each chart kind reads its own set of files; a fit reads these three from its folder.
    if (!o.fit.empty()) return {o.fit + "/fitted.csv", o.fit + "/residuals.csv", o.fit + "/fit.csv"};
    if (!o.mcmc.empty()) return charts::McmcInputs(o.mcmc);
    if (o.analysis.empty()) return {o.file};
    // The points file is listed even for charts that do not read it, so the picture can never
    // replace it.
    std::vector<std::string> in{o.analysis, PointsBeside(o.analysis)};
    if (!o.request.runs.empty()) {
        in.push_back(o.request.runs);
        const size_t slash = o.request.runs.find_last_of('/');
        // The status.csv beside the runs file is listed too: "d/results.csv" adds "d/status.csv",
        // and a bare "results.csv" adds "status.csv".
        in.push_back((slash == std::string::npos ? std::string() : o.request.runs.substr(0, slash + 1)) + "status.csv");
    }
    return in;
}

// Compares by file identity through textio::SameFile rather than by spelling, and runs before any
// file is read or written.
void RefuseOutputThatIsAnInput(const Options& o)
{
    for (const std::string& in : Inputs(o))
        if (textio::SameFile(o.out, in))
            throw UsageError{"--out " + textio::ForMessage(o.out) + " is the input " + textio::ForMessage(in) +
                             "; nothing written"};
}

// The chart a file's header asks for when --chart is not given.
std::string KindOf(const charts::CsvTable& t)
{
    // An empty result means the header matched no kind that charts knows.
    const std::string kind = charts::DefaultChart(t);
    if (kind.empty())
        throw charts::ChartError(t.Name() +
                                 ": line 1: not a file of dezarun analyze this knows; name the "
                                 "chart with --chart");
    return kind;
}

// Returns 0 when the picture is written, 1 for a ChartError from reading, checking, drawing or
// saving, and 2 for options that do not fit the kind read from the file.
int DrawChart(Options& o)
{
    // Every branch draws into this one plot, and it is saved once at the end, so nothing is
    // written when any step fails.
    QCustomPlot plot;
    try {
        if (!o.fit.empty()) {
            charts::DrawFit(plot, o.fit, ModelDef.modelname);
        } else if (!o.mcmc.empty()) {
            // Parse has already narrowed kind to these four words, so the last branch can only be
            // predictive.
            const charts::McmcChart kind = o.kind == "trace"      ? charts::McmcChart::Trace
                                           : o.kind == "marginal" ? charts::McmcChart::Marginal
                                           : o.kind == "pairs"    ? charts::McmcChart::Pairs
                                                                  : charts::McmcChart::Predictive;
            charts::DrawMcmc(plot, o.mcmc, kind, ModelDef.modelname);
        } else {
            const charts::CsvTable table = charts::CsvTable::Read(o.analysis);
            // Reached when --chart was absent, so the checks Parse skipped are made below against
            // the kind read from the file.
            if (o.kind.empty()) o.kind = KindOf(table);
            const char* refused = nullptr;
            if (!o.request.runs.empty() && o.kind != "envelope" && o.kind != "scatter")
                refused = "--runs belongs to --chart envelope and scatter";
            else if (o.maxRunsGiven && o.kind != "envelope")
                refused = "--max-runs belongs to --chart envelope";
            else if (!o.request.index.empty() && o.kind != "time" && o.kind != "convergence")
                refused = "--index belongs to --chart time and convergence";
            if (refused) {
                std::fprintf(stderr, "dezaplot: %s, and %s draws a %s chart\n", refused, o.analysis.c_str(),
                             o.kind.c_str());
                // Status 2 to match a usage error, although here it is only found after the file
                // has been read.
                return 2;
            }
            // Scatter uses the points file beside the analysis file unless --runs names another.
            if (o.kind == "scatter" && o.request.runs.empty()) o.request.runs = PointsBeside(o.analysis);
            if (o.kind == "envelope" && !o.request.runs.empty()) {
                // The runs drawn must still be what the sweep's merge wrote.
                const std::string& runs = o.request.runs;
                const size_t slash = runs.find_last_of('/');
                // With no slash the runs file is in the current folder; "/results.csv" leaves dir
                // empty, which is then turned into "/".
                const std::string dir = slash == std::string::npos ? "." : runs.substr(0, slash);
                const std::string name = slash == std::string::npos ? runs : runs.substr(slash + 1);
                try {
                    // Turned into a ChartError so the outer handler reports it and returns 1.
                    ensemble::CheckResultsRecord(dir.empty() ? "/" : dir, {name, "status.csv"});
                } catch (const std::exception& e) {
                    throw charts::ChartError(e.what());
                }
            }
            // Every kind that reaches this line is one of the seven checked, so the last branch
            // can only be scatter.
            o.request.kind = o.kind == "tornado"       ? charts::ChartKind::Tornado
                             : o.kind == "mustar"      ? charts::ChartKind::MuStar
                             : o.kind == "sobol"       ? charts::ChartKind::Sobol
                             : o.kind == "envelope"    ? charts::ChartKind::Envelope
                             : o.kind == "time"        ? charts::ChartKind::OverTime
                             : o.kind == "convergence" ? charts::ChartKind::Convergence
                                                       : charts::ChartKind::Scatter;
            o.request.titleHead = ModelDef.modelname;
            charts::DrawAnalysis(plot, table, o.request);
        }
        // Saving comes after drawing, so a failure to read or draw leaves any existing file at the
        // --out path untouched.
        charts::SavePicture(plot, o.out, o.width, o.height);
    } catch (const charts::ChartError& e) {
        std::fprintf(stderr, "dezaplot: %s\n", e.what());
        return 1;
    }
    // A fit has no kind word, so its line says "fit"; every other chart reports the kind that was
    // drawn.
    std::printf("%s: %s chart\n", o.out.c_str(), o.fit.empty() ? o.kind.c_str() : "fit");
    return 0;
}

// Returns 0 when the picture is written and every series was plotted, 1 for a missing name, an
// unreadable file or a failed plot or save, and 2 for too many series.
int DrawOutputChart(Options& o)
{
    TOutputTable table;
    // The columns come from the model, not from the file, so names are checked before the file is
    // opened.
    table.SetColumnsFromModel();
    for (const std::string& arg : o.seriesArgs) AddSeries(o, arg, table);
    // The count is checked after splitting, so "--series A,B" counts as two series.
    if (o.series.size() > size_t(TOutputChart::SeriesCount)) {
        std::fprintf(stderr, "dezaplot: at most 10 series, got %zu\n\n%s", o.series.size(), kUsage);
        return 2;
    }
    // The x axis must also name a column; a missing name is a file or series error, status 1.
    const int x = table.FindColumn(o.x);
    if (x < 0) {
        std::fprintf(stderr, "dezaplot: no series named '%s'\n", o.x.c_str());
        return 1;
    }
    std::vector<int> columns;
    for (const std::string& name : o.series) {
        columns.push_back(table.FindColumn(name));
        if (columns.back() < 0) {
            std::fprintf(stderr, "dezaplot: no series named '%s'\n", name.c_str());
            return 1;
        }
    }
    try {
        // Another kind of file would be drawn as an empty chart.
        CheckOutputHeading(o.file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezaplot: %s\n", e.what());
        return 1;
    }
    try {
        LoadOutputTable(table, o.file, -1e308);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezaplot: %s: %s\n", o.file.c_str(), e.what());
        return 1;
    }

    // Title, size and log scales are set before the layout pass below, which takes them into
    // account.
    TOutputChart chart;
    chart.Title->setText(QString::fromStdString(ModelDef.modelname));
    chart.resize(o.width, o.height);
    chart.SetLogScale(true, o.logX);
    chart.SetLogScale(false, o.logY);
    // Laid out at the picture's size first: the axes' room for the markers
    // and the label spacing depend on it.
    chart.toPixmap(o.width, o.height);
    const bool plotted = chart.Plot(table, x, columns, o.type);
    chart.Redraw();
    try {
        // The picture is saved even when Plot returned false; that case is reported after saving,
        // with status 1.
        charts::SavePicture(chart, o.out, o.width, o.height, o.forcePng);
    } catch (const charts::ChartError& e) {
        std::fprintf(stderr, "dezaplot: %s\n", e.what());
        return 1;
    }
    if (!plotted) {
        std::fprintf(stderr, "dezaplot: Cannot update chart. Invalid series.\n");
        return 1;
    }
    // Reports the rows loaded and the series drawn on stdout, after the picture is saved.
    std::printf("%s: %d rows, %zu series\n", o.out.c_str(), table.Rows(), columns.size());
    return 0;
}

// The toolkit says on stderr that it made itself a runtime folder when the
// session has none (always so for a command started from a batch job or a
// login without a desktop): nothing a user can act on. Every other message
// passes.
QtMessageHandler g_toolkitMessages = nullptr;

// Drops only the one startup warning whose text begins as shown, then passes every other message
// to the handler that was installed before, or prints it formatted when there was none.
void DropToolkitNoise(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    if (g_toolkitMessages)
        g_toolkitMessages(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

// Exit status 2 for a usage error or an --out that is also an input; otherwise the status returned
// by the draw function chosen below.
int main(int argc, char** argv)
{
    // A file size limit makes a write fail (reported) instead of ending the
    // program part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    // Installed before QApplication is built, so messages it prints while starting up are filtered
    // too.
    g_toolkitMessages = qInstallMessageHandler(DropToolkitNoise);
    // Drawn without a display, whatever the session has.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform variable must be set before this line, since Qt picks its platform plugin while
    // building the application object.
    QApplication app(argc, argv);
    StartUp();
    Options o;
    try {
        o = Parse(argc, argv);
        // Run after parsing and before any drawing, so a refused --out is never opened or
        // replaced.
        RefuseOutputThatIsAnInput(o);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezaplot: %s\n\n%s", e.text.c_str(), kUsage);
        return 2;
    }
    return o.Analysis() ? DrawChart(o) : DrawOutputChart(o);
}
