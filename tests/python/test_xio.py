"""NetCDF and xarray through the command: in with CF decoding, out with the metadata, lazily by window."""
import json
import re

import numpy as np
import pytest

from _xr_fixtures import packed_dataset, write_netcdf, write_packed_zarr

xr = pytest.importorskip("xarray")

# about the 2,000 steps of a short fit: --epochs with --rmse means that many epochs (one step each here)
QUICK = ["--epochs", "2000", "--batch-size", "1024", "--model", "t_features_per_level=2", "--model", "t_hash_size=512",
         "--model", "xy_hash_size=256"]
QUICK_KW = {"epochs": 2000, "batch_size": 1024, "model": {"t_features_per_level": 2, "t_hash_size": 512,
                                                       "xy_hash_size": 256}}
TARGET = 60.0  # m^2 s^-2; the field's local spread is about 180


def _cli(argv):
    from dazuze.cli import main

    return main([str(a) for a in argv])


def _rmse(a, b):
    d = np.asarray(a, np.float64) - np.asarray(b, np.float64)
    ok = np.isfinite(d)
    return float(np.sqrt(np.mean(d[ok] ** 2)))


CASES = {
    "packed int16, descending latitude": dict(packed=True, ascending=False),
    "float32, ascending latitude, levels, noleap": dict(packed=False, ascending=True, levels=[200, 500, 850],
                                                        calendar="noleap"),
    "float32, dimensions (lon, time, lat)": dict(packed=False, ascending=True, order=("lon", "time", "lat")),
    "packed int16, ascending latitude, levels, 360_day with 30 February": dict(
        packed=True, ascending=True, levels=[500.0, 850.0], calendar="360_day", first_day=59.0),
}


@pytest.mark.parametrize("case", list(CASES))
def test_netcdf_round_trip_keeps_coordinates_attributes_time_and_values(tmp_path, case):
    src = write_netcdf(tmp_path / "some.nc", **CASES[case])
    out, back = tmp_path / "out.zolv", tmp_path / "back.nc"
    assert _cli(["compress", src, out, "--rmse", TARGET] + QUICK) == 0
    assert _cli(["decompress", out, back]) == 0
    with xr.open_dataset(src) as a, xr.open_dataset(back) as b:
        assert a.z.dims == b.z.dims and dict(a.sizes) == dict(b.sizes)
        for name in a.coords:
            assert np.array_equal(a[name].values, b[name].values), name  # values and order
            assert a[name].attrs == b[name].attrs, name
        assert a.z.attrs == b.z.attrs and a.attrs == b.attrs
        assert a.time.encoding["calendar"] == b.time.encoding["calendar"]
        assert a.time.encoding["units"] == b.time.encoding["units"]
        for key in ("dtype", "scale_factor", "add_offset"):
            assert a.z.encoding.get(key) == b.z.encoding.get(key), key
        assert np.array_equal(np.isnan(a.z.values), np.isnan(b.z.values))  # no data where the source has none
        # within the target (packing the rebuilt values back into int16 adds at most half a step)
        extra = 0.5 * float(a.z.encoding.get("scale_factor", 0.0))
        if "level" in a.dims:
            for k in range(a.sizes["level"]):
                assert _rmse(a.z.isel(level=k).values, b.z.isel(level=k).values) <= TARGET + extra
        else:
            assert _rmse(a.z.values, b.z.values) <= TARGET + extra


def test_an_in_memory_dataarray_is_compressed_without_a_scratch_store(tmp_path):
    import dazuze

    ds, _ = packed_dataset(ascending=True, levels=[200, 850])
    res = dazuze.compress(ds["z"], tmp_path / "mem.zolv", rmse=TARGET, **QUICK_KW)
    assert res["exit_status"] == 0 and not res["missed"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.rsplit("/", 1)[-1] for p in res["paths"])
    back = dazuze.open_dataset(tmp_path / "mem.zolv")
    assert list(back.z.dims) == ["time", "level", "lat", "lon"]
    assert np.array_equal(back.lat.values, ds.lat.values) and np.array_equal(back.level.values, [200, 850])
    assert back.z.attrs["units"] == "m**2 s**-2" and back.z.attrs["long_name"] == "Geopotential"
    for k in range(2):
        assert _rmse(back.z.isel(level=k).values, ds.z.isel(level=k).values) <= TARGET


