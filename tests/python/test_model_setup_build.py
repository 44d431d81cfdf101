"""build_zolv_model: the configuration record, engine creation and its messages (stub engine)."""
import sys
import types

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
from testkit import R, BuiltEngine, model_settings

SETTINGS = model_settings(xy_hash_size=2 ** 14, xy_n_levels=8, t_hash_size=2 ** 10, t_base_resolution=4, t_n_levels=4,
                          t_per_level_scale=2.0, spatial_scale=1.0, decoder_hidden=32)

# The configuration record holds the entries of the reference one, in its order.
KEYS = list(R)


@pytest.fixture
def stub_engine(monkeypatch):
    mod = types.ModuleType("dazuze.encoder.native_trainer")
    mod.NativeTrainer = BuiltEngine
    BuiltEngine.instances = []
    monkeypatch.setitem(sys.modules, "dazuze.encoder.native_trainer", mod)
    return mod


def loaded(mode="native_cpu", **meta):
    c = comp.ZOLVCompressor(train_mode=mode)
    c.meta_info.update(n_bands=2, **meta)
    return c


def test_record_keys_order_and_identity(stub_engine, capsys):
    c = loaded()
    xy = np.int64(4096)
    scale = np.float32(1.5)
    capsys.readouterr()
    model = c.build_zolv_model(**dict(SETTINGS, xy_hash_size=xy, xy_per_level_scale=scale))
    cfg = c.config
    assert list(cfg) == KEYS
    assert cfg["xy_hash_size"] is xy and cfg["xy_per_level_scale"] is scale
    assert cfg["type"] == "ZOLVNetwork" and cfg["train_mode"] == "native_cpu" and cfg["n_bands"] == 2
    assert cfg["spatial_dims"] == 2 and cfg["block_size"] == [1, 1] and cfg["temporal_mode"] == "hash3d"
    assert cfg["enable_deformation"] is False and cfg["disable_temporal"] is False
    assert cfg["ref_t_for_deformation"] == -1.0
    assert model is c.model and model.config is cfg and model.requested_device == "cpu" and model.seeds == [42]
    assert c.native_fallback_reason == ""
    assert capsys.readouterr().out == (
        "Building ZOLV Model (Quality: xy=4096, t=1024, disable_temporal=False)...\n"
        "Detected Spatial Dims: 2 (based on norm_mode=3)\n"
        "Native trainer ready: native_cpu (stub adapter, portable f32)\n")


def test_conversions(stub_engine, capsys):
    c = loaded(norm_mode=3.0)
    ref = 0.25
    c.build_zolv_model(*SETTINGS.values(), None, 5, 1, (2.9, 1.2), "hash2d", *(["junk"] * 10))
    cfg = c.config
    assert cfg["enable_deformation"] is False and cfg["ref_t_for_deformation"] == 5.0
    assert type(cfg["ref_t_for_deformation"]) is float
    assert cfg["disable_temporal"] is True and cfg["block_size"] == [2, 1] and cfg["temporal_mode"] == "hash2d"
    assert "disable_temporal=1)" in capsys.readouterr().out
    c.build_zolv_model(**SETTINGS, ref_t_for_deformation=ref, block_size=[4, 4, 9])
    assert c.config["ref_t_for_deformation"] is ref and c.config["block_size"] == [4, 4]
    c.build_zolv_model(**SETTINGS, ref_t_for_deformation="0.5", block_size=("3", 2.0))
    assert c.config["ref_t_for_deformation"] == 0.5 and c.config["block_size"] == [3, 2]


def test_wgpu_fallback_lines(stub_engine, capsys):
    c = loaded(mode="native_wgpu")
    capsys.readouterr()
    c.build_zolv_model(**SETTINGS)
    out = capsys.readouterr().out.splitlines()
    assert c.model.requested_device == "wgpu"
    assert out[-2:] == ["Native trainer ready: native_cpu (stub adapter, portable f32)",
                        "Native WGPU unavailable; using CPU fallback: no adapter"]
    assert c.native_fallback_reason == "no adapter"


def test_cooperative_matrix_line(stub_engine, capsys, monkeypatch):
    monkeypatch.setattr(BuiltEngine, "device_for", {"wgpu": "wgpu", "cpu": "cpu"})
    c = loaded(mode="native_wgpu")
    capsys.readouterr()
    c.build_zolv_model(**SETTINGS)
    assert capsys.readouterr().out.splitlines()[-1] == \
        "Native trainer ready: native_wgpu (stub adapter, cooperative matrix)"


def test_second_build_replaces_record_and_engine(stub_engine):
    c = loaded()
    c.build_zolv_model(**SETTINGS)
    first_cfg, first_model = c.config, c.model
    c.build_zolv_model(**SETTINGS)
    assert c.config is not first_cfg and c.model is not first_model and c.model.seeds == [42]


def test_fresh_object_key_error(stub_engine, capsys):
    c = comp.ZOLVCompressor(train_mode="native_cpu")
    before = dict(c.__dict__)
    capsys.readouterr()
    with pytest.raises(KeyError, match="n_bands"):
        c.build_zolv_model(**SETTINGS)
    assert capsys.readouterr().out.startswith("Building ZOLV Model (Quality: xy=16384, t=1024")
    assert c.__dict__.keys() == before.keys()


