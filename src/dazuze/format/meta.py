"""Dataset metadata records of a .zolv container ("meta.json").

``Meta`` describes the whole cube: its shape along the axes ("time", "y", "x",
"band"), the storage dtype name, one ``BandInfo`` per band, the georeference,
the missing-value fill, whether values were log-transformed, and the time axis
(``TimeInfo``). ``to_dict`` gives the JSON form, ``from_dict`` reads it back.

A band may carry the key "value_mapping", {"scale": s, "offset": o}: the cube the
compressor trained on held v = (physical - o) / s (a Zarr load scaled to [0, 1] by its
valid range), so a reader gets physical values back as ``value * s + o`` once it has
rebuilt the values in the units of the training data ("train_data_range", the residual
track, the quality metrics and the residual threshold are all in those units). A band
without the key is in physical units already. Readers that do not know the key keep
reading the training units, as before.

The time record holds one ISO 8601 text per frame ("values"). A regular axis (at least
``REGULAR_MIN_FRAMES`` frames, whole-second texts "YYYY-MM-DDTHH:MM:SSZ" a constant
number of seconds apart) is written as "regular": {"start": text, "step_seconds": n,
"count": frames} beside its "values" list, which stays whole so that readers that do not know
the key keep working. A record that holds the key with an empty list (a writer that leaves the
list out) is read by rebuilding the list from the key, text for text; only an axis whose texts
the key gives back exactly gets the key.
"""
from dataclasses import dataclass, field
import math
from typing import Any, List, Optional

from ._jsonable import to_jsonable
from .affine import coerce_affine

DEFAULT_AXES = ("time", "y", "x", "band")
REGULAR_KEY = "regular"
REGULAR_MIN_FRAMES = 3  # shorter axes keep the list: the key would save nothing
_MAX_REGULAR_FRAMES = 1 << 24  # a count beyond any real axis is refused before the list is built


def _regular_texts(start, step_seconds, count):
    """The ISO texts of a regular axis: start + k * step for k < count, "YYYY-MM-DDTHH:MM:SSZ"."""
    import numpy as np

    if not isinstance(start, str) or not start.endswith("Z"):
        raise ValueError(f"the regular time axis needs a start text ending in 'Z', got {start!r}")
    for name, v in (("step_seconds", step_seconds), ("count", count)):
        if isinstance(v, bool) or not isinstance(v, int):
            raise ValueError(f"the regular time axis' {name} must be an integer, got {v!r}")
    if step_seconds <= 0 or not 0 <= count <= _MAX_REGULAR_FRAMES:
        raise ValueError(f"the regular time axis needs a positive step and a count in [0, {_MAX_REGULAR_FRAMES}], "
                         f"got step {step_seconds} and count {count}")
    try:
        t0 = np.datetime64(start[:-1], "s")
    except ValueError:
        raise ValueError(f"the regular time axis' start {start!r} is not an ISO 8601 date and time") from None
    if t0 == np.datetime64("NaT") or np.datetime_as_string(t0, unit="s") + "Z" != start:
        raise ValueError(f"the regular time axis' start {start!r} is not of the form YYYY-MM-DDTHH:MM:SSZ")
    times = t0 + np.arange(count, dtype=np.int64) * np.timedelta64(step_seconds, "s")
    return [t + "Z" for t in np.datetime_as_string(times, unit="s")]


def regular_axis(values):
    """{"start", "step_seconds", "count"} of a regular axis given by its texts, or None when the
    texts are too few, not a constant whole number of seconds apart, or not of the form the key
    gives back exactly."""
    import numpy as np

    values = list(values)
    if len(values) < REGULAR_MIN_FRAMES or not all(isinstance(v, str) for v in values):
        return None
    start = values[0]
    if len(start) != 20 or not start.endswith("Z"):
        return None
    try:
        t0, t1 = np.datetime64(start[:-1], "s"), np.datetime64(values[1][:-1], "s")
    except ValueError:
        return None
    step = int((t1 - t0) / np.timedelta64(1, "s"))
    if step <= 0:
        return None
    try:
        if _regular_texts(start, step, len(values)) != values:
            return None
    except ValueError:
        return None
    return {"start": start, "step_seconds": step, "count": len(values)}


