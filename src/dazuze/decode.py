"""Rebuild a data cube from a .zolv container (or one chunk blob) with the real engine.

    from dazuze.decode import reconstruct
    cube = reconstruct("run.zolv")                    # float32 (T, H, W, C), NaN = no data
    part = reconstruct("run.zolv", window=(0, 6, 10, 20, 0, 40))   # frames 0-5, rows 10-19, columns 0-39

For every chunk the manifest lists (or only those a window touches) the chunk's model is
rebuilt: ``NativeTrainer`` engines from the chunk's "model_config", loaded with the weights
as the weight section stores them (``decode_weights``). Every block cell of every frame of
the chunk that holds a valid pixel is run through the engine's forward pass with the
coordinates the compressor trains on (cells the mask says hold no data at all are skipped:
they come out as NaN whatever the model says):

* space: the chunk's own block grid of ceil(H / bh) x ceil(W / bw) cells, cell (i, j) at
  x = (j + 0.5) / w, y = (i + 0.5) / h (float32), H and W being the chunk's extent;
* time: the normalised time of each frame of the whole time axis (``normalize_time`` of the
  dataset's time values over its global start and end), taken at the chunk's frames.

A model output row holds bh x bw slots of C bands (slot = sub_row * bw + sub_column); each
value is mapped back as ``v * (max - min) + min`` in float32 with the chunk's
"train_data_range" (for a band whose float32 width max - min overflows, in float64 and
rounded once to float32: the compressor's replays' mapping, bit for bit), then ``expm1``
when the dataset was log-transformed. The residual track
of a rectified chunk is added to the values it names, pixels the mask flags as no data
become NaN, and a band's "value_mapping" (physical = value * "scale" + "offset", recorded
for cubes that were scaled to [0, 1] by a valid range) brings the values to physical units.
Each chunk's block is placed at its [start, end) bounds in the whole-grid output; where
the manifest says the chunks overlap, they are blended there (``dazuze.format.blend``).

Decoding runs on all cores in one engine call per chunk (``native_trainer.decode_cells``,
without the interpreter): the features that do not depend on the frame (the spatial grid's,
and a latent model's code) are computed once per cell, a block of cells at a time, the time
features once per frame, and the decoder runs over cells x frames in tiles on a pool of
threads, writing the values in the training range (and, without a residual track or log
values, mapped to physical units) straight into the output's pixels. Log values are written
per cell and get ``expm1`` per slab of frames; the other per-frame steps (placement of log
blocks, residual track, mask of a block, mapping after a track) run per slab of frames too.
The values are bit for bit those of the engine's forward pass over the whole chunk at once.

Every record is checked before anything is allocated from it: the dataset shape against
its bands, time values and the manifest's chunk grid (which the chunks must cover once
each), each chunk's model (its parameter layout computed from "model_config" must be the
weight section's), and the metadata that scales values ("train_data_range",
"value_mapping", "use_log"). A fault raises ``ValueError`` naming the file and the member;
a cube too large for the memory available raises ``MemoryError`` saying what it was
allocating.
"""
import contextlib
from dataclasses import dataclass
import math
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Optional

import numpy as np

from dazuze.format._jsonable import build_record
from dazuze.format.chunk_io import (ChunkMeta, check_weight_recipe, decode_mask, decode_residuals, decode_weights,
                                    model_layout, read_chunk_bytes)
from dazuze.format.blend import blended_placements
from dazuze.format.dense_residual import DENSE_LAYOUTS, dense_corrections, residual_layout
from dazuze.format.meta import VALUE_MAPPING_KEY, Meta, cube_value_mapping
from dazuze.utils.date_utils import normalize_time

__all__ = ["reconstruct", "reconstruct_chunk", "residual_half_steps", "time_coordinates", "error_stats",
           "cube_mapping"]

_AXES = ("time", "y", "x")
MAX_BANDS = 65536
# Memory of a chunk's decoding engine (it holds its parameters four times) and the features
# it keeps per cell; a grid of more cells than that holds is decoded a block of cells at a time.
ENGINE_MEMORY_BUDGET = 1 << 30
_F32_MAX = float(np.finfo(np.float32).max)


# --------------------------------------------------------------------------- naming faults


@contextlib.contextmanager
def _naming(prefix):
    """Faults of the records read inside, as ``ValueError`` (or ``MemoryError``) led by ``prefix``."""
    try:
        yield
    except ValueError as exc:
        if str(exc).startswith(prefix):
            raise
        raise ValueError(f"{prefix}: {exc}") from exc
    except (TypeError, KeyError, IndexError, AttributeError, OverflowError) as exc:
        raise ValueError(f"{prefix}: malformed record ({type(exc).__name__}: {exc})") from exc
    except MemoryError as exc:
        if str(exc).startswith(prefix):
            raise
        raise MemoryError(f"{prefix}: {exc or 'out of memory'}") from exc


