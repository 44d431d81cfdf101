"""Streaming training: checks, plan, reader and batch producers, resident subsamples,
no-data handling, hand-over faults and clean-up."""
import math
import queue
import threading

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
import pools_fixtures as pf
import testkit as kit


@pytest.fixture
def bars(monkeypatch):
    pf.patch_services(monkeypatch)
    for name in ("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", "DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB",
                 "DAZUZE_NATIVE_RESIDENT_POOL"):
        monkeypatch.delenv(name, raising=False)
    yield kit.patch_bar(monkeypatch)
    assert pf.producer_threads() == []


def frames_of(T=30, H=10, W=10, C=1, seed=0):
    return np.random.default_rng(seed).random((T, H, W, C)).astype(np.float32)


def streaming(frames, engine=None, chunk=4, pools=3, reuse=100, block_size=(1, 1), capsys=None):
    src = kit.FakeSource(frames)
    engine = engine or kit.RecordingEngine(outputs=frames.shape[3] * block_size[0] * block_size[1])
    c = pf.make_streaming_compressor(src, engine, block_size=block_size)
    c._streaming_chunk_size, c._streaming_chunks_in_pool, c._streaming_pool_refresh_every = chunk, pools, reuse
    if capsys is not None:
        capsys.readouterr()
    return c, src, engine


# ---- a reference of the run, derived from the algorithm with NumPy -----------------------

