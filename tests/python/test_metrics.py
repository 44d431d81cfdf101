"""Quality metrics: the record, the replay set-up and both replays."""
import math

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from testkit import FakeEngine, FakeSource, reference_block_slot_info, reference_transform, to_blocks
from training_fixtures import make_compressor


@pytest.fixture(autouse=True)
def slot_map(monkeypatch):
    monkeypatch.setattr(comp.ZOLVCompressor, "_native_block_slot_info", reference_block_slot_info)
    monkeypatch.setattr(comp.ZOLVCompressor, "_transform_native_streaming_pool", reference_transform)


def wavy(n_out):
    def forward(coords):
        c = np.asarray(coords, dtype=np.float64)
        o = np.arange(n_out)[None, :]
        return (0.5 + 0.4 * np.sin(3 * c[:, :1] + 2 * c[:, 1:2] + 5 * c[:, 2:3] + o)).astype(np.float32)
    return forward


def block_layout(T=3, H=5, W=5, C=2, bh=2, bw=2, invalid=(), seed=1, use_log=False):
    """A compressor holding a block layout prepared from a T x H x W x C cube."""
    rng = np.random.default_rng(seed)
    gh, gw = -(-H // bh), -(-W // bw)
    pixel_mask = np.ones((T, H, W), bool)
    for t, y, x in invalid:
        pixel_mask[t, y, x] = False
    cube = rng.random((T, H, W, C), dtype=np.float32)
    F = bh * bw * C
    rows = to_blocks(cube, bh, bw).reshape(T * gh * gw, F)
    row_valid = to_blocks(pixel_mask[..., None], bh, bw).reshape(T * gh * gw, -1).any(axis=1)
    z = make_compressor(T=T, H=gh, W=gw, C=C, values=np.ascontiguousarray(rows), mask=row_valid,
                        engine=FakeEngine(output_dim=F, field=wavy(F)))
    z._native_pixel_mask = pixel_mask.reshape(-1)
    z.meta_info.update(original_shape=[T, H, W, C], block_size=[bh, bw], height=gh, width=gw,
                       data_range=[[0.5 * b, 3.0 + b] for b in range(C)], use_log=use_log)
    z.config = {"block_size": [bh, bw]}
    return z


def reference_totals(z, frames, batch, rows_of_frame):
    """Per-band sums of the in-memory replay, straight from the description, in NumPy."""
    C = int(z.meta_info["n_bands"])
    bh, bw = z.config["block_size"]
    bf = bh * bw
    dr = z.meta_info["data_range"]
    dmin = np.array([r[0] for r in dr], np.float32)
    dmax = np.array([r[1] for r in dr], np.float32)
    out_min, out_scale = np.tile(dmin, bf), np.tile(dmax - dmin, bf)
    S = int(z.meta_info["height"]) * int(z.meta_info["width"])
    sse, sae, mx, total = np.zeros(C), np.zeros(C), np.zeros(C), 0
    for f in frames:
        cells, targets = rows_of_frame(f)
        for start in range(0, len(cells), batch):
            cl = cells[start:start + batch]
            coords = np.empty((len(cl), 3), np.float32)
            coords[:, :2] = z.xyz_cache[cl]
            coords[:, 2] = z.time_lut[f]
            p = z.model.field(coords).astype(np.float32) * out_scale + out_min
            t = targets[start:start + batch].astype(np.float32) * out_scale + out_min
            if z.meta_info.get("use_log"):
                p, t = np.expm1(p), np.expm1(t)
            d = (t - p).reshape(len(cl), bf, C)
            valid = reference_block_slot_info(z, np.full(len(cl), f), cl)[0]
            d = d[valid]
            if d.shape[0] == 0:
                continue
            a = np.abs(d).astype(np.float64)
            sse += (d.astype(np.float64) ** 2).sum(axis=0)
            sae += a.sum(axis=0)
            mx = np.maximum(mx, a.max(axis=0))
            total += d.shape[0]
    return sse, sae, mx, total


def assert_record_matches(rec, totals, source):
    sse, sae, mx, total = totals
    assert list(rec) == ["unit", "source", "n_valid", "bands"]
    assert rec["unit"] == "physical" and rec["source"] == source
    assert rec["n_valid"] == total and type(rec["n_valid"]) is int
    assert len(rec["bands"]) == len(sse)
    for band, s, a, m in zip(rec["bands"], sse, sae, mx):
        assert list(band) == ["rmse", "mae", "max"] and all(type(v) is float for v in band.values())
        assert band["rmse"] == pytest.approx(math.sqrt(s / total), rel=1e-12, nan_ok=True)
        assert band["mae"] == pytest.approx(a / total, rel=1e-12, nan_ok=True)
        assert band["max"] == pytest.approx(m, rel=0, abs=0, nan_ok=True)


def in_memory_rows(z):
    S = int(z.meta_info["height"]) * int(z.meta_info["width"])

    def rows_of_frame(f):
        cells = np.flatnonzero(z.cpu_mask[f * S:(f + 1) * S])
        return cells, z.cpu_values[f * S + cells]
    return rows_of_frame


# ---- the record ----------------------------------------------------------------------

def test_finalize_example():
    z = make_compressor()
    rec = z._finalize_numpy_metrics([16.0, 4.0], [8.0, 2.0], [3.0, 1.0], 4, "model")
    assert rec == {"unit": "physical", "source": "model", "n_valid": 4,
                   "bands": [{"rmse": 2.0, "mae": 2.0, "max": 3.0}, {"rmse": 1.0, "mae": 0.5, "max": 1.0}]}
    assert list(rec) == ["unit", "source", "n_valid", "bands"]
    rec = z._finalize_numpy_metrics(sse=np.array([1.0]), sae=np.array([1.0]), max_error=np.array([0.5]),
                                    count=np.int64(3), source="residual")
    assert rec["bands"][0]["mae"] == 1.0 / 3.0 and type(rec["bands"][0]["mae"]) is float
    assert type(rec["n_valid"]) is int and rec["n_valid"] == 3


@pytest.mark.parametrize("count", [0, -3, 0.0])
def test_finalize_without_pixels(count):
    assert make_compressor()._finalize_numpy_metrics([1.0], [1.0], [1.0], count, "x") is None


def test_finalize_failures():
    z = make_compressor()
    with pytest.raises(IndexError):
        z._finalize_numpy_metrics([1.0, 2.0], [1.0], [1.0, 1.0], 2, "x")
    with pytest.raises(TypeError):
        z._finalize_numpy_metrics([1.0], [1.0], [1.0], None, "x")


# ---- entry -----------------------------------------------------------------------------

def test_no_engine_means_no_record(capsys):
    z = comp.ZOLVCompressor(train_mode="native_cpu")
    capsys.readouterr()
    assert z.compute_quality_metrics() is None
    assert capsys.readouterr().out == ""


def test_entry_picks_the_replay_by_source(monkeypatch):
    calls = []
    monkeypatch.setattr(comp.ZOLVCompressor, "_compute_quality_metrics_native",
                        lambda self, *a, **k: calls.append(("mem", a, k)) or "m")
    monkeypatch.setattr(comp.ZOLVCompressor, "_compute_quality_metrics_native_streaming",
                        lambda self, *a, **k: calls.append(("stream", a, k)) or "s")
    z = make_compressor()
    assert z.compute_quality_metrics() == "m"
    z.streaming_source = 0          # a falsy source still counts
    assert z.compute_quality_metrics(3, batch_size=7.5) == "s"
    assert calls == [("mem", (24, 1048576), {}), ("stream", (3, 7.5), {})]


def test_replays_take_two_required_arguments():
    z = make_compressor()
    with pytest.raises(TypeError):
        z._compute_quality_metrics_native(24)
    with pytest.raises(TypeError):
        z._compute_quality_metrics_native_streaming()


# ---- frame choice and batches ------------------------------------------------------------------

def frames_seen(engine, T):
    return sorted({int(round(float(t) * T - 0.5)) for c in engine.forward_calls for t in c[:, 2]})


@pytest.mark.parametrize("T, n, frames", [
    (100, 24, [0, 4, 9, 13, 17, 22, 26, 30, 34, 39, 43, 47, 52, 56, 60, 65, 69, 73, 77, 82, 86, 90, 95, 99]),
    (6, 3, [0, 2, 5]), (12, 5, [0, 3, 6, 8, 11]), (10, 24, list(range(10))), (7, 1, [0]), (1, 1, [0]),
    (9, 2.9, [0, 8]),
])
def test_frame_choice(T, n, frames):
    z = make_compressor(T=T, H=1, W=2)
    rec = z.compute_quality_metrics(n)
    assert frames_seen(z.model, T) == frames
    word = "frame" if len(frames) == 1 else "frames"
    assert rec["source"] == f"sampled({len(frames)} {word})" and rec["n_valid"] == 2 * len(frames)


@pytest.mark.parametrize("T, n", [(5, 0), (0, 24)])
def test_nothing_chosen_gives_no_record(T, n):
    z = make_compressor(T=max(T, 1))
    z.meta_info["timestamps"] = [0] * T
    assert z.compute_quality_metrics(n) is None and z.model.forward_calls == []


def test_negative_frame_count_fails():
    with pytest.raises(ValueError):
        make_compressor().compute_quality_metrics(-1)


@pytest.mark.parametrize("batch", [0, -1, 0.5])
def test_batch_bound_below_one_fails(batch):
    z = make_compressor()
    with pytest.raises(ValueError, match="batch_size must be positive"):
        z.compute_quality_metrics(batch_size=batch)
    assert z.model.forward_calls == []


@pytest.mark.parametrize("batch, sizes", [(1048576, [65536, 1]), (65537, [65536, 1]), (65536, [65536, 1]),
                                          (40000, [40000, 25537])])
def test_batch_bound(batch, sizes):
    z = make_compressor(T=1, H=1, W=65537, values=np.zeros((65537, 1), np.float32))
    rec = z.compute_quality_metrics(batch_size=batch)
    assert [len(c) for c in z.model.forward_calls] == sizes and rec["n_valid"] == 65537


def test_frames_without_valid_rows():
    mask = np.zeros(3 * 20, bool)
    mask[20:23] = True
    z = make_compressor(mask=mask)
    rec = z.compute_quality_metrics()
    assert rec["source"] == "sampled(3 frames)" and rec["n_valid"] == 3
    assert len(z.model.forward_calls) == 1
    z.cpu_mask = np.zeros(60, bool)
    assert z.compute_quality_metrics() is None


# ---- values ----------------------------------------------------------------------------------

@pytest.mark.parametrize("use_log", [False, True])
@pytest.mark.parametrize("batch", [65536, 3])
def test_in_memory_values_against_reference(use_log, batch):
    z = block_layout(T=4, invalid=[(0, 0, 0), (1, 4, 4), (2, 2, 3), (3, 1, 1)], use_log=use_log)
    rec = z.compute_quality_metrics(3, batch)
    frames = [0, 2, 3]
    totals = reference_totals(z, frames, batch, in_memory_rows(z))
    assert totals[3] == 3 * 25 - 3
    assert_record_matches(rec, totals, "sampled(3 frames)")


def test_padding_slots_never_count():
    z = block_layout(T=1, H=5, W=5, C=3)
    z.cpu_values[:] = 0.0
    rec = z.compute_quality_metrics(1)
    assert rec["n_valid"] == 25


def test_one_pair_range_and_denormalisation():
    z = make_compressor(T=1, H=1, W=4, C=3, engine=FakeEngine(output_dim=3, field=lambda c: np.zeros((len(c), 3))))
    z.cpu_values[:] = np.float32(0.5)
    z.meta_info["data_range"] = [1.0, 5.0]
    rec = z.compute_quality_metrics()
    assert [b["max"] for b in rec["bands"]] == [2.0, 2.0, 2.0]
    z.meta_info["data_range"] = [[0.0, 10.0], [5.0, 7.0], [3.0, 3.0]]
    rec = z.compute_quality_metrics()
    assert [b["max"] for b in rec["bands"]] == [5.0, 1.0, 0.0]


def test_nan_target_poisons_only_its_band():
    z = make_compressor(T=2, H=2, W=5, C=3)
    z.cpu_values[7, 1] = np.nan
    rec = z.compute_quality_metrics()
    assert rec["n_valid"] == 20
    assert all(math.isnan(rec["bands"][1][k]) for k in ("rmse", "mae", "max"))
    assert all(math.isfinite(rec["bands"][b][k]) for b in (0, 2) for k in ("rmse", "mae", "max"))


def test_batch_without_valid_slot_is_skipped(monkeypatch):
    z = block_layout(T=3)

    def no_slots_in_frame_1(self, frame_indices, cells):
        valid, pix = reference_block_slot_info(self, frame_indices, cells)
        valid[np.asarray(frame_indices) == 1] = False
        return valid, pix

    monkeypatch.setattr(comp.ZOLVCompressor, "_native_block_slot_info", no_slots_in_frame_1)
    rec = z.compute_quality_metrics()
    assert rec["n_valid"] == 50 and len(z.model.forward_calls) == 3
    monkeypatch.setattr(comp.ZOLVCompressor, "_native_block_slot_info",
                        lambda self, f, c: (np.zeros((len(f), 4), bool), None))
    assert z.compute_quality_metrics() is None


@pytest.mark.parametrize("model_block, layout_block", [([2, 2], [1, 1]), ([1, 2], [2, 1])])
def test_block_size_mismatch(model_block, layout_block):
    z = make_compressor()
    z.config["block_size"] = model_block
    z.meta_info["block_size"] = layout_block
    with pytest.raises(ValueError, match="block_size"):
        z.compute_quality_metrics()
    assert z.model.forward_calls == []


@pytest.mark.parametrize("block", [[0, 1], [1], [1, 2, 3]])
def test_bad_block_size(block):
    z = make_compressor()
    z.config["block_size"] = block
    del z.meta_info["block_size"]
    with pytest.raises(ValueError):
        z.compute_quality_metrics()


def test_engine_output_of_wrong_width():
    z = make_compressor(engine=FakeEngine(output_dim=2))
    with pytest.raises(ValueError):
        z.compute_quality_metrics()


def test_replay_leaves_object_unchanged():
    z = block_layout()
    before = dict(z.__dict__)
    values = z.cpu_values.copy()
    z.compute_quality_metrics()
    assert z.__dict__.keys() == before.keys() and all(z.__dict__[k] is before[k] for k in before)
    np.testing.assert_array_equal(values, z.cpu_values)


# ---- streaming ------------------------------------------------------------------------------------

def streaming_compressor(T=10, H=5, W=5, C=2, bh=2, bw=2, seed=4):
    rng = np.random.default_rng(seed)
    cube = rng.random((T, H, W, C), dtype=np.float32)
    gh, gw = -(-H // bh), -(-W // bw)
    F = bh * bw * C
    z = comp.ZOLVCompressor(train_mode="native_cpu")
    z.model = FakeEngine(output_dim=F, field=wavy(F))
    z.streaming_source = FakeSource(cube, dtype=np.float64)
    z.xyz_cache = rng.random((gh * gw, 2), dtype=np.float32).astype(np.float64)
    z.time_lut = (np.arange(T) + 0.5) / T
    z.meta_info.update(height=gh, width=gw, original_shape=[T, H, W, C], block_size=[bh, bw],
                       data_range=[[1.0, 4.0]] * C, use_log=False)
    z.config = {"block_size": [bh, bw]}
    return z, cube


def test_streaming_values_against_reference():
    z, cube = streaming_compressor()
    rec = z.compute_quality_metrics(4, 5)
    frames = [0, 3, 6, 9]
    assert z.streaming_source.reads == [[f] for f in frames]
    S = int(z.meta_info["height"]) * int(z.meta_info["width"])
    xyz = z.xyz_cache
    z.xyz_cache = xyz.astype(np.float32)
    z.time_lut = z.time_lut.astype(np.float32)
    z.meta_info["n_bands"] = cube.shape[3]

    def rows_of_frame(f):
        pool = reference_transform(z, cube[[f]]).reshape(S, -1)
        return np.arange(S), pool

    totals = reference_totals(z, frames, 5, rows_of_frame)
    assert totals[3] == 4 * 25
    assert_record_matches(rec, totals, "streaming-sampled(4 frames)")
    assert [len(c) for c in z.model.forward_calls] == [5, 4] * 4


def test_streaming_record_goes_through_finalize(monkeypatch):
    z, _ = streaming_compressor(T=10)
    seen = []
    monkeypatch.setattr(comp.ZOLVCompressor, "_finalize_numpy_metrics",
                        lambda self, sse, sae, mx, count, source: seen.append((sse.dtype, count, source)) or "rec")
    assert z.compute_quality_metrics() == "rec"
    assert seen == [(np.float64, 250, "streaming-sampled(10 frames)")]


def test_streaming_single_pair_range_fails():
    z, _ = streaming_compressor()
    z.meta_info["data_range"] = [0.0, 1.0]
    with pytest.raises(IndexError):
        z.compute_quality_metrics()


def test_streaming_pixels_without_data_are_left_out():
    z, cube = streaming_compressor(T=2, bh=1, bw=1)
    full = z.compute_quality_metrics()
    cube[1, 2, 3, 1] = np.nan          # one band missing: the whole pixel is no data
    cube[0, 0, 0, :] = np.inf
    rec = z.compute_quality_metrics()
    assert rec["n_valid"] == 48
    assert all(math.isfinite(b[k]) for b in rec["bands"] for k in ("rmse", "mae", "max"))
    assert rec["bands"][0]["max"] <= full["bands"][0]["max"]
    cube[:] = np.nan
    assert z.compute_quality_metrics() is None


def test_streaming_missing_values_in_blocks():
    z, cube = streaming_compressor(T=1, H=4, W=4, C=2, bh=2, bw=2)
    cube[0, :2, :2, 0] = np.nan        # every pixel of the first block
    cube[0, 3, 3, 1] = np.nan
    rec = z.compute_quality_metrics()
    assert rec["n_valid"] == 16 - 4 - 1


def test_streaming_pixel_mask_can_skip_a_batch():
    z, _ = streaming_compressor(T=2, H=4, W=4, bh=2, bw=2)
    pm = np.ones((2, 4, 4), bool)
    pm[0, :2, :] = False        # the first block row of frame 0
    z._native_pixel_mask = pm.reshape(-1)
    rec = z.compute_quality_metrics(2, 2)
    assert len(z.model.forward_calls) == 4 and rec["n_valid"] == 8 + 16


def test_streaming_frame_without_time_value():
    z, _ = streaming_compressor(T=3)
    z.time_lut = z.time_lut[:2]
    with pytest.raises(IndexError):
        z.compute_quality_metrics()


def test_streaming_grid_mismatch_fails_before_engine_call():
    z, _ = streaming_compressor()
    z.meta_info["width"] = 2
    with pytest.raises(ValueError):
        z.compute_quality_metrics()
    assert z.model.forward_calls == [] and z.streaming_source.reads == [[0]]


def test_streaming_is_taken_even_after_in_memory_layout():
    z, _ = streaming_compressor(T=3)
    z.cpu_values = np.zeros((1, 1), np.float32)
    rec = z.compute_quality_metrics()
    assert rec["source"] == "streaming-sampled(3 frames)"


def test_engine_error_mid_replay_passes_through():
    calls = []

    def forward(coords):
        calls.append(len(coords))
        if len(calls) == 3:
            raise MemoryError("device lost")
        return np.zeros((len(coords), 1), np.float32)

    z = make_compressor(T=4, H=2, W=3, engine=FakeEngine(field=forward))
    with pytest.raises(MemoryError, match="device lost"):
        z.compute_quality_metrics(batch_size=4)
    assert len(calls) == 3
    # the object still replays afterwards
    z.model = FakeEngine()
    assert z.compute_quality_metrics()["n_valid"] == 24


@pytest.mark.parametrize("layout", ["float64", "strided", "byte_swapped"])
def test_other_row_layouts_match_reference(layout):
    z = block_layout(T=3, C=2, invalid=[(1, 2, 2)])
    ref = reference_totals(z, [0, 1, 2], 7, in_memory_rows(z))
    if layout == "float64":
        z.cpu_values = z.cpu_values.astype(np.float64)
    elif layout == "byte_swapped":
        z.cpu_values = z.cpu_values.astype(">f4")
    else:
        wide = np.zeros((z.cpu_values.shape[0], z.cpu_values.shape[1] * 2), np.float32)
        wide[:, ::2] = z.cpu_values
        z.cpu_values = wide[:, ::2]
    rec = z.compute_quality_metrics(3, 7)
    assert_record_matches(rec, ref, "sampled(3 frames)")


def test_infinite_prediction_gives_infinite_band():
    def forward(coords):
        out = np.zeros((len(coords), 2), np.float32)
        out[0, 0] = np.inf
        return out

    z = make_compressor(T=1, H=1, W=3, C=2, engine=FakeEngine(output_dim=2, field=forward))
    rec = z.compute_quality_metrics()
    assert rec["bands"][0]["rmse"] == math.inf and rec["bands"][0]["max"] == math.inf
    assert math.isfinite(rec["bands"][1]["rmse"])


def test_layout_far_wider_than_the_ranges_is_refused():
    # two bands of ranges for 1 x 1 blocks, but rows (and engine outputs) of
    # millions of columns: an array-shape error, not a read past the ranges
    F = 8_000_000
    z = make_compressor(T=1, H=1, W=1, C=2, values=np.zeros((1, F), np.float32), engine=FakeEngine(output_dim=F))
    with pytest.raises(ValueError, match="broadcast"):
        z.compute_quality_metrics()


def test_docstrings():
    cls = comp.ZOLVCompressor
    assert cls.compute_quality_metrics.__doc__ == "Compute quality metrics through the Native path."
    assert cls._compute_quality_metrics_native.__doc__ == "Compute sampled physical metrics through the Native path."
    assert cls._compute_quality_metrics_native_streaming.__doc__ == (
        "Replay selected source frames and measure Native output in physical units.")
