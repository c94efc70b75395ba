"""Wall time of the Env solver methods from Python on seeded deals:
PYTHONPATH=build/release/python /usr/bin/python3 bench/bench_env_solve.py [deals]

Each deal is played under a contract chosen from its seed, at the first lead
and again after two tricks (both played by the solver's best cards)."""

import statistics
import sys
import time

from _duvrel import Env


def at_first_lead(seed):
    env = Env.deal(seed=seed)
    env.set_contract(seed % 4, 80 + 10 * (seed % 5), seed % 2, 0)
    env.set_phase_playing()
    return env


def timed(call, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


def summary(name, ms):
    ms = sorted(ms)
    print(f"{name:<40} median {statistics.median(ms):8.2f} ms   "
          f"mean {statistics.fmean(ms):8.2f}   min {ms[0]:8.2f}   max {ms[-1]:8.2f}")


if __name__ == "__main__":
    deals = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    first, after_two, oracle, all_suits = [], [], [], []
    for seed in range(1, deals + 1):
        env = at_first_lead(seed)
        first.append(timed(env.solve_scores))
        oracle.append(timed(env.action_oracle_dd))
        all_suits.append(timed(Env.deal(seed=seed).solve_all_suits))
        for _ in range(8):
            env.step(env.action_oracle_dd())
        after_two.append(timed(env.solve_scores))
    print(f"{deals} seeded deals, best of 3 calls each")
    summary("solve_scores, first lead", first)
    summary("solve_scores, after two tricks", after_two)
    summary("action_oracle_dd, first lead", oracle)
    summary("solve_all_suits, fresh deal", all_suits)
