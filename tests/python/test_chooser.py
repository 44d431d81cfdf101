"""The settings chooser: cube shape and target in, settings out, within the engine's limits."""
import math

import pytest

import numpy as np

from dazuze.chooser import QUALITY_TIERS, choose_settings, local_spread
from dazuze.encoder.native_trainer import NativeTrainer


def _engine_config(s, bands):
    cfg = dict(s.model)
    cfg["n_bands"] = bands
    cfg["block_size"] = list(cfg["block_size"])
    return cfg


# (shape T, H, W, C; local spread per band; rmse target; expected temporal mode, time
# grid (base, levels), bits). The first rows are the bundled sets (ersst, bcsd, stageiv).
CASES = [
    ((128, 89, 180, 1), [0.353], 0.45, "latent", (4, 6), 8),
    ((128, 89, 180, 1), [0.353], 0.2, "latent", (4, 6), 8),
    ((128, 89, 180, 1), [0.353], 0.1, "latent", (4, 6), 8),
    ((128, 89, 180, 1), [0.353], 0.05, "latent", (4, 6), 16),
    ((12, 33, 81, 2), [51.0, 1.3], None, "latent", (4, 3), 8),
    ((23, 118, 87, 1), [3.99], None, "latent", (4, 4), 8),
    ((1, 64, 64, 1), [1.0], 0.02, "disable_temporal", (1, 1), 16),
    ((2, 5, 7, 3), [1.0, 2.0, 0.0], None, "latent", (1, 1), 8),
    ((3000, 20, 30, 1), [1.0], 0.01, "latent", (4, 11), 16),
    ((16, 2000, 3000, 1), [1.0], 0.5, "latent", (4, 3), 8),
]


@pytest.mark.parametrize("shape,spread,rmse,mode,tgrid,bits", CASES)
def test_rules_give_engine_settings(shape, spread, rmse, mode, tgrid, bits):
    T, H, W, C = shape
    s = choose_settings(shape, spread, valid_fraction=0.7, rmse=rmse)
    m = s.model
    assert m["temporal_mode"] == mode
    assert (m["t_base_resolution"], m["t_n_levels"]) == tgrid
    assert s.bits == bits
    # the finest spatial level reaches the longer side, the finest time level every frame
    finest_xy = m["xy_base_resolution"] * m["xy_per_level_scale"] ** (m["xy_n_levels"] - 1)
    assert finest_xy >= max(H, W) or m["xy_n_levels"] == 16
    if T > 1:
        assert m["t_base_resolution"] * 2 ** (m["t_n_levels"] - 1) >= T - 1
        # the code grid is never finer than the pixel grid
        finest_code = m["t_base_resolution"] * 2 ** (m["t_n_levels"] - 1) / m["spatial_scale"]
        assert finest_code <= max(H, W, m["t_base_resolution"]) * 1.0001
    for p in ("xy_", "t_"):
        assert 1 <= m[p + "hash_size"] <= 2 ** 31
        assert 1 <= m[p + "n_levels"] <= 64
        assert 1 <= m[p + "features_per_level"] <= 64
        assert m[p + "base_resolution"] >= 1
    assert 1 <= m["decoder_hidden"] <= 4096 and 0 <= m["n_hidden_layers"] <= 32
    f = s.fit
    assert 20 <= f["epochs"] <= 500 and 1024 <= f["batch_size"] <= 16384
    assert len(s.threshold) == C and all(t > 0 for t in s.threshold)
    assert len(s.rmse_target) == C
    if rmse is None:  # the default target follows each band's local spread
        assert [r / sp for r, sp in zip(s.rmse_target, spread) if sp] == pytest.approx([0.5] * sum(map(bool, spread)))
    # the residual threshold stays inside the max-error target
    assert all(t < mx for t, mx in zip(s.threshold, s.max_error_target))
    if H * W <= 100_000:  # the real engine accepts the settings
        eng = NativeTrainer(_engine_config(s, C), device="cpu")
        assert eng.output_dim == C


