"""In-memory training loop and its batch prefetch producer."""
import _thread
import math
import queue
import threading
import time

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from testkit import FakeBar, FakeEngine, patch_bar
from training_fixtures import (PREFETCH, make_compressor, patch_policies, prefetch_threads, reference_batches,
                               wait_no_prefetch)


@pytest.fixture(autouse=True)
def policies(monkeypatch):
    patch_policies(monkeypatch)
    patch_bar(monkeypatch)
    yield
    assert wait_no_prefetch() == []


def expected_lrs(lr, total):
    eta_min = min(lr, 0.0001)
    return [eta_min + (lr - eta_min) * (1.0 + math.cos(math.pi * (k / max(total, 1)))) * 0.5 for k in range(total)]


# ---- the batch sequence ----------------------------------------------------------

@pytest.mark.parametrize("T, H, W, C, invalid, batch, epochs", [
    (1, 1, 1, 1, [], 1, 1),          # N = 1
    (1, 1, 2, 2, [], 3, 1),          # N = 2
    (1, 1, 3, 1, [], 4, 1),          # N = 3, N <= B
    (2, 2, 5, 3, [0, 4, 7, 8, 13, 19], 4, 1),  # N = 14, passes of 4 steps
    (3, 4, 5, 1, [2, 3], 7, 2),
])
def test_batch_sequence_equals_reference(T, H, W, C, invalid, batch, epochs):
    mask = np.ones(T * H * W, bool)
    mask[invalid] = False
    z = make_compressor(T=T, H=H, W=W, C=C, mask=mask)
    assert z.fit(epochs=epochs, batch_size=batch, early_stop=False) is True
    positions = np.flatnonzero(mask)
    S = max(math.ceil(len(positions) / batch), 1)
    total = max(S * epochs, 2005)
    ref = list(reference_batches(z.cpu_values, positions, z.xyz_cache, z.time_lut, H * W, batch, S, total))
    got = z.model.batches
    assert len(got) == total
    for (c, t), (rc, rt) in zip(got, ref):
        assert c.dtype == np.float32 and t.dtype == np.float32
        assert c.flags.c_contiguous and t.flags.c_contiguous
        np.testing.assert_array_equal(c, rc)
        np.testing.assert_array_equal(t, rt)


