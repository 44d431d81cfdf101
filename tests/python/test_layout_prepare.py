"""In-memory preparation: normalisation, block layout, coordinate tables and bad input."""
import math

import numpy as np
import pytest

import dazuze.encoder.compressor as comp


def make(volume, mask=None, t_norms=None, height=None, width=None, **meta):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    T, H, W = np.shape(volume)[:3]
    c.volume = volume
    c.nodata_mask_vol = np.zeros((T, H, W), bool) if mask is None else mask
    c.meta_info.update(
        t_norms=list(np.linspace(0, 1, T)) if t_norms is None else t_norms,
        height=H if height is None else height,
        width=W if width is None else width,
        n_bands=np.shape(volume)[3],
        **meta,
    )
    return c


def reference_normalise(volume, mask, use_log, force_zero):
    """The normalisation written plainly with NumPy (float32, one chunk)."""
    T, H, W, C = volume.shape
    values = np.array(volume, dtype=np.float32).reshape(-1, C)
    nod = np.asarray(mask).reshape(-1).astype(bool)
    values[nod] = 0.0
    valid = np.ones(len(nod), bool) if force_zero else ~nod
    if use_log:
        np.log1p(values, out=values)
    ranges = []
    for c in range(C):
        lo, hi = math.inf, -math.inf
        if valid.any():
            col = values[valid, c]
            m, M = col.min(), col.max()
            lo = m if m < lo else lo
            hi = M if M > hi else hi
        if not (math.isfinite(lo) and math.isfinite(hi)):
            lo, hi = 0.0, 1.0
        ranges.append([float(lo), float(hi)])
        den = hi - lo + 1e-6
        values[:, c] -= lo
        values[:, c] /= den
    values[~valid] = 0.0
    return values, ranges, valid


@pytest.mark.parametrize("use_log", [False, True])
@pytest.mark.parametrize("force_zero", [False, True])
def test_normalisation_matches_float32_reference(use_log, force_zero, capsys):
    rng = np.random.default_rng(1)
    vol = (rng.random((3, 4, 5, 2), dtype=np.float32) * 50 - 5).astype(np.float32)
    vol[..., 1] *= 1000
    mask = rng.random((3, 4, 5)) < 0.2
    if use_log:
        vol = np.abs(vol)
    expect, ranges, valid = reference_normalise(vol, mask, use_log, force_zero)
    c = make(vol.copy(), mask)
    capsys.readouterr()
    c.prepare_training_data_optimized(use_log=use_log, force_zero_training=force_zero)
    np.testing.assert_array_equal(c.cpu_values, expect)
    assert c.channel_ranges == ranges
    assert c.meta_info["data_range"] is c.channel_ranges
    np.testing.assert_array_equal(c._native_pixel_mask, valid)
    np.testing.assert_array_equal(c.cpu_mask, valid)
    assert c.cpu_mask is not c._native_pixel_mask
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"[Native] Preparing NumPy training data (Force Zero Training: {force_zero})..."
    assert out[1] == f"    Band 0: Range [{ranges[0][0]:.4f}, {ranges[0][1]:.4f}]"
    assert out[-2:] == [" -> Native spatial cache created: Shape (20, 2)", "Ready for Native Training."]


def test_in_place_on_callers_cube_and_state(capsys):
    vol = np.arange(2 * 2 * 3, dtype=np.float32).reshape(2, 2, 3, 1)
    mask = np.zeros((2, 2, 3), bool)
    c = make(vol, mask, t_norms=[0.25, 0.75])
    c.prepare_training_data_optimized()
    assert c.volume is None and c.nodata_mask_vol is None
    assert np.shares_memory(c.cpu_values, vol)
    assert c.cpu_values.shape == (12, 1) and c.cpu_values.flags.c_contiguous
    np.testing.assert_array_equal(vol.reshape(-1), np.arange(12, dtype=np.float32) / np.float32(11 + 1e-6))
    assert not mask.any()
    np.testing.assert_array_equal(c.xyz_cache, np.array(
        [[1 / 6, 1 / 4], [1 / 2, 1 / 4], [5 / 6, 1 / 4], [1 / 6, 3 / 4], [1 / 2, 3 / 4], [5 / 6, 3 / 4]],
        dtype=np.float32))
    assert c.time_lut.dtype == np.float32 and list(c.time_lut) == [0.25, 0.75]
    m = c.meta_info
    assert m["height"] == 2 and m["width"] == 3 and "padded_shape" not in m
    assert m["original_shape"] == [2, 2, 3, 1] and m["block_size"] == [1, 1]
    assert m["pixel_norm_params"] == {"H": 2, "W": 3} and m["use_log"] is False
    assert "block reshape" not in capsys.readouterr().out
    with pytest.raises(RuntimeError, match="^native data preparation requires an in-memory volume and mask$"):
        c.prepare_training_data_optimized()


