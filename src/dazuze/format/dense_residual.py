"""The dense, error-bounded residual code of a rectified chunk ("dense_v1", "dense_v2"), and the
bytes of a container by section.

A chunk whose residual recipe names the layout "dense_v1" or "dense_v2" stores, for every value the mask
section does not flag as no data (every value without a mask section), an integer q with the
chunk's value rebuilt as ``float32(model value + step[band] * q)`` (in the cube's units, after
the log transform is undone, before a band's "value_mapping"). The step is a little under
twice the bound, so every such value lies within the bound.

Section layout (little-endian; i32 signed, u8/u32/u64 unsigned, f64 IEEE double)::

    u32 0              main stream length (empty)
    u8  2              layout flag of the dense code (a "chunked_v1" reader knows 0 and 1)
    i32 T, H, W, C     frames, rows, columns, bands
    i32 F              frames per group: group g holds frames [g F, min((g + 1) F, T))
    u32 G              group count, ceil(T / F)
    C x f64            the step of each band
    u32 D              LZMA2 dictionary size of the code streams
    (G + 1) x u64      offset of each group from the start of the group area; entry G = its length
    group area         per group: u32 L, a raw LZMA2 stream of L bytes (lc 0, lp 0, pb 0,
                       dictionary D), u32 E, E x i32 escape values

A group's stream decompresses to one byte per coded value of its frames, in (row, column,
frame, band) order (each pixel's frames of the group together): zigzag(q) (2q for q >= 0, -2q - 1 below) when it is below 255, else 255
with q the group's next escape value. A window decodes only the groups of its frames.

"dense_v2" has the same header with the layout flag 3 and without D; its group area holds,
per group, one stream of the context-modelling binary range coder of ``_residual_codec``
(the group's length from the offsets): the group's coded values in (frame, row, column,
band) order, each as a "nonzero" bit, a sign bit and the Elias-gamma bits of its magnitude,
every bit with an adaptive probability whose context comes from the value's already coded
neighbours (left, up, up-left, up-right in its frame, the same pixel and its four neighbours
in the group's previous frame; 0 where not coded).
"""
from dataclasses import dataclass
import lzma
import os
import struct

import numpy as np

__all__ = ["DENSE_LAYOUT", "DENSE_LAYOUT_V2", "DENSE_LAYOUTS", "SPARSE_LAYOUT", "residual_layout", "read_dense_header",
           "dense_corrections", "apply_dense_residuals", "section_bytes"]

DENSE_LAYOUT = "dense_v1"
DENSE_LAYOUT_V2 = "dense_v2"
DENSE_LAYOUTS = (DENSE_LAYOUT, DENSE_LAYOUT_V2)
SPARSE_LAYOUT = "chunked_v1"
_KNOWN = (SPARSE_LAYOUT, DENSE_LAYOUT, DENSE_LAYOUT_V2)
_FLAG = 2
_FLAG_V2 = 3
_ESCAPE = 255


def residual_layout(residual_info):
    """The layout a residual recipe names ("chunked_v1" when it names none); a layout this
    reader does not know raises ``ValueError`` naming it."""
    layout = None if residual_info is None else residual_info.get("outlier_layout")
    if layout is None:
        return SPARSE_LAYOUT
    if layout not in _KNOWN:
        raise ValueError(f"the residual section has the layout {layout!r}, which this reader does not know "
                         f"(it reads {', '.join(_KNOWN)})")
    return layout


@dataclass
class DenseHeader:
    shape: tuple  # (T, H, W, C)
    group_frames: int
    steps: np.ndarray  # float64, one per band
    dict_size: int  # 0 in "dense_v2"
    offsets: np.ndarray  # uint64, G + 1 entries
    area_start: int  # byte offset of the group area in the section
    layout: str = DENSE_LAYOUT


