"""The rate control loop: every kept file meets its target, measured from the file over every frame."""
import contextlib
import io
import math
import pathlib

import numpy as np
import pytest

import dazuze.encoder.compressor as cm
from dazuze.chooser import choose_settings, quality_of, spatial_row, temporal_row
from dazuze.decode import cube_mapping
from dazuze.ratecontrol import _clipped, _coarsened, measure_file, rate_control

DATA = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "data"
STEPS = 300  # a short fit: these cubes are small


def smooth_zarr(folder, T, H, W, noise=0.05):
    import zarr

    rng = np.random.default_rng(3)
    t = np.arange(T, dtype=np.float64)[:, None, None]
    y = np.linspace(0, 1, H)[None, :, None]
    x = np.linspace(0, 1, W)[None, None, :]
    data = 3 * np.sin(2 * np.pi * (x + t / 10.0)) * np.cos(np.pi * y) + 2 * y + rng.normal(0, noise, (T, H, W))
    path = pathlib.Path(folder) / f"cube-{T}x{H}x{W}.zarr"
    g = zarr.open_group(str(path), mode="w")
    g.create_dataset("time", data=t.ravel()).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2000-01-01", "calendar": "proleptic_gregorian"})
    g.create_dataset("v", data=data.astype(np.float32)).attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    return path, [float(data.min()), float(data.max())]