def test_float64_cube_is_left_unchanged():
    vol = np.arange(6, dtype=np.float64).reshape(1, 2, 3, 1)
    keep = vol.copy()
    c = make(vol)
    c.prepare_training_data_optimized()
    np.testing.assert_array_equal(vol, keep)
    assert c.cpu_values.dtype == np.float32 and not np.shares_memory(c.cpu_values, vol)


def test_force_zero_range_includes_zero():
    vol = np.full((1, 2, 2, 1), 5.0, np.float32)
    vol[0, 1, 1, 0] = 10.0
    vol[0, 0, 1, 0] = 7.0
    mask = np.zeros((1, 2, 2), bool)
    mask[0, 0, 0] = True
    c = make(vol.copy(), mask)
    c.prepare_training_data_optimized(force_zero_training=True)
    assert c.channel_ranges == [[0.0, 10.0]]
    assert c._native_pixel_mask.all()
    assert c.cpu_values[0, 0] == 0.0
    assert c.cpu_values[3, 0] == np.float32(10.0) / np.float32(10 + 1e-6)
    c = make(vol.copy(), mask)
    c.prepare_training_data_optimized(force_zero_training=False)
    assert c.channel_ranges == [[5.0, 10.0]]
    assert c.cpu_values[0, 0] == 0.0 and not c._native_pixel_mask[0]


def test_no_valid_pixel_and_non_finite_values(capsys):
    vol = np.ones((1, 2, 2, 2), np.float32)
    c = make(vol, np.ones((1, 2, 2), bool))
    c.prepare_training_data_optimized()
    assert c.channel_ranges == [[0.0, 1.0], [0.0, 1.0]]
    assert "    Band 1: Range [0.0000, 1.0000]" in capsys.readouterr().out
    assert not c.cpu_values.any()

    vol = np.array([1.0, np.inf, 3.0, np.nan], np.float32).reshape(1, 2, 2, 1)
    vol = np.concatenate([vol, np.array([2.0, 4.0, np.nan, 6.0], np.float32).reshape(1, 2, 2, 1)], axis=3)
    c = make(vol)
    c.prepare_training_data_optimized()
    # band 0 holds +inf: range falls back to [0, 1], the inf stays inf
    assert c.channel_ranges[0] == [0.0, 1.0] and np.isposinf(c.cpu_values[1, 0])
    # band 1: its only chunk holds a NaN, so nothing replaces the defaults either
    assert c.channel_ranges[1] == [0.0, 1.0] and np.isnan(c.cpu_values[2, 1])


@pytest.mark.filterwarnings("ignore:divide by zero")
def test_log_of_minus_one_gives_default_range():
    vol = np.array([-1.0, 0.0, 1.0, 3.0], np.float32).reshape(1, 2, 2, 1)
    c = make(vol)
    c.prepare_training_data_optimized(use_log=True)
    assert c.channel_ranges == [[0.0, 1.0]]
    assert np.isneginf(c.cpu_values[0, 0])


def test_chunked_range_equals_single_pass():
    # 2**25 + 5 pixels: two chunks in the range pass
    n = 2 ** 25 + 5
    vol = np.zeros((1, 1, n, 1), np.float32)
    vol[0, 0, 3, 0] = -2.0
    vol[0, 0, n - 2, 0] = 9.0
    mask = np.zeros((1, 1, n), bool)
    c = make(vol, mask)
    c.prepare_training_data_optimized()
    assert c.channel_ranges == [[-2.0, 9.0]]
    assert c.cpu_values[n - 2, 0] == np.float32(11.0) / np.float32(11 + 1e-6)


def test_nan_only_spoils_its_own_chunk():
    n = 2 ** 25 + 4
    vol = np.ones((1, 1, n, 1), np.float32)
    vol[0, 0, 0, 0] = np.nan
    vol[0, 0, 1, 0] = -50.0  # same chunk as the NaN: ignored
    vol[0, 0, n - 1, 0] = 3.0  # second chunk: counts
    c = make(vol, np.zeros((1, 1, n), bool))
    c.prepare_training_data_optimized()
    assert c.channel_ranges == [[1.0, 3.0]]


