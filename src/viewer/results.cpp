#include "viewer/results.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>

#include "analysis/estimators.h"
#include "charts/analysischarts.h"
#include "ensemble/settings.h"
#include "files/csv.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "qcustomplot.h"
#include <nlohmann/json.hpp>

TFmResults* FmResults = nullptr;

namespace {

using platform::QNameOf;
using platform::QStr;

// What a folder's files say against each other or against settings.json: a
// folder that says so is refused, never shown.
class Mismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool IsFile(const std::string& path)
{
    const QFileInfo fi(QNameOf(path));
    return fi.exists() && QFileInfo(fi.canonicalFilePath()).isFile();
}

// The regular files directly in `dir`, by name.
std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    const QDir d(QNameOf(dir));
    for (const QFileInfo& fi : d.entryInfoList(QDir::Files, QDir::Name))
        if (QFileInfo(fi.canonicalFilePath()).isFile()) names.push_back(platform::FileNameOf(fi.fileName()));
    return names;
}

bool EndsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string Number(double v)
{
    if (std::isnan(v)) return "nan";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The merged files `names` of a sweep's folder against the merge's record;
// a file that differs is a Mismatch.
void CheckMerged(const std::string& dir, const std::vector<std::string>& names)
{
    try {
        ensemble::CheckResultsRecord(dir, names);
    } catch (const std::exception& e) {
        throw Mismatch(e.what());
    }
}

// The envelope of `var` over the sweep's ok runs, as the CSV text `dezarun
// analyze envelope` writes (the same statistics), from results.csv read a
// line at a time. The file must be what the merge recorded (it is read
// again for every chart, so checked every time), and every line is checked
// on the way: a run that status.csv does not call ok, or a series
// settings.json did not keep, is a Mismatch. Empty when no run has a value
// of `var`.
std::string EnvelopeCsv(const std::string& dir, const std::string& var, const std::set<std::string>& okRuns,
                        const std::set<std::string>& kept)
{
    const std::string path = dir + "/results.csv";
    CheckMerged(dir, {"results.csv"});
    csv::LineReader in(path, path);
    std::map<double, std::vector<double>> byTime;
    std::string line;
    std::vector<std::string> cells;
    size_t cr = 0, ct = 0, cx = 0, cv = 0, width = 0;
    bool header = false;
    while (in.Next(line)) {
        const std::string where = path + ": line " + std::to_string(in.Line());
        int ignored = 0;
        csv::CsvReader reader(line);
        try {
            if (!reader.Next(cells, ignored)) continue;
        } catch (const csv::CsvError& e) {
            throw csv::CsvError(where + ": " + e.what());
        }
        if (!header) {
            const auto column = [&](const char* name) {
                const auto it = std::find(cells.begin(), cells.end(), name);
                if (it == cells.end()) throw csv::CsvError(where + ": no column '" + name + "'");
                return size_t(it - cells.begin());
            };
            cr = column("run");
            ct = column("time");
            cx = column("variable");
            cv = column("value");
            width = cells.size();
            header = true;
            continue;
        }
        if (cells.size() != width)
            throw csv::CsvError(where + ": " + std::to_string(cells.size()) + " cells, the header has " +
                                std::to_string(width));
        if (!okRuns.count(cells[cr]))
            throw Mismatch(where + ": values of run '" + cells[cr] + "', which " + dir +
                           "/status.csv does not record as ok: the folder's files do not belong together");
        if (!kept.count(cells[cx]))
            throw Mismatch(where + ": values of '" + cells[cx] + "', a series " + ensemble::SettingsPath(dir) +
                           " does not keep: the folder's files do not belong together");
        if (cells[cx] != var) continue;
        double t = 0, v = 0;
        if (!numforms::ParseReal(cells[ct], t))
            throw csv::CsvError(where + ": time '" + cells[ct] + "' is not a number");
        if (!numforms::ParseReal(cells[cv], v))
            throw csv::CsvError(where + ": value '" + cells[cv] + "' is not a number");
        byTime[t].push_back(v);
    }
    if (!header) throw csv::CsvError(path + ": empty, no header line");
    if (byTime.empty()) return {};
    std::string text = "variable,time,n,min,q05,q25,q50,q75,q95,max,mean,sd\n";
    for (auto& [t, values] : byTime) {
        const analysis::EnvelopeRow e = analysis::Envelope(std::move(values));
        text += csv::CsvCell(var) + "," + Number(t) + "," + std::to_string(e.n);
        for (double x : {e.min, e.q05, e.q25, e.q50, e.q75, e.q95, e.max, e.mean, e.sd}) text += "," + Number(x);
        text += "\n";
    }
    return text;
}

}  // namespace

