import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

from dazuze.encoder.loaders import ZOLVDatasetLoader

TRANSFORM = from_origin(10.0, 50.0, 0.5, 0.5)


def write_tif(path, data, nodata=None, transform=TRANSFORM, descriptions=None):
    data = np.asarray(data)
    if data.ndim == 2:
        data = data[None]
    profile = dict(driver="GTiff", height=data.shape[1], width=data.shape[2], count=data.shape[0],
                   dtype=data.dtype, crs="EPSG:4326", transform=transform)
    if nodata is not None:
        profile["nodata"] = nodata
    with rasterio.open(path, "w", **profile) as ds:
        ds.write(data)
        if descriptions:
            for i, d in enumerate(descriptions, 1):
                ds.set_band_description(i, d)


@pytest.fixture
def loader():
    return ZOLVDatasetLoader(dtype=np.float32)


def std_folder(tmp_path, dates=("2020-01-03", "2020-01-01", "2020-01-02"), bands=2):
    rng = np.random.default_rng(0)
    cubes = {}
    for d in dates:
        a = rng.random((bands, 4, 5)).astype(np.float32) * 10
        cubes[d] = a
        write_tif(tmp_path / f"obs_{d}.tif", a, nodata=np.nan, descriptions=[f"b{i}" for i in range(bands)])
    (tmp_path / "notes.txt").write_text("ignored")
    return cubes


def test_standard_mode_orders_by_date_and_scales(tmp_path, loader):
    cubes = std_folder(tmp_path)
    cube, mask, meta = loader.load_folder(folder_path=str(tmp_path), expected_bands=2, scale_factor=2.0)
    assert cube.shape == (3, 4, 5, 2) and cube.dtype == np.float32 and cube.flags.c_contiguous
    assert mask.shape == (3, 4, 5) and mask.dtype == bool and not mask.any()
    for t, d in enumerate(sorted(cubes)):
        assert np.array_equal(cube[t], (np.moveaxis(cubes[d], 0, -1).astype(np.float64) * 2).astype(np.float32))
    assert meta["timestamps"] == ["2020-01-01T00:00:00", "2020-01-02T00:00:00", "2020-01-03T00:00:00"]
    assert meta["t_norms"] == [0.0, 0.5, 1.0]
    assert (meta["n_bands"], meta["height"], meta["width"], meta["n_frames"]) == (2, 4, 5, 3)
    assert meta["band_names"] == ["b0", "b1"] and meta["crs"] == "EPSG:4326"
    assert meta["transform"] == [0.5, 0.0, 10.0, 0.0, -0.5, 50.0]
    assert meta["trans_matrix"][2] == [0.0, 0.0, 1.0]


@pytest.mark.parametrize("name, stamp", [
    ("a_20200105.tif", "2020-01-05T00:00:00"),
    ("a_2020_01_05.TIF", "2020-01-05T00:00:00"),
    ("x2020-01-05T0630.tiff", "2020-01-05T06:30:00"),
    ("r_2020-01-05T06-30-15_v2.tif", "2020-01-05T06:30:15"),
    ("tas_2019-03-01T06.tif", "2019-03-01T06:00:00"),
    ("tas_20190301T18_v2.tif", "2019-03-01T18:00:00"),
    ("tas_2019-03-01T06_30.tif", "2019-03-01T06:30:00"),
    ("tas_2019-03-01Tmax.tif", "2019-03-01T00:00:00"),  # a word after the date is no time of day
])
def test_standard_file_name_dates(tmp_path, loader, name, stamp):
    write_tif(tmp_path / name, np.ones((2, 2), np.float32))
    _, _, meta = loader.load_folder(folder_path=tmp_path, expected_bands=1)
    assert meta["timestamps"] == [stamp]


def test_hour_only_times_are_separate_frames(tmp_path, loader):
    for hour in ("18", "00", "06"):
        write_tif(tmp_path / f"pr_2019-03-01T{hour}.tif", np.full((2, 2), float(hour), np.float32))
    cube, _, meta = loader.load_folder(folder_path=tmp_path, expected_bands=1)
    assert meta["timestamps"] == ["2019-03-01T00:00:00", "2019-03-01T06:00:00", "2019-03-01T18:00:00"]
    assert cube[:, 0, 0, 0].tolist() == [0.0, 6.0, 18.0] and meta["t_norms"] == [0.0, 1 / 3, 1.0]


