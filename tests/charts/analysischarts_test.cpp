// dezaplot's charts of analysis and fit files: each kind drawn from a small
// file of known numbers, and the files and commands it refuses.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sys/wait.h>

#include "support/testsupport.h"
#include "charts/analysischarts.h"
#include "qcustomplot.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Outcome of one dezaplot run. status is the exit code, or -1 when the process did not exit
// normally; out and err hold what it wrote to stdout and stderr.
struct PlotResult {
    int status;
    std::string out, err;
};

// Runs the dezaplot binary through the shell, with stdout and stderr sent to fixed files in dir,
// then reads both files back into strings. Each call overwrites those two files, so a result holds
// copies and stays valid after later calls.
PlotResult Dezaplot(const TempDir& dir, const std::string& args)
{
    const std::string out = dir.File("plot.stdout"), err = dir.File("plot.stderr");
    const std::string cmd = std::string(DEZAPLOT_PATH) + " " + args + " >" + out + " 2>" + err;
    const int rc = std::system(cmd.c_str());
    // A child killed by a signal fails WIFEXITED and becomes -1, which matches none of the 0, 1 or
    // 2 the tests expect.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out), ReadFile(err)};
}

// Tests every pixel and adds the bool as 0 or 1, so a 1024x768 image costs 786432 calls of is.
int Count(const QImage& image, const std::function<bool(QColor)>& is)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += is(image.pixelColor(x, y));
    return n;
}

// Colour bands rather than exact colours, so shaded or blended pixels of a series still count:
// (230,60,60) is Reddish, (40,160,40) Greenish, and only near-pure blue such as (0,0,255) passes
// Blue.
bool Reddish(QColor c) { return c.red() > 200 && c.green() < 110 && c.blue() < 110; }
bool Greenish(QColor c) { return c.red() < 80 && c.green() > 100 && c.blue() < 80; }
bool Blue(QColor c) { return c.red() < 40 && c.green() < 40 && c.blue() > 220; }