def loaded(kind, tmp_path, shape=None, cls=cm.ZOLVCompressor):
    """A prepared compressor of the kind and the physical source cube (NaN = no data)."""
    comp = cls(train_mode="native_cpu")
    with contextlib.redirect_stdout(io.StringIO()):
        if kind == "folder":
            volume, mask = comp.load_dataset_folder(str(DATA / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
        else:
            path, valid_range = smooth_zarr(tmp_path, *shape)
            if kind == "stream":
                comp.load_dataset_zarr_streaming(str(path), variable="v", valid_range=valid_range)
                import zarr

                volume, mask = np.asarray(zarr.open(str(path), mode="r")["v"][:])[..., None], None
            else:
                volume, mask = comp.load_dataset_zarr(str(path), variable="v", valid_range=valid_range)
        if mask is None:
            source = volume.astype(np.float32)
        else:  # taken before the preparation, which consumes the cube
            scale, offset = cube_mapping(comp) or (1.0, 0.0)
            source = volume.astype(np.float32) * np.float32(scale) + np.float32(offset)
            source[mask] = np.nan
        del volume, mask
        comp.prepare_training_data_optimized()
    return comp, source


# (source kind, cube shape, target as a share of each band's standard deviation)
CASES = [
    ("zarr", (24, 16, 20), 0.2),  # the temporal dial
    ("zarr", (24, 16, 20), 0.08),
    ("zarr", (2, 30, 40), 0.15),  # two frames: the spatial dial
    ("zarr", (2, 30, 40), 0.08),
    ("zarr", (40, 12, 16), 0.1),  # a longer series of small frames
    ("zarr", (1, 24, 24), 0.2),  # one frame
    ("stream", (24, 16, 20), 0.15),
    ("folder", None, 0.2),  # bcsd GeoTIFFs, two bands
]


@pytest.mark.parametrize("kind, shape, share", CASES)
def test_the_kept_file_meets_its_target_from_the_file(tmp_path, kind, shape, share):
    (tmp_path / "src").mkdir()
    comp, source = loaded(kind, tmp_path / "src", shape)
    target = [share * float(np.nanstd(source[..., b])) for b in range(source.shape[3])]
    out = tmp_path / "out" / "cube.zolv"
    out.parent.mkdir()
    lines = []
    res = rate_control(comp, source, out, rmse=target, step_budget=STEPS, log=lines.append)
    assert res.met and res.path == out
    assert max(r / t for r, t in zip(res.rmse, target)) >= 0.8  # close to the target, not far under it
    rmse, lost = measure_file(out, source)
    assert lost == 0 and all(r <= t for r, t in zip(rmse, target))
    assert rmse == pytest.approx(res.rmse) and out.stat().st_size == res.size
    # the smallest file meeting the target is the one kept; nothing else is left beside it
    met = [a for a in res.attempts if a.met]
    assert [a.kept for a in res.attempts].count(True) == 1 and min(a.size for a in met) == res.size
    assert sorted(p.name for p in out.parent.iterdir()) == ["cube.zolv"]
    assert res.fits <= 3 and len(lines) == len(res.attempts)
    assert all("rmse" in line and "bytes" in line and line.rstrip().endswith(" s") for line in lines)
    # the compressor holds the kept file's model: saved again, it gives the same values
    again = tmp_path / "out" / "again.zolv"
    with contextlib.redirect_stdout(io.StringIO()):
        comp.save_zolv(str(again), quantization_bit=res.bits, save_residuals=False)
    if res.weight_levels == 127:
        assert measure_file(again, source)[0] == pytest.approx(rmse, rel=1e-6)


def test_a_target_out_of_reach_keeps_the_closest_file(tmp_path):
    comp, source = loaded("zarr", tmp_path, (12, 10, 12))
    out = tmp_path / "cube.zolv"
    res = rate_control(comp, source, out, rmse=[1e-7], step_budget=100, max_fits=2, log=lambda line: None)
    assert not res.met and 1 <= res.fits <= 2 and out.exists()  # at the top of the ladder the loop stops
    assert res.attempts[[a.kept for a in res.attempts].index(True)].worst == min(a.worst for a in res.attempts)
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".zolv") == ["cube.zolv"]


def test_a_setting_given_is_never_moved(tmp_path):
    comp, source = loaded("zarr", tmp_path, (24, 16, 20))
    target = [0.05 * float(np.nanstd(source))]
    res = rate_control(comp, source, tmp_path / "c.zolv", rmse=target, step_budget=STEPS, max_fits=2,
                       overrides={"t_features_per_level": 3, "epochs": 40}, log=lambda line: None)
    assert res.settings.model["t_features_per_level"] == 3
    assert res.settings.fit["epochs"] == 40 and res.settings.fit["min_steps"] == 1
    assert all(" t F3 " in a.settings for a in res.attempts)


@pytest.mark.parametrize("kwargs, message", [
    (dict(source=np.zeros((4, 4, 4))), "source must have shape"),
    (dict(source=np.full((2, 4, 4, 1), np.nan, np.float32)), "holds no value"),
    (dict(land=0.0), "land must lie in"),
    (dict(max_fits=0), "max_fits must be at least 1"),
    (dict(out_path=""), "names no file"),
    (dict(out_path="/nonexistent-folder/x.zolv"), "folder of out_path does not exist"),
])
def test_bad_arguments_are_refused_before_training(tmp_path, kwargs, message):
    args = dict(comp=None, source=np.ones((2, 4, 4, 1), np.float32), out_path=tmp_path / "x.zolv")
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        rate_control(args.pop("comp"), args.pop("source"), args.pop("out_path"), **args)


@pytest.mark.parametrize("bits, levels", [(8, 96), (8, 48.5), (8, 8), (16, 32767 / 7), (16, 32767 / 128)])
def test_a_coarser_weight_grid_keeps_each_components_scale_and_stores_fewer_integers(bits, levels):
    rng = np.random.default_rng(0)
    arrays = [rng.normal(0, 0.1, 5000).astype(np.float32), rng.normal(0, 2, 300).astype(np.float32),
              rng.normal(0, 1, 50).astype(np.float32)]
    out = _coarsened(arrays, bits, levels)
    Q = 127 if bits == 8 else 32767
    r = Q / levels
    for a, b in zip(arrays[:-1], out[:-1]):
        m = np.abs(a).max()
        scale = np.float32(Q / (m + 1e-9))  # the save's scale, and its integers
        stored = np.rint(b * scale)
        assert np.abs(b).max() == m  # the scale stays the save's
        assert np.abs(b * scale - stored).max() < 0.01  # the save stores these integers exactly
        assert len(np.unique(stored)) <= 2 * math.ceil(levels) + 3
        assert np.abs(b - a).max() * scale <= (math.ceil(r) + 1) / 2
    np.testing.assert_array_equal(out[-1], arrays[-1])  # the decoder is stored as float16 as it is


def test_clipped_weights_keep_all_but_their_outliers_and_the_decoder():
    rng = np.random.default_rng(2)
    arrays = [rng.standard_t(2, 20000).astype(np.float32), rng.normal(0, 1, 40).astype(np.float32)]
    out = _clipped(arrays, 0.999)
    c = np.quantile(np.abs(arrays[0]), 0.999)
    assert np.abs(out[0]).max() == pytest.approx(c, rel=1e-6) and np.abs(out[0]).max() < np.abs(arrays[0]).max()
    inside = np.abs(arrays[0]) <= c
    np.testing.assert_array_equal(out[0][inside], arrays[0][inside])
    np.testing.assert_array_equal(out[1], arrays[1])


@pytest.mark.parametrize("u, bits, levels", [(0.0, 16, 32767), (3.0, 16, 32767 / 8), (7.999, 16, 32767 / 128),
                                             (8.0, 8, 127), (9.0, 8, 63.5), (99.0, 8, 4.0)])
def test_the_weight_grid_dial_runs_from_16_bit_weights_to_coarse_8_bit_ones(u, bits, levels):
    from dazuze.ratecontrol import grid_of

    b, lv = grid_of(u)
    assert b == bits and lv == pytest.approx(levels, rel=1e-3)


def test_quality_index_ladders_are_monotone_and_within_the_engine():
    rows = [temporal_row(q / 4) for q in range(0, 29)]
    assert all(a[0] <= b[0] and a[1] <= b[1] and a[2] <= b[2] for a, b in zip(rows, rows[1:]))
    cells = [spatial_row(q / 4) for q in range(0, 41)]
    assert all(a[0] * a[1] < b[0] * b[1] and a[0] <= b[0] for a, b in zip(cells, cells[1:]))
    assert [quality_of(r) for r in (2.0, 1.0, 0.5, 0.2, 0.05)] == sorted(quality_of(r) for r in (2.0, 1.0, 0.5, 0.2,
                                                                                                   0.05))
    for shape in ((128, 89, 180, 1), (2, 241, 480, 1), (1, 64, 64, 1)):
        for q in (0.0, 3.3, 7.0, 10.0):
            s = choose_settings(shape, [1.0], rmse=0.3, quality=q, step_budget=4800)
            m = s.model
            assert 1 <= m["xy_features_per_level"] <= 64 and 1 <= m["t_features_per_level"] <= 64
            assert 64 <= m["xy_hash_size"] <= 2 ** 24 and 64 <= m["t_hash_size"] <= 2 ** 24
            assert s.fit["min_steps"] == 4800 and 1024 <= s.fit["batch_size"] <= 16384


def test_a_tile_starts_from_the_spread_of_what_its_weights_hold(tmp_path):
    """A tile's margins reach into a rougher neighbour, weighed half or less: the first model
    is chosen for the spread of the pixels the target is held on, as if the margins held
    the tile's own smooth field."""
    from dazuze.ratecontrol import _Loop

    rng = np.random.default_rng(5)
    t, y, x = np.meshgrid(np.arange(24.0), np.arange(10.0), np.arange(12.0), indexing="ij")
    smooth = (np.sin(t / 4) + 0.1 * y + 0.05 * x)[..., None].astype(np.float32)
    rough = smooth.copy()
    rough[:, :, :2, 0] += rng.normal(0, 2.0, (24, 10, 2)).astype(np.float32)
    w = np.ones((10, 12))
    w[:, :3] = 0.0

    def first(source, weights):
        loop = _Loop(None, source, tmp_path / "x.zolv", [0.05], None, None, 3, 0.85, 100, None, print, True,
                     weights=weights)
        return loop.first_quality()

    assert first(rough, w) == pytest.approx(first(smooth, w))
    assert first(rough, None) > first(rough, w) + 1.0


class _Drawing(cm.ZOLVCompressor):
    """A compressor that notes the sample weights each fit draws by."""

    def fit(self, **kw):
        self.drawn.append(getattr(self, "_sample_weights", None))
        return super().fit(**kw)


@pytest.mark.parametrize("kind", ["zarr", "stream"])
def test_a_weighted_loop_trains_by_its_weights_in_memory(tmp_path, kind):
    """Every fit of a weighted loop (top-ups too) draws its samples by the weights it is measured
    with, when the compressor trains from its layout in memory; a streamed one draws by its pools.
    Afterwards the compressor draws as before."""
    comp, source = loaded(kind, tmp_path, (24, 16, 20), cls=_Drawing)
    comp.drawn = []
    w = np.ones((16, 20))
    w[:, :3] = np.linspace(0.1, 0.9, 3)
    target = [0.15 * float(np.nanstd(source))]
    res = rate_control(comp, source, tmp_path / "c.zolv", rmse=target, step_budget=STEPS, log=lambda line: None,
                       weights=w)
    assert res.met and len(comp.drawn) >= res.fits
    for drawn in comp.drawn:
        if kind == "stream":
            assert drawn is None
        else:
            assert drawn.dtype == np.float32 and np.array_equal(drawn, w.astype(np.float32))
    assert comp._sample_weights is None


@pytest.mark.parametrize("kept_bits, kept_fit, done", [
    (8, 2, True),  # the fit's own int8 file at 0.96 x target: done
    (16, 2, False),  # 16-bit weights rescued the int8 model: a larger int8 model next
    (16, 1, True),  # an earlier fit's 16-bit file is still the smallest: done
])
def test_a_file_rescued_by_finer_weights_asks_for_one_more_fit(tmp_path, kept_bits, kept_fit, done):
    from dazuze.ratecontrol import Attempt, _Loop

    source = np.random.default_rng(1).normal(0, 1, (24, 8, 8, 1)).astype(np.float32)
    loop = _Loop(None, source, tmp_path / "x.zolv", [0.5], None, None, 3, 0.85, 100, None, print, True)
    trained = Attempt(fit=2, quality=3.0, settings="", bits=8, weight_levels=127, rmse=[0.54], worst=1.08,
                      size=23_000, seconds=1.0, met=False)
    kept = Attempt(fit=kept_fit, quality=3.0, settings="", bits=kept_bits, weight_levels=32767, rmse=[0.48],
                   worst=0.96, size=42_000, seconds=1.0, met=True)
    loop.best = (kept, tmp_path / "k.zolv", None, kept_bits, 32767, None)
    assert loop.done(trained) is done


@pytest.mark.parametrize("points, low, high", [
    ([(2.0, math.log2(1.6))], 2.0, 2.0 + 2.0),  # one fit over the target: up, at most MAX_STEP
    ([(5.0, math.log2(0.3))], 2.9, 5.0),  # far under it: down, at most MAX_STEP
    ([(2.0, math.log2(1.5)), (4.0, math.log2(0.5))], 2.0, 4.0),  # a bracket: within it
    ([(4.0, math.log2(0.5)), (2.0, math.log2(1.5)), (3.0, math.log2(1.2))], 3.0, 4.0),  # the closest bracket
])
def test_the_next_index_moves_toward_the_aim(points, low, high):
    from dazuze.ratecontrol import MAX_STEP, _Loop

    source = np.random.default_rng(1).normal(0, 1, (24, 8, 8, 1)).astype(np.float32)
    loop = _Loop(None, source, "x.zolv", [0.5], None, None, 3, 0.85, 100, None, print, True)
    loop.points = list(points)
    q = loop.next_quality(set())
    assert low < q < high and abs(q - points[-1][0]) <= max(MAX_STEP, high - low)
    assert loop.next_quality({loop.model_key(q), loop.model_key(q + (0.5 if q > points[-1][0] else -0.5))}) is None


def test_a_loop_after_its_neighbours_is_held_to_its_share_of_the_blend(tmp_path):
    """With ``known`` the loop measures its chunk's share of the blend (``blended_share``): the
    neighbours' errors are counted where they reach. A share of 0 (neighbours that counted more
    than the whole blend errs) is met by every file, and the loop moves to smaller models; bad
    parts are refused."""
    from dazuze.decode import reconstruct
    from dazuze.metrics import blended_share

    comp, source = loaded("zarr", tmp_path, (24, 16, 20))
    T, H, W, C = source.shape
    w = np.ones((H, W))
    w[:, :4] = (np.arange(4) + 0.5) / 8  # the left edge blends with a finished neighbour
    reach = 1.0 - w
    error = np.zeros(source.shape)
    error[:, :, :4] = 0.05 * float(np.nanstd(source)) * reach[None, :, :4, None]
    claimed = np.zeros(source.shape)
    target = [0.15 * float(np.nanstd(source))]
    res = rate_control(comp, source, tmp_path / "c.zolv", rmse=target, step_budget=STEPS, log=lambda line: None,
                       weights=w, known=(error, claimed, reach))
    kept = measure_file(tmp_path / "c.zolv", source, w, (error, claimed, reach))[0]
    assert res.rmse == pytest.approx(kept) and kept == pytest.approx(
        blended_share(reconstruct(str(tmp_path / "c.zolv")), source, w, error, claimed, reach))
    assert res.met and res.rmse[0] <= target[0]
    # the neighbours counted far more than the blend errs: nothing is left to this chunk
    claimed[:, :, :4] = 1e6
    res = rate_control(comp, source, tmp_path / "d.zolv", rmse=target, step_budget=STEPS, log=lambda line: None,
                       weights=w, known=(error, claimed, reach))
    assert res.met and res.rmse == [0.0] and res.size == min(a.size for a in res.attempts)
    assert res.attempts[-1].size < res.attempts[0].size  # each fit a smaller model
    for known, text in [((error, claimed[:-1], reach), "the source's shape"),
                        ((error, claimed, reach[:, :3]), "reach per pixel")]:
        with pytest.raises(ValueError, match=text):
            rate_control(comp, source, tmp_path / "e.zolv", rmse=target, weights=w, known=known)
    with pytest.raises(ValueError, match="known needs the weights"):
        rate_control(comp, source, tmp_path / "e.zolv", rmse=target, known=(error, claimed, reach))
