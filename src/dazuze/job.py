"""The main compression job: load a source, choose settings, fit, save, measure the files.

``run_job(JobRequest(...))`` is what ``dazuze compress``, ``dazuze.compress`` and the demo
driver run. Its steps are separate functions so that each can be called (or replaced) on
its own:

1. :func:`check_request` - every path and output is checked before any work: the source
   exists and is a source (a folder of GeoTIFF frames, a Zarr v2 store, a NetCDF file or an
   in-memory ``xarray`` object; never a ``.zolv`` container), the output folder can be
   written, and no output target is a folder, a device or a FIFO.
2. :func:`load_source` - the cube into a ``ZOLVCompressor``, and the source as read from
   disk in physical units (the values every error is measured against). A Zarr store is
   read with its own ``scale_factor``/``add_offset`` attributes unless a scale is given;
   its default valid range is the data's physical minimum and maximum, and values outside
   a given range are counted (a warning, an error past ``OUT_OF_RANGE_LIMIT``).
3. :func:`choose` - the settings for the cube and the quality targets (``dazuze.chooser``).
4. :func:`fit` - prepare, build and fit. With an RMSE target (``rmse``) the closed loop of
   ``dazuze.ratecontrol`` (:func:`rate_loop`) fits, saves and measures standard files in the
   staging folder until one meets the target, close to it (each attempt printed in one line
   with its cost); the standard file kept is the loop's, the bounded one is saved from its
   model. With a max-error bound (``max_error``) the bound is checked against the cube's
   float32 values first (``dazuze.bounds.check_max_error``), and the model is chosen for it
   (:func:`choose_for_bound`: a few candidates fitted briefly, the smallest bounded file's
   model fitted in full); the bounded file is saved at the bound itself (:func:`write_bounded`).
5. :func:`save` - the standard file and, with the residual track, its bounded
   ("-rectified") sibling. Both are written into a staging folder beside the outputs
   (:func:`write_staged`) and copied into place atomically (:func:`place`): a previous
   run's files stay until their replacements are in place, whatever ends the job (a full
   disk, Ctrl-C, SIGTERM). A rate-control loop can fit, stage and measure the staged files
   as often as it needs before placing the last ones.
6. :func:`measure` - each file written is rebuilt from the file alone (``dazuze.decode``)
   over every frame and compared with the source in physical units; a file that misses its
   requested target makes the job's ``exit_status`` non-zero and is named in ``missed``.

Errors a user can mend (a wrong path, variable or range) are :class:`JobError`: one line.
"""
import contextlib
import io
import math
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any, List, Optional

import numpy as np

from dazuze.output import say

PROGRESS_INTERVAL = 5.0  # seconds between progress lines when stdout is not a terminal
OUT_OF_RANGE_LIMIT = 0.01  # share of the valid values outside a given valid range that stops the job
EXIT_MISSED = 3  # exit status of a job whose file misses a requested target

__all__ = ["JobRequest", "JobError", "run_job", "check_request", "load_source", "choose", "fit", "save",
           "write_staged", "place", "measure",
           "LogProgress", "quiet_progress_when_logged", "terminate_as_interrupt"]


class JobError(ValueError):
    """A fault of the request (path, variable, range) described in one line."""


# --------------------------------------------------------------------------- progress lines


def _seconds_text(s):
    s = max(0.0, float(s))
    if s < 120:
        return f"{s:.0f} s"
    if s < 7200:
        return f"{s / 60:.0f} min"
    return f"{s / 3600:.1f} h"


class LogProgress:
    """A stand-in for tqdm when standard output is not a terminal: one plain line per
    PROGRESS_INTERVAL seconds at most, and one when the bar closes; with a known total each
    line carries the percentage done and an estimate of the time left."""

    def __init__(self, iterable=None, total=None, desc="", **_):
        self.iterable, self.total, self.desc = iterable, total, desc or "progress"
        if self.total is None and iterable is not None and hasattr(iterable, "__len__"):
            self.total = len(iterable)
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
        elapsed = time.monotonic() - self.t0
        extra = f" ({self.postfix})" if self.postfix else ""
        if self.total:
            share = min(self.n / self.total, 1.0)
            eta = elapsed * (1.0 - share) / share if share > 0 else None
            eta_text = f", ETA {_seconds_text(eta)}" if eta is not None else ""
            say(f"  {self.desc}: {self.n}/{self.total} ({share * 100:.0f} %) after {elapsed:.0f} s{eta_text}{extra}",
                  flush=True)
        else:
            say(f"  {self.desc}: {self.n} after {elapsed:.0f} s{extra}", flush=True)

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


@contextlib.contextmanager
def terminate_as_interrupt():
    """SIGTERM ends the job as Ctrl-C does (KeyboardInterrupt), so every clean-up runs.
    Only the main thread can take signals; elsewhere this does nothing."""
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handler(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    saved = signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, saved)


# --------------------------------------------------------------------------- the request


