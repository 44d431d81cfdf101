"""Tiled encoding on Dask: one compressor per tile, one container for the whole grid.

``encode_tiled(source, out_path, tile=(rows, cols), ...)`` cuts the grid of a Zarr
store (one variable, or a list of variables stacked as bands) or of a folder of
GeoTIFF frames into tiles of ``rows`` x ``cols`` pixels, each with the whole time
axis; ``tile=(frames, rows, cols)`` also cuts the time axis of a Zarr store into
slabs of ``frames``. The tiles of the last row, column and slab are smaller when the
grid does not divide evenly; an edge piece shorter than a quarter of the tile size
(``SLIVER``) joins its neighbour, which grows by it.

Tiles overlap: each tile's chunk is trained on and covers the tile widened by a margin on
each side of the rows, of the columns and, when the time axis is cut, of its frames
(``overlap`` pixels or frames; by default ``tile_margins``: in space 4 % of the tile's shorter
side within 1 to 16 pixels, between slabs 3 % of the slab within 2 to 16 frames; at most half
the smallest tile along the axis; clipped at the grid's edges), and the reader blends
neighbouring chunks across the 2 x margin pixels or frames around each tile edge with weights that ramp linearly and sum to 1
(``dazuze.format.blend``), so the rebuilt cube shows no jump at the tile edges, in space or
in time. ``overlap=0`` puts the tiles side by side. A tile whose own cell holds no
valid value (its margin may) is stored as an empty chunk (below) and marked "empty" in the
manifest: its neighbours alone give the values where they reach into it.

Every tile is one Dask task, and each task:

1. reads only its own window of the source (a Zarr region, or a rasterio window of
   every GeoTIFF frame) and writes it as a small store (or folder) of its own in the
   scratch folder, so the compressor loads it through its ordinary public load path
   with the same metadata (time axis, variable attributes, valid range, georeference
   of the window);
2. runs load, prepare, build, fit and ``save_chunk_blob`` with the tile's settings,
   writing the tile's chunk blob into the scratch folder; with ``rmse=`` the build and fit
   are the rate control's loop (``dazuze.ratecontrol.rate_control``) aiming at the user's
   target on the tile's own window (its fits planned in ``step_budget`` steps, given to
   ``fit`` as ``min_steps``; ``max_fits`` fits at most), and the blob holds the model and
   weight bits of the smallest file that met it there, so every tile's mean squared error,
   and with it the whole file's, is within the target. A tile of overlapping tiles is
   measured over its widened window with the weights the reader blends its chunk by
   (``blend_weights``), its fits draw their samples by those weights (in memory), and its
   grids' tables are sized for the pixels the weights add up to (its own cell): a blended
   value's squared error is at most the weighted mean of its chunks' squared errors, so the
   whole file still meets the target when every tile does. Under a target the tiles of odd
   parity on the grid (slab + row + col) run after the even neighbours whose windows reach
   theirs (``finished_first``) and are held to their share of the blended error: what the
   blend of their chunk with the finished ones errs there, less what those counted
   (``finished_blend``, ``dazuze.metrics.blended_share``), so the gain of the blend, which
   no tile can count alone, goes to them. They also take what their finished neighbours'
   files left of the target (``unused_target``, ``unused_shares``): a neighbour's squared
   error under the target over its weights, shared among the tiles after it by the size of
   their cells, so the tiles together still count no more than the target over the grid;
3. returns the three records of the blob save (dataset metadata, chunk metadata,
   blob size) as maps, with the blob's path and the peak memory of the process while
   the tile ran (the kernel's peak is reset as the tile starts).

The driver then bundles the blobs into one version 0.9 container: a chunk grid of
one chunk per slab along "time" (one without time tiles) and one per tile row ("y")
and column ("x"), one chunk entry per tile with its bounds on the three axes (its
frames in "time"; its widened window, and the manifest's "overlap" the margins, when
the tiles overlap), and the dataset metadata of the whole grid (shape, transform, crs,
bands and the time axis). The compressor of a slab is given the first and last time
stamp of the whole axis as its ``global_start_date`` and ``global_end_date``, so its
frames are trained at their place on the whole axis, where the reader puts them. A
tile without any valid value trains nothing and stores the smallest model the engine builds
(``EMPTY_MODEL``, a chunk of about 1 KB) with a mask saying no data everywhere, so the chunk
grid stays complete. The chunks are stored as the tiles
saved them; a tile is rebuilt from the whole grid's metadata, its own chunk and its
bounds, since every tile shares the time axis, the band mapping and the log setting
and keeps its own value range ("train_data_range") in its chunk. The container is
written atomically.

The run's folder, ``.dazuze-tiles-<key>`` in the scratch folder, keeps every finished
tile as its blob and its record ("tile-y0_45-x0_90.zolvc" and ".json", named by the
tile's bounds); ``<key>`` hashes the source (its path and grid, its Zarr metadata files
or its rasters' names, sizes and modification times), the settings that shape the
blobs and the output path. A run that succeeds removes the folder. A run that fails on a tile, times out
or loses its cluster keeps the finished tiles there (only them: windows and blobs being
written go), and ``encode_tiled(..., resume=True)`` with the same source and settings
and output then encodes only the missing tiles and bundles the same bytes as an
undisturbed run.
A run without ``resume`` first removes what an earlier run left in its folder; a run
stopped by Ctrl-C or SIGTERM, or failing on bad data, removes the folder unless it was
started with ``resume=True``. One run at a time uses a folder (a lock).

Engine threads: each task gives the training engine the machine's cores divided by
the number of tasks that can run at once on that machine (the sum of the thread
slots of the Dask workers on the same host, as the scheduler lists them when the
task starts), through ``DAZUZE_NATIVE_THREADS``.

Before any work the paths are checked (``check_paths``): an output equal to or inside
the source, or one that could not be written, is refused. A line "tiles encoded n /
total, ... s elapsed, ETA ... s" is printed as each tile finishes (and "tiles measured"
for the measurement). A grid without any valid value is a ``ValueError``.

Faults: Dask retries a failed tile task once. A tile that fails again fails the run
with a ``TileError`` naming the tile's index and window and carrying the original
error (also as ``__cause__``) and the count of tiles done; no container is written.
A worker process lost mid-run is survived through Dask's own rescheduling: its tasks
run again elsewhere. A lost scheduler, or a cluster without any worker for
``WORKER_WAIT`` seconds (at the start: no worker joined; later: all were lost), fails
the run with a ``TileError`` whose ``tile`` is None, saying how many tiles were done. SIGTERM of the driver is handled like a Ctrl-C (the run
stops and its scratch folder goes; then the signal ends the process), and a worker
process that shuts down while a tile trains ends at once instead of aborting.

``client``: a ``dask.distributed.Client``, the address of a running scheduler
(e.g. "tcp://10.0.0.5:8786"), or None for a ``LocalCluster`` of worker processes
sized to this machine, closed again at the end. On a cluster every worker must be
able to import ``dazuze`` and to read the source, and the scratch folder
(``scratch_dir``, by default a hidden folder beside ``out_path``) must be one shared
file system seen by the workers and the driver.
"""
import contextlib
import io
import math
import os
import resource
import shutil
import stat
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from dazuze.encoder.compressor import FIT_SETTINGS, MODEL_SETTINGS
from dazuze.metrics import BandErrors
from dazuze.output import say

# -------------------------------------------------------------------------------- settings

#: Model of each tile unless the settings say otherwise: small enough to train in seconds
#: on a CPU, large enough for a useful fit of a tile of a few hundred pixels a side.
DEFAULT_MODEL = dict(xy_hash_size=2 ** 14, xy_base_resolution=8, xy_n_levels=8, xy_per_level_scale=1.5,
                     xy_features_per_level=2, t_hash_size=2 ** 14, t_base_resolution=4, t_n_levels=6,
                     t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=32,
                     n_hidden_layers=2)

#: Model of a tile without any valid value: nothing is trained, its chunk's mask says no data
#: everywhere; the model is the smallest the engine builds (a chunk of about 1 KB).
EMPTY_MODEL = dict(DEFAULT_MODEL, xy_hash_size=2 ** 4, xy_base_resolution=2, xy_n_levels=1, xy_features_per_level=1,
                   t_hash_size=2 ** 4, t_base_resolution=2, t_n_levels=1, t_features_per_level=1, decoder_hidden=1,
                   n_hidden_layers=1)

# build_zolv_model's and fit's setting names, from the binding's tables (the block size is
# the tiles' own setting: every tile's layout takes it)
_MODEL_KEYS = frozenset(MODEL_SETTINGS) - {"block_size"}
_FIT_KEYS = frozenset(FIT_SETTINGS)
_SAVE_KEYS = frozenset({"quantization_bit", "mask_mode", "save_residuals", "residual_threshold", "residual_dtype"})
_PREPARE_KEYS = frozenset({"use_log"})
_ZARR_LOAD_KEYS = frozenset({"scale_factor"})
_FOLDER_LOAD_KEYS = frozenset({"mode", "tile_name", "expected_bands", "scale_factor", "p99_removal", "year_range"})
_OWN_KEYS = frozenset({"block_size", "train_mode", "streaming", "engine_threads", "rmse", "step_budget", "max_fits",
                       "overlap"})


