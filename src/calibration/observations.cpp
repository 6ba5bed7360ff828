/*
 * Reads a `time,variable,value[,sd]` table into Observations, resolving each new variable symbol
 * once into `series` and pointing every item at it by index, then warns about repeated (series,
 * time) pairs. RunModel copies a base setup, adds the parameter values, runs it with a recorder
 * that keeps only the observed series, and also keeps the states' initial values for the start
 * time. ModelAt maps one observation onto that trajectory, by an exact output time or by linear
 * interpolation. ModelEvaluator and CheckWeightedResiduals turn the mapped values into the
 * residuals (model - value) / sd. The evaluator holds a reference to the Observations, so they
 * must outlive it.
 */
#include "calibration/observations.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "ensemble/plan.h"
#include "files/csv.h"
#include "files/numforms.h"
#include "files/textio.h"
#include "run/memoryrun.h"
#include "run/runcontrol.h"
#include "run/runsetup.h"

namespace calibration {

namespace {

std::string Where(const std::string& file, int line) { return "\"" + file + "\" line " + std::to_string(line); }

std::string Lower(const std::string& cell)
{
    std::string lower = cell;
    // The cast to unsigned char is needed because std::tolower on a negative char value is
    // undefined.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Missing: empty, NA, or NaN as programs write it (nan, NaN, -nan).
bool IsMissing(const std::string& cell)
{
    const std::string lower = Lower(cell);
    // "+nan" is also taken as missing, although the comment above does not list it.
    return lower.empty() || lower == "na" || lower == "nan" || lower == "-nan" || lower == "+nan";
}

bool IsInfinity(const std::string& cell)
{
    std::string lower = Lower(cell);
    // Only one leading sign is stripped, so "+inf" and "-Infinity" match while "--inf" does not.
    if (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) lower.erase(0, 1);
    return lower == "inf" || lower == "infinity";
}

// The same variable at the same time more than once: both are fitted, which
// weighs that time twice; conflicting values are usually a mistake.
std::vector<std::string> Duplicates(const Observations& obs, const std::string& path)
{
    std::vector<size_t> order(obs.items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Observation &x = obs.items[a], &y = obs.items[b];
        return x.series != y.series ? x.series < y.series : x.time < y.time;
    });
    std::vector<std::string> warnings;
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        const Observation& first = obs.items[order[i]];
        while (j < order.size() && obs.items[order[j]].series == first.series && obs.items[order[j]].time == first.time)
            ++j;
        if (j - i > 1) {
            std::string lines, values;
            bool differ = false;
            for (size_t k = i; k < j; ++k) {
                const Observation& o = obs.items[order[k]];
                // With three repeats the separators give "4, 7 and 9": none before the first, "
                // and " before the last, ", " otherwise.
                const char* sep = k == i ? "" : k + 1 == j ? " and " : ", ";
                lines += sep + std::to_string(o.line);
                values += sep + numforms::General(o.value, 15);
                // Every value is compared with the group's first, and the values appear in the
                // warning only when some of them differ.
                differ = differ || o.value != first.value;
            }
            warnings.push_back("\"" + path + "\": " + obs.series[size_t(first.series)].symbol + " at time " +
                               numforms::General(first.time, 15) + " is observed " + std::to_string(j - i) +
                               " times, on lines " + lines + (differ ? " (values " + values + ")" : "") +
                               "; each is fitted");
        }
        // Jumps to the end of the group, so a (series, time) pair that occurs once produces no
        // warning.
        i = j;
    }
    return warnings;
}

}  // namespace

