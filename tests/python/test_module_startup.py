import os
import subprocess
import sys

import numpy as np
import pytest

import dazuze.encoder.compressor as comp


def test_import_sets_kmp_duplicate_lib_ok_over_earlier_value():
    env = dict(os.environ, KMP_DUPLICATE_LIB_OK="FALSE", PYTHONPATH="src")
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

    class Tensor:
        def detach(self):
            return self

        def cpu(self):
            return self

        def numpy(self):
            return a

    assert comp._as_numpy(Tensor()) is a
    for bad in ([1, 2], 3):
        with pytest.raises(AttributeError):
            comp._as_numpy(bad)
