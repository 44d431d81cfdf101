import sys
import types

import numpy as np
import pytest

from dazuze.encoder.compressor import ZOLVCompressor
from testkit import LoggingSource

PAIR_ERROR = "Mode 'sorven_lai_fpar' requires 'tile_name' to be specified."
RANGE_ERROR = ("load_dataset_zarr requires input_valid_range (used as both physical-unit clip and "
               "normalisation endpoints).")


class StubLoader:
    """Records each call (method name and keywords in order) and returns a fixed result."""

    def __init__(self, meta=None, result=None):
        self.calls = []
        self.meta = meta if meta is not None else {"n_bands": 1}
        self.result = result

    def _answer(self, name, kwargs):
        self.calls.append((name, list(kwargs.items())))
        if self.result is not None:
            return self.result
        cube = np.zeros((2, 3, 4, 1), np.float32)
        return cube, np.zeros((2, 3, 4), bool), dict(self.meta)

    def load_folder(self, **kw):
        return self._answer("load_folder", kw)

    def load_folder_SoRVEN(self, **kw):
        return self._answer("load_folder_SoRVEN", kw)

    def load_folder_SoRVEN_LAI_FPAR(self, **kw):
        return self._answer("load_folder_SoRVEN_LAI_FPAR", kw)


@pytest.fixture
def c(capsys):
    obj = ZOLVCompressor(global_start_date="S", global_end_date="E", train_mode="native_cpu")
    obj.loader = StubLoader()
    capsys.readouterr()
    return obj


# --- folder load ------------------------------------------------------------------------------

def test_standard_call_keywords_and_result(c, capsys):
    v, m = c.load_dataset_folder("dir", expected_bands=3, year_range=(1, 2), tile_name="t")
    name, kw = c.loader.calls[0]
    assert name == "load_folder"
    assert kw == [("folder_path", "dir"), ("expected_bands", 3), ("scale_factor", 0.1), ("valid_range", None),
                  ("p99_removal", False), ("global_start_date", "S"), ("global_end_date", "E")]
    assert v is c.volume and m is c.nodata_mask_vol
    assert c.meta_info == {"n_bands": 1, "scale_factor": 0.1}
    assert capsys.readouterr().out == ""


def test_sorven_call(c, capsys):
    c.load_dataset_folder("dir", "sorven", "tile", 5, 0.5, (0, 1), True, (1, 2))
    name, kw = c.loader.calls[0]
    assert name == "load_folder_SoRVEN"
    assert kw == [("folder_path", "dir"), ("scale_factor", 0.5), ("valid_range", (0, 1)), ("p99_removal", True),
                  ("global_start_date", "S"), ("global_end_date", "E")]
    assert capsys.readouterr().out == ">>> Using SoRVEN Loader Mode <<<\n"


@pytest.mark.parametrize("tile, shown", [("h18v04", "h18v04"), ("", ""), (7, "7")])
def test_pair_call_and_banner(c, capsys, tile, shown):
    c.load_dataset_folder("dir", mode="sorven_lai_fpar", tile_name=tile, year_range=(2001, 2003))
    name, kw = c.loader.calls[0]
    assert name == "load_folder_SoRVEN_LAI_FPAR"
    assert kw == [("folder_path", "dir"), ("tile_name", tile), ("scale_factor", 0.1), ("valid_range", None),
                  ("p99_removal", False), ("global_start_date", "S"), ("global_end_date", "E"),
                  ("year_range", (2001, 2003))]
    assert kw[1][1] is tile
    assert capsys.readouterr().out == f">>> Using SoRVEN Pair Loader (LAI + FPAR) for Tile {shown} <<<\n"


def test_pair_without_tile_fails_first(c, capsys):
    with pytest.raises(ValueError) as e:
        c.load_dataset_folder("dir", mode="sorven_lai_fpar")
    assert str(e.value) == PAIR_ERROR
    assert c.loader.calls == [] and capsys.readouterr().out == "" and not hasattr(c, "volume")


@pytest.mark.parametrize("mode", ["SORVEN", " sorven", "sorven ", None, "standard", 3, "Sorven_lai_fpar"])
def test_other_modes_select_standard(c, capsys, mode):
    c.load_dataset_folder("dir", mode=mode)
    assert c.loader.calls[0][0] == "load_folder"
    assert capsys.readouterr().out == ""


