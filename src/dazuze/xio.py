"""NetCDF and xarray in and out: sources, the metadata kept in a container, and the way back.

Reading
-------
``XarraySource(obj, variable=None)`` serves one variable of a NetCDF file (opened with
xarray, CF decoding on: ``scale_factor``/``add_offset`` packing applied, ``_FillValue`` and
``missing_value`` become no data, the time axis decoded with its calendar) or of an
in-memory ``xarray.Dataset``/``DataArray``, with the interface of the library's Zarr source
(``n_timesteps``, ``height``, ``width``, ``n_bands``, ``read_timesteps``,
``build_meta_info``). Dimensions are found by their CF role, in any order: time (a
datetime coordinate, ``axis: T`` or ``standard_name: time``), y (latitude, ``axis: Y``,
``units: degrees_north``, or a name such as lat/y/rlat) and x (the same for longitude/x);
every other dimension (a level, an ensemble member) becomes bands, in C order. Frames are
served north-up: a y coordinate that increases is flipped (and flipped back on the way out).

The description kept in the container ("meta.json")
---------------------------------------------------
Additive keys in each band's record of "bands" (readers that do not know them ignore them):

* "variable": the variable's name; "attrs": its attributes (units, long_name,
  standard_name, ...); "encoding": its packing on disk ("dtype", "scale_factor",
  "add_offset", "_FillValue", "missing_value" where present);
* "coords": the values of the extra coordinates of this band, e.g. {"level": 500.0};
* on the first band only, "dataset": {"attrs": the global attributes, "dims": the
  variable's dimensions in their order, "time_dim", "y_dim", "x_dim", "band_dims",
  "band_shape", "y_flipped" (True when the source's y coordinate increased),
  "coords": {name: {"dims", "values", "attrs", "dtype"}} for the y, x and extra
  coordinates, and "time": {"values" (CF numbers), "units", "calendar", "attrs"}}; "values"
  that ``start + step * i`` gives back bit for bit are {"start", "step", "count", "dtype"}.

The dataset-level keys sit on the first band because the record of the whole cube has no
slot for additions; :func:`file_description` is the one place that reads them.

Writing back
------------
``open_dataset("x.zolv")`` returns an ``xarray.Dataset`` with the variable, its
coordinates (values and order as the source had them), attributes, time axis and
calendar, decoding lazily: only the chunks a selection touches are rebuilt. The same is
reachable as ``xr.open_dataset("x.zolv", engine="dazuze")`` (an xarray backend entry point
of the installed package). ``write_output`` writes NetCDF, Zarr or a GeoTIFF folder.
"""
import math
import os
import pathlib

import numpy as np

_Y_NAMES = ("lat", "latitude", "y", "rlat", "nav_lat", "yc", "south_north", "northing")
_X_NAMES = ("lon", "longitude", "x", "rlon", "nav_lon", "xc", "west_east", "easting")
_T_NAMES = ("time", "t", "valid_time", "date")
_ENCODING_KEYS = ("dtype", "scale_factor", "add_offset", "_FillValue", "missing_value")


class SourceError(ValueError):
    """A source that cannot be read as a cube, described in one line."""


# --------------------------------------------------------------------------- plain values


def _plain(value):
    """A JSON-able copy of an attribute value (numpy scalars and arrays become numbers and lists)."""
    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()] if value.ndim else _plain(value.item())
    if isinstance(value, np.generic):
        return _plain(value.item())
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def _packed(values):
    """A coordinate's values for "meta.json": an evenly spaced 1-D numeric array whose values
    ``start + step * i`` (float64, cast to its dtype) gives back bit for bit is stored as
    {"start", "step", "count", "dtype"}; anything else as its list."""
    a = np.asarray(values)
    if a.ndim == 1 and a.size >= 3 and a.dtype.kind in "iuf":
        start, step = a[0].item(), (a[1].astype(np.float64) - a[0].astype(np.float64)).item()
        if math.isfinite(start) and math.isfinite(step):
            again = (np.float64(start) + np.float64(step) * np.arange(a.size, dtype=np.float64)).astype(a.dtype)
            if np.array_equal(again.view(np.uint8), a.view(np.uint8)):
                return {"start": start, "step": step, "count": int(a.size), "dtype": str(a.dtype)}
    return _plain(a)


