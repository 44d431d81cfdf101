import math

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
import residual_fixtures as rf
import testkit as kit


@pytest.fixture(autouse=True)
def helpers(monkeypatch):
    rf.patch_helpers(monkeypatch)
    kit.patch_bar(monkeypatch)


def memory_reference(obj, thresholds):
    T, H, W, C = obj.meta_info["original_shape"]
    S = int(np.prod(obj.config["block_size"]))
    cells = obj.meta_info["height"] * obj.meta_info["width"]
    rows = np.flatnonzero(obj.cpu_mask)
    return rf.reference_track(obj, thresholds, obj.cpu_values[rows], rows // cells, rows % cells, C, S)


def assert_metrics(rec, stats, key, source):
    sse, sae, mx = stats[key]
    assert list(rec) == ["unit", "source", "n_valid", "bands"]
    assert rec["source"] == source and rec["n_valid"] == stats["n"]
    for b, band in enumerate(rec["bands"]):
        assert band["rmse"] == pytest.approx(math.sqrt(sse[b] / stats["n"]), rel=1e-12)
        assert band["mae"] == pytest.approx(sae[b] / stats["n"], rel=1e-12)
        assert band["max"] == mx[b]


# ---- in-memory replay ------------------------------------------------------

@pytest.mark.parametrize("block,use_log,batch,threshold", [
    ((1, 1), False, 7, 0.4),
    ((1, 1), True, 1048576, [0.5, 0.9]),
    ((2, 2), False, 3, np.array([0.3, 0.6])),
    ((2, 3), True, 5, (0.7,)),
])
def test_memory_replay_matches_rule(block, use_log, batch, threshold, capsys):
    obj = rf.memory_state(T=3, H=5, W=7, C=2, block=block, use_log=use_log)
    thr = np.broadcast_to(np.asarray(threshold, dtype=np.float32).reshape(-1), (2,))
    idx, val = obj.compute_residuals(threshold=threshold, batch_size=batch)
    ref_idx, ref_val, stats = memory_reference(obj, thr)
    assert idx.dtype == np.int64 and val.dtype == np.float32
    assert 0 < idx.size < stats["n"] * 2
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_array_equal(val, ref_val)
    assert np.unique(idx).size == idx.size
    if block == (1, 1):
        assert np.all(np.diff(idx) > 0)
    assert_metrics(obj._quality_metrics_base, stats, "model", "model")
    assert_metrics(obj._quality_metrics_resid, stats, "residual", "residual")
    for band, rb, mb in zip(range(2), obj._quality_metrics_resid["bands"], obj._quality_metrics_base["bands"]):
        assert rb["max"] < thr[band] and rb["rmse"] <= mb["rmse"] and rb["mae"] <= mb["mae"]
    out = capsys.readouterr().out.splitlines()
    gh, gw = obj.meta_info["height"], obj.meta_info["width"]
    total = 3 * gh * gw
    pct = 100.0 * idx.size / (3 * 5 * 7 * 2)
    assert out == [f" -> Total Pixels to scan: {total}",
                   f" -> Outlier escape track: {idx.size} values ({pct:.4f}% of values)"]
    bar, = kit.FakeBar.instances
    nb = math.ceil(total / min(batch, 65536))
    assert bar.kwargs == {"total": nb, "desc": "Native Residual Stream"} and bar.n == nb and bar.closed


def test_two_by_two_blocks_follow_block_order_and_skip_padding():
    obj = rf.memory_state(T=1, H=3, W=4, C=1, block=(2, 2), invalid_frac=0.0)
    idx, _ = obj.compute_residuals(threshold=0.0)
    # every pixel is an outlier with threshold 0; padded slots of the bottom row are not
    assert idx.tolist() == [0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 10, 11]
    assert obj._quality_metrics_base["n_valid"] == 12


def test_threshold_equal_is_outlier_and_below_counts_in_residual(monkeypatch):
    obj = rf.memory_state(T=1, H=1, W=3, C=1, invalid_frac=0.0, data_range=[[0.0, 1.0]])
    obj.model.field = lambda c: np.zeros((len(c), 1), np.float32)
    t = np.float32(0.25)
    obj.cpu_values = np.array([[t], [np.nextafter(t, np.float32(0))], [0.0]], np.float32)
    idx, val = obj.compute_residuals(threshold=0.25)
    assert idx.tolist() == [0] and val.tolist() == [0.25]
    rec = obj._quality_metrics_resid
    assert rec["n_valid"] == 3 and rec["bands"][0]["max"] == float(np.nextafter(t, np.float32(0)))


def test_zero_threshold_stores_exact_predictions_and_zero_residual(monkeypatch):
    obj = rf.memory_state(T=2, H=2, W=2, C=2, invalid_frac=0.0)
    obj.model.field = lambda c: np.full((len(c), 2), 0.5, np.float32)
    obj.cpu_values[:] = 0.5
    idx, val = obj.compute_residuals(threshold=0)
    assert idx.tolist() == list(range(16)) and not val.any()
    assert all(b == {"rmse": 0.0, "mae": 0.0, "max": 0.0} for b in obj._quality_metrics_resid["bands"])


def test_no_valid_row(capsys):
    obj = rf.memory_state(T=2, H=2, W=2, C=1)
    obj.cpu_mask = np.zeros(8, bool)
    obj._quality_metrics_base = "old"
    idx, val = obj.compute_residuals()
    assert idx.dtype == np.int64 and val.dtype == np.float32 and idx.size == val.size == 0
    assert obj._quality_metrics_base is None and obj._quality_metrics_resid is None
    assert obj.model.forward_sizes == []
    assert capsys.readouterr().out.splitlines() == [
        " -> Total Pixels to scan: 8", " -> Outlier escape track: 0 values (0.0000% of values)"]


def test_percentage_of_values(capsys, monkeypatch):
    obj = rf.memory_state(T=2, H=10, W=10, C=1, invalid_frac=0.0, data_range=[[0.0, 1.0]])
    obj.model.field = lambda c: np.zeros((len(c), 1), np.float32)
    obj.cpu_values[:] = 0.0
    obj.cpu_values[:10] = 0.5
    idx, _ = obj.compute_residuals(threshold=0.1)
    assert idx.size == 10
    assert capsys.readouterr().out.splitlines()[-1] == " -> Outlier escape track: 10 values (5.0000% of values)"


def test_global_data_range_pair_applies_to_every_band():
    a = rf.memory_state(C=3, data_range=[0.0, 10.0])
    b = rf.memory_state(C=3, data_range=[[0.0, 10.0]] * 3)
    ia, va = a.compute_residuals(threshold=1.0)
    ib, vb = b.compute_residuals(threshold=1.0)
    np.testing.assert_array_equal(ia, ib)
    np.testing.assert_array_equal(va, vb)


def test_nan_difference_is_outlier_and_poisons_model_sums_only():
    obj = rf.memory_state(T=1, H=2, W=2, C=2, invalid_frac=0.0)
    obj.cpu_values[1, 0] = np.nan
    idx, val = obj.compute_residuals(threshold=100.0)
    assert idx.tolist() == [2] and np.isnan(val[0])
    assert math.isnan(obj._quality_metrics_base["bands"][0]["rmse"])
    assert math.isnan(obj._quality_metrics_base["bands"][0]["max"])
    assert not math.isnan(obj._quality_metrics_resid["bands"][0]["rmse"])
    assert not math.isnan(obj._quality_metrics_base["bands"][1]["rmse"])


@pytest.mark.parametrize("streaming", [False, True])
@pytest.mark.parametrize("threshold,count", [([0.01, 0.02], 2), ([], 0), (np.zeros(4), 4)])
def test_threshold_count_error(streaming, threshold, count, capsys):
    obj = rf.streaming_state(C=3)[0] if streaming else rf.memory_state(C=3)
    with pytest.raises(ValueError, match=rf"^residual threshold has {count} values for 3 bands$"):
        obj.compute_residuals(threshold=threshold)
    assert capsys.readouterr().out == ""
    assert not hasattr(obj, "_quality_metrics_base")


@pytest.mark.parametrize("streaming", [False, True])
def test_one_value_threshold_list_equals_number(streaming):
    make = (lambda: rf.streaming_state(C=3)[0]) if streaming else (lambda: rf.memory_state(C=3))
    a, b = make(), make()
    ia, va = a.compute_residuals(threshold=[0.5])
    ib, vb = b.compute_residuals(threshold=0.5)
    np.testing.assert_array_equal(ia, ib)
    np.testing.assert_array_equal(va, vb)


@pytest.mark.parametrize("streaming", [False, True])
@pytest.mark.parametrize("batch", [0, -5])
def test_batch_size_below_one(streaming, batch):
    obj = rf.streaming_state()[0] if streaming else rf.memory_state()
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        obj.compute_residuals(batch_size=batch)


@pytest.mark.parametrize("streaming", [False, True])
@pytest.mark.parametrize("cfg_block,meta_block,message", [
    ([2, 2], [1, 1], "differs from the prepared layout"),
    ([0, 1], None, "at least 1"),
    ([1, 2, 3], None, "exactly two values"),
])
def test_block_size_checks(streaming, cfg_block, meta_block, message):
    obj = rf.streaming_state()[0] if streaming else rf.memory_state()
    obj.config["block_size"] = cfg_block
    obj.meta_info.pop("block_size", None)
    if meta_block is not None:
        obj.meta_info["block_size"] = meta_block
    with pytest.raises(ValueError, match=message):
        obj.compute_residuals()


def test_batch_without_valid_slot_is_skipped(monkeypatch):
    obj = rf.memory_state(T=1, H=2, W=2, C=1, invalid_frac=0.0)
    monkeypatch.setattr(comp.ZOLVCompressor, "_native_block_slot_info",
                        lambda self, f, c: (np.zeros((len(f), 1), bool), np.zeros((len(f), 1), np.int64)))
    idx, val = obj.compute_residuals(threshold=0.0)
    assert idx.size == 0 and obj._quality_metrics_base is None


def test_engine_output_width_mismatch_leaves_metrics(monkeypatch):
    obj = rf.memory_state(C=2)
    obj._quality_metrics_base = obj._quality_metrics_resid = "kept"
    obj.model.field = lambda c: np.zeros((len(c), 3), np.float32)
    with pytest.raises(ValueError, match="engine forward returned"):
        obj.compute_residuals()
    assert obj._quality_metrics_base == obj._quality_metrics_resid == "kept"
    assert kit.FakeBar.instances[0].closed


@pytest.mark.parametrize("what", ["xyz_cache", "time_lut", "cpu_values"])
def test_short_layout_arrays_raise_index_error(what):
    obj = rf.memory_state(T=3, H=2, W=2, C=1, invalid_frac=0.0)
    setattr(obj, what, getattr(obj, what)[:-1])
    with pytest.raises(IndexError):
        obj.compute_residuals()


def test_short_row_mask_finds_no_rows_past_its_end():
    obj = rf.memory_state(T=2, H=2, W=2, C=1, invalid_frac=0.0)
    obj.cpu_mask = obj.cpu_mask[:4]
    obj.compute_residuals()
    assert obj._quality_metrics_base["n_valid"] == 4


def test_missing_layout_key_fails_before_output(capsys):
    obj = rf.memory_state()
    del obj.meta_info["timestamps"]
    with pytest.raises(KeyError):
        obj.compute_residuals()
    assert capsys.readouterr().out == ""


def test_engine_batches_are_capped():
    obj = rf.memory_state(T=2, H=300, W=300, C=1, invalid_frac=0.0)
    obj.compute_residuals(batch_size=10**9)
    assert obj.model.forward_sizes == [65536, 65536, 48928]


def test_layout_arrays_pass_through_as_numpy(monkeypatch):
    obj = rf.memory_state()
    seen = []
    real = comp._as_numpy
    monkeypatch.setattr(comp, "_as_numpy", lambda v: seen.append(v) or real(v))
    obj.compute_residuals()
    assert [id(v) for v in seen] == [id(obj.cpu_values), id(obj.cpu_mask), id(obj.xyz_cache), id(obj.time_lut)]


# ---- entry ---------------------------------------------------------------

def test_entry_without_engine(capsys):
    obj = comp.ZOLVCompressor(train_mode="native_cpu")
    capsys.readouterr()
    with pytest.raises(RuntimeError, match=r"^Build and train the Native model before computing residuals\.$"):
        obj.compute_residuals(quantize="int16")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("quantize,line", [
    ("int8", None), ("int16", "int16"), ("INT8", "INT8"), ("int8 ", "int8 "), (None, "None"),
])
def test_entry_note_and_dispatch_defaults(quantize, line, monkeypatch, capsys):
    obj = rf.memory_state()
    calls = []
    monkeypatch.setattr(comp.ZOLVCompressor, "_compute_residuals_native",
                        lambda self, t, b: calls.append(("mem", t, b)) or "track")
    capsys.readouterr()
    assert obj.compute_residuals(quantize=quantize) == "track"
    assert calls == [("mem", 0.005, 1048576)]
    out = capsys.readouterr().out.splitlines()
    expected = [] if line is None else [
        "Native residuals currently store int8 residual payloads; ignoring quantize= " + line]
    assert out == expected


def test_entry_keeps_streaming_path_after_memory_state(monkeypatch):
    obj = rf.memory_state()
    obj.streaming_source = object()
    calls = []
    monkeypatch.setattr(comp.ZOLVCompressor, "_compute_residuals_native_streaming",
                        lambda self, t, b: calls.append((t, b)) or "stream")
    assert obj.compute_residuals(0.1, 8) == "stream" and calls == [(0.1, 8)]


def test_quantize_does_not_change_the_track():
    obj = rf.memory_state()
    a = obj.compute_residuals(threshold=0.3, quantize="int16")
    base = obj._quality_metrics_base
    b = obj.compute_residuals(threshold=0.3, quantize="int8")
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    assert obj._quality_metrics_base == base and obj._quality_metrics_base is not base


# ---- streaming replay ----------------------------------------------------

def streaming_reference(obj, cube, thresholds):
    T, H, W, C = cube.shape
    bh, bw = obj.config["block_size"]
    S = bh * bw
    pool = kit.to_blocks(cube, bh, bw).reshape(T * obj.meta_info["height"] * obj.meta_info["width"], S * C)
    cells = obj.meta_info["height"] * obj.meta_info["width"]
    rows = np.arange(T * cells)
    ok = np.isfinite(pool.reshape(len(rows), S, C)).all(axis=2)
    return rf.reference_track(obj, thresholds, pool, rows // cells, rows % cells, C, S, pixel_ok=ok)


@pytest.mark.parametrize("block,use_log,batch,nan_frac", [
    ((1, 1), False, 4, 0.0),
    ((2, 2), True, 1048576, 0.0),
    ((2, 2), False, 2, 0.3),
    ((1, 1), True, 1048576, 0.3),
])
def test_streaming_replay_matches_rule(block, use_log, batch, nan_frac, capsys):
    obj, cube = rf.streaming_state(T=5, H=5, W=3, C=2, block=block, use_log=use_log, nan_frac=nan_frac)
    thr = np.array([1.5, 2.5], np.float32)
    idx, val = obj.compute_residuals(threshold=thr, batch_size=batch)
    engine_calls = list(obj.model.forward_sizes)
    ref_idx, ref_val, stats = streaming_reference(obj, cube, thr)
    assert idx.size > 0
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_array_equal(val, ref_val)
    assert np.isfinite(val).all()
    assert_metrics(obj._quality_metrics_base, stats, "model", "model")
    assert_metrics(obj._quality_metrics_resid, stats, "residual", "residual")
    if nan_frac:
        assert stats["n"] < 5 * 5 * 3
    assert obj.streaming_source.reads == [[0, 1, 2, 3, 4]]
    cells = obj.meta_info["height"] * obj.meta_info["width"]
    per_frame = [min(batch, cells - s) for s in range(0, cells, batch)]
    assert engine_calls == per_frame * 5
    pct = 100.0 * idx.size / (5 * 5 * 3 * 2)
    assert capsys.readouterr().out.splitlines() == [f" -> Streaming outlier track: {idx.size} values ({pct:.4f}%)"]


def test_streaming_zero_frames(capsys):
    obj, _ = rf.streaming_state(T=0)
    obj.meta_info["original_shape"] = [0, 5, 3, 2]
    idx, val = obj.compute_residuals()
    assert idx.dtype == np.int64 and val.dtype == np.float32 and idx.size == val.size == 0
    assert obj.streaming_source.reads == [] and obj.model.forward_sizes == []
    assert obj._quality_metrics_base is None and obj._quality_metrics_resid is None
    assert capsys.readouterr().out.splitlines() == [" -> Streaming outlier track: 0 values (0.0000%)"]
    assert kit.FakeBar.instances[0].kwargs == {"total": 0, "desc": "Native Streaming Residual"}


@pytest.mark.parametrize("chunk,reads", [(None, [24, 24, 2]), (0, [1] * 50), (-3, [1] * 50), (20, [20, 20, 10])])
def test_streaming_chunks(chunk, reads):
    obj, _ = rf.streaming_state(T=50, H=2, W=2, C=1)
    if chunk is not None:
        obj._streaming_chunk_size = chunk
    obj.compute_residuals()
    assert [len(r) for r in obj.streaming_source.reads] == reads
    assert sum(obj.streaming_source.reads, []) == list(range(50))
    bar, = kit.FakeBar.instances
    assert bar.kwargs == {"total": len(reads), "desc": "Native Streaming Residual"}
    assert bar.n == len(reads) and bar.closed


def test_streaming_needs_a_band_table():
    obj, _ = rf.streaming_state(C=2)
    obj.meta_info["data_range"] = [0.0, 10.0]
    with pytest.raises(ValueError, match="data_range"):
        obj.compute_residuals()
    assert obj.streaming_source.reads == []


def test_streaming_pool_size_mismatch_fails_at_first_chunk(monkeypatch):
    obj, _ = rf.streaming_state()
    monkeypatch.setattr(comp.ZOLVCompressor, "_transform_native_streaming_pool", lambda self, p: p[:, :-1])
    with pytest.raises(ValueError, match="streamed chunk"):
        obj.compute_residuals()
    assert not hasattr(obj, "_quality_metrics_base")


def test_streaming_all_invalid_pixels_skip_every_batch(monkeypatch):
    obj, cube = rf.streaming_state(T=2, C=2)
    obj.streaming_source.frames[:, :, :, 1] = np.inf
    idx, _ = obj.compute_residuals(threshold=0.0)
    assert idx.size == 0 and obj._quality_metrics_base is None


@pytest.mark.parametrize("what", ["xyz_cache", "time_lut"])
def test_bounds_error_of_a_later_batch_comes_after_the_earlier_batches(what):
    # the next batch is made while the engine works on the current one; its
    # error still surfaces only when its turn comes
    obj = rf.memory_state(T=3, H=2, W=2, C=1, invalid_frac=0.0)
    short = getattr(obj, what)[:-1]
    setattr(obj, what, short)
    with pytest.raises(IndexError):
        obj.compute_residuals(batch_size=1 if what == "xyz_cache" else 4)
    bar = kit.FakeBar.instances[-1]
    # one-row batches stop at row 3 (the short cell table); frame batches at frame 2
    calls = [1, 1, 1] if what == "xyz_cache" else [4, 4]
    assert obj.model.forward_sizes == calls
    assert bar.n == len(calls) and bar.closed


@pytest.mark.parametrize("streaming", [False, True])
@pytest.mark.parametrize("side", [2, 64])  # 64 x 64 batches are measured on a helper thread
def test_slot_map_error_of_a_middle_batch_surfaces_in_order(streaming, side, monkeypatch):
    # Batches are measured behind the engine; a bad pixel index in the second batch must
    # still stop the replay with that error, with only the first batch counted and the
    # metric records left as they were.
    if streaming:
        obj, _ = rf.streaming_state(T=3, H=side, W=side, C=1)
        obj._streaming_chunk_size = 1
    else:
        obj = rf.memory_state(T=3, H=side, W=side, C=1, invalid_frac=0.0)
    obj._quality_metrics_base = obj._quality_metrics_resid = "kept"
    original = comp.ZOLVCompressor._native_block_slot_info
    seen = []

    def slot_info(self, frames, cells):
        valid, pixels = original(self, frames, cells)
        seen.append(len(frames))
        if len(seen) == 2:
            pixels = np.asarray(pixels).copy()
            pixels[-1] = 10**9
        return valid, pixels

    monkeypatch.setattr(comp.ZOLVCompressor, "_native_block_slot_info", slot_info)
    with pytest.raises(IndexError, match="outside the cube"):
        obj.compute_residuals(batch_size=side * side)
    bar = kit.FakeBar.instances[-1]
    assert bar.n == 1 and bar.closed
    assert obj._quality_metrics_base == obj._quality_metrics_resid == "kept"


@pytest.mark.parametrize("streaming", [False, True])
def test_large_batches_measured_behind_the_engine_match_the_rule(streaming):
    thr = np.array([0.3, 0.6], np.float32)
    if streaming:
        obj, cube = rf.streaming_state(T=3, H=64, W=64, C=2, nan_frac=0.1)
        obj._streaming_chunk_size = 2
        idx, val = obj.compute_residuals(threshold=thr, batch_size=4096)
        ref_idx, ref_val, stats = streaming_reference(obj, cube, thr)
    else:
        obj = rf.memory_state(T=4, H=64, W=80, C=2, block=(2, 2))
        idx, val = obj.compute_residuals(threshold=thr, batch_size=4096)
        ref_idx, ref_val, stats = memory_reference(obj, thr)
    assert idx.size > 0
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_array_equal(val, ref_val)
    assert_metrics(obj._quality_metrics_base, stats, "model", "model")
    assert_metrics(obj._quality_metrics_resid, stats, "residual", "residual")
