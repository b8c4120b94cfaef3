"""Builds the extension ipaprobe._ipaprobe: the C glue in ipaprobe/_ipaprobe.c, compiled as C, and
the library's own C++ sources compiled into it as C++20, linked with zlib. Building the library
in keeps a plain `pip install ./python` self-contained: nothing needs to be installed first, and
the wheel needs nothing at run time but zlib and the C++ runtime.

In the repository the library lies beside this folder (../src, ../include); the sdist carries a
copy of both under library/, so that a wheel builds from the sdist alone."""

import concurrent.futures
import os
import re
import shutil
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
LIBRARY = HERE / "library" if (HERE / "library" / "include").is_dir() else HERE.parent
# The package is built and tested on Linux (scripts/test-python); the library's Windows build is
# tested with MinGW-w64 only, which Python's extensions on Windows do not use.
if sys.platform == "win32":
    sys.exit("ipaprobe: building the Python package on Windows is not supported")


def library_version():
    header = (LIBRARY / "include" / "ipaprobe" / "ipaprobe.h").read_text(encoding="utf-8")
    return re.search(r'#define IPAPROBE_VERSION "([^"]+)"', header).group(1)


def library_sources():
    """The library's translation units: its components, and the one platform file it needs. The
    command (main.cpp, port_*.cpp) and the WebAssembly additions are left out."""
    src = LIBRARY / "src"
    sources = []
    for component in ("json", "plist", "probe", "render", "zip"):
        sources += sorted((src / component).glob("*.cpp"))
    sources.append(src / "port" / "file_posix.cpp")
    return sources


def library_headers():
    return sorted((LIBRARY / "src").rglob("*.h")) + sorted((LIBRARY / "include").rglob("*.h"))


def available_cores():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


class BuildExt(build_ext):
    """Compiles the library's C++ sources with their own flags (C++20), several at once, then
    links them into the extension with its C glue."""

    def build_extension(self, ext):
        # -g0: Python's own flags ask for debug information, which would make the extension
        # several times its size.
        cxx_flags = ["-std=c++20", "-fvisibility=hidden", "-g0"]
        cxx_flags.append(f'-DIPAPROBE_PROJECT_VERSION="{library_version()}"')
        output_dir = Path(self.build_temp) / "library"
        include_dirs = [str(LIBRARY / "include"), str(LIBRARY / "src")]
        jobs = int(os.environ.get("IPAPROBE_BUILD_JOBS", 0)) or available_cores()

        def compile_one(source):
            return self.compiler.compile([str(source)], output_dir=str(output_dir),
                                         include_dirs=include_dirs, extra_postargs=cxx_flags,
                                         debug=self.debug)

        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            objects = [obj for objs in pool.map(compile_one, library_sources()) for obj in objs]
        ext.extra_objects = objects
        super().build_extension(ext)


class Sdist(sdist):
    """Puts the library's sources and licence into the sdist, under library/."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        library = Path(base_dir) / "library"
        for folder in ("include", "src"):
            shutil.copytree(LIBRARY / folder, library / folder, dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("wasm", "CMakeLists.txt", "*.map"))
        license_file = LIBRARY / "LICENSE"
        if license_file.exists():
            shutil.copy(license_file, Path(base_dir) / "LICENSE")


link_args = []
if sys.platform.startswith("linux"):
    # Export the module's entry point alone, not the library's C API that lies inside.
    link_args = ["-Wl,--version-script=" + str(HERE / "ipaprobe" / "exports.map")]

setup(
    version=library_version(),
    packages=["ipaprobe"],
    # Only what the installed package needs: not the C glue, which sits beside it.
    include_package_data=False,
    package_data={"ipaprobe": ["py.typed", "*.pyi"]},
    ext_modules=[Extension(
        "ipaprobe._ipaprobe",
        sources=["ipaprobe/_ipaprobe.c"],
        include_dirs=[str(LIBRARY / "include")],
        libraries=["z"],
        extra_link_args=link_args,
        depends=[str(path) for path in library_sources() + library_headers()],
        language="c++",  # linked by the C++ compiler, for its runtime
    )],
    cmdclass={"build_ext": BuildExt, "sdist": Sdist},
)
