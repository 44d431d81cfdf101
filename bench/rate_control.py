"""The rate control (dazuze.ratecontrol) on every kind of cube, against ZFP at the same target.

Each row loads a cube the way the main job does (a GeoTIFF folder, or a Zarr store read into
memory with its valid range, or streamed), prepares it and runs the loop for one RMSE
target; the figures are those of the kept file, rebuilt from the file over every frame in
physical units. The ratio is against the float32 bytes of the valid values. ZFP (python3-zfpy,
fixed-accuracy mode, no-data filled smoothly, charged for the packed no-data mask) gets
the largest tolerance, bisected, whose RMSE over the valid values stays within the target,
as bench/compare_peers.py does.

    PYTHONPATH=src /usr/bin/python3 bench/rate_control.py                 # every row
    PYTHONPATH=src /usr/bin/python3 bench/rate_control.py ersst hourly    # rows whose cube name starts so
    PYTHONPATH=src /usr/bin/python3 bench/rate_control.py ersst_=0.1      # one target of such a cube

Findings (January 2027, 15 cores shared with other jobs, so the seconds are 1-3x an idle
machine's; "x t" is the RMSE over the target, both bands' for bcsd, the tighter band's
deciding; the synthetic cubes are made here: two frames and a hundred of a smooth moving
field, and an hourly 2 m temperature-like field):

    cube                 target        RMSE (x t)               ratio   ZFP   x ZFP  attempts (fits)  s
    bcsd_1999_tif        14 / 0.4      13.55 / 0.3636 (.97/.91)  20.7  15.8  1.31   12 (3)            7
    bcsd_1999_tif        7 / 0.2       6.815 / 0.1997 (.97/1.0)   8.7   8.6  1.02   18 (3)           56
    bcsd_1999_tif        4.6 / 0.148   4.497 / 0.1431 (.98/.97)   5.4   7.4  0.73   17 (3)           54
    stageiv_precip       2             1.948 (0.97)              69.6  35.6  1.95   18 (3)           24
    stageiv_precip       1             0.96 (0.96)               31.2  23.7  1.32   13 (2)           26
    stageiv_precip       0.5           0.475 (0.95)               9.3  16.7  0.56   10 (2)           52
    ersst                0.45          0.4328 (0.96)            286.1  25.2  11.3    3 (1)           13
    ersst                0.3           0.2876 (0.96)            121.3  17.9  6.77    2 (1)            5
    ersst                0.2           0.1966 (0.98)             60.1  17.9  3.35    5 (1)            6
    ersst                0.1           0.09962 (1.00)            19.9   9.9  2.02    2 (1)           21
    two frames 241x480   1.0           0.9589 (0.96)            259.4  37.0  7.02    7 (2)            6
    two frames 241x480   0.5           0.4787 (0.96)            246.9  27.2  9.07   17 (3)           15
    two frames 241x480   0.25          0.2426 (0.97)            211.0  21.2  9.93   20 (3)           14
    100 frames 64x96     0.6           0.5683 (0.95)            313.2  57.7  5.43   10 (3)            9
    100 frames 64x96     0.4           0.3951 (0.99)            267.5  43.9  6.10   12 (3)           18
    100 frames 64x96     0.25          0.2433 (0.97)            243.5  32.9  7.40   16 (3)           30
    hourly 744x33x49     0.5           0.4777 (0.96)            533.0  42.3  12.6    6 (2)           20
    hourly 744x33x49     0.3           0.2979 (0.99)            366.0  34.5  10.6   11 (3)           31
    hourly 744x33x49     0.2           0.1909 (0.95)            358.1  11.8  30.3    1 (1)           13
    ersst, streamed      0.3           0.2953 (0.98)            125.7  17.9  7.02    2 (1)           20

Every kept file meets its target and lands at 0.95-1.00 x target (the tighter band): the
weight grid dial of dazuze.ratecontrol moves a fitted model's file between 16-bit weights
and coarse int8 grids in re-saves of 0.0-0.2 s each, so three fits are enough to land. On
ersst the ratio is 2x ZFP's or more at every target (2.02x at 0.1 degC, where the first
fit's int8 file came out at 1.03 x target and a sixth more steps brought it to 0.9962); the
hourly cube stays at 2.0-7.6x SZ3's figures for the issue's cube (47 / 96 / 262 : 1). The
last fit allowed aims at 0.8 x target (a file under it is trimmed in re-saves, one over it
is lost): that keeps every tile of a tiled run within its target, at some ratio on the
rows that need three fits (bcsd at 7 / 0.2: 8.7 : 1, 11.0 with a last aim of 0.9). Not met:
bcsd at 4.6 / 0.148 and stageiv at 0.5 mm stay under ZFP's ratio. The ersst demo (examples/compress_demo.py, same machine, back to
back): no flag 7.0-9.9 s (78-81 CPU s); --rmse 0.45 / 0.3 / 0.2 4.3 / 6.7 / 8.8 s; --rmse
0.1 14.3-14.4 s (116-118 CPU s: 1.45-1.5x the CPU, 1.45-2x the wall time of the run
without a flag), its file 19.7 : 1 (the demo's file carries the source's full description).
The int8 error of nearly equal models varies by up to 15 % at that size (a few outlier
weights set a component's step), which is what the top-up and the clipped int8 variant mend.
"""
import contextlib
import io
import math
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT.parent / "shared" / "data"