@dataclass
class JobRequest:
    """What to compress and how. Every setting left None is chosen (see ``dazuze.chooser``)."""

    source: Any  # a path (GeoTIFF folder, Zarr store, NetCDF file) or an xarray Dataset / DataArray
    out: Any = None  # output folder (the files are <stem>.zolv and <stem>-rectified.zolv in it)
    stem: Optional[str] = None  # file name stem (default: the source's name)
    target: Any = None  # explicit path of the standard file (its sibling gets "-rectified"); overrides out/stem
    variable: Any = None
    bands: Optional[int] = None  # GeoTIFF folders
    scale: Optional[float] = None  # stored-to-physical scale (default: the source's own)
    valid_range: Optional[list] = None
    rmse: Optional[list] = None
    max_error: Optional[list] = None
    threshold: Optional[list] = None
    epochs: Optional[int] = None
    batch_size: Optional[int] = None
    lr: Optional[float] = None
    early_stop: Optional[bool] = None
    bits: Optional[int] = None
    model: dict = field(default_factory=dict)
    tiles: Optional[tuple] = None
    plot: bool = False
    picture: Any = None  # path of the picture (default: <out>/<stem>.png)


def _is_zarr(path):
    p = pathlib.Path(path)
    return p.suffix == ".zarr" or (p / ".zgroup").exists() or (p / ".zarray").exists() or (p / "zarr.json").exists()


def _is_xarray(obj):
    mod = type(obj).__module__ or ""
    return mod.startswith("xarray.") and type(obj).__name__ in ("Dataset", "DataArray")


NETCDF_SUFFIXES = (".nc", ".nc4", ".netcdf", ".cdf", ".h5", ".hdf5")


def source_kind(source):
    """"xarray", "netcdf", "zarr" or "folder"; a path that is none of them is a JobError."""
    if _is_xarray(source):
        return "xarray"
    try:
        path = pathlib.Path(os.fspath(source))
    except TypeError:
        raise JobError(f"the source must be a path or an xarray Dataset/DataArray, got {type(source).__name__}") \
            from None
    text = str(source)
    if not path.exists():
        raise JobError(f"source not found: {text}")
    if path.suffix.lower() == ".zolv":
        raise JobError(f"{text} is a compressed dazuze container, not a source: use `dazuze decompress` to "
                       "rebuild it, or give the original data")
    if path.is_dir():
        return "zarr" if _is_zarr(path) else "folder"
    if not path.is_file():
        raise JobError(f"source {text} is neither a file nor a folder")
    with open(path, "rb") as fh:
        head = fh.read(8)
    if path.suffix.lower() in NETCDF_SUFFIXES or head[:3] == b"CDF" or head[:8] == b"\x89HDF\r\n\x1a\n":
        return "netcdf"
    if head[:4] == b"PK\x03\x04":
        raise JobError(f"{text} is a ZIP file (a dazuze container?), not a source")
    if path.suffix.lower() in (".tif", ".tiff"):
        raise JobError(f"{text} is a single GeoTIFF file: give the folder that holds the dated frames "
                       f"({path.parent})")
    raise JobError(f"{text} is a file but not a NetCDF file: give a NetCDF file, a Zarr store or a folder of "
                   "GeoTIFF frames")


def default_stem(source):
    if _is_xarray(source):
        return str(getattr(source, "name", None) or "cube")
    name = pathlib.Path(str(source).rstrip("/")).name
    for suffix in (".zarr",) + NETCDF_SUFFIXES:
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
            break
    return name or "cube"


def output_paths(req):
    """(standard file, rectified file, picture) of a request."""
    if req.target is not None:
        target = pathlib.Path(os.fspath(req.target))
        if str(req.target).endswith(os.sep) or target.suffix.lower() != ".zolv":
            raise JobError(f"output {req.target} must be a file name ending in .zolv")
        base = target.name[: -len(".zolv")]
        rect = target.with_name(base + "-rectified.zolv")
        pic = pathlib.Path(req.picture) if req.picture else target.with_name(base + ".png")
        return target, rect, pic
    out = pathlib.Path(os.fspath(req.out if req.out is not None else "."))
    stem = req.stem or default_stem(req.source)
    suffix = "-tiled" if req.tiles else ""
    pic = pathlib.Path(req.picture) if req.picture else out / f"{stem}.png"
    return out / f"{stem}{suffix}.zolv", out / f"{stem}-rectified.zolv", pic


def _check_target(path):
    if os.path.lexists(path):
        real = os.path.realpath(path)
        if os.path.exists(real) and not os.path.isfile(real):
            kind = "a folder" if os.path.isdir(real) else "not a regular file"
            raise JobError(f"output {path} exists and is {kind}; give another output")


def _check_folder(folder):
    """The folder exists (or can be made) and can be written."""
    folder = pathlib.Path(folder)
    probe = folder
    while not probe.exists():
        if probe.parent == probe:
            break
        probe = probe.parent
    if probe.exists() and not probe.is_dir():
        raise JobError(f"output folder {folder}: {probe} exists and is not a folder")
    if not os.access(probe, os.W_OK | os.X_OK):
        raise JobError(f"output folder {folder} cannot be written (no write permission on {probe})")


