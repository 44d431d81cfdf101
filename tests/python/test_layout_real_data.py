"""Preparation on the shared real datasets, through the real loads."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp


def test_folder_load_then_prepare(shared_data):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.load_dataset_folder(str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    cube = c.volume
    mask = c.nodata_mask_vol.copy()
    raw = cube.copy()
    T, H, W, C = cube.shape
    c.prepare_training_data_optimized(block_size=(2, 2))
    valid = ~mask.reshape(-1)
    for b in range(C):
        band = raw.reshape(-1, C)[valid, b]
        assert c.channel_ranges[b] == [float(band.min()), float(band.max())]
    # the loader's cube was normalised in place
    assert np.nanmax(cube) <= 1.0 and not np.isnan(cube).any()  # float32 width + 1e-6 can round to the width
    assert c.meta_info["original_shape"] == [T, H, W, C]
    assert (c.meta_info["height"], c.meta_info["width"]) == (-(-H // 2), -(-W // 2))
    assert c.cpu_values.shape == (T * c.meta_info["height"] * c.meta_info["width"], 4 * C)
    np.testing.assert_array_equal(c._native_pixel_mask, valid)
    assert len(c.time_lut) == T


def test_zarr_streaming_pool_matches_in_memory_rows(shared_data):
    path = str(shared_data / "stageiv_precip.zarr")
    s = comp.ZOLVCompressor(train_mode="native_cpu")
    s.load_dataset_zarr_streaming(path, valid_range=(0.0, 100.0))
    s.prepare_training_data_optimized(block_size=(2, 3), use_log=True)
    s.config = {"block_size": [2, 3]}
    src = s.streaming_source
    pool = s._transform_native_streaming_pool(src.read_timesteps(np.arange(3)))
    m = s.meta_info
    assert pool.shape == (3, m["height"], m["width"], 6 * src.n_bands)
    assert m["original_shape"] == [src.n_timesteps, src.height, src.width, src.n_bands]
    lo, hi = s.channel_ranges[0]
    finite = pool[np.isfinite(pool)]
    assert finite.min() >= -1e-6 and finite.max() <= 1.0 + 1e-6
    assert hi == pytest.approx(np.log1p(100.0), rel=1e-6)