def test_mode_compared_by_its_own_equality(c):
    class Eq:
        def __eq__(self, other):
            return other == "sorven"

    c.load_dataset_folder("dir", mode=Eq())
    assert c.loader.calls[0][0] == "load_folder_SoRVEN"


def test_scale_factor_argument_overrides_loader_value(c):
    c.loader.meta = {"scale_factor": 99, "n_bands": 1}
    c.load_dataset_folder("dir")
    assert c.meta_info["scale_factor"] == 0.1
    c.load_dataset_folder("dir", scale_factor=None)
    assert c.meta_info["scale_factor"] is None


def test_merge_and_trans_matrix_persist(c):
    tm = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    c.meta_info["kept"] = "x"
    c.loader.meta = {"trans_matrix": tm, "n_bands": 1}
    c.load_dataset_folder("dir")
    assert c.trans_matrix is tm and c.meta_info["trans_matrix"] is tm
    c.loader.meta = {"n_bands": 2}
    c.load_dataset_folder("dir")
    assert c.trans_matrix is tm and c.meta_info["n_bands"] == 2 and c.meta_info["kept"] == "x"
    meta_before = c.meta_info
    c.load_dataset_folder("dir")
    assert c.meta_info is meta_before


@pytest.mark.parametrize("result, message", [
    ((1, 2), "not enough values to unpack (expected 3, got 2)"),
    ((1, 2, 3, 4), "too many values to unpack (expected 3)"),
])
def test_result_must_unpack_into_three(c, result, message):
    c.loader.result = result
    with pytest.raises(ValueError) as e:
        c.load_dataset_folder("dir")
    assert str(e.value) == message
    assert not hasattr(c, "volume")


def test_refused_merge_leaves_cube_replaced(c):
    c.loader.result = ("cube", "mask", 5)
    with pytest.raises(TypeError):
        c.load_dataset_folder("dir")
    assert c.volume == "cube" and c.nodata_mask_vol == "mask" and "scale_factor" not in c.meta_info


def test_loader_error_leaves_object_unchanged(c):
    def boom(**kw):
        raise ValueError("bad folder")

    c.loader.load_folder = boom
    with pytest.raises(ValueError, match="bad folder"):
        c.load_dataset_folder("dir")
    assert not hasattr(c, "volume") and c.meta_info == {}


def test_folder_load_ends_streaming_mode(c):
    c.streaming_source = object()
    c.load_dataset_folder("dir")
    assert c.streaming_source is None


class IterFails:
    def __iter__(self):
        raise RuntimeError("iterator failed")


def test_unpacking_lets_an_iterator_error_through(c):
    class Loader:
        def load_folder(self, **kw):
            return IterFails()

    c.loader = Loader()
    with pytest.raises(RuntimeError, match="iterator failed"):
        c.load_dataset_folder("dir")
    c.config = {"block_size": IterFails()}
    with pytest.raises(RuntimeError, match="iterator failed"):
        c._native_block_slot_info(np.zeros(1, np.int64), np.zeros(1, np.int64))
    c.config = {"block_size": 5}
    with pytest.raises(ValueError, match="block_size must hold exactly two values"):
        c._native_block_slot_info(np.zeros(1, np.int64), np.zeros(1, np.int64))


# --- Zarr loads with a stub source ------------------------------------------------------------

@pytest.fixture
def stub_source(monkeypatch):
    mod = types.ModuleType("dazuze.encoder.streaming_sources")

    class Source(LoggingSource):
        instances = []
        next_frames = None

        def __init__(self, **kw):
            super().__init__(Source.next_frames, **kw)

    mod.ZarrStreamingSource = Source
    monkeypatch.setitem(sys.modules, "dazuze.encoder.streaming_sources", mod)
    return Source