def _unpacked(values, dtype=None):
    """The array a ``_packed`` value stands for."""
    if isinstance(values, dict):
        try:
            n = int(values["count"])
            if not 0 <= n <= 1 << 28:
                raise ValueError(f"count {n} is out of range")
            dt = np.dtype(values.get("dtype") or dtype or "float64")
            start, step = np.float64(values["start"]), np.float64(values["step"])
        except (KeyError, TypeError, ValueError) as exc:
            raise ValueError(f"an evenly spaced coordinate record is malformed: {exc}") from None
        return (start + step * np.arange(n, dtype=np.float64)).astype(dt)
    return np.asarray(values, dtype=dtype)


def _plain_attrs(attrs):
    return {str(k): _plain(v) for k, v in dict(attrs).items()}


def _is_time_like(values):
    values = np.asarray(values)
    if values.dtype.kind == "M":
        return True
    if values.dtype == object and values.size:
        first = values.ravel()[0]
        return hasattr(first, "calendar") and hasattr(first, "year")
    return False


def _role(name, coord):
    """"time", "y", "x" or None for a dimension and its coordinate (or None)."""
    attrs = dict(coord.attrs) if coord is not None else {}
    std = str(attrs.get("standard_name", "")).lower()
    axis = str(attrs.get("axis", "")).upper()
    units = str(attrs.get("units", "")).lower()
    lname = str(name).lower()
    if (coord is not None and _is_time_like(coord.values)) or axis == "T" or std == "time":
        return "time"
    if std in ("latitude", "projection_y_coordinate", "grid_latitude") or axis == "Y" or \
            units in ("degrees_north", "degree_north", "degrees_n", "degree_n"):
        return "y"
    if std in ("longitude", "projection_x_coordinate", "grid_longitude") or axis == "X" or \
            units in ("degrees_east", "degree_east", "degrees_e", "degree_e"):
        return "x"
    if lname in _T_NAMES:
        return "time"
    if lname in _Y_NAMES:
        return "y"
    if lname in _X_NAMES:
        return "x"
    return None


def find_roles(da):
    """{"time": dim, "y": dim, "x": dim} and the other dimensions (bands) of a DataArray."""
    roles, others = {}, []
    for d in da.dims:
        coord = da.coords[d] if d in da.coords else None
        r = _role(d, coord)
        if r is None or r in roles:
            others.append(d)
        else:
            roles[r] = d
    missing = [r for r in ("time", "y", "x") if r not in roles]
    if missing:
        raise SourceError(f"variable {da.name!r} has dimensions {tuple(da.dims)}; no {' or '.join(missing)} "
                          "dimension found (by coordinate values, axis, standard_name, units or name)")
    return roles, others


def _iso(t):
    """ISO 8601 text of a datetime64 or cftime value (seconds)."""
    if isinstance(t, np.datetime64):
        return str(t.astype("datetime64[s]"))
    return f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:{t.second:02d}"


# --------------------------------------------------------------------------- the source


def _open(obj, variable, where):
    import xarray as xr

    if isinstance(obj, xr.DataArray):
        da = obj if obj.name is not None else obj.rename("data")
        if variable is not None and variable != da.name:
            raise SourceError(f"the DataArray is named {da.name!r}, not {variable!r}")
        return da, {}, None
    if isinstance(obj, xr.Dataset):
        ds = obj
    else:
        try:
            ds = xr.open_dataset(os.fspath(obj), mask_and_scale=True, decode_times=True)
        except ValueError as exc:
            if "calendar" in str(exc) or "decode" in str(exc):
                raise SourceError(f"cannot decode the time axis of {where}: {exc}") from None
            raise SourceError(f"cannot open {where} as NetCDF: {exc}") from None
        except OSError as exc:
            raise SourceError(f"cannot open {where} as NetCDF: {exc}") from None
    cube_vars = [n for n, v in ds.data_vars.items() if v.ndim >= 3]
    if variable is None:
        if len(cube_vars) == 1:
            variable = cube_vars[0]
        elif not cube_vars:
            raise SourceError(f"{where} holds no variable of three or more dimensions "
                              f"(variables: {', '.join(map(str, ds.data_vars)) or 'none'})")
        else:
            raise SourceError(f"{where} holds several variables ({', '.join(map(str, cube_vars))}): "
                              "choose one with --variable")
    if variable not in ds.data_vars:
        raise SourceError(f"variable {variable!r} not found in {where} "
                          f"(variables: {', '.join(map(str, cube_vars)) or 'none'})")
    return ds[variable], dict(ds.attrs), ds


