"""Errors of a rebuilt cube against its source, per band, in the source's units.

The one rule for which values count: a value counts where the source holds a finite value
in that band. Of those, a value the rebuilt cube leaves without a finite value is counted
as lost (``"lost"``) and kept out of the sums; every other one enters the RMSE, the mean
absolute error and the maximum. Sums are float64. Cubes are (T, H, W, C) and are read a
few frames at a time, so a memory-mapped or lazily decoded cube is never copied whole.
"""
import math

import numpy as np

__all__ = ["BandErrors", "band_errors"]


class BandErrors:
    """Running per-band error sums over blocks of frames of (rebuilt, source)."""

    def __init__(self, bands, frame_rmse=False):
        self.n = [0] * bands
        self.lost = [0] * bands
        self.sse = [0.0] * bands
        self.sae = [0.0] * bands
        self.max = [0.0] * bands
        self.frames = [[] for _ in range(bands)] if frame_rmse else None

    def add(self, rebuilt, source):
        """Adds a block of frames (same (t, H, W, C) shape in both)."""
        a = np.asarray(rebuilt)
        b = np.asarray(source)
        if a.shape != b.shape or a.ndim != 4 or a.shape[3] != len(self.n):
            raise ValueError(f"rebuilt {a.shape} and source {b.shape} must share one (T, H, W, "
                             f"{len(self.n)}) shape")
        for c in range(a.shape[3]):
            s = b[..., c]
            ok = np.isfinite(s)
            d = np.abs(a[..., c].astype(np.float64) - s.astype(np.float64))
            counted = ok & np.isfinite(d)
            self.lost[c] += int(ok.sum()) - int(counted.sum())
            if self.frames is not None:
                sq = np.where(counted, d * d, 0.0).reshape(d.shape[0], -1)
                cnt = counted.reshape(d.shape[0], -1).sum(axis=1)
                sums = sq.sum(axis=1)
                self.frames[c].extend(math.sqrt(v / k) if k else float("nan") for v, k in zip(sums, cnt))
            d = d[counted]
            if d.size:
                self.n[c] += int(d.size)
                self.sse[c] += float(np.dot(d, d))
                self.sae[c] += float(d.sum())
                self.max[c] = max(self.max[c], float(d.max()))
        return self

    def merge(self, other):
        """Adds another accumulator's sums (frame RMSEs are not merged)."""
        for c in range(len(self.n)):
            self.n[c] += other.n[c]
            self.lost[c] += other.lost[c]
            self.sse[c] += other.sse[c]
            self.sae[c] += other.sae[c]
            self.max[c] = max(self.max[c], other.max[c])
        return self

    def result(self):
        """Per band {"rmse", "mae", "max", "n", "lost"} (and "frame_rmse" when asked for);
        a band with no counted value gives NaN errors."""
        out = []
        for c, n in enumerate(self.n):
            e = {"rmse": math.sqrt(self.sse[c] / n) if n else float("nan"),
                 "mae": self.sae[c] / n if n else float("nan"),
                 "max": self.max[c] if n else float("nan"), "n": n, "lost": self.lost[c]}
            if self.frames is not None:
                e["frame_rmse"] = list(self.frames[c])
            out.append(e)
        return out


def band_errors(rebuilt, source, frames=8, frame_rmse=False):
    """Per band errors of ``rebuilt`` against ``source`` (see the module's rule), read
    ``frames`` frames at a time."""
    a = rebuilt if hasattr(rebuilt, "shape") else np.asarray(rebuilt)  # a lazy cube is sliced, not copied
    b = source if hasattr(source, "shape") else np.asarray(source)
    if tuple(a.shape) != tuple(b.shape) or len(b.shape) != 4:
        raise ValueError(f"rebuilt {tuple(a.shape)} and source {tuple(b.shape)} must share one (T, H, W, C) shape")
    acc = BandErrors(b.shape[3], frame_rmse=frame_rmse)
    step = max(1, int(frames))
    for t0 in range(0, b.shape[0], step):
        acc.add(a[t0:t0 + step], b[t0:t0 + step])
    return acc.result()
