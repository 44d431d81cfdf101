"""Metadata records of a save: _isoize, the chunk metadata record, the dataset
metadata record and the one-chunk container manifest."""
import datetime as dt

import numpy as np
import pytest

from dazuze.format.affine import Affine
from dazuze.format.chunk_io import ChunkMeta, QuantizationInfo, ResidualInfo, TrainTimeRange
from dazuze.format.container import read_container
from dazuze.format.meta import BandInfo, Meta
from _pack_fixtures import make_compressor

QUANT = {"mode": "float16"}
RINFO = {"dtype": "int16", "value_mode": "perframe_int16", "band_scales": None, "threshold": 0.01, "scale": 1.0,
         "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": 3,
         "outlier_value_scale": 0.5, "outlier_vals_codec": "lzma"}


@pytest.mark.parametrize(
    "value,expected",
    [
        ("2021-03-04 05:06:07", "2021-03-04T05:06:07Z"),
        ("2021-03-04T05:06:07", "2021-03-04T05:06:07Z"),
        ("2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z"),
        ("2021-03-04T05:06:07+02:00", "2021-03-04T05:06:07+02:00"),
        ("2021-03-04T05:06:07-05:00", "2021-03-04T05:06:07-05:00"),
        ("2021-03-04", "2021-03-04Z"),
        ("2021-03-04 05:06:07 +02", "2021-03-04T05:06:07 +02"),
        ("2021-03-04 05:06 UTC", "2021-03-04 05:06 UTCZ"),
        ("", "Z"),
        (dt.date(2020, 1, 2), "2020-01-02Z"),
        (dt.datetime(2020, 1, 2, 6, 0), "2020-01-02T06:00:00Z"),
        (np.datetime64("2020-01-02T06:00"), "2020-01-02T06:00Z"),
        (2020, "2020Z"),
    ],
)
def test_isoize(value, expected):
    # the rule is applied to both ends of the training time range
    comp = make_compressor()
    comp.global_start_date, comp.global_end_date = value, value
    tr = comp._build_chunk_meta(QUANT, has_residuals=False, residual_info_dict=None).train_time_range
    if isinstance(value, str) and value == "":
        assert tr is None
    else:
        assert tr.start == expected and tr.end == expected
    # and to the time stamps of the dataset metadata
    comp.meta_info["timestamps"] = [value]
    assert comp._build_outer_meta([1, 4, 5, 2]).time.values == [expected]


def chunk(comp, **kw):
    kw.setdefault("has_residuals", False)
    kw.setdefault("residual_info_dict", None)
    return comp._build_chunk_meta(QUANT, **kw)


def test_chunk_meta_fields_and_types():
    comp = make_compressor()
    comp.global_start_date, comp.global_end_date = "2020-01-01", "2020-03-01 00:00:00"
    cm = chunk(comp, has_residuals=1, residual_info_dict=RINFO)
    assert isinstance(cm, ChunkMeta)
    assert cm.model_config == comp.config and cm.model_config is not comp.config
    assert isinstance(cm.quantization_info, QuantizationInfo) and cm.quantization_info.mode == "float16"
    assert cm.train_data_range == [[0.0, 1.0], [0.0, 2.0]]
    assert cm.train_time_range == TrainTimeRange(start="2020-01-01Z", end="2020-03-01T00:00:00Z", n_frames=3)
    assert cm.has_residuals is True
    assert isinstance(cm.residual_info, ResidualInfo) and cm.residual_info.to_dict() == RINFO
    assert cm.extras == {"norm_mode": 3}
    comp.config["new"] = 1
    assert "new" not in cm.model_config


@pytest.mark.parametrize("start,end", [("2020-01-01", None), (None, "2020-01-01"), ("", "2020-01-01")])
def test_time_range_needs_both_dates(start, end):
    comp = make_compressor()
    comp.global_start_date, comp.global_end_date = start, end
    assert chunk(comp).train_time_range is None


