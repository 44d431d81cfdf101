import json
import threading

import numpy as np
import pytest
import zarr

from dazuze.encoder.streaming_sources import ZarrStreamingSource


def make_store(path, variables, times=(0, 1, 2), units="days since 2000-01-01", calendar="standard",
               y=None, x=None, ydim="y", xdim="x", attrs=None, fill_value=None):
    """An xarray-style Zarr v2 store: one array per variable plus CF time and optional y/x coordinates."""
    g = zarr.open_group(str(path), mode="w")
    t = g.create_dataset("time", data=np.asarray(times, np.float64))
    t.attrs.update({"_ARRAY_DIMENSIONS": ["time"], "units": units, "calendar": calendar})
    for name, data in variables.items():
        dims = ["time", ydim, xdim] + (["band"] if data.ndim == 4 else [])
        a = g.create_dataset(name, data=data, chunks=(1,) + data.shape[1:], fill_value=fill_value)
        a.attrs.update({"_ARRAY_DIMENSIONS": dims, **(attrs or {}).get(name, {})})
    for name, coord, dim in ((ydim, y, ydim), (xdim, x, xdim)):
        if coord is not None:
            c = g.create_dataset(name, data=np.asarray(coord, np.float64))
            c.attrs["_ARRAY_DIMENSIONS"] = [dim]
    return str(path)


def src(path, **kw):
    return ZarrStreamingSource(zarr_path=path, **kw)


@pytest.fixture
def simple(tmp_path):
    data = np.arange(3 * 2 * 4, dtype=np.float32).reshape(3, 2, 4)
    return make_store(tmp_path / "s.zarr", {"v": data}), data


def test_sizes_scaling_and_fresh_arrays(simple):
    path, data = simple
    s = src(path, valid_range=(0, 10))
    assert (s.n_timesteps, s.height, s.width, s.n_bands) == (3, 2, 4, 1)
    assert s.scale_factor == 1.0 and s.valid_range == (0.0, 10.0)
    out = s.read_timesteps(np.array([2, 0], np.int64))
    assert out.dtype == np.float32 and out.shape == (2, 2, 4, 1)
    expected = (np.clip(data[[2, 0]], 0, 10) / np.float32(10 + 1e-6))[..., None]
    assert np.allclose(out, expected, atol=1e-7)
    again = s.read_timesteps([2])
    assert again is not out and np.array_equal(again[0], out[0])
    again[:] = -1
    assert np.array_equal(s.read_timesteps([2])[0], out[0])


def test_no_valid_range_serves_physical_values(simple):
    path, data = simple
    s = src(path)
    assert s.valid_range is None
    assert np.array_equal(s.read_timesteps([1])[0, ..., 0], data[1])


def test_fill_values_and_attributes(tmp_path):
    data = np.full((2, 2, 2), 7, np.int16)
    data[0, 0, 0] = -9999        # array fill value
    data[1, 1, 1] = -1           # missing_value attribute
    path = make_store(tmp_path / "f.zarr", {"lai": data}, times=(0, 1), fill_value=-9999,
                      attrs={"lai": {"scale_factor": 0.5, "add_offset": 1.0, "missing_value": -1}})
    s = src(path, valid_range=(0, 10))
    assert s.scale_factor == 0.5
    out = s.read_timesteps(np.arange(2))[..., 0]
    assert np.isnan(out[0, 0, 0]) and np.isnan(out[1, 1, 1]) and np.isfinite(out).sum() == 6
    assert np.allclose(out[np.isfinite(out)], (7 * 0.5 + 1.0) / (10 + 1e-6))
    s = src(path, scale_factor=2.0, valid_range=(0, 100))
    assert np.allclose(np.nanmax(s.read_timesteps([0])), (14 + 1) / (100 + 1e-6))


def test_meta_info_time_axis_and_dates(tmp_path):
    data = np.zeros((5, 2, 2), np.float32)
    path = make_store(tmp_path / "t.zarr", {"v": data}, times=(0, 6, 12, 18, 24),
                      units="Hour since 2001-12-31T23:00:00+00:00", calendar="proleptic_gregorian")
    s = src(path, global_start_date="2002-01-01T05:00:00", global_end_date="2002-01-01T17:00:00")
    assert s.n_timesteps == 3
    meta = s.build_meta_info()
    assert meta["timestamps"] == ["2002-01-01T05:00:00", "2002-01-01T11:00:00", "2002-01-01T17:00:00"]
    assert meta["t_norms"] == [0.0, 0.5, 1.0]
    assert meta["n_bands"] == 1 and (meta["height"], meta["width"]) == (2, 2)
    assert meta["calendar"] == "proleptic_gregorian"
    assert "transform" not in meta and "trans_matrix" not in meta
    # frame indices refer to the served frames
    assert s.read_timesteps([1]).shape == (1, 2, 2, 1)
    with pytest.raises(IndexError):
        s.read_timesteps([3])


