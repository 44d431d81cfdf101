"""Tiled encoding on Dask against the untiled streaming fit of the same cube.

Generates a float32 cube (default 256 x 2048 x 2048, 4 GiB) as a Zarr store in a
temporary folder, then encodes it
  * untiled: one compressor streaming the whole store (``load_dataset_zarr_streaming``),
    in a child process of its own so its peak RSS is its own;
  * tiled: ``encode_tiled`` in R x C tiles on a LocalCluster of 1, 2 and 4 worker
    processes (engine threads = cores / workers), the same model, epochs and batch size,
    each tile loaded into memory (``--tile-streaming`` streams each tile's window instead).
It prints the wall time of each run and its speed-up against the untiled run, the peak
RSS of every worker against the target (3 x one tile's raw bytes + the model), and the
ratio and RMSE / max error measured from the written file (every frame, physical
units), then deletes the store.

    PYTHONPATH=src /usr/bin/python3 bench/bench_tiled.py [--shape 256 2048 2048] [--tiles 4 4]
        [--workers 1 2 4] [--epochs 1] [--batch N] [--tmp DIR] [--skip-untiled]

With ``--rmse T [T ...]`` it measures the user's target instead: the shared ersst store
(``--store`` another Zarr store, ``--variable``, ``--valid``) in ``--tiles`` tiles (default
2 x 2 here) on ``--workers`` workers (the first given), one run per target with
``encode_tiled(..., rmse=T)`` for each of ``--overlaps`` (see below), and prints per run the RMSE and max error of the whole
file rebuilt from itself over every frame against the store, the share of the target, the
ratio, the fits per tile, the wall time and the seams: the mean jump between neighbouring
pixels across tile edges over the mean jump inside tiles, and that over the source's own
figure (1.0: the edges jump no more than the source does there).

With ``--seams`` it measures the seams of overlapping tiles on the shared ersst store
(``--store`` etc. as above): the store untiled (1 x 1) and in each of ``--grids`` (default
2 x 2 and 3 x 3 tiles) with each of ``--overlaps`` (pixels; "auto": the default margin, 0:
tiles side by side), all with the same fixed recipe (``--epochs``, default 3, the default
tile model), and prints per run the ratio, the RMSE and max error of the whole file rebuilt
from itself over every frame against the store, and the seams: the edge jump (mean
|x[i+1] - x[i]| over the pairs of neighbouring pixels on either side of a tile edge, rows and
columns, every frame, pairs valid on both sides) over the interior jump (the same over every
other pair), of the file and of the source at the same edges, and the file's over the
source's (1.0: the edges jump no more than the source does there). An untiled file is
measured at the edges of the first grid.

The machine is shared: figures are single runs; rerun for a range.
"""
import argparse
import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")
if SRC not in sys.path:
    sys.path.insert(0, SRC)

VALID = (-5.0, 40.0)
MODEL = dict(xy_hash_size=2 ** 16, xy_base_resolution=16, xy_n_levels=12, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=2 ** 14, t_base_resolution=4, t_n_levels=6,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=32,
             n_hidden_layers=2)