@pytest.mark.parametrize("data, scale", [
    (np.array([[1e39, 2.0], [-1e39, 3.0]]), 1.0),                       # float64 beyond float32
    (np.array([[1e30, 2.0], [-4e30, 3.0]], np.float32), 1e10),          # finite, scaled beyond float32
    (np.array([[250, 2], [1, 3]], np.int16).astype(np.float64) * [[1e300, 1], [-1e300, 1]], 1.0),
])
def test_values_non_finite_in_the_cube_are_no_data(tmp_path, loader, data, scale):
    write_tif(tmp_path / "f_2020-01-01.tif", data)
    cube, mask, _ = loader.load_folder(folder_path=tmp_path, expected_bands=1, scale_factor=scale)
    assert mask[0].tolist() == [[True, False], [True, False]]
    assert np.isnan(cube[mask]).all() and np.isfinite(cube[~mask]).all()
    assert cube[0, :, 1, 0].tolist() == [np.float32(2.0 * scale), np.float32(3.0 * scale)]


def test_huge_scale_masks_every_pixel(tmp_path, loader):
    write_tif(tmp_path / "f_2020-01-01.tif", np.full((2, 2), 7, np.int16))
    with pytest.raises(ValueError, match="holds no valid value: every pixel of every frame is no data"):
        loader.load_folder(folder_path=tmp_path, expected_bands=1, scale_factor=1e300)
    loader.allow_empty = True
    cube, mask, _ = loader.load_folder(folder_path=tmp_path, expected_bands=1, scale_factor=1e300)
    assert mask.all() and np.isnan(cube).all()


def test_non_utf8_file_name_is_named(tmp_path, loader):
    import os

    write_tif(tmp_path / "x.tif", np.ones((2, 2), np.float32))
    bad = os.path.join(os.fsencode(tmp_path), b"f_\xff_2020-01-01.tif")
    os.rename(os.fsencode(tmp_path / "x.tif"), bad)
    with pytest.raises(ValueError, match=r"f_\\xff_2020-01-01\.tif: its path is not valid UTF-8") as e:
        loader.load_folder(folder_path=tmp_path, expected_bands=1)
    assert isinstance(e.value.__cause__, UnicodeError)
    str(e.value).encode("utf-8")  # the message itself prints anywhere


def test_no_data_sources(tmp_path, loader):
    a = np.full((2, 3, 3), 5.0, np.float32)
    a[0, 0, 0] = -9999.0      # nodata value
    a[1, 0, 1] = np.inf       # not finite
    a[0, 1, 1] = 200.0        # outside the valid range
    write_tif(tmp_path / "f_2021-06-01.tif", a, nodata=-9999.0)
    cube, mask, meta = loader.load_folder(folder_path=tmp_path, expected_bands=2, scale_factor=1.0,
                                          valid_range=(0, 100))
    assert mask[0].tolist() == [[True, True, False], [False, True, False], [False, False, False]]
    assert np.isnan(cube[mask]).all() and (cube[~mask] == 5.0).all()
    assert meta["valid_range"] == [[0.0, 100.0], [0.0, 100.0]]


def test_date_bounds_select_frames_and_span_t(tmp_path, loader):
    std_folder(tmp_path, dates=("2020-01-01", "2020-01-11", "2020-01-21", "2020-02-01"))
    _, _, meta = loader.load_folder(folder_path=tmp_path, expected_bands=2, global_start_date="2020-01-01",
                                    global_end_date="2020-01-21")
    assert len(meta["timestamps"]) == 3 and meta["t_norms"] == [0.0, 0.5, 1.0]


def test_p99_clip(tmp_path, loader):
    a = np.arange(1000, dtype=np.float32).reshape(1, 10, 100)
    write_tif(tmp_path / "f_2021-06-01.tif", a)
    cube, mask, _ = loader.load_folder(folder_path=tmp_path, p99_removal=True)
    p99 = np.percentile(a, 99)
    assert cube.max() == np.float32(p99) and cube.min() == 0 and not mask.any()


def test_sorven_scaled_integers_with_fill(tmp_path, loader):
    for doy, val in ((9, 30), (1, 10)):
        a = np.full((3, 3), val, np.uint8)
        a[0, 0] = 255  # fill value
        a[1, 1] = 250  # fill code caught by the valid range
        write_tif(tmp_path / f"LAI_h18v04_A2020{doy:03d}.tif", a, nodata=255)
    cube, mask, meta = loader.load_folder_SoRVEN(folder_path=tmp_path, scale_factor=0.1, valid_range=(0, 10))
    assert meta["timestamps"] == ["2020-01-01T00:00:00", "2020-01-09T00:00:00"]
    assert cube.shape == (2, 3, 3, 1) and meta["dtype"] == "uint8"
    assert mask[:, 0, 0].all() and mask[:, 1, 1].all() and mask.sum() == 4
    assert np.allclose(cube[0][~mask[0]], 1.0) and np.allclose(cube[1][~mask[1]], 3.0)


