import os
import pathlib
import subprocess
import sys

import pytest

# The fixture writers of tests/fixtures are importable from every test module.
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))


@pytest.fixture
def run_python():
    """Runs a Python snippet in a fresh interpreter that imports the same module."""

    def run(code, timeout=60):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout, env=env)

    return run