def test_time_range_without_timestamps_counts_zero_frames():
    comp = make_compressor()
    del comp.meta_info["timestamps"]
    comp.global_start_date, comp.global_end_date = "2020-01-01", "2020-12-31"
    assert chunk(comp).train_time_range.n_frames == 0


@pytest.mark.parametrize(
    "data_range,n_bands,expected",
    [
        (None, None, [[0.0, 1.0]]),
        (None, 3, [[0.0, 1.0]] * 3),
        ((0, 100), 2, [[0, 100], [0, 100]]),
        ([[0, 1], [2, 3]], 5, [[0, 1], [2, 3]]),
        (((0, 1), (2, 3), (4, 5)), 1, [[0, 1], [2, 3], [4, 5]]),
        ([], 2, []),
        (None, 0, []),
    ],
)
def test_train_data_range_shapes(data_range, n_bands, expected):
    comp = make_compressor()
    comp.meta_info.pop("data_range")
    comp.meta_info.pop("n_bands")
    if data_range is not None:
        comp.meta_info["data_range"] = data_range
    if n_bands is not None:
        comp.meta_info["n_bands"] = n_bands
    got = chunk(comp).train_data_range
    assert got == expected
    if len(got) > 1:
        assert got[0] is not got[1]


def test_train_data_range_errors():
    comp = make_compressor()
    comp.meta_info["data_range"] = [5]
    with pytest.raises(TypeError):
        chunk(comp)
    comp.meta_info["data_range"] = None
    comp.meta_info["n_bands"] = None
    with pytest.raises(TypeError):
        chunk(comp)


def test_extras_order_and_none_values():
    comp = make_compressor()
    comp.meta_info["local_planar_params"] = {"p": 1}
    comp.meta_info["local_xyz_params"] = None
    comp.meta_info["norm_mode"] = 3
    cm = chunk(comp)
    assert list(cm.extras) == ["norm_mode", "local_planar_params"]
    comp.meta_info["local_xyz_params"] = [1, 2]
    assert list(chunk(comp).extras) == ["norm_mode", "local_xyz_params", "local_planar_params"]
    for k in ("norm_mode", "local_xyz_params", "local_planar_params"):
        comp.meta_info.pop(k)
    assert chunk(comp).extras == {}


def test_residuals_flag_and_info_are_independent():
    comp = make_compressor()
    cm = chunk(comp, has_residuals=True, residual_info_dict=None)
    assert cm.has_residuals is True and cm.residual_info is None
    assert chunk(comp, has_residuals=0).has_residuals is False


def test_chunk_meta_keywords_are_required():
    comp = make_compressor()
    with pytest.raises(TypeError):
        comp._build_chunk_meta(QUANT, has_residuals=False)
    with pytest.raises(TypeError):
        comp._build_chunk_meta(QUANT, residual_info_dict=None)


# ------------------------------------------------------------------ dataset metadata


def empty_meta_comp():
    comp = make_compressor()
    comp.meta_info.clear()
    return comp


def test_outer_meta_defaults():
    comp = empty_meta_comp()
    m = comp._build_outer_meta([2, 4, 5, 3])
    assert isinstance(m, Meta)
    assert m.shape == [2, 4, 5, 3] and (m.n_frames, m.height, m.width) == (2, 4, 5)
    assert m.axes == ["time", "y", "x", "band"]
    assert [b.name for b in m.bands] == ["B1", "B2", "B3"]
    assert all(b.scale_factor == 1.0 and b.add_offset == 0.0 and b.valid_range is None for b in m.bands)
    assert m.dtype == "uint8" and m.crs is None and m.transform is None and m.missing_fill is None
    assert m.time is None and m.pixel_anchor == "upper_left" and m.use_log is False


def test_outer_meta_shape_keeps_items_unconverted():
    comp = empty_meta_comp()
    m = comp._build_outer_meta([2.0, 4, 5, 3.0])
    assert m.shape == [2.0, 4, 5, 3.0] and len(m.bands) == 3


