# deza against dezarun: the same runs give the values of the output file's
# text, the same failures give the same messages.
import os
import re
import signal
import threading

import numpy as np
import pandas as pd
import pytest

import deza

FAULTY_DRIVERS = ("Time x\r\nsecond x\r\n0 1e-3 10 20 5 1 0.5\r\n3000 1e-3 10 20 5 1 0.5\r\n"
                  "-6000 1e308 10 20 5 1 0.5\r\n-9000 -1e308 10 20 5 1 0.5\r\n")

# name, run options (deza.run's names), drivers (None: the example's)
RUNS = [
    ("example", dict(start=0, stop=60000, step=60, output_step=600), None),
    ("holds, resets, set", dict(start=0, stop=60000, step=60, output_step=1200, hold=["DOC1"], reset=["BC1"],
                                reset_every=6000, set={"DOC1": 3.5, "Kmc": 55.0}), None),
    ("repeated drivers", dict(start=0, stop=90000, step=100, output_step=1000, repeat_drivers=30000), None),
    ("output step repaired", dict(start=0, stop=6000, step=60, output_step=7), None),
    ("overflowing driver", dict(start=0, stop=12000, step=60, output_step=600), FAULTY_DRIVERS),
]


def command_line(opts):
    argv = []
    for key, value in opts.items():
        if key in ("hold", "reset"):
            argv += ["--" + key, ",".join(value)]
        elif key == "set":
            for k, v in value.items():
                argv += ["--set", f"{k}={v!r}"]
        else:
            argv += ["--" + key.replace("_", "-"), str(value)]
    return argv


def message_of(stderr):
    """What dezarun says about a failure, without its name and usage text."""
    first = stderr.strip().split("\n\n")[0].strip().splitlines()[-1]
    return first.removeprefix("dezarun: ")


def file_numbers(path):
    """The output file's data lines as the numbers their 13-digit text says."""
    with open(path, encoding="latin-1") as f:
        lines = f.read().splitlines()[2:]
    return np.array([[float(x) for x in line.split()] for line in lines if line.strip()])


def thirteen_digits(values):
    return np.vectorize(lambda v: float(f"{v:.12E}"))(values)


@pytest.mark.parametrize("name,opts,drivers", RUNS, ids=[r[0] for r in RUNS])
def test_run_equals_dezarun(tmp_path, cli, examples, name, opts, drivers):
    par = os.path.join(examples, "deza.par")
    drr = os.path.join(examples, "deza.drr")
    if drivers is not None:
        drr = str(tmp_path / "drivers.drr")
        with open(drr, "w", newline="") as f:
            f.write(drivers)
    out = str(tmp_path / "run.out")
    status, _, stderr = cli("--params", par, "--drivers", drr, "--output", out, *command_line(opts))
    keep = list(deza.symbols().query("kind != 'parameter'")["symbol"])

    if status == 0 and not stderr:
        result = deza.run(par, drr, keep=keep, **opts)
    else:
        with pytest.warns(UserWarning) if status == 0 else pytest.raises(deza.RunError) as raised:
            result = deza.run(par, drr, keep=keep, **opts)
        if status != 0:
            assert str(raised.value) == message_of(stderr)
            result = raised.value.partial
        else:
            assert result.attrs["output_step_repair"] == message_of(stderr)

    text = file_numbers(out)
    assert len(result["time"]) == len(text) > 0
    assert np.array_equal(result["time"].values, text[:, 0])
    # The output file's columns: drivers, states, processes; keep listed
    # states, drivers, processes.
    by_file = deza.read_output(out)
    for symbol in keep:
        assert np.array_equal(thirteen_digits(result[symbol].values), by_file[symbol].values), symbol
    assert np.array_equal(by_file.to_array().values.T, text[:, 1:])


def test_failures_say_what_dezarun_says(tmp_path, cli, examples):
    par = os.path.join(examples, "deza.par")
    drr = os.path.join(examples, "deza.drr")
    bad = tmp_path / "bad.drr"
    bad.write_text("Time x\r\nsecond x\r\n0 1e-3 10 2x0 5 1 0.5\r\n")
    other = tmp_path / "other.par"
    other.write_text("not a parameter file\n")
    cases = [
        (deza.FileError, dict(drivers=str(tmp_path / "missing.drr"))),
        (deza.FileError, dict(drivers=str(bad))),
        (deza.FileError, dict(params=str(tmp_path / "missing.par"))),
        (deza.FileError, dict(params=str(other))),
        (deza.UsageError, dict(hold=["XX"])),
        (deza.UsageError, dict(set={"nope": 1.0})),
        (deza.UsageError, dict(stop=0)),
        (deza.UsageError, dict(step=0)),
        (deza.UsageError, dict(reset_every=0)),
        (deza.UsageError, dict(repeat_drivers=-5)),
    ]
    for kind, case in cases:
        params = case.pop("params", par)
        drivers = case.pop("drivers", drr)
        opts = {"start": 0, "stop": 6000, "step": 60, **case}
        status, _, stderr = cli("--params", params, "--drivers", drivers, "--output",
                                str(tmp_path / "x.out"), *command_line(opts))
        assert status == (2 if kind is deza.UsageError else 1), case
        with pytest.raises(kind) as raised:
            deza.run(params, drivers, **opts)
        assert str(raised.value) == message_of(stderr), case
        assert isinstance(raised.value, deza.DezaError)
    with pytest.raises(deza.UsageError, match="--keep: unknown symbol 'nope'"):
        deza.run(par, drr, start=0, stop=600, step=60, keep=["nope"])


