"""Peak memory of a streaming fit over a store larger than the streaming budget.

Generates a float32 Zarr store (default 1000 frames of 1000 x 1000 pixels, 4 GB raw)
under a temporary folder, then runs the streaming fit in a child process with the
default pool settings and memory budget and prints the child's peak resident set size,
the pool plan lines and the pools it read. The store is deleted at the end.

Only the host-memory side is measured, so training stops after a few pools: the pools
are re-read every pass (`--reuse`, default 1 pass per pool instead of 16) and the run
ends after `--pools` pools have been trained on. Pool size, frames per read and the
budget are left at their defaults unless given.

    PYTHONPATH=src /usr/bin/python3 bench/bench_streaming_memory.py [--frames 1000] [--size 1000]
        [--pools 4] [--batch 262144] [--budget-mb MB] [--time-chunk 1]
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import zarr

from reference_config import R_MODEL  # noqa: E402  (bench/ is on sys.path when run as a script)

ROOT = pathlib.Path(__file__).resolve().parents[1]

CHILD = r"""
import json, resource, sys, time
import numpy as np
import dazuze.encoder.compressor as comp

args = json.loads(sys.argv[1])
MODEL = args["model"]

class Enough(Exception):
    pass

c = comp.ZOLVCompressor(train_mode="native_cpu")
c.load_dataset_zarr_streaming(args["path"], variable="v", valid_range=(0.0, 100.0))
c.prepare_training_data_optimized()
c.build_zolv_model(**MODEL)
c._streaming_pool_refresh_every = args["reuse"]
before_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
src = c.streaming_source
reads = []
read = src.read_timesteps

def counted(frames):
    # a new pool is read only once the previous one is taken for training
    if len(reads) > args["pools"]:
        raise Enough()
    reads.append(len(frames))
    return read(frames)

src.read_timesteps = counted
start = time.perf_counter()
try:
    c.fit(epochs=1, batch_size=args["batch"], early_stop=False)
except Enough:
    pass
except RuntimeError as e:
    if "Enough" not in repr(e.__context__) and "Enough" not in str(e):
        raise
peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print("RESULT " + json.dumps({"peak_mb": peak_kb / 1024, "before_mb": before_kb / 1024, "reads": reads,
                             "seconds": time.perf_counter() - start}))
"""


def generate(path, frames, size, time_chunk, block=8):
    """A smooth field with noise, written a few frames at a time (never the whole cube)."""
    rng = np.random.default_rng(0)
    g = zarr.open_group(path, mode="w")
    g.create_dataset("time", data=np.arange(frames, dtype=np.float64)).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2000-01-01"})
    v = g.create_dataset("v", shape=(frames, size, size), chunks=(time_chunk, size, size), dtype=np.float32)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    step = max(block // time_chunk, 1) * time_chunk
    for t0 in range(0, frames, step):
        t = (np.arange(t0, min(t0 + step, frames), dtype=np.float32) / frames)[:, None, None]
        data = 50 + 40 * np.sin(6 * x + 3 * t) * np.cos(5 * y - 2 * t)
        data += rng.normal(0, 1, data.shape).astype(np.float32)
        v[t0:t0 + len(data)] = data.astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--size", type=int, default=1000)
    ap.add_argument("--pools", type=int, default=4)
    ap.add_argument("--batch", type=int, default=262144)
    ap.add_argument("--reuse", type=int, default=1)
    ap.add_argument("--time-chunk", type=int, default=1)
    ap.add_argument("--budget-mb", type=float, default=None)
    ap.add_argument("--dir", default=None, help="parent folder of the temporary store")
    args = ap.parse_args()

    raw_gb = args.frames * args.size * args.size * 4 / 1e9
    print(f"streaming memory bench: {args.frames} frames of {args.size} x {args.size} float32 "
          f"({raw_gb:.1f} GB raw), {os.cpu_count()} cores")
    tmp = tempfile.mkdtemp(prefix="dazuze_stream_mem_", dir=args.dir)
    try:
        path = os.path.join(tmp, "big.zarr")
        t = time.perf_counter()
        generate(path, args.frames, args.size, args.time_chunk)
        disk = sum(f.stat().st_size for f in pathlib.Path(path).rglob("*") if f.is_file()) / 1e9
        print(f"  store written in {time.perf_counter() - t:.0f} s, {disk:.1f} GB on disk")
        env = dict(os.environ)
        env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
        if args.budget_mb is not None:
            env["DAZUZE_STREAMING_MEMORY_BUDGET_MB"] = str(args.budget_mb)
        else:
            env.pop("DAZUZE_STREAMING_MEMORY_BUDGET_MB", None)
        child = dict(path=path, pools=args.pools, batch=args.batch, reuse=args.reuse, model=R_MODEL)
        run = subprocess.run([sys.executable, "-c", CHILD, json.dumps(child)], env=env, capture_output=True,
                             text=True)
        lines = run.stdout.splitlines()
        if run.returncode != 0:
            print(run.stdout[-3000:])
            print(run.stderr[-3000:])
            raise SystemExit("the streaming fit failed")
        for line in lines:
            if line.startswith(("Native Streaming Start", "Native streaming pool", "Native batch size")):
                print("  " + line)
        if not any(l.startswith("Native streaming pool") for l in lines):
            print("  (pool kept at its default size)")
        result = json.loads([l for l in lines if l.startswith("RESULT ")][-1][7:])
        reads = result["reads"]
        print(f"  pools read: {len(reads)} of {sorted(set(reads))} frames, {result['seconds']:.0f} s of training")
        print(f"  peak RSS before the fit (interpreter, modules, engine): {result['before_mb']:,.0f} MB")
        print(f"  peak RSS of the fit process: {result['peak_mb']:,.0f} MB "
              f"({result['peak_mb'] * 1.048576e6 / (raw_gb * 1e9):.2f} x the store)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        print(f"  removed {tmp}")


if __name__ == "__main__":
    main()
