"""Containers rebuilt from the file alone (dazuze.decode) with the real engine, against
the cube the compressor was given."""
import contextlib
import dataclasses
import io

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.decode import cube_mapping, error_stats, reconstruct, reconstruct_chunk, residual_half_steps
from dazuze.format.chunk_io import decode_weights
from dazuze.format.container import read_container, write_container
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest
from testkit import ROUND_TRIP_MODEL, NoImportEngine

MODEL = ROUND_TRIP_MODEL


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


def folder_model(shared_data, block=1, use_log=False):
    """A tiny model fitted on the bcsd_1999 GeoTIFF frames: (compressor, cube, no-data)."""
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu", global_start_date="1999-01-01",
                global_end_date="1999-12-31")
    quiet(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    cube, nodata = obj.volume.copy(), obj.nodata_mask_vol.copy()
    fit_tiny(obj, block, use_log)
    return obj, cube, nodata


def fit_tiny(obj, block, use_log):
    quiet(obj.prepare_training_data_optimized, use_log=use_log, block_size=(block, block))
    quiet(obj.build_zolv_model, block_size=(block, block), **MODEL)
    quiet(obj.fit, epochs=2, batch_size=1024, early_stop=False)


def zarr_model(shared_data, name, variable, valid_range, streamed, block=1, use_log=False):
    """A tiny model fitted on a Zarr store, in memory or streamed: (compressor, physical cube, no-data)."""
    from dazuze.encoder.streaming_sources import ZarrStreamingSource

    path = str(shared_data / name)
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu")
    load = obj.load_dataset_zarr_streaming if streamed else obj.load_dataset_zarr
    quiet(load, path, variable=variable, valid_range=valid_range)
    # the source in physical units: the store's values clipped to the valid range
    raw = ZarrStreamingSource(path, variable=variable)
    cube = raw.read_timesteps(np.arange(raw.n_timesteps))
    nodata = np.isnan(cube).any(axis=-1)
    cube = np.clip(cube, *valid_range)
    fit_tiny(obj, block, use_log)
    return obj, cube, nodata


def with_nan(cube, nodata):
    ref = np.array(cube, dtype=np.float32, copy=True)
    ref[nodata] = np.nan
    return ref


def assert_stats_close(recorded, measured, rtol, mae_rtol=None):
    for rec, got in zip(recorded["bands"], measured):
        for key in ("rmse", "mae", "max"):
            tol = mae_rtol if key == "mae" and mae_rtol is not None else rtol
            assert got[key] == pytest.approx(rec[key], rel=tol, abs=1e-6), key


@pytest.fixture(scope="module")
def fitted(shared_data):
    return folder_model(shared_data)


def test_rebuild_matches_the_replay_of_the_stored_weights(fitted, tmp_path):
    obj, cube, nodata = fitted
    fn = tmp_path / "a.zolv"
    quiet(obj.save_zolv, str(fn), quantization_bit=8, mask_mode="dynamic", save_residuals=False)
    rebuilt = reconstruct(fn)
    assert rebuilt.dtype == np.float32 and rebuilt.shape == cube.shape
    np.testing.assert_array_equal(np.isnan(rebuilt).any(axis=-1), nodata)
    np.testing.assert_array_equal(np.isnan(rebuilt).all(axis=-1), nodata)
    # the engine's own replay, once it holds the weights the file stores
    saved, names = obj.model.export_weight_components()
    ch = read_container(fn).chunk()
    decoded = decode_weights(ch.weights, ch.meta.quantization_info)
    obj.model.load_weight_components([a for _, a in decoded])
    try:
        replay = quiet(obj.compute_quality_metrics)
    finally:
        obj.model.load_weight_components(saved)
    assert replay["n_valid"] == int((~nodata).sum())
    # the replay measures against the normalised cube mapped back: float32 rounding apart
    assert_stats_close(replay, error_stats(rebuilt, with_nan(cube, nodata)), 1e-5)


def test_windows_and_chunks_placed_at_their_bounds(fitted, tmp_path):
    obj, cube, _ = fitted
    fn = tmp_path / "one.zolv"
    quiet(obj.save_zolv, str(fn), quantization_bit=16, mask_mode="dynamic", save_residuals=False)
    whole = reconstruct(fn)
    T, H, W, C = whole.shape
    np.testing.assert_array_equal(reconstruct(fn, window=(2, 5, 3, 20, 7, 50)), whole[2:5, 3:20, 7:50])
    np.testing.assert_array_equal(reconstruct(fn, window=(slice(None), slice(1, 4), slice(-3, None))),
                                  whole[:, 1:4, -3:])

    # the same chunk twice, side by side on a grid twice as wide
    cont = read_container(fn)
    blob = cont.chunk_bytes()
    meta = dataclasses.replace(cont.meta, shape=[T, H, 2 * W, C])
    entries = [ChunkEntry(id=[0, 0, k], bounds={"time": [0, T], "y": [0, H], "x": [k * W, (k + 1) * W]},
                          file=f"chunks/time0_y0_x{k}.zolvc", size_bytes=len(blob)) for k in (0, 1)]
    grid = {"time": AxisChunking(1, True, T), "y": AxisChunking(1, True, H), "x": AxisChunking(2, True, W)}
    two = tmp_path / "two.zolv"
    write_container(two, meta, Manifest(grid, entries), [(e.file, blob) for e in entries])
    both = reconstruct(two)
    np.testing.assert_array_equal(both, np.concatenate([whole, whole], axis=2))
    np.testing.assert_array_equal(reconstruct(two, window=(0, 2, 0, H, W - 5, W + 5)),
                                  np.concatenate([whole[:2, :, -5:], whole[:2, :, :5]], axis=2))
    np.testing.assert_array_equal(
        reconstruct_chunk(blob, meta, bounds=entries[1].bounds, window=(1, 3, 0, 4, W + 2, 2 * W)),
        whole[1:3, 0:4, 2:])

    # a bare chunk blob with the dataset record its save returns
    blob_file = tmp_path / "tiles" / "c0.zolvc"
    blob_meta, _, _ = quiet(obj.save_chunk_blob, blob_file, quantization_bit=16, mask_mode="dynamic")
    np.testing.assert_array_equal(reconstruct_chunk(blob_file.read_bytes(), blob_meta), whole)
    np.testing.assert_array_equal(reconstruct_chunk(blob_file.read_bytes(), blob_meta.to_dict()), whole)


@pytest.mark.parametrize("window, needle", [
    ((0, 13, 0, 1, 0, 1), "time range"),
    ((0, 1, 0, 1), "window must be"),
    ((slice(0, 4, 2), slice(None), slice(None)), "step 1"),
])
def test_bad_windows_are_refused(fitted, tmp_path, window, needle):
    obj, _, _ = fitted
    fn = tmp_path / "w.zolv"
    quiet(obj.save_zolv, str(fn), quantization_bit=8, mask_mode="no", save_residuals=False)
    with pytest.raises(ValueError, match=needle):
        reconstruct(fn, window=window)


# --------------------------------------------------------------------------- round trips

CASES = {
    # name: (source, block, log, weight quantisations, threshold in physical units)
    "folder": ("folder", 1, False, (8, 16, 0), [20.0, 1.0]),
    "folder-2x2-log": ("folder", 2, True, (8, 0), [20.0, 1.0]),
    "folder-2x2": ("folder", 2, False, (16,), [20.0, 1.0]),
    "folder-log": ("folder", 1, True, (16,), [20.0, 1.0]),
    "zarr-in-memory": ("zarr", 1, False, (8,), [1.0]),
    "zarr-in-memory-2x2-log": ("zarr", 2, True, (16,), [1.0]),
    "zarr-streamed": ("stream", 1, False, (8, 0), [5.0]),
    "zarr-streamed-2x2-log": ("stream", 2, True, (16,), [5.0]),
}


def representation_error(obj):
    """Per band, a bound of how far the replays' reference (the training values mapped back
    to the units of the cube) lies from the cube itself: the normalisation's 1e-6 in the
    range and float32 rounding, through expm1 for a log layout."""
    dr = np.asarray(obj.meta_info["data_range"], np.float64).reshape(-1, 2)
    big = np.abs(dr).max(axis=1)
    d = 1e-6 + 1e-6 * (big + dr[:, 1] - dr[:, 0])
    if obj.meta_info.get("use_log"):
        d = 2.0 * (1.0 + np.expm1(dr[:, 1])) * d
    return d


def assert_stats_within(recorded, measured, unit, delta, room=None):
    """The measured figures of a file against the recorded ones (training units x unit): each
    within `delta` of the record, and above it by at most `room` (per statistic)."""
    for b, (rec, got) in enumerate(zip(recorded["bands"], measured)):
        for key in ("rmse", "mae", "max"):
            want = rec[key] * unit
            extra = 0.0 if room is None else float(room[key][b])
            assert want - delta[b] <= got[key] <= want + delta[b] + extra, (key, b, got[key], want, delta[b], extra)


def sampled_frames(T, n=24):
    return np.unique(np.rint(np.linspace(0, T - 1, min(n, T))).astype(np.int64))


@pytest.fixture(scope="module", params=list(CASES))
def case(request, shared_data):
    source, block, log, quants, threshold = CASES[request.param]
    if source == "folder":
        obj, cube, nodata = folder_model(shared_data, block, log)
    elif source == "zarr":
        obj, cube, nodata = zarr_model(shared_data, "bcsd_1999.zarr", "tas", (-5.0, 35.0), False, block, log)
    else:
        obj, cube, nodata = zarr_model(shared_data, "stageiv_precip.zarr", "precip", (0.0, 200.0), True, block,
                                       log)
    return request.param, obj, cube, nodata, quants, threshold


def test_rectified_files_keep_their_promise(case, tmp_path):
    name, obj, cube, nodata, quants, threshold = case
    C = cube.shape[3]
    thr = np.asarray(threshold * (C if len(threshold) == 1 else 1), np.float64)
    # the residual threshold is in the units of the training data
    mapping = cube_mapping(obj)
    unit = mapping[0] if mapping else 1.0
    valid = ~nodata
    for q in quants:
        fn = tmp_path / f"{name}-{q}.zolv"
        quiet(obj.save_zolv, str(fn), quantization_bit=q, mask_mode="dynamic", save_residuals=True,
              residual_threshold=list(thr / unit))
        rect = fn.with_name(f"{name}-{q}-rectified.zolv")
        assert rect.exists(), "the tiny model leaves outliers for the track"
        std_file, rect_file = read_container(fn), read_container(rect)
        rebuilt_std, rebuilt = reconstruct(fn), reconstruct(rect)
        for r in (rebuilt_std, rebuilt):
            np.testing.assert_array_equal(np.isnan(r).any(axis=-1), nodata)
            np.testing.assert_array_equal(np.isnan(r).all(axis=-1), nodata)
        # every valid value within its threshold + half a residual step, in physical units
        err = np.abs(rebuilt.astype(np.float64) - cube)
        hs = residual_half_steps(rect)  # physical units
        limit = thr + hs
        slack = 1e-5 * np.maximum(1.0, np.abs(cube))
        assert np.all((err <= limit + slack)[valid]), (name, q, float(np.max((err - limit)[valid])))
        # the recorded metrics are those of the files (recorded in the training units)
        ref = np.where(nodata[..., None], np.nan, cube)
        delta = representation_error(obj) * unit
        before = std_file.chunk().meta.extras["quality_metrics"]
        after = rect_file.chunk().meta.extras["quality_metrics"]
        assert before["source"] == "model" and after["source"] == "residual"
        assert rect_file.chunk().meta.extras["quality_metrics_pre_residual"] == before
        assert_stats_within(before, error_stats(rebuilt_std, ref), unit, delta)
        # after correction the record counts a corrected value as exact; the file holds it
        # within half a residual step
        hs = np.where(valid[..., None], hs, 0.0)
        n = valid.sum()
        outlier_room = {"mae": hs.sum(axis=(0, 1, 2)) / n, "rmse": np.sqrt((hs ** 2).sum(axis=(0, 1, 2)) / n),
                        "max": hs.max(axis=(0, 1, 2))}
        assert_stats_within(after, error_stats(rebuilt, ref), unit, delta, outlier_room)


def test_sampled_metrics_are_those_of_the_file(case, tmp_path):
    name, obj, cube, nodata, quants, _ = case
    fn = tmp_path / f"{name}.zolv"
    quiet(obj.save_zolv, str(fn), quantization_bit=quants[0], mask_mode="dynamic", save_residuals=False)
    rec = read_container(fn).chunk().meta.extras["quality_metrics"]
    frames = sampled_frames(cube.shape[0])
    assert rec["source"].endswith(f"sampled({frames.size} frames)")
    mapping = cube_mapping(obj)
    unit = mapping[0] if mapping else 1.0
    ref = np.where(nodata[..., None], np.nan, cube)[frames]
    got = error_stats(reconstruct(fn)[frames], ref)
    assert rec["n_valid"] == got[0]["n"]
    assert_stats_within(rec, got, unit, representation_error(obj) * unit)


# --------------------------------------------------------------------------- the engine around a save


def weights_of(model):
    return [np.asarray(a, np.float32).copy() for a in model.export_weight_components()[0]]


def assert_same_bits(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x.view(np.uint32), y.view(np.uint32))


def test_a_save_leaves_the_engine_as_it_was(shared_data, tmp_path):
    saving, _, _ = folder_model(shared_data)
    untouched, _, _ = folder_model(shared_data)
    engine, before = saving.model, weights_of(saving.model)
    metrics = quiet(saving.compute_quality_metrics)
    quiet(saving.save_zolv, str(tmp_path / "a.zolv"), quantization_bit=8, mask_mode="dynamic", save_residuals=True,
          residual_threshold=[20.0, 1.0])
    quiet(saving.save_zolv, str(tmp_path / "b.zolv"), quantization_bit=0, mask_mode="no", save_residuals=False)
    assert saving.model is engine and engine.step_count == untouched.model.step_count
    assert_same_bits(weights_of(engine), before)
    assert quiet(saving.compute_quality_metrics) == metrics
    # training goes on exactly as without the saves (optimizer state included)
    for obj in (saving, untouched):
        quiet(obj.fit, epochs=1, batch_size=1024, early_stop=False)
    assert_same_bits(weights_of(saving.model), weights_of(untouched.model))


@pytest.mark.parametrize("save_residuals, replay, bits", [(True, "compute_residuals", 8),
                                                           (False, "compute_quality_metrics", 16),
                                                           (False, "compute_quality_metrics", 0)])
@pytest.mark.parametrize("fault", [KeyboardInterrupt, ValueError])
def test_the_replay_sees_the_stored_weights_and_any_exit_restores_the_engine(fitted, tmp_path, save_residuals,
                                                                             replay, bits, fault):
    obj, _, _ = fitted
    engine, before = obj.model, weights_of(obj.model)
    seen = []

    def failing_replay(*args, **kwargs):
        seen.append(weights_of(obj.model))
        raise fault("stop")

    setattr(obj, replay, failing_replay)
    fn = tmp_path / "x.zolv"
    try:
        with pytest.raises(fault, match="stop"):
            quiet(obj.save_zolv, str(fn), quantization_bit=bits, mask_mode="no", save_residuals=save_residuals,
                  residual_threshold=[20.0, 1.0])
    finally:
        delattr(obj, replay)
    assert obj.model is engine and not fn.exists()
    assert_same_bits(weights_of(engine), before)
    # what the replay measured: the weights as a reader decodes them from that section
    quiet(obj.save_zolv, str(fn), quantization_bit=bits, mask_mode="no", save_residuals=False)
    ch = read_container(fn).chunk()
    sizes = [a.size for a in before]
    assert_same_bits(seen[0], [a for _, a in decode_weights(ch.weights, ch.meta.quantization_info, sizes=sizes)])


def test_an_engine_without_weight_import_is_replayed_as_it_is(fitted, tmp_path):
    obj, _, _ = fitted
    engine = obj.model
    as_is = quiet(obj.compute_quality_metrics)
    obj.model = NoImportEngine(engine)
    try:
        quiet(obj.save_zolv, str(tmp_path / "n.zolv"), quantization_bit=8, mask_mode="no", save_residuals=False)
    finally:
        obj.model = engine
    assert read_container(tmp_path / "n.zolv").chunk().meta.extras["quality_metrics"] == as_is


# --------------------------------------------------------------------------- physical units of a [0, 1] cube


@pytest.mark.parametrize("loads, mapped", [
    (["zarr"], True),
    (["stream"], False),           # the streamed training range is the valid range: physical already
    (["zarr", "folder"], False),   # a later load does not inherit the mapping
    (["folder", "zarr"], True),
    (["zarr-no-range"], False),
])
def test_the_dataset_record_maps_a_unit_cube_back_to_physical_values(shared_data, loads, mapped):
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu")
    for load in loads:
        if load == "folder":
            quiet(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
        elif load == "stream":
            quiet(obj.load_dataset_zarr_streaming, str(shared_data / "bcsd_1999.zarr"), variable=["pr", "tas"],
                  valid_range=(-5.0, 900.0))
        else:
            zarr_path = shared_data / ("stageiv_precip.zarr" if load == "zarr-no-range" else "bcsd_1999.zarr")
            if load == "zarr-no-range":
                quiet(obj.load_dataset_zarr_streaming, str(zarr_path), variable="precip")
                obj.streaming_source = None  # held in memory without a range: physical units
            else:
                quiet(obj.load_dataset_zarr, str(zarr_path), variable=["pr", "tas"], valid_range=(-5.0, 900.0))
    n_bands = obj.meta_info["n_bands"]
    meta = quiet(obj._build_outer_meta, [1, 1, 1, n_bands])
    got = [b.extras.get("value_mapping") for b in meta.bands]
    if mapped:
        assert got == [{"scale": float(np.float32(905.0 + 1e-6)), "offset": -5.0}] * 2
        assert cube_mapping(obj) == (float(np.float32(905.0 + 1e-6)), -5.0)
        rt = type(meta).from_dict(meta.to_dict())
        assert [b.extras["value_mapping"] for b in rt.bands] == got
    else:
        assert got == [None] * n_bands and cube_mapping(obj) is None


# --------------------------------------------------------------------------- the parallel decoder


@pytest.fixture(scope="module", params=[(1, False), (2, True), (2, False), (1, True)], ids=lambda p: f"{p[0]}x{p[0]}"
                f"{'-log' if p[1] else ''}")
def variant(request, shared_data):
    block, log = request.param
    obj, _, _ = folder_model(shared_data, block, log)
    return obj


def _same_bits(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype == np.float32
    np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("mask_mode, bits", [("dynamic", 8), ("static", 16), ("no", 0)])
def test_the_parallel_decoder_gives_the_values_of_the_one_engine_path(variant, tmp_path, monkeypatch, mask_mode,
                                                                    bits):
    """Cells skipped through the mask, batches on several engines (or on one engine of several
    threads, as for a model too large for one per core), the steps after the model per slab of
    frames: the same bits as one engine over every cell of every frame."""
    import decode_reference

    import dazuze.decode

    fn = tmp_path / "v.zolv"
    quiet(variant.save_zolv, str(fn), quantization_bit=bits, mask_mode=mask_mode, save_residuals=True,
          residual_threshold=[20.0, 1.0])
    files = [fn] + [p for p in [tmp_path / "v-rectified.zolv"] if p.exists()]
    assert len(files) == 2 or mask_mode == "no"
    for f in files:
        want = decode_reference.reconstruct(f)
        for threads in (1, 3, None):
            _same_bits(reconstruct(f, threads=threads), want)
        window = (1, 7, 3, 20, 5, 61)  # odd edges: partial blocks on every side
        _same_bits(reconstruct(f, window=window, threads=4), decode_reference.reconstruct(f, window=window))
        with monkeypatch.context() as m:
            m.setattr(dazuze.decode, "ENGINE_MEMORY_BUDGET", 1)
            _same_bits(reconstruct(f, threads=4), want)
