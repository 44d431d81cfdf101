"""Streaming preparation, streamed pool transform and block-slot mapping."""
import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from testkit import FakeSource


def Source(T=3, H=4, W=6, C=2, valid_range=(0.0, 0.1)):
    """A source whose frames the preparation never reads."""
    return FakeSource.of_shape(T, H, W, C, valid_range=valid_range, readable=False)


def streaming(source=None, **meta):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.streaming_source = source or Source()
    c.meta_info.update(t_norms=list(np.linspace(0, 1, c.streaming_source.n_timesteps)), **meta)
    return c


def test_streaming_preparation_1x1(capsys):
    c = streaming()
    c.cpu_values = np.zeros(3)
    c.cpu_mask = np.zeros(3, bool)
    c._native_pixel_mask = np.ones(5, bool)
    capsys.readouterr()
    c.prepare_training_data_optimized(force_zero_training=True)
    m = c.meta_info
    assert list(m)[-8:] == ["data_range", "use_log", "block_size", "height", "width", "pixel_norm_params",
                            "original_shape", "padded_shape"]
    assert m["data_range"] is c.channel_ranges
    assert c.channel_ranges == [[0.0, 0.10000000149011612]] * 2
    assert c.channel_ranges[0] is not c.channel_ranges[1]
    assert (m["height"], m["width"], m["block_size"]) == (4, 6, [1, 1])
    assert m["original_shape"] == m["padded_shape"] == [3, 4, 6, 2]
    assert c.cpu_values is None and c.cpu_mask is None
    assert c._native_pixel_mask is None  # no stale mask from an earlier dataset
    assert c.xyz_cache.shape == (24, 2) and c.time_lut.dtype == np.float32
    assert capsys.readouterr().out == (" -> Native streaming spatial cache: Shape (24, 2)\n"
                                       "Ready for Native Streaming Training.\n")


def test_streaming_preparation_blocks_and_log():
    c = streaming(Source(T=2, H=5, W=3, C=1, valid_range=(0, 100)))
    c.prepare_training_data_optimized(use_log=True, block_size=(2, 2))
    m = c.meta_info
    assert (m["height"], m["width"], m["padded_shape"]) == (3, 2, [2, 6, 4, 1])
    assert m["pixel_norm_params"] == {"H": 3, "W": 2} and m["use_log"] is True
    assert c.channel_ranges == [[0.0, float(np.log1p(np.float32(100)))]]
    assert c.xyz_cache.shape == (6, 2)


def test_streaming_without_valid_range_changes_nothing():
    c = streaming(Source(valid_range=None))
    with pytest.raises(ValueError, match="^native streaming requires input_valid_range$"):
        c.prepare_training_data_optimized()
    assert c.xyz_cache is None and c.time_lut is None and "data_range" not in c.meta_info


def test_streaming_missing_t_norms_key_error():
    c = streaming()
    del c.meta_info["t_norms"]
    with pytest.raises(KeyError):
        c.prepare_training_data_optimized()
    assert c.xyz_cache is not None and "data_range" not in c.meta_info


def test_streaming_block_below_one():
    c = streaming()
    with pytest.raises(ValueError, match="block_size entries must be at least 1"):
        c.prepare_training_data_optimized(block_size=(0, 2))
    assert c.xyz_cache is None


def test_streaming_after_in_memory_preparation():
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.volume = np.ones((3, 4, 6, 2), np.float32)
    c.nodata_mask_vol = np.zeros((3, 4, 6), bool)
    c.meta_info.update(t_norms=[0, 0.5, 1], height=4, width=6)
    c.prepare_training_data_optimized()
    c.streaming_source = Source()
    c.prepare_training_data_optimized()
    assert c.cpu_values is None and c.cpu_mask is None and c._native_pixel_mask is None
    assert c.channel_ranges == [[0.0, 0.10000000149011612]] * 2
    c.prepare_training_data_optimized(block_size=(2, 3))  # repeatable
    assert c.meta_info["width"] == 2


# ---- pool transform -------------------------------------------------------

def transformer(block=(1, 1), use_log=False, valid_range=(0.0, 1.0)):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.streaming_source = Source(valid_range=valid_range)
    c.meta_info["use_log"] = use_log
    c.config = {"block_size": list(block)}
    return c


