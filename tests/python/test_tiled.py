"""Tiled encoding on a two-worker Dask LocalCluster with the real engine, checked from the file."""
import os
import shutil
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

from dazuze.decode import reconstruct, reconstruct_chunk  # noqa: E402
from dazuze.encoder.streaming_sources import ZarrStreamingSource  # noqa: E402
from dazuze.format.chunk_io import decode_residuals, read_chunk_bytes  # noqa: E402
from dazuze.format.container import read_container  # noqa: E402
from dazuze.tiled import TileError, encode_tiled, tile_grid  # noqa: E402

TILE = (45, 90)  # 89 x 180 in 2 x 2 tiles: the lower row is one pixel shorter
VALID = (-2.0, 35.0)
THRESHOLD = 0.8  # degC
SETTINGS = dict(variable="sst", valid_range=VALID, timeout=120, epochs=1, batch_size=1024, early_stop=False,
                save_residuals=True, residual_threshold=THRESHOLD,
                xy_hash_size=2 ** 10, xy_n_levels=4, t_hash_size=2 ** 9, t_n_levels=3, decoder_hidden=16,
                n_hidden_layers=1, overlap=0)  # tiles side by side (test_tiled_overlap.py: overlapping ones)


def source_cube(store):
    """The store in physical units, clipped to the valid range as the encoder clips it."""
    src = ZarrStreamingSource(str(store), variable="sst")
    cube = src.read_timesteps(np.arange(src.n_timesteps))
    with np.errstate(invalid="ignore"):
        return np.clip(cube, *VALID)


@pytest.fixture(scope="module", params=["in-memory", "streamed"])
def encoded(request, client, ersst, tmp_path_factory):
    """The store encoded in 2 x 2 tiles, each tile loaded into memory or streamed."""
    out = tmp_path_factory.mktemp("tiled") / "ersst.zolv"
    summary = encode_tiled(ersst, out, tile=TILE, client=client, streaming=request.param == "streamed", **SETTINGS)
    return out, summary, request.param


def assert_complete(path, shape):
    """Four chunks whose bounds cover every pixel of the grid exactly once."""
    cont = read_container(path)
    T, H, W = shape
    assert cont.meta.shape[:3] == [T, H, W]
    assert len(cont.manifest.chunks) == 4
    assert sorted(tuple(e.id) for e in cont.manifest.chunks) == [(0, 0, 0), (0, 0, 1), (0, 1, 0), (0, 1, 1)]
    cover = np.zeros((H, W), np.int32)
    for e in cont.manifest.chunks:
        assert e.bounds["time"] == [0, T]
        cover[slice(*e.bounds["y"]), slice(*e.bounds["x"])] += 1
        assert len(cont.members[e.file]) == e.size_bytes
    np.testing.assert_array_equal(cover, 1)
    return cont