struct TFmResults::Contents {
    std::string dir;
    QString kind;  // for the caption
    struct Chart {
        QString label;
        bool envelope = false;  // the sweep's envelope of the chosen series
        // The variables the Series box offers for the chart (an analysis
        // file's, in file order; the envelope's kept series); none: the
        // chart has no choice.
        std::vector<std::string> vars;
        std::function<void(QCustomPlot&, const std::string& var)> draw;
    };
    std::vector<Chart> charts;
    // A sweep's kept series, its runs' lines for the list and what the
    // envelope needs.
    std::vector<std::string> series;
    QStringList runs;
    std::set<std::string> okRuns, kept;
    std::vector<std::string> runIds;  // in the list's order
    // Every file the charts rest on: a picture may not replace any of them.
    std::vector<std::string> inputs;

    // The envelope of `var`; empty text: nothing to draw.
    std::string Envelope(const std::string& var) const { return EnvelopeCsv(dir, var, okRuns, kept); }
    void Draw(QCustomPlot& plot, size_t chart, const std::string& var) const;
};

void TFmResults::Contents::Draw(QCustomPlot& plot, size_t chart, const std::string& var) const
{
    const Chart& c = charts.at(chart);
    if (!c.envelope) {
        c.draw(plot, var);
        return;
    }
    const std::string text = Envelope(var);
    if (text.empty()) throw charts::ChartError("No run of the sweep has values of " + var + ": nothing to draw.");
    charts::ChartRequest rq;
    rq.kind = charts::ChartKind::Envelope;
    rq.var = var;
    rq.runs = dir + "/results.csv";
    rq.maxRuns = 5;
    rq.titleHead = ModelDef.modelname;
    charts::DrawAnalysis(plot, charts::CsvTable::Parse(text, dir + "/results.csv"), rq);
}

