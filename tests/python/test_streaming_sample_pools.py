"""Streaming training when the memory budget holds only part of the time axis: every pool
is a sample of rows drawn across the whole axis in one pass over the source."""
import numpy as np
import pytest

import pools_fixtures as pf
import testkit as kit

BUDGET = "DAZUZE_STREAMING_MEMORY_BUDGET_MB"
T, H, W = 40, 6, 6


@pytest.fixture
def budget(monkeypatch):
    # 36 cells of one value: about 1 kB per frame of frame pools, so 0.01 MB holds two
    # chunks of 4 frames (8 of 40 frames); the sample pools hold 463 rows, read 2 frames at a time
    pf.patch_services(monkeypatch)
    kit.patch_bar(monkeypatch)
    monkeypatch.setenv(BUDGET, "0.01")
    yield
    assert pf.producer_threads() == []


def frames_with_hole(seed=0):
    frames = np.random.default_rng(seed).random((T, H, W, 1)).astype(np.float32)
    frames[:, :2, :3] = np.nan  # a static hole
    frames[5] = np.nan  # a frame with no data
    return frames


def run(frames=None, batch=64, epochs=2, **settings):
    src = kit.FakeSource(frames_with_hole() if frames is None else frames)
    engine = kit.RecordingEngine(keep_batches=True)
    c = pf.make_streaming_compressor(src, engine)
    c._streaming_chunk_size, c._streaming_chunks_in_pool, c._streaming_pool_refresh_every = 4, 3, 16
    result = c._fit_native_streaming(**pf.stream_settings(batch_size=batch, epochs=epochs, min_steps=300, **settings))
    return result, src, engine


def test_every_pool_reads_the_whole_axis_in_ascending_reads(budget, capsys):
    assert run()[0] is True
    lines = capsys.readouterr().out.splitlines()
    assert [l for l in lines if l.startswith("Native streaming sample pools:")] == [
        "Native streaming sample pools: 463 rows drawn from all 40 frames per pool, read 2 frames at a time"]
    src = run()[1]
    reads = src.reads
    assert all(r == list(range(r[0], r[0] + 2)) for r in reads)
    whole = len(reads) // 20 * 20  # the reader may have started the next pass when the run ended
    assert whole >= 40 and sum(reads[:whole], []) == list(range(T)) * (whole // 20)


def test_batches_span_the_axis_and_draw_only_valid_rows(budget):
    frames = frames_with_hole()
    _, _, engine = run(frames)
    t_lut = np.linspace(0.0, 1.0, T).astype(np.float32)
    xy = pf.make_streaming_compressor(kit.FakeSource(frames), kit.RecordingEngine()).xyz_cache
    for coords, targets in engine.batches[:50]:
        frame = np.searchsorted(t_lut, coords[:, 2])
        assert np.allclose(t_lut[frame], coords[:, 2])
        assert len(np.unique(frame)) > 8  # more frames than a pool of whole frames could hold
        assert not np.any(frame == 5)
        cell = np.array([np.flatnonzero((xy == c).all(axis=1))[0] for c in coords[:, :2]])
        assert np.array_equal(targets[:, 0], frames[frame, cell // W, cell % W, 0])
        assert np.isfinite(targets).all()
    first = np.concatenate([np.searchsorted(t_lut, c[:, 2]) for c, _ in engine.batches[:8]])
    assert set(np.unique(first)) == set(range(T)) - {5}


def test_sample_pool_runs_repeat_exactly(budget):
    a, b = run()[2].batches, run()[2].batches
    assert len(a) == len(b) > 0
    for (ca, ta), (cb, tb) in zip(a, b):
        assert np.array_equal(ca, cb) and np.array_equal(ta, tb)


def test_all_no_data_source_is_refused_with_sample_pools(budget):
    with pytest.raises(ValueError, match=r"^the streamed source FakeSource holds no valid value: every pixel of "
                                         r"its 40 frame\(s\) is no data"):
        run(np.full((T, H, W, 1), np.nan, np.float32))


def test_source_error_mid_pass_reaches_the_caller(budget):
    src = kit.FakeSource(frames_with_hole())
    src.fail_on_read = 27  # in the second pool's pass
    engine = kit.RecordingEngine()
    c = pf.make_streaming_compressor(src, engine)
    c._streaming_chunk_size, c._streaming_chunks_in_pool = 4, 3
    with pytest.raises(OSError, match="store went away"):
        c._fit_native_streaming(**pf.stream_settings(batch_size=64, epochs=2, min_steps=300))
    assert engine.steps > 0


def test_ctrl_c_mid_run_stops_the_reader_and_the_batches(budget):
    class Engine(kit.RecordingEngine):
        def train_step(self, coords, targets, lr):
            if self.steps == 30:
                raise KeyboardInterrupt
            return super().train_step(coords, targets, lr)

    src = kit.FakeSource(frames_with_hole())
    engine = Engine()
    c = pf.make_streaming_compressor(src, engine)
    c._streaming_chunk_size, c._streaming_chunks_in_pool = 4, 3
    with pytest.raises(KeyboardInterrupt):
        c._fit_native_streaming(**pf.stream_settings(batch_size=64, epochs=2, min_steps=300))
    assert engine.steps == 30
