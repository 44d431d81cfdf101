"""The main job meets the targets it is given, measured from the files it writes: an RMSE
target through the closed loop, a max-error bound on every valid value."""
import contextlib
import io
import pathlib
import re

import numpy as np
import pytest

from dazuze.decode import reconstruct
from dazuze.job import JobRequest, run_job

FAST = dict(epochs=60, batch_size=1024)  # a short fit: the cubes are tiny


def smooth_store(folder, T=8, H=16, W=24, noise=0.05):
    import zarr

    rng = np.random.default_rng(5)
    t = np.arange(T, dtype=np.float64)[:, None, None]
    y = np.linspace(0, 1, H)[None, :, None]
    x = np.linspace(0, 1, W)[None, None, :]
    data = 3 * np.sin(2 * np.pi * (x + t / 10.0)) * np.cos(np.pi * y) + 2 * y + rng.normal(0, noise, (T, H, W))
    data[:, :3, :4] = np.nan  # a corner of no data
    path = pathlib.Path(folder) / "cube.zarr"
    g = zarr.open_group(str(path), mode="w")
    g.create_dataset("time", data=np.arange(T, dtype="i8")).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2000-01-01", "calendar": "proleptic_gregorian"})
    g.create_dataset("v", data=data.astype(np.float32), fill_value=np.nan).attrs["_ARRAY_DIMENSIONS"] = [
        "time", "y", "x"]
    return path, data.astype(np.float32)


def _run(req):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        res = run_job(req)
    return res, buf.getvalue()


def _errors(path, truth):
    cube = reconstruct(str(path))[..., 0].astype(np.float64)
    ok = np.isfinite(truth)
    d = cube[ok] - truth[ok]
    assert np.isfinite(d).all()
    return float(np.sqrt(np.mean(d * d))), float(np.abs(d).max())


@pytest.mark.parametrize("target", [0.6, 0.3])
def test_rmse_target_is_met_from_the_file_through_the_loop(tmp_path, target):
    store, truth = smooth_store(tmp_path)
    res, out = _run(JobRequest(source=store, out=tmp_path / "out", variable="v", rmse=[target], **FAST))
    assert res["exit_status"] == 0 and not res["missed"]
    assert "attempt 1 (fit 1" in out and "kept attempt" in out
    rmse, _ = _errors(tmp_path / "out" / "cube.zolv", truth)
    assert rmse <= target
    name, r = res["results"][0]
    assert name == "cube.zolv" and r["errors"][0]["rmse"] == pytest.approx(rmse, rel=1e-6)
    assert not any(p.name.startswith(".") for p in (tmp_path / "out").iterdir())  # no staging left


def test_epochs_given_with_a_target_are_the_plan_without_a_floor_of_steps(tmp_path):
    store, _ = smooth_store(tmp_path)
    res, out = _run(JobRequest(source=store, out=tmp_path / "out", variable="v", rmse=[0.6], epochs=3,
                               batch_size=1024))
    attempts = [line for line in out.splitlines() if "attempt" in line and "(fit " in line]
    assert attempts and all(" 3ep x b1024/1st " in line for line in attempts)
    assert res["settings"].fit["min_steps"] == 1


@pytest.mark.parametrize("flags", [dict(max_error=[0.2]), dict(max_error=[0.05]), dict(max_error=[0.2], rmse=[0.4])],
                         ids=["bound", "tight bound", "bound and rmse"])
def test_bounded_file_holds_every_valid_value_within_the_bound(tmp_path, flags):
    store, truth = smooth_store(tmp_path)
    res, out = _run(JobRequest(source=store, out=tmp_path / "out", variable="v", **flags, **FAST))
    assert res["exit_status"] == 0 and not res["missed"]
    bounded = tmp_path / "out" / "cube-rectified.zolv"
    if not bounded.exists():  # the model alone holds the bound
        bounded = tmp_path / "out" / "cube.zolv"
    _, largest = _errors(bounded, truth)
    assert largest <= flags["max_error"][0]
    if bounded.name.endswith("-rectified.zolv"):
        line = next(x for x in out.splitlines() if x.startswith("  bounded file cube-rectified.zolv: bound v "))
        assert f"largest error v {largest:.6g}" in line
        assert re.search(r"bytes: weights [0-9,]+ \([0-9.]+ %\), mask [0-9,]+ .*residual code [0-9,]+", out)
    if "rmse" not in flags:
        assert "model for the bound" in out and "chosen: candidate" in out


def test_a_bound_the_values_cannot_hold_is_refused_before_training(tmp_path, monkeypatch):
    import dazuze.job as job

    def no_fit(*a, **k):
        raise AssertionError("trained")

    monkeypatch.setattr(job, "fit", no_fit)
    monkeypatch.setattr(job, "rate_loop", no_fit)
    store, _ = smooth_store(tmp_path)
    with pytest.raises(job.JobError, match=r"band 'v'.*smallest bound it allows is [0-9.e-]+"):
        _run(JobRequest(source=store, out=tmp_path / "out", variable="v", max_error=[1e-9], **FAST))
    assert not (tmp_path / "out" / "cube.zolv").exists()


def test_the_command_refuses_an_impossible_bound_in_one_line(tmp_path, capsys):
    from dazuze.cli import main

    store, _ = smooth_store(tmp_path)
    status = main(["compress", str(store), str(tmp_path / "o.zolv"), "--variable", "v", "--max-error", "1e-9"])
    err = capsys.readouterr().err
    assert status == 2 and err.startswith("error: max error 1e-09 for band 'v'") and err.count("\n") == 1
    assert not (tmp_path / "o.zolv").exists()
