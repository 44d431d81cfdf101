"""The manifest of a .zolv container ("manifest.json"): chunk grid and chunk entries.

``chunk_grid`` maps each chunked axis ("time", "y", "x"; the band axis is never
chunked) to an ``AxisChunking``; ``chunks`` lists one ``ChunkEntry`` per chunk
member of the archive.

``overlap`` (key "overlap", written only when set) maps "time", "y" and/or "x" to a margin
in frames or pixels: each chunk then covers its grid cell widened by that margin on both sides
(clipped at the grid's edges), its entry's "bounds" are that widened region, and a
reader blends the chunks where they overlap (``dazuze.format.blend``). Without the key
the chunks lie side by side, each entry's bounds being its grid cell.
"""
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from ._jsonable import to_jsonable


@dataclass
class AxisChunking:
    """Chunking of one axis: ``n`` chunks, of ``size`` each when ``regular``, else of ``sizes``."""

    n: int = 1
    regular: bool = True
    size: Optional[int] = None
    sizes: Optional[List[int]] = None

    def to_dict(self):
        out = {"n": self.n, "regular": bool(self.regular), "size": self.size}
        if self.sizes is not None:
            out["sizes"] = list(self.sizes)
        return to_jsonable(out)

    @classmethod
    def from_dict(cls, d):
        return cls(n=d.get("n", 1), regular=d.get("regular", True), size=d.get("size"), sizes=d.get("sizes"))


@dataclass
class ChunkEntry:
    """One chunk: its index on each grid axis, its [start, end) bounds per axis, its member name and size;
    ``empty`` (key "empty", written only when true, in a manifest whose chunks overlap): the chunk's grid
    cell holds no valid value, so its neighbours alone give the values where they reach into it."""

    id: list
    bounds: Dict[str, list]
    file: str
    size_bytes: int
    empty: bool = False

    def to_dict(self):
        out = {"id": list(self.id), "bounds": dict(self.bounds), "file": self.file, "size_bytes": self.size_bytes}
        if self.empty:
            out["empty"] = True
        return to_jsonable(out)

    @classmethod
    def from_dict(cls, d):
        return cls(id=list(d["id"]), bounds=dict(d["bounds"]), file=d["file"], size_bytes=d["size_bytes"],
                   empty=d.get("empty", False))


@dataclass
class Manifest:
    chunk_grid: Dict[str, AxisChunking] = field(default_factory=dict)
    chunks: List[ChunkEntry] = field(default_factory=list)
    overlap: Optional[Dict[str, int]] = None  # margin per axis ("time" frames, "y", "x" pixels) the chunks overlap by

    def to_dict(self):
        out = {
            "chunk_grid": {k: v.to_dict() for k, v in self.chunk_grid.items()},
            "chunks": [c.to_dict() for c in self.chunks],
        }
        if self.overlap is not None:
            out[OVERLAP_KEY] = to_jsonable(dict(self.overlap))
        return out

    @classmethod
    def from_dict(cls, d):
        return cls(
            chunk_grid={k: AxisChunking.from_dict(v) for k, v in d.get("chunk_grid", {}).items()},
            chunks=[ChunkEntry.from_dict(c) for c in d.get("chunks", [])],
            overlap=d.get(OVERLAP_KEY),
        )


#: The manifest key of the margin by which the chunks overlap.
OVERLAP_KEY = "overlap"


CHUNKED_AXES = ("time", "y", "x")