@pytest.mark.parametrize("shape,exc", [([1, 2, 3], ValueError), ([1, 2, 3, 4, 5], ValueError),
                                       ([1, None, 3, 4], TypeError), ([1, "x", 3, 4], ValueError)])
def test_outer_meta_shape_errors(shape, exc):
    with pytest.raises(exc):
        empty_meta_comp()._build_outer_meta(shape)


def test_outer_meta_per_band_values():
    comp = empty_meta_comp()
    comp.meta_info.update({"scale_factor": 0.1, "add_offset": [1.0], "data_range": [0.0, 1.0],
                           "band_names": ["pr", "tas", "x"], "dtype": np.dtype("int16"), "crs": "EPSG:4326",
                           "use_log": 1, "missing_fill": -9999})
    m = comp._build_outer_meta([1, 2, 2, 3])
    assert [b.name for b in m.bands] == ["pr", "tas", "x"]
    assert [b.scale_factor for b in m.bands] == [0.1] * 3
    assert [b.add_offset for b in m.bands] == [1.0, 0.0, 0.0]
    assert [b.valid_range for b in m.bands] == [[0.0, 1.0]] * 3
    assert m.bands[0].valid_range is not m.bands[1].valid_range
    assert m.dtype == "int16" and m.crs == "EPSG:4326" and m.use_log is True and m.missing_fill == -9999


def test_outer_meta_scale_list_and_range_rows():
    comp = empty_meta_comp()
    comp.meta_info.update({"scale_factor": [0.1], "data_range": [[0.0, 1.0], [0.0, 2.0]]})
    m = comp._build_outer_meta([1, 2, 2, 2])
    assert [b.scale_factor for b in m.bands] == [0.1, 1.0]
    assert [b.valid_range for b in m.bands] == [[0.0, 1.0], [0.0, 2.0]]


def test_outer_meta_band_list_and_tuple():
    comp = empty_meta_comp()
    comp.meta_info["bands"] = [{"name": "a", "scale_factor": 2.0}, {"name": "b"}]
    m = comp._build_outer_meta([1, 2, 2, 4])
    assert [b.name for b in m.bands] == ["a", "b"] and m.bands[0].scale_factor == 2.0
    comp.meta_info["bands"] = ({"name": "a"},)
    assert [b.name for b in comp._build_outer_meta([1, 2, 2, 2]).bands] == ["B1", "B2"]


def test_outer_meta_names_and_ranges_errors():
    comp = empty_meta_comp()
    comp.meta_info["band_names"] = []
    assert [b.name for b in comp._build_outer_meta([1, 1, 1, 2]).bands] == ["B1", "B2"]
    comp.meta_info["band_names"] = ["only"]
    with pytest.raises(IndexError):
        comp._build_outer_meta([1, 1, 1, 2])
    comp = empty_meta_comp()
    comp.meta_info["scale_factor"] = None
    with pytest.raises(TypeError):
        comp._build_outer_meta([1, 1, 1, 2])


def test_outer_meta_zero_bands():
    assert empty_meta_comp()._build_outer_meta([1, 1, 1, 0]).bands == []


@pytest.mark.parametrize(
    "tx,expected",
    [
        ([], None),
        (None, None),
        ("not a transform", None),
        ([1, 2, 3], None),
        ([0.5, 0.0, -120.0, 0.0, -0.5, 50.0], Affine(0.5, 0.0, -120.0, 0.0, -0.5, 50.0)),
        ((0.5, 0.0, -120.0, 0.0, -0.5, 50.0, 0.0, 0.0, 1.0), Affine(0.5, 0.0, -120.0, 0.0, -0.5, 50.0)),
    ],
)
def test_outer_meta_transform(tx, expected):
    comp = empty_meta_comp()
    comp.meta_info["transform"] = tx
    assert comp._build_outer_meta([1, 1, 1, 1]).transform == expected