@dataclass
class TileSettings:
    """The settings of every tile's compressor, sorted by the call that takes them."""

    load: Dict[str, Any] = field(default_factory=dict)
    prepare: Dict[str, Any] = field(default_factory=dict)
    model: Dict[str, Any] = field(default_factory=lambda: dict(DEFAULT_MODEL))
    fit: Dict[str, Any] = field(default_factory=dict)
    save: Dict[str, Any] = field(default_factory=dict)
    train_mode: str = "native_cpu"
    streaming: bool = False
    engine_threads: Optional[int] = None
    rmse: Optional[List[float]] = None  # the user's target per band (physical units): every tile's loop aims at it
    step_budget: Optional[int] = None  # steps of each fit of that loop
    max_fits: int = 3  # full fits of that loop at most
    overlap: Any = None  # pixels each tile reaches into its neighbours (None: ``tile_margins``'s); (t, y, x) once planned
    given: List[str] = field(default_factory=list)  # model, fit and save keys given (not defaults)

    @classmethod
    def from_keywords(cls, kind, settings):
        s = cls()
        load_keys = _ZARR_LOAD_KEYS if kind == "zarr" else _FOLDER_LOAD_KEYS
        unknown = []
        for key, value in settings.items():
            if key in load_keys:
                s.load[key] = value
            elif key in _PREPARE_KEYS:
                s.prepare[key] = value
            elif key in _MODEL_KEYS:
                s.model[key] = value
                s.given.append(key)
            elif key in _FIT_KEYS:
                s.fit[key] = value
                s.given.append(key)
            elif key in _SAVE_KEYS:
                s.save[key] = value
                s.given.append(key)
            elif key == "rmse":
                s.rmse = None if value is None else _targets(value)
            elif key == "step_budget":
                s.step_budget = None if value is None else _whole(value, "step_budget")
            elif key == "max_fits":
                s.max_fits = _whole(value, "max_fits")
            elif key == "overlap":
                if value is not None and (isinstance(value, bool) or not isinstance(value, (int, np.integer))
                                          or value < 0):
                    raise ValueError(f"overlap must be a whole number of pixels (0 or more) or None, got {value!r}")
                s.overlap = None if value is None else int(value)
            elif key == "block_size":
                # preparation and the engine must agree on it
                s.prepare["block_size"] = tuple(value)
                s.model["block_size"] = tuple(value)
            elif key == "train_mode":
                s.train_mode = str(value)
            elif key == "streaming":
                s.streaming = bool(value)
            elif key == "engine_threads":
                if value is not None and (int(value) != value or int(value) < 1):
                    raise ValueError(f"engine_threads must be a positive whole number, got {value!r}")
                s.engine_threads = None if value is None else int(value)
            else:
                unknown.append(key)
        if unknown:
            where = "a Zarr store" if kind == "zarr" else "a GeoTIFF folder"
            raise TypeError(f"encode_tiled got unknown setting(s) for {where}: {', '.join(sorted(unknown))}")
        if kind == "folder" and s.streaming:
            raise ValueError("streaming=True needs a Zarr store; a GeoTIFF folder tile is loaded into memory")
        if s.rmse is None and s.step_budget is not None:
            raise ValueError("step_budget plans the fits of an rmse target; without rmse give min_steps")
        if s.rmse is not None:
            from dazuze.chooser import BUILD_KEYS, FIT_KEYS, STEP_BUDGET

            loose = sorted(k for k in s.given if k not in BUILD_KEYS and k not in FIT_KEYS and k not in _SAVE_KEYS)
            if loose:
                raise ValueError(f"rmse chooses each tile's model and fit; {', '.join(loose)} cannot be given with it")
            if s.step_budget is None:
                s.step_budget = STEP_BUDGET
        s.given.sort()
        return s

    def overrides(self):
        """The settings given, as the rate control takes them (never moved by its loop)."""
        out = {k: (self.model[k] if k in self.model else self.fit[k]) for k in self.given
               if k in self.model or k in self.fit}
        if "quantization_bit" in self.given:
            out["bits"] = int(self.save["quantization_bit"])
        return out


def _targets(value):
    """An RMSE target: one positive number or one per band."""
    vals = list(value) if isinstance(value, (list, tuple, np.ndarray)) else [value]
    out = []
    for v in vals:
        try:
            f = float(v)
        except (TypeError, ValueError):
            raise ValueError(f"rmse must be a positive number or one per band, got {value!r}") from None
        if not (math.isfinite(f) and f > 0):
            raise ValueError(f"rmse must be a positive number or one per band, got {value!r}")
        out.append(f)
    if not out:
        raise ValueError("rmse is empty: give one positive number or one per band")
    return out


# -------------------------------------------------------------------------------- the grid


@dataclass(frozen=True)
class Tile:
    """One tile: its flat index, its position on the tile grid, its pixel window and, when the
    time axis is cut, its frames (``t``, None: every frame) and their place (``slab``)."""

    index: int
    row: int
    col: int
    y: Tuple[int, int]
    x: Tuple[int, int]
    t: Optional[Tuple[int, int]] = None
    slab: int = 0

    @property
    def shape(self):
        return (self.y[1] - self.y[0], self.x[1] - self.x[0])

    def frames(self, n_frames):
        """[start, end) of the tile's frames on a time axis of ``n_frames``."""
        return (0, int(n_frames)) if self.t is None else self.t

    def describe(self):
        when = "" if self.t is None else f"t {self.t[0]}:{self.t[1]}, "
        return (f"tile {self.index} ({'' if self.t is None else f'slab {self.slab}, '}row {self.row}, col {self.col}; "
                f"{when}y {self.y[0]}:{self.y[1]}, x {self.x[0]}:{self.x[1]})")


