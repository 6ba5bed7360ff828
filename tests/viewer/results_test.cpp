// The results window: a sweep's folder made by dezarun and opened from the
// main window's Files menu, with its runs and envelope; the folders it
// refuses; analysis and fit folders; the chart saved as a picture.
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QtTest/QTest>
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "charts/analysischarts.h"
#include "qcustomplot.h"
#include "shell/frontend.h"
#include "shell/recentfiles.h"
#include "support/guitest.h"
#include "viewer/display.h"
#include "viewer/results.h"

using platform::MsgKind;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

class ResultsWindow : public testsupport::GuiTest {
protected:
    // The example plan's six runs, swept by dezarun into `name`.
    std::string Sweep(const std::string& name, bool full = false)
    {
        CopyExample("deza.par");
        CopyExample("deza.drr");
        CopyExample("sweep-plan.csv");
        const std::string out = dir.File(name);
        QStringList args = {"sweep",         QString::fromStdString(dir.File("sweep-plan.csv")),
                            "--params",      QString::fromStdString(dir.File("deza.par")),
                            "--drivers",     QString::fromStdString(dir.File("deza.drr")),
                            "--out",         QString::fromStdString(out),
                            "--start",       "0",
                            "--stop",        "60000",
                            "--step",        "60",
                            "--output-step", "600",
                            "--keep",        "DOC1,BC1",
                            "--jobs",        "1",
                            "--no-progress"};
        if (full) args << "--full";
        QProcess p;
        p.start(DEZARUN_PATH, args);
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return out;
    }
    // Opens `folder` through the Files menu, the folder chooser answered;
    // `refusal`: the error box expected instead.
    void Open(const std::string& folder, const QString& refusal = {})
    {
        dialogs->ExpectFile("DlgOpenResults", QString::fromStdString(folder));
        if (!refusal.isEmpty()) dialogs->ExpectMessage(MsgKind::Error, refusal);
        MainForm->MIOpenResults->trigger();
    }
    TFmResults& w() { return *FmResults; }
    QStringList Items(QComboBox* box)
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }
    QStringList Runs()
    {
        QStringList out;
        for (int i = 0; i < w().LbxRuns->count(); ++i) out << w().LbxRuns->item(i)->text();
        return out;
    }
    const QCPGraph* Graph(const QString& name)
    {
        for (int i = 0; i < w().ChResults->graphCount(); ++i)
            if (w().ChResults->graph(i)->name() == name) return w().ChResults->graph(i);
        return nullptr;
    }
    // results.csv's values of `var` by time over the runs.
    std::map<double, std::vector<double>> Values(const std::string& folder, const std::string& var)
    {
        std::map<double, std::vector<double>> out;
        std::istringstream in(ReadFile(folder + "/results.csv"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            std::istringstream l(line);
            for (std::string cell; std::getline(l, cell, ',');) cells.push_back(cell);
            if (cells.size() == 4 && cells[2] == var) out[std::stod(cells[1])].push_back(std::stod(cells[3]));
        }
        return out;
    }
    // Rewrites a file line by line; `edit` returns false to drop a line.
    static void EditLines(const std::string& path, const std::function<bool(std::string&)>& edit)
    {
        std::istringstream in(ReadFile(path));
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (edit(line)) out += line + "\n";
        WriteFile(path, out);
    }
    // As a folder merged before the merge recorded its files: only the
    // checks of their lines stand between an edit and the window.
    static void Unrecorded(const std::string& folder) { std::remove((folder + "/results.json").c_str()); }
    // The first digit after the header line one up (9 down).
    static void FlipDigit(const std::string& path)
    {
        std::string text = ReadFile(path);
        const size_t at = text.find_first_of("0123456789", text.find('\n'));
        text[at] = text[at] == '9' ? '8' : char(text[at] + 1);
        WriteFile(path, text);
    }
    static QString Changed(const std::string& folder, const std::string& name)
    {
        return QString::fromStdString(
            folder + "/" + name + " has changed since the sweep's merge wrote it (its SHA-256 differs from " + folder +
            "/results.json): it no longer holds the runs' results. Merge the "
            "shards again (dezarun sweep-merge " +
            folder + ")");
    }
    // `dezarun fit` or `dezarun mcmc` (with `--predict` when `predicted`) of
    // parameter a (and Cmax) against three observations of DOC1 and BC1, into
    // `name`.
    std::string Calibrate(const std::string& command, const std::string& name, bool predicted = false)
    {
        CopyExample("deza.par");
        CopyExample("deza.drr");
        WriteFile(dir.File("obs.csv"), "time,variable,value\n60000,DOC1,95\n120000,DOC1,90\n180000,BC1,12\n");
        WriteFile(dir.File("priors.csv"), "name,low,high\na,2e-5,8e-5\nCmax,3e-4,1.2e-3\n");
        const std::string out = dir.File(name);
        QStringList args = {QString::fromStdString(command),
                            "--params",
                            QString::fromStdString(dir.File("deza.par")),
                            "--drivers",
                            QString::fromStdString(dir.File("deza.drr")),
                            "--obs",
                            QString::fromStdString(dir.File("obs.csv")),
                            "--out",
                            QString::fromStdString(out),
                            "--start",
                            "0",
                            "--stop",
                            "200000",
                            "--step",
                            "60",
                            "--output-step",
                            "6000"};
        if (command == "fit")
            args << "--free"
                 << "a"
                 << "--max-evals"
                 << "30";
        else
            args << "--priors" << QString::fromStdString(dir.File("priors.csv")) << "--iterations"
                 << "60"
                 << "--burn-in"
                 << "20"
                 << "--jobs"
                 << "1";
        if (predicted)
            args << "--predict"
                 << "10";
        QProcess p;
        p.start(DEZARUN_PATH, args);
        EXPECT_TRUE(p.waitForFinished(60000));
        // mcmc says with 3 that its chains have not converged: these few
        // iterations are for the files, not the estimates.
        EXPECT_TRUE(p.exitCode() == 0 || (command == "mcmc" && p.exitCode() == 3))
            << p.readAllStandardError().toStdString();
        return out;
    }
    static std::string OpenRefused(const std::string& folder)
    {
        try {
            FmResults->OpenFolder(folder);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(opened)";
    }
};

TEST_F(ResultsWindow, ASweepFolderOpensWithItsRunsAndTheEnvelopeOfTheChosenSeries)
{
    const std::string sweep = Sweep("sweep");
    MainForm->show();
    Open(sweep);
    ASSERT_TRUE(w().isVisible());
    EXPECT_EQ(w().Folder(), sweep);
    EXPECT_TRUE(w().windowTitle().contains(QString::fromStdString(sweep)));
    EXPECT_EQ(Runs(), QStringList({"base: ok", "r4: ok", "kmc60: ok", "doc1-high: ok", "short: ok", "fine: ok"}));
    EXPECT_EQ(Items(w().CbSeries), QStringList({"DOC1", "BC1"}));
    EXPECT_EQ(w().CbChart->currentText(), "Envelope over the runs");
    EXPECT_TRUE(w().CbSeries->isEnabled());
    EXPECT_TRUE(w().LblNote->text().isEmpty()) << w().LblNote->text().toStdString();

    // The median and the bands are those of the runs' values at each time
    // (six runs at 6000 s: the mean of the third and fourth).
    for (const char* var : {"DOC1", "BC1"}) {
        w().CbSeries->setCurrentText(var);
        const auto values = Values(sweep, var);
        const QCPGraph* median = Graph("median");
        ASSERT_NE(median, nullptr) << var;
        std::vector<double> at6000 = values.at(6000);
        ASSERT_EQ(at6000.size(), 6u);
        std::sort(at6000.begin(), at6000.end());
        const auto point = median->data()->findBegin(6000, false);
        ASSERT_EQ(point->key, 6000);
        EXPECT_DOUBLE_EQ(point->value, (at6000[2] + at6000[3]) / 2) << var;
        EXPECT_EQ(median->data()->size(), int(values.size())) << var;
        EXPECT_NE(Graph("5-95 %"), nullptr);
        EXPECT_NE(Graph("run base"), nullptr);
        EXPECT_TRUE(w().ChResults->yAxis->label().startsWith(var));
    }
}

TEST_F(ResultsWindow, AFailedRunIsListedWithItsMessageAndLeftOutOfTheEnvelope)
{
    const std::string sweep = Sweep("sweep");
    Unrecorded(sweep);
    EditLines(sweep + "/status.csv", [](std::string& line) {
        if (line.rfind("fine,", 0) == 0) line = "fine,failed,\"Cannot open driver file: gone\",0,0.1";
        return true;
    });
    EditLines(sweep + "/results.csv", [](std::string& line) { return line.rfind("fine,", 0) != 0; });
    w().OpenFolder(sweep);
    EXPECT_EQ(Runs().last(), "fine: failed (Cannot open driver file: gone)");
    EXPECT_TRUE(w().ChResults->plotLayout()->elementCount() > 0);
    bool fiveRuns = false;
    for (int i = 0; i < w().ChResults->plotLayout()->elementCount(); ++i)
        if (auto* t = dynamic_cast<QCPTextElement*>(w().ChResults->plotLayout()->elementAt(i)))
            fiveRuns = fiveRuns || t->text().contains("of 5 runs");
    EXPECT_TRUE(fiveRuns);
}

// Each folder whose files do not belong together is refused with the file
// named, and the window keeps the folder it showed.
TEST_F(ResultsWindow, AFolderWhoseFilesDoNotMatchItsRecordIsRefusedAndNothingOfItIsShown)
{
    const std::string good = Sweep("good");
    w().OpenFolder(good);
    const QString title = w().windowTitle();
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        const char* said;
    };
    const Case cases[] = {
        {"params", [&](const std::string&) { WriteFile(dir.File("deza.par"), ReadFile(dir.File("deza.par")) + "\n"); },
         "has changed since the sweep began"},
        {"results-digit", [](const std::string& s) { FlipDigit(s + "/results.csv"); },
         "results.csv has changed since the sweep's merge wrote it"},
        {"status-digit", [](const std::string& s) { FlipDigit(s + "/status.csv"); },
         "status.csv has changed since the sweep's merge wrote it"},
        {"status",
         [](const std::string& s) {
             Unrecorded(s);
             EditLines(s + "/status.csv", [](std::string& line) {
                 if (line.rfind("r4,", 0) == 0) line.replace(0, 2, "r5");
                 return true;
             });
         },
         "status.csv: line 3: run 'r5', the plan copy's run there is 'r4'"},
        {"failed-with-values",
         [](const std::string& s) {
             Unrecorded(s);
             EditLines(s + "/status.csv", [](std::string& line) {
                 if (line.rfind("base,", 0) == 0) line = "base,failed,boom,0,0";
                 return true;
             });
         },
         "values of run 'base', which"},
        {"series",
         [](const std::string& s) {
             Unrecorded(s);
             EditLines(s + "/results.csv", [](std::string& line) {
                 if (line.find(",BC1,") != std::string::npos) line.replace(line.find(",BC1,"), 5, ",PC1,");
                 return true;
             });
         },
         "values of 'PC1', a series"},
        {"missing-results", [](const std::string& s) { std::remove((s + "/results.csv").c_str()); }, "results.csv"},
    };
    for (const Case& c : cases) {
        const std::string folder = Sweep(c.name);
        c.spoil(folder);
        const std::string said = OpenRefused(folder);
        EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(w().Folder(), good) << c.name;
        EXPECT_EQ(w().windowTitle(), title) << c.name;
    }
}