def test_block_layout_5x3_with_2x2_blocks(capsys):
    T, H, W = 2, 5, 3
    vol = (np.arange(T * H * W, dtype=np.float32) + 1).reshape(T, H, W, 1)
    mask = np.zeros((T, H, W), bool)
    mask[1, 4, :] = True  # grid row 2 of frame 1 holds no valid pixel
    c = make(vol.copy(), mask, height=999, width=999)  # grid keys are written here for blocks
    c.prepare_training_data_optimized(block_size=[2, 2, 9])
    out = capsys.readouterr().out
    assert " -> Native block reshape: 5x3 -> 3x2, output=4" in out
    assert "Shape (6, 2)" in out
    m = c.meta_info
    assert (m["height"], m["width"], m["padded_shape"], m["block_size"]) == (3, 2, [T, 6, 4, 1], [2, 2])
    assert m["pixel_norm_params"] == {"H": 3, "W": 2}
    assert c.cpu_values.shape == (12, 4) and c.cpu_values.flags.c_contiguous
    norm, _, _ = reference_normalise(vol, mask, False, False)
    norm = norm.reshape(T, H, W)
    padded = np.zeros((T, 6, 4), np.float32)
    padded[:, :H, :W] = norm
    expect = padded.reshape(T, 3, 2, 2, 2).transpose(0, 1, 3, 2, 4).reshape(12, 4)
    np.testing.assert_array_equal(c.cpu_values, expect)
    rows = c.cpu_values.reshape(T, 3, 2, 4)
    assert not rows[:, 2, :, 2:].any()  # block row 1 of grid row 2 is padding
    assert not rows[:, :, 1, 1::2].any()  # column 1 of grid column 1 is padding
    expect_mask = np.ones(12, bool)
    expect_mask[6 + 4:6 + 6] = False
    np.testing.assert_array_equal(c.cpu_mask, expect_mask)
    assert c._native_pixel_mask.shape == (T * H * W,)
    np.testing.assert_array_equal(c.xyz_cache[:, 0], np.tile(np.float32([0.25, 0.75]), 3))


@pytest.mark.parametrize("block, grid", [((1, 2), (4, 3)), ((2, 1), (2, 5)), ((8, 1), (1, 5))])
def test_block_shapes(block, grid):
    vol = np.ones((1, 4, 5, 2), np.float32)
    c = make(vol)
    c.prepare_training_data_optimized(block_size=block)
    h, w = grid
    assert (c.meta_info["height"], c.meta_info["width"]) == (h, w)
    assert c.cpu_values.shape == (h * w, block[0] * block[1] * 2)
    assert c.xyz_cache.shape == (h * w, 2)


def test_xyz_for_one_by_two_grid():
    c = make(np.ones((1, 2, 4, 1), np.float32))
    c.prepare_training_data_optimized(block_size=(2, 2))
    np.testing.assert_array_equal(c.xyz_cache, np.float32([[0.25, 0.5], [0.75, 0.5]]))


@pytest.mark.parametrize("mode", [3, 3.0, 3.5, "3"])
def test_norm_mode_accepted_and_recorded(mode):
    c = make(np.ones((1, 1, 2, 1), np.float32))
    c.prepare_training_data_optimized(norm_mode=mode)
    assert c.meta_info["norm_mode"] is mode


def test_norm_mode_rejected_and_recorded():
    c = make(np.ones((1, 1, 2, 1), np.float32))
    with pytest.raises(ValueError, match="^native training integration currently requires cords_norm_mode=3$"):
        c.prepare_training_data_optimized(norm_mode=2)
    assert c.meta_info["norm_mode"] == 2 and c.volume is not None
    with pytest.raises(ValueError):
        c.prepare_training_data_optimized(norm_mode="x")


def test_before_any_load_attribute_error():
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    del c.__dict__["cpu_values"]
    with pytest.raises(AttributeError):
        c.prepare_training_data_optimized()
    assert c.meta_info == {"norm_mode": 3}


@pytest.mark.parametrize("block, exc", [((3,), IndexError), (("a", 1), ValueError), (5, TypeError)])
def test_bad_block_size_from_entry(block, exc):
    c = make(np.ones((1, 1, 2, 1), np.float32))
    with pytest.raises(exc):
        c.prepare_training_data_optimized(block_size=block)
    assert c.meta_info["norm_mode"] == 3 and c.volume is not None


@pytest.mark.parametrize("block", [(0, 1), (1, -2)])
def test_block_below_one_leaves_cube(block):
    vol = np.ones((1, 1, 2, 1), np.float32)
    c = make(vol)
    with pytest.raises(ValueError, match="block_size entries must be at least 1"):
        c.prepare_training_data_optimized(block_size=block)
    assert c.volume is vol and c.nodata_mask_vol is not None and vol.all()


def test_cube_not_four_axes(capsys):
    c = make(np.ones((1, 2, 2, 1), np.float32))
    c.volume = np.ones((2, 2, 2), np.float32)
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 4, got 3\)$"):
        c.prepare_training_data_optimized()
    assert "Force Zero Training" in capsys.readouterr().out
    assert c.volume is not None and c.nodata_mask_vol is not None


def test_mask_of_wrong_length():
    vol = np.ones((1, 2, 2, 1), np.float32)
    c = make(vol)
    c.nodata_mask_vol = np.zeros(3, bool)
    with pytest.raises(IndexError, match="boolean index did not match indexed array along dimension 0; "
                                         "dimension is 4 but corresponding boolean dimension is 3"):
        c.prepare_training_data_optimized()
    assert c.volume is vol and vol.all()


