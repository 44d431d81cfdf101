"""Demo driver: compress a raster time series with dazuze, end to end.

INPUT is a folder of GeoTIFF frames named with their date (standard loader mode), a Zarr
store (a path ending in ".zarr", read whole into memory with its own scale and offset) or
a NetCDF file (read through xarray with CF decoding); by default the 12 monthly frames of
../shared/data/bcsd_1999_tif.

The job (dazuze.job, which `dazuze compress` runs too): check every path and output, load,
choose the settings for the cube and the quality target (printed in one block before
training; every one can be given by a flag), prepare, build, fit, then save
a version 0.9 container (the standard one and, with the residual track, its "-rectified"
sibling). Each file written is then rebuilt from the file alone (dazuze.decode), over
every frame, and its errors against the source are printed in physical units with its
compression ratio against the raw float32 bytes of the valid values (and of the whole
cube). A picture of the frame with the largest error goes to OUT/<name>.png.
"""
import argparse
import pathlib
import sys
import time  # noqa: F401  (the progress lines' clock, patched by the tests)

from dazuze.job import LogProgress, JobError, JobRequest, quiet_progress_when_logged, run_job  # noqa: F401
from dazuze import job as _job
from dazuze.cli import HelpFormatter, add_settings_arguments

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_INPUT = ROOT.parent / "shared" / "data" / "bcsd_1999_tif"


def bands_of_first_raster(folder):
    """Band count of the first GeoTIFF (by name) in a folder."""
    try:
        return _job.bands_of_first_raster(folder)
    except JobError as exc:
        raise SystemExit(f"error: {exc}") from None


# --------------------------------------------------------------------------- arguments


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog="\n".join(__doc__.splitlines()[2:]),
                                 formatter_class=HelpFormatter)
    ap.add_argument("input", nargs="?", default=str(DEFAULT_INPUT),
                    help="folder of GeoTIFF frames, a Zarr store or a NetCDF file")
    ap.add_argument("--out", default=str(ROOT / "out"), help="folder for the containers and the picture")
    add_settings_arguments(ap)
    ap.add_argument("--no-plot", action="store_true", help="do not write the picture")
    return ap.parse_args(argv)


# --------------------------------------------------------------------------- the job


def request_of(args):
    """The job request of the demo's arguments."""
    return JobRequest(source=args.input, out=args.out, variable=args.variable, bands=args.bands, scale=args.scale,
                      valid_range=args.valid_range, rmse=args.rmse, max_error=args.max_error,
                      threshold=args.threshold, epochs=args.epochs, batch_size=args.batch_size, lr=args.lr,
                      early_stop=None if args.early_stop is None else args.early_stop == "on", bits=args.bits,
                      model=dict(args.model), tiles=args.tiles, plot=not args.no_plot)


def main(argv=None):
    """Runs the job; returns its result map (see dazuze.job.run_job). A fault of the request is
    one "error: ..." line and exit status 2."""
    args = parse_args(argv)
    try:
        return run_job(request_of(args))
    except JobError as exc:
        print(f"error: {exc}", file=sys.stderr)
        raise SystemExit(2) from None


if __name__ == "__main__":
    try:
        result = main()
    except KeyboardInterrupt:
        print("interrupted: the previous files are as they were", file=sys.stderr)
        sys.exit(130)
    except OSError as exc:  # a full disk, a folder gone: the previous files are as they were
        print(f"error: {exc}", file=sys.stderr)
        sys.exit(1)
    sys.exit(result.get("exit_status", 0))
