#!/usr/bin/env python3
"""The many-run sweep of the example timed against another build (benchmark,
not a test).

  bench/sweep_compare.py BASE_BUILD NEW_BUILD [RUNS] [REPETITIONS]

RUNS runs (default 10 000) of the example (start 0, stop 60000, step 60,
output step 600, keeping DOC1, BC1 and PC1), a plan varying Kmc and r, with
--jobs 1 and --jobs 2. The two builds' sweeps alternate (base, new, base, new
...) so that a change in the machine's load falls on both; the figures are
medians, with the load average before and after, and the CPU time the
sweeps' processes took (less sensitive to the load). Each pair's results.csv must
be the same bytes, and --jobs 2 the same as --jobs 1. Also the merge's share:
`sweep-merge` of the new build's --jobs 1 folder timed alone.
"""
import filecmp
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if len(sys.argv) < 3:
    sys.exit(__doc__)
builds = {"base": os.path.join(sys.argv[1], "dezarun"), "new": os.path.join(sys.argv[2], "dezarun")}
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
reps = int(sys.argv[4]) if len(sys.argv) > 4 else 3
par = os.path.join(root, "examples", "deza.par")
drr = os.path.join(root, "examples", "deza.drr")
times = ["--start", "0", "--stop", "60000", "--step", "60", "--output-step", "600"]
keep = ["--keep", "DOC1,BC1,PC1"]


def load():
    return os.getloadavg()[0]


def sweep(program, planfile, out, jobs):
    args = [program, "sweep", planfile, "--params", par, "--drivers", drr, "--out", out, "--jobs", str(jobs),
            "--no-progress"] + times + keep
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu[program].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return wall


with tempfile.TemporaryDirectory() as tmp:
    planfile = os.path.join(tmp, "plan.csv")
    with open(planfile, "w") as f:
        f.write("run,Kmc,r\n")
        for i in range(runs):
            f.write(f"run{i},{30 + 30 * i / runs!r},{4 + (i % 7) * 0.25}\n")
    figures = {(b, j): [] for b in builds for j in (1, 2)}
    cpu = {p: [] for p in builds.values()}
    loads = [load()]
    for rep in range(reps):
        for jobs in (1, 2):
            outs = {}
            for name, program in builds.items():
                out = os.path.join(tmp, f"{name}-j{jobs}-{rep}")
                figures[(name, jobs)].append(sweep(program, planfile, out, jobs))
                outs[name] = out
            if not filecmp.cmp(os.path.join(outs["base"], "results.csv"), os.path.join(outs["new"], "results.csv"),
                               shallow=False):
                sys.exit("results.csv differs between the builds")
            first = os.path.join(tmp, f"new-j1-{rep}", "results.csv")
            if jobs == 2 and not filecmp.cmp(first, os.path.join(outs["new"], "results.csv"), shallow=False):
                sys.exit("--jobs 2 differs from --jobs 1")
            loads.append(load())
    merge = []
    for rep in range(reps):
        t0 = time.perf_counter()
        subprocess.run([builds["new"], "sweep-merge", os.path.join(tmp, f"new-j1-{rep}")], check=True,
                       stdout=subprocess.DEVNULL)
        merge.append(time.perf_counter() - t0)
    med = {k: statistics.median(v) for k, v in figures.items()}
    print(f"{runs} runs, medians of {reps} interleaved sweeps; load average {min(loads):.1f}-{max(loads):.1f}")
    for jobs in (1, 2):
        print(f"--jobs {jobs}: base {med[('base', jobs)]:.2f} s, new {med[('new', jobs)]:.2f} s, "
              f"new/base {med[('new', jobs)] / med[('base', jobs)]:.2f}  (all: base "
              f"{', '.join(f'{x:.2f}' for x in figures[('base', jobs)])}; new "
              f"{', '.join(f'{x:.2f}' for x in figures[('new', jobs)])})")
    for name, program in builds.items():
        print(f"{name}: CPU time of a sweep (engine, workers, merge), median {statistics.median(cpu[program]):.2f} s")
    for name in builds:
        print(f"{name}: --jobs 2 speed-up over --jobs 1: {med[(name, 1)] / med[(name, 2)]:.2f}")
    print(f"sweep-merge alone (new): median {statistics.median(merge):.2f} s, "
          f"{statistics.median(merge) / med[('new', 1)]:.0%} of the new --jobs 1 sweep")
    print("results.csv: the same bytes for both builds and both job counts")
