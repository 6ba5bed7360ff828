// Draws a chart of an output file into a PNG picture, without a window:
//   dezaplot FILE.out --series NAME[,NAME...] [--x NAME]
//            [--as actual|relative|cumulative] [--log-x] [--log-y]
//            --png OUT.png [--size WxH]
// The chart is the output window's own; it is drawn by Qt's offscreen
// platform, so no display is needed.
#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "model/stypes.h"
#include "run/runcontrol.h"
#include "viewer/chart.h"
#include "files/outputtable.h"

namespace {

const char* const kUsage =
    "usage: dezaplot FILE.out --series NAME[,NAME...] [--x NAME]\n"
    "                [--as actual|relative|cumulative] [--log-x] [--log-y]\n"
    "                --png OUT.png [--size WxH]\n"
    "\n"
    "Names are those of the output window's series list (\"Time\", the drivers, the\n"
    "state variables and the named processes); at most ten series. --series may be\n"
    "given more than once. Default: --x Time --as actual --size 1024x768.\n"
    "Exit status: 0 picture written, 1 file or series error, 2 usage error.\n";

struct UsageError {
    std::string text;
};

struct Options {
    std::string file, png, x = "Time";
    std::vector<std::string> series;
    TValueType type = TValueType::Actual;
    bool logX = false, logY = false;
    int width = 1024, height = 768;
};

// A name holding a comma is taken whole when it names a column.
void AddSeries(Options& o, const std::string& arg, const TOutputTable& columns)
{
    if (columns.FindColumn(arg) >= 0) {
        o.series.push_back(arg);
        return;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = arg.find(',', start);
        const std::string name = arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty()) o.series.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

Options Parse(int argc, char** argv, const TOutputTable& columns)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--series") {
            AddSeries(o, value(), columns);
        } else if (arg == "--x") {
            o.x = value();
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
        } else if (arg == "--log-x") {
            o.logX = true;
        } else if (arg == "--log-y") {
            o.logY = true;
        } else if (arg == "--png") {
            o.png = value();
        } else if (arg == "--size") {
            const std::string s = value();
            int w = 0, h = 0;
            char end = 0;
            if (std::sscanf(s.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w < 50 || h < 50 || w > 10000 || h > 10000)
                throw UsageError{"--size: expected WxH between 50x50 and 10000x10000, got '" + s + "'"};
            o.width = w;
            o.height = h;
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError{"unknown option '" + arg + "'"};
        } else if (o.file.empty()) {
            o.file = arg;
        } else {
            throw UsageError{"unexpected argument '" + arg + "'"};
        }
    }
    if (o.file.empty()) throw UsageError{"an output file is required"};
    if (o.png.empty()) throw UsageError{"--png is required"};
    if (o.series.empty()) throw UsageError{"--series is required"};
    if (o.series.size() > size_t(TOutputChart::SeriesCount))
        throw UsageError{"at most 10 series, got " + std::to_string(o.series.size())};
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    // Drawn without a display, whatever the session has.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    StartUp();
    TOutputTable table;
    table.SetColumnsFromModel();

    Options o;
    try {
        o = Parse(argc, argv, table);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dezaplot: %s\n\n%s", e.text.c_str(), kUsage);
        return 2;
    }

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
        LoadOutputTable(table, o.file, -1e308);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezaplot: %s: %s\n", o.file.c_str(), e.what());
        return 1;
    }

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
    if (!chart.savePng(QString::fromStdString(o.png), o.width, o.height)) {
        std::fprintf(stderr, "dezaplot: cannot write %s\n", o.png.c_str());
        return 1;
    }
    if (!plotted) {
        std::fprintf(stderr, "dezaplot: Cannot update chart. Invalid series.\n");
        return 1;
    }
    std::printf("%s: %d rows, %zu series\n", o.png.c_str(), table.Rows(), columns.size());
    return 0;
}