def _whole(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{what} must be a whole number, got {value!r}")
    return value


def _axis_edges(name, chunking, extent):
    """[start, end) of each chunk along one axis, from its ``AxisChunking`` (None: one chunk)."""
    if chunking is None:
        return [0, extent]
    n = _whole(chunking.n, f"the chunk grid's {name!r} count 'n'")
    if n < 1:
        raise ValueError(f"the chunk grid's {name!r} axis has {n} chunks")
    if chunking.sizes is not None:
        if not isinstance(chunking.sizes, list) or len(chunking.sizes) != n:
            raise ValueError(f"the chunk grid's {name!r} 'sizes' must list {n} sizes, got {chunking.sizes!r}")
        sizes = [_whole(s, f"the chunk grid's {name!r} 'sizes'") for s in chunking.sizes]
    else:
        size = _whole(chunking.size, f"the chunk grid's {name!r} 'size'")
        if size < 1 or not (n - 1) * size < extent <= n * size:
            raise ValueError(f"the chunk grid's {name!r} axis of {n} chunks of {size} does not fit its extent "
                             f"{extent}")
        sizes = [size] * (n - 1) + [extent - (n - 1) * size]
    if any(s < 1 for s in sizes) or sum(sizes) != extent:
        raise ValueError(f"the chunk grid's {name!r} sizes {sizes} do not cover its extent {extent}")
    edges = [0]
    for s in sizes:
        edges.append(edges[-1] + s)
    return edges


def chunk_placements(manifest, shape):
    """Each chunk entry with its [start, end) bounds as (t0, t1, y0, y1, x0, x1), checked
    against the chunk grid of a (T, H, W, ...) cube: every entry lies on the grid at its
    "id", no grid cell is listed twice and every one is listed (so the chunks cover the
    cube without overlap). Faults raise ``ValueError``; so does a manifest whose chunks
    overlap (its "overlap" key): placing them side by side would be wrong, they need the
    blending reader (``dazuze.format.blend.blended_placements``)."""
    if manifest.overlap is not None:
        raise ValueError(f"the manifest's {OVERLAP_KEY!r} key ({manifest.overlap!r}) says its chunks overlap and "
                         "must be blended; this reader places chunks side by side and cannot read it")
    return [(entry, cb) for entry, cb, _ in grid_placements(manifest, shape)]


def grid_placements(manifest, shape, margins=(0, 0, 0)):
    """Each chunk entry with its [start, end) bounds and its grid cell, both as
    (t0, t1, y0, y1, x0, x1), checked against the chunk grid of a (T, H, W, ...) cube: every
    entry lies on the grid at its "id", its bounds are its grid cell widened by ``margins``
    (time, y, x) on both sides and clipped at the cube's edges, no grid cell is listed twice
    and every one is listed. Faults raise ``ValueError``."""
    if not manifest.chunks:
        raise ValueError("the manifest lists no chunks")
    grid = manifest.chunk_grid if isinstance(manifest.chunk_grid, dict) else {}
    edges = [_axis_edges(a, grid.get(a), int(n)) for a, n in zip(CHUNKED_AXES, shape[:3])]
    seen = {}
    out = []
    for i, entry in enumerate(manifest.chunks):
        ident = entry.id
        if not isinstance(ident, list) or len(ident) != 3:
            raise ValueError(f"chunk entry {i} has the id {ident!r}; expected [time, y, x] grid indices")
        ident = tuple(_whole(v, f"chunk entry {i}'s id") for v in ident)
        if not isinstance(entry.bounds, dict):
            raise ValueError(f"chunk entry {i} has the bounds {entry.bounds!r}; expected a map of axes")
        cb, cell = [], []
        for k, (axis, e) in enumerate(zip(CHUNKED_AXES, edges)):
            if not 0 <= ident[k] < len(e) - 1:
                raise ValueError(f"chunk entry {i} ({entry.file!r}) has the {axis} index {ident[k]}, outside the "
                                 f"grid's {len(e) - 1} chunks")
            core = [e[ident[k]], e[ident[k] + 1]]
            want = [max(e[0], core[0] - margins[k]), min(e[-1], core[1] + margins[k])]
            got = entry.bounds.get(axis)
            if not isinstance(got, list) or len(got) != 2 or any(isinstance(v, bool) for v in got) or got != want:
                spans = (f"spans {want}" if not margins[k] else
                         f"spans {core}, widened by the overlap of {margins[k]}: {want}")
                raise ValueError(f"chunk entry {i} ({entry.file!r}) has the {axis} bounds {got!r}; its grid cell "
                                 f"{list(ident)} {spans}")
            cb += want
            cell += core
        if ident in seen:
            raise ValueError(f"chunk entries {seen[ident]} and {i} both list the grid cell {list(ident)}")
        seen[ident] = i
        out.append((entry, tuple(cb), tuple(cell)))
    cells = 1
    for e in edges:
        cells *= len(e) - 1
    if len(seen) != cells:
        missing = next(list(c) for c in _grid_cells(edges) if c not in seen)
        raise ValueError(f"the manifest lists {len(seen)} of the grid's {cells} chunks; the cell {missing} is "
                         "missing")
    return out


def _grid_cells(edges):
    import itertools

    return itertools.product(*(range(len(e) - 1) for e in edges))