@pytest.mark.parametrize("meta, msg", [
    ({"t_norms": None}, "t_norms"),
    ({"t_norms": [0.0]}, "t_norms"),
    ({"t_norms": [[0.0, 1.0]]}, "t_norms"),
    ({"height": None}, "height"),
    ({"width": 7}, "width"),
])
def test_missing_or_inconsistent_keys_detected_before_cube_is_touched(meta, msg):
    vol = np.full((2, 2, 3, 1), 4.0, np.float32)
    mask = np.zeros((2, 2, 3), bool)
    mask[0, 0, 0] = True
    c = make(vol, mask)
    for k, v in meta.items():
        if v is None:
            del c.meta_info[k]
        else:
            c.meta_info[k] = v
    with pytest.raises(ValueError, match=msg):
        c.prepare_training_data_optimized()
    assert c.volume is vol and c.nodata_mask_vol is mask
    assert (vol == 4.0).all() and c.cpu_values is None and "data_range" not in c.meta_info


def test_height_width_not_needed_for_blocks():
    c = make(np.ones((1, 3, 3, 1), np.float32))
    del c.meta_info["height"], c.meta_info["width"]
    c.prepare_training_data_optimized(block_size=(2, 2))
    assert (c.meta_info["height"], c.meta_info["width"]) == (2, 2)


def test_float64_t_norms_become_float32_array():
    c = make(np.ones((3, 1, 2, 1), np.float32), t_norms=[0.1, 0.5, 0.9])
    c.prepare_training_data_optimized()
    assert c.time_lut.dtype == np.float32 and c.time_lut.shape == (3,)
    t = np.float32([0.0, 1.0])
    c = make(np.ones((2, 1, 2, 1), np.float32), t_norms=t)
    c.prepare_training_data_optimized()
    assert c.time_lut is t


def test_streaming_source_set_ignores_loaded_cube():
    vol = np.ones((1, 2, 2, 1), np.float32)
    c = make(vol)
    c.streaming_source = type("S", (), dict(valid_range=(0, 1), height=2, width=2, n_timesteps=1, n_bands=1))()
    c.prepare_training_data_optimized()
    assert c.volume is vol and vol.all()


def test_log_respects_callers_floating_point_settings():
    n = 2 ** 23 + 3  # large enough to run in several chunks
    vol = np.zeros((1, 1, n, 1), np.float32)
    vol[0, 0, -1, 0] = -2.0  # log1p gives NaN: "invalid value"
    c = make(vol, np.zeros((1, 1, n), bool))
    with np.errstate(invalid="raise"):
        with pytest.raises(FloatingPointError):
            c.prepare_training_data_optimized(use_log=True)


@pytest.mark.parametrize("band, use_log", [
    (np.array([0.0, 1e-30, 2e-30, 3e-30]), False),      # values in far too small units
    (np.array([5e-12, 1e-11, 2e-11, 3e-11]), False),
    (np.array([0.0, 1e-12, 2e-12, 4e-12]), True),
])
def test_a_band_range_too_narrow_for_the_mapping_is_refused(band, use_log):
    vol = np.stack([np.linspace(0, 10, 4), band]).T.reshape(1, 2, 2, 2).astype(np.float32)
    c = make(vol.copy(), band_names=["ok", "tiny"])
    with pytest.raises(ValueError, match=r"^band 2 \(tiny\) spans only .*: too narrow for the \[0, 1\] range "
                                         r"mapping, whose 1e-6 would flatten it to a constant; give the values "
                                         r"in larger units \(scale_factor\)$"):
        c.prepare_training_data_optimized(use_log=use_log)
    if not use_log:  # the loaded cube stays for another try
        assert c.volume is not None and c.nodata_mask_vol is not None


@pytest.mark.parametrize("band", [
    np.full(4, 7.0),                                                    # constant
    np.float32(1.8) + np.array([0, 1, 2, 1]) * np.spacing(np.float32(1.8)),  # constant up to rounding
    np.array([0.0, 1e-9, 2e-9, 3e-9]) + 0.0,                            # just wide enough
    np.array([0.0, 1e-6, 2e-6, 5e-6]),
])
def test_constant_bands_and_narrow_but_mappable_ranges_are_taken(band):
    vol = np.asarray(band, np.float32).reshape(1, 2, 2, 1)
    expect, ranges, _ = reference_normalise(vol, np.zeros((1, 2, 2), bool), False, False)
    c = make(vol.copy())
    c.prepare_training_data_optimized()
    np.testing.assert_array_equal(c.cpu_values, expect)
    assert c.channel_ranges == ranges