def test_container_holds_one_chunk_per_tile_over_the_whole_grid(encoded, ersst):
    path, summary, _ = encoded
    whole = ZarrStreamingSource(str(ersst), variable="sst", valid_range=VALID).build_meta_info()
    cont = assert_complete(path, (128, 89, 180))
    assert cont.meta.shape == [128, 89, 180, 1]
    assert [e.bounds["y"] for e in cont.manifest.chunks] == [[0, 45], [0, 45], [45, 89], [45, 89]]
    assert [e.bounds["x"] for e in cont.manifest.chunks] == [[0, 90], [90, 180], [0, 90], [90, 180]]
    assert cont.manifest.chunk_grid["y"].n == 2 and cont.manifest.chunk_grid["x"].n == 2
    assert list(cont.meta.transform)[:6] == pytest.approx(whole["transform"])
    assert cont.meta.crs == whole["crs"]
    assert len(cont.meta.time.values) == 128 and cont.meta.time.values[0].startswith("2010-01-01")
    assert summary["chunks"] == 4 and summary["bytes"] == os.path.getsize(path)
    assert [t["meta"]["shape"][1:3] for t in summary["tiles"]] == [[45, 90], [45, 90], [44, 90], [44, 90]]
    # the tiles ran on both workers, each engine given its share of the cores
    assert len({t["worker"] for t in summary["tiles"]}) == 2
    cores = len(os.sched_getaffinity(0))
    assert all(t["engine_threads"] == max(1, cores // 2) for t in summary["tiles"])
    assert not [n for n in os.listdir(path.parent) if n.startswith(".")]  # scratch removed


def test_rebuilt_cube_equals_the_tiles_rebuilt_one_by_one(encoded):
    path, summary, _ = encoded
    whole = reconstruct(path)
    cont = read_container(path)
    for entry, tile in zip(cont.manifest.chunks, summary["tiles"]):
        alone = reconstruct_chunk(cont.members[entry.file], tile["meta"])
        np.testing.assert_array_equal(whole[:, slice(*entry.bounds["y"]), slice(*entry.bounds["x"])], alone)
    # a window across all four tiles decodes to the same values
    part = reconstruct(path, window=(slice(3, 9), slice(40, 50), slice(85, 95)))
    np.testing.assert_array_equal(part, whole[3:9, 40:50, 85:95])


def test_every_tile_holds_the_rectified_bound(encoded, ersst):
    path, summary, how = encoded
    truth = source_cube(ersst)
    rebuilt = reconstruct(path)
    if how == "in-memory":  # a streamed tile stores no mask
        np.testing.assert_array_equal(np.isnan(rebuilt), np.isnan(truth))
    cont = read_container(path)
    # the residual track holds values in the training data's units
    unit = np.float32(VALID[1] - VALID[0] + 1e-6) if how == "in-memory" else 1.0
    for entry, tile in zip(cont.manifest.chunks, summary["tiles"]):
        window = (slice(None), slice(*entry.bounds["y"]), slice(*entry.bounds["x"]))
        err = np.abs(rebuilt[window].astype(np.float64) - truth[window])
        err[np.isnan(truth[window])] = np.nan
        chunk = read_chunk_bytes(cont.members[entry.file])
        assert chunk.meta.has_residuals  # one epoch leaves values beyond the threshold in every tile
        dense = chunk.meta.residual_info.outlier_layout in ("dense_v1", "dense_v2")  # each value within the bound
        half_step = 0.0 if dense else \
            0.5 * float(decode_residuals(chunk.residual, chunk.meta.residual_info).frame_scales.max()) * unit
        assert np.nanmax(err) <= THRESHOLD + half_step + 1e-4
        # the summary's figures are measured from the file, over every frame
        got = tile["errors"][0]
        assert got["max"] == pytest.approx(np.nanmax(err), rel=1e-5, abs=1e-6)
        assert got["rmse"] == pytest.approx(np.sqrt(np.nanmean(err ** 2)), rel=1e-5)
        assert got["n_valid"] == int(np.isfinite(err).sum())
    assert summary["errors"][0]["max"] == pytest.approx(max(t["errors"][0]["max"] for t in summary["tiles"]))


def test_geotiff_frames_are_tiled_through_raster_windows(client, shared_data, tmp_path):
    import rasterio
    from dazuze.encoder.loaders import ZOLVDatasetLoader

    folder = shared_data / "ersst_2010_2020_tif"
    settings = {k: v for k, v in SETTINGS.items() if k not in ("variable", "valid_range")}
    out = tmp_path / "frames.zolv"
    encode_tiled(folder, out, tile=TILE, client=client, measure=False, expected_bands=1, scale_factor=1.0,
                 **settings)
    cont = assert_complete(out, (128, 89, 180))
    with rasterio.open(folder / "frame_2010-01-01.tif") as ds:
        assert list(cont.meta.transform)[:6] == pytest.approx(list(ds.transform)[:6])
    cube, nodata, _ = ZOLVDatasetLoader().load_folder(str(folder), expected_bands=1, scale_factor=1.0)
    rebuilt = reconstruct(out)
    np.testing.assert_array_equal(np.isnan(rebuilt[..., 0]), nodata)
    for entry in cont.manifest.chunks:
        window = (slice(None), slice(*entry.bounds["y"]), slice(*entry.bounds["x"]))
        chunk = read_chunk_bytes(cont.members[entry.file])
        dense = chunk.meta.residual_info.outlier_layout in ("dense_v1", "dense_v2")  # each value within the bound
        half_step = 0.0 if dense else \
            0.5 * float(decode_residuals(chunk.residual, chunk.meta.residual_info).frame_scales.max())
        assert np.nanmax(np.abs(rebuilt[window] - cube[window])) <= THRESHOLD + half_step + 1e-4


def test_one_tile_over_the_grid_rebuilds_as_the_plain_compressors_file(client, ersst, tmp_path):
    import contextlib
    import io

    from dazuze.encoder.compressor import ZOLVCompressor
    from dazuze.tiled import TileSettings

    tiled = tmp_path / "one.zolv"
    encode_tiled(ersst, tiled, tile=(89, 180), client=client, measure=False, **SETTINGS)
    keys = {k: v for k, v in SETTINGS.items() if k not in ("variable", "valid_range", "timeout")}
    s = TileSettings.from_keywords("zarr", keys)
    unit = np.float32(VALID[1] - VALID[0] + 1e-6)
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        c = ZOLVCompressor(train_mode="native_cpu")
        c.load_dataset_zarr(str(ersst), variable="sst", valid_range=VALID)
        c.prepare_training_data_optimized(**s.prepare)
        c.build_zolv_model(**s.model)
        c.fit(**s.fit)
        c.save_zolv(str(tmp_path / "plain.zolv"), **dict(s.save, residual_threshold=THRESHOLD / unit))
    np.testing.assert_array_equal(reconstruct(tiled), reconstruct(tmp_path / "plain-rectified.zolv"))


@pytest.mark.parametrize("shape, tile, rows, cols", [
    ((89, 180), (45, 90), [45, 44], [90, 90]),
    ((5, 7), (2, 3), [2, 2, 1], [3, 3, 1]),
    ((4, 4), (10, 10), [4], [4]),
    ((89, 180), (22, 40), [22, 22, 22, 23], [40, 40, 40, 40, 20]),  # a 1-row sliver joins its neighbour
    ((41, 81), (40, 40), [41], [40, 41]),
])
def test_tile_grid_covers_edges_with_smaller_tiles(shape, tile, rows, cols):
    tiles = tile_grid(*shape, tile)
    assert [t.shape[0] for t in tiles if t.col == 0] == rows
    assert [t.shape[1] for t in tiles if t.row == 0] == cols
    cover = np.zeros(shape, np.int32)
    for t in tiles:
        cover[slice(*t.y), slice(*t.x)] += 1
    np.testing.assert_array_equal(cover, 1)
    assert [t.index for t in tiles] == list(range(len(rows) * len(cols)))


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(tile=(0, 90)), ValueError, "tile rows"),
    (dict(tile=(45,)), ValueError, "(rows, cols)"),
    (dict(tile=(0, 45, 90)), ValueError, "tile frames"),
    (dict(tile=TILE, valid_range=None), ValueError, "valid_range"),
    (dict(tile=TILE, epochz=3), TypeError, "epochz"),
    (dict(tile=TILE, client=42), TypeError, "client must be"),
    (dict(tile=TILE, n_workers=2), ValueError, "n_workers sizes"),
    (dict(tile=TILE, rmse=-0.2), ValueError, "rmse must be a positive number"),
    (dict(tile=TILE, rmse=[0.2, 0.3]), ValueError, "2 targets"),
    (dict(tile=TILE, rmse=0.2, lr_hash=0.1), ValueError, "lr_hash cannot be given with it"),
    (dict(tile=TILE, step_budget=500), ValueError, "without rmse give min_steps"),
])
def test_bad_arguments_fail_before_any_task(ersst, tmp_path, kwargs, error, text):
    args = dict(variable="sst", valid_range=VALID, client="tcp://127.0.0.1:9")  # no scheduler is contacted
    args.update(kwargs)
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        encode_tiled(ersst, tmp_path / "x.zolv", **args)
    assert os.listdir(tmp_path) == []


