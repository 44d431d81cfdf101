"""The C++/Python glue, one mechanism per test: module globals, text that is not
valid UTF-8 and str() of text subclasses, integers beyond 64 bits, names missing
from an imported module, the block-size rule and the initialiser's argument errors.

Each mechanism is exercised through the public calls that rely on it.
"""
import contextlib
import io
import os
import sys
import types

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from dazuze.encoder.compressor import ZOLVCompressor
import testkit as kit
from testkit import FakeEngine, patch_bar
from training_fixtures import make_compressor, patch_policies

TINY_MODEL = kit.model_settings(xy_hash_size=2 ** 10, xy_base_resolution=8, xy_n_levels=2, t_hash_size=2 ** 10,
                                t_base_resolution=4, t_n_levels=2, decoder_hidden=16, n_hidden_layers=1)

# The batch rules themselves (the training fixtures replace the module's names with stand-ins).
TRAINING_BATCH_SIZE = comp._native_training_batch_size
WORKLOAD_BATCH_SIZE = comp._native_workload_batch_size

def quietly(fn, *args, **kwargs):
    """Runs fn with stdout captured in a StringIO (which, unlike capsys, takes lone surrogates)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = fn(*args, **kwargs)
    return result, out.getvalue()


@pytest.fixture(scope="module")
def memory(shared_data):
    """A real engine over the real 12-frame GeoTIFF folder (untrained: the replays only need an engine)."""
    def build():
        z = ZOLVCompressor(train_mode="native_cpu")
        z.load_dataset_folder(str(shared_data / "bcsd_1999_tif"), expected_bands=2, scale_factor=1.0)
        z.prepare_training_data_optimized()
        z.build_zolv_model(**TINY_MODEL)
        return z
    return quietly(build)[0]


@pytest.fixture(scope="module")
def streamed(shared_data):
    def build():
        z = ZOLVCompressor(train_mode="native_cpu")
        z.load_dataset_zarr_streaming(str(shared_data / "bcsd_1999.zarr"), variable="pr", valid_range=(0.0, 900.0))
        z.prepare_training_data_optimized()
        z.build_zolv_model(**TINY_MODEL)
        return z
    return quietly(build)[0]


@pytest.fixture
def fresh(memory):
    """The real compressor with its configuration and layout record restored after the test."""
    config, meta = dict(memory.config), dict(memory.meta_info)
    yield memory
    memory.config.clear()
    memory.config.update(config)
    memory.meta_info.clear()
    memory.meta_info.update(meta)
    for name in ("_streaming_chunk_size",):
        memory.__dict__.pop(name, None)


# ---- module globals ------------------------------------------------------------------


def test_module_names_resolve_through_the_startup_module(monkeypatch):
    """Once the module's entry leaves sys.modules, its functions still see their own globals:
    no second start-up, no second class, patches of the module object take effect."""
    module = comp
    for name in ("DAZUZE_NATIVE_BATCH_CAP", "DAZUZE_NATIVE_BATCH_FRACTION", "DAZUZE_NATIVE_BATCH_MAX"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setitem(os.environ, "KMP_DUPLICATE_LIB_OK", "marker")
    monkeypatch.delitem(sys.modules, "dazuze.encoder.compressor")
    z, out = quietly(module.ZOLVCompressor, train_mode="native_cpu")
    assert type(z) is module.ZOLVCompressor and z.train_mode == "native_cpu"
    assert out.splitlines() == ["Using Float32 (High Precision) Mode.", "Training mode: native_cpu"]
    seen = []
    monkeypatch.setattr(module, "_floor_multiple", lambda value, multiple: seen.append((value, multiple)) or 4096)
    wgpu = types.SimpleNamespace(device="wgpu", storage_limit_bytes=1 << 30)
    size, reason = module._native_training_batch_size(wgpu, 1 << 20)
    assert seen and size == 4096 and reason.startswith("auto WGPU cap=4096")
    assert "dazuze.encoder.compressor" not in sys.modules
    assert os.environ["KMP_DUPLICATE_LIB_OK"] == "marker"


# ---- text: lone surrogates and str() of text subclasses ------------------------------


class Shown(str):
    """A text whose str() differs from its value, as an enum member's does."""

    def __str__(self):
        return "Shown." + self.upper()