# (name, how to load, targets per band)
CUBES = [
    ("bcsd_1999_tif", ("folder", DATA / "bcsd_1999_tif", {"expected_bands": 2, "scale_factor": 1.0}),
     [[14.0, 0.4], [7.0, 0.2], [4.6, 0.148]]),
    ("stageiv_precip.zarr", ("zarr", DATA / "stageiv_precip.zarr", {"variable": "precip", "valid_range": [0, 170]}),
     [[2.0], [1.0], [0.5]]),
    ("ersst_2010_2020.zarr", ("zarr", DATA / "ersst_2010_2020.zarr", {"variable": "sst", "valid_range": [-2, 35]}),
     [[0.45], [0.3], [0.2], [0.1]]),
    ("two-frames-241x480", ("synthetic", (2, 241, 480, 0.05), {}), [[1.0], [0.5], [0.25]]),
    ("hundred-frames-64x96", ("synthetic", (100, 64, 96, 0.1), {}), [[0.6], [0.4], [0.25]]),
    ("hourly-744x33x49", ("hourly", (744, 33, 49), {}), [[0.5], [0.3], [0.2]]),
    ("streamed-ersst", ("stream", DATA / "ersst_2010_2020.zarr", {"variable": "sst", "valid_range": [-2, 35]}),
     [[0.3]]),
]


def smooth_store(folder, name, T, H, W, noise, hourly=False):
    """A Zarr store of a smooth moving field (physical units), daily or hourly frames."""
    import zarr

    rng = np.random.default_rng(11)
    t = np.arange(T, dtype=np.float64)[:, None, None]
    y = np.linspace(0, 1, H)[None, :, None]
    x = np.linspace(0, 1, W)[None, None, :]
    if hourly:  # a 2 m temperature-like field: a daily cycle, a drifting front, a little noise
        data = (280 + 6 * np.sin(2 * np.pi * t / 24.0 - 3 * x) * (0.6 + 0.4 * y) + 8 * np.cos(np.pi * (y + 0.3 * x))
                + 2 * np.sin(2 * np.pi * (2 * x + t / 200.0)) * np.cos(2 * np.pi * 1.5 * y)
                + rng.normal(0, 0.15, (T, H, W)))
        units = "hours since 2021-01-01 00:00:00"
    else:
        data = (10 * np.sin(2 * np.pi * (3 * x + t / 50.0)) * np.cos(2 * np.pi * 2 * y)
                + 5 * np.sin(2 * np.pi * t / 12.0) * y + 4 * np.sin(9 * x * y) + rng.normal(0, noise, (T, H, W)))
        units = "days since 2000-01-01"
    path = pathlib.Path(folder) / f"{name}.zarr"
    g = zarr.open_group(str(path), mode="w")
    g.create_dataset("time", data=t.ravel()).attrs.update(
        {"_ARRAY_DIMENSIONS": ["time"], "units": units, "calendar": "proleptic_gregorian"})
    a = g.create_dataset("v", data=data.astype(np.float32), chunks=(1, H, W))
    a.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    lo, hi = float(data.min()), float(data.max())
    return path, {"variable": "v", "valid_range": [lo, hi]}


