"""The Deza Dizoz model from Python.

Runs go through the same run path as ``dezarun`` (bit for bit the same
doubles), and parameter, driver and output files through the program's own
file layer. Results are pandas DataFrames and xarray Datasets.

Threads: the model's tables are process globals, so the module serialises
every call that touches them (runs, the readers and writers) behind one lock.
The interpreter lock is released while a call waits for that lock and while
it runs, so other Python threads go on, but two runs never overlap: for runs
in parallel use ``sweep`` (worker processes) or several processes. Ctrl-C
ends a run (KeyboardInterrupt).

Errors raise ``DezaError``: ``UsageError`` for a setting the command line
refuses as a usage error, ``FileError`` for a file that cannot be read or
written, ``RunError`` for a run that fails part-way; each with the command
line's message.
"""

import math
import os
import shutil
import subprocess
import tempfile
import warnings
from collections.abc import Mapping

import numpy as np
import pandas as pd
import xarray as xr

from . import _deza
from ._deza import DezaError, FileError, RunError, UsageError

__all__ = ["DezaError", "UsageError", "FileError", "RunError", "symbols", "read_params", "write_params",
           "read_drivers", "run", "read_output", "open_results", "sweep"]


def symbols(params=None):
    """Every state, parameter, driver and process of the model.

    A DataFrame with columns symbol, name, units, kind ("state",
    "parameter", "driver", "process") and value: the base value (the
    model's start-up value, or the parameter file ``params``'s); NaN for
    drivers and processes, which have none.
    """
    d = _deza.symbols(_path(params) if params is not None else "")
    return pd.DataFrame({k: d[k] for k in ("symbol", "name", "units", "kind", "value")})


def read_params(path):
    """A parameter file as a DataFrame: symbol, name, units, kind ("state" or
    "parameter") and value (the state variables' initial values and the
    parameters)."""
    d = _deza.read_params(_path(path))
    return pd.DataFrame({k: d[k] for k in ("symbol", "name", "units", "kind", "value")})


def write_params(path, values, base=None):
    """Writes a parameter file through the file layer (created anew).

    ``values``: a mapping of symbol to value, or a DataFrame like
    ``read_params``'s (columns symbol and value). The file holds values
    only: hold and reset are a run's settings.
    Symbols not given keep ``base``'s values (a parameter file), or the
    model's start-up values without one. ``path`` may not be ``base``.
    """
    if isinstance(values, pd.DataFrame):
        pairs = [(str(s), float(v)) for s, v in zip(values["symbol"], values["value"])]
    elif isinstance(values, Mapping):
        pairs = [(str(s), float(v)) for s, v in values.items()]
    else:
        raise TypeError("values: a mapping of symbol to value or a DataFrame")
    _deza.write_params(_path(path), pairs, _path(base) if base is not None else "")


def read_drivers(path):
    """A driver file's data lines as a DataFrame: time and one column per
    driver symbol, the doubles a run reads (negative times are ramps)."""
    table, syms, names, units = _deza.read_drivers(_path(path))
    frame = pd.DataFrame(table, columns=["time"] + list(syms))
    frame.attrs["names"] = dict(zip(syms, names))
    frame.attrs["units"] = dict(zip(syms, units))
    return frame


def run(params, drivers, start=1.0, stop=2.0, step=1.0, output_step=None, set=None, hold=(), reset=(),
        reset_every=None, repeat_drivers=None, keep=(), base=None):
    """Runs the model in memory and returns an xarray Dataset.

    ``params``: a parameter file's path, or a mapping of symbol to value
    applied to ``base`` (a parameter file's path). ``drivers``: a driver
    file's path, or a DataFrame like ``read_drivers``'s (time first, then
    the drivers in the model's order, or named by symbol). ``set`` changes
    values by symbol after reading (as ``dezarun --set``); ``hold``,
    ``reset``, ``reset_every`` and ``repeat_drivers`` are the command line's
    options of those names. Defaults are ``dezarun``'s: start 1, stop 2,
    step 1, output step = step.

    The Dataset has a ``time`` dimension and one variable per kept series
    (every state variable when ``keep`` is empty), named by symbol, with
    ``long_name`` and ``units`` as a sweep's results.nc. Values are the
    doubles ``dezarun`` writes to its output file. A run that fails raises
    ``RunError`` (or ``FileError`` for a driver file fault) whose
    ``partial`` attribute holds the lines before the failure.
    """
    sets = []
    if isinstance(params, Mapping):
        if base is None:
            raise UsageError("params given as values need base=, the parameter file they change")
        sets = [(str(k), float(v)) for k, v in params.items()]
        params = base
    elif base is not None:
        raise UsageError("base= is only for params given as values")
    sets += [(str(k), float(v)) for k, v in (set or {}).items()]
    rows, driver_name = None, ""
    if isinstance(drivers, pd.DataFrame):
        rows = _driver_rows(drivers)
        driver_name = "(in memory)"
    else:
        driver_name = _path(drivers)
    kind, message, times, values, syms, names, units, cf, repair, time_units = _deza.run(
        _path(params), driver_name, rows, float(start), float(stop), float(step),
        None if output_step is None else float(output_step), sets, _names(hold), _names(reset),
        _whole(reset_every), _whole(repeat_drivers), _names(keep))
    if kind == 1:
        raise UsageError(message)
    if repair:
        warnings.warn(repair, stacklevel=2)
    data = _dataset(times, values, syms, names, cf, time_units)
    if repair:
        data.attrs["output_step_repair"] = repair
    if kind:
        error = (FileError if kind == 2 else RunError)(message)
        error.partial = data
        raise error
    return data