// The files of an analysis of y = 4a + 2b + c over unit ranges (Morris mu*
// is the coefficient, Sobol S1 = ST = its share of the variance 16:4:1), the
// local summary given out of order, and a fit of two variables.
class AnalysisCharts : public testsupport::ModelTest {
protected:
    void SetUp() override
    {
        // The model's tables, for the output file written below.
        ModelTest::SetUp();
        // Rows for y are written b, a, c so the tornado test can see the sort. The z row gives the
        // file a second variable for --var.
        WriteFile(dir.File("local.csv"),
                  "variable,factor,L1,L2,mean,min,max,n,var_scale,par_scale\n"
                  "y,b,0.2,0.2,0.2,0.2,0.2,101,value,value\n"
                  "y,a,0.8,0.8,0.8,0.8,0.8,101,value,value\n"
                  "y,c,0.1,0.1,0.1,0.1,0.1,101,value,value\n"
                  "z,a,0.01,0.01,0.01,0.01,0.01,101,value,value\n");
        // Factor c has nan interval bounds and bootstrap 0, so the chart must cope with a factor
        // that has no interval.
        WriteFile(dir.File("morris.csv"),
                  "variable,reduce,factor,mu,mu_star,sigma,mu_star_low,mu_star_high,r,seed,bootstrap,conf\n"
                  "y,final,a,4,4,0,4,4,10,1,1000,0.95\n"
                  "y,final,b,-2,2,0.5,1.8,2.2,10,1,1000,0.95\n"
                  "y,final,c,1,1,0.9,nan,nan,10,1,0,0.95\n");
        // The shares work out as 16/21 ≈ 0.762, 4/21 ≈ 0.190 and 1/21 ≈ 0.048. Factor c's S1 is
        // set below zero, with a note, so a negative estimate is drawn too.
        WriteFile(dir.File("sobol.csv"),
                  "variable,reduce,factor,S1,S1_low,S1_high,ST,ST_low,ST_high,N,seed,bootstrap,conf,note\n"
                  "y,mean,a,0.762,0.70,0.82,0.762,0.72,0.80,64,1,1000,0.95,\n"
                  "y,mean,b,0.190,0.12,0.26,0.190,0.17,0.21,64,1,1000,0.95,\n"
                  "y,mean,c,-0.02,-0.09,0.05,0.048,0.04,0.056,64,1,1000,0.95,"
                  "negative estimate: N = 64 is too small to trust it\n");
        std::string env = "variable,time,n,min,q05,q25,q50,q75,q95,max,mean,sd\n";
        std::string runs = "run,time,variable,value\n";
        // Eleven times, 600 apart. Each quantile band sits 1 apart around the median m = 10 + t;
        // for t = 2 that is time 1200, min 9, q50 12, max 15.
        for (int t = 0; t <= 10; ++t) {
            const double m = 10 + t;
            env += "y," + std::to_string(t * 600) + ",3," + std::to_string(m - 3) + "," + std::to_string(m - 2) + "," +
                   std::to_string(m - 1) + "," + std::to_string(m) + "," + std::to_string(m + 1) + "," +
                   std::to_string(m + 2) + "," + std::to_string(m + 3) + "," + std::to_string(m) + ",1\n";
        }
        // Three runs offset by (r-2)*1.5 around the median, matching n = 3 in the envelope. At t =
        // 0 they are 8.5, 10 and 11.5.
        for (int r = 1; r <= 3; ++r)
            for (int t = 0; t <= 10; ++t)
                runs += "r" + std::to_string(r) + "," + std::to_string(t * 600) + ",y," +
                        std::to_string(10 + t + (r - 2) * 1.5) + "\n";
        WriteFile(dir.File("envelope.csv"), env);
        WriteFile(dir.File("results.csv"), runs);

        const std::string fit = dir.File("fit");
        // The fit folder must exist before the three files below are written into it. The path is
        // quoted for the shell.
        ASSERT_EQ(std::system(("mkdir -p '" + fit + "'").c_str()), 0);
        std::string fitted = "time,variable,value\n", residuals = "time,variable,observed,modelled,weighted_residual\n";
        // DOC1 = 80 + t and BC1 = 5 - 0.1t at 21 times. Residual rows exist only where t is a
        // multiple of 4, giving 6 per variable.
        for (const char* v : {"DOC1", "BC1"})
            for (int t = 0; t <= 20; ++t) {
                const double value = std::string(v) == "DOC1" ? 80 + t : 5 - 0.1 * t;
                fitted += std::to_string(t * 600) + "," + v + "," + std::to_string(value) + "\n";
                if (t % 4 == 0) {
                    // t = 4, 12 and 20 are observed 1% above the model, and t = 0, 8 and 16 are 1%
                    // below. For DOC1 at t = 4: modelled 84, observed 84.84, weighted residual (84
                    // - 84.84)/0.5 = -1.68.
                    const double observed = value * (t % 8 ? 1.01 : 0.99);
                    residuals += std::to_string(t * 600) + "," + v + "," + std::to_string(observed) + "," +
                                 std::to_string(value) + "," + std::to_string((value - observed) / 0.5) + "\n";
                }
            }
        WriteFile(fit + "/fitted.csv", fitted);
        WriteFile(fit + "/residuals.csv", residuals);
        // The summary starts with a '#' line before its header, so the reader must get past it.
        WriteFile(fit + "/fit.csv", "# cost,1.5\nparameter,initial,estimate\na,4e-05,5.1e-05\n");
    }

    TempDir dir;
};

// Each case gives the command, the image size it must produce and a colour that must appear. The
// second case has no --size, so 1024x768 is what the command draws without one.
TEST_F(AnalysisCharts, EachChartIsDrawnAtTheAskedSizeInTheSeriesColours)
{
    const std::string d = dir.Path();
    const struct {
        std::string args;
        int width, height;
        bool (*colour)(QColor);  // a colour the chart must show
    } cases[] = {
        {"--analysis " + d + "/local.csv --chart tornado --size 640x400", 640, 400, Reddish},
        {"--analysis " + d + "/local.csv --var z", 1024, 768, Reddish},
        {"--analysis " + d + "/morris.csv --chart tornado --size 700x500", 700, 500, Greenish},
        {"--analysis " + d + "/morris.csv --chart mustar --size 600x600", 600, 600, Reddish},
        {"--analysis " + d + "/sobol.csv --size 800x450", 800, 450, Greenish},
        {"--analysis " + d + "/envelope.csv --chart envelope --size 900x500", 900, 500, Blue},
        {"--analysis " + d + "/envelope.csv --runs " + d + "/results.csv --size 900x500", 900, 500, Greenish},
        {"--fit " + d + "/fit --size 1000x700", 1000, 700, Greenish},
    };
    for (const auto& c : cases) {
        const std::string png = dir.File("chart.png");
        // Removed first, so an image left by an earlier case cannot pass for this one.
        std::remove(png.c_str());
        const PlotResult r = Dezaplot(dir, c.args + " --out " + png);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        const QImage image(QString::fromStdString(png));
        ASSERT_EQ(image.size(), QSize(c.width, c.height)) << c.args;
        // More than 30 matching pixels counts as the series being drawn. This leaves room for
        // small legend swatches and shading.
        EXPECT_GT(Count(image, c.colour), 30) << c.args;
    }
}