def test_values_and_tables_in_memory_equal_files(tmp_path, examples):
    par = os.path.join(examples, "deza.par")
    drr = os.path.join(examples, "deza.drr")
    opts = dict(start=0, stop=60000, step=60, output_step=600, keep=["DOC1", "BC1", "L", "PC5"])
    by_files = deza.run(par, drr, set={"Kmc": 60.0, "BC1": 21.0}, **opts)
    table = deza.read_drivers(drr)
    in_memory = deza.run({"Kmc": 60.0, "BC1": 21.0}, table, base=par, **opts)
    xr_equal = by_files.identical(in_memory)
    assert xr_equal
    # Columns named by symbol may come in any order.
    shuffled = table[["time"] + list(table.columns[1:][::-1])]
    assert deza.run(par, shuffled, **opts).identical(deza.run(par, drr, **opts))
    with pytest.raises(deza.UsageError, match="6 driver columns"):
        deza.run(par, table.iloc[:, :4], **opts)
    assert by_files["DOC1"].attrs == {"long_name": "Dissolved Org Carbon @0", "units": "ug"}
    assert by_files["time"].attrs["units"] == "second"


def test_parameter_and_driver_round_trips(tmp_path, cli, examples):
    par = os.path.join(examples, "deza.par")
    drr = os.path.join(examples, "deza.drr")
    table = deza.read_params(par)
    assert set(table["kind"]) == {"state", "parameter"}
    every = deza.symbols(par)
    assert every["kind"].value_counts().to_dict() == {"process": 76, "state": 30, "parameter": 18, "driver": 6}
    assert every["symbol"].is_unique
    assert every.iloc[:len(table)].reset_index(drop=True).equals(table)
    assert (deza.symbols()["value"] != every["value"]).any()  # start-up values, not the file's
    # Nor what the last run left in the model's tables.
    startup = deza.symbols()
    deza.run(par, drr, start=0, stop=6000, step=60, output_step=600)
    assert deza.symbols().equals(startup)
    copy = str(tmp_path / "copy.par")
    deza.write_params(copy, table)
    assert deza.read_params(copy).equals(table)

    changed = table.copy()
    changed.loc[changed["symbol"] == "Kmc", "value"] = 61.25
    changed.loc[changed["symbol"] == "DOC2", "value"] = 0.125
    deza.write_params(str(tmp_path / "changed.par"), changed)
    deza.write_params(str(tmp_path / "mapping.par"), {"Kmc": 61.25}, base=copy)
    again = deza.read_params(str(tmp_path / "changed.par"))
    assert again.loc[again["symbol"] == "Kmc", "value"].item() == 61.25
    assert again.loc[again["symbol"] == "DOC2", "value"].item() == 0.125
    mapped = deza.read_params(str(tmp_path / "mapping.par"))
    assert mapped["value"].where(mapped["symbol"] != "DOC2", 0.125).equals(again["value"])

    # dezarun reads what write_params wrote as the same run.
    out = str(tmp_path / "w.out")
    assert cli("--params", str(tmp_path / "mapping.par"), "--drivers", drr, "--output", out,
               "--start", "0", "--stop", "6000", "--step", "60", "--output-step", "600")[0] == 0
    ours = deza.run(par, drr, start=0, stop=6000, step=60, output_step=600, set={"Kmc": 61.25})
    theirs = deza.read_output(out)
    for s in ours.data_vars:
        assert np.array_equal(thirteen_digits(ours[s].values), theirs[s].values)

    with pytest.raises(deza.UsageError):
        deza.write_params(copy, {"Kmc": 1.0}, base=copy)
    with pytest.raises(deza.UsageError, match="unknown symbol 'nope'"):
        deza.write_params(str(tmp_path / "n.par"), {"nope": 1.0}, base=copy)
    assert not (tmp_path / "n.par").exists()
    with pytest.raises(deza.FileError, match="missing.par"):
        deza.read_params(str(tmp_path / "missing.par"))

    drivers = deza.read_drivers(drr)
    assert list(drivers.columns[:2]) == ["time", "L"]
    assert (drivers["time"] < 0).any()  # ramps keep their sign