def read_output(path):
    """An output file as a Dataset (time, drivers, states, processes), read
    by the output window's reader: a cut last line is left out and the
    attribute ``last_line_incomplete`` set."""
    table, syms, names, units, cf, incomplete = _deza.read_output(_path(path))
    data = _dataset(table[:, 0], table[:, 1:], syms[1:], names[1:], cf[1:], units[0])
    data.attrs["last_line_incomplete"] = int(incomplete)
    return data


def open_results(dir):
    """A sweep's result folder as a Dataset: results.nc with ``run`` (the
    plan's run ids) as an index coordinate, each plan column (``plan_SYM``,
    as results.nc names them) and the status as variables along ``run``, and
    status.csv's other columns as ``status_*`` variables. A file that is no
    longer what the sweep's merge wrote (its record, results.json) raises
    ``FileError`` naming it."""
    folder = os.fspath(dir)
    nc = os.path.join(folder, "results.nc")
    if not os.path.isfile(nc):
        raise FileError(f'Cannot read sweep results "{folder}": no results.nc')
    status_csv = os.path.join(folder, "status.csv")
    _deza.check_results(folder, ["results.nc"] + (["status.csv"] if os.path.isfile(status_csv) else []))
    with xr.open_dataset(nc, engine="netcdf4") as f:
        data = f.load()
    data = data.assign_coords(run=data["run_id"].values.astype(str)).drop_vars("run_id")
    if os.path.isfile(status_csv):
        status = pd.read_csv(status_csv, dtype={"run": str}, keep_default_na=False).set_index("run")
        status = status.reindex(data["run"].values)
        for column in status.columns:
            if column != "status":
                data["status_" + column] = ("run", status[column].to_numpy())
    return data


def sweep(plan, params, drivers, out, keep=(), jobs=None, engine="local", **run_options):
    """Runs a plan through the sweep engine and returns ``open_results(out)``.

    ``plan``: a CSV path or a DataFrame (a ``run`` column and one column per
    symbol). ``params`` and ``drivers`` are file paths; ``run_options`` are
    ``run``'s (start, stop, step, output_step, set, hold, reset, reset_every,
    repeat_drivers). The sweep is ``dezarun sweep`` run as a child process
    (an argument list, never a shell): the same engine, resume and merge as
    the command line. Raises ``UsageError`` or ``RunError`` with its message
    when it refuses or fails before any result; failed runs are in the
    result's status.
    """
    dezarun = _dezarun()
    with tempfile.TemporaryDirectory(prefix="deza-plan-") as tmp:
        if isinstance(plan, pd.DataFrame):
            plan_path = os.path.join(tmp, "plan.csv")
            plan.to_csv(plan_path, index=False, float_format=None)
        else:
            plan_path = _path(plan)
        argv = [dezarun, "sweep", plan_path, "--params", _path(params), "--drivers", _path(drivers),
                "--out", _path(out), "--engine", engine, "--no-progress"]
        if keep:
            argv += ["--keep", ",".join(_names(keep))]
        if jobs is not None:
            argv += ["--jobs", str(int(jobs))]
        argv += _run_arguments(run_options)
        done = subprocess.run(argv, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        message = done.stderr.strip().split("\n\n")[0]
        if done.returncode == 2:
            raise UsageError(message)
        if not os.path.isfile(os.path.join(_path(out), "results.nc")):
            raise RunError(message)
        warnings.warn(message or "some runs failed", stacklevel=2)
    return open_results(out)


# ---------------------------------------------------------------------------

def _path(p):
    if not isinstance(p, (str, os.PathLike)):
        raise TypeError(f"a file path was expected, not {type(p).__name__}")
    return os.fspath(p)


def _names(items):
    if isinstance(items, str):
        items = [items]
    return [str(s) for s in items]


def _whole(n):
    if n is None:
        return None
    if isinstance(n, float) and not n.is_integer():
        raise UsageError(f"a whole number was expected, not {n}")
    return int(n)


def _driver_rows(frame):
    names = [s for s in symbols().query("kind == 'driver'")["symbol"]]
    if "time" in frame.columns and all(s in frame.columns for s in names):
        frame = frame[["time"] + names]
    elif frame.shape[1] != 1 + len(names):
        raise UsageError(f"drivers: a time column and {len(names)} driver columns ({', '.join(names)}) "
                         f"were expected, not {frame.shape[1]} columns")
    return np.ascontiguousarray(frame.to_numpy(dtype=np.float64))


def _dataset(times, values, syms, names, cf_units, time_units):
    variables = {s: ("time", values[:, k], {"long_name": names[k], "units": cf_units[k]})
                 for k, s in enumerate(syms)}
    return xr.Dataset(variables, coords={"time": ("time", np.asarray(times),
                                                  {"long_name": "model time", "units": time_units})})


def _run_arguments(options):
    names = {"start": "--start", "stop": "--stop", "step": "--step", "output_step": "--output-step",
             "reset_every": "--reset-every", "repeat_drivers": "--repeat-drivers"}
    argv = []
    for key, value in options.items():
        if value is None:
            continue
        if key in names:
            argv += [names[key], repr(float(value)) if key in ("start", "stop", "step", "output_step")
                     else str(_whole(value))]
        elif key in ("hold", "reset"):
            if value:
                argv += ["--" + key, ",".join(_names(value))]
        elif key == "set":
            for k, v in value.items():
                argv += ["--set", f"{k}={float(v)!r}"]
        else:
            raise UsageError(f"sweep: unknown option '{key}'")
    return argv


def _dezarun():
    found = os.environ.get("DEZARUN")
    if not found:
        try:
            from ._where import DEZARUN as found
        except ImportError:
            found = None
        if not found or not os.path.exists(found):
            found = shutil.which("dezarun")
    if not found:
        raise UsageError("dezarun not found: set DEZARUN to its path")
    return found
