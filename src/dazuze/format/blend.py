"""Blending the chunks of a container whose chunks overlap (the manifest's "overlap" key).

Each chunk of such a container is trained and stored over its grid cell widened by the
margin ``m`` of "overlap" on each side of "time", "y" and "x" (each axis its own margin, in
frames or pixels; clipped at the grid's edges); its
manifest entry's "bounds" are that widened region, so the chunk decodes on its own like
any other. Where two neighbouring chunks overlap, around the edge ``b`` between their
cells, the rebuilt value is the blend of both chunks' values with weights that ramp
linearly across the ``2 m`` pixels [b - m, b + m): at pixel ``p`` the chunk on the far side
weighs ``(p + 0.5 - (b - m)) / (2 m)`` and the near one the rest (frames alike). A chunk's
weight is the product of its weights along "time", "y" and "x", so the weights of every
value sum to 1 (corners blend four or eight chunks), and a value outside every overlap
takes its one chunk's value as it is.
A blend of values that are each within a bound of the truth is within that bound; a pixel
that is no data in its chunks stays NaN.

The margin of an axis cut into several chunks may be at most half its smallest cell, so
no two overlaps meet. The weights of a pixel depend only on the grid, and the chunks are
added in the manifest's order, so a window decodes to the slice of the whole rebuild.
"""
import numpy as np

from .manifest import CHUNKED_AXES, OVERLAP_KEY, _axis_edges, chunk_placements, grid_placements

#: Axes whose chunks may overlap.
BLENDED_AXES = ("time", "y", "x")


class Placements(list):
    """Chunk entries with the [start, end) bounds they cover, as (t0, t1, y0, y1, x0, x1);
    ``blend`` is the ``Blend`` of overlapping chunks (None: they lie side by side)."""

    blend = None

    def index_of(self, entry):
        """The place of ``entry`` in the manifest's list."""
        return next(i for i, (e, _) in enumerate(self) if e is entry)


def overlap_margins(manifest, shape):
    """The overlap margin per chunked axis (time, y, x) the manifest records, checked against
    the chunk grid of a (T, H, W, ...) cube; None without the "overlap" key."""
    ov = manifest.overlap
    if ov is None:
        return None
    if not isinstance(ov, dict):
        raise ValueError(f"the manifest's {OVERLAP_KEY!r} must map 'time', 'y' and 'x' to margins in frames "
                         f"and pixels, got {ov!r}")
    unknown = sorted(str(k) for k in ov if k not in BLENDED_AXES)
    if unknown:
        raise ValueError(f"the manifest's {OVERLAP_KEY!r} names the axes {unknown}; only 'time', 'y' and 'x' "
                         "chunks overlap")
    margins = [0, 0, 0]
    for k, axis in enumerate(CHUNKED_AXES):
        if axis not in ov:
            continue
        m = ov[axis]
        if isinstance(m, bool) or not isinstance(m, int) or m < 0:
            raise ValueError(f"the manifest's {OVERLAP_KEY!r} margin of {axis!r} must be a whole number of pixels "
                             f"(0 or more), got {m!r}")
        margins[k] = m
    return tuple(margins)


def blended_placements(manifest, shape):
    """The chunk placements of a manifest (``Placements``): each entry with the bounds it
    covers, checked against the chunk grid (see ``grid_placements``), and the ``Blend`` of
    its overlapping chunks when it records an overlap. Faults raise ``ValueError``."""
    margins = overlap_margins(manifest, shape)
    out = Placements()
    if margins is None:
        out.extend(chunk_placements(manifest, shape))
        return out
    grid = manifest.chunk_grid if isinstance(manifest.chunk_grid, dict) else {}
    for k, axis in enumerate(CHUNKED_AXES):
        m = margins[k]
        edges = _axis_edges(axis, grid.get(axis), int(shape[k]))
        smallest = min(b - a for a, b in zip(edges, edges[1:]))
        if m and len(edges) > 2 and 2 * m > smallest:
            raise ValueError(f"the manifest's {OVERLAP_KEY!r} margin of {m} pixels on {axis!r} exceeds half its "
                             f"smallest chunk ({smallest} pixels): the overlaps of its chunks would meet")
    got = grid_placements(manifest, shape, margins)
    out.extend((entry, cb) for entry, cb, _ in got)
    out.blend = Blend(margins, [cell for _, _, cell in got], [int(n) for n in shape[:3]],
                      [bool(entry.empty) for entry, _, _ in got])
    return out


def axis_weights(cell, extent, margin, positions):
    """The blend weights (float64) of a chunk whose grid cell on an axis of ``extent`` pixels is
    [cell[0], cell[1]) at the pixel ``positions``: 1 inside the cell away from its edges,
    ramping linearly across the 2 x ``margin`` pixels around each edge it shares with a
    neighbour, 0 beyond."""
    p = np.asarray(positions, dtype=np.float64) + 0.5
    w = np.ones(p.shape, dtype=np.float64)
    if margin <= 0:
        inside = (p > cell[0]) & (p < cell[1])
        return w * inside
    span = 2.0 * margin
    if cell[0] > 0:
        w *= np.clip((p - (cell[0] - margin)) / span, 0.0, 1.0)
    if cell[1] < extent:
        w *= 1.0 - np.clip((p - (cell[1] - margin)) / span, 0.0, 1.0)
    return w


