"""Settings of the main job chosen from the cube and the user's quality target.

``choose_settings(shape, spread, ...)`` returns a :class:`JobSettings`: the keywords of
``ZOLVCompressor.build_zolv_model`` and of ``fit``, the weight quantisation of the save and
the residual threshold of the rectified file (physical units, one per band). Every value
can be replaced by the caller (``overrides``); the result says which were chosen and why.

The rules (how each was measured is written down in ``bench/chooser_sweep.py``):

* Temporal part: one frame has none ("disable_temporal"); otherwise the "latent" mode, a
  2D code grid times a 1D time grid, whose time levels double from ``T_BASE`` until they
  reach the frame count, so the finest level gives every frame its own vertex. The code
  grid shares those levels; ``spatial_scale`` keeps its finest level no finer than the
  pixel grid.
* Spatial grid: levels grow by 1.5 from 8 cells until the finest reaches the longer side
  of the frame; 2 features per level and a hash table of about one entry per 16 pixels.
  A single frame has no temporal part, so the quality dial below does not reach it: it
  gets this grid whatever the target (the weight bits still follow the target).
* Quality dial: the target is taken relative to each band's local spread (the RMS
  difference of its valid values from the mean of their 3 x 3 x 3 neighbourhood, see
  :func:`local_spread`: what a smooth model cannot get for free; the tightest band
  decides). One row of ``QUALITY_TIERS`` gives the features per level of the code and
  time grids, their hash table (relative to the pixels of a frame) and the weight bits.
  The default target is ``DEFAULT_RMSE_FRACTION`` of the local spread.
* Training: a sample budget (``SAMPLE_BUDGET`` samples, i.e. epochs = budget / valid
  pixels, between ``MIN_EPOCHS`` and ``MAX_EPOCHS``), batches of a quarter of the valid
  pixels rounded down to a power of two between 1024 and 16384, learning rate 0.01,
  early stopping off: the learning rate follows a cosine over the planned steps, and a
  stop cuts off the low-rate end where the model settles.
* Quality index (``quality=``, the rate control's dial, :mod:`dazuze.ratecontrol`): one
  number in place of the tier rules, so that settings move in fine steps between the
  tiers. Cubes of ``SHORT_FRAMES`` frames or more move the latent grids: t F = 2**q
  (rounded, 1 .. 64), their hash interpolated between the tiers' rows, 8-bit weights up
  to q = 6.5 and 16-bit ones above (:func:`temporal_row`); below q = 0 one feature and
  the latent and spatial tables halving with each unit; past ``Q_TOP`` the spatial grid
  growing as below, two of its units for each. Shorter cubes, whose code
  grid has few levels, move the spatial grid instead: each unit of q doubles its table
  entries times features around the fixed grid at q = 4, down to one feature per level
  (:func:`spatial_row`). Below ``SMALL_DECODER_BELOW`` the decoder has SMALL_DECODER
  units instead of 32 (its float16 weights are a large share of the smallest files).
  :func:`quality_of` gives the index a relative target asks for by the tier bounds.
* Step budget (``step_budget=``): the fit planned in steps rather than samples, batches
  of ``STEP_SAMPLES / STEP_BUDGET`` (at most a quarter of the valid pixels, a power of
  two), as many epochs as those steps take and ``min_steps`` = the budget, so that the
  engine's floor of 2005 steps does not override the plan.
* Residual threshold: the max-error target less a small margin for the residual value
  quantisation; without a target, ``MAX_ERROR_FACTOR`` times the RMSE target but at most
  ``MAX_ERROR_RANGE_FRACTION`` of the band's range.
"""
import math
from dataclasses import dataclass, field

from dazuze.encoder.compressor import FIT_SETTINGS, MODEL_SETTINGS

# Engine limits the chosen values stay within.
MAX_HASH = 2 ** 24  # far below the engine's 2**31; larger tables never pay on one chunk
MAX_LEVELS = 16
MAX_FEATURES = 64

