"""Small real NetCDF files and Zarr stores written by xarray, as archives ship them."""
import numpy as np


def packed_dataset(frames=6, rows=10, cols=14, *, ascending=False, levels=None, calendar=None, packed=True,
                   seed=0, first_day=0.0, order=None):
    """A geopotential-like field (about 5e4 m^2 s^-2) on (time, [level,] lat, lon), with a no-data patch.

    ``packed``: int16 with scale_factor / add_offset / _FillValue encoding (else float32);
    ``order``: the variable's dimensions in another order, e.g. ("lon", "time", "lat");
    ``levels``: values of an extra "level" dimension; ``calendar``: a CF calendar for the time axis."""
    import xarray as xr

    rng = np.random.default_rng(seed)
    lat = np.linspace(30.0, 50.0, rows)
    if not ascending:
        lat = lat[::-1]
    lon = np.linspace(-10.0, 16.0, cols)
    t = np.arange(frames)
    yy, xx = np.meshgrid(np.linspace(0, 1, rows), np.linspace(0, 1, cols), indexing="ij")
    base = 50000.0 + 3000.0 * np.sin(3 * yy + 2 * xx)
    nlev = 1 if levels is None else len(levels)
    data = np.empty((frames, nlev, rows, cols))
    for k in range(nlev):
        for f in range(frames):
            data[f, k] = base * (1 + 0.1 * k) + 200.0 * np.cos(f / 2.0 + k) + rng.normal(0, 20.0, (rows, cols))
    data[:, :, :2, :3] = np.nan  # no data
    dims = ("time", "level", "lat", "lon")
    if levels is None:
        data = data[:, 0]
        dims = ("time", "lat", "lon")
    time_attrs = {"units": "days since 2001-01-01", "calendar": calendar or "standard", "standard_name": "time"}
    coords = {"time": ("time", (first_day + t * 30.0).astype(np.float64), time_attrs),
              "lat": ("lat", lat, {"units": "degrees_north", "standard_name": "latitude"}),
              "lon": ("lon", lon, {"units": "degrees_east", "standard_name": "longitude"})}
    if levels is not None:
        coords["level"] = ("level", np.asarray(levels, np.float64), {"units": "hPa", "long_name": "pressure level"})
    z = xr.DataArray(data.astype(np.float32), dims=dims, coords=coords, name="z",
                     attrs={"units": "m**2 s**-2", "long_name": "Geopotential", "standard_name": "geopotential"})
    if order is not None:
        z = z.transpose(*order)
    ds = xr.Dataset({"z": z}, attrs={"title": "tiny test cube", "institution": "nowhere"})
    ds = xr.decode_cf(ds)
    enc = {"z": {"dtype": "int16", "scale_factor": 2.0, "add_offset": 50000.0, "_FillValue": np.int16(-32768)}} \
        if packed else {"z": {"dtype": "float32", "_FillValue": np.float32(np.nan)}}
    return ds, enc


def write_packed_zarr(path, **kw):
    ds, enc = packed_dataset(**kw)
    ds.to_zarr(str(path), encoding=enc, consolidated=False)
    return path


def write_netcdf(path, **kw):
    ds, enc = packed_dataset(**kw)
    ds.to_netcdf(str(path), encoding=enc)
    return path
