"""Timings of the rule-player Env methods from Python:
PYTHONPATH=build/release/python /usr/bin/python3 bench/bench_rules_api.py"""

import timeit

from _duvrel import Env


def per_call_ns(stmt, globs, number, repeat=7):
    return min(timeit.repeat(stmt, globals=globs, number=number, repeat=repeat)) / number * 1e9


def main():
    auction = Env.deal(seed=1)
    play = Env.deal(seed=1)
    play.set_contract(1, 100, 0, 0)
    play.set_phase_playing()
    x = 12345
    g = {"auction": auction, "play": play, "x": x}
    rows = [
        ("int.bit_length() (bare METH_NOARGS floor)", per_call_ns("x.bit_length()", g, 200_000)),
        ("Env.phase()", per_call_ns("auction.phase()", g, 200_000)),
        ("Env.bid_improved()", per_call_ns("auction.bid_improved()", g, 200_000)),
        ("Env.bid_improved_v1()", per_call_ns("auction.bid_improved_v1()", g, 200_000)),
        ("Env.bid_maxi()", per_call_ns("auction.bid_maxi()", g, 200_000)),
        ("Env.bid_a_dd() (no network)", per_call_ns("auction.bid_a_dd()", g, 200_000)),
        ("Env.action_heuristic_play()", per_call_ns("play.action_heuristic_play()", g, 200_000)),
        ("Env.action_maxi_play()", per_call_ns("play.action_maxi_play()", g, 200_000)),
        ("Env.action_random() (auction)", per_call_ns("auction.action_random()", g, 200_000)),
        ("Env.legal_actions_reduced() (play)", per_call_ns("play.legal_actions_reduced()", g, 100_000)),
        ("Env.evaluate_hand(0)", per_call_ns("auction.evaluate_hand(0)", g, 100_000)),
    ]
    for name, ns in rows:
        print(f"{name:<44} {ns:10.1f} ns")
    for name, env in (("fresh deal", auction), ("first lead", play)):
        ms = per_call_ns("env.rollout(1000)", {"env": env}, 20) / 1e6
        print(f"{'Env.rollout(1000), ' + name:<44} {ms:10.3f} ms")


if __name__ == "__main__":
    main()
