/*
 * Fits parameters by least squares through NLopt and estimates the uncertainty of the result.
 * Minimise hands the caller's Evaluator to NLopt through ObjectiveFunction. That function maps
 * fit-space points back to values, turns failed or non-finite runs into FailedCost and keeps the
 * best point, so the answer is that best point rather than NLopt's last one. LatinHypercubeStarts
 * makes starting points for a multistart. EstimateUncertainty builds a finite-difference Jacobian
 * at the estimates and inverts J^T J, falling back to InformedSubspace where it is singular, and
 * puts the problems into warnings. ProfileLikelihood calls Minimise on the other parameters again
 * and again while one parameter is held; IntervalRise gives its usual rise.
 */
#include "calibration/fit.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <Eigen/Dense>
#include <boost/math/distributions/students_t.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_01.hpp>
#include <nlopt.hpp>

#include "analysis/estimators.h"
#include "files/numforms.h"

namespace calibration {

namespace {

// Replaces a zero or negative low bound of a log parameter, so that its log is finite (about -708)
// rather than -inf or NaN.
constexpr double kSmallestPositive = std::numeric_limits<double>::min();

// A log parameter's low bound is raised to the smallest positive double before the log is taken,
// so low 0 gives log(kSmallestPositive) instead of -inf.
double LowInFitSpace(const FreeParameter& p)
{
    if (!p.log) return p.low;
    return std::log(std::max(p.low, kSmallestPositive));
}

// An infinite high bound stays infinite on either scale, since log(inf) is inf.
double HighInFitSpace(const FreeParameter& p) { return p.log ? std::log(p.high) : p.high; }

double ToFitSpace(const FreeParameter& p, double value) { return p.log ? std::log(value) : value; }

double FromFitSpace(const FreeParameter& p, double x) { return p.log ? std::exp(x) : x; }

double SumOfSquares(const std::vector<double>& r)
{
    double s = 0.0;
    for (double v : r) s += v * v;
    return s;
}

const char* StopReason(nlopt::result r)
{
    switch (r) {
        case nlopt::SUCCESS: return "converged";
        case nlopt::STOPVAL_REACHED: return "cost limit reached";
        case nlopt::FTOL_REACHED: return "relative change of the cost below the tolerance";
        case nlopt::XTOL_REACHED: return "relative change of the parameters below the tolerance";
        case nlopt::MAXEVAL_REACHED: return "evaluation limit reached";
        case nlopt::MAXTIME_REACHED: return "time limit reached";
        default: return "stopped";
    }
}

// State that Minimise shares with every ObjectiveFunction call through NLopt's void* data: the
// problem's pointers, the counters in result, and the lowest cost with its point in fit space.
struct Objective {
    const std::vector<FreeParameter>* params;
    const Evaluator* evaluate;
    const FitProgress* progress;
    FitResult* result;
    std::vector<double> bestX;
    double best = std::numeric_limits<double>::infinity();
};

// The gradient is ignored because every algorithm Minimise picks is derivative-free. Each call
// counts as one evaluation.
double ObjectiveFunction(const std::vector<double>& x, std::vector<double>& /*grad*/, void* data)
{
    auto* o = static_cast<Objective*>(data);
    const std::vector<FreeParameter>& params = *o->params;
    std::vector<double> values(x.size());
    for (size_t i = 0; i < x.size(); ++i) values[i] = FromFitSpace(params[i], x[i]);
    const Evaluation e = (*o->evaluate)(values);
    ++o->result->evals;
    // A failed run and a non-finite sum both cost FailedCost. This keeps NLopt's arithmetic finite
    // and ranks such points below any real fit.
    double cost = FailedCost;
    if (e.ok) {
        cost = SumOfSquares(e.residuals);
        if (!std::isfinite(cost)) cost = FailedCost;
    } else {
        // Post-increment: only the first failure's message is kept; later failures are only
        // counted.
        if (o->result->failedEvals++ == 0) o->result->firstFailure = e.error;
    }
    // Strict less-than keeps the earliest point among equal costs. Every cost is finite and best
    // starts at infinity, so the first evaluation always sets bestX.
    if (cost < o->best) {
        o->best = cost;
        o->bestX = x;
    }
    // progress may be empty (Minimise defaults it), so it is called only when it holds a target.
    if (*o->progress) (*o->progress)(o->result->evals, cost, o->best);
    return cost;
}

// Where J^T J is singular: the parameters the data do not inform, in groups
// (a parameter without effect alone; parameters of which the data see only a
// combination together), and the covariance (J^T J)^+ on the subspace the
// data do inform, zero for the others. Columns are taken at unit length, so
// that scales do not count as dependence; a direction counts as lost below
// the same limit as the singular test's collinearity index (1e7).
struct Subspace {
    // Parameter indices, ascending within each group; the groups are sorted against each other.
    std::vector<std::vector<int>> groups;
    // p by p in the units of J's columns; it stays zero in the rows and columns of columns that
    // could not be normalised.
    Eigen::MatrixXd covariance;
};

// Example: two equal columns a and b normalise to the same vector, so Jn has singular values
// sqrt(2) and 0. The lost direction (1, -1)/sqrt(2) gives lost = [[0.5, -0.5], [-0.5, 0.5]]; both
// diagonals and the off-diagonal pass kPart, so {a, b} becomes one group.
Subspace InformedSubspace(const Eigen::MatrixXd& J)
{
    const Eigen::Index p = J.cols();
    Subspace sub;
    sub.covariance = Eigen::MatrixXd::Zero(p, p);
    std::vector<Eigen::Index> seen;  // columns with an effect
    for (Eigen::Index j = 0; j < p; ++j) {
        const double norm = J.col(j).norm();
        // A zero, infinite or NaN column cannot be normalised. Its parameter becomes a group of
        // its own and does not enter the SVD.
        if (norm > 0 && std::isfinite(norm))
            seen.push_back(j);
        else
            sub.groups.push_back({int(j)});
    }
    const Eigen::Index k = Eigen::Index(seen.size());
    // With no usable column, every parameter is its own group and the covariance stays zero.
    if (k == 0) return sub;
    Eigen::MatrixXd Jn(J.rows(), k);
    Eigen::VectorXd norms(k);
    for (Eigen::Index i = 0; i < k; ++i) {
        norms(i) = J.col(seen[size_t(i)]).norm();
        Jn.col(i) = J.col(seen[size_t(i)]) / norms(i);
    }
    // Only V is needed: for Jn = U S V^T, (Jn^T Jn)^+ is the sum of V_i V_i^T / s_i^2 over the
    // kept singular values.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(Jn, Eigen::ComputeThinV);
    const Eigen::VectorXd& sv = svd.singularValues();
    const Eigen::MatrixXd& V = svd.matrixV();
    // Compared with singular values of the unit-column matrix, so a direction is lost when Jn
    // shrinks it below 1e-7, whatever the parameters' units.
    constexpr double kLost = 1e-7;
    Eigen::MatrixXd pinv = Eigen::MatrixXd::Zero(k, k), lost = Eigen::MatrixXd::Zero(k, k);
    for (Eigen::Index i = 0; i < k; ++i) {
        if (sv(i) > kLost)
            pinv += V.col(i) * V.col(i).transpose() / (sv(i) * sv(i));
        else
            lost += V.col(i) * V.col(i).transpose();
    }
    // `lost` projects on the lost directions and does not depend on how a
    // repeated singular value's vectors were chosen: a parameter takes part
    // where its diagonal entry is not small, two parameters share a lost
    // direction where their entry is not.
    constexpr double kPart = 1e-4;
    // group[a] is the group index of seen parameter a, or -1 while it is unassigned. The loop
    // below grows each group by a depth-first walk over lost(c, b).
    std::vector<int> group(size_t(k), -1);
    std::vector<std::vector<int>> groups;
    // Skips parameters barely touched by any lost direction, and those already placed by an
    // earlier walk.
    for (Eigen::Index a = 0; a < k; ++a) {
        if (!(lost(a, a) > kPart) || group[size_t(a)] >= 0) continue;
        group[size_t(a)] = int(groups.size());
        groups.push_back({});
        std::vector<Eigen::Index> todo = {a};
        while (!todo.empty()) {
            const Eigen::Index c = todo.back();
            todo.pop_back();
            groups.back().push_back(int(seen[size_t(c)]));
            // Membership is transitive: b joins if it shares a lost direction with any member
            // reached so far, not necessarily with a.
            for (Eigen::Index b = 0; b < k; ++b)
                if (group[size_t(b)] < 0 && lost(b, b) > kPart && std::fabs(lost(c, b)) > kPart) {
                    group[size_t(b)] = group[size_t(a)];
                    todo.push_back(b);
                }
        }
        // The entries are original column indices (seen[c]), so these groups and the no-effect
        // ones can be merged and sorted together.
        std::sort(groups.back().begin(), groups.back().end());
    }
    sub.groups.insert(sub.groups.end(), groups.begin(), groups.end());
    // Vectors sort lexicographically, so the groups are ordered by their smallest index; this
    // fixes the order of the warning text.
    std::sort(sub.groups.begin(), sub.groups.end());
    // Undoes the normalisation: J = Jn D with D the column norms, so where invertible (J^T J)^-1 =
    // D^-1 (Jn^T Jn)^-1 D^-1, entry by entry pinv(a, b) / (norm_a norm_b).
    for (Eigen::Index a = 0; a < k; ++a)
        for (Eigen::Index b = 0; b < k; ++b)
            sub.covariance(seen[size_t(a)], seen[size_t(b)]) = pinv(a, b) / (norms(a) * norms(b));
    return sub;
}

}  // namespace

Method ParseMethod(const std::string& name)
{
    if (name == "bobyqa") return Method::Bobyqa;
    if (name == "neldermead") return Method::NelderMead;
    if (name == "crs2") return Method::Crs2;
    throw std::invalid_argument("unknown method '" + name + "' (bobyqa, neldermead or crs2)");
}

const char* MethodName(Method method)
{
    switch (method) {
        case Method::Bobyqa: return "bobyqa";
        case Method::NelderMead: return "neldermead";
        case Method::Crs2: return "crs2";
    }
    return "";
}

// The optimiser works in fit space (log for log parameters). Values are converted back in
// ObjectiveFunction before each evaluation, and once more for the returned estimates.
FitResult Minimise(const std::vector<FreeParameter>& params, const std::vector<double>& start,
                   const Evaluator& evaluate, const FitOptions& options, const FitProgress& progress)
{
    const unsigned n = unsigned(params.size());
    // Anything that is neither Bobyqa nor NelderMead runs CRS2.
    const nlopt::algorithm algorithm = options.method == Method::Bobyqa       ? nlopt::LN_BOBYQA
                                       : options.method == Method::NelderMead ? nlopt::LN_NELDERMEAD
                                                                              : nlopt::GN_CRS2_LM;
    nlopt::opt opt(algorithm, n);
    std::vector<double> lb(n), ub(n), x(n), step(n);
    for (unsigned i = 0; i < n; ++i) {
        const FreeParameter& p = params[i];
        lb[i] = LowInFitSpace(p);
        ub[i] = HighInFitSpace(p);
        // Written as !(lb < ub) so that NaN and equal bounds also throw. For a log parameter, a
        // high bound of zero or below gives -inf or NaN and fails here.
        if (!(lb[i] < ub[i])) throw std::invalid_argument("the bounds of " + p.symbol + " leave no room");
        if (options.method == Method::Crs2 && !(std::isfinite(lb[i]) && std::isfinite(ub[i])))
            throw std::invalid_argument("crs2 needs finite bounds; give them for " + p.symbol + " (SYM:LOW:HIGH)");
        // A start outside the bounds is clamped and begins on the nearest bound instead of
        // failing.
        x[i] = std::clamp(ToFitSpace(p, start[i]), lb[i], ub[i]);
        // A tenth of the value (of the range where both bounds are finite and
        // closer) as the first step: the parameters' scales differ by decades.
        double s = p.log ? 0.1 : 0.1 * std::fabs(x[i]);
        // Example: x = 50 in [0, 100] gives s = 5, which is kept since 5 < 25. x = 0 in [-1, 3]
        // gives 0 from the value, so a tenth of the range, 0.4, is used.
        if (std::isfinite(lb[i]) && std::isfinite(ub[i]))
            s = std::min(s > 0 ? s : 0.1 * (ub[i] - lb[i]), 0.25 * (ub[i] - lb[i]));
        // Reached with x = 0 and an infinite bound, where s would otherwise be zero.
        if (!(s > 0)) s = 0.1;
        step[i] = s;
    }
    opt.set_lower_bounds(lb);
    opt.set_upper_bounds(ub);
    opt.set_initial_step(step);
    opt.set_maxeval(options.maxEvals);
    opt.set_xtol_rel(options.relTol);
    // The cost tolerance is the square of the parameter tolerance: 1e-8 gives 1e-16, in step with
    // a cost that is a sum of squares.
    opt.set_ftol_rel(options.relTol * options.relTol);
    // Seeds NLopt's global generator, so CRS2 runs repeat for a given seed.
    nlopt::srand(static_cast<unsigned long>(options.seed));

    FitResult result;
    // bestX starts at the clamped start, so the estimates have n entries even if NLopt stops
    // before any evaluation; best then stays infinite and is reported as the cost.
    Objective o{&params, &evaluate, &progress, &result, x, std::numeric_limits<double>::infinity()};
    opt.set_min_objective(ObjectiveFunction, &o);
    double cost = 0.0;
    try {
        // The cost that optimize writes is not used; the result comes from the Objective's record.
        result.stopReason = StopReason(opt.optimize(x, cost));
    } catch (const nlopt::roundoff_limited&) {
        result.stopReason = "limited by round-off";
    } catch (const nlopt::forced_stop&) {
        result.stopReason = "stopped";
    } catch (const std::runtime_error& e) {
        // NLopt's generic failure; the best point seen is still the answer.
        result.stopReason = std::string("optimiser failed: ") + e.what();
    }
    // The best point evaluated, whatever the optimiser returned last.
    result.estimates.resize(n);
    for (unsigned i = 0; i < n; ++i) result.estimates[i] = FromFitSpace(params[i], o.bestX[i]);
    result.cost = o.best;
    return result;
}

// Each parameter's column is an independent stratified sample. The n strata of its range are
// shuffled per column, so each parameter covers every stratum once while the pairing between
// parameters is random.
std::vector<std::vector<double>> LatinHypercubeStarts(const std::vector<FreeParameter>& params, int n, uint64_t seed)
{
    boost::random::mt19937_64 rng(seed);
    boost::random::uniform_01<double> u01;
    const size_t k = params.size();
    std::vector<std::vector<double>> points(static_cast<size_t>(n), std::vector<double>(k));
    for (size_t j = 0; j < k; ++j) {
        const FreeParameter& p = params[j];
        double lo = p.low, hi = p.high;
        if (!std::isfinite(lo) || !std::isfinite(hi) || (p.log && lo <= 0)) {
            const double a = std::fabs(p.initial);
            // Example: initial 5 gives 0.05 to 500, initial -3 gives -303 to 297, and initial 0
            // gives -100 to 100.
            const double wideLo = p.initial > 0 ? p.initial / 100 : p.initial - 100 * std::max(a, 1.0);
            const double wideHi = p.initial > 0 ? p.initial * 100 : p.initial + 100 * std::max(a, 1.0);
            // For a log parameter with a low bound of zero or below, the low end is the wide one
            // but no less than the smallest positive double; with a non-positive initial it is
            // that smallest double itself.
            if (!std::isfinite(lo) || (p.log && lo <= 0)) lo = std::max(p.log ? kSmallestPositive : lo, wideLo);
            if (!std::isfinite(hi)) hi = std::min(hi, wideHi);
        }
        // A positive range spanning more than a factor of 100, such as 0.05 to 500, is also
        // sampled in log, so small values get as many strata as large ones.
        const bool logScale = p.log || (lo > 0 && hi / lo > 100);
        const double a = logScale ? std::log(lo) : lo, b = logScale ? std::log(hi) : hi;
        // Strata 0..n-1 in a seeded random order; a random point in each.
        std::vector<int> order(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) order[size_t(i)] = i;
        // Fisher-Yates shuffle; the std::min guards against r = i + 1 should the product round up
        // to it.
        for (int i = n - 1; i > 0; --i) {
            const int r = int(u01(rng) * (i + 1));
            std::swap(order[size_t(i)], order[size_t(std::min(r, i))]);
        }
        for (int i = 0; i < n; ++i) {
            // Point i falls in stratum order[i] at a uniform position inside it: t lies in
            // [order/n, (order + 1)/n).
            const double t = (order[size_t(i)] + u01(rng)) / n;
            const double v = a + t * (b - a);
            points[size_t(i)][j] = logScale ? std::exp(v) : v;
        }
    }
    return points;
}

// estimates needs one value per parameter. Every early return leaves ok false with failure set,
// and only the fields filled so far.
Uncertainty EstimateUncertainty(const std::vector<FreeParameter>& params, const std::vector<double>& estimates,
                                const Evaluator& evaluate, bool scaleByResidualVariance)
{
    Uncertainty u;
    const int p = int(params.size());
    // This run gives the residuals for the variance, and it is reused as one side of any one-sided
    // difference.
    const Evaluation at = evaluate(estimates);
    if (!at.ok) {
        u.failure = "the model run at the estimates failed: " + at.error;
        return u;
    }
    const int n = int(at.residuals.size());
    u.observations = n;
    u.onBound.resize(size_t(p));
    for (int j = 0; j < p; ++j) {
        const FreeParameter& fp = params[size_t(j)];
        const double v = estimates[size_t(j)];
        // The tolerance is relative: v = 2 with low 1.999999 is on its bound (gap 1e-6, tol 2e-6).
        // At v = 0 the floor of 1e-300 leaves a practically exact test.
        const double tol = 1e-6 * std::max(std::fabs(v), 1e-300);
        u.onBound[size_t(j)] =
            (std::isfinite(fp.low) && v - fp.low <= tol) || (std::isfinite(fp.high) && fp.high - v <= tol);
    }
    // With n = p the residual variance would divide by zero, and the t distribution needs positive
    // degrees of freedom.
    if (n <= p) {
        u.failure = "no more observations (" + std::to_string(n) + ") than free parameters (" + std::to_string(p) + ")";
        return u;
    }

    // Central differences with a relative step; one-sided where a bound is
    // within the step.
    Eigen::MatrixXd J(n, p);
    for (int j = 0; j < p; ++j) {
        const FreeParameter& fp = params[size_t(j)];
        const double v = estimates[size_t(j)];
        // Example: v = 50 gives h = 0.005, and v = 0 gives h = 1e-12.
        const double h = 1e-4 * std::max(std::fabs(v), 1e-8);
        double lo = v - h, hi = v + h;
        // A step past a bound, or to zero or below for a log parameter, is replaced by the
        // estimate itself, which halves that difference's width.
        if (lo < fp.low || (fp.log && lo <= 0)) lo = v;
        if (hi > fp.high) hi = v;
        // Happens only when both sides were replaced, that is when bounds lie within h on both
        // sides of v.
        if (lo == hi) {
            u.failure = "the bounds of " + fp.symbol + " leave no room for a derivative";
            return u;
        }
        std::vector<double> x = estimates;
        x[size_t(j)] = hi;
        // A side replaced by the estimate reuses the run at the estimates, saving an evaluation.
        const Evaluation up = hi == v ? at : evaluate(x);
        x[size_t(j)] = lo;
        const Evaluation down = lo == v ? at : evaluate(x);
        if (!up.ok || !down.ok) {
            u.failure = "a model run next to the estimates failed: " + (up.ok ? down.error : up.error);
            return u;
        }
        for (int i = 0; i < n; ++i) J(i, j) = (up.residuals[size_t(i)] - down.residuals[size_t(i)]) / (hi - lo);
    }

    const double ssr = SumOfSquares(at.residuals);
    // Computed even when it is not used for scaling, because it is reported.
    u.residualVariance = ssr / (n - p);
    u.scaledByResidualVariance = scaleByResidualVariance;
    const double scale = scaleByResidualVariance ? u.residualVariance : 1.0;

    // Conditioning on unit-length columns, so that parameter scales do not
    // count as ill-conditioning.
    Eigen::MatrixXd Jn = J;
    for (int j = 0; j < p; ++j) {
        const double norm = Jn.col(j).norm();
        if (norm > 0) Jn.col(j) /= norm;
    }
    // For unit columns the eigenvalues are the squared singular values of Jn, so this is the
    // condition number of J^T J, not of J.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(Jn.transpose() * Jn, Eigen::EigenvaluesOnly);
    const double lmin = eig.eigenvalues().minCoeff(), lmax = eig.eigenvalues().maxCoeff();
    // A zero or negative smallest eigenvalue, as round-off gives on a singular matrix, yields
    // infinity.
    u.conditionNumber = lmin > 0 ? lmax / lmin : std::numeric_limits<double>::infinity();
    u.collinearityIndex = analysis::CollinearityIndex(J);

    // Singular is judged on the unit-length columns, as the subspace below
    // judges a direction lost: an LU of the unscaled J^T J loses its pivots to
    // parameters on scales decades apart, which the data inform well.
    const bool singular = !(u.collinearityIndex < 1e7);
    const Eigen::MatrixXd jtj = J.transpose() * J;
    Eigen::FullPivLU<Eigen::MatrixXd> lu(jtj);
    u.standardErrors.assign(size_t(p), std::numeric_limits<double>::quiet_NaN());
    u.lower = u.upper = u.standardErrors;
    u.correlation.assign(size_t(p), std::vector<double>(size_t(p), std::numeric_limits<double>::quiet_NaN()));
    u.informed.assign(size_t(p), true);
    Eigen::MatrixXd cov;
    Subspace sub;
    // The full-pivot LU inverse of the unscaled J^T J is used only when the collinearity test
    // passes and the LU finds it invertible; otherwise the subspace path runs.
    if (!singular && lu.isInvertible()) {
        cov = lu.inverse() * scale;
    } else {
        // Also where the scales alone defeat the LU: with no direction lost,
        // the subspace's inverse on unit columns is the whole (J^T J)^-1.
        sub = InformedSubspace(J);
        cov = sub.covariance * scale;
        for (const std::vector<int>& g : sub.groups)
            for (int j : g) u.informed[size_t(j)] = false;
    }
    // The degrees of freedom n - p are positive here, because of the check above.
    const boost::math::students_t t(double(n - p));
    // The upper 2.5 % point; for example, n - p = 10 gives about 2.228.
    const double q = boost::math::quantile(boost::math::complement(t, 0.025));
    for (int j = 0; j < p; ++j) {
        if (!u.informed[size_t(j)]) continue;
        const FreeParameter& fp = params[size_t(j)];
        const double v = estimates[size_t(j)];
        // A slightly negative diagonal from round-off is treated as zero.
        const double se = std::sqrt(std::max(cov(j, j), 0.0));
        u.standardErrors[size_t(j)] = se;
        // Example: v = 2, se = 0.2 and q = 2 give [2 e^-0.2, 2 e^0.2] = [1.637, 2.443], which is
        // wider above than below. A log parameter with v <= 0 falls back to the linear interval.
        if (fp.log && v > 0) {
            // Symmetric on the scale the parameter is fitted on: the log's
            // standard error is se / v to first order.
            u.lower[size_t(j)] = v * std::exp(-q * se / v);
            u.upper[size_t(j)] = v * std::exp(q * se / v);
        } else {
            u.lower[size_t(j)] = v - q * se;
            u.upper[size_t(j)] = v + q * se;
        }
        // Correlations are filled only between informed parameters; all others stay NaN.
        for (int b = 0; b < p; ++b)
            if (u.informed[size_t(b)])
                u.correlation[size_t(j)][size_t(b)] =
                    cov(j, b) / std::sqrt(std::max(cov(j, j), 0.0) * std::max(cov(b, b), 0.0));
    }

    auto indexText = [](double g) {
        return std::isfinite(g) ? std::to_string(int(std::lround(g))) : std::string("infinite");
    };
    // Joins symbols as "a", "a and b", or "a, b and c".
    auto names = [&](const std::vector<int>& g) {
        std::string s;
        for (size_t i = 0; i < g.size(); ++i)
            s += (i == 0 ? "" : i + 1 == g.size() ? " and " : ", ") + params[size_t(g[i])].symbol;
        return s;
    };
    std::ostringstream head;
    head << (singular ? "J^T J is singular" : "J^T J is badly conditioned") << " (condition number "
         << u.conditionNumber << ", collinearity index of all free parameters "
         << (std::isfinite(u.collinearityIndex) ? std::to_string(u.collinearityIndex) : std::string("infinite"))
         << "): ";
    // Needs a singular verdict and at least one group. Otherwise (the LU path, or a subspace with
    // no lost direction) the pair search below runs when the matrix is singular or the index
    // exceeds the limit.
    if (singular && !sub.groups.empty()) {
        // Name what the data leave open: a parameter without effect alone,
        // parameters seen only in a combination together; the others keep
        // their standard errors.
        std::ostringstream s;
        s << head.str();
        for (size_t i = 0; i < sub.groups.size(); ++i) {
            const std::vector<int>& g = sub.groups[i];
            s << (i ? "; " : "");
            if (g.size() == 1) {
                s << "the data do not inform " << names(g);
                // Only an exact zero column gets this note. A single group can also come from a
                // non-finite column, or from one parameter alone along a lost direction.
                if (J.col(g[0]).norm() == 0.0) s << " (it has no effect on the modelled observations)";
            } else {
                Eigen::MatrixXd cols(n, Eigen::Index(g.size()));
                for (size_t k = 0; k < g.size(); ++k) cols.col(Eigen::Index(k)) = J.col(g[k]);
                s << "the data cannot tell apart " << names(g) << " (collinearity index "
                  << indexText(analysis::CollinearityIndex(cols)) << "): they inform only a combination of them";
            }
        }
        const bool anyInformed = std::find(u.informed.begin(), u.informed.end(), true) != u.informed.end();
        s << (anyInformed ? ". Standard errors are given for the others, on the subspace the data inform."
                          : ". No standard errors can be given.");
        u.warnings.push_back(s.str());
    } else if (singular || u.collinearityIndex > analysis::CollinearityLimit) {
        // Which parameters the data cannot tell apart: every pair with a large
        // collinearity index (about 15 and up: not identifiable together).
        std::vector<std::string> pairs;
        // Each pair is tested on its own two columns, p(p-1)/2 index computations; if no pair
        // passes, the general wording is used.
        for (int a = 0; a < p; ++a)
            for (int b = a + 1; b < p; ++b) {
                Eigen::MatrixXd two(n, 2);
                two << J.col(a), J.col(b);
                const double g = analysis::CollinearityIndex(two);
                if (g > analysis::CollinearityLimit)
                    pairs.push_back(params[size_t(a)].symbol + " and " + params[size_t(b)].symbol +
                                    " (collinearity index " + indexText(g) + ")");
            }
        std::ostringstream s;
        s << head.str() << "the data cannot tell apart ";
        if (pairs.empty()) {
            s << "the free parameters taken together";
        } else {
            for (size_t i = 0; i < pairs.size(); ++i) s << (i ? "; " : "") << pairs[i];
        }
        s << ".";
        u.warnings.push_back(s.str());
    }
    // An interval past a bound holds values the fit could not take.
    for (int j = 0; j < p; ++j) {
        const FreeParameter& fp = params[size_t(j)];
        double& lo = u.lower[size_t(j)];
        double& hi = u.upper[size_t(j)];
        // Uninformed parameters hold NaN ends, which fail both comparisons and are left as NaN.
        if (lo < fp.low) {
            u.warnings.push_back(fp.symbol + ": the 95 % interval is clipped at the low bound " +
                                 numforms::General(fp.low, 6) + " (it reached " + numforms::General(lo, 6) + ").");
            lo = fp.low;
        }
        if (hi > fp.high) {
            u.warnings.push_back(fp.symbol + ": the 95 % interval is clipped at the high bound " +
                                 numforms::General(fp.high, 6) + " (it reached " + numforms::General(hi, 6) + ").");
            hi = fp.high;
        }
    }
    // Runs after clipping, so the width tested is that of the clipped interval; a NaN width never
    // warns.
    for (int j = 0; j < p; ++j) {
        const std::string& sym = params[size_t(j)].symbol;
        if (u.onBound[size_t(j)]) u.warnings.push_back(sym + " sits on a bound; its interval is not reliable.");
        const double width = u.upper[size_t(j)] - u.lower[size_t(j)];
        // Example: estimate 0.5 with interval [0.1, 0.9] has width 0.8 and warns.
        if (width > std::fabs(estimates[size_t(j)]))
            u.warnings.push_back(sym + ": the 95 % interval is wider than the estimate; the data say little about it.");
    }
    u.ok = true;
    return u;
}

// Example: 10 observations and 2 parameters give 8 degrees of freedom, q about 2.306, and a rise
// of about 5.32.
double IntervalRise(int observations, int params)
{
    const boost::math::students_t t(double(observations - params));
    const double q = boost::math::quantile(boost::math::complement(t, 0.025));
    return q * q;
}

// Parameter j is varied on its fit scale, and each probe refits all the other parameters with
// Minimise under options, so one probe can take many evaluations.
ProfileInterval ProfileLikelihood(const std::vector<FreeParameter>& params, const std::vector<double>& estimates,
                                  double cost, size_t j, double rise, double firstStep, const Evaluator& evaluate,
                                  const FitOptions& options)
{
    ProfileInterval out;
    const FreeParameter& fp = params[j];
    // others and otherStart keep the order of params with j left out; full() puts the held value
    // back at position j.
    std::vector<FreeParameter> others;
    std::vector<double> otherStart;
    for (size_t i = 0; i < params.size(); ++i)
        if (i != j) {
            others.push_back(params[i]);
            otherStart.push_back(estimates[i]);
        }
    // The start of the next refit on the current side. It is reset to the estimates for each side
    // and updated only after a refit that found a real cost.
    std::vector<double> warm;
    // The best cost with the parameter held at `x` (fitted scale); the
    // others start from where the last refit on this side ended.
    auto profileCost = [&](double x) {
        const double held = FromFitSpace(fp, x);
        auto full = [&](const std::vector<double>& v) {
            std::vector<double> all(params.size());
            for (size_t i = 0, k = 0; i < params.size(); ++i) all[i] = i == j ? held : v[k++];
            return all;
        };
        double c = FailedCost;
        // With a single parameter there is nothing to refit, so one run is made at the held value.
        if (others.empty()) {
            const Evaluation e = evaluate({held});
            ++out.evals;
            if (e.ok) c = SumOfSquares(e.residuals);
        } else {
            const Evaluator reduced = [&](const std::vector<double>& v) { return evaluate(full(v)); };
            const FitResult r = Minimise(others, warm, reduced, options);
            out.evals += r.evals;
            c = r.cost;
            // A refit whose runs all failed leaves warm unchanged, so the next probe does not
            // start from a failing point.
            if (c < FailedCost) warm = r.estimates;
        }
        // A non-finite cost counts as a failure, which keeps the root search's arithmetic finite.
        if (!std::isfinite(c)) c = FailedCost;
        // A lowestCost below cost means some probe found a better fit than the one given.
        out.lowestCost = std::min(out.lowestCost, c);
        return c - cost - rise;  // < 0 inside the interval
    };
    const double x0 = ToFitSpace(fp, estimates[j]);
    const double lb = LowInFitSpace(fp), ub = HighInFitSpace(fp);
    // The default first step is a tenth of the fit-space estimate, at least 1e-9. For a log
    // parameter that is a tenth of log(value): value 100 gives about 0.46.
    const double h0 = firstStep > 0 && std::isfinite(firstStep) ? firstStep : 0.1 * std::max(std::fabs(x0), 1e-8);
    for (int side : {-1, 1}) {
        warm = otherStart;
        const double bound = side < 0 ? lb : ub;
        // The estimate is taken as inside with f = -rise, as if its refit cost were exactly cost,
        // without a run. fOutside is read only once a bracket is found.
        double inside = x0, fInside = -rise, outside = x0, fOutside = 0.0;
        bool bracketed = false, atBound = false;
        for (int k = 0; k < 30 && !bracketed && !atBound; ++k) {
            // Steps double: with x0 = 1 and h0 = 0.1 the probes upward are 1.1, 1.2, 1.4, 1.8, 2.6
            // and so on.
            double x = x0 + side * h0 * std::ldexp(1.0, k);
            // A probe at or past the bound is moved onto it; with an infinite bound that never
            // happens.
            const bool last = side < 0 ? !(x > bound) : !(x < bound);
            if (last) x = bound;
            // A probe that lands on the current inside point, as when the estimate sits on the
            // bound, ends the side there.
            if (x == inside) {
                atBound = true;
                break;
            }
            const double f = profileCost(x);
            // A failed refit returns about FailedCost - cost - rise, which is positive, so
            // failures bracket too; atFailure tells them apart later.
            if (f >= 0) {
                outside = x;
                fOutside = f;
                bracketed = true;
            } else {
                inside = x;
                fInside = f;
                // An inside probe on the bound ends the side at the bound.
                atBound = last;
            }
        }
        // Without a bracket, end is the last inside point, which is the bound when atBound is set.
        double end = inside;
        bool atFailure = false;
        if (bracketed) {
            // Regula falsi with the Illinois halving, on the held value; the
            // end is interpolated between the last two points' true values.
            double trueInside = fInside, trueOutside = fOutside;
            for (int it = 0; it < 40; ++it) {
                // Where the outside point is a failed run, its huge value would pull the secant
                // onto it, so the step bisects instead.
                const double x = trueOutside >= FailedCost / 2
                                     ? 0.5 * (inside + outside)
                                     : inside - fInside * (outside - inside) / (fOutside - fInside);
                // Stops once the bracket is narrower than 1e-6 of max(|x0|, h0), or when the new
                // point repeats an end, after at most 40 refits.
                if (!(std::fabs(outside - inside) > 1e-6 * std::max(std::fabs(x0), h0)) || x == inside || x == outside)
                    break;
                const double f = profileCost(x);
                if (f >= 0) {
                    outside = x;
                    fOutside = trueOutside = f;
                    // Illinois: the end kept again has its value halved so the secant does not
                    // stall against it. The true values are kept separately for the final
                    // interpolation.
                    fInside *= 0.5;
                } else {
                    inside = x;
                    fInside = trueInside = f;
                    fOutside *= 0.5;
                }
            }
            // Runs that fail past the end are no rise of the cost: the end is
            // the last held value that ran.
            atFailure = trueOutside >= FailedCost / 2;
            // Example: inside 1.4 with f = -1 and outside 1.8 with f = 3 give end 1.4 + 0.4/4 =
            // 1.5.
            end = atFailure ? inside : inside - trueInside * (outside - inside) / (trueOutside - trueInside);
        } else if (!atBound) {
            // Thirty doublings without a rise, a failure or the bound leave the side open.
            end = std::numeric_limits<double>::quiet_NaN();  // never rose: no end within reach
        }
        // Converted back from the fit scale; NaN stays NaN.
        const double value = std::isnan(end) ? end : FromFitSpace(fp, end);
        if (side < 0) {
            out.lower = value;
            out.lowerAtBound = atBound;
            out.lowerAtFailure = atFailure;
        } else {
            out.upper = value;
            out.upperAtBound = atBound;
            out.upperAtFailure = atFailure;
        }
    }
    return out;
}

}  // namespace calibration