def test_sorven_rejects_multi_band(tmp_path, loader):
    write_tif(tmp_path / "LAI_t_2020001.tif", np.ones((2, 3, 3), np.uint8))
    with pytest.raises(ValueError, match=r"LAI_t_2020001\.tif has 2 band\(s\), expected 1"):
        loader.load_folder_SoRVEN(folder_path=tmp_path)


def test_lai_fpar_pairs(tmp_path, loader, capsys):
    for day in ("2020001", "2020009", "2021001"):
        write_tif(tmp_path / f"LAI_h18v04_{day}.tif", np.full((2, 2), 20, np.uint8))
        write_tif(tmp_path / f"FPAR_h18v04_{day}.tif", np.full((2, 2), 50, np.uint8))
    write_tif(tmp_path / "LAI_h18v04_2020017.tif", np.full((2, 2), 20, np.uint8))     # no FPAR twin
    write_tif(tmp_path / "fpar_h19v04_2020001.tif", np.full((2, 2), 99, np.uint8))    # other tile
    cube, mask, meta = loader.load_folder_SoRVEN_LAI_FPAR(
        folder_path=tmp_path, tile_name="h18v04", scale_factor=(0.1, 0.01), valid_range=None,
        year_range=(2020, 2020))
    assert "skipped 1 date(s) of tile h18v04" in capsys.readouterr().out
    assert cube.shape == (2, 2, 2, 2) and meta["band_names"] == ["LAI", "FPAR"]
    assert np.allclose(cube[..., 0], 2.0) and np.allclose(cube[..., 1], 0.5)
    assert meta["timestamps"] == ["2020-01-01T00:00:00", "2020-01-09T00:00:00"]
    assert meta["files"][:2] == ["LAI_h18v04_2020001.tif", "FPAR_h18v04_2020001.tif"]


def test_lai_fpar_per_band_valid_range(tmp_path, loader):
    write_tif(tmp_path / "LAI_7_2020001.tif", np.array([[10, 90]], np.uint8))
    write_tif(tmp_path / "FPAR_7_2020001.tif", np.array([[50, 50]], np.uint8))
    _, mask, _ = loader.load_folder_SoRVEN_LAI_FPAR(folder_path=tmp_path, tile_name=7,
                                                    valid_range=[(0, 7), (0, 10)])
    assert mask.tolist() == [[[False, True]]]


@pytest.mark.parametrize("setup, call, message", [
    (lambda p: None, dict(), "no GeoTIFF rasters"),
    (lambda p: (p / "a.tif").write_bytes(b"not a tiff"), dict(), "has no frame time in its name"),
    (lambda p: (p / "a_2020-01-01.tif").write_bytes(b"not a tiff"), dict(), r"cannot read raster .*a_2020-01-01\.tif"),
    (lambda p: (write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
                write_tif(p / "a_2020-01-02.tif", np.ones((3, 4), np.float32))),
     dict(), r"a_2020-01-02\.tif is 3 x 4, but .*a_2020-01-01\.tif is 3 x 3"),
    (lambda p: write_tif(p / "a_2020-01-01.tif", np.ones((2, 3, 3), np.float32)),
     dict(expected_bands=1), r"a_2020-01-01\.tif has 2 band\(s\), expected 1"),
    (lambda p: (write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
                write_tif(p / "b_20200101.tif", np.ones((3, 3), np.float32))),
     dict(), "have the same frame time"),
    (lambda p: write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
     dict(valid_range=(5, 5)), "needs finite min < max"),
    (lambda p: write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
     dict(valid_range=(1,)), r"must be a \(min, max\) pair"),
    (lambda p: write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
     dict(global_start_date="2021-01-01"), "no frame of .* lies in the selected date range"),
    (lambda p: (write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
                write_tif(p / "a_2020-01-02.tif", np.ones((3, 3), np.float32),
                          transform=from_origin(5, 5, 1, 1))),
     dict(), "another georeference"),
    (lambda p: write_tif(p / "a_2019-03-01T6.tif", np.ones((3, 3), np.float32)),
     dict(), r"a_2019-03-01T6\.tif: time of day 'T6' after the date 2019-03-01 is not recognised"),
    (lambda p: write_tif(p / "a_20190301T063.tif", np.ones((3, 3), np.float32)),
     dict(), "time of day 'T063' after the date 20190301 is not recognised"),
    (lambda p: write_tif(p / "a_2019-03-01T06:30.tif", np.ones((3, 3), np.float32)),
     dict(), "time of day 'T06:30' after the date 2019-03-01 is not recognised"),
    (lambda p: write_tif(p / "a_2019-03-01T25.tif", np.ones((3, 3), np.float32)),
     dict(), "time of day 'T25' after the date 2019-03-01 is not a valid time"),
    (lambda p: write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
     dict(scale_factor=float("nan")), "scale_factor for .* must be finite"),
    (lambda p: write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
     dict(scale_factor=float("inf")), "scale_factor for .* must be finite"),
    (lambda p: write_tif(p / "a_2020-01-01.tif", np.ones((3, 3), np.float32)),
     dict(scale_factor="x"), "scale_factor for .* must be a number"),
])
def test_standard_bad_input(tmp_path, loader, setup, call, message):
    setup(tmp_path)
    with pytest.raises(ValueError, match=message) as e:
        loader.load_folder(folder_path=tmp_path, **call)
    assert str(tmp_path) in str(e.value)


