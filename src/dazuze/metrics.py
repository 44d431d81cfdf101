"""Errors of a rebuilt cube against its source, per band, in the source's units.

The one rule for which values count: a value counts where the source holds a finite value
in that band. Of those, a value the rebuilt cube leaves without a finite value is counted
as lost (``"lost"``) and kept out of the sums; every other one enters the RMSE, the mean
absolute error and the maximum. Sums are float64. Cubes are (T, H, W, C) and are read a
few frames at a time, so a memory-mapped or lazily decoded cube is never copied whole.

Weighted errors (``weights``, one non-negative number per pixel (H, W), the same in every
frame and band, or per frame and pixel (T, H, W), the blocks then added frame after frame from
the first): the RMSE and the mean absolute error are weighted means over the values
that count, sqrt(sum w d^2 / sum w) and sum w |d| / sum w; the maximum is taken over the
values of positive weight; "n" and "lost" still count values. A tile of overlapping tiles is
measured with its blend weights this way (``dazuze.tiled``).
"""
import math

import numpy as np

__all__ = ["BandErrors", "band_errors", "blended_share"]


class BandErrors:
    """Running per-band error sums over blocks of frames of (rebuilt, source)."""

    def __init__(self, bands, frame_rmse=False, weights=None):
        self.n = [0] * bands
        self.lost = [0] * bands
        self.sse = [0.0] * bands
        self.sae = [0.0] * bands
        self.max = [0.0] * bands
        self.frames = [[] for _ in range(bands)] if frame_rmse else None
        self.weights = None
        if weights is not None:
            w = np.asarray(weights, dtype=np.float64)
            if w.ndim not in (2, 3) or not np.isfinite(w).all() or (w < 0).any():
                raise ValueError(f"weights must be one finite, non-negative number per pixel (H, W) or per frame and "
                                 f"pixel (T, H, W), got an array of shape {w.shape}")
            self.weights = w
            self.wsum = [0.0] * bands
            self.frame = 0  # the next frame of (T, H, W) weights

    def add(self, rebuilt, source):
        """Adds a block of frames (same (t, H, W, C) shape in both)."""
        a = np.asarray(rebuilt)
        b = np.asarray(source)
        if a.shape != b.shape or a.ndim != 4 or a.shape[3] != len(self.n):
            raise ValueError(f"rebuilt {a.shape} and source {b.shape} must share one (T, H, W, "
                             f"{len(self.n)}) shape")
        w = self.weights
        if w is not None and w.shape[-2:] != a.shape[1:3]:
            raise ValueError(f"weights of shape {w.shape} do not fit frames of {a.shape[1:3]} pixels")
        if w is not None and w.ndim == 3:
            if self.frame + a.shape[0] > w.shape[0]:
                raise ValueError(f"weights of {w.shape[0]} frames do not reach frame {self.frame + a.shape[0] - 1}")
            w = w[self.frame:self.frame + a.shape[0]]
            self.frame += a.shape[0]
        for c in range(a.shape[3]):
            s = b[..., c]
            ok = np.isfinite(s)
            d = np.abs(a[..., c].astype(np.float64) - s.astype(np.float64))
            counted = ok & np.isfinite(d)
            self.lost[c] += int(ok.sum()) - int(counted.sum())
            if w is not None:
                self._add_weighted(c, d, counted, w)
                continue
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

    def _add_weighted(self, c, d, counted, w):
        wd = np.broadcast_to(w, d.shape)
        if self.frames is not None:
            sq = np.where(counted, wd * d * d, 0.0).reshape(d.shape[0], -1).sum(axis=1)
            ws = np.where(counted, wd, 0.0).reshape(d.shape[0], -1).sum(axis=1)
            self.frames[c].extend(math.sqrt(v / k) if k > 0 else float("nan") for v, k in zip(sq, ws))
        wv = wd[counted]
        d = d[counted]
        if d.size:
            self.n[c] += int(d.size)
            self.wsum[c] += float(wv.sum())
            self.sse[c] += float(np.dot(wv * d, d))
            self.sae[c] += float(np.dot(wv, d))
            pos = d[wv > 0]
            if pos.size:
                self.max[c] = max(self.max[c], float(pos.max()))

    def merge(self, other):
        """Adds another accumulator's sums (frame RMSEs are not merged); both weighted or neither."""
        if (self.weights is None) != (other.weights is None):
            raise ValueError("a weighted and an unweighted accumulator cannot be merged")
        for c in range(len(self.n)):
            if self.weights is not None:
                self.wsum[c] += other.wsum[c]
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
            k = n if self.weights is None else self.wsum[c]
            e = {"rmse": math.sqrt(self.sse[c] / k) if k > 0 else float("nan"),
                 "mae": self.sae[c] / k if k > 0 else float("nan"),
                 "max": self.max[c] if n else float("nan"), "n": n, "lost": self.lost[c]}
            if self.frames is not None:
                e["frame_rmse"] = list(self.frames[c])
            out.append(e)
        return out