def _allocate(shape, dtype, what, fill=None):
    shape = tuple(int(v) for v in shape)
    nbytes = math.prod(shape) * np.dtype(dtype).itemsize
    try:
        return np.empty(shape, dtype) if fill is None else np.full(shape, fill, dtype)
    except (MemoryError, ValueError) as exc:
        raise MemoryError(f"cannot allocate {nbytes / 2 ** 30:.2f} GiB for {what} of shape {list(shape)}") from exc


# --------------------------------------------------------------------------- dataset records


def _as_meta(meta):
    """A ``Meta`` and the raw map it came from (None for a ``Meta`` given as it is)."""
    if isinstance(meta, Meta):
        return meta, None
    if isinstance(meta, dict):
        fields = {k: v for k, v in meta.items() if k != "format_version"}
        return build_record("the dataset metadata", Meta.from_dict, fields), meta
    raise ValueError(f"dataset metadata must be a Meta or its map, got {type(meta).__name__}")


def _whole(v):
    return not isinstance(v, (bool, np.bool_)) and isinstance(v, (int, np.integer))


def _number(v):
    return not isinstance(v, (bool, np.bool_)) and isinstance(v, (int, float, np.integer, np.floating))


@dataclass
class _Dataset:
    """The checked dataset record: shape (T, H, W, C), the frames' time coordinates, whether
    values were log-transformed and the per band (scale, offset) to physical units (or None)."""

    shape: tuple
    t_coords: np.ndarray
    use_log: bool
    mappings: Optional[list]


def _dataset(meta, raw=None):
    shape = list(meta.shape)
    if len(shape) != 4 or not all(_whole(v) and v >= 1 for v in shape):
        raise ValueError(f"the key 'shape' must list four whole numbers of 1 or more (time, y, x, band), got {shape}")
    T, H, W, C = (int(v) for v in shape)
    if C > MAX_BANDS:
        raise ValueError(f"the key 'shape' gives {C} bands, more than {MAX_BANDS}")
    if meta.bands and len(meta.bands) != C:
        raise ValueError(f"the key 'shape' gives {C} bands, the key 'bands' describes {len(meta.bands)}")
    use_log = meta.use_log
    if raw is not None and raw.get("use_log") is not None:
        use_log = raw["use_log"]
    if not isinstance(use_log, (bool, np.bool_)):
        raise ValueError(f"the key 'use_log' must be true or false, got {use_log!r}")
    mappings, found = [], False
    for b, band in enumerate(meta.bands):
        m = band.extras.get(VALUE_MAPPING_KEY) if isinstance(band.extras, dict) else None
        if m is None:
            mappings.append((1.0, 0.0))
            continue
        key = f"bands[{b}].{VALUE_MAPPING_KEY}"
        if not isinstance(m, dict):
            raise ValueError(f"the key {key!r} must be a map of 'scale' and 'offset', got {m!r}")
        pair = []
        for part, default in (("scale", 1.0), ("offset", 0.0)):
            v = m.get(part, default)
            if not _number(v) or not math.isfinite(float(v)) or abs(float(v)) > _F32_MAX:
                raise ValueError(f"the key '{key}.{part}' must be a finite number, got {v!r}")
            pair.append(float(v))
        if pair[0] == 0.0:
            raise ValueError(f"the key '{key}.scale' must not be 0")
        mappings.append(tuple(pair))
        found = True
    return _Dataset((T, H, W, C), time_coordinates(meta), bool(use_log), mappings if found else None)


def time_coordinates(meta):
    """The engine's time coordinate of every frame of a dataset (float32, one per frame)."""
    meta, _ = _as_meta(meta)
    T = int(meta.n_frames)
    if meta.time is None or not meta.time.values:
        if T == 1:
            return np.zeros(1, np.float32)
        raise ValueError("the dataset metadata holds no time values; the frames' time coordinates are unknown")
    values = meta.time.values
    if len(values) != T:
        raise ValueError(f"the key 'time' holds {len(values)} values for {T} frames")
    try:
        t = np.asarray(normalize_time(list(values), meta.time.global_start, meta.time.global_end),
                       dtype=np.float32)
    except (TypeError, ValueError, OverflowError) as exc:
        raise ValueError(f"the key 'time' does not hold dates: {exc}") from exc
    if t.shape != (T,) or not np.isfinite(t).all():
        raise ValueError("the key 'time' gives the frames time coordinates that are not finite")
    return t


