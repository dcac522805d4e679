"""Builds kavro._kavro through the project's CMake build (the library's rooms and the module),
then installs the package. Offline: the build needs only cmake, a C++20 compiler, libtiff's
headers and pybind11 (Debian's cmake, g++, libtiff-dev, pybind11-dev, python3-pybind11)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # KAVRO_PIP_BUILD_DIR: another folder for the CMake build than setuptools' own.
        build = Path(os.environ.get("KAVRO_PIP_BUILD_DIR") or
                     Path(self.build_temp).resolve() / "cmake")
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DKAVRO_BUILD_TESTS=OFF", "-DKAVRO_BUILD_BENCHMARKS=OFF", "-DKAVRO_BUILD_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        jobs = str(min(os.cpu_count() or 1, 8))
        subprocess.run(["cmake", "--build", str(build), "--target", "_kavro", "kavro2tiff-batch",
                        "-j", jobs], check=True)
        built = next((build / "python" / "kavro").glob("_kavro*" + os.path.splitext(
            self.get_ext_filename("x"))[1]))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        # The batch converter that kavro.dask runs on the workers, inside the package.
        program = target.parent / "_bin" / "kavro2tiff-batch"
        program.parent.mkdir(exist_ok=True)
        shutil.copy2(build / "kavro2tiff-batch", program)


setup(ext_modules=[Extension("kavro._kavro", sources=[])], cmdclass={"build_ext": CMakeBuild})
