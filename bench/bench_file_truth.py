"""What a reader of the file gets: the rectified containers of one fit, rebuilt from the file.

Fits the demo's model on a folder of GeoTIFF frames (default ../shared/data/bcsd_1999_tif,
300 epochs), saves it with int8 and int16 weights and the residual track (thresholds pr 20,
tas 1 by default), rebuilds each "-rectified" file with dazuze.decode.reconstruct and prints,
per band, the largest error after correction against the loaded cube over every frame, the
count of values beyond threshold + half a residual step, and the largest error the
container's own metrics report. With --as-is the engine is handed to the saves without its
weight import, so they replay the engine's float32 weights as they are (what saves did
before they replayed the weights as stored): the rows then show what that promise is worth.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_file_truth.py [FOLDER] [--epochs E] [--threshold T ...]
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
sys.path.insert(0, str(ROOT / "tests" / "python"))

from testkit import NoImportEngine  # noqa: E402

from dazuze.decode import reconstruct, residual_half_steps  # noqa: E402
from dazuze.encoder.compressor import ZOLVCompressor  # noqa: E402
from dazuze.format.container import read_container  # noqa: E402


# The fixed model the demo trained before it chose settings per cube.
MODEL = dict(xy_hash_size=2 ** 11, xy_base_resolution=8, xy_n_levels=8, xy_per_level_scale=1.5,
             xy_features_per_level=2, t_hash_size=2 ** 11, t_base_resolution=2, t_n_levels=4,
             t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=32,
             n_hidden_layers=2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder", nargs="?", default=str(ROOT.parent / "shared" / "data" / "bcsd_1999_tif"))
    ap.add_argument("--bands", type=int, default=2)
    ap.add_argument("--epochs", type=int, default=300)
    ap.add_argument("--threshold", type=float, nargs="+", default=[20.0, 1.0])
    ap.add_argument("--as-is", action="store_true", help="replay the engine's own weights in the saves")
    args = ap.parse_args()

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        comp = ZOLVCompressor(train_mode="native_cpu")
        comp.load_dataset_folder(args.folder, expected_bands=args.bands, scale_factor=1.0)
        cube, nodata = comp.volume.copy(), comp.nodata_mask_vol.copy()
        comp.prepare_training_data_optimized()
        comp.build_zolv_model(**MODEL)
        t0 = time.perf_counter()
        comp.fit(epochs=args.epochs, batch_size=4096, lr=0.01, early_stop=False)
        t_fit = time.perf_counter() - t0
    if args.as_is:
        comp.model = NoImportEngine(comp.model)
    names = list(comp.meta_info.get("band_names") or [f"B{b + 1}" for b in range(cube.shape[3])])
    thr = np.asarray(args.threshold * (len(names) if len(args.threshold) == 1 else 1), np.float64)
    print(f"{args.folder}: cube {cube.shape}, fit {args.epochs} epochs in {t_fit:.1f} s, "
          f"{'replaying the engine as it is' if args.as_is else 'replaying the weights as stored'}, "
          f"thresholds {', '.join(f'{n} {t:g}' for n, t in zip(names, thr))}")
    print("| weights | max error after correction, from the file | values beyond threshold + half step "
          "| max error the container's metrics report |")
    print("|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for bits in (8, 16):
            fn = pathlib.Path(tmp) / f"cube{bits}.zolv"
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                comp.save_zolv(str(fn), quantization_bit=bits, mask_mode="static", save_residuals=True,
                               residual_threshold=list(thr))
            rect = fn.with_name(f"cube{bits}-rectified.zolv")
            cont = read_container(rect)
            rebuilt = reconstruct(rect)
            err = np.abs(rebuilt.astype(np.float64) - cube.astype(np.float64))
            limit = thr + residual_half_steps(rect)
            valid = ~nodata
            maxes, beyond = [], []
            for b in range(len(names)):
                e = err[..., b][valid]
                maxes.append(f"{names[b]} {e.max():.4g}")
                beyond.append(f"{int(np.sum(e > limit[..., b][valid])):,} {names[b]}")
            rec = cont.chunk().meta.extras["quality_metrics"]
            stored = ", ".join(f"{n} {b['max']:.4g}" for n, b in zip(names, rec["bands"]))
            print(f"| int{bits} | {', '.join(maxes)} | {', '.join(beyond)} | {stored} |")


if __name__ == "__main__":
    main()
