"""Builds the C++ extension modules through the project's CMake build (Release, the same flags
as scripts/build) and places them in the wheel's dazuze/encoder/ (and the dense residual code's
reader in dazuze/format/)."""
import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        out_dir = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        if getattr(self, "_built_into", None) is not None:
            return  # one CMake build makes every module
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        out_dir.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython3_EXECUTABLE={sys.executable}", f"-DDAZUZE_MODULE_DIR={out_dir}",
                        "-DDAZUZE_BUILD_TESTS=OFF", "-DDAZUZE_BUILD_BENCH=OFF"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 1),
                        "--target", "compressor", "native_trainer", "_residual_codec"], check=True)
        self._built_into = out_dir


setup(ext_modules=[CMakeExtension("dazuze.encoder.compressor"), CMakeExtension("dazuze.encoder.native_trainer"),
                   CMakeExtension("dazuze.format._residual_codec")],
      cmdclass={"build_ext": CMakeBuild})
