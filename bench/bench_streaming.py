"""Streaming training throughput against the engine's own host-batch rate.

For each store, the same engine configuration and batch size are timed twice:
  * engine: train_step on ready-made host batches drawn from the same store (the
    ceiling of the host-batch path);
  * streaming: _fit_native_streaming through the I/O thread, the pool transform and the
    per-pool batch producer, measured over the steps after a short warm-up.
The ratio streaming / engine shows how well reading and batching overlap training.

Stores: ../shared/data/stageiv_precip.zarr and a generated store of 10^7 samples.

    PYTHONPATH=src /usr/bin/python3 bench/bench_streaming.py [--steps 300] [--batch 65536] [--stageiv PATH]
"""
import argparse
import os
import pathlib
import tempfile
import time

import numpy as np
import zarr

import dazuze.encoder.compressor as comp
from reference_config import R_MODEL  # noqa: E402  (bench/ is on sys.path when run as a script)

ROOT = pathlib.Path(__file__).resolve().parents[1]
STAGEIV = ROOT.parent / "shared" / "data" / "stageiv_precip.zarr"

MODEL = R_MODEL


class StopBench(Exception):
    pass


class TimingBar:
    """Progress bar stand-in recording when each step ended; stops the run after `limit` steps."""
    limit = 0
    times = []

    def __init__(self, **kwargs):
        self.n = 0

    def update(self, n=1):
        self.n += n
        TimingBar.times.append(time.perf_counter())
        if self.n >= TimingBar.limit:
            raise StopBench()

    def set_postfix(self, *args, **kwargs):
        pass

    def close(self):
        pass


def generated_store(tmp, frames=100, height=316, width=316):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:height, 0:width] / max(height, width)
    t = np.arange(frames)[:, None, None] / frames
    data = (50 + 40 * np.sin(6 * x + 3 * t) * np.cos(5 * y - 2 * t)).astype(np.float32)
    data += rng.normal(0, 1, data.shape).astype(np.float32)
    data[:, :10, :10] = np.nan
    path = os.path.join(tmp, "gen.zarr")
    g = zarr.open_group(path, mode="w")
    g.create_dataset("time", data=np.arange(frames, dtype=np.float64)).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "hours since 2000-01-01"})
    g.create_dataset("v", data=data, chunks=(1, height, width)).attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    return path, (0.0, 100.0), "v"


def compressor_for(path, valid_range, variable):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(path, variable=variable, valid_range=valid_range)
    c.prepare_training_data_optimized()
    c.build_zolv_model(**MODEL)
    return c


def engine_rate(c, batch, steps, distinct=8):
    """train_step on ready batches drawn from the same store, cycled."""
    src = c.streaming_source
    frames = src.read_timesteps(np.arange(src.n_timesteps, dtype=np.int64))
    rows = np.nan_to_num(frames.reshape(-1, src.n_bands))
    cells = len(c.xyz_cache)
    rng = np.random.default_rng(1)
    batches = []
    for _ in range(distinct):
        sel = rng.integers(0, len(rows), size=batch)
        coords = np.empty((batch, 3), dtype=np.float32)
        coords[:, :2] = c.xyz_cache[sel % cells]
        coords[:, 2] = c.time_lut[sel // cells]
        batches.append((coords, np.ascontiguousarray(rows[sel], dtype=np.float32)))
    c.model.train_step(*batches[0], 1e-3)
    start = time.perf_counter()
    for k in range(steps):
        c.model.train_step(*batches[k % distinct], 1e-3)
    return batch * steps / (time.perf_counter() - start)


def streaming_rate(c, batch, steps, warmup=20):
    TimingBar.limit, TimingBar.times = steps + warmup, []
    saved = comp.tqdm
    comp.tqdm = TimingBar
    try:
        c._fit_native_streaming(epochs=1, batch_size=batch, lr=1e-3, lr_hash=None, loss_type="mse",
                                early_stop=False, early_stop_patience=10, early_stop_min_delta_rel=1e-4,
                                early_stop_warmup_epochs=5, early_stop_ema_alpha=0.3, importance_sampling=False,
                                imp_warmup_frac=0.1, imp_alpha=1.0, imp_refresh_epochs=5)
    except StopBench:
        pass
    finally:
        comp.tqdm = saved
    t = TimingBar.times
    return batch * (len(t) - warmup) / (t[-1] - t[warmup - 1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--batch", type=int, default=65536)
    ap.add_argument("--stageiv", default=str(STAGEIV))
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    print(f"streaming bench: {os.cpu_count()} cores, batch {args.batch:,}, {args.steps} timed steps, "
          "host-batch path (cpu engine)")
    with tempfile.TemporaryDirectory() as tmp:
        stores = [("stageiv_precip.zarr", (args.stageiv, (0.0, 170.0), "precip"))]
        stores.append(("generated 10^7 samples", generated_store(tmp)))
        for name, (path, valid_range, variable) in stores:
            for chunks_in_pool, reuse in ((32, 16), (2, 1)):
                c = compressor_for(path, valid_range, variable)
                c._streaming_chunks_in_pool, c._streaming_pool_refresh_every = chunks_in_pool, reuse
                # interleaved repeats, best of each: the machine may be shared
                stream = engine = 0.0
                for _ in range(args.repeats):
                    stream = max(stream, streaming_rate(c, args.batch, args.steps))
                    engine = max(engine, engine_rate(c, args.batch, max(20, args.steps // 3)))
                print(f"  {name:<24} chunks/pool={chunks_in_pool:<3} reuse={reuse:<3} "
                      f"engine {engine:>12,.0f} samples/s   streaming {stream:>12,.0f} samples/s   "
                      f"ratio {stream / engine:.1%}")


if __name__ == "__main__":
    main()