@pytest.fixture
def fit_state(monkeypatch):
    patch_policies(monkeypatch)
    patch_bar(monkeypatch)
    for name in ("DAZUZE_NATIVE_RESIDENT_POOL", "DAZUZE_NATIVE_RESIDENT_POOL_FRACTION",
                 "DAZUZE_NATIVE_RESIDENT_POOL_MAX_MB"):
        monkeypatch.delenv(name, raising=False)
    calls = []

    def resident(self, **kw):
        calls.append(kw)
        if getattr(self, "resident_error", None) is not None:
            raise self.resident_error
        return True

    monkeypatch.setattr(comp.ZOLVCompressor, "_fit_native_resident_pools", resident)
    z = make_compressor(engine=FakeEngine(device="wgpu", storage_limit_bytes=2 ** 31))
    z.resident_calls = calls
    return z


def _fraction_env(monkeypatch, _z):
    monkeypatch.delenv("DAZUZE_NATIVE_BATCH_CAP", raising=False)
    monkeypatch.setitem(os.environb, b"DAZUZE_NATIVE_BATCH_FRACTION", b"0.5\xff")
    wgpu = types.SimpleNamespace(device="wgpu", storage_limit_bytes=1 << 30)
    with pytest.raises(ValueError, match="could not convert string to float: '0.5\\\\udcff'"):
        TRAINING_BATCH_SIZE(wgpu, 1024)


def _workload_env(monkeypatch, _z):
    monkeypatch.setitem(os.environb, b"DAZUZE_NATIVE_WORKLOAD_CAP", b"on\xff")
    assert WORKLOAD_BATCH_SIZE(4096, 100, 1) == (4096, None)


def _quantize_note(monkeypatch, z):
    monkeypatch.setattr(comp.ZOLVCompressor, "_compute_residuals_native", lambda self, t, b: "track")
    for value, shown in (("\ud800", "\ud800"), (Shown("int16"), "Shown.INT16")):
        assert quietly(z.compute_residuals, quantize=value) == (
            "track", "Native residuals currently store int8 residual payloads; ignoring quantize= " + shown + "\n")


def _train_mode_surrogate(monkeypatch, _z):
    with pytest.raises(ValueError, match="^train_mode must be one of: native_cpu, native_wgpu, tcnn_cuda$"):
        ZOLVCompressor(train_mode="\ud800")


def _train_mode_text_subclass(monkeypatch, _z):
    with pytest.raises(ValueError, match="^train_mode must be one of"):
        ZOLVCompressor(train_mode=Shown("native_cpu"))


def _tile_name_text_subclass(monkeypatch, z):
    class Loader:
        def load_folder_SoRVEN_LAI_FPAR(self, **kw):
            return np.zeros((1, 1, 1, 1), np.float32), np.zeros((1, 1, 1), bool), {}

    z.loader = Loader()
    out = quietly(z.load_dataset_folder, "dir", mode="sorven_lai_fpar", tile_name=Shown("h08v05"))[1]
    assert out.splitlines()[0] == ">>> Using SoRVEN Pair Loader (LAI + FPAR) for Tile Shown.H08V05 <<<"


def _loss_type_surrogate(monkeypatch, z):
    with pytest.raises(ValueError, match="loss_type='MSE' or 'MSE_RRMSE'"):
        quietly(z.fit, epochs=1, batch_size=16, loss_type="\udcff")


def _resident_switch_bytes(monkeypatch, z):
    monkeypatch.setitem(os.environb, b"DAZUZE_NATIVE_RESIDENT_POOL", b"\xff")
    assert quietly(z.fit, epochs=1, batch_size=16)[0] is True
    assert len(z.resident_calls) == 1


