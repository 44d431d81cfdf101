"""Error-bounded files: the dense residual code against the sparse track and ZFP at one bound.

    PYTHONPATH=src /usr/bin/python3 bench/bench_bounded.py                 # ersst 1.0 / 0.25, hourly 1.0 / 0.5
    PYTHONPATH=src /usr/bin/python3 bench/bench_bounded.py ersst --bound 1.0 --rmse 0.45 0.6
    PYTHONPATH=src /usr/bin/python3 bench/bench_bounded.py --demo          # the demo: ersst, hourly, bcsd, stageiv

For every cube, bound e (physical units) and model (the chooser's for `--max-error e`, then
smaller ones picked by hand through `--rmse`), one model is trained and saved with the
residual threshold e: the save keeps the smaller of the sparse track and the dense code.
The same model's sparse-track file ("today's rectified file") is written beside it from the
same stored weights, weight and mask sections. Both files are rebuilt with dazuze.decode over
every frame; ratios are against the raw float32 bytes of the valid values, errors over every
valid value in physical units. ZFP (fixed accuracy, no-data filled smoothly, charged a zstd-19
packed mask) has its tolerance bisected to the largest whose max error stays within e.
The hourly cube is a smooth synthetic field of 744 x 33 x 49 (a month of hourly 2 m
temperature-like values: diurnal and synoptic cycles over a spatial gradient, white noise of 0.3).

How the main job's model for a bound was found (dazuze.job.bound_candidates; ersst, January
2027, a shared machine): the bounded file (dense code, weights + mask + residual code + records)
of models at the chooser's quality index for an RMSE aim, each fitted 1,200 steps (a trial) and
4,800 steps at batch 8,192 (in full):

    bound  RMSE aim (x local spread 0.353)   trial          full
    1.0    0.30 / 0.45 / 0.60 / 0.80 degC   91.0 / 102.4 / 94.7 / 91.3   104.9 / 114.0 / 107.8 / 102.0 : 1
    0.25   0.075 / 0.11 / 0.15 degC         13.6 / 17.5 / 21.1 : 1       (chooser's aim 0.177: 26.8, aim 0.45: 28.1)

The trials rank the models as the full fits do; the best aim is not a share of the bound but
near 1.27 x the local spread (0.45 degC) at both bounds, a smaller model costing more residual
code than it saves in weights and a larger one the other way. The rule: aim max(1.27 x spread,
0.45 x bound) (loose bounds: a share of the bound), candidates at 0.7 / 1 / 1.4 x the aim, each
fitted 800 steps and saved at the bound, the smallest file's model fitted in full with the
sample budget (the same 0.45 model: 114.0 : 1 with 4,800 steps at 8,192, 123.0 : 1 with the
budget's 4,902 steps at 16,384). Coarser int8 weight grids (dazuze.ratecontrol) do not pay here:
at 64 levels the weights shrink 2.0 KB and the residual code grows 13.3 KB.

The rule re-checked with the range-coded "dense_v2" (January 2027, the job's trials: 800 steps,
8-bit weights, bounded file bytes at 0.4 / 0.5 / 0.7 / 1 / 1.4 x the aim, the first two by hand):

    ersst 1.0     -       / -       / 53,367  / 48,828  / 49,655
    ersst 0.25    222,188 / 203,850 / 186,180 / 216,327 / 209,773
    hourly 0.5    130,964 / 119,393 / 110,703 / 124,536 / 158,219

The cheaper residual code moves the smallest file no further than the candidates reach (tight
bounds: 0.7 x, loose: 1 x), so the candidates and weight bits stay as they are. With --demo the
bench also codes each dense_v2 file's codes again as "dense_v1" (the same recipe in NumPy and
xz) to compare the two coders on the same integers.
"""
import argparse
import contextlib
import io
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))

import compare_peers  # noqa: E402

DATA = ROOT.parent / "shared" / "data"


