"""What the Python package's benchmarks share: running in build/python/venv, with the package
installed there from ./python as the README installs it (and scripts/test-python tests it)."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(ROOT, "build", "python", "venv")
PYTHON = os.path.join(VENV, "bin", "python")


def running_there():
    return os.path.realpath(sys.prefix) == os.path.realpath(VENV)


def rerun_there(script, argv, install, log):
    """Runs script again with argv in the package's virtual environment, never to return; first,
    when install is true, makes the environment where it is missing and installs the package."""
    if install:
        if not os.path.exists(PYTHON):
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", VENV],
                           check=True)
        log("installing the package from ./python")
        subprocess.run([PYTHON, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                        "--no-deps", "--force-reinstall", os.path.join(ROOT, "python")],
                       check=True)
    os.execv(PYTHON, [PYTHON, os.path.abspath(script), *argv])
