"""Demo driver: load a raster time series into a dazuze compressor and describe it.

Usage: compress_demo.py [FOLDER] [--bands N] [--scale S]
FOLDER is a folder of GeoTIFF frames named with their date (standard loader mode);
by default the 12 monthly frames of ../shared/data/bcsd_1999_tif.
"""
import argparse
import pathlib

import numpy as np

from dazuze.encoder.compressor import ZOLVCompressor

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_INPUT = ROOT.parent / "shared" / "data" / "bcsd_1999_tif"


def _short(value, limit=4):
    if isinstance(value, list) and len(value) > limit:
        return f"[{', '.join(map(repr, value[:limit]))}, ... ({len(value)} items)]"
    return repr(value)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input", nargs="?", default=str(DEFAULT_INPUT), help="folder of GeoTIFF frames")
    ap.add_argument("--bands", type=int, default=2, help="bands every raster holds")
    ap.add_argument("--scale", type=float, default=1.0, help="stored-to-physical scale factor")
    args = ap.parse_args()

    comp = ZOLVCompressor(train_mode="native_cpu")
    volume, mask = comp.load_dataset_folder(args.input, expected_bands=args.bands, scale_factor=args.scale)
    print(f"cube: shape {volume.shape} {volume.dtype}, mask: shape {mask.shape}, "
          f"no data {mask.mean() * 100:.1f} %")
    for b, name in enumerate(comp.meta_info.get("band_names") or []):
        band = volume[..., b][~mask]
        if band.size:
            print(f"    band {name}: min {np.min(band):.4g}, max {np.max(band):.4g}")
    print("metadata:")
    for key, value in comp.meta_info.items():
        print(f"  {key}: {_short(value)}")


if __name__ == "__main__":
    main()