class XarraySource:
    """One variable of a NetCDF file or xarray object, served as (frames, rows, columns, bands)."""

    def __init__(self, obj, variable=None, scale_factor=None, valid_range=None, dtype_np=np.float32):
        import xarray as xr

        self.where = "the xarray object" if isinstance(obj, (xr.Dataset, xr.DataArray)) else str(obj)
        self.path = None if isinstance(obj, (xr.Dataset, xr.DataArray)) else os.fspath(obj)
        if scale_factor is not None:
            raise SourceError("--scale applies to Zarr stores and GeoTIFF folders; a NetCDF variable is read with "
                              "its own scale_factor and add_offset")
        da, gattrs, self._ds = _open(obj, variable, self.where)
        self.variable = str(da.name)
        roles, others = find_roles(da)
        self.roles, self.band_dims = roles, others
        order = [roles["time"], roles["y"], roles["x"]] + others
        self._da = da.transpose(*order)
        self._dims = list(da.dims)
        self.band_shape = [int(da.sizes[d]) for d in others]
        self.n_timesteps = int(da.sizes[roles["time"]])
        self.height = int(da.sizes[roles["y"]])
        self.width = int(da.sizes[roles["x"]])
        self.n_bands = int(np.prod(self.band_shape)) if others else 1
        self._dtype = np.dtype(dtype_np)
        self.valid_range = valid_range
        self._gattrs = gattrs
        self._encoding = {k: _plain(v) for k, v in da.encoding.items() if k in _ENCODING_KEYS}
        for k in ("_FillValue", "missing_value"):
            if k in da.attrs:
                self._encoding.setdefault(k, _plain(da.attrs[k]))

        ycoord = da.coords[roles["y"]].values if roles["y"] in da.coords else None
        xcoord = da.coords[roles["x"]].values if roles["x"] in da.coords else None
        self.flipped = bool(ycoord is not None and ycoord.size > 1 and ycoord[-1] > ycoord[0])
        self._transform = None
        if ycoord is not None and xcoord is not None:
            yc = np.asarray(ycoord, np.float64)[::-1] if self.flipped else np.asarray(ycoord, np.float64)
            dy, dx = _regular_step(yc), _regular_step(np.asarray(xcoord, np.float64))
            if dy is not None and dx is not None:
                self._transform = [dx, 0.0, float(xcoord[0]) - dx / 2, 0.0, dy, float(yc[0]) - dy / 2]

        tname = roles["time"]
        if tname not in da.coords:
            raise SourceError(f"variable {self.variable!r} of {self.where}: the time dimension {tname!r} has no "
                              "coordinate")
        tvals = da.coords[tname].values
        if not _is_time_like(tvals):
            raise SourceError(f"the time coordinate {tname!r} of {self.where} is not decoded as dates "
                              "(CF units '<unit> since <date>' expected)")
        texts = [_iso(t) for t in tvals.ravel()]
        self.calendar = str(getattr(tvals.ravel()[0], "calendar", None) or
                            da.coords[tname].encoding.get("calendar", "standard"))
        try:
            times = np.array([np.datetime64(t, "s") for t in texts], dtype="datetime64[s]")
        except ValueError:
            # a date the standard calendar lacks (30 February of a 360-day year): the frames keep the
            # spacing of their CF numbers, read as seconds from the first frame
            from xarray.coding.times import encode_cf_datetime

            num, _, _ = encode_cf_datetime(tvals, units="seconds since 1970-01-01", calendar=self.calendar)
            times = np.datetime64("1970-01-01T00:00:00", "s") + np.asarray(num, np.int64).astype("timedelta64[s]")
            texts = [str(t) for t in times]
        if np.unique(times).size != times.size:
            raise SourceError(f"the time coordinate {tname!r} of {self.where} repeats a time; every frame needs its "
                              "own")
        from dazuze.utils.date_utils import normalize_time

        self._times_text = texts
        self._t_norms = normalize_time(times)
        self._tvals = tvals
        self._crs = self._find_crs(da)

    def _find_crs(self, da):
        gm = da.attrs.get("grid_mapping") or da.encoding.get("grid_mapping")
        ds = self._ds
        if gm and ds is not None and gm in ds.variables:
            for key in ("crs_wkt", "spatial_ref"):
                if ds[gm].attrs.get(key):
                    return str(ds[gm].attrs[key])
        if da.attrs.get("crs"):
            return str(da.attrs["crs"])
        if self._role_names_geographic():
            return "EPSG:4326"
        return None

    def _role_names_geographic(self):
        y = self._da.coords[self.roles["y"]] if self.roles["y"] in self._da.coords else None
        x = self._da.coords[self.roles["x"]] if self.roles["x"] in self._da.coords else None
        if y is None or x is None:
            return False
        return _role(self.roles["y"], y) == "y" and (
            str(y.attrs.get("units", "")).lower().startswith("degree") or
            str(self.roles["y"]).lower() in ("lat", "latitude"))

    # -- values ------------------------------------------------------------------------------
    def _frames(self, idx):
        sel = self._da.isel({self.roles["time"]: np.asarray(idx, np.int64)})
        try:
            vals = np.asarray(sel.values)
        except (ValueError, OSError, RuntimeError) as exc:
            raise SourceError(f"cannot read variable {self.variable!r} of {self.where}: {exc}") from exc
        if vals.dtype.kind not in "fiu":
            raise SourceError(f"variable {self.variable!r} of {self.where} holds {vals.dtype} values, not numbers")
        vals = vals.reshape(vals.shape[0], self.height, self.width, self.n_bands)
        if self.flipped:
            vals = vals[:, ::-1]
        return vals

    def read_physical(self):
        """Every frame in physical units as xarray decodes them (float32, or float64 when xarray
        decodes to it), NaN where no data, north-up: (T, H, W, C)."""
        vals = self._frames(np.arange(self.n_timesteps))
        if vals.dtype.kind != "f":
            vals = vals.astype(np.float64)
        return np.ascontiguousarray(vals)

    def read_timesteps(self, frame_indices):
        """Frames as the compressor takes them: float32, clipped to the valid range and mapped to
        [0, 1] by it (as the Zarr source does), NaN where no data."""
        idx = np.asarray(frame_indices, np.int64).ravel()
        vals = np.array(self._frames(idx), dtype=np.float32)
        if self.valid_range is not None:
            lo, hi = self.valid_range
            with np.errstate(invalid="ignore"):
                np.clip(vals, np.float32(lo), np.float32(hi), out=vals)
            vals -= np.float32(lo)
            vals /= np.float32(hi - lo + 1e-6)
        return np.ascontiguousarray(vals, dtype=self._dtype)

    def band_names(self):
        if not self.band_dims:
            return [self.variable]
        names = []
        for flat in range(self.n_bands):
            parts = []
            for d, i in zip(self.band_dims, np.unravel_index(flat, self.band_shape)):
                v = self._da.coords[d].values[i] if d in self._da.coords else i
                v = _plain(v)
                parts.append(f"{v:g}" if isinstance(v, float) else str(v))
            names.append(f"{self.variable}_{'_'.join(parts)}")
        return names

    def build_meta_info(self):
        from dazuze.format.meta import valid_range_mapping

        scale = self._encoding.get("scale_factor", 1.0)
        meta = {
            "n_bands": self.n_bands, "n_frames": self.n_timesteps, "height": self.height, "width": self.width,
            "timestamps": list(self._times_text), "t_norms": [float(v) for v in self._t_norms],
            "calendar": self.calendar, "band_names": self.band_names(),
            "dtype": str(self._encoding.get("dtype", self._da.dtype)), "crs": self._crs,
            "pixel_anchor": "upper_left", "variable": self.variable,
            "units": self._da.attrs.get("units"), "add_offset": self._encoding.get("add_offset", 0.0),
            "valid_range": list(self.valid_range) if self.valid_range is not None else None,
            "value_mapping": valid_range_mapping(self.valid_range),
            "source_path": self.path,
        }
        meta["scale_factor"] = scale
        if self._transform is not None:
            a, b, c, d, e, f = self._transform
            meta["transform"] = [a, b, c, d, e, f]
            meta["trans_matrix"] = [[a, b, c], [d, e, f], [0.0, 0.0, 1.0]]
        return meta

    def close(self):
        """Closes the file a path was opened from (an xarray object given is left open)."""
        if self.path is not None and self._ds is not None:
            self._ds.close()

    # -- description -------------------------------------------------------------------------
    def description(self):
        """The keys kept in the container for the way back (see the module's text)."""
        from xarray.coding.times import encode_cf_datetime

        da = self._da
        tname = self.roles["time"]
        tcoord = da.coords[tname]
        units = tcoord.encoding.get("units")
        try:
            num, units, calendar = encode_cf_datetime(tcoord.values, units=units, calendar=self.calendar)
        except (ValueError, TypeError, OverflowError):
            num, units, calendar = encode_cf_datetime(tcoord.values, calendar=self.calendar)
        coords = {}
        for d in [self.roles["y"], self.roles["x"]] + list(self.band_dims):
            if d in da.coords:
                c = da.coords[d]
                coords[str(d)] = {"dims": [str(x) for x in c.dims], "values": _packed(c.values),
                                  "attrs": _plain_attrs(c.attrs), "dtype": str(c.dtype)}
        dataset = {"attrs": _plain_attrs(self._gattrs), "dims": [str(d) for d in self._dims], "time_dim": str(tname),
                   "y_dim": str(self.roles["y"]), "x_dim": str(self.roles["x"]),
                   "band_dims": [str(d) for d in self.band_dims], "band_shape": list(self.band_shape),
                   "y_flipped": self.flipped, "coords": coords,
                   "time": {"values": _packed(num), "units": str(units), "calendar": str(calendar),
                            "attrs": _plain_attrs({k: v for k, v in tcoord.attrs.items()
                                                   if k not in ("units", "calendar")})}}
        attrs = _plain_attrs({k: v for k, v in da.attrs.items() if k not in _ENCODING_KEYS})
        bands = []
        for flat in range(self.n_bands):
            extra = {"variable": self.variable, "attrs": attrs, "encoding": dict(self._encoding)}
            if self.band_dims:
                extra["coords"] = {}
                for d, i in zip(self.band_dims, np.unravel_index(flat, self.band_shape)):
                    extra["coords"][str(d)] = _plain(da.coords[d].values[i]) if d in da.coords else int(i)
            bands.append(extra)
        bands[0]["dataset"] = dataset
        return bands


