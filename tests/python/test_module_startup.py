import os
import subprocess
import sys

import numpy as np
import pytest

import dazuze
import dazuze.encoder.compressor as comp
from testkit import FakeTensor

# the package tree the tests imported (the plain build in src/, or a sanitizer build's own tree)
PKG_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(dazuze.__file__)))


def test_import_sets_kmp_duplicate_lib_ok_over_earlier_value():
    env = dict(os.environ, KMP_DUPLICATE_LIB_OK="FALSE", PYTHONPATH=PKG_ROOT)
    code = "import os, dazuze.encoder.compressor; print(os.environ['KMP_DUPLICATE_LIB_OK'])"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         cwd=os.path.join(os.path.dirname(__file__), "..", ".."), check=True)
    assert out.stdout.strip() == "TRUE"
    assert out.stderr == ""


def test_module_and_class_docstrings():
    assert comp.__doc__ == (
        "\nZOLV Compressor - Main compression engine for geospatial time-series data.\n\n"
        "This module provides the ZOLVCompressor class for training neural network\n"
        "models and compressing geospatial raster data.\n")
    assert "Main compressor for geospatial time-series data." in comp.ZOLVCompressor.__doc__
    assert comp._as_numpy.__doc__ == "Return a NumPy view for array-like values."


def test_class_is_plain_and_subclassable():
    cls = comp.ZOLVCompressor
    assert cls.__mro__ == (cls, object)
    assert isinstance(cls.__dict__["__new__"], staticmethod)

    class Sub(cls):
        pass

    obj = Sub(train_mode="native_cpu")
    assert isinstance(obj, cls) and obj.__dict__["train_mode"] == "native_cpu"


def test_as_numpy_identity_and_tensor_like():
    a = np.zeros(3, dtype=np.float32)

    class Sub(np.ndarray):
        pass

    s = a.view(Sub)
    assert comp._as_numpy(a) is a
    assert comp._as_numpy(s) is s

    assert comp._as_numpy(FakeTensor(a)) is a
    for bad in ([1, 2], 3):
        with pytest.raises(AttributeError):
            comp._as_numpy(bad)


ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def _run(code):
    env = dict(os.environ, PYTHONPATH=PKG_ROOT)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=ROOT)


def test_module_globals_are_the_objects_the_compressor_looks_up():
    # the compressor resolves these through its module at call time, so a caller's swap (the
    # demo's quiet progress bar, a test's stand-in) takes effect
    import pathlib, tqdm
    assert comp._Path is pathlib.Path and comp.tqdm is tqdm.tqdm and comp.np is np
    from dazuze.encoder.loaders import ZOLVDatasetLoader
    assert comp.ZOLVDatasetLoader is ZOLVDatasetLoader
    for name in ("_as_numpy", "_sample_hierarchical_cdf", "_flatten_hierarchical_cdf", "_resolve_train_mode",
                 "_floor_multiple", "_format_mb", "_native_rrmse_loss_weights", "_native_training_batch_size",
                 "_native_workload_batch_size"):
        assert callable(getattr(comp, name)), name


def test_settings_tables_name_the_binding_arguments():
    import inspect
    cls = comp.ZOLVCompressor
    fit = inspect.signature(cls.fit).parameters
    assert comp.FIT_SETTINGS == tuple(fit)[1:-1]  # after self, before the accepted-and-unused extra
    assert comp.MODEL_SETTINGS == tuple(inspect.signature(cls.build_zolv_model).parameters)[1:]
    assert comp.MIN_PLANNED_STEPS == fit["min_steps"].default == 2005


def test_method_order_and_defaults():
    cls = comp.ZOLVCompressor
    methods = [n for n in vars(cls) if not n.startswith("__") or n in ("__new__", "__init__")]
    assert methods[:5] == ["__new__", "__init__", "load_dataset_folder", "load_dataset_zarr",
                           "load_dataset_zarr_streaming"]
    assert cls.load_dataset_folder.__doc__.startswith("Load dataset from folder.")
    assert cls.load_dataset_zarr.__doc__ == "Load a Zarr archive fully into RAM using the Native NumPy path."
    assert cls.load_dataset_zarr_streaming.__doc__.startswith(
        "Open a Zarr archive as a streaming (out-of-core) data source.")


def test_import_prints_nothing_and_constructs_without_optional_modules():
    # training engine, Zarr source, CUDA class and format library all made unimportable
    code = ("import sys\n"
            "for m in ('dazuze.encoder.native_trainer', 'dazuze.encoder.streaming_sources',\n"
            "          'dazuze.encoder.tcnn_compressor', 'dazuze.format', 'zarr', 'rasterio'):\n"
            "    sys.modules[m] = None\n"
            "import dazuze.encoder.compressor as c\n"
            "print('imported')\n"
            "c.ZOLVCompressor(train_mode='native_cpu')\n")
    out = _run(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "imported\nUsing Float32 (High Precision) Mode.\nTraining mode: native_cpu\n"


@pytest.mark.parametrize("module", ["dazuze.utils.date_utils", "dazuze.utils.compression",
                                    "dazuze.encoder.loaders", "dazuze.encoder.compression"])
def test_import_fails_without_start_up_module(module):
    out = _run(f"import sys; sys.modules[{module!r}] = None\nimport dazuze.encoder.compressor")
    assert out.returncode != 0 and "ModuleNotFoundError" in out.stderr


def test_import_fails_when_a_start_up_name_is_missing():
    code = ("import sys, types\n"
            "m = types.ModuleType('dazuze.utils.date_utils'); sys.modules[m.__name__] = m\n"
            "import dazuze.encoder.compressor")
    out = _run(code)
    assert out.returncode != 0
    assert "ImportError: cannot import name 'normalize_time' from 'dazuze.utils.date_utils'" in out.stderr
