"""Builds the _duvrel extension with CMake (see CMakeLists.txt)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[], py_limited_api=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        tree = Path(self.build_temp).resolve() / "cmake"
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
            "-DDUVREL_PYTHON=ON", "-DDUVREL_TESTS=OFF", "-DDUVREL_BENCH=OFF",
            "-DDUVREL_SANITIZE=OFF",
        ])
        subprocess.check_call(["cmake", "--build", str(tree), "--target", "_duvrel",
                               "-j", str(os.cpu_count() or 1)])
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(tree / "python" / "_duvrel.abi3.so", target)


setup(
    ext_modules=[CMakeExtension("_duvrel")],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
