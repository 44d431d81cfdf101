"""Dates to the normalised time coordinate t in [0, 1].

Dates may be ``datetime.date`` / ``datetime.datetime`` objects (aware ones are
taken in UTC), ``numpy.datetime64`` values or arrays, or ISO 8601 texts such as
"1999-01-31", "1999-01-31T06:00:00" or "1999-01-31T06:00:00Z". Everything is
handled at one-second resolution.
"""
import datetime as _dt
import re

import numpy as np

_OFFSET = re.compile(r"(Z|[+-]\d{2}:?\d{2})$")


def _parse_text(text):
    s = text.strip()
    offset = np.timedelta64(0, "s")
    m = _OFFSET.search(s) if len(s) > 10 else None
    if m:
        tz = m.group(1)
        s = s[: m.start()]
        if tz != "Z":
            sign = 1 if tz[0] == "+" else -1
            digits = tz[1:].replace(":", "")
            offset = np.timedelta64(sign * (int(digits[:2]) * 3600 + int(digits[2:]) * 60), "s")
    s = s.replace(" ", "T", 1)
    try:
        return np.datetime64(s, "s") - offset
    except ValueError as exc:
        raise ValueError(f"cannot interpret {text!r} as a date") from exc


def to_datetime64(value):
    """One date as ``numpy.datetime64`` in seconds (UTC for zone-aware input)."""
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[s]")
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        return np.datetime64(value, "s")
    if isinstance(value, _dt.date):
        return np.datetime64(value, "s")
    if isinstance(value, str):
        return _parse_text(value)
    raise TypeError(f"cannot interpret {value!r} as a date")


def to_datetime64_array(dates):
    """A sequence of dates as a ``datetime64[s]`` array."""
    if isinstance(dates, np.ndarray) and dates.dtype.kind == "M":
        return dates.astype("datetime64[s]").ravel()
    if isinstance(dates, (str, _dt.date, np.datetime64)):
        dates = [dates]
    return np.array([to_datetime64(d) for d in dates], dtype="datetime64[s]")


def normalize_time(dates, start=None, end=None):
    """Map dates linearly onto [0, 1] over [start, end].

    start and end default to the earliest and latest of the dates. A range of
    zero length maps every date to 0.0. Dates outside the range are not clipped.
    Returns a float64 array with one value per date.
    """
    values = to_datetime64_array(dates)
    if values.size == 0:
        return np.zeros(0, dtype=np.float64)
    lo = to_datetime64(start) if start is not None else values.min()
    hi = to_datetime64(end) if end is not None else values.max()
    if hi < lo:
        raise ValueError(f"time range end {hi} lies before its start {lo}")
    span = (hi - lo).astype(np.int64)
    if span == 0:
        return np.zeros(values.shape, dtype=np.float64)
    return (values - lo).astype(np.int64).astype(np.float64) / float(span)