def _window_bounds(window, shape):
    """(t0, t1, y0, y1, x0, x1) of a window over a (T, H, W) grid, checked."""
    T, H, W = (int(v) for v in shape[:3])
    if window is None:
        return (0, T, 0, H, 0, W)
    try:
        items = list(window)
    except TypeError:
        raise ValueError(f"window must be (t0, t1, y0, y1, x0, x1) or three slices (time, y, x), "
                         f"got {window!r}") from None
    if len(items) == 3 and all(isinstance(s, slice) for s in items):
        out = []
        for s, n, name in zip(items, (T, H, W), _AXES):
            if s.step not in (None, 1):
                raise ValueError(f"window: the {name} slice must have step 1, got {s.step}")
            for v in (s.start, s.stop):
                if v is not None and not _whole(v):
                    raise ValueError(f"window: the {name} slice bounds must be whole numbers, got {s!r}")
            lo, hi, _ = s.indices(n)
            out += [lo, max(lo, hi)]
        items = out
    if len(items) != 6:
        raise ValueError("window must be (t0, t1, y0, y1, x0, x1) or three slices (time, y, x), "
                         f"got {window!r}")
    if not all(_whole(v) for v in items):
        raise ValueError(f"window bounds must be whole numbers (not floats or booleans), got {window!r}")
    vals = [int(v) for v in items]
    for k, (n, name) in enumerate(zip((T, H, W), _AXES)):
        lo, hi = vals[2 * k], vals[2 * k + 1]
        if not 0 <= lo <= hi <= n:
            raise ValueError(f"window {name} range [{lo}, {hi}) lies outside [0, {n})")
    return tuple(vals)


def _chunk_bounds(bounds, shape):
    """A chunk's [start, end) per axis as a 6-tuple; None is the whole grid."""
    if bounds is None:
        return (0, int(shape[0]), 0, int(shape[1]), 0, int(shape[2]))
    if not isinstance(bounds, dict):
        raise ValueError(f"chunk bounds must map the axes to [start, end), got {bounds!r}")
    out = []
    for name, n in zip(_AXES, shape[:3]):
        if name not in bounds:
            raise ValueError(f"chunk bounds lack the {name!r} axis: {bounds!r}")
        b = bounds[name]
        if not isinstance(b, (list, tuple)) or len(b) != 2 or not all(_whole(v) for v in b):
            raise ValueError(f"chunk bounds {name} must be [start, end) whole numbers, got {b!r}")
        lo, hi = (int(v) for v in b)
        if not 0 <= lo < hi <= int(n):
            raise ValueError(f"chunk bounds {name} [{lo}, {hi}) lie outside the grid's [0, {n})")
        out += [lo, hi]
    return tuple(out)


def _intersect(a, b):
    return (max(a[0], b[0]), min(a[1], b[1]), max(a[2], b[2]), min(a[3], b[3]), max(a[4], b[4]), min(a[5], b[5]))


def _empty(box):
    return box[0] >= box[1] or box[2] >= box[3] or box[4] >= box[5]


# --------------------------------------------------------------------------- chunk records


@dataclass
class _OutputMap:
    """Per band the mapping of the model's outputs to the training range's values, as the
    compressor's replays map them: float32 ``v * scale + dmin``, or for a ``wide`` band (its
    float32 width overflows) ``v * scale_wide + offset_wide`` in float64, rounded to float32."""

    dmin: np.ndarray
    scale: np.ndarray
    wide: np.ndarray
    scale_wide: np.ndarray
    offset_wide: np.ndarray


def _output_map(train_data_range, C):
    """The output mapping (``_OutputMap``) of the chunk's "train_data_range", checked."""
    dr = train_data_range
    rows = dr if isinstance(dr, (list, tuple)) and dr and isinstance(dr[0], (list, tuple)) else [dr]
    if not all(isinstance(r, (list, tuple)) and len(r) == 2 and all(_number(v) for v in r) for r in rows):
        raise ValueError(f"'train_data_range' must be [min, max] pairs of numbers, got {dr!r}")
    arr = np.asarray(rows, dtype=np.float64)
    if arr.shape[0] == 1 and C > 1:
        arr = np.tile(arr, (C, 1))
    if arr.shape != (C, 2):
        raise ValueError(f"'train_data_range' has shape {arr.shape}; expected ({C}, 2)")
    from dazuze.format._residual_codec import band_mapping

    try:
        return _OutputMap(*band_mapping(arr))
    except ValueError as exc:  # a bound beyond float32, or a reversed pair
        what = str(exc)
        tail = f": {dr!r}" if what == "has a maximum below its minimum" else f", got {dr!r}"
        raise ValueError(f"'train_data_range' {what}{tail}") from None


def _check_value_range(omap, ds):
    """The training range, brought to physical units as the values are, must stay finite in float32."""
    lo = omap.dmin.astype(np.float64)
    hi = lo + np.where(omap.wide, omap.scale_wide, omap.scale.astype(np.float64))
    with np.errstate(over="ignore"):
        if ds.use_log:
            lo, hi = np.expm1(lo), np.expm1(hi)
        if not (np.abs(hi) <= _F32_MAX).all() or not (np.abs(lo) <= _F32_MAX).all():
            raise ValueError("'train_data_range' overflows float32 once mapped back through 'use_log'")
        if ds.mappings is not None:
            for b, (s, o) in enumerate(ds.mappings):
                ends = np.array([lo[b], hi[b]]) * s + o
                if not (np.abs(ends) <= _F32_MAX).all():
                    raise ValueError(f"band {b}'s '{VALUE_MAPPING_KEY}' (scale {s}, offset {o}) maps the training "
                                     f"range [{lo[b]}, {hi[b]}] beyond float32")