DEFAULT_RMSE_FRACTION = 0.5  # of each band's local spread
MAX_ERROR_FACTOR = 5.0  # default max-error target, times the RMSE target ...
MAX_ERROR_RANGE_FRACTION = 0.03  # ... but at most this share of the band's range
THRESHOLD_MARGIN = 0.98  # residual threshold = max-error target times this

T_BASE = 4
XY_BASE = 8
XY_SCALE = 1.5
XY_FEATURES = 2
XY_PIXELS_PER_ENTRY = 16

# (smallest RMSE target relative to the local spread the row serves, code/time features
# per level, code hash entries per pixel of a frame, weight bits). The first row whose
# bound the target reaches is used.
QUALITY_TIERS = (
    (1.12, 2, 1 / 16, 8),
    (0.90, 4, 1 / 8, 8),
    (0.68, 8, 1 / 4, 8),
    (0.48, 16, 1 / 4, 8),
    (0.26, 32, 1 / 2, 8),
    (0.15, 64, 1.0, 8),
    (0.0, 64, 1.0, 16),  # the largest grid: only the weights' precision is left to give
)

SAMPLE_BUDGET = 80_000_000
STEP_BUDGET = 4800  # steps of a fit planned in steps
STEP_SAMPLES = 40_000_000  # samples of such a fit: batches of 8192 where the cube is large enough
SHORT_FRAMES = 6  # fewer frames: the quality index moves the spatial grid (the code grid has one level)
MIN_EPOCHS = 20
MAX_EPOCHS = 500
MIN_BATCH = 1024
MAX_BATCH = 16384



def binding_subset(keys, table, table_name):
    """``keys`` unchanged when each is a name of the binding's ``table``; otherwise a ``RuntimeError`` naming the strays."""
    stray = [k for k in keys if k not in table]
    if stray:
        raise RuntimeError(f"dazuze.chooser: {', '.join(map(repr, stray))} "
                           f"{'is' if len(stray) == 1 else 'are'} not in the compressor's {table_name}")
    return keys


# The settings the chooser may set: subsets of the binding's own tables, checked at import.
BUILD_KEYS = binding_subset(
    ("xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale", "xy_features_per_level",
     "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale", "t_features_per_level",
     "spatial_scale", "decoder_hidden", "n_hidden_layers", "temporal_mode", "block_size"),
    MODEL_SETTINGS, "MODEL_SETTINGS")
FIT_KEYS = binding_subset(("epochs", "batch_size", "lr", "early_stop", "early_stop_patience", "min_steps"),
                          FIT_SETTINGS, "FIT_SETTINGS")


@dataclass
class JobSettings:
    model: dict  # build_zolv_model keywords
    fit: dict  # fit keywords
    bits: int  # weight quantisation of the save
    threshold: list  # residual threshold per band, physical units
    rmse_target: list  # per band, physical units
    max_error_target: list  # per band, physical units
    reasons: dict = field(default_factory=dict)  # setting -> why it was chosen ("flag" when given)

    def lines(self, band_names=None):
        """The settings as printable lines, one group per line."""
        names = list(band_names or [f"B{b + 1}" for b in range(len(self.threshold))])

        def per_band(vals):
            return ", ".join(f"{n} {v:.4g}" for n, v in zip(names, vals))

        m = self.model
        out = [f"  targets: rmse {per_band(self.rmse_target)}; max error (rectified) {per_band(self.max_error_target)}"]
        out.append(f"  temporal mode: {m['temporal_mode']}  ({self.reasons.get('temporal_mode', '')})")
        out.append(f"  xy grid: {m['xy_n_levels']} levels from {m['xy_base_resolution']} by {m['xy_per_level_scale']}, "
                   f"{m['xy_features_per_level']} features, hash {m['xy_hash_size']}")
        if m["temporal_mode"] != "disable_temporal":
            out.append(f"  t grid: {m['t_n_levels']} levels from {m['t_base_resolution']} by {m['t_per_level_scale']}, "
                       f"{m['t_features_per_level']} features, hash {m['t_hash_size']}, "
                       f"spatial scale {m['spatial_scale']:.4g}  ({self.reasons.get('t_features_per_level', '')})")
        out.append(f"  decoder: {m['n_hidden_layers']} x {m['decoder_hidden']}")
        f = self.fit
        steps = f", at least {f['min_steps']} steps" if "min_steps" in f else ""
        out.append(f"  fit: {f['epochs']} epochs at batch {f['batch_size']}{steps}, lr {f['lr']}, "
                   f"early stop {'on' if f['early_stop'] else 'off'}  ({self.reasons.get('epochs', '')})")
        out.append(f"  weights: {self.bits} bit  ({self.reasons.get('bits', '')})")
        out.append(f"  residual threshold: {per_band(self.threshold)}")
        given = sorted(k for k, v in self.reasons.items() if v == "flag")
        if given:
            out.append(f"  given by flags: {', '.join(given)}")
        return out