def test_a_tile_whose_window_cannot_be_read_fails_the_run_and_leaves_no_file(client, ersst, tmp_path):
    # the store re-chunked along the tiles, then the chunks of tile 3 (lower right) broken
    import zarr

    store = tmp_path / "broken.zarr"
    shutil.copytree(ersst, store)
    g = zarr.open_group(str(store), mode="r+")
    sst = g["sst"][:]
    attrs = dict(g["sst"].attrs)
    del g["sst"]
    new = g.create_dataset("sst", data=sst, chunks=(16, 45, 90), fill_value=np.nan)
    new.attrs.update(attrs)
    broken = {n: (store / "sst" / n).read_bytes() for n in os.listdir(store / "sst") if n.endswith(".1.1")}
    assert len(broken) == 8
    for n in broken:
        (store / "sst" / n).write_bytes(b"not a blosc frame")
    out = tmp_path / "out" / "broken.zolv"
    out.parent.mkdir()
    scratch = tmp_path / "scratch"
    with pytest.raises(TileError, match=r"tile 3 \(row 1, col 1") as info:
        encode_tiled(store, out, tile=TILE, client=client, scratch_dir=scratch, measure=False, **SETTINGS)
    err = info.value
    assert err.tile_index == 3 and err.tiles_total == 4
    assert err.__cause__ is err.original and str(err.original) in str(err)
    assert not out.exists() and os.listdir(out.parent) == []
    # the tiles that were done (or running, then finished) are kept, nothing else
    kept = sorted(p.name for p in scratch.glob(".dazuze-tiles-*/*") if not p.name.startswith("."))
    if kept:
        assert f"kept in {err.kept}" in str(err) and os.path.dirname(err.kept) == str(scratch)
        assert {n.rsplit(".", 1)[1] for n in kept} == {"json", "zolvc"} and "y45_89-x90_180" not in " ".join(kept)
    else:
        assert os.listdir(scratch) == [] and err.kept is None
    # the store repaired, a resumed run encodes only what is missing
    for n, data in broken.items():
        (store / "sst" / n).write_bytes(data)
    summary = encode_tiled(store, out, tile=TILE, client=client, scratch_dir=scratch, measure=False, resume=True,
                           **SETTINGS)
    assert summary["resumed"] == len(kept) // 2
    assert [t.get("resumed", False) for t in summary["tiles"]].count(True) == len(kept) // 2
    assert_complete(out, (128, 89, 180))
    assert os.listdir(scratch) == []


