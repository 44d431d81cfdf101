"""The shared stand-ins against the real parts they stand for: the engine, the progress bar,
the streaming source and the objects the format library reads."""
import ast
import inspect
import re

import numpy as np
import pytest

import testkit as kit
from dazuze.encoder.native_trainer import NativeTrainer
from dazuze.encoder.streaming_sources import ZarrStreamingSource

NO_DEFAULT = inspect.Parameter.empty


def bound_parameters(func):
    """(name, default) of each parameter after self, from the signature the compiled binding
    shows to inspect.signature."""
    params = list(inspect.signature(func).parameters.values())
    assert params and params[0].name == "self", f"{func.__name__} does not take self first"
    return [(p.name, p.default) for p in params[1:]]


def _split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:])
    return [p.strip() for p in parts]


def docstring_parameters(name, func):
    """(name, default) of each parameter after self of a Cython method, which shows no signature
    to inspect but writes `Class.name(self, a=default)` at the head of its docstring."""
    head = func.__doc__.strip().splitlines()[0]
    m = re.match(rf"(?:\w+\.)?{name}\((.*)\)$", head)
    assert m, f"no signature in the docstring of {name}: {head!r}"
    out = []
    for part in _split_top_level(m.group(1))[1:]:
        pname, _, default = part.partition("=")
        out.append((pname.strip(), ast.literal_eval(default.strip()) if default else NO_DEFAULT))
    return out


def python_parameters(func):
    params = list(inspect.signature(func).parameters.values())[1:]
    return [(p.name, p.default) for p in params if p.kind not in (p.VAR_KEYWORD, p.KEYWORD_ONLY)]


def real_members(cls):
    methods = {n for n, v in vars(cls).items() if not n.startswith("_") and callable(v)}
    properties = {n for n, v in vars(cls).items() if isinstance(v, property)}
    return methods, properties


ENGINE_METHODS, ENGINE_PROPERTIES = real_members(NativeTrainer)
FAKE_ONLY = {"names"}  # the call log of RecordingEngine by name


def test_the_engine_methods_are_read_from_the_binding():
    assert {"forward", "train_step", "upload_training_pool", "export_weight_components"} <= ENGINE_METHODS
    assert {"device", "output_dim", "storage_limit_bytes"} <= ENGINE_PROPERTIES
    assert bound_parameters(NativeTrainer.train_step_from_pool) == [
        ("n", NO_DEFAULT), ("lr", NO_DEFAULT), ("importance", False)]


@pytest.mark.parametrize("fake", [kit.FakeEngine, kit.BuiltEngine, kit.RecordingEngine])
@pytest.mark.parametrize("method", sorted(ENGINE_METHODS))
def test_fake_engine_has_each_engine_method_with_its_parameters(fake, method):
    assert callable(getattr(fake, method, None)), f"{fake.__name__} has no {method}"
    assert python_parameters(getattr(fake, method)) == bound_parameters(getattr(NativeTrainer, method))


ENGINES = [kit.FakeEngine(components=([], []), config_params={}), kit.BuiltEngine({}, "wgpu"), kit.RecordingEngine()]


@pytest.mark.parametrize("engine", ENGINES, ids=lambda e: type(e).__name__)
def test_fake_engine_offers_nothing_the_engine_lacks(engine):
    fake = type(engine)
    offered = {n for n in dir(fake) if not n.startswith("_") and callable(getattr(fake, n))}
    assert offered - FAKE_ONLY - ENGINE_METHODS == set()
    # every other attribute it shows is one of the engine's properties, under the engine's name
    shown = {n for n in vars(engine) if not n.startswith("_")} | {
        n for n in dir(fake) if isinstance(getattr(fake, n, None), property)}
    assert shown - set(fake.RECORDS) - {"RECORDS", "forward_sizes"} <= ENGINE_PROPERTIES
    assert {"device", "output_dim", "storage_limit_bytes"} <= shown


@pytest.mark.parametrize("fake", [kit.FakeEngine, kit.BuiltEngine])
def test_fake_engine_is_made_as_the_engine_is(fake):
    real = [name for name, _ in bound_parameters(NativeTrainer.__init__)]
    assert [name for name, _ in python_parameters(fake.__init__)][:len(real)] == real


def test_fake_engine_methods_without_behaviour_fail_the_test():
    e = kit.FakeEngine()
    with pytest.raises(NotImplementedError, match="upload_training_pool"):
        e.upload_training_pool(np.zeros((1, 3), np.float32), np.zeros((1, 1), np.float32))
    with pytest.raises(NotImplementedError, match="export_weight_components"):
        e.export_weight_components()