def _regular_step(c):
    if c.size < 2 or not np.all(np.isfinite(c)):
        return None
    d = np.diff(c)
    if not np.allclose(d, d[0], rtol=1e-6, atol=1e-9 * max(1.0, abs(float(c[0])))):
        return None
    return float(d[0])


def load_into(comp, source):
    """The whole cube of ``source`` into a compressor, as its in-memory Zarr load does it: values
    mapped to [0, 1] by the source's valid range, no-data pixels masked, the metadata merged."""
    if source.valid_range is None:
        raise SourceError("an in-memory load needs a valid range")
    comp.volume = source.read_timesteps(np.arange(source.n_timesteps))
    vol = comp.volume
    bad = ~np.isfinite(vol)
    comp.nodata_mask_vol = bad.any(axis=-1)
    vol[np.isnan(vol)] = 0.0
    for name in ("cpu_values", "cpu_mask", "xyz_cache", "time_lut", "_native_pixel_mask", "streaming_source"):
        setattr(comp, name, None)
    lo, hi = (float(v) for v in source.valid_range)
    comp.channel_ranges = [[lo, hi] for _ in range(source.n_bands)]
    meta = source.build_meta_info()
    comp.meta_info.update(meta)
    if "trans_matrix" in comp.meta_info:
        comp.trans_matrix = comp.meta_info["trans_matrix"]
    comp.meta_info["data_range"] = comp.channel_ranges
    comp.meta_info["use_log"] = False
    return comp.volume, comp.nodata_mask_vol


