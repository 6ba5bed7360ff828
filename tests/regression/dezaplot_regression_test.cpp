// One test per fault found in dezaplot after release: run as a child program
// where the fault is in what it does to files, and its charts read back from
// the plot objects where the fault is in what it draws.
#include <gtest/gtest.h>
#include <set>
#include <qcustomplot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/childprocess.h"
#include "charts/analysischarts.h"
#include "ensemble/settings.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runcontrol.h"
#include "support/testsupport.h"

namespace {

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A Morris table of four factors whose mu_star values are 1, 4, 2 and 3 in file order, so a chart
// sorted by mu* reorders the rows. The intervals differ from row to row, and F3's is uneven (2 -
// 0.5 to 2 + 0.7). That is how an interval drawn on the wrong row shows up. The table is also the
// plain analysis input of the file tests.
const std::string kMorris =
    "variable,reduce,factor,mu,mu_star,sigma,mu_star_low,mu_star_high,r,seed,bootstrap,conf\n"
    "y,final,F1,1,1,0.5,0.9,1.1,10,1,1000,0.95\n"
    "y,final,F2,4,4,1.5,3,5,10,1,1000,0.95\n"
    "y,final,F3,2,2,0.8,1.5,2.7,10,1,1000,0.95\n"
    "y,final,F4,3,3,1.2,2.95,3.05,10,1,1000,0.95\n";

// A tiny mcmc result folder: 2 populations of 2 chains, 4 kept iterations,
// b = 2 a exactly (correlation 1); predictive bands with an observation
// missing at one time.
void WriteMcmcFolder(const std::string& dir)
{
    // mkdir fails when the folder already exists, so each call needs a new path.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string chains = "population,chain,iteration,logpost,loglik,a,b\n";
    for (int p = 1; p <= 2; ++p)
        for (int c = 1; c <= 2; ++c)
            for (int i = 5; i <= 8; ++i) {
                // Gives 2 populations times 2 chains times iterations 5 to 8, which is 16 rows.
                // For example p = 1, c = 1, i = 5 gives 1 + 0.1 * (7 + 3 + 2) = 2.2, and b is then
                // 4.4. Because b is always exactly 2a, the pairs chart must show a correlation of
                // 1.
                const double a = 1 + 0.1 * (p * 7 + c * 3 + i % 3);
                chains += std::to_string(p) + "," + std::to_string(c) + "," + std::to_string(i) + ",-1,-0.5," +
                          std::to_string(a) + "," + std::to_string(2 * a) + "\n";
            }
    WriteFile(dir + "/chains.csv", chains);
    // a has a uniform(0, 10) prior, whose density is 1/10 everywhere; the marginal chart's check
    // relies on that value.
    WriteFile(dir + "/mcmc.json",
              "{\"parameters\": [{\"name\": \"a\", \"prior\": \"uniform(0, 10)\"},"
              " {\"name\": \"b\", \"prior\": \"loguniform(0.1, 100)\"}]}\n");
    // y is observed once at time 0 and twice at time 60 with identical bands. z has no observation
    // at time 0 and one at 60. That makes four observed points over two times.
    WriteFile(dir + "/predictive.csv",
              "time,variable,q2.5,q25,q50,q75,q97.5,observed\n"
              "0,y,1,2,3,4,5,3.1\n0,z,0,1,2,3,4,\n60,y,2,3,4,5,6,4.2\n60,y,2,3,4,5,6,4.4\n60,z,1,2,3,4,5,2.5\n");
}

// Runs the dezaplot binary as a child under the given limits. Its status, stdout, stderr and peak
// memory come back in the Result.
childprocess::Result Dezaplot(const std::vector<std::string>& args, const childprocess::Limits& limits = {})
{
    return childprocess::Run(DEZAPLOT_PATH, args, {}, limits);
}

// lstat looks at the link itself, not the file it names. A missing path gives false.
bool IsLink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Each test gets a new folder holding m.csv, a one-run results.csv with y at times 0 and 60, and
// an envelope env.csv of y at the same times.
class DezaplotRegression : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(dir.File("m.csv"), kMorris);
        WriteFile(dir.File("results.csv"), "run,time,variable,value\nr1,0,y,1\nr1,60,y,2\n");
        WriteFile(dir.File("env.csv"),
                  "variable,time,n,min,q05,q25,q50,q75,q95,max,mean,sd\n"
                  "y,0,3,0,1,2,3,4,5,6,3.5,1\ny,60,3,1,2,3,4,5,6,7,4.5,1\n");
    }
    TempDir dir;
};