def generate(path, shape, chunk):
    """A smooth seasonal field with noise and a no-data patch, written slab by slab."""
    import zarr

    T, H, W = shape
    g = zarr.open_group(path, mode="w")
    g.create_dataset("time", data=np.arange(T, dtype=np.float64) * 30.0).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2000-01-01", "calendar": "standard"})
    g.create_dataset("y", data=np.linspace(60, 20, H, dtype=np.float64)).attrs["_ARRAY_DIMENSIONS"] = ["y"]
    g.create_dataset("x", data=np.linspace(-10, 30, W, dtype=np.float64)).attrs["_ARRAY_DIMENSIONS"] = ["x"]
    v = g.create_dataset("v", shape=shape, chunks=(chunk[0], chunk[1], chunk[2]), dtype="f4", fill_value=np.nan)
    v.attrs.update({"_ARRAY_DIMENSIONS": ["time", "y", "x"], "units": "degC"})
    g.attrs["crs"] = "EPSG:4326"
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    yy /= H
    xx /= W
    base = 15 + 10 * np.sin(5 * xx) * np.cos(4 * yy) + 5 * np.cos(11 * xx * yy)
    amp = (4 + 3 * np.sin(3 * yy)).astype(np.float32)
    phase = (2 * xx).astype(np.float32)
    land = ((xx - 0.3) ** 2 + (yy - 0.6) ** 2) < 0.03
    rng = np.random.default_rng(0)
    for t0 in range(0, T, chunk[0]):
        t1 = min(T, t0 + chunk[0])
        t = (np.arange(t0, t1, dtype=np.float32) * (2 * np.pi / 12))[:, None, None]
        slab = base + amp * np.sin(t + phase)
        slab += rng.standard_normal(slab.shape, dtype=np.float32) * np.float32(0.3)
        slab[:, land] = np.nan
        v[t0:t1] = slab.astype(np.float32)
    return path