def test_outer_meta_transform_interrupt_passes_through(monkeypatch):
    import dazuze.format.affine as aff

    def boom(tx):
        raise KeyboardInterrupt

    monkeypatch.setattr(aff, "coerce_affine", boom)
    comp = empty_meta_comp()
    comp.meta_info["transform"] = [1, 0, 0, 0, 1, 0]
    with pytest.raises(KeyboardInterrupt):
        comp._build_outer_meta([1, 1, 1, 1])


def test_outer_meta_time_axis():
    comp = empty_meta_comp()
    comp.global_start_date, comp.global_end_date = "2020-01-01", "2020-12-31 00:00:00"
    assert comp._build_outer_meta([1, 1, 1, 1]).time is None
    comp.meta_info["timestamps"] = ["2020-01-01", "2020-01-02 06:00:00", "2020-01-03T00:00:00+02:00"]
    t = comp._build_outer_meta([3, 1, 1, 1]).time
    assert t.values == ["2020-01-01Z", "2020-01-02T06:00:00Z", "2020-01-03T00:00:00+02:00"]
    assert t.calendar == "gregorian"
    assert (t.global_start, t.global_end) == ("2020-01-01Z", "2020-12-31T00:00:00Z")
    comp.global_end_date = None
    comp.meta_info["calendar"] = "noleap"
    t = comp._build_outer_meta([3, 1, 1, 1]).time
    assert t.global_end is None and t.calendar == "noleap"


def test_outer_meta_empty_crs_and_numpy_timestamps():
    comp = empty_meta_comp()
    comp.meta_info["crs"] = ""
    comp.meta_info["timestamps"] = np.array(["2020-01-01", "2020-02-01"], dtype="datetime64[D]")
    m = comp._build_outer_meta([2, 1, 1, 1])
    assert m.crs is None and m.time.values == ["2020-01-01Z", "2020-02-01Z"]


# ------------------------------------------------------------------ one-chunk container


def test_write_v09_container_manifest(tmp_path):
    comp = empty_meta_comp()
    meta = comp._build_outer_meta([1, 3, 4, 5])
    blob = b"0123456789"
    assert comp._write_v09_container(str(tmp_path / "a.zolv"), meta, blob) is None
    c = read_container(tmp_path / "a.zolv")
    assert c.format_version == "0.9"
    man = c.manifest
    assert list(man.chunk_grid) == ["time", "y", "x"]
    assert [(a.n, a.regular, a.size) for a in man.chunk_grid.values()] == [(1, True, 1), (1, True, 3), (1, True, 4)]
    (entry,) = man.chunks
    assert entry.id == [0, 0, 0]
    assert entry.bounds == {"time": [0, 1], "y": [0, 3], "x": [0, 4]}
    assert list(entry.bounds) == ["time", "y", "x"]
    assert entry.size_bytes == len(blob) and c.members[entry.file] == blob
    assert c.meta.shape == [1, 3, 4, 5]


def test_write_v09_container_zero_extent(tmp_path):
    comp = empty_meta_comp()
    meta = comp._build_outer_meta([0, 3, 4, 1])
    comp._write_v09_container(str(tmp_path / "z.zolv"), meta, b"")
    (entry,) = read_container(tmp_path / "z.zolv").manifest.chunks
    assert entry.bounds["time"] == [0, 0] and entry.size_bytes == 0


def test_write_v09_container_needs_extents(tmp_path):
    comp = empty_meta_comp()
    with pytest.raises(AttributeError):
        comp._write_v09_container(str(tmp_path / "x.zolv"), object(), b"abc")
    assert not any(tmp_path.iterdir())


def test_band_info_from_dict_forms():
    assert BandInfo.from_dict("pr").name == "pr"
    b = BandInfo.from_dict({"name": "t", "valid_range": (0, 1), "units": "K"})
    assert b.valid_range == [0, 1] and b.extras == {"units": "K"}