// `--out` naming an input under another name replaced the input with the
// picture's bytes and said it had drawn a chart.
TEST_F(DezaplotRegression, AnOutputThatIsAnInputUnderAnyNameIsRefusedBeforeAnythingIsWritten)
{
    const std::string d = dir.Path();
    ASSERT_EQ(::mkdir(dir.File("fit").c_str(), 0755), 0);
    WriteFile(dir.File("fit/fitted.csv"), "time,variable,value\n0,y,1\n");
    WriteFile(dir.File("fit/residuals.csv"), "time,variable,observed,modelled,weighted_residual\n0,y,1,1,0\n");
    WriteFile(dir.File("status.csv"), "run,status\nr1,ok\n");
    testsupport::WriteOutputFile(dir.File("run.out"), {10, 20}, [](int r, int c) { return c + r; });
    // Each alias below reaches an input under another name: absolute links, hard links, and
    // relative links resolved from the link's folder. A refusal that compared names alone would
    // let every one of them through.
    ASSERT_EQ(::symlink(dir.File("m.csv").c_str(), dir.File("link.png").c_str()), 0);
    // An ordinary copy of the Morris table whose own name ends in .png. It is used at the end as
    // input and output at once.
    WriteFile(dir.File("m.png"), kMorris);
    ASSERT_EQ(::link(dir.File("results.csv").c_str(), dir.File("hard.png").c_str()), 0);
    ASSERT_EQ(::symlink("fit/fitted.csv", dir.File("fitted.pdf").c_str()), 0);
    // status.csv is never named on the command line. Its case still expects a refusal naming it,
    // so it counts as an input read beside results.csv.
    ASSERT_EQ(::link(dir.File("status.csv").c_str(), dir.File("status.png").c_str()), 0);
    ASSERT_EQ(::symlink(dir.File("run.out").c_str(), dir.File("run.png").c_str()), 0);
    WriteMcmcFolder(dir.File("mcmc"));
    // The trace case also expects predictive.csv named, so every file of the mcmc folder counts as
    // an input, not only the one the chart draws from.
    ASSERT_EQ(::symlink("mcmc/predictive.csv", dir.File("bands.png").c_str()), 0);
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"--analysis", d + "/m.csv", "--out", d + "/link.png"}, "m.csv"},
        {{"--analysis", d + "/env.csv", "--runs", d + "/results.csv", "--out", d + "/hard.png"}, "results.csv"},
        {{"--analysis", d + "/env.csv", "--runs", d + "/results.csv", "--out", d + "/status.png"}, "status.csv"},
        {{"--fit", d + "/fit", "--out", d + "/fitted.pdf"}, "fitted.csv"},
        {{d + "/run.out", "--series", "Time", "--out", d + "/run.png"}, "run.out"},
        {{d + "/run.out", "--series", "Time", "--png", d + "/run.png"}, "run.out"},
        {{"--mcmc", d + "/mcmc", "--chart", "predictive", "--out", d + "/bands.png"}, "predictive.csv"},
        {{"--mcmc", d + "/mcmc", "--chart", "trace", "--out", d + "/bands.png"}, "predictive.csv"},
    };
    // Takes the names and bytes of every plain file before the cases run. The fit and mcmc folders
    // are skipped because they cannot be read as files.
    const std::vector<std::string> before = ListDir(d);
    std::map<std::string, std::string> bytes;
    for (const std::string& f : before)
        if (f != "fit" && f != "mcmc") bytes[f] = ReadFile(dir.File(f));
    for (const auto& c : cases) {
        const childprocess::Result r = Dezaplot(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.input), std::string::npos) << r.err;
    }
    // Another spelling of the input itself.
    const childprocess::Result r =
        Dezaplot({"--analysis", d + "/m.png", "--out", d + "/../" + d.substr(d.rfind('/') + 1) + "/./m.png"});
    EXPECT_EQ(r.status, 2) << r.err;
    // No file appeared or vanished across all the refused runs, and the next line shows none
    // changed.
    EXPECT_EQ(ListDir(d), before);
    for (const auto& [f, b] : bytes) EXPECT_EQ(ReadFile(dir.File(f)), b) << f;
}

