/*
 * Builds the run plans of a parameter sweep: it parses a space of factors from comma-separated
 * text, maps points on the unit interval onto each factor's distribution, and lays out local,
 * grid, Latin hypercube, Morris and Sobol designs as rows of factor values. ParseSpace and
 * ReadSpace turn text into Factor values checked by MakeFactor. Each *Plan function begins with
 * Start, draws unit-scale coordinates (seeded through Random where it draws at random) and
 * converts them with FromUnit into rows of Plan::values. PlanCsv and PlanJson then write a plan
 * out as run rows and as a sidecar recording the space, the parameters and the block layout the
 * analysis needs to read runs back. Every rejection is a PlanError whose message begins with where
 * it happened.
 */
#include "analysis/sampling.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>

#include <boost/math/distributions/triangular.hpp>
#include <boost/random/sobol.hpp>
#include <nlohmann/json.hpp>

#include "analysis/portable.h"
#include "files/csv.h"
#include "files/textio.h"

namespace analysis {

namespace {

std::string Trim(const std::string& s)
{
    // Only spaces, tabs and carriage returns are stripped, so a line read from a CRLF file loses
    // its '\r'. An all-blank string gives "". For example, " 1.5\r" becomes "1.5".
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> SplitCommas(const std::string& line)
{
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(Trim(cell));
    // std::getline yields no cell after a final comma, so "a,b," would give two cells. This adds
    // the empty third one, so the cell count matches the commas. An empty line gives no cells at
    // all.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}

double Number(const std::string& text, const std::string& where)
{
    double v = 0.0;
    const char* end = text.data() + text.size();
    // from_chars rejects a leading '+', so one is skipped before parsing. from_chars also accepts
    // "inf" and "nan", which the isfinite test then refuses. The text must be consumed entirely:
    // "2.5" parses, while "2.5x" fails because r.ptr stops before the end. An empty text is
    // refused.
    const auto r = std::from_chars(text.data() + (!text.empty() && text[0] == '+'), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(v))
        throw PlanError(where + ": '" + textio::ForMessage(text) + "' is not a finite number");
    return v;
}

size_t Checked(size_t a, size_t b, const char* what)
{
    // The product is tested by division so that a * b is never formed when it would pass the
    // limit. For example, a = 20000 and b = 10000 gives 20000 > 10000 and throws; b = 0 returns 0.
    constexpr size_t limit = 100'000'000;
    if (b != 0 && a > limit / b) throw PlanError(std::string(what) + ": more than 100000000 runs");
    return a * b;
}

Plan Start(const char* method, const std::vector<Factor>& factors)
{
    // Every design needs at least one factor. Callers fill in the rest of the plan after this.
    if (factors.empty()) throw PlanError("the space has no factors");
    Plan p;
    p.method = method;
    p.factors = factors;
    return p;
}

}  // namespace

namespace {

// Grid and Morris put points at both ends of every factor.
void RefuseUnbounded(const std::vector<Factor>& factors, const char* design)
{
    // The message says which end is missing: when low is finite the high side is the infinite one.
    for (const Factor& f : factors)
        if (!Bounded(f))
            throw PlanError(std::string(design) + " puts points at both ends of every factor; " + f.name + " is " +
                            DistributionName(f) + " without " + (std::isfinite(f.low) ? "a high" : "a low") +
                            " bound (truncnormal gives it both)");
}

bool IsSymbol(const std::string& s)
{
    // Underscores, dashes and spaces fail, so a name such as "k_1" is refused; the empty string is
    // refused too.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The columns a header may name, in the order of the short form.
const char* const SpaceColumns[] = {"name", "low", "high", "distribution", "mu", "sigma", "mode", "group"};
// Each index is the position of that name in SpaceColumns. The short form fills indices 0 to 3
// directly, so those four must stay first in that order.
constexpr size_t ColName = 0, ColLow = 1, ColHigh = 2, ColDist = 3, ColMu = 4, ColSigma = 5, ColMode = 6, ColGroup = 7,
                 ColCount = 8;

// One line's cells by column (empty where the line has none) into a factor.
Factor MakeFactor(const std::vector<std::string>& cell, const std::string& at, bool named)
{
    Factor f;
    // `cell` always has ColCount entries; a column the line did not give is an empty string.
    f.name = cell[ColName];
    if (!IsSymbol(f.name))
        throw PlanError(at + ": '" + textio::ForMessage(f.name) + "' is not a symbol (letters and digits)");
    // A missing distribution means uniform, which keeps three-cell lines of the short form valid.
    const std::string dist = cell[ColDist].empty() ? "uniform" : cell[ColDist];
    // Without a header only name, low, high and distribution can be filled, so mu, sigma or mode
    // can never be present. The error then points to the header form instead of only naming the
    // column.
    auto need = [&](size_t col) {
        if (cell[col].empty()) {
            if (!named)
                throw PlanError(at + ": " + dist + " needs the column " + SpaceColumns[col] +
                                ": give a header line naming the columns, e.g. name,distribution,mu,sigma");
            throw PlanError(at + ": " + dist + " needs " + SpaceColumns[col]);
        }
        return Number(cell[col], at + " " + SpaceColumns[col]);
    };
    // Columns that do not belong to a distribution must be empty, so a stray value is reported
    // rather than silently ignored.
    auto refuse = [&](std::initializer_list<size_t> cols) {
        for (size_t col : cols)
            if (!cell[col].empty()) throw PlanError(at + ": " + dist + " takes no " + SpaceColumns[col]);
    };
    if (dist == "uniform" || dist == "loguniform") {
        refuse({ColMu, ColSigma, ColMode});
        f.low = need(ColLow);
        f.high = need(ColHigh);
        f.loguniform = dist == "loguniform";
        // Number has already refused non-finite input, so this catches equal or reversed bounds.
        // For example, low 3 and high 3 throws.
        if (!(f.low < f.high)) throw PlanError(at + ": low must be below high");
        if (f.loguniform && !(f.low > 0.0)) throw PlanError(at + ": loguniform needs a range above 0");
    } else if (dist == "normal" || dist == "lognormal") {
        if (!cell[ColLow].empty() || !cell[ColHigh].empty())
            throw PlanError(at + ": " + dist + " takes no low or high (truncnormal is the normal within bounds)");
        refuse({ColMode});
        f.shape = dist == "normal" ? Shape::Normal : Shape::LogNormal;
        f.mu = need(ColMu);
        f.sigma = need(ColSigma);
        // The bounds record the support: an infinite lower end for normal, 0 for lognormal, and an
        // infinite upper end for both. Bounded() then reports them as unbounded, which grid and
        // Morris refuse.
        f.low = dist == "normal" ? -std::numeric_limits<double>::infinity() : 0.0;
        f.high = std::numeric_limits<double>::infinity();
    } else if (dist == "truncnormal") {
        refuse({ColMode});
        f.shape = Shape::TruncNormal;
        f.mu = need(ColMu);
        f.sigma = need(ColSigma);
        if (cell[ColLow].empty() && cell[ColHigh].empty())
            throw PlanError(at + ": truncnormal needs low, high or both (normal has neither)");
        // At least one side is finite by the check above; the open side becomes infinite, so
        // FromUnit treats it as unbounded.
        f.low = cell[ColLow].empty() ? -std::numeric_limits<double>::infinity() : need(ColLow);
        f.high = cell[ColHigh].empty() ? std::numeric_limits<double>::infinity() : need(ColHigh);
        if (!(f.low < f.high)) throw PlanError(at + ": low must be below high");
    } else if (dist == "triangular") {
        refuse({ColMu, ColSigma});
        f.shape = Shape::Triangular;
        f.low = need(ColLow);
        f.high = need(ColHigh);
        f.mode = need(ColMode);
        if (!(f.low < f.high)) throw PlanError(at + ": low must be below high");
        if (!(f.mode >= f.low && f.mode <= f.high)) throw PlanError(at + ": mode must lie within low .. high");
    } else {
        throw PlanError(at + ": distribution '" + textio::ForMessage(dist) +
                        "' is none of uniform, loguniform, normal, lognormal, truncnormal, triangular");
    }
    if (f.shape == Shape::Normal || f.shape == Shape::LogNormal || f.shape == Shape::TruncNormal) {
        if (!(f.sigma > 0.0)) throw PlanError(at + ": sigma must be above 0");
        if (f.shape == Shape::TruncNormal) {
            // Bounds beyond 37 sigma on the same side hold no probability a
            // double can tell from 0.
            const double a = (f.low - f.mu) / f.sigma, b = (f.high - f.mu) / f.sigma;
            // The standardised bounds can overflow when sigma is tiny. For example, mu 0, sigma
            // 1e-300, low 1e10 and high 2e10 makes both a and b +inf, and the plan is refused. An
            // infinite a and b that lie on opposite sides of mu pass.
            if (!std::isfinite(a) && !std::isfinite(b) && !(a < 0.0 && b > 0.0))
                throw PlanError(at + ": the bounds are too far out to compute with");
            // Example: mu 0, sigma 1, low 40 gives a = 40 > 37 and throws; low 30 passes.
            if (a > 37.0 || b < -37.0)
                throw PlanError(at + ": low .. high lies more than 37 sigma from mu: no probability to sample");
        }
    }
    f.group = cell[ColGroup];
    // A group is optional; when given it follows the same symbol rule as names.
    if (!f.group.empty() && !IsSymbol(f.group))
        throw PlanError(at + ": group '" + textio::ForMessage(f.group) + "' is not a symbol (letters and digits)");
    return f;
}

}  // namespace

std::vector<Factor> ParseSpace(const std::string& text, const std::string& where)
{
    std::vector<Factor> factors;
    std::set<std::string> seen;
    std::stringstream in(text);
    std::string line;
    int lineNo = 0;
    bool headerSeen = false;
    // Column of each cell: by the header when it names known columns only,
    // else the short form name,low,high[,distribution].
    std::vector<size_t> columns;
    // lineNo counts every physical line, including blank and comment lines, so messages point at
    // the right line of the file.
    while (std::getline(in, line)) {
        ++lineNo;
        line = Trim(line);
        // Blank lines and lines starting with '#' are skipped after trimming, so an indented '#'
        // also marks a comment.
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> cells = SplitCommas(line);
        const std::string at = where + " line " + std::to_string(lineNo);
        const bool allKnown = std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
            return std::find(std::begin(SpaceColumns), std::end(SpaceColumns), c) != std::end(SpaceColumns);
        });
        const bool hasName = std::find(cells.begin(), cells.end(), "name") != cells.end();
        // A header is recognised only once and only before the first factor. It must start with
        // "name", or consist only of known column names one of which is "name". A later line such
        // as "name,low,high" is read as a factor called "name".
        if (factors.empty() && !headerSeen && !cells.empty() && (cells[0] == "name" || (allKnown && hasName))) {
            headerSeen = true;
            std::vector<size_t> named;
            std::string unknown;
            for (const std::string& c : cells) {
                const auto it = std::find(std::begin(SpaceColumns), std::end(SpaceColumns), c);
                if (it == std::end(SpaceColumns)) {
                    if (unknown.empty()) unknown = c;
                    continue;
                }
                const size_t col = static_cast<size_t>(it - std::begin(SpaceColumns));
                // A column named twice would map two cells onto one slot, so the header is
                // refused.
                if (std::find(named.begin(), named.end(), col) != named.end())
                    throw PlanError(at + ": the column '" + textio::ForMessage(c) + "' is named twice");
                named.push_back(col);
            }
            // With an unknown name among at most four cells, the line is still consumed as a
            // header, but `columns` stays empty. Later rows are then read in the short form; only
            // a longer header with an unknown name is an error.
            if (unknown.empty())
                columns = named;
            else if (cells.size() > 4)
                throw PlanError(at + ": unknown column '" + textio::ForMessage(unknown) +
                                "' (known: name, low, high, distribution, mu, sigma, mode, group)");
            continue;
        }
        std::vector<std::string> cell(ColCount);
        if (columns.empty()) {
            // The short form fills name, low, high and optionally distribution at indices 0 to 3,
            // matching the first four SpaceColumns.
            if (cells.size() < 3 || cells.size() > 4) throw PlanError(at + ": expected name,low,high[,distribution]");
            for (size_t c = 0; c < cells.size(); ++c) cell[c] = cells[c];
        } else {
            // Fewer cells than the header names are allowed; the trailing columns stay empty and
            // MakeFactor reports any it needs.
            if (cells.size() > columns.size())
                throw PlanError(at + ": " + std::to_string(cells.size()) + " cells for the header's " +
                                std::to_string(columns.size()) + " columns");
            for (size_t c = 0; c < cells.size(); ++c) cell[columns[c]] = cells[c];
        }
        Factor f = MakeFactor(cell, at, !columns.empty());
        // `seen` keeps each factor name once, so a repeated name is refused at the line of its
        // second use.
        if (!seen.insert(f.name).second) throw PlanError(at + ": '" + textio::ForMessage(f.name) + "' is listed twice");
        factors.push_back(f);
    }
    if (factors.empty()) throw PlanError(where + ": no factors");
    // Ungrouped factors become Sobol units named after themselves (see SobolGroups). A group
    // sharing a factor's name could join that factor's unit, so the two name sets must stay apart.
    for (const Factor& f : factors)
        if (!f.group.empty() && seen.count(f.group))
            throw PlanError(where + ": the group '" + textio::ForMessage(f.group) + "' has the name of a factor");
    return factors;
}

std::string DistributionName(const Factor& f)
{
    switch (f.shape) {
        case Shape::Uniform: return f.loguniform ? "loguniform" : "uniform";
        case Shape::Normal: return "normal";
        case Shape::LogNormal: return "lognormal";
        case Shape::TruncNormal: return "truncnormal";
        case Shape::Triangular: return "triangular";
    }
    // Every Shape is handled by the switch; this return only satisfies the compiler for a value
    // outside the enum.
    return "";
}

bool Bounded(const Factor& f) { return std::isfinite(f.low) && std::isfinite(f.high); }

std::vector<SobolGroup> SobolGroups(const std::vector<Factor>& factors)
{
    std::vector<SobolGroup> groups;
    for (size_t i = 0; i < factors.size(); ++i) {
        // An ungrouped factor's unit takes the factor's own name; a grouped one takes the group's
        // name.
        const std::string& name = factors[i].group.empty() ? factors[i].name : factors[i].group;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const SobolGroup& g) { return g.name == name; });
        // An ungrouped factor always opens a new unit. A grouped one joins the first unit of that
        // name, so units keep the order of their first member. For factors a(g), b, c(g) the
        // result is g:{0,2}, then b:{1}.
        if (it == groups.end() || factors[i].group.empty())
            groups.push_back({name, {i}});
        else
            it->factors.push_back(i);
    }
    return groups;
}

