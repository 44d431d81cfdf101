"""The reconstruction as the decoder ran it before it went parallel (one engine, every cell of
every frame, frame blocks in one thread): the reference the fast decoder must match bit for
bit, for the tests and bench/bench_decode.py."""
import os

import numpy as np

from dazuze.format.chunk_io import ChunkMeta, decode_mask, decode_residuals, decode_weights, read_chunk_bytes
from dazuze.format.dense_residual import DENSE_LAYOUTS, apply_dense_residuals, residual_layout
from dazuze.format.meta import Meta, band_value_mappings
from dazuze.utils.date_utils import normalize_time

__all__ = ["reconstruct", "reconstruct_chunk", "time_coordinates"]

_AXES = ("time", "y", "x")
_FORWARD_VALUES = 1 << 22  # output values per forward call


# --------------------------------------------------------------------------- small parts


def _as_meta(meta):
    if isinstance(meta, Meta):
        return meta
    if isinstance(meta, dict):
        fields = {k: v for k, v in meta.items() if k != "format_version"}
        return Meta.from_dict(fields)
    raise TypeError(f"dataset metadata must be a Meta or its map, got {type(meta).__name__}")


def _window_bounds(window, shape):
    """(t0, t1, y0, y1, x0, x1) of a window over a (T, H, W) grid, checked."""
    T, H, W = (int(v) for v in shape[:3])
    if window is None:
        return (0, T, 0, H, 0, W)
    items = list(window)
    if len(items) == 3 and all(isinstance(s, slice) for s in items):
        out = []
        for s, n, name in zip(items, (T, H, W), _AXES):
            if s.step not in (None, 1):
                raise ValueError(f"window: the {name} slice must have step 1, got {s.step}")
            lo, hi, _ = s.indices(n)
            out += [lo, max(lo, hi)]
        items = out
    if len(items) != 6:
        raise ValueError("window must be (t0, t1, y0, y1, x0, x1) or three slices (time, y, x), "
                         f"got {window!r}")
    try:
        vals = [int(v) for v in items]
    except (TypeError, ValueError):
        raise ValueError(f"window bounds must be integers, got {window!r}") from None
    for k, (n, name) in enumerate(zip((T, H, W), _AXES)):
        lo, hi = vals[2 * k], vals[2 * k + 1]
        if not 0 <= lo <= hi <= n:
            raise ValueError(f"window {name} range [{lo}, {hi}) lies outside [0, {n})")
    return tuple(vals)


def _chunk_bounds(bounds, shape):
    """A chunk's [start, end) per axis as a 6-tuple; None is the whole grid."""
    if bounds is None:
        return (0, int(shape[0]), 0, int(shape[1]), 0, int(shape[2]))
    out = []
    for name, n in zip(_AXES, shape[:3]):
        if name not in bounds:
            raise ValueError(f"chunk bounds lack the {name!r} axis: {bounds!r}")
        lo, hi = (int(v) for v in bounds[name])
        if not 0 <= lo < hi <= int(n):
            raise ValueError(f"chunk bounds {name} [{lo}, {hi}) lie outside the grid's [0, {n})")
        out += [lo, hi]
    return tuple(out)


def time_coordinates(meta):
    """The engine's time coordinate of every frame of a dataset (float32, one per frame)."""
    meta = _as_meta(meta)
    T = int(meta.n_frames)
    if meta.time is None or not meta.time.values:
        if T == 1:
            return np.zeros(1, np.float32)
        raise ValueError("the dataset metadata holds no time values; the frames' time coordinates are unknown")
    if len(meta.time.values) != T:
        raise ValueError(f"the dataset metadata holds {len(meta.time.values)} time values for {T} frames")
    t = normalize_time(list(meta.time.values), meta.time.global_start, meta.time.global_end)
    return np.asarray(t, dtype=np.float32)


def _engine(model_config, weights, quantization_info, threads):
    from dazuze.encoder.native_trainer import NativeTrainer

    kwargs = {"device": "cpu"}
    if threads is not None:
        kwargs["threads"] = int(threads)
    try:
        eng = NativeTrainer(dict(model_config), **kwargs)
    except (KeyError, TypeError, ValueError) as exc:
        raise ValueError(f"the chunk's model configuration does not build an engine: {exc}") from exc
    arrays, names = eng.export_weight_components()
    sizes = [int(np.asarray(a).size) for a in arrays]
    decoded = decode_weights(weights, quantization_info, sizes=sizes)
    if len(decoded) != len(sizes):
        raise ValueError(f"the weight section holds {len(decoded)} components, the model has {len(sizes)}")
    for (name, arr), want, n in zip(decoded, names, sizes):
        if arr.size != n:
            raise ValueError(f"weight component {name!r} holds {arr.size} values, the model's {want!r} {n}")
    eng.load_weight_components([np.ascontiguousarray(a, dtype=np.float32) for _, a in decoded])
    return eng