// A picture written where a link stood went through the link into the file
// it named.
TEST_F(DezaplotRegression, APictureReplacesALinkAndNeverWritesThroughIt)
{
    for (const std::string ext : {".png", ".pdf"}) {
        const std::string target = dir.File("other" + ext), out = dir.File("chart" + ext);
        WriteFile(target, "someone else's file");
        ASSERT_EQ(::symlink(target.c_str(), out.c_str()), 0);
        const childprocess::Result r = Dezaplot({"--analysis", dir.File("m.csv"), "--out", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(target), "someone else's file");
        EXPECT_FALSE(IsLink(out));
        // The first four bytes must be the picture format's signature, so the new file holds the
        // drawing and not the text of the old target.
        EXPECT_EQ(ReadFile(out).substr(0, 4), ext == ".png" ? "\x89PNG" : "%PDF");
    }
}

// On a full disk the previous chart was cut short and dezaplot said it had
// drawn one.
TEST_F(DezaplotRegression, AFailedWriteIsReportedAndLeavesThePreviousPictureWhole)
{
    for (const std::string ext : {".png", ".pdf"}) {
        const std::string out = dir.File("chart" + ext);
        ASSERT_EQ(Dezaplot({"--analysis", dir.File("m.csv"), "--out", out}).status, 0);
        const std::string previous = ReadFile(out);
        const std::vector<std::string> files = ListDir(dir.Path());
        childprocess::Limits full;
        // Caps the child's file size at half the previous picture, so writing the new chart is cut
        // off part-way, as on a full disk.
        full.fileSizeBytes = previous.size() / 2;
        const childprocess::Result r =
            Dezaplot({"--analysis", dir.File("m.csv"), "--chart", "tornado", "--out", out}, full);
        EXPECT_EQ(r.status, 1) << r.err;
        // The message must name the output path, followed by ": " and the reason.
        EXPECT_NE(r.err.find(out + ": "), std::string::npos) << r.err;
        // The old picture is unchanged byte for byte, so the failed write never went into it in
        // place.
        EXPECT_EQ(ReadFile(out), previous);
        EXPECT_EQ(ListDir(dir.Path()), files);  // no temporary left behind
    }
}

// The runs drawn over an envelope came from whatever results.csv held, even
// one edited since the sweep's merge recorded it.
TEST_F(DezaplotRegression, RunsThatDifferFromTheMergesRecordAreRefused)
{
    WriteFile(dir.File("status.csv"), "run,status,message\nr1,ok,\n");
    // Records the SHA-256 of both files as the sweep's merge would. The first run, with both
    // unchanged, must draw.
    WriteFile(dir.File("results.json"),
              ensemble::ResultsRecordText({{"results.csv", ensemble::FileSha256(dir.File("results.csv"))},
                                           {"status.csv", ensemble::FileSha256(dir.File("status.csv"))}}));
    const std::vector<std::string> args = {"--analysis", dir.File("env.csv"), "--runs", dir.File("results.csv"),
                                           "--out",      dir.File("x.png")};
    ASSERT_EQ(Dezaplot(args).status, 0);
    // Removed so the check below sees whether a refused run wrote a picture.
    std::remove(dir.File("x.png").c_str());
    for (const char* edited : {"results.csv", "status.csv"}) {
        SCOPED_TRACE(edited);
        const std::string before = ReadFile(dir.File(edited));
        // One extra newline is enough to change the hash. The file is restored after its case, so
        // each case changes only one file.
        WriteFile(dir.File(edited), before + "\n");
        const childprocess::Result r = Dezaplot(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir.File(edited) + " has changed since the sweep's merge wrote it"), std::string::npos)
            << r.err;
        EXPECT_FALSE(textio::FileExists(dir.File("x.png")));
        WriteFile(dir.File(edited), before);
    }
}

