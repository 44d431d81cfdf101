"""Demo driver: compress a raster time series with dazuze, end to end.

INPUT is a folder of GeoTIFF frames named with their date (standard loader mode), or a
Zarr store (a path ending in ".zarr", read whole into memory; give --variable, and
--valid-range unless the variable's own minimum and maximum will do); by default the 12
monthly frames of ../shared/data/bcsd_1999_tif.

The job: load, choose the settings for the cube and the quality target (printed in one
block before training; every one can be given by a flag), prepare, build, fit, then save
a version 0.9 container (the standard one and, with the residual track, its "-rectified"
sibling). Each file written is then rebuilt from the file alone (dazuze.decode), over
every frame, and its errors against the source are printed in physical units with its
compression ratio against the raw float32 bytes of the valid values (and of the whole
cube). A picture of the frame with the largest error goes to OUT/<name>.png.
"""
import argparse
import contextlib
import io
import math
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_INPUT = ROOT.parent / "shared" / "data" / "bcsd_1999_tif"
PROGRESS_INTERVAL = 5.0  # seconds between progress lines when stdout is not a terminal


# --------------------------------------------------------------------------- progress lines


class LogProgress:
    """A stand-in for tqdm when standard output is not a terminal: one plain line per
    PROGRESS_INTERVAL seconds at most, and one when the bar closes."""

    def __init__(self, iterable=None, total=None, desc="", **_):
        self.iterable, self.total, self.desc = iterable, total, desc or "progress"
        self.n, self.postfix = 0, ""
        self.t0 = self.last = time.monotonic()
        self.closed = False

    def __iter__(self):
        for item in self.iterable or ():
            yield item
            self.update(1)
        self.close()

    def update(self, n=1):
        self.n += n
        now = time.monotonic()
        if now - self.last >= PROGRESS_INTERVAL:
            self.last = now
            self._line()

    def set_postfix(self, *args, **kwargs):
        self.postfix = ", ".join(f"{k}={v}" for k, v in kwargs.items())

    def _line(self):
        total = f"/{self.total}" if self.total else ""
        extra = f" ({self.postfix})" if self.postfix else ""
        print(f"  {self.desc}: {self.n}{total} after {time.monotonic() - self.t0:.0f} s{extra}", flush=True)

    def close(self):
        if not self.closed:
            self.closed = True
            self._line()


@contextlib.contextmanager
def quiet_progress_when_logged(module):
    """While the job runs, the progress bar the compressor looks up at call time (its
    module's ``tqdm``) prints plain lines when stdout is not a terminal."""
    saved = module.tqdm
    if not sys.stdout.isatty():
        module.tqdm = LogProgress
    try:
        yield
    finally:
        module.tqdm = saved


# --------------------------------------------------------------------------- input


def _is_zarr(path):
    p = pathlib.Path(path)
    return p.suffix == ".zarr" or (p / ".zgroup").exists() or (p / ".zarray").exists()


def bands_of_first_raster(folder):
    """Band count of the first GeoTIFF (by name) in a folder."""
    import rasterio

    names = sorted(n for n in os.listdir(folder) if n.lower().endswith((".tif", ".tiff")))
    if not names:
        raise SystemExit(f"error: {folder} holds no GeoTIFF (.tif/.tiff) frames")
    with rasterio.open(os.path.join(folder, names[0])) as src:
        return int(src.count)


OUT_OF_RANGE_LIMIT = 0.01  # share of the valid values outside --valid-range that stops the job


def read_zarr_physical(path, variable, scale_factor):
    """The variable of a Zarr store as the library reads it from disk, in physical units
    (stored value x scale_factor + add_offset, the store's own attributes by default), float32
    (T, H, W, C) with NaN where no data, north-up. Returns (cube, the source object)."""
    from dazuze.encoder.streaming_sources import ZarrStreamingSource

    src = ZarrStreamingSource(str(path), variable=variable, scale_factor=scale_factor, valid_range=None)
    cube = src.read_timesteps(np.arange(src.n_timesteps))
    return cube, src


def physical_range(cube, what):
    """Finite minimum and maximum of a physical cube (a constant one gets a unit width)."""
    finite = cube[np.isfinite(cube)]
    if finite.size == 0:
        raise SystemExit(f"error: {what} holds no finite value")
    lo, hi = float(finite.min()), float(finite.max())
    return [lo, hi if hi > lo else lo + 1.0]