def hourly_store(path):
    """The synthetic hourly cube as an xarray-style Zarr store; returns the cube (T, H, W)."""
    import zarr

    T, H, W = 744, 33, 49
    rng = np.random.default_rng(7)
    t = np.arange(T)[:, None, None] / 24.0
    y = np.linspace(0, 1, H)[None, :, None]
    x = np.linspace(0, 1, W)[None, None, :]
    cube = (285.0 - 12.0 * y + 3.0 * np.sin(2 * np.pi * x)
            + 4.0 * np.sin(2 * np.pi * (t - 0.3 * x)) * (1.0 - 0.5 * y)
            + 3.0 * np.sin(2 * np.pi * t / 5.3 + 2.0 * x + y) + 2.0 * np.cos(2 * np.pi * t / 11.0 - 3.0 * y))
    cube = cube + rng.normal(0.0, 0.3, cube.shape)
    cube = cube.astype(np.float32)
    root = zarr.open_group(str(path), mode="w")
    v = root.create_dataset("t2m", data=cube, chunks=(96, H, W), dtype="f4", fill_value=None)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "y", "x"]
    tc = root.create_dataset("time", data=np.arange(T, dtype="i8"), dtype="i8", fill_value=None)  # hour 0 is a time
    tc.attrs.update({"_ARRAY_DIMENSIONS": ["time"], "units": "hours since 2020-01-01 00:00:00",
                     "calendar": "gregorian"})
    for name, coord in (("y", np.arange(H, 0, -1)), ("x", np.arange(W))):
        c = root.create_dataset(name, data=coord.astype("f8"), dtype="f8")
        c.attrs["_ARRAY_DIMENSIONS"] = [name]
    zarr.consolidate_metadata(str(path))
    return cube


