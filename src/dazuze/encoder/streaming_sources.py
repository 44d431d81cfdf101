"""Zarr streaming source: one variable of an xarray-style Zarr v2 store, read frame by frame.

Store layout understood here (what xarray's ``to_zarr`` writes):

* a Zarr v2 group; each array names its dimensions in the attribute
  ``_ARRAY_DIMENSIONS``;
* data variables of dimensions (time, y, x) or (time, y, x, band); the first
  dimension is the time axis;
* a CF time coordinate: the 1-D array named like the time dimension, with
  ``units`` "<days|hours|minutes|seconds> since <date>" and ``calendar``
  (standard, gregorian or proleptic_gregorian), or stored as datetime64;
* optional 1-D coordinates named like the y and x dimensions (latitude/longitude or
  projected y/x). A y coordinate that increases is served north-up (rows flipped), so
  row 0 is always the northern edge; with regular coordinates the affine transform is
  derived from them;
* no data: the array's fill value, the ``_FillValue`` / ``missing_value``
  attributes, and any non-finite value.

Every frame needs its own time: a coordinate with a repeated time (or one time for
several frames), a missing time or one beyond the datetime range is refused.

Values: stored value x ``scale_factor`` (None: the variable's ``scale_factor``
attribute, else 1.0) + its ``add_offset`` attribute, clipped to ``valid_range``
(vmin, vmax) and mapped to [0, 1] by (v - vmin) / (vmax - vmin + 1e-6); no-data
values are NaN. Without a valid range, frames are served in physical units. The
arithmetic is single precision: a scale or offset that is not finite there (NaN,
infinite, 1e300) is refused when the source is made, and so is a scale of 0 (every
value would become the offset) and a valid range narrower than 1e-9 (the mapping's
1e-6 would squeeze it to a constant); a frame whose stored values the scale or the
offset would turn non-finite is refused when it is read.

A store whose metadata cannot be read (a ``.zgroup``, ``.zattrs`` or ``.zarray`` that
is not JSON, a malformed ``_ARRAY_DIMENSIONS``) or whose chunks cannot be decoded
raises ``ValueError`` naming the store and the array, with the original error as its cause.

``variable`` None picks the store's only data variable; a store with several is an
error. A list or tuple of names stacks those variables as bands, in that order.

Every public call goes through one lock per source object, so the source may be
handed between threads, one call at a time.
"""
import json
import os
import re
import threading

import numpy as np

from dazuze.utils.date_utils import normalize_time, to_datetime64

_UNITS = {"day": 86400, "days": 86400, "d": 86400, "hour": 3600, "hours": 3600, "h": 3600, "hr": 3600,
          "hrs": 3600, "minute": 60, "minutes": 60, "min": 60, "mins": 60, "second": 1, "seconds": 1,
          "sec": 1, "secs": 1, "s": 1}
_CALENDARS = {"standard", "gregorian", "proleptic_gregorian"}
_CF_TIME = re.compile(r"^\s*(\w+)\s+since\s+(.+?)\s*$", re.IGNORECASE)


_F32_MAX = float(np.finfo(np.float32).max)
#: Narrowest valid range taken: the mapping's 1e-6 added to the width keeps at least about
#: 0.1 % of [0, 1] for the values (the compressor's band ranges follow the same bound).
MIN_RANGE_WIDTH = 1e-9
# largest time offset (and reference date) in seconds taken from a coordinate, about 3.6e10
# years either way: the span of any two times then stays far inside 64 bits
_MAX_SECONDS = float(2 ** 60)


def _check_metadata_files(path):
    """Every Zarr v2 metadata file of the store and of its arrays must hold a JSON object."""
    try:
        entries = sorted(os.listdir(path))
    except OSError as exc:
        raise ValueError(f"cannot list Zarr store {path}: {exc}") from exc
    files = [os.path.join(path, n) for n in (".zgroup", ".zattrs", ".zmetadata")]
    for e in entries:
        sub = os.path.join(path, e)
        if not e.startswith(".") and os.path.isdir(sub):
            files += [os.path.join(sub, n) for n in (".zarray", ".zattrs", ".zgroup")]
    for f in files:
        if not os.path.isfile(f):
            continue
        try:
            with open(f, "rb") as fh:
                doc = json.loads(fh.read().decode("utf-8"))
        except (ValueError, RecursionError) as exc:  # JSON and UTF-8 errors are ValueErrors
            raise ValueError(f"{os.path.relpath(f, path)} of Zarr store {path} is not valid JSON: {exc}") from exc
        except OSError as exc:
            raise ValueError(f"cannot read {os.path.relpath(f, path)} of Zarr store {path}: {exc}") from exc
        if not isinstance(doc, dict):
            raise ValueError(f"{os.path.relpath(f, path)} of Zarr store {path} must hold a JSON object, "
                             f"got {type(doc).__name__}")