def test_a_run_past_its_timeout_stops_and_its_cancelled_tiles_leave_nothing(client, ersst, tmp_path):
    # tiles that train for seconds each (about 10,000 steps), so the run cannot end within the
    # timeout on any machine, and those still training when it gives up end within the wait below
    settings = dict(SETTINGS, timeout=1.0, epochs=20)
    out = tmp_path / "late.zolv"
    out.write_bytes(b"the previous run's file")
    with pytest.raises(TimeoutError, match="longer than 1.0 s"):
        encode_tiled(ersst, out, tile=TILE, client=client, scratch_dir=tmp_path / "scratch", **settings)
    # whether the deadline came while the tiles trained or while the written file was measured,
    # the file it would have replaced is untouched
    assert out.read_bytes() == b"the previous run's file"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".late")] == []
    # tiles still training when the run gave up clean up after themselves; a cancelled
    # tile leaves the scheduler's books before its thread on the worker has finished,
    # so the wait is for the scratch folder itself
    scratch = tmp_path / "scratch"

    def leftovers():  # anything but the run's folder with finished tiles kept for a resumed run
        return [p for p in scratch.rglob("*") if not (p.name.startswith("tile-") or p.name == ".lock"
                                                      or (p.is_dir() and (p / ".lock").exists()))]

    deadline = time.monotonic() + 60
    while (any(client.processing().values()) or leftovers()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert leftovers() == []


def test_a_worker_killed_mid_run_still_gives_a_complete_container(client, ersst, tmp_path):
    out = tmp_path / "killed.zolv"
    result = {}

    def run():
        try:
            result["summary"] = encode_tiled(ersst, out, tile=TILE, client=client, measure=False, **SETTINGS)
        except BaseException as exc:  # reported below
            result["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    victim, deadline = None, time.monotonic() + 60
    while victim is None and time.monotonic() < deadline:
        busy = {a: [k for k in keys if "-tile-" in str(k)] for a, keys in client.processing().items()}
        busy = {a: keys for a, keys in busy.items() if keys}
        if busy:
            time.sleep(0.3)  # into the tile's training
            victim, keys = next(iter(busy.items()))
        time.sleep(0.02)
    assert victim is not None, "no tile task started"
    pid = client.run(os.getpid, workers=[victim])[victim]
    lost = client.processing(workers=[victim]).get(victim, ())
    os.kill(pid, signal.SIGKILL)
    worker.join(timeout=150)
    assert not worker.is_alive(), "the tiled run did not end"
    assert "error" not in result, result.get("error")
    assert_complete(out, (128, 89, 180))
    # the tile the killed worker was running was encoded again by a live worker
    lost = [int(str(k).rsplit("-", 1)[1]) for k in lost if "-tile-" in str(k)]
    assert lost and all(result["summary"]["tiles"][i]["worker"] != victim for i in lost)
    rebuilt = reconstruct(out)
    np.testing.assert_array_equal(np.isnan(rebuilt), np.isnan(source_cube(ersst)))


# ---- paths checked before any work ------------------------------------------------------------

def small_sources(root):
    """A two-frame GeoTIFF folder and a copy-free two-frame Zarr store, 4 x 6 pixels each."""
    import rasterio
    import zarr
    from rasterio.transform import from_origin

    folder = root / "frames"
    folder.mkdir()
    for d in ("2020-01-01", "2020-01-02"):
        with rasterio.open(folder / f"frame_{d}.tif", "w", driver="GTiff", height=4, width=6, count=1,
                           dtype="float32", crs="EPSG:4326", transform=from_origin(0, 4, 1, 1)) as ds:
            ds.write(np.ones((1, 4, 6), np.float32))
    store = root / "s.zarr"
    g = zarr.open_group(str(store), mode="w")
    t = g.create_dataset("time", data=np.array([0.0, 1.0]))
    t.attrs.update({"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2000-01-01", "calendar": "standard"})
    v = g.create_dataset("v", data=np.ones((2, 4, 6), np.float32), chunks=(1, 4, 6))
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    return folder, store


def tree(root):
    return sorted((str(p.relative_to(root)), p.stat().st_size if p.is_file() else None) for p in root.rglob("*"))


@pytest.mark.parametrize("source, out, scratch, text", [
    ("frames", "frames", None, r"output .*frames is the source .*frames; refusing to write over the input"),
    ("frames", "frames/frame_2020-01-01.tif", None, r"frame_2020-01-01\.tif lies inside the source"),
    ("frames", "frames/new.zolv", None, r"new\.zolv lies inside the source"),
    ("s.zarr", "s.zarr", None, r"is the source .*s\.zarr"),
    ("s.zarr", "s.zarr/v/0.0.0", None, r"0\.0\.0 lies inside the source"),
    ("s.zarr", "link/v/x.zolv", None, r"x\.zolv lies inside the source"),  # through a link to the store
    ("frames", "out.zolv", "frames/scratch", r"scratch folder .*frames/scratch lies inside the source"),
])
def test_an_output_inside_the_source_is_refused_before_any_work(tmp_path, source, out, scratch, text):
    small_sources(tmp_path)
    (tmp_path / "link").symlink_to(tmp_path / "s.zarr")
    before = tree(tmp_path)
    kw = dict(variable="v", valid_range=(0, 2)) if source.endswith(".zarr") else {}
    with pytest.raises(ValueError, match=text):
        encode_tiled(tmp_path / source, tmp_path / out, tile=(2, 3), client="tcp://127.0.0.1:9",  # never contacted
                     scratch_dir=None if scratch is None else tmp_path / scratch, **kw)
    assert tree(tmp_path) == before


def _unwritable(tmp_path):
    """A folder this process cannot create files in (root ignores permission bits: /sys then)."""
    if os.geteuid() != 0:
        folder = tmp_path / "locked"
        folder.mkdir(mode=0o555)
        return folder
    import pathlib

    return pathlib.Path("/sys")


@pytest.mark.parametrize("make_out, text", [
    (lambda p: p / "frames" / "..", r"is the source|is not a regular file but a folder"),
    (lambda p: (p / "dir.zolv").mkdir() or p / "dir.zolv", r"dir\.zolv is not a regular file but a folder"),
    (lambda p: os.mkfifo(p / "fifo.zolv") or p / "fifo.zolv", r"fifo\.zolv is not a regular file but a special"),
    (lambda p: p / "missing" / "x.zolv", r"output folder .*missing does not exist"),
    (lambda p: _unwritable(p) / "x.zolv", r"output folder .* cannot be written"),
    (lambda p: str(p / "x.zolv") + os.sep, r"ends with a separator: it names a folder"),
])
def test_an_output_that_cannot_be_written_is_refused_before_any_work(tmp_path, make_out, text):
    small_sources(tmp_path)
    out = make_out(tmp_path)
    before = tree(tmp_path)
    with pytest.raises(ValueError, match=text):
        encode_tiled(tmp_path / "frames", out, tile=(2, 3), client="tcp://127.0.0.1:9")
    assert tree(tmp_path) == before


def test_a_missing_source_is_refused_before_any_work(tmp_path):
    with pytest.raises(ValueError, match=r"^tiled source not found: .*nothing\.zarr$"):
        encode_tiled(tmp_path / "nothing.zarr", tmp_path / "x.zolv", tile=(2, 3), client="tcp://127.0.0.1:9")
    assert os.listdir(tmp_path) == []


# ---- no data ---------------------------------------------------------------------------------

@pytest.mark.parametrize("overlap", [0, None])
@pytest.mark.parametrize("kind", ["zarr", "folder"])
def test_a_tile_wholly_in_no_data_stores_only_its_mask_and_the_smallest_model(client, ersst, shared_data, tmp_path, capsys, kind,
                                                                              overlap):
    # in 14-row tiles the last one, rows 84:89, lies in Antarctica: no value in any frame (with the
    # default overlap its chunk reaches into rows 80:84, which hold values: its neighbour gives those)
    out = tmp_path / "ice.zolv"
    settings = dict(SETTINGS, save_residuals=False, overlap=overlap)
    if kind == "folder":
        settings = {k: v for k, v in settings.items() if k not in ("variable", "valid_range")}
    source = ersst if kind == "zarr" else shared_data / "ersst_2010_2020_tif"
    capsys.readouterr()
    summary = encode_tiled(source, out, tile=(14, 180), client=client, **settings)
    assert len(summary["tiles"]) == 7 and summary["chunks"] == 7
    empty = summary["tiles"][6]
    assert empty["bounds"]["y"] == [84, 89] and empty["empty"] and empty["chunk_bytes"] < 2000
    assert not any(t["empty"] for t in summary["tiles"][:6])
    assert empty["errors"][0]["n_valid"] == 0
    printed = capsys.readouterr().out.splitlines()
    assert [l.split(",")[0] for l in printed if l.startswith("  tiles measured")][-1] == "  tiles measured 7 / 7"
    lines = [l for l in printed if l.startswith("  tiles encoded")]
    assert [l.split(",")[0] for l in lines] == [f"  tiles encoded {n} / 7" for n in range(1, 8)]
    assert all(", ETA " in l for l in lines[:-1]) and "ETA" not in lines[-1]
    rebuilt = reconstruct(out)
    np.testing.assert_array_equal(np.isnan(rebuilt), np.isnan(source_cube(ersst)))
    assert np.isnan(rebuilt[:, 84:]).all()


def test_a_band_without_any_valid_value_fails_the_run_and_writes_nothing(client, tmp_path):
    import rasterio
    from rasterio.transform import from_origin

    folder = tmp_path / "frames"
    folder.mkdir()
    for d in ("2020-01-01", "2020-01-02", "2020-01-03"):
        data = np.stack([np.full((4, 6), 3.0, np.float32), np.full((4, 6), -9999.0, np.float32)])
        with rasterio.open(folder / f"frame_{d}.tif", "w", driver="GTiff", height=4, width=6, count=2,
                           dtype="float32", crs="EPSG:4326", transform=from_origin(0, 4, 1, 1),
                           nodata=-9999.0) as ds:
            ds.write(data)
    out = tmp_path / "out.zolv"
    with pytest.raises(ValueError, match=r"frames holds no valid value: every pixel of every tile is no data"):
        encode_tiled(folder, out, tile=(2, 3), client=client, expected_bands=2, epochs=1, batch_size=64,
                     **{k: v for k, v in SETTINGS.items() if k in ("xy_hash_size", "t_hash_size")})
    assert sorted(os.listdir(tmp_path)) == ["frames"]


# ---- signals and shutdown ----------------------------------------------------------------------

def _python(code, *args, **kw):
    import subprocess
    import sys

    import dazuze

    src = os.path.dirname(os.path.dirname(os.path.abspath(dazuze.__file__)))
    env = dict(os.environ, PYTHONPATH=src, PYTHONUNBUFFERED="1")
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kw)


LONG_RUN = """
import sys
from dazuze.tiled import encode_tiled
if __name__ == "__main__":
    encode_tiled(sys.argv[1], sys.argv[2], tile=(45, 90), variable="sst", valid_range=(-2.0, 35.0), n_workers=2,
                 epochs=500, batch_size=1024, early_stop=False, xy_hash_size=2 ** 10, xy_n_levels=4,
                 t_hash_size=2 ** 9, t_n_levels=3, decoder_hidden=16, n_hidden_layers=1)
"""


def test_sigterm_of_the_driver_stops_the_run_and_leaves_no_scratch(ersst, tmp_path):
    out = tmp_path / "x.zolv"
    proc = _python(LONG_RUN, ersst, out)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not list(tmp_path.glob(".dazuze-tiles-*/work/tile*")):
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.05)
    assert list(tmp_path.glob(".dazuze-tiles-*/work/tile*")), "no tile started"
    time.sleep(1.0)  # into the tiles' training
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == -signal.SIGTERM
    assert os.listdir(tmp_path) == []
    assert "terminate called" not in err and "Aborted" not in err


