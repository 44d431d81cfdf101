"""Demo driver: compress a raster time series with dazuze, end to end.

Usage: compress_demo.py [INPUT] [--bands N] [--scale S] [--out DIR] [--epochs E] ...
INPUT is a folder of GeoTIFF frames named with their date (standard loader mode), or a
Zarr store (a path ending in ".zarr", read whole into memory; give --variable and
--valid-range); by default the 12 monthly frames of ../shared/data/bcsd_1999_tif.

The job: construct, load, prepare, build, fit, then save a version 0.9 container with
the residual track (the standard container and its "-rectified" sibling), and report
the files written, their sizes, the compression ratio against the raw float32 cube and
the quality metrics before and after the residual correction.
"""
import argparse
import pathlib
import time

import numpy as np

from dazuze.encoder.compressor import ZOLVCompressor

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_INPUT = ROOT.parent / "shared" / "data" / "bcsd_1999_tif"

# Small enough to train in seconds on a CPU, large enough for a useful fit of the demo cube.
MODEL = dict(xy_hash_size=2 ** 11, xy_base_resolution=8, xy_n_levels=8, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=2 ** 11, t_base_resolution=2, t_n_levels=4,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=32,
             n_hidden_layers=2)


def _short(value, limit=4):
    if isinstance(value, list) and len(value) > limit:
        return f"[{', '.join(map(repr, value[:limit]))}, ... ({len(value)} items)]"
    return repr(value)


def _is_zarr(path):
    p = pathlib.Path(path)
    return p.suffix == ".zarr" or (p / ".zgroup").exists() or (p / ".zarray").exists()


def _metrics_table(label, m, names):
    if not m:
        print(f"  {label}: none")
        return
    print(f"  {label} ({m['source']}, {m['n_valid']} valid pixels):")
    for name, b in zip(names, m["bands"]):
        print(f"    {name:>8}: rmse {b['rmse']:.4g}  mae {b['mae']:.4g}  max {b['max']:.4g}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input", nargs="?", default=str(DEFAULT_INPUT), help="folder of GeoTIFF frames or a Zarr store")
    ap.add_argument("--bands", type=int, default=2, help="bands every raster holds (folders)")
    ap.add_argument("--scale", type=float, default=1.0, help="stored-to-physical scale factor")
    ap.add_argument("--variable", default=None, help="Zarr variable")
    ap.add_argument("--valid-range", type=float, nargs=2, default=None, metavar=("MIN", "MAX"),
                    help="valid physical range (required for Zarr stores)")
    ap.add_argument("--out", default=str(ROOT / "out"), help="folder for the containers")
    ap.add_argument("--epochs", type=int, default=1500)
    ap.add_argument("--batch-size", type=int, default=4096)
    ap.add_argument("--threshold", type=float, nargs="+", default=None,
                    help="residual threshold per band in physical units (default: 2 %% of each band's range)")
    ap.add_argument("--bits", type=int, default=16, help="weight quantisation (8, 16, or anything else for float16)")
    args = ap.parse_args()
    t_start = time.perf_counter()

    comp = ZOLVCompressor(train_mode="native_cpu")
    if _is_zarr(args.input):
        volume, mask = comp.load_dataset_zarr(args.input, variable=args.variable, scale_factor=args.scale,
                                              valid_range=args.valid_range)
    else:
        volume, mask = comp.load_dataset_folder(args.input, expected_bands=args.bands, scale_factor=args.scale)
    print(f"cube: shape {volume.shape} {volume.dtype}, mask: shape {mask.shape}, "
          f"no data {mask.mean() * 100:.1f} %")
    names = list(comp.meta_info.get("band_names") or [f"B{b + 1}" for b in range(volume.shape[3])])
    ranges = []
    for b, name in enumerate(names):
        band = volume[..., b][~mask]
        band = band[np.isfinite(band)]
        lo, hi = (float(np.min(band)), float(np.max(band))) if band.size else (0.0, 0.0)
        ranges.append((lo, hi))
        print(f"    band {name}: min {lo:.4g}, max {hi:.4g}")
    print("metadata:")
    for key, value in comp.meta_info.items():
        print(f"  {key}: {_short(value)}")
    raw_bytes = int(np.prod(volume.shape)) * 4
    threshold = args.threshold or [max(0.02 * (hi - lo), 1e-6) for lo, hi in ranges]
    if len(threshold) == 1:
        threshold = threshold * len(names)
    del volume, mask  # preparation consumes the cube

    comp.prepare_training_data_optimized()
    comp.build_zolv_model(**MODEL)
    t_fit = time.perf_counter()
    comp.fit(epochs=args.epochs, batch_size=args.batch_size, lr=0.01, early_stop=False)
    t_fit = time.perf_counter() - t_fit

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stem = pathlib.Path(args.input.rstrip("/")).name.replace(".zarr", "") or "cube"
    target = out / f"{stem}.zolv"
    for old in (target, out / f"{stem}-rectified.zolv"):
        if old.exists():
            old.unlink()
    comp.save_zolv(str(target), quantization_bit=args.bits, mask_mode="static", save_residuals=True,
                   residual_threshold=threshold)

    print()
    print(f"=== Result ({time.perf_counter() - t_start:.1f} s in all, training {t_fit:.1f} s) ===")
    print(f"  raw float32 cube: {raw_bytes:,} bytes")
    for f in (target, out / f"{stem}-rectified.zolv"):
        if f.exists():
            size = f.stat().st_size
            print(f"  {f}: {size:,} bytes, compression ratio {raw_bytes / size:.2f} : 1")
    print(f"  residual threshold: {', '.join(f'{n} {t:.4g}' for n, t in zip(names, threshold))}")
    _metrics_table("before residual correction", getattr(comp, "_quality_metrics_base", None), names)
    _metrics_table("after residual correction", getattr(comp, "_quality_metrics_resid", None), names)


if __name__ == "__main__":
    main()