def check_valid_range(cube, valid_range, what, limit=OUT_OF_RANGE_LIMIT):
    """Counts the valid values outside [MIN, MAX]: a warning line when some are, an error when
    more than ``limit`` of them are (the in-memory load clips them to the range). Returns the count."""
    lo, hi = valid_range
    finite = cube[np.isfinite(cube)]
    outside = int(np.count_nonzero((finite < lo) | (finite > hi)))
    if not outside:
        return 0
    share = outside / max(finite.size, 1)
    text = (f"{outside:,} of {finite.size:,} valid values ({share * 100:.3g} %) of {what} lie outside --valid-range "
            f"{lo:g} {hi:g} (data min {float(finite.min()):.6g}, max {float(finite.max()):.6g}, physical units)")
    if share > limit:
        raise SystemExit(f"error: {text}; the load would clip them (more than {limit * 100:g} % allowed): "
                         "give a range in the data's physical units")
    print(f"warning: {text}; they are clipped to the range for training and measured against the source as read")
    return outside


# --------------------------------------------------------------------------- measuring a file


def file_errors(rebuilt, source):
    """Per band rmse / max / count over the values finite in the source, and the share of
    those the file leaves without a value."""
    out = []
    for b in range(source.shape[3]):
        s = source[..., b]
        ok = np.isfinite(s)
        r = rebuilt[..., b][ok].astype(np.float64)
        d = np.abs(r - s[ok].astype(np.float64))
        lost = int(np.sum(~np.isfinite(d)))
        d = d[np.isfinite(d)]
        out.append({"rmse": math.sqrt(float(np.mean(d * d))) if d.size else float("nan"),
                    "max": float(d.max()) if d.size else float("nan"), "n": int(ok.sum()), "lost": lost})
    return out


def beyond_threshold(rebuilt, source, threshold, half_steps):
    """Per band, the valid values whose error exceeds the threshold plus half the residual
    step of their correction (what a rectified file promises not to have)."""
    out = []
    for b, t in enumerate(threshold):
        s = source[..., b]
        ok = np.isfinite(s)
        d = np.abs(rebuilt[..., b][ok].astype(np.float64) - s[ok])
        # float32 rounding of the rebuilt values allowed for
        bound = t + half_steps[..., b][ok] + 4 * np.finfo(np.float32).eps * (np.abs(s[ok]) + t)
        out.append(int(np.sum(~(d <= bound))))
    return out


def worst_frame(rebuilt, source, spread):
    """(frame, band) of the largest error relative to the band's spread."""
    best, where = -1.0, (0, 0)
    for b in range(source.shape[3]):
        e = np.abs(rebuilt[..., b].astype(np.float64) - source[..., b])
        per_frame = np.nanmax(np.where(np.isfinite(e), e, -1.0).reshape(e.shape[0], -1), axis=1)
        t = int(np.argmax(per_frame))
        rel = per_frame[t] / (spread[b] or 1.0)
        if rel > best:
            best, where = rel, (t, b)
    return where