def check_request(req):
    """Every path and output of a request checked before any work; returns the source kind."""
    kind = source_kind(req.source)
    target, rect, pic = output_paths(req)
    if req.target is None and req.out is not None and os.path.lexists(req.out) and not os.path.isdir(req.out):
        raise JobError(f"--out {req.out} exists and is not a folder; give a folder for the outputs")
    _check_folder(target.parent)
    for p in (target, rect) + ((pic,) if req.plot else ()):
        _check_target(p)
    if kind != "xarray":
        src = os.path.realpath(os.fspath(req.source))
        for p in (target, rect, pic):
            real = os.path.realpath(p)
            if real == src or real.startswith(src.rstrip(os.sep) + os.sep):
                raise JobError(f"output {p} lies inside the source {req.source}; write it elsewhere")
    if req.tiles and kind in ("xarray", "netcdf"):
        raise JobError("--tiles works on a folder of GeoTIFF frames or a Zarr store; a NetCDF source is "
                       "compressed whole")
    return kind


# --------------------------------------------------------------------------- loading


@dataclass
class Loaded:
    """A loaded source: the compressor holding the cube and the source as read, in physical units."""

    kind: str
    comp: Any
    source: Any  # float32/float64 (T, H, W, C), NaN where no data, north-up, physical units
    names: List[str]
    units: str
    mask_fraction: float
    spread: list
    widths: list
    valid_counts: list
    valid_range: Any = None
    description: Any = None  # the xarray description kept in the file (dazuze.xio)
    bands: Optional[int] = None
    cube_scale: float = 1.0  # loaded-cube units -> physical
    timestamps: list = field(default_factory=list)
    prepared: bool = False  # the compressor's training data prepared (done once, before the first fit)


def bands_of_first_raster(folder):
    """Band count of the first GeoTIFF (by name) in a folder."""
    import rasterio

    names = sorted(n for n in os.listdir(folder) if n.lower().endswith((".tif", ".tiff")))
    if not names:
        raise JobError(f"{folder} holds no GeoTIFF (.tif/.tiff) frames")
    with rasterio.open(os.path.join(folder, names[0])) as src:
        return int(src.count)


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
        raise JobError(f"{what} holds no valid value")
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
        raise JobError(f"{text}; the load would clip them (more than {limit * 100:g} % allowed): "
                       "give a range in the data's physical units")
    say(f"warning: {text}; they are clipped to the range for training and measured against the source as read")
    return outside


def load_source(req, kind, compressor_module):
    """The cube loaded into a new compressor, and the source as read (see :class:`Loaded`)."""
    from dazuze.chooser import local_spread
    from dazuze.decode import cube_mapping

    comp = compressor_module.ZOLVCompressor(train_mode="native_cpu")
    physical, valid_range, description, bands = None, None, None, None
    try:
        if kind in ("xarray", "netcdf"):
            from dazuze import xio

            src = xio.XarraySource(req.source, variable=req.variable, scale_factor=req.scale)
            try:
                physical = src.read_physical()
                what = f"variable {src.variable} of {src.where}"
                valid_range = list(req.valid_range) if req.valid_range else physical_range(physical, what)
                check_valid_range(physical, valid_range, what)
                src.valid_range = tuple(float(v) for v in valid_range)
                volume, mask = xio.load_into(comp, src)
                description = src.description()
            finally:
                src.close()
        elif kind == "zarr":
            physical, zsrc = read_zarr_physical(req.source, req.variable, req.scale)
            what = f"variable {', '.join(zsrc.variables)} of {req.source}"
            valid_range = list(req.valid_range) if req.valid_range else physical_range(physical, what)
            check_valid_range(physical, valid_range, what)
            with contextlib.redirect_stdout(io.StringIO()):
                volume, mask = comp.load_dataset_zarr(str(req.source), variable=req.variable,
                                                      scale_factor=req.scale, valid_range=valid_range)
            from dazuze import xio

            description = xio.describe_zarr(req.source, zsrc)
        else:
            bands = req.bands if req.bands is not None else bands_of_first_raster(req.source)
            volume, mask = comp.load_dataset_folder(str(req.source), expected_bands=bands,
                                                    scale_factor=1.0 if req.scale is None else req.scale)
    except ValueError as exc:
        raise JobError(str(exc)) from None
    T, H, W, C = volume.shape
    names = list(comp.meta_info.get("band_names") or [f"B{b + 1}" for b in range(C)])
    units = comp.meta_info.get("units") or ""
    if isinstance(units, (list, tuple)):
        units = units[0] if len(set(units)) == 1 else ""
    scale, offset = cube_mapping(comp) or (1.0, 0.0)  # the loaded cube's units to physical units
    if physical is not None:
        source = physical  # errors are measured against the values as read from disk, never a clipped copy
    else:
        source = volume.astype(np.float32) * np.float32(scale) + np.float32(offset)
        source[mask] = np.nan
    if description is not None:
        from dazuze import xio

        xio.attach_description(comp, description)
    where = req.source if kind != "xarray" else "the xarray object"
    valid_counts, widths = [], []
    for b in range(C):
        band = source[..., b]
        band = band[np.isfinite(band)]
        valid_counts.append(int(band.size))
        widths.append(float(band.max() - band.min()) if band.size else 0.0)
    if not any(valid_counts):
        extra = " (a pixel is no data when any of its bands is)" if kind == "folder" and C > 1 else ""
        raise JobError(f"{where} holds no valid value{extra}")
    empty = [n for n, k in zip(names, valid_counts) if k == 0]
    if empty:
        raise JobError(f"band{'s' if len(empty) > 1 else ''} {', '.join(empty)} of {where} hold{'' if len(empty) > 1 else 's'} "
                       "no valid value")
    spread = local_spread(source)
    return Loaded(kind=kind, comp=comp, source=source, names=names, units=units,
                  mask_fraction=float(np.asarray(mask).mean()), spread=spread, widths=widths,
                  valid_counts=valid_counts, valid_range=valid_range, description=description, bands=bands,
                  cube_scale=scale, timestamps=list(comp.meta_info.get("timestamps") or []))