namespace {

using Contents = TFmResults::Contents;

// The charts of the analysis files in the folder, each file by the kind its
// header names (a Morris file also as the mu*-sigma plane).
void AddAnalysisCharts(Contents& c, const std::vector<std::string>& files)
{
    static const std::set<std::string> notAnalyses = {"results.csv", "status.csv",    "plan.csv",
                                                      "chains.csv",  "summary.csv",   "fit.csv",
                                                      "fitted.csv",  "residuals.csv", "predictive.csv"};
    for (const std::string& name : files) {
        if (!EndsWith(name, ".csv") || EndsWith(name, ".points.csv") || notAnalyses.count(name)) continue;
        const std::string path = c.dir + "/" + name;
        std::string kind;
        bool morris = false;
        std::vector<std::string> vars;
        try {
            const charts::CsvTable t = charts::CsvTable::Read(path);
            kind = charts::DefaultChart(t);
            morris = t.Has("mu_star");
            if (t.Has("variable"))
                for (size_t r = 0, cv = t.Column("variable"); r < t.Rows(); ++r)
                    if (std::find(vars.begin(), vars.end(), t.Text(r, cv)) == vars.end()) vars.push_back(t.Text(r, cv));
        } catch (const std::exception&) {
            continue;  // not a file of an analysis
        }
        if (kind.empty()) continue;
        const std::string points = path.substr(0, path.size() - 4) + ".points.csv";
        if (kind == "scatter" && !IsFile(points)) continue;
        const auto add = [&](charts::ChartKind k, const QString& what) {
            Contents::Chart chart;
            chart.label = QNameOf(name) + ": " + what;
            // The scatter-plot matrix draws every variable at once.
            if (k != charts::ChartKind::Scatter) chart.vars = vars;
            chart.draw = [path, points, k](QCustomPlot& plot, const std::string& var) {
                charts::ChartRequest rq;
                rq.kind = k;
                rq.var = var;
                if (k == charts::ChartKind::Scatter) rq.runs = points;
                rq.titleHead = ModelDef.modelname;
                charts::DrawAnalysis(plot, charts::CsvTable::Read(path), rq);
            };
            c.charts.push_back(std::move(chart));
        };
        if (kind == "tornado") {
            add(charts::ChartKind::Tornado, "tornado");
            if (morris) add(charts::ChartKind::MuStar, "mu*-sigma plane");
        } else if (kind == "sobol") {
            add(charts::ChartKind::Sobol, "Sobol indices");
        } else if (kind == "envelope") {
            add(charts::ChartKind::Envelope, "envelope");
        } else if (kind == "time") {
            add(charts::ChartKind::OverTime, "indices over time");
        } else if (kind == "convergence") {
            add(charts::ChartKind::Convergence, "convergence");
        } else {
            add(charts::ChartKind::Scatter, "scatter-plot matrix");
        }
        c.inputs.push_back(points);
    }
}

// A sweep's folder: settings.json and the files it recorded, the plan copy,
// status.csv for every plan run in plan order, and results.csv.
void ReadSweep(Contents& c)
{
    const ensemble::SweepSettings s = ensemble::LoadSettings(c.dir);
    try {
        ensemble::CheckRecordedInputs(c.dir, s);
    } catch (const std::exception& e) {
        throw Mismatch(e.what());
    }
    const ensemble::Plan plan = ensemble::LoadPlan(c.dir, s);
    c.inputs.push_back(s.params);
    c.inputs.push_back(s.drivers);
    for (const auto& [path, sha] : s.rowInputs) c.inputs.push_back(path);

    const std::string statusPath = c.dir + "/status.csv";
    CheckMerged(c.dir, {"status.csv"});
    const charts::CsvTable status = charts::CsvTable::Read(statusPath);
    const size_t cr = status.Column("run"), cs = status.Column("status"), cm = status.Column("message");
    if (status.Rows() != plan.runs.size())
        throw Mismatch(statusPath + ": " + std::to_string(status.Rows()) + " runs, the plan copy " +
                       ensemble::PlanCopyPath(c.dir) + " has " + std::to_string(plan.runs.size()) +
                       ": the folder's files do not belong together");
    for (size_t r = 0; r < status.Rows(); ++r) {
        const std::string& id = status.Text(r, cr);
        if (id != plan.runs[r].id)
            throw Mismatch(statusPath + ": line " + std::to_string(status.Line(r)) + ": run '" + id +
                           "', the plan copy's run there is '" + plan.runs[r].id +
                           "': the folder's files do not belong together");
        c.runIds.push_back(id);
        const std::string& st = status.Text(r, cs);
        if (st == "ok") {
            c.okRuns.insert(id);
            c.runs << QStr(id) + ": ok";
        } else {
            const std::string& message = status.Text(r, cm);
            c.runs << QStr(id) + ": " + QStr(st) + (message.empty() ? QString() : " (" + QStr(message) + ")");
        }
    }
    c.series = s.keep;
    c.kept.insert(s.keep.begin(), s.keep.end());
    Contents::Chart envelope;
    envelope.label = "Envelope over the runs";
    envelope.envelope = true;
    envelope.vars = s.keep;
    c.charts.push_back(std::move(envelope));
}

// The record `command` wrote beside its results (fit.json, mcmc.json): a
// folder without a readable one is refused, since nothing else says that its
// files came from one run of the command.
nlohmann::json ReadRecord(const std::string& dir, const std::string& name, const std::string& command)
{
    const std::string path = dir + "/" + name;
    if (!IsFile(path))
        throw Mismatch(path + ": missing; " + command + " writes it with its results, and without it " + dir +
                       " cannot be told to hold one " + command + "'s results");
    std::string text;
    try {
        text = csv::ReadWholeFile(path, path);
    } catch (const std::exception& e) {
        throw Mismatch(std::string(e.what()) + "; without this record " + dir + " is not shown");
    }
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw Mismatch(path + ": not the " + name + " of " + command + " (" + e.what() + ")");
    }
    if (!j.is_object() || !j.contains("parameters") || !j["parameters"].is_array())
        throw Mismatch(path + ": not the " + name + " of " + command + " (no list of parameters)");
    return j;
}

