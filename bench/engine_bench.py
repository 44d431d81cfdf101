"""Throughput of the training engine on the reference configuration R.

Prints training samples/s (train_step on host batches and pool range steps) and
forward samples/s at batch 65,536 and 262,144, on one thread and on all cores.
The C++ twin without Python in the loop is build/engine_bench_core [threads] [batch] [reps].

    PYTHONPATH=src /usr/bin/python3 bench/engine_bench.py [--threads 1,15] [--batches 65536,262144]
"""
import argparse
import os
import time

import numpy as np

from dazuze.encoder.native_trainer import NativeTrainer

from reference_config import R  # noqa: E402  (bench/ is on sys.path when run as a script)


def timed(fn, min_seconds, min_reps=2):
    fn()  # warm-up (allocates scratch)
    reps, start = 0, time.perf_counter()
    while True:
        fn()
        reps += 1
        elapsed = time.perf_counter() - start
        if reps >= min_reps and elapsed >= min_seconds:
            return elapsed / reps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--batches", default="65536,262144")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--mode", default="hash3d")
    args = ap.parse_args()
    cfg = dict(R, temporal_mode=args.mode)
    rng = np.random.default_rng(0)
    print(f"engine bench: config R ({args.mode}), {os.cpu_count()} cores visible")
    for threads in [int(t) for t in args.threads.split(",")]:
        eng = NativeTrainer(cfg, device="cpu", threads=threads)
        eng.initialize_weights(seed=42)
        print(f"threads={threads} kernel={eng.kernel} params={eng.param_count:,} "
              f"scratch/query={eng.training_scratch_bytes_per_query} B")
        for batch in [int(b) for b in args.batches.split(",")]:
            coords = rng.random((batch, 3), dtype=np.float32)
            targets = (0.5 + 0.5 * np.sin(6 * coords[:, :1]) * np.cos(4 * coords[:, 1:2] + coords[:, 2:3])).astype(np.float32)
            t_train = timed(lambda: eng.train_step(coords, targets, 1e-3), args.seconds)
            eng.upload_training_pool(coords, targets)
            t_pool = timed(lambda: eng.train_step_from_pool_range(0, 1, batch, 1e-3), args.seconds)
            t_fwd = timed(lambda: eng.forward(coords), args.seconds)
            print(f"  batch {batch:>7,}: train {batch / t_train:>12,.0f} samples/s   "
                  f"pool-range {batch / t_pool:>12,.0f} samples/s   forward {batch / t_fwd:>12,.0f} samples/s   "
                  f"(forward/train {t_train / t_fwd:.1f}x)")
        del eng


if __name__ == "__main__":
    main()