std::vector<Factor> ReadSpace(const std::string& path)
{
    // Through the file layer's rules: regular files only, bounded lines; and
    // bounded as a whole, since no space of factors comes near this.
    constexpr off_t MaxSpaceBytes = off_t(1) << 24;
    struct stat st;
    // The size is checked here only when stat succeeds on a regular file; every other case goes on
    // to csv::ReadWholeFile, which reads with the file layer's own checks.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > MaxSpaceBytes)
        throw PlanError("space file \"" + path + "\" holds " + std::to_string(st.st_size) +
                        " bytes, more than any space of factors (at most " + std::to_string(MaxSpaceBytes) + ")");
    std::string text;
    try {
        text = csv::ReadWholeFile(path, "space file \"" + path + "\"");
    } catch (const csv::CsvError& e) {
        // The CSV layer's error is rethrown as a PlanError, so callers of ReadSpace catch a single
        // type.
        throw PlanError(e.what());
    }
    return ParseSpace(text, path);
}

double FromUnit(const Factor& f, double u)
{
    // NaN is returned as it came and never reaches a quantile function.
    if (std::isnan(u)) return u;
    // An unbounded side has no value at u = 0 or 1: the nearest points that
    // a plan's 53-bit numbers can hold stand in.
    if (u <= 0.0) {
        if (std::isfinite(f.low)) return f.low;
        u = 0x1p-53;
    }
    if (u >= 1.0) {
        if (std::isfinite(f.high)) return f.high;
        u = 1.0 - 0x1p-53;
    }
    switch (f.shape) {
        case Shape::Uniform:
            if (f.loguniform) {
                const double a = PortableLog(f.low), b = PortableLog(f.high);
                // exp of the interpolated log can round just past an end, so the clamp keeps the
                // result within [low, high].
                return std::clamp(PortableExp(a + u * (b - a)), f.low, f.high);
            }
            return f.low + u * (f.high - f.low);
        // The upper quantile of u is the z with P(Z > z) = u, so subtracting it gives the lower
        // quantile. For example, u = 0.5 returns mu.
        case Shape::Normal: return f.mu - f.sigma * PortableNormalUpperQuantile(u);
        case Shape::LogNormal: return PortableExp(f.mu - f.sigma * PortableNormalUpperQuantile(u));
        case Shape::TruncNormal: {
            const double a = (f.low - f.mu) / f.sigma, b = (f.high - f.mu) / f.sigma;
            double z = 0.0;
            // a >= 0 means low lies at or above mu. Then u = 0 maps to qa and gives z = a, and u =
            // 1 maps to qb and gives z = b. The else branch does the same with lower tails, whose
            // values at -a and -b stay precise near the lower end.
            if (a >= 0.0) {
                // Both bounds in the upper tail: work with upper tails, which keep
                // their digits there.
                const double qa = PortableNormalUpper(a), qb = PortableNormalUpper(b);
                z = PortableNormalUpperQuantile(qa - u * (qa - qb));
            } else {
                const double pa = PortableNormalUpper(-a), pb = PortableNormalUpper(-b);  // lower tails
                z = -PortableNormalUpperQuantile(pa + u * (pb - pa));
            }
            // Tail arithmetic can land a rounding step outside the bounds; clamping keeps every
            // row within them.
            return std::clamp(f.mu + f.sigma * z, f.low, f.high);
        }
        case Shape::Triangular:
            // Boost.Math's inverse takes square roots, +, -, * and / only: the
            // same bits everywhere.
            return boost::math::quantile(boost::math::triangular_distribution<double>(f.low, f.mode, f.high), u);
    }
    // Reached only for a shape the switch does not list.
    return std::numeric_limits<double>::quiet_NaN();
}