def test_read_output_leaves_out_a_cut_last_line(tmp_path, cli, examples):
    out = str(tmp_path / "cut.out")
    cli("--params", os.path.join(examples, "deza.par"), "--drivers", os.path.join(examples, "deza.drr"),
        "--output", out, "--start", "0", "--stop", "6000", "--step", "60", "--output-step", "600")
    whole = deza.read_output(out)
    assert whole.attrs["last_line_incomplete"] == 0
    with open(out, "rb") as f:
        data = f.read()
    with open(out, "wb") as f:
        f.write(data[:-40])
    cut = deza.read_output(out)
    assert cut.attrs["last_line_incomplete"] == 1
    assert cut.sizes["time"] == whole.sizes["time"] - 1


def test_two_threads_run_as_if_alone(examples):
    par = os.path.join(examples, "deza.par")
    drr = os.path.join(examples, "deza.drr")
    settings = [dict(set={"Kmc": 30.0 + 10 * k}, start=0, stop=30000, step=60, output_step=600) for k in range(4)]
    alone = [deza.run(par, drr, **s) for s in settings]
    together = [None] * len(settings)

    def work(k):
        together[k] = deza.run(par, drr, **settings[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(settings))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        assert a.identical(b)


def test_sweep_equals_the_command_line(tmp_path, cli, examples):
    par = os.path.join(examples, "deza.par")
    drr = os.path.join(examples, "deza.drr")
    plan = pd.DataFrame({"run": ["a", "b", "c"], "Kmc": [40.0, 60.0, 80.0], "DOC1": [80.0, 90.5, 70.0]})
    plan_csv = str(tmp_path / "plan.csv")
    plan.to_csv(plan_csv, index=False)
    opts = ["--start", "0", "--stop", "30000", "--step", "60", "--output-step", "600"]
    status, _, stderr = cli("sweep", plan_csv, "--params", par, "--drivers", drr, "--out", str(tmp_path / "cli"),
                            "--keep", "DOC1,BC1,L", "--jobs", "2", "--no-progress", *opts)
    assert status == 0, stderr
    ours = deza.sweep(plan, params=par, drivers=drr, out=str(tmp_path / "py"), keep=["DOC1", "BC1", "L"], jobs=2,
                      start=0, stop=30000, step=60, output_step=600)
    theirs = deza.open_results(str(tmp_path / "cli"))
    assert list(ours["run"].values) == ["a", "b", "c"]
    for v in ("DOC1", "BC1", "L", "plan_Kmc", "plan_DOC1", "status"):
        assert np.array_equal(ours[v].values, theirs[v].values), v
        assert ours[v].attrs == theirs[v].attrs, v
    assert list(ours["status"].values) == ["ok"] * 3
    # One row of the sweep is the run of those values.
    alone = deza.run(par, drr, set={"Kmc": 60.0, "DOC1": 90.5}, start=0, stop=30000, step=60, output_step=600,
                     keep=["DOC1", "BC1", "L"])
    for v in ("DOC1", "BC1", "L"):
        assert np.array_equal(ours[v].sel(run="b").values, alone[v].values), v
        assert ours[v].attrs == alone[v].attrs

    with pytest.raises(deza.UsageError):
        deza.sweep(plan, params=par, drivers=drr, out=str(tmp_path / "bad"), start=0, stop=0, step=60)


def test_ctrl_c_ends_a_run(examples):
    par = os.path.join(examples, "deza.par")
    drr = os.path.join(examples, "deza.drr")
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            deza.run(par, drr, start=0, stop=3e9, step=60, output_step=6e6)  # hours of steps
    finally:
        timer.cancel()
    assert deza.run(par, drr, start=0, stop=600, step=60).sizes["time"] == 10


def test_open_results_refuses_a_file_the_merge_did_not_write(tmp_path, cli, examples):
    par = os.path.join(examples, "deza.par")
    drr = os.path.join(examples, "deza.drr")
    plan_csv = str(tmp_path / "plan.csv")
    pd.DataFrame({"run": ["a", "b"], "Kmc": [40.0, 60.0]}).to_csv(plan_csv, index=False)
    out = str(tmp_path / "out")
    status, _, stderr = cli("sweep", plan_csv, "--params", par, "--drivers", drr, "--out", out, "--start", "0",
                            "--stop", "6000", "--step", "60", "--keep", "DOC1", "--jobs", "1", "--no-progress")
    assert status == 0, stderr
    for name in ("results.nc", "status.csv"):
        path = os.path.join(out, name)
        with open(path, "rb") as f:
            pristine = f.read()
        spoiled = bytearray(pristine)
        spoiled[len(spoiled) // 2] ^= 0x01
        with open(path, "wb") as f:
            f.write(spoiled)
        with pytest.raises(deza.FileError, match=re.escape(path + " has changed")):
            deza.open_results(out)
        with open(path, "wb") as f:
            f.write(pristine)
        assert list(deza.open_results(out)["run"].values) == ["a", "b"]
    # A folder merged before the merge kept a record: read as before.
    os.remove(os.path.join(out, "results.json"))
    assert list(deza.open_results(out)["status"].values) == ["ok", "ok"]
