"""The compressor's and the training engine's public methods show their signatures and
docstrings to inspect and help()."""
import inspect
import pydoc

import numpy as np
import pytest

import dazuze.encoder.compressor as comp
import testkit as kit
from dazuze.encoder.native_trainer import NativeTrainer

PUBLIC = sorted(n for n in vars(comp.ZOLVCompressor) if not n.startswith("_") or n == "__init__")


@pytest.mark.parametrize("name", PUBLIC)
def test_every_public_method_has_a_signature_and_a_docstring(name):
    f = getattr(comp.ZOLVCompressor, name)
    sig = inspect.signature(f)
    assert list(sig.parameters)[0] == "self"
    doc = f.__doc__ or ""
    assert doc.strip(), name
    assert not doc.startswith(name + "(") and "self: object" not in doc  # no generated signature lines
    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert f"{name}{sig}" in text and doc.strip().splitlines()[0] in text


def test_signatures_carry_the_real_defaults_and_bind_like_the_calls():
    Z = comp.ZOLVCompressor
    fit = inspect.signature(Z.fit).parameters
    assert fit["epochs"].default == 100 and fit["lr"].default == 0.01 and fit["early_stop"].default is True
    assert inspect.signature(Z.prepare_training_data_optimized).parameters["block_size"].default == (1, 1)
    build = inspect.signature(Z.build_zolv_model).parameters
    assert build["xy_hash_size"].default is inspect.Parameter.empty and build["temporal_mode"].default == "hash3d"
    save = inspect.signature(Z.save_zolv).parameters
    assert save["quantization_bit"].default == 16 and save["residual_threshold"].default == 0.005
    bound = inspect.signature(Z(train_mode="native_cpu").fit)  # bound: self is gone
    assert list(bound.parameters)[0] == "epochs"
    inspect.signature(Z.__init__).bind(object(), "auto", None, None, "native_cpu")


# ---- training engine ---------------------------------------------------------------------------

EMPTY = inspect.Parameter.empty
# Parameters after self of every public method of the engine, with their defaults.
ENGINE_SIGNATURES = {
    "__init__": [("config", EMPTY), ("device", "wgpu"), ("threads", None), ("simd", True)],
    "initialize_weights": [("seed", 42)],
    "set_loss_weights": [("weights", EMPTY)],
    "train_step": [("coords", EMPTY), ("targets", EMPTY), ("lr", EMPTY)],
    "forward": [("coords", EMPTY)],
    "upload_training_pool": [("coords", EMPTY), ("targets", EMPTY)],
    "set_training_pool_importance_alpha": [("alpha", EMPTY)],
    "refresh_training_pool_cdf": [],
    "train_step_from_pool": [("n", EMPTY), ("lr", EMPTY), ("importance", False)],
    "train_step_from_pool_async": [("n", EMPTY), ("lr", EMPTY), ("importance", False)],
    "sample_training_pool": [("n", EMPTY), ("importance", False)],
    "train_step_from_pool_range": [("start", EMPTY), ("stride", EMPTY), ("count", EMPTY), ("lr", EMPTY)],
    "train_step_from_pool_range_async": [("start", EMPTY), ("stride", EMPTY), ("count", EMPTY), ("lr", EMPTY)],
    "export_weight_components": [],
    "load_weight_components": [("arrays", EMPTY)],
}
ENGINE_MEMBERS = {n: v for n, v in vars(NativeTrainer).items() if not n.startswith("_") or n == "__init__"}
ENGINE_PROPERTIES = sorted(n for n, v in ENGINE_MEMBERS.items() if isinstance(v, property))
ENGINE_METHODS = sorted(set(ENGINE_MEMBERS) - set(ENGINE_PROPERTIES))


def test_the_table_holds_every_public_engine_method():
    assert ENGINE_METHODS == sorted(ENGINE_SIGNATURES)


@pytest.mark.parametrize("name", ENGINE_METHODS)
def test_every_engine_method_has_its_signature_and_a_docstring(name):
    f = getattr(NativeTrainer, name)
    params = list(inspect.signature(f).parameters.values())
    assert params[0].name == "self" and params[0].default is EMPTY
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    assert [(p.name, p.default) for p in params[1:]] == ENGINE_SIGNATURES[name]
    doc = f.__doc__ or ""
    assert len(doc.strip().splitlines()) >= 2, name
    assert not doc.startswith(name + "(") and "self: " not in doc and ") ->" not in doc  # no generated lines
    assert name == "__init__" or "Returns" in doc
    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert f"{name}{inspect.signature(f)}" in text and doc.strip().splitlines()[0] in text


@pytest.mark.parametrize("name", ENGINE_PROPERTIES)
def test_every_engine_property_has_a_docstring(name):
    assert (ENGINE_MEMBERS[name].__doc__ or "").strip(), name


def test_engine_help_shows_the_class_its_constructor_and_its_units():
    text = pydoc.render_doc(NativeTrainer, renderer=pydoc.plaintext)
    assert "NativeTrainer(config, device='wgpu', threads=None, simd=True)" in text
    assert "train_step_from_pool(self, n, lr, importance=False)" in text
    for name in ("train_step", "forward", "upload_training_pool"):
        assert "float32 array [n, 3]" in getattr(NativeTrainer, name).__doc__


def test_engine_calls_bind_by_the_names_the_signatures_show():
    cfg = kit.engine_config(train_mode="native_cpu", xy_hash_size=256, xy_n_levels=2, t_hash_size=256,
                            t_n_levels=2, decoder_hidden=8)
    inspect.signature(NativeTrainer.__init__).bind(object(), cfg, "cpu", 1)
    eng = NativeTrainer(config=cfg, device="cpu", threads=1, simd=True)
    assert list(inspect.signature(eng.forward).parameters) == ["coords"]  # bound: self is gone
    coords = np.random.default_rng(0).random((8, 3), dtype=np.float32)
    targets = np.zeros((8, eng.output_dim), np.float32)
    eng.initialize_weights(seed=3)
    assert isinstance(eng.train_step(coords=coords, targets=targets, lr=0.01), float)
    assert eng.forward(coords=coords).shape == (8, eng.output_dim)
    eng.upload_training_pool(coords=coords, targets=targets)
    eng.set_training_pool_importance_alpha(alpha=1.0)
    rows = eng.sample_training_pool(n=4, importance=False)
    assert rows.dtype == np.int64 and rows.shape == (4,)
    assert isinstance(eng.train_step_from_pool(n=4, lr=0.01, importance=False), float)
    assert isinstance(eng.train_step_from_pool_range(start=0, stride=1, count=4, lr=0.01), float)
    arrays, names = eng.export_weight_components()
    eng.load_weight_components(arrays=arrays)
    assert eng.step_count == 0 and names[-1] == "decoder"
