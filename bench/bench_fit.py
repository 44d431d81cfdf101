"""Does the prefetch producer keep the engine busy?

Sets a prepared in-memory layout of --samples samples (1 band, 1 x 1 blocks)
directly on a compressor, with the real engine on the reference config R, and
compares the samples/s of `fit` (host batches from the prefetch thread) with
the engine's own train_step rate on ready-made batches of the same size.
A second figure: the sampled quality-metrics replay over every frame against
the engine's own forward rate.

    PYTHONPATH=src /usr/bin/python3 bench/bench_fit.py [--samples 10000000] [--batch 262144]
        [--steps 40] [--full] [--threads N]

--steps K stops `fit` after K optimizer steps (the engine is wrapped; the wrapper
adds one Python call per step); --full runs the whole plan instead (at least
2005 steps, several minutes at batch 262,144).
"""
import argparse
import os
import time

import numpy as np

import dazuze.encoder.compressor as comp
from dazuze.encoder.native_trainer import NativeTrainer

from reference_config import R  # noqa: E402  (bench/ is on sys.path when run as a script)


class StopBench(Exception):
    pass


class Timed:
    """Forwards to the engine and records when each step ends; stops after `limit` steps."""

    def __init__(self, engine, limit):
        self._engine = engine
        self._limit = limit
        self.ends = []
        self.inside = 0.0

    def __getattr__(self, name):
        return getattr(self._engine, name)

    def train_step(self, coords, targets, lr):
        t0 = time.perf_counter()
        loss = self._engine.train_step(coords, targets, lr)
        self.ends.append(time.perf_counter())
        self.inside += self.ends[-1] - t0
        if self._limit and len(self.ends) >= self._limit:
            raise StopBench()
        return loss


def slot_map_fallback(self, frame_indices, block_spatial_indices):
    # 1 x 1 blocks: a slot is valid when its pixel is valid in the pixel mask
    f = np.asarray(frame_indices, np.int64)
    c = np.asarray(block_spatial_indices, np.int64)
    pix = f * int(self.meta_info["height"]) * int(self.meta_info["width"]) + c
    return self._native_pixel_mask[pix][:, None], pix[:, None]


def stand_ins_for_missing_rules():
    # Until the batch-size rules are built, keep the requested batch size.
    try:
        comp._native_training_batch_size(None, 1)
    except NotImplementedError:
        print("  (batch-size rules not built yet: the requested batch size is kept)")
        comp._native_training_batch_size = lambda model, requested: (requested, None)
        comp._native_workload_batch_size = lambda b, n, e, min_steps=comp.MIN_PLANNED_STEPS: (int(b), None)
    except Exception:
        pass


