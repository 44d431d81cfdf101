"""Dataset loader: folders of GeoTIFF frames, one file per frame.

``ZOLVDatasetLoader(dtype=np.float32)`` offers three reading modes. Each returns
``(cube, mask, meta)``:

* ``cube``: C-contiguous array (frames, rows, columns, bands) of the loader's dtype,
  physical values (stored value times ``scale_factor``); every band of a no-data
  pixel holds NaN.
* ``mask``: bool array (frames, rows, columns), True where the pixel holds no data.
* ``meta``: a dict with "n_bands", "n_frames", "height", "width", "timestamps"
  (ISO 8601 texts, one per frame), "t_norms" (time coordinate of every frame in
  [0, 1]), "calendar", "band_names", "dtype" (dtype of the stored rasters),
  "transform" (affine a, b, c, d, e, f), "trans_matrix" (the same as a 3 x 3
  row-major matrix), "crs" (text, or None), "pixel_anchor", "valid_range",
  "files" and "loader_mode".

File names
----------
Only files ending in ".tif" or ".tiff" (any letter case) directly inside the folder
are read; other files are ignored. Frames are ordered by their time.

* Standard mode (``load_folder``): any name holding a date
  ``YYYY-MM-DD``, ``YYYY_MM_DD`` or ``YYYYMMDD``, optionally followed by a time of
  day ``THH``, ``THHMM``, ``THHMMSS``, ``THH-MM``, ``THH-MM-SS``, ``THH_MM`` or
  ``THH_MM_SS``; the first such date in the name is the frame time, e.g.
  ``frame_1999-01-31.tif``, ``precip_20200101T0600.tif`` or ``tas_2019-03-01T06.tif``.
  A "T" and a digit right after the date start a time of day: one that has none of
  these forms (``T6``, ``T063``) or is no valid time (``T25``) is an error naming the
  file, never silently dropped. Every file holds ``expected_bands`` bands.
* SoRVEN mode (``load_folder_SoRVEN``): single-band rasters of scaled integers
  (any numeric type is accepted) whose name holds a date as year and day of year,
  ``YYYYDDD`` (optionally written ``AYYYYDDD`` as in MODIS names), or a date of the
  standard forms, e.g. ``LAI_h18v04_2020001.tif`` or ``MOD15A2H.A2020009.tif``.
* SoRVEN LAI/FPAR pairs (``load_folder_SoRVEN_LAI_FPAR``): files named
  ``LAI_<tile>_<date>.tif`` and ``FPAR_<tile>_<date>.tif`` (product prefix in any
  letter case; ``<date>`` as in SoRVEN mode; ``<tile>`` is everything between the
  product and the date and must equal ``str(tile_name)``). Every date of the tile
  that has both files is one frame, band 0 LAI and band 1 FPAR; dates with only one
  of the two are skipped and reported.

No data
-------
A pixel is no data when any of its bands is: masked in the file (its nodata value
or an internal mask), not finite in the returned cube (NaN or infinite in the file,
or a physical value beyond the range of the loader's dtype, such as 1e39 in a float32
cube), or, when ``valid_range`` is given, outside ``[vmin, vmax]`` in physical units
(which also removes scaled-integer fill codes such as 249-255 of MODIS LAI).

A cube in which a band holds no valid value at all, or in which no pixel has every
band valid, raises ``ValueError`` (naming the band): it would be encoded as no data
throughout. The loader's ``allow_empty`` attribute (False) returns such a cube instead;
the tiled driver sets it for a tile that lies wholly in no data.

Options
-------
* ``scale_factor``: stored-to-physical scale (None counts as 1.0); it must be a
  finite number. In the paired mode it may be a pair (LAI scale, FPAR scale);
  ``valid_range`` there may likewise be a pair of (min, max) pairs.
* ``p99_removal``: values of a band above its 99th percentile (over the valid
  samples of the whole cube) are clipped to that percentile.
* ``global_start_date`` / ``global_end_date``: only frames inside the inclusive
  range are loaded; the range also spans "t_norms" (else the first and the last
  frame do).
* ``year_range`` (paired mode): only frames whose year lies in the inclusive
  (first, last) range.

Bad input (an unreadable folder or file, a file name that is not valid UTF-8, no
matching rasters, rasters of different sizes or band counts, duplicate frame times, an
unrecognised time of day, a malformed valid range or scale factor, no frame left by the
date filter) raises ``ValueError`` naming the path.
"""
import os
import re