def quiet(step, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return step(*args, **kwargs)


def train(store, variable, valid_range, bound, rmse):
    import dazuze.encoder.compressor as comp
    from dazuze.chooser import choose_settings, local_spread
    from dazuze.decode import cube_mapping

    obj = quiet(comp.ZOLVCompressor, train_mode="native_cpu")
    volume, mask = quiet(obj.load_dataset_zarr, str(store), variable=variable, valid_range=valid_range)
    scale, offset = cube_mapping(obj)
    source = volume.astype(np.float32) * np.float32(scale) + np.float32(offset)
    source[mask] = np.nan
    band = source[..., 0][np.isfinite(source[..., 0])]
    settings = choose_settings(volume.shape, local_spread(source), value_range=[float(band.max() - band.min())],
                               valid_fraction=max(1.0 - float(mask.mean()), 1e-9), rmse=rmse, max_error=bound)
    del volume, mask
    quiet(obj.prepare_training_data_optimized)
    quiet(obj.build_zolv_model, **settings.model)
    t = time.perf_counter()
    quiet(obj.fit, **settings.fit)
    return obj, settings, scale, time.perf_counter() - t


def sparse_sibling(obj, dense_path, out_path, threshold):
    """The file the same save would write with the sparse track: the dense file's sections and
    records with its residual section rebuilt as "chunked_v1" on the stored weights."""
    from dazuze.format.chunk_io import ResidualInfo, decode_weights, write_chunk_bytes
    from dazuze.format.container import read_container

    cont = read_container(dense_path)
    ch = cont.chunk()
    trained, _ = obj.model.export_weight_components()
    obj.model.load_weight_components([a for _, a in decode_weights(ch.weights, ch.meta.quantization_info)])
    try:
        T, H, W, C = (int(v) for v in cont.meta.shape)
        section, info = quiet(obj._build_residual_bytes, T, H, W, C, residual_threshold=threshold,
                              residual_dtype="int8")
    finally:
        obj.model.load_weight_components(trained)
    ch.meta.residual_info = ResidualInfo.from_dict(info)
    quiet(obj._write_v09_container, str(out_path), cont.meta, write_chunk_bytes(ch.meta, ch.weights, ch.mask,
                                                                                  section))


def measured(path, truth, valid):
    from dazuze.decode import reconstruct
    from dazuze.format.dense_residual import section_bytes

    from dazuze.metrics import band_errors

    rebuilt = reconstruct(path)[..., :1]
    src = np.where(valid, truth, np.nan)[..., None]
    e = band_errors(rebuilt, src)[0]
    if e["lost"]:
        raise RuntimeError(f"{path}: {e['lost']} valid values rebuilt without a value")
    return section_bytes(path), e["max"], e["rmse"]


def run_case(name, store, variable, valid_range, truth, bound, rmses):
    valid = np.isfinite(truth)
    raw = 4 * int(valid.sum())
    mbytes = compare_peers.mask_bytes(valid) if not valid.all() else 0
    fill = compare_peers.smooth_fill(truth, valid) if not valid.all() else truth
    z = compare_peers.zfp_at(fill, truth.astype(np.float64), valid, "max", bound)
    zfp = f"{raw / (z[0] + mbytes):6.1f} : 1 (max {z[2]:.3g})" if z else "-"
    print(f"\n{name}, bound {bound}: {valid.sum():,} valid values ({raw:,} bytes); ZFP {zfp}")
    print(f"  {'model':>22} | {'dense-code file':>30} | {'sparse-track file':>24} | weights / mask / residual bytes")
    for rmse in rmses:
        obj, settings, scale, fit_s = train(store, variable, valid_range, bound, rmse)
        with tempfile.TemporaryDirectory() as out:
            out = pathlib.Path(out)
            quiet(obj.save_zolv, str(out / "c.zolv"), quantization_bit=settings.bits, mask_mode="static",
                  save_residuals=True, residual_threshold=bound / scale)
            rect = out / "c-rectified.zolv"
            if not rect.exists():  # the model alone is within the bound: the standard file is the bounded one
                rect = out / "c.zolv"
            parts, mx, rm = measured(rect, truth, valid)
            kept = parts["residual_layout"][0] if parts["residual_layout"] else "none"
            sparse = out / "s-rectified.zolv"
            if kept == "none":
                sparse = rect
            else:
                sparse_sibling(obj, rect, sparse, bound / scale)
            sp, smx, _ = measured(sparse, truth, valid)
        label = f"{'chooser' if rmse is None else f'rmse {rmse:g}'} ({parts['weights']:,} B)"
        print(f"  {label:>22} | {raw / parts['total']:6.1f} : 1 max {mx:.6g} ({kept:>10}) | "
              f"{raw / sp['total']:6.1f} : 1 max {smx:.6g} | "
              f"{parts['weights']:,} / {parts['mask']:,} / {parts['residual']:,} (sparse {sp['residual']:,})"
              f"  fit {fit_s:.0f} s", flush=True)


ERSST = [str(DATA / "ersst_2010_2020.zarr"), "--variable", "sst", "--valid-range", "-2", "35"]
HOURLY = ["{hourly}", "--variable", "t2m", "--valid-range", "250", "310"]
DEMO_RUNS = [ERSST + ["--max-error", "1.0"], ERSST + ["--max-error", "0.25"], HOURLY + ["--max-error", "1.0"],
             HOURLY + ["--max-error", "0.5"], [str(DATA / "bcsd_1999_tif")],
             [str(DATA / "stageiv_precip.zarr"), "--variable", "precip", "--valid-range", "0", "170"]]


def codes_of(path):
    """(q int16 (T, H, W, C), coded uint8 (T, H, W) or None) of a one-chunk file's dense code."""
    from dazuze.format.chunk_io import decode_mask
    from dazuze.format.dense_residual import dense_corrections, read_dense_header

    ch = read_container(path).chunk()
    head = read_dense_header(ch.residual)
    T, H, W, C = head.shape
    nodata = decode_mask(ch.mask, shape=(T, H, W)) if ch.mask else None
    q = np.rint(dense_corrections(ch.residual, nodata, head.shape) / head.steps).astype(np.int16)
    if nodata is None:
        return q, None
    kind, frames = nodata
    flags = np.broadcast_to(frames[0], (T, H, W)) if kind == 0 or frames.shape[0] == 1 else frames
    return q, (~flags).astype(np.uint8)


def coders_of(path):
    """Bytes and seconds of one file's dense codes as "dense_v1" (zigzag bytes in pixel order, raw
    LZMA2 preset 9e, int32 escapes: the older layout's recipe) and as "dense_v2" (the range coder)."""
    import lzma

    from dazuze.format import _residual_codec

    q, coded = codes_of(path)
    T, H, W, C = q.shape
    t = time.perf_counter()
    z = np.where(q >= 0, 2 * q.astype(np.int64), -2 * q.astype(np.int64) - 1)
    keep = (np.ones((T, H, W), bool) if coded is None else coded.astype(bool))
    zp = np.transpose(z, (1, 2, 0, 3))[np.transpose(keep, (1, 2, 0))]  # (row, column, frame) order
    esc = zp >= 255
    stream = lzma.compress(np.where(esc, 255, zp).astype(np.uint8).tobytes(), format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME, "lc": 0, "lp": 0, "pb": 0}])
    v1 = len(stream) + 8 + 4 * int(esc.sum()) + 4
    t1 = time.perf_counter() - t
    t = time.perf_counter()
    v2 = len(_residual_codec.encode_group(q, coded))
    t2 = time.perf_counter() - t
    return v1, t1, v2, t2


