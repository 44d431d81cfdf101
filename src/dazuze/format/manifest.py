"""The manifest of a .zolv container ("manifest.json"): chunk grid and chunk entries.

``chunk_grid`` maps each chunked axis ("time", "y", "x"; the band axis is never
chunked) to an ``AxisChunking``; ``chunks`` lists one ``ChunkEntry`` per chunk
member of the archive.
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
    """One chunk: its index on each grid axis, its [start, end) bounds per axis, its member name and size."""

    id: list
    bounds: Dict[str, list]
    file: str
    size_bytes: int

    def to_dict(self):
        return to_jsonable(
            {"id": list(self.id), "bounds": dict(self.bounds), "file": self.file, "size_bytes": self.size_bytes}
        )

    @classmethod
    def from_dict(cls, d):
        return cls(id=list(d["id"]), bounds=dict(d["bounds"]), file=d["file"], size_bytes=d["size_bytes"])


@dataclass
class Manifest:
    chunk_grid: Dict[str, AxisChunking] = field(default_factory=dict)
    chunks: List[ChunkEntry] = field(default_factory=list)

    def to_dict(self):
        return {
            "chunk_grid": {k: v.to_dict() for k, v in self.chunk_grid.items()},
            "chunks": [c.to_dict() for c in self.chunks],
        }

    @classmethod
    def from_dict(cls, d):
        return cls(
            chunk_grid={k: AxisChunking.from_dict(v) for k, v in d.get("chunk_grid", {}).items()},
            chunks=[ChunkEntry.from_dict(c) for c in d.get("chunks", [])],
        )
