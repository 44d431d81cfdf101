"""Throughput of the training engine on the reference configuration R and on the main job's models.

Prints training samples/s (train_step on host batches and pool range steps) and
forward samples/s, on one thread and on all cores: config R at batch 65,536 and 262,144;
the model the settings chooser gives the ersst demo ("ersst", 176,743 parameters) and a
smooth 744 x 33 x 49 hourly cube ("hourly", 53,669; "hourly-small", 8,205 at an RMSE target
of 0.2) at batch 4,096, 16,384 and 65,536.
The C++ twin without Python in the loop is build/engine_bench_core [threads] [batch] [reps].

    PYTHONPATH=src /usr/bin/python3 bench/engine_bench.py [--models R,ersst,hourly] [--threads 1,15]
        [--batches 65536,262144] [--auto] [--no-forward] [--seconds 3] [--module DIR] [--baseline DIR [--rounds 3]]

--auto also runs each model with the engine's own thread choice (no threads= given).
--module DIR times the native_trainer module built in DIR (a copy of another build) instead of this one.
--baseline DIR compares this build with the one in DIR: every model, thread count and batch is timed
in fresh processes, the two builds taking turns (--rounds times each, so that a shared machine's load
falls on both alike), and the best training figure of each is printed with their ratio.
"""
import argparse
import importlib
import os
import subprocess
import sys
import time

import numpy as np

from reference_config import R  # noqa: E402  (bench/ is on sys.path when run as a script)

# What dazuze.chooser.choose_settings gives the demo on ersst_2010_2020.zarr (sst, valid range
# -2..35) and a smooth 744 x 33 x 49 x 1 cube (hourly, like an ERA5 month of 2 m temperature).
_MAIN_JOB = dict(temporal_mode="latent", xy_base_resolution=8, xy_per_level_scale=1.5, xy_features_per_level=2,
                 t_base_resolution=4, t_per_level_scale=2.0, t_features_per_level=16, decoder_hidden=32,
                 n_hidden_layers=2, block_size=[1, 1])
MODELS = {
    "R": (R, "65536,262144"),
    "ersst": (dict(R, **_MAIN_JOB, xy_n_levels=9, xy_hash_size=1024, t_n_levels=6, t_hash_size=4096,
                   spatial_scale=1.0), "4096,16384,65536"),
    "hourly": (dict(R, **_MAIN_JOB, xy_n_levels=6, xy_hash_size=256, t_n_levels=9, t_hash_size=512,
                    spatial_scale=20.897959183673468), "4096,16384,65536"),
    # the same cube with an RMSE target of 0.2: a tiny model (8,205 parameters)
    "hourly-small": (dict(R, **dict(_MAIN_JOB, t_features_per_level=2), xy_n_levels=6, xy_hash_size=256,
                          t_n_levels=9, t_hash_size=256, spatial_scale=20.897959183673468), "4096,16384,65536"),
}


def timed(fn, min_seconds, min_reps=2):
    fn()  # warm-up (allocates scratch)
    reps, start = 0, time.perf_counter()
    while True:
        fn()
        reps += 1
        elapsed = time.perf_counter() - start
        if reps >= min_reps and elapsed >= min_seconds:
            return elapsed / reps


def trainer_class(module_dir):
    if module_dir is None:
        return importlib.import_module("dazuze.encoder.native_trainer").NativeTrainer
    sys.path.insert(0, os.path.abspath(module_dir))
    return importlib.import_module("native_trainer").NativeTrainer


def compare(args):
    """Interleaved runs of this build and the baseline; one line per model, thread count and batch."""
    here = os.path.abspath(__file__)
    print(f"engine bench: this build against {args.baseline}, best of {args.rounds} alternating runs, "
          f"{os.cpu_count()} cores visible, load average {os.getloadavg()[0]:.1f}")
    print(f"{'model':<13} {'threads':>7} {'batch':>8} {'baseline':>12} {'this build':>12} {'ratio':>6}  (train samples/s)")
    for name in args.models.split(","):
        batches = args.batches or MODELS[name][1]
        thread_runs = args.threads.split(",") + (["auto"] if args.auto else [])
        for threads in thread_runs:
            for batch in batches.split(","):
                best = {}
                for _ in range(args.rounds):
                    for which in ("baseline", "new"):
                        cmd = [sys.executable, here, "--models", name, "--batches", batch, "--seconds",
                               str(args.seconds), "--no-forward", "--train-only"]
                        cmd += ["--auto", "--threads", ""] if threads == "auto" else ["--threads", threads]
                        if which == "baseline":
                            cmd += ["--module", args.baseline]
                        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
                        rate = float(out.split("train")[-1].split("samples/s")[0].replace(",", ""))
                        best[which] = max(best.get(which, 0.0), rate)
                print(f"{name:<13} {threads:>7} {int(batch):>8,} {best['baseline']:>12,.0f} {best['new']:>12,.0f} "
                      f"{best['new'] / best['baseline']:>6.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default="R,ersst,hourly,hourly-small")
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--batches", default=None, help="default: each model's own")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--mode", default=None, help="temporal mode of R (default hash3d)")
    ap.add_argument("--auto", action="store_true")
    ap.add_argument("--no-forward", action="store_true")
    ap.add_argument("--module", default=None, help="folder holding the native_trainer module to time")
    ap.add_argument("--baseline", default=None, help="folder holding the native_trainer module to compare with")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--train-only", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.baseline:
        return compare(args)
    NativeTrainer = trainer_class(args.module)
    rng = np.random.default_rng(0)
    print(f"engine bench: {os.cpu_count()} cores visible, load average {os.getloadavg()[0]:.1f}")
    for name in args.models.split(","):
        cfg, batches = MODELS[name]
        if name == "R" and args.mode:
            cfg = dict(cfg, temporal_mode=args.mode)
        thread_runs = [int(t) for t in args.threads.split(",") if t] + ([None] if args.auto else [])
        for threads in thread_runs:
            eng = NativeTrainer(cfg, device="cpu", threads=threads)
            eng.initialize_weights(seed=42)
            print(f"{name} ({cfg['temporal_mode']}) threads={threads or f'auto of {eng.num_threads}'} "
                  f"kernel={eng.kernel} params={eng.param_count:,} "
                  f"scratch/query={eng.training_scratch_bytes_per_query} B")
            for batch in [int(b) for b in (args.batches or batches).split(",")]:
                coords = rng.random((batch, 3), dtype=np.float32)
                targets = (0.5 + 0.5 * np.sin(6 * coords[:, :1]) * np.cos(4 * coords[:, 1:2] + coords[:, 2:3])
                           ).astype(np.float32)
                t_train = timed(lambda: eng.train_step(coords, targets, 1e-3), args.seconds)
                if args.train_only:
                    print(f"  batch {batch:>7,}: train {batch / t_train:>12,.0f} samples/s", flush=True)
                    continue
                eng.upload_training_pool(coords, targets)
                t_pool = timed(lambda: eng.train_step_from_pool_range(0, 1, batch, 1e-3), args.seconds)
                line = (f"  batch {batch:>7,}: train {batch / t_train:>12,.0f} samples/s   "
                        f"pool-range {batch / t_pool:>12,.0f} samples/s")
                if not args.no_forward:
                    t_fwd = timed(lambda: eng.forward(coords), args.seconds)
                    line += f"   forward {batch / t_fwd:>12,.0f} samples/s   (forward/train {t_train / t_fwd:.1f}x)"
                print(line, flush=True)
            del eng


if __name__ == "__main__":
    main()