Plan LocalPlan(const std::vector<Factor>& factors, double delta)
{
    // The negated test also refuses NaN, and the second test refuses +inf.
    if (!(delta > 0.0) || !std::isfinite(delta)) throw PlanError("--delta must be a positive number");
    Plan p = Start("local", factors);
    p.delta = delta;
    const size_t k = factors.size();
    std::vector<double> base(k);
    for (size_t i = 0; i < k; ++i) base[i] = factors[i].base;
    // Run 1 is the base point, and run 1 + i moves factor i only, so a plan over k factors has k +
    // 1 rows. base comes from the factors as given and is not checked against their bounds.
    p.values.push_back(base);
    for (size_t i = 0; i < k; ++i) {
        std::vector<double> row = base;
        // A relative step of a zero base would be zero, so delta is used as an absolute step and a
        // note records it.
        if (base[i] == 0.0) {
            row[i] = delta;
            p.notes.push_back(factors[i].name + " has base value 0: absolute step " + Shortest(delta));
        } else {
            // Relative step: base 2 with delta 0.01 gives 2.02.
            row[i] = base[i] * (1.0 + delta);
        }
        // A step below the base's precision rounds back to the base (for example base 1e20 with
        // delta 1e-20), which would make run 1 + i repeat run 1.
        if (row[i] == base[i])
            throw PlanError(factors[i].name + ": the step " + Shortest(delta) + " does not change the value " +
                            Shortest(base[i]));
        // The stored step is the difference as actually represented, not base * delta, so the
        // analysis divides by the step the runs really saw.
        p.localSteps.push_back(row[i] - base[i]);
        p.values.push_back(row);
    }
    return p;
}

