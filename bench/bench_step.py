"""Env.step during the play, next to the cost of building a 415-float list in C.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/bench_step.py

Every loop below has the same shape (`for a in plays: f(...)`), so the
interpreter's loop overhead is in every figure. The floors:
  list(tuple)   a list built from a tuple holding a real mid-play observation
                (415 references copied and counted, no float created): the
                cost of handing back exactly that list, and the floor the
                ratio is taken against;
  [0.0] * 415   one shared object repeated: the cheapest 415-item list;
  tolist()      array('f').tolist(): 415 new float objects.
"""

import array
import random
import time

from _duvrel import Env

DEALS = 200
REPEAT = 15


def record_deals():
    """Seeded deals with one random opening bid, three passes and random legal cards."""
    rng = random.Random(5)
    deals = []
    for seed in range(DEALS):
        env = Env.deal(seed=seed)
        obs, legal = env.reset()
        bid = rng.choice([a for a in legal if 1 <= a <= 36])
        auction = [bid, 0, 0, 0]
        for a in auction:
            obs, _, done, legal = env.step(a)
        plays = []
        while not done:
            a = rng.choice(legal)
            plays.append(a)
            obs, _, done, legal = env.step(a)
        assert len(plays) == 32
        deals.append((seed, auction, plays))
    return deals


def time_steps(deals):
    total = 0
    for seed, auction, plays in deals:
        env = Env.deal(seed=seed)
        env.reset()
        for a in auction:
            env.step(a)
        step = env.step
        t0 = time.perf_counter_ns()
        for a in plays:
            step(a)
        total += time.perf_counter_ns() - t0
    return total / (32 * len(deals))


def time_loop(f, arg, plays):
    total = 0
    for _ in range(DEALS):
        t0 = time.perf_counter_ns()
        for a in plays:
            f(arg)
        total += time.perf_counter_ns() - t0
    return total / (32 * DEALS)


def mid_play_observation(seed, auction, plays):
    env = Env.deal(seed=seed)
    env.reset()
    for a in auction + plays[:17]:
        env.step(a)
    return env.get_observation(), env


def main():
    deals = record_deals()
    plays = deals[0][2]
    obs, env = mid_play_observation(*deals[0])
    as_tuple = tuple(obs)
    as_array = array.array("f", obs)

    # Rounds interleave the measurements so that a noisy neighbour slows all
    # of them alike; each figure is its best round.
    timers = {
        "step": lambda: time_steps(deals),
        "floor": lambda: time_loop(list, as_tuple, plays),
        "repeat": lambda: time_loop([0.0].__mul__, 415, plays),
        "tolist": lambda: time_loop(lambda a: a.tolist(), as_array, plays),
        "get_obs": lambda: time_loop(type(env).get_observation, env, plays),
    }
    best = {k: float("inf") for k in timers}
    for _ in range(REPEAT):
        for k, f in timers.items():
            best[k] = min(best[k], f())
    step_ns, floor_ns, repeat_ns, tolist_ns, get_obs_ns = (
        best[k] for k in ("step", "floor", "repeat", "tolist", "get_obs"))

    rows = [
        ("Env.step (play, per card)", step_ns),
        ("Env.get_observation (mid-play)", get_obs_ns),
        ("floor: list(tuple of a 415-float observation)", floor_ns),
        ("[0.0] * 415", repeat_ns),
        ("array('f', obs).tolist() (415 new floats)", tolist_ns),
    ]
    for name, ns in rows:
        print(f"{name:<50} {ns:9.1f} ns")
    print(f"Env.step / floor: {step_ns / floor_ns:.2f}x")


if __name__ == "__main__":
    main()
