"""Writes the seed corpus of every fuzz harness into fuzz/corpus/<target>/.

The seeds come from the module itself (positions of seeded random deals,
their CFN text and state bytes), from the weight-file writers of
tests/fixtures/nets.py and from the answers of tests/fixtures/world_server.py,
so that each one reaches deep into its reader. Run with the module built:

    PYTHONPATH=build/release/python /usr/bin/python3 fuzz/make_seeds.py

Rewrites the seed files (seed-*) and leaves every other file of the corpus
directories alone.
"""

import argparse
import json
import os
import random
import struct
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

import nets  # noqa: E402
import playgen  # noqa: E402
import world_server  # noqa: E402
from _duvrel import Env  # noqa: E402


def mask(cards):
    return sum(1 << c for c in cards)


def played_deal(seed, steps):
    """A seeded deal after `steps` random legal actions, with the seat of
    every action."""
    rng = random.Random(seed)
    env = Env.deal(dealer=seed & 3, seed=seed)
    record = []
    for _ in range(steps):
        legal = env.legal_actions()
        if not legal:
            break
        seat, action = env.current_player(), rng.choice(legal)
        record.append((seat, action, env.phase()))
        env.step(action)
    return env, record


def first_lead(seed):
    """The position fuzz/positions.cpp names first_lead(seed)."""
    env = Env.deal(dealer=seed & 3, seed=seed)
    for a in (1, 0, 0, 0):
        env.step(a)
    return env


def cfn_seeds():
    texts = []
    for seed in range(12):
        env, _ = played_deal(seed, [0, 3, 6, 9, 14, 20, 27, 33, 40, 45, 60, 80][seed])
        texts.append(env.to_cfn())
    texts += ["W:-/-/-/- - 250cEWxx", "N:-/-/-/- As/KsQs//Js9hAh7h/Th8h 100sNS",
              "N:ATKQJ987.../.TKQJ987../..ATKQJ987./...ATKQJ987 Ah 90sEWxx",
              "E:...7/T..J./-/- - bid:0/p0/S", "S:A.K.Q.J/T.9.8.7/-/- - bid:90sE/p1/c0/W",
              "N:A.../-/-/- - bid:250hN/p2/c2/E", "N:-/-/-/- - 0"]
    return [t.encode() for t in texts]


def state_seeds():
    seeds = []
    for seed in range(16):
        env, record = played_deal(100 + seed, [0, 2, 5, 8, 12, 16, 20, 24, 28, 31, 35, 38,
                                               40, 42, 44, 60][seed])
        state = bytes(env.get_state_bytes())
        cards = [(s, a) for s, a, phase in record if phase == 1]
        bids = [(s, a) for s, a, phase in record if phase == 0]
        context = bytes([len(cards)] + [(s << 5) | a for s, a in cards])
        context += bytes([len(bids)] + [(s << 6) | (a & 63) for s, a in bids if a < 64])
        context += bytes([env.get_dealer()]) + struct.pack("<ii", 120 * seed, -37 * seed)
        steps = bytes(random.Random(seed).randrange(256) for _ in range(24))
        seeds.append(state + context + steps)
    # Hands of uneven sizes in the play: a seat too short to play the deal
    # out, which the searches that play deals out refuse.
    for short, long in ((0, 1), (3, 2)):
        hands = [list(range(s * 8, s * 8 + 8)) for s in range(4)]
        hands[long].append(hands[short].pop())
        env = Env.deal_with_hands(0, hands)
        env.set_contract(short, 80, 0, 0)
        env.set_phase_playing()
        steps = bytes(random.Random(short).randrange(256) for _ in range(24))
        seeds.append(bytes(env.get_state_bytes()) + bytes([0, 0, 0]) + bytes(8) + steps)
    return seeds