Plan GridPlan(const std::vector<Factor>& factors, int levels)
{
    if (levels < 2) throw PlanError("--levels must be at least 2 for a grid");
    Plan p = Start("grid", factors);
    RefuseUnbounded(factors, "a grid");
    p.levels = levels;
    const size_t k = factors.size();
    size_t runs = 1;
    // runs = levels^k, checked at each multiplication; 3 levels over 4 factors gives 81 runs.
    for (size_t i = 0; i < k; ++i) runs = Checked(runs, static_cast<size_t>(levels), "grid");
    std::vector<size_t> index(k, 0);
    for (size_t r = 0; r < runs; ++r) {
        std::vector<double> row(k);
        // Level j sits at j / (levels - 1) on the unit scale: with 3 levels, at 0, 0.5 and 1, so
        // both ends of every factor are reached.
        for (size_t i = 0; i < k; ++i) row[i] = FromUnit(factors[i], static_cast<double>(index[i]) / (levels - 1));
        p.values.push_back(std::move(row));
        // The last factor varies fastest.
        for (size_t i = k; i-- > 0;) {
            if (++index[i] < static_cast<size_t>(levels)) break;
            index[i] = 0;
        }
    }
    return p;
}

Plan LhsPlan(const std::vector<Factor>& factors, int n, uint32_t seed)
{
    if (n < 1) throw PlanError("--n must be at least 1");
    Plan p = Start("lhs", factors);
    p.n = n;
    p.seed = seed;
    p.seeded = true;
    const size_t k = factors.size();
    // With b = 1 this only caps n at the run limit; the product itself is unused.
    Checked(static_cast<size_t>(n), 1, "lhs");
    Random rng(seed);
    p.values.assign(n, std::vector<double>(k));
    std::vector<uint64_t> perm(n);
    for (size_t i = 0; i < k; ++i) {
        std::iota(perm.begin(), perm.end(), 0);
        // A Fisher-Yates shuffle, each factor getting its own permutation of the strata; Below(j)
        // picks the swap position among the first j.
        for (size_t j = perm.size(); j > 1; --j) std::swap(perm[j - 1], perm[rng.Below(j)]);
        for (int j = 0; j < n; ++j) {
            // Run j takes stratum perm[j] of the unit interval and a random point inside it. With
            // n = 4, perm[j] = 2 and a draw of 0.3, u = 0.575, which lies in [0.5, 0.75). Each
            // stratum of each factor thus holds exactly one run.
            const double u = (static_cast<double>(perm[j]) + rng.Uniform()) / n;
            p.values[j][i] = FromUnit(factors[i], u);
        }
    }
    return p;
}