def _resident_fraction_bytes(monkeypatch, z):
    monkeypatch.setitem(os.environb, b"DAZUZE_NATIVE_RESIDENT_POOL_FRACTION", b"0.5\xff")
    with pytest.raises(ValueError, match="could not convert string to float"):
        quietly(z.fit, epochs=1, batch_size=16)


def _resident_error_text(monkeypatch, z):
    z.resident_error = RuntimeError("pool lost \udcff")
    done, out = quietly(z.fit, epochs=1, batch_size=16, early_stop=False)
    assert "Native resident GPU pool unavailable; using CPU batches: pool lost \udcff" in out.splitlines()
    assert done is True and z.model.lrs  # trained on host batches


@pytest.mark.parametrize("case", [
    _fraction_env,
    _workload_env,
    _quantize_note,
    _train_mode_surrogate,
    _train_mode_text_subclass,
    _tile_name_text_subclass,
    _loss_type_surrogate,
    _resident_switch_bytes,
    _resident_fraction_bytes,
    _resident_error_text,
], ids=lambda f: f.__name__.strip("_"))
def test_texts_cross_as_python_texts(case, monkeypatch, fit_state):
    case(monkeypatch, fit_state)


# ---- integers beyond 64 bits ----------------------------------------------------------


def _same_metrics(z, huge_args, plain_args):
    assert quietly(z.compute_quality_metrics, *huge_args)[0] == quietly(z.compute_quality_metrics, *plain_args)[0]


def _same_track(z, **over):
    def track(**kw):
        return quietly(z.compute_residuals, quantize="int8", **kw)[0]
    got, want = track(**over), track(batch_size=65536)
    assert all(np.array_equal(a, b) for a, b in zip(got, want))


def _fit_with_cap(z, monkeypatch):
    monkeypatch.setenv("DAZUZE_NATIVE_BATCH_CAP", "4096")
    done, out = quietly(z.fit, epochs=1, batch_size=2 ** 63, early_stop=False)
    assert done is True and "Native batch size auto-adjusted to 4096" in out


def _fit_refresh(z, monkeypatch):
    done, _ = quietly(z.fit, epochs=1, batch_size=4096, importance_sampling=True, imp_refresh_epochs=2 ** 64,
                      early_stop=False)
    assert done is True


@pytest.mark.parametrize("case", [
    pytest.param(lambda z, mp: _same_metrics(z, (2 ** 64,), (12,)), id="metrics-frames-2**64"),
    pytest.param(lambda z, mp: _same_metrics(z, (1e20,), (12,)), id="metrics-frames-1e20"),
    pytest.param(lambda z, mp: _same_metrics(z, (24, 2 ** 64), (24, 65536)), id="metrics-batch-2**64"),
    pytest.param(lambda z, mp: _same_track(z, batch_size=2 ** 64), id="residual-batch-2**64"),
    pytest.param(lambda z, mp: _fit_with_cap(z, mp), id="fit-batch-2**63-cap"),
    pytest.param(lambda z, mp: _fit_refresh(z, mp), id="fit-refresh-2**64"),
])
def test_huge_integers_are_bounded_before_conversion(case, fresh, monkeypatch):
    monkeypatch.delenv("DAZUZE_NATIVE_BATCH_CAP", raising=False)
    case(fresh, monkeypatch)


@pytest.mark.parametrize("batch", [0, -(2 ** 64)])
def test_huge_negative_batch_is_refused_with_its_value(fresh, batch):
    with pytest.raises(ValueError, match=f"residual batch_size must be at least 1, got {batch}$"):
        quietly(fresh.compute_residuals, batch_size=batch)


@pytest.mark.parametrize("call", [
    pytest.param("residuals", id="streaming-residuals"),
    pytest.param("fit", id="streaming-fit"),
])
def test_huge_streaming_chunk_size(streamed, call):
    def run(chunk):
        streamed._streaming_chunk_size = chunk
        try:
            if call == "residuals":
                return quietly(streamed.compute_residuals, quantize="int8")[0]
            return quietly(streamed.fit, epochs=1, batch_size=4096, early_stop=False)[0]
        finally:
            del streamed._streaming_chunk_size
    got = run(10 ** 19)
    if call == "residuals":
        want = run(12)  # one chunk of the source's 12 frames
        assert all(np.array_equal(a, b) for a, b in zip(got, want))
    else:
        assert got is True