def _pow2_floor(x, lo, hi):
    x = max(float(x), 1.0)
    return int(min(max(2 ** int(math.floor(math.log2(x))), lo), hi))


def _pow2_round(x, lo, hi):
    x = max(float(x), 1.0)
    return int(min(max(2 ** int(round(math.log2(x))), lo), hi))


def _per_band(value, n, name, allow_zero=False):
    if value is None:
        return None
    vals = list(value) if isinstance(value, (list, tuple)) else [value]
    if len(vals) == 1:
        vals = vals * n
    if len(vals) != n:
        raise ValueError(f"{name} needs one value or one per band ({n}), got {len(vals)}")
    out = []
    for v in vals:
        v = float(v)
        if not math.isfinite(v) or v < 0 or (v == 0 and not allow_zero):
            raise ValueError(f"{name} must be {'non-negative' if allow_zero else 'positive'} and finite, got {v!r}")
        out.append(v)
    return out


def xy_levels(height, width):
    """Spatial levels: from XY_BASE cells by XY_SCALE until the finest reaches the longer side."""
    side = max(int(height), int(width), 1)
    if side <= XY_BASE:
        return 1
    n = 1 + math.ceil(math.log(side / XY_BASE) / math.log(XY_SCALE) - 1e-9)
    return int(min(max(n, 1), MAX_LEVELS))


def t_levels(frames):
    """(base resolution, levels) of the time grid: doubling until the finest level reaches frames - 1."""
    cells = max(int(frames) - 1, 1)
    base = min(T_BASE, cells)
    n = 1 + math.ceil(math.log2(cells / base) - 1e-9) if cells > base else 1
    return base, int(min(max(n, 1), MAX_LEVELS))


def quality_tier(relative_rmse):
    """The row of QUALITY_TIERS serving a target RMSE relative to the band's spread."""
    for row in QUALITY_TIERS:
        if relative_rmse >= row[0]:
            return row
    return QUALITY_TIERS[-1]


# (log2 of the t features, code hash entries per pixel of a frame) of the tiers' rows,
# interpolated by temporal_row
_T_ENTRIES = ((0.0, 1 / 32), (1.0, 1 / 16), (2.0, 1 / 8), (3.0, 1 / 4), (4.0, 1 / 4), (5.0, 1 / 2), (6.0, 1.0))
Q_MIN, Q_MAX = -4.0, 10.0  # range of the temporal quality index
Q_TOP = 7.0  # the largest latent grid with 16-bit weights: past it the spatial grid grows
SMALL_DECODER_BELOW = -2.0  # indices below this get a decoder of SMALL_DECODER units
QS_MIN, QS_MAX = -4.0, 10.0  # range of the spatial one
QS_FIXED = 4.0  # the spatial index of the fixed grid (XY_FEATURES, one entry per XY_PIXELS_PER_ENTRY)
SMALL_DECODER = 16


def temporal_row(q):
    """(t features per level, code hash entries per pixel of a frame, weight bits) at the
    temporal quality index q."""
    q = min(max(float(q), Q_MIN), Q_MAX)
    if q < 0.0:  # one feature, the table halving with each unit
        return 1, _T_ENTRIES[0][1] * 2 ** q, 8
    lf = min(q, 6.0)  # the table follows the index itself, so it moves between feature counts too
    feats = int(min(max(round(2 ** lf), 1), MAX_FEATURES))
    for (x0, e0), (x1, e1) in zip(_T_ENTRIES, _T_ENTRIES[1:]):
        if lf <= x1:
            w = (lf - x0) / (x1 - x0)
            entries = math.exp((1 - w) * math.log(e0) + w * math.log(e1))
            break
    else:
        entries = _T_ENTRIES[-1][1]
    return feats, entries, 16 if q > 6.5 else 8