def _whole(value, what):
    try:
        v = int(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a whole number, got {value!r}") from None
    if v != value or v < 1:
        raise ValueError(f"{what} must be a whole number of at least 1, got {value!r}")
    return v


#: An edge piece shorter than this share of the tile size along an axis joins its neighbour.
SLIVER = 0.25


def axis_pieces(n, size):
    """[start, end) pieces of ``size`` along an axis of ``n``; a last piece shorter than
    ``SLIVER`` x ``size`` is merged into the one before it."""
    starts = list(range(0, n, size))
    pieces = [(a, min(a + size, n)) for a in starts]
    if len(pieces) > 1 and pieces[-1][1] - pieces[-1][0] < SLIVER * size:
        pieces[-2:] = [(pieces[-2][0], n)]
    return pieces


def tile_grid(height, width, tile, n_frames=None):
    """The tiles of a ``height`` x ``width`` grid cut into ``tile`` = (rows, cols) pixels, row by
    row; ``tile`` = (frames, rows, cols) also cuts a time axis of ``n_frames`` (slab by slab).
    Edge slivers join their neighbours (``axis_pieces``)."""
    try:
        parts = tuple(tile)
    except TypeError:
        parts = ()
    if len(parts) == 3:
        if n_frames is None:
            raise ValueError("tile=(frames, rows, cols) needs the length of the time axis")
        frames, rows, cols = parts
        frames = _whole(frames, "tile frames")
        slabs = axis_pieces(int(n_frames), frames)
        if len(slabs) == 1:
            slabs = [None]
    elif len(parts) == 2:
        rows, cols = parts
        slabs = [None]
    else:
        raise ValueError(f"tile must be a (rows, cols) pair or (frames, rows, cols), got {tile!r}")
    rows, cols = _whole(rows, "tile rows"), _whole(cols, "tile columns")
    tiles = []
    for k, t in enumerate(slabs):
        for i, y in enumerate(axis_pieces(height, rows)):
            for j, x in enumerate(axis_pieces(width, cols)):
                tiles.append(Tile(len(tiles), i, j, y, x, t, k))
    return tiles


#: Pixels by which a tile reaches into its neighbours in space when ``overlap`` is not given:
#: this share of the shorter side of the largest tile, within the fewest and most pixels. Measured
#: on ersst under RMSE targets of 0.18-0.4 (bench_tiled.py --rmse, 8 targets per grid): 2 x 2 tiles
#: of 45 x 90 with 2 pixels gave more ratio than tiles side by side (+5.9 % on average) and brought
#: the edge jump from up to 1.95x the source's own at the same edges to at most 1.08x; 3 x 3 tiles
#: of 30 x 60 did so with 1 pixel (+6.7 %, at most 1.03x; 2 pixels: +2.4 %). Every pixel of margin
#: costs ratio, since each tile trains and stores its margins too, and too narrow a one leaves a
#: jump (2 x 2 tiles with 1 pixel: up to 1.42x).
OVERLAP_SHARE = 0.04
OVERLAP_MIN, OVERLAP_MAX = 1, 16
#: Frames by which a slab reaches into its neighbours when ``overlap`` is not given: this share
#: of the longest slab, within the fewest and most frames.
FRAME_OVERLAP_SHARE = 0.03
FRAME_OVERLAP_MIN, FRAME_OVERLAP_MAX = 2, 16


def default_overlap(size, share=OVERLAP_SHARE, least=OVERLAP_MIN, most=OVERLAP_MAX):
    """Pixels (frames) a tile of ``size`` pixels (frames) reaches into its neighbours by default."""
    return min(most, max(least, int(round(share * size))))


def tile_margins(tiles, overlap=None):
    """The (time, y, x) margins by which every tile reaches into its neighbours: ``overlap``
    frames or pixels (None: ``default_overlap`` of the longest slab along time, and in space of
    the shorter side of the largest tile, the same along y and x), at most half the smallest
    tile along the axis, 0 along an axis that is not cut."""
    sizes = [[b - a for a, b in cuts] for cuts in
             ({t.t for t in tiles if t.t is not None}, {t.y for t in tiles}, {t.x for t in tiles})]
    side = default_overlap(min(max(sizes[1]), max(sizes[2])))  # of the largest tile's shorter side
    defaults = (default_overlap(max(sizes[0], default=0), FRAME_OVERLAP_SHARE, FRAME_OVERLAP_MIN, FRAME_OVERLAP_MAX),
                side, side)
    return tuple(0 if len(s) < 2 else min(d if overlap is None else int(overlap), min(s) // 2)
                 for s, d in zip(sizes, defaults))


def widened(tile, margins, height, width, frames=None):
    """The tile's window widened by the (time, y, x) ``margins`` on each side, clipped at the
    grid (of ``frames`` frames when the time axis is cut): what its chunk is trained on and
    covers."""
    from dataclasses import replace

    mt, my, mx = margins
    t = tile.t
    if t is not None and mt:
        t = (max(0, t[0] - mt), min(frames, t[1] + mt))
    return replace(tile, t=t, y=(max(0, tile.y[0] - my), min(height, tile.y[1] + my)),
                   x=(max(0, tile.x[0] - mx), min(width, tile.x[1] + mx)))


def _axis_chunking(AxisChunking, sizes):
    if len(set(sizes)) <= 1 or (len(set(sizes[:-1])) <= 1 and sizes[-1] <= sizes[0]):
        # every chunk of the same size, the last one possibly smaller
        out = AxisChunking(n=len(sizes), regular=True, size=sizes[0] if sizes else 0)
        if sizes and sizes[-1] != sizes[0]:
            out.sizes = list(sizes)
        return out
    return AxisChunking(n=len(sizes), regular=False, size=None, sizes=list(sizes))


# -------------------------------------------------------------------------------- sources


def _is_zarr(path):
    return os.path.isfile(os.path.join(path, ".zgroup")) or path.rstrip("/").endswith(".zarr")


@dataclass
class SourceSpec:
    """What a task needs to read its window: the source, its kind and how the rows map to the store."""

    path: str
    kind: str  # "zarr" or "folder"
    variable: Any = None
    valid_range: Any = None
    height: int = 0
    width: int = 0
    flip_rows: bool = False  # Zarr: the store's rows run south to north, served north-up
    ydim: Optional[str] = None
    xdim: Optional[str] = None
    names: List[str] = field(default_factory=list)  # Zarr: variables; folder: raster file names
    transform: Any = None
    crs: Any = None
    n_frames: int = 0  # for sizing only (a folder: its raster count)
    n_bands: int = 1
    tdim: Optional[str] = None  # Zarr: the time dimension
    time_span: Any = None  # Zarr: first and last time stamp of the whole axis


def describe_source(source, variable=None, valid_range=None, scale_factor=None):
    """Open ``source`` (a Zarr store or a GeoTIFF folder) just far enough to know its grid."""
    path = os.fspath(source)
    if not os.path.isdir(path):
        raise ValueError(f"tiled source not found (a Zarr store or a folder of GeoTIFF frames): {path}")
    if _is_zarr(path):
        from dazuze.encoder.streaming_sources import ZarrStreamingSource
        import zarr

        if valid_range is None:
            raise ValueError(f"a tiled Zarr source needs valid_range (the (min, max) of {path} in physical units)")
        src = ZarrStreamingSource(path, variable=variable, valid_range=valid_range, scale_factor=scale_factor)
        meta = src.build_meta_info()
        group = zarr.open_group(path, mode="r")
        dims = list(group[src.variables[0]].attrs["_ARRAY_DIMENSIONS"])
        ydim, xdim = dims[1], dims[2]
        flip = False
        if ydim in group and group[ydim].ndim == 1:
            y = group[ydim][:]
            flip = bool(y.size == src.height and y.size > 1 and y[-1] > y[0])
        stamps = list(meta.get("timestamps") or [])
        return SourceSpec(path, "zarr", variable, list(src.valid_range), src.height, src.width, flip, ydim, xdim,
                          list(src.variables), meta.get("transform"), meta.get("crs"), src.n_timesteps, src.n_bands,
                          dims[0], [str(stamps[0]), str(stamps[-1])] if stamps else None)
    import rasterio

    names = sorted(n for n in os.listdir(path)
                   if n.lower().endswith((".tif", ".tiff")) and os.path.isfile(os.path.join(path, n)))
    if not names:
        raise ValueError(f"no GeoTIFF rasters (*.tif, *.tiff) in {path}")
    grid = None
    for n in names:
        with rasterio.open(os.path.join(path, n)) as ds:
            if grid is None:
                grid = (ds.height, ds.width, list(ds.transform)[:6], ds.crs.to_string() if ds.crs else None,
                        ds.count)
            elif (ds.height, ds.width) != grid[:2]:
                raise ValueError(f"raster {os.path.join(path, n)} is {ds.height} x {ds.width}, "
                                 f"the other rasters of {path} are {grid[0]} x {grid[1]}")
    return SourceSpec(path, "folder", None, valid_range, grid[0], grid[1], False, None, None, names, grid[2], grid[3],
                      len(names), grid[4])


def _inside(path, folder):
    """True when ``path`` is ``folder`` itself or lies somewhere inside it (both resolved)."""
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:  # different drives
        return False


def check_paths(source, out_path, scratch_dir=None):
    """Refuses, before any work, an output (or scratch folder) that would touch the source
    or could not be written. Returns the resolved output path.

    Refused: a missing source; an output equal to the source or inside it (a GeoTIFF
    folder, one of its frames, a Zarr store or a path in it), and a scratch folder inside
    it; an output path that names a folder (a trailing separator); an existing output that
    is not a regular file (a folder, a device, a FIFO; a symbolic link is followed to the
    file it names, which is what is replaced); an output folder that does not exist or
    cannot be written.
    """
    src = os.fspath(source)
    if not os.path.exists(src):
        raise ValueError(f"tiled source not found: {src}")
    src_real = os.path.realpath(src)
    shown = os.fspath(out_path)
    if not shown:
        raise ValueError("the output path is empty")
    if shown.endswith(os.sep) or (os.altsep and shown.endswith(os.altsep)):
        raise ValueError(f"output path {shown} ends with a separator: it names a folder, not a file")
    out_real = os.path.realpath(shown)
    if _inside(out_real, src_real):
        what = "is the source" if out_real == src_real else "lies inside the source"
        raise ValueError(f"output {shown} {what} {src}; refusing to write over the input")
    if scratch_dir is not None and _inside(os.path.realpath(os.fspath(scratch_dir)), src_real):
        raise ValueError(f"scratch folder {os.fspath(scratch_dir)} lies inside the source {src}; "
                         "refusing to write into the input")
    try:
        st = os.stat(out_real)
    except FileNotFoundError:
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        kind = "a folder" if stat.S_ISDIR(st.st_mode) else "a special file (device, FIFO or socket)"
        raise ValueError(f"output {shown} is not a regular file but {kind}; refusing to replace it")
    folder = os.path.dirname(out_real)
    if not os.path.isdir(folder):
        raise ValueError(f"output folder {folder} does not exist")
    try:
        fd, probe = tempfile.mkstemp(prefix=".dazuze-probe-", dir=folder)
    except OSError as exc:
        raise ValueError(f"output folder {folder} cannot be written: {exc.strerror or exc}") from None
    os.close(fd)
    os.unlink(probe)
    return out_real


def _write_zarr_window(spec, tile, dest):
    """Copy the tile's region of the store (and the coordinates it needs) into a store at ``dest``."""
    import zarr

    src = zarr.open_group(spec.path, mode="r")
    out = zarr.open_group(dest, mode="w")
    out.attrs.update(dict(src.attrs))
    H = spec.height
    y0, y1 = tile.y
    if spec.flip_rows:  # served row r is store row H - 1 - r
        y0, y1 = H - tile.y[1], H - tile.y[0]
    rows, cols = slice(y0, y1), slice(tile.x[0], tile.x[1])
    for name, arr in src.arrays():
        dims = arr.attrs.get("_ARRAY_DIMENSIONS")
        dims = list(dims) if dims is not None else []
        is_data = arr.ndim in (3, 4) and len(dims) == arr.ndim and name not in dims
        if is_data and name not in spec.names:
            continue  # another variable: not read at all
        frames = slice(*tile.t) if tile.t is not None and spec.tdim else slice(None)
        windowed = len(dims) == arr.ndim and (spec.ydim in dims or spec.xdim in dims or
                                              (tile.t is not None and spec.tdim in dims))
        sel = tuple(rows if d == spec.ydim else cols if d == spec.xdim else frames if d == spec.tdim
                    else slice(None) for d in dims) if windowed else (slice(None),) * arr.ndim
        shape = tuple(len(range(*s.indices(n))) for s, n in zip(sel, arr.shape))
        if is_data:
            # slab by slab along time: a worker never holds more than a few chunks of the window
            new = out.create_dataset(name, shape=shape, chunks=tuple(max(1, min(c, n)) for c, n in
                                                                    zip(arr.chunks, shape)),
                                     dtype=arr.dtype, fill_value=arr.fill_value, compressor=None)
            step = max(1, arr.chunks[0])
            first = sel[0].start or 0
            for t0 in range(0, shape[0], step):
                t1 = min(shape[0], t0 + step)
                new[t0:t1] = arr[(slice(first + t0, first + t1),) + sel[1:]]
        else:
            data = arr[sel] if arr.ndim else arr[...]
            new = out.create_dataset(name, data=data, dtype=arr.dtype, fill_value=arr.fill_value,
                                     chunks=tuple(max(1, min(c, n)) for c, n in zip(arr.chunks, shape))
                                     if arr.ndim else True)
        new.attrs.update(dict(arr.attrs))
    if os.path.exists(os.path.join(spec.path, ".zmetadata")):
        zarr.consolidate_metadata(dest)


def _write_folder_window(spec, tile, dest):
    """Write the tile's window of every GeoTIFF frame, same file names, into the folder ``dest``."""
    import rasterio
    from rasterio.enums import MaskFlags
    from rasterio.windows import Window

    os.makedirs(dest, exist_ok=True)
    win = Window(tile.x[0], tile.y[0], tile.x[1] - tile.x[0], tile.y[1] - tile.y[0])
    for name in spec.names:
        with rasterio.open(os.path.join(spec.path, name)) as ds:
            data = ds.read(window=win, masked=False)
            # an internal mask instead of a nodata value goes along with the window
            internal = ds.nodata is None and any(MaskFlags.per_dataset in f for f in ds.mask_flag_enums)
            masks = ds.read_masks(window=win) if internal else None
            profile = ds.profile.copy()
            profile.update(driver="GTiff", height=data.shape[1], width=data.shape[2],
                           transform=ds.window_transform(win), tiled=False, compress=None)
            for k in ("blockxsize", "blockysize", "interleave"):
                profile.pop(k, None)
            with rasterio.open(os.path.join(dest, name), "w", **profile) as out:
                out.write(data)
                if masks is not None:
                    out.write_mask(masks[0])


# -------------------------------------------------------------------------------- the task


@dataclass
class TileJob:
    source: SourceSpec
    tile: Tile  # the window the tile's chunk covers (its cell widened by the overlap)
    settings: TileSettings
    scratch: str  # the run's folder: finished tiles in it, transient files in its "work" folder
    tasks_per_host: Dict[str, int]
    log: bool = True
    stem: str = ""  # file name (without suffix) of the tile's finished blob and record
    core: Optional[Tile] = None  # the tile's own cell when its window reaches into its neighbours
    after: Tuple[Tile, ...] = ()  # cells of the neighbours finished before it, whose blend its target counts
    shares: Tuple[float, ...] = ()  # of what each of those left of the target, the part this tile takes


_ACTIVE = ".active"  # present in the run's folder while the driver still waits for the tiles
_WORK = "work"  # transient files of the tasks (windows, blobs being written)
_STAGED = "container.zolv"  # the container, written and measured before it is copied into place


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _live_tasks_per_host():
    """Thread slots of the Dask workers per host as the scheduler knows them now (None off a
    worker or when the scheduler cannot be asked)."""
    from urllib.parse import urlparse

    try:
        from distributed import get_worker
        from distributed.utils import sync

        w = get_worker()
        info = sync(w.loop, w.scheduler.identity, callback_timeout=10)
    except Exception:  # not on a worker, or the scheduler does not answer: the driver's figure
        return None
    per_host = {}
    for addr, winfo in (info or {}).get("workers", {}).items():
        host = urlparse(addr).hostname
        per_host[host] = per_host.get(host, 0) + int(winfo.get("nthreads", 1) or 1)
    return per_host


def _engine_threads(job):
    """Engine threads of a task: the machine's cores over the task slots of the workers on
    this machine when the task starts (the driver's figure at submit time as a fallback)."""
    if job.settings.engine_threads is not None:
        return job.settings.engine_threads
    running = 1
    try:
        from distributed import get_worker
        from urllib.parse import urlparse

        host = urlparse(get_worker().address).hostname
        live = _live_tasks_per_host()
        per_host = live if live and host in live else job.tasks_per_host
        running = int(per_host.get(host, 1))
    except (ImportError, ValueError):  # not on a Dask worker
        pass
    return max(1, _cores() // max(1, running))


def _vm_field(name):
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _peak_rss_bytes():
    """Peak resident memory of this process. VmHWM, not ru_maxrss: a spawned worker's
    ru_maxrss starts from what its parent held when it forked."""
    peak = _vm_field("VmHWM")
    if peak is not None:
        return peak
    return int(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) * 1024


class _TilePeak:
    """The peak resident memory of the process while one tile runs: the kernel's peak is reset
    at the start (writing 5 to /proc/self/clear_refs); where that is refused, the resident size
    is sampled every 50 ms instead."""

    def __enter__(self):
        self._stop = None
        try:
            with open("/proc/self/clear_refs", "w", encoding="ascii") as fh:
                fh.write("5")
            self._reset = True
        except OSError:
            self._reset = False
            self._peak = _vm_field("VmRSS") or 0
            self._stop = threading.Event()

            def sample():
                while not self._stop.wait(0.05):
                    self._peak = max(self._peak, _vm_field("VmRSS") or 0)

            self._thread = threading.Thread(target=sample, daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc):
        if self._stop is not None:
            self._stop.set()
            self._thread.join()
        return False

    def value(self):
        if self._reset:
            return _vm_field("VmHWM") or _peak_rss_bytes()
        return max(self._peak, _vm_field("VmRSS") or 0)


def _worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return f"pid {os.getpid()}"


def _save_settings(spec, settings):
    """The blob save's settings. The residual threshold is given in physical units; a Zarr tile
    loaded into memory is trained on values scaled to [0, 1] by the valid range, so its
    threshold is scaled alike (a streamed tile is measured in physical units already)."""
    save = dict(settings.save)
    thr = save.get("residual_threshold")
    if spec.kind == "zarr" and not settings.streaming and thr is not None:
        from dazuze.format.meta import valid_range_mapping

        unit = valid_range_mapping(spec.valid_range)["scale"]
        save["residual_threshold"] = ([float(t) / unit for t in thr] if isinstance(thr, (list, tuple))
                                      else float(thr) / unit)
    return save


_training = [0]  # tiles training in this process (changed under _training_lock)
_training_lock = threading.Lock()
_exit_hook = []


def _exit_while_training():
    """Ends a worker process (a child process, as a Dask nanny starts them) that shuts down
    while a tile trains, before the interpreter finalizes. Finalizing, Python ends a thread that asks for the interpreter lock with
    pthread_exit; its forced unwinding cannot pass the C++ frames of the training call
    (they cannot throw), so the C++ runtime aborts the process (SIGABRT). The tile's work
    is abandoned either way: the run that asked for it has ended or given it up."""
    if _training[0]:
        os._exit(0)


def _in_child_process():
    import multiprocessing

    return multiprocessing.parent_process() is not None


@contextlib.contextmanager
def _tile_training():
    """Marks a tile training in this process; the first use in a child process registers the
    exit hook, which runs before the process waits for its threads (and, as a fallback, at
    exit). A main process (the driver of an in-process cluster) keeps its own exit."""
    with _training_lock:
        if not _exit_hook and _in_child_process():
            import atexit

            register = getattr(threading, "_register_atexit", None)
            if register is not None:
                try:
                    register(_exit_while_training)
                except RuntimeError:  # the interpreter is shutting down already
                    pass
            atexit.register(_exit_while_training)
            _exit_hook.append(True)
        _training[0] += 1
    try:
        yield
    finally:
        with _training_lock:
            _training[0] -= 1


def _write_atomic(path, data, work):
    part = os.path.join(work, f"{os.path.basename(path)}.{os.getpid()}.{threading.get_ident()}.part")
    with open(part, "wb") as fh:
        fh.write(data)
    os.replace(part, path)


def encode_tile(job, after=None):
    """Encode one tile (runs on a worker): window, load, prepare, build, fit, chunk blob.

    The blob is written in the run's "work" folder and moved beside its record into the run's
    folder once done (the record last: a tile is finished when its record is there).
    ``after`` (the records of the tasks of ``job.after``, unused) makes Dask run it after them."""
    import json

    tile, spec, s = job.tile, job.source, job.settings
    stem = job.stem or f"tile{tile.index:05d}"
    work = os.path.join(job.scratch, _WORK)
    os.makedirs(work, exist_ok=True)
    attempt = f"{os.getpid()}-{threading.get_ident()}"  # a lost worker's attempt may still be writing
    window = os.path.join(work, f"{stem}.{attempt}" + (".zarr" if spec.kind == "zarr" else "_frames"))
    partial = os.path.join(work, f"{stem}.{attempt}.zolvc")
    blob = os.path.join(job.scratch, stem + ".zolvc")
    t0 = time.perf_counter()
    threads = _engine_threads(job)
    os.environ["DAZUZE_NATIVE_THREADS"] = str(threads)
    log = io.StringIO()
    committed = False
    try:
        with _tile_training(), _TilePeak() as peak:
            meta, chunk_meta, size, trained, t_read, t_fit, rate = _encode_window(job, window, partial, log, t0)
            peak_rss = peak.value()
        record = {
            "index": tile.index,
            "meta": meta.to_dict(),
            "chunk_meta": chunk_meta.to_dict(),
            "size_bytes": int(size),
            "blob": blob,
            "worker": _worker_name(),
            "engine_threads": threads,
            "peak_rss": int(peak_rss),
            "seconds": time.perf_counter() - t0,
            "read_seconds": t_read,
            "fit_seconds": t_fit,
            "trained": trained,
            "rate": rate,
            "log": log.getvalue()[-4000:] if job.log else "",
        }
        if os.path.exists(os.path.join(job.scratch, _ACTIVE)):
            os.replace(partial, blob)
            _write_atomic(os.path.join(job.scratch, stem + ".json"),
                          json.dumps(dict(record, blob=stem + ".zolvc")).encode(), work)
            committed = True
    finally:
        shutil.rmtree(window, ignore_errors=True)
        if not committed:
            with contextlib.suppress(OSError):
                os.unlink(partial)
        if not os.path.exists(os.path.join(job.scratch, _ACTIVE)):
            # the run ended without this task (cancelled after a failure or a timeout): leave nothing behind
            for folder in (work, job.scratch):
                with contextlib.suppress(OSError):
                    os.rmdir(folder)
    return record


def _encode_window(job, window, blob, log, t0):
    """Window, load, prepare, build, fit and chunk blob of one tile, its output into ``log``."""
    tile, spec, s = job.tile, job.source, job.settings
    if spec.kind == "zarr":
        _write_zarr_window(spec, tile, window)
    else:
        _write_folder_window(spec, tile, window)
    t_read = time.perf_counter() - t0
    with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
        from dazuze.encoder.compressor import ZOLVCompressor

        # a tile of part of the time axis puts its frames at their place on the whole axis
        span = spec.time_span if tile.t is not None else None
        comp = ZOLVCompressor(global_start_date=span[0] if span else None, global_end_date=span[1] if span else None,
                              train_mode=s.train_mode)
        # a tile may lie wholly in no data (the driver refuses a grid without any valid value)
        comp.loader.allow_empty = True
        if spec.kind == "zarr":
            load = comp.load_dataset_zarr_streaming if s.streaming else comp.load_dataset_zarr
            load(window, variable=spec.variable, valid_range=spec.valid_range, **s.load)
        else:
            comp.load_dataset_folder(window, valid_range=spec.valid_range, **s.load)
        comp.prepare_training_data_optimized(**s.prepare)
        save = _save_settings(spec, s)
        rate = None
        t_fit = time.perf_counter()
        if job.core is not None and job.core != tile and not _holds_data(spec, window, tile, job.core, s.load):
            # no valid value in the tile's own cell: its neighbours give the values of its margins
            trained = False
        elif s.rmse is not None:
            rate = _rate_controlled(comp, spec, s, window, blob, tile, job.core, job.scratch, job.after,
                                    job.shares)
            trained = rate is not None
            if trained:
                save["quantization_bit"] = rate["bits"]
        else:
            comp.build_zolv_model(**s.model)
            trained = bool(comp.fit(**s.fit))
        t_fit = time.perf_counter() - t_fit
        if not trained:  # no valid value: the smallest model instead of an untrained full-size one
            comp.build_zolv_model(**dict(EMPTY_MODEL, **{k: v for k, v in s.model.items() if k == "block_size"}))
        meta, chunk_meta, size = comp.save_chunk_blob(blob, **save)
        del comp
    return meta, chunk_meta, size, trained, t_read, t_fit, rate


def _holds_data(spec, window, tile, core, load, frames=16):
    """True when the part ``core`` of the window ``tile`` written at ``window`` holds a valid
    value in any frame (read a few frames at a time, stopping at the first valid one)."""
    rows = slice(core.y[0] - tile.y[0], core.y[1] - tile.y[0])
    cols = slice(core.x[0] - tile.x[0], core.x[1] - tile.x[0])
    if spec.kind == "zarr":
        from dazuze.encoder.streaming_sources import ZarrStreamingSource

        src = ZarrStreamingSource(window, variable=spec.variable, scale_factor=load.get("scale_factor"))
        first, end = 0, src.n_timesteps
        if tile.t is not None and core.t is not None:  # the cell's own frames of the window
            first, end = core.t[0] - tile.t[0], core.t[1] - tile.t[0]
        for t0 in range(first, end, frames):
            part = src.read_timesteps(np.arange(t0, min(end, t0 + frames)))[:, rows, cols]
            if np.isfinite(part).all(axis=-1).any():
                return True
        return False
    import rasterio
    from rasterio.windows import Window

    win = Window(cols.start, rows.start, cols.stop - cols.start, rows.stop - rows.start)
    for name in spec.names:
        with rasterio.open(os.path.join(window, name)) as ds:
            data = ds.read(window=win, masked=True)
            valid = ~np.ma.getmaskarray(data).any(axis=0)
            valid &= np.isfinite(np.ma.getdata(data)).all(axis=0)
            if valid.any():
                return True
    return False


def _window_cube(spec, window, load, comp=None):
    """The cube of a tile's window (as written by the task) in physical units, NaN = no data:
    a Zarr window read and clipped to the valid range as the encoder clips it, a folder window
    loaded through ``comp`` (a new compressor when None)."""
    if spec.kind == "zarr":
        from dazuze.encoder.streaming_sources import ZarrStreamingSource

        src = ZarrStreamingSource(window, variable=spec.variable, scale_factor=load.get("scale_factor"))
        cube = src.read_timesteps(np.arange(src.n_timesteps))
        lo, hi = spec.valid_range
        with np.errstate(invalid="ignore"):
            np.clip(cube, np.float32(lo), np.float32(hi), out=cube)
        return cube
    if comp is None:
        from dazuze.encoder.compressor import ZOLVCompressor

        comp = ZOLVCompressor(train_mode="native_cpu")
        comp.loader.allow_empty = True  # a tile wholly in no data
    cube, mask = comp.load_dataset_folder(window, valid_range=spec.valid_range, **load)
    cube = np.array(cube, dtype=np.float32)
    cube[np.asarray(mask, dtype=bool)] = np.nan
    return cube


def blend_weights(truth, tile, core, margins, height, width, frames=None):
    """The weight the reader gives a tile's chunk at each value of its window ``tile`` (its
    cell ``core`` widened by the (time, y, x) ``margins``, on a grid of ``height`` x ``width``
    and ``frames`` frames), as ``dazuze.format.blend`` ramps it: 1 inside the cell away from
    its edges, ramping across the 2 x margin frames or pixels around each edge it shares with
    a neighbour. A neighbour whose part inside the window holds no valid value in ``truth``
    (the window's cube) is taken to be empty, as the reader then takes this chunk alone there:
    the ramp towards it is dropped. (rows, cols) weights, (frames, rows, cols) when the tiles
    overlap in time; None when the tile has no margin."""
    from dazuze.format.blend import axis_weights

    if core is None or core == tile or not any(margins):
        return None
    valid = np.isfinite(truth).all(axis=-1)  # (frames, rows, cols) of the window
    if tile.t is not None and core.t is not None:
        rt = slice(core.t[0] - tile.t[0], core.t[1] - tile.t[0])
    else:
        rt = slice(0, valid.shape[0])
    ry = slice(core.y[0] - tile.y[0], core.y[1] - tile.y[0])
    rx = slice(core.x[0] - tile.x[0], core.x[1] - tile.x[0])
    cy, cx = list(core.y), list(core.x)
    if not valid[rt, :ry.start, rx].any():
        cy[0] = 0
    if not valid[rt, ry.stop:, rx].any():
        cy[1] = height
    if not valid[rt, ry, :rx.start].any():
        cx[0] = 0
    if not valid[rt, ry, rx.stop:].any():
        cx[1] = width
    wy = axis_weights(cy, height, margins[1], np.arange(*tile.y))
    wx = axis_weights(cx, width, margins[2], np.arange(*tile.x))
    w = wy[:, None] * wx[None, :]
    if not margins[0] or tile.t is None or core.t is None:
        return w
    ct = list(core.t)
    if not valid[:rt.start, ry, rx].any():
        ct[0] = 0
    if not valid[rt.stop:, ry, rx].any():
        ct[1] = frames
    wt = axis_weights(ct, frames, margins[0], np.arange(*tile.t))
    return wt[:, None, None] * w[None]


def window_overlap(a, b, n_frames):
    """(t0, t1, y0, y1, x0, x1) that the windows ``a`` and ``b`` share on a time axis of
    ``n_frames``, or None when they share nothing."""
    ta, tb = a.frames(n_frames), b.frames(n_frames)
    box = (max(ta[0], tb[0]), min(ta[1], tb[1]), max(a.y[0], b.y[0]), min(a.y[1], b.y[1]),
           max(a.x[0], b.x[0]), min(a.x[1], b.x[1]))
    return box if box[0] < box[1] and box[2] < box[3] and box[4] < box[5] else None


def _neighbour_record(scratch, tile, cell):
    import json

    path = os.path.join(scratch, tile_stem(cell) + ".json")
    try:
        with open(path, "rb") as fh:
            return json.loads(fh.read())
    except (OSError, ValueError) as exc:
        raise RuntimeError(f"{tile.describe()}: the record of its finished neighbour {cell.describe()} cannot be "
                           f"read ({path}: {exc})") from exc


def counted_weights(truth, weights, frames=8):
    """Per band, the blend weights ``weights`` ((rows, cols) or (frames, rows, cols)) summed
    over the values of ``truth`` (the window's cube) that hold data: what a tile's weighted
    RMSE divides by. ``frames`` frames at a time, as the measure itself goes."""
    w = np.asarray(weights, dtype=np.float64)
    out = [0.0] * truth.shape[-1]
    step = max(1, int(frames))
    for t0 in range(0, truth.shape[0], step):
        part = truth[t0:t0 + step]
        wt = w if w.ndim == 2 else w[t0:t0 + step]
        for c in range(len(out)):
            out[c] += float((np.isfinite(part[..., c]) * wt).sum())
    return out


#: A tile after its neighbours takes what their files left of the target up to this times the
#: target: a tile that holds few valid values for the size of its cell would otherwise end far
#: coarser than the rest.
UNUSED_MOST = 1.25


def unused_target(scratch, tile, cells, shares, n_bands):
    """Per band, the squared error the finished neighbours (``cells``, their records in the
    run's folder ``scratch``) left of their targets, (target^2 - RMSE^2) x their counted
    weights, each times this tile's part of it (``shares``, ``unused_shares``). A neighbour
    that missed its target, trained nothing or kept no count leaves nothing."""
    out = [0.0] * n_bands
    for cell, part in zip(cells, shares):
        rate = _neighbour_record(scratch, tile, cell).get("rate") or {}
        if not (rate.get("met") and rate.get("weight")):
            continue
        for c, (t, r, k) in enumerate(zip(rate["target"], rate["rmse"], rate["weight"])):
            if c < n_bands:
                out[c] += part * max(0.0, (t * t - r * r) * k)
    return out


def finished_blend(spec, margins, scratch, tile, cells, truth, per_frame=False):
    """What the finished neighbours (grid ``cells``, their records and chunk blobs in the run's
    folder ``scratch``) give where they reach the window ``tile`` (``truth`` its cube):
    (error, claimed, reach) as :func:`dazuze.metrics.blended_share` takes them. A neighbour
    weighs as the reader blends it (``dazuze.format.blend.axis_weights`` of its cell along
    each cut axis, ``margins`` (t, y, x)); one stored empty weighs nothing. ``reach`` is
    (frames, rows, cols) when ``per_frame``, else (rows, cols)."""
    from dazuze.decode import reconstruct_chunk
    from dazuze.format.blend import axis_weights

    T, H, W, C = truth.shape
    error = np.zeros(truth.shape, dtype=np.float32)
    claimed = np.zeros(truth.shape, dtype=np.float32)
    reach = np.zeros((T, H, W) if per_frame else (H, W), dtype=np.float64)
    t_own = tile.frames(spec.n_frames)
    for cell in cells:
        rec = _neighbour_record(scratch, tile, cell)
        if not rec.get("trained", True):
            continue
        other = widened(cell, margins, spec.height, spec.width, spec.n_frames)
        box = window_overlap(tile, other, spec.n_frames)
        if box is None:
            continue
        t_other = other.frames(spec.n_frames)
        with open(os.path.join(scratch, rec["blob"]), "rb") as fh:
            blob = fh.read()
        local = (box[0] - t_other[0], box[1] - t_other[0], box[2] - other.y[0], box[3] - other.y[0],
                 box[4] - other.x[0], box[5] - other.x[0])
        values = reconstruct_chunk(blob, rec["meta"], window=local)
        wy = axis_weights(cell.y, spec.height, margins[1], np.arange(box[2], box[3]))
        wx = axis_weights(cell.x, spec.width, margins[2], np.arange(box[4], box[5]))
        w = wy[:, None] * wx[None, :]
        if per_frame:
            wt = np.ones(box[1] - box[0])
            if margins[0] and cell.t is not None:
                wt = axis_weights(cell.t, spec.n_frames, margins[0], np.arange(box[0], box[1]))
            w = wt[:, None, None] * w[None]
        mine = (slice(box[0] - t_own[0], box[1] - t_own[0]), slice(box[2] - tile.y[0], box[3] - tile.y[0]),
                slice(box[4] - tile.x[0], box[5] - tile.x[0]))
        e = values.astype(np.float64) - truth[mine]
        e = np.where(np.isfinite(e), e, 0.0)
        wc = (w if per_frame else w[None])[..., None]
        error[mine] += (wc * e).astype(np.float32)
        claimed[mine] += (wc * e * e).astype(np.float32)
        reach[mine if per_frame else mine[1:]] += w
    return error, claimed, reach


def _rate_controlled(comp, spec, s, window, blob, tile=None, core=None, scratch=None, after=(), shares=()):
    """Trains the tile's model with the rate control aiming at the user's target on the tile's
    own window (``s.rmse``, the fits planned in ``s.step_budget`` steps, ``s.max_fits`` fits at
    most); ``comp`` holds the kept model afterwards. None for a window without any valid value.
    A window that reaches into its neighbours (``core`` its own cell) is measured with its
    blend weights (``blend_weights``): a blended pixel errs no more than the weighted mean of
    its chunks' squared errors, so the whole file meets the target when every tile does, and
    the tile's model is sized for its own cell. The neighbours finished before it (cells
    ``after``, their chunks in the run's folder ``scratch``) are counted as they blend with it
    (``finished_blend``): the tile is held to its share of the blended file's error, and its
    target grows by its part (``shares``) of what their files left of theirs
    (``unused_target``), over its own counted weights (to ``UNUSED_MOST`` x the target).
    Returns what the loop reached: met, RMSE per band from its file, the target it was held
    to, fits, weight bits, and the weights its RMSE counted (``weight``, with blend weights)."""
    from dazuze.ratecontrol import rate_control

    truth = _window_cube(spec, window, s.load)
    if not np.isfinite(truth).any():
        return None
    targets = s.rmse if len(s.rmse) > 1 else s.rmse * truth.shape[-1]
    if len(targets) != truth.shape[-1]:
        raise ValueError(f"rmse gives {len(s.rmse)} targets for {truth.shape[-1]} bands")
    weights = None
    if tile is not None:
        weights = blend_weights(truth, tile, core, s.overlap or (0, 0, 0), spec.height, spec.width, spec.n_frames)
    known, counted = None, None
    if weights is not None:
        counted = counted_weights(truth, weights)
        if after:
            known = finished_blend(spec, s.overlap, scratch, tile, after, truth, weights.ndim == 3)
            extra = unused_target(scratch, tile, after, shares, len(targets))
            targets = [min(UNUSED_MOST * t, math.sqrt(t * t + x / k)) if k > 0 else t
                       for t, x, k in zip(targets, extra, counted)]
    standard = blob + ".rate.zolv"
    try:
        res = rate_control(comp, truth, standard, rmse=targets, overrides=s.overrides(), max_fits=s.max_fits,
                           step_budget=s.step_budget, log=say, weights=weights, known=known)
    finally:
        with contextlib.suppress(OSError):
            os.unlink(standard)
    kept = next((a for a in res.attempts if a.kept), None)
    out = {"met": bool(res.met), "rmse": [float(r) for r in res.rmse], "target": [float(t) for t in targets],
           "fits": int(res.fits), "bits": int(res.bits), "weight_levels": float(res.weight_levels),
           "settings": kept.settings if kept else ""}
    if counted is not None:
        out["weight"] = counted
    return out


# -------------------------------------------------------------------------------- the driver


class TileError(RuntimeError):
    """A tile failed on its retry too (``tile`` names it and ``__cause__`` is the original
    error), or the run lost its cluster (``tile`` is None: the scheduler is gone, or no worker
    is there to run the tiles). ``tiles_done`` of ``tiles_total`` tiles were finished; ``kept``
    is the folder that keeps them for a run with ``resume=True`` (None when nothing is kept)."""

    def __init__(self, tile, original, done=None, total=None, what=None):
        self.tile = tile
        self.tile_index = None if tile is None else tile.index
        self.original = original
        self.tiles_done = done
        self.tiles_total = total
        self.what = what
        self.kept = None
        super().__init__(str(self))

    def __str__(self):
        head = self.what or (f"{self.tile.describe()} failed" if self.tile is not None else "the tiled run failed")
        text = f"{head}: {type(self.original).__name__}: {self.original}"
        if self.tiles_done is not None:
            text += f" ({self.tiles_done} of {self.tiles_total} tiles done)"
        if self.kept:
            text += f"; the finished tiles are kept in {self.kept}: encode_tiled(..., resume=True) runs only the rest"
        return text


#: Seconds a run waits for a Dask worker (at the start, or after the last one was lost)
#: before it fails.
WORKER_WAIT = 45.0


def _local_cluster_size(n_tiles, tile_bytes):
    """Workers for this machine: at most one per tile, two cores each, and as many as its free
    memory holds at about four times a tile's raw bytes each."""
    cores = _cores()
    n = min(n_tiles, max(1, cores // 2))
    try:
        avail = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        n = min(n, max(1, int(avail // max(1, 4 * tile_bytes + (256 << 20)))))
    except (ValueError, OSError, AttributeError):
        pass
    return max(1, n)


@contextlib.contextmanager
def _client_for(client, n_tiles, tile_bytes, n_workers=None):
    """Yields a Dask client: the one given, one connected to an address, or one of a new LocalCluster."""
    from distributed import Client, LocalCluster

    if client is not None and not isinstance(client, str):
        if not (hasattr(client, "submit") and hasattr(client, "scheduler_info")):
            raise TypeError(f"client must be a dask.distributed Client, a scheduler address or None, "
                            f"got {type(client).__name__}")
        if n_workers is not None:
            raise ValueError("n_workers sizes the LocalCluster made without a client; the given client has its own")
        yield client
        return
    if isinstance(client, str):
        if n_workers is not None:
            raise ValueError("n_workers sizes the LocalCluster made without a client; the scheduler has its own")
        try:
            c = Client(client, timeout=30)
        except (OSError, TimeoutError) as exc:
            raise TileError(None, exc, what=f"cannot reach the Dask scheduler at {client}") from exc
        try:
            yield c
        finally:
            c.close()
        return
    import logging

    n = _local_cluster_size(n_tiles, tile_bytes) if n_workers is None else _whole(n_workers, "n_workers")
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    pythonpath = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH")) if p)
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0",
                           silence_logs=logging.ERROR, env={"PYTHONPATH": pythonpath})
    c = Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


def _tasks_per_host(client):
    from urllib.parse import urlparse

    per_host = {}
    for addr, info in client.scheduler_info().get("workers", {}).items():
        host = urlparse(addr).hostname
        per_host[host] = per_host.get(host, 0) + int(info.get("nthreads", 1) or 1)
    return per_host


def _outer_meta(spec, tiles, records, shape, margins=(0, 0, 0)):
    """Dataset metadata of the whole grid from the tiles' records and the source's georeference.

    Every tile must agree on what a reader applies to all of them (time axis, log setting,
    band names and value mappings); a band's valid range is the span of the tiles' ranges.
    The time axis is each slab's own frames, one slab after another (a slab's tiles cover
    ``margins[0]`` frames more on each side).
    """
    from dazuze.format.meta import Meta, TimeInfo

    first = dict(records[0]["meta"])
    slab_first = {}
    for t, rec in zip(tiles, records):
        slab_first.setdefault(t.slab, (t, rec["meta"]))
    for t, rec in zip(tiles[1:], records[1:]):
        m = rec["meta"]
        lead, lead_meta = slab_first[t.slab]  # the tiles of one slab share its frames
        if m.get("time") != lead_meta.get("time"):
            raise RuntimeError(f"{t.describe()} disagrees with tile {lead.index} on 'time': "
                               f"{m.get('time')!r} vs {lead_meta.get('time')!r}")
        for key in ("use_log", "dtype", "missing_fill"):
            if m.get(key) != first.get(key):
                raise RuntimeError(f"{t.describe()} disagrees with tile 0 on {key!r}: "
                                   f"{m.get(key)!r} vs {first.get(key)!r}")
        if len(m.get("bands", [])) != len(first.get("bands", [])):
            raise RuntimeError(f"{t.describe()} has {len(m.get('bands', []))} bands, tile 0 has "
                               f"{len(first.get('bands', []))}")
        for b, (mine, theirs) in enumerate(zip(m.get("bands", []), first.get("bands", []))):
            for key in set(mine) | set(theirs):
                if key != "valid_range" and mine.get(key) != theirs.get(key):
                    raise RuntimeError(f"{t.describe()} disagrees with tile 0 on {key!r} of band {b}: "
                                       f"{mine.get(key)!r} vs {theirs.get(key)!r}")
    bands = [dict(b) for b in first.get("bands", [])]
    for rec in records[1:]:
        for b, other in zip(bands, rec["meta"].get("bands", [])):
            mine, theirs = b.get("valid_range"), other.get("valid_range")
            if mine is not None and theirs is not None and list(mine) != list(theirs):
                # tiles normalised by their own value ranges: the grid's range spans them all
                b["valid_range"] = [min(mine[0], theirs[0]), max(mine[1], theirs[1])]
    first["bands"] = bands
    if len(slab_first) > 1:  # the time axis of the slabs one after another
        values = []
        for k in sorted(slab_first):
            cell, m = slab_first[k]
            window = widened(cell, margins, spec.height, spec.width, shape[0])
            own = TimeInfo.from_dict(m.get("time") or {}).values
            values += own[cell.t[0] - window.t[0]:cell.t[1] - window.t[0]]
        first["time"] = dict(slab_first[0][1].get("time") or {}, values=values)
    first["shape"] = list(shape)
    first["transform"] = list(spec.transform)[:6] if spec.transform is not None else None
    first["crs"] = spec.crs if spec.crs else first.get("crs")
    return Meta.from_dict(first)


def _frames_total(tiles, records):
    """Frames of the whole time axis: the end of the last slab, or the frames of the one slab."""
    if any(t.t is not None for t in tiles):
        return max(t.t[1] for t in tiles)
    seen = {}
    for t, rec in zip(tiles, records):
        seen.setdefault(t.slab, int(rec["meta"]["shape"][0]))
    return sum(seen.values())


def _bundle(spec, tiles, records, out_path, n_frames, margins=(0, 0, 0)):
    """Writes the container, one chunk per tile over the tile widened by ``margins`` (the
    manifest's "overlap" when not 0); returns the metadata and the chunk entries."""
    from dazuze.format.chunk_io import encode_chunk_filename
    from dazuze.format.container import ContainerWriter
    from dazuze.format.manifest import AxisChunking, ChunkEntry, Manifest

    n_bands = len(records[0]["meta"].get("bands", [])) or int(records[0]["meta"]["shape"][3])
    shape = [n_frames, spec.height, spec.width, n_bands]
    first_slab = [t for t in tiles if t.slab == 0]
    row_sizes = [t.shape[0] for t in first_slab if t.col == 0]
    col_sizes = [t.shape[1] for t in first_slab if t.row == 0]
    slab_sizes = [b - a for a, b in (t.frames(n_frames) for t in tiles if t.row == 0 and t.col == 0)]
    grid = {"time": _axis_chunking(AxisChunking, slab_sizes),
            "y": _axis_chunking(AxisChunking, row_sizes),
            "x": _axis_chunking(AxisChunking, col_sizes)}
    entries, members = [], []
    for core, rec in zip(tiles, records):
        tile = widened(core, margins, spec.height, spec.width, n_frames)
        t0, t1 = tile.frames(n_frames)
        tshape = rec["meta"]["shape"]
        if list(tshape[:3]) != [t1 - t0, tile.shape[0], tile.shape[1]]:
            raise RuntimeError(f"{tile.describe()}: the tile's cube is {tshape}, expected "
                               f"[{t1 - t0}, {tile.shape[0]}, {tile.shape[1]}, ...]")
        size = os.path.getsize(rec["blob"])
        if size != rec["size_bytes"]:
            raise RuntimeError(f"{tile.describe()}: its chunk blob {rec['blob']} holds {size} bytes, "
                               f"the save reported {rec['size_bytes']}")
        name = encode_chunk_filename([tile.slab, tile.row, tile.col], ["time", "y", "x"])
        entries.append(ChunkEntry(id=[tile.slab, tile.row, tile.col],
                                  bounds={"time": [t0, t1], "y": list(tile.y), "x": list(tile.x)},
                                  file=name, size_bytes=size,
                                  empty=any(margins) and not rec.get("trained", True)))
        members.append((name, rec["blob"]))
    meta = _outer_meta(spec, tiles, records, shape, margins)
    overlap = {a: int(m) for a, m in zip(("time", "y", "x"), margins) if m}
    manifest = Manifest(chunk_grid=grid, chunks=[e for e in entries if e is not None], overlap=overlap or None)
    with ContainerWriter(out_path, meta, manifest) as out:  # one blob at a time, copied from its file
        for name, blob_path in members:
            out.add(name, blob_path)
    return meta, entries


def encode_tiled(source, out_path, *, tile, variable=None, valid_range=None, client=None, scratch_dir=None,
                 n_workers=None, timeout=None, measure=True, resume=False, **settings):
    """Encode ``source`` in tiles of ``tile`` = (rows, cols) pixels into one container at ``out_path``.

    ``settings`` are the compressor's settings for every tile, by the name of the call
    that takes them: load (``scale_factor``; folders also ``mode``, ``tile_name``,
    ``expected_bands``, ``p99_removal``, ``year_range``), preparation (``use_log``,
    ``block_size``, also given to the model), the model (the ``build_zolv_model``
    keywords; ``DEFAULT_MODEL`` fills the rest), ``fit`` keywords and the
    ``save_chunk_blob`` keywords (``quantization_bit``, ``mask_mode``,
    ``save_residuals``, ``residual_threshold``, ``residual_dtype``; the threshold, one
    number or one per band, is in physical units for every source); besides
    ``train_mode`` (default "native_cpu"), ``streaming`` (stream each tile's window
    instead of loading it into memory; Zarr only) and ``engine_threads`` (fixed engine
    threads per task instead of cores / tasks per machine).

    ``overlap``: pixels (frames) each tile reaches into its neighbours along the rows and the
    columns (and the time axis when it is cut), blended by the reader (None: ``tile_margins``'
    default, 4 % of the tile's shorter side and 3 % of a slab; 0: tiles side by side);
    see the module's notes.

    ``rmse``: the user's RMSE target (physical units, one value or one per band); every
    tile runs the rate control on its own window to meet it (see the module's notes), with
    ``step_budget`` steps per fit (default ``dazuze.chooser.STEP_BUDGET``) and ``max_fits``
    fits at most (default 3); model and fit keywords given then are fixed for the loop.
    Each tile's summary then carries ``rate``: met, RMSE from its file, fits, weight bits
    (the RMSE its target was held to: blend-weighted for overlapping tiles, and for a tile
    trained after its neighbours its share of the blended error).

    ``n_workers`` sizes the LocalCluster made when ``client`` is None; ``timeout``
    (seconds) bounds the whole run. With ``measure`` the summary carries every tile's
    errors measured from the written file (``measure_file``). With ``resume`` the tiles
    an earlier failed run of the same source and settings finished are taken from its
    folder instead of being encoded again.

    Returns the summary record (see ``summary_record``).
    """
    with _terminate_as_interrupt():
        return _encode_tiled(source, out_path, tile, variable, valid_range, client, scratch_dir, n_workers, timeout,
                             measure, resume, settings)


class Terminated(BaseException):
    """The tiled driver got SIGTERM: it ends as after a Ctrl-C, then dies of the signal."""


@contextlib.contextmanager
def _terminate_as_interrupt():
    """SIGTERM during the run raises ``Terminated`` on the main thread (so the run stops,
    cancels its tiles and removes its scratch folder as after a Ctrl-C); once that clean-up
    is done the signal's default action ends the process. Further SIGTERMs during the
    clean-up are held back. Off the main thread, or when SIGTERM has a handler of its own,
    nothing changes."""
    import signal

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGTERM)
    if previous != signal.SIG_DFL:
        yield
        return
    got = []

    def handler(signum, frame):
        if not got:
            got.append(signum)
            raise Terminated(f"the tiled run got signal {signum} (SIGTERM)")

    signal.signal(signal.SIGTERM, handler)
    try:
        yield
    except Terminated:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
        raise
    finally:
        if signal.getsignal(signal.SIGTERM) is handler:
            signal.signal(signal.SIGTERM, previous)


def _fingerprint(spec):
    """What identifies the source for kept tiles: its path and grid, and its Zarr metadata
    files or its rasters' names, sizes and modification times."""
    import hashlib

    h = hashlib.sha256()
    fields = {k: v for k, v in vars(spec).items()}
    fields["path"] = os.path.realpath(spec.path)
    h.update(repr(sorted(fields.items())).encode())
    if spec.kind == "zarr":
        names = ["."] + sorted(n for n in os.listdir(spec.path) if os.path.isdir(os.path.join(spec.path, n)))
        for n in names:
            for f in (".zgroup", ".zattrs", ".zmetadata", ".zarray", "zarr.json"):
                fp = os.path.join(spec.path, n, f)
                if os.path.isfile(fp):
                    h.update(f"{n}/{f}".encode())
                    with open(fp, "rb") as fh:
                        h.update(fh.read())
    else:
        for n in spec.names:
            st = os.stat(os.path.join(spec.path, n))
            h.update(f"{n} {st.st_size} {st.st_mtime_ns}".encode())
    return h.hexdigest()


def run_key(spec, settings, out_path):
    """Hash of the source, of the settings that shape the tiles' blobs (not the engine
    threads) and of the output path: the name of the folder that keeps a run's finished tiles."""
    import hashlib
    import json
    from dataclasses import asdict

    shaping = asdict(settings)
    shaping.pop("engine_threads", None)
    text = json.dumps({"source": _fingerprint(spec), "settings": shaping, "out": os.path.realpath(out_path)},
                      sort_keys=True, default=repr)
    return hashlib.sha256(text.encode()).hexdigest()[:20]


def tile_stem(tile):
    """File name of a finished tile in the run's folder: its bounds on every axis."""
    t = getattr(tile, "t", None)
    frames = "" if t is None else f"-t{t[0]}_{t[1]}"
    return f"tile{frames}-y{tile.y[0]}_{tile.y[1]}-x{tile.x[0]}_{tile.x[1]}"


def _kept_record(folder, tile):
    """The record of a tile a run with the same key finished, or None."""
    import json

    stem = tile_stem(tile)
    try:
        with open(os.path.join(folder, stem + ".json"), "rb") as fh:
            rec = json.loads(fh.read())
        blob = os.path.join(folder, stem + ".zolvc")
        if os.path.getsize(blob) != int(rec["size_bytes"]):
            return None
    except (OSError, ValueError, KeyError, TypeError):
        return None
    rec["blob"] = blob
    rec["index"] = tile.index
    rec["resumed"] = True
    return rec


def _finished_tiles(folder):
    try:
        return sorted(n for n in os.listdir(folder) if n.startswith("tile-") and n.endswith(".json"))
    except OSError:
        return []


@contextlib.contextmanager
def _run_folder(parent, key, resume):
    """The run's folder ``parent/.dazuze-tiles-<key>``, locked for this run. Without ``resume``
    what an earlier run left there is removed first."""
    import fcntl

    folder = os.path.join(parent, f".dazuze-tiles-{key}")
    os.makedirs(folder, exist_ok=True)
    lock = open(os.path.join(folder, ".lock"), "ab")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        lock.close()
        raise RuntimeError(f"another tiled run of the same source, settings and output uses {folder}") from None
    try:
        if not resume:
            for n in os.listdir(folder):
                if n != ".lock":
                    path = os.path.join(folder, n)
                    shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.unlink(path)
        shutil.rmtree(os.path.join(folder, _WORK), ignore_errors=True)
        os.makedirs(os.path.join(folder, _WORK))
        open(os.path.join(folder, _ACTIVE), "wb").close()
        yield folder
    finally:
        lock.close()


def finished_first(tiles, settings, spec):
    """Per tile (by index), the cells of the neighbours that are trained before it and counted
    in its target: with an RMSE target and overlapping tiles, the tiles of odd parity on the
    grid (slab + row + col) follow the even ones whose windows reach theirs, so each of them
    is held to its share of the blended error where they overlap (``finished_blend``); every
    seam lies between an even and an odd tile. Empty otherwise: the tiles run in any order."""
    margins = settings.overlap or (0, 0, 0)
    after = {t.index: [] for t in tiles}
    if settings.rmse is None or not any(margins):
        return after
    wide = {t.index: widened(t, margins, spec.height, spec.width, spec.n_frames) for t in tiles}
    first = [t for t in tiles if (t.slab + t.row + t.col) % 2 == 0]
    for t in tiles:
        if (t.slab + t.row + t.col) % 2:
            after[t.index] = [n for n in first
                              if window_overlap(wide[n.index], wide[t.index], spec.n_frames) is not None]
    return after


def unused_shares(tiles, after, n_frames):
    """Per tile (by index), for each cell of ``after[index]`` (``finished_first``), the part
    of what that neighbour's file left of the target the tile takes: the neighbours that
    follow one tile share it by the size of their cells (frames x rows x cols), so the parts
    of one tile add up to 1."""
    def size(t):
        t0, t1 = t.frames(n_frames)
        return (t1 - t0) * t.shape[0] * t.shape[1]

    by_index = {t.index: t for t in tiles}
    behind = {}  # a tile finished first: the total size of the tiles that follow it
    for i, cells in after.items():
        for n in cells:
            behind[n.index] = behind.get(n.index, 0) + size(by_index[i])
    return {i: [size(by_index[i]) / behind[n.index] for n in cells] for i, cells in after.items()}


def _encode_tiled(source, out_path, tile, variable, valid_range, client, scratch_dir, n_workers, timeout, measure,
                  resume, settings):
    t_start = time.perf_counter()
    check_paths(source, out_path, scratch_dir)
    out_path = os.path.abspath(os.fspath(out_path))
    spec = describe_source(source, variable, valid_range, settings.get("scale_factor"))
    tset = TileSettings.from_keywords(spec.kind, settings)
    if tset.rmse is not None and len(tset.rmse) not in (1, spec.n_bands):
        raise ValueError(f"rmse gives {len(tset.rmse)} targets; {spec.path} has {spec.n_bands} band(s): "
                         "give one target or one per band")
    tiles = tile_grid(spec.height, spec.width, tile, spec.n_frames)
    if tiles[0].t is not None and spec.kind != "zarr":
        raise ValueError("tile=(frames, rows, cols) cuts the time axis of a Zarr store only; "
                         "give a GeoTIFF folder tile=(rows, cols)")
    tset.overlap = tile_margins(tiles, tset.overlap)
    biggest = max(t.shape[0] * t.shape[1] * (t.t[1] - t.t[0] if t.t else spec.n_frames)
                  for t in (widened(t, tset.overlap, spec.height, spec.width, spec.n_frames) for t in tiles))
    parent = scratch_dir if scratch_dir is not None else os.path.dirname(out_path)
    os.makedirs(parent, exist_ok=True)
    deadline = None if timeout is None else time.monotonic() + float(timeout)
    key = run_key(spec, tset, out_path)
    run = f"dazuze-{key}-{os.getpid()}-{time.monotonic_ns()}-"  # unique to this run
    keep = False
    with _run_folder(parent, key, resume) as scratch:
        try:
            records = [_kept_record(scratch, t) if resume else None for t in tiles]
            todo = [t for t, r in zip(tiles, records) if r is None]
            with _client_for(client, len(todo) or 1, biggest * spec.n_bands * 4, n_workers) as c:
                futures = []
                try:
                    _await_workers(c, deadline, len(tiles) - len(todo), len(tiles))
                    per_host = _tasks_per_host(c)
                    after = finished_first(tiles, tset, spec)
                    shares = unused_shares(tiles, after, spec.n_frames)
                    todo.sort(key=lambda t: (bool(after[t.index]), t.index))
                    by_index = {}
                    for t in todo:
                        deps = [by_index[n.index] for n in after[t.index] if n.index in by_index]
                        job = TileJob(spec, widened(t, tset.overlap, spec.height, spec.width, spec.n_frames), tset,
                                      scratch, per_host, stem=tile_stem(t), core=t, after=tuple(after[t.index]),
                                      shares=tuple(shares[t.index]))
                        by_index[t.index] = c.submit(encode_tile, job, deps or None, key=f"{run}tile-{t.index}",
                                                     retries=1, pure=False)
                    futures = [by_index[t.index] for t in todo]
                    got = _collect(futures, todo, deadline, spec.path, timeout, "tiles encoded", c,
                                   done_before=len(tiles) - len(todo), total=len(tiles))
                    for t, r in zip(todo, got):
                        records[t.index] = r
                    if not any(r.get("trained", True) for r in records):
                        raise ValueError(f"{spec.path} holds no valid value: every pixel of every tile is no data "
                                         "(a pixel is no data when any of its bands is; check the nodata or fill "
                                         "value, valid_range and scale_factor)")
                    n_frames = _frames_total(tiles, records)
                    # the container is written and measured in the run's folder, and copied into place
                    # only when the run has ended well: a run that fails or times out on the way leaves
                    # the output (and any file it would replace) as it was
                    staged = os.path.join(scratch, _STAGED)
                    meta, entries = _bundle(spec, tiles, records, staged, n_frames, tset.overlap)
                    summary = summary_record(staged, spec, tiles, records, entries, meta)
                    summary["path"] = out_path
                    summary["encode_seconds"] = time.perf_counter() - t_start
                    summary["resumed"] = len(tiles) - len(todo)
                    if measure:
                        checks = [c.submit(measure_tile, staged, spec, t, os.path.join(scratch, _WORK), tset.load,
                                           pure=False, key=f"{run}check-{t.index}") for t in tiles]
                        futures += checks
                        _add_errors(summary, _collect(checks, tiles, deadline, out_path, timeout, "tiles measured",
                                                      c))
                    from dazuze.format.container import atomic_copy

                    atomic_copy(staged, out_path)
                except BaseException:
                    if _client_alive(c):
                        with contextlib.suppress(Exception):
                            c.cancel(futures, force=True)
                        if client is not None:
                            # cancelled tasks still running keep writing into the run's folder: let them end
                            # (the workers of a cluster of this run's own end with it, before the folder goes)
                            _wait_quiet(c, run, deadline)
                    raise
        except BaseException as exc:
            # finished tiles stay for a resumed run after a failed tile, a timeout or a lost cluster,
            # and after anything but bad data when this run was itself resumable
            keep = bool(_finished_tiles(scratch)) and (
                isinstance(exc, (TileError, TimeoutError)) or (resume and not isinstance(exc, ValueError)))
            if keep:
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(scratch, _ACTIVE))
                shutil.rmtree(os.path.join(scratch, _WORK), ignore_errors=True)
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(scratch, _STAGED))
                if isinstance(exc, TileError):
                    exc.kept = scratch
                elif isinstance(exc, TimeoutError) and exc.args:
                    exc.args = (f"{exc.args[0]}; the finished tiles are kept in {scratch}: "
                                "encode_tiled(..., resume=True) runs only the rest",) + exc.args[1:]
            raise
        finally:
            if not keep:
                shutil.rmtree(scratch, ignore_errors=True)
    summary["seconds"] = time.perf_counter() - t_start
    return summary


def _client_alive(client):
    return getattr(client, "status", "running") == "running"


def _await_workers(client, deadline, done, total):
    """Waits (up to ``WORKER_WAIT`` s, or the run's deadline) for at least one Dask worker."""
    wait_until = time.monotonic() + WORKER_WAIT
    if deadline is not None:
        wait_until = min(wait_until, deadline)
    while not client.scheduler_info().get("workers"):
        if time.monotonic() >= wait_until:
            raise TileError(None, RuntimeError(
                f"no Dask worker joined the scheduler {client.scheduler.address} within {WORKER_WAIT:.0f} s "
                "(check that the workers start and can import dazuze)"), done, total,
                what="the tiled run has no worker")
        time.sleep(0.2)
        with contextlib.suppress(Exception):
            client.sync(client._update_scheduler_info)


def _progress_line(label, done, total, elapsed):
    """"tiles encoded 3 / 8, 12 s elapsed, ETA 20 s": the time left as the mean time per tile so far."""
    line = f"  {label} {done} / {total}, {elapsed:.0f} s elapsed"
    if done < total:
        line += f", ETA {elapsed / max(done, 1) * (total - done):.0f} s"
    return line


def _collect(futures, tiles, deadline, what, timeout, label=None, client=None, done_before=0, total=None):
    """Results of the tiles' futures in tile order; the first tile that fails for good raises
    TileError, and so does a lost scheduler or a cluster left without workers for
    ``WORKER_WAIT`` s. With ``label`` a progress line is printed as each tile finishes;
    ``done_before`` tiles (of ``total``) were done before."""
    from distributed import wait

    total = len(futures) + done_before if total is None else total
    by_key = {f.key: (i, t) for i, (f, t) in enumerate(zip(futures, tiles))}
    results = [None] * len(futures)
    pending = list(futures)
    started, n_done = time.monotonic(), 0
    no_worker_since = None
    while pending:
        remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
        step = 1.0 if client is not None else remaining
        if remaining is not None and step is not None:
            step = min(step, remaining)
        try:
            done, not_done = wait(pending, timeout=step, return_when="FIRST_COMPLETED")
        except TimeoutError:
            if deadline is not None and time.monotonic() >= deadline - 1e-3:
                raise TimeoutError(f"tiled encoding of {what} took longer than {timeout} s "
                                   f"({done_before + n_done} of {total} tiles done)") from None
            done, not_done = set(), set(pending)
        except Exception as exc:  # the scheduler is gone: every future is cancelled
            raise TileError(None, exc, done_before + n_done, total, what="the tiled run lost its Dask scheduler") \
                from exc
        if client is not None and not _client_alive(client):
            raise TileError(None, RuntimeError(f"the client is {client.status}"), done_before + n_done, total,
                            what="the tiled run lost its Dask scheduler")
        for fut in sorted(done, key=lambda f: by_key[f.key][0]):  # a tile before those that waited for it
            i, t = by_key[fut.key]
            if fut.status == "error":
                try:
                    exc = fut.exception()
                except Exception as lost:  # the error could not be fetched: the scheduler is gone
                    raise TileError(None, lost, done_before + n_done, total,
                                    what="the tiled run lost its Dask scheduler") from lost
                raise TileError(t, exc, done_before + n_done, total) from exc
            if fut.status != "finished":
                raise TileError(t, RuntimeError(f"the task ended as {fut.status!r}"), done_before + n_done, total)
            try:
                results[i] = fut.result()
            except Exception as exc:  # finished, but its result could not be fetched: the scheduler is gone
                raise TileError(None, exc, done_before + n_done, total,
                                what="the tiled run lost its Dask scheduler") from exc
            n_done += 1
            if label:
                say(_progress_line(label, done_before + n_done, total, time.monotonic() - started), flush=True)
        pending = list(not_done)
        if pending and client is not None:
            if client.scheduler_info().get("workers"):
                no_worker_since = None
            elif no_worker_since is None:
                no_worker_since = time.monotonic()
            elif time.monotonic() - no_worker_since > WORKER_WAIT:
                raise TileError(None, RuntimeError(f"no Dask worker for {WORKER_WAIT:.0f} s"), done_before + n_done,
                                total, what="the tiled run lost all its workers")
    return results


def _running_keys(prefix, dask_worker=None):
    state = dask_worker.state
    return [ts.key for ts in set(state.executing) | set(state.long_running) if str(ts.key).startswith(prefix)]


def _wait_quiet(client, prefix, deadline, poll=0.2):
    """Wait until no worker runs a task whose key starts with ``prefix`` (or the deadline passes)."""
    while deadline is None or time.monotonic() < deadline:
        try:
            running = client.run(_running_keys, prefix)
        except Exception:  # a worker gone meanwhile runs nothing of ours
            return
        if not any(running.values()):
            return
        time.sleep(poll)


# -------------------------------------------------------------------------------- the summary


def summary_record(out_path, spec, tiles, records, entries, meta):
    """Chunks, bytes and ratios of a tiled container, per tile and in total. A tile's "bounds"
    are its own cell, its "extent" the bounds of its chunk (wider when the tiles overlap)."""
    n_frames, _, _, n_bands = meta.shape
    file_bytes = os.path.getsize(out_path)
    raw_total = int(n_frames) * spec.height * spec.width * int(n_bands) * 4
    per_tile = []
    for t, rec, e in zip(tiles, records, entries):
        t0, t1 = t.frames(n_frames)
        raw = (t1 - t0) * t.shape[0] * t.shape[1] * int(n_bands) * 4
        size = 0 if e is None else int(e.size_bytes)
        per_tile.append({
            "index": t.index, "id": [t.slab, t.row, t.col],
            "bounds": {"time": [t0, t1], "y": list(t.y), "x": list(t.x)},
            "extent": None if e is None else dict(e.bounds),
            "chunk_bytes": size, "raw_bytes": raw, "ratio": raw / max(1, size),
            "empty": not rec.get("trained", True),
            "has_residuals": bool(rec["chunk_meta"].get("has_residuals")) and e is not None, "meta": rec["meta"],
            "worker": rec["worker"], "engine_threads": rec["engine_threads"], "peak_rss": rec["peak_rss"],
            "seconds": rec["seconds"], "fit_seconds": rec["fit_seconds"], "resumed": bool(rec.get("resumed")),
            "rate": rec.get("rate"), "errors": None})
    return {"path": out_path, "chunks": sum(e is not None for e in entries), "bytes": file_bytes, "raw_bytes": raw_total,
            "ratio": raw_total / max(1, file_bytes), "bands": [b.name for b in meta.bands],
            "tiles": per_tile, "errors": None}


def source_window(spec, tile, scratch, load=None):
    """The tile's window of the source as float32 (T, rows, cols, C) in physical units, NaN = no data.

    It is read through the same public paths as the encoding (a window store, or window
    rasters, in ``scratch``); a Zarr window is clipped to the valid range as the encoder
    clips it.
    """
    load = dict(load or {})
    base = os.path.join(scratch, f"check{tile.index:05d}")
    try:
        if spec.kind == "zarr":
            _write_zarr_window(spec, tile, base + ".zarr")
            return _window_cube(spec, base + ".zarr", load)
        _write_folder_window(spec, tile, base + "_frames")
        with contextlib.redirect_stdout(io.StringIO()):
            return _window_cube(spec, base + "_frames", load)
    finally:
        shutil.rmtree(base + ".zarr", ignore_errors=True)
        shutil.rmtree(base + "_frames", ignore_errors=True)


def measure_tile(out_path, spec, tile, scratch, load=None):
    """Errors of one tile of the written file against the source, per band, in physical units."""
    from dazuze.decode import reconstruct

    os.environ.setdefault("DAZUZE_NATIVE_THREADS", str(_cores()))
    try:
        with _tile_training():
            frames = slice(None) if tile.t is None else slice(*tile.t)
            rebuilt = reconstruct(out_path, window=(frames, slice(*tile.y), slice(*tile.x)))
            truth = source_window(spec, tile, scratch, load)
            return _errors(rebuilt, truth)
    finally:
        if not os.path.exists(os.path.join(os.path.dirname(scratch), _ACTIVE)):
            # the run ended without this task (cancelled after a timeout): leave nothing behind
            with contextlib.suppress(OSError):
                os.rmdir(scratch)


def _errors(rebuilt, truth, frames=8):
    """The tile's running per-band error sums (``dazuze.metrics``' rule: values finite in the
    source count), a few frames at a time."""
    acc = BandErrors(truth.shape[-1])
    for t0 in range(0, truth.shape[0], frames):
        acc.add(rebuilt[t0:t0 + frames], truth[t0:t0 + frames])
    return acc


def _finish(acc):
    # a tile without a counted value reports zeros and "n_valid" 0
    return [{"rmse": e["rmse"] if e["n"] else 0.0, "mae": e["mae"] if e["n"] else 0.0,
             "max": e["max"] if e["n"] else 0.0, "n_valid": e["n"], "lost": e["lost"]} for e in acc.result()]


def _add_errors(summary, errors):
    total = None
    for t, acc in zip(summary["tiles"], errors):
        t["errors"] = _finish(acc)
        total = BandErrors(len(acc.n)) if total is None else total
        total.merge(acc)
    summary["errors"] = _finish(total) if total else None


def print_summary(summary, file=None):
    """Print the per-tile and total ratio and errors of a tiled container."""
    out = file
    emit = say if out is None else (lambda text: print(text, file=out))
    names = summary.get("bands") or []

    def err_text(errs):
        if not errs:
            return "errors not measured"
        return "  ".join(f"{n} rmse {e['rmse']:.4g} max {e['max']:.4g}" if e["n_valid"] else f"{n} no valid value"
                         for n, e in zip(names, errs))

    emit(f"tiled container {summary['path']}: {summary['chunks']} chunks, {summary['bytes']:,} bytes, "
         f"ratio {summary['ratio']:.2f} : 1 against {summary['raw_bytes']:,} raw float32 bytes")
    for t in summary["tiles"]:
        b = t["bounds"]
        rate = t.get("rate")
        aim = "" if not rate else (f", target {'met' if rate['met'] else 'missed'} in {rate['fits']} fit"
                                   f"{'s' if rate['fits'] != 1 else ''} ({rate['settings']})")
        emit(f"  tile {t['index']:>3} y {b['y'][0]}:{b['y'][1]} x {b['x'][0]}:{b['x'][1]}: "
             f"{t['chunk_bytes']:,} bytes, ratio {t['ratio']:.2f} : 1, {err_text(t['errors'])}{aim}")
    emit(f"  total: {err_text(summary['errors'])}")
