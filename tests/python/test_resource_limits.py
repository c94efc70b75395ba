"""Decisions under an address-space limit (the worker pool cannot start its
threads), and memory that stays bounded when a bot spec asks for huge world
counts. Each case runs in a child process, bounded in time."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import nets
from _duvrel import Agent, Env
from conftest import SANITIZED

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer runtime reserves address space and memory of its own")

UNIFORM = '[worlds]\nsource = "uniform"\n'
ISDD = '[play]\nmethod = "isdd"\ndeterminizations = 16\n' + UNIFORM
MIB = 1 << 20


def run_child(code, args, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    # A pool that wants several workers whatever the machine.
    env["DUVREL_NUM_THREADS"] = "8"
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)


# Three decisions under the limit, each timed, then one by a fresh agent once
# the limit is lifted. Every outcome is a line of JSON.
UNDER_LIMIT = """
    import json, os, resource, sys, time
    import _duvrel as d
    headroom, spec, moves = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    env = d.Env.deal(seed=7)
    for m in moves:
        env.step(m)
    agent = d.Agent(spec, env.current_player(), 1)
    agent.init_deal(env)
    page = os.sysconf("SC_PAGE_SIZE")
    used = int(open("/proc/self/statm").read().split()[0]) * page
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
    for _ in range(3):
        t0 = time.monotonic()
        try:
            out = {"action": agent.decide(env)["action"]}
        except MemoryError:
            out = {"error": "MemoryError"}
        except BaseException as e:
            out = {"error": type(e).__name__, "text": str(e)}
        out["seconds"] = time.monotonic() - t0
        print(json.dumps(out), flush=True)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    fresh = d.Agent(spec, env.current_player(), 1)
    fresh.init_deal(env)
    print(json.dumps({"after": fresh.decide(env)}), flush=True)
"""


@pytest.fixture(scope="module")
def rollout_spec(tmp_path_factory):
    d = tmp_path_factory.mktemp("limits")
    bid, dmc = d / "bid.bin", d / "dmc.bin"
    nets.write_bid_weights(bid, 108, 256, 2, False, seed=3, scale=0.2)
    nets.write_dmc_weights(dmc, 415, 1024, False, seed=4, scale=0.03)
    return (UNIFORM + f"[bid]\nstrategy = rollout\nmodel = {bid}\nplay_model = {dmc}\n"
            "sims = 24\ncandidates = 4\nparallel = true\n")


def stable(decision):
    """The decision as the child prints it, without its timing."""
    return json.loads(json.dumps({k: v for k, v in decision.items() if k != "elapsed_ms"}))


@pytest.mark.parametrize("bot", ["isdd", "rollout"])
@pytest.mark.parametrize("headroom_mib", [0, 1, 4, 16, 24, 48])
def test_pool_start_without_memory_raises_memory_error_and_recovers(bot, headroom_mib,
                                                                    rollout_spec):
    spec, moves = (ISDD, [9, 0, 0, 0]) if bot == "isdd" else (rollout_spec, [])
    env = Env.deal(seed=7)
    for m in moves:
        env.step(m)
    reference = Agent(spec, env.current_player(), 1)
    reference.init_deal(env)
    expected = stable(reference.decide(env))

    r = run_child(UNDER_LIMIT, [headroom_mib * MIB, spec, json.dumps(moves)])
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(lines) == 4, r.stdout + r.stderr
    legal = set(env.legal_actions())
    for out in lines[:3]:
        assert out["seconds"] < 20
        if "error" in out:
            assert out["error"] == "MemoryError", out
        else:
            assert out["action"] in legal
    assert stable(lines[3]["after"]) == expected
    assert "terminate" not in r.stderr and "InternalError" not in r.stderr


# A decision on a second thread (the lock is released while it runs) while
# this one samples the resident size; the child then exits without waiting
# for a decision that may run for hours.
WATCH_MEMORY = """
    import json, os, sys, threading, time
    import _duvrel as d
    spec, seconds = sys.argv[1], float(sys.argv[2])
    env = d.Env.deal(seed=7)
    for m in (9, 0, 0, 0):
        env.step(m)
    for _ in range(16):
        env.step(env.legal_actions()[0])
    agent = d.Agent(spec, env.current_player(), 1)
    agent.init_deal(env)
    page = os.sysconf("SC_PAGE_SIZE")
    def resident():
        return int(open("/proc/self/statm").read().split()[1]) * page
    done = threading.Event()
    def decide():
        agent.decide(env)
        done.set()
    base = resident()
    t0 = time.monotonic()
    threading.Thread(target=decide, daemon=True).start()
    peak = base
    while time.monotonic() - t0 < seconds and not done.is_set():
        peak = max(peak, resident())
        time.sleep(0.02)
    peak = max(peak, resident())
    print(json.dumps({"growth": peak - base, "done": done.is_set(),
                      "seconds": time.monotonic() - t0}), flush=True)
    os._exit(0)
"""

HUGE = 4294967295


@pytest.mark.parametrize("spec,finishes", [
    # Count mode: a budget of 2^32 - 1 worlds, dealt uniformly, one piece at a time.
    (f'[play]\nmethod = "isdd"\ndeterminizations = {HUGE}\nparallel = false\n' + UNIFORM, False),
    (f'[play]\nmethod = "isdd"\ndeterminizations = {HUGE}\n' + UNIFORM, False),
    # Time mode: a fetch size of 2^32 - 1 worlds no longer outlasts the 50 ms budget.
    ('[play]\nmethod = "isdd"\ntime_ms = 50\n' + UNIFORM + f"batch = {HUGE}\n", True),
    # The IS-MCTS world loops (time mode, 2^32 - 1 ms) keep one tree and
    # the votes, however many worlds they search.
    (f'[play]\nmethod = "naive_ismcts"\ntime_ms = {HUGE}\n', False),
    (f'[play]\nmethod = "smart_ismcts"\ntime_ms = {HUGE}\n', False),
])
def test_huge_world_counts_keep_memory_bounded(spec, finishes):
    r = run_child(WATCH_MEMORY, [spec, 3.0])
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["growth"] < 64 * MIB, out
    if finishes:
        assert out["done"] and out["seconds"] < 2.5, out