@dataclass
class BandInfo:
    """One band: its name, the physical scale and offset of a stored step, and its valid range."""

    name: str = ""
    scale_factor: float = 1.0
    add_offset: float = 0.0
    valid_range: Optional[list] = None
    extras: dict = field(default_factory=dict)

    _KEYS = ("name", "scale_factor", "add_offset", "valid_range")

    @classmethod
    def from_dict(cls, d):
        """Build a band from a band description map.

        Known keys are "name", "scale_factor", "add_offset" and "valid_range"; any
        other key is kept in ``extras``. A bare text is taken as the band's name.
        """
        if isinstance(d, str):
            return cls(name=d)
        if isinstance(d, BandInfo):
            return cls(d.name, d.scale_factor, d.add_offset, d.valid_range, dict(d.extras))
        if not isinstance(d, dict):
            raise TypeError(f"a band description must be a map or a name, got {type(d).__name__}")
        vr = d.get("valid_range")
        extras = {k: v for k, v in d.items() if k not in cls._KEYS}
        return cls(
            name=str(d.get("name", "")),
            scale_factor=float(d.get("scale_factor", 1.0)),
            add_offset=float(d.get("add_offset", 0.0)),
            valid_range=None if vr is None else list(vr),
            extras=extras,
        )

    def to_dict(self):
        out = {
            "name": self.name,
            "scale_factor": self.scale_factor,
            "add_offset": self.add_offset,
            "valid_range": self.valid_range,
        }
        out.update(self.extras)
        return to_jsonable(out)


@dataclass
class TimeInfo:
    """The time axis: one ISO 8601 text per frame, the calendar and the dataset's date range."""

    values: List[str] = field(default_factory=list)
    calendar: Any = "gregorian"
    global_start: Optional[str] = None
    global_end: Optional[str] = None

    @classmethod
    def from_dict(cls, d):
        values = list(d.get("values", []))
        regular = d.get(REGULAR_KEY)
        if regular is not None and not values:
            if not isinstance(regular, dict):
                raise ValueError(f"the time record's {REGULAR_KEY!r} must be a map, got {type(regular).__name__}")
            values = _regular_texts(regular.get("start"), regular.get("step_seconds"), regular.get("count"))
        return cls(
            values=values,
            calendar=d.get("calendar", "gregorian"),
            global_start=d.get("global_start"),
            global_end=d.get("global_end"),
        )

    def to_dict(self):
        regular = regular_axis(self.values)
        out = {"values": list(self.values)}
        if regular:
            out[REGULAR_KEY] = regular
        return to_jsonable(
            {
                **out,
                "calendar": self.calendar,
                "global_start": self.global_start,
                "global_end": self.global_end,
            }
        )