def describe_zarr(path, zsrc):
    """The description of a Zarr store's variable as xarray sees it, or None when xarray cannot
    read it the way the library's source does (several variables stacked, no roles found)."""
    if len(zsrc.variables) != 1:
        return None
    try:
        import xarray as xr

        ds = xr.open_zarr(str(path), consolidated=False)
        src = XarraySource(ds, variable=zsrc.variables[0])
    except Exception:  # the library's own reader decides what the store holds; this is a courtesy
        return None
    if (src.n_timesteps, src.height, src.width, src.n_bands) != (zsrc.n_timesteps, zsrc.height, zsrc.width,
                                                                 zsrc.n_bands):
        return None
    if src.band_dims and list(src._dims[:3]) != [src.roles["time"], src.roles["y"], src.roles["x"]]:
        return None
    return src.description()


def attach_description(comp, description):
    """The description's keys into the band records the compressor's save writes to "meta.json"."""
    C = len(description)
    T = int(comp.meta_info["n_frames"])
    meta = comp._build_outer_meta([T, int(comp.meta_info["height"]), int(comp.meta_info["width"]), C])
    bands = []
    for band, extra in zip(meta.bands, description):
        d = band.to_dict()
        d.pop("value_mapping", None)  # the save adds it again for the load it describes
        d.update(extra)
        bands.append(d)
    comp.meta_info["bands"] = bands


