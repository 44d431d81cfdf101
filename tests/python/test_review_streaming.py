"""Streaming and resident-pool training: plan arithmetic at the edges of the integer range."""
import threading

import numpy as np
import pytest

import pools_testkit as kit


@pytest.fixture
def bars(monkeypatch):
    kit.patch_services(monkeypatch)
    for name in ("DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", "DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB",
                 "DAZUZE_NATIVE_RESIDENT_POOL"):
        monkeypatch.delenv(name, raising=False)
    yield kit.patch_bar(monkeypatch)
    assert kit.producer_threads() == []


def streaming(engine, T=3, reuse=16):
    frames = np.random.default_rng(0).random((T, 10, 10, 1)).astype(np.float32)
    src = kit.FakeSource(frames)
    c = kit.make_streaming_compressor(src, engine)
    c._streaming_pool_refresh_every = reuse
    return c, src


def fit_guarded(c, src, **settings):
    """Runs the fit on a helper thread; a run that has not ended after 30 s is ended by
    making the source fail, and reported as hanging."""
    result = {}

    def run():
        try:
            result["value"] = c._fit_native_streaming(**kit.stream_settings(**settings))
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(30.0)
    if t.is_alive():
        src.fail_on_read = len(src.reads) + 1
        t.join(30.0)
        pytest.fail("streaming training did not end")
    if "error" in result:
        raise result["error"]
    return result["value"]


def test_huge_pool_reuse_trains_the_remaining_steps_in_one_pool(bars):
    # 300 rows in batches of 150: 2 batches per pass, times 2**62 passes.
    engine = kit.RecordingEngine(learn=False)
    c, src = streaming(engine, reuse=2 ** 62)
    assert fit_guarded(c, src, batch_size=150) is True
    assert engine.steps == 2005 and bars[0].n == 2005


def test_huge_refresh_period_refreshes_a_resident_pool_once(bars):
    # One pool holds the whole run; its first refresh comes at the warm-up, the next one
    # would come 200 * 2**62 steps later.
    engine = kit.RecordingEngine(device="wgpu", storage_limit_bytes=1 << 30, learn=False)
    c, src = streaming(engine, reuse=10 ** 4)
    assert fit_guarded(c, src, batch_size=64, importance_sampling=True, imp_warmup_frac=0.1,
                       imp_refresh_epochs=2 ** 62) is True
    assert engine.names().count("upload_training_pool") == 1
    assert engine.names().count("refresh_training_pool_cdf") == 1


def test_early_stop_settings_are_not_read_when_early_stop_is_off(bars):
    engine = kit.RecordingEngine(learn=False)
    c, src = streaming(engine)
    unused = dict(early_stop_patience=None, early_stop_min_delta_rel=None, early_stop_warmup_epochs=None,
                  early_stop_ema_alpha=None)
    assert fit_guarded(c, src, early_stop=False, **unused) is True
    assert engine.steps == 2005