@dataclass
class Meta:
    """Dataset metadata of the whole cube."""

    shape: list
    axes: list = field(default_factory=lambda: list(DEFAULT_AXES))
    dtype: str = "uint8"
    bands: List[BandInfo] = field(default_factory=list)
    crs: Any = None
    transform: Any = None
    pixel_anchor: Any = "upper_left"
    missing_fill: Any = None
    use_log: bool = False
    time: Optional[TimeInfo] = None

    def __post_init__(self):
        self.shape = list(self.shape)
        self.axes = list(self.axes)
        if len(self.shape) != len(self.axes):
            raise ValueError(f"shape {self.shape} does not match the axes {self.axes}")

    @property
    def n_frames(self):
        """Extent of the "time" axis (first item of the shape)."""
        return self.shape[0]

    @property
    def height(self):
        """Extent of the "y" axis (second item of the shape)."""
        return self.shape[1]

    @property
    def width(self):
        """Extent of the "x" axis (third item of the shape)."""
        return self.shape[2]

    @property
    def n_bands(self):
        return len(self.bands)

    def to_dict(self):
        return to_jsonable(
            {
                "shape": self.shape,
                "axes": self.axes,
                "dtype": self.dtype,
                "bands": [b.to_dict() for b in self.bands],
                "crs": self.crs,
                "transform": self.transform,
                "pixel_anchor": self.pixel_anchor,
                "missing_fill": self.missing_fill,
                "use_log": bool(self.use_log),
                "time": None if self.time is None else self.time.to_dict(),
            }
        )

    @classmethod
    def from_dict(cls, d):
        tx = d.get("transform")
        t = d.get("time")
        if isinstance(t, dict) and isinstance(t.get(REGULAR_KEY), dict) and not t.get("values"):
            count, frames = t[REGULAR_KEY].get("count"), list(d["shape"])[:1]
            if frames and isinstance(count, int) and not isinstance(count, bool) and count != frames[0]:
                raise ValueError(f"the regular time axis counts {count} frames, the shape {frames[0]}")
        return cls(
            shape=list(d["shape"]),
            axes=list(d.get("axes", DEFAULT_AXES)),
            dtype=d.get("dtype", "uint8"),
            bands=[BandInfo.from_dict(b) for b in d.get("bands", [])],
            crs=d.get("crs"),
            transform=None if tx is None else coerce_affine(tx),
            pixel_anchor=d.get("pixel_anchor", "upper_left"),
            missing_fill=d.get("missing_fill"),
            use_log=bool(d.get("use_log", False)),
            time=None if d.get("time") is None else TimeInfo.from_dict(d["time"]),
        )


VALUE_MAPPING_KEY = "value_mapping"


def valid_range_mapping(valid_range):
    """The "value_mapping" of a cube scaled to [0, 1] by a valid range (lo, hi), as the Zarr
    source does it in float32: v = (physical - lo) / (hi - lo + 1e-6). None without a range."""
    if valid_range is None:
        return None
    import numpy as np

    lo, hi = (float(v) for v in valid_range)
    return {"scale": float(np.float32(hi - lo + 1e-6)), "offset": float(np.float32(lo)),
            "valid_range": [lo, hi]}


def cube_value_mapping(meta_info, streamed):
    """The "value_mapping" of the dataset a compressor holds, or None when its values are
    in physical units.

    A streamed dataset is mapped back to physical units by its training range already; an
    in-memory one keeps the [0, 1] scale of its valid range. A mapping left in ``meta_info``
    by an earlier load does not apply to a later load whose "valid_range" differs (a folder
    load records per-band pairs or None).
    """
    if streamed:
        return None
    m = meta_info.get(VALUE_MAPPING_KEY) if hasattr(meta_info, "get") else None
    if not isinstance(m, dict):
        return None
    vr = meta_info.get("valid_range")
    try:
        same = vr is not None and len(vr) == 2 and [float(vr[0]), float(vr[1])] == list(m.get("valid_range", []))
    except (TypeError, ValueError):
        same = False
    if not same:
        return None
    scale, offset = float(m["scale"]), float(m["offset"])
    if not (math.isfinite(scale) and math.isfinite(offset)) or scale == 0.0:
        return None
    return {"scale": scale, "offset": offset}


def band_value_mappings(meta):
    """Per band (scale, offset) from the bands' "value_mapping" keys of a ``Meta``, or None
    when no band has one (a band without it maps as (1, 0))."""
    found = False
    out = []
    for b in meta.bands:
        m = b.extras.get(VALUE_MAPPING_KEY) if isinstance(b.extras, dict) else None
        if isinstance(m, dict):
            found = True
            out.append((float(m.get("scale", 1.0)), float(m.get("offset", 0.0))))
        else:
            out.append((1.0, 0.0))
    return out if found else None