# --------------------------------------------------------------------------- the way back


def file_description(meta):
    """(per-band extras, dataset keys or None) of a container's ``Meta``."""
    extras = [dict(b.extras) if isinstance(b.extras, dict) else {} for b in meta.bands]
    ds = extras[0].get("dataset") if extras and isinstance(extras[0].get("dataset"), dict) else None
    return extras, ds


class _ZolvArray:
    """Lazy values of a container in the source's dimension order, rebuilt by window."""

    def __init__(self, path, meta, dims, roles, band_dims, band_shape, flipped):
        self.path, self.meta = path, meta
        self.dims, self.roles, self.band_dims = list(dims), roles, list(band_dims)
        self.band_shape = list(band_shape)
        self.flipped = flipped
        T, H, W, C = (int(v) for v in meta.shape)
        self.THW = (T, H, W)
        self.C = C
        sizes = {roles["time"]: T, roles["y"]: H, roles["x"]: W}
        sizes.update(dict(zip(self.band_dims, self.band_shape)))
        self.shape = tuple(sizes[d] for d in self.dims)
        self.dtype = np.dtype(np.float32)

    def raw_getitem(self, key):
        from dazuze.decode import reconstruct

        idx = {}
        squeeze = []
        for d, k, n in zip(self.dims, key, self.shape):
            if isinstance(k, (int, np.integer)):
                idx[d] = np.array([int(k) % n if n else 0])
                squeeze.append(d)
            else:
                idx[d] = np.arange(n)[k]
        t, y, x = (idx[self.roles[r]] for r in ("time", "y", "x"))
        H = self.THW[1]
        ydec = (H - 1 - y) if self.flipped else y
        out_shape_canon = [t.size, y.size, x.size] + [idx[d].size for d in self.band_dims]
        if min(out_shape_canon + [1]) == 0:
            data = np.empty(out_shape_canon, np.float32)
        else:
            win = (int(t.min()), int(t.max()) + 1, int(ydec.min()), int(ydec.max()) + 1, int(x.min()),
                   int(x.max()) + 1)
            cube = reconstruct(self.path, window=win)
            cube = cube[t - win[0]][:, ydec - win[2]][:, :, x - win[4]]
            cube = cube.reshape(cube.shape[:3] + tuple(self.band_shape or [self.C]))
            if self.band_dims:
                for k, d in enumerate(self.band_dims):
                    cube = np.take(cube, idx[d], axis=3 + k)
            else:
                cube = cube[..., 0]
            data = cube
        canon = [self.roles["time"], self.roles["y"], self.roles["x"]] + self.band_dims
        data = np.transpose(data, [canon.index(d) for d in self.dims])
        axes = tuple(i for i, d in enumerate(self.dims) if d in squeeze)
        return data.squeeze(axis=axes) if axes else data