def test_fake_engine_forward_takes_what_the_engine_takes():
    real = NativeTrainer(kit.engine_config(train_mode="native_cpu", xy_hash_size=256, xy_n_levels=2,
                                           t_hash_size=256, t_n_levels=2, decoder_hidden=8), "cpu", threads=1)
    coords = np.random.default_rng(0).random((5, 3), dtype=np.float32)
    fake = kit.FakeEngine(output_dim=real.output_dim)
    out, want = fake.forward(coords), real.forward(coords)
    assert out.shape == want.shape and out.dtype == want.dtype
    assert fake.forward_sizes == [5]


# ---- progress bar ------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["update", "set_postfix", "close"])
def test_fake_bar_methods_match_tqdm(method):
    import tqdm
    want = inspect.signature(getattr(tqdm.tqdm, method))
    assert inspect.signature(getattr(kit.FakeBar, method)) == want


def test_fake_bar_takes_only_tqdm_keywords():
    bar = kit.FakeBar(total=3, desc="Training")
    bar.update()
    bar.set_postfix(loss="1")
    bar.close()
    assert (bar.n, bar.postfixes, bar.closed) == (1, [(1, {"loss": "1"})], 1)
    with pytest.raises(AssertionError, match="totl"):
        kit.FakeBar(totl=3)
    with pytest.raises(TypeError):
        kit.FakeBar(3)


# ---- streaming source --------------------------------------------------------------------------

SOURCE_ATTRIBUTES = ("n_timesteps", "height", "width", "n_bands", "valid_range", "scale_factor")


@pytest.mark.parametrize("method", ["read_timesteps", "build_meta_info"])
@pytest.mark.parametrize("fake", [kit.FakeSource, kit.LoggingSource])
def test_fake_source_methods_match_the_zarr_source(fake, method):
    assert python_parameters(getattr(fake, method)) == python_parameters(getattr(ZarrStreamingSource, method))


def test_logging_source_is_opened_with_the_zarr_source_keywords():
    src = kit.LoggingSource(zarr_path="store", valid_range=(0, 1))
    assert src.kw == [("zarr_path", "store"), ("valid_range", (0, 1))]
    with pytest.raises(AssertionError, match="zarr_pth"):
        kit.LoggingSource(zarr_pth="store")


def test_fake_source_serves_what_the_zarr_source_serves(shared_data):
    real = ZarrStreamingSource(str(shared_data / "ersst_2010_2020.zarr"), valid_range=(-2.0, 35.0))
    idx = np.array([2, 0], np.int64)
    frames = real.read_timesteps(idx)
    fake = kit.FakeSource(real.read_timesteps(np.arange(3, dtype=np.int64)), valid_range=real.valid_range)
    assert all(hasattr(real, name) for name in SOURCE_ATTRIBUTES)
    assert (fake.n_timesteps, fake.height, fake.width, fake.n_bands) == (3, real.height, real.width, real.n_bands)
    got = fake.read_timesteps(idx)
    assert got.dtype == frames.dtype and got.shape == frames.shape
    np.testing.assert_array_equal(got, frames)
    assert fake.reads == [[2, 0]]
    # what else the fake shows is the real source's, under the same names
    shown = {n for n in dir(fake) if not n.startswith("_")} - set(fake.RECORDS) - {"RECORDS", "of_shape"}
    assert shown <= {n for n in dir(real) if not n.startswith("_")}


# ---- format library ----------------------------------------------------------------------------

def test_fake_crs_stands_for_a_crs_known_by_its_text():
    from rasterio.crs import CRS

    from dazuze.format.meta import Meta

    real = CRS.from_epsg(4326)
    assert python_parameters(kit.FakeCRS.to_string) == docstring_parameters("to_string", CRS.to_string)
    assert kit.FakeCRS().to_string() == real.to_string()
    assert not hasattr(kit.FakeCRS, "to_dict")  # a rasterio CRS is stored by its to_dict, the fake by its text
    assert Meta(shape=[1, 2, 3, 1], crs=kit.FakeCRS()).to_dict()["crs"] == real.to_string()


# ---- reference configuration -------------------------------------------------------------------

def test_model_settings_change_only_reference_settings():
    assert kit.model_settings() == kit.R_MODEL and list(kit.R_MODEL) == [k for k in kit.R if k in kit.R_MODEL]
    assert kit.model_settings(xy_hash_size=2 ** 10)["xy_hash_size"] == 2 ** 10
    with pytest.raises(KeyError, match="xy_hash"):
        kit.model_settings(xy_hash=1)
    with pytest.raises(KeyError, match="blocks"):
        kit.engine_config(blocks=[1, 1])
