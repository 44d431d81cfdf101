"""Rate control: train, save and measure the standard file until it meets an RMSE target, close to it.

    from dazuze.ratecontrol import rate_control
    result = rate_control(comp, source, "out/cube.zolv", rmse=[0.2])
    result.met, result.size, result.rmse, result.attempts

``rate_control(comp, source, out_path, rmse=None, *, max_error=None, overrides=None,
max_fits=3, land=0.85, step_budget=STEP_BUDGET, band_names=None, log=say, quiet=True,
weights=None, known=None)``

* ``comp``: a ``ZOLVCompressor`` whose dataset is loaded and prepared
  (``prepare_training_data_optimized``): a GeoTIFF folder, an in-memory Zarr store or a
  streamed one. The loop builds its model and trains it (``build_zolv_model``, ``fit``);
  when it returns, the compressor holds the model of the file kept, so the caller can
  save more from it (the rectified file, say).
* ``source``: the cube in physical units, (frames, rows, columns, bands), NaN where there
  is no data: what every file is measured against.
* ``out_path``: the standard file to write. Each attempt is saved beside it under a
  temporary name, rebuilt with :func:`dazuze.decode.reconstruct` over every frame and
  measured against ``source``; the smallest file that meets the target is renamed into
  place (atomically, ``os.replace``), the others are removed. When none meets it, the one
  closest to it is kept and ``met`` is false.
* ``rmse``: the target per band in physical units (one value or one per band; default the
  chooser's, a fraction of each band's local spread); ``max_error`` and ``overrides`` as
  :func:`dazuze.chooser.choose_settings` takes them (a setting given there is never
  moved by the loop; "epochs" given means that many epochs, the step floor dropped).
* ``max_fits``: full fits at most; ``land``: the share of the target under which a file
  gives away ratio, so the loop trades the margin for a smaller model.
* ``log``: called with one line per attempt: settings, RMSE from the file, size, seconds.
* ``weights``: one non-negative weight per pixel (rows, columns), or per frame and pixel: the
  RMSE the target is held to is then the weighted one (:mod:`dazuze.metrics`), so is the
  local spread the models are chosen from (:func:`dazuze.chooser.local_spread`), the fits
  draw their samples in proportion to them (a compressor training in memory from a layout
  of one pixel per sample: its ``_sample_weights``, put back as it was when the loop ends),
  and the grids' hash tables are sized for as many pixels as the weights add up to. A tile
  of overlapping tiles passes its blend weights: the whole blended file then meets the
  target whenever every tile does, and its margins, which weigh less, take less of its
  training.
* ``known``: with ``weights``, what chunks finished before this one give where they are
  blended with it (a tile trained after its neighbours): a triple (error, claimed, reach) as
  :func:`dazuze.metrics.blended_share` takes it. The RMSE held to the target is then this
  chunk's share of the blended file's squared error, which counts what the neighbours' errors
  add to or take from its own there, and gives back what their targets counted beyond the
  blended error (a blend errs less than the weighted mean of its chunks' errors).

Returns a :class:`RateResult`: the path written, whether the target was met, the kept
attempt's RMSE and size, the chosen settings, and every attempt (:class:`Attempt`).

How it moves (each fit is one model; the variants after it cost a save and a rebuild):

1. The chooser's quality index (:func:`dazuze.chooser.quality_of` for a target aimed at
   ``AIM`` x the target; for cubes of few frames the spatial index, from
   ``SPATIAL_REFERENCE``), settings at that index, the fit planned in ``step_budget``
   steps.
2. After a fit: the file with the chosen weight bits. A file over the target by at most
   ``TOPUP_UPTO`` x target trains on: ``TOPUP_SHARE`` of the planned steps more, from
   ``TOPUP_LR`` (the error follows the steps; not when the plan was given by flags). Then
   the same model on other weight grids. An int8 file still over the target tries its
   components clipped at the ``CLIP_SHARE`` quantile of their magnitudes first (a few
   outliers set a component's int8 step; the reader is unchanged). Then a continuous dial
   (:func:`grid_of`): a component keeps its largest magnitude and its stored integers step
   by a multiple of the finest step, so the section holds fewer distinct values, which its
   lossless stage codes smaller; the reader is unchanged. From 16-bit weights as trained,
   through 16-bit ones on multiples of m = 2 .. 128 of their step, int8 as trained, to int8
   on ``127 / 2**(u - 8)`` levels per max (down to 4); the values take the nearest of the
   save's own integers on that grid, so no value is rounded twice. Under ``COARSEN_BELOW``
   x target the dial moves coarser, over the target finer, each move from the measured
   points (past the last one by the slope of the last two; within a bracket of a met and
   a missed grid by interpolation towards ``WEIGHT_AIM`` x target), until a file meets the
   target at ``WEIGHT_STOP`` x target or above, at most ``WEIGHT_SAVES`` re-saves (they
   cost a save and a rebuild each, no training).
3. Done when the kept file lands in [``land`` x target, target] and the fit's file as
   trained lies between ``TRAINED_LAND`` and ``TRAINED_OVER`` x target (a model far under
   the target is too large even when coarser weights bring its file close: a smaller model
   gives more ratio; one over it costs finer weights), unless that fit's kept file holds
   16-bit weights where its plan had int8 ones (the next fit tries a larger int8 model). Otherwise the next index from the
   measured points: log2(RMSE / target) is taken as linear in the index, aiming at
   ``AIM`` (``LAST_AIM`` for the last fit allowed): between the closest fits over and well under the target when there are both,
   else by the slope of the last two fits (``DEFAULT_SLOPE`` after one), at most
   ``MAX_STEP`` at a time.
"""
import contextlib
import io
import math
import os
import pathlib
import time
from dataclasses import dataclass, field