def test_tighter_target_never_gets_a_smaller_model():
    shape, spread = (128, 89, 180, 1), [0.353]
    rows = [choose_settings(shape, spread, rmse=r) for r in (1.0, 0.45, 0.35, 0.3, 0.25, 0.2, 0.15, 0.1, 0.07, 0.05, 0.01)]
    feats = [s.model["t_features_per_level"] for s in rows]
    hashes = [s.model["t_hash_size"] for s in rows]
    bits = [s.bits for s in rows]
    assert feats == sorted(feats) and hashes == sorted(hashes) and bits == sorted(bits)
    assert len(set(zip(feats, hashes, bits))) == len(QUALITY_TIERS)


def test_tightest_band_decides_the_tier():
    loose = choose_settings((20, 50, 50, 2), [1.0, 1.0], rmse=[1.0, 1.0])
    mixed = choose_settings((20, 50, 50, 2), [1.0, 1.0], rmse=[1.0, 0.05])
    assert mixed.model["t_features_per_level"] > loose.model["t_features_per_level"]


def test_sample_budget_sets_epochs_and_batch():
    big = choose_settings((128, 89, 180, 1), [1.0], valid_fraction=0.686)
    small = choose_settings((12, 33, 81, 2), [1.0, 1.0], valid_fraction=0.78)
    assert big.fit["batch_size"] == 16384 and not big.fit["early_stop"]
    assert 40 <= big.fit["epochs"] <= 80
    assert small.fit["epochs"] == 500 and not small.fit["early_stop"]
    assert small.fit["batch_size"] <= 25_000 / 4


def test_overrides_win_and_are_reported():
    s = choose_settings((128, 89, 180, 1), [11.6], overrides={
        "temporal_mode": "hash3d", "t_features_per_level": 3, "epochs": 7, "batch_size": 999, "bits": 16,
        "threshold": [0.5]})
    assert s.model["temporal_mode"] == "hash3d" and s.model["t_features_per_level"] == 3
    assert (s.fit["epochs"], s.fit["batch_size"], s.bits) == (7, 999, 16)
    assert s.threshold == [0.5] and s.max_error_target == [0.5]
    text = "\n".join(s.lines(["sst"]))
    assert "given by flags: batch_size, bits, epochs, t_features_per_level, temporal_mode, threshold" in text
    assert "sst 0.5" in text


def test_max_error_target_sets_the_threshold():
    s = choose_settings((12, 33, 81, 2), [58.0, 1.45], rmse=[3.0, 0.3], max_error=[20.0, 1.0])
    assert s.threshold == pytest.approx([19.6, 0.98])
    # default: 5 x the rmse target, at most 3 % of the band's range
    d = choose_settings((12, 33, 81, 2), [58.0, 1.45], value_range=[848.0, 29.8], rmse=[3.0, 0.3])
    assert d.max_error_target == pytest.approx([15.0, 0.894])


@pytest.mark.parametrize("kwargs,needle", [
    (dict(shape=(0, 5, 5, 1), spread=[1.0]), "at least one entry"),
    (dict(shape=(5, 5, 5), spread=[1.0]), "shape must be"),
    (dict(shape=(5, 5, 5, 2), spread=[1.0], rmse=[1.0, 2.0, 3.0]), "rmse needs one value or one per band (2)"),
    (dict(shape=(5, 5, 5, 1), spread=[1.0], rmse=-1.0), "rmse must be positive"),
    (dict(shape=(5, 5, 5, 1), spread=[1.0], max_error=math.nan), "max_error must be positive"),
    (dict(shape=(5, 5, 5, 1), spread=[1.0], valid_fraction=0.0), "valid_fraction"),
    (dict(shape=(5, 5, 5, 1), spread=[-1.0]), "spread must be non-negative"),
    (dict(shape=(5, 5, 5, 1), spread=[1.0], overrides={"xy_hash": 3}), "unknown settings: xy_hash"),
    (dict(shape=(5, 5, 5, 1), spread=[1.0], pixels=26), "pixels must lie in (0, rows x columns = 25]"),
    (dict(shape=(5, 5, 5, 1), spread=[1.0], pixels=0), "pixels must lie in"),
])
def test_bad_input_names_the_setting(kwargs, needle):
    with pytest.raises(ValueError) as err:
        choose_settings(kwargs.pop("shape"), kwargs.pop("spread"), **kwargs)
    assert needle in str(err.value)