// The names the record lists under "parameters" by `key`.
std::vector<std::string> RecordedParameters(const nlohmann::json& j, const std::string& path, const char* key)
{
    std::vector<std::string> names;
    for (const auto& p : j["parameters"]) {
        if (!p.is_object() || !p.contains(key) || !p[key].is_string())
            throw Mismatch(path + ": a parameter without its " + key);
        names.push_back(p[key].get<std::string>());
    }
    return names;
}

std::string Listed(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ",") + n;
    return s;
}

// The cells of column `name` of a CSV file with '#' comment lines, as text:
// fit.csv holds bounds such as inf, which no chart reads.
std::vector<std::string> TextColumn(const std::string& path, const std::string& name)
{
    csv::LineReader in(path, path);
    std::string line;
    std::vector<std::string> cells, out;
    size_t column = 0;
    bool header = false;
    while (in.Next(line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::string where = path + ": line " + std::to_string(in.Line());
        int ignored = 0;
        try {
            if (!csv::CsvReader(line).Next(cells, ignored)) continue;
        } catch (const csv::CsvError& e) {
            throw csv::CsvError(where + ": " + e.what());
        }
        if (!header) {
            const auto it = std::find(cells.begin(), cells.end(), name);
            if (it == cells.end()) throw csv::CsvError(where + ": no column '" + name + "'");
            column = size_t(it - cells.begin());
            header = true;
        } else if (column < cells.size()) {
            out.push_back(cells[column]);
        } else {
            throw csv::CsvError(where + ": no cell in column '" + name + "'");
        }
    }
    if (!header) throw csv::CsvError(path + ": empty, no header line");
    return out;
}

// A fit folder against fit.json: residuals.csv holds one line per recorded
// observation, fit.csv (when there) the recorded parameters in order, and
// every residual's variable is one fitted.csv holds.
void CheckFitRecord(const std::string& dir, const std::vector<std::string>& files)
{
    const nlohmann::json j = ReadRecord(dir, "fit.json", "dezarun fit");
    const std::string record = dir + "/fit.json";
    const std::vector<std::string> params = RecordedParameters(j, record, "symbol");
    const auto differ = [&](const std::string& what) {
        return Mismatch(what + ", " + record + " records otherwise: the folder's files do not belong together");
    };
    const charts::CsvTable residuals = charts::CsvTable::Read(dir + "/residuals.csv");
    if (!j.contains("observations") || !j["observations"].is_number_unsigned())
        throw Mismatch(record + ": not the fit.json of dezarun fit (no count of observations)");
    if (residuals.Rows() != j["observations"].get<size_t>())
        throw differ(residuals.Name() + ": " + std::to_string(residuals.Rows()) + " observations");
    if (std::find(files.begin(), files.end(), "fit.csv") != files.end()) {
        const std::vector<std::string> listed = TextColumn(dir + "/fit.csv", "parameter");
        if (listed != params) throw differ(dir + "/fit.csv: parameters " + Listed(listed));
    }
    const charts::CsvTable fitted = charts::CsvTable::Read(dir + "/fitted.csv");
    std::set<std::string> modelled;
    const size_t fv = fitted.Column("variable"), rv = residuals.Column("variable");
    for (size_t r = 0; r < fitted.Rows(); ++r) modelled.insert(fitted.Text(r, fv));
    for (size_t r = 0; r < residuals.Rows(); ++r)
        if (!modelled.count(residuals.Text(r, rv)))
            throw Mismatch(residuals.Name() + ": line " + std::to_string(residuals.Line(r)) + ": variable '" +
                           residuals.Text(r, rv) + "', which " + fitted.Name() +
                           " does not hold: the folder's files do not belong together");
}

// An mcmc folder against mcmc.json: chains.csv's columns are the recorded
// parameters in order. Whether predictive.csv belongs to these draws only
// the record says (a later run without --predict drops it): true when the
// record has it.
bool CheckMcmcRecord(const std::string& dir)
{
    const nlohmann::json j = ReadRecord(dir, "mcmc.json", "dezarun mcmc");
    const std::string record = dir + "/mcmc.json";
    std::vector<std::string> expected = {"population", "chain", "iteration", "logpost", "loglik"};
    for (const std::string& p : RecordedParameters(j, record, "name")) expected.push_back(p);
    // Only the header: chains.csv may be large, and the charts read it anyway.
    const std::string chains = dir + "/chains.csv";
    csv::LineReader in(chains, chains);
    std::string line;
    std::vector<std::string> header;
    int ignored = 0;
    while (header.empty() && in.Next(line)) {
        if (line.empty() || line[0] == '#') continue;
        try {
            csv::CsvReader(line).Next(header, ignored);
        } catch (const csv::CsvError& e) {
            throw csv::CsvError(chains + ": line " + std::to_string(in.Line()) + ": " + e.what());
        }
    }
    if (header != expected)
        throw Mismatch(chains + ": line " + std::to_string(in.Line()) + ": columns " + Listed(header) + ", " + record +
                       " records " + Listed(expected) + ": the folder's files do not belong together");
    return j.contains("predictive") && j["predictive"].is_object() &&
           j["predictive"].value("file", std::string()) == "predictive.csv";
}

std::unique_ptr<Contents> ReadFolder(const std::string& dir)
{
    if (!QFileInfo(QNameOf(dir)).isDir()) throw std::runtime_error(dir + ": not a folder");
    auto c = std::make_unique<Contents>();
    c->dir = dir;
    const std::vector<std::string> files = FilesIn(dir);
    const auto has = [&](const char* name) { return std::find(files.begin(), files.end(), name) != files.end(); };
    for (const std::string& name : files) c->inputs.push_back(dir + "/" + name);
    if (textio::FileExists(ensemble::SettingsPath(dir))) {
        c->kind = "Sweep";
        ReadSweep(*c);
    } else if (has("chains.csv")) {
        c->kind = "MCMC";
        const bool predictive = CheckMcmcRecord(dir) && has("predictive.csv");
        const std::pair<const char*, charts::McmcChart> kinds[] = {{"Trace", charts::McmcChart::Trace},
                                                                   {"Marginal", charts::McmcChart::Marginal},
                                                                   {"Pairs", charts::McmcChart::Pairs},
                                                                   {"Predictive", charts::McmcChart::Predictive}};
        for (const auto& [label, kind] : kinds) {
            if (kind == charts::McmcChart::Predictive && !predictive) continue;
            Contents::Chart chart;
            chart.label = label;
            chart.draw = [dir, chartKind = kind](QCustomPlot& plot, const std::string&) {
                charts::DrawMcmc(plot, dir, chartKind, ModelDef.modelname);
            };
            c->charts.push_back(std::move(chart));
        }
    } else if (has("fitted.csv") && has("residuals.csv")) {
        c->kind = "Fit";
        CheckFitRecord(dir, files);
        Contents::Chart chart;
        chart.label = "Fit";
        chart.draw = [dir](QCustomPlot& plot, const std::string&) { charts::DrawFit(plot, dir, ModelDef.modelname); };
        c->charts.push_back(std::move(chart));
    } else {
        c->kind = "Analysis";
    }
    AddAnalysisCharts(*c, files);
    if (c->charts.empty())
        throw std::runtime_error(dir +
                                 ": holds no results of dezarun sweep, analyze, fit or mcmc "
                                 "(settings.json, an analysis CSV file, fitted.csv or chains.csv)");
    return c;
}

}  // namespace

