"""Quality of a streamed fit against an in-memory fit of the same store.

For each cube, one in-memory run (`load_dataset_zarr`) and streamed runs
(`load_dataset_zarr_streaming`) at several memory budgets
(`DAZUZE_STREAMING_MEMORY_BUDGET_MB`: the default, 4 MB and 1 MB unless given), each in
a child process of its own with the same model, epochs and batch size. Every run saves
its container; the figures are measured from the written file as `dazuze.decode`
rebuilds it, over every frame and every valid pixel, in physical units: RMSE and the
largest absolute error, the ratio (raw float32 bytes of the cube / file bytes), the
share of the source's no-data pixels that the file rebuilds as NaN, the child's peak
RSS and its wall time. The streamed RMSE is also given as a multiple of the in-memory one.

Cubes: the shared ERSST store (land is NaN), a generated smooth hourly cube of
744 x 33 x 49 (a smooth field upsampled, with small noise), written to a temporary store,
and on request (`--cubes big`) the same kind of cube at 744 x 528 x 784 (1.15 GiB, about
3 GB of temporary disk; the in-memory run needs several GB of RAM). "beyond valid range"
is how far the rebuilt values leave the store's valid range at worst (0 when they stay in it).

    PYTHONPATH=src /usr/bin/python3 bench/bench_streaming_quality.py [--epochs 10]
        [--batch 65536] [--budgets default,4,1] [--cubes ersst,hourly,big] [--big-epochs 2]
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import zarr

from reference_config import R_MODEL  # noqa: E402  (bench/ is on sys.path when run as a script)

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT.parent / "shared" / "data"

CHILD = r"""
import json, os, resource, sys, time
import numpy as np
import dazuze.encoder.compressor as comp
from dazuze.decode import reconstruct
from dazuze.encoder.streaming_sources import ZarrStreamingSource
from dazuze.metrics import BandErrors

a = json.loads(sys.argv[1])
start = time.perf_counter()
c = comp.ZOLVCompressor(train_mode="native_cpu")
load = c.load_dataset_zarr_streaming if a["streamed"] else c.load_dataset_zarr
load(a["path"], variable=a["variable"], valid_range=tuple(a["valid_range"]))
c.prepare_training_data_optimized()
c.build_zolv_model(**a["model"])
c.fit(epochs=a["epochs"], batch_size=a["batch"], lr=0.01, early_stop=False)
c.save_zolv(a["out"])
seconds = time.perf_counter() - start
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
pool = [l for l in a.get("lines", [])]
cube = reconstruct(a["out"])
src = ZarrStreamingSource(a["path"], variable=a["variable"])
lo, hi = a["valid_range"]
acc = BandErrors(cube.shape[-1])
nodata = nodata_nan = 0
beyond = 0.0
for f0 in range(0, cube.shape[0], 24):  # a few frames at a time: the big cube's float64 errors do not fit twice
    truth = src.read_timesteps(np.arange(f0, min(f0 + 24, cube.shape[0])))
    got = cube[f0:f0 + truth.shape[0]]
    valid = np.isfinite(truth)
    acc.add(got, truth)
    rebuilt = got[valid]
    if rebuilt.size:
        beyond = max(beyond, float(lo - rebuilt.min()), float(rebuilt.max() - hi))
    nodata += int((~valid).sum())
    nodata_nan += int(np.isnan(got[~valid]).sum())
errors = acc.result()
print("RESULT " + json.dumps({
    "rmse": max(e["rmse"] for e in errors), "max": max(e["max"] for e in errors), "beyond": max(beyond, 0.0),
    "nan_share": nodata_nan / nodata if nodata else None,
    "ratio": cube.size * 4 / os.path.getsize(a["out"]), "peak_mb": peak_mb, "seconds": seconds}))