def test_the_xarray_backend_decodes_only_the_window(tmp_path, monkeypatch):
    import dazuze.decode
    from dazuze.xio import DazuzeBackendEntrypoint

    src = write_netcdf(tmp_path / "w.nc", ascending=True, levels=[200, 500, 850], packed=False)
    out = tmp_path / "w.zolv"
    assert _cli(["compress", src, out, "--rmse", TARGET] + QUICK) == 0
    whole = xr.open_dataset(out, engine=DazuzeBackendEntrypoint).z.values
    windows = []
    real = dazuze.decode.reconstruct

    def spy(path, window=None, **kw):
        windows.append(window)
        return real(path, window=window, **kw)

    monkeypatch.setattr(dazuze.decode, "reconstruct", spy)
    ds = xr.open_dataset(out, engine=DazuzeBackendEntrypoint)
    assert not windows  # nothing decoded on opening
    part = ds.z.isel(time=slice(1, 3), level=2, lat=slice(2, 7), lon=5).values
    # latitude ascends in the source: rows 2..6 of the source are rows 3..7 of the north-up grid
    assert windows == [(1, 3, 3, 8, 5, 6)]
    assert np.array_equal(part, whole[1:3, 2, 2:7, 5], equal_nan=True)
    with xr.open_dataset(src) as a:
        assert _rmse(part, a.z.values[1:3, 2, 2:7, 5]) <= 3 * TARGET


def test_command_on_a_packed_store_measures_against_what_xarray_reads(tmp_path, capsys):
    from dazuze.decode import reconstruct

    store = write_packed_zarr(tmp_path / "p.zarr")
    out = tmp_path / "p.zolv"
    assert _cli(["compress", store, out, "--rmse", TARGET] + QUICK) == 0
    text = capsys.readouterr().out
    with xr.open_zarr(str(store), consolidated=False) as ds:
        want = np.asarray(ds.z.values, np.float64)
    got = reconstruct(str(out))[..., 0]
    r = _rmse(got, want)
    assert r <= TARGET
    assert f"z: rmse {r:.4g}" in text


def test_decompress_to_zarr_and_geotiff_frames(tmp_path):
    import rasterio

    src = write_netcdf(tmp_path / "g.nc", ascending=True, levels=[200, 850])
    out = tmp_path / "g.zolv"
    assert _cli(["compress", src, out, "--rmse", TARGET] + QUICK) == 0
    assert _cli(["decompress", out, tmp_path / "g.zarr"]) == 0
    assert _cli(["decompress", out, tmp_path / "tif", "--format", "tif", "--window", "0,2,0,10,0,14"]) == 0
    from dazuze.xio import DazuzeBackendEntrypoint

    # the engine's name once the package is installed, its class from the checkout
    ref = xr.open_dataset(out, engine="dazuze" if _has_entry_point() else DazuzeBackendEntrypoint)
    with xr.open_zarr(str(tmp_path / "g.zarr"), consolidated=False) as z:
        assert np.allclose(z.z.values, ref.z.values, equal_nan=True, atol=1.01)  # int16 packing, step 2
        assert z.z.attrs["units"] == "m**2 s**-2"
    tifs = sorted((tmp_path / "tif").iterdir())
    assert [p.name for p in tifs] == ["z_2001-01-01.tif", "z_2001-01-31.tif"]
    with rasterio.open(tifs[1]) as t:
        assert t.count == 2 and t.descriptions == ("z_200", "z_850")
        north_up = t.read()[:, ::-1]  # the source's latitude ascends
        assert t.transform.e < 0 and t.crs.to_string() == "EPSG:4326"
    assert np.allclose(north_up, ref.z.values[1], equal_nan=True)


