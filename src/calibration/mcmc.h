// Markov chain Monte Carlo over any log-posterior: differential evolution
// with a past-states archive and snooker updates (the default), DREAM(zs)
// with adapted crossover, and adaptive Metropolis. Nothing here knows the
// model: the command binds the log-posterior to model runs, the tests bind it
// to targets with known answers.
//
// A run is a set of independent populations of a few chains each. Each
// population owns its random stream, derived from the seed and its index,
// and its whole state can be written to a checkpoint and read back, so that
//  - a population gives the same draws whether it runs alone, in a thread
//    beside others, or in a process of its own;
//  - a run stopped after k iterations and continued gives the same draws, bit
//    for bit, as one run of the same length.
// Random numbers come from the engine's raw words through exact transforms
// (never the standard library's distributions), so a seed gives the same
// draws on every machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/random/mersenne_twister.hpp>

#include "calibration/diagnostics.h"

namespace calibration {

// The log-posterior (up to a constant) of a parameter vector. It may throw
// or return NaN or +inf (a failed evaluation: the model could not run) or
// -inf (outside the support: no model run needed); either way the proposal
// is rejected and counted, never fatal. With jobs > 1 it is called from
// several threads at once.
using LogDensity = std::function<double(const std::vector<double>&)>;

// A seeded stream with portable transforms of the engine's raw words.
class RandomStream {
public:
    RandomStream() = default;
    // The stream of one population: the same (seed, stream) pair gives the
    // same numbers everywhere.
    RandomStream(uint64_t seed, uint64_t stream);
    double Uniform();  // [0, 1), 53 random bits
    double OpenUniform();  // (0, 1)
    uint64_t Below(uint64_t n);  // [0, n) without modulo bias; n > 0
    double Normal();  // standard normal (polar method, portable log)
    // The engine's state as text, and back.
    std::string State() const;
    void SetState(const std::string& text);

private:
    uint64_t Word64();
    boost::random::mt19937 engine_;
};

enum class Sampler { DEzs, DreamZs, AdaptiveMetropolis };
// "dezs", "dreamzs", "am"; raises std::invalid_argument otherwise.
Sampler ParseSampler(const std::string& name);
const char* SamplerName(Sampler sampler);

struct McmcOptions {
    Sampler sampler = Sampler::DEzs;
    int populations = 3;
    int chains = 3;  // per population
    uint64_t seed = 1;
    int thin = 1;  // keep iterations that are multiples of thin
    // Iterations during which DREAM(zs) tunes its crossover probabilities
    // (the burn-in); fixed afterwards so that the chain is a Markov chain.
    uint64_t adaptation = 0;
    double snooker = 0.1;  // probability of a snooker update (DEzs, DREAM(zs))
    double gammaOne = -1.0;  // probability of a jump with gamma = 1; < 0: 0.1 (DEzs), 0.2 (DREAM(zs))
    int archiveThin = 10;  // the chains' states join the archive every archiveThin iterations
    int archiveStart = 0;  // archive drawn at the start; 0: 10 * dimension
    int dreamPairs = 3;  // DREAM(zs): up to this many archive pairs per jump
    int crossoverValues = 3;  // DREAM(zs): crossover probabilities 1/n, 2/n, ..., 1
};

// Throws std::invalid_argument naming the option that cannot be used.
void CheckOptions(const McmcOptions& options, int dimension);

// Starting points: the archive and the chains' first states of a population
// are drawn from it (a prior, or a region per population).
using StartDraw = std::function<std::vector<double>(int population, RandomStream& random)>;

// Everything a population needs to go on: a checkpoint holds it whole.
struct PopulationState {
    McmcOptions options;
    int population = 0;
    int dimension = 0;
    uint64_t iteration = 0;  // iterations done
    RandomStream random;

    std::vector<std::vector<double>> current;  // per chain
    std::vector<double> currentLogPost;
    std::vector<double> archive;  // rows of `dimension` values (DEzs, DREAM(zs))
    std::vector<double> noiseScale;  // per parameter: spread of the starting archive

    // Kept draws: iteration numbers, then per chain rows of `dimension`
    // values and their log-posteriors.
    std::vector<uint64_t> kept;
    std::vector<std::vector<double>> draws;
    std::vector<std::vector<double>> drawLogPost;

    uint64_t proposals = 0, accepted = 0;
    // Evaluations, refused starting points included: the log-posterior was
    // -inf (outside), or it threw or gave NaN or +inf (failed).
    uint64_t outside = 0;
    uint64_t failed = 0;
    std::string firstFailure;
    uint64_t startDraws = 0;  // starting points drawn (some may have been refused)

    // DREAM(zs): crossover selection probabilities, summed normalised jumps
    // and uses per crossover value.
    std::vector<double> crossoverProbability, crossoverJump, crossoverUses;
    // Adaptive Metropolis: the pooled chains' running mean and sums of
    // squared deviations (row-major), and the starting proposal covariance.
    uint64_t amCount = 0;
    std::vector<double> amMean, amSquares, amStartCovariance;
};

// Draws the archive and the starting states (refusing points whose
// log-posterior is not finite: after 100 refusals per chain it throws
// std::runtime_error with the first failure's message).
PopulationState StartPopulation(const McmcOptions& options, int dimension, int population, const LogDensity& logPost,
                                const StartDraw& start);
// Runs `iterations` more iterations; splitting a run into several calls
// gives the same draws as one call.
void Advance(PopulationState& state, const LogDensity& logPost, uint64_t iterations);

struct McmcRun {
    std::vector<PopulationState> populations;
};

// Starts and runs every population, `jobs` at a time on threads; the draws do
// not depend on jobs. Errors of any population are raised after all end.
McmcRun RunMcmc(const McmcOptions& options, int dimension, const LogDensity& logPost, const StartDraw& start,
                uint64_t iterations, int jobs = 1);
void ExtendMcmc(McmcRun& run, const LogDensity& logPost, uint64_t iterations, int jobs = 1);

// Checkpoints: JSON text with every number written so that it reads back
// as the same bits. Load raises std::runtime_error for text it cannot use.
std::string SavePopulation(const PopulationState& state);
PopulationState LoadPopulation(const std::string& text);
std::string SaveRun(const McmcRun& run);
McmcRun LoadRun(const std::string& text);

// Totals over the populations.
struct RunCounts {
    uint64_t proposals = 0, accepted = 0, outside = 0, failed = 0;
    std::string firstFailure;
    double Acceptance() const;
};
RunCounts CountRun(const McmcRun& run);

// The kept draws of one parameter from the iterations after `burnIn`: one
// chain for each chain of each population, population by population; with
// `population` >= 0, that population's chains only (R-hat within it).
Chains ParameterChains(const McmcRun& run, int parameter, uint64_t burnIn, int population = -1);
Chains LogPostChains(const McmcRun& run, uint64_t burnIn, int population = -1);
// Every parameter's summary across all chains of all populations (or of
// one population).
std::vector<ParameterSummary> SummariseRun(const McmcRun& run, const std::vector<std::string>& names, uint64_t burnIn,
                                           int population = -1);

}  // namespace calibration
