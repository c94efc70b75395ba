"""Timings of the Python API: PYTHONPATH=build/release/python /usr/bin/python3 bench/bench_api.py"""

import timeit

import _duvrel
from _duvrel import Env


def per_call(stmt, globs, number=200_000, repeat=7):
    best = min(timeit.repeat(stmt, globals=globs, number=number, repeat=repeat))
    return best / number * 1e9


def report(rows):
    for name, ns in rows:
        print(f"{name:<44} {ns:10.1f} ns")


if __name__ == "__main__":
    env = Env.deal(seed=1)
    x = 12345
    g = {"env": env, "x": x, "Env": Env}
    floor = per_call("x.bit_length()", g)  # a bare C method without arguments
    phase = per_call("env.phase()", g)
    report([
        ("int.bit_length() (bare METH_NOARGS floor)", floor),
        ("Env.phase()", phase),
        ("Env.get_state_bytes()", per_call("env.get_state_bytes()", g, number=50_000)),
        ("Env.deal(seed=7)", per_call("Env.deal(seed=7)", g, number=50_000)),
    ])
    print(f"Env.phase() / floor: {phase / floor:.2f}x")