import numpy as np

from dazuze.chooser import (QS_MAX, QS_MIN, Q_MAX, Q_MIN, QS_FIXED, SHORT_FRAMES, STEP_BUDGET, choose_settings,
                            local_spread, quality_of)
from dazuze.output import say

__all__ = ["rate_control", "RateResult", "Attempt", "measure_file", "AIM", "LAND", "grid_of"]

LAND = 0.85  # a file under LAND x target trades its margin for ratio
AIM = 0.9  # the RMSE a fit aims at, times the target
LAST_AIM = 0.8  # ... and the last fit the loop may make
DEFAULT_SLOPE = -0.5  # log2(rmse) per unit of the quality index, before two fits are measured
SLOPE_RANGE = (-1.5, -0.12)
MAX_STEP = 2.0  # largest move of the quality index between fits outside a bracket
SPATIAL_REFERENCE = 0.14  # relative RMSE (to the local spread) the fixed spatial grid reaches
# The weight grid dial u: the stored integers of a component step by about 2**u / 32767 of
# its largest magnitude. u in [0, 8): 16-bit weights on multiples of m = 2**round(u) (u = 0:
# as trained); u = 8: 8-bit weights as trained; u in (8, U_MAX]: 8-bit weights on a grid of
# L = 127 / 2**(u - 8) steps per max (at most 2 L + 3 distinct values). Coarser grids store fewer
# distinct values, which the weight section's lossless stage codes smaller; the reader is
# unchanged.
U_INT8 = 8.0
U_MAX = U_INT8 + math.log2(127 / 4)  # the coarsest int8 grid: 4 steps per max
U_FIRST_STEP = 0.5  # the first move of the dial away from the weights as trained
U_MIN_GAP = 0.04  # a bracket narrower than this is not split again
WEIGHT_AIM = 0.97  # the share of the target the dial aims at
WEIGHT_STOP = 0.95  # ... and the share at which a file that meets it ends the search
WEIGHT_SAVES = 7  # re-saves of one fitted model on other weight grids, at most
COARSEN_BELOW = 0.97  # a file at or above this share of the target keeps its weights as trained
TRAINED_LAND = 0.8  # a fit whose file as trained lands under this share asks for a smaller model
TRAINED_OVER = 1.1  # ... and one over this share (a finer weight grid met it) asks for a larger one
FINER_UPTO = 1.3  # a file further over the target than this share tries no finer weight grid
CLIP_SHARE = 0.9995  # int8 weights over the target: each component clipped at this quantile of |x|
TOPUP_UPTO = 1.15  # a fit whose file misses the target by at most this share trains on ...
TOPUP_SHARE = 0.17  # ... for this share of its planned steps more ...
TOPUP_LR = 0.003  # ... from this learning rate (the fit's cosine again, from where it ended)


