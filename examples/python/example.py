"""A run of the example, a chart of two series, and a calibration of two
parameters (Cmax, q) with emcee, deza.run in the likelihood.

    PYTHONPATH=build/python python3 examples/python/example.py [figure.png]

The observations are made here: DOC1 and BC1 of a run with Cmax = 8e-4 and
q = 3e-5, every 6000 s, with 2 % noise. The sampler's budget is small
(16 walkers, 150 steps: 2400 runs, a few seconds); a real calibration runs
longer and checks convergence.
"""
import os
import sys

import emcee
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import deza  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
par = os.path.join(here, "..", "deza.par")
drr = os.path.join(here, "..", "deza.drr")
times = dict(start=0, stop=60000, step=60, output_step=600)
figure = sys.argv[1] if len(sys.argv) > 1 else "deza-python-example.png"

# A run of the example, and the same run with Cmax and q changed.
base = deza.run(par, drr, keep=["DOC1", "BC1"], **times)
truth = {"Cmax": 8e-4, "q": 3e-5}
true_run = deza.run(par, drr, set=truth, keep=["DOC1", "BC1"], **times)

# Observations: every tenth line of the changed run, with noise.
rng = np.random.default_rng(7)
observed = true_run.isel(time=slice(9, None, 10))
sd = {v: 0.02 * np.abs(observed[v].values) for v in ("DOC1", "BC1")}
obs = {v: observed[v].values + rng.normal(0.0, sd[v]) for v in ("DOC1", "BC1")}
obs_times = observed["time"].values

names = list(truth)
bounds = np.array([[3e-4, 1.2e-3], [1e-5, 4e-5]])  # uniform priors


def log_probability(theta):
    if np.any(theta < bounds[:, 0]) or np.any(theta > bounds[:, 1]):
        return -np.inf
    try:
        r = deza.run(par, drr, set=dict(zip(names, theta)), keep=["DOC1", "BC1"], **times)
    except deza.RunError:
        return -np.inf
    r = r.sel(time=obs_times)
    return -0.5 * sum(np.sum(((r[v].values - obs[v]) / sd[v]) ** 2) for v in ("DOC1", "BC1"))


walkers, steps = 16, 150
start = np.array([6e-4, 2e-5]) * (1 + 0.05 * rng.standard_normal((walkers, 2)))
sampler = emcee.EnsembleSampler(walkers, 2, log_probability)
sampler.run_mcmc(start, steps, progress=False)
chain = sampler.get_chain(discard=75, flat=True)
for k, name in enumerate(names):
    lo, mid, hi = np.percentile(chain[:, k], [2.5, 50, 97.5])
    print(f"{name}: {mid:.4g} (95 %: {lo:.4g} .. {hi:.4g}), true {truth[name]:.4g}")
print(f"acceptance {np.mean(sampler.acceptance_fraction):.2f}")

fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
for v, colour in (("DOC1", "tab:blue"), ("BC1", "tab:red")):
    attrs = base[v].attrs
    left.plot(base["time"] / 3600, base[v], color=colour, label=f"{attrs['long_name']} ({v}), example")
    left.plot(true_run["time"] / 3600, true_run[v], color=colour, ls="--", label=f"{v}, Cmax 8e-4, q 3e-5")
    left.plot(obs_times / 3600, obs[v], "o", color=colour, ms=4, mfc="none")
left.set_xlabel("time (h)")
left.set_ylabel(base["DOC1"].attrs["units"])
left.set_title("deza.run: two series, observations (circles)")
left.legend(fontsize=8)
right.plot(chain[:, 0] * 1e4, chain[:, 1] * 1e5, ".", ms=2, alpha=0.4, color="tab:gray")
right.plot([truth["Cmax"] * 1e4], [truth["q"] * 1e5], "r*", ms=14, label="true values")
right.set_xlabel("Cmax (1e-4 ug s-1)")
right.set_ylabel("q (1e-5 s-1)")
right.set_title(f"emcee posterior, {walkers} walkers x {steps} steps")
right.legend(fontsize=8)
fig.tight_layout()
fig.savefig(figure, dpi=90)
print(f"figure: {figure}")
