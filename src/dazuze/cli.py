"""The ``dazuze`` command: compress, decompress and describe containers.

    dazuze compress SOURCE OUT.zolv [--variable V] [--rmse X | --max-error X] [--tiles RxC] [settings]
    dazuze decompress IN.zolv OUT.nc | OUT.zarr | FOLDER --format tif [--window t0,t1,y0,y1,x0,x1]
    dazuze info IN.zolv

SOURCE is a NetCDF file, a Zarr v2 store or a folder of GeoTIFF frames. ``compress``
writes OUT.zolv (the standard file, meant for the RMSE target) and OUT-rectified.zolv (its
bounded sibling, meant for the max-error target) when the residual track corrects
anything, and measures both from the files. Exit status: 0, 2 for a fault of the request
(one "error: ..." line), 3 when a file misses a requested target, 130 on Ctrl-C / SIGTERM.
"""
import argparse
import os
import sys

from dazuze.output import say

EXIT_USAGE = 2


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter, argparse.RawDescriptionHelpFormatter):
    """Every default shown once: the value, or the help's own words when it says how the
    default is chosen."""

    def _get_help_string(self, action):
        text = action.help or ""
        return text if "(default:" in text else super()._get_help_string(action)


def model_setting(text):
    """KEY=VALUE of a build_zolv_model setting (int, float, a comma list of ints, or text)."""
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


def tile_shape(text):
    try:
        rows, cols = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected RxC, e.g. 256x256, got {text!r}") from None
    if rows < 1 or cols < 1:
        raise argparse.ArgumentTypeError(f"tile rows and columns must be at least 1, got {text!r}")
    return rows, cols


def add_settings_arguments(ap):
    """The job's settings (shared by the command and the demo driver)."""
    ap.add_argument("--variable", default=None,
                    help="variable of a Zarr store or NetCDF file (default: the only one holding a cube)")
    ap.add_argument("--bands", type=int, default=None,
                    help="bands every raster holds (folders) (default: the band count of the first raster)")
    ap.add_argument("--scale", type=float, default=None,
                    help="stored-to-physical scale factor (default: the store's own scale_factor and add_offset "
                         "attributes; 1.0 for GeoTIFF folders)")
    ap.add_argument("--valid-range", type=float, nargs=2, default=None, metavar=("MIN", "MAX"),
                    help="valid range of a Zarr or NetCDF variable in physical units; values outside it are "
                         "counted and reported, more than 1 %% of them is an error (default: its finite minimum "
                         "and maximum in physical units)")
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
    ap.add_argument("--model", type=model_setting, action="append", default=[], metavar="KEY=VALUE",
                    help="a build_zolv_model setting, e.g. t_features_per_level=8 or temporal_mode=hash3d "
                         "(repeatable; overrides the chosen value)")
    ap.add_argument("--tiles", type=tile_shape, default=None, metavar="RxC",
                    help="encode in tiles of R x C pixels (whole time axis each), one compressor per tile on a "
                         "local Dask cluster, into one container (default: one compressor for the whole cube)")


def _window(text):
    try:
        vals = [int(v) for v in text.replace(":", ",").split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected t0,t1,y0,y1,x0,x1 (whole numbers), got {text!r}") from None
    if len(vals) != 6:
        raise argparse.ArgumentTypeError(f"expected six numbers t0,t1,y0,y1,x0,x1, got {text!r}")
    return tuple(vals)


def build_parser():
    ap = argparse.ArgumentParser(prog="dazuze", description=__doc__.splitlines()[0],
                                 epilog="\n".join(__doc__.splitlines()[2:]), formatter_class=HelpFormatter)
    sub = ap.add_subparsers(dest="command", metavar="{compress,decompress,info}")
    c = sub.add_parser("compress", help="compress a NetCDF file, Zarr store or GeoTIFF folder",
                       formatter_class=HelpFormatter)
    c.add_argument("source", help="NetCDF file, Zarr v2 store or folder of GeoTIFF frames")
    c.add_argument("out", help="the compressed file (.zolv); its bounded sibling gets -rectified.zolv")
    add_settings_arguments(c)
    c.add_argument("--plot", action="store_true",
                   help="draw the picture (every band of the frame with the largest error, RMSE over time) "
                        "beside OUT as <name>.png")
    d = sub.add_parser("decompress", help="rebuild a container as NetCDF, Zarr or GeoTIFF frames",
                       formatter_class=HelpFormatter)
    d.add_argument("zolv", help="the .zolv container")
    d.add_argument("out", help="OUT.nc (NetCDF), OUT.zarr (Zarr) or a folder with --format tif")
    d.add_argument("--format", choices=("nc", "zarr", "tif"), default=None,
                   help="output format (default: from the output's suffix)")
    d.add_argument("--window", type=_window, default=None, metavar="t0,t1,y0,y1,x0,x1",
                   help="only frames t0..t1-1, rows y0..y1-1 and columns x0..x1-1, in the source's own order "
                        "(default: everything)")
    i = sub.add_parser("info", help="describe a container", formatter_class=HelpFormatter)
    i.add_argument("zolv", help="the .zolv container")
    return ap


def _compress(args):
    from dazuze.job import JobRequest, run_job

    req = JobRequest(source=args.source, target=args.out, variable=args.variable, bands=args.bands, scale=args.scale,
                     valid_range=args.valid_range, rmse=args.rmse, max_error=args.max_error,
                     threshold=args.threshold, epochs=args.epochs, batch_size=args.batch_size, lr=args.lr,
                     early_stop=None if args.early_stop is None else args.early_stop == "on", bits=args.bits,
                     model=dict(args.model), tiles=args.tiles, plot=args.plot)
    return run_job(req)["exit_status"]


def _check_container(path):
    from dazuze.job import JobError

    if not os.path.exists(path):
        raise JobError(f"container not found: {path}")
    if os.path.isdir(path):
        raise JobError(f"{path} is a folder, not a .zolv container")


def _decompress(args):
    from dazuze.job import JobError
    from dazuze import xio

    _check_container(args.zolv)
    out = args.out
    if os.path.lexists(out):
        raise JobError(f"output {out} exists; remove it or give another name")
    parent = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(parent) or not os.access(parent, os.W_OK):
        raise JobError(f"output folder {parent} does not exist or cannot be written")
    fmt = xio.write_output(args.zolv, out, fmt=args.format, window=args.window)
    say(f"{out}: written ({ {'nc': 'NetCDF', 'zarr': 'Zarr', 'tif': 'GeoTIFF folder'}[fmt] })")
    return 0


def _info(args):
    from dazuze.info import describe_container

    _check_container(args.zolv)
    for line in describe_container(args.zolv):
        say(line)
    return 0


def main(argv=None):
    """Runs the command; returns its exit status."""
    from dazuze.job import JobError

    ap = build_parser()
    args = ap.parse_args(argv)
    if not args.command:
        ap.print_help()
        return EXIT_USAGE
    try:
        return {"compress": _compress, "decompress": _decompress, "info": _info}[args.command](args)
    except (JobError, ValueError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except OSError as exc:  # a full disk, a folder gone: the previous files are as they were
        print(f"error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted: the previous files are as they were", file=sys.stderr)
        return 130


def run():
    """Console entry point."""
    sys.exit(main())


if __name__ == "__main__":
    run()
