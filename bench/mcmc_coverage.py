#!/usr/bin/env python3
"""Coverage of `dezarun mcmc` over noise seeds (a study, not a test).

  bench/mcmc_coverage.py [--build DIR] [--problem two|three] [--seeds K] [--first S]
                         [--iterations N] [--noise F] [--csv CSV]

A twin experiment repeated K times. Problem "two" (the default): the example
run (start 0, stop 6000, step 60, output step 300) gives DOC1 and BC1 at 20
output times, and a and Cmax are sampled. Problem "three": stop 60000, output
step 3000, DOC1, BC1 and PC1, and q sampled too. Each seed adds Gaussian
noise of F (default 1.5 %) of the value, with that sd in the file, and `mcmc`
(DEzs, 3 populations of 3 chains, N iterations, half burn-in, uniform priors)
samples with the same seed. Per parameter it counts
how often the 95 % (q2.5..q97.5) and 50 % (q25..q75) credible intervals hold
the truth, with exact (Clopper-Pearson) 95 % intervals on those rates, and
compares the posterior sd with the standard error `fit` gives from its
Jacobian on the same data. Per-seed figures go to CSV (default
BUILD/mcmc-coverage.csv); the runs' folders are removed.
"""
import argparse
import csv
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
truth = {"a": 4e-5, "Cmax": 6e-4, "q": 2e-5}  # the example's values
priors = {"a": "2e-5,8e-5", "Cmax": "3e-4,1.2e-3", "q": "5e-6,8e-5"}  # uniform
problems = {  # free parameters, kept series, stop, output step
    "two": (["a", "Cmax"], "DOC1,BC1", "6000", "300"),
    "three": (["a", "Cmax", "q"], "DOC1,BC1,PC1", "60000", "3000"),
}


def binomial_cdf(k, n, p):
    return sum(math.comb(n, i) * p**i * (1 - p) ** (n - i) for i in range(k + 1))


def clopper_pearson(k, n, level=0.95):
    """Exact two-sided interval for a binomial rate, by bisection."""
    alpha = 1 - level

    def solve(f):  # f increasing in p, root in [0, 1]
        lo, hi = 0.0, 1.0
        for _ in range(60):
            mid = (lo + hi) / 2
            lo, hi = (mid, hi) if f(mid) < 0 else (lo, mid)
        return (lo + hi) / 2

    low = 0.0 if k == 0 else solve(lambda p: (1 - binomial_cdf(k - 1, n, p)) - alpha / 2)
    high = 1.0 if k == n else solve(lambda p: alpha / 2 - binomial_cdf(k, n, p))
    return low, high