Observations ReadObservations(const std::string& path)
{
    const std::string text = ensemble::ReadWholeFile(path, path);
    ensemble::CsvReader reader(text);
    std::vector<std::string> cells;
    int line = 0;
    Observations obs;
    try {
        if (!reader.Next(cells, line)) throw ObservationError("\"" + path + "\" is empty");
        // The header's cell count decides for the whole file whether every row must carry an sd
        // cell.
        const bool withSd = cells.size() == 4;
        if (cells.size() < 3 || cells.size() > 4 || cells[0] != "time" || cells[1] != "variable" ||
            cells[2] != "value" || (withSd && cells[3] != "sd"))
            throw ObservationError(Where(path, line) + ": the header must be time,variable,value[,sd]");
        while (reader.Next(cells, line)) {
            if (cells.size() != (withSd ? 4u : 3u))
                throw ObservationError(Where(path, line) + ": " + std::to_string(withSd ? 4 : 3) + " cells expected, " +
                                       std::to_string(cells.size()) + " found");
            // A missing value is tested before anything else, so such a row is skipped even if its
            // time or variable would be refused.
            if (IsMissing(cells[2])) {
                ++obs.missing;
                continue;
            }
            Observation o;
            o.line = line;
            auto number = [&](const std::string& cell, const char* column) {
                double v = 0.0;
                // Spellings of infinity bypass the parse so that they reach the "not a finite
                // number" message below instead of "is not a number".
                if (!IsInfinity(cell) && !numforms::ParseReal(cell, v))
                    throw ObservationError(Where(path, line) + ", column " + column + ": '" + textio::ForMessage(cell) +
                                           "' is not a number");
                // This also refuses a cell that parses to a value that is not finite.
                if (IsInfinity(cell) || !std::isfinite(v))
                    throw ObservationError(Where(path, line) + ", column " + column + ": '" + cell +
                                           "' is not a finite number (a missing value is empty, NA or NaN)");
                return v;
            };
            o.time = number(cells[0], "time");
            o.value = number(cells[2], "value");
            // A missing sd leaves the default 1 and does not set anySd.
            if (withSd && !IsMissing(cells[3])) {
                o.sd = number(cells[3], "sd");
                // Written as !(sd > 0) so that zero and negative values are refused.
                if (!(o.sd > 0)) throw ObservationError(Where(path, line) + ", column sd: must be greater than zero");
                obs.anySd = true;
            }
            // This is a linear search over the series seen so far; it keeps `series` in first-seen
            // order and resolves each symbol once.
            auto known = std::find_if(obs.series.begin(), obs.series.end(),
                                      [&](const ensemble::KeptSeries& s) { return s.symbol == cells[1]; });
            if (known == obs.series.end()) {
                try {
                    // Any Exception from the resolution is rethrown as an ObservationError that
                    // names the line and the cell.
                    obs.series.push_back(ensemble::ResolveKeep({cells[1]}).front());
                } catch (const Exception&) {
                    throw ObservationError(Where(path, line) + ", column variable: '" + textio::ForMessage(cells[1]) +
                                           "' is not a state, driver or process symbol");
                }
                // Points at the series just appended, so that its index is the last one.
                known = obs.series.end() - 1;
            }
            o.series = int(known - obs.series.begin());
            obs.items.push_back(o);
        }
    } catch (const ensemble::PlanError& e) {
        throw ObservationError(Where(path, line) + ": " + e.what());
    }
    // This covers a file whose rows are all missing values as well as one with a header only.
    if (obs.items.empty()) throw ObservationError("\"" + path + "\" holds no observations");
    obs.warnings = Duplicates(obs, path);
    return obs;
}

Trajectory RunModel(const TRunSetup& base, const std::vector<FreeParameter>& params, const std::vector<double>& values,
                    const std::vector<ensemble::KeptSeries>& series)
{
    // Working on a copy leaves `base` unchanged between evaluations. The parameter values are
    // appended after the sets the base already holds.
    TRunSetup setup = base;
    setup.output.clear();  // the lines reach the recorder only
    for (size_t i = 0; i < params.size(); ++i) setup.sets.emplace_back(params[i].symbol, values[i]);
    PrepareRun(setup);
    Trajectory t;
    t.start = setup.start;
    for (const ensemble::KeptSeries& s : series)
        t.startValues.push_back(s.kind == ensemble::KeptSeries::State ? ensemble::SeriesValue(s)
                                                                      : std::numeric_limits<double>::quiet_NaN());
    SeriesRecorder recorder(series);
    RunControl.Run(&recorder);
    t.times = std::move(recorder.times);
    t.values = std::move(recorder.values);
    return t;
}