def test_a_worker_process_that_shuts_down_while_a_tile_trains_does_not_abort(ersst, tmp_path):
    # the interpreter finalizes with the training thread inside the engine: without the
    # exit hook that thread is ended by pthread_exit, whose unwinding aborts the C++ runtime
    # (a child process started by multiprocessing, as a Dask nanny starts its workers)
    code = """
import contextlib, io, multiprocessing, sys, threading
from dazuze.tiled import DEFAULT_MODEL, _tile_training

def train(store, started):
    from dazuze.encoder.compressor import ZOLVCompressor
    with _tile_training(), contextlib.redirect_stdout(io.StringIO()):
        c = ZOLVCompressor(train_mode="native_cpu")
        c.load_dataset_zarr(store, variable="sst", valid_range=(-2.0, 35.0))
        c.prepare_training_data_optimized()
        c.build_zolv_model(**dict(DEFAULT_MODEL, xy_hash_size=2 ** 10, t_hash_size=2 ** 9, decoder_hidden=16))
        started.set()
        c.fit(epochs=500, batch_size=1024, early_stop=False)

def worker(store):
    started = threading.Event()
    threading.Thread(target=train, args=(store, started), daemon=True).start()
    started.wait(120)

if __name__ == "__main__":
    p = multiprocessing.get_context("spawn").Process(target=worker, args=(sys.argv[1],))
    p.start()
    p.join(180)
    print("exitcode", p.exitcode)
"""
    (tmp_path / "probe.py").write_text(code)  # spawn imports the main module by its file
    proc = _python("import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
                   tmp_path / "probe.py", ersst)
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 0 and out.split() == ["exitcode", "0"], err
    assert "terminate called" not in err, err