def read_rows(path):
    """A result CSV's rows by first cell, and its "# key,value" lines."""
    rows, keys = {}, {}
    with open(path) as f:
        lines = [l.rstrip("\n") for l in f]
    body = []
    for line in lines:
        if line.startswith("# "):
            k, _, v = line[2:].partition(",")
            keys[k] = v
        else:
            body.append(line)
    for r in csv.DictReader(body):
        rows[r["parameter"]] = r
    return rows, keys


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode not in (0, 3):  # 3: mcmc sampled but did not converge
        sys.exit(f"{' '.join(cmd)}: exit {r.returncode}\n{r.stderr}")
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--problem", choices=sorted(problems), default="two")
    ap.add_argument("--seeds", type=int, default=100)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--iterations", type=int, default=3000)
    ap.add_argument("--noise", type=float, default=0.015)
    ap.add_argument("--csv", default=None)
    args = ap.parse_args()
    dezarun = os.path.join(args.build, "dezarun")
    par = os.path.join(root, "examples", "deza.par")
    drr = os.path.join(root, "examples", "deza.drr")
    work = tempfile.mkdtemp(prefix="mcmc-coverage-")
    table = args.csv or os.path.join(args.build, "mcmc-coverage.csv")
    names, keep, stop, output_step = problems[args.problem]
    times = ["--start", "0", "--stop", stop, "--step", "60", "--output-step", output_step]

    with open(os.path.join(work, "plan.csv"), "w") as f:
        f.write("run\ntruth\n")
    with open(os.path.join(work, "prior.csv"), "w") as f:
        f.write("name,low,high\n" + "".join(f"{n},{priors[n]}\n" for n in names))
    run([dezarun, "sweep", os.path.join(work, "plan.csv"), "--params", par, "--drivers", drr,
         "--out", os.path.join(work, "truth"), "--keep", keep] + times)
    with open(os.path.join(work, "truth", "results.csv")) as f:
        clean = [(r["time"], r["variable"], float(r["value"])) for r in csv.DictReader(f)]

    cover95 = {n: 0 for n in names}
    cover50 = {n: 0 for n in names}
    ratios = {n: [] for n in names}
    converged = 0
    evaluations = 0
    wall = 0.0
    per_seed = []
    for seed in range(args.first, args.first + args.seeds):
        rng = random.Random(seed)
        obs = os.path.join(work, f"obs{seed}.csv")
        with open(obs, "w") as f:
            f.write("time,variable,value,sd\n")
            for t, var, v in clean:
                sd = args.noise * abs(v)
                f.write(f"{t},{var},{v + rng.gauss(0, sd)!r},{sd!r}\n")
        mdir, fdir = os.path.join(work, f"mcmc{seed}"), os.path.join(work, f"fit{seed}")
        start = time.monotonic()
        run([dezarun, "mcmc", "--params", par, "--drivers", drr, "--obs", obs,
             "--priors", os.path.join(work, "prior.csv"), "--out", mdir, "--iterations",
             str(args.iterations), "--seed", str(seed), "--jobs", "1"] + times)
        wall += time.monotonic() - start
        run([dezarun, "fit", "--params", par, "--drivers", drr, "--obs", obs, "--free", ",".join(names),
             "--out", fdir] + times)
        post, keys = read_rows(os.path.join(mdir, "summary.csv"))
        fit, _ = read_rows(os.path.join(fdir, "fit.csv"))
        ok = keys["verdict"].startswith("converged")
        converged += ok
        evaluations += int(keys["proposals"])
        row = {"seed": seed, "converged": int(ok)}
        for n in names:
            p, x = post[n], truth[n]
            in95 = float(p["q2.5"]) <= x <= float(p["q97.5"])
            in50 = float(p["q25"]) <= x <= float(p["q75"])
            cover95[n] += in95
            cover50[n] += in50
            ratio = float(p["sd"]) / float(fit[n]["std_error"])
            ratios[n].append(ratio)
            row.update({f"{n}_in95": int(in95), f"{n}_in50": int(in50), f"{n}_rhat": p["rhat"],
                        f"{n}_ess_bulk": p["ess_bulk"], f"{n}_sd_ratio": f"{ratio:.4f}"})
        per_seed.append(row)
        print(f"seed {seed}: {'converged' if ok else 'not converged'}, "
              + ", ".join(f"{n} {'in' if row[n + '_in95'] else 'OUT'} sd/se {ratios[n][-1]:.3f}" for n in names),
              flush=True)

    with open(table, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(per_seed[0]))
        w.writeheader()
        w.writerows(per_seed)
    k = args.seeds
    print(f"\nproblem {args.problem}: {k} seeds ({args.first}..{args.first + k - 1}), {args.iterations} iterations, "
          f"noise {100 * args.noise:g} %; converged {converged} of {k}; "
          f"{evaluations / k:.0f} proposals and {wall / k:.2f} s of sampling wall time per seed")
    for n in names:
        for label, c in (("95 %", cover95[n]), ("50 %", cover50[n])):
            lo, hi = clopper_pearson(c, k)
            print(f"{n}: {label} interval holds the truth {c} of {k} ({100 * c / k:.0f} %, "
                  f"exact 95 % interval {100 * lo:.0f}..{100 * hi:.0f} %)")
        r = ratios[n]
        print(f"{n}: posterior sd / Jacobian se: median {statistics.median(r):.3f}, "
              f"range {min(r):.3f}..{max(r):.3f}")
    both = sum(cover95.values())
    lo, hi = clopper_pearson(both, k * len(names))
    print(f"pooled 95 %: {both} of {k * len(names)} ({100 * lo:.0f}..{100 * hi:.0f} %)")
    print(f"per-seed figures in {table}")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
