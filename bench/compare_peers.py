"""Our ratio beside ZFP's at the same error, and lossless zstd / xz, on one bundled set.

    PYTHONPATH=src /usr/bin/python3 bench/compare_peers.py                  # ersst, 4 targets
    PYTHONPATH=src /usr/bin/python3 bench/compare_peers.py stageiv 1.5 1.0 0.5
    PYTHONPATH=src /usr/bin/python3 bench/compare_peers.py ersst 0.45 0.2 --max-error 1.0

For every RMSE target the demo's main job runs (--rmse TARGET: the closed loop of
dazuze.ratecontrol; "att." = its attempts (fits)) and both files it writes are rebuilt with
dazuze.decode over every frame; "ZFP @target" is ZFP at the RMSE target itself. ZFP (zfpy, fixed-accuracy
mode on the T x H x W cube, no-data filled smoothly from its neighbours) gets its
tolerance bisected until its RMSE, then its max error, is as close as it gets to ours
without exceeding it. Every ratio is against the raw float32 bytes of the valid values;
ZFP and the lossless codecs are charged for the no-data mask (packed bits, zstd level 19),
as our containers carry theirs. Errors are over the valid values, in physical units.
"""
import argparse
import contextlib
import io
import lzma
import math
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT.parent / "shared" / "data"
sys.path.insert(0, str(ROOT / "examples"))

import compress_demo  # noqa: E402

SETS = {
    "ersst": dict(args=[str(DATA / "ersst_2010_2020.zarr"), "--variable", "sst", "--valid-range", "-2", "35"],
                  zarr=DATA / "ersst_2010_2020.zarr", variable="sst", targets=[0.45, 0.3, 0.2, 0.1]),
    "stageiv": dict(args=[str(DATA / "stageiv_precip.zarr"), "--variable", "precip", "--valid-range", "0", "170"],
                    zarr=DATA / "stageiv_precip.zarr", variable="precip", targets=[1.5, 1.0, 0.5]),
}


def load_source(spec):
    import zarr

    a = np.asarray(zarr.open(str(spec["zarr"]), mode="r")[spec["variable"]][:], dtype=np.float32)
    return a if a.ndim == 3 else a[..., 0]


def mask_bytes(valid):
    import zstandard

    return len(zstandard.ZstdCompressor(level=19).compress(np.packbits(~valid).tobytes()))


def smooth_fill(cube, valid, rounds=30):
    """No-data cells filled by repeated averaging of their neighbours (frames, rows,
    columns), starting from the mean: a smooth extension that costs ZFP few bits."""
    out = np.where(valid, cube, np.float32(cube[valid].mean())).astype(np.float32)
    hole = ~valid
    for _ in range(rounds):
        acc = np.zeros_like(out)
        n = np.zeros_like(out)
        for axis in range(3):
            if out.shape[axis] < 2:
                continue
            lo = [slice(None)] * 3
            hi = [slice(None)] * 3
            lo[axis], hi[axis] = slice(0, -1), slice(1, None)
            acc[tuple(lo)] += out[tuple(hi)]
            n[tuple(lo)] += 1
            acc[tuple(hi)] += out[tuple(lo)]
            n[tuple(hi)] += 1
        out[hole] = acc[hole] / n[hole]
    return out


def zfp_errors(fill, cube, valid, tol):
    import zfpy

    blob = zfpy.compress_numpy(fill, tolerance=tol)
    from dazuze.metrics import band_errors

    back = zfpy.decompress_numpy(blob)
    e = band_errors(back[..., None], np.where(valid, cube, np.nan)[..., None])[0]  # (T, H, W) cubes
    return len(blob), e["rmse"], e["max"]


def zfp_at(fill, cube, valid, key, limit):
    """Bisect ZFP's tolerance (log scale) for the largest one whose error `key` stays <= limit."""
    lo, hi = limit * 1e-2, limit * 256.0  # fixed accuracy keeps well inside its tolerance
    best = None
    for _ in range(28):
        mid = math.sqrt(lo * hi)
        size, rmse, mx = zfp_errors(fill, cube, valid, mid)
        err = rmse if key == "rmse" else mx
        if err <= limit:
            best, lo = (size, rmse, mx), mid
        else:
            hi = mid
        if hi / lo < 1.01:
            break
    return best


def lossless(cube, valid, extra):
    import zstandard

    raw = cube[valid].astype("<f4").tobytes()
    z = len(zstandard.ZstdCompressor(level=19).compress(raw)) + extra
    x = len(lzma.compress(raw, preset=9 | lzma.PRESET_EXTREME)) + extra
    return z, x


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    ap.add_argument("set", nargs="?", default="ersst", choices=sorted(SETS))
    ap.add_argument("targets", nargs="*", type=float, help="RMSE targets (default: per set)")
    ap.add_argument("--max-error", type=float, default=None, help="max-error target of the rectified files")
    args = ap.parse_args(argv)
    spec = SETS[args.set]
    targets = args.targets or spec["targets"]
    cube = load_source(spec)
    valid = np.isfinite(cube)
    raw = 4 * int(valid.sum())
    mbytes = mask_bytes(valid)
    fill = smooth_fill(cube, valid)
    print(f"{args.set}: {cube.shape}, {valid.sum():,} valid values ({raw:,} bytes float32), mask {mbytes} bytes")
    print(f"{'file (ours)':>12} {'target':>7} | {'ours':>7} {'rmse':>7} {'max':>7} {'s':>5} {'att.':>7} | "
          f"{'ZFP @rmse':>9} {'rmse':>7} | {'ZFP @max':>8} {'max':>7} | {'ZFP @target':>11}")
    rows = []
    with tempfile.TemporaryDirectory() as out:
        for target in targets:
            flags = spec["args"] + ["--rmse", str(target), "--out", out, "--no-plot"]
            if args.max_error is not None:
                flags += ["--max-error", str(args.max_error)]
            t = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                res = compress_demo.main(flags)
            seconds = time.perf_counter() - t
            rate = res.get("rate") or {}
            attempts = f"{rate['attempts']} ({rate['fits']})" if rate else "-"
            z_t = zfp_at(fill, cube, valid, "rmse", target)  # ZFP at the target itself
            zt = f"{raw / (z_t[0] + mbytes):10.1f}x" if z_t else f"{'-':>11}"
            for name, r in res["results"]:
                e = r["errors"][0]
                kind = "rectified" if "-rectified" in name else "standard"
                z_r = zfp_at(fill, cube, valid, "rmse", e["rmse"])
                z_m = zfp_at(fill, cube, valid, "max", e["max"])
                zr = f"{raw / (z_r[0] + mbytes):8.1f}x {z_r[1]:7.3g}" if z_r else f"{'-':>9} {'':7}"
                zm = f"{raw / (z_m[0] + mbytes):7.1f}x {z_m[2]:7.3g}" if z_m else f"{'-':>8} {'':7}"
                line = (f"{kind:>12} {target:7.3g} | {r['ratio']:6.1f}x {e['rmse']:7.3g} {e['max']:7.3g} "
                        f"{seconds:5.0f} {attempts:>7} | {zr} | {zm} | {zt if kind == 'standard' else '':>11}")
                print(line, flush=True)
                rows.append(line)
    z, x = lossless(cube, valid, mbytes)
    print(f"lossless: zstd -19 {raw / z:.2f}x, xz -9e {raw / x:.2f}x")
    print("(ours: from the files rebuilt by dazuze.decode; s = wall seconds of the whole job on a shared machine)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