@dataclass
class _ChunkModel:
    layout: object
    sizes: list
    omap: _OutputMap


def _chunk_model(payload, ds):
    """The chunk's model and value range checked against its weight recipe and the dataset,
    before anything is built from them."""
    cm = payload.meta
    if not isinstance(cm, ChunkMeta):
        raise ValueError("chunk_bytes must be chunk bytes or a read chunk")
    layout = model_layout(cm.model_config)
    C = ds.shape[3]
    if layout.n_bands != C:
        raise ValueError(f"'model_config' key 'n_bands' is {layout.n_bands}; the dataset has {C} bands")
    sizes = check_weight_recipe(cm.quantization_info, layout, payload.weights)
    omap = _output_map(cm.train_data_range, C)
    _check_value_range(omap, ds)
    return _ChunkModel(layout, sizes, omap)


# --------------------------------------------------------------------------- workers and engines


def _thread_count(threads):
    if threads is None:
        env = os.environ.get("DAZUZE_NATIVE_THREADS", "").strip()
        if env:
            if not env.isdigit() or not 1 <= int(env) <= 4096:
                raise ValueError(f"DAZUZE_NATIVE_THREADS must be a positive integer (got {env!r})")
            return int(env)
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except (AttributeError, OSError):
            return max(1, os.cpu_count() or 1)
    if not _whole(threads) or not 1 <= threads <= 4096:
        raise ValueError(f"threads must be a positive integer (got {threads!r})")
    return int(threads)


# Address space a decoding thread may take beyond what it computes on: its stack and the
# allocator's arena of its own.
_THREAD_ADDRESS = 128 << 20


def _address_room():
    """Bytes of address space the process may still map, or None when it is not limited."""
    import resource

    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    used = 0
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    used = int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return max(0, soft - used)


