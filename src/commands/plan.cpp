/*
 * Writes a sampling plan as a CSV file and a JSON design beside it. Options are parsed with CLI11,
 * the factor space is read, and each factor gets its base value from the parameter file. One of
 * five plan builders then fills the values. Every check (finite values, the .json name, inputs
 * clashing with outputs) runs before either file is written, so a refused plan leaves nothing
 * behind. The design records the SHA-256 of the exact CSV text and the program record. Exit status
 * is 0 on success, 1 for plan or other errors, 2 for usage errors.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands/command.h"
#include "commands/commands.h"
#include "commands/provenance.h"
#include "analysis/portable.h"
#include "analysis/sampling.h"
#include "ensemble/settings.h"
#include "files/fileio.h"
#include "files/textio.h"
#include "model/stypes.h"
#include "run/runcontrol.h"

namespace commands {

using namespace analysis;

namespace {

// Base values from the parameter file; a symbol of neither table is refused.
void TakeBaseValues(const std::string& paramsPath, std::vector<Factor>& factors)
{
    // Sets up the model tables with the same start 1, stop 2 and step 1 that the run and spinup
    // commands pass, so ReadParamFile has tables to fill.
    StartUp(1.0, 2.0, 1.0);
    // ReadParamFile fills ParamVars and StateVars; a false return stops the command before any
    // factor is looked up.
    if (!ReadParamFile(paramsPath, ModelDef.numparam, ParamVars, ModelDef.numstate, StateVars))
        throw PlanError("cannot use parameter file \"" + paramsPath + "\"");
    for (Factor& f : factors) {
        bool found = false;
        // The tables are walked from index 1 to the count inclusive. State variables are searched
        // first and `!found` ends both loops at the first match, so a symbol present in both
        // tables takes its state value.
        for (int i = 1; i <= ModelDef.numstate && !found; ++i)
            if (StateVars[i].symbol == f.name) {
                f.base = StateVars[i].value;
                found = true;
            }
        for (int j = 1; j <= ModelDef.numparam && !found; ++j)
            if (ParamVars[j].symbol == f.name) {
                f.base = ParamVars[j].value;
                found = true;
            }
        // Symbols are compared by exact string equality, so a name differing only in case is
        // refused here.
        if (!found) throw PlanError("'" + f.name + "' is neither a state variable nor a parameter of the model");
    }
}

}  // namespace

// CLI11 treats the first element it is given as the program name, and parse below passes argv + 1,
// so options are read from argv[2] on.
int PlanCommand(int argc, char** argv)
{
    CLI::App app{"Writes a sampling plan for `dezarun sweep` and its sidecar PLAN.json for `dezarun analyze`.",
                 "dezarun plan"};
    std::string method, spacePath, paramsPath, outPath, sobolDesign = "saltelli";
    // Zero means "not given": CLI::PositiveNumber refuses a user's 0, and the dispatch below turns
    // 0 into the defaults (grid 3 levels, lhs 100 samples, morris 4 levels, sobol N 1024).
    int n = 0, levels = 0, trajectories = 10, candidates = 0;
    uint32_t seed = 1;
    double delta = 1e-4;
    bool secondOrder = false;
    app.add_option("METHOD", method, "local, grid, lhs, morris or sobol")
        ->required()
        ->check(CLI::IsMember({"local", "grid", "lhs", "morris", "sobol"}));
    app.add_option("--space", spacePath,
                   "factor space: name,low,high[,distribution] per line, or a header naming the columns name, low, "
                   "high, distribution, mu, sigma, mode, group; distributions uniform, loguniform, normal (mu, "
                   "sigma), lognormal (mu, sigma of log x), truncnormal (mu, sigma, low/high), triangular (low, "
                   "mode, high); sobol: factors of one group get indices as one")
        ->required()
        ->check(NonEmptyPath);
    app.add_option("--params", paramsPath, "base parameter file (.par)")->required()->check(NonEmptyPath);
    app.add_option("-o,--output", outPath, "plan file to write (PLAN.csv); PLAN.json is written beside it")
        ->required()
        ->check(NonEmptyPath);
    app.add_option("--n", n, "lhs: samples; sobol: base samples N (runs N(k+2), radial N(k+1))")
        ->check(CLI::PositiveNumber);
    // The option is kept so count() can tell a given --seed from the default 1, which only sobol
    // needs.
    CLI::Option* seedOption =
        app.add_option("--seed", seed,
                       "seed of the random choices (lhs, morris; default 1) and, only when given, of the sobol "
                       "scramble (independent replicates); 0 to 4294967295");
    app.add_option("--delta", delta, "local: relative step (absolute for a base value 0)")->capture_default_str();
    app.add_option("--levels", levels, "grid: values per factor; morris: grid levels p (even, default 4)")
        ->check(CLI::PositiveNumber);
    app.add_option("--trajectories", trajectories, "morris: trajectories r")->capture_default_str();
    app.add_option("--candidates", candidates,
                   "morris: draw M > r trajectories and keep the r furthest apart (optimised trajectories)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--second-order", secondOrder, "sobol: also the runs for second-order indices (N(2k+2) runs)");
    // Kept so count() can tell whether --design was written on the command line, since its value
    // alone always holds a default.
    CLI::Option* designOption =
        app.add_option("--design", sobolDesign,
                       "sobol: saltelli (blocks A, B, A with column i from B; the default) or radial (blocks A, A "
                       "with column i from B: N(k+1) runs, total indices only)")
            ->check(CLI::IsMember({"saltelli", "radial"}))
            ->capture_default_str();
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error; help yields 0, and any other parse failure is
        // mapped to usage status 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // count() is nonzero only when --design was given, so the default "saltelli" never trips this
    // for other methods.
    if (designOption->count() && method != "sobol") {
        std::fprintf(stderr, "dezarun plan: --design belongs to sobol plans\n");
        return 2;
    }
    // Reached with "radial" only for sobol plans, because a --design given with any other method
    // has already returned above.
    if (sobolDesign == "radial" && secondOrder) {
        std::fprintf(stderr, "dezarun plan: --second-order needs the runs at B, which --design radial leaves out\n");
        return 2;
    }
    try {
        std::vector<Factor> factors = ReadSpace(spacePath);
        TakeBaseValues(paramsPath, factors);
        Plan plan;
        // METHOD is restricted by CLI::IsMember, so the final else is always sobol.
        if (method == "local")
            plan = LocalPlan(factors, delta);
        else if (method == "grid")
            plan = GridPlan(factors, levels ? levels : 3);
        else if (method == "lhs")
            plan = LhsPlan(factors, n ? n : 100, seed);
        else if (method == "morris")
            plan = MorrisPlan(factors, trajectories, levels ? levels : 4, seed, candidates);
        else
            // Only a seed the user gave scrambles: the default keeps the plain
            // sequence that earlier plans were made from.
            plan =
                SobolPlan(factors, n ? n : 1024, secondOrder,
                          seedOption->count() ? std::optional<uint32_t>(seed) : std::nullopt, sobolDesign == "radial");
        // A range too wide for doubles (-1e308 to 1e308) samples inf: refused
        // where the plan would have held it, before anything is written.
        for (size_t r = 0; r < plan.values.size(); ++r)
            for (size_t i = 0; i < plan.values[r].size(); ++i)
                if (!std::isfinite(plan.values[r][i]))
                    throw PlanError(outPath + ": line " + std::to_string(r + 2) + ", column " + std::to_string(i + 2) +
                                    " (" + plan.factors[i].name + "): the plan would hold " +
                                    Shortest(plan.values[r][i]) + ": the range of " + plan.factors[i].name + " in " +
                                    spacePath + " is too wide to sample; narrow it");
        // replace_extension swaps the last extension: "runs/PLAN.csv" becomes "runs/PLAN.json" and
        // "PLAN" becomes "PLAN.json".
        std::filesystem::path json(outPath);
        json.replace_extension(".json");
        // For "x.json" the derived name equals outPath, and the JSON write would replace the plan
        // just written.
        if (json.string() == outPath) throw PlanError("the plan file must not itself end in .json");
        // Four pairs are checked, each input against each output, before anything is written.
        for (const std::string& input : {spacePath, paramsPath})
            for (const std::string& output : {outPath, json.string()})
                if (textio::SameFile(input, output))
                    throw PlanError("writing " + output + " would overwrite the input file " + input);
        // The design names the plan it belongs to, so that a sweep can refuse
        // a design left beside another plan.
        const std::string csvText = PlanCsv(plan);
        // PlanJson returns text; it is parsed into ordered_json so the keys added next follow its
        // own keys in order.
        nlohmann::ordered_json design = nlohmann::ordered_json::parse(PlanJson(plan, spacePath));
        // The hash is taken of the same string written to outPath, so it matches the file's bytes
        // as written.
        design["plan_sha256"] = ensemble::Sha256Text(csvText);
        design["program"] = ProgramRecord<nlohmann::ordered_json>();
        WriteText(outPath, csvText);
        WriteText(json.string(), design.dump(2) + "\n");
        // Notes go to stderr and the one-line summary to stdout.
        for (const std::string& note : plan.notes) std::fprintf(stderr, "note: %s\n", note.c_str());
        std::printf("%s plan: %zu runs over %zu factors -> %s (design %s)\n", plan.method.c_str(), plan.values.size(),
                    plan.factors.size(), outPath.c_str(), json.string().c_str());
        return 0;
    } catch (const PlanError& e) {
        std::fprintf(stderr, "dezarun plan: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dezarun plan: %s\n", e.what());
        return 1;
    }
}

}  // namespace commands