def test_zarr_call_order_and_state(c, stub_source, capsys):
    c.dtype_np = np.float32
    v, m = c.load_dataset_zarr("store", "pr", None, (0, 10))
    src = stub_source.instances[0]
    assert src.kw == [("zarr_path", "store"), ("variable", "pr"), ("global_start_date", "S"),
                      ("global_end_date", "E"), ("scale_factor", None), ("valid_range", (0, 10)),
                      ("dtype_np", np.float32)]
    assert src.log == ["n_timesteps", "height", "width", "n_bands", ("read", np.dtype(np.int64), [0, 1]),
                       "meta", "scale_factor"]
    out = capsys.readouterr().out.splitlines()
    assert out == [">>> Using Zarr In-Memory Loader (variable='pr') <<<",
                   "  Loading full volume into RAM: (2, 3, 4, 1) float32 ~0.0 GB, normalised to [0, 1] by valid_range"]
    assert v is c.volume and m is c.nodata_mask_vol
    assert c.channel_ranges == [[0.0, 10.0]] and c.meta_info["data_range"] is c.channel_ranges
    assert c.meta_info["scale_factor"] == 0.25 and c.meta_info["use_log"] is False
    assert list(c.meta_info) == ["n_bands", "t_norms", "scale_factor", "data_range", "use_log"]


def test_zarr_without_valid_range(c, stub_source, capsys):
    with pytest.raises(ValueError) as e:
        c.load_dataset_zarr("store")
    assert str(e.value) == RANGE_ERROR
    assert capsys.readouterr().out == ">>> Using Zarr In-Memory Loader (variable=None) <<<\n"
    assert stub_source.instances == []


def test_zarr_estimate_text(c, stub_source, capsys):
    class Big(LoggingSource):
        n_timesteps, height, width, n_bands = 365, 1000, 1000, 1

        def read_timesteps(self, idx):
            raise RuntimeError("stop")

    sys.modules["dazuze.encoder.streaming_sources"].ZarrStreamingSource = Big
    with pytest.raises(RuntimeError, match="stop"):
        c.load_dataset_zarr("store", valid_range=(0, 1))
    line = capsys.readouterr().out.splitlines()[1]
    assert line == ("  Loading full volume into RAM: (365, 1000, 1000, 1) float32 ~1.5 GB, "
                    "normalised to [0, 1] by valid_range")
    assert not hasattr(c, "volume")


def test_zarr_nonfinite_values(c, stub_source):
    big = np.finfo(np.float32).max
    frames = np.ones((1, 2, 2, 3), np.float32)
    frames[0, 0, 0, 1] = np.nan
    frames[0, 0, 1, 2] = np.inf
    frames[0, 1, 0, 0] = -np.inf
    stub_source.next_frames = frames
    v, m = c.load_dataset_zarr("store", valid_range=(0, 10))
    assert v is frames  # contiguous float32: used in place, not copied
    assert m.tolist() == [[[True, True], [True, False]]]
    assert v[0, 0, 0].tolist() == [1.0, 0.0, 1.0]
    assert v[0, 0, 1].tolist() == [1.0, 1.0, big]
    assert v[0, 1, 0].tolist() == [-big, 1.0, 1.0]
    assert c.channel_ranges == [[0.0, 10.0]] * 3
    assert c.channel_ranges[0] is not c.channel_ranges[1]


def test_zarr_non_contiguous_frames_are_copied(c, stub_source):
    base = np.arange(2 * 3 * 4 * 2, dtype=np.float32).reshape(2, 3, 4, 2)
    frames = base[:, :, ::2]
    frames[0, 0, 0, 0] = np.nan
    stub_source.next_frames = frames
    v, m = c.load_dataset_zarr("store", valid_range=(0, 1))
    assert v.flags.c_contiguous and v is not frames and v.shape == (2, 3, 2, 2)
    assert m[0, 0, 0] and not m[0, 0, 1] and v[0, 0, 0, 0] == 0.0
    assert np.isnan(base[0, 0, 0, 0])  # the delivered array itself is not rewritten


def test_zarr_float64_and_large_frames_match_numpy(c, stub_source):
    rng = np.random.default_rng(3)
    frames = rng.random((3, 300, 400, 3)).astype(np.float32)  # large enough to run on several threads
    frames[rng.random(frames.shape) < 0.01] = np.nan
    frames[rng.random(frames.shape) < 0.001] = -np.inf
    expected_mask = ~np.isfinite(frames).all(axis=-1)
    expected = np.nan_to_num(frames.copy(), nan=0.0)
    stub_source.next_frames = frames
    v, m = c.load_dataset_zarr("store", valid_range=(0, 1))
    assert np.array_equal(m, expected_mask) and np.array_equal(v, expected)
    stub_source.next_frames = frames.astype(np.float64)
    stub_source.next_frames[0, 0, 0, 0] = np.nan
    v, m = c.load_dataset_zarr("store", valid_range=(0, 1))
    assert v.dtype == np.float64 and m[0, 0, 0] and v[0, 0, 0, 0] == 0.0