namespace {

// Squared Campolongo distance of every pair of trajectories, from their
// points on the unit scale (rows t*(k+1) .. t*(k+1)+k of `unit`).
std::vector<double> SquaredDistances(const std::vector<std::vector<double>>& unit, size_t m, size_t k)
{
    // The matrix is symmetric with a zero diagonal. Each pair costs (k+1)^2 distances of k terms,
    // which is the work MorrisPlan estimates before calling this.
    std::vector<double> d2(m * m, 0.0);
    for (size_t a = 0; a < m; ++a)
        for (size_t b = a + 1; b < m; ++b) {
            double d = 0.0;
            for (size_t i = 0; i <= k; ++i)
                for (size_t j = 0; j <= k; ++j) {
                    const std::vector<double>&x = unit[a * (k + 1) + i], &y = unit[b * (k + 1) + j];
                    double s = 0.0;
                    for (size_t z = 0; z < k; ++z) s += (x[z] - y[z]) * (x[z] - y[z]);
                    // The distances between every point of trajectory a and every point of
                    // trajectory b are summed, and the sum is squared at the end.
                    d += std::sqrt(s);
                }
            d2[a * m + b] = d2[b * m + a] = d * d;
        }
    return d2;
}

// The r of m trajectories kept: each step drops the one whose squared
// distances to the others sum least (the largest spread is left); among
// equals the later one goes.
std::vector<size_t> SpreadOut(const std::vector<double>& d2, size_t m, size_t r)
{
    std::vector<bool> in(m, true);
    std::vector<double> sum(m, 0.0);
    for (size_t a = 0; a < m; ++a)
        for (size_t b = 0; b < m; ++b) sum[a] += d2[a * m + b];
    for (size_t left = m; left > r; --left) {
        size_t drop = m;
        for (size_t a = 0; a < m; ++a)
            if (in[a] && (drop == m || sum[a] <= sum[drop])) drop = a;
        in[drop] = false;
        // The dropped trajectory's distances are taken out of every sum, so the next choice sees
        // only the trajectories still kept. Entries for dropped ones are updated too but never
        // read again.
        for (size_t a = 0; a < m; ++a) sum[a] -= d2[a * m + drop];
    }
    std::vector<size_t> kept;
    // The kept indices come out ascending, so the selected trajectories keep their candidate
    // order.
    for (size_t a = 0; a < m; ++a)
        if (in[a]) kept.push_back(a);
    return kept;
}

}  // namespace

namespace {

// The trajectories of a Morris plan; `unit`, when given, receives every
// run's point on the unit scale.
Plan DrawMorris(const std::vector<Factor>& factors, int trajectories, int levels, uint32_t seed,
                std::vector<std::vector<double>>* unit)
{
    // With p levels the step is p / (2(p - 1)); for p = 4 it is 2/3. Base levels 0 and 1/3 then
    // step to 2/3 and 1, both on the grid.
    if (levels < 2 || levels % 2 != 0)
        throw PlanError(
            "--levels must be even and at least 2 for Morris (the step p/(2(p-1)) lands on the grid "
            "only for even p)");
    Plan p = Start("morris", factors);
    RefuseUnbounded(factors, "Morris");
    p.levels = levels;
    p.trajectories = trajectories;
    p.seed = seed;
    p.seeded = true;
    const size_t k = factors.size();
    // Each trajectory has k + 1 rows, so trajectories * (k + 1) must stay within the run limit.
    Checked(static_cast<size_t>(trajectories), k + 1, "morris");
    const double step = static_cast<double>(levels) / (2.0 * (levels - 1));
    Random rng(seed);
    for (int t = 0; t < trajectories; ++t) {
        // Base point on the grid levels that leave room for a step up.
        std::vector<double> x(k);
        for (size_t i = 0; i < k; ++i)
            x[i] = static_cast<double>(rng.Below(static_cast<uint64_t>(levels / 2))) / (levels - 1);
        std::vector<int> sign(k);
        for (size_t i = 0; i < k; ++i) sign[i] = rng.Below(2) ? 1 : -1;
        std::vector<int> order(k);
        std::iota(order.begin(), order.end(), 0);
        for (size_t j = order.size(); j > 1; --j) std::swap(order[j - 1], order[rng.Below(j)]);
        // A factor moving down starts one step up.
        std::vector<double> u(k);
        // A factor moving up starts at x and ends at x + step; one moving down starts at x + step
        // and ends at x. Either way the trajectory covers the same pair of levels.
        for (size_t i = 0; i < k; ++i) u[i] = sign[i] > 0 ? x[i] : x[i] + step;
        auto row = [&]() {
            std::vector<double> r(k);
            for (size_t i = 0; i < k; ++i) r[i] = FromUnit(factors[i], u[i]);
            return r;
        };
        p.values.push_back(row());
        if (unit) unit->push_back(u);
        std::vector<MorrisStep> steps;
        for (int i : order) {
            // Each step moves one factor, in the shuffled order, and records a row, so a
            // trajectory's later rows differ from the previous row in one factor. The stored delta
            // is signed on the unit scale.
            u[i] = sign[i] > 0 ? x[i] + step : x[i];
            steps.push_back({i, sign[i] * step});
            p.values.push_back(row());
            if (unit) unit->push_back(u);
        }
        p.morrisSteps.push_back(std::move(steps));
    }
    return p;
}

}  // namespace

