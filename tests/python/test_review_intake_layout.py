"""Review findings for intake, layout and model setup: each test pins one fixed fault."""
import sys
import types

import numpy as np
import pytest

import dazuze.encoder.compressor as comp


@pytest.fixture
def c(capsys):
    obj = comp.ZOLVCompressor(train_mode="native_cpu")
    capsys.readouterr()
    return obj


# --- imports inside the methods follow `from module import name` ------------------------------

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


def test_build_reports_a_missing_engine_class_as_python_does(c, monkeypatch):
    mod = types.ModuleType("dazuze.encoder.native_trainer")
    monkeypatch.setitem(sys.modules, "dazuze.encoder.native_trainer", mod)
    c.meta_info["n_bands"] = 1
    with pytest.raises(ImportError) as e:
        c.build_zolv_model(*range(13))
    assert str(e.value) == ("cannot import name 'NativeTrainer' from 'dazuze.encoder.native_trainer' "
                            "(unknown location)")
    assert e.value.name == "dazuze.encoder.native_trainer"


# --- importance sampler: prediction and targets broadcast as NumPy does ------------------------

class ConstantEngine:
    def __init__(self, columns):
        self.columns = columns

    def forward(self, coords):
        return np.full((coords.shape[0], self.columns), 3.0, np.float32)


@pytest.mark.parametrize("outputs, columns", [(1, 0), (0, 1), (0, 0)])
def test_sampler_with_an_empty_output_axis_is_uniform(c, outputs, columns):
    # NumPy broadcasts (n, 1) against (n, 0) to (n, 0): the mean over no outputs is NaN, so the
    # weights fall back to uniform. Nothing may be read from the empty axis.
    c.model = ConstantEngine(outputs)
    xyz = np.array([[0.25, 0.5], [0.75, 0.5]], np.float32)
    times = np.array([0.0, 1.0], np.float32)
    values = np.ones((4, columns), np.float32)
    with np.errstate(all="ignore"):
        local, block_cdf, totals, size = c._native_importance_sampler(
            values, np.arange(4, dtype=np.int64), xyz, times, 2, 1, 1.0)
    assert local.tolist() == [1.0, 2.0, 3.0, 4.0]
    assert block_cdf.tolist() == [4.0] and totals.tolist() == [4.0] and size == 1048576


# --- unpacking follows the interpreter ---------------------------------------------------------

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
