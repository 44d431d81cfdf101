"""Dates to the normalised time coordinate t in [0, 1]."""
import datetime as _dt

import numpy as np


def _to_datetime64(value):
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[s]")
    if isinstance(value, (_dt.datetime, _dt.date)):
        return np.datetime64(value, "s")
    if isinstance(value, str):
        return np.datetime64(value.strip(), "s")
    raise TypeError(f"cannot interpret {value!r} as a date")


def normalize_time(dates, start=None, end=None):
    """Map dates linearly onto [0, 1] over [start, end].

    start and end default to the earliest and latest of the dates. A range of
    zero length maps every date to 0.0. Dates outside the range are not clipped.
    Returns a float64 array with one value per date.
    """
    values = np.array([_to_datetime64(d) for d in np.atleast_1d(np.asarray(dates, dtype=object))],
                      dtype="datetime64[s]")
    if values.size == 0:
        return np.zeros(0, dtype=np.float64)
    lo = _to_datetime64(start) if start is not None else values.min()
    hi = _to_datetime64(end) if end is not None else values.max()
    if hi < lo:
        raise ValueError(f"time range end {hi} lies before its start {lo}")
    span = (hi - lo).astype(np.int64)
    if span == 0:
        return np.zeros(values.shape, dtype=np.float64)
    return (values - lo).astype(np.int64).astype(np.float64) / float(span)