def test_transform_identity_for_1x1():
    c = transformer()
    pool = np.random.default_rng(0).random((2, 3, 4, 2), dtype=np.float32)
    keep = pool.copy()
    out = c._transform_native_streaming_pool(pool)
    assert out is pool
    np.testing.assert_array_equal(out, keep)
    out = c._transform_native_streaming_pool(pool=pool.astype(np.float64))
    assert out.dtype == np.float32 and out.flags.c_contiguous
    bad = np.ones((2, 3), np.float32)
    assert c._transform_native_streaming_pool(bad) is bad  # shape untested for 1x1


def test_transform_log_in_place_matches_reference():
    vmin, vmax = 0.5, 250.0
    c = transformer(use_log=True, valid_range=(vmin, vmax))
    pool = np.random.default_rng(3).random((2, 3, 3, 1), dtype=np.float32)
    pool[0, 0, 0, 0] = 0.0
    pool[1, 2, 2, 0] = np.nan
    ref = pool.copy()
    ref *= np.float32(vmax - vmin + 1e-06)
    ref += np.float32(vmin)
    np.log1p(ref, out=ref)
    lo, hi = np.log1p(np.array([vmin, vmax], np.float32))
    ref -= lo
    ref /= (hi - lo + 1e-06)
    out = c._transform_native_streaming_pool(pool)
    assert out is pool
    np.testing.assert_array_equal(out, ref)
    assert abs(out[0, 0, 0, 0]) < 1e-6 and np.isnan(out[1, 2, 2, 0])


def test_transform_blocks_2x2_on_3x3():
    c = transformer(block=(2.0, 2.0))
    pool = np.arange(9, dtype=np.float32).reshape(1, 3, 3, 1) + 1
    pool[0, 0, 2, 0] = np.nan
    out = c._transform_native_streaming_pool(pool)
    assert out.shape == (1, 2, 2, 4) and out.flags.c_contiguous
    np.testing.assert_array_equal(out[0, 0, 0], [1, 2, 4, 5])
    np.testing.assert_array_equal(out[0, 1, 1], [9, 0, 0, 0])
    assert np.isnan(out[0, 0, 1, 0]) and out[0, 0, 1, 1] == 0 and out[0, 0, 1, 2] == 6


def test_transform_feature_order_2x3_two_bands():
    c = transformer(block=(2, 3))
    rng = np.random.default_rng(5)
    pool = rng.random((2, 4, 6, 2), dtype=np.float32)
    out = c._transform_native_streaming_pool(pool)
    assert out.shape == (2, 2, 2, 12)
    for sr in range(2):
        for sc in range(3):
            for b in range(2):
                np.testing.assert_array_equal(out[:, :, :, (sr * 3 + sc) * 2 + b], pool[:, sr::2, sc::3, b])
    assert np.sort(out.ravel()).tolist() == np.sort(pool.ravel()).tolist()


@pytest.mark.parametrize("config, exc", [({"block_size": [1, 2, 3]}, ValueError),
                                         ({"block_size": ["x", 1]}, ValueError),
                                         ({"block_size": [0, 1]}, ValueError)])
def test_transform_bad_block(config, exc):
    c = transformer()
    c.config = config
    with pytest.raises(exc):
        c._transform_native_streaming_pool(np.ones((1, 2, 2, 1), np.float32))