def _backend_array(arr):
    from xarray.backends import BackendArray
    from xarray.core import indexing

    class ZolvBackendArray(BackendArray):
        def __init__(self, inner):
            self.inner = inner
            self.shape = inner.shape
            self.dtype = inner.dtype

        def __getitem__(self, key):
            return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC,
                                                      self.inner.raw_getitem)

    return indexing.LazilyIndexedArray(ZolvBackendArray(arr))


def open_dataset(path, drop_variables=None):
    """A container as an ``xarray.Dataset``: the variable (lazily rebuilt by window), its
    coordinates in the source's order, attributes, encoding (packing) and time axis with its
    calendar. A container without the description (a GeoTIFF folder's) gets dimensions
    (time, y, x, band), pixel-centre coordinates from its transform and its band names."""
    import xarray as xr

    from dazuze.format.container import read_container

    path = os.fspath(path)
    meta = read_container(path).meta
    T, H, W, C = (int(v) for v in meta.shape)
    extras, dsd = file_description(meta)
    if dsd is not None:
        dims, roles = dsd["dims"], {"time": dsd["time_dim"], "y": dsd["y_dim"], "x": dsd["x_dim"]}
        band_dims, band_shape, flipped = dsd["band_dims"], dsd["band_shape"], bool(dsd.get("y_flipped"))
        name = extras[0].get("variable") or "data"
    else:
        dims, roles = ["time", "y", "x", "band"], {"time": "time", "y": "y", "x": "x"}
        band_dims, band_shape, flipped = ["band"], [C], False
        name = "data"
    arr = _ZolvArray(path, meta, dims, roles, band_dims, band_shape, flipped)
    attrs = dict(extras[0].get("attrs") or {}) if extras else {}
    var = xr.Variable(dims, _backend_array(arr), attrs=attrs)
    enc = dict(extras[0].get("encoding") or {}) if extras else {}
    coords = {}
    if dsd is not None:
        tinfo = dsd["time"]
        tds = xr.Dataset(coords={roles["time"]: (roles["time"], _unpacked(tinfo["values"]),
                                                 dict(tinfo.get("attrs") or {}, units=tinfo["units"],
                                                      calendar=tinfo["calendar"]))})
        tds = xr.decode_cf(tds)
        coords[roles["time"]] = tds[roles["time"]].variable
        for cname, c in dsd.get("coords", {}).items():
            coords[cname] = xr.Variable(c["dims"], _unpacked(c["values"], dtype=c.get("dtype")), attrs=c["attrs"])
        gattrs = dict(dsd.get("attrs") or {})
    else:
        from dazuze.utils.date_utils import to_datetime64_array

        times = to_datetime64_array(list(meta.time.values) if meta.time else []).astype("datetime64[ns]")
        if times.size == T:
            coords["time"] = ("time", times)
        if meta.transform is not None:
            a, b, c0, d, e, f = [float(v) for v in list(meta.transform)[:6]]
            coords["x"] = ("x", c0 + a * (np.arange(W) + 0.5))
            coords["y"] = ("y", f + e * (np.arange(H) + 0.5))
        coords["band"] = ("band", [b.name or f"B{i + 1}" for i, b in enumerate(meta.bands)])
        gattrs = {"crs": meta.crs} if meta.crs else {}
    var.encoding = {k: v for k, v in enc.items() if k in _ENCODING_KEYS and k != "missing_value"}
    if "_FillValue" not in var.encoding and "missing_value" in enc:
        var.encoding["_FillValue"] = enc["missing_value"]
    order = [d for d in dims if d in coords] + [c for c in coords if c not in dims]
    ds = xr.Dataset({name: var}, coords={c: coords[c] for c in order}, attrs=gattrs)
    if drop_variables:
        ds = ds.drop_vars(drop_variables, errors="ignore")
    ds.set_close(None)
    return ds


try:
    from xarray.backends import BackendEntrypoint as _BackendEntrypoint
except ImportError:  # xarray is optional for the rest of the package
    _BackendEntrypoint = object


