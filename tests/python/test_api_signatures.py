"""The compressor's public methods show their signatures and docstrings to inspect and help()."""
import inspect
import pydoc

import pytest

import dazuze.encoder.compressor as comp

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