@dataclass
class Attempt:
    fit: int  # 1-based fit number
    quality: float  # the quality index of the fit
    settings: str  # one-line summary of the model, fit and weights
    bits: int
    weight_levels: float  # levels per max of the weight grid (127 for 8 bits, 32767 for 16: as trained)
    rmse: list  # per band, physical units, from the file over every frame
    worst: float  # max over bands of rmse / target
    size: int  # bytes of the file
    seconds: float  # training (first variant of a fit) plus save and measurement
    met: bool
    lost: int = 0  # valid source values the file leaves without a value
    kept: bool = False


@dataclass
class RateResult:
    path: pathlib.Path
    met: bool
    rmse: list
    size: int
    settings: object  # the chooser's JobSettings of the kept file
    bits: int
    weight_levels: float
    attempts: list = field(default_factory=list)
    fits: int = 0
    seconds: float = 0.0
    rmse_target: list = field(default_factory=list)


def measure_file(path, source, weights=None, known=None):
    """Per band RMSE (physical units) of the file rebuilt from itself over every frame,
    against ``source`` where it holds a value (weighted by ``weights`` per pixel when given;
    with ``known`` its share of a blend with finished chunks, :func:`dazuze.metrics.blended_share`),
    and the count of those values the file leaves without one."""
    from dazuze.decode import reconstruct
    from dazuze.metrics import band_errors, blended_share

    cube = reconstruct(str(path))
    if cube.shape != source.shape:
        raise ValueError(f"the file rebuilds a cube of shape {cube.shape}, the source has {source.shape}")
    errors = band_errors(cube, source, weights=weights)
    lost = sum(e["lost"] for e in errors)
    if known is not None:
        return blended_share(cube, source, weights, *known), lost
    return [e["rmse"] if e["n"] else 0.0 for e in errors], lost


def _coarsened(arrays, bits, levels):
    """The weight components on a coarser grid of the save's own integers: a component of
    largest magnitude M is stored as round(x * Q / M) (Q = 127 for 8 bits, 32767 for 16);
    here each value takes the nearest of the integers round(j * Q / levels) (and +-Q, so that
    M and the save's scale stay as they are), divided back by the save's scale, so that the
    save stores exactly those integers. The last component (the decoder, stored as float16)
    is kept as it is."""
    Q = 127.0 if int(bits) == 8 else 32767.0
    r = max(Q / float(levels), 1.0)  # grid spacing in stored integers
    out = []
    for i, a in enumerate(arrays):
        a = np.asarray(a, dtype=np.float32)
        if i == len(arrays) - 1 or a.size == 0:
            out.append(a.copy())
            continue
        m = float(np.max(np.abs(a)))
        if m == 0.0:
            out.append(a.copy())
            continue
        scale = np.float32(Q / (m + 1e-9))  # as the save computes it
        y = (a * scale).astype(np.float64)
        lo = np.rint(np.floor(y / r) * r)
        hi = np.rint(np.ceil(y / r) * r)
        v = np.clip(np.where(np.abs(y - lo) <= np.abs(hi - y), lo, hi), -Q, Q)
        c = (v / float(scale)).astype(np.float32)
        top = np.abs(a) == np.float32(m)
        c[top] = a[top]
        out.append(c)
    return out


def _clipped(arrays, share):
    """The weight components clipped at the ``share`` quantile of their magnitudes (the save's
    int8 step follows the largest one), the last one (the decoder, float16) as it is."""
    out = []
    for i, a in enumerate(arrays):
        a = np.asarray(a, dtype=np.float32)
        if i == len(arrays) - 1 or a.size == 0:
            out.append(a.copy())
            continue
        c = np.float32(np.quantile(np.abs(a), share))
        out.append(np.clip(a, -c, c).astype(np.float32) if c > 0 else a.copy())
    return out