def test_progress_lines_count_the_tiles_with_an_eta():
    from dazuze.tiled import _progress_line

    assert _progress_line("tiles encoded", 1, 4, 10.2) == "  tiles encoded 1 / 4, 10 s elapsed, ETA 31 s"
    assert _progress_line("tiles encoded", 4, 4, 40.0) == "  tiles encoded 4 / 4, 40 s elapsed"


# ---- engine threads and memory per task -------------------------------------------------------

def test_engine_threads_follow_the_workers_present_when_the_task_starts(client, ersst):
    from dazuze.tiled import TileJob, TileSettings, _engine_threads, describe_source

    spec = describe_source(ersst, "sst", VALID)
    job = TileJob(spec, tile_grid(89, 180, TILE)[0], TileSettings(), "/nonexistent", {"127.0.0.1": 100})
    cores = len(os.sched_getaffinity(0))
    # the figure given at submit time says 100 tasks share the host; two workers are there now
    assert client.submit(_engine_threads, job, pure=False).result() == max(1, cores // 2)


def test_a_tiles_peak_memory_is_its_own_not_the_workers_lifetime_peak(client, ersst, tmp_path):
    def balloon():  # a worker that once held 600 MiB
        a = np.ones(600 << 20, np.uint8)
        return int(a.sum() > 0)

    assert set(client.run(balloon).values()) == {1}
    summary = encode_tiled(ersst, tmp_path / "o.zolv", tile=(45, 180), client=client, measure=False, **SETTINGS)
    for t in summary["tiles"]:
        assert 50 << 20 < t["peak_rss"] < 500 << 20


# ---- tiles in time ----------------------------------------------------------------------------

def test_tiles_in_time_cut_the_time_axis_and_rebuild_within_the_bound(client, ersst, tmp_path):
    out = tmp_path / "slabs.zolv"
    # 128 frames in slabs of 60: the last 8 frames are a sliver and join the second slab
    summary = encode_tiled(ersst, out, tile=(60, 45, 90), client=client, **SETTINGS)
    cont = read_container(out)
    assert cont.meta.shape == [128, 89, 180, 1]
    grid = cont.manifest.chunk_grid
    assert (grid["time"].n, grid["y"].n, grid["x"].n) == (2, 2, 2)
    assert grid["time"].to_dict()["sizes"] == [60, 68]
    assert sorted((tuple(e.id), tuple(e.bounds["time"])) for e in cont.manifest.chunks) == [
        ((k, i, j), t) for k, t in enumerate([(0, 60), (60, 128)]) for i in range(2) for j in range(2)]
    whole = ZarrStreamingSource(str(ersst), variable="sst", valid_range=VALID).build_meta_info()
    assert len(cont.meta.time.values) == 128
    assert [v[:10] for v in cont.meta.time.values] == [str(t)[:10] for t in whole["timestamps"]]
    # every slab's model sits at its frames' place on the whole axis: the rectified bound holds
    truth = source_cube(ersst)
    rebuilt = reconstruct(out)
    np.testing.assert_array_equal(np.isnan(rebuilt), np.isnan(truth))
    unit = np.float32(VALID[1] - VALID[0] + 1e-6)
    for entry, tile in zip(cont.manifest.chunks, summary["tiles"]):
        win = tuple(slice(*entry.bounds[a]) for a in ("time", "y", "x"))
        alone = reconstruct_chunk(cont.members[entry.file], cont.meta, bounds=entry.bounds)
        np.testing.assert_array_equal(rebuilt[win], alone)
        chunk = read_chunk_bytes(cont.members[entry.file])
        dense = getattr(chunk.meta.residual_info, "outlier_layout", None) in ("dense_v1", "dense_v2")  # in the bound
        half_step = 0.0 if dense else \
            0.5 * float(decode_residuals(chunk.residual, chunk.meta.residual_info).frame_scales.max()) * unit
        err = np.abs(rebuilt[win].astype(np.float64) - truth[win])
        assert np.nanmax(err) <= THRESHOLD + half_step + 1e-4
        assert tile["errors"][0]["max"] == pytest.approx(np.nanmax(err), rel=1e-5, abs=1e-6)
    # a window across the slabs and the tiles
    part = reconstruct(out, window=(slice(55, 66), slice(40, 50), slice(85, 95)))
    np.testing.assert_array_equal(part, rebuilt[55:66, 40:50, 85:95])


def test_tiles_in_time_need_a_zarr_store(shared_data, tmp_path):
    with pytest.raises(ValueError, match=r"cuts the time axis of a Zarr store only"):
        encode_tiled(shared_data / "ersst_2010_2020_tif", tmp_path / "x.zolv", tile=(60, 45, 90),
                     client="tcp://127.0.0.1:9")  # never contacted
    assert os.listdir(tmp_path) == []


def test_kept_tiles_are_keyed_by_the_source_the_settings_and_the_output(ersst, tmp_path):
    import zarr
    from dazuze.tiled import TileSettings, describe_source, run_key

    def key(store=ersst, out="a.zolv", **kw):
        return run_key(describe_source(store, "sst", VALID), TileSettings.from_keywords("zarr", dict(epochs=1, **kw)),
                       tmp_path / out)

    base = key()
    assert key(engine_threads=3) == base  # the engine threads do not shape the blobs
    assert len({base, key(lr=0.02), key(out="b.zolv"), key(overlap=0), key(overlap=6)}) == 5
    # the user's target and the loop's plan shape the blobs too
    assert len({base, key(rmse=0.3), key(rmse=0.2), key(rmse=0.2, step_budget=500), key(rmse=0.2, max_fits=2)}) == 5
    copy = tmp_path / "copy.zarr"
    shutil.copytree(ersst, copy)
    before = key(copy)
    zarr.open_group(str(copy), mode="r+")["sst"].attrs["note"] = "edited"
    assert key(copy) != before != base


def test_every_tile_meets_the_users_target_and_so_does_the_whole_file(client, ersst, tmp_path):
    """rmse=t: each tile's loop aims at t on its own window, fits planned in the step budget
    (below the engine's floor of 2005 steps); the file rebuilt as a whole meets t."""
    target = 0.3
    out = tmp_path / "rate.zolv"
    # up to three fits per tile: the sanitizer build on a shared machine takes about 300 s
    summary = encode_tiled(ersst, out, tile=TILE, client=client, variable="sst", valid_range=VALID, timeout=900,
                           rmse=target, step_budget=400, mask_mode="static", overlap=0)
    for t in summary["tiles"]:
        rate = t["rate"]
        assert rate["met"] and rate["target"] == [target] and 1 <= rate["fits"] <= 3
        assert "/400st" in rate["settings"]  # the plan's steps, not the floor's
        assert t["errors"][0]["rmse"] == pytest.approx(rate["rmse"][0], rel=1e-4)  # the tile's loop measured its chunk
    truth = source_cube(ersst)
    rebuilt = reconstruct(out)
    ok = np.isfinite(truth[..., 0])
    rmse = float(np.sqrt(np.mean((rebuilt[..., 0][ok].astype(np.float64) - truth[..., 0][ok]) ** 2)))
    assert rmse <= target
    assert summary["errors"][0]["rmse"] == pytest.approx(rmse, rel=1e-5)
    import io

    from dazuze.tiled import print_summary

    text = io.StringIO()
    print_summary(summary, file=text)
    assert text.getvalue().count("target met in") == 4