def test_missing_folder(tmp_path, loader):
    with pytest.raises(ValueError, match="dataset folder not found"):
        loader.load_folder(folder_path=tmp_path / "nope")


def test_pairs_missing(tmp_path, loader):
    write_tif(tmp_path / "LAI_a_2020001.tif", np.ones((2, 2), np.uint8))
    with pytest.raises(ValueError, match="no date of tile 'a' has both"):
        loader.load_folder_SoRVEN_LAI_FPAR(folder_path=tmp_path, tile_name="a")
    with pytest.raises(ValueError, match="no LAI_b_<date>"):
        loader.load_folder_SoRVEN_LAI_FPAR(folder_path=tmp_path, tile_name="b")


def test_real_folder(shared_data, loader):
    cube, mask, meta = loader.load_folder(folder_path=shared_data / "bcsd_1999_tif", expected_bands=2,
                                          scale_factor=1.0)
    assert cube.shape == (12, 33, 81, 2) and 0.2 < mask.mean() < 0.25
    assert np.array_equal(np.isnan(cube).any(-1), mask)
    assert len(meta["t_norms"]) == 12 and meta["t_norms"][0] == 0.0 and meta["t_norms"][-1] == 1.0


def two_band_folder(tmp_path, band2, band1=None):
    for d in ("2020-01-01", "2020-01-02"):
        b1 = np.full((3, 4), 5.0, np.float32) if band1 is None else band1
        write_tif(tmp_path / f"f_{d}.tif", np.stack([b1, band2]).astype(np.float32), nodata=-9999.0,
                  descriptions=["tas", "pr"])


@pytest.mark.parametrize("band1, band2, message", [
    (None, np.full((3, 4), -9999.0), r"^band 2 \(pr\) of .* holds no valid value in any frame; since a pixel is no "
                                     r"data when any of its bands is, every pixel would be no data"),
    (np.full((3, 4), np.nan), np.full((3, 4), -9999.0), r"holds no valid value: every pixel of every frame is no data"),
    (np.where(np.eye(3, 4, dtype=bool), np.nan, 1.0), np.where(np.eye(3, 4, dtype=bool), 1.0, -9999.0),
     r"^no pixel of .* holds a valid value in every band"),
])
def test_a_cube_without_valid_values_is_refused(tmp_path, loader, band1, band2, message):
    two_band_folder(tmp_path, band2, band1)
    with pytest.raises(ValueError, match=message) as e:
        loader.load_folder(folder_path=tmp_path, expected_bands=2)
    assert str(tmp_path) in str(e.value)
    loader.allow_empty = True  # the tiled driver's setting for a tile in no data
    cube, mask, _ = loader.load_folder(folder_path=tmp_path, expected_bands=2)
    assert mask.all() and np.isnan(cube).all()


def test_a_scale_factor_of_zero_is_refused(tmp_path, loader):
    write_tif(tmp_path / "a_2020-01-01.tif", np.ones((3, 3), np.float32))
    with pytest.raises(ValueError, match="scale_factor for .* must not be 0: every value would become 0"):
        loader.load_folder(folder_path=tmp_path, scale_factor=0.0)