// results.csv is read again for every chart: a digit changed while the
// window shows the folder is refused at the next chart, naming the file,
// and nothing of the folder stays. Opened again, it is refused in an error
// box until the file is what the merge wrote.
TEST_F(ResultsWindow, AMergedFileChangedUnderTheWindowIsRefusedAtTheNextChart)
{
    const std::string sweep = Sweep("sweep");
    const std::string pristine = ReadFile(sweep + "/results.csv");
    MainForm->show();
    Open(sweep);
    ASSERT_EQ(w().Folder(), sweep);
    FlipDigit(sweep + "/results.csv");
    dialogs->ExpectMessage(MsgKind::Error, Changed(sweep, "results.csv"));
    w().CbSeries->setCurrentText("BC1");
    EXPECT_TRUE(w().Folder().empty());
    EXPECT_EQ(w().CbChart->count(), 0);
    EXPECT_EQ(w().LbxRuns->count(), 0);

    Open(sweep, Changed(sweep, "results.csv"));
    EXPECT_TRUE(w().Folder().empty());

    WriteFile(sweep + "/results.csv", pristine);
    Open(sweep);
    EXPECT_EQ(w().Folder(), sweep);
    EXPECT_TRUE(w().LblNote->text().isEmpty()) << w().LblNote->text().toStdString();
}