def read_container(path):
    from dazuze.format.container import read_container as read

    return read(path)


def demo_runs():
    """The demo end to end (the main job: with --max-error the model chosen for the bound): each
    file's ratio, largest error and RMSE from the file, its bytes by section, the job's seconds;
    for the hourly cube ZFP at the same bound beside it."""
    import compress_demo

    tmp = tempfile.TemporaryDirectory()
    hourly = pathlib.Path(tmp.name) / "hourly.zarr"
    truth = hourly_store(hourly).astype(np.float64)
    valid = np.isfinite(truth)
    for args in DEMO_RUNS:
        args = [a.format(hourly=hourly) for a in args]
        if args[0] == str(hourly):
            bound = float(args[-1])
            z = compare_peers.zfp_at(truth, truth, valid, "max", bound)
            print(f"  hourly.zarr --max-error {bound:g}: ZFP {4 * int(valid.sum()) / z[0]:.1f} : 1 (max {z[2]:.4g})",
                  flush=True)
        with tempfile.TemporaryDirectory() as out:
            t = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                res = compress_demo.main(args + ["--out", out, "--no-plot"])
            seconds = time.perf_counter() - t
            flags = " ".join(args[1:])
            for fname, r in res["results"]:
                errs = ", ".join(f"max {e['max']:.5g} rmse {e['rmse']:.4g}" for e in r["errors"])
                p = r["sections"]
                print(f"  {pathlib.Path(args[0]).name} {flags}: {fname}: {r['ratio']:.1f} : 1 ({errs}); weights "
                      f"{p['weights']:,} / mask {p['mask']:,} / residual {p['residual']:,} "
                      f"{'/'.join(p['residual_layout']) or ''} / other {p['meta']:,} B; {seconds:.0f} s", flush=True)
                if p["residual_layout"] == ["dense_v2"]:
                    v1, t1, v2, t2 = coders_of(pathlib.Path(out) / fname)
                    print(f"      the same codes: dense_v1 {v1:,} B ({t1:.2f} s), dense_v2 {v2:,} B ({t2:.2f} s)",
                          flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("set", nargs="?", choices=["ersst", "hourly"], default=None)
    ap.add_argument("--bound", type=float, nargs="*", default=None)
    ap.add_argument("--rmse", type=float, nargs="*", default=None, help="smaller models by hand (RMSE targets)")
    ap.add_argument("--demo", action="store_true", help="bcsd and stageiv through the demo (rectified files)")
    args = ap.parse_args(argv)
    if args.demo:
        demo_runs()
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        sets = {}
        if args.set in (None, "ersst"):
            truth = compare_peers.load_source(compare_peers.SETS["ersst"]).astype(np.float64)
            sets["ersst"] = (DATA / "ersst_2010_2020.zarr", "sst", (-2.0, 35.0), truth, [1.0, 0.25])
        if args.set in (None, "hourly"):
            store = pathlib.Path(tmp) / "hourly.zarr"
            truth = hourly_store(store).astype(np.float64)
            sets["hourly"] = (store, "t2m", (250.0, 310.0), truth, [1.0, 0.5])
        for name, (store, variable, valid_range, truth, bounds) in sets.items():
            for bound in args.bound or bounds:
                rmses = [None] + (args.rmse if args.rmse is not None else [0.3 * bound, 0.45 * bound])
                run_case(name, store, variable, valid_range, truth, bound, rmses)
    print("\n(ours: files rebuilt by dazuze.decode, every frame, physical units; B = bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