TEST_F(AnalysisCharts, OnlyTheAskedNumberOfRunsIsDrawnAndPdfIsWrittenByItsName)
{
    const std::string png = dir.File("one.png");
    const PlotResult r = Dezaplot(dir, "--analysis " + dir.File("envelope.csv") + " --runs " + dir.File("results.csv") +
                                           " --max-runs 1 --out " + png);
    ASSERT_EQ(r.status, 0) << r.err;
    const QImage image(QString::fromStdString(png));
    // With --max-runs 1 only r1 is drawn. The Greenish count of zero shows that r2 was left out.
    EXPECT_GT(Count(image, Reddish), 30);  // the first run
    EXPECT_EQ(Count(image, Greenish), 0);  // not the second

    for (const std::string& args : {"--analysis " + dir.File("sobol.csv"), "--fit " + dir.File("fit")}) {
        // The upper-case .PDF extension still gives a PDF, which is checked by the file's opening
        // bytes "%PDF-".
        const std::string pdf = dir.File("chart.PDF");
        const PlotResult p = Dezaplot(dir, args + " --out " + pdf);
        ASSERT_EQ(p.status, 0) << args << ": " << p.err;
        EXPECT_EQ(ReadFile(pdf).substr(0, 5), "%PDF-") << args;
    }
    // The output window's chart too, by --out.
    const std::string out = dir.File("run.out");
    testsupport::WriteOutputFile(out, {10, 20, 30}, [](int r2, int c) { return c + r2; });
    const std::string pdf = dir.File("series.pdf");
    // The series name contains spaces and an @, so it is quoted for the shell.
    const PlotResult s = Dezaplot(dir, out + " --series 'Bacterial carbon @0' --out " + pdf);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(ReadFile(pdf).substr(0, 5), "%PDF-");
}

TEST_F(AnalysisCharts, TornadoBarsAreSortedBySizeForTheAskedVariable)
{
    const charts::CsvTable local = charts::CsvTable::Read(dir.File("local.csv"));
    std::string var;
    // var is empty on entry, so TornadoBars picks the variable itself and reports it back through
    // var.
    std::vector<charts::TornadoBar> bars = charts::TornadoBars(local, var);
    EXPECT_EQ(var, "y");
    ASSERT_EQ(bars.size(), 3u);
    // Sorted by length: a 0.8, b 0.2, c 0.1, although the file lists b first. The local summary
    // has no second value, so second is NaN.
    EXPECT_EQ(bars[0].factor, "a");
    EXPECT_EQ(bars[1].factor, "b");
    EXPECT_EQ(bars[2].factor, "c");
    EXPECT_TRUE(std::isnan(bars[0].second));

    const charts::CsvTable morris = charts::CsvTable::Read(dir.File("morris.csv"));
    // Cleared so the variable is chosen afresh from the Morris file, not carried over from the
    // local one.
    var.clear();
    bars = charts::TornadoBars(morris, var);
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0].factor, "a");
    // The length comes from mu_star (4 for a). second for c is its sigma, 0.9.
    EXPECT_EQ(bars[0].length, 4);
    EXPECT_EQ(bars[2].second, 0.9);
}

// A radial design has no first-order indices: its Sobol chart has neither
// S1 bars nor their legend entry, and names the total indices' intervals
// only when the file has some.
TEST_F(AnalysisCharts, SobolBarsAndLegendShowOnlyTheIndicesTheFileHolds)
{
    // The saltelli rows are sobol.csv with this header cut off by its length. This only works
    // while the header text here matches the one written in SetUp.
    const std::string head = "variable,reduce,factor,S1,S1_low,S1_high,ST,ST_low,ST_high,N,seed,bootstrap,conf,note\n";
    const struct {
        const char* name;
        std::string rows;
        // The number of QCPBars series, not of factors: S1 and ST make 2 for three factors.
        int bars;
        std::vector<std::string> legend;
    } cases[] = {
        {"saltelli",
         ReadFile(dir.File("sobol.csv")).substr(head.size()),
         2,
         {"S1 (first order)", "ST (total)", "bootstrap interval (0.95)"}},
        {"radial",
         "y,mean,a,nan,nan,nan,0.76,0.7,0.8,64,1,1000,0.95,\ny,mean,b,nan,nan,nan,0.2,0.1,0.3,64,1,1000,0.95,\n",
         1,
         {"ST (total)", "bootstrap interval (0.95)"}},
        {"radial-no-bootstrap", "y,mean,a,nan,nan,nan,0.76,nan,nan,64,1,0,0.95,\n", 1, {"ST (total)"}},
    };
    for (const auto& c : cases) {
        // A fresh plot for each case, so no legend items or plottables carry over.
        QCustomPlot plot;
        charts::ChartRequest rq;
        rq.kind = charts::ChartKind::Sobol;
        charts::DrawAnalysis(plot, charts::CsvTable::Parse(head + c.rows, c.name), rq);
        std::vector<std::string> legend;
        for (int i = 0; i < plot.legend->itemCount(); ++i)
            if (auto* item = qobject_cast<QCPPlottableLegendItem*>(plot.legend->item(i)))
                legend.push_back(item->plottable()->name().toStdString());
        EXPECT_EQ(legend, c.legend) << c.name;
        int bars = 0;
        // qobject_cast gives null for plottables that are not QCPBars, so they add 0.
        for (int i = 0; i < plot.plottableCount(); ++i) bars += qobject_cast<QCPBars*>(plot.plottable(i)) != nullptr;
        EXPECT_EQ(bars, c.bars) << c.name;
    }
}

