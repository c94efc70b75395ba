"""A short match between two teams of bots built from bot-spec files.

North-South and East-West each seat two agents of one spec file. Every deal
is driven the way the module's callers drive it: Env.deal, init_deal on
every agent, then for each action the seated agent's decide(env), observe
on every agent while the Env still holds the position before the move, and
Env.step. One line per deal (contract, deal score, seconds, the worlds the
bots sampled), then the match result.

    match.py [--deals N] [--ns SPEC] [--ew SPEC] [--seed S] [--duplicate]

--duplicate plays every deal twice, the second time with the teams' seats
swapped, so that the cards' luck cancels out.
"""

import argparse
import os
import sys
import time

from _duvrel import Agent, Env

HERE = os.path.dirname(os.path.abspath(__file__))
SUITS = "♠♥♦♣"
WORLD_KINDS = ("injected", "playgen", "belief", "uniform")


def contract_text(env):
    c = env.get_contract()
    if not c:
        return "passed out"
    value = "capot" if c["value"] == 250 else str(c["value"])
    doubled = ["", " coinché", " surcoinché"][c["coinche"]]
    return f"{value}{SUITS[c['trump']]} by {'NS' if c['team'] == 0 else 'EW'}{doubled}"


def play_deal(agents, env):
    """Plays one deal out; returns the world counts of every decision, added up."""
    for a in agents:
        a.init_deal(env)
    worlds = dict.fromkeys(WORLD_KINDS, 0)
    while not env.is_terminal():
        d = agents[env.current_player()].decide(env)
        for k in WORLD_KINDS:
            worlds[k] += d["worlds"][k]
        for a in agents:
            a.observe(env, d["action"])
        env.step(d["action"])
    return worlds


def worlds_text(worlds):
    parts = [f"{n} {k}" for k, n in worlds.items() if n]
    return ", ".join(parts) if parts else "none"


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--deals", type=int, default=8, help="deals to play (default 8)")
    p.add_argument("--ns", default=os.path.join(HERE, "bots", "isdd_uniform.toml"),
                   help="bot-spec file of North-South")
    p.add_argument("--ew", default=os.path.join(HERE, "bots", "rule.toml"),
                   help="bot-spec file of East-West")
    p.add_argument("--seed", type=int, default=1, help="seed of the deals and the bots")
    p.add_argument("--duplicate", action="store_true",
                   help="play every deal again with the teams' seats swapped")
    args = p.parse_args(argv)
    if args.deals < 1:
        p.error("--deals must be at least 1")

    files = {"A": args.ns, "B": args.ew}
    names = {k: os.path.splitext(os.path.basename(f))[0] for k, f in files.items()}
    # Team A sits North-South, team B East-West; with --duplicate they swap.
    seatings = [("A", "B"), ("B", "A")] if args.duplicate else [("A", "B")]
    agents = {}
    for ns_team, ew_team in seatings:
        key = ns_team + ew_team
        agents[key] = [Agent.from_file(files[ns_team if s % 2 == 0 else ew_team], s, args.seed)
                       for s in range(4)]
    labels = {k: agents["AB"][0 if k == "A" else 1].label for k in files}
    print(f"NS: {names['A']} ({labels['A']})")
    print(f"EW: {names['B']} ({labels['B']})")

    totals = {"A": 0, "B": 0}
    won = {"A": 0, "B": 0}
    start = time.monotonic()
    played = 0
    for deal in range(args.deals):
        for ns_team, ew_team in seatings:
            seated = agents[ns_team + ew_team]
            for a in seated:  # the match so far, [NS, EW], for score-aware bidders
                a.set_scores(totals[ns_team], totals[ew_team])
            env = Env.deal(dealer=deal % 4, seed=args.seed * 100003 + deal)
            t0 = time.monotonic()
            worlds = play_deal(seated, env)
            seconds = time.monotonic() - t0
            ns_score, ew_score = (int(x) for x in env.rewards())
            totals[ns_team] += ns_score
            totals[ew_team] += ew_score
            if ns_score != ew_score:
                won[ns_team if ns_score > ew_score else ew_team] += 1
            played += 1
            seats = "" if not args.duplicate else f" {names[ns_team]} NS"
            print(f"deal {deal + 1:>3}{seats}  {contract_text(env):<22} "
                  f"NS {ns_score:>3}  EW {ew_score:>3}  {seconds:5.2f} s  "
                  f"worlds: {worlds_text(worlds)}", flush=True)

    elapsed = time.monotonic() - start
    a, b = totals["A"], totals["B"]
    verdict = (f"{names['A']} wins" if a > b else f"{names['B']} wins" if b > a else "a draw")
    print(f"\nmatch over {played} deals in {elapsed:.1f} s ({elapsed / played:.2f} s a deal): "
          f"{names['A']} {a}, {names['B']} {b} (deals won {won['A']} to {won['B']}): {verdict}")


if __name__ == "__main__":
    main(sys.argv[1:])