def test_zarr_bad_valid_range_after_cube(c, stub_source):
    with pytest.raises(IndexError):
        c.load_dataset_zarr("store", valid_range=(1,))
    assert hasattr(c, "volume") and not hasattr(c, "channel_ranges") and c.meta_info == {}


def test_zarr_load_ends_streaming_mode(c, stub_source):
    c.streaming_source = object()
    c.load_dataset_zarr("store", valid_range=(0, 1))
    assert c.streaming_source is None


def test_streaming_open(c, stub_source, capsys):
    c.volume, c.nodata_mask_vol = "cube", "mask"
    c.channel_ranges = [[0.0, 1.0]]
    c.meta_info.update({"data_range": [[0.0, 1.0]], "use_log": True})
    stub_source.next_frames = np.zeros((365, 100, 200, 1), np.float32)
    assert c.load_dataset_zarr_streaming("store") is None
    src = stub_source.instances[0]
    assert src.kw == [("zarr_path", "store"), ("variable", None), ("global_start_date", "S"),
                      ("global_end_date", "E"), ("scale_factor", None), ("valid_range", None),
                      ("dtype_np", np.float32)]
    assert src.log == ["meta", "scale_factor", "n_timesteps", "height", "width", "n_bands"]
    assert capsys.readouterr().out.splitlines() == [
        ">>> Using Zarr Streaming Mode (variable=None) <<<",
        "  Streaming source: 365 timesteps, 100 x 200 grid, 1 channel(s)"]
    assert c.streaming_source is src and c.volume is None and c.nodata_mask_vol is None
    assert c.channel_ranges == [[0.0, 1.0]] and c.meta_info["use_log"] is True
    assert c.meta_info["scale_factor"] == 0.25


def test_streaming_open_meta_failure_keeps_source(c, stub_source):
    c.volume = "cube"

    def bad():
        raise KeyError("meta")

    class Failing(stub_source):
        build_meta_info = staticmethod(bad)

    sys.modules["dazuze.encoder.streaming_sources"].ZarrStreamingSource = Failing
    with pytest.raises(KeyError):
        c.load_dataset_zarr_streaming("store")
    assert isinstance(c.streaming_source, Failing) and c.volume == "cube"


@pytest.mark.parametrize("method", ["load_dataset_zarr", "load_dataset_zarr_streaming"])
def test_missing_source_module_fails_before_banner(c, monkeypatch, capsys, method):
    monkeypatch.setitem(sys.modules, "dazuze.encoder.streaming_sources", None)
    with pytest.raises(ImportError):
        getattr(c, method)("store", valid_range=(0, 1))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("method", ["load_dataset_zarr", "load_dataset_zarr_streaming"])
def test_zarr_loads_report_a_missing_source_class_as_import_error(c, monkeypatch, capsys, method):
    mod = types.ModuleType("dazuze.encoder.streaming_sources")
    monkeypatch.setitem(sys.modules, "dazuze.encoder.streaming_sources", mod)
    with pytest.raises(ImportError) as e:
        getattr(c, method)("store", valid_range=(0, 1))
    assert str(e.value) == ("cannot import name 'ZarrStreamingSource' from 'dazuze.encoder.streaming_sources' "
                            "(unknown location)")
    assert e.value.name == "dazuze.encoder.streaming_sources"
    assert capsys.readouterr().out == ""


# --- the real datasets ------------------------------------------------------------------------