def _output_map(train_data_range, C):
    dr = np.asarray(train_data_range, dtype=np.float64)
    if dr.ndim == 1 and dr.size == 2:
        dr = np.tile(dr, (C, 1))
    if dr.shape != (C, 2):
        raise ValueError(f"the chunk's train_data_range has shape {dr.shape}; expected ({C}, 2)")
    dmin = dr[:, 0].astype(np.float32)
    scale = dr[:, 1].astype(np.float32) - dmin  # float32, as the compressor's replays
    return dmin, scale


# --------------------------------------------------------------------------- one chunk


def _rebuild_chunk(payload, meta, cb, win, t_coords, threads):
    """Values of the part `win` (whole-grid bounds) of the chunk with bounds `cb`: float32
    (t, y, x, C) in physical units, NaN where no data."""
    cm = payload.meta
    C = int(meta.n_bands) if meta.bands else int(meta.shape[3])
    t0c, t1c, y0c, y1c, x0c, x1c = cb
    Tc, Hc, Wc = t1c - t0c, y1c - y0c, x1c - x0c
    # the window in chunk-local indices
    lt0, lt1 = max(win[0], t0c) - t0c, min(win[1], t1c) - t0c
    ly0, ly1 = max(win[2], y0c) - y0c, min(win[3], y1c) - y0c
    lx0, lx1 = max(win[4], x0c) - x0c, min(win[5], x1c) - x0c
    nt, ny, nx = lt1 - lt0, ly1 - ly0, lx1 - lx0

    cfg = cm.model_config
    bh, bw = (int(v) for v in cfg.get("block_size", [1, 1]))
    if bh < 1 or bw < 1:
        raise ValueError(f"the chunk's block_size [{bh}, {bw}] has a dimension below 1")
    S = bh * bw
    h, w = -(-Hc // bh), -(-Wc // bw)
    eng = _engine(cfg, payload.weights, cm.quantization_info, threads)
    out_dim = int(getattr(eng, "output_dim", S * C))
    if out_dim != S * C:
        raise ValueError(f"the chunk's model gives {out_dim} outputs per cell; {bh}x{bw} blocks of {C} bands need "
                         f"{S * C}")
    dmin, scale = _output_map(cm.train_data_range, C)
    dmin_row, scale_row = np.tile(dmin, S), np.tile(scale, S)

    # block cells covering the window
    i0, i1 = ly0 // bh, -(-ly1 // bh)
    j0, j1 = lx0 // bw, -(-lx1 // bw)
    ii, jj = np.meshgrid(np.arange(i0, i1), np.arange(j0, j1), indexing="ij")
    xs = (jj.astype(np.float32) + np.float32(0.5)) / np.float32(w)
    ys = (ii.astype(np.float32) + np.float32(0.5)) / np.float32(h)
    cells = np.stack([xs.ravel(), ys.ravel()], axis=1).astype(np.float32)
    n_cells = cells.shape[0]

    values = np.empty((nt, ny, nx, C), dtype=np.float32)
    rows_per_call = max(1, _FORWARD_VALUES // max(1, S * C))
    frames_per_call = max(1, rows_per_call // max(1, n_cells))
    use_log = bool(meta.use_log)
    for f0 in range(lt0, lt1, frames_per_call):
        f1 = min(lt1, f0 + frames_per_call)
        nf = f1 - f0
        coords = np.empty((nf * n_cells, 3), dtype=np.float32)
        coords[:, :2] = np.tile(cells, (nf, 1))
        coords[:, 2] = np.repeat(t_coords[t0c + f0:t0c + f1], n_cells)
        pred = np.asarray(eng.forward(coords), dtype=np.float32).reshape(nf * n_cells, S * C)
        phys = pred * scale_row
        phys += dmin_row
        if use_log:
            np.expm1(phys, out=phys)
        # (frames, cells i, cells j, sub_row, sub_col, C) -> pixels
        px = phys.reshape(nf, i1 - i0, j1 - j0, bh, bw, C).transpose(0, 1, 3, 2, 4, 5)
        px = px.reshape(nf, (i1 - i0) * bh, (j1 - j0) * bw, C)
        oy, ox = ly0 - i0 * bh, lx0 - j0 * bw
        values[f0 - lt0:f1 - lt0] = px[:, oy:oy + ny, ox:ox + nx]

    if cm.has_residuals and payload.residual and residual_layout(cm.residual_info) in DENSE_LAYOUTS:
        apply_dense_residuals(values, payload.residual, payload.mask, (Tc, Hc, Wc, C), (lt0, lt1, ly0, ly1, lx0, lx1))
    elif cm.has_residuals and payload.residual:
        sec = decode_residuals(payload.residual, cm.residual_info)
        if sec.shape is not None:
            if tuple(sec.shape) != (Tc, Hc, Wc, C):
                raise ValueError(f"the residual section covers {tuple(sec.shape)}; the chunk is {(Tc, Hc, Wc, C)}")
            pos = sec.positions
            band = pos % C
            pix = pos // C
            x = pix % Wc
            y = (pix // Wc) % Hc
            t = pix // (Wc * Hc)
            keep = (t >= lt0) & (t < lt1) & (y >= ly0) & (y < ly1) & (x >= lx0) & (x < lx1)
            t, y, x, band = t[keep] - lt0, y[keep] - ly0, x[keep] - lx0, band[keep]
            base = values[t, y, x, band].astype(np.float64)
            values[t, y, x, band] = (base + sec.values[keep]).astype(np.float32)

    if payload.mask:
        kind, frames = decode_mask(payload.mask)
        if frames.shape[1:] != (Hc, Wc):
            raise ValueError(f"the mask section covers {frames.shape[1]} x {frames.shape[2]} pixels; the chunk is "
                             f"{Hc} x {Wc}")
        if kind == 0 or frames.shape[0] == 1:
            nodata = np.broadcast_to(frames[0][ly0:ly1, lx0:lx1], (nt, ny, nx))
        else:
            if frames.shape[0] != Tc:
                raise ValueError(f"the mask section holds {frames.shape[0]} frames; the chunk has {Tc}")
            nodata = frames[lt0:lt1, ly0:ly1, lx0:lx1]
        values[nodata] = np.nan

    mappings = band_value_mappings(meta)
    if mappings is not None:
        sc = np.asarray([m[0] for m in mappings], dtype=np.float64)
        off = np.asarray([m[1] for m in mappings], dtype=np.float64)
        values[...] = (values.astype(np.float64) * sc + off).astype(np.float32)
    return values


# --------------------------------------------------------------------------- public


def reconstruct_chunk(chunk_bytes, meta, *, bounds=None, window=None, threads=None):
    """Rebuild one chunk blob with its dataset metadata (a ``Meta`` or its map, e.g. what
    ``save_chunk_blob`` returns).

    ``bounds`` are the chunk's [start, end) per axis ({"time": [t0, t1], "y": ..., "x": ...},
    as a manifest entry lists them); None means the chunk covers the whole grid. ``window``
    (whole-grid indices, as for :func:`reconstruct`) limits the result to part of the chunk.
    Returns float32 (t, y, x, C) over the chunk (or the window's part of it).
    """
    meta = _as_meta(meta)
    payload = chunk_bytes if hasattr(chunk_bytes, "meta") and hasattr(chunk_bytes, "weights") \
        else read_chunk_bytes(chunk_bytes)
    if not isinstance(payload.meta, ChunkMeta):
        raise TypeError("chunk_bytes must be chunk bytes or a read chunk")
    cb = _chunk_bounds(bounds, meta.shape)
    win = _window_bounds(window, meta.shape) if window is not None else cb
    win = (max(win[0], cb[0]), min(win[1], cb[1]), max(win[2], cb[2]), min(win[3], cb[3]),
           max(win[4], cb[4]), min(win[5], cb[5]))
    if win[0] >= win[1] or win[2] >= win[3] or win[4] >= win[5]:
        C = int(meta.shape[3])
        return np.empty((max(0, win[1] - win[0]), max(0, win[3] - win[2]), max(0, win[5] - win[4]), C), np.float32)
    return _rebuild_chunk(payload, meta, cb, win, time_coordinates(meta), threads)


def reconstruct(path, window=None, *, threads=None):
    """Rebuild the cube of a .zolv container in physical units.

    ``window`` is (t0, t1, y0, y1, x0, x1) or three slices (time, y, x); only the chunks it
    touches are decoded. ``threads`` sets the engine's thread count (default: the engine's).
    Returns float32 (T, H, W, C) over the window (the whole grid by default), NaN where the
    mask says no data (and where no chunk covers the grid).
    """
    from dazuze.format.container import read_container

    cont = read_container(os.fspath(path))
    meta = cont.meta
    shape = [int(v) for v in meta.shape]
    if len(shape) != 4:
        raise ValueError(f"{path}: the dataset shape {shape} is not (time, y, x, band)")
    win = _window_bounds(window, shape)
    out = np.full((win[1] - win[0], win[3] - win[2], win[5] - win[4], shape[3]), np.nan, dtype=np.float32)
    if out.size == 0:
        return out
    t_coords = time_coordinates(meta)
    for entry in cont.manifest.chunks:
        cb = _chunk_bounds(entry.bounds, shape)
        part = (max(win[0], cb[0]), min(win[1], cb[1]), max(win[2], cb[2]), min(win[3], cb[3]),
                max(win[4], cb[4]), min(win[5], cb[5]))
        if part[0] >= part[1] or part[2] >= part[3] or part[4] >= part[5]:
            continue
        if entry.file not in cont.members:
            raise ValueError(f"{path}: the manifest names the chunk {entry.file!r}, which the archive lacks")
        payload = read_chunk_bytes(cont.members[entry.file])
        vals = _rebuild_chunk(payload, meta, cb, part, t_coords, threads)
        out[part[0] - win[0]:part[1] - win[0], part[2] - win[2]:part[3] - win[2],
            part[4] - win[4]:part[5] - win[4]] = vals
    return out