Plan MorrisPlan(const std::vector<Factor>& factors, int trajectories, int levels, uint32_t seed, int candidates)
{
    if (trajectories < 2) throw PlanError("--trajectories must be at least 2");
    // candidates 0 means no selection: exactly `trajectories` are drawn and all are kept.
    if (candidates != 0) {
        if (candidates <= trajectories)
            throw PlanError("--candidates must be more than --trajectories (" + std::to_string(trajectories) + ")");
        const double k = static_cast<double>(factors.size());
        // The estimate matches SquaredDistances' loops. For example, 100 candidates over 10
        // factors gives 0.5 * 100 * 99 * 11 * 11 * 10, about 6e6, well below the 4e9 limit.
        const double work = 0.5 * candidates * (candidates - 1.0) * (k + 1) * (k + 1) * k;
        if (work > 4e9)
            throw PlanError("--candidates " + std::to_string(candidates) + " over " + std::to_string(factors.size()) +
                            " factors needs about " + std::to_string(static_cast<long long>(work / 1e9)) +
                            "e9 operations to compare them; give fewer candidates");
        std::vector<std::vector<double>> unit;
        const Plan all = DrawMorris(factors, candidates, levels, seed, &unit);
        const size_t m = static_cast<size_t>(candidates), kk = factors.size();
        // The copy keeps method, seed, levels and factors from the draw of all candidates; only
        // its rows and steps are replaced by those of the kept trajectories.
        Plan p = all;
        p.trajectories = trajectories;
        p.candidates = candidates;
        p.values.clear();
        p.morrisSteps.clear();
        for (size_t t : SpreadOut(SquaredDistances(unit, m, kk), m, static_cast<size_t>(trajectories))) {
            // Candidate t's rows are the block t*(k+1) .. t*(k+1)+k of the full draw, copied whole
            // so each kept trajectory stays intact.
            for (size_t r = t * (kk + 1); r < (t + 1) * (kk + 1); ++r) p.values.push_back(all.values[r]);
            p.morrisSteps.push_back(all.morrisSteps[t]);
        }
        return p;
    }
    return DrawMorris(factors, trajectories, levels, seed, nullptr);
}

// Each factor uses two dimensions of the sequence, one for A and one for B, hence the halving.
int SobolMaxFactors() { return static_cast<int>(boost::random::default_sobol_table::max_dimension / 2); }

namespace {

constexpr int SobolDigits = 53;

// Owen's (1995) nested uniform scrambling in base 2 of a point's 53 leading
// binary digits: digit d is flipped or kept by a random bit that belongs to
// the node of the digits above it, so that points sharing their first d
// digits get the same choice there. Each node's bit is addressed by its
// place in the binary tree (1 followed by the digits above), keyed per
// dimension, so the scramble of a point does not depend on which other
// points were drawn. Elementary intervals go onto elementary intervals of
// the same size: a net stays a net.
uint64_t OwenScramble(uint64_t x, uint64_t key)
{
    uint64_t out = 0;
    for (int d = 0; d < SobolDigits; ++d) {
        // Digits are taken from the most significant down: digit d sits at bit 52 - d of the
        // 53-bit value.
        const int shift = SobolDigits - 1 - d;
        // node is 1 followed by the d digits above digit d. For d = 0 it is 1, the root, so digit
        // 0 of every point is flipped alike; for d = 1 it is 2 or 3, depending on digit 0.
        const uint64_t node = (uint64_t(1) << d) | (x >> (shift + 1));
        // The flip is the top bit of Mix64 applied to the node and the dimension's key; the same
        // node and key always give the same bit.
        const uint64_t flip = Mix64(Mix64(node) ^ key) >> 63;
        out |= (((x >> shift) & 1u) ^ flip) << shift;
    }
    return out;
}

}  // namespace

