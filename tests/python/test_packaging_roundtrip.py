"""End to end: a container saved from the bcsd_1999 GeoTIFF frames through the real
loader, layout, engine and residual track, read back with the format library.
"""
import contextlib
import io

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.decode import reconstruct
from dazuze.format.chunk_io import decode_mask, decode_residuals, decode_weights, read_chunk_bytes
from dazuze.format.container import read_container
from testkit import ROUND_TRIP_MODEL

MODEL = ROUND_TRIP_MODEL
THRESHOLD = [20.0, 1.0]  # pr (mm), tas (degC)


def run(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


@pytest.fixture(scope="module")
def saved(shared_data, tmp_path_factory):
    obj = run(comp.ZOLVCompressor, train_mode="native_cpu", global_start_date="1999-01-01",
              global_end_date="1999-12-31")
    run(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    cube, nodata = obj.volume.copy(), obj.nodata_mask_vol.copy()
    run(obj.prepare_training_data_optimized)
    run(obj.build_zolv_model, **MODEL)
    run(obj.fit, epochs=3, batch_size=8192, early_stop=False)
    folder = tmp_path_factory.mktemp("roundtrip")
    fn = folder / "bcsd.zolv"
    run(obj.save_zolv, str(fn), quantization_bit=16, mask_mode="dynamic", save_residuals=True,
        residual_threshold=THRESHOLD)
    return obj, cube, nodata, fn


def test_both_containers_and_their_records(saved):
    obj, cube, nodata, fn = saved
    rect = fn.with_name("bcsd-rectified.zolv")
    assert sorted(p.name for p in fn.parent.iterdir()) == ["bcsd-rectified.zolv", "bcsd.zolv"]
    std, rec = read_container(fn), read_container(rect)
    T, H, W, C = cube.shape
    assert std.format_version == rec.format_version == "0.9"
    assert std.meta.shape == [T, H, W, C] and [b.name for b in std.meta.bands] == ["pr", "tas"]
    assert std.meta.crs == "EPSG:4326" and std.meta.transform.to_list() == [0.125, 0.0, -85.0, 0.0, -0.125, 37.125]
    assert std.meta.time.values[0] == "1999-01-31T00:00:00Z" and len(std.meta.time.values) == T
    assert std.meta.time.global_start == "1999-01-01Z"
    cs, cr = std.chunk(), rec.chunk()
    assert cs.weights == cr.weights and cs.mask == cr.mask and cs.residual == b""
    assert cr.meta.has_residuals and cr.meta.residual_info.outlier_count > 0
    assert cs.meta.train_time_range.n_frames == T
    assert cs.meta.extras["quality_metrics"]["source"] == "model"
    assert cr.meta.extras["quality_metrics"]["source"] == "residual"
    assert cr.meta.extras["quality_metrics_pre_residual"] == cs.meta.extras["quality_metrics"]
    assert cs.meta.model_config["block_size"] == [1, 1]


def test_weights_dequantise_within_one_step(saved):
    obj, _, _, fn = saved
    ch = read_container(fn).chunk()
    q = ch.meta.quantization_info
    params, names = obj.model.export_weight_components()
    decoded = decode_weights(ch.weights, q)
    assert [n for n, _ in decoded] == list(names)
    for (name, got), ref, scale in zip(decoded, params, list(q.scales) + [None]):
        ref = np.asarray(ref, np.float32).ravel()
        if scale is None:  # decoder: half precision, within one half-precision step
            step = np.spacing(np.abs(ref).astype(np.float16)).astype(np.float32)
            assert np.all(np.abs(got - ref) <= step)
        else:
            assert np.all(np.abs(got - ref) <= 1.0 / scale)


def test_mask_equals_input_no_data(saved):
    _, _, nodata, fn = saved
    kind, frames = decode_mask(read_container(fn).chunk().mask)
    assert kind == 1
    np.testing.assert_array_equal(frames, nodata)


def test_residual_track_corrects_every_value(saved):
    # the file as a reader rebuilds it: stored weights, residual track, mask
    obj, cube, nodata, fn = saved
    T, H, W, C = cube.shape
    rect = fn.with_name("bcsd-rectified.zolv")
    ch = read_chunk_bytes(read_container(rect).chunk_bytes())
    info = ch.meta.residual_info
    if info.outlier_layout in ("dense_v1", "dense_v2"):  # the save kept the dense code: each value within the bound
        err = np.abs(cube.astype(np.float64) - reconstruct(rect))[~nodata]
        assert np.all(err <= np.asarray(THRESHOLD, np.float64))
        return
    sec = decode_residuals(ch.residual, info)
    assert sec.shape == (T, H, W, C) and sec.positions.size == info.outlier_count
    corrected = reconstruct(rect).reshape(-1).astype(np.float64)
    if info.value_mode == "native":
        step = np.asarray(info.band_scales, np.float64)[sec.positions % C]
    else:
        frame = sec.positions // (H * W * C)
        step = sec.frame_scales[frame].astype(np.float64)
    target = cube.reshape(-1).astype(np.float64)
    valid = np.repeat(~nodata.reshape(-1), C)
    thr = np.tile(np.asarray(THRESHOLD, np.float64), T * H * W)
    limit = thr.copy()
    limit[sec.positions] += step / 2
    err = np.abs(target - corrected)
    tol = 1e-5 * np.maximum(1.0, np.abs(target))
    assert np.all(err[valid] <= limit[valid] + tol[valid])
    assert not nodata.reshape(-1)[sec.positions // C].any()


def test_block_chunk_blob_mask_and_metrics(shared_data, tmp_path):
    obj = run(comp.ZOLVCompressor, train_mode="native_cpu")
    run(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    nodata = obj.nodata_mask_vol.copy()
    run(obj.prepare_training_data_optimized, block_size=(2, 2))
    run(obj.build_zolv_model, block_size=(2, 2), **MODEL)
    fn = tmp_path / "tiles" / "r0" / "c0.zolvc"
    meta, cm, size = run(obj.save_chunk_blob, fn, quantization_bit=8, mask_mode="static")
    ch = read_chunk_bytes(fn.read_bytes())
    assert size == fn.stat().st_size and meta.shape == list(nodata.shape) + [2]
    kind, frames = decode_mask(ch.mask)
    assert kind == 0
    np.testing.assert_array_equal(frames[0], nodata.all(axis=0))
    assert ch.meta.model_config["block_size"] == [2, 2] and not ch.meta.has_residuals
    q = ch.meta.extras["quality_metrics"]
    assert q["source"] == "sampled(12 frames)" and q["n_valid"] == int((~nodata).sum())