def test_pass_walk_visits_every_valid_sample():
    z = make_compressor(T=2, H=5, W=7)
    z.fit(epochs=1, batch_size=6, early_stop=False)
    N, B = 70, 6
    S = math.ceil(N / B)
    lookup = {tuple(np.r_[z.xyz_cache[p % 35], z.time_lut[p // 35]]): p for p in range(N)}
    for first in range(0, 5 * S, S):
        seen = [lookup[tuple(row)] for c, _ in z.model.batches[first:first + S] for row in c]
        assert sorted(set(seen)) == list(range(N))
        assert seen[N:] == seen[:S * B - N]


def test_non_float32_rows_and_strided_views():
    base = np.random.default_rng(3).random((60, 4))
    z = make_compressor(values=base[:, ::2])       # float64, strided
    z.xyz_cache = np.asfortranarray(z.xyz_cache)
    z.fit(epochs=1, batch_size=16, early_stop=False)
    positions = np.arange(60)
    ref = reference_batches(z.cpu_values, positions, z.xyz_cache, z.time_lut, 20, 16, 4, 2005)
    for (c, t), (rc, rt) in zip(z.model.batches[:50], ref):
        np.testing.assert_array_equal(c, rc)
        np.testing.assert_array_equal(t, rt)


def test_byte_swapped_rows_give_the_same_batches():
    rows = np.random.default_rng(3).random((60, 2)).astype(np.float32)
    z = make_compressor(C=2, values=rows.astype(">f4"))
    z.fit(epochs=1, batch_size=16, early_stop=False)
    ref = reference_batches(rows, np.arange(60), z.xyz_cache, z.time_lut, 20, 16, 4, 2005)
    for (c, t), (rc, rt) in zip(z.model.batches[:20], ref):
        assert t.dtype == np.float32 and t.flags.c_contiguous
        np.testing.assert_array_equal(c, rc)
        np.testing.assert_array_equal(t, rt)


def test_repeated_fit_starts_the_sequence_again():
    z = make_compressor()
    z.fit(epochs=1, batch_size=8, early_stop=False)
    first = [c.copy() for c, _ in z.model.batches[:30]]
    z.model.batches.clear()
    z.model.lrs.clear()
    z.fit(epochs=1, batch_size=8, early_stop=False)
    for a, (b, _) in zip(first, z.model.batches):
        np.testing.assert_array_equal(a, b)
    assert z.model.lrs[0] == 0.01


def test_out_of_range_cell_reaches_caller_as_index_error():
    z = make_compressor()
    z.xyz_cache = z.xyz_cache[:5]
    with pytest.raises(IndexError):
        z.fit(batch_size=4, early_stop=False)


# ---- learning rate, postfix, bar ------------------------------------------------------

@pytest.mark.parametrize("lr", [0.01, 1, 0.0001, 0.00005])
def test_cosine_learning_rate(lr):
    z = make_compressor(T=1, H=1, W=1)
    z.fit(batch_size=1, lr=lr, early_stop=False)
    assert z.model.lrs == expected_lrs(float(lr), 2005)
    if lr <= 0.0001:
        assert set(z.model.lrs) == {lr}
    else:
        assert z.model.lrs[0] == lr
    if lr == 0.01:
        assert abs(z.model.lrs[1002] - 0.0050539) < 1e-7 and abs(z.model.lrs[-1] - 0.000100006) < 1e-9


def test_bar_and_postfix_plain_mse():
    z = make_compressor(T=1, H=1, W=1, engine=FakeEngine(loss=lambda s: 0.00123456))
    assert z.fit(batch_size=1, early_stop=False) is True
    (bar,) = FakeBar.instances
    assert bar.kwargs == {"total": 2005, "desc": "Training native_cpu"}
    assert bar.n == 2005 and bar.closed == 1
    assert len(bar.postfixes) == 20
    lrs = z.model.lrs
    for i, (_, pf) in enumerate(bar.postfixes):
        assert list(pf.items()) == [("loss", "1.23e-03"), ("lr", format(lrs[100 * (i + 1) - 1], ".2e"))]


@pytest.mark.parametrize("loss, text", [(0.000123, "3.51%"), (-0.5, "0.00%")])
def test_postfix_relative_error(monkeypatch, loss, text):
    monkeypatch.setattr(comp, "_native_rrmse_loss_weights",
                        lambda v, p, d, use_log=False: (np.ones(1, np.float32), np.ones(1), 10.0))
    z = make_compressor(T=1, H=1, W=1, engine=FakeEngine(loss=lambda s: loss))
    z.fit(batch_size=1, early_stop=False, loss_type="mse_rrmse")
    _, pf = FakeBar.instances[0].postfixes[0]
    assert list(pf.items()) == [("loss", format(loss, ".2e")), ("rrmse", text)]


# ---- early stopping ---------------------------------------------------------------------

@pytest.mark.parametrize("loss, kw, steps", [
    (lambda s: 1.0, {}, 280),
    (lambda s: 1.0, dict(early_stop=False), 2005),
    (lambda s: 1.0 / (s + 1), {}, 2005),
    (lambda s: 1.0, dict(early_stop_patience=0), 100),
    (lambda s: 1.0, dict(early_stop_patience=-3), 100),
    (lambda s: 1.0, dict(early_stop_warmup_epochs=1, early_stop_patience=1), 40),
    (lambda s: 1.0, dict(early_stop_warmup_epochs=0.5, early_stop_patience=2), 60),
    (lambda s: 1.0 / (s + 1), dict(early_stop_min_delta_rel=1.0), 280),
    (lambda s: 1.0 / (s + 1), dict(early_stop_min_delta_rel=2.0), 280),
    (lambda s: 1.0 / (s + 1), dict(early_stop_ema_alpha=0.0), 280),
    # alternate improving and flat epochs: with alpha 1 every flat epoch counts
    (lambda s: 1.0 / (1 + s // 40), dict(early_stop_ema_alpha=1.0, early_stop_patience=1), 120),
])
def test_early_stopping(loss, kw, steps):
    z = make_compressor(T=1, H=1, W=1, engine=FakeEngine(loss=loss, record_batches=False))
    assert z.fit(batch_size=1, **kw) is True
    assert len(z.model.lrs) == steps
    assert FakeBar.instances[0].n == steps and FakeBar.instances[0].closed == 1


@pytest.mark.parametrize("bad, at_step, text", [
    (float("nan"), 1, "nan"),
    (float("inf"), 37, "inf"),
    (float("-inf"), 250, "-inf"),
])
def test_non_finite_loss_stops_the_run(bad, at_step, text):
    # the run ends at the first non-finite loss, with the producer stopped and the bar closed
    loss = lambda s: bad if s + 1 >= at_step else 1.0 / (s + 1)
    z = make_compressor(T=1, H=1, W=1, engine=FakeEngine(loss=loss, record_batches=False))
    with pytest.raises(ValueError, match=rf"non-finite \({text}\) at step {at_step} of 2005; .*lower the "
                                            r"learning rate \(lr=0\.01\)"):
        z.fit(batch_size=1, early_stop=False)
    assert len(z.model.lrs) == at_step
    assert FakeBar.instances[0].closed == 1


# ---- thread, clean-up, failures ---------------------------------------------------------

def test_thread_name_daemon_and_clean_up():
    z = make_compressor(T=1, H=1, W=1)
    z.fit(batch_size=1)
    assert (PREFETCH, True) in z.model.threads_at_first_step
    assert prefetch_threads() == []


class SlowRows(np.ndarray):
    """Rows whose gather can be made to sleep or fail at a chosen batch."""
    fail_at = None
    error = None
    delay = 0.0
    calls = 0

    def __getitem__(self, index):
        if isinstance(index, np.ndarray) and index.ndim == 1 and index.dtype == np.intp:
            k = SlowRows.calls
            SlowRows.calls += 1
            if SlowRows.delay:
                time.sleep(SlowRows.delay)
            if k == SlowRows.fail_at:
                raise SlowRows.error
        return super().__getitem__(index)


def rows_compressor(monkeypatch, fail_at=None, error=None, delay=0.0):
    SlowRows.fail_at, SlowRows.error, SlowRows.delay, SlowRows.calls = fail_at, error, delay, 0
    z = make_compressor(values=np.random.default_rng(0).random((60, 1)).view(SlowRows))
    return z


class Fatal(BaseException):
    pass


@pytest.mark.parametrize("error", [KeyError("row"), Fatal("outside the usual hierarchy")])
def test_producer_failure_reaches_caller_after_its_batches(monkeypatch, error):
    z = rows_compressor(monkeypatch, fail_at=7, error=error)
    with pytest.raises(type(error)) as info:
        z.fit(batch_size=8, early_stop=False)
    assert info.value is error
    assert len(z.model.lrs) == 7
    assert FakeBar.instances[0].closed == 1


def test_engine_failure_cleans_up():
    def loss(step):
        if step == 3:
            raise ArithmeticError("engine")
        return 1.0

    z = make_compressor(engine=FakeEngine(loss=loss))
    with pytest.raises(ArithmeticError, match="engine"):
        z.fit(batch_size=8)
    assert FakeBar.instances[0].closed == 1


def test_producer_dying_without_end_mark_does_not_hang(monkeypatch):
    class BrokenQueue(queue.Queue):
        def put(self, item, block=True, timeout=None):
            raise OSError("queue is broken")

    monkeypatch.setattr(queue, "Queue", BrokenQueue)
    z = make_compressor()
    with pytest.raises(RuntimeError, match="end-of-data mark: queue is broken"):
        z.fit(batch_size=8)
    assert FakeBar.instances[0].closed == 1


@pytest.mark.parametrize("what", ["lr", "bar"])
def test_failures_before_the_first_step_leave_no_thread(monkeypatch, what):
    started = []
    real_thread = threading.Thread

    def spy(*a, **kw):
        t = real_thread(*a, **kw)
        started.append(t)
        return t

    monkeypatch.setattr(threading, "Thread", spy)
    z = make_compressor()
    if what == "lr":
        with pytest.raises(ValueError):
            z.fit(lr="fast")
    else:
        def broken_bar(**kw):
            raise RuntimeError("no terminal")

        monkeypatch.setattr(comp, "tqdm", broken_bar)
        with pytest.raises(RuntimeError, match="no terminal"):
            z.fit()
    assert started == [] and prefetch_threads() == []


def test_ctrl_c_while_waiting_for_a_batch(monkeypatch, python_sigint):
    z = rows_compressor(monkeypatch, delay=0.3)
    timer = threading.Timer(0.5, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            z.fit(batch_size=8)
    finally:
        timer.cancel()
    assert FakeBar.instances[0].closed == 1


class SwallowsInterrupts:
    """Its finalizer runs Python code for a while: a KeyboardInterrupt that Python raises
    there is reported and dropped, as it is in any finalizer the collector runs."""

    def __del__(self):
        end = time.monotonic() + 3
        while time.monotonic() < end:
            pass


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_ctrl_c_lost_in_a_finalizer_still_stops_the_fit(python_sigint):
    held = [SwallowsInterrupts()]

    def loss(step):
        if step == 0:
            threading.Timer(0.2, _thread.interrupt_main).start()
            held.clear()  # the finalizer runs here, on the main thread, and takes the interrupt
        return 1.0

    z = make_compressor(engine=FakeEngine(loss=loss))
    with pytest.raises(KeyboardInterrupt):
        z.fit(batch_size=8, early_stop=False)
    assert len(z.model.lrs) < 2005 and FakeBar.instances[0].closed == 1
    import signal
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_stop_while_queue_is_full_ends_producer():
    # The first step ends the run after the producer has filled the queue.
    z = make_compressor()

    def first_step(c, t, lr):
        time.sleep(0.2)
        raise LookupError("stop")

    z.model.train_step = first_step
    with pytest.raises(LookupError):
        z.fit(batch_size=8)
    assert wait_no_prefetch(10) == []


# ---- importance sampling ----------------------------------------------------------------

class Sampler:
    def __init__(self, k):
        self.k = k


@pytest.fixture
def importance(monkeypatch):
    built, drawn = [], []

    def build(self, values, valid_positions, spatial_coords, time_values, spatial_size, batch_size, alpha):
        built.append(dict(values=values, positions=valid_positions, spatial_size=spatial_size,
                          batch_size=batch_size, alpha=alpha, at=len(self.model.lrs)))
        return Sampler(len(built))

    def draw(rng, sampler, sample_count, valid_count):
        assert isinstance(rng, np.random.Generator)
        drawn.append(sampler.k)
        return np.full(sample_count, sampler.k % valid_count, dtype=np.int64)

    monkeypatch.setattr(comp.ZOLVCompressor, "_native_importance_sampler", build)
    monkeypatch.setattr(comp, "_sample_hierarchical_cdf", draw)
    return built, drawn


def test_importance_refresh_schedule(importance):
    built, drawn = importance
    z = make_compressor(T=1, H=1, W=2)
    z.fit(batch_size=1, importance_sampling=True, imp_alpha=2, early_stop=False)
    assert [b["at"] for b in built] == list(range(200, 2001, 100))
    assert built[0]["alpha"] == 2.0 and type(built[0]["alpha"]) is float
    assert built[0]["values"] is z.cpu_values and built[0]["spatial_size"] == 2 and built[0]["batch_size"] == 1
    # batches queued before a refresh keep the previous sampler (at most 7 of them)
    assert 2005 - 200 - 7 <= len(drawn) <= 2005 - 200
    assert drawn == sorted(drawn) and set(drawn) <= set(range(1, 20))
    for (c, _), k in zip(z.model.batches[-len(drawn):], drawn):
        np.testing.assert_array_equal(c[:, :2], np.repeat(z.xyz_cache[[k % 2]], 1, axis=0))


def test_importance_from_the_first_step(importance):
    built, drawn = importance
    z = make_compressor(T=1, H=1, W=3)
    z.fit(batch_size=2, importance_sampling=True, imp_warmup_frac=0, early_stop=False)
    assert built[0]["at"] == 0
    assert 2005 - 7 <= len(drawn) <= 2005


def test_importance_off_never_builds(importance):
    built, drawn = importance
    z = make_compressor()
    z.fit(batch_size=8, imp_warmup_frac=0, early_stop=False)
    assert built == [] and drawn == []


def test_importance_warmup_of_the_whole_plan(importance):
    built, drawn = importance
    z = make_compressor()
    z.fit(batch_size=8, importance_sampling=True, imp_warmup_frac=1, early_stop=False)
    assert built == [] and drawn == []


def test_sampler_failure_in_producer_reaches_caller(monkeypatch, importance):
    def draw(rng, sampler, sample_count, valid_count):
        raise ZeroDivisionError("bad sampler")

    monkeypatch.setattr(comp, "_sample_hierarchical_cdf", draw)
    z = make_compressor()
    with pytest.raises(ZeroDivisionError, match="bad sampler"):
        z.fit(batch_size=8, importance_sampling=True, imp_warmup_frac=0)


def test_out_of_range_draw_is_an_index_error(monkeypatch, importance):
    monkeypatch.setattr(comp, "_sample_hierarchical_cdf",
                        lambda rng, s, n, N: np.full(n, N, dtype=np.int64))
    z = make_compressor()
    with pytest.raises(IndexError):
        z.fit(batch_size=8, importance_sampling=True, imp_warmup_frac=0)
