import os
import pathlib
import resource
import subprocess
import sys
import threading
import time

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


@pytest.fixture
def run_while_held():
    """Runs `call` in a loop on a second thread and calls probe() from this one
    until probe() reports that it saw the call hold its object (a call that
    releases the interpreter lock while it computes); bounded in time."""

    def run(call, probe, deadline_s=30.0):
        stop = threading.Event()
        errors = []

        def worker():
            try:
                while not stop.is_set():
                    call()
            except BaseException as e:  # noqa: BLE001 - surfaced below
                errors.append(e)

        t = threading.Thread(target=worker)
        t.start()
        seen = False
        end = time.monotonic() + deadline_s
        try:
            while not seen and time.monotonic() < end and t.is_alive():
                seen = probe()
        finally:
            stop.set()
            t.join(timeout=deadline_s)
        assert not errors, errors
        assert not t.is_alive()
        return seen

    return run
