import datetime as dt
import sys
import types

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.encoder.compressor import ZOLVCompressor

MODE_ERROR = "train_mode must be one of: native_cpu, native_wgpu, tcnn_cuda"
DTYPE_ERROR = "Native-only training currently requires train_dtype='float32'."
TCNN_ERROR = ("train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA "
              "and tiny-cuda-nn's torch bindings importable as 'tinycudann'.")

ATTRIBUTE_ORDER = [
    "train_mode", "train_backend", "native_device", "device", "meta_info", "model", "global_start_date",
    "global_end_date", "time_lut", "xyz_cache", "train_dtype_str", "use_amp", "dtype_np", "bytes_per_pixel",
    "cpu_values", "cpu_mask", "streaming_source", "loader",
]


@pytest.mark.parametrize("given, expected", [
    ("native_wgpu", "native_wgpu"), ("NATIVE_CPU", "native_cpu"), ("Native_Wgpu", "native_wgpu"),
    ("tcnn", "tcnn_cuda"), ("TcNn", "tcnn_cuda"), ("TCNN_CUDA", "tcnn_cuda"),
    (None, "native_wgpu"), ("", "native_wgpu"), (False, "native_wgpu"), (0, "native_wgpu"), ([], "native_wgpu"),
])
def test_resolve_train_mode(given, expected):
    assert comp._resolve_train_mode(given) == expected


@pytest.mark.parametrize("bad", [" native_cpu", "native_cpu ", "native-cpu", "cpu", True, "tcnn_cpu"])
def test_resolve_train_mode_rejects(bad):
    with pytest.raises(ValueError) as e:
        comp._resolve_train_mode(bad)
    assert str(e.value) == MODE_ERROR


def test_resolve_train_mode_default():
    assert comp._resolve_train_mode() == "native_wgpu"


def test_default_construction_state_and_lines(capsys):
    c = ZOLVCompressor()
    assert capsys.readouterr().out == "Using Float32 (High Precision) Mode.\nTraining mode: native_wgpu\n"
    assert list(vars(c)) == ATTRIBUTE_ORDER
    assert (c.train_mode, c.train_backend, c.native_device, c.device) == ("native_wgpu", "native", "wgpu", "cpu")
    assert c.meta_info == {} and type(c.meta_info) is dict
    for name in ("model", "global_start_date", "global_end_date", "time_lut", "xyz_cache", "cpu_values",
                 "cpu_mask", "streaming_source"):
        assert getattr(c, name) is None
    assert c.train_dtype_str == "float32" and c.use_amp is False
    assert c.dtype_np is np.float32 and c.bytes_per_pixel == 4
    assert isinstance(c.loader, comp.ZOLVDatasetLoader)
    assert c.loader.dtype == np.float32
    assert not hasattr(c, "volume") and not hasattr(c, "channel_ranges")


def test_native_cpu_and_positional_mode(capsys):
    c = ZOLVCompressor(train_mode="native_cpu")
    assert (c.native_device, c.device) == ("cpu", "cpu")
    c = ZOLVCompressor("auto", None, None, "native_cpu")
    assert c.train_mode == "native_cpu"
    assert capsys.readouterr().out.endswith("Training mode: native_cpu\n")


@pytest.mark.parametrize("value", ["text", dt.date(2020, 1, 2), None, np.datetime64("2001-01-01")])
def test_dates_stored_unchanged(value):
    c = ZOLVCompressor(global_start_date=value, global_end_date=value, train_mode="native_cpu")
    assert c.global_start_date is value and c.global_end_date is value


@pytest.mark.parametrize("dtype", ["float16", "FLOAT32", None])
def test_dtype_rejected_before_printing(dtype, capsys):
    with pytest.raises(ValueError) as e:
        ZOLVCompressor(train_dtype=dtype)
    assert str(e.value) == DTYPE_ERROR
    assert capsys.readouterr().out == ""


def test_dtype_error_leaves_first_ten_attributes():
    obj = object.__new__(ZOLVCompressor)
    with pytest.raises(ValueError):
        ZOLVCompressor.__init__(obj, "float16")
    assert list(vars(obj)) == ATTRIBUTE_ORDER[:10]


def test_invalid_mode_creates_nothing(capsys):
    with pytest.raises(ValueError) as e:
        ZOLVCompressor(train_mode="cuda")
    assert str(e.value) == MODE_ERROR
    assert capsys.readouterr().out == ""


def test_objects_are_independent():
    a, b = ZOLVCompressor(), ZOLVCompressor()
    assert a.meta_info is not b.meta_info and a.loader is not b.loader


def test_loader_is_looked_up_at_call_time(monkeypatch):
    made = []

    class Loader:
        def __init__(self, **kw):
            made.append(kw)

    monkeypatch.setattr(comp, "ZOLVDatasetLoader", Loader)
    c = ZOLVCompressor()
    assert isinstance(c.loader, Loader) and made == [{"dtype": np.float32}]