class Blend:
    """The weights of overlapping chunks and their sum into the rebuilt cube. A chunk marked
    "empty" (no valid value in its grid cell) weighs nothing and is not decoded: the weights
    of the others are divided by their sum, and a pixel no other chunk reaches is no data.
    Weights are the product of a chunk's weights along "time", "y" and "x"; they are formed a
    few frames at a time, so no array of the window's size is held in float64."""

    def __init__(self, margins, cells, shape, empty=None):
        self.margins = tuple(margins)
        self.cells = list(cells)
        self.shape = list(shape)
        self.empty = [bool(e) for e in (empty or [False] * len(self.cells))]
        m = self.margins
        self.extents = [(max(0, c[0] - m[0]), min(self.shape[0], c[1] + m[0]),
                         max(0, c[2] - m[1]), min(self.shape[1], c[3] + m[1]),
                         max(0, c[4] - m[2]), min(self.shape[2], c[5] + m[2])) for c in self.cells]

    def skips(self, index):
        """True for a chunk that is not decoded (it weighs nothing)."""
        return self.empty[index]

    def _axis(self, index, k, r):
        cell = self.cells[index]
        return axis_weights(cell[2 * k:2 * k + 2], self.shape[k], self.margins[k], np.arange(*r))

    def _block(self, index, part):
        """Chunk ``index``'s weight over ``part`` (whole-grid bounds, (t, y, x))."""
        wt = self._axis(index, 0, part[0:2])
        wy = self._axis(index, 1, part[2:4])
        wx = self._axis(index, 2, part[4:6])
        return wt[:, None, None] * (wy[:, None] * wx[None, :])[None]

    def _others(self, index, part):
        """The weight the other decoded chunks have over ``part``, and whether any chunk that
        reaches there is empty."""
        total = np.zeros((part[1] - part[0], part[3] - part[2], part[5] - part[4]), dtype=np.float64)
        any_empty = False
        for j, e in enumerate(self.extents):
            if j == index:
                continue
            r = (max(e[0], part[0]), min(e[1], part[1]), max(e[2], part[2]), min(e[3], part[3]),
                 max(e[4], part[4]), min(e[5], part[5]))
            if r[0] >= r[1] or r[2] >= r[3] or r[4] >= r[5]:
                continue
            if self.empty[j]:
                any_empty = True
                continue
            total[r[0] - part[0]:r[1] - part[0], r[2] - part[2]:r[3] - part[2],
                  r[4] - part[4]:r[5] - part[4]] += self._block(j, r)
        return total, any_empty

    def weights(self, index, part):
        """Chunk ``index``'s (its place in the manifest) weights, float64 (t, y, x), over
        ``part`` (whole-grid bounds (t0, t1, y0, y1, x0, x1) inside the chunk's)."""
        own = self._block(index, part)
        others, any_empty = self._others(index, part)
        if any_empty:  # the decoded chunks' weights made to sum to 1 again
            own = own / (own + others)
        return own

    def add(self, out, win, index, part, values, frames=16):
        """Adds chunk ``index``'s ``values`` (float32 (t, y, x, C) over ``part``) at their weights
        into ``out``, the float32 cube of the window ``win`` (whole-grid bounds), which starts
        as zeros. The sum runs in float64; where the chunk's weight is 1 (no other chunk
        reaches there) its values land as they are."""
        if self.empty[index]:
            return
        dest = out[part[0] - win[0]:part[1] - win[0], part[2] - win[2]:part[3] - win[2],
                   part[4] - win[4]:part[5] - win[4]]
        # without a margin in time every frame of a chunk has the weights of its first
        fixed = self.weights(index, (part[0], part[0] + 1, *part[2:6]))[..., None] if not self.margins[0] else None
        for f0 in range(0, dest.shape[0], frames):
            f1 = min(dest.shape[0], f0 + frames)
            w = fixed if fixed is not None else self.weights(index, (part[0] + f0, part[0] + f1, *part[2:6]))[..., None]
            d = dest[f0:f1]
            d[...] = d + w * values[f0:f1]

    def finish(self, out, win, frames=16):
        """No data where no decoded chunk reaches (the cells of empty chunks)."""
        for j, e in enumerate(self.extents):
            if not self.empty[j]:
                continue
            part = (max(e[0], win[0]), min(e[1], win[1]), max(e[2], win[2]), min(e[3], win[3]),
                    max(e[4], win[4]), min(e[5], win[5]))
            if part[0] >= part[1] or part[2] >= part[3] or part[4] >= part[5]:
                continue
            dest = out[part[0] - win[0]:part[1] - win[0], part[2] - win[2]:part[3] - win[2],
                       part[4] - win[4]:part[5] - win[4]]
            step = dest.shape[0] if not self.margins[0] else frames
            for f0 in range(0, dest.shape[0], step):
                f1 = min(dest.shape[0], f0 + step)
                others, _ = self._others(j, (part[0] + f0, part[0] + (f1 if self.margins[0] else f0 + 1),
                                             *part[2:6]))
                holes = np.broadcast_to(others <= 0.0, (f1 - f0, *others.shape[1:]))
                if holes.any():
                    dest[f0:f1][holes] = np.nan