def test_increasing_latitude_is_served_north_up(tmp_path):
    data = np.arange(1 * 3 * 2, dtype=np.float32).reshape(1, 3, 2)
    path = make_store(tmp_path / "g.zarr", {"v": data}, times=(0,), y=[10.0, 11.0, 12.0], x=[0.0, 1.0],
                      ydim="latitude", xdim="longitude")
    s = src(path)
    assert np.array_equal(s.read_timesteps([0])[0, ..., 0], data[0, ::-1])
    meta = s.build_meta_info()
    assert meta["transform"] == [1.0, 0.0, -0.5, 0.0, -1.0, 12.5]
    assert meta["trans_matrix"] == [[1.0, 0.0, -0.5], [0.0, -1.0, 12.5], [0.0, 0.0, 1.0]]
    assert meta["crs"] == "EPSG:4326"


def test_band_axis_and_stacked_variables(tmp_path):
    a = np.random.default_rng(1).random((2, 3, 3, 2)).astype(np.float32)
    b = np.random.default_rng(2).random((2, 3, 3)).astype(np.float32)
    path = make_store(tmp_path / "m.zarr", {"a": a, "b": b}, times=(0, 1))
    s = src(path, variable="a")
    assert s.n_bands == 2 and np.array_equal(s.read_timesteps(np.arange(2)), a)
    with pytest.raises(ValueError, match="differ in shape"):
        src(path, variable=["a", "b"])


@pytest.mark.parametrize("variable, message", [
    (None, r"holds several data variables \(a, b\)"),
    ("c", r"variable 'c' not found in .* \(data variables: a, b\)"),
    ("time", "is not a data variable"),
    (["a", "a"], "names a variable twice"),
])
def test_variable_choice_errors(tmp_path, variable, message):
    data = np.zeros((3, 2, 2), np.float32)
    path = make_store(tmp_path / "v.zarr", {"a": data, "b": data})
    with pytest.raises(ValueError, match=message):
        src(path, variable=variable)


def test_stacked_variables(tmp_path):
    a = np.ones((3, 2, 2), np.float32)
    path = make_store(tmp_path / "v.zarr", {"a": a, "b": 2 * a})
    s = src(path, variable=["b", "a"])
    assert s.n_bands == 2 and s.build_meta_info()["band_names"] == ["b", "a"]
    out = s.read_timesteps([0])
    assert (out[..., 0] == 2).all() and (out[..., 1] == 1).all()


@pytest.mark.parametrize("valid_range", [(1, 1), (2, 1), (0,), (0, np.inf), "ab", (-3e38, 3e38), (1e39, 2e39)])
def test_bad_valid_range(simple, valid_range):
    with pytest.raises(ValueError, match="valid_range for variable 'v'"):
        src(simple[0], valid_range=valid_range)


def test_not_a_store(tmp_path):
    with pytest.raises(ValueError, match="Zarr store not found"):
        src(str(tmp_path / "missing.zarr"))
    (tmp_path / "plain").mkdir()
    with pytest.raises(ValueError, match="is not a Zarr store"):
        src(str(tmp_path / "plain"))
    zarr.open_array(str(tmp_path / "arr.zarr"), mode="w", shape=(2, 2, 2), dtype="f4")
    with pytest.raises(ValueError, match="is a bare Zarr array"):
        src(str(tmp_path / "arr.zarr"))
    (tmp_path / "v3.zarr").mkdir()
    (tmp_path / "v3.zarr" / "zarr.json").write_text("{}")
    with pytest.raises(ValueError, match="Zarr format 3"):
        src(str(tmp_path / "v3.zarr"))


