"""Which max-error bounds a cube's float32 values allow, checked before any training.

A float32 reader cannot hold a bound below half the float32 spacing of a band's values:
two neighbouring float32 numbers near the band's largest magnitude are that far apart.
The dense residual code also keeps a small margin for the roundings of its rebuild and
for the engine's kernels (the constants below match the save's), so a band's smallest
bound is the larger of the two. The save refuses a bound below what it can hold, too.

    from dazuze.bounds import check_max_error
    check_max_error([1.0], cube, band_names=["sst"])     # raises ValueError before fitting
"""
import numpy as np

__all__ = ["smallest_bounds", "check_max_error"]

# Margins of the dense code's step (the same values as the save's).
KERNEL_OUTPUT_SLACK = 1e-6  # model output units (the [0, 1] training scale)
PHYSICAL_SPACINGS = 2.0  # float32 spacings of the band's largest magnitude
LOG_TARGET_SPACINGS = 4.0  # the log1p / expm1 round trip of a log-transformed cube


def _spacing(v):
    return float(np.spacing(np.float32(abs(v))))


def smallest_bounds(cube, *, use_log=False):
    """The smallest max-error bound each band of ``cube`` (T, H, W, C) or (T, H, W) in physical
    units allows (NaN is no data): a list of floats, one a band."""
    a = np.asarray(cube)
    if a.ndim == 3:
        a = a[..., None]
    if a.ndim != 4:
        raise ValueError(f"the cube must be (frames, rows, columns[, bands]), got shape {a.shape}")
    out = []
    for b in range(a.shape[-1]):
        v = a[..., b]
        v = v[np.isfinite(v)]
        if v.size == 0:
            out.append(0.0)
            continue
        lo, hi = float(v.min()), float(v.max())
        largest = max(abs(lo), abs(hi))
        half = _spacing(largest) / 2.0
        if use_log and lo > -1.0:
            ll, lh = np.log1p(lo), np.log1p(hi)
            top = max(abs(ll), abs(lh))
            slope = (lh - ll) * np.exp(top)
            log_target = LOG_TARGET_SPACINGS * (_spacing(top) * np.exp(top) + _spacing(largest))
        else:
            slope, log_target = hi - lo, 0.0
        margin = KERNEL_OUTPUT_SLACK * slope + (PHYSICAL_SPACINGS + 2.0) * _spacing(largest) + log_target
        out.append(float(max(half, margin)))
    return out


def check_max_error(max_error, cube, *, band_names=None, use_log=False):
    """Refuses a bound the cube's values cannot hold: ``max_error`` is one number or one a band
    (physical units). Raises ``ValueError`` naming the band and the smallest bound it allows."""
    floors = smallest_bounds(cube, use_log=use_log)
    bounds = np.atleast_1d(np.asarray(max_error, np.float64)).ravel()
    if bounds.size == 1:
        bounds = np.repeat(bounds, len(floors))
    if bounds.size != len(floors):
        raise ValueError(f"max error has {bounds.size} values for {len(floors)} bands")
    names = list(band_names) if band_names else [f"B{b + 1}" for b in range(len(floors))]
    for name, e, floor in zip(names, bounds, floors):
        if not np.isfinite(e) or e <= 0:
            raise ValueError(f"max error for band {name!r} must be a finite number above 0, got {e!r}")
        if e < floor:
            raise ValueError(f"max error {e:g} for band {name!r} cannot be held: its float32 values are too coarse "
                             f"for it (half their spacing, and the rebuild's margins); the smallest bound it "
                             f"allows is {floor:.3g}")
    return floors
