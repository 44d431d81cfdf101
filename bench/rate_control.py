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

Findings (January 2027, 15 cores shared with other jobs, so the seconds are 1.5-3x an idle
machine's; "x t" is the RMSE over the target, both bands' for bcsd; the synthetic cubes are
made here: two frames and a hundred of a smooth moving field, and an hourly 2 m
temperature-like field):

    cube                 target        RMSE (x t)               ratio   ZFP   x ZFP  attempts (fits)  s
    bcsd_1999_tif        14 / 0.4      12.21 / 0.2984 (.87/.75)  22.1  15.8  1.40   18 (3)           38
    bcsd_1999_tif        7 / 0.2       6.61 / 0.1886 (.94/.94)   11.6   8.6  1.35    7 (3)           50
    bcsd_1999_tif        4.6 / 0.148   4.191 / 0.1369 (.91/.92)   5.3   7.4  0.72    4 (3)           63
    stageiv_precip       2             1.986 (0.99)              73.7  35.6  2.07   24 (3)           48
    stageiv_precip       1             0.9473 (0.95)             30.0  23.7  1.27   16 (2)           45
    stageiv_precip       0.5           0.4425 (0.89)              4.1  16.7  0.25    2 (2)           61
    ersst                0.45          0.4267 (0.95)            269.5  25.2  10.7    3 (1)           15
    ersst                0.3           0.2962 (0.99)            118.8  17.9  6.63    2 (1)           14
    ersst                0.2           0.18 (0.90)               56.9  17.9  3.18    2 (1)           18
    ersst                0.1           0.09172 (0.92)            16.7   9.9  1.70    8 (3)           86
    two frames 241x480   1.0           0.8419 (0.84)            257.4  37.0  6.97   12 (2)           11
    two frames 241x480   0.5           0.404 (0.81)             227.5  27.2  8.36   21 (3)           17
    two frames 241x480   0.25          0.2227 (0.89)            205.7  21.2  9.68   24 (3)           24
    100 frames 64x96     0.6           0.5979 (1.00)            323.1  57.7  5.60   12 (3)           17
    100 frames 64x96     0.4           0.3632 (0.91)            292.9  43.9  6.68   15 (3)           24
    100 frames 64x96     0.25          0.1998 (0.80)            235.7  32.9  7.16   16 (3)           35
    hourly 744x33x49     0.5           0.3502 (0.70)            371.2  42.3  8.78   14 (3)           50
    hourly 744x33x49     0.3           0.2866 (0.96)            557.7  34.5  16.2   16 (3)           25
    hourly 744x33x49     0.2           0.1958 (0.98)            416.5  11.8  35.2    1 (1)            8
    ersst, streamed      0.3           0.2915 (0.97)            126.6  17.9  7.07    2 (1)           12

Every kept file meets its target. It lands at 0.85 x target or above in 16 of 20 rows (not:
two frames at 1.0 and 0.5, 100 frames at 0.25, hourly at 0.5: the error moves in steps
between neighbouring feature counts there, and three fits do not find the step that lands).
On ersst the ratio is 2x ZFP's or more at 0.45 / 0.3 / 0.2 degC, not at 0.1 (1.70x here;
1.98x in an earlier run of the same row: at that size one fit's RMSE varies by ~4 % between
nearly equal models, and the 8-bit file sat at 1.002 x target, so the loop paid for two more
fits). Most of the error of a large model near the target is its int8 weights' (the same
model gives 0.1002 with 8-bit weights and 0.0896 with 16-bit ones); coarser int8 grids
shave 2-10 % of a file and cost error quickly, so they only trim the last margin.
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