def test_store_without_data_variable_or_time(tmp_path):
    g = zarr.open_group(str(tmp_path / "e.zarr"), mode="w")
    g.create_dataset("time", data=np.zeros(2)).attrs.update({"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2000-01-01"})
    with pytest.raises(ValueError, match="holds no data variable"):
        src(str(tmp_path / "e.zarr"))
    a = g.create_dataset("v", data=np.zeros((2, 2, 2), np.float32))
    a.attrs["_ARRAY_DIMENSIONS"] = ["step", "y", "x"]
    with pytest.raises(ValueError, match="no time coordinate 'step'"):
        src(str(tmp_path / "e.zarr"))


def test_calls_are_serialised_by_one_lock_per_source(simple):
    s = src(simple[0], valid_range=(0, 10))
    other = src(simple[0], valid_range=(0, 10))
    done = threading.Event()
    with s._lock:
        t = threading.Thread(target=lambda: (s.read_timesteps([0]), done.set()))
        t.start()
        assert not done.wait(0.2)           # blocked while the lock is held
        other.read_timesteps([0])           # another source is independent
    t.join(5)
    assert done.is_set()


def test_real_stores(shared_data):
    s = src(str(shared_data / "stageiv_precip.zarr"), valid_range=(0.0, 200.0))
    assert (s.n_timesteps, s.height, s.width, s.n_bands) == (23, 118, 87, 1)
    meta = s.build_meta_info()
    assert meta["timestamps"][0] == "2018-09-13T19:00:00" and len(meta["t_norms"]) == 23
    b = src(str(shared_data / "bcsd_1999.zarr"), variable="tas", valid_range=(-10.0, 40.0))
    frames = b.read_timesteps(np.arange(12))
    assert 0.2 < np.isnan(frames).mean() < 0.25  # the 1e20 fill value is no data
    assert np.nanmax(frames) <= 1.0 and np.nanmin(frames) >= 0.0


def test_served_frames_follow_the_date_selection(tmp_path):
    data = np.arange(5, dtype=np.float32)[:, None, None] * np.ones((5, 2, 2), np.float32)
    path = make_store(tmp_path / "d.zarr", {"v": data}, times=(0, 1, 2, 3, 4))
    s = src(path, global_start_date="2000-01-02", global_end_date="2000-01-04")
    out = s.read_timesteps(np.array([2, 0, 1, 0], np.int64))
    assert out[:, 0, 0, 0].tolist() == [3.0, 1.0, 2.0, 1.0]


# -- hostile settings and stores ---------------------------------------------------------------

F32 = r"finite number within single precision \(\|value\| <= 3\.403e\+38\)"


@pytest.mark.parametrize("kw, attrs, message", [
    (dict(scale_factor=np.inf), {}, rf"scale_factor for variable 'v' of .*s\.zarr must be a {F32}, got inf"),
    (dict(scale_factor=1e300), {}, rf"scale_factor for variable 'v' .* must be a {F32}, got 1e\+300"),
    (dict(scale_factor=np.nan), {}, rf"scale_factor for variable 'v' .* must be a {F32}, got nan"),
    ({}, {"scale_factor": 1e300}, rf"attribute 'scale_factor' of variable 'v' in Zarr store .*s\.zarr must be a {F32}"),
    ({}, {"scale_factor": float("nan")}, rf"attribute 'scale_factor' of variable 'v' .* must be a {F32}"),
    ({}, {"add_offset": float("nan")}, rf"attribute 'add_offset' of variable 'v' .* must be a {F32}"),
    ({}, {"add_offset": float("-inf")}, rf"attribute 'add_offset' of variable 'v' .* must be a {F32}"),
    ({}, {"scale_factor": "abc"}, r"attribute 'scale_factor' of variable 'v' .* must be a number, got 'abc'"),
])
def test_non_finite_scale_or_offset_is_refused(tmp_path, kw, attrs, message):
    data = np.ones((3, 2, 2), np.float32)
    path = make_store(tmp_path / "s.zarr", {"v": data}, attrs={"v": attrs})
    with pytest.raises(ValueError, match=message):
        src(path, valid_range=(0, 10), **kw)


