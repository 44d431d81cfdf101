"""Containers rebuilt from the file alone (dazuze.decode) with the real engine, against
the cube the compressor was given."""
import contextlib
import dataclasses
import io

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.decode import error_stats, reconstruct, reconstruct_chunk
from dazuze.format.chunk_io import decode_weights
from dazuze.format.container import read_container, write_container
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest

MODEL = dict(xy_hash_size=2 ** 12, xy_base_resolution=8, xy_n_levels=4, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=2 ** 10, t_base_resolution=2, t_n_levels=2,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=16,
             n_hidden_layers=1)


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


def folder_model(shared_data, block=1, use_log=False):
    """A tiny model fitted on the bcsd_1999 GeoTIFF frames: (compressor, cube, no-data)."""
    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu", global_start_date="1999-01-01",
                global_end_date="1999-12-31")
    quiet(obj.load_dataset_folder, str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    cube, nodata = obj.volume.copy(), obj.nodata_mask_vol.copy()
    quiet(obj.prepare_training_data_optimized, use_log=use_log, block_size=(block, block))
    quiet(obj.build_zolv_model, block_size=(block, block), **MODEL)
    quiet(obj.fit, epochs=2, batch_size=1024, early_stop=False)
    return obj, cube, nodata


def with_nan(cube, nodata):
    ref = np.array(cube, dtype=np.float32, copy=True)
    ref[nodata] = np.nan
    return ref


def assert_stats_close(recorded, measured, rtol):
    for rec, got in zip(recorded["bands"], measured):
        for key in ("rmse", "mae", "max"):
            assert got[key] == pytest.approx(rec[key], rel=rtol, abs=1e-6), key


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