def load(kind, where, opts, scratch, name):
    """A loaded and prepared compressor and the physical source cube (NaN = no data)."""
    import dazuze.encoder.compressor as cm
    from dazuze.decode import cube_mapping

    if kind == "synthetic":
        T, H, W, noise = where
        where, opts = smooth_store(scratch, name, T, H, W, noise)
        kind = "zarr"
    elif kind == "hourly":
        where, opts = smooth_store(scratch, name, *where, 0.0, hourly=True)
        kind = "zarr"
    comp = cm.ZOLVCompressor(train_mode="native_cpu")
    with contextlib.redirect_stdout(io.StringIO()):
        if kind == "folder":
            volume, mask = comp.load_dataset_folder(str(where), **opts)
        elif kind == "zarr":
            volume, mask = comp.load_dataset_zarr(str(where), **opts)
        else:
            comp.load_dataset_zarr_streaming(str(where), **opts)
            volume = None
    if volume is None:  # streamed: the source read from the store in physical units
        import zarr

        data = np.asarray(zarr.open(str(where), mode="r")[opts["variable"]][:], dtype=np.float32)
        lo, hi = opts["valid_range"]
        data[~((data >= lo) & (data <= hi))] = np.nan
        source = data[..., None] if data.ndim == 3 else data
    else:
        scale, offset = cube_mapping(comp) or (1.0, 0.0)
        source = volume.astype(np.float32) * np.float32(scale) + np.float32(offset)
        source[mask] = np.nan
        del volume, mask
    with contextlib.redirect_stdout(io.StringIO()):
        comp.prepare_training_data_optimized()
    return comp, source


def zfp_ratio(source, target):
    """ZFP's ratio (valid float32 bytes / stream and mask bytes) at the largest tolerance whose RMSE
    over the valid values of each band stays within the band's target (bench/compare_peers.py's
    smooth no-data fill, bisection and mask charge)."""
    sys.path.insert(0, str(ROOT / "bench"))
    from compare_peers import mask_bytes, smooth_fill, zfp_at

    total = 0
    for b in range(source.shape[3]):
        cube = np.ascontiguousarray(source[..., b], dtype=np.float32)
        valid = np.isfinite(cube)
        size, _, _ = zfp_at(smooth_fill(cube, valid), cube.astype(np.float64), valid, "rmse", target[b])
        total += size + mask_bytes(valid)
    return 4 * int(np.isfinite(source).sum()) / total


def main(argv):
    from dazuze.ratecontrol import rate_control

    picks = argv or None
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, (kind, where, opts), targets in CUBES:
            if picks and not any(name.startswith(p.split("=")[0]) for p in picks):
                continue
            for target in targets:
                if picks and any("=" in p for p in picks) and not any(
                        name.startswith(p.split("=")[0]) and "=" in p and float(p.split("=")[1]) == target[0]
                        for p in picks):
                    continue
                comp, source = load(kind, where, opts, scratch, name)
                print(f"--- {name} {tuple(source.shape)}, target {target}", flush=True)
                t0 = time.perf_counter()
                res = rate_control(comp, source, pathlib.Path(scratch) / f"{name}.zolv", rmse=target,
                                   log=lambda line: print(line, flush=True))
                seconds = time.perf_counter() - t0
                valid_bytes = 4 * int(np.isfinite(source).sum())
                ratio = valid_bytes / res.size
                zr = zfp_ratio(source, res.rmse_target)
                land = min(r / t for r, t in zip(res.rmse, res.rmse_target))
                row = (f"| {name} | {' / '.join(f'{t:g}' for t in target)} | "
                       f"{' / '.join(f'{r:.4g}' for r in res.rmse)} ({'met' if res.met else 'MISSED'}, "
                       f"{land:.2f}-{max(r / t for r, t in zip(res.rmse, res.rmse_target)):.2f} x t) | "
                       f"{ratio:.1f} | {zr:.1f} | {ratio / zr:.2f} | {len(res.attempts)} ({res.fits} fits) | "
                       f"{seconds:.0f} |")
                print(row, flush=True)
                rows.append(row)
                del comp
    print()
    print("| cube | target | RMSE reached (from the file) | ratio | ZFP at the target | x ZFP | attempts | seconds |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(r)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