def weight_seeds():
    """Small files of the three networks: a hidden-width byte (the width
    itself, 1 to 12) then the file."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "w")

        def file(write, hidden, *args):
            write(path, *args, seed=hidden)
            with open(path, "rb") as f:
                return bytes([hidden]) + f.read()

        bid = [file(nets.write_bid_weights, h, d, h, layers, dueling)
               for d, h, layers, dueling in [(108, 2, 2, False), (113, 1, 3, True),
                                             (123, 1, 4, False), (110, 1, 2, True),
                                             (117, 1, 2, False), (3, 1, 2, False),
                                             (7, 2, 4, True)]]
        dmc = [file(nets.write_dmc_weights, h, d, h, dueling)
               for d, h, dueling in [(415, 1, False), (411, 1, False), (411, 2, True),
                                     (372, 1, True), (5, 1, False), (9, 3, True)]]
        belief = [file(nets.write_belief_weights, h, d, h, k)
                  for d, h, k in [(108, 1, 3), (108, 2, 4), (304, 1, 3), (330, 1, 4),
                                  (380, 1, 3), (4, 1, 3), (6, 2, 4)]]
    return bid, dmc, belief


def playgen_seeds():
    """Small model files of each version (the third only loads), one with more
    heads than its width."""
    seeds = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m")
        for version, d, layers, heads in [(1, 4, 1, 2), (2, 6, 1, 2), (2, 3, 2, 1), (2, 2, 0, 3),
                                          (3, 4, 1, 1), (1, 1, 1, 1)]:
            playgen.write_model(path, version, d, layers, heads, seed=d + layers)
            with open(path, "rb") as f:
                seeds.append(f.read())
    return seeds


def bot_spec_seeds():
    """Spec texts of every table, with the forms the reader takes apart."""
    return [t.encode() for t in [
        "",
        "[bid]\nstrategy = \"nn\"\nmodel = models/bid_v6.bin\nhidden = 512\npenalty = 0.25\n"
        "temperature = 0.5\nscore_aware = true\ncanonical = true\n",
        "[bid]\nstrategy = rollout\nmodel = bid.bin\nsims = +30\ncandidates = 0\ntime_ms = 250\n"
        "candidate_mode = top\nobjective = win\nparallel = true\nplay_model = dmc.bin\n"
        "play_residual = true\n",
        "[play]\nmethod = dmc_then_isdd\nmodel = runs/a/dmc.bin # comment\nresidual = true\n"
        "switch_at = 260\ntime_ms = 300\ndeterminizations = 40\ndets_schedule = 40, 30, 20\n"
        "max_worlds = x\nmin_worlds = 5\ndominance_factor = 1e-3\nbelief_frac = -inf\n"
        "cred_alpha = 0.5\nobjective = cards\nparallel = True\nearly_termination = false\n",
        "[play]\nplaygen_model = \"pg.bin\"\nplaygen_temp = 1.25e+1\n[worlds]\nsource = uniform\r\n",
        "[worlds]\nsource = sidecar\nurl = http://127.0.0.1:8080, http://[::1]:9000/\n"
        "timeout_ms = 6000\nbatch = 128\nfallback = uniform\ntemperature = nan\n",
        "[belief]\nmodel = \"b#elief.bin\"\n[ bid ]\nstrategy = ignored\n",
        "\ufeff[bid]\nstrategy = maxi\n[play]\ndets_schedule = 1,2,3,4,5,6,7,8,9\n",
        "[worlds]\nsource = Playgen\n",
        "1e38",
        "-0.000000000000000000000000000000000000000000001",
        "+4294967295",
        "\u3000 \u2028 [bid] \u00a0",
    ]]


class Capture:
    """Stands in for a socket: keeps what the world server sends."""

    def __init__(self):
        self.data = b""

    def sendall(self, b):
        self.data += b


def answer(status, body, chunked):
    args = argparse.Namespace(chunked=chunked, trickle=0)
    conn = Capture()
    world_server.respond(args, conn, status, body)
    return conn.data


def http_seeds():
    seeds = []
    for seed in range(6):
        env = first_lead(seed)
        observer = seed & 3
        world = [mask(h) for h in env.get_hands()]
        worlds = [world, world, [world[1], world[0], world[2], world[3]]]
        body = json.dumps({"hands": worlds}).encode()
        choice = seed * 8 + observer  # the harness reads first_lead(choice / 8)
        seeds.append(bytes([choice]) + answer(200, body, chunked=seed % 2 == 1))
    seeds.append(bytes([0]) + answer(503, b'{"error":"unavailable"}', chunked=False))
    seeds.append(bytes([1]) + answer(200, b'{"hands":[1,2,3,4,5,6,7]}', chunked=True))
    seeds.append(bytes([2]) + answer(200, b'{"status":"ok"}', chunked=False))
    chunked = answer(200, json.dumps({"hands": [[1, 2, 4, 8]]}).encode(), chunked=True)
    seeds.append(bytes([6]) + chunked.split(b"\r\n\r\n", 1)[1])
    seeds.append(bytes([7]) + b"http://127.0.0.1:8080, http://[::1]:9000/ ,http://host/,,x")
    seeds.append(bytes([7]) + b"http://localhost:65535/play?x#y")
    return seeds


def write(target, seeds):
    d = os.path.join(ROOT, "fuzz", "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name in os.listdir(d):
        if name.startswith("seed-"):
            os.remove(os.path.join(d, name))
    for i, data in enumerate(seeds):
        with open(os.path.join(d, f"seed-{i:02d}"), "wb") as f:
            f.write(data)


def main():
    write("cfn", cfn_seeds())
    write("state_bytes", state_seeds())
    bid, dmc, belief = weight_seeds()
    write("bid_weights", bid)
    write("dmc_weights", dmc)
    write("belief_weights", belief)
    write("http", http_seeds())
    write("playgen", playgen_seeds())
    write("bot_spec", bot_spec_seeds())


if __name__ == "__main__":
    main()
