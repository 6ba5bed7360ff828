// The cluster engine: the plan's runs as a Slurm job array, one chunk worker
// (`dezarun sweep-worker`) per array task, each into its own shard, so that
// the merge on the submitting side is the local engine's. Slurm does the
// scheduling; this side writes the script, submits it with sbatch, polls
// squeue and merges once the tasks have ended.
//
//   DIR/slurm/job.sbatch      the script of the latest submission
//   DIR/slurm/chunks-S.txt    submission S's chunks, one run list per line
//   DIR/slurm/jobs.txt        every job id submitted for DIR, one a line
//   DIR/slurm/task-J_I.out/.err  what array task I of job J printed
//   DIR/shards/slurm-S-C-rN.part  chunk C of submission S, attempt N (Slurm's
//                                 restart count, or the first N not taken)
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ensemble/plan.h"

namespace ensemble {

struct SlurmOptions {
    std::string program;  // dezarun, absolute, as the nodes see it
    std::string dir;  // the result folder, absolute
    size_t chunkSize = 0;  // 0: from a timed first run
    int maxParallel = 0;  // array throttle %M; 0: none
    std::vector<std::string> sbatchArgs;  // extra #SBATCH lines
    bool dryRun = false, noWait = false, progress = false;
};

struct SlurmResult {
    std::string script;  // job.sbatch as written
    std::vector<std::string> jobIds;  // submitted now
    size_t chunks = 0, chunkSize = 0;
    double timedRunSeconds = -1;  // the run timed for the chunk size, -1: none
    // The sbatch command lines, in order (also as comments in the script);
    // JOBn stands for the id of the n-th array where a later one waits for it.
    std::vector<std::string> submissions;
};

// Why an --sbatch-arg is refused ("" when taken). It is one sbatch option
// (--NAME=VALUE, --NAME VALUE, -L VALUE, or the name alone), not one the engine
// sets itself (--job-name, --array, --output, --error, --export, --wrap, also
// shortened), without a line end or another control character (which would
// add lines of its own to the script).
std::string SbatchArgProblem(const std::string& arg);

// The #SBATCH line's text for a taken --sbatch-arg: the value quoted so that
// sbatch reads it back whole (blanks, quotes, backslashes, #). Raises
// Exception for an argument SbatchArgProblem refuses.
std::string SbatchDirective(const std::string& arg);

// "" when Slurm's `tool` (sbatch) is a program on PATH, as the engine will
// run it; else why not and how to run the sweep without Slurm.
std::string SlurmToolMissing(const std::string& tool);

// `text` as one bash word: in single quotes, a quote inside as '\''.
std::string ShellQuote(const std::string& text);

// Runs per chunk for runs of `seconds` each: three minutes of work per task,
// fewer when that leaves under `minChunks` chunks, but never under 30 s of
// work (nor over the runs there are, nor under 1).
size_t ChunkSizeFor(double seconds, size_t runs, size_t minChunks);

// `runs` in chunks of `size`, in order.
std::vector<std::vector<size_t>> SplitChunks(const std::vector<size_t>& runs, size_t size);

struct JobScript {
    std::string jobName;
    std::string dir, program;  // absolute
    int submission = 1;
    size_t tasks = 0;  // array size of the script's own --array line
    int maxParallel = 0;
    std::vector<std::string> sbatchArgs;
    std::vector<std::string> submissions;  // sbatch command lines, written as comments
    std::string arrayLimit;  // where the arrays' size came from, for that comment
};
std::string WriteJobScript(const JobScript& j);

// Splits the plan's `todo` runs into chunks, writes the script and chunk
// list, and (unless dry-run) submits them, in several arrays when the
// cluster's MaxArraySize asks for it (with --max-parallel, each waiting for
// the one before: afterany); appends the ids to jobs.txt. With no chunk size
// given, the first run of `todo` is run here first (through a local worker,
// so its record is kept) and timed. Refuses (before anything is run or
// written) while jobs of DIR's jobs.txt still run, or when Slurm cannot say.
// Raises Exception.
SlurmResult SubmitSweep(const SlurmOptions& o, const Plan& plan, std::vector<size_t> todo);

// The job ids kept in DIR/slurm/jobs.txt (none when it is missing). Raises
// Exception, naming the file and line, for a line that is not a job id or is
// cut short, and for a file that cannot be read (or is no regular file).
std::vector<std::string> KeptJobIds(const std::string& dir);

// The ids of `jobs` that Slurm still has pending or running. Raises
// Exception when squeue cannot be asked.
std::vector<std::string> ActiveJobs(const std::vector<std::string>& jobs);

// Polls squeue every 2 s until none of `jobs` is pending or running, with a
// progress line (plan runs recorded in the shards) when `progress`. Raises
// Exception when squeue stays unreachable for a minute.
void WaitForJobs(const std::string& dir, const std::vector<std::string>& jobs, size_t planRuns, bool progress);

// Task error files of `jobs` that are not empty (at most `limit`), for the
// message of a sweep with runs missing.
std::vector<std::string> TaskErrorFiles(const std::string& dir, const std::vector<std::string>& jobs, size_t limit);

}  // namespace ensemble