// inf in an analysis file drew a chart without the bar, exit 0.
TEST_F(DezaplotRegression, NonFiniteValuesAreRefusedAtTheReaderWithTheirPlace)
{
    const std::string head = "variable,factor,L1,L2,mean,min,max,n,var_scale,par_scale\n";
    WriteFile(dir.File("inf.csv"), head + "y,a,0.5,0.5,0.5,0.5,0.5,3,value,value\ny,b,inf,1,1,1,1,3,value,value\n");
    // In a variable the chart does not draw, and past a double's range.
    WriteFile(dir.File("big.csv"), head + "y,a,0.5,0.5,0.5,0.5,0.5,3,value,value\nz,b,1,1,-1e999,1,1,3,value,value\n");
    // The error for a runs file gives no column name, unlike the analysis files.
    WriteFile(dir.File("runs.csv"), "run,time,variable,value\nr1,0,y,1\nr1,60,y,-inf\n");
    const std::string d = dir.Path();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--analysis", d + "/inf.csv"}, d + "/inf.csv: line 3, column 3 (L1): 'inf' is not a finite number"},
        {{"--analysis", d + "/big.csv", "--var", "y"},
         d + "/big.csv: line 3, column 5 (mean): '-1e999' is not a finite number"},
        {{"--analysis", d + "/env.csv", "--runs", d + "/runs.csv"},
         d + "/runs.csv: line 3, column 4: '-inf' is not a finite number"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", dir.File("x.png")});
        const childprocess::Result r = Dezaplot(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(textio::FileExists(dir.File("x.png")));
    }
    // A tiny number is a number; "nan" stays a missing interval.
    WriteFile(dir.File("tiny.csv"), head + "y,a,1e-320,1,1,1,1,3,value,value\n");
    // 1e-320 lies below the smallest normal double, about 2.2e-308, but is still finite, so it
    // must be accepted.
    EXPECT_EQ(Dezaplot({"--analysis", dir.File("tiny.csv"), "--out", dir.File("x.png")}).status, 0);
}

// /dev/zero or a pipe as an input grew until memory ran out or waited
// forever; a huge header or cell was held whole and echoed back.
TEST_F(DezaplotRegression, InputsThatAreNotRegularFilesOrHoldHugeCellsAreRefusedQuicklyInLittleMemory)
{
    const std::string fifo = dir.File("fifo.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir.File("fit").c_str(), 0755), 0);
    // A pipe in place of fitted.csv checks the same refusal for a file reached through the --fit
    // folder.
    ASSERT_EQ(::mkfifo(dir.File("fit/fitted.csv").c_str(), 0644), 0);
    {
        // One header name of 200 MB; a results file whose second line never
        // ends. Written a megabyte at a time: a child's peak memory counts
        // this process's at the fork, and a sanitizer keeps freed memory.
        const std::string mb(size_t(1) << 20, 'x');
        std::ofstream huge(dir.File("huge.csv"), std::ios::binary);
        huge << "variable,factor,";
        // 200 pieces of 1 MB make a header far past the 1048576-byte line bound named in the
        // expected message.
        for (int i = 0; i < 200; ++i) huge << mb;
        huge << "\ny,a\n";
        std::ofstream runs(dir.File("hugeruns.csv"), std::ios::binary);
        runs << "run,time,variable,value\nr1,0,y,";
        for (int i = 0; i < 20; ++i) runs << mb;
        runs << "\n";
    }
    const std::string d = dir.Path();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--analysis", fifo, "--out", d + "/x.png"}, fifo + ": cannot read the file (Not a regular file)"},
        {{"--analysis", "/dev/zero", "--out", d + "/x.png"}, "/dev/zero: cannot read the file (Not a regular file)"},
        {{"--analysis", d + "/env.csv", "--runs", fifo, "--out", d + "/x.png"}, "Not a regular file"},
        {{"--fit", d + "/fit", "--out", d + "/x.png"}, "fitted.csv: cannot read the file (Not a regular file)"},
        {{fifo, "--series", "Time", "--out", d + "/x.png"}, "Not a regular file"},
        {{"--analysis", d + "/m.csv", "--out", fifo + ".png"}, ""},  // made a pipe below
        {{"--analysis", d + "/huge.csv", "--out", d + "/x.png"}, d + "/huge.csv: line 1: longer than 1048576 bytes"},
        {{"--analysis", d + "/env.csv", "--runs", d + "/hugeruns.csv", "--out", d + "/x.png"},
         d + "/hugeruns.csv: line 2: longer than 1048576 bytes"},
    };
    // Writing into a pipe would wait for a reader. The case expects a refusal instead, within the
    // time limit set below.
    ASSERT_EQ(::mkfifo((fifo + ".png").c_str(), 0644), 0);
    childprocess::Limits limits;
    // A child that blocks on a pipe is stopped after ten seconds instead of hanging the suite.
    limits.seconds = 10;
    // The toolkit alone takes some tens of megabytes, more under a sanitizer.
    const childprocess::Result base = Dezaplot({"--analysis", d + "/none.csv", "--out", d + "/x.png"}, limits);
    for (const auto& c : cases) {
        const childprocess::Result r = Dezaplot(c.args, limits);
        EXPECT_EQ(r.status, 1) << c.args[1] << ": " << r.err;
        // An empty message marks the pipe given as the output, which must also be refused as not a
        // regular file.
        EXPECT_NE(r.err.find(c.message.empty() ? "Not a regular file" : c.message), std::string::npos) << r.err;
        // A short stderr shows that neither the huge header nor the huge cell was echoed back.
        EXPECT_LT(r.err.size(), 2000u) << c.args[1];
        // 32 MB above the baseline, against a 200 MB header, shows the input was never held whole.
        EXPECT_LT(r.maxRssKb - base.maxRssKb, 32 * 1024) << c.args[1] << ": peak " << r.maxRssKb << " kB";
    }
    EXPECT_FALSE(textio::FileExists(dir.File("x.png")));
}

// Without a desktop session every chart (and so every fit) printed the
// toolkit's note about its runtime folder on stderr.
TEST_F(DezaplotRegression, TheToolkitsRuntimeFolderNoteIsNotPrinted)
{
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied now because unsetenv may invalidate the pointer getenv returned.
    const std::string kept = old ? old : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    const childprocess::Result ok = Dezaplot({"--analysis", dir.File("m.csv"), "--out", dir.File("x.png")});
    const childprocess::Result bad = Dezaplot({"--analysis", dir.File("none.csv"), "--out", dir.File("y.png")});
    // Restored only if it was set before; otherwise it stays unset, as it was.
    if (old) ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
    // Real errors still show.
    EXPECT_EQ(bad.status, 1);
    // The exact text: the program name, the path, and the system's reason, with nothing else on
    // stderr.
    EXPECT_EQ(bad.err, "dezaplot: " + dir.File("none.csv") + ": cannot read the file (No such file or directory)\n");
}

// In-process charts ------------------------------------------------------------

QCPErrorBars* ErrorBarsOf(QCustomPlot& plot)
{
    // Returns the first error-bars plottable in the plot, or null if there is none.
    for (int i = 0; i < plot.plottableCount(); ++i)
        if (auto* e = qobject_cast<QCPErrorBars*>(plot.plottable(i))) return e;
    return nullptr;
}

// The mu*-sigma chart sorted its points by mu* but gave the intervals in file
// order, so each was drawn on another factor.
TEST(DezaplotCharts, EachMuStarIntervalIsDrawnOnItsOwnRow)
{
    // T1, T3 and T5 share mu* = 2, so sorting by mu* alone cannot keep them apart. Their sigmas
    // 0.1, 0.9 and 0.4 make each point's (mu*, sigma) pair unique. T4 has no interval.
    const std::string ties =
        "variable,reduce,factor,mu,mu_star,sigma,mu_star_low,mu_star_high\n"
        "y,final,T1,2,2,0.1,1.9,2.1\ny,final,T2,1,1,3,0.2,1.5\ny,final,T3,2,2,0.9,0.5,3.5\n"
        "y,final,T4,0,0,0,nan,nan\ny,final,T5,2,2,0.4,1.99,2.01\n";
    for (const std::string& text : {kMorris, ties}) {
        const charts::CsvTable table = charts::CsvTable::Parse(text, "m.csv");
        QCustomPlot plot;
        charts::ChartRequest request;
        request.kind = charts::ChartKind::MuStar;
        charts::DrawAnalysis(plot, table, request);
        QCPErrorBars* e = ErrorBarsOf(plot);
        ASSERT_NE(e, nullptr);
        // The bars hang on this graph, whose points are (mu*, sigma), and the bars share its point
        // order.
        auto* points = qobject_cast<QCPGraph*>(e->dataPlottable());
        ASSERT_NE(points, nullptr);
        ASSERT_EQ(points->dataCount(), int(table.Rows()));
        ASSERT_EQ(e->dataCount(), points->dataCount());
        const size_t cm = table.Column("mu_star"), cs = table.Column("sigma"), cl = table.Column("mu_star_low"),
                     ch = table.Column("mu_star_high");
        std::vector<bool> matched(table.Rows(), false);
        for (int i = 0; i < points->dataCount(); ++i) {
            const double key = points->data()->at(i)->key, value = points->data()->at(i)->value;
            // Rows() means not found. Since (mu*, sigma) pairs are unique in both tables, at most
            // one row matches.
            size_t row = table.Rows();
            for (size_t r = 0; r < table.Rows(); ++r)
                if (table.Number(r, cm) == key && table.Number(r, cs) == value) row = r;
            ASSERT_LT(row, table.Rows()) << "a point on no row: " << key << ", " << value;
            matched[row] = true;
            const QCPErrorBarsData bar = e->data()->at(i);
            const double low = table.Number(row, cl), high = table.Number(row, ch);
            // A row without an interval must get bars of zero length on both sides.
            if (std::isnan(low)) {
                EXPECT_EQ(bar.errorMinus, 0.0);
                EXPECT_EQ(bar.errorPlus, 0.0);
                continue;
            }
            // errorMinus is measured down from the key. For F3, key 2 and low 1.5 give errorMinus
            // 0.5, and high 2.7 gives errorPlus 0.7.
            EXPECT_DOUBLE_EQ(key - bar.errorMinus, low) << table.Text(row, 2);
            EXPECT_DOUBLE_EQ(key + bar.errorPlus, high) << table.Text(row, 2);
        }
        // Every row got a point, so no point was drawn twice while another row went without one.
        EXPECT_EQ(std::count(matched.begin(), matched.end(), true), long(table.Rows()));
    }
}

// Maps each bar plottable by its legend name; if two share a name, the last one wins.
std::map<QString, QCPBars*> BarsByName(QCustomPlot& plot)
{
    std::map<QString, QCPBars*> bars;
    for (int i = 0; i < plot.plottableCount(); ++i)
        if (auto* b = qobject_cast<QCPBars*>(plot.plottable(i))) bars[b->name()] = b;
    return bars;
}

// The local tornado drew |L1| in one colour, losing whether the output rises
// or falls with the factor.
TEST(DezaplotCharts, TheLocalTornadoIsColouredByTheSignOfItsFactorsEffect)
{
    // The sign comes from the mean column, not from L1, which is positive in every row. a (mean
    // 0.8) and c (mean 0.05, though its min is -0.1) rise, and b (mean -0.5) falls.
    const charts::CsvTable table = charts::CsvTable::Parse(
        "variable,factor,L1,L2,mean,min,max,n,var_scale,par_scale\n"
        "y,a,0.8,0.8,0.8,0.8,0.8,3,value,value\ny,b,0.5,0.5,-0.5,-0.5,-0.5,3,value,value\n"
        "y,c,0.1,0.1,0.05,-0.1,0.2,3,value,value\n",
        "local.csv");
    QCustomPlot plot;
    charts::DrawAnalysis(plot, table, {});
    std::map<QString, QCPBars*> bars = BarsByName(plot);
    ASSERT_EQ(bars.size(), 2u);
    QCPBars *rises = bars["L1, mean S(t) >= 0"], *falls = bars["L1, mean S(t) < 0"];
    ASSERT_TRUE(rises && falls);
    EXPECT_NE(rises->brush().color(), falls->brush().color());
    // The longest on top: a at 3, b at 2, c at 1; lengths are L1.
    ASSERT_EQ(falls->dataCount(), 1);
    EXPECT_EQ(falls->data()->at(0)->key, 2);
    EXPECT_EQ(falls->data()->at(0)->value, 0.5);
    // The bar data is kept sorted by key, so c at key 1 comes before a at key 3.
    ASSERT_EQ(rises->dataCount(), 2);
    EXPECT_EQ(rises->data()->at(0)->key, 1);
    EXPECT_EQ(rises->data()->at(0)->value, 0.1);
    EXPECT_EQ(rises->data()->at(1)->value, 0.8);
}

// The envelope chart gave its variable without units and did not draw the
// mean the file holds.
TEST(DezaplotCharts, TheEnvelopeNamesItsUnitsAndDrawsTheMean)
{
    StartUp();
    const std::string sym = StateVars[1].symbol, units = StateVars[1].units;
    ASSERT_FALSE(units.empty());
    // The rows are given in reverse time order, so the mean graph must come out sorted: time 0
    // with 3.5 first, then time 60 with 4.25.
    const charts::CsvTable table =
        charts::CsvTable::Parse("variable,time,n,min,q05,q25,q50,q75,q95,max,mean,sd\n" + sym +
                                    ",60,3,1,2,3,4,5,6,7,4.25,1\n" + sym + ",0,3,0,1,2,3,4,5,6,3.5,1\n",
                                "env.csv");
    QCustomPlot plot;
    charts::ChartRequest request;
    request.kind = charts::ChartKind::Envelope;
    charts::DrawAnalysis(plot, table, request);
    // The axis label is the state variable's symbol followed by its units in brackets.
    EXPECT_EQ(plot.yAxis->label().toStdString(), sym + " (" + units + ")");
    QCPGraph* mean = nullptr;
    for (int i = 0; i < plot.graphCount(); ++i)
        if (plot.graph(i)->name() == "mean") mean = plot.graph(i);
    ASSERT_NE(mean, nullptr);
    ASSERT_EQ(mean->dataCount(), 2);
    EXPECT_EQ(mean->data()->at(0)->key, 0);
    EXPECT_EQ(mean->data()->at(0)->value, 3.5);
    EXPECT_EQ(mean->data()->at(1)->value, 4.25);
}

// The charts of an mcmc result folder: each kind drawn by dezaplot into a
// picture, and what each draws read back from the plot.
TEST(DezaplotCharts, EachMcmcChartIsDrawnFromATinyFolder)
{
    TempDir dir;
    const std::string d = dir.File("mcmc");
    WriteMcmcFolder(d);
    for (const char* kind : {"trace", "marginal", "pairs", "predictive"}) {
        const std::string out = dir.File(std::string(kind) + ".png");
        const childprocess::Result r = Dezaplot({"--mcmc", d, "--chart", kind, "--out", out});
        EXPECT_EQ(r.status, 0) << kind << ": " << r.err;
        // Skipping the first byte leaves "PNG" from the signature, for every chart kind.
        EXPECT_EQ(ReadFile(out).substr(1, 3), "PNG") << kind;
    }
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"--mcmc", d, "--chart", "tornado", "--out", dir.File("x.png")}, "with --mcmc expected trace"},
        {{"--mcmc", d, "--var", "y", "--out", dir.File("x.png")}, "belong to --analysis"},
        {{"--mcmc", d, "--fit", d, "--out", dir.File("x.png")}, "exclude each other"},
    };
    for (const auto& c : refused) {
        const childprocess::Result r = Dezaplot(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

    StartUp();
    auto graphs = [](QCustomPlot& plot, const QString& name) {
        std::vector<QCPGraph*> found;
        for (int i = 0; i < plot.graphCount(); ++i)
            if (plot.graph(i)->name() == name) found.push_back(plot.graph(i));
        return found;
    };
    {
        // Traces: a line per chain, named once per population.
        QCustomPlot plot;
        charts::DrawMcmc(plot, d, charts::McmcChart::Trace, "");
        EXPECT_EQ(plot.graphCount(), 2 * 4);
        // Population 2 has two chains, yet only one line carries its name, so the legend lists
        // each population once.
        EXPECT_EQ(graphs(plot, "population 2").size(), 1u);
    }
    {
        // Marginals: the prior's density over each posterior.
        QCustomPlot plot;
        charts::DrawMcmc(plot, d, charts::McmcChart::Marginal, "");
        const auto prior = graphs(plot, "prior");
        ASSERT_EQ(prior.size(), 1u);
        ASSERT_GT(prior[0]->dataCount(), 0);
        // 0.1 is 1 / (10 - 0), the density of a's uniform(0, 10) prior.
        EXPECT_DOUBLE_EQ(prior[0]->data()->at(0)->value, 0.1);
        // A loguniform(0.1, 100) density at x is 1 / (x ln(100 / 0.1)). At x = 2 that is 1 / (2 ln
        // 1000), about 0.0724.
        EXPECT_NEAR(charts::PriorDensity("loguniform(0.1, 100)", 2), 1 / (2 * std::log(1000.0)), 1e-15);
        EXPECT_TRUE(std::isnan(charts::PriorDensity("gamma(1, 2)", 1)));
    }
    {
        // Pairs: the correlation above the diagonal.
        QCustomPlot plot;
        charts::DrawMcmc(plot, d, charts::McmcChart::Pairs, "");
        std::vector<std::string> texts;
        for (int i = 0; i < plot.itemCount(); ++i)
            if (auto* t = qobject_cast<QCPItemText*>(plot.item(i))) texts.push_back(t->text().toStdString());
        // b = 2a in every row, so r is exactly 1 and is printed with two decimals. Two parameters
        // leave a single panel above the diagonal.
        EXPECT_EQ(texts, std::vector<std::string>{"r = 1.00"});
    }
    {
        // Predictive: the bands once per time, every observation.
        QCustomPlot plot;
        charts::DrawMcmc(plot, d, charts::McmcChart::Predictive, "");
        EXPECT_EQ(graphs(plot, "observed").size(), 2u);
        EXPECT_EQ(plot.legend->itemCount(), 4);  // the bands, the median, the observations: once
        int points = 0;
        for (int i = 0; i < plot.graphCount(); ++i)
            if (plot.graph(i)->lineStyle() == QCPGraph::lsNone) points += plot.graph(i)->dataCount();
        // Unlined graphs hold the observed points: y at 0, y twice at 60, and z at 60, which is
        // four. z at time 0 has an empty observation and gives none.
        EXPECT_EQ(points, 4);
        const auto median = graphs(plot, "median");
        // The two y rows at time 60 share their bands, so the median holds one point per time: 0
        // and 60.
        EXPECT_EQ(median[0]->dataCount(), 2);
    }
    // A folder without chains.csv is an error that names the file.
    const childprocess::Result r = Dezaplot({"--mcmc", dir.Path(), "--out", dir.File("x.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("chains.csv"), std::string::npos) << r.err;
}

// Curves of an index over time or over the sample: each factor's line and
// band must hold its own rows, in key order, whatever order the file has.
TEST(DezaplotCharts, EachIndexCurveAndItsBandHoldTheirFactorsRows)
{
    // The OverTime rows are out of time order and mix in an ST row and a z row, both of which must
    // be left out. In the Convergence case the index is empty, so the first row's mu_star is drawn
    // and a's mu row is left out.
    const struct {
        charts::ChartKind kind;
        std::string text, index;
    } cases[] = {
        {charts::ChartKind::OverTime,
         "variable,factor,time,index,value,low,high\n"
         "y,a,60,S1,0.5,0.4,0.6\ny,b,60,S1,0.2,0.1,0.3\ny,a,0,S1,0.7,0.65,0.75\ny,a,0,ST,9,9,9\n"
         "y,b,0,S1,0.1,nan,nan\nz,a,0,S1,5,5,5\n",
         "S1"},
        {charts::ChartKind::Convergence,
         "variable,reduce,factor,N,index,value,low,high,width\n"
         "y,mean,b,16,mu_star,2,1.5,2.5,1\ny,mean,a,16,mu_star,4,3,5,2\ny,mean,a,4,mu_star,3,1,6,5\n"
         "y,mean,b,4,mu_star,1,0,3,3\ny,mean,a,4,mu,7,nan,nan,nan\n",
         ""},
    };
    for (const auto& c : cases) {
        const charts::CsvTable table = charts::CsvTable::Parse(c.text, "f.csv");
        QCustomPlot plot;
        charts::ChartRequest request;
        request.kind = c.kind;
        request.index = c.index;
        charts::DrawAnalysis(plot, table, request);
        const bool time = c.kind == charts::ChartKind::OverTime;
        const size_t ck = table.Column(time ? "time" : "N"), cf = table.Column("factor"), cv = table.Column("value"),
                     cl = table.Column("low"), ch = table.Column("high");
        // The drawn index is the one asked for, or the file's first.
        const std::string index = c.index.empty() ? table.Text(0, table.Column("index")) : c.index;
        std::map<std::string, QCPGraph*> named;
        // Only graphs on the main value axis count. A factor's bounds are named after it, as "a
        // low" and "a high".
        for (int g = 0; g < plot.graphCount(); ++g)
            if (plot.graph(g)->valueAxis() == plot.yAxis) named[plot.graph(g)->name().toStdString()] = plot.graph(g);
        size_t lines = 0;
        for (const std::string factor : {"a", "b"}) {
            QCPGraph* line = named[factor];
            ASSERT_NE(line, nullptr) << factor;
            ++lines;
            std::vector<size_t> rows;
            // The expected points are this factor's y rows of the drawn index, sorted by key. For
            // OverTime factor a these are times 0 and 60, with values 0.7 and 0.5.
            for (size_t r = 0; r < table.Rows(); ++r)
                if (table.Text(r, 0) == "y" && table.Text(r, cf) == factor &&
                    table.Text(r, table.Column("index")) == index)
                    rows.push_back(r);
            std::sort(rows.begin(), rows.end(),
                      [&](size_t a, size_t b) { return table.Number(a, ck) < table.Number(b, ck); });
            ASSERT_EQ(line->dataCount(), int(rows.size())) << factor;
            // The band, filled between its bounds, when the factor has an interval.
            QCPGraph *lower = named[factor + " low"], *upper = named[factor + " high"];
            // A band exists only when both bounds exist and the upper one is filled down to the
            // lower.
            const bool band = lower && upper && upper->channelFillGraph() == lower;
            // Factor a has an interval in both files, so it must always get a band.
            EXPECT_TRUE(band || factor != "a");
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(line->data()->at(int(i))->key, table.Number(rows[i], ck)) << factor;
                EXPECT_EQ(line->data()->at(int(i))->value, table.Number(rows[i], cv)) << factor;
                if (!band) continue;
                const double low = lower->data()->at(int(i))->value, high = upper->data()->at(int(i))->value;
                // A row without an interval must leave a gap in the band, as b does at time 0,
                // rather than a drawn value.
                if (std::isnan(table.Number(rows[i], cl))) {
                    EXPECT_TRUE(std::isnan(low) && std::isnan(high)) << factor;
                } else {
                    EXPECT_EQ(low, table.Number(rows[i], cl)) << factor;
                    EXPECT_EQ(high, table.Number(rows[i], ch)) << factor;
                }
            }
            // A factor may go without a band only if none of its rows has a low bound.
            EXPECT_TRUE(band || std::all_of(rows.begin(), rows.end(),
                                            [&](size_t r) { return std::isnan(table.Number(r, cl)); }))
                << factor;
        }
        EXPECT_EQ(lines, 2u);
    }
}

// The scatter-plot matrix: each panel is its factor against its output, the
// runs' own points, with that pair's PRCC.
TEST(DezaplotCharts, EachScatterPanelIsItsFactorAgainstItsOutputWithItsPrcc)
{
    TempDir dir;
    WriteFile(dir.File("regression.points.csv"),
              "run,a,b,y,z\nr1,1,10,100,-1\nr2,2,30,300,-2\nr3,3,20,200,-5\nr4,4,40,100,-3\n");
    const charts::CsvTable table = charts::CsvTable::Parse(
        "variable,reduce,factor,PRCC\ny,final,a,0.25\ny,final,b,0.75\nz,final,a,-0.5\nz,final,b,nan\n",
        "regression.csv");
    const std::map<std::pair<std::string, std::string>, std::string> prcc = {
        {{"y", "a"}, "PRCC 0.250"}, {{"y", "b"}, "PRCC 0.750"}, {{"z", "a"}, "PRCC -0.500"}, {{"z", "b"}, "PRCC nan"}};
    const std::map<std::string, std::vector<double>> column = {
        {"a", {1, 2, 3, 4}}, {"b", {10, 30, 20, 40}}, {"y", {100, 300, 200, 100}}, {"z", {-1, -2, -5, -3}}};
    QCustomPlot plot;
    charts::ChartRequest request;
    request.kind = charts::ChartKind::Scatter;
    request.runs = dir.File("regression.points.csv");
    charts::DrawAnalysis(plot, table, request);
    // Two factors times two outputs make four panels, one axis rect each.
    ASSERT_EQ(plot.axisRects().size(), 4);
    std::set<std::pair<std::string, std::string>> seen;
    for (QCPAxisRect* rect : plot.axisRects()) {
        ASSERT_EQ(rect->graphs().size(), 1);
        QCPGraph* g = rect->graphs()[0];
        // Which pair: the points say it (the graph keeps them in key order).
        std::multiset<std::pair<double, double>> drawn;
        for (int i = 0; i < g->dataCount(); ++i) drawn.insert({g->data()->at(i)->key, g->data()->at(i)->value});
        std::string factor, var;
        for (const char* f : {"a", "b"})
            for (const char* v : {"y", "z"}) {
                std::multiset<std::pair<double, double>> runs;
                for (size_t i = 0; i < 4; ++i) runs.insert({column.at(f)[i], column.at(v)[i]});
                if (runs == drawn) factor = f, var = v;
            }
        ASSERT_FALSE(factor.empty()) << "a panel of no pair";
        seen.insert({var, factor});
        std::vector<std::string> labels;
        for (int i = 0; i < plot.itemCount(); ++i)
            if (auto* t = qobject_cast<QCPItemText*>(plot.item(i)))
                if (t->clipAxisRect() == rect) labels.push_back(t->text().toStdString());
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0], prcc.at({var, factor}));
    }
    // Four distinct pairs over four panels means each pair was drawn exactly once.
    EXPECT_EQ(seen.size(), 4u);
}

// What dezaplot draws from each file of the followed indices without being
// told, and the options it refuses for them.
TEST_F(DezaplotRegression, FollowedIndicesAndRegressionFilesDrawTheirChartsByDefault)
{
    WriteFile(dir.File("each.csv"),
              "variable,factor,time,index,value,low,high\ny,a,0,S1,0.5,0.4,0.6\n"
              "y,a,60,S1,0.6,0.5,0.7\n");
    WriteFile(dir.File("c.convergence.csv"),
              "variable,reduce,factor,N,index,value,low,high,width\ny,final,a,8,ST,0.5,0.2,0.9,0.7\n"
              "y,final,a,16,ST,0.55,0.4,0.7,0.3\n");
    WriteFile(dir.File("regression.csv"), "variable,reduce,factor,PRCC\ny,final,a,0.9\n");
    WriteFile(dir.File("regression.points.csv"), "run,a,y\nr1,1,2\nr2,2,3\nr3,3,5\n");
    const std::string d = dir.Path();
    const struct {
        std::vector<std::string> args;
        int status;
        std::string said;  // in stdout for 0, in stderr otherwise
    } cases[] = {
        {{"--analysis", d + "/each.csv"}, 0, "time chart"},
        {{"--analysis", d + "/c.convergence.csv"}, 0, "convergence chart"},
        {{"--analysis", d + "/regression.csv"}, 0, "scatter chart"},
        {{"--analysis", d + "/each.csv", "--index", "ST"}, 1, "no rows of index 'ST'; it has S1"},
        {{"--analysis", d + "/m.csv", "--index", "mu"}, 2, "--index belongs to --chart time and convergence"},
        {{"--analysis", d + "/regression.csv", "--runs", d + "/none.csv"}, 1, d + "/none.csv: cannot read"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", dir.File("x.png")});
        const childprocess::Result r = Dezaplot(args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        // A successful run says on stdout which chart it drew; a failing one explains itself on
        // stderr.
        EXPECT_NE((c.status ? r.err : r.out).find(c.said), std::string::npos) << r.out << r.err;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Set before the application object is built, since Qt picks its platform then. The tests then
    // draw with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