TEST_F(ResultsWindow, AFolderOfNoResultsIsNamedInAnErrorBoxFromTheMenu)
{
    const std::string empty = dir.File("nothing");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(empty)));
    WriteFile(empty + "/notes.csv", "a,b\n1,2\n");
    Open(empty, QString::fromStdString(empty) +
                    ": holds no results of dezarun sweep, analyze, fit or mcmc (settings.json, an "
                    "analysis CSV file, fitted.csv or chains.csv)");
    EXPECT_FALSE(w().isVisible());
    EXPECT_TRUE(w().Folder().empty());
}

TEST_F(ResultsWindow, AnAnalysisAndAFitFolderOfferTheChartsDezaplotDraws)
{
    const std::string an = dir.File("an");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(an)));
    WriteFile(an + "/local.csv",
              "variable,factor,L1,L2,mean,min,max,n,var_scale,par_scale\n"
              "y,b,0.2,0.2,0.2,0.2,0.2,101,value,value\ny,a,0.8,0.8,0.8,0.8,0.8,101,value,value\n");
    WriteFile(an + "/morris.csv",
              "variable,reduce,factor,mu,mu_star,sigma,mu_star_low,mu_star_high,r,seed,bootstrap,conf\n"
              "y,final,a,4,4,0,4,4,10,1,1000,0.95\ny,final,b,-2,2,0.5,1.8,2.2,10,1,1000,0.95\n");
    WriteFile(an + "/other.csv", "a,b\n1,2\n");
    w().OpenFolder(an);
    EXPECT_EQ(Items(w().CbChart),
              QStringList({"local.csv: tornado", "morris.csv: tornado", "morris.csv: mu*-sigma plane"}));
    EXPECT_FALSE(w().CbSeries->isVisibleTo(&w()));
    EXPECT_FALSE(w().LbxRuns->isVisibleTo(&w()));
    w().CbChart->setCurrentIndex(2);
    EXPECT_TRUE(w().LblNote->text().isEmpty()) << w().LblNote->text().toStdString();
    EXPECT_GT(w().ChResults->graphCount() + w().ChResults->plottableCount(), 0);

    // A chart that cannot be drawn says why and leaves the plot empty.
    WriteFile(an + "/local.csv", "variable,factor,L1\ny,a,lots\n");
    w().CbChart->setCurrentIndex(0);
    EXPECT_NE(w().LblNote->text().indexOf("lots"), -1) << w().LblNote->text().toStdString();
    EXPECT_EQ(w().ChResults->plottableCount(), 0);
    EXPECT_FALSE(w().BtnExport->isEnabled());

    const std::string fit = Calibrate("fit", "fit");
    w().OpenFolder(fit);
    EXPECT_EQ(Items(w().CbChart), QStringList({"Fit"}));
    EXPECT_TRUE(w().windowTitle().startsWith("Fit Results - "));
    EXPECT_TRUE(w().LblNote->text().isEmpty()) << w().LblNote->text().toStdString();
}

