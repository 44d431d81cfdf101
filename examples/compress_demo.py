"""Demo driver: compress a raster time series with dazuze."""
import argparse
import pathlib

from dazuze.encoder.compressor import ZOLVCompressor

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_INPUT = ROOT.parent / "shared" / "data" / "bcsd_1999_tif"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("input", nargs="?", default=str(DEFAULT_INPUT), help="folder of GeoTIFF frames")
    ap.add_argument("--bands", type=int, default=2)
    args = ap.parse_args()
    comp = ZOLVCompressor(train_mode="native_cpu")
    volume, mask = comp.load_dataset_folder(args.input, expected_bands=args.bands, scale_factor=1.0)
    print("cube:", volume.shape, volume.dtype, "no-data share: %.3f" % mask.mean())
    for key in ("n_bands", "height", "width", "timestamps", "crs"):
        if key in comp.meta_info:
            print(f"  {key}: {comp.meta_info[key]}")


if __name__ == "__main__":
    main()