def _read(array, what, path):
    """The whole of ``array``; a chunk that cannot be decoded raises ValueError naming ``what`` and the store."""
    try:
        return array[:]
    except MemoryError:
        raise
    except Exception as exc:  # codecs raise RuntimeError, ValueError, TypeError, ...
        raise ValueError(f"cannot read {what} of Zarr store {path}: {exc}") from exc


def _dims(array, name, path):
    dims = array.attrs.get("_ARRAY_DIMENSIONS")
    if dims is None:
        return None
    if not isinstance(dims, list) or not all(isinstance(d, str) for d in dims):
        raise ValueError(f"array {name!r} of Zarr store {path}: _ARRAY_DIMENSIONS must be a list of "
                         f"dimension names, got {dims!r}")
    return list(dims)


def _number_attr(attrs, key, default, name, path):
    value = attrs.get(key, default)
    try:
        out = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"attribute {key!r} of variable {name!r} in Zarr store {path} must be a number, "
                         f"got {value!r}") from None
    return out


def _fill_codes(fills, dtype):
    """The no-data codes of an array of ``dtype``: each fill value or listed missing value that
    the array can hold (NaN needs no code, non-finite values are no data anyway; a code the
    dtype cannot represent can never occur)."""
    codes = []
    for v in fills:
        for c in np.asarray(v).ravel():
            c = np.asarray(c)
            if c.dtype.kind in "fc" and np.isnan(c):
                continue
            with np.errstate(over="ignore", invalid="ignore"):
                cast = np.asarray(c, dtype=dtype)
            if cast.dtype.kind in "iub" and c.dtype.kind in "fc" and cast != c:
                continue
            codes.append(cast)
    return codes


def _check_unique_times(times, name, path):
    if times.size < 2:
        return
    order = np.argsort(times, kind="stable")
    same = np.flatnonzero(times[order][1:] == times[order][:-1])
    if same.size:
        i, j = sorted((int(order[same[0]]), int(order[same[0] + 1])))
        raise ValueError(f"time coordinate {name!r} of {path} gives frames {i} and {j} the same time "
                         f"{times[i]}; every frame needs its own time")


def _decode_time(coord, name, path):
    """CF time values -> (datetime64[s] array, calendar)."""
    raw = _read(coord, f"the time coordinate {name!r}", path)
    calendar = str(coord.attrs.get("calendar", "standard"))
    if raw.dtype.kind == "M":
        times = raw.astype("datetime64[s]")
        if np.any(np.isnat(times)):
            raise ValueError(f"time coordinate {name!r} of {path} holds missing times (NaT)")
        _check_unique_times(times, name, path)
        return times, calendar
    units = coord.attrs.get("units")
    m = _CF_TIME.match(str(units)) if units is not None else None
    if not m or m.group(1).lower() not in _UNITS:
        raise ValueError(f"time coordinate {name!r} of {path} has units {units!r}; "
                         "expected '<days|hours|minutes|seconds> since <date>'")
    if calendar.lower() not in _CALENDARS:
        raise ValueError(f"time coordinate {name!r} of {path} uses calendar {calendar!r}; "
                         f"supported: {', '.join(sorted(_CALENDARS))}")
    try:
        ref = to_datetime64(m.group(2))
    except ValueError as exc:
        raise ValueError(f"time coordinate {name!r} of {path} has units {units!r}, whose reference "
                         f"date cannot be read") from exc
    if np.isnat(ref) or abs(int(ref.astype(np.int64))) > _MAX_SECONDS:
        raise ValueError(f"time coordinate {name!r} of {path} has units {units!r}, whose reference "
                         "date is out of range")
    try:
        values = np.asarray(raw, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"time coordinate {name!r} of {path} does not hold numbers") from exc
    if not np.all(np.isfinite(values)):
        raise ValueError(f"time coordinate {name!r} of {path} holds missing values")
    with np.errstate(over="ignore"):
        seconds = values * _UNITS[m.group(1).lower()]
    far = np.flatnonzero(~(np.abs(seconds) <= _MAX_SECONDS))
    if far.size:
        raise ValueError(f"time coordinate {name!r} of {path}: value {values[far[0]]!r} {m.group(1)} "
                         f"(frame {int(far[0])}) lies beyond the representable dates")
    times = ref + np.round(seconds).astype(np.int64).astype("timedelta64[s]")
    if np.any(np.isnat(times)):
        raise ValueError(f"time coordinate {name!r} of {path} holds times beyond the representable dates")
    _check_unique_times(times, name, path)
    return times, calendar