import numpy as np

from dazuze.utils.date_utils import normalize_time, to_datetime64
from dazuze.output import say

_RASTER_EXT = (".tif", ".tiff")
_DATE_RE = re.compile(r"(?<!\d)(\d{4})([-_]?)(\d{2})\2(\d{2})(?!\d)")
# time of day right after a date: THH, THHMM, THHMMSS, THH-MM[-SS], THH_MM[_SS]
_TIME_RE = re.compile(r"T(\d{2})(?:([-_]?)(\d{2})(?:\2(\d{2}))?)?(?!\d)")
_TIME_FORMS = "THH, THHMM, THHMMSS, THH-MM-SS or THH_MM_SS"
_DOY_RE = re.compile(r"(?<![0-9])A?(\d{4})(\d{3})(?![0-9])")
_PAIR_RE = re.compile(r"^(LAI|FPAR)_(.*)_(A?\d{7}|\d{4}-\d{2}-\d{2}|\d{4}_\d{2}_\d{2}|\d{8})$",
                      re.IGNORECASE)


def _shown(path):
    """A path as printable text (bytes that are not UTF-8 escaped)."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def _date_from_name(name):
    """The first standard date (with optional time of day) in a file name, or None.

    A time part after the date that is not one of the accepted forms raises ValueError.
    """
    m = _DATE_RE.search(name)
    if not m:
        return None
    y, _, mo, d = m.groups()
    hh = mi = ss = None
    rest = name[m.end():]
    if rest[:1] == "T" and rest[1:2].isdigit():
        t = _TIME_RE.match(rest)
        after = rest[t.end():t.end() + 2] if t else ""
        if not t or (after[:1] in (":", "-", "_") and after[1:2].isdigit()):
            token = re.match(r"T[0-9:_-]*", rest).group(0)
            raise ValueError(f"time of day {token!r} after the date {m.group(0)} is not recognised "
                             f"(expected {_TIME_FORMS})")
        hh, _, mi, ss = t.groups()
        if not (int(hh) < 24 and int(mi or 0) < 60 and int(ss or 0) < 60):
            raise ValueError(f"time of day {t.group(0)!r} after the date {m.group(0)} is not a valid time")
    text = f"{y}-{mo}-{d}T{hh or '00'}:{mi or '00'}:{ss or '00'}"
    try:
        return np.datetime64(text, "s")
    except ValueError:
        return None


def _doy_date_from_name(name):
    """Year and day of year (YYYYDDD / AYYYYDDD), else a standard date, or None."""
    for m in _DOY_RE.finditer(name):
        year, doy = int(m.group(1)), int(m.group(2))
        if 1 <= doy <= 366:
            day = np.datetime64(f"{year:04d}-01-01", "D") + np.timedelta64(doy - 1, "D")
            if day.astype(object).year == year:
                return day.astype("datetime64[s]")
    return _date_from_name(name)


def _pair(vr, what):
    try:
        items = list(vr)
        if len(items) != 2:
            raise ValueError
        lo, hi = float(items[0]), float(items[1])
    except (TypeError, ValueError):
        raise ValueError(f"valid_range for {what} must be a (min, max) pair, got {vr!r}") from None
    if not (np.isfinite(lo) and np.isfinite(hi)) or lo >= hi:
        raise ValueError(f"valid_range for {what} needs finite min < max, got {vr!r}")
    return (lo, hi)


def _check_range(valid_range, what, count):
    """Validated (vmin, vmax) per band: one pair for all bands, or one pair per band."""
    if valid_range is None:
        return None
    try:
        items = list(valid_range)
    except TypeError:
        raise ValueError(f"valid_range for {what} must be a (min, max) pair, got {valid_range!r}") from None
    if items and all(np.ndim(v) >= 1 for v in items):
        if len(items) != count:
            raise ValueError(f"valid_range for {what} needs {count} (min, max) pairs, got {len(items)}")
        return [_pair(v, what) for v in items]
    return [_pair(items, what)] * count


def _scales(scale_factor, count, what):
    if scale_factor is None:
        return [1.0] * count
    try:
        if np.ndim(scale_factor) == 0:
            items = [float(scale_factor)] * count
        else:
            items = [float(s) for s in scale_factor]
    except (TypeError, ValueError):
        raise ValueError(f"scale_factor for {what} must be a number or one number per band, "
                         f"got {scale_factor!r}") from None
    if len(items) != count:
        raise ValueError(f"scale_factor for {what} needs {count} entries, got {len(items)}")
    if not all(np.isfinite(items)):
        raise ValueError(f"scale_factor for {what} must be finite, got {scale_factor!r}")
    if any(v == 0 for v in items):
        raise ValueError(f"scale_factor for {what} must not be 0: every value would become 0, got {scale_factor!r}")
    return items


def _list_rasters(folder_path):
    path = os.fspath(folder_path)
    if not os.path.isdir(path):
        raise ValueError(f"dataset folder not found or not a folder: {_shown(path)}")
    try:
        names = sorted(os.listdir(path))
    except OSError as exc:
        raise ValueError(f"cannot list dataset folder {_shown(path)}: {exc}") from exc
    return path, [n for n in names if n.lower().endswith(_RASTER_EXT) and os.path.isfile(os.path.join(path, n))]


def _in_dates(when, start, end):
    if start is not None and when < to_datetime64(start):
        return False
    if end is not None and when > to_datetime64(end):
        return False
    return True


class _Grid:
    """Georeference of the first raster; later rasters must match it."""

    def __init__(self, ds, path):
        self.path = path
        self.height, self.width = ds.height, ds.width
        self.transform = [float(v) for v in tuple(ds.transform)[:6]]
        self.crs = ds.crs.to_string() if ds.crs else None
        area = (ds.tags().get("AREA_OR_POINT") or "Area").lower()
        self.pixel_anchor = "center" if area == "point" else "upper_left"

    def check(self, ds, path):
        if (ds.height, ds.width) != (self.height, self.width):
            raise ValueError(f"raster {_shown(path)} is {ds.height} x {ds.width}, but {_shown(self.path)} is "
                             f"{self.height} x {self.width}")
        tr = [float(v) for v in tuple(ds.transform)[:6]]
        if not np.allclose(tr, self.transform, rtol=1e-9, atol=1e-9):
            raise ValueError(f"raster {_shown(path)} has another georeference than {_shown(self.path)}")


class ZOLVDatasetLoader:
    """Reads folders of GeoTIFF frames into (cube, no-data mask, metadata)."""

    def __init__(self, dtype=np.float32):
        self.dtype = np.dtype(dtype if dtype is not None else np.float32)
        #: Return a cube without any valid pixel instead of refusing it (a tile of a larger
        #: grid may lie wholly in no data; the tiled driver checks the grid as a whole).
        self.allow_empty = False

    # -- the three modes ---------------------------------------------------------------------
    def load_folder(self, folder_path, expected_bands=1, scale_factor=1.0, valid_range=None,
                    p99_removal=False, global_start_date=None, global_end_date=None):
        """Standard mode: one multi-band raster per frame, time from the name's date."""
        path, names = _list_rasters(folder_path)
        try:
            bands = int(expected_bands)
        except (TypeError, ValueError):
            raise ValueError(f"expected_bands must be a whole number, got {expected_bands!r}") from None
        if bands < 1:
            raise ValueError(f"expected_bands must be at least 1, got {bands}")
        ranges = _check_range(valid_range, path, bands)
        scales = _scales(scale_factor, bands, path)
        frames = self._dated(path, names, _date_from_name, "a date YYYY-MM-DD, YYYY_MM_DD or YYYYMMDD")
        frames = [(t, [n]) for t, n in frames if _in_dates(t, global_start_date, global_end_date)]
        return self._read(path, frames, bands, scales, ranges, p99_removal, global_start_date,
                          global_end_date, "standard", band_names=None)

    def load_folder_SoRVEN(self, folder_path, scale_factor=0.1, valid_range=None, p99_removal=False,
                           global_start_date=None, global_end_date=None):
        """SoRVEN mode: single-band scaled-integer rasters, time from YYYYDDD in the name."""
        path, names = _list_rasters(folder_path)
        ranges = _check_range(valid_range, path, 1)
        scales = _scales(scale_factor, 1, path)
        frames = self._dated(path, names, _doy_date_from_name, "a date YYYYDDD or YYYY-MM-DD")
        frames = [(t, [n]) for t, n in frames if _in_dates(t, global_start_date, global_end_date)]
        return self._read(path, frames, 1, scales, ranges, p99_removal, global_start_date,
                          global_end_date, "sorven", band_names=None)

    def load_folder_SoRVEN_LAI_FPAR(self, folder_path, tile_name=None, scale_factor=0.1, valid_range=None,
                                    p99_removal=False, global_start_date=None, global_end_date=None,
                                    year_range=None):
        """Paired mode: LAI and FPAR rasters of one tile, paired by date (bands LAI, FPAR)."""
        path, names = _list_rasters(folder_path)
        if tile_name is None:
            raise ValueError(f"tile_name is required to pair LAI and FPAR rasters in {_shown(path)}")
        tile = str(tile_name)
        ranges = _check_range(valid_range, path, 2)
        scales = _scales(scale_factor, 2, path)
        years = None
        if year_range is not None:
            try:
                y0, y1 = (int(y) for y in year_range)
            except (TypeError, ValueError):
                raise ValueError(f"year_range must be a (first, last) pair of years, got {year_range!r}") from None
            if y0 > y1:
                raise ValueError(f"year_range {year_range!r} ends before it starts")
            years = (y0, y1)
        by_date = {}
        for name in names:
            m = _PAIR_RE.match(os.path.splitext(name)[0])
            if not m or m.group(2) != tile:
                continue
            when = _doy_date_from_name(m.group(3))
            if when is None:
                continue
            slot = by_date.setdefault(when, {})
            product = m.group(1).upper()
            if product in slot:
                raise ValueError(f"two {product} rasters for {when} in {_shown(path)}: {_shown(slot[product])} "
                                 f"and {_shown(name)}")
            slot[product] = name
        paired = sorted((t, [f["LAI"], f["FPAR"]]) for t, f in by_date.items() if "LAI" in f and "FPAR" in f)
        unpaired = len(by_date) - len(paired)
        if not by_date:
            raise ValueError(f"no LAI_{tile}_<date> / FPAR_{tile}_<date> rasters in {_shown(path)}")
        if not paired:
            raise ValueError(f"no date of tile {tile!r} has both an LAI and an FPAR raster in {_shown(path)}")
        if unpaired:
            say(f"  skipped {unpaired} date(s) of tile {tile} without both LAI and FPAR")
        frames = []
        for t, files in paired:
            year = t.astype(object).year
            if years is not None and not (years[0] <= year <= years[1]):
                continue
            if _in_dates(t, global_start_date, global_end_date):
                frames.append((t, files))
        return self._read(path, frames, 2, scales, ranges, p99_removal, global_start_date,
                          global_end_date, "sorven_lai_fpar", band_names=["LAI", "FPAR"])

    # -- shared reading ----------------------------------------------------------------------
    @staticmethod
    def _dated(path, names, parse, form):
        if not names:
            raise ValueError(f"no GeoTIFF rasters (*.tif, *.tiff) in {_shown(path)}")
        dated = []
        for name in names:
            try:
                when = parse(os.path.splitext(name)[0])
            except ValueError as exc:
                raise ValueError(f"raster {_shown(os.path.join(path, name))}: {exc}") from exc
            if when is None:
                raise ValueError(f"raster {_shown(os.path.join(path, name))} has no frame time in its name "
                                 f"(expected {form})")
            dated.append((when, name))
        dated.sort()
        for (t0, a), (t1, b) in zip(dated, dated[1:]):
            if t0 == t1:
                raise ValueError(f"rasters {_shown(a)} and {_shown(b)} in {_shown(path)} have the same "
                                 f"frame time {t0}")
        return dated

    def _read(self, path, frames, n_bands, scales, ranges, p99_removal, start, end, mode, band_names):
        import rasterio
        from rasterio.errors import RasterioError

        if not frames:
            raise ValueError(f"no frame of {_shown(path)} lies in the selected date range")
        per_file = len(frames[0][1]) == 1  # one multi-band file per frame, else one file per band
        grid = None
        cube = mask = None
        names = None
        src_dtype = None
        band_seen = np.zeros(n_bands, dtype=bool)  # a valid value of the band somewhere
        for t_index, (_, files) in enumerate(frames):
            for f_index, name in enumerate(files):
                fpath = os.path.join(path, name)
                try:
                    os.fsencode(fpath).decode("utf-8")
                except UnicodeDecodeError as exc:
                    # GDAL takes UTF-8 paths only
                    raise ValueError(f"cannot read raster {_shown(fpath)}: its path is not valid UTF-8; "
                                     "rename the file or folder") from exc
                try:
                    with rasterio.open(fpath) as ds:
                        want = n_bands if per_file else 1
                        if ds.count != want:
                            raise ValueError(f"raster {_shown(fpath)} has {ds.count} band(s), expected {want}")
                        if grid is None:
                            grid = _Grid(ds, fpath)
                            cube = np.empty((len(frames), grid.height, grid.width, n_bands), dtype=self.dtype)
                            mask = np.zeros((len(frames), grid.height, grid.width), dtype=bool)
                            src_dtype = ds.dtypes[0]
                            if band_names is None:
                                desc = list(ds.descriptions)
                                names = [d if d else f"B{i + 1}" for i, d in enumerate(desc)]
                        else:
                            grid.check(ds, fpath)
                        data = ds.read()
                        valid = ds.read_masks() != 0
                except (RasterioError, OSError) as exc:
                    raise ValueError(f"cannot read raster {_shown(fpath)}: {exc}") from exc
                bands = range(n_bands) if per_file else [f_index]
                for k, b in enumerate(bands):
                    values = data[k].astype(np.float64) * scales[b]
                    with np.errstate(over="ignore", invalid="ignore"):
                        stored = values.astype(self.dtype)
                    # non-finite in the cube's own dtype: also values beyond its range
                    bad = ~valid[k] | ~np.isfinite(stored)
                    if ranges is not None:
                        lo, hi = ranges[b]
                        with np.errstate(invalid="ignore"):
                            bad |= (values < lo) | (values > hi)
                    cube[t_index, :, :, b] = stored
                    mask[t_index] |= bad
                    band_seen[b] = band_seen[b] or not bad.all()
        names_out = list(band_names) if band_names is not None else names
        if not getattr(self, "allow_empty", False):
            self._require_valid(path, band_seen, mask, names_out)
        cube[mask] = np.nan
        if p99_removal:
            self._clip_p99(cube, mask)

        timestamps = [str(t) for t, _ in frames]
        t_norms = normalize_time(np.array([t for t, _ in frames], dtype="datetime64[s]"), start, end)
        a, b, c, d, e, f = grid.transform
        meta = {
            "n_bands": int(n_bands),
            "n_frames": len(frames),
            "height": int(grid.height),
            "width": int(grid.width),
            "timestamps": timestamps,
            "t_norms": [float(v) for v in t_norms],
            "calendar": "gregorian",
            "band_names": names_out,
            "dtype": str(src_dtype),
            "transform": [a, b, c, d, e, f],
            "trans_matrix": [[a, b, c], [d, e, f], [0.0, 0.0, 1.0]],
            "crs": grid.crs,
            "pixel_anchor": grid.pixel_anchor,
            "valid_range": [list(r) for r in ranges] if ranges is not None else None,
            "files": [n for _, fs in frames for n in fs],
            "loader_mode": mode,
        }
        say(f"  Loaded {len(frames)} frame(s) of {grid.height} x {grid.width} x {n_bands} from {_shown(path)} "
            f"({mask.mean() * 100:.1f} % no data)")
        return np.ascontiguousarray(cube), mask, meta

    @staticmethod
    def _require_valid(path, band_seen, mask, band_names):
        """Refuses a cube in which a band, or every pixel, holds no valid value: a pixel is no
        data when any of its bands is, so such a cube would be encoded as no data throughout."""
        empty = [b for b in range(band_seen.size) if not band_seen[b]]
        if len(empty) == band_seen.size:
            raise ValueError(f"{_shown(path)} holds no valid value: every pixel of every frame is no data "
                             "(check the nodata value, valid_range and scale_factor)")
        if empty:
            listed = ", ".join(f"band {b + 1} ({band_names[b]})" for b in empty)
            raise ValueError(f"{listed} of {_shown(path)} holds no valid value in any frame; since a pixel is no "
                             "data when any of its bands is, every pixel would be no data (check the band's nodata "
                             "value and valid_range, or leave the band out)")
        if mask.all():
            raise ValueError(f"no pixel of {_shown(path)} holds a valid value in every band: a pixel is no data "
                             "when any of its bands is, so every pixel would be no data")

    @staticmethod
    def _clip_p99(cube, mask):
        valid = ~mask
        if not valid.any():
            return
        for b in range(cube.shape[-1]):
            band = cube[..., b]
            p99 = np.percentile(band[valid], 99)
            np.minimum(band, p99, out=band, where=valid)
