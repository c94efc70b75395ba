import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs a Python snippet in a fresh interpreter that imports the same module."""

    def run(code, timeout=60):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout, env=env)

    return run
