"""Replay speed against the engine's forward rate, and the block-slot map's cost.

Uses the in-memory layout of bench_fit.py (config R, 1 band, 1 x 1 blocks, 10 %
of the pixels masked out) with the real engine, untrained. For the quality-metric
replay over every frame and for the in-memory residual replay, it times the
engine's forward pass alone on exactly the batches the replay sends, then the
replay, interleaved, and prints the ratio of the best runs, with how much of the
replay went to the forward calls and to `_native_block_slot_info` (both timed
through thin Python wrappers). The residual replay runs with a threshold no
error reaches (no outliers, as for a well-trained model) and with 0.02 (every
value of the untrained model is an outlier). Last, the slot map alone per call
of 65,536 rows for 1 x 1, 2 x 2 and 4 x 4 blocks.

    PYTHONPATH=src /usr/bin/python3 bench/bench_replay.py [--samples 10000000] [--frames 10] [--runs 3]
"""
import argparse
import contextlib
import io
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import bench_fit  # noqa: E402
import dazuze.encoder.compressor as comp  # noqa: E402
from dazuze.encoder.native_trainer import NativeTrainer  # noqa: E402

pc = time.perf_counter


class TimedEngine:
    def __init__(self, engine):
        self.engine = engine
        self.inside = 0.0

    def forward(self, coords):
        t0 = pc()
        out = self.engine.forward(coords)
        self.inside += pc() - t0
        return out


def quiet(fn):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return fn()


def metric_batches(z, frames):
    H, W = int(z.meta_info["height"]), int(z.meta_info["width"])
    out = []
    for f in range(frames):
        cells = np.flatnonzero(z.cpu_mask[f * H * W:(f + 1) * H * W])
        for s in range(0, len(cells), 65536):
            c = cells[s:s + 65536]
            co = np.empty((len(c), 3), np.float32)
            co[:, :2] = z.xyz_cache[c]
            co[:, 2] = z.time_lut[f]
            out.append(co)
    return out


def residual_batches(z):
    hw = len(z.xyz_cache)
    out = []
    for s in range(0, len(z.cpu_mask), 65536):
        r = s + np.flatnonzero(z.cpu_mask[s:s + 65536])
        co = np.empty((len(r), 3), np.float32)
        co[:, :2] = z.xyz_cache[r % hw]
        co[:, 2] = z.time_lut[r // hw]
        out.append(co)
    return out


def compare(name, engine, batches, replay, runs, slot_time):
    timed = TimedEngine(engine)
    forward_alone, replay_times, inside, slot = [], [], [], []
    for _ in range(runs):
        t0 = pc()
        for b in batches:
            engine.forward(b)
        forward_alone.append(pc() - t0)
        timed.inside = 0.0
        slot_time[0] = 0.0
        t0 = pc()
        replay(timed)
        replay_times.append(pc() - t0)
        inside.append(timed.inside)
        slot.append(slot_time[0])
    k = int(np.argmin(replay_times))
    print(f"  {name}: forward alone {min(forward_alone) * 1e3:.0f} ms ({len(batches)} batches), replay "
          f"{replay_times[k] * 1e3:.0f} ms (forward calls {inside[k] * 1e3:.0f} ms, slot map {slot[k] * 1e3:.0f} ms); "
          f"ratio replay/forward {min(forward_alone) / replay_times[k]:.3f} (per run "
          + ", ".join(f"{f / r:.3f}" for f, r in zip(forward_alone, replay_times)) + ")")


def slot_map_alone():
    fn = comp.ZOLVCompressor._native_block_slot_info
    H = W = 1000
    T = 10
    mask = np.random.default_rng(0).random(T * H * W) > 0.1
    for bh, bw in [(1, 1), (2, 2), (4, 4)]:
        z = comp.ZOLVCompressor.__new__(comp.ZOLVCompressor)
        z.config = {"block_size": [bh, bw]}
        w = -(-W // bw)
        z.meta_info = {"original_shape": [T, H, W, 1], "width": w}
        cells = np.arange(65536, dtype=np.int64) % (-(-H // bh) * w)
        frames = np.full(65536, 3, np.int64)
        figures = []
        for m in (None, mask):
            z._native_pixel_mask = m
            keep = []
            fn(z, frames, cells)
            t0 = pc()
            for _ in range(200):
                keep = [fn(z, frames, cells)] + keep[:1]
            figures.append((pc() - t0) / 200 * 1e3)
        print(f"  slot map, {bh} x {bw} blocks, 65,536 rows: {figures[0]:.3f} ms without a mask, "
              f"{figures[1]:.3f} ms with one")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10_000_000)
    ap.add_argument("--frames", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    args = ap.parse_args()
    z = quiet(lambda: bench_fit.make_layout(args.samples, args.frames))
    engine = NativeTrainer(z.config, device="cpu", threads=args.threads)
    engine.initialize_weights(seed=42)
    print(f"replay bench: config R, {args.threads} engine threads, {os.cpu_count()} cores visible, "
          f"{len(z.cpu_mask):,} rows ({int(z.cpu_mask.sum()):,} valid)")

    slot_time = [0.0]
    original = comp.ZOLVCompressor._native_block_slot_info

    def timed_slot_map(self, frame_indices, block_spatial_indices):
        t0 = pc()
        out = original(self, frame_indices, block_spatial_indices)
        slot_time[0] += pc() - t0
        return out

    comp.ZOLVCompressor._native_block_slot_info = timed_slot_map
    try:
        def metrics(model):
            z.model = model
            return z.compute_quality_metrics(n_frames=args.frames)

        def residuals(threshold):
            def run(model):
                z.model = model
                return quiet(lambda: z.compute_residuals(threshold=threshold))
            return run

        metrics(engine)
        quiet(lambda: residuals(100.0)(engine))
        compare("quality-metric replay, all frames", engine, metric_batches(z, args.frames), metrics, args.runs,
                slot_time)
        rb = residual_batches(z)
        compare("residual replay, no outliers", engine, rb, residuals(100.0), args.runs, slot_time)
        compare("residual replay, every value an outlier", engine, rb, residuals(0.02), args.runs, slot_time)
    finally:
        comp.ZOLVCompressor._native_block_slot_info = original
    slot_map_alone()


if __name__ == "__main__":
    main()