TFmResults::TFmResults(QWidget* parent)
    : QDialog(parent),
      DlgSaveChart(platform::FileDialogKind::Save, "DlgSaveResultsChart", "Save Chart As",
                   "PNG Pictures (*.png)|*.png|PDF Documents (*.pdf)|*.pdf", "png",
                   platform::ofOverwritePrompt | platform::ofHideReadOnly | platform::ofPathMustExist |
                       platform::ofNoReadOnlyReturn)
{
    setObjectName("FmResults");
    setWindowTitle("Results");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    // The chart readable and the buttons in view.
    setMinimumSize(560, 400);
    resize(900, 620);

    auto* layout = new QHBoxLayout(this);
    auto* side = new QVBoxLayout;
    LblChart = new QLabel("&Chart:", this);
    CbChart = new QComboBox(this);
    CbChart->setObjectName("CbChart");
    LblChart->setBuddy(CbChart);
    LblSeries = new QLabel("&Series:", this);
    CbSeries = new QComboBox(this);
    CbSeries->setObjectName("CbSeries");
    LblSeries->setBuddy(CbSeries);
    LblRuns = new QLabel("&Runs:", this);
    LbxRuns = new QListWidget(this);
    LbxRuns->setObjectName("LbxRuns");
    LblRuns->setBuddy(LbxRuns);
    LblNote = new QLabel(this);
    LblNote->setObjectName("LblNote");
    LblNote->setWordWrap(true);
    BtnExport = new QPushButton("Save Chart &As...", this);
    BtnExport->setObjectName("BtnExport");
    BtnClose = new QPushButton("C&lose", this);
    BtnClose->setObjectName("BtnClose");
    BtnExport->setAutoDefault(false);
    BtnClose->setAutoDefault(false);
    for (QWidget* w :
         {static_cast<QWidget*>(LblChart), static_cast<QWidget*>(CbChart), static_cast<QWidget*>(LblSeries),
          static_cast<QWidget*>(CbSeries), static_cast<QWidget*>(LblRuns)})
        side->addWidget(w);
    side->addWidget(LbxRuns, 1);
    side->addWidget(LblNote);
    // Takes the room of the runs list when a folder has none, keeping the
    // chart's box under its label and the buttons at the bottom.
    side->addStretch(0);
    side->addWidget(BtnExport);
    side->addWidget(BtnClose);
    layout->addLayout(side, 0);
    ChResults = new QCustomPlot(this);
    ChResults->setObjectName("ChResults");
    layout->addWidget(ChResults, 1);
    LbxRuns->setMinimumWidth(220);
    CbChart->setMinimumWidth(220);  // also without the runs list

    using platform::Guarded;
    connect(CbChart, &QComboBox::currentIndexChanged, this, Guarded([this] { DrawChosen(); }));
    connect(CbSeries, &QComboBox::currentIndexChanged, this, Guarded([this] { DrawChosen(); }));
    connect(BtnExport, &QPushButton::clicked, this, Guarded([this] { BtnExportClick(); }));
    connect(BtnClose, &QPushButton::clicked, this, [this] { close(); });
    connect(LbxRuns, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { platform::Guard([&] { OpenRun(LbxRuns->row(item)); }); });
}