def write_picture(path, source, results, frame, band, band_name, units):
    """Source, standard rebuild, its error and (when written) the rectified file's error,
    for one frame and band. Returns the panel titles."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def summary(r):
        e = r["errors"][band]
        return f"{r['ratio']:.1f}:1, rmse {e['rmse']:.3g}, max {e['max']:.3g}"

    src = source[frame, :, :, band]
    std_name, std = results[0]
    std_img = std["cube"][frame, :, :, band]
    panels = [("source", src, "value"),
              (f"rebuilt from {std_name}\n{summary(std)}", std_img, "value"),
              (f"error of {std_name}\n{summary(std)}", std_img - src, "error")]
    for name, r in results[1:]:
        panels.append((f"error of {name}\n{summary(r)}", r["cube"][frame, :, :, band] - src, "error"))
    finite = src[np.isfinite(src)]
    vmin, vmax = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    emax = 1e-12
    for _, img, kind in panels:
        e = np.abs(img[np.isfinite(img)])
        if kind == "error" and e.size:
            emax = max(emax, float(e.max()))
    unit = f" [{units}]" if units else ""
    fig, axes = plt.subplots(1, len(panels), figsize=(4.2 * len(panels), 4.0), squeeze=False)
    for ax, (title, img, kind) in zip(axes[0], panels):
        cmap = plt.get_cmap("viridis" if kind == "value" else "RdBu_r").copy()
        cmap.set_bad("0.6")  # no data in grey
        lim = (vmin, vmax) if kind == "value" else (-emax, emax)
        im = ax.imshow(np.ma.masked_invalid(img), cmap=cmap, vmin=lim[0], vmax=lim[1], interpolation="nearest")
        fig.colorbar(im, ax=ax, shrink=0.8, label=band_name + unit if kind == "value" else f"rebuilt - source{unit}")
        ax.set_xticks([])
        ax.set_yticks([])
        ax.set_title(title, fontsize=9)
    fig.suptitle(f"frame {frame}, band {band_name}: the frame with the largest error", fontsize=10)
    fig.tight_layout()
    titles = [t.replace("\n", " | ") for t, _, _ in panels]
    fig.savefig(path, dpi=90, metadata={"Description": f"panels: {len(panels)}; " + " ;; ".join(titles)})
    plt.close(fig)
    return titles


# --------------------------------------------------------------------------- arguments


def _model_setting(text):
    if "=" not in text:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    key, value = text.split("=", 1)
    key = key.strip()
    for conv in (int, float):
        try:
            return key, conv(value)
        except ValueError:
            pass
    if "," in value:
        return key, tuple(int(v) for v in value.split(","))
    return key, value


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter, argparse.RawDescriptionHelpFormatter):
    """Every default shown once: the value, or the help's own words when it says how the
    default is chosen."""

    def _get_help_string(self, action):
        text = action.help or ""
        return text if "(default:" in text else super()._get_help_string(action)


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog="\n".join(__doc__.splitlines()[2:]),
                                 formatter_class=_HelpFormatter)
    ap.add_argument("input", nargs="?", default=str(DEFAULT_INPUT), help="folder of GeoTIFF frames or a Zarr store")
    ap.add_argument("--bands", type=int, default=None,
                    help="bands every raster holds (folders) (default: the band count of the first raster)")
    ap.add_argument("--scale", type=float, default=None,
                    help="stored-to-physical scale factor (default: the store's own scale_factor and add_offset "
                         "attributes; 1.0 for GeoTIFF folders)")
    ap.add_argument("--variable", default=None,
                    help="Zarr variable (default: the store's only data variable)")
    ap.add_argument("--valid-range", type=float, nargs=2, default=None, metavar=("MIN", "MAX"),
                    help="valid range of a Zarr variable in physical units; values outside it are counted and "
                         "reported, more than 1 %% of them is an error (default: its finite minimum and maximum "
                         "in physical units)")
    ap.add_argument("--out", default=str(ROOT / "out"), help="folder for the containers and the picture")
    ap.add_argument("--rmse", type=float, nargs="+", default=None,
                    help="RMSE target of the standard file, physical units, one or one per band "
                         "(default: a fraction of each band's local spread, see dazuze.chooser)")
    ap.add_argument("--max-error", type=float, nargs="+", default=None,
                    help="max-error target of the rectified file, physical units (default: a multiple of the "
                         "RMSE target); sets the residual threshold")
    ap.add_argument("--threshold", type=float, nargs="+", default=None,
                    help="residual threshold per band in physical units (default: from --max-error)")
    ap.add_argument("--epochs", type=int, default=None,
                    help="training epochs; an epoch is as many samples as the cube has valid pixels, drawn "
                         "at random (default: chosen from a sample budget)")
    ap.add_argument("--batch-size", type=int, default=None,
                    help="samples per optimizer step (default: chosen from the valid pixel count)")
    ap.add_argument("--lr", type=float, default=None, help="learning rate at the start of the cosine schedule "
                                                           "(default: chosen)")
    ap.add_argument("--early-stop", choices=("on", "off"), default=None,
                    help="stop when the loss no longer improves (default: chosen)")
    ap.add_argument("--bits", type=int, default=None,
                    help="weight quantisation: 8, 16, or anything else for float16 (default: chosen)")
    ap.add_argument("--model", type=_model_setting, action="append", default=[], metavar="KEY=VALUE",
                    help="a build_zolv_model setting, e.g. t_features_per_level=8 or temporal_mode=hash3d "
                         "(repeatable; overrides the chosen value)")
    ap.add_argument("--no-plot", action="store_true", help="do not write the picture")
    ap.add_argument("--tiles", type=_tile_shape, default=None, metavar="RxC",
                    help="encode in tiles of R x C pixels (whole time axis each), one compressor per tile on a "
                         "local Dask cluster, into one container (default: one compressor for the whole cube)")
    return ap.parse_args(argv)


def _tile_shape(text):
    try:
        rows, cols = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected RxC, e.g. 256x256, got {text!r}") from None
    if rows < 1 or cols < 1:
        raise argparse.ArgumentTypeError(f"tile rows and columns must be at least 1, got {text!r}")
    return rows, cols


# --------------------------------------------------------------------------- the job


def main(argv=None):
    args = parse_args(argv)
    import dazuze.encoder.compressor as compressor_module

    with quiet_progress_when_logged(compressor_module):
        return run_job(args, compressor_module)


def run_job(args, compressor_module):
    from dazuze.chooser import choose_settings, local_spread
    from dazuze.decode import cube_mapping, reconstruct, residual_half_steps

    t_start, cpu_start = time.perf_counter(), time.process_time()
    comp = compressor_module.ZOLVCompressor(train_mode="native_cpu")
    zarr_load = _is_zarr(args.input)
    physical = None
    try:
        if zarr_load:
            physical, zsrc = read_zarr_physical(args.input, args.variable, args.scale)
            what = f"variable {', '.join(zsrc.variables)} of {args.input}"
            valid_range = list(args.valid_range) if args.valid_range else physical_range(physical, what)
            check_valid_range(physical, valid_range, what)
            volume, mask = comp.load_dataset_zarr(args.input, variable=args.variable, scale_factor=args.scale,
                                                  valid_range=valid_range)
        else:
            bands = args.bands if args.bands is not None else bands_of_first_raster(args.input)
            volume, mask = comp.load_dataset_folder(args.input, expected_bands=bands,
                                                    scale_factor=1.0 if args.scale is None else args.scale)
    except ValueError as exc:
        raise SystemExit(f"error: {exc}") from None
    T, H, W, C = volume.shape
    names = list(comp.meta_info.get("band_names") or [f"B{b + 1}" for b in range(C)])
    units = comp.meta_info.get("units") or ""
    scale, offset = cube_mapping(comp) or (1.0, 0.0)  # the loaded cube's units to physical units
    if physical is not None:
        source = physical  # errors are measured against the values as read from disk, never a clipped copy
        del physical
    else:
        source = volume.astype(np.float32) * np.float32(scale) + np.float32(offset)
        source[mask] = np.nan
    valid_counts, widths = [], []
    spread = local_spread(source)
    print(f"cube: {T} frames x {H} x {W} x {C} bands, no data {mask.mean() * 100:.1f} % of the pixels")
    for b, name in enumerate(names):
        band = source[..., b]
        band = band[np.isfinite(band)]
        valid_counts.append(int(band.size))
        widths.append(float(band.max() - band.min()) if band.size else 0.0)
        if band.size:
            print(f"    band {name}: min {band.min():.4g}, max {band.max():.4g}, std {band.std():.4g}, "
                  f"local spread {spread[b]:.4g} {units}")
    valid_bytes = 4 * sum(valid_counts)
    cube_bytes = 4 * T * H * W * C

    overrides = dict(args.model)
    for key, value in (("epochs", args.epochs), ("batch_size", args.batch_size), ("lr", args.lr),
                       ("bits", args.bits), ("threshold", args.threshold)):
        if value is not None:
            overrides[key] = value
    if args.early_stop is not None:
        overrides["early_stop"] = args.early_stop == "on"
    tile_shape = None
    if args.tiles:
        tile_shape = (min(args.tiles[0], H), min(args.tiles[1], W))
    try:
        settings = choose_settings((T, *(tile_shape or (H, W)), C), spread, value_range=widths,
                                   valid_fraction=max(1.0 - float(mask.mean()), 1e-9), rmse=args.rmse,
                                   max_error=args.max_error, overrides=overrides)
    except ValueError as exc:
        raise SystemExit(f"error: {exc}")
    print("settings:")
    for line in settings.lines(names):
        print(line)
    if tile_shape:
        del volume, mask
        return run_tiled(args, settings, names, units, zarr_load, valid_range if zarr_load else None,
                         None if zarr_load else bands, t_start)
    threshold_cube = [t / scale for t in settings.threshold]  # the residual track works in the cube's units
    del volume, mask  # preparation consumes the cube

    with contextlib.redirect_stdout(io.StringIO()):  # their lines speak of the [0, 1] training units
        comp.prepare_training_data_optimized()
        comp.build_zolv_model(**settings.model)
    t_fit, cpu_fit = time.perf_counter(), time.process_time()
    comp.fit(**settings.fit)
    t_fit, cpu_fit = time.perf_counter() - t_fit, time.process_time() - cpu_fit

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stem = pathlib.Path(str(args.input).rstrip("/")).name.replace(".zarr", "") or "cube"
    target = out / f"{stem}.zolv"
    rectified = out / f"{stem}-rectified.zolv"
    for old in (target, rectified):
        if old.exists():
            old.unlink()
    t_save = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        comp.save_zolv(str(target), quantization_bit=settings.bits, mask_mode="static", save_residuals=True,
                       residual_threshold=threshold_cube)
    t_save = time.perf_counter() - t_save

    results = []
    t_rebuild = time.perf_counter()
    for f in (target, rectified):
        if not f.exists():
            continue
        cube = reconstruct(str(f))
        size = f.stat().st_size
        r = {"path": f, "size": size, "ratio": valid_bytes / size, "ratio_cube": cube_bytes / size,
             "errors": file_errors(cube, source), "cube": cube}
        if f == rectified:
            r["beyond"] = beyond_threshold(cube, source, settings.threshold, residual_half_steps(f))
        results.append((f.name, r))
    t_rebuild = time.perf_counter() - t_rebuild

    print()
    seconds, cpu = time.perf_counter() - t_start, time.process_time() - cpu_start
    print(f"=== Result ({seconds:.1f} s in all, {cpu:.0f} CPU s: training {t_fit:.1f} s ({cpu_fit:.0f} CPU s), "
          f"save {t_save:.1f} s, rebuilding the files {t_rebuild:.1f} s) ===")
    print(f"  raw float32: {valid_bytes:,} bytes of valid values, {cube_bytes:,} bytes for the whole cube")
    for fname, r in results:
        rect = fname.endswith("-rectified.zolv")
        print(f"  {r['path']}: {r['size']:,} bytes")
        print(f"      ratio {r['ratio']:.1f} : 1 against the valid values")
        print(f"      ratio {r['ratio_cube']:.1f} : 1 against the whole cube")
        for b, (name, e) in enumerate(zip(names, r["errors"])):
            lost = f", {e['lost']} valid values without a value" if e["lost"] else ""
            if rect:
                goal = settings.max_error_target[b]
                verdict = f"max target {goal:.4g}: {'met' if e['max'] <= goal else 'missed'}"
            else:
                goal = settings.rmse_target[b]
                verdict = f"rmse target {goal:.4g}: {'met' if e['rmse'] <= goal else 'missed'}"
            print(f"      {name:>8}: rmse {e['rmse']:.4g}  max {e['max']:.4g} {units}  ({verdict}){lost}")
    print(f"  residual threshold: {', '.join(f'{n} {t:.4g}' for n, t in zip(names, settings.threshold))} {units}")
    for fname, r in results:
        if "beyond" in r:
            print(f"  {fname}: valid values beyond threshold + half a residual step: "
                  f"{', '.join(f'{n} {k}' for n, k in zip(names, r['beyond']))}")
    print("  (errors: every valid value of every frame, rebuilt from the file alone, physical units)")

    picture = None
    if not args.no_plot and results:
        frame, band = worst_frame(results[0][1]["cube"], source, spread)
        picture = out / f"{stem}.png"
        titles = write_picture(picture, source, results, frame, band, names[band], units)
        print(f"  picture: {picture} (frame {frame}, band {names[band]}, {len(titles)} panels)")
    return {"settings": settings, "results": [(n, {k: v for k, v in r.items() if k != "cube"}) for n, r in results],
            "picture": picture, "seconds": seconds, "cpu_seconds": cpu, "fit_seconds": t_fit}


def run_tiled(args, settings, names, units, zarr_load, valid_range, bands, t_start):
    """The tiled path: the settings chosen for one tile, one compressor per tile on Dask, one container;
    every figure is measured from the written file."""
    from dazuze.tiled import encode_tiled, print_summary

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stem = pathlib.Path(str(args.input).rstrip("/")).name.replace(".zarr", "") or "cube"
    target = out / f"{stem}-tiled.zolv"
    scale = args.scale if zarr_load or args.scale is not None else 1.0
    load = {"scale_factor": scale} if zarr_load else {"expected_bands": bands, "scale_factor": scale}
    threshold = settings.threshold[0] if len(settings.threshold) == 1 else list(settings.threshold)
    summary = encode_tiled(str(args.input), str(target), tile=args.tiles, variable=args.variable,
                           valid_range=valid_range, **load, **settings.model, **settings.fit,
                           quantization_bit=settings.bits, mask_mode="static", save_residuals=True,
                           residual_threshold=threshold)
    print()
    print(f"=== Tiled result ({time.perf_counter() - t_start:.1f} s in all) ===")
    print_summary(summary)
    print(f"  residual threshold: {', '.join(f'{n} {t:.4g}' for n, t in zip(names, settings.threshold))} {units}")
    print("  (errors: every valid value of every frame, rebuilt from the file alone, physical units)")
    return {"settings": settings, "summary": summary}


if __name__ == "__main__":
    main()
