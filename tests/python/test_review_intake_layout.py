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