def read_dense_header(section, layout=None):
    """The header of a "dense_v1" or "dense_v2" section, checked against the section's length
    (and against ``layout`` when given: the layout its recipe names)."""
    data = memoryview(section)
    n = len(data)
    if n < 25:
        raise ValueError(f"dense residual section too short: {n} bytes")
    main_len, flag = struct.unpack_from("<IB", data, 0)
    if main_len != 0 or flag not in (_FLAG, _FLAG_V2):
        raise ValueError("the residual section is not a dense code (its layout flag is "
                         f"{flag}, main stream {main_len} bytes)")
    found = DENSE_LAYOUT if flag == _FLAG else DENSE_LAYOUT_V2
    if layout is not None and layout != found:
        raise ValueError(f"the residual section is laid out as {found!r}; its recipe names {layout!r}")
    T, H, W, C, F, G = struct.unpack_from("<iiiiiI", data, 5)
    if min(T, H, W, C) < 0 or F < 1:
        raise ValueError(f"dense residual section has a bad shape ({T} x {H} x {W} x {C}, {F} frames a group)")
    if G != -(-T // F):
        raise ValueError(f"dense residual section holds {G} groups for {T} frames of {F}")
    p = 29
    dict_bytes = 4 if found == DENSE_LAYOUT else 0
    if p + 8 * C + dict_bytes + 8 * (G + 1) > n:
        raise ValueError("dense residual section ends inside its header")
    steps = np.frombuffer(data, "<f8", C, p).astype(np.float64)
    p += 8 * C
    if not np.all(np.isfinite(steps)) or np.any(steps <= 0):
        raise ValueError("dense residual section: its steps must be finite and above 0")
    D = struct.unpack_from("<I", data, p)[0] if dict_bytes else 0
    p += dict_bytes
    offsets = np.frombuffer(data, "<u8", G + 1, p).astype(np.uint64)
    p += 8 * (G + 1)
    if int(offsets[0]) != 0 or np.any(offsets[1:] < offsets[:-1]) or int(offsets[-1]) != n - p:
        raise ValueError("dense residual section: its group offsets do not match its length")
    return DenseHeader((T, H, W, C), F, steps, int(D), offsets, p, found)


def _coded(nodata, f0, f1, shape):
    """(frames, H, W) bool: the values of frames [f0, f1) that carry a code."""
    T, H, W, _ = shape
    if nodata is None:
        return np.ones((f1 - f0, H, W), bool)
    kind, frames = nodata
    if frames.shape[1:] != (H, W):
        raise ValueError(f"the mask covers {frames.shape[1]} x {frames.shape[2]} pixels; the dense code {H} x {W}")
    if kind == 0 or frames.shape[0] == 1:
        return np.broadcast_to(~frames[0], (f1 - f0, H, W))
    if frames.shape[0] != T:
        raise ValueError(f"the mask holds {frames.shape[0]} frames; the dense code {T}")
    return ~frames[f0:f1]


def _group_codes(data, head, g, count):
    """The q of group g (int64, `count` values)."""
    lo, hi = head.area_start + int(head.offsets[g]), head.area_start + int(head.offsets[g + 1])
    if lo + 4 > hi:
        raise ValueError(f"dense residual group {g} is too short")
    (L,) = struct.unpack_from("<I", data, lo)
    q0 = lo + 4
    if q0 + L + 4 > hi:
        raise ValueError(f"dense residual group {g}: its code stream runs past the group")
    dec = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA2, "dict_size": head.dict_size, "lc": 0, "lp": 0, "pb": 0}])
    try:
        raw = dec.decompress(bytes(data[q0:q0 + L]), max_length=count)
    except lzma.LZMAError as exc:
        raise ValueError(f"dense residual group {g}: its code stream is not valid LZMA2: {exc}") from exc
    if len(raw) != count or not dec.eof:
        raise ValueError(f"dense residual group {g} holds {len(raw)} codes or more; the mask gives {count}")
    (E,) = struct.unpack_from("<I", data, q0 + L)
    e0 = q0 + L + 4
    if e0 + 4 * E != hi:
        raise ValueError(f"dense residual group {g}: its {E} escapes do not end the group")
    z = np.frombuffer(raw, np.uint8).astype(np.int64)
    q = (z >> 1) ^ -(z & 1)
    esc = np.flatnonzero(z == _ESCAPE)
    if esc.size != E:
        raise ValueError(f"dense residual group {g} holds {esc.size} escape codes and {E} escape values")
    if E:
        q[esc] = np.frombuffer(data, "<i4", E, e0)
    return q