def test_local_spread_of_known_cubes():
    ramp = np.broadcast_to(np.arange(6.0)[:, None, None, None], (6, 4, 5, 1)).copy()
    noisy = ramp.copy()
    noisy[2, 2, 2, 0] += 27.0  # one spike: 26 of it off its own neighbourhood mean
    const = np.full((3, 3, 3, 1), 7.0)
    holes = ramp.copy()
    holes[:, 0, 0, 0] = np.nan
    mask = np.zeros((6, 4, 5), bool)
    mask[:, 1, 1] = True
    # a linear ramp in time is its own local mean inside; the first and last frames are
    # 0.5 off theirs (the mean of two frames)
    assert local_spread(ramp)[0] == pytest.approx(np.sqrt(2 * 0.25 / 6))
    assert local_spread(noisy)[0] > local_spread(ramp)[0]
    assert local_spread(const) == [0.0]
    assert np.isfinite(local_spread(holes)[0]) and np.isfinite(local_spread(ramp, mask)[0])
    assert local_spread(np.full((2, 2, 2, 1), np.nan)) == [0.0]
    with pytest.raises(ValueError, match="frames, rows, columns, bands"):
        local_spread(np.zeros((3, 3, 3)))


def test_weighted_local_spread_counts_only_what_the_weights_hold():
    rng = np.random.default_rng(3)
    smooth = np.broadcast_to(np.arange(6.0)[:, None, None, None], (6, 5, 8, 1)).copy()
    rough = smooth.copy()
    rough[:, :, :2, 0] += rng.normal(0, 5, (6, 5, 2))  # noise two columns wide on the left
    w = np.ones((5, 8))
    w[:, :3] = 0.0  # ... weighed by nothing, nor is the column whose neighbourhood reaches it
    assert local_spread(rough)[0] > 2 * local_spread(smooth)[0]
    assert local_spread(rough, weights=w) == pytest.approx(local_spread(smooth, weights=w), rel=1e-12)
    assert local_spread(rough, weights=np.ones((5, 8))) == pytest.approx(local_spread(rough), rel=1e-12)
    per_frame = np.broadcast_to(w, (6, 5, 8))
    assert local_spread(rough, weights=per_frame) == pytest.approx(local_spread(rough, weights=w), rel=1e-12)
    assert local_spread(rough, weights=np.zeros((5, 8))) == [0.0]
    for bad in (np.ones((8, 5)), -w, np.full((5, 8), np.nan)):
        with pytest.raises(ValueError, match="weights must be finite and non-negative"):
            local_spread(rough, weights=bad)


def test_the_settings_the_chooser_may_set_are_the_bindings_own():
    import dazuze.encoder.compressor as comp
    from dazuze.chooser import BUILD_KEYS, FIT_KEYS, binding_subset

    assert set(BUILD_KEYS) <= set(comp.MODEL_SETTINGS) and set(FIT_KEYS) <= set(comp.FIT_SETTINGS)
    assert binding_subset(("lr",), comp.FIT_SETTINGS, "FIT_SETTINGS") == ("lr",)
    with pytest.raises(RuntimeError, match=r"^dazuze.chooser: 'xy_hash_sise' is not in the compressor's MODEL_SETTINGS$"):
        binding_subset(("xy_n_levels", "xy_hash_sise"), comp.MODEL_SETTINGS, "MODEL_SETTINGS")
    with pytest.raises(RuntimeError, match=r"'a', 'b' are not in"):
        binding_subset(("a", "b"), comp.FIT_SETTINGS, "FIT_SETTINGS")


@pytest.mark.parametrize("quality", [None, 1.5])
def test_the_tables_follow_the_pixels_they_are_sized_for(quality):
    """A window wider than the pixels it answers for (a tile with margins) gets the tables of
    those pixels; its fit still plans over every pixel it trains on."""
    shape, spread = (120, 60, 100, 1), [1.0]
    wide = choose_settings(shape, spread, rmse=0.2, quality=quality)
    own = choose_settings(shape, spread, rmse=0.2, quality=quality, pixels=40 * 80)
    alone = choose_settings((120, 40, 80, 1), spread, rmse=0.2, quality=quality)
    for key in ("xy_hash_size", "t_hash_size"):
        assert own.model[key] == alone.model[key] < wide.model[key]
    assert own.fit == wide.fit