// Exit status 1 means a file could not be drawn; status 2 means the command line itself was
// refused. Messages are matched as substrings of stderr.
TEST_F(AnalysisCharts, FilesAndCommandsItCannotDrawAreRefusedWithTheirPlace)
{
    const std::string d = dir.Path(), png = " --out " + dir.File("x.png");
    WriteFile(dir.File("short.csv"), "variable,reduce,factor,S1,S1_low,ST,ST_low,ST_high\ny,mean,a,1,1,1,1,1\n");
    WriteFile(dir.File("word.csv"), "variable,factor,L1\ny,a,0.5\n\ny,b,lots\n");
    WriteFile(dir.File("ragged.csv"), "variable,factor,L1\ny,a\n");
    WriteFile(dir.File("other.csv"), "a,b\n1,2\n");
    WriteFile(dir.File("badruns.csv"), "run,when,variable,value\nr1,0,y,1\n");
    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"--analysis " + d + "/short.csv --chart sobol" + png, 1, d + "/short.csv: line 1: no column 'S1_high'"},
        {"--analysis " + d + "/word.csv" + png, 1, d + "/word.csv: line 4, column 3 (L1): 'lots' is not a number"},
        {"--analysis " + d + "/ragged.csv" + png, 1, d + "/ragged.csv: line 2: 2 cells, the header has 3"},
        {"--analysis " + d + "/other.csv" + png, 1, "name the chart with --chart"},
        {"--analysis " + d + "/local.csv --chart mustar" + png, 1, "no column 'mu_star'"},
        {"--analysis " + d + "/sobol.csv --chart tornado" + png, 1, "a tornado needs a local summary"},
        {"--analysis " + d + "/local.csv --var q" + png, 1, "no rows for variable 'q'; it has y, z"},
        {"--analysis " + d + "/missing.csv" + png, 1,
         d + "/missing.csv: cannot read the file (No such file or directory)"},
        {"--analysis " + d + "/envelope.csv --runs " + d + "/badruns.csv" + png, 1,
         d + "/badruns.csv (line 1): line 1: no column 'time'"},
        {"--analysis " + d + "/envelope.csv --var y --runs " + d + "/local.csv" + png, 1, "no column 'run'"},
        {"--fit " + d + "/nothing" + png, 1,
         d + "/nothing/fitted.csv: cannot read the file (No such file or directory)"},
        {d + "/local.csv --series Time" + png, 1, "\"" + d + "/local.csv\" is not an output file of "},
        {"--analysis " + d + "/local.csv --chart pie" + png, 2, "--chart: expected tornado"},
        {"--analysis " + d + "/local.csv --out " + d + "/x.gif", 2, "must end in .png or .pdf"},
        {"--analysis " + d + "/local.csv", 2, "--out is required"},
        {"--analysis " + d + "/local.csv --fit " + d + "/fit" + png, 2, "exclude each other"},
        {"--fit " + d + "/fit --var y" + png, 2, "belong to --analysis"},
        {"--analysis " + d + "/local.csv --chart sobol --runs " + d + "/results.csv" + png, 2,
         "belong to --chart envelope"},
        {"--analysis " + d + "/sobol.csv --runs " + d + "/results.csv" + png, 2, "--runs belongs to --chart envelope"},
        {"--analysis " + d + "/local.csv --max-runs 0" + png, 2, "--max-runs"},
        {"--analysis " + d + "/local.csv --size 10x10" + png, 2, "--size"},
    };
    // EXPECT rather than ASSERT, so every case is run and reported even after one fails.
    for (const auto& c : cases) {
        const PlotResult r = Dezaplot(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
}

}  // namespace