"""


def hourly_store(path, frames=744, height=33, width=49):
    """A smooth field (coarse random field upsampled in space and time) plus small noise."""
    rng = np.random.default_rng(24)
    coarse = rng.normal(0, 1, (frames // 24 + 2, height // 8 + 2, width // 8 + 2))
    t = np.linspace(0, coarse.shape[0] - 1.001, frames)
    y = np.linspace(0, coarse.shape[1] - 1.001, height)
    x = np.linspace(0, coarse.shape[2] - 1.001, width)

    def lerp(a, pos, axis):
        i = np.floor(pos).astype(int)
        f = (pos - i).reshape([-1 if k == axis else 1 for k in range(3)])
        return np.take(a, i, axis=axis) * (1 - f) + np.take(a, i + 1, axis=axis) * f

    field = lerp(lerp(lerp(coarse, t, 0), y, 1), x, 2)
    diurnal = 3 * np.sin(2 * np.pi * np.arange(frames) / 24)[:, None, None]
    data = (275 + 6 * field + diurnal + rng.normal(0, 0.05, (frames, height, width))).astype(np.float32)
    g = zarr.open_group(path, mode="w")
    g.create_dataset("time", data=np.arange(frames, dtype=np.float64)).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "hours since 2020-01-01"})
    v = g.create_dataset("t2m", data=data, chunks=(24, height, width))
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    return float(data.min()) - 1, float(data.max()) + 1


def big_store(path, frames=744, height=528, width=784, chunk=24):
    """The large case: a smooth field (coarse random field upsampled in space and time)
    with a diurnal cycle and small noise, 744 x 528 x 784 float32 (1.15 GiB), written a
    chunk of frames at a time."""
    rng = np.random.default_rng(25)
    coarse = rng.normal(0, 1, (frames // 24 + 2, height // 48 + 2, width // 48 + 2)).astype(np.float32)
    y = np.linspace(0, coarse.shape[1] - 1.001, height)
    x = np.linspace(0, coarse.shape[2] - 1.001, width)

    def lerp(a, pos, axis):
        i = np.floor(pos).astype(int)
        f = (pos - i).reshape([-1 if k == axis else 1 for k in range(3)]).astype(np.float32)
        return np.take(a, i, axis=axis) * (1 - f) + np.take(a, i + 1, axis=axis) * f

    g = zarr.open_group(path, mode="w")
    g.create_dataset("time", data=np.arange(frames, dtype=np.float64)).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "hours since 2020-01-01"})
    v = g.create_dataset("t2m", shape=(frames, height, width), chunks=(chunk, height, width), dtype=np.float32)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    t_all = np.linspace(0, coarse.shape[0] - 1.001, frames)
    lo, hi = np.inf, -np.inf
    for f0 in range(0, frames, chunk):
        t = np.arange(f0, min(f0 + chunk, frames))
        field = lerp(lerp(lerp(coarse, t_all[t], 0), y, 1), x, 2)
        diurnal = (3 * np.sin(2 * np.pi * t / 24)).astype(np.float32)[:, None, None]
        block = (275 + 6 * field + diurnal + rng.normal(0, 0.05, field.shape).astype(np.float32)).astype(np.float32)
        v[f0:f0 + len(t)] = block
        lo, hi = min(lo, float(block.min())), max(hi, float(block.max()))
    return lo - 1, hi + 1


def run(child, budget):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
    env.pop("DAZUZE_STREAMING_MEMORY_BUDGET_MB", None)
    if budget is not None:
        env["DAZUZE_STREAMING_MEMORY_BUDGET_MB"] = str(budget)
    p = subprocess.run([sys.executable, "-c", CHILD, json.dumps(child)], env=env, capture_output=True, text=True)
    if p.returncode != 0:
        print(p.stdout[-2000:])
        print(p.stderr[-3000:])
        raise SystemExit("a run failed")
    lines = p.stdout.splitlines()
    result = json.loads([l for l in lines if l.startswith("RESULT ")][-1][7:])
    pool = [l for l in lines if l.startswith("Native streaming pool:")]
    result["pool"] = pool[0].split(" frames")[0].rsplit(" ", 1)[-1] + "-frame budget" if pool else "one pool"
    sample = [l for l in lines if l.startswith("Native streaming sample pools:")]
    if sample:
        result["pool"] += ", " + sample[0].split(": ", 1)[1].split(" rows")[0] + "-row samples"
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--batch", type=int, default=65536)
    ap.add_argument("--budgets", default="default,4,1", help="comma list of MB, 'default' for the built-in budget")
    ap.add_argument("--cubes", default="ersst,hourly", help="ersst, hourly and/or big (744 x 528 x 784, 1.15 GiB)")
    ap.add_argument("--big-epochs", type=int, default=2, help="epochs of the big cube's runs")
    args = ap.parse_args()
    budgets = [None if b == "default" else float(b) for b in args.budgets.split(",")]
    tmp = tempfile.mkdtemp(prefix="dazuze_stream_quality_")
    try:
        cubes = []
        for name in args.cubes.split(","):
            if name == "ersst":
                cubes.append(("ERSST 2010-2020 (128 x 89 x 180, land NaN)",
                              str(DATA / "ersst_2010_2020.zarr"), "sst", (-2.0, 35.0)))
            elif name == "hourly":
                path = os.path.join(tmp, "hourly.zarr")
                lo, hi = hourly_store(path)
                cubes.append(("smooth hourly 744 x 33 x 49", path, "t2m", (lo, hi)))
            elif name == "big":
                path = os.path.join(tmp, "big.zarr")
                lo, hi = big_store(path)
                cubes.append(("smooth hourly 744 x 528 x 784", path, "t2m", (lo, hi)))
            else:
                raise SystemExit(f"unknown cube {name!r}")
        big = f" (big cube: {args.big_epochs})" if "big" in args.cubes.split(",") else ""
        print(f"streaming quality: epochs={args.epochs}{big}, batch={args.batch}, reference model, native_cpu, "
              f"{os.cpu_count()} cores")
        print("| cube | run | pools | RMSE | max | RMSE / in-memory | beyond valid range | no-data as NaN | ratio "
              "| peak RSS | time |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for label, path, var, vr in cubes:
            epochs = args.big_epochs if "528" in label else args.epochs
            base = dict(path=path, variable=var, valid_range=vr, model=R_MODEL, epochs=epochs, batch=args.batch)
            ref = run(dict(base, streamed=False, out=os.path.join(tmp, "mem.zolv")), None)
            rows = [("in memory", ref)]
            for b in budgets:
                r = run(dict(base, streamed=True, out=os.path.join(tmp, "stream.zolv")), b)
                rows.append((f"streamed, budget {'default' if b is None else f'{b:g} MB'}", r))
            for name, r in rows:
                share = "-" if r["nan_share"] is None else f"{100 * r['nan_share']:.0f} %"
                pools = "-" if name == "in memory" else r["pool"]
                print(f"| {label} | {name} | {pools} | {r['rmse']:.4g} | {r['max']:.4g} | "
                      f"{r['rmse'] / ref['rmse']:.2f}x | {r['beyond']:.3g} | {share} | {r['ratio']:.0f} : 1 | "
                      f"{r['peak_mb']:.0f} MB | {r['seconds']:.0f} s |", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
