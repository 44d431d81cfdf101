"""dazuze: neural compression of geospatial raster time series.

    import dazuze
    result = dazuze.compress("some.nc", "out.zolv", rmse=0.5)     # or an xarray Dataset / DataArray
    ds = dazuze.open_dataset("out.zolv")                           # an xarray.Dataset, decoded lazily
"""

__all__ = ["compress", "open_dataset"]


def compress(source, out, *, rmse=None, max_error=None, variable=None, **settings):
    """Compress ``source`` (a NetCDF file, Zarr v2 store, GeoTIFF folder, or an in-memory
    ``xarray.Dataset``/``DataArray``) into ``out`` (a .zolv path; its bounded sibling is
    ``<out>-rectified.zolv``).

    ``rmse`` / ``max_error``: targets in the data's physical units (one value, or one per
    band); every other setting of :class:`dazuze.job.JobRequest` (``epochs``, ``bits``,
    ``model``, ``valid_range``, ``tiles``, ``plot``, ...) may be given by keyword. Returns the
    job's result map (see :func:`dazuze.job.run_job`): the files written and their errors
    measured from the files, and "missed" naming each requested target a file misses.
    """
    from dazuze.job import JobRequest, run_job

    req = JobRequest(source=source, target=out, rmse=rmse, max_error=max_error, variable=variable, **settings)
    return run_job(req)


def open_dataset(path, **kwargs):
    """A .zolv container as an ``xarray.Dataset`` (see :func:`dazuze.xio.open_dataset`)."""
    from dazuze.xio import open_dataset as _open

    return _open(path, **kwargs)
