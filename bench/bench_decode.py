"""Decode speed of every container variant: dazuze.decode.reconstruct against the one-engine
path it replaced (every cell of every frame through one engine, the steps after the model in
one thread; tests/python/decode_reference.py) and against the decoder of another revision
(--base, default the commit this branch left main at: its src/dazuze/decode.py, read with git
and run on this build's engine),
in the same run, on the same files, the three timed in turn in every round.

Cubes: ersst_2010_2020.zarr (128 x 89 x 180, 31 % land) and an hourly-like cube of
744 x 33 x 49 (a smooth synthetic field with a daily cycle, written to a temporary Zarr
store), each fitted with the settings the chooser gives it (--epochs epochs: decoding speed
does not depend on how well the model fits). Variants: int8 / int16 / float16 weights,
1 x 1 and 2 x 2 blocks, log values, static and per-frame masks, the residual track
("-rectified" files) and a tiled container (the ersst chunk four times on a 2 x 2 grid).

Each row: the cube's values (T x H x W x C) per second of the best of --repeat rounds, old path,
base revision and new, on all threads and on one, and whether all give the same bits. Peers on the same cubes: ZFP (zfpy,
fixed-accuracy mode, its tolerance bisected until its RMSE over the valid values matches
the int8 file's), and lossless zstd -3 and xz -6 of the float32 cube, decompression only.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_decode.py [--epochs E] [--repeat R] [--threads N] [--base REV]
"""
import argparse
import contextlib
import dataclasses
import importlib.util
import io
import lzma
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import decode_reference  # noqa: E402

from dazuze.chooser import choose_settings, local_spread  # noqa: E402
from dazuze.decode import error_stats, reconstruct  # noqa: E402
from dazuze.format.container import read_container, write_container  # noqa: E402
from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest  # noqa: E402

DATA = ROOT.parent / "shared" / "data"


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return fn(*args, **kwargs)


def hourly_store(folder):
    """A Zarr store of 744 hourly frames of 33 x 49: a smooth field with a daily cycle and a trend."""
    import zarr

    T, H, W = 744, 33, 49
    t = np.arange(T)[:, None, None]
    y = np.linspace(0, 1, H)[None, :, None]
    x = np.linspace(0, 1, W)[None, None, :]
    field = (280 + 15 * np.cos(np.pi * y) + 3 * np.sin(2 * np.pi * (x + y))
             + 4 * np.sin(2 * np.pi * (t / 24.0 + 0.3 * x)) + 2 * np.sin(2 * np.pi * t / T))
    path = os.path.join(folder, "hourly.zarr")
    g = zarr.open_group(path, mode="w")
    a = g.create_dataset("t2m", data=field.astype(np.float32), chunks=(24, H, W))
    a.attrs.update(_ARRAY_DIMENSIONS=["time", "lat", "lon"], units="K")
    tv = g.create_dataset("time", data=np.arange(T, dtype=np.float64))
    tv.attrs.update(_ARRAY_DIMENSIONS=["time"], units="hours since 2020-01-01", calendar="proleptic_gregorian")
    g.create_dataset("lat", data=np.linspace(60, 28, H).astype(np.float32)).attrs["_ARRAY_DIMENSIONS"] = ["lat"]
    g.create_dataset("lon", data=np.linspace(-10, 38, W).astype(np.float32)).attrs["_ARRAY_DIMENSIONS"] = ["lon"]
    return path


@dataclasses.dataclass
class Cube:
    name: str
    path: str
    variable: str
    source: np.ndarray = None  # physical float32 (T, H, W, C), NaN where no data
    valid_range: tuple = None


def load(cube):
    from dazuze.encoder.streaming_sources import ZarrStreamingSource

    raw = ZarrStreamingSource(cube.path, variable=cube.variable)
    src = raw.read_timesteps(np.arange(raw.n_timesteps)).astype(np.float32)
    lo, hi = float(np.nanmin(src)), float(np.nanmax(src))
    cube.source, cube.valid_range = src, (lo, hi)
    return cube


def fit(cube, block, use_log, epochs, threads):
    import dazuze.encoder.compressor as comp

    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu")
    vol, mask = quiet(obj.load_dataset_zarr, cube.path, variable=cube.variable, valid_range=cube.valid_range)
    T, H, W, C = vol.shape
    width = cube.valid_range[1] - cube.valid_range[0]
    settings = choose_settings((T, H, W, C), local_spread(cube.source), value_range=[width] * C,
                               valid_fraction=max(1.0 - float(mask.mean()), 1e-9))
    model = dict(settings.model, block_size=(block, block))
    quiet(obj.prepare_training_data_optimized, use_log=use_log, block_size=(block, block))
    quiet(obj.build_zolv_model, **model)
    fit_settings = dict(settings.fit, epochs=epochs, early_stop=False)
    quiet(obj.fit, **fit_settings)
    return obj, settings, width