double ModelAt(const Trajectory& t, const Observation& o, const std::string& file)
{
    const std::vector<double>& times = t.times;
    const bool atStart = o.time == t.start;
    // The start-time shortcut applies only when no output line lies at or before the start. If
    // output starts at that time, the ordinary lookup below is used.
    if (atStart && (times.empty() || o.time < times.front())) {
        const double v = size_t(o.series) < t.startValues.size() ? t.startValues[size_t(o.series)]
                                                                 : std::numeric_limits<double>::quiet_NaN();
        // For a series that is not a state the value is NaN, so control falls to the range check,
        // which throws with the start-time hint.
        if (!std::isnan(v)) return v;
    }
    if (times.empty() || o.time < times.front() || o.time > times.back())
        throw ObservationError(
            Where(file, o.line) + ": time " + numforms::General(o.time, 15) + " is outside the run's output times" +
            (times.empty()
                 ? std::string(" (the run writes none)")
                 : " (" + numforms::General(times.front(), 15) + " to " + numforms::General(times.back(), 15) + ")") +
            (atStart ? "; at the start time only a state variable's initial value is known" : ""));
    // This assumes that `times` ascends. The range check guarantees a time at or above o.time, and
    // since o.time > times.front() when it is not matched exactly, j >= 1. For example, with times
    // 0 and 10 and an observation at 4: j = 1, w = 0.4, and the result is v[0] + 0.4 * (v[1] -
    // v[0]).
    const auto hi = std::lower_bound(times.begin(), times.end(), o.time);
    const size_t j = size_t(hi - times.begin());
    const std::vector<double>& v = t.values[size_t(o.series)];
    if (*hi == o.time) return v[j];
    const double w = (o.time - times[j - 1]) / (times[j] - times[j - 1]);
    return v[j - 1] + w * (v[j] - v[j - 1]);
}

int InterpolatedCount(const Trajectory& t, const Observations& obs)
{
    int n = 0;
    for (const Observation& o : obs.items)
        if (o.time != t.start && !std::binary_search(t.times.begin(), t.times.end(), o.time)) ++n;
    return n;
}

Evaluator ModelEvaluator(const TRunSetup& base, const std::vector<FreeParameter>& params, const Observations& obs,
                         const std::string& obsFile)
{
    // The parameter and driver files are read once for every evaluation
    // (those that cannot be read whole, by each run as before).
    TRunSetup inMemory = base;
    TRunInputCache().Into(inMemory);
    // `obs` is captured by reference and must outlive the evaluator, while the parameters and the
    // file name are copied.
    return [base = std::move(inMemory), params, &obs, obsFile](const std::vector<double>& values) {
        Evaluation e;
        try {
            const Trajectory t = RunModel(base, params, values, obs.series);
            e.residuals.reserve(obs.items.size());
            // One residual per item, in the file's order: (model - value) / sd.
            for (const Observation& o : obs.items) e.residuals.push_back((ModelAt(t, o, obsFile) - o.value) / o.sd);
            e.ok = true;
        } catch (const ObservationError&) {
            throw;  // not the parameters' fault: the caller checked the times first
        } catch (const std::exception& ex) {
            // Any other failure, such as a model error, becomes the evaluation's error message
            // instead of propagating.
            e.error = ex.what();
        }
        return e;
    };
}

// A weighted residual past this makes the cost meaningless long before the
// failed-run cap: an observation of 1e300 or an sd of 1e-300.
namespace {
constexpr double kAbsurdResidual = 1e30;
}  // namespace

void CheckWeightedResiduals(const Observations& obs, const Trajectory& baseRun, const std::string& file)
{
    for (const Observation& o : obs.items) {
        // With no output times the model is taken as 0, so r is -value / sd. This is the check on
        // the value over its sd that applies when the base run failed.
        const double model = baseRun.times.empty() ? 0.0 : ModelAt(baseRun, o, file);
        const double r = (model - o.value) / o.sd;
        // The last test also catches a value / sd that overflows while r stays in range. The !(...
        // <= ...) form refuses NaN too. For example, a value of 1e300 with an sd of 1e-300
        // overflows to infinity.
        if (!std::isfinite(r) || std::fabs(r) > kAbsurdResidual || !(std::fabs(o.value / o.sd) <= kAbsurdResidual))
            throw ObservationError(file + ": line " + std::to_string(o.line) +
                                   ": the weighted residual (model - value) / sd is " + numforms::General(r, 6) +
                                   " at the base values: no fit can use it (check value and sd)");
    }
}

}  // namespace calibration