def print_cube(loaded):
    T, H, W, C = loaded.source.shape
    say(f"cube: {T} frames x {H} x {W} x {C} bands, no data {loaded.mask_fraction * 100:.1f} % of the pixels")
    for b, name in enumerate(loaded.names):
        band = loaded.source[..., b]
        band = band[np.isfinite(band)]
        if band.size:
            say(f"    band {name}: min {band.min():.4g}, max {band.max():.4g}, std {band.std():.4g}, "
                  f"local spread {loaded.spread[b]:.4g} {loaded.units}")


# --------------------------------------------------------------------------- settings, fit, save


def overrides_of(req):
    """The settings a request gives by flags (build and fit keywords, "bits", "threshold")."""
    overrides = dict(req.model or {})
    for key, value in (("epochs", req.epochs), ("batch_size", req.batch_size), ("lr", req.lr),
                       ("bits", req.bits), ("threshold", req.threshold)):
        if value is not None:
            overrides[key] = value
    if req.early_stop is not None:
        overrides["early_stop"] = bool(req.early_stop)
    return overrides


def choose(req, loaded):
    """The job's settings (a ``dazuze.chooser.JobSettings``) for the loaded cube and the request."""
    from dazuze.chooser import choose_settings

    T, H, W, C = loaded.source.shape
    overrides = overrides_of(req)
    shape = (T, H, W, C)
    if req.tiles:
        shape = (T, min(req.tiles[0], H), min(req.tiles[1], W), C)
    try:
        return choose_settings(shape, loaded.spread, value_range=loaded.widths,
                               valid_fraction=max(1.0 - loaded.mask_fraction, 1e-9), rmse=req.rmse,
                               max_error=req.max_error, overrides=overrides)
    except ValueError as exc:
        raise JobError(str(exc)) from None


def fit(loaded, settings):
    """Prepare, build and fit the loaded compressor. Returns (wall seconds, CPU seconds) of the fit."""
    comp = loaded.comp
    with contextlib.redirect_stdout(io.StringIO()):  # their lines speak of the [0, 1] training units
        if not loaded.prepared:
            comp.prepare_training_data_optimized()
            loaded.prepared = True
        comp.build_zolv_model(**settings.model)
    t, cpu = time.perf_counter(), time.process_time()
    comp.fit(**settings.fit)
    return time.perf_counter() - t, time.process_time() - cpu