def make_layout(samples, frames):
    cells = samples // frames
    side = int(round(cells ** 0.5))
    H, W = side, cells // side
    rows = frames * H * W
    rng = np.random.default_rng(0)
    y, x = np.divmod(np.arange(H * W), W)
    xyz = np.stack([(x + 0.5) / W, (y + 0.5) / H], axis=1).astype(np.float32)
    t = ((np.arange(frames) + 0.5) / frames).astype(np.float32)
    values = np.empty((rows, 1), np.float32)
    for f in range(frames):
        values[f * H * W:(f + 1) * H * W, 0] = 0.5 + 0.4 * np.sin(6 * xyz[:, 0] + 4 * xyz[:, 1] + 3 * t[f])
    mask = rng.random(rows) > 0.1
    z = comp.ZOLVCompressor(train_mode="native_cpu")
    z.cpu_values, z.cpu_mask, z.xyz_cache, z.time_lut = values, mask, xyz, t
    z._native_pixel_mask = mask.copy()
    z.meta_info.update(n_bands=1, height=H, width=W, timestamps=list(range(frames)), data_range=[[0.0, 1.0]],
                       use_log=False, original_shape=[frames, H, W, 1], block_size=[1, 1])
    z.config = dict(R)
    return z


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10_000_000)
    ap.add_argument("--frames", type=int, default=10)
    ap.add_argument("--batch", type=int, default=262144)
    ap.add_argument("--steps", type=int, default=40)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--distinct", type=int, default=32, help="distinct batches for the engine-alone figure")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    args = ap.parse_args()
    os.environ["DAZUZE_NATIVE_BATCH_MAX"] = str(max(args.batch, 192512))
    os.environ["DAZUZE_NATIVE_RESIDENT_POOL"] = "0"

    stand_ins_for_missing_rules()
    z = make_layout(args.samples, args.frames)
    engine = NativeTrainer(z.config, device="cpu", threads=args.threads)
    engine.initialize_weights(seed=42)
    valid = int(z.cpu_mask.sum())
    print(f"fit bench: config R, {args.threads} engine threads, {os.cpu_count()} cores visible, "
          f"{len(z.cpu_mask):,} rows ({valid:,} valid), batch {args.batch:,}")

    # The engine alone, on distinct batches of random valid rows (as the pass walk
    # gives them: every batch touches other parts of the hash tables).
    rng = np.random.default_rng(1)
    positions = np.flatnonzero(z.cpu_mask)
    batches = []
    for _ in range(args.distinct):
        sel = positions[rng.integers(0, len(positions), args.batch)]
        cells = sel % (len(z.xyz_cache))
        coords = np.empty((args.batch, 3), np.float32)
        coords[:, :2] = z.xyz_cache[cells]
        coords[:, 2] = z.time_lut[sel // len(z.xyz_cache)]
        batches.append((coords, np.ascontiguousarray(z.cpu_values[sel])))
    engine.train_step(*batches[0], 1e-3)
    reps = max(len(batches), min(args.steps, 64))

    def engine_alone():
        t0 = time.perf_counter()
        for k in range(reps):
            engine.train_step(*batches[k % len(batches)], 1e-3)
        return reps * args.batch / (time.perf_counter() - t0)

    engine_rates = [engine_alone()]
    print(f"  engine train_step alone: {engine_rates[0]:,.0f} samples/s")

    # fit with the prefetch producer.
    timed = Timed(engine, 0 if args.full else args.steps)
    z.model = timed
    start = time.perf_counter()
    try:
        z.fit(epochs=100, batch_size=args.batch, lr=1e-3, early_stop=False)
    except StopBench:
        pass
    total = time.perf_counter() - start
    ends = timed.ends
    steady = (len(ends) - 1) * args.batch / (ends[-1] - ends[0])
    whole = len(ends) * args.batch / total
    engine_rates.append(engine_alone())
    engine_rate = max(engine_rates)
    print(f"  engine train_step alone again: {engine_rates[1]:,.0f} samples/s (the higher one is the baseline)")
    print(f"  fit: {len(ends)} steps, steady {steady:,.0f} samples/s, whole call {whole:,.0f} samples/s "
          f"(includes set-up and the first batch)")
    print(f"  ratio fit/engine: steady {steady / engine_rate:.3f}, whole call {whole / engine_rate:.3f}")
    print(f"  time inside the engine's steps during fit: {timed.inside / total:.1%} of the call "
          f"(the rest is waiting for batches and the loop itself)")

    # Replay over every frame against the engine's forward rate.
    z.model = engine
    if "_native_block_slot_info" in comp.ZOLVCompressor.__dict__:
        try:
            comp.ZOLVCompressor._native_block_slot_info(z, np.zeros(1, np.int64), np.zeros(1, np.int64))
        except NotImplementedError:
            print("  (block-slot map not built yet: replay uses a NumPy stand-in)")
            comp.ZOLVCompressor._native_block_slot_info = slot_map_fallback
    # The engine alone on the batches the replay sends: each frame's valid cells in
    # order, at most 65,536 per forward pass.
    H, W = int(z.meta_info["height"]), int(z.meta_info["width"])
    replay_batches = []
    for f in range(args.frames):
        cells = np.flatnonzero(z.cpu_mask[f * H * W:(f + 1) * H * W])
        for s in range(0, len(cells), 65536):
            c = cells[s:s + 65536]
            coords = np.empty((len(c), 3), np.float32)
            coords[:, :2] = z.xyz_cache[c]
            coords[:, 2] = z.time_lut[f]
            replay_batches.append(coords)
    engine.forward(replay_batches[0])
    z.compute_quality_metrics(n_frames=1)
    # interleaved, best of three each, to damp the noise of a shared machine
    forward_times, replay_times = [], []
    for _ in range(3):
        t = 0.0
        for coords in replay_batches:
            t0 = time.perf_counter()
            engine.forward(coords)
            t += time.perf_counter() - t0
        forward_times.append(t)
        t0 = time.perf_counter()
        rec = z.compute_quality_metrics(n_frames=args.frames)
        replay_times.append(time.perf_counter() - t0)
    forward_rate = valid / min(forward_times)
    replay_rate = valid / min(replay_times)
    print(f"  engine forward alone, same batches: {forward_rate:,.0f} samples/s")
    print(f"  replay of all {args.frames} frames: {replay_rate:,.0f} samples/s ({rec['n_valid']:,} pixels); "
          f"ratio replay/forward {replay_rate / forward_rate:.3f} (best of 3 each; per run "
          + ", ".join(f"{f / r:.3f}" for f, r in zip(forward_times, replay_times)) + ")")


if __name__ == "__main__":
    main()