TFmResults::~TFmResults() = default;

const std::string& TFmResults::Folder() const
{
    static const std::string none;
    return shown_ ? shown_->dir : none;
}

void TFmResults::OpenFolder(const std::string& dir)
{
    std::unique_ptr<Contents> c = ReadFolder(dir);
    // The first chart drawn aside: a folder whose files do not belong
    // together is refused before anything of it is shown.
    QCustomPlot scratch;
    try {
        const std::vector<std::string>& vars = c->charts.front().vars;
        c->Draw(scratch, 0, vars.empty() ? std::string() : vars.front());
    } catch (const Mismatch&) {
        throw;
    } catch (const charts::ChartError&) {
        // Shown with its reason in the window (a sweep whose runs all failed).
        if (!c->charts.front().envelope) throw;
    }
    Show(std::move(c));
}

void TFmResults::Show(std::unique_ptr<Contents> contents)
{
    shown_ = std::move(contents);
    const QSignalBlocker blockChart(CbChart), blockSeries(CbSeries);
    CbChart->clear();
    for (const Contents::Chart& c : shown_->charts) CbChart->addItem(c.label);
    CbSeries->clear();  // filled for each chart
    LbxRuns->clear();
    LbxRuns->addItems(shown_->runs);
    // A failed run's message is longer than the list is wide.
    for (int i = 0; i < LbxRuns->count(); ++i) LbxRuns->item(i)->setToolTip(LbxRuns->item(i)->text());
    const bool sweep = !shown_->runs.isEmpty() || !shown_->series.empty();
    const bool choice = std::any_of(shown_->charts.begin(), shown_->charts.end(),
                                    [](const Contents::Chart& c) { return c.vars.size() > 1; });
    for (QWidget* w : {static_cast<QWidget*>(LblRuns), static_cast<QWidget*>(LbxRuns)}) w->setVisible(sweep);
    for (QWidget* w : {static_cast<QWidget*>(LblSeries), static_cast<QWidget*>(CbSeries)})
        w->setVisible(sweep || choice);
    setWindowTitle(shown_->kind + " Results - " + QNameOf(shown_->dir));
    DrawChosen();
}