def band_errors(rebuilt, source, frames=8, frame_rmse=False, weights=None):
    """Per band errors of ``rebuilt`` against ``source`` (see the module's rule), read
    ``frames`` frames at a time; ``weights`` (H, W) weigh the pixels (see the module's notes)."""
    a = rebuilt if hasattr(rebuilt, "shape") else np.asarray(rebuilt)  # a lazy cube is sliced, not copied
    b = source if hasattr(source, "shape") else np.asarray(source)
    if tuple(a.shape) != tuple(b.shape) or len(b.shape) != 4:
        raise ValueError(f"rebuilt {tuple(a.shape)} and source {tuple(b.shape)} must share one (T, H, W, C) shape")
    acc = BandErrors(b.shape[3], frame_rmse=frame_rmse, weights=weights)
    step = max(1, int(frames))
    for t0 in range(0, b.shape[0], step):
        acc.add(a[t0:t0 + step], b[t0:t0 + step])
    return acc.result()


def blended_share(rebuilt, source, weights, error, claimed, reach, frames=8):
    """Per band, the RMSE a chunk blended with chunks already finished is held to: its share
    of the blended file's squared error over its window, as the square root of (that share
    summed over the values that count) / (its weights summed over them); 0 when the share is
    not positive.

    ``rebuilt`` and ``source`` (T, H, W, C) are the chunk's values and the truth over its
    window, ``weights`` (H, W) or (T, H, W) its blend weights w. Where finished chunks reach
    the window, ``error`` (T, H, W, C) is the sum over them of weight x error (a), ``claimed``
    (T, H, W, C) the sum of weight x squared error (q: what their own targets counted), and
    ``reach`` (H, W) or (T, H, W) the sum of their weights; all 0 elsewhere. The chunks not
    finished yet there weigh u = 1 - reach together, and the blended value errs by
    a + (their weighted errors). Of its square less what the finished chunks counted, this
    chunk takes w u e^2 + 2 w a e + (w / u) (a^2 - q), e its own error: exactly the rest
    where it is the only chunk not finished, and where others are not finished either, their
    shares together are no less than the rest (the blended error of the unfinished chunks
    is at most the u-weighted mean of their squared errors). Without finished chunks the
    share is w e^2, the weighted RMSE of ``BandErrors``."""
    a_all = rebuilt if hasattr(rebuilt, "shape") else np.asarray(rebuilt)
    b_all = source if hasattr(source, "shape") else np.asarray(source)
    if tuple(a_all.shape) != tuple(b_all.shape) or len(b_all.shape) != 4:
        raise ValueError(f"rebuilt {tuple(a_all.shape)} and source {tuple(b_all.shape)} must share one (T, H, W, C) "
                         "shape")
    T, H, W, C = b_all.shape
    if tuple(np.shape(error)) != (T, H, W, C) or tuple(np.shape(claimed)) != (T, H, W, C):
        raise ValueError(f"error {np.shape(error)} and claimed {np.shape(claimed)} must have the source's shape "
                         f"{(T, H, W, C)}")
    w_all = np.asarray(weights, dtype=np.float64)
    r_all = np.asarray(reach, dtype=np.float64)
    for name, v in (("weights", w_all), ("reach", r_all)):
        if v.shape not in ((H, W), (T, H, W)):
            raise ValueError(f"{name} must be one number per pixel {(H, W)} or per frame and pixel {(T, H, W)}, "
                             f"got {v.shape}")
    share, wsum = [0.0] * C, [0.0] * C
    step = max(1, int(frames))
    for t0 in range(0, T, step):
        t1 = min(T, t0 + step)
        w = np.broadcast_to(w_all if w_all.ndim == 2 else w_all[t0:t1], (t1 - t0, H, W))
        r = np.broadcast_to(r_all if r_all.ndim == 2 else r_all[t0:t1], (t1 - t0, H, W))
        u = np.maximum(1.0 - r, w)  # the unfinished chunks' weight, this one's included
        with np.errstate(divide="ignore", invalid="ignore"):
            w_over_u = np.where(u > 0, w / u, 0.0)
        for c in range(C):
            s = np.asarray(b_all[t0:t1, ..., c], dtype=np.float64)
            e = np.asarray(a_all[t0:t1, ..., c], dtype=np.float64) - s
            counted = np.isfinite(s) & np.isfinite(e)
            a = np.asarray(error[t0:t1, ..., c], dtype=np.float64)
            q = np.asarray(claimed[t0:t1, ..., c], dtype=np.float64)
            part = w * u * e * e + 2.0 * w * a * e + w_over_u * (a * a - q)
            share[c] += float(np.where(counted, part, 0.0).sum())
            wsum[c] += float(np.where(counted, w, 0.0).sum())
    return [math.sqrt(s / k) if k > 0 and s > 0 else 0.0 for s, k in zip(share, wsum)]
