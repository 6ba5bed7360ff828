#!/usr/bin/env python3
"""Figures of `dezarun sweep` (benchmarks, not tests).

  bench/sweep_bench.py [BUILD_DIR]      (default: build)

Throughput: 200 runs of the example (start 0, stop 60000, step 60, output
step 600, 5 kept series) with --jobs 2 and --jobs 1. Overhead: --jobs 1 against
the same 200 runs done by one dezarun call each. Memory: the peak of the
summed resident memory of the sweep's processes (engine and workers, sampled
every 20 ms from /proc) with 100 and with 10 000 runs. Each timing is the
median of 3.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
dezarun = os.path.join(build, "dezarun")
par = os.path.join(root, "examples", "deza.par")
drr = os.path.join(root, "examples", "deza.drr")
times = ["--start", "0", "--stop", "60000", "--step", "60", "--output-step", "600"]
keep = ["--keep", "DOC1,BC1,PC1,N1,L"]


def plan(path, n):
    with open(path, "w") as f:
        f.write("run,Kmc,r\n")
        for i in range(n):
            f.write(f"run{i},{30 + 30 * i / n!r},{4 + (i % 7) * 0.25}\n")


def group_rss_kb(pgid):
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) != pgid:  # field 5: pgrp
                continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total


def sweep(planfile, out, jobs, sample=False):
    args = [dezarun, "sweep", planfile, "--params", par, "--drivers", drr, "--out", out,
            "--jobs", str(jobs), "--no-progress"] + times + keep
    t0 = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, start_new_session=True)
    peak = 0
    while p.poll() is None:
        if sample:
            peak = max(peak, group_rss_kb(p.pid))
            time.sleep(0.02)
        else:
            time.sleep(0.002)
    dt = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"sweep failed with {p.returncode}")
    return dt, peak


def singles(tmp, n):
    t0 = time.perf_counter()
    for i in range(n):
        kmc = repr(30 + 30 * i / n)
        r = 4 + (i % 7) * 0.25
        subprocess.run([dezarun, "--params", par, "--drivers", drr, "--output", os.path.join(tmp, "single.out"),
                        "--no-progress", "--set", f"Kmc={kmc}", "--set", f"r={r}"] + times,
                       check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def median(f, k=3):
    return statistics.median(f(i) for i in range(k))


with tempfile.TemporaryDirectory() as tmp:
    p200 = os.path.join(tmp, "p200.csv")
    plan(p200, 200)
    j2 = median(lambda i: sweep(p200, os.path.join(tmp, f"j2-{i}"), 2)[0])
    j1 = median(lambda i: sweep(p200, os.path.join(tmp, f"j1-{i}"), 1)[0])
    single = median(lambda i: singles(tmp, 200))
    print(f"200 runs: --jobs 2 {j2:.2f} s, --jobs 1 {j1:.2f} s, speed-up {j1 / j2:.2f} (target >= 1.8)")
    print(f"200 single dezarun calls: {single:.2f} s; --jobs 1 / singles = {j1 / single:.2f} (target <= 1.1)")
    p100 = os.path.join(tmp, "p100.csv")
    p10k = os.path.join(tmp, "p10k.csv")
    plan(p100, 100)
    plan(p10k, 10000)
    _, m100 = sweep(p100, os.path.join(tmp, "m100"), 2, sample=True)
    t10k, m10k = sweep(p10k, os.path.join(tmp, "m10k"), 2, sample=True)
    print(f"peak RSS of the sweep: 100 runs {m100 / 1024:.1f} MB, 10 000 runs {m10k / 1024:.1f} MB, "
          f"ratio {m10k / max(m100, 1):.2f} (target <= 1.5); 10 000 runs took {t10k:.1f} s")