// A fit or mcmc folder is shown only as its record describes it: without a
// readable record, or with files that disagree with it, it is refused naming
// the file and the window keeps what it showed; a predictive.csv the record
// does not list is no chart of these draws.
TEST_F(ResultsWindow, FitAndMcmcFoldersAreCheckedAgainstTheirRecord)
{
    const std::string good = Calibrate("fit", "good-fit");
    const std::string unpredicted = Calibrate("mcmc", "mcmc"), predicted = Calibrate("mcmc", "predicted", true);
    w().OpenFolder(predicted);
    EXPECT_EQ(Items(w().CbChart), QStringList({"Trace", "Marginal", "Pairs", "Predictive"}));
    // Another run's predictive.csv beside draws whose record has none.
    WriteFile(unpredicted + "/predictive.csv", ReadFile(predicted + "/predictive.csv"));
    w().OpenFolder(unpredicted);
    EXPECT_EQ(Items(w().CbChart), QStringList({"Trace", "Marginal", "Pairs"}));
    w().OpenFolder(good);
    const QString title = w().windowTitle();

    const auto replace = [](const std::string& path, const std::string& from, const std::string& to) {
        EditLines(path, [&](std::string& line) {
            if (const size_t at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
            return true;
        });
    };
    struct Case {
        const char* name;
        bool mcmc;
        std::function<void(const std::string&)> spoil;
        std::string said;
    };
    const Case cases[] = {
        {"fit-no-record", false, [](const std::string& f) { std::remove((f + "/fit.json").c_str()); },
         "/fit-no-record/fit.json: missing; dezarun fit writes it"},
        {"fit-bad-record", false, [](const std::string& f) { WriteFile(f + "/fit.json", "{\"parameters\": ["); },
         "/fit-bad-record/fit.json: not the fit.json of dezarun fit"},
        {"fit-observations", false,
         [](const std::string& f) {
             EditLines(f + "/residuals.csv", [](std::string& l) { return l.find("BC1") == l.npos; });
         },
         "/fit-observations/residuals.csv: 2 observations, "},
        {"fit-parameters", false,
         [](const std::string& f) {
             EditLines(f + "/fit.csv", [](std::string& l) {
                 if (l.rfind("a,", 0) == 0) l[0] = 'b';
                 return true;
             });
         },
         "/fit-parameters/fit.csv: parameters b, "},
        {"fit-variable", false, [&](const std::string& f) { replace(f + "/residuals.csv", ",BC1,", ",PC1,"); },
         "line 4: variable 'PC1', which "},
        {"mcmc-no-record", true, [](const std::string& f) { std::remove((f + "/mcmc.json").c_str()); },
         "/mcmc-no-record/mcmc.json: missing; dezarun mcmc writes it"},
        {"mcmc-columns", true, [&](const std::string& f) { replace(f + "/mcmc.json", "\"Cmax\"", "\"q\""); },
         "/mcmc-columns/chains.csv: line 1: columns population,chain,iteration,logpost,loglik,a,Cmax, "},
    };
    for (const Case& c : cases) {
        const std::string folder = dir.File(c.name);
        std::filesystem::copy(c.mcmc ? predicted : good, folder, std::filesystem::copy_options::recursive);
        c.spoil(folder);
        const std::string said = OpenRefused(folder);
        EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(w().Folder(), good) << c.name;
        EXPECT_EQ(w().windowTitle(), title) << c.name;
    }
}

// The Series box offers the chosen chart's own variables and the chart shows
// the one chosen; a choice the next chart also has stays chosen.
TEST_F(ResultsWindow, TheSeriesBoxChoosesAmongTheChartsOwnVariables)
{
    const auto title = [&] {
        for (int i = 0; i < w().ChResults->plotLayout()->elementCount(); ++i)
            if (auto* t = dynamic_cast<QCPTextElement*>(w().ChResults->plotLayout()->elementAt(i)))
                return t->text().toStdString();
        return std::string();
    };
    const std::string sweep = Sweep("sweep");
    WriteFile(sweep + "/morris.csv",
              "variable,reduce,factor,mu,mu_star,sigma,mu_star_low,mu_star_high,r,seed,bootstrap,conf\n"
              "BC1,final,a,4,4,0,4,4,10,1,1000,0.95\nBC1,final,b,-2,2,0.5,1.8,2.2,10,1,1000,0.95\n"
              "DOC1,final,a,1,1,0,1,1,10,1,1000,0.95\n");
    WriteFile(sweep + "/local.csv",
              "variable,factor,L1,L2,mean,min,max,n,var_scale,par_scale\ny,a,0.8,0.8,0.8,0.8,0.8,101,value,value\n");
    w().OpenFolder(sweep);
    ASSERT_EQ(Items(w().CbChart), QStringList({"Envelope over the runs", "local.csv: tornado", "morris.csv: tornado",
                                               "morris.csv: mu*-sigma plane"}));
    EXPECT_EQ(Items(w().CbSeries), QStringList({"DOC1", "BC1"}));
    w().CbSeries->setCurrentIndex(1);
    EXPECT_NE(title().find("BC1"), std::string::npos) << title();

    w().CbChart->setCurrentIndex(3);
    EXPECT_EQ(Items(w().CbSeries), QStringList({"BC1", "DOC1"}));
    EXPECT_EQ(w().CbSeries->currentText(), "BC1");
    EXPECT_TRUE(w().CbSeries->isEnabled());
    w().CbSeries->setCurrentIndex(1);
    EXPECT_NE(title().find("DOC1 (final)"), std::string::npos) << title();

    w().CbChart->setCurrentIndex(1);
    EXPECT_EQ(Items(w().CbSeries), QStringList({"y"}));
    EXPECT_NE(title().find(": y: local sensitivity"), std::string::npos) << title();
    w().CbChart->setCurrentIndex(0);
    EXPECT_EQ(w().CbSeries->currentText(), "DOC1");
    EXPECT_NE(title().find("DOC1: envelope"), std::string::npos) << title();
}

TEST_F(ResultsWindow, TheChartIsSavedAsPngOrPdfButNeverOverAnInput)
{
    const std::string sweep = Sweep("sweep");
    w().OpenFolder(sweep);
    dialogs->ExpectFile("DlgSaveResultsChart", QString::fromStdString(dir.File("env.png")));
    w().BtnExport->click();
    EXPECT_EQ(ReadFile(dir.File("env.png")).substr(1, 3), "PNG");
    dialogs->ExpectFile("DlgSaveResultsChart", QString::fromStdString(dir.File("env.pdf")));
    w().BtnExport->click();
    EXPECT_EQ(ReadFile(dir.File("env.pdf")).substr(0, 4), "%PDF");

    // The status file through a link with a picture's name, and a name of
    // no picture type: refused, nothing written.
    const std::string status = ReadFile(sweep + "/status.csv");
    const std::string link = dir.File("s.png");
    ASSERT_TRUE(QFile::link(QString::fromStdString(sweep + "/status.csv"), QString::fromStdString(link)));
    dialogs->ExpectFile("DlgSaveResultsChart", QString::fromStdString(link));
    dialogs->ExpectMessage(MsgKind::Error, QString::fromStdString(link + " is the chart's input " + sweep +
                                                                  "/status.csv; nothing written"));
    w().BtnExport->click();
    const std::string par = dir.File("deza.par"), before = ReadFile(par);
    dialogs->ExpectFile("DlgSaveResultsChart", QString::fromStdString(par));
    dialogs->ExpectMessage(MsgKind::Error,
                           QString::fromStdString(par + ": the name must end in .png or .pdf; nothing written"));
    w().BtnExport->click();
    EXPECT_EQ(ReadFile(par), before);
    EXPECT_EQ(ReadFile(sweep + "/status.csv"), status);
}

// The files and folders opened are offered again under Files, Recent Files,
// newest first, each list without repeats, and an entry opens its own.
TEST_F(ResultsWindow, RecentFilesAndFoldersAreOfferedAgainNewestFirst)
{
    const std::string par = CopyExample("deza.par"), drr = CopyExample("deza.drr");
    const std::string an = dir.File("an");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(an)));
    WriteFile(an + "/local.csv", "variable,factor,L1\ny,a,0.8\ny,b,0.2\n");
    ChooseParam(par);
    ChooseDriver(drr);
    Open(an);
    Open(an);
    EXPECT_EQ(recent::List(recent::Kind::Params), std::vector<std::string>({par}));
    EXPECT_EQ(recent::List(recent::Kind::Drivers), std::vector<std::string>({drr}));
    EXPECT_EQ(recent::List(recent::Kind::Folders), std::vector<std::string>({an}));
    for (int i = 0; i < recent::MaxRecent + 2; ++i) recent::Add(recent::Kind::Outputs, dir.File(std::to_string(i)));
    const auto outputs = recent::List(recent::Kind::Outputs);
    ASSERT_EQ(outputs.size(), size_t(recent::MaxRecent));
    EXPECT_EQ(outputs.front(), dir.File(std::to_string(recent::MaxRecent + 1)));

    // From the menu: the folder opens again in the results window.
    FmResults->close();
    emit MainForm->MIRecent->aboutToShow();
    QAction* folder = nullptr;
    for (QAction* a : MainForm->MIRecent->actions())
        if (a->text().endsWith(QString::fromStdString(an))) folder = a;
    ASSERT_NE(folder, nullptr);
    folder->trigger();
    EXPECT_TRUE(w().isVisible());
    EXPECT_EQ(w().Folder(), an);
}

// A run of a sweep made with --full opens in the output window with its own
// file; a failed run, or a sweep without the files, says it has none.
TEST_F(ResultsWindow, AnOkRunOfAFullSweepOpensAsAnOrdinaryOutput)
{
    const std::string sweep = Sweep("full", true);
    w().OpenFolder(sweep);
    dialogs->ExpectModal("FmDisplayData", [&](QDialog*) {
        EXPECT_EQ(FmDisplayData->OutFileName, sweep + "/runs/r4.out");
        EXPECT_FALSE(FmDisplayData->ShowTable);
        EXPECT_GT(FmDisplayData->Table.Rows(), 0);
        EXPECT_TRUE(FmDisplayData->windowTitle().contains("r4.out"));
        return int(QDialog::Rejected);
    });
    w().LbxRuns->setCurrentRow(1);
    QTest::keyClick(w().LbxRuns, Qt::Key_Return);

    const std::string plain = Sweep("plain");
    w().OpenFolder(plain);
    dialogs->ExpectMessage(MsgKind::Information,
                           QString::fromStdString("Run base has no output file to show (" + plain +
                                                  "/runs/base.out): only the ok runs of a sweep made with --full "
                                                  "have one."));
    w().OpenRun(0);
}

}  // namespace