@contextlib.contextmanager
def staging_folder(folder):
    """A hidden scratch folder beside the outputs, removed whatever happens."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    try:
        path = tempfile.mkdtemp(prefix=".dazuze-job-", dir=str(folder))
    except OSError as exc:
        raise JobError(f"output folder {folder} cannot be written: {exc.strerror or exc}") from None
    try:
        yield pathlib.Path(path)
    finally:
        shutil.rmtree(path, ignore_errors=True)


def write_staged(loaded, settings, staging):
    """Both files written into ``staging`` (the rectified one only when the residual track
    corrects anything). Returns the staged paths, the standard file first; a loop that
    measures them (:func:`measure`) before placing them can call this repeatedly."""
    comp = loaded.comp
    threshold_cube = [t / loaded.cube_scale for t in settings.threshold]  # the residual track's units
    staged = pathlib.Path(staging) / "file.zolv"
    with contextlib.redirect_stdout(io.StringIO()):
        comp.save_zolv(str(staged), quantization_bit=settings.bits, mask_mode="static", save_residuals=True,
                       residual_threshold=threshold_cube)
    staged_rect = staged.with_name("file-rectified.zolv")
    return [staged, staged_rect] if staged_rect.exists() else [staged]


def place(staged, target, rectified):
    """Staged files copied into place atomically, the standard one first. An old rectified
    file with no replacement goes only once the new standard file is in place. Returns the
    files now in place."""
    from dazuze.format.container import atomic_copy

    atomic_copy(staged[0], str(target))
    written = [pathlib.Path(target)]
    if len(staged) > 1:
        atomic_copy(staged[1], str(rectified))
        written.append(pathlib.Path(rectified))
    elif os.path.isfile(rectified):
        os.unlink(rectified)  # the previous run's bounded file does not belong to the new standard one
    return written


def save(loaded, settings, target, rectified, staging):
    """:func:`write_staged`, then :func:`place`: a previous run's files stay until their
    replacements are in place. Returns the files now in place."""
    return place(write_staged(loaded, settings, staging), target, rectified)


def rate_loop(req, loaded, staging):
    """The closed RMSE loop (``dazuze.ratecontrol``) for a request with ``--rmse``: fits, saves
    and measures standard files in ``staging`` until one meets the target, close to it, each
    attempt printed in one line with its cost. Returns (the loop's result, the staged
    standard file it kept); the compressor then holds that file's model."""
    from dazuze.ratecontrol import rate_control

    if not loaded.prepared:
        with contextlib.redirect_stdout(io.StringIO()):
            loaded.comp.prepare_training_data_optimized()
        loaded.prepared = True
    overrides = overrides_of(req)  # --epochs given: that many epochs, no floor of steps under them
    say("rate control (each attempt: settings | RMSE from the file | size | seconds):")
    try:
        res = rate_control(loaded.comp, loaded.source, pathlib.Path(staging) / "file.zolv", rmse=req.rmse,
                           max_error=req.max_error, overrides=overrides, band_names=loaded.names,
                           log=lambda line: say(line, flush=True))
    except ValueError as exc:
        raise JobError(str(exc)) from None
    kept = next(i for i, a in enumerate(res.attempts, 1) if a.kept)
    say(f"  kept attempt {kept} of {len(res.attempts)} ({res.fits} fit{'s' if res.fits > 1 else ''}, "
          f"{res.seconds:.1f} s): {res.attempts[kept - 1].settings}"
          + ("" if res.met else " (no attempt met the target: the closest kept)"))
    return res, res.path


# The model for a max-error bound e (how the rule was found: bench/bench_bounded.py): the
# smallest bounded file sits near a model whose RMSE is BOUND_RMSE_SPREAD x the band's local
# spread, or BOUND_RMSE_SHARE x e for loose bounds, whichever is larger; BOUND_CANDIDATES
# around that are each fitted for BOUND_TRIAL_STEPS steps and saved with the dense code,
# and the one with the smallest file (weights + mask + residual code) is fitted in full.
BOUND_RMSE_SPREAD = 1.27
BOUND_RMSE_SHARE = 0.45
BOUND_CANDIDATES = (0.7, 1.0, 1.4)
BOUND_TRIAL_STEPS = 800


def bound_candidates(req, loaded, steps=BOUND_TRIAL_STEPS):
    """(label, settings) of the candidate models for the request's max-error bound, fitted
    for ``steps`` steps (``None``: the full fit); models that come out the same are tried once."""
    from dazuze.chooser import QS_FIXED, SHORT_FRAMES, choose_settings, quality_of
    from dazuze.ratecontrol import SPATIAL_REFERENCE

    T, H, W, C = loaded.source.shape
    bounds = list(req.max_error) * (C if len(req.max_error) == 1 else 1)
    out, seen = [], set()
    for share in BOUND_CANDIDATES:
        rmse = [share * max(BOUND_RMSE_SPREAD * s, BOUND_RMSE_SHARE * e) for s, e in zip(loaded.spread, bounds)]
        rel = min(r / s if s > 0 else float("inf") for r, s in zip(rmse, loaded.spread))
        if rel == float("inf"):
            q = None
        elif T < SHORT_FRAMES:
            q = QS_FIXED + 2.0 * math.log2(SPATIAL_REFERENCE / rel)
        else:
            q = quality_of(rel)
        try:
            s = choose_settings((T, H, W, C), loaded.spread, value_range=loaded.widths,
                                valid_fraction=max(1.0 - loaded.mask_fraction, 1e-9), rmse=rmse,
                                max_error=req.max_error, overrides=overrides_of(req), quality=q, step_budget=steps)
        except ValueError as exc:
            raise JobError(str(exc)) from None
        key = tuple(sorted((k, str(v)) for k, v in s.model.items())) + (s.bits,)
        if key not in seen:
            seen.add(key)
            out.append((f"rmse {', '.join(f'{r:.4g}' for r in rmse)}", q, s))
    return out


def _model_line(s):
    m, f = s.model, s.fit
    parts = [f"xy F{m['xy_features_per_level']} h{m['xy_hash_size']}"]
    if m["temporal_mode"] != "disable_temporal":
        parts.append(f"t F{m['t_features_per_level']} h{m['t_hash_size']}")
    parts.append(f"{f['epochs']}ep x b{f['batch_size']}" + (f"/{f['min_steps']}st" if "min_steps" in f else ""))
    parts.append(f"w{s.bits}")
    return " ".join(parts)