def spatial_row(q):
    """(xy features per level, xy hash entries per pixel of a frame) at the spatial quality
    index q: entries x features double with each unit of q, the features growing by the
    square root of that above the fixed grid."""
    q = min(max(float(q), QS_MIN), QS_MAX)
    budget = XY_FEATURES / XY_PIXELS_PER_ENTRY * 2 ** (q - QS_FIXED)  # features x entries per pixel
    if q <= QS_FIXED:
        feats = XY_FEATURES if q >= -1.0 else 1
    else:
        feats = int(min(round(XY_FEATURES * 2 ** ((q - QS_FIXED) / 2)), MAX_FEATURES))
    return feats, budget / feats


# (relative target, temporal index) of the tiers' bounds: the index a target asks for
_Q_BOUNDS = tuple((row[0], math.log2(row[1]) + (1.0 if row[3] == 16 else 0.0)) for row in QUALITY_TIERS[:-1]) + (
    (0.10, 7.0),)


def quality_of(relative_rmse):
    """The temporal quality index whose tier bound a relative target reaches, interpolated
    between the bounds in log space (each halving past the loosest bound: two units less,
    each halving past the tightest: two more)."""
    r = float(relative_rmse)
    if not r > 0:
        return Q_MAX
    pts = _Q_BOUNDS
    if r >= pts[0][0]:
        return max(pts[0][1] - 2 * math.log2(r / pts[0][0]), Q_MIN)
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r >= r1:
            w = math.log(r0 / r) / math.log(r0 / r1)
            return q0 + w * (q1 - q0)
    return min(pts[-1][1] + 2 * math.log2(pts[-1][0] / r), Q_MAX)


def local_spread(cube, mask=None, weights=None):
    """Per band, the RMS difference of the valid values from the mean of the valid values
    of their 3 x 3 x 3 neighbourhood (frames, rows, columns; the value itself included).

    ``cube`` (T, H, W, C) in physical units, NaN or ``mask`` (T, H, W, True = no data)
    marking what holds no value. A band without valid values gets 0. ``weights``: one
    non-negative weight per pixel (H, W) or per frame and pixel (T, H, W); the mean of the
    squared differences is then the weighted one (the neighbourhoods stay unweighted), as
    the RMSE a target is held to is when a tile passes its blend weights.
    """
    import numpy as np

    cube = np.asarray(cube)
    if cube.ndim != 4:
        raise ValueError(f"cube must have shape (frames, rows, columns, bands), got {cube.shape}")
    if weights is not None:
        w = np.asarray(weights, dtype=np.float64)
        if w.shape not in (cube.shape[1:3], cube.shape[:3]) or not np.isfinite(w).all() or (w < 0).any():
            raise ValueError(f"weights must be finite and non-negative, one per pixel {cube.shape[1:3]} or per "
                             f"frame and pixel {cube.shape[:3]}; got an array of shape {w.shape}")
        weights = np.broadcast_to(w, cube.shape[:3])
    out = []
    for b in range(cube.shape[3]):
        v = cube[..., b].astype(np.float64)
        ok = np.isfinite(v)
        if mask is not None:
            ok &= ~np.asarray(mask, dtype=bool)
        if not ok.any():
            out.append(0.0)
            continue
        total = np.where(ok, v, 0.0)
        count = ok.astype(np.float64)
        for axis in range(3):
            for arr in (total, count):
                if arr.shape[axis] < 2:
                    continue
                src = arr.copy()
                lo = [slice(None)] * 3
                hi = [slice(None)] * 3
                lo[axis], hi[axis] = slice(0, -1), slice(1, None)
                arr[tuple(lo)] += src[tuple(hi)]
                arr[tuple(hi)] += src[tuple(lo)]
        d = v[ok] - total[ok] / count[ok]
        if weights is None:
            out.append(float(math.sqrt(float(np.mean(d * d)))))
            continue
        w = weights[ok]
        total_w = float(w.sum())
        out.append(float(math.sqrt(float(np.dot(w, d * d)) / total_w)) if total_w > 0 else 0.0)
    return out


