"""The demo driver end to end on the bundled sets, with flags that keep it quick."""
import contextlib
import importlib.util
import io
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT.parent / "shared" / "data"
DEMO = ROOT / "examples" / "compress_demo.py"
# A tiny model and the shortest fit the engine plans (2005 steps of 1024 samples).
QUICK = ["--epochs", "1", "--batch-size", "1024", "--model", "t_features_per_level=2", "--model", "t_hash_size=512",
         "--model", "xy_hash_size=256"]

needs_data = pytest.mark.skipif(not (DATA / "bcsd_1999_tif").is_dir(), reason="bundled data sets not present")


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("compress_demo", DEMO)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def _run(demo, argv):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        res = demo.main(argv)
    return res, buf.getvalue()


@needs_data
def test_bcsd_run_writes_both_files_and_a_picture_of_every_band(demo, tmp_path):
    from PIL import Image

    import tqdm

    import dazuze.encoder.compressor as comp

    res, text = _run(demo, [str(DATA / "bcsd_1999_tif"), "--out", str(tmp_path)] + QUICK)
    assert comp.tqdm is tqdm.tqdm  # the module's bar is back after the job
    names = [n for n, _ in res["results"]]
    assert names == ["bcsd_1999_tif.zolv", "bcsd_1999_tif-rectified.zolv"]
    png = tmp_path / "bcsd_1999_tif.png"
    assert res["picture"] == png and png.is_file()
    with Image.open(png) as im:
        assert im.format == "PNG"
        desc = im.info.get("Description", "")
    # four panels for each of the two bands, the frame named by its date, the RMSE-over-time strip
    assert desc.startswith("panels: 4; bands: 2; date: 1999-")
    assert "strip: rmse over time" in desc
    assert "error of bcsd_1999_tif-rectified.zolv" in desc
    for _, r in res["results"]:
        assert all(len(e["frame_rmse"]) == 12 for e in r["errors"])
        e = r["errors"][0]  # the frames' RMSEs make up the whole RMSE (every frame has the same valid pixels)
        assert np.sqrt(np.mean(np.square(e["frame_rmse"]))) == pytest.approx(e["rmse"], rel=1e-6)
    # ratios against the valid values (2 bands x 24,960 pixels) and the whole cube
    valid_bytes, cube_bytes = 4 * 2 * 24960, 4 * 12 * 33 * 81 * 2
    for _, r in res["results"]:
        assert r["ratio"] == pytest.approx(valid_bytes / r["size"])
        assert r["ratio_cube"] == pytest.approx(cube_bytes / r["size"])
    assert text.count("against the valid values") == 2 and text.count("against the whole cube") == 2
    assert "settings:" in text and "given by flags: batch_size, epochs" in text


@needs_data
def test_zarr_errors_and_threshold_are_physical(demo, tmp_path):
    """The errors printed are those of the file rebuilt by a reader, in degC, and the
    residual threshold is given in degC too."""
    import zarr

    from dazuze.decode import reconstruct

    thr = 1.5
    res, text = _run(demo, [str(DATA / "ersst_2010_2020.zarr"), "--variable", "sst", "--valid-range", "-2", "35",
                            "--out", str(tmp_path), "--no-plot", "--bits", "8", "--threshold", str(thr)] + QUICK)
    assert not (tmp_path / "ersst_2010_2020.png").exists()
    assert "band sst: min -1.8, max 34.1" in text
    src = np.asarray(zarr.open(str(DATA / "ersst_2010_2020.zarr"), mode="r")["sst"][:], np.float64)
    ok = np.isfinite(src)
    for name, r in res["results"]:
        cube = reconstruct(str(tmp_path / name))[..., 0].astype(np.float64)
        d = np.abs(cube[ok] - src[ok])
        assert r["errors"][0]["rmse"] == pytest.approx(np.sqrt(np.mean(d * d)), rel=1e-5)
        assert r["errors"][0]["max"] == pytest.approx(d.max(), rel=1e-5)
        assert r["ratio"] == pytest.approx(4 * ok.sum() / r["size"])
    rect = dict(res["results"])["ersst_2010_2020-rectified.zolv"]
    assert rect["errors"][0]["max"] <= thr * 1.001  # within the threshold in degC
    assert rect["beyond"] == [0]
    assert res["results"][0][1]["errors"][0]["max"] > thr