def _bounded(settings):
    """The settings with the residual threshold at the bound itself (the dense code holds every
    value within its threshold; the sparse track needs the chooser's margin)."""
    from dataclasses import replace

    return replace(settings, threshold=list(settings.max_error_target))


def write_bounded(loaded, settings, staging):
    """Both files for a max-error bound: saved with the threshold at the bound, and saved again
    with the chooser's margin when the save kept the sparse track. Returns (staged paths, the
    settings whose threshold they used)."""
    from dazuze.format.dense_residual import SPARSE_LAYOUT, section_bytes

    at_bound = _bounded(settings)
    staged = write_staged(loaded, at_bound, staging)
    if len(staged) > 1 and SPARSE_LAYOUT in section_bytes(staged[1])["residual_layout"]:
        return write_staged(loaded, settings, staging), settings
    return staged, at_bound


def choose_for_bound(req, loaded, staging):
    """The model for the request's max-error bound: each candidate (:func:`bound_candidates`)
    fitted briefly and saved, the bytes of its bounded file printed in one line; the settings
    of the smallest, for the full fit."""
    from dazuze.format.dense_residual import section_bytes

    cands = bound_candidates(req, loaded)
    full = {label: s for label, _, s in bound_candidates(req, loaded, steps=None)}
    if len(cands) < 2 or len(full) != len(cands):
        return next(iter(full.values()))
    say("model for the bound (each candidate a short fit: model | bounded file bytes, weights / mask / "
          "residual code | seconds):")
    best = None
    for k, (label, q, s) in enumerate(cands, 1):
        t0 = time.perf_counter()
        fit(loaded, s)
        trial = pathlib.Path(staging) / f"trial-{k}"
        trial.mkdir()
        staged, _ = write_bounded(loaded, s, trial)
        parts = section_bytes(staged[-1])
        seconds = time.perf_counter() - t0
        say(f"  candidate {k} ({label}): {_model_line(s)} | {parts['total']:,} bytes, {parts['weights']:,} / "
              f"{parts['mask']:,} / {parts['residual']:,} | {seconds:.1f} s", flush=True)
        shutil.rmtree(trial, ignore_errors=True)
        if best is None or parts["total"] < best[0]:
            best = (parts["total"], k, label)
    say(f"  chosen: candidate {best[1]} ({best[2]}), fitted in full")
    return full[best[2]]


def write_rectified(loaded, settings, staging, bounded=False):
    """The bounded ("-rectified") file of the model the compressor holds, written into its own
    folder in ``staging`` (:func:`write_bounded` for a requested bound): (its path, None when
    the residual track corrects nothing; the settings whose threshold it used)."""
    folder = pathlib.Path(staging) / "rectified"
    folder.mkdir(exist_ok=True)
    if bounded:
        staged, settings = write_bounded(loaded, settings, folder)
    else:
        staged = write_staged(loaded, settings, folder)
    return (staged[1] if len(staged) > 1 else None), settings


# --------------------------------------------------------------------------- measuring a file


def file_errors(rebuilt, source):
    """Per band rmse / max / count over the values finite in the source, the share of those
    the file leaves without a value, and the RMSE of every frame ("frame_rmse"), under
    ``dazuze.metrics``' rule."""
    from dazuze.metrics import band_errors

    return [{"rmse": e["rmse"], "max": e["max"], "n": e["n"] + e["lost"], "lost": e["lost"],
             "frame_rmse": e["frame_rmse"]} for e in band_errors(rebuilt, source, frame_rmse=True)]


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


def measure(paths, loaded, settings, rectified=None):
    """Each file rebuilt from the file alone and measured against the source: a list of
    (file name, result map) with "path", "size", "ratio", "ratio_cube", "errors", "cube",
    "verdicts" (per band: target, value, met) and, for the rectified file (``rectified``, by
    default any whose name ends in "-rectified.zolv"), "beyond"."""
    from dazuze.decode import reconstruct, residual_half_steps
    from dazuze.format.dense_residual import section_bytes

    source = loaded.source
    T, H, W, C = source.shape
    valid_bytes = 4 * sum(loaded.valid_counts)
    cube_bytes = 4 * T * H * W * C
    results = []
    for f in paths:
        f = pathlib.Path(f)
        cube = reconstruct(str(f))
        size = f.stat().st_size
        errors = file_errors(cube, source)
        rect = f == pathlib.Path(rectified) if rectified is not None else f.name.endswith("-rectified.zolv")
        verdicts = []
        for b, e in enumerate(errors):
            if rect:
                goal, value, kind = settings.max_error_target[b], e["max"], "max"
            else:
                goal, value, kind = settings.rmse_target[b], e["rmse"], "rmse"
            verdicts.append({"kind": kind, "target": goal, "value": value, "met": bool(value <= goal)})
        r = {"path": f, "size": size, "ratio": valid_bytes / size, "ratio_cube": cube_bytes / size,
             "errors": errors, "cube": cube, "verdicts": verdicts, "rectified": rect}
        if rect:
            r["beyond"] = beyond_threshold(cube, source, settings.threshold, residual_half_steps(f))
        r["sections"] = section_bytes(f)
        results.append((f.name, r))
    return results