Plan SobolPlan(const std::vector<Factor>& factors, int n, bool secondOrder, std::optional<uint32_t> scrambleSeed,
               bool radial)
{
    if (n < 2) throw PlanError("--n must be at least 2 for Sobol");
    // A radial block has no B row (see the row layout below), so B-with-A rows have nothing to
    // pair with.
    if (radial && secondOrder) throw PlanError("--second-order needs the runs at B, which a radial design leaves out");
    const size_t k = factors.size();
    if (k > static_cast<size_t>(SobolMaxFactors()))
        throw PlanError("the Sobol design supports at most " + std::to_string(SobolMaxFactors()) +
                        " factors (the sequence has " +
                        std::to_string(boost::random::default_sobol_table::max_dimension) +
                        " dimensions, two per factor); the space has " + std::to_string(k));
    Plan p = Start("sobol", factors);
    p.n = n;
    p.secondOrder = secondOrder;
    p.radial = radial;
    const std::vector<SobolGroup> groups = SobolGroups(factors);
    // p.groups is set only when some factor names a group, so a plan without groups writes no
    // group list into its sidecar.
    if (std::any_of(factors.begin(), factors.end(), [](const Factor& f) { return !f.group.empty(); }))
        p.groups = groups;
    const size_t units = groups.size();
    // Rows per block: second order 2u + 2 (A, B, u AB rows, u BA rows), radial u + 1 (A, u AB
    // rows), otherwise u + 2. For example, 3 units with n = 8 gives 8 * 5 = 40 runs.
    Checked(static_cast<size_t>(n), secondOrder ? 2 * units + 2 : radial ? units + 1 : units + 2, "sobol");
    if (radial)
        p.notes.push_back(
            "a radial plan gives total indices (ST) only: first order needs the runs at B, which it leaves out");
    // n & (n - 1) clears the lowest set bit, so it is zero only for powers of two: 12 & 11 = 8
    // shows that 12 is not one.
    if ((n & (n - 1)) != 0)
        p.notes.push_back("N = " + std::to_string(n) +
                          " is not a power of 2; the Sobol sequence is balanced only "
                          "at powers of 2");
    // Points are taken in the generator's (Gray code) order, in which every
    // run of 2^m points starting at a multiple of 2^m is a net: one point in
    // each of the 2^m strata of every column. Scrambled, the points are the
    // first N, the all-zero point included (it lands anywhere). Unscrambled,
    // the all-zero point would put every factor at its low end and make A
    // equal to B, so the points start at P, the power of 2 at or above N:
    // then the first 2^m points are a net for every 2^m <= P, N itself when it
    // is a power of 2.
    boost::random::sobol seq(2 * k);
    std::vector<uint64_t> keys;
    uint64_t start = 0;
    if (scrambleSeed) {
        p.seed = *scrambleSeed;
        p.seeded = true;
        p.scrambled = true;
        Random rng(*scrambleSeed);
        // One key is drawn per dimension, so A and B, and each factor, are scrambled
        // independently.
        for (size_t d = 0; d < 2 * k; ++d) keys.push_back(rng.Word64());
    } else {
        // Unscrambled, the first point used is `start`: n = 5 doubles 2 to 4 to 8, and seed(7)
        // makes point 8 the next; n = 2 keeps start = 2.
        start = 2;
        while (start < static_cast<uint64_t>(n)) start *= 2;
        // The generator's stream begins at point 1; seed(s) makes point s + 1
        // the next.
        seq.seed(start - 1);
    }
    p.sobolStart = start;
    std::vector<uint64_t> point(2 * k, 0);
    std::vector<double> a(k), b(k);
    for (int j = 0; j < n; ++j) {
        // Scrambled, the pass for j = 0 keeps `point` at its initial zeros, so the all-zero point
        // is used before any point from the generator.
        if (!scrambleSeed || j > 0)
            for (uint64_t& v : point) v = seq();
        for (size_t d = 0; d < 2 * k; ++d) {
            // Only the top 53 bits of the generator's 64-bit value are kept. Multiplying by 2^-53
            // then gives exactly representable values in [0, 1).
            uint64_t digits = point[d] >> (64 - SobolDigits);
            if (scrambleSeed) digits = OwenScramble(digits, keys[d]);
            (d < k ? a[d] : b[d - k]) = static_cast<double>(digits) * 0x1p-53;
        }
        std::vector<double> ra(k), rb(k);
        for (size_t i = 0; i < k; ++i) {
            ra[i] = FromUnit(factors[i], a[i]);
            rb[i] = FromUnit(factors[i], b[i]);
        }
        p.values.push_back(ra);
        if (!radial) p.values.push_back(rb);
        for (const SobolGroup& g : groups) {
            std::vector<double> r = ra;
            // Each AB row is A with this unit's columns taken from B; a group moves all its
            // factors together.
            for (size_t i : g.factors) r[i] = rb[i];
            p.values.push_back(std::move(r));
        }
        for (size_t u = 0; u < units && secondOrder; ++u) {
            // BA rows, present only in second order, are B with the unit's columns from A, in the
            // same unit order as the AB rows.
            std::vector<double> r = rb;
            for (size_t i : groups[u].factors) r[i] = ra[i];
            p.values.push_back(std::move(r));
        }
    }
    return p;
}

std::string RunId(size_t index, size_t runs)
{
    // runs of 0 is treated as 1, so the width is never computed from "0".
    const std::string last = std::to_string(std::max<size_t>(runs, 1));
    const size_t width = std::max<size_t>(6, last.size());
    std::string digits = std::to_string(index + 1);
    // The width is at least 6 and grows with the digit count of runs: runs 1234567 gives width 7,
    // and index 0 gives "r0000001".
    return "r" + std::string(width - std::min(width, digits.size()), '0') + digits;
}

std::string PlanCsv(const Plan& plan)
{
    std::string out = "run";
    for (const Factor& f : plan.factors) out += "," + f.name;
    out += "\n";
    for (size_t r = 0; r < plan.values.size(); ++r) {
        // Every id is built from the total row count, so all ids in one file share a width.
        out += RunId(r, plan.values.size());
        for (double v : plan.values[r]) out += "," + Shortest(v);
        out += "\n";
    }
    return out;
}

