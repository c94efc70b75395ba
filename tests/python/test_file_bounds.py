"""Weight-file loaders given files that no network fits: a huge sparse file,
refused from its size before anything is read, and files without a size or
that keep growing, read no further than the largest file the loader accepts.
Each load runs in a fresh process with a time-out and a memory limit."""

import json
import subprocess
import sys

import numpy as np

import nets

LIMIT = 1 << 30  # address space of each loading process: far below the 3 GiB file

F = 805306368  # floats in 3 GiB

# (name, call on a path p, message for the 3 GiB file); `env` is a deal in
# the auction and `hands` its hands.
LOADERS = [
    ("load_bid_model", "env.load_bid_model(p)",
     f"Failed to load bid model: cannot infer architecture: {F} floats, hidden=256 "
     "(tried 2-4 layers, standard+dueling)"),
    ("load_bid_model hidden", "env.load_bid_model(p, hidden=512)",
     f"Failed to load bid model: cannot infer architecture: {F} floats, hidden=512 "
     "(tried 2-4 layers, standard+dueling)"),
    ("load_dmc_model", "env.load_dmc_model(p)",
     f"Failed to load DMC model: cannot infer obs_dim: {F} floats, hidden=1024 "
     "(neither standard nor dueling layout fits)"),
    ("Beliefs.replay", "Beliefs.replay(0, hands, [], 0, p)",
     "{p}: cannot infer obs_dim: " f"{F} floats, hidden=512 (expected layout doesn't fit)"),
    ("bid_belief_sample_deals", "env.bid_belief_sample_deals(0, 1, p)",
     f"Failed to load belief net: cannot infer obs_dim: {F} floats, hidden=256 "
     "(expected layout doesn't fit)"),
]

PREFIXES = {
    "load_bid_model": "Failed to load bid model: ",
    "load_bid_model hidden": "Failed to load bid model: ",
    "load_dmc_model": "Failed to load DMC model: ",
    "Beliefs.replay": "{p}: ",
    "bid_belief_sample_deals": "Failed to load belief net: ",
}

SCRIPT = """\
import json
from _duvrel import Env, Beliefs
env = Env.deal(seed=1)
hands = env.get_hands()
out = []
for name, call, p in CALLS:
    try:
        eval(call)
        out.append([name, "loaded"])
    except OSError as e:
        out.append([name, str(e)])
print(json.dumps(out))
"""


def load_all(run_python, path, timeout=60):
    """The message of every loader on `path`, from one bounded process."""
    calls = [[name, call, str(path)] for name, call, _ in LOADERS]
    r = run_python(f"CALLS = {calls!r}\n" + SCRIPT, timeout=timeout, memory_limit=LIMIT)
    assert r.returncode == 0, r.stderr
    return dict(json.loads(r.stdout))


def test_a_huge_sparse_file_is_refused_from_its_size(run_python, tmp_path):
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        f.truncate(3 << 30)
    got = load_all(run_python, path, timeout=30)
    assert got == {name: text.replace("{p}", str(path)) for name, _, text in LOADERS}


def test_a_file_without_end_is_read_no_further_than_the_bound(run_python):
    # /proc/self/pagemap reports no size and would stream for hundreds of
    # gigabytes.
    got = load_all(run_python, "/proc/self/pagemap")
    for name, prefix in PREFIXES.items():
        assert got[name].startswith(prefix.replace("{p}", "/proc/self/pagemap")), got[name]


def test_a_file_that_keeps_growing(run_python, tmp_path):
    path = tmp_path / "growing.bin"
    path.write_bytes(b"")
    writer = subprocess.Popen([sys.executable, "-c", (
        "import sys, time\n"
        "end = time.monotonic() + 60\n"
        f"with open({str(path)!r}, 'ab', buffering=0) as f:\n"
        "    while time.monotonic() < end:\n"
        "        f.write(bytes(1 << 16))\n")])
    try:
        got = load_all(run_python, path)
    finally:
        writer.kill()
        writer.wait()
    for name, prefix in PREFIXES.items():
        assert got[name].startswith(prefix.replace("{p}", str(path))), got[name]


def test_the_largest_files_still_load(run_python, tmp_path):
    """The bound is the largest file of each loader, not less."""
    bid, dmc, belief = tmp_path / "bid.bin", tmp_path / "dmc.bin", tmp_path / "belief.bin"
    nets.write_floats(bid, np.zeros(nets.bid_float_count(500, 1024, 4, True), np.float32))
    nets.write_floats(dmc, np.zeros(nets.dmc_float_count(4096, 1024, True), np.float32))
    nets.write_floats(belief, np.zeros(nets.belief_float_count(4096, 512, 4), np.float32))
    r = run_python(
        "from _duvrel import Env\n"
        "env = Env.deal(seed=1)\n"
        f"env.load_bid_model({str(bid)!r}); env.load_dmc_model({str(dmc)!r})\n"
        "print(env.has_bid_model(), env.has_dmc_model())\n"
        "try:\n"
        f"    env.bid_belief_sample_deals(0, 1, {str(belief)!r})\n"
        "except OSError as e:\n"
        "    print(e)\n", memory_limit=LIMIT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "True True",
        "Failed to load belief net: input width 4096 is not the 108-float belief observation"]