def missed_targets(results, names, req):
    """Lines naming each file whose requested target (an --rmse or --max-error given) is missed."""
    out = []
    bounded_file = any(r["rectified"] for _, r in results)
    for fname, r in results:
        requested = req.max_error is not None or req.threshold is not None if r["rectified"] else req.rmse is not None
        if requested:
            for name, v in zip(names, r["verdicts"]):
                if not v["met"]:
                    out.append(f"{fname}: band {name} {v['kind']} {v['value']:.4g} misses the target "
                               f"{v['target']:.4g}")
        if req.max_error is not None and not bounded_file:  # the standard file is the bounded one
            bounds = list(req.max_error) * (len(names) if len(req.max_error) == 1 else 1)
            for name, e, bound in zip(names, r["errors"], bounds):
                if not e["max"] <= bound or e["lost"]:
                    out.append(f"{fname}: band {name} max {e['max']:.4g} misses the bound {bound:.4g}")
    return out


def print_results(loaded, settings, results, timing):
    names, units = loaded.names, loaded.units
    T, H, W, C = loaded.source.shape
    valid_bytes, cube_bytes = 4 * sum(loaded.valid_counts), 4 * T * H * W * C
    say()
    say(f"=== Result ({timing['seconds']:.1f} s in all, {timing['cpu']:.0f} CPU s: training {timing['fit']:.1f} s "
          f"({timing['cpu_fit']:.0f} CPU s), save {timing['save']:.1f} s, rebuilding the files "
          f"{timing['rebuild']:.1f} s) ===")
    say(f"  raw float32: {valid_bytes:,} bytes of valid values, {cube_bytes:,} bytes for the whole cube")
    for fname, r in results:
        say(f"  {r['path']}: {r['size']:,} bytes")
        say(f"      ratio {r['ratio']:.1f} : 1 against the valid values")
        say(f"      ratio {r['ratio_cube']:.1f} : 1 against the whole cube")
        for name, e, v in zip(names, r["errors"], r["verdicts"]):
            lost = f", {e['lost']} valid values without a value" if e["lost"] else ""
            verdict = f"{v['kind']} target {v['target']:.4g}: {'met' if v['met'] else 'missed'}"
            say(f"      {name:>8}: rmse {e['rmse']:.4g}  max {e['max']:.4g} {units}  ({verdict}){lost}")
    say(f"  residual threshold: {', '.join(f'{n} {t:.4g}' for n, t in zip(names, settings.threshold))} {units}")
    for fname, r in results:
        if "beyond" in r:
            say(f"  {fname}: valid values beyond threshold + half a residual step: "
                  f"{', '.join(f'{n} {k}' for n, k in zip(names, r['beyond']))}")
    for fname, r in results:
        if r["rectified"]:
            for line in bounded_lines(fname, r, settings, names, units):
                say(line)
    say("  (errors: every valid value of every frame, rebuilt from the file alone, physical units)")


def bounded_lines(fname, r, settings, names, units):
    """The bounded file's bound, its largest error over every valid value rebuilt from the file,
    and the share of its bytes in weights, mask and residual code."""
    parts = r["sections"]
    total = max(parts["total"], 1)
    layout = ", ".join(parts["residual_layout"]) or "none"

    def share(key, extra=""):
        return f"{parts[key]:,} ({parts[key] / total * 100:.1f} %{extra})"

    bound = ", ".join(f"{n} {b:.4g}" for n, b in zip(names, settings.max_error_target))
    largest = ", ".join(f"{n} {e['max']:.6g}" for n, e in zip(names, r["errors"]))
    u = f" {units}" if units else ""
    return [f"  bounded file {fname}: bound {bound}{u}, largest error {largest}{u}",
            f"      bytes: weights {share('weights')}, mask {share('mask')}, "
            f"residual code {share('residual', ', ' + layout)}, records and archive {share('meta')}"]


# --------------------------------------------------------------------------- the whole job