@pytest.mark.parametrize("stored, kw, attrs, setting", [
    (1e30, dict(scale_factor=1e10), {}, "scale_factor 10000000000.0"),
    (3e38, {}, {"add_offset": 3e38}, "add_offset 3e\\+38"),
])
def test_scaling_that_overflows_a_frame_is_refused(tmp_path, stored, kw, attrs, setting):
    data = np.ones((3, 2, 2), np.float32)
    data[1, 0, 1] = stored
    data[2, 1, 1] = np.nan          # no data stays no data, whatever the scale
    path = make_store(tmp_path / "s.zarr", {"v": data}, attrs={"v": attrs})
    s = src(path, valid_range=(0, 10), **kw)
    out = s.read_timesteps([0, 2])
    assert np.isnan(out[1, 1, 1, 0]) and np.isfinite(out).sum() == 7
    with pytest.raises(ValueError, match=rf"{setting} of variable 'v' in Zarr store .*s\.zarr turns stored "
                                         "values into non-finite"):
        s.read_timesteps([1])


@pytest.mark.parametrize("times, message", [
    ((0, 1e17, 2), r"value 1e\+17 days \(frame 1\) lies beyond the representable dates"),
    ((0, -1e17, 2), r"value -1e\+17 days \(frame 1\) lies beyond"),
    ((0, 1, 1), r"gives frames 1 and 2 the same time 2000-01-02T00:00:00"),
    ((4, 4, 4), r"gives frames 0 and 1 the same time 2000-01-05T00:00:00"),
    ((2, 0, 2), r"gives frames 0 and 2 the same time"),
])
def test_bad_time_coordinate(tmp_path, times, message):
    path = make_store(tmp_path / "t.zarr", {"v": np.ones((3, 2, 2), np.float32)}, times=times)
    with pytest.raises(ValueError, match=rf"time coordinate 'time' of .*t\.zarr.*{message}"):
        src(path)


def _garble(rel, text):
    return lambda p: (p / rel).write_text(text)


def _dims(value):
    def apply(p):
        zarr.open_group(str(p), mode="r+")["v"].attrs["_ARRAY_DIMENSIONS"] = value
    return apply


@pytest.mark.parametrize("damage, message, cause", [
    (_garble("v/.zarray", "{garbled"), r"v/\.zarray of Zarr store .*g\.zarr is not valid JSON", json.JSONDecodeError),
    (_garble("v/.zattrs", "{garbled"), r"v/\.zattrs of Zarr store .*g\.zarr is not valid JSON", json.JSONDecodeError),
    (_garble(".zattrs", "[1, 2"), r"\.zattrs of Zarr store .*g\.zarr is not valid JSON", json.JSONDecodeError),
    (_garble("time/.zattrs", "[]"), r"time/\.zattrs of Zarr store .*g\.zarr must hold a JSON object", None),
    (_garble("v/.zarray", '{"zarr_format": 2, "shape": "x"}'), r"array 'v' of Zarr store .*g\.zarr cannot be opened",
     Exception),
    (_dims(5), r"array 'v' of Zarr store .*g\.zarr: _ARRAY_DIMENSIONS must be a list of dimension names, got 5",
     None),
    (_dims(["time", 1, "x"]), r"_ARRAY_DIMENSIONS must be a list of dimension names", None),
    (lambda p: (p / "time" / "0").write_bytes(b"\x02\x01!\x04" + b"\xff" * 40),
     r"cannot read the time coordinate 'time' of Zarr store .*g\.zarr", Exception),
])
def test_damaged_store_metadata_is_named(tmp_path, damage, message, cause):
    path = make_store(tmp_path / "g.zarr", {"v": np.ones((3, 2, 2), np.float32)})
    damage(tmp_path / "g.zarr")
    with pytest.raises(ValueError, match=message) as e:
        src(path)
    if cause is None:
        assert e.value.__cause__ is None
    else:
        assert isinstance(e.value.__cause__, cause)


def _blosc_size_lies(raw):
    return raw[:12] + (10 ** 6).to_bytes(4, "little") + raw[16:]


@pytest.mark.parametrize("corrupt, cause", [
    (lambda raw: b"\x02\x01!\x04" + b"\xff" * 40, ValueError),   # no blosc header at all
    (_blosc_size_lies, RuntimeError),                                # blosc itself fails
])
def test_corrupt_chunk_is_named_when_read(tmp_path, corrupt, cause):
    data = np.random.default_rng(0).random((3, 8, 8)).astype(np.float32)
    path = make_store(tmp_path / "c.zarr", {"v": data})
    chunk = tmp_path / "c.zarr" / "v" / "1.0.0"
    chunk.write_bytes(corrupt(chunk.read_bytes()))
    s = src(path, valid_range=(0, 10))
    assert np.isfinite(s.read_timesteps([0, 2])).all()
    with pytest.raises(ValueError, match=r"cannot read frames 0\.\.1 of variable 'v' of Zarr store .*c\.zarr") as e:
        s.read_timesteps([0, 1])
    assert type(e.value.__cause__) is cause