def test_transform_errors():
    c = transformer()
    del c.config
    with pytest.raises(AttributeError):
        c._transform_native_streaming_pool(np.ones((1, 2, 2, 1), np.float32))
    c = transformer(block=(2, 2))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        c._transform_native_streaming_pool(np.ones((2, 2, 1), np.float32))
    c = transformer(use_log=True, valid_range=None)
    with pytest.raises(TypeError):
        c._transform_native_streaming_pool(np.ones((1, 2, 2, 1), np.float32))
    c = transformer(use_log=True, valid_range=(1, 2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        c._transform_native_streaming_pool(np.ones((1, 2, 2, 1), np.float32))


def test_transform_matches_in_memory_layout():
    """A pool transformed with blocks has the rows of cpu_values, in the same order."""
    rng = np.random.default_rng(9)
    vol = rng.random((2, 5, 3, 2), dtype=np.float32)
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.volume = vol.copy()
    c.nodata_mask_vol = np.zeros((2, 5, 3), bool)
    c.meta_info.update(t_norms=[0, 1], height=5, width=3)
    c.prepare_training_data_optimized(block_size=(2, 2))
    c.config = {"block_size": [2, 2]}
    c.streaming_source = Source()
    norm = c.cpu_values
    # rebuild the normalised pixel cube from the ranges and compare layouts
    lo = np.float32([r[0] for r in c.channel_ranges])
    den = np.float32([r[1] - r[0] + 1e-6 for r in c.channel_ranges])
    pixels = (vol - lo) / den
    out = c._transform_native_streaming_pool(pixels)
    np.testing.assert_array_equal(out.reshape(-1, 8), norm)


# ---- block-slot mapping ----------------------------------------------------

def slot_mapper(block, T, H, W, mask=None):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.config = {"block_size": list(block)}
    w = -(-W // block[1])
    c.meta_info.update(original_shape=[T, H, W, 1], width=w)
    if mask is not None:
        c._native_pixel_mask = mask
    return c


def test_slot_map_2x2_on_3x3():
    c = slot_mapper((2, 2), 1, 3, 3)
    valid, pix = c._native_block_slot_info(np.array([0]), np.array([3]))
    assert pix.dtype == np.int64 and valid.dtype == bool
    assert pix.tolist() == [[8, 9, 11, 12]] and valid.tolist() == [[True, False, False, False]]
    for first in (True, False):
        mask = np.ones(9, bool)
        mask[8] = first
        c._native_pixel_mask = mask
        valid, _ = c._native_block_slot_info(frame_indices=np.array([0]), block_spatial_indices=np.array([3]))
        assert valid.tolist() == [[first, False, False, False]]


def test_slot_map_1x2_edge_and_frames():
    c = slot_mapper((1, 2), 2, 2, 5)
    valid, pix = c._native_block_slot_info(np.array([0, 1]), np.array([2, 2]))
    assert pix.tolist() == [[4, 5], [14, 15]]
    assert valid.tolist() == [[True, False], [True, False]]


def test_slot_map_1x1_with_mask_and_empty():
    mask = np.array([True, False, True, True, False, True])
    c = slot_mapper((1, 1), 2, 1, 3, mask)
    c.config = {}  # default block [1, 1]
    valid, pix = c._native_block_slot_info(np.arange(2).repeat(3), np.tile(np.arange(3), 2))
    assert pix[:, 0].tolist() == list(range(6))
    assert valid[:, 0].tolist() == mask.tolist()
    valid, pix = c._native_block_slot_info(np.zeros(0, np.int64), np.zeros(0, np.int64))
    assert valid.shape == (0, 1) and pix.shape == (0, 1)


def test_slot_map_matches_layout_of_preparation():
    T, H, W = 2, 5, 3
    vol = (np.arange(T * H * W, dtype=np.float32) + 1).reshape(T, H, W, 1)
    mask = np.zeros((T, H, W), bool)
    mask[0, 1, 1] = True
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.volume, c.nodata_mask_vol = vol.copy(), mask
    c.meta_info.update(t_norms=[0, 1], height=H, width=W)
    c.prepare_training_data_optimized(block_size=(2, 2))
    c.config = {"block_size": [2, 2]}
    rows = np.arange(T * 6)
    valid, pix = c._native_block_slot_info(rows // 6, rows % 6)
    flat = c.cpu_values
    lo, hi = c.channel_ranges[0]
    expect = (vol.reshape(-1) - np.float32(lo)) / np.float32(hi - lo + 1e-6)
    expect[mask.reshape(-1)] = 0
    np.testing.assert_array_equal(flat[valid], expect[pix[valid]])
    assert not flat[~valid].any()
    assert valid.sum() == T * H * W - 1


def test_slot_map_errors():
    c = slot_mapper((2, 2), 1, 3, 3)
    del c.meta_info["width"]
    with pytest.raises(KeyError):
        c._native_block_slot_info(np.array([0]), np.array([0]))
    c = slot_mapper((2, 2), 1, 3, 3)
    del c.meta_info["original_shape"]
    with pytest.raises(TypeError):
        c._native_block_slot_info(np.array([0]), np.array([0]))
    c = slot_mapper((2, 2), 1, 3, 3)
    c.config = {"block_size": [2]}
    with pytest.raises(ValueError):
        c._native_block_slot_info(np.array([0]), np.array([0]))