class DazuzeBackendEntrypoint(_BackendEntrypoint):
    """``xr.open_dataset("x.zolv", engine="dazuze")``: see :func:`open_dataset`."""

    description = "dazuze .zolv containers (neural compression of raster time series)"
    open_dataset_parameters = ("filename_or_obj", "drop_variables")

    def open_dataset(self, filename_or_obj, *, drop_variables=None):
        return open_dataset(filename_or_obj, drop_variables=drop_variables)

    def guess_can_open(self, filename_or_obj):
        try:
            return str(os.fspath(filename_or_obj)).lower().endswith(".zolv")
        except TypeError:
            return False


def write_output(zolv, out, fmt=None, window=None):
    """The container's cube written as NetCDF (".nc"), Zarr (".zarr") or a GeoTIFF folder
    (``fmt="tif"``), with its metadata. ``window`` (t0, t1, y0, y1, x0, x1) selects part of the
    time, y and x axes, in the indices the source had. Returns the format written."""
    out = os.fspath(out)
    if fmt is None:
        low = out.lower().rstrip("/")
        fmt = "nc" if low.endswith((".nc", ".nc4")) else "zarr" if low.endswith(".zarr") else None
    if fmt not in ("nc", "zarr", "tif"):
        raise SourceError(f"cannot tell the output format of {out}: end it in .nc or .zarr, or give --format tif "
                          "for a GeoTIFF folder")
    ds = open_dataset(zolv)
    name = next(iter(ds.data_vars))
    roles = _dataset_roles(ds[name])
    if window is not None:
        t0, t1, y0, y1, x0, x1 = window
        ds = ds.isel({roles["time"]: slice(t0, t1), roles["y"]: slice(y0, y1), roles["x"]: slice(x0, x1)})
    ds = ds.load()
    if fmt == "nc":
        ds.to_netcdf(out)
    elif fmt == "zarr":
        ds.to_zarr(out, mode="w-", consolidated=False)
    else:
        _write_tif_folder(zolv, ds, name, roles, out)
    return fmt


def _dataset_roles(da):
    roles, _ = find_roles(da)
    return roles


def _write_tif_folder(zolv, ds, name, roles, out):
    """One GeoTIFF per frame, north-up, every band, named <variable>_<date>.tif."""
    import rasterio
    from rasterio.transform import Affine

    from dazuze.format.container import read_container

    meta = read_container(os.fspath(zolv)).meta
    da = ds[name]
    others = [d for d in da.dims if d not in roles.values()]
    da = da.transpose(roles["time"], roles["y"], roles["x"], *others)
    vals = np.asarray(da.values, np.float32)
    T, H, W = vals.shape[:3]
    vals = vals.reshape(T, H, W, -1)
    ycoord = ds[roles["y"]].values if roles["y"] in ds.coords else None
    if ycoord is not None and ycoord.size > 1 and ycoord[-1] > ycoord[0]:
        vals = vals[:, ::-1]
        ycoord = ycoord[::-1]
    transform = None
    if ycoord is not None and roles["x"] in ds.coords:
        xc = np.asarray(ds[roles["x"]].values, np.float64)
        dy, dx = _regular_step(np.asarray(ycoord, np.float64)), _regular_step(xc)
        if dy is not None and dx is not None:
            transform = Affine(dx, 0.0, float(xc[0]) - dx / 2, 0.0, dy, float(ycoord[0]) - dy / 2)
    if transform is None and meta.transform is not None:
        transform = Affine(*[float(v) for v in list(meta.transform)[:6]])
    pathlib.Path(out).mkdir(parents=True, exist_ok=True)
    times = ds[roles["time"]].values
    names = [b.name for b in meta.bands]
    for f in range(T):
        date = _iso(times[f]) if _is_time_like(times) else str(f)
        date = date[:10] if date.endswith("T00:00:00") else date.replace(":", "")
        fname = os.path.join(out, f"{name}_{date}.tif")
        with rasterio.open(fname, "w", driver="GTiff", height=H, width=W, count=vals.shape[3], dtype="float32",
                           transform=transform, crs=meta.crs or None, nodata=float("nan")) as dst:
            dst.write(np.moveaxis(vals[f], -1, 0))
            for b in range(vals.shape[3]):
                if b < len(names) and names[b]:
                    dst.set_band_description(b + 1, names[b])