def _group_codes_v2(data, head, g, coded):
    """int32 (frames, H, W, C): the q of "dense_v2" group g; ``coded`` (frames, H, W) bool."""
    from dazuze.format import _residual_codec

    lo, hi = head.area_start + int(head.offsets[g]), head.area_start + int(head.offsets[g + 1])
    frames, H, W = coded.shape
    flags = np.ascontiguousarray(coded, dtype=np.uint8)
    try:
        return _residual_codec.decode_group(data[lo:hi], flags, frames, H, W, head.shape[3])
    except ValueError as exc:
        raise ValueError(f"dense residual group {g}: its code stream is damaged: {exc}") from exc


def dense_corrections(section, nodata, shape, frames=None, layout=None):
    """float64 (t1 - t0, H, W, C): step x q of every coded value of frames [t0, t1) (0 elsewhere).

    ``nodata`` is ``decode_mask``'s (kind, frames) or None without a mask section; ``shape``
    the chunk's (T, H, W, C), which the section must describe; ``layout`` the layout the
    chunk's recipe names (checked against the section's flag when given)."""
    data = memoryview(bytes(section))
    head = read_dense_header(data, layout)
    if tuple(head.shape) != tuple(int(v) for v in shape):
        raise ValueError(f"the dense residual section covers {head.shape}; the chunk is {tuple(shape)}")
    T, H, W, C = head.shape
    t0, t1 = (0, T) if frames is None else (int(frames[0]), int(frames[1]))
    out = np.zeros((max(t1 - t0, 0), H, W, C), np.float64)
    F = head.group_frames
    for g in range(t0 // F, -(-t1 // F) if t1 > t0 else 0):
        f0, f1 = g * F, min(T, (g + 1) * F)
        a, b = max(f0, t0), min(f1, t1)
        if head.layout == DENSE_LAYOUT_V2:
            q = _group_codes_v2(data, head, g, _coded(nodata, f0, f1, head.shape))
            out[a - t0:b - t0] = q[a - f0:b - f0] * head.steps
            continue
        coded = np.transpose(_coded(nodata, f0, f1, head.shape), (1, 2, 0))  # (H, W, frames)
        q = _group_codes(data, head, g, int(np.count_nonzero(coded)) * C)
        by_pixel = np.zeros((H, W, f1 - f0, C), np.float64)
        by_pixel[coded] = q.reshape(-1, C) * head.steps
        part = np.transpose(by_pixel, (2, 0, 1, 3))
        out[a - t0:b - t0] = part[a - f0:b - f0]
    return out


def apply_dense_residuals(values, section, mask, shape, window, layout=None):
    """Adds the dense code to ``values`` in place: float32 (t, y, x, C) model values of the
    chunk-local window (t0, t1, y0, y1, x0, x1) of a chunk of ``shape`` (T, H, W, C), each
    rebuilt as float32(value + step x q). ``mask`` is the chunk's mask section (bytes)."""
    from dazuze.format.chunk_io import decode_mask

    T, H, W, C = (int(v) for v in shape)
    nodata = decode_mask(mask, shape=(T, H, W)) if mask else None
    t0, t1, y0, y1, x0, x1 = window
    corr = dense_corrections(section, nodata, (T, H, W, C), (t0, t1), layout)[:, y0:y1, x0:x1]
    values[...] = (values.astype(np.float64) + corr).astype(np.float32)


def section_bytes(path):
    """Bytes of a written container by section, summed over its chunks: a map with "weights",
    "mask", "residual" (the residual code), "meta" (everything else: the records, the chunk
    headers and the archive's own structure), "total" (the file's size) and "residual_layout"
    (the layouts of the residual sections, e.g. ["dense_v2"]; empty without one)."""
    from dazuze.format.chunk_io import read_chunk_bytes
    from dazuze.format.container import read_container

    where = os.fspath(path)
    cont = read_container(where)
    total = os.stat(where).st_size
    out = {"weights": 0, "mask": 0, "residual": 0}
    layouts = []
    for entry in cont.manifest.chunks:
        payload = read_chunk_bytes(cont.members[entry.file], entry.file)
        out["weights"] += len(payload.weights)
        out["mask"] += len(payload.mask)
        out["residual"] += len(payload.residual)
        if payload.residual and payload.meta.has_residuals:
            layout = residual_layout(payload.meta.residual_info)
            if layout not in layouts:
                layouts.append(layout)
    out["meta"] = total - out["weights"] - out["mask"] - out["residual"]
    out["total"] = total
    out["residual_layout"] = layouts
    return out