def test_real_folder_load(shared_data):
    import rasterio

    c = ZOLVCompressor(train_mode="native_cpu")
    v, m = c.load_dataset_folder(str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    assert v.shape == (12, 33, 81, 2) and v.dtype == np.float32 and v.flags.c_contiguous
    files = sorted((shared_data / "bcsd_1999_tif").glob("*.tif"))
    raw = np.stack([np.moveaxis(rasterio.open(f).read(), 0, -1) for f in files])
    assert np.array_equal(m, np.isnan(raw).any(axis=-1))
    assert np.array_equal(v[~m], raw[~m])
    assert len(c.meta_info["t_norms"]) == 12 and len(c.meta_info["timestamps"]) == 12
    assert c.meta_info["n_bands"] == 2 and (c.meta_info["height"], c.meta_info["width"]) == (33, 81)
    assert c.meta_info["band_names"] == ["pr", "tas"] and c.meta_info["crs"] == "EPSG:4326"
    assert c.trans_matrix == [[0.125, 0.0, -85.0], [0.0, -0.125, 37.125], [0.0, 0.0, 1.0]]


def test_real_zarr_in_memory_matches_folder(shared_data):
    c = ZOLVCompressor(train_mode="native_cpu")
    tif, tif_mask = c.load_dataset_folder(str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
    tif = tif.copy()
    v, m = c.load_dataset_zarr(str(shared_data / "bcsd_1999.zarr"), ["pr", "tas"], None, (-5.0, 400.0))
    assert np.array_equal(m, tif_mask)
    expected = (np.clip(tif, -5.0, 400.0) + 5.0) / np.float32(405.0 + 1e-6)
    assert np.allclose(v[~m], expected[~m], atol=1e-6) and not np.isnan(v).any()
    assert (v[m] == 0).all()
    assert c.channel_ranges == [[-5.0, 400.0], [-5.0, 400.0]] and c.meta_info["scale_factor"] == 1.0


def test_real_zarr_streaming(shared_data, capsys):
    c = ZOLVCompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(str(shared_data / "stageiv_precip.zarr"), valid_range=(0.0, 200.0))
    assert "  Streaming source: 23 timesteps, 118 x 87 grid, 1 channel(s)" in capsys.readouterr().out
    src = c.streaming_source
    frames = src.read_timesteps(np.array([0, 22], np.int64))
    assert frames.shape == (2, 118, 87, 1) and frames.dtype == np.float32
    assert np.nanmin(frames) >= 0 and np.nanmax(frames) <= 1
    assert len(c.meta_info["t_norms"]) == 23 and c.meta_info["n_bands"] == 1


def test_real_multi_variable_store_needs_a_variable(shared_data):
    c = ZOLVCompressor(train_mode="native_cpu")
    with pytest.raises(ValueError, match="several data variables"):
        c.load_dataset_zarr(str(shared_data / "bcsd_1999.zarr"), valid_range=(0, 1))
    assert not hasattr(c, "volume") and c.meta_info == {}


def test_generated_store_through_both_zarr_loads(tmp_path, capsys):
    from test_streaming_source import make_store

    a = np.array([[[0.0, 5.0], [np.nan, 10.0]], [[2.5, 20.0], [1.0, -9999.0]]], np.float32)
    b = np.ones_like(a)
    path = make_store(tmp_path / "g.zarr", {"a": a, "b": b}, times=(0, 1), fill_value=-9999.0,
                      attrs={"a": {"units": "mm"}})
    c = ZOLVCompressor(train_mode="native_cpu")
    v, m = c.load_dataset_zarr(path, ["a", "b"], None, (0.0, 10.0))
    assert m.tolist() == [[[False, False], [True, False]], [[False, False], [False, True]]]
    span = np.float32(10.0 + 1e-6)
    assert v[0, 0, 1, 0] == np.float32(5.0) / span and v[1, 0, 1, 0] == np.float32(10.0) / span  # clipped
    assert v[0, 1, 0].tolist() == [0.0, np.float32(1.0) / span] and v[1, 1, 1, 0] == 0.0
    assert c.meta_info["band_names"] == ["a", "b"] and c.meta_info["timestamps"] == [
        "2000-01-01T00:00:00", "2000-01-02T00:00:00"]
    c.load_dataset_zarr_streaming(path, "a", 2.0, (0.0, 40.0))
    assert "  Streaming source: 2 timesteps, 2 x 2 grid, 1 channel(s)" in capsys.readouterr().out
    assert c.meta_info["scale_factor"] == 2.0 and c.volume is None
    frames = c.streaming_source.read_timesteps(np.arange(2, dtype=np.int64))
    assert np.isnan(frames[0, 1, 0, 0]) and np.isnan(frames[1, 1, 1, 0])
    assert frames[1, 0, 1, 0] == np.float32(40.0) / np.float32(40.0 + 1e-6)