std::string PlanJson(const Plan& plan, const std::string& spacePath)
{
    using nlohmann::ordered_json;
    // ordered_json keeps the keys in insertion order, so the sidecar lists them in the order
    // written here.
    ordered_json j;
    j["method"] = plan.method;
    j["space_file"] = spacePath;
    ordered_json space = ordered_json::array();
    for (const Factor& f : plan.factors) {
        // Infinite ends are written as null.
        ordered_json e = {{"name", f.name},
                          {"low", std::isfinite(f.low) ? ordered_json(f.low) : ordered_json(nullptr)},
                          {"high", std::isfinite(f.high) ? ordered_json(f.high) : ordered_json(nullptr)},
                          {"distribution", DistributionName(f)}};
        if (f.shape == Shape::Normal || f.shape == Shape::LogNormal || f.shape == Shape::TruncNormal) {
            e["mu"] = f.mu;
            e["sigma"] = f.sigma;
        }
        if (f.shape == Shape::Triangular) e["mode"] = f.mode;
        if (!f.group.empty()) e["group"] = f.group;
        e["base"] = f.base;
        space.push_back(e);
    }
    j["space"] = space;
    j["runs"] = plan.values.size();
    // A zero value marks a parameter the method does not use, written as null; delta is written
    // for the local method only.
    j["N"] = plan.n ? ordered_json(plan.n) : ordered_json(nullptr);
    j["seed"] = plan.seeded ? ordered_json(plan.seed) : ordered_json(nullptr);
    j["delta"] = plan.method == "local" ? ordered_json(plan.delta) : ordered_json(nullptr);
    j["levels"] = plan.levels ? ordered_json(plan.levels) : ordered_json(nullptr);
    j["trajectories"] = plan.trajectories ? ordered_json(plan.trajectories) : ordered_json(nullptr);
    ordered_json design;
    const size_t k = plan.factors.size();
    if (plan.method == "local") {
        design["layout"] = "run 1 is the base; run 1 + i moves factor i";
        // These are the steps as represented in the runs, one per factor in factor order.
        design["steps"] = plan.localSteps;
    } else if (plan.method == "morris") {
        design["layout"] =
            "trajectory t is runs t*(k+1)+1 .. (t+1)*(k+1); step s moves factor[s] by delta[s] "
            "on the unit scale";
        design["block_size"] = k + 1;
        if (plan.candidates) {
            design["candidates"] = plan.candidates;
            design["selection"] =
                "the trajectories furthest apart among the candidates (Campolongo et al. 2007), by dropping the "
                "closest one at a time";
        }
        ordered_json trajs = ordered_json::array();
        for (const auto& steps : plan.morrisSteps) {
            ordered_json factor = ordered_json::array(), delta = ordered_json::array();
            for (const MorrisStep& s : steps) {
                factor.push_back(plan.factors[s.factor].name);
                delta.push_back(s.delta);
            }
            trajs.push_back({{"factor", factor}, {"delta", delta}});
        }
        design["trajectories"] = trajs;
    } else if (plan.method == "sobol") {
        // Without groups each factor is its own unit, so the count equals k and the block size
        // matches SobolPlan's.
        const size_t units = plan.groups.empty() ? k : plan.groups.size();
        const size_t block = plan.secondOrder ? 2 * units + 2 : plan.radial ? units + 1 : units + 2;
        // Only a radial plan names its kind: the default's sidecar stays as
        // earlier plans wrote it.
        if (plan.radial) design["kind"] = "radial";
        if (plan.radial)
            design["layout"] = plan.groups.empty() ? "block j is runs j*(k+1)+1 .. (j+1)*(k+1): A, then A with column "
                                                     "i from B (B itself is not run)"
                                                   : "block j is runs j*(g+1)+1 .. (j+1)*(g+1) for g groups: A, then A "
                                                     "with group i's columns from B (B itself is not run)";
        else if (plan.groups.empty())
            design["layout"] = plan.secondOrder ? "block j is runs j*(2k+2)+1 .. (j+1)*(2k+2): A, B, A with column "
                                                  "i from B, then B with column i from A"
                                                : "block j is runs j*(k+2)+1 .. (j+1)*(k+2): A, B, then A with "
                                                  "column i from B";
        else
            design["layout"] = plan.secondOrder ? "block j is runs j*(2g+2)+1 .. (j+1)*(2g+2) for g groups: A, B, A "
                                                  "with group i's columns from B, then B with them from A"
                                                : "block j is runs j*(g+2)+1 .. (j+1)*(g+2) for g groups: A, B, "
                                                  "then A with group i's columns from B";
        design["block_size"] = block;
        design["second_order"] = plan.secondOrder;
        std::vector<std::string> names;
        for (const Factor& f : plan.factors) names.push_back(f.name);
        // With groups, the AB and BA names in block_order are group names instead of factor names.
        if (!plan.groups.empty()) {
            ordered_json groups = ordered_json::array();
            names.clear();
            for (const SobolGroup& g : plan.groups) {
                ordered_json members = ordered_json::array();
                for (size_t i : g.factors) members.push_back(plan.factors[i].name);
                groups.push_back({{"name", g.name}, {"factors", members}});
                names.push_back(g.name);
            }
            design["groups"] = groups;
        }
        // The order of names follows SobolPlan's rows within a block: A, then B unless radial,
        // then one AB row per unit, then, in second order, one BA row per unit.
        ordered_json order = plan.radial ? ordered_json::array({"A"}) : ordered_json::array({"A", "B"});
        for (const std::string& name : names) order.push_back("AB:" + name);
        if (plan.secondOrder)
            for (const std::string& name : names) order.push_back("BA:" + name);
        design["block_order"] = order;
        // The range starts at sobolStart, which is 0 when scrambled and the power of two chosen in
        // SobolPlan otherwise, and covers n points.
        design["sequence"] = "Sobol, 2k dimensions (A the first k, B the last k), in Gray code order, points " +
                             std::to_string(plan.sobolStart) + " .. " +
                             std::to_string(plan.sobolStart + static_cast<uint64_t>(plan.n) - 1);
        design["scramble"] = plan.scrambled ? "Owen (1995) nested uniform, base 2, 53 digits, keyed per dimension "
                                              "from the seed"
                                            : "none";
    } else if (plan.method == "grid") {
        design["layout"] = "full factorial, the last factor varying fastest";
    } else if (plan.method == "lhs") {
        design["layout"] = "Latin hypercube, one stratum per run and factor";
    }
    j["design"] = design;
    j["notes"] = plan.notes;
    // The JSON is indented by two spaces and ends with a newline.
    return j.dump(2) + "\n";
}

}  // namespace analysis