def run_job(req, compressor_module=None):
    """The whole job for a :class:`JobRequest`. Returns a map with "settings", "results"
    (file name, result without the rebuilt cube), "picture", "missed" (lines), "exit_status"
    (0, or ``EXIT_MISSED`` when a file misses a requested target), "rate" (with an RMSE target:
    the loop's "attempts", "fits" and "met") and timings. A fault of the
    request raises :class:`JobError` before any work."""
    if compressor_module is None:
        import dazuze.encoder.compressor as compressor_module

    kind = check_request(req)
    target, rectified, picture = output_paths(req)
    with terminate_as_interrupt(), quiet_progress_when_logged(compressor_module):
        t_start, cpu_start = time.perf_counter(), time.process_time()
        with staging_folder(target.parent) as staging:  # made before any work: the folder is writable
            loaded = load_source(req, kind, compressor_module)
            print_cube(loaded)
            if req.max_error is not None:  # a bound the float32 values cannot hold: refused before training
                from dazuze.bounds import check_max_error

                try:
                    check_max_error(req.max_error, loaded.source, band_names=loaded.names)
                except ValueError as exc:
                    raise JobError(str(exc)) from None
            settings = choose(req, loaded)
            if req.max_error is not None and req.rmse is None and not req.tiles:
                settings = choose_for_bound(req, loaded, staging)
            if req.rmse is None or req.tiles:
                say("settings:")
                for line in settings.lines(loaded.names):
                    say(line)
            else:  # the loop chooses the model: its targets now, the kept file's settings after it
                say(settings.lines(loaded.names)[0].strip())
            if req.tiles:
                shutil.rmtree(staging, ignore_errors=True)
                return run_tiled(req, loaded, settings, target, t_start)
            rate = None
            if req.rmse is not None:
                cpu_fit = time.process_time()
                res, kept = rate_loop(req, loaded, staging)
                rate = {"attempts": len(res.attempts), "fits": res.fits, "met": res.met}
                settings = res.settings
                say("settings of the kept file:")
                for line in settings.lines(loaded.names)[1:]:
                    say(line)
                t_fit, cpu_fit = res.seconds, time.process_time() - cpu_fit
                t_save = time.perf_counter()
                rect, settings = write_rectified(loaded, settings, staging, bounded=req.max_error is not None)
                written = place([kept] + ([rect] if rect is not None else []), target, rectified)
            elif req.max_error is not None:
                t_fit, cpu_fit = fit(loaded, settings)
                t_save = time.perf_counter()
                staged, settings = write_bounded(loaded, settings, staging)
                written = place(staged, target, rectified)
            else:
                t_fit, cpu_fit = fit(loaded, settings)
                t_save = time.perf_counter()
                written = save(loaded, settings, target, rectified, staging)
            t_save = time.perf_counter() - t_save
        t_rebuild = time.perf_counter()
        results = measure(written, loaded, settings, rectified)
        t_rebuild = time.perf_counter() - t_rebuild
        seconds, cpu = time.perf_counter() - t_start, time.process_time() - cpu_start
        timing = {"seconds": seconds, "cpu": cpu, "fit": t_fit, "cpu_fit": cpu_fit, "save": t_save,
                  "rebuild": t_rebuild}
        print_results(loaded, settings, results, timing)
        pic = None
        if req.plot and results:
            from dazuze.pictures import write_picture, worst_frame

            frame, band = worst_frame(results[0][1]["cube"], loaded.source, loaded.spread)
            titles = write_picture(picture, loaded.source, results, frame, band, loaded.names, loaded.units,
                                   loaded.timestamps)
            pic = picture
            say(f"  picture: {picture} (frame {frame}, band {loaded.names[band]}, {len(titles)} panels)")
        missed = missed_targets(results, loaded.names, req)
        for line in missed:
            say(f"missed: {line}")
    return {"settings": settings, "results": [(n, {k: v for k, v in r.items() if k != "cube"}) for n, r in results],
            "picture": pic, "seconds": seconds, "cpu_seconds": cpu, "fit_seconds": t_fit, "missed": missed,
            "exit_status": EXIT_MISSED if missed else 0, "paths": [str(p) for p in written], "rate": rate}


def run_tiled(req, loaded, settings, target, t_start):
    """The tiled path: one compressor per tile on Dask, each running the rate control on its own
    window for the job's RMSE target (the settings given by flags stay fixed), one container;
    every figure is measured from the written file."""
    from dazuze.tiled import encode_tiled, print_summary

    names, units = loaded.names, loaded.units
    zarr_load = loaded.kind == "zarr"
    scale = req.scale if zarr_load or req.scale is not None else 1.0
    load = {"scale_factor": scale} if zarr_load else {"expected_bands": loaded.bands, "scale_factor": scale}
    threshold = settings.threshold[0] if len(settings.threshold) == 1 else list(settings.threshold)
    del loaded.comp
    given = overrides_of(req)
    given.pop("threshold", None)  # passed as residual_threshold
    if "bits" in given:
        given["quantization_bit"] = given.pop("bits")
    summary = encode_tiled(str(req.source), str(target), tile=req.tiles, variable=req.variable,
                           valid_range=loaded.valid_range if zarr_load else None, **load, **given,
                           rmse=list(settings.rmse_target), mask_mode="static", save_residuals=True,
                           residual_threshold=threshold)
    say()
    say(f"=== Tiled result ({time.perf_counter() - t_start:.1f} s in all) ===")
    print_summary(summary)
    say(f"  residual threshold: {', '.join(f'{n} {t:.4g}' for n, t in zip(names, settings.threshold))} {units}")
    say("  (errors: every valid value of every frame, rebuilt from the file alone, physical units)")
    missed = [f"tile {t['index']}: rmse {t['rate']['rmse']} over its target {t['rate']['target']}"
              for t in summary["tiles"] if t.get("rate") and not t["rate"]["met"]]
    for line in missed:
        say(f"missed: {line}")
    return {"settings": settings, "summary": summary, "exit_status": EXIT_MISSED if missed else 0, "missed": missed,
            "paths": [str(target)]}