class _Workers:
    """The worker threads of one reconstruction (none for one thread). Under an address-space
    limit there are no more threads than half the room left holds, and a chunk's engine with
    the features it keeps per cell takes at most a quarter of it."""

    def __init__(self, threads):
        self.n = _thread_count(threads)
        room = _address_room()
        self.engine_budget = ENGINE_MEMORY_BUDGET
        if room is not None:
            self.n = max(1, min(self.n, room // 2 // _THREAD_ADDRESS))
            self.engine_budget = max(1, min(ENGINE_MEMORY_BUDGET, room // 4))
        self._pool = ThreadPoolExecutor(self.n, thread_name_prefix="dazuze-decode") if self.n > 1 else None

    def run(self, fn, items):
        items = list(items)
        if self._pool is None or len(items) <= 1:
            for item in items:
                fn(item)
            return
        futures = []
        try:
            for item in items:
                try:
                    futures.append(self._pool.submit(fn, item))
                except RuntimeError as exc:  # no thread could be started: out of address space
                    raise MemoryError(f"cannot start a decoding thread ({exc}); fewer threads= would do") from exc
            for f in futures:
                f.result()
        finally:
            for f in futures:
                f.cancel()

    def close(self):
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)


def _engine(cfg, model, weights):
    """The engine of a chunk's model (one thread: the decode brings its own), checked against
    the chunk's records and loaded with its weights."""
    from dazuze.encoder.native_trainer import NativeTrainer

    try:
        eng = NativeTrainer(dict(cfg), device="cpu", threads=1)
    except (KeyError, TypeError, ValueError) as exc:
        raise ValueError(f"'model_config' does not build an engine: {exc}") from exc
    except MemoryError as exc:
        raise MemoryError(f"cannot allocate the engine of {model.layout.n_params} parameters") from exc
    _, names = eng.export_weight_components()
    want = [n for n, _ in model.layout.components]
    out_dim = int(getattr(eng, "output_dim", model.layout.output_dim))
    if list(names) != want or out_dim != model.layout.output_dim:
        raise ValueError(f"the engine builds the components {list(names)} of {out_dim} outputs; the chunk's "
                         f"records describe {want} of {model.layout.output_dim}")
    eng.load_weight_components([np.ascontiguousarray(a, dtype=np.float32) for _, a in weights])
    return eng


# --------------------------------------------------------------------------- one chunk


def _residual_track(payload, cb, lwin, C):
    """The residual track of a chunk over the window part ``lwin`` (chunk-local bounds):
    window-local (t, y, x, band) and the float64 corrections, in frame order; None without one."""
    cm = payload.meta
    if not (cm.has_residuals and payload.residual):
        return None
    Tc, Hc, Wc = cb[1] - cb[0], cb[3] - cb[2], cb[5] - cb[4]
    sec = decode_residuals(payload.residual, cm.residual_info, shape=(Tc, Hc, Wc, C))
    if sec.shape is None:
        return None
    lt0, lt1, ly0, ly1, lx0, lx1 = lwin
    pos = sec.positions
    band = pos % C
    pix = pos // C
    x = pix % Wc
    y = (pix // Wc) % Hc
    t = pix // (Wc * Hc)
    keep = (t >= lt0) & (t < lt1) & (y >= ly0) & (y < ly1) & (x >= lx0) & (x < lx1)
    return t[keep] - lt0, y[keep] - ly0, x[keep] - lx0, band[keep], sec.values[keep]


def _dense_corrections(payload, mask, cb, lwin, C):
    """The dense residual code of a chunk over the window part ``lwin``: float64 (t, y, x, C)
    corrections (step x code, 0 where nothing is coded); None when the chunk has no dense code.
    ``mask`` is the chunk's decoded mask section (None without one)."""
    cm = payload.meta
    layout = residual_layout(cm.residual_info) if cm.has_residuals and payload.residual else None
    if layout not in DENSE_LAYOUTS:
        return None
    dtype = cm.residual_info.get("dtype")
    if dtype != "int16":  # the dense code's integers are int16
        raise ValueError(f"residual recipe 'dtype' must be 'int16' for the {layout} layout, got {dtype!r}")
    Tc, Hc, Wc = cb[1] - cb[0], cb[3] - cb[2], cb[5] - cb[4]
    lt0, lt1, ly0, ly1, lx0, lx1 = lwin
    return dense_corrections(payload.residual, mask, (Tc, Hc, Wc, C), (lt0, lt1), layout)[:, ly0:ly1, lx0:lx1]


def _apply_residual_track(dest, track, cuts, f0, f1):
    """Add the corrections of frames [f0, f1) of a residual track to ``dest`` (float64 sums)."""
    t, y, x, band, corr = (a[cuts[f0]:cuts[f1]] for a in track)
    base = dest[t, y, x, band].astype(np.float64)
    dest[t, y, x, band] = (base + corr).astype(np.float32)


def _decoded_mask(payload, cb):
    """The chunk's mask section decoded (``decode_mask``'s (kind, frames)), None without one."""
    if not payload.mask:
        return None
    return decode_mask(payload.mask, shape=(cb[1] - cb[0], cb[3] - cb[2], cb[5] - cb[4]))


def _no_data(mask, lwin):
    """The decoded mask over the window part: None without one, else a (y, x) array for a
    static mask or a (t, y, x) one per frame (True = no data)."""
    if mask is None:
        return None
    lt0, lt1, ly0, ly1, lx0, lx1 = lwin
    kind, frames = mask
    if kind == 0 or frames.shape[0] == 1:
        return frames[0, ly0:ly1, lx0:lx1]
    return frames[lt0:lt1, ly0:ly1, lx0:lx1]


def _to_physical(values, sc, off):
    """physical = value * scale + offset, in float64, back to float32 in place: the mapping
    ``decode_cells`` applies as it writes (``common/band_mapping.h``), here after the
    residual track."""
    from dazuze.format._residual_codec import map_to_physical

    map_to_physical(values, sc, off)


def _decode_chunk(payload, model, ds, cb, win, dest, workers):
    """Write the values of the part `win` (whole-grid bounds) of the chunk with bounds `cb`
    into ``dest`` (float32 (t, y, x, C)): physical units, NaN where no data.

    Order per value, as the compressor's replays: model output -> training range (-> expm1)
    -> residual track -> mask -> value mapping. The model runs in one engine call on every
    worker; the steps that need whole frames (expm1 and placing the blocks of log values, the
    residual track, the mask of a block, the mapping after a track) run afterwards per slab of
    frames.
    """
    from dazuze.format._residual_codec import empty_cells, place_blocks, window_cells

    cm = payload.meta
    layout = model.layout
    C = ds.shape[3]
    t0c, y0c, x0c = cb[0], cb[2], cb[4]
    Hc, Wc = cb[3] - cb[2], cb[5] - cb[4]
    lwin = (win[0] - t0c, win[1] - t0c, win[2] - y0c, win[3] - y0c, win[4] - x0c, win[5] - x0c)
    lt0, lt1, ly0, ly1, lx0, lx1 = lwin
    nt = lt1 - lt0
    bh, bw = layout.block_size
    S = bh * bw

    # the residual track or dense code, decoded first: its many small streams decode fastest
    # in one thread
    mask = _decoded_mask(payload, cb)
    dense = _dense_corrections(payload, mask, cb, lwin, C)
    track = None if dense is not None else _residual_track(payload, cb, lwin, C)
    has_track = track is not None or dense is not None

    # frame-independent parts: the block cells covering the window and their coordinates
    i0, i1, j0, j1, cell_xy = window_cells(Hc, Wc, (bh, bw), (ly0, ly1), (lx0, lx1))
    ni, nj = i1 - i0, j1 - j0
    ncells = ni * nj
    t_local = ds.t_coords[t0c + lt0:t0c + lt1]
    omap = model.omap
    dmin_row, scale_row = np.tile(omap.dmin, S), np.tile(omap.scale, S)
    oy, ox = ly0 - i0 * bh, lx0 - j0 * bw
    mappings = ds.mappings
    if mappings is not None:
        sc = np.asarray([m[0] for m in mappings], dtype=np.float64)
        off = np.asarray([m[1] for m in mappings], dtype=np.float64)
        sc_row, off_row = np.tile(sc, S), np.tile(off, S)
    map_in_batches = mappings is not None and not has_track  # else the mapping follows the track
    use_log = ds.use_log

    # the cells that hold a valid pixel: a cell whose pixels are all no data is not decoded
    nodata = _no_data(mask, lwin)
    cell_ids = rows_of = None
    if nodata is not None:
        empty = empty_cells(nodata, (bh, bw), (oy, ox), (ni, nj))
        if nodata.ndim == 2:
            cell_ids = np.flatnonzero(~empty.ravel())
            if cell_ids.size == ncells:
                cell_ids = None
        else:
            rows_of = np.flatnonzero(~empty.reshape(nt, ncells).ravel())
            if rows_of.size == nt * ncells:
                rows_of = None
    if rows_of is not None:
        n = int(rows_of.size)
    elif cell_ids is not None:
        n = nt * int(cell_ids.size)
    else:
        n = nt * ncells
    skipping = n < nt * ncells

    # the model's values: straight into the output's pixels, or (log values, whose expm1 runs on
    # the model's contiguous values) per cell, into the output for 1 x 1 blocks. Skipped cells
    # are NaN; with 1 x 1 blocks those are exactly the pixels the mask flags, so the mask
    # needs no pass of its own (a correction added to NaN stays NaN); larger blocks get the
    # mask's pass, which covers every pixel of a skipped cell.
    mask_pass = nodata is not None and S > 1 and bool(nodata.any())
    if not use_log:
        grid = None
        if skipping and S == 1:
            dest.fill(np.nan)
    else:
        grid = dest if S == 1 and dest.flags.c_contiguous else _allocate((nt, ni, nj, S * C), np.float32,
                                                                          "the model values of a chunk")
        if skipping:
            grid.fill(np.nan)
        rows_out = grid.reshape(nt * ncells, S * C)

    if n:
        weights = decode_weights(payload.weights, cm.quantization_info, sizes=model.sizes)
        for (name, arr), size in zip(weights, model.sizes):
            if arr.size != size:
                raise ValueError(f"weight component {name!r} holds {arr.size} values, the model's {size}")
        engine = _engine(cm.model_config, model, weights)
        # the frame-independent features of the cells are held a block of cells at a time
        per_cell = 4 * (layout.input_dim + 3)
        room = workers.engine_budget - 16 * layout.n_params - (8 << 20)
        kw = dict(threads=workers.n, cache_cells=max(1, room // per_cell))
        if omap.wide.any():  # bands whose float32 width overflows: mapped in float64
            kw.update(wide_columns=np.tile(omap.wide, S), wide_scale=np.tile(omap.scale_wide, S),
                      wide_offset=np.tile(omap.offset_wide, S))
        if grid is None:
            kw.update(block=(bh, bw), grid_w=nj, origin=(oy, ox))
            if map_in_batches:
                kw.update(physical_scale=sc_row, physical_offset=off_row)
        else:
            kw.update(frame_rows=ncells)
        if rows_of is not None:  # a mask per frame: the (frame, cell) pairs that hold data
            kw.update(pairs=rows_of.astype(np.int64, copy=False))
        elif cell_ids is not None:  # the same cells in every frame
            kw.update(dest_cells=cell_ids.astype(np.int64, copy=False))
        sel_xy = cell_xy if cell_ids is None else np.ascontiguousarray(cell_xy[cell_ids])
        from dazuze.encoder.native_trainer import decode_cells

        decode_cells(engine, sel_xy, np.ascontiguousarray(t_local, dtype=np.float32),
                     dest if grid is None else rows_out, scale_row, dmin_row, **kw)
        engine = None
    # log values: expm1 (and the mapping, when no track comes first) per slab of frames
    log_pass = n > 0 and use_log

    if (grid is None or grid is dest) and not has_track and not mask_pass and not log_pass:  # nothing left
        return
    cuts = None if track is None else np.searchsorted(track[0], np.arange(nt + 1))
    if mask_pass and nodata.ndim == 2:
        nod_y, nod_x = np.nonzero(nodata)
    slab = max(1, -(-nt // (2 * workers.n)))

    def finish(f0):
        f1 = min(nt, f0 + slab)
        v = dest[f0:f1]
        if log_pass:  # on the model's contiguous values, as they came out
            g = grid[f0:f1]
            np.expm1(g, out=g)
            if map_in_batches:
                _to_physical(g, sc_row, off_row)
        if grid is not None and grid is not dest:
            place_blocks(grid[f0:f1], v, (bh, bw), (oy, ox))
        if track is not None:
            _apply_residual_track(dest, track, cuts, f0, f1)
        elif dense is not None:
            v[...] = (v.astype(np.float64) + dense[f0:f1]).astype(np.float32)
        if mask_pass:
            if nodata.ndim == 2:
                v[:, nod_y, nod_x] = np.nan
            else:
                v[nodata[f0:f1]] = np.nan
        if mappings is not None and not map_in_batches:
            _to_physical(v, sc, off)

    workers.run(finish, range(0, nt, slab))


def _read_chunk(blob, name):
    return read_chunk_bytes(blob, name=name)


# --------------------------------------------------------------------------- public


def reconstruct_chunk(chunk_bytes, meta, *, bounds=None, window=None, threads=None):
    """Rebuild one chunk blob with its dataset metadata (a ``Meta`` or its map, e.g. what
    ``save_chunk_blob`` returns).

    ``bounds`` are the chunk's [start, end) per axis ({"time": [t0, t1], "y": ..., "x": ...},
    as a manifest entry lists them); None means the chunk covers the whole grid. ``window``
    (whole-grid indices, as for :func:`reconstruct`) limits the result to part of the chunk.
    Returns float32 (t, y, x, C) over the chunk (or the window's part of it).
    """
    with _naming("the dataset metadata"):
        meta, raw = _as_meta(meta)
        ds = _dataset(meta, raw)
    if hasattr(chunk_bytes, "meta") and hasattr(chunk_bytes, "weights"):
        payload = chunk_bytes
    elif isinstance(chunk_bytes, (bytes, bytearray, memoryview)):
        payload = read_chunk_bytes(chunk_bytes)
    else:
        raise ValueError(f"chunk_bytes must be chunk bytes or a read chunk, got {type(chunk_bytes).__name__}")
    cb = _chunk_bounds(bounds, ds.shape)
    win = _intersect(_window_bounds(window, ds.shape), cb) if window is not None else cb
    C = ds.shape[3]
    if _empty(win):
        return np.empty((max(0, win[1] - win[0]), max(0, win[3] - win[2]), max(0, win[5] - win[4]), C), np.float32)
    with _naming("chunk"):
        model = _chunk_model(payload, ds)
        out = _allocate((win[1] - win[0], win[3] - win[2], win[5] - win[4], C), np.float32, "the rebuilt chunk")
        workers = _Workers(threads)
        try:
            _decode_chunk(payload, model, ds, cb, win, out, workers)
        finally:
            workers.close()
    return out


def _checked_container(path):
    """The container at ``path`` (open: its chunk members are read when indexed), its checked
    dataset record and its chunk placements."""
    from dazuze.format.container import read_container

    where = os.fspath(path)
    where = os.fsdecode(where) if isinstance(where, bytes) else where
    cont = read_container(where)
    try:
        with _naming(f"{where}: member 'meta.json'"):
            ds = _dataset(cont.meta, cont.meta_dict)
        with _naming(f"{where}: member 'manifest.json'"):
            placements = blended_placements(cont.manifest, ds.shape)
    except BaseException:
        cont.close()
        raise
    return where, cont, ds, placements


# Chunk bytes of a window kept between the check of every chunk and the decode; beyond this
# each chunk member is read again when it is decoded, so memory holds one chunk at a time.
_KEEP_CHECKED_BYTES = 256 << 20


def reconstruct(path, window=None, *, threads=None):
    """Rebuild the cube of a .zolv container in physical units.

    ``window`` is (t0, t1, y0, y1, x0, x1) or three slices (time, y, x); only the chunks it
    touches are read from the file and decoded. ``threads`` sets the number of decoding
    threads (default: ``DAZUZE_NATIVE_THREADS``, else every core the process may use).
    Returns float32 (T, H, W, C) over the window (the whole grid by default), NaN where the
    mask says no data.
    """
    where, cont, ds, placements = _checked_container(path)
    with cont:
        return _reconstruct(where, cont, ds, placements, window, threads)


def _reconstruct(where, cont, ds, placements, window, threads):
    win = _window_bounds(window, ds.shape)
    touched = []
    for entry, cb in placements:
        part = _intersect(win, cb)
        if not _empty(part):
            touched.append((entry, cb, part))
    # every chunk's records are checked before the cube is allocated; the chunks read for
    # that are kept for the decode when they are few enough bytes
    keep = sum(cont.members.size(entry.file) for entry, _, _ in touched) <= _KEEP_CHECKED_BYTES
    kept = {}
    for entry, _, _ in touched:
        name = f"{where}: member {entry.file!r}"
        with _naming(name):
            payload = _read_chunk(cont.members[entry.file], name)
            _chunk_model(payload, ds)
        if keep:
            kept[entry.file] = payload
        payload = None
    blend = placements.blend  # overlapping chunks are summed at their weights into zeros
    with _naming(where):
        out = _allocate((win[1] - win[0], win[3] - win[2], win[5] - win[4], ds.shape[3]), np.float32,
                        "the rebuilt cube", fill=None if blend is None else 0.0)
    if out.size == 0:
        return out
    workers = _Workers(threads)
    try:
        for entry, cb, part in touched:
            if blend is not None and blend.skips(placements.index_of(entry)):
                continue  # an empty chunk among overlapping ones: its neighbours give its values
            name = f"{where}: member {entry.file!r}"
            with _naming(name):
                payload = kept.pop(entry.file, None)
                if payload is None:
                    payload = _read_chunk(cont.members[entry.file], name)
                dest = out[part[0] - win[0]:part[1] - win[0], part[2] - win[2]:part[3] - win[2],
                           part[4] - win[4]:part[5] - win[4]] if blend is None else \
                    _allocate([part[1] - part[0], part[3] - part[2], part[5] - part[4], ds.shape[3]], np.float32,
                              "a rebuilt chunk")
                _decode_chunk(payload, _chunk_model(payload, ds), ds, cb, part, dest, workers)
                if blend is not None:
                    blend.add(out, win, placements.index_of(entry), part, dest)
                payload = None
        if blend is not None:
            blend.finish(out, win)
    finally:
        workers.close()
    return out


def _chunk_half_steps(payload, cb, C):
    Tc, Hc, Wc = cb[1] - cb[0], cb[3] - cb[2], cb[5] - cb[4]
    out = _allocate((Tc * Hc * Wc * C,), np.float64, "the residual steps of a chunk", fill=0.0)
    cm = payload.meta
    if cm.has_residuals and payload.residual and residual_layout(cm.residual_info) in DENSE_LAYOUTS:
        return out.reshape(Tc, Hc, Wc, C)  # every coded value lies within the bound itself
    if cm.has_residuals and payload.residual:
        info = cm.residual_info
        sec = decode_residuals(payload.residual, info, shape=(Tc, Hc, Wc, C))
        if sec.positions.size:
            if info.get("value_mode") == "native":
                step = np.asarray(info.band_scales, np.float64)[sec.positions % C]
            else:
                step = sec.frame_scales[sec.positions // (Hc * Wc * C)].astype(np.float64)
            out[sec.positions] = step / 2
    return out.reshape(Tc, Hc, Wc, C)


def residual_half_steps(path):
    """Half a residual step, in physical units, for every value of a container's cube that its
    residual track corrects (0 elsewhere): float64 (T, H, W, C). A corrected value is within
    this much of what the track stored; every other valid value is within the threshold."""
    where, cont, ds, placements = _checked_container(path)
    with cont:
        with _naming(where):
            out = _allocate(ds.shape, np.float64, "the residual steps of the cube", fill=0.0)
        for entry, cb in placements:
            name = f"{where}: member {entry.file!r}"
            with _naming(name):
                payload = _read_chunk(cont.members[entry.file], name)
                # overlapping chunks: a blended value is within the largest of their steps
                np.maximum(out[cb[0]:cb[1], cb[2]:cb[3], cb[4]:cb[5]], _chunk_half_steps(payload, cb, ds.shape[3]),
                           out=out[cb[0]:cb[1], cb[2]:cb[3], cb[4]:cb[5]])
    if ds.mappings is not None:
        out *= np.abs(np.asarray([m[0] for m in ds.mappings], np.float64))
    return out


def error_stats(rebuilt, reference):
    """Per-band errors of a rebuilt cube against a reference of the same shape (T, H, W, C),
    under ``dazuze.metrics``' rule (values finite in the reference count; those the rebuilt
    cube leaves non-finite are "lost"): a list of {"rmse", "mae", "max", "n", "lost"} maps."""
    from dazuze.metrics import band_errors

    return band_errors(rebuilt, reference)


def cube_mapping(compressor):
    """(scale, offset) from the units of a compressor's loaded cube to physical units
    (physical = value * scale + offset), or None when the cube is in physical units.

    An in-memory Zarr load with a valid range holds [0, 1] values: its residual threshold
    and recorded metrics are in those units (a physical threshold t is t / scale there, a
    recorded error e is e * scale physically). Folder and streamed loads are physical already.
    """
    m = cube_value_mapping(compressor.meta_info, getattr(compressor, "streaming_source", None) is not None)
    return None if m is None else (m["scale"], m["offset"])