void TFmResults::DrawChosen()
{
    if (!shown_) return;
    const int chart = std::max(CbChart->currentIndex(), 0);
    const std::vector<std::string>& vars = shown_->charts[size_t(chart)].vars;
    {
        // The chart's own variables, the choice kept where the chart has it:
        // the box never names a variable the chart does not show.
        const QSignalBlocker block(CbSeries);
        const QString current = CbSeries->currentText();
        CbSeries->clear();
        for (const std::string& v : vars) CbSeries->addItem(QStr(v));
        const int at = CbSeries->findText(current);
        if (at >= 0) CbSeries->setCurrentIndex(at);
    }
    CbSeries->setEnabled(!vars.empty());
    // A fresh plot for every chart: the charts lay out panels of their own.
    auto* plot = new QCustomPlot(this);
    plot->setObjectName("ChResults");
    layout()->replaceWidget(ChResults, plot);
    delete ChResults;
    ChResults = plot;
    LblNote->clear();
    try {
        shown_->Draw(*plot, size_t(chart), platform::FileNameOf(CbSeries->currentText()));
    } catch (const std::exception& e) {
        // Nothing half drawn stays in view.
        auto* empty = new QCustomPlot(this);
        empty->setObjectName("ChResults");
        layout()->replaceWidget(ChResults, empty);
        delete ChResults;
        ChResults = empty;
        LblNote->setText(QStr(e.what()));
        if (dynamic_cast<const Mismatch*>(&e)) {
            // The files changed under the window: nothing more of them is shown.
            shown_.reset();
            CbChart->clear();
            CbSeries->clear();
            LbxRuns->clear();
            setWindowTitle("Results");
            throw;
        }
    }
    ChResults->replot();
    BtnExport->setEnabled(LblNote->text().isEmpty());
}

void TFmResults::BtnExportClick()
{
    if (!shown_) return;
    if (!DlgSaveChart.Execute()) return;
    const std::string path = platform::FileNameOf(DlgSaveChart.fileName);
    if (!charts::KnownPictureType(path))
        throw std::runtime_error(path + ": the name must end in .png or .pdf; nothing written");
    for (const std::string& in : shown_->inputs)
        if (textio::SameFile(path, in))
            throw std::runtime_error(path + " is the chart's input " + in + "; nothing written");
    QCustomPlot plot;
    shown_->Draw(plot, size_t(std::max(CbChart->currentIndex(), 0)), platform::FileNameOf(CbSeries->currentText()));
    charts::SavePicture(plot, path, 1024, 768);
}

void TFmResults::OpenRun(int row)
{
    if (!shown_ || row < 0 || size_t(row) >= shown_->runIds.size()) return;
    const std::string& id = shown_->runIds[size_t(row)];
    const std::string file = ensemble::RunsDir(shown_->dir) + "/" + id + ".out";
    if (!shown_->okRuns.count(id) || id.find('/') != std::string::npos || !IsFile(file)) {
        platform::MessageDlg(QStr("Run " + id + " has no output file to show (" + file +
                                  "): only the ok runs of a sweep made with --full have one."),
                             platform::MsgKind::Information, platform::MsgButtons::OK);
        return;
    }
    if (OnOpenRun) OnOpenRun(file);
}