def grid_of(u):
    """(weight bits, levels per max) of the weight grid dial at u (see ``U_INT8``): 16-bit
    weights whose stored integers step by m = 2**round(u) (at most 128) below U_INT8
    (32767 / m levels per max; a power of two keeps the low bytes regular for the lossless
    stage), 8-bit ones stepping by 2**(u - 8) at and above it (127 / 2**(u - 8) levels)."""
    u = min(max(float(u), 0.0), U_MAX)
    if u < U_INT8:
        m = int(2 ** min(round(u), 7))
        return 16, (32767 if m == 1 else round(32767 / m, 3))
    if u - U_INT8 < 0.02:
        return 8, 127
    return 8, round(127 / 2.0 ** (u - U_INT8), 2)


def _summary(s, levels, topup=0):
    m, f = s.model, s.fit
    parts = [f"xy F{m['xy_features_per_level']} h{m['xy_hash_size']}"]
    if m["temporal_mode"] != "disable_temporal":
        parts.append(f"t F{m['t_features_per_level']} h{m['t_hash_size']}")
    steps = f"/{f['min_steps']}st" if "min_steps" in f else ""
    parts.append(f"{f['epochs']}ep x b{f['batch_size']}{steps}" + (f"+{topup}st" if topup else ""))
    trained = levels == (127 if s.bits == 8 else 32767)
    parts.append(f"w{s.bits}" + ("" if trained else f"/L{levels:.4g}"))
    return " ".join(parts)