def plan(c, B, epochs):
    T = c.streaming_source.n_timesteps
    S = c.meta_info["height"] * c.meta_info["width"]
    total = max(max(math.ceil(T * S / B), 1) * epochs, 2005)
    return total, max(total // epochs, 1)


def pools_of(c):
    """The reader's pools: (time indices, rows, valid row numbers). A pool that holds the
    whole axis is the chunks in random order; smaller pools cut a fresh random permutation
    of all frames per pass into near-equal parts, each read in ascending order."""
    T = c.streaming_source.n_timesteps
    chunk, k = c._streaming_chunk_size, c._streaming_chunks_in_pool
    count = max(1, math.ceil(T / chunk))
    pool_frames = min(min(k, count) * chunk, T)
    rng = np.random.default_rng(711)
    while True:
        if pool_frames >= T:
            starts = rng.choice(count, size=min(k, count), replace=False)
            parts = [np.concatenate([np.arange(s * chunk, min(s * chunk + chunk, T)) for s in starts])]
        else:
            order = rng.permutation(T)
            n = math.ceil(T / pool_frames)
            parts = [np.sort(order[j * T // n:(j + 1) * T // n]) for j in range(n)]
        for ti in parts:
            ti = ti.astype(np.int64)
            pool = kit.reference_transform(c, c.streaming_source.frames[ti].copy())
            F = pool.shape[-1]
            rows = pool.reshape(-1, F)
            valid = np.flatnonzero(np.isfinite(rows).all(axis=1))
            yield ti, rows, valid


def reference_host_run(c, B, epochs, sampler_for=None):
    total, _ = plan(c, B, epochs)
    S = c.meta_info["height"] * c.meta_info["width"]
    T = c.streaming_source.n_timesteps
    whole = min(c._streaming_chunks_in_pool * c._streaming_chunk_size, T) >= T
    # passes over one pool: the setting for a whole-axis pool, else one
    reuse = c._streaming_pool_refresh_every if whole else 1
    done, batches = 0, []
    for ti, rows, valid in pools_of(c):
        if done >= total:
            break
        tv = c.time_lut[ti]
        steps = min(total - done, max(math.ceil(valid.size / B), 1) * reuse)
        rng = np.random.default_rng(17000 + done)
        sampler = sampler_for(rows, valid, tv, done) if sampler_for else None
        for _ in range(steps):
            if sampler is None:
                sel = valid[rng.integers(0, valid.size, size=B)]
            else:
                sel = valid[kit.reference_draw(rng, sampler, B, valid.size)]
            coords = np.column_stack([c.xyz_cache[sel % S], tv[sel // S]]).astype(np.float32)
            batches.append((coords, rows[sel]))
        done += steps
    return batches


def assert_batches_equal(got, want):
    assert len(got) == len(want)
    for (gc, gt), (wc, wt) in zip(got, want):
        np.testing.assert_array_equal(gc, wc)
        np.testing.assert_array_equal(gt, wt)


# ---- checks -------------------------------------------------------------------------------

@pytest.mark.parametrize("override,error", [
    (dict(loss_type="MSE_RRMSE"), "native streaming currently supports loss_type='MSE' only"),
    (dict(loss_type=None), "native streaming currently supports loss_type='MSE' only"),
    (dict(epochs=0), "epochs and batch_size must be positive"),
    (dict(batch_size=-1), "epochs and batch_size must be positive"),
    (dict(imp_warmup_frac=1.5), "imp_warmup_frac must be between 0 and 1"),
    (dict(imp_warmup_frac=float("nan")), "imp_warmup_frac must be between 0 and 1"),
    (dict(imp_alpha=-0.1), "importance alpha must be non-negative and refresh positive"),
    (dict(imp_refresh_epochs=0), "importance alpha must be non-negative and refresh positive"),
])
def test_setting_errors_before_any_thread(bars, capsys, override, error):
    c, src, engine = streaming(frames_of(), capsys=capsys)
    with pytest.raises(ValueError) as info:
        c._fit_native_streaming(**pf.stream_settings(**override))
    assert str(info.value) == error
    assert capsys.readouterr().out == "" and bars == [] and src.reads == [] and engine.calls == []


@pytest.mark.parametrize("attr", ["_streaming_chunk_size", "_streaming_chunks_in_pool",
                                  "_streaming_pool_refresh_every"])
def test_pool_settings_must_be_positive(bars, capsys, attr):
    c, src, _ = streaming(frames_of(), capsys=capsys)
    setattr(c, attr, 0)
    with pytest.raises(ValueError, match="^native streaming pool settings must be positive$"):
        c._fit_native_streaming(**pf.stream_settings())
    assert capsys.readouterr().out == "" and src.reads == []


@pytest.mark.parametrize("frames", [np.zeros((0, 4, 4, 1), np.float32), np.zeros((3, 0, 4, 1), np.float32)])
def test_empty_source_fails_before_any_thread(bars, frames):
    c, src, _ = streaming(frames)
    before = threading.active_count()
    with pytest.raises(ValueError, match="native streaming needs a non-empty source"):
        c._fit_native_streaming(**pf.stream_settings())
    assert threading.active_count() == before and src.reads == [] and bars == []


def test_block_size_mismatch_is_refused(bars):
    c, _, _ = streaming(frames_of(), block_size=(2, 2))
    c.meta_info["block_size"] = [1, 1]
    with pytest.raises(ValueError, match="block_size"):
        c._fit_native_streaming(**pf.stream_settings())


@pytest.mark.parametrize("lr_hash,printed", [(None, False), (0.01, False), (0.02, True), (float("nan"), True)])
def test_lr_hash_notice(bars, capsys, lr_hash, printed):
    c, _, _ = streaming(frames_of(T=3), capsys=capsys)
    c._fit_native_streaming(**pf.stream_settings(lr_hash=lr_hash))
    lines = capsys.readouterr().out.splitlines()
    assert ("Native training uses one Adam learning rate; lr_hash is ignored." in lines) == printed


def test_batch_size_reasons_are_printed(bars, capsys, monkeypatch):
    monkeypatch.setattr(comp, "_native_training_batch_size", lambda model, req: (100, "env cap=100"))
    monkeypatch.setattr(comp, "_native_workload_batch_size", lambda b, n, e: (50, "workload cap=50"))
    c, _, engine = streaming(frames_of(T=3), capsys=capsys)
    engine.keep_batches = True
    c._fit_native_streaming(**pf.stream_settings(batch_size=512))
    assert kit.without_redraws(capsys.readouterr().out.splitlines()) == [
        "Native batch size auto-adjusted to 100 (requested 512; env cap=100).",
        "Native batch size workload-adjusted to 50 (from 100; workload cap=50).",
        "Native Streaming Start: backend=native_cpu, steps=2005, batch=50, pool reuse=100 passes"]
    assert {t.shape[0] for _, t in engine.batches} == {50}


# ---- host batches ----------------------------------------------------------------------------

def test_small_dataset_plans_2005_steps(bars, capsys):
    # 3 frames of 100 cells, B = 512, 10 epochs
    c, src, engine = streaming(frames_of(T=3), reuse=401, capsys=capsys)
    assert c._fit_native_streaming(**pf.stream_settings(batch_size=512)) is True
    # the bias-only fake gives one value everywhere: drawn again four times, then left to run
    assert capsys.readouterr().out.splitlines() == [
        "Native Streaming Start: backend=native_cpu, steps=2005, batch=512, pool reuse=401 passes",
        *kit.redraw_lines(32, 64, 96, 128)]
    assert engine.seeds[-4:] == [43, 44, 45, 46]
    assert bars[0].kwargs == {"total": 2005, "desc": "Streaming native_cpu"}
    assert bars[0].n == 2005 and bars[0].closed and bars[0].postfixes == []
    # one chunk: every pool is frames 0..2 in order; 401 steps per pool
    assert len(src.reads) >= 5 and all(r == [0, 1, 2] for r in src.reads)
    assert engine.names() == ["train_step"] * 2005
    assert engine.thread_names == {"MainThread"} and src.read_threads == {"zolv-native-stream-io"}


def test_host_batches_and_rates_match_reference(bars):
    c, src, engine = streaming(frames_of(T=30), chunk=4, pools=3)
    engine.keep_batches = True
    c._fit_native_streaming(**pf.stream_settings(batch_size=64, epochs=10))
    assert_batches_equal(engine.batches, reference_host_run(c, 64, 10))
    total = 2005
    rates = [call[1][0] for call in engine.calls]
    assert rates == [1e-4 + (0.01 - 1e-4) * (1.0 + math.cos(math.pi * (k / total))) * 0.5 for k in range(total)]
    # 12-frame pools over 30 frames: every pass is three pools of 10 frames that together
    # hold each frame once, each read in ascending order
    assert all(len(r) == 10 and r == sorted(r) for r in src.reads)
    for p in range(len(src.reads) // 3):
        assert sorted(sum(src.reads[3 * p:3 * p + 3], [])) == list(range(30))


def test_importance_batches_match_reference(bars, monkeypatch):
    seen = []

    def recording_cdf(rng, sampler, sample_count, valid_count):
        seen.append(threading.current_thread().name)
        return kit.reference_draw(rng, sampler, sample_count, valid_count)

    monkeypatch.setattr(comp, "_sample_hierarchical_cdf", recording_cdf)
    c, _, engine = streaming(frames_of(T=30), engine=kit.RecordingEngine(learn=False, keep_batches=True))
    c._fit_native_streaming(**pf.stream_settings(batch_size=64, importance_sampling=True, imp_warmup_frac=0.3))
    warmup = int(2005 * 0.3)

    def sampler_for(rows, valid, tv, done):
        if done < warmup:
            return None
        return pf.importance_sampler(c, rows, valid.astype(np.uint32), c.xyz_cache, tv, 100, 64, 1.0)

    want = reference_host_run(c, 64, 10, sampler_for)
    assert_batches_equal(engine.batches, want)
    assert seen and set(seen) == {"zolv-native-stream-batches"}


def test_no_data_pixels_are_never_drawn(bars):
    frames = frames_of(T=12, C=2)
    frames[:, 3:6, :, 0] = np.nan  # one band missing is no data
    frames[2:4, :, :, :] = np.inf
    c, _, engine = streaming(frames, chunk=4, pools=2)
    engine.keep_batches = True
    c._fit_native_streaming(**pf.stream_settings(batch_size=32))
    for _, targets in engine.batches:
        assert np.isfinite(targets).all()
    assert_batches_equal(engine.batches, reference_host_run(c, 32, 10))


def test_blocks_zero_no_data_slots_and_skip_empty_blocks(bars):
    # 5 x 3 frames with 2 x 2 blocks: a 3 x 2 grid with padding at the bottom and right
    frames = frames_of(T=4, H=5, W=3, C=1)
    frames[:, 0, 0, 0] = np.nan          # one slot of block (0, 0) is no data
    frames[:, 4, 2, 0] = np.nan          # the only real pixel of block (2, 1)
    c, _, engine = streaming(frames, block_size=(2, 2), reuse=300, engine=kit.RecordingEngine(keep_batches=True))
    c._fit_native_streaming(**pf.stream_settings(batch_size=16))
    targets = np.concatenate([t for _, t in engine.batches])
    coords = np.concatenate([xy for xy, _ in engine.batches])
    assert np.isfinite(targets).all()
    cell_of = lambda xy: (int(xy[1] * 3), int(xy[0] * 2))  # grid (row, column)
    cells = {cell_of(xy) for xy in coords[:, :2]}
    assert (2, 1) not in cells and (0, 0) in cells
    block00 = targets[[cell_of(xy) == (0, 0) for xy in coords[:, :2]]]
    assert (block00[:, 0] == 0).all() and (block00[:, 1:] > 0).all()


def test_all_no_data_source_is_refused(bars):
    frames = np.full((8, 4, 4, 1), np.nan, np.float32)
    c, _, engine = streaming(frames, chunk=2, pools=2)
    with pytest.raises(ValueError, match=r"^the streamed source FakeSource holds no valid value: every pixel of "
                                         r"its 8 frame\(s\) is no data"):
        c._fit_native_streaming(**pf.stream_settings())
    assert engine.calls == [] and bars[0].closed


def test_all_no_data_source_warns_and_returns_false_when_the_loader_allows_it(bars, capsys):
    # the tiled driver's setting for a tile wholly in no data
    frames = np.full((8, 4, 4, 1), np.nan, np.float32)
    c, _, engine = streaming(frames, chunk=2, pools=2, capsys=capsys)
    c.loader.allow_empty = True
    assert c._fit_native_streaming(**pf.stream_settings()) is False
    assert capsys.readouterr().out.splitlines()[-1] == "Warning: No valid pixels found! Skipping training."
    assert engine.calls == [] and bars[0].closed


def test_at_most_two_pools_alive(bars):
    c, src, _ = streaming(frames_of(T=40), chunk=4, pools=2, reuse=20)
    c._fit_native_streaming(**pf.stream_settings(batch_size=64))
    assert len(src.reads) > 6
    assert src.max_alive_at_read <= 1


def test_source_reads_hold_the_source_lock(bars, monkeypatch):
    c, src, _ = streaming(frames_of(T=8))
    owned = []
    original = src.read_timesteps

    def read(idx):
        owned.append(src._dazuze_access_lock._is_owned())
        return original(idx)

    src.read_timesteps = read
    c._fit_native_streaming(**pf.stream_settings())
    assert owned and all(owned)


def test_early_stop_ends_mid_run(bars):
    engine = kit.RecordingEngine()
    engine.constant_loss = 0.1
    c, _, _ = streaming(frames_of(T=3), engine=engine, reuse=300)
    s = pf.stream_settings(batch_size=512, early_stop=True, early_stop_patience=2, early_stop_warmup_epochs=1)
    assert c._fit_native_streaming(**s) is True
    # reporting periods of 200 steps: the first sets the best, the next two run out the patience
    assert engine.steps == 600 and bars[0].n == 600 and bars[0].closed


# ---- resident subsample ------------------------------------------------------------------------

def test_resident_pools_on_wgpu(bars, monkeypatch):
    monkeypatch.setenv("DAZUZE_NATIVE_RESIDENT_POOL", "0")  # has no say here
    engine = kit.RecordingEngine(device="wgpu", storage_limit_bytes=1 << 30, learn=False)
    c, src, _ = streaming(frames_of(T=30), engine=engine, chunk=4, pools=3, reuse=4)
    s = pf.stream_settings(batch_size=64, importance_sampling=True, imp_warmup_frac=0.1, imp_refresh_epochs=1)
    assert c._fit_native_streaming(**s) is True
    total, reporting = 2005, 200
    warmup = int(total * 0.1)
    S = 100
    pools = pools_of(c)
    expect, uploads = [], []
    done = 0
    while done < total:
        ti, rows, valid = next(pools)
        n = min((1 << 29) // ((3 + 1 + 2) * 4), valid.size)
        sel = np.random.default_rng(29000 + done).integers(0, rows.shape[0], size=n)
        uploads.append((np.column_stack([c.xyz_cache[sel % S], c.time_lut[ti][sel // S]]), rows[sel]))
        expect += [("upload_training_pool",), ("set_training_pool_importance_alpha", 1.0)]
        steps = min(total - done, max(math.ceil(n / 64), 1))  # one pass: the pool holds part of the axis
        active, at = False, max(warmup, done + min(reporting, steps))
        for _ in range(steps):
            if done >= at:
                expect.append(("refresh_training_pool_cdf",))
                active, at = True, at + reporting
            nxt = done + 1
            read = nxt % 100 == 0 or nxt % reporting == 0 or nxt == total
            lr = 1e-4 + (0.01 - 1e-4) * (1.0 + math.cos(math.pi * (done / total))) * 0.5
            expect.append(("train_step_from_pool" if read else "train_step_from_pool_async", 64, lr, active))
            done += 1
    got, got_uploads = [], []
    for name, args, kwargs in engine.calls:
        if name == "upload_training_pool":
            got_uploads.append(args)
            got.append((name,))
        elif name.startswith("train_step_from_pool"):
            got.append((name,) + args + (kwargs["importance"],))
        else:
            got.append((name,) + args)
    assert got == expect
    for (gc, gt), (wc, wt) in zip(got_uploads, uploads):
        np.testing.assert_array_equal(gc, wc.astype(np.float32))
        np.testing.assert_array_equal(gt, wt)
    assert "train_step" not in engine.names()


@pytest.mark.parametrize("limit,env,resident", [
    (0, {}, False),
    (1 << 30, {"DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB": "0.001"}, False),  # 1048 bytes: below one batch
    (1 << 30, {"DAZUZE_NATIVE_RESIDENT_POOL_FRACTION": " 0.25 "}, True),
])
def test_resident_decision(bars, monkeypatch, limit, env, resident):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    engine = kit.RecordingEngine(device="wgpu", storage_limit_bytes=limit)
    c, _, _ = streaming(frames_of(T=3), engine=engine)
    c._fit_native_streaming(**pf.stream_settings())
    assert ("upload_training_pool" in engine.names()) == resident
    assert ("train_step" in engine.names()) == (not resident)


def test_resident_budget_must_be_a_number(bars, monkeypatch):
    monkeypatch.setenv("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", "half")
    c, _, _ = streaming(frames_of(T=3), engine=kit.RecordingEngine(device="wgpu", storage_limit_bytes=1 << 30))
    with pytest.raises(ValueError, match="could not convert"):
        c._fit_native_streaming(**pf.stream_settings())
    assert bars[0].closed


# ---- faults and clean-up --------------------------------------------------------------------------

def test_source_error_mid_run_reaches_caller_after_clean_up(bars):
    c, src, engine = streaming(frames_of(T=30), chunk=4, pools=3, reuse=1)
    src.fail_on_read = 4
    with pytest.raises(OSError, match="store went away") as info:
        c._fit_native_streaming(**pf.stream_settings())
    assert pf.producer_threads() == []
    assert engine.steps > 0 and bars[0].closed and bars[0].n == engine.steps
    assert info.value.__traceback__ is not None


def test_batch_producer_error_reaches_caller(bars, monkeypatch):
    calls = []

    def failing_cdf(rng, sampler, sample_count, valid_count):
        calls.append(1)
        if len(calls) == 3:
            raise KeyError("sampler broke")
        return kit.reference_draw(rng, sampler, sample_count, valid_count)

    monkeypatch.setattr(comp, "_sample_hierarchical_cdf", failing_cdf)
    c, _, engine = streaming(frames_of(T=3))
    with pytest.raises(KeyError, match="sampler broke"):
        c._fit_native_streaming(**pf.stream_settings(importance_sampling=True, imp_warmup_frac=0.0))
    assert engine.steps == 2 and pf.producer_threads() == []


def test_engine_error_stops_producers(bars):
    engine = kit.RecordingEngine()
    engine.fail_at_step = 40
    c, _, _ = streaming(frames_of(T=30), engine=engine)
    with pytest.raises(RuntimeError, match="engine step failed"):
        c._fit_native_streaming(**pf.stream_settings())
    assert pf.producer_threads() == [] and bars[0].closed and bars[0].n == 39


@pytest.mark.parametrize("maxsize,who", [(1, "native streaming I/O thread"), (6, "native streaming batch thread")])
def test_producer_dying_without_end_marker_is_an_error(bars, monkeypatch, maxsize, who):
    class BrokenQueue(queue.Queue):
        def put(self, item, block=True, timeout=None):
            if self.maxsize == maxsize:
                raise SystemError("queue is broken")
            return super().put(item, block, timeout)

    monkeypatch.setattr(queue, "Queue", BrokenQueue)
    c, _, _ = streaming(frames_of(T=3))
    with pytest.raises(RuntimeError, match=f"^{who} ended without handing over its end marker$"):
        c._fit_native_streaming(**pf.stream_settings())
    assert bars[0].closed


def test_runs_repeat_exactly(bars):
    runs = []
    for _ in range(2):
        c, _, engine = streaming(frames_of(T=30), engine=kit.RecordingEngine(keep_batches=True))
        c._fit_native_streaming(**pf.stream_settings(batch_size=32))
        runs.append(engine.batches)
    assert_batches_equal(runs[0], runs[1])


# ---- plan arithmetic at the edge of the integer range ----------------------------------------------

def fit_guarded(c, **settings):
    """Runs the fit on a helper thread; a run that has not ended after 30 s is ended by
    making the source fail, and reported as hanging."""
    result = {}

    def run():
        try:
            result["value"] = c._fit_native_streaming(**pf.stream_settings(**settings))
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(30.0)
    if t.is_alive():
        c.streaming_source.fail_on_read = len(c.streaming_source.reads) + 1
        t.join(30.0)
        pytest.fail("streaming training did not end")
    if "error" in result:
        raise result["error"]
    return result["value"]


def test_huge_pool_reuse_trains_the_remaining_steps_in_one_pool(bars):
    # 300 rows in batches of 150: 2 batches per pass, times 2**62 passes.
    c, _, engine = streaming(frames_of(T=3), engine=kit.RecordingEngine(learn=False), reuse=2 ** 62)
    assert fit_guarded(c, batch_size=150) is True
    assert engine.steps == 2005 and bars[0].n == 2005


def test_huge_refresh_period_refreshes_a_resident_pool_once(bars):
    # One pool holds the whole run; its first refresh comes at the warm-up, the next one
    # would come 200 * 2**62 steps later.
    engine = kit.RecordingEngine(device="wgpu", storage_limit_bytes=1 << 30, learn=False)
    c, _, _ = streaming(frames_of(T=3), engine=engine, reuse=10 ** 4)
    assert fit_guarded(c, batch_size=64, importance_sampling=True, imp_warmup_frac=0.1,
                       imp_refresh_epochs=2 ** 62) is True
    assert engine.names().count("upload_training_pool") == 1
    assert engine.names().count("refresh_training_pool_cdf") == 1


def test_early_stop_settings_are_not_read_when_early_stop_is_off(bars):
    c, _, engine = streaming(frames_of(T=3), engine=kit.RecordingEngine(learn=False))
    unused = dict(early_stop_patience=None, early_stop_min_delta_rel=None, early_stop_warmup_epochs=None,
                  early_stop_ema_alpha=None)
    assert fit_guarded(c, early_stop=False, **unused) is True
    assert engine.steps == 2005


def test_interrupt_while_joining_the_reader_reaches_the_caller(bars, monkeypatch):
    # A Ctrl-C that lands in the clean-up's wait for the reader is not lost.
    class InterruptedJoin(threading.Thread):
        def join(self, timeout=None):
            super().join(timeout)
            if self.name == "zolv-native-stream-io":
                raise KeyboardInterrupt

    monkeypatch.setattr(threading, "Thread", InterruptedJoin)
    c, _, engine = streaming(frames_of(T=3), engine=kit.RecordingEngine(learn=False))
    with pytest.raises(KeyboardInterrupt):
        c._fit_native_streaming(**pf.stream_settings())
    assert engine.steps == 2005 and bars[0].closed


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_ctrl_c_lost_in_a_finalizer_still_stops_the_run(bars, python_sigint):
    import _thread
    import signal
    import threading
    import time

    class SwallowsInterrupts:
        def __del__(self):  # a KeyboardInterrupt raised in a finalizer is reported and dropped
            end = time.monotonic() + 3
            while time.monotonic() < end:
                pass

    held = [SwallowsInterrupts()]

    class Engine(kit.RecordingEngine):
        def train_step(self, coords, targets, lr):
            if held:
                threading.Timer(0.2, _thread.interrupt_main).start()
                held.clear()  # the finalizer runs here, on the main thread, and takes the interrupt
            return super().train_step(coords, targets, lr)

    c, _, engine = streaming(frames_of(T=8), engine=Engine(), chunk=2, pools=2)
    with pytest.raises(KeyboardInterrupt):
        c._fit_native_streaming(**pf.stream_settings(batch_size=16))
    assert bars[0].closed and signal.getsignal(signal.SIGINT) is signal.default_int_handler