def _regular_step(coord):
    c = np.asarray(coord, dtype=np.float64)
    if c.size < 2 or not np.all(np.isfinite(c)):
        return None
    d = np.diff(c)
    if not np.allclose(d, d[0], rtol=1e-6, atol=1e-9 * max(1.0, abs(float(c[0])))):
        return None
    return float(d[0])


class ZarrStreamingSource:
    """Serves the frames of one Zarr variable (or a stack of variables as bands)."""

    def __init__(self, zarr_path, variable=None, global_start_date=None, global_end_date=None,
                 scale_factor=None, valid_range=None, dtype_np=np.float32):
        import zarr

        path = os.fspath(zarr_path)
        self.zarr_path = path
        self._lock = threading.Lock()
        self._dtype = np.dtype(dtype_np if dtype_np is not None else np.float32)

        if not os.path.isdir(path):
            raise ValueError(f"Zarr store not found: {path}")
        if os.path.exists(os.path.join(path, "zarr.json")):
            raise ValueError(f"{path} is a Zarr format 3 store; this build reads Zarr format 2 stores")
        if os.path.exists(os.path.join(path, ".zarray")):
            raise ValueError(f"{path} is a bare Zarr array; an xarray-style store (a group of named "
                             "arrays with _ARRAY_DIMENSIONS) is needed")
        if os.path.isfile(os.path.join(path, ".zgroup")):
            _check_metadata_files(path)
        try:
            group = zarr.open_group(path, mode="r")
        except Exception as exc:  # zarr raises several kinds for a folder that is no store
            raise ValueError(f"{path} is not a Zarr store (no readable .zgroup): {exc}") from exc

        arrays = {}
        try:
            keys = sorted(group.array_keys())
        except Exception as exc:
            raise ValueError(f"cannot list the arrays of Zarr store {path}: {exc}") from exc
        for name in keys:
            try:
                arrays[name] = group[name]
            except Exception as exc:  # malformed .zarray contents
                raise ValueError(f"array {name!r} of Zarr store {path} cannot be opened: {exc}") from exc
        dims = {name: _dims(arr, name, path) for name, arr in arrays.items()}
        data_vars = [n for n, a in arrays.items()
                     if a.ndim in (3, 4) and dims[n] is not None and len(dims[n]) == a.ndim and n not in dims[n]]
        names = self._choose(variable, data_vars, arrays, path)
        self.variable = variable
        self.variables = names

        first = arrays[names[0]]
        vdims = dims[names[0]]
        for n in names[1:]:
            if arrays[n].shape != first.shape or dims[n] != vdims:
                raise ValueError(f"variables {names[0]!r} and {n!r} of {path} differ in shape or dimensions "
                                 f"({first.shape} {vdims} vs {arrays[n].shape} {dims[n]})")
        self._arrays = [arrays[n] for n in names]
        per_var_bands = first.shape[3] if first.ndim == 4 else 1

        # time axis and date selection
        tdim, ydim, xdim = vdims[0], vdims[1], vdims[2]
        if tdim not in arrays:
            raise ValueError(f"variable {names[0]!r} of {path}: no time coordinate {tdim!r} in the store")
        times, self.calendar = _decode_time(arrays[tdim], tdim, path)
        if times.shape[0] != first.shape[0]:
            raise ValueError(f"time coordinate {tdim!r} of {path} has {times.shape[0]} values, "
                             f"variable {names[0]!r} has {first.shape[0]} frames")
        keep = np.ones(times.shape[0], dtype=bool)
        if global_start_date is not None:
            keep &= times >= to_datetime64(global_start_date)
        if global_end_date is not None:
            keep &= times <= to_datetime64(global_end_date)
        self._frames = np.flatnonzero(keep).astype(np.int64)
        if self._frames.size == 0:
            raise ValueError(f"no frame of variable {names[0]!r} in {path} lies between "
                             f"{global_start_date} and {global_end_date}")
        self._times = times[self._frames]
        self._t_norms = normalize_time(self._times, global_start_date, global_end_date)

        # value scaling
        attrs = [a.attrs for a in self._arrays]
        if scale_factor is None:
            scales = [_number_attr(a, "scale_factor", 1.0, n, path) for a, n in zip(attrs, names)]
            where = [f"attribute 'scale_factor' of variable {n!r} in Zarr store {path}" for n in names]
        else:
            try:
                scales = [float(scale_factor)] * len(names)
            except (TypeError, ValueError):
                raise ValueError(f"scale_factor for {names[0]!r} must be a number, got {scale_factor!r}") from None
            where = [f"scale_factor for variable {n!r} of {path}" for n in names]
        offsets = [_number_attr(a, "add_offset", 0.0, n, path) for a, n in zip(attrs, names)]
        for v, sc in enumerate(scales):
            if not abs(sc) <= _F32_MAX:
                raise ValueError(f"{where[v]} must be a finite number within single precision "
                                 f"(|value| <= {_F32_MAX:.4g}), got {sc!r}")
            if sc == 0:
                raise ValueError(f"{where[v]} must not be 0: every value would become the offset")
        for n, off in zip(names, offsets):
            if not abs(off) <= _F32_MAX:
                raise ValueError(f"attribute 'add_offset' of variable {n!r} in Zarr store {path} must be a "
                                 f"finite number within single precision (|value| <= {_F32_MAX:.4g}), got {off!r}")
        self._scales = scales
        self._offsets = offsets
        self.scale_factor = (scales[0] if len(set(scales)) == 1
                             else [float(v) for v in np.repeat(scales, per_var_bands)])
        self.valid_range = self._check_range(valid_range, names[0])
        self._fills = []
        for n, arr, a in zip(names, self._arrays, attrs):
            fills = [v for v in (arr.fill_value, a.get("_FillValue"), a.get("missing_value")) if v is not None]
            try:
                self._fills.append(_fill_codes(fills, arr.dtype))
            except (TypeError, ValueError, OverflowError) as exc:
                raise ValueError(f"fill value of variable {n!r} in Zarr store {path} does not fit its "
                                 f"dtype {arr.dtype}: {exc}") from exc

        # geometry
        self.n_timesteps = int(self._frames.size)
        self.height = int(first.shape[1])
        self.width = int(first.shape[2])
        self.n_bands = int(per_var_bands * len(names))
        self._flip = False
        self._transform = None
        ycoord = (_read(arrays[ydim], f"the coordinate {ydim!r}", path)
                  if ydim in arrays and arrays[ydim].ndim == 1 else None)
        xcoord = (_read(arrays[xdim], f"the coordinate {xdim!r}", path)
                  if xdim in arrays and arrays[xdim].ndim == 1 else None)
        if ycoord is not None and ycoord.size == self.height and ycoord.size > 1 and ycoord[-1] > ycoord[0]:
            self._flip = True
            ycoord = ycoord[::-1]
        if ycoord is not None and xcoord is not None and xcoord.size == self.width:
            dy, dx = _regular_step(ycoord), _regular_step(xcoord)
            if dy is not None and dx is not None:
                self._transform = [dx, 0.0, float(xcoord[0]) - dx / 2, 0.0, dy, float(ycoord[0]) - dy / 2]
        self._crs = self._find_crs(group, attrs, ydim, xdim)
        if per_var_bands == 1:
            self._band_names = list(names)
        else:
            self._band_names = [f"{n}_{b}" for n in names for b in range(per_var_bands)]
        self._units = [a.get("units") for a in attrs]
        self._src_dtype = str(first.dtype)

    # -- construction helpers ----------------------------------------------------------------
    @staticmethod
    def _choose(variable, data_vars, arrays, path):
        if variable is None:
            if not data_vars:
                raise ValueError(f"{path} holds no data variable of dimensions (time, y, x[, band])")
            if len(data_vars) > 1:
                raise ValueError(f"{path} holds several data variables ({', '.join(sorted(data_vars))}); "
                                 "pass variable= to choose one (or a list of names to stack them as bands)")
            return [data_vars[0]]
        names = [variable] if isinstance(variable, str) else variable
        try:
            names = [str(n) if isinstance(n, str) else n for n in names]
        except TypeError:
            raise ValueError(f"variable must be a name or a list of names, got {variable!r}") from None
        if not names:
            raise ValueError(f"variable must name at least one variable of {path}")
        for n in names:
            if not isinstance(n, str):
                raise ValueError(f"variable names must be texts, got {n!r}")
            if n not in arrays:
                avail = ", ".join(sorted(data_vars)) or "none"
                raise ValueError(f"variable {n!r} not found in {path} (data variables: {avail})")
            if n not in data_vars:
                raise ValueError(f"variable {n!r} of {path} is not a data variable of dimensions "
                                 "(time, y, x[, band]) named in _ARRAY_DIMENSIONS")
        if len(set(names)) != len(names):
            raise ValueError(f"variable list {variable!r} names a variable twice")
        return names

    @staticmethod
    def _check_range(valid_range, name):
        if valid_range is None:
            return None
        try:
            items = list(valid_range)
            if len(items) != 2:
                raise ValueError
            lo, hi = float(items[0]), float(items[1])
        except (TypeError, ValueError):
            raise ValueError(f"valid_range for variable {name!r} must be a (min, max) pair, "
                             f"got {valid_range!r}") from None
        if not (np.isfinite(lo) and np.isfinite(hi)) or lo >= hi:
            raise ValueError(f"valid_range for variable {name!r} needs finite min < max, got {valid_range!r}")
        if hi - lo < MIN_RANGE_WIDTH:
            # (v - lo) / (hi - lo + 1e-6) would squeeze such a range to a sliver of [0, 1]
            raise ValueError(f"valid_range for variable {name!r} is only {hi - lo:.3g} wide, too narrow for the "
                             f"[0, 1] range mapping (at least {MIN_RANGE_WIDTH:g}); give the values in larger "
                             f"units (scale_factor), got {valid_range!r}")
        if not max(abs(lo), abs(hi), hi - lo + 1e-6) <= _F32_MAX:
            # frames are mapped to [0, 1] in single precision: bounds and width must be finite there
            raise ValueError(f"valid_range for variable {name!r} does not fit single precision "
                             f"(bounds and width within +-{_F32_MAX:.4g}), got {valid_range!r}")
        return (lo, hi)

    @staticmethod
    def _find_crs(group, attrs, ydim, xdim):
        for a in attrs:
            gm = a.get("grid_mapping")
            if gm and gm in group:
                ga = group[gm].attrs
                for key in ("crs_wkt", "spatial_ref"):
                    if ga.get(key):
                        return str(ga[key])
            if a.get("crs"):
                return str(a["crs"])
        if group.attrs.get("crs"):
            return str(group.attrs["crs"])
        if ydim in ("lat", "latitude") and xdim in ("lon", "longitude"):
            return "EPSG:4326"
        return None

    # -- the source contract -----------------------------------------------------------------
    def build_meta_info(self):
        """Dataset metadata: sizes, band names, time axis and georeference, and the
        "value_mapping" of the [0, 1] scale of a valid range (None without one)."""
        from dazuze.format.meta import valid_range_mapping

        with self._lock:
            meta = {
                "n_bands": self.n_bands,
                "n_frames": self.n_timesteps,
                "height": self.height,
                "width": self.width,
                "timestamps": [str(t) for t in self._times],
                "t_norms": [float(v) for v in self._t_norms],
                "calendar": self.calendar,
                "band_names": list(self._band_names),
                "dtype": self._src_dtype,
                "crs": self._crs,
                "pixel_anchor": "upper_left",
                "variable": self.variables[0] if len(self.variables) == 1 else list(self.variables),
                "units": self._units[0] if len(self.variables) == 1 else list(self._units),
                "add_offset": self._band_values(self._offsets),
                "valid_range": list(self.valid_range) if self.valid_range is not None else None,
                # frames are served as (physical - offset) / scale when a valid range is set
                "value_mapping": valid_range_mapping(self.valid_range),
                "source_path": self.zarr_path,
            }
            if self._transform is not None:
                a, b, c, d, e, f = self._transform
                meta["transform"] = [a, b, c, d, e, f]
                meta["trans_matrix"] = [[a, b, c], [d, e, f], [0.0, 0.0, 1.0]]
            return meta

    def _band_values(self, per_variable):
        """One number when every band shares it, else one entry per band."""
        if len(set(per_variable)) == 1:
            return per_variable[0]
        return [float(v) for v in np.repeat(per_variable, self.n_bands // len(per_variable))]

    def read_timesteps(self, frame_indices):
        """Frames (count, height, width, n_bands) as a fresh float32 array, in the order asked."""
        with self._lock:
            idx = np.asarray(frame_indices)
            if idx.dtype.kind not in "iu" and idx.size:
                raise TypeError(f"frame indices must be integers, got dtype {idx.dtype}")
            idx = idx.astype(np.int64).ravel()
            if idx.size and (idx.min() < 0 or idx.max() >= self.n_timesteps):
                bad = idx[(idx < 0) | (idx >= self.n_timesteps)][0]
                raise IndexError(f"frame index {bad} out of range for {self.n_timesteps} frames")
            if idx.size == 0:
                return np.empty((0, self.height, self.width, self.n_bands), dtype=self._dtype)
            store_idx = self._frames[idx]
            uniq, inverse = np.unique(store_idx, return_inverse=True)
            # asked in ascending order without repeats: no reordering needed
            in_order = uniq.size == idx.size and bool(np.all(store_idx[1:] > store_idx[:-1]))
            parts = [self._read_variable(v, arr, uniq) for v, arr in enumerate(self._arrays)]
            if len(parts) == 1:
                vals = parts[0] if in_order else parts[0][inverse]
                return np.ascontiguousarray(vals, dtype=self._dtype)
            out = np.empty((idx.size, self.height, self.width, self.n_bands), dtype=self._dtype)
            per_var = self.n_bands // len(self._arrays)
            for v, vals in enumerate(parts):
                out[..., v * per_var:(v + 1) * per_var] = vals if in_order else vals[inverse]
            return out

    def _read_variable(self, v, arr, uniq):
        """Frames uniq (ascending store indices) of one variable, scaled, as float32 (n, H, W, bands)."""
        what = f"frames {int(uniq[0])}..{int(uniq[-1])} of variable {self.variables[v]!r}"
        try:
            if uniq.size == uniq[-1] - uniq[0] + 1:
                raw = arr[int(uniq[0]):int(uniq[-1]) + 1]
            else:
                raw = arr.get_orthogonal_selection((uniq,))
        except MemoryError:
            raise
        except Exception as exc:  # a chunk the codecs cannot decode
            raise ValueError(f"cannot read {what} of Zarr store {self.zarr_path}: {exc}") from exc
        if raw.ndim == 3:
            raw = raw[..., None]
        if self._flip:
            raw = raw[:, ::-1]
        vals = np.ascontiguousarray(raw, dtype=np.float32)  # zarr decodes into a fresh array
        bad = ~np.isfinite(vals)
        for fill in self._fills[v]:
            bad |= raw == fill
        with np.errstate(over="ignore", invalid="ignore"):
            if self._scales[v] != 1.0:
                vals *= np.float32(self._scales[v])
                self._check_finite(vals, bad, v, "scale_factor", self._scales[v])
            if self._offsets[v]:
                vals += np.float32(self._offsets[v])
                self._check_finite(vals, bad, v, "add_offset", self._offsets[v])
        if self.valid_range is not None:
            lo, hi = self.valid_range
            with np.errstate(invalid="ignore"):
                np.clip(vals, np.float32(lo), np.float32(hi), out=vals)
            vals -= np.float32(lo)
            vals /= np.float32(hi - lo + 1e-6)
        vals[bad] = np.nan
        return vals

    def _check_finite(self, vals, bad, v, setting, value):
        """Refuse a scale or offset that turned a stored value non-finite."""
        # a finite scale and offset turn finite values into infinities only (never NaN)
        over = np.isinf(vals)
        if over.any() and (over & ~bad).any():
            raise ValueError(f"{setting} {value!r} of variable {self.variables[v]!r} in Zarr store "
                             f"{self.zarr_path} turns stored values into non-finite numbers in single "
                             "precision; the scaled values must stay within +-3.4e38")
