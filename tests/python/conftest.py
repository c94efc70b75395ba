import os
import pathlib
import resource
import subprocess
import sys

import pytest

# The fixture writers of tests/fixtures are importable from every test module.
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))

# Under AddressSanitizer the interpreter reserves terabytes of address space:
# no address-space limit can be set there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def run_python():
    """Runs a Python snippet in a fresh interpreter that imports the same module;
    `memory_limit` (bytes) bounds its address space, outside the sanitizer build."""

    def run(code, timeout=60, memory_limit=None):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout, env=env,
                              preexec_fn=limit if memory_limit and not SANITIZED else None)

    return run
