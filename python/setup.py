"""Builds tolvo._tolvo with the project's CMake, which compiles the codec
library and the extension (python/CMakeLists.txt), for the interpreter
that runs this script."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DTOLVO_BUILD_TESTS=OFF", "-DTOLVO_BUILD_GSTREAMER=OFF", "-DTOLVO_BUILD_PYTHON=ON",
                     "-DTOLVO_BINDINGS_REQUIRED=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "_tolvo", "-j", jobs], check=True)
        built = next((build / "python" / "tolvo").glob("_tolvo*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# Everything the build makes goes under build/ (which git ignores), the
# egg-info too.
(Path(__file__).resolve().parent / "build").mkdir(exist_ok=True)
setup(ext_modules=[Extension("tolvo._tolvo", sources=[])], cmdclass={"build_ext": CMakeBuild},
      options={"egg_info": {"egg_base": "build"}})