def choose_settings(shape, spread, *, value_range=None, valid_fraction=1.0, rmse=None, max_error=None,
                    overrides=None, quality=None, step_budget=None, pixels=None):
    """Settings for a cube of ``shape`` (frames, rows, columns, bands).

    ``spread``: each band's local spread (:func:`local_spread`, physical units);
    ``value_range``: each band's max - min over its valid values (default: unbounded);
    ``valid_fraction``: the share of pixels holding data; ``rmse`` / ``max_error``: the
    targets in physical units (one value or one per band; default a fraction of the
    spread); ``overrides``: settings given by the user (build, fit keywords, "bits",
    "threshold"), taken as they are; ``quality``: the quality index in place of the tier
    rules (see the module's notes; ``None`` keeps the rules); ``step_budget``: plan the fit
    in that many steps (``None`` keeps the sample budget); ``pixels``: the pixels of a frame
    the grids' hash tables are sized for (``None``: rows x columns; a tile of overlapping
    tiles gives the sum of its blend weights, so its margins add no table entries).
    """
    try:
        T, H, W, C = (int(v) for v in shape)
    except (TypeError, ValueError):
        raise ValueError(f"shape must be (frames, rows, columns, bands), got {shape!r}") from None
    if min(T, H, W, C) < 1:
        raise ValueError(f"every axis of the cube needs at least one entry, got shape {shape!r}")
    spread = _per_band(spread if spread is not None else 1.0, C, "spread", allow_zero=True)
    ranges = _per_band(value_range, C, "value_range", allow_zero=True) or [math.inf] * C
    frac = float(valid_fraction)
    if not 0.0 < frac <= 1.0:
        raise ValueError(f"valid_fraction must lie in (0, 1], got {valid_fraction!r}")
    overrides = dict(overrides or {})
    unknown = set(overrides) - set(BUILD_KEYS) - set(FIT_KEYS) - {"bits", "threshold"}
    if unknown:
        raise ValueError(f"unknown settings: {', '.join(sorted(unknown))}")
    reasons = {}

    rmse_t = _per_band(rmse, C, "rmse")
    if rmse_t is None:
        # a band without local variation (constant) gets a tiny target it meets anyway
        rmse_t = [DEFAULT_RMSE_FRACTION * s if s > 0 else 1e-6 for s in spread]
        reasons["rmse"] = f"{DEFAULT_RMSE_FRACTION:.3g} x local spread"
    max_t = _per_band(max_error, C, "max_error")
    if max_t is None:
        max_t = [min(MAX_ERROR_FACTOR * r, MAX_ERROR_RANGE_FRACTION * w) if w > 0 else MAX_ERROR_FACTOR * r
                 for r, w in zip(rmse_t, ranges)]
    rel = min(r / s if s > 0 else math.inf for r, s in zip(rmse_t, spread))
    if not math.isfinite(rel):
        rel = QUALITY_TIERS[0][0]  # no band varies: the smallest model
    tier = quality_tier(rel)
    _, feats, entries_per_pixel, bits = tier
    if pixels is None:
        pixels = H * W
    elif isinstance(pixels, bool) or not isinstance(pixels, (int, float)) or not 0 < pixels <= H * W:
        raise ValueError(f"pixels must lie in (0, rows x columns = {H * W}], got {pixels!r}")
    xy_feats, xy_entries = XY_FEATURES, 1 / XY_PIXELS_PER_ENTRY
    if quality is not None:
        q = float(quality)
        if not math.isfinite(q):
            raise ValueError(f"quality must be a finite number, got {quality!r}")
        if T >= SHORT_FRAMES:
            feats, entries_per_pixel, bits = temporal_row(q)
            if q < 0.0:  # below the smallest latent grid the spatial grid shrinks too
                xy_feats, xy_entries = spatial_row(QS_FIXED + 2.0 * q)
            elif q > Q_TOP:  # past the largest one it grows
                xy_feats, xy_entries = spatial_row(QS_FIXED + 2.0 * (q - Q_TOP))
        else:
            xy_feats, xy_entries = spatial_row(q)
            feats, entries_per_pixel, bits = temporal_row(1.0)

    model = {}
    model["temporal_mode"] = "disable_temporal" if T == 1 else "latent"
    reasons["temporal_mode"] = "one frame" if T == 1 else "frames as a latent product, time levels to the frame count"
    model["xy_base_resolution"] = XY_BASE
    model["xy_per_level_scale"] = XY_SCALE
    model["xy_n_levels"] = xy_levels(H, W)
    model["xy_features_per_level"] = xy_feats
    if quality is None:
        model["xy_hash_size"] = _pow2_round(pixels / XY_PIXELS_PER_ENTRY, 256, MAX_HASH)
    else:
        model["xy_hash_size"] = int(min(max(round(pixels * xy_entries), 64), MAX_HASH))
    base, n_t = t_levels(T)
    finest = base * 2 ** (n_t - 1)
    model["t_base_resolution"] = base
    model["t_per_level_scale"] = 2.0
    model["t_n_levels"] = n_t
    model["t_features_per_level"] = feats
    if quality is None:
        model["t_hash_size"] = _pow2_round(pixels * entries_per_pixel, 256, MAX_HASH)
    else:
        model["t_hash_size"] = int(min(max(round(pixels * entries_per_pixel), 64), MAX_HASH))
    model["spatial_scale"] = float(max(1.0, finest / max(H, W)))
    reasons["t_features_per_level"] = (f"rmse target {rel:.3g} x local spread" if quality is None
                                       else f"quality index {float(quality):.3g}")
    model["decoder_hidden"] = 32 if quality is None or float(quality) >= SMALL_DECODER_BELOW else SMALL_DECODER
    model["n_hidden_layers"] = 2
    model["block_size"] = (1, 1)

    n_valid = max(int(round(T * H * W * frac)), 1)
    epochs = int(min(max(round(SAMPLE_BUDGET / n_valid), MIN_EPOCHS), MAX_EPOCHS))
    batch = _pow2_floor(n_valid / 4, MIN_BATCH, MAX_BATCH)
    fit = {"epochs": epochs, "batch_size": batch, "lr": 0.01, "early_stop": False}
    reasons["epochs"] = f"budget {SAMPLE_BUDGET / 1e6:.0f}M samples over {n_valid:,} valid pixels"
    if step_budget is not None:
        steps = int(step_budget)
        if steps < 1:
            raise ValueError(f"step_budget must be a positive number of steps, got {step_budget!r}")
        batch = _pow2_floor(min(STEP_SAMPLES / steps, n_valid / 4), MIN_BATCH, MAX_BATCH)
        fit = {"epochs": max(1, (steps * batch) // n_valid), "batch_size": batch, "lr": 0.01, "early_stop": False,
               "min_steps": steps}
        reasons["epochs"] = f"budget {steps} steps of {batch} samples over {n_valid:,} valid pixels"
    if "epochs" in overrides and "min_steps" not in overrides and "min_steps" in fit:
        fit["min_steps"] = 1  # the epochs given are the plan
    reasons["bits"] = f"rmse target {rel:.3g} x local spread"

    for key, value in overrides.items():
        reasons[key] = "flag"
        if key in BUILD_KEYS:
            model[key] = value
        elif key in FIT_KEYS:
            fit[key] = value
        elif key == "bits":
            bits = int(value)
    threshold = [m * THRESHOLD_MARGIN for m in max_t]
    if "threshold" in overrides:
        threshold = _per_band(overrides["threshold"], C, "threshold")
        max_t = list(threshold)
    return JobSettings(model=model, fit=fit, bits=bits, threshold=threshold, rmse_target=rmse_t,
                       max_error_target=max_t, reasons=reasons)