@pytest.mark.parametrize("mode, dims", [(1, 3), (2, 2), ("3", 3)])
def test_rejected_norm_modes(stub_engine, capsys, mode, dims):
    c = loaded(norm_mode=mode)
    capsys.readouterr()
    with pytest.raises(ValueError, match="^native training integration currently requires cords_norm_mode=3$"):
        c.build_zolv_model(**SETTINGS)
    assert f"Detected Spatial Dims: {dims} (based on norm_mode={mode})" in capsys.readouterr().out
    assert not hasattr(c, "config") and c.model is None


@pytest.mark.parametrize("kwargs, exc", [(dict(block_size=(3,)), IndexError), (dict(block_size=5), TypeError),
                                         (dict(block_size=("a", 1)), ValueError),
                                         (dict(ref_t_for_deformation="x"), ValueError)])
def test_bad_block_or_reference_time(stub_engine, kwargs, exc):
    c = loaded()
    with pytest.raises(exc):
        c.build_zolv_model(**SETTINGS, **kwargs)
    assert not hasattr(c, "config")


def test_other_backend_returns_none(stub_engine, capsys):
    c = loaded()
    c.train_backend = "tcnn"
    capsys.readouterr()
    assert c.build_zolv_model(**SETTINGS) is None
    assert len(capsys.readouterr().out.splitlines()) == 2
    assert not hasattr(c, "config") and c.model is None and not BuiltEngine.instances
    with pytest.raises(IndexError):
        c.build_zolv_model(**SETTINGS, block_size=[1])


def test_engine_failures_leave_state_as_documented(stub_engine, monkeypatch):
    c = loaded()
    c.build_zolv_model(**SETTINGS)
    old_model, old_reason = c.model, c.native_fallback_reason

    def boom(self, seed):
        raise RuntimeError("seed failed")

    monkeypatch.setattr(BuiltEngine, "initialize_weights", boom)
    c.native_fallback_reason = "old"
    with pytest.raises(RuntimeError, match="seed failed"):
        c.build_zolv_model(**SETTINGS)
    assert c.model is not old_model and c.native_fallback_reason == "old"

    class NoDevice:
        def __init__(self, config, device):
            self.fallback_reason = "r"

        def initialize_weights(self, seed):
            pass

    stub_engine.NativeTrainer = NoDevice
    with pytest.raises(AttributeError):
        c.build_zolv_model(**SETTINGS)
    assert c.native_fallback_reason == "r"

    def refuse(config, device):
        raise OSError("no engine")

    stub_engine.NativeTrainer = refuse
    with pytest.raises(OSError):
        c.build_zolv_model(**SETTINGS)
    assert isinstance(c.model, NoDevice)


def test_engine_module_imported_at_each_build(monkeypatch):
    mod = types.ModuleType("dazuze.encoder.native_trainer")
    monkeypatch.setitem(sys.modules, "dazuze.encoder.native_trainer", mod)
    c = loaded()
    with pytest.raises(ImportError):
        c.build_zolv_model(**SETTINGS)
    assert hasattr(c, "config") is False
    mod.NativeTrainer = BuiltEngine
    assert isinstance(c.build_zolv_model(**SETTINGS), BuiltEngine)


def test_build_reports_a_missing_engine_class_as_python_does(monkeypatch):
    mod = types.ModuleType("dazuze.encoder.native_trainer")
    monkeypatch.setitem(sys.modules, "dazuze.encoder.native_trainer", mod)
    c = loaded()
    c.meta_info["n_bands"] = 1
    with pytest.raises(ImportError) as e:
        c.build_zolv_model(*range(13))
    assert str(e.value) == ("cannot import name 'NativeTrainer' from 'dazuze.encoder.native_trainer' "
                            "(unknown location)")
    assert e.value.name == "dazuze.encoder.native_trainer"


def test_argument_errors(stub_engine):
    c = loaded()
    with pytest.raises(TypeError):
        c.build_zolv_model(*list(SETTINGS.values())[:12])
    with pytest.raises(TypeError):
        c.build_zolv_model(**SETTINGS, nonsense=1)


def test_docstrings():
    Z = comp.ZOLVCompressor
    assert Z.prepare_training_data_optimized.__doc__ == "Prepare training data through the Native NumPy pipeline."
    assert Z._prepare_training_data_native.__doc__ == "Prepare the first productized native layout with NumPy only."
    assert Z._native_importance_sampler.__doc__ == "Build hierarchical CDFs without a full-size float64 allocation."
    assert comp._native_rrmse_loss_weights.__doc__ == "Return mean-one output weights for band-wise relative MSE."
    assert comp._native_training_batch_size.__doc__ == \
        "Choose a WGPU-safe batch size from adapter limits, with env override."
    assert comp._sample_hierarchical_cdf.__doc__ == \
        "Draw weighted indices from block-level float64 and local float32 CDFs."
    assert comp._flatten_hierarchical_cdf.__doc__ == \
        "Convert the block-local CPU sampler CDF into one GPU-searchable CDF."