def _has_entry_point():
    from importlib.metadata import entry_points

    return any(e.name == "dazuze" for e in entry_points(group="xarray.backends"))


def test_common_mistakes_are_one_line(tmp_path, capsys):
    ds, enc = packed_dataset()
    ds["w"] = ds["z"] * 2
    two = tmp_path / "two.nc"
    ds.to_netcdf(two)
    v3 = tmp_path / "v3.zarr"
    v3.mkdir()
    (v3 / "zarr.json").write_text('{"zarr_format": 3, "node_type": "group"}')
    store = write_packed_zarr(tmp_path / "one.zarr", frames=3, rows=4, cols=5)
    cases = [
        (["compress", v3, tmp_path / "o.zolv"], "is a Zarr format 3 store"),
        (["compress", store, tmp_path / "o.zolv", "--variable", "q"], "variable 'q' not found in"),
        (["compress", store / "z", tmp_path / "o.zolv"], "is a bare Zarr array"),
        (["compress", two, tmp_path / "o.zolv"], "several variables (z, w): choose one with --variable"),
        (["compress", two, tmp_path / "o.zolv", "--variable", "q"], "variable 'q' not found"),
        (["compress", tmp_path / "none.nc", tmp_path / "o.zolv"], "source not found"),
        (["compress", two, tmp_path / "o.nc"], "must be a file name ending in .zolv"),
        (["decompress", tmp_path / "none.zolv", tmp_path / "b.nc"], "container not found"),
        (["decompress", two, tmp_path / "b.nc"], "not a .zolv container"),
        (["info", two], "not a .zolv container"),
    ]
    for argv, words in cases:
        assert _cli(argv) == 2, argv
        err = capsys.readouterr().err
        assert err.startswith("error: ") and words in err and err.count("\n") == 1, (argv, err)
    assert not (tmp_path / "o.zolv").exists()


def test_info_lists_shape_bands_time_crs_errors_and_sections(tmp_path, capsys):
    src = write_netcdf(tmp_path / "i.nc", levels=[200, 850], calendar="noleap")
    out = tmp_path / "i.zolv"
    assert _cli(["compress", src, out, "--rmse", TARGET, "--plot"] + QUICK) == 0
    assert "picture: " + str(tmp_path / "i.png") in capsys.readouterr().out
    from PIL import Image

    with Image.open(tmp_path / "i.png") as im:
        assert re.match(r"panels: [34]; bands: 2; date: 2001-\d\d-\d\d;", im.info["Description"])
    assert _cli(["info", out]) == 0
    text = capsys.readouterr().out
    for words in ("shape: 6 frames x 10 rows x 14 columns x 2 bands", "band 1: z_850 [m**2 s**-2] Geopotential",
                  "(level=850.0)", "calendar noleap", "crs: EPSG:4326", "recorded errors: band 0: rmse",
                  "meta.json:", "weights "):
        assert words in text, words


@pytest.mark.parametrize("runner", ["command", "demo"])
def test_a_bad_source_is_one_line_and_exit_2_from_the_process(tmp_path, runner):
    import pathlib
    import subprocess
    import sys

    root = pathlib.Path(__file__).resolve().parents[2]
    zolv = tmp_path / "old.zolv"
    zolv.write_bytes(b"PK\x03\x04")
    if runner == "command":
        cmd = [sys.executable, "-m", "dazuze", "compress", str(zolv), str(tmp_path / "new.zolv")]
    else:
        cmd = [sys.executable, str(root / "examples" / "compress_demo.py"), str(zolv), "--out", str(tmp_path / "o")]
    res = subprocess.run(cmd, capture_output=True, text=True, env={"PYTHONPATH": str(root / "src")}, timeout=120)
    assert res.returncode == 2
    assert res.stderr.startswith("error: ") and res.stderr.count("\n") == 1 and "Traceback" not in res.stderr
    assert "dazuze decompress" in res.stderr