class _Loop:
    def __init__(self, comp, source, out_path, rmse, max_error, overrides, max_fits, land, step_budget, band_names,
                 log, quiet, weights=None, known=None):
        self.comp, self.log, self.quiet = comp, log, quiet
        self.source = np.asarray(source)
        if self.source.ndim != 4:
            raise ValueError(f"source must have shape (frames, rows, columns, bands), got {self.source.shape}")
        self.out = pathlib.Path(os.fspath(out_path))
        if not self.out.name:
            raise ValueError(f"out_path names no file: {out_path!r}")
        if not self.out.parent.is_dir():
            raise ValueError(f"the folder of out_path does not exist: {str(self.out.parent)!r}")
        self.max_fits = int(max_fits)
        if self.max_fits < 1:
            raise ValueError(f"max_fits must be at least 1, got {max_fits!r}")
        self.land = float(land)
        if not 0.0 < self.land <= 1.0:
            raise ValueError(f"land must lie in (0, 1], got {land!r}")
        self.overrides = dict(overrides or {})
        T, H, W, C = self.source.shape
        self.names = list(band_names or [f"B{b + 1}" for b in range(C)])
        finite = np.isfinite(self.source)
        if not finite.any():
            raise ValueError("the source holds no value to measure against")
        widths = []
        for b in range(C):
            v = self.source[..., b][finite[..., b]]
            widths.append(float(v.max() - v.min()) if v.size else 0.0)
        self.widths = widths
        self.valid_fraction = max(float(finite.all(axis=3).mean()), 1e-9)
        self.step_budget = step_budget
        self.weights, self.pixels = None, None
        if weights is not None:
            w = np.asarray(weights, dtype=np.float64)
            if (w.shape not in ((H, W), (T, H, W)) or not np.isfinite(w).all() or (w < 0).any()
                    or not w.any()):
                raise ValueError(f"weights must be one finite, non-negative number per pixel of the {H} x {W} "
                                 f"frames (or per frame and pixel), not all 0; got an array of shape {w.shape}")
            self.weights = w
            spatial = w if w.ndim == 2 else w.max(axis=0)  # a pixel's weight in the frames it weighs most
            self.pixels = min(float(spatial.sum()), float(H * W))
        self.known = None
        if known is not None:
            if self.weights is None:
                raise ValueError("known needs the weights of this chunk's blend")
            error, claimed, reach = (np.asarray(v) for v in known)
            if (error.shape != self.source.shape or claimed.shape != self.source.shape
                    or reach.shape not in ((H, W), (T, H, W))):
                raise ValueError(f"known must be (error, claimed) of the source's shape {self.source.shape} and "
                                 f"reach per pixel or per frame and pixel; got {error.shape}, {claimed.shape}, "
                                 f"{reach.shape}")
            self.known = (error, claimed, reach)
        # the spread the target is set against, weighted as the RMSE held to it is
        self.spread = local_spread(self.source, weights=self.weights)
        # and the fits draw their samples by the same weights (a tile's margins, which weigh less, take
        # less of its training), when the compressor trains from its layout in memory, a pixel a sample
        self.sample_weights = None
        if self.weights is not None and getattr(comp, "streaming_source", None) is None:
            grid = getattr(comp, "xyz_cache", None)
            if grid is not None and len(grid) == H * W:
                self.sample_weights = np.ascontiguousarray(self.weights, dtype=np.float32)
        self.base = choose_settings(self.source.shape, self.spread, value_range=widths,
                                    valid_fraction=self.valid_fraction, rmse=rmse, max_error=max_error,
                                    overrides=self.overrides, step_budget=step_budget, pixels=self.pixels)
        self.targets = list(self.base.rmse_target)
        self.spatial = T < SHORT_FRAMES
        self.q_range = (QS_MIN, QS_MAX) if self.spatial else (Q_MIN, Q_MAX)
        self.files = []  # temporary files written
        self.best = None  # (attempt, tmp path, model settings, weights)
        self.attempts = []
        self.points = []  # (quality, log2 worst) of each fit as trained
        self.topup = 0  # steps the current fit was trained on after its plan
        self.fits = 0  # fits made so far

    # ---- steps

    def settings_at(self, q):
        return choose_settings(self.source.shape, self.spread, value_range=self.widths,
                               valid_fraction=self.valid_fraction, rmse=self.targets,
                               max_error=self.base.max_error_target, overrides=self.overrides, quality=q,
                               step_budget=self.step_budget, pixels=self.pixels)

    def first_quality(self):
        rel = min(t / s if s > 0 else math.inf for t, s in zip(self.targets, self.spread))
        if not math.isfinite(rel):
            return self.q_range[0]
        if self.spatial:
            q = QS_FIXED + 2.0 * math.log2(SPATIAL_REFERENCE / (rel * AIM))
        else:
            q = quality_of(rel * AIM)
        return self.clamp(q)

    def clamp(self, q):
        return min(max(q, self.q_range[0]), self.q_range[1])

    def next_quality(self, tried):
        # the last fit aims lower: a file under the target is trimmed by the weight grid dial
        # in re-saves, one over it is lost
        aim = math.log2(LAST_AIM if self.fits + 1 >= self.max_fits else AIM)
        q_last, l_last = self.points[-1]
        over = [p for p in self.points if p[1] > 0.0]  # too small a model
        under = [p for p in self.points if p[1] < math.log2(TRAINED_LAND)]  # too large a one
        lo = max(over) if over else None
        hi = min(under) if under else None
        if lo is not None and hi is not None and lo[0] < hi[0]:  # a bracket: interpolate within it
            q = lo[0] + (aim - lo[1]) * (hi[0] - lo[0]) / (hi[1] - lo[1])
            move = q - q_last
        else:
            slope = DEFAULT_SLOPE
            if len(self.points) >= 2:
                (q0, l0), (q1, l1) = self.points[-2], self.points[-1]
                if abs(q1 - q0) > 1e-6:
                    slope = min(max((l1 - l0) / (q1 - q0), SLOPE_RANGE[0]), SLOPE_RANGE[1])
            move = min(max((aim - l_last) / slope, -MAX_STEP), MAX_STEP)
        q = self.clamp(q_last + move)
        if self.model_key(q) in tried:  # the same model again: one more step the same way
            q = self.clamp(q + (0.5 if move > 0 else -0.5))
            if self.model_key(q) in tried:
                return None
        return q

    def model_key(self, q):
        s = self.settings_at(q)
        return tuple(sorted((k, str(v)) for k, v in s.model.items())) + (s.bits,)

    def train(self, s):
        sink = io.StringIO() if self.quiet else None
        with (contextlib.redirect_stdout(sink) if sink else contextlib.nullcontext()):
            self.comp.build_zolv_model(**s.model)
            self.comp.fit(**s.fit)

    def save_and_measure(self, k, label, bits):
        tmp = self.out.with_name(f".{self.out.stem}.rate-{k}-{label}.zolv")
        if tmp.exists():
            tmp.unlink()
        self.files.append(tmp)
        sink = io.StringIO() if self.quiet else None
        with (contextlib.redirect_stdout(sink) if sink else contextlib.nullcontext()):
            self.comp.save_zolv(str(tmp), quantization_bit=bits, mask_mode="static", save_residuals=False)
        rmse, lost = measure_file(tmp, self.source, self.weights, self.known)
        return tmp, rmse, lost, tmp.stat().st_size

    def record(self, fit, q, s, bits, levels, tmp, rmse, lost, size, seconds, weights, note=""):
        worst = max(r / t for r, t in zip(rmse, self.targets))
        met = lost == 0 and all(r <= t for r, t in zip(rmse, self.targets))
        s_line = _summary(_with_bits(s, bits), levels, self.topup) + (f"/{note}" if note else "")
        a = Attempt(fit=fit, quality=q, settings=s_line, bits=bits, weight_levels=levels, rmse=list(rmse),
                    worst=worst, size=size, seconds=seconds, met=met, lost=lost)
        self.attempts.append(a)
        rm = ", ".join(f"{n} {r:.4g}" for n, r in zip(self.names, rmse))
        self.log(f"  attempt {len(self.attempts)} (fit {fit}, q {q:.2f}): {s_line} | rmse {rm} "
                 f"({worst:.2f} x target, {'met' if met else 'missed'}{f', {lost} lost' if lost else ''}) | "
                 f"{size:,} bytes | {seconds:.1f} s")
        if self.better(a):
            if self.best is not None and self.best[1] != tmp:
                _remove(self.best[1])
            self.best = (a, tmp, s, bits, levels, weights)
        elif tmp != (self.best[1] if self.best else None):
            _remove(tmp)
        return a

    def better(self, a):
        if self.best is None:
            return True
        b = self.best[0]
        if a.met != b.met:
            return a.met
        if a.met:
            return a.size < b.size
        return a.worst < b.worst

    def one_fit(self, k, q):
        s = self.settings_at(q)
        t0 = time.perf_counter()
        self.train(s)
        t_fit = time.perf_counter() - t0
        arrays, _ = self.comp.model.export_weight_components()
        trained = [np.array(a, dtype=np.float32, copy=True) for a in arrays]
        self.topup = 0
        t0 = time.perf_counter()
        tmp, rmse, lost, size = self.save_and_measure(k, f"w{s.bits}", s.bits)
        levels = 127 if s.bits == 8 else 32767
        a = self.record(k, q, s, s.bits, levels, tmp, rmse, lost, size, t_fit + time.perf_counter() - t0, trained)
        steps = self.topup_steps(s, a)
        if steps:  # a near miss: the same model trained on a little longer
            t0 = time.perf_counter()
            sink = io.StringIO() if self.quiet else None
            with (contextlib.redirect_stdout(sink) if sink else contextlib.nullcontext()):
                self.comp.fit(**dict(s.fit, epochs=1, lr=TOPUP_LR, min_steps=steps))
            self.topup = steps
            arrays, _ = self.comp.model.export_weight_components()
            trained = [np.array(a, dtype=np.float32, copy=True) for a in arrays]
            tmp, rmse, lost, size = self.save_and_measure(k, f"w{s.bits}+", s.bits)
            a = self.record(k, q, s, s.bits, levels, tmp, rmse, lost, size, time.perf_counter() - t0, trained)
        self.points.append((q, _log2_worst(a)))
        if s.bits in (8, 16):
            try:
                self.weight_dial(k, q, s, trained, a)
            finally:
                self.comp.model.load_weight_components(trained)
        return a

    def topup_steps(self, s, a):
        """Steps of the top-up of a fit whose file missed the target by at most TOPUP_UPTO
        (0: none; never when the fit's plan was given)."""
        if a.met or a.lost or a.worst > TOPUP_UPTO or {"epochs", "min_steps"} & set(self.overrides):
            return 0
        planned = int(s.fit.get("min_steps") or self.step_budget or 0)
        return max(int(round(planned * TOPUP_SHARE)), 1) if planned > 0 else 0

    def weight_dial(self, k, q, s, trained, first):
        """Re-saves of the fitted model on other weight grids (see ``grid_of``): coarser while
        its file lands under ``COARSEN_BELOW`` x target, finer (16-bit weights) when it misses,
        the dial moved by the measured points: past the last one by the slope of the last two
        (``U_FIRST_STEP`` at first), within a bracket of a met and a missed grid by
        interpolation of log2(RMSE) towards ``WEIGHT_AIM`` x target. Stops once a file meets
        the target at ``land`` x target or above."""
        u0 = U_INT8 if s.bits == 8 else 0.0
        lo_u, hi_u = (0.0, U_MAX) if "bits" not in self.overrides else ((U_INT8, U_MAX) if s.bits == 8
                                                                          else (0.0, U_INT8 - 1e-9))
        pts = {self.grid_key(u0): (u0, first)}
        if first.met and first.worst >= COARSEN_BELOW:
            return
        stop = max(self.land, WEIGHT_STOP)
        clipped = False
        aim = math.log2(WEIGHT_AIM)
        for _ in range(WEIGHT_SAVES):
            hi = None
            met = [p for p in pts.values() if p[1].met]
            lo = max(met, key=lambda p: p[0]) if met else None  # the coarsest grid that meets
            if lo is not None and lo[1].worst >= stop:
                return
            if lo is None:  # nothing meets: 16-bit weights about twice as fine as int8, then as trained
                if first.lost or first.worst > FINER_UPTO or (u0 <= lo_u and (clipped or first.bits != 8)):
                    return
                if first.bits == 8 and not clipped:  # int8 with a finer step: the outliers clipped
                    clipped = True
                    weights = _clipped(trained, CLIP_SHARE)
                    self.comp.model.load_weight_components(weights)
                    t0 = time.perf_counter()
                    tmp, rmse, lost, size = self.save_and_measure(k, "w8clip", 8)
                    c = self.record(k, q, s, 8, 127, tmp, rmse, lost, size, time.perf_counter() - t0, weights,
                                    note="clip")
                    if c.met:
                        return
                    continue
                tried = {p[0] for p in pts.values()}
                u = next((c for c in (U_INT8 - 1.0, lo_u) if c >= lo_u and c not in tried), None)
                if u is None:
                    return
            else:
                over = [p for p in pts.values() if not p[1].met and p[0] > lo[0]]
                hi = min(over, key=lambda p: p[0]) if over else None
                if hi is None:  # coarser still: by the slope of the last two points, else the first step
                    if lo[0] >= hi_u:
                        return
                    ordered = sorted(pts.values(), key=lambda p: p[0])
                    step = U_FIRST_STEP if lo[0] >= U_INT8 else 2.0  # 16-bit grids rarely change the error
                    below = [p for p in ordered if p[0] < lo[0]]
                    if below:
                        p0 = below[-1]
                        slope = (_log2_worst(lo[1]) - _log2_worst(p0[1])) / (lo[0] - p0[0])
                        if slope > 1e-3:
                            step = (aim - _log2_worst(lo[1])) / slope
                    u = min(lo[0] + min(max(step, 0.1), 2.0), hi_u)
                else:
                    gap = hi[0] - lo[0]
                    if gap < U_MIN_GAP:
                        return
                    l0, l1 = _log2_worst(lo[1]), _log2_worst(hi[1])
                    w = (aim - l0) / (l1 - l0) if l1 > l0 else 0.5
                    u = lo[0] + min(max(w, 0.2), 0.8) * gap
            key = self.grid_key(u)
            while key in pts and lo is not None and hi is None and u < hi_u:  # a step too small to change the grid
                u = min(u + U_FIRST_STEP, hi_u)
                key = self.grid_key(u)
            if key in pts:
                return
            bits, levels = key
            weights = trained if levels in (127, 32767) else _coarsened(trained, bits, levels)
            self.comp.model.load_weight_components(weights)
            t0 = time.perf_counter()
            tmp, rmse, lost, size = self.save_and_measure(k, f"w{bits}L{levels:.6g}", bits)
            c = self.record(k, q, s, bits, levels, tmp, rmse, lost, size, time.perf_counter() - t0, weights)
            pts[key] = (u, c)

    @staticmethod
    def grid_key(u):
        return grid_of(u)

    def done(self, trained):
        """The last fit's model is the right size: its file as trained lands between
        TRAINED_LAND and TRAINED_OVER x target (the weight grid dial trims or mends the rest),
        and the kept file meets the target at ``land`` x target or above, with no more weight
        bits than the fit was planned with (16-bit weights that rescue an int8 model cost
        more bytes than a slightly larger int8 model: the next fit tries one)."""
        b = self.best[0] if self.best else None
        return (b is not None and b.met and b.worst >= self.land and trained.lost == 0
                and not (b.fit == trained.fit and b.bits > trained.bits)
                and min(self.land, TRAINED_LAND) <= trained.worst <= TRAINED_OVER)

    def run(self):
        t_start = time.perf_counter()
        tried = set()
        q = self.first_quality()
        self.fits = fits = 0
        drawn_by = getattr(self.comp, "_sample_weights", None)
        self.comp._sample_weights = self.sample_weights
        try:
            while fits < self.max_fits and q is not None:
                self.fits = fits = fits + 1
                tried.add(self.model_key(q))
                trained = self.one_fit(fits, q)
                if self.done(trained):
                    break
                q = self.next_quality(tried)
            a, tmp, s, bits, levels, weights = self.best
            self.restore(a.fit, s, weights)
            os.replace(tmp, self.out)
            a.kept = True
        finally:
            self.comp._sample_weights = drawn_by
            for f in self.files:
                if f != self.out:
                    _remove(f)
        return RateResult(path=self.out, met=a.met, rmse=a.rmse, size=a.size, settings=_with_bits(s, bits),
                          bits=bits, weight_levels=levels, attempts=self.attempts, fits=fits,
                          seconds=time.perf_counter() - t_start, rmse_target=self.targets)

    def restore(self, fit, s, weights):
        """The compressor holds the kept file's model (rebuilt when a later fit replaced it)."""
        if fit != self.fits:
            sink = io.StringIO() if self.quiet else None
            with (contextlib.redirect_stdout(sink) if sink else contextlib.nullcontext()):
                self.comp.build_zolv_model(**s.model)
        self.comp.model.load_weight_components([np.ascontiguousarray(w, dtype=np.float32) for w in weights])


def _log2_worst(a):
    """log2 of an attempt's worst RMSE over its target; a file without error counts as far under it."""
    return math.log2(max(a.worst, 1e-12))


def _with_bits(s, bits):
    from dataclasses import replace

    return replace(s, bits=int(bits))


def _remove(path):
    with contextlib.suppress(OSError):
        os.unlink(path)


def rate_control(comp, source, out_path, rmse=None, *, max_error=None, overrides=None, max_fits=3, land=LAND,
                 step_budget=STEP_BUDGET, band_names=None, log=say, quiet=True, weights=None, known=None):
    """Train, save and measure until the standard file meets ``rmse`` (see the module's notes)."""
    return _Loop(comp, source, out_path, rmse, max_error, overrides, max_fits, land, step_budget, band_names, log,
                 quiet, weights, known).run()
