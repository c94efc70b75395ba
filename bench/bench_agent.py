"""Timings of the Agent API:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/bench_agent.py

Building an agent whose models are already cached (networks of hidden
widths 256 and 1024, written once here), decide and action for a rule bot,
and the time per deal of the example match (examples/match.py at its
defaults)."""

import os
import statistics
import sys
import tempfile
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import nets  # noqa: E402
from _duvrel import Agent, Env  # noqa: E402

RULE = "[bid]\nstrategy = improved_v2\n[play]\nmethod = rule\n"
UNIFORM_ISDD = '[worlds]\nsource = "uniform"\n'


def build_ms(spec, count=200):
    Agent(spec, 0)  # the models enter the caches
    times = []
    for i in range(count):
        t0 = time.perf_counter()
        Agent(spec, i % 4, i)
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times), sorted(times)[int(0.95 * (len(times) - 1))]


def per_call_us(stmt, globs, number=100_000, repeat=5):
    return min(timeit.repeat(stmt, globals=globs, number=number, repeat=repeat)) / number * 1e6


def main():
    with tempfile.TemporaryDirectory() as d:
        bid, dmc = os.path.join(d, "bid.bin"), os.path.join(d, "dmc.bin")
        nets.write_bid_weights(bid, 108, 256, 2, False, seed=1, scale=0.1)
        nets.write_dmc_weights(dmc, 415, 1024, False, seed=2, scale=0.03)
        specs = [
            ("rule bidder, rule player", RULE),
            ("IS-DD, uniform worlds", UNIFORM_ISDD),
            ("bid network, DMC player", f"[bid]\nstrategy = nn\nmodel = {bid}\n"
                                        f"[play]\nmethod = dmc\nmodel = {dmc}\n"),
            ("rollout bidder, DMC player", UNIFORM_ISDD + f"[bid]\nstrategy = rollout\n"
                                           f"model = {bid}\n[play]\nmethod = dmc\nmodel = {dmc}\n"),
            ("bid network, DMC then IS-DD", UNIFORM_ISDD + f"[bid]\nstrategy = nn\nmodel = {bid}\n"
                                            f"[play]\nmethod = dmc_then_isdd\nmodel = {dmc}\n"),
        ]
        print("Agent(spec, seat, seed), models cached:")
        for name, spec in specs:
            median, p95 = build_ms(spec)
            print(f"  {name:<30} median {median:7.3f} ms   p95 {p95:7.3f} ms")

    rule = Agent(RULE, 0)
    auction = Env.deal(seed=4)
    rule.init_deal(auction)
    play = Env.deal(seed=5)
    play.set_contract(0, 80, 0, 0)
    play.set_phase_playing()
    g = {"rule": rule, "auction": auction, "play": play}
    print("rule bot, per call:")
    for stmt in ("rule.decide(auction)", "rule.action(auction)", "rule.decide(play)",
                 "rule.action(play)"):
        print(f"  {stmt:<30} {per_call_us(stmt, g):7.3f} us")

    import match
    t0 = time.monotonic()
    match.main([])
    print(f"example match: {(time.monotonic() - t0) / 8:.2f} s a deal (8 deals)")


if __name__ == "__main__":
    main()