def test_a_geotiff_folder_container_opens_as_time_y_x_band(tmp_path):
    import rasterio
    from rasterio.transform import from_origin

    folder = tmp_path / "frames"
    folder.mkdir()
    rng = np.random.default_rng(1)
    for k, day in enumerate(("2020-01-01", "2020-02-01", "2020-03-01")):
        with rasterio.open(folder / f"f_{day}.tif", "w", driver="GTiff", height=8, width=10, count=2,
                           dtype="float32", transform=from_origin(100.0, 50.0, 0.5, 0.5), crs="EPSG:4326") as dst:
            dst.write((rng.normal(10, 1, (2, 8, 10)) + k).astype(np.float32))
            dst.set_band_description(1, "tas")
            dst.set_band_description(2, "pr")
    out = tmp_path / "f.zolv"
    assert _cli(["compress", folder, out, "--rmse", "2"] + QUICK) == 0
    assert _cli(["decompress", out, tmp_path / "f.nc"]) == 0
    with xr.open_dataset(tmp_path / "f.nc") as ds:
        assert ds.data.dims == ("time", "y", "x", "band") and list(ds.band.values) == ["tas", "pr"]
        assert str(ds.time.values[1])[:10] == "2020-02-01"
        assert np.allclose(ds.x.values[:2], [100.25, 100.75]) and np.allclose(ds.y.values[:2], [49.75, 49.25])


def test_a_missed_requested_target_is_named_and_exit_3(tmp_path, capsys):
    store = write_packed_zarr(tmp_path / "m.zarr", frames=3, rows=6, cols=8)
    # (a bound of 0.05: these values near 5e4 allow none below 0.0217, refused before training)
    out = tmp_path / "m.zolv"
    assert _cli(["compress", store, out, "--rmse", "0.01", "--max-error", "0.05"] + QUICK) == 3
    text = capsys.readouterr().out
    assert re.search(r"^missed: m\.zolv: band z rmse [\d.]+ misses the target 0\.01$", text, re.M)
    assert out.is_file()  # the file stays: it is what the settings could do


@pytest.mark.parametrize("empty", ["one level", "every value"])
def test_a_band_or_a_cube_without_valid_values_is_refused(tmp_path, capsys, empty):
    ds, enc = packed_dataset(levels=[200, 850], packed=False)
    if empty == "one level":
        ds["z"][:, 1] = np.nan
    else:
        ds["z"][:] = np.nan
    src = tmp_path / "e.nc"
    ds.to_netcdf(src, encoding=enc)
    assert _cli(["compress", src, tmp_path / "e.zolv"] + QUICK) == 2
    err = capsys.readouterr().err
    assert ("band z_850 of" in err and "holds no valid value" in err) if empty == "one level" else \
        "holds no valid value" in err
    assert not (tmp_path / "e.zolv").exists()


@pytest.mark.parametrize("values, packed", [
    (np.arange(88, -89, -2, dtype=np.float32), True),  # a descending 2-degree latitude
    (np.linspace(-179.875, 179.875, 1440).astype(np.float64), True),
    (np.arange(0, 744 * 3600, 3600, dtype=np.int64), True),  # hourly CF numbers
    (np.array([0.0, 31.0, 59.0, 90.0]), False),  # monthly: not evenly spaced
    (np.array([0.1, 0.2, 0.3], dtype=np.float32), None),  # kept only if the rebuild is exact
    (np.array([1.0, 2.0]), False),  # too short to pay
    (np.array([1.0, np.nan, 3.0]), False),
])
def test_evenly_spaced_coordinates_are_stored_compactly_and_come_back_bit_for_bit(values, packed):
    from dazuze import xio

    stored = json.loads(json.dumps(xio._packed(values)))
    if packed is not None:
        assert isinstance(stored, dict) == packed
    back = xio._unpacked(stored, dtype=str(values.dtype))
    assert back.dtype == values.dtype and back.tobytes() == values.tobytes()


def test_a_malformed_evenly_spaced_coordinate_is_a_clear_error():
    from dazuze import xio

    with pytest.raises(ValueError, match="evenly spaced coordinate"):
        xio._unpacked({"start": 0.0, "count": 3})