def test_help_shows_every_default():
    out = subprocess.run([sys.executable, str(DEMO), "--help"], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": str(ROOT / "src")}).stdout
    for flag in ("--bands", "--scale", "--valid-range", "--out", "--rmse", "--max-error", "--threshold", "--epochs",
                 "--batch-size", "--lr", "--bits", "--model", "--no-plot"):
        assert flag in out
    assert out.count("(default:") >= 12
    assert "an epoch is as many samples as the cube has valid pixels" in " ".join(out.split())
    assert "samples per optimizer step" in out


def test_band_count_comes_from_the_first_raster(demo, tmp_path):
    import rasterio
    from rasterio.transform import from_origin

    for folder, count in (("one", 1), ("three", 3)):
        (tmp_path / folder).mkdir()
        for day in ("2020-01-01", "2020-02-01"):
            with rasterio.open(tmp_path / folder / f"f_{day}.tif", "w", driver="GTiff", height=4, width=5,
                               count=count, dtype="float32", transform=from_origin(0, 4, 1, 1)) as dst:
                dst.write(np.ones((count, 4, 5), np.float32))
        assert demo.bands_of_first_raster(tmp_path / folder) == count
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(SystemExit, match="holds no GeoTIFF"):
        demo.bands_of_first_raster(empty)


def test_progress_lines_are_rate_limited(demo, monkeypatch, capsys):
    clock = [0.0]
    monkeypatch.setattr(demo.time, "monotonic", lambda: clock[0])
    bar = demo.LogProgress(total=1000, desc="Training native_cpu")
    for _ in range(1000):  # 1000 steps over 20 s
        clock[0] += 0.02
        bar.update(1)
    bar.set_postfix(loss="1e-3")
    bar.close()
    bar.close()
    lines = capsys.readouterr().out.splitlines()
    assert 4 <= len(lines) <= 5  # one line per 5 s, one at the close
    # percentage done and the time left on every line
    assert re.match(r"  Training native_cpu: 25\d/1000 \(25 %\) after 5 s, ETA 15 s$", lines[0])
    assert lines[-1].startswith("  Training native_cpu: 1000/1000 (100 %) after 20 s, ETA 0 s (loss=1e-3)")


def test_progress_is_replaced_only_off_a_terminal_and_only_during_the_job(demo, monkeypatch):
    class Module:
        tqdm = "the terminal bar"

    class Tty(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.setattr(sys, "stdout", Tty())
    with demo.quiet_progress_when_logged(Module):
        assert Module.tqdm == "the terminal bar"
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    with pytest.raises(KeyboardInterrupt):
        with demo.quiet_progress_when_logged(Module):
            assert Module.tqdm is demo.LogProgress
            raise KeyboardInterrupt
    assert Module.tqdm == "the terminal bar"


@needs_data
def test_tiles_flag_takes_the_tiled_path_into_one_container(demo, tmp_path):
    res, text = _run(demo, [str(DATA / "bcsd_1999_tif"), "--out", str(tmp_path), "--tiles", "20x41"] + QUICK)
    summary = res["summary"]
    target = tmp_path / "bcsd_1999_tif-tiled.zolv"
    assert summary["path"] == str(target) and target.is_file()
    assert summary["chunks"] == 4 and len(summary["tiles"]) == 4  # 33 x 81 in 20 x 41 tiles: 2 x 2
    assert "=== Tiled result" in text and text.count("  tile ") == 4
    assert all(t["errors"] is not None for t in summary["tiles"])


@pytest.mark.parametrize("text", ["20", "0x5", "ax3"])
def test_tiles_flag_refuses_a_bad_shape(demo, text):
    with pytest.raises(SystemExit), contextlib.redirect_stderr(io.StringIO()):
        demo.parse_args(["--tiles", text])


# --------------------------------------------------------------------------- packed stores and valid ranges


def _xarray_values(store, name="z"):
    """The variable as xarray decodes it (packing and fill value applied), float64 (T, H, W)."""
    import xarray as xr

    with xr.open_zarr(str(store), consolidated=False) as ds:
        return np.asarray(ds[name].values, np.float64)


def test_packed_store_is_read_with_its_own_scale_and_measured_against_xarray(demo, tmp_path):
    from _xr_fixtures import write_packed_zarr

    from dazuze.decode import reconstruct

    store = write_packed_zarr(tmp_path / "packed.zarr")
    res, text = _run(demo, [str(store), "--out", str(tmp_path / "out"), "--no-plot"] + QUICK)
    want = _xarray_values(store)
    ok = np.isfinite(want)
    assert "band z: min 4.68" in text and "max 5.32" in text  # physical units, not the int16 codes
    assert "warning" not in text
    for name, r in res["results"]:
        cube = reconstruct(str(tmp_path / "out" / name))[..., 0].astype(np.float64)
        d = np.abs(cube[ok] - want[ok])
        assert r["errors"][0]["n"] == ok.sum()
        assert r["errors"][0]["rmse"] == pytest.approx(np.sqrt(np.mean(d * d)), rel=1e-3, abs=0.01)
        assert r["errors"][0]["max"] == pytest.approx(d.max(), rel=1e-3, abs=0.01)
        assert r["errors"][0]["rmse"] < 1000  # a field, not a constant 3.3e4 off


@pytest.mark.parametrize("valid_range, outcome", [(["-50", "45"], "error"), (["46900", "60000"], "warning")])
def test_values_outside_the_valid_range_are_counted_never_clipped_silently(demo, tmp_path, capsys, valid_range,
                                                                           outcome):
    from _xr_fixtures import write_packed_zarr

    store = write_packed_zarr(tmp_path / "packed.zarr")
    argv = [str(store), "--out", str(tmp_path / "out"), "--no-plot", "--valid-range", *valid_range] + QUICK
    if outcome == "error":
        with pytest.raises(SystemExit) as stop:
            _run(demo, argv)
        assert stop.value.code == 2
        err = capsys.readouterr().err
        assert re.match(r"error: \d+ of \d+ valid values \(100 %\) .* lie outside --valid-range -50 45 .*physical units",
                        err) and err.count("\n") == 1
        assert not any((tmp_path / "out").iterdir())  # nothing written, no staging left
        return
    want = _xarray_values(store)
    below = int(np.sum(want[np.isfinite(want)] < 46900))
    assert 0 < below < 0.01 * np.isfinite(want).sum()
    res, text = _run(demo, argv)
    assert f"warning: {below} of " in text
    # errors against the source as read, not the clipped copy the load trained on
    from dazuze.decode import reconstruct

    ok = np.isfinite(want)
    for name, r in res["results"]:
        d = np.abs(reconstruct(str(tmp_path / "out" / name))[..., 0].astype(np.float64)[ok] - want[ok])
        assert r["errors"][0]["max"] == pytest.approx(d.max(), rel=1e-3, abs=0.01)


# --------------------------------------------------------------------------- paths, old files, signals


TINY = ["--no-plot", "--threshold", "5"] + QUICK  # a threshold the tiny fit needs residuals for


@pytest.fixture()
def tiny_store(tmp_path_factory):
    from _xr_fixtures import write_packed_zarr

    return write_packed_zarr(tmp_path_factory.mktemp("src") / "tiny.zarr", frames=3, rows=6, cols=8)


def _bad_requests(tmp_path, store):
    (tmp_path / "a_file").write_text("x")
    frame = tmp_path / "frame_2020-01-01.tif"
    frame.write_bytes(b"II*\x00")
    zolv = tmp_path / "old.zolv"
    zolv.write_bytes(b"PK\x03\x04")
    taken = tmp_path / "taken"
    (taken / "tiny.zolv").mkdir(parents=True)
    return {
        "out is a file": ([str(store), "--out", str(tmp_path / "a_file")], "exists and is not a folder"),
        "missing input": ([str(tmp_path / "nowhere.zarr"), "--out", str(tmp_path / "o")], "source not found"),
        "a file for a folder": ([str(frame), "--out", str(tmp_path / "o")], "give the folder"),
        "a container as input": ([str(zolv), "--out", str(tmp_path / "o")], "dazuze decompress"),
        "target is a folder": ([str(store), "--out", str(taken)], "exists and is a folder"),
        "output inside the source": ([str(store), "--out", str(store / "z")], "lies inside the source"),
    }


@pytest.mark.parametrize("case", ["out is a file", "missing input", "a file for a folder", "a container as input",
                                  "target is a folder", "output inside the source"])
def test_bad_paths_are_one_line_before_any_work(demo, tmp_path, tiny_store, monkeypatch, capsys, case):
    import dazuze.job as job

    def no_load(*a, **k):
        raise AssertionError("the job started")

    monkeypatch.setattr(job, "load_source", no_load)
    argv, words = _bad_requests(tmp_path, tiny_store)[case]
    with pytest.raises(SystemExit) as stop:
        demo.main(argv + TINY)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("error: ") and words in err and err.count("\n") == 1


def test_an_unwritable_output_folder_is_refused_before_training(demo, tmp_path, tiny_store, monkeypatch, capsys):
    import tempfile

    import dazuze.job as job

    def refuse(*a, **k):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(job, "load_source", lambda *a, **k: (_ for _ in ()).throw(AssertionError("loaded")))
    monkeypatch.setattr(tempfile, "mkdtemp", refuse)  # what a read-only folder answers
    with pytest.raises(SystemExit):
        demo.main([str(tiny_store), "--out", str(tmp_path / "ro")] + TINY)
    assert "cannot be written" in capsys.readouterr().err


def _old_files(tmp_path, demo, store):
    out = tmp_path / "out"
    res = demo.main([str(store), "--out", str(out)] + TINY)
    files = {p.name: p.read_bytes() for p in out.iterdir()}
    assert set(files) == {n for n, _ in res["results"]} and len(files) == 2
    return out, files


def _interrupt_fit(*a, **k):
    raise KeyboardInterrupt


def _terminate_fit(*a, **k):
    import os
    import signal
    import time

    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(5)  # the handler interrupts the sleep
    raise AssertionError("SIGTERM was not taken as an interrupt")


@pytest.mark.parametrize("fault", ["full disk in the save", "full disk replacing the second file", "SIGINT",
                                   "SIGTERM"])
def test_old_files_stay_until_their_replacements_are_in_place(demo, tmp_path, tiny_store, monkeypatch, fault):
    import errno
    import shutil

    import dazuze.job as job

    out, before = _old_files(tmp_path, demo, tiny_store)
    expected = (KeyboardInterrupt, OSError)
    if fault == "full disk in the save":
        def full(*a, **k):
            raise OSError(errno.ENOSPC, "No space left on device")

        monkeypatch.setattr(job, "save", lambda loaded, settings, target, rect, staging: full())
    elif fault == "full disk replacing the second file":
        real, calls = shutil.copyfileobj, []

        def copy(src, dst, *a):
            calls.append(1)
            if len(calls) == 2:
                raise OSError(errno.ENOSPC, "No space left on device")
            return real(src, dst, *a)

        monkeypatch.setattr(shutil, "copyfileobj", copy)
    else:
        monkeypatch.setattr(job, "fit", _interrupt_fit if fault == "SIGINT" else _terminate_fit)
    with pytest.raises(expected):
        demo.main([str(tiny_store), "--out", str(out), "--epochs", "2"] + TINY)
    after = {p.name: p.read_bytes() for p in out.iterdir()}
    assert set(after) == set(before)  # no staging folder, no temporary file left
    rect = "tiny-rectified.zolv"
    assert after[rect] == before[rect]
    if fault != "full disk replacing the second file":
        assert after == before