def test_loader_failure_leaves_seventeen_attributes(monkeypatch):
    def boom(**kw):
        raise OSError("no loader")

    monkeypatch.setattr(comp, "ZOLVDatasetLoader", boom)
    obj = object.__new__(ZOLVCompressor)
    with pytest.raises(OSError, match="no loader"):
        ZOLVCompressor.__init__(obj)
    assert list(vars(obj)) == ATTRIBUTE_ORDER[:17]


# --- CUDA hand-over --------------------------------------------------------------------------

class _Recorder:
    calls = []

    def __init__(self, *args, **kwargs):
        type(self).calls.append((args, kwargs))
        self.args, self.kwargs = args, kwargs


@pytest.fixture
def tcnn_stub(monkeypatch):
    mod = types.ModuleType("dazuze.encoder.tcnn_compressor")

    class TcnnZOLVCompressor(_Recorder):
        calls = []

    mod.ZOLVCompressor = TcnnZOLVCompressor
    monkeypatch.setitem(sys.modules, "dazuze.encoder.tcnn_compressor", mod)
    return TcnnZOLVCompressor


def test_tcnn_handover_by_keyword(tcnn_stub, capsys):
    kwargs = {"train_mode": "tcnn", "global_start_date": "2000-01-01"}
    obj = ZOLVCompressor("auto", **kwargs)
    assert isinstance(obj, tcnn_stub) and not isinstance(obj, ZOLVCompressor)
    assert tcnn_stub.calls == [(("auto",), {"train_mode": "tcnn_cuda", "global_start_date": "2000-01-01"})]
    assert kwargs["train_mode"] == "tcnn"  # the caller's mapping is not touched
    assert capsys.readouterr().out == ""  # no initialiser ran


def test_tcnn_handover_by_position_replaces_the_positional_mode(tcnn_stub):
    obj = ZOLVCompressor("auto", None, None, "TCNN", extra=1)
    assert obj.args == ("auto", None, None, "tcnn_cuda")
    assert obj.kwargs == {"extra": 1}


def test_tcnn_handover_when_class_derives_from_compressor(monkeypatch, capsys):
    mod = types.ModuleType("dazuze.encoder.tcnn_compressor")

    class Derived(ZOLVCompressor):
        pass

    mod.ZOLVCompressor = lambda *a, **k: object.__new__(Derived)
    monkeypatch.setitem(sys.modules, "dazuze.encoder.tcnn_compressor", mod)
    obj = ZOLVCompressor(train_mode="tcnn_cuda")
    # an instance of the class being constructed gets the initialiser with the caller's arguments
    assert isinstance(obj, Derived) and obj.train_mode == "tcnn_cuda" and obj.device == "cuda"


@pytest.mark.parametrize("make_module", [
    lambda: None,                                               # package module absent
    lambda: types.ModuleType("dazuze.encoder.tcnn_compressor"),  # class missing in it
])
def test_tcnn_missing_raises_chained_import_error(monkeypatch, make_module):
    mod = make_module()
    if mod is None:
        monkeypatch.setitem(sys.modules, "dazuze.encoder.tcnn_compressor", None)
    else:
        monkeypatch.setitem(sys.modules, "dazuze.encoder.tcnn_compressor", mod)
    with pytest.raises(ImportError) as e:
        ZOLVCompressor(train_mode="tcnn_cuda")
    assert str(e.value) == TCNN_ERROR
    assert type(e.value) is ImportError
    assert isinstance(e.value.__cause__, ImportError)
    assert e.value.__suppress_context__


def test_tcnn_really_absent():
    with pytest.raises(ImportError) as e:
        ZOLVCompressor(train_mode="tcnn")
    assert str(e.value) == TCNN_ERROR
    assert isinstance(e.value.__cause__, ModuleNotFoundError)


def test_tcnn_import_other_error_passes(monkeypatch):
    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "dazuze.encoder.tcnn_compressor":
                raise RuntimeError("broken finder")
            return None

    monkeypatch.delitem(sys.modules, "dazuze.encoder.tcnn_compressor", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Finder()] + sys.meta_path)
    with pytest.raises(RuntimeError, match="broken finder"):
        ZOLVCompressor(train_mode="tcnn")


def test_subclass_is_never_handed_over(tcnn_stub):
    class Sub(ZOLVCompressor):
        pass

    obj = Sub(train_mode="tcnn_cuda")
    assert type(obj) is Sub and tcnn_stub.calls == []
    assert (obj.train_backend, obj.native_device, obj.device) == ("tcnn", None, "cuda")


def test_subclass_invalid_mode_fails_in_initialiser():
    class Sub(ZOLVCompressor):
        pass

    with pytest.raises(ValueError, match=MODE_ERROR):
        Sub(train_mode="bogus")