# ---- names missing from an imported module ----------------------------------------------


def _build_model(z):
    z.build_zolv_model(**TINY_MODEL)


def _zarr_load(z):
    z.load_dataset_zarr("store.zarr", valid_range=(0, 1))


def _chunk_meta(z):
    z._build_chunk_meta({}, has_residuals=False, residual_info_dict=None)


def _container(z):
    z._write_v09_container("out.zolv", None, b"")


def _outer_meta(z):
    z._build_outer_meta([1, 1, 1, 1])


@pytest.mark.parametrize("module, name, call", [
    ("dazuze.encoder.native_trainer", "NativeTrainer", _build_model),
    ("dazuze.encoder.streaming_sources", "ZarrStreamingSource", _zarr_load),
    ("dazuze.format.chunk_io", "ChunkMeta", _chunk_meta),
    ("dazuze.format.manifest", "Manifest", _container),
    ("dazuze.format.meta", "Meta", _outer_meta),
], ids=lambda v: v if isinstance(v, str) else v.__name__.strip("_"))
def test_missing_names_raise_import_error(monkeypatch, module, name, call):
    """A module that imports but lacks the name fails as `from module import name` does."""
    z = make_compressor()
    z.meta_info["norm_mode"] = 3
    stub = types.ModuleType(module)
    stub.__file__ = "/stub/" + module.replace(".", "/") + ".py"
    monkeypatch.setitem(sys.modules, module, stub)
    with pytest.raises(ImportError) as info:
        quietly(call, z)
    assert str(info.value) == f"cannot import name '{name}' from '{module}' ({stub.__file__})"
    assert info.value.name == module and info.value.path == stub.__file__


def test_missing_name_without_location_and_submodule_fallback(monkeypatch):
    z = make_compressor()
    z.meta_info["norm_mode"] = 3
    stub = types.ModuleType("dazuze.encoder.native_trainer")
    monkeypatch.setitem(sys.modules, stub.__name__, stub)
    with pytest.raises(ImportError, match=r"^cannot import name 'NativeTrainer' from "
                                          r"'dazuze.encoder.native_trainer' \(unknown location\)$"):
        quietly(z.build_zolv_model, **TINY_MODEL)
    # a name found as a submodule under the module's own name is taken, as a from-import takes it
    seen = []
    monkeypatch.setitem(sys.modules, stub.__name__ + ".NativeTrainer", lambda config, device: seen.append(device) or 1 / 0)
    with pytest.raises(ZeroDivisionError):
        quietly(z.build_zolv_model, **TINY_MODEL)
    assert seen == ["cpu"]


# ---- the block-size rule -----------------------------------------------------------------

SHAPE = r"block_size must hold exactly two values \(block height, block width\)"
BELOW = r"block_size entries must be at least 1, got \[0, 1\]"
DIFFERS = r"^model block_size \[1, 1\] differs from the prepared layout's block_size \[2, 2\]"


def _fit(z):
    z.fit(epochs=1, batch_size=4096)


def _metrics(z):
    z.compute_quality_metrics()


def _residuals(z):
    z.compute_residuals()


def _save(z):
    z._build_v09_artifacts(quantization_bit=16, mask_mode="static")


ENTRIES = [_fit, _metrics, _residuals, _save]


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("where, value, message", [
    ("meta_info", (1,), SHAPE),
    ("meta_info", [1, 1, 9], SHAPE),
    ("meta_info", 5, SHAPE),
    ("meta_info", [0, 1], BELOW),
    ("meta_info", [2, 2], DIFFERS),
])
def test_one_block_size_rule_everywhere(fresh, entry, where, value, message):
    getattr(fresh, where)["block_size"] = value
    with pytest.raises(ValueError, match=message):
        quietly(entry, fresh)