def tiled_copy(src, dst):
    """The chunk of ``src`` four times on a 2 x 2 grid of chunks (a four-tile container)."""
    c = read_container(src)
    blob = c.chunk_bytes()
    T, H, W, C = c.meta.shape
    meta = dataclasses.replace(c.meta, shape=[T, 2 * H, 2 * W, C])
    entries = [ChunkEntry(id=[0, i, j], bounds={"time": [0, T], "y": [i * H, (i + 1) * H], "x": [j * W, (j + 1) * W]},
                          file=f"chunks/time0_y{i}_x{j}.zolvc", size_bytes=len(blob)) for i in (0, 1) for j in (0, 1)]
    grid = {"time": AxisChunking(1, True, T), "y": AxisChunking(2, True, H), "x": AxisChunking(2, True, W)}
    write_container(dst, meta, Manifest(grid, entries), [(e.file, blob) for e in entries])
    return dst


def base_decoder(rev, folder):
    """dazuze.decode as revision ``rev`` has it, as a module of its own (None when git cannot show it)."""
    try:
        text = subprocess.run(["git", "-C", str(ROOT), "show", f"{rev}:src/dazuze/decode.py"], check=True,
                              capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    path = os.path.join(folder, "decode_base.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    spec = importlib.util.spec_from_file_location("decode_base", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def interleaved(fns, repeat):
    """Outputs and best times of the functions, timed in turn in each of ``repeat`` rounds."""
    outs, times = [None] * len(fns), [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            outs[i] = fn()
            times[i] = min(times[i], time.perf_counter() - t0)
    return outs, times


def best(fn, repeat):
    out, times = None, []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return out, min(times)


def rate(n, seconds):
    return f"{n / seconds / 1e6:8.1f}"


def zfp_at_rmse(source, target_rmse, repeat):
    """ZFP fixed-accuracy decode of the cube (no-data filled with the mean) at the RMSE of our file."""
    import zfpy

    valid = np.isfinite(source)
    filled = np.where(valid, source, np.nanmean(source)).astype(np.float32)
    arr = filled.reshape(filled.shape[0], -1, filled.shape[3]) if filled.shape[3] > 1 else filled[..., 0]
    lo, hi = 1e-6, float(np.nanmax(np.abs(source)))
    # ZFP's accuracy moves in steps of its tolerance's powers of two: keep the coarsest stream
    # at or below our RMSE (the last one tried when none is)
    packed, got, kept = None, None, None
    for _ in range(30):
        tol = (lo * hi) ** 0.5
        packed = zfpy.compress_numpy(np.ascontiguousarray(arr), tolerance=tol)
        back = zfpy.decompress_numpy(packed).reshape(filled.shape)
        d = (back.astype(np.float64) - filled)[valid]
        got = float(np.sqrt(np.mean(d * d)))
        if got <= target_rmse and (kept is None or len(packed) < len(kept[0])):
            kept = (packed, got)
        if abs(got - target_rmse) <= 0.02 * target_rmse:
            break
        lo, hi = (tol, hi) if got < target_rmse else (lo, tol)
    if kept is not None:
        packed, got = kept
    _, t = best(lambda: zfpy.decompress_numpy(packed), repeat)
    return t, got, len(packed)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--epochs", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--threads", type=int, default=None, help="decoding threads (default: every core)")
    ap.add_argument("--base", default=None, help="git revision whose decoder is timed beside (default: the "
                    "merge base of HEAD and main)")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-decode-")
    if args.base is None:
        args.base = subprocess.run(["git", "-C", str(ROOT), "merge-base", "HEAD", "main"], capture_output=True,
                                   text=True).stdout.strip()[:12] or "main"
    base = base_decoder(args.base, tmp)
    if base is None:
        print(f"(no decoder at revision {args.base!r}: its columns repeat the old path's)")
        base = decode_reference
    cubes = [load(Cube("ersst", str(DATA / "ersst_2010_2020.zarr"), "sst")),
             load(Cube("hourly", hourly_store(tmp), "t2m"))]
    print(f"cores: {os.cpu_count()}, decoding threads: {args.threads or 'all'}; values/s in millions, best of "
          f"{args.repeat}; base: {args.base}")
    print(f"{'':34s} {'':9s} {'all threads':^34s} {'one thread':^34s}")
    print(f"{'file':34s} {'values':>9s} {'old M/s':>8s} {'base M/s':>8s} {'new M/s':>8s} {'vs base':>7s} "
          f"{'old M/s':>8s} {'base M/s':>8s} {'new M/s':>8s} {'vs base':>7s}  same bits  RMSE")
    for cube in cubes:
        T, H, W, C = cube.source.shape
        plan = [(1, False, [("int8", 8, "static", True), ("int16", 16, "static", False),
                            ("float16", 0, "static", False), ("int8-dynamic-mask", 8, "dynamic", False),
                            ("int8-no-mask", 8, "no", False)]),
                (2, False, [("2x2-int8", 8, "static", True)]),
                (1, True, [("log-int8", 8, "static", False)])]
        base_rmse = None
        for block, use_log, saves in plan:
            t0 = time.perf_counter()
            obj, settings, width = fit(cube, block, use_log, args.epochs, args.threads)
            t_fit = time.perf_counter() - t0
            for label, bits, mask_mode, track in saves:
                fn = os.path.join(tmp, f"{cube.name}-{label}.zolv")
                threshold = [0.01] * C  # 1 % of the range, in the [0, 1] training units
                quiet(obj.save_zolv, fn, quantization_bit=bits, mask_mode=mask_mode, save_residuals=track,
                      residual_threshold=threshold)
                files = [fn]
                rect = fn.replace(".zolv", "-rectified.zolv")
                if track and os.path.exists(rect):
                    files.append(rect)
                if label == "int8":
                    files.append(tiled_copy(fn, os.path.join(tmp, f"{cube.name}-tiled-2x2.zolv")))
                for f in files:
                    n = int(np.prod(read_container(f).meta.shape))
                    (old, bas, new), (t_old, t_bas, t_new) = interleaved(
                        [lambda: decode_reference.reconstruct(f), lambda: base.reconstruct(f, threads=args.threads),
                         lambda: reconstruct(f, threads=args.threads)], args.repeat)
                    _, (t_old1, t_bas1, t_new1) = interleaved(
                        [lambda: decode_reference.reconstruct(f, threads=1), lambda: base.reconstruct(f, threads=1),
                         lambda: reconstruct(f, threads=1)], args.repeat)
                    same = all(np.array_equal(old.view(np.uint32), x.view(np.uint32)) for x in (bas, new))
                    rmse = ""
                    if new.shape == cube.source.shape:
                        rmse = f"{np.mean([s['rmse'] for s in error_stats(new, cube.source)]):.4g}"
                        if label == "int8" and f == fn:
                            base_rmse = float(rmse)
                    print(f"{os.path.basename(f):34s} {n:9d} {rate(n, t_old)} {rate(n, t_bas)} {rate(n, t_new)} "
                          f"{t_bas / t_new:6.1f}x {rate(n, t_old1)} {rate(n, t_bas1)} {rate(n, t_new1)} "
                          f"{t_bas1 / t_new1:6.1f}x  {'yes' if same else 'NO':9s}  {rmse}")
            print(f"    (fit of {block}x{block}{' log' if use_log else ''}: {t_fit:.1f} s)")
        n = T * H * W * C
        raw = np.ascontiguousarray(cube.source).tobytes()
        import zstandard

        z = zstandard.ZstdCompressor(level=3).compress(raw)
        _, t_z = best(lambda: zstandard.ZstdDecompressor().decompress(z), args.repeat)
        x = lzma.compress(raw, preset=6)
        _, t_x = best(lambda: lzma.decompress(x), args.repeat)
        t_zfp, zfp_rmse, zfp_bytes = zfp_at_rmse(cube.source, base_rmse, args.repeat)
        print(f"  peers on {cube.name} ({T} x {H} x {W} x {C}):")
        print(f"    ZFP at RMSE {zfp_rmse:.4g} (ours {base_rmse:.4g}): {rate(n, t_zfp)} M values/s, "
              f"{len(raw) / zfp_bytes:.1f}:1")
        print(f"    zstd -3 lossless: {rate(n, t_z)} M values/s, {len(raw) / len(z):.1f}:1")
        print(f"    xz -6 lossless:   {rate(n, t_x)} M values/s, {len(raw) / len(x):.1f}:1")


if __name__ == "__main__":
    main()
