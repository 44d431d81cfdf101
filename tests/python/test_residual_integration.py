"""The residual track on the shared datasets, through the real loader, layout and engine."""
import contextlib
import io
import lzma
import struct

import numpy as np
import zstandard

import dazuze.encoder.compressor as comp
from testkit import ROUND_TRIP_MODEL

MODEL = ROUND_TRIP_MODEL


def run(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


def folder_compressor(shared_data, block):
    obj = run(comp.ZOLVCompressor, train_mode="native_cpu")
    run(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    cube, nodata = obj.volume.copy(), obj.nodata_mask_vol.copy()
    run(obj.prepare_training_data_optimized, block_size=block)
    run(obj.build_zolv_model, block_size=block, **MODEL)
    return obj, cube, nodata


def physical_prediction(obj, T, cells):
    dr = np.asarray(obj.meta_info["data_range"], np.float32)
    xyz = np.asarray(obj.xyz_cache, np.float32)
    coords = np.concatenate([np.tile(xyz, (T, 1)), np.repeat(np.asarray(obj.time_lut, np.float32), cells)[:, None]],
                            axis=1).astype(np.float32)
    out = np.asarray(obj.model.forward(coords), np.float32)
    return out * (dr[:, 1] - dr[:, 0]) + dr[:, 0]


def test_in_memory_track_on_folder_dataset(shared_data):
    obj, cube, nodata = folder_compressor(shared_data, (1, 1))
    T, H, W, C = cube.shape
    thr = np.array([40.0, 2.0], np.float32)
    idx, val = run(obj.compute_residuals, threshold=thr)
    pred = physical_prediction(obj, T, H * W)
    dr = np.asarray(obj.meta_info["data_range"], np.float32)
    target = np.asarray(obj.cpu_values, np.float32) * (dr[:, 1] - dr[:, 0]) + dr[:, 0]
    d = (target - pred).reshape(-1)
    valid = np.repeat(~nodata.reshape(-1), C)
    # every stored value restores its target exactly; nothing else is off by the threshold or more
    np.testing.assert_array_equal(val, d[idx])
    expected = np.flatnonzero(valid & ~(np.abs(d) < np.tile(thr, T * H * W)))
    np.testing.assert_array_equal(idx, expected)
    np.testing.assert_allclose(target.reshape(-1)[valid], cube.reshape(-1)[valid], rtol=1e-4, atol=1e-3)
    assert obj._quality_metrics_base["n_valid"] == obj._quality_metrics_resid["n_valid"] == int((~nodata).sum())
    for b in range(C):
        assert obj._quality_metrics_resid["bands"][b]["max"] < thr[b]


def test_block_track_stays_inside_the_valid_grid(shared_data):
    obj, cube, nodata = folder_compressor(shared_data, (2, 2))
    idx, val = run(obj.compute_residuals, threshold=0.0)
    C = cube.shape[3]
    assert idx.size == int((~nodata).sum()) * C
    assert not nodata.reshape(-1)[idx // C].any()
    assert np.unique(idx).size == idx.size


def test_streaming_track_leaves_missing_pixels_out(shared_data):
    obj = run(comp.ZOLVCompressor, train_mode="native_cpu")
    run(obj.load_dataset_zarr_streaming, str(shared_data / "bcsd_1999.zarr"), variable="tas",
        valid_range=(-10.0, 40.0))
    run(obj.prepare_training_data_optimized, block_size=(2, 2))
    run(obj.build_zolv_model, block_size=(2, 2), **MODEL)
    obj._streaming_chunk_size = 5
    idx, val = run(obj.compute_residuals, threshold=0.0)
    raw = obj.streaming_source.read_timesteps(np.arange(obj.streaming_source.n_timesteps, dtype=np.int64))
    finite = np.isfinite(raw).all(axis=3).reshape(-1)
    assert obj._quality_metrics_base["n_valid"] == int(finite.sum()) == idx.size
    assert finite[idx].all() and np.isfinite(val).all()


def test_section_from_a_real_replay_decodes_back(shared_data):
    obj, cube, _ = folder_compressor(shared_data, (1, 1))
    T, H, W, C = cube.shape
    thr = [40.0, 2.0]
    idx, val = run(obj.compute_residuals, threshold=thr)
    section, info = run(obj._build_residual_bytes, T, H, W, C, residual_threshold=thr, residual_dtype="int16")
    assert info["outlier_count"] == idx.size > 0 and info["value_mode"] == "perframe_int16"
    n = struct.unpack_from("<I", section, 21)[0]
    offsets = struct.unpack_from(f"<{n}Q", section, 25)
    area = section[25 + 8 * n:]
    positions, restored, steps = [], [], []
    for f in range(T):
        chunk = area[offsets[f]:offsets[f + 1]]
        scale, plen = struct.unpack_from("<fI", chunk, 0)
        count, vlen = struct.unpack_from("<II", chunk, 8 + plen)
        if count == 0:
            continue
        deltas = np.frombuffer(zstandard.ZstdDecompressor().decompress(chunk[8:8 + plen]), "<i4")
        ints = np.frombuffer(lzma.decompress(chunk[16 + plen:16 + plen + vlen]), "<i2")
        positions.append(np.cumsum(deltas) + f * H * W * C)
        restored.append(ints * np.float64(scale))
        steps.append(np.full(count, np.float64(scale)))
    order = np.argsort(idx, kind="stable")
    np.testing.assert_array_equal(np.concatenate(positions), idx[order])
    err = np.abs(np.concatenate(restored) - val[order].astype(np.float64))
    # half a step, plus what the single-precision frame scale adds over up to 32767 steps
    assert np.all(err <= np.concatenate(steps) * (0.5 + 32767 * 2.0 ** -24))