def fit_settings(args, tile_samples):
    from dazuze.encoder.compressor import MIN_PLANNED_STEPS  # the fit plans at least this many steps

    batch = args.batch or max(256, 1 << int(np.log2(max(1, tile_samples * args.epochs // MIN_PLANNED_STEPS))))
    return dict(epochs=args.epochs, batch_size=batch, lr=0.01, early_stop=False)


def untiled(store, out, fit):
    """Child-process body: the whole store streamed through one compressor."""
    from dazuze.encoder.compressor import ZOLVCompressor

    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        c = ZOLVCompressor(train_mode="native_cpu")
        c.load_dataset_zarr_streaming(store, variable="v", valid_range=VALID)
        c.prepare_training_data_optimized()
        c.build_zolv_model(**MODEL)
        c.fit(**fit)
        c.save_zolv(out, quantization_bit=16, mask_mode="static", save_residuals=False)
    from dazuze.tiled import _peak_rss_bytes

    return {"seconds": time.perf_counter() - t0, "peak_rss": _peak_rss_bytes()}


def measure(path, store, tiles, scratch):
    """Ratio inputs and errors of a container from the file, tile window by tile window."""
    from dazuze.tiled import _add_errors, describe_source, measure_tile

    spec = describe_source(store, "v", VALID)
    summary = {"tiles": [{} for _ in tiles]}
    _add_errors(summary, [measure_tile(path, spec, t, scratch) for t in tiles])
    return summary["errors"][0]


def model_bytes():
    """Parameters of the bench model as float32, what one engine holds besides its training copies."""
    from dazuze.encoder.compressor import ZOLVCompressor

    with contextlib.redirect_stdout(io.StringIO()):
        c = ZOLVCompressor(train_mode="native_cpu")
        c.meta_info.update({"n_bands": 1})
        c.build_zolv_model(**MODEL)
    arrays, _ = c.model.export_weight_components()
    return sum(np.asarray(a).size for a in arrays) * 4


def jump_ratio(cube, ycuts, xcuts):
    """Edge jump over interior jump: mean |x[i+1] - x[i]| over the pairs of neighbouring pixels
    on either side of the tile edges ``ycuts`` (rows) and ``xcuts`` (columns) over that mean
    over every other pair (both axes, every frame, pairs valid on both sides)."""
    edge, inside = [0.0, 0], [0.0, 0]
    for axis, cuts in ((1, ycuts), (2, xcuts)):
        d = np.abs(np.diff(cube, axis=axis))  # d[..., k, ...] pairs k and k + 1
        at_edge = np.zeros(d.shape[axis], dtype=bool)
        at_edge[[c - 1 for c in cuts]] = True
        for sel, acc in ((at_edge, edge), (~at_edge, inside)):
            part = np.compress(sel, d, axis=axis)
            part = part[np.isfinite(part)]
            acc[0] += float(part.sum(dtype=np.float64))
            acc[1] += part.size
    return (edge[0] / max(edge[1], 1)) / max(inside[0] / max(inside[1], 1), 1e-30)


def seams(args):
    """Seams, ratio and errors of tiles side by side and overlapping, from the files."""
    from dazuze.decode import reconstruct
    from dazuze.encoder.streaming_sources import ZarrStreamingSource
    from dazuze.format.container import read_container
    from dazuze.metrics import band_errors
    from dazuze.tiled import describe_source, encode_tiled, tile_grid

    spec = describe_source(args.store, args.variable, tuple(args.valid))
    src = ZarrStreamingSource(args.store, variable=args.variable)
    truth = src.read_timesteps(np.arange(src.n_timesteps))
    with np.errstate(invalid="ignore"):
        np.clip(truth, *args.valid, out=truth)
    raw = truth.size * 4
    fit = dict(epochs=args.epochs, batch_size=args.batch or 1024, lr=0.01, early_stop=False)
    runs = [((1, 1), 0)] + [(tuple(g), o) for g in zip(args.grids[::2], args.grids[1::2]) for o in args.overlaps]
    first = tuple(args.grids[:2])
    work = tempfile.mkdtemp(prefix="bench_tiled_seams_")
    rows_out = []
    try:
        for grid, ov in runs:
            shown = grid if grid != (1, 1) else first
            size = (-(-spec.height // grid[0]), -(-spec.width // grid[1]))
            cut = (-(-spec.height // shown[0]), -(-spec.width // shown[1]))
            tiles = tile_grid(spec.height, spec.width, cut)
            ycuts = sorted({t.y[0] for t in tiles} - {0})
            xcuts = sorted({t.x[0] for t in tiles} - {0})
            out = os.path.join(work, f"seams_{grid[0]}x{grid[1]}_{ov}.zolv")
            t0 = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                encode_tiled(args.store, out, tile=size, variable=args.variable, valid_range=tuple(args.valid),
                             n_workers=args.workers[0], overlap=None if ov == "auto" else int(ov),
                             mask_mode="static", measure=False, **fit)
            sec = time.perf_counter() - t0
            margin = read_container(out).manifest.overlap or {}
            cube = reconstruct(out)
            e = band_errors(cube, truth)[0]
            mine, own = jump_ratio(cube, ycuts, xcuts), jump_ratio(truth, ycuts, xcuts)
            rows_out.append((f"{grid[0]}x{grid[1]}", "-" if grid == (1, 1) else
                             (f"{ov} ({margin.get('y', 0)}, {margin.get('x', 0)})"), raw / os.path.getsize(out),
                             e["rmse"], e["max"], mine, own, mine / own, sec))
            os.unlink(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.store}: {spec.n_frames} x {spec.height} x {spec.width}; fit {fit}, the default tile model, "
          f"{args.workers[0]} workers")
    print("| tiles | overlap (y, x px) | ratio | RMSE | max err | edge / interior jump, file | source | file over "
          "source | wall s |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, ov, ratio, rmse, mx, mine, own, rel, sec in rows_out:
        print(f"| {name} | {ov} | {ratio:.1f} | {rmse:.4f} | {mx:.3f} | {mine:.3f} | {own:.3f} | {rel:.2f} | "
              f"{sec:.0f} |")
    print(f"(ratio against the raw float32 cube; errors from the file over every frame, physical units; the 1x1 "
          f"file measured at the edges of {first[0]}x{first[1]} tiles)")


def rate_targets(args):
    """The whole tiled file against the user's target, measured from the file."""
    from dazuze.decode import reconstruct
    from dazuze.encoder.streaming_sources import ZarrStreamingSource
    from dazuze.metrics import band_errors
    from dazuze.tiled import describe_source, encode_tiled, tile_grid

    spec = describe_source(args.store, args.variable, tuple(args.valid))
    tiles = (2, 2) if "--tiles" not in sys.argv else tuple(args.tiles)
    rows, cols = -(-spec.height // tiles[0]), -(-spec.width // tiles[1])
    grid = tile_grid(spec.height, spec.width, (rows, cols))
    ycuts, xcuts = sorted({t.y[0] for t in grid} - {0}), sorted({t.x[0] for t in grid} - {0})
    src = ZarrStreamingSource(args.store, variable=args.variable)
    truth = src.read_timesteps(np.arange(src.n_timesteps))
    with np.errstate(invalid="ignore"):
        np.clip(truth, *args.valid, out=truth)
    raw = truth.size * 4
    rows_out = []
    work = tempfile.mkdtemp(prefix="bench_tiled_rate_")
    try:
        for t, ov in [(t, ov) for t in args.rmse for ov in args.overlaps]:
            out = os.path.join(work, f"rate_{t}.zolv")
            kw = {} if args.step_budget is None else {"step_budget": args.step_budget}
            t0 = time.perf_counter()
            s = encode_tiled(args.store, out, tile=(rows, cols), variable=args.variable, valid_range=tuple(args.valid),
                             n_workers=args.workers[0], rmse=t, mask_mode="static", measure=False,
                             overlap=None if ov == "auto" else int(ov), **kw)
            sec = time.perf_counter() - t0
            cube = reconstruct(out)
            e = band_errors(cube, truth)[0]
            rmse = e["rmse"]
            fits = "/".join(str(x["rate"]["fits"]) for x in s["tiles"] if x["rate"])
            rows_out.append((t, ov, rmse, e["max"], raw / os.path.getsize(out), fits, sec,
                             jump_ratio(cube, ycuts, xcuts)))
            os.unlink(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.store}: {spec.n_frames} x {spec.height} x {spec.width}, tiles {tiles[0]}x{tiles[1]} "
          f"of {rows} x {cols}, {args.workers[0]} workers")
    own = jump_ratio(truth, ycuts, xcuts)
    print("| target | overlap | RMSE from the file | x target | max err | ratio | fits per tile | wall s "
          "| edge / interior jump | the same over the source's |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for t, ov, rmse, mx, ratio, fits, sec, seam in rows_out:
        print(f"| {t:g} | {ov} | {rmse:.4f} | {rmse / t:.3f} | {mx:.3f} | {ratio:.1f} | {fits} | {sec:.0f} | {seam:.2f} "
              f"| {seam / own:.2f} |")
    print(f"(the source's own edge / interior jump: {own:.2f}; errors from the file over every frame)")


def main():
    from dazuze.encoder.compressor import MIN_PLANNED_STEPS

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shape", type=int, nargs=3, default=[256, 2048, 2048], metavar=("T", "H", "W"))
    ap.add_argument("--tiles", type=int, nargs=2, default=[4, 4], metavar=("ROWS", "COLS"))
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    ap.add_argument("--epochs", type=int, default=1)
    ap.add_argument("--batch", type=int, default=0,
                    help=f"batch size (default: a tile's samples x epochs / {MIN_PLANNED_STEPS})")
    ap.add_argument("--tmp", default=None, help="folder for the generated store (default: the system's)")
    ap.add_argument("--skip-untiled", action="store_true")
    ap.add_argument("--tile-streaming", action="store_true", help="stream each tile's window")
    ap.add_argument("--untiled-child", nargs=3, help=argparse.SUPPRESS)
    ap.add_argument("--rmse", type=float, nargs="+", help="targets (physical units): the rate-controlled tiles")
    ap.add_argument("--store", default=os.path.join(os.path.dirname(HERE), "..", "shared", "data",
                                                    "ersst_2010_2020.zarr"))
    ap.add_argument("--variable", default="sst")
    ap.add_argument("--valid", type=float, nargs=2, default=[-2.0, 35.0])
    ap.add_argument("--step-budget", type=int, default=None)
    ap.add_argument("--seams", action="store_true", help="seams of tiles side by side and overlapping")
    ap.add_argument("--grids", type=int, nargs="+", default=[2, 2, 3, 3], help="with --seams: tile grids, R C ...")
    ap.add_argument("--overlaps", nargs="+", default=["0", "auto"], help="with --seams: margins (pixels, or auto)")
    args = ap.parse_args()
    if args.seams:
        if "--epochs" not in sys.argv:
            args.epochs = 3
        if "--workers" not in sys.argv:
            args.workers = [4]
        seams(args)
        return
    if args.rmse:
        rate_targets(args)
        return
    if args.untiled_child:
        store, out, fit = args.untiled_child
        print(json.dumps(untiled(store, out, json.loads(fit))))
        return

    from dazuze.tiled import encode_tiled, tile_grid

    T, H, W = args.shape
    raw = T * H * W * 4
    rows, cols = -(-H // args.tiles[0]), -(-W // args.tiles[1])
    tiles = tile_grid(H, W, (rows, cols))
    tile_raw = T * rows * cols * 4
    tmp_root = args.tmp or tempfile.gettempdir()
    free = shutil.disk_usage(tmp_root).free
    need = int(raw * 1.6)  # the store, blosc-compressed noise, plus the tile windows in flight
    print(f"cube {T} x {H} x {W} float32 = {raw / 2 ** 30:.2f} GiB; {len(tiles)} tiles of {rows} x {cols} "
          f"({tile_raw / 2 ** 20:.0f} MiB raw each); {tmp_root}: {free / 2 ** 30:.0f} GiB free")
    if free < need:
        sys.exit(f"not enough space in {tmp_root}: {need / 2 ** 30:.1f} GiB needed; pass --tmp or a smaller --shape")
    fit = fit_settings(args, T * rows * cols)
    mbytes = model_bytes()
    target = 3 * tile_raw + mbytes
    print(f"fit: {fit}; model {mbytes / 2 ** 20:.1f} MiB; RSS target per worker {target / 2 ** 20:.0f} MiB; "
          f"{len(os.sched_getaffinity(0))} cores")
    work = tempfile.mkdtemp(prefix="bench_tiled_", dir=tmp_root)
    results = []
    try:
        store = os.path.join(work, "cube.zarr")
        t0 = time.perf_counter()
        generate(store, (T, H, W), (16, rows, cols))
        print(f"store generated in {time.perf_counter() - t0:.1f} s")
        base = None
        if not args.skip_untiled:
            out = os.path.join(work, "untiled.zolv")
            child = subprocess.run([sys.executable, __file__, "--untiled-child", store, out, json.dumps(fit)],
                                   capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=SRC))
            if child.returncode:
                sys.exit(f"untiled run failed:\n{child.stderr[-3000:]}")
            rec = json.loads(child.stdout.strip().splitlines()[-1])
            err = measure(out, store, tiles, work)
            base = rec["seconds"]
            results.append(("untiled stream", 1, rec["seconds"], [rec["peak_rss"]], os.path.getsize(out), err))
            os.unlink(out)
        for n in args.workers:
            out = os.path.join(work, f"tiled{n}.zolv")
            s = encode_tiled(store, out, tile=(rows, cols), variable="v", valid_range=VALID, n_workers=n,
                             streaming=args.tile_streaming, **MODEL, **fit)
            peaks = {}
            for t in s["tiles"]:
                peaks[t["worker"]] = max(peaks.get(t["worker"], 0), t["peak_rss"])
            results.append((f"tiled {args.tiles[0]}x{args.tiles[1]}", n, s["encode_seconds"], sorted(peaks.values()),
                            s["bytes"], s["errors"][0]))
            os.unlink(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print(f"| run | workers | wall s | speed-up vs untiled | peak RSS per worker MiB (target {target / 2 ** 20:.0f}) "
          f"| ratio | RMSE | max err |")
    print("|---|---|---|---|---|---|---|---|")
    for name, n, sec, peaks, size, err in results:
        speed = f"{base / sec:.2f}x" if base else "-"
        rss = ", ".join(f"{p / 2 ** 20:.0f}" for p in peaks)
        print(f"| {name} | {n} | {sec:.1f} | {speed} | {rss} | {raw / size:.1f} | {err['rmse']:.4f} | "
              f"{err['max']:.3f} |")
    print("(ratio against the raw float32 cube; errors from the file over every frame, degC; store deleted)")


if __name__ == "__main__":
    main()