@pytest.mark.parametrize("attrs, masked", [
    ({"missing_value": [-1, -2]}, [(0, 0, 0), (0, 0, 1)]),                 # a list of codes
    ({"_FillValue": 1e308}, []),                                           # no int16 can equal it
    ({"_FillValue": float("nan")}, []),                                    # nothing to compare
    ({"_FillValue": -2.5}, []),
])
def test_fill_codes_an_int_store_can_hold(tmp_path, attrs, masked):
    data = np.zeros((2, 2, 2), np.int16)
    data[0, 0, 0], data[0, 0, 1] = -1, -2
    path = make_store(tmp_path / "f.zarr", {"v": data}, times=(0, 1), attrs={"v": attrs})
    out = src(path).read_timesteps([0, 1])[..., 0]
    assert sorted(map(tuple, np.argwhere(np.isnan(out)).tolist())) == masked


def test_fill_value_of_the_wrong_kind_is_named(tmp_path):
    path = make_store(tmp_path / "f.zarr", {"v": np.zeros((2, 2, 2), np.int16)}, times=(0, 1),
                      attrs={"v": {"missing_value": {"a": 1}}})
    with pytest.raises(ValueError, match=r"fill value of variable 'v' in Zarr store .*f\.zarr does not fit"):
        src(path)


@pytest.mark.parametrize("kw, attrs, message", [
    (dict(scale_factor=0.0), {}, r"^scale_factor for variable 'v' of .*s\.zarr must not be 0: every value would "
                                 r"become the offset$"),
    ({}, {"scale_factor": 0}, r"^attribute 'scale_factor' of variable 'v' in Zarr store .*s\.zarr must not be 0"),
    (dict(valid_range=(0.0, 1e-30)), {}, r"^valid_range for variable 'v' is only 1e-30 wide, too narrow for the "
                                         r"\[0, 1\] range mapping \(at least 1e-09\)"),
])
def test_a_scale_of_zero_or_a_sliver_of_a_valid_range_is_refused(tmp_path, kw, attrs, message):
    path = make_store(tmp_path / "s.zarr", {"v": np.ones((3, 2, 2), np.float32)}, attrs={"v": attrs})
    with pytest.raises(ValueError, match=message):
        src(path, **dict(dict(valid_range=(0, 10)), **kw))


def test_an_offset_of_zero_is_the_default(tmp_path):
    path = make_store(tmp_path / "s.zarr", {"v": np.ones((3, 2, 2), np.float32)}, attrs={"v": {"add_offset": 0}})
    assert src(path).read_timesteps(np.arange(3)).tolist() == np.ones((3, 2, 2, 1)).tolist()


@pytest.mark.parametrize("w, message", [
    (np.full((3, 2, 2), np.nan, np.float32), r"^band 2 \(w\) of Zarr store .*s\.zarr holds no valid value in any frame"),
    (None, r"^Zarr store .*s\.zarr holds no valid value in the selected frames: every pixel is no data"),
    (np.where(np.eye(2, dtype=bool), np.nan, 1).astype(np.float32)[None].repeat(3, 0),
     r"^no pixel of Zarr store .*s\.zarr holds a valid value in every band"),
])
def test_an_in_memory_load_without_valid_values_is_refused(tmp_path, w, message):
    import contextlib
    import io

    from dazuze.encoder.compressor import ZOLVCompressor

    v = np.full((3, 2, 2), np.nan, np.float32) if w is None else np.where(np.eye(2, dtype=bool), 1, np.nan)
    variables = {"v": np.asarray(v, np.float32)[None].repeat(3, 0) if w is not None else v}
    if w is not None:
        variables["w"] = w
    path = make_store(tmp_path / "s.zarr", variables)
    names = list(variables)
    with contextlib.redirect_stdout(io.StringIO()):
        c = ZOLVCompressor(train_mode="native_cpu")
        with pytest.raises(ValueError, match=message):
            c.load_dataset_zarr(path, variable=names, valid_range=(0, 10))
        assert getattr(c, "volume", None) is None
        c.loader.allow_empty = True
        c.load_dataset_zarr(path, variable=names, valid_range=(0, 10))
    assert c.nodata_mask_vol.all()