@pytest.mark.parametrize("entry", [_fit, _metrics, _residuals], ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("value, message", [((1,), SHAPE), ([1, 1, 9], SHAPE), ([0, 1], BELOW)])
def test_model_block_size_rule(fresh, entry, value, message):
    """The model's own value (the save takes the engine's, which overrides config)."""
    fresh.meta_info.pop("block_size")
    fresh.config["block_size"] = value
    with pytest.raises(ValueError, match=message):
        quietly(entry, fresh)


# ---- the initialiser's arguments ----------------------------------------------------------


class _PythonInit:
    def __init__(self, train_dtype="auto", global_start_date=None, global_end_date=None, train_mode="native_wgpu"):
        pass


@pytest.mark.parametrize("args, kwargs", [
    ((None, "auto", None, None, "native_cpu", "extra"), {}),
    ((None,), {"foo": 1}),
    ((None, "auto"), {"train_dtype": "auto"}),
    ((), {}),
    ((None,), {"self": None}),
])
def test_init_argument_errors_read_as_init(args, kwargs):
    def message(init, obj):
        call_args = tuple(obj if a is None and i == 0 else a for i, a in enumerate(args))
        with pytest.raises(TypeError) as info:
            init(*call_args, **kwargs)
        return str(info.value)
    want = message(_PythonInit.__init__, object.__new__(_PythonInit)).replace("_PythonInit", "ZOLVCompressor")
    assert message(ZOLVCompressor.__init__, object.__new__(ZOLVCompressor)) == want


def test_constructor_with_an_unknown_keyword(capsys):
    with pytest.raises(TypeError, match=r"^ZOLVCompressor.__init__\(\) got an unexpected keyword argument 'foo'$"):
        ZOLVCompressor(train_mode="native_cpu", foo=1)
    assert capsys.readouterr().out == ""


# ---- log1p's error handler on the worker threads -------------------------------------------


def test_log1p_error_callback_reaches_every_chunk():
    n = 2 ** 23 + 3  # large enough to run in several chunks
    vol = np.zeros((1, 1, n, 1), np.float32)
    vol[0, 0, -1, 0] = -2.0  # log1p gives NaN: "invalid value"
    c = quietly(ZOLVCompressor, train_mode="native_cpu")[0]
    c.volume, c.nodata_mask_vol = vol, np.zeros((1, 1, n), bool)
    c.meta_info.update(t_norms=[0.0], height=1, width=n, n_bands=1)
    seen = []
    with np.errstate(invalid="call", call=lambda kind, flag: seen.append(kind)):
        quietly(c.prepare_training_data_optimized, use_log=True)
    assert seen and c.cpu_values is not None


# ---- the folder load's order ---------------------------------------------------------------


@pytest.mark.parametrize("tile, expected", [
    (None, ValueError),
    ("h08v05", AttributeError),
])
def test_folder_load_checks_and_banner_before_the_loader(tile, expected):
    z = make_compressor()
    del z.loader
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(expected):
        z.load_dataset_folder("dir", mode="sorven_lai_fpar", tile_name=tile)
    if tile is not None:
        assert out.getvalue().startswith(">>> Using SoRVEN Pair Loader (LAI + FPAR) for Tile h08v05 <<<")


# ---- the importance share of the resident driver -------------------------------------------


@pytest.mark.parametrize("value", ["1e12", "1e300"])
def test_large_finite_importance_share_is_accepted(monkeypatch, value):
    import pools_fixtures as pf
    from test_resident_pools import resident_args

    pf.patch_services(monkeypatch)
    kit.patch_bar(monkeypatch)
    monkeypatch.setenv("DAZUZE_IMPORTANCE_EXTRA_FRAC", value)
    z = quietly(ZOLVCompressor, train_mode="native_cpu")[0]
    z.model = kit.RecordingEngine(device="wgpu", learn=False)
    # every epoch is a warm-up epoch, so the huge share adds no step
    args = resident_args(256, 64, 256, epochs=1, imp_warmup_frac=1.0)
    done, out = quietly(z._fit_native_resident_pools, **args)
    assert done is True and "+ 0 importance" in out
