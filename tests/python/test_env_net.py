"""Env network methods against the exact float32 reference of tests/fixtures/nets.py:
observations rebuilt here from the state bytes and the histories, Q-values
compared with ==."""

import math
import os
import random

import numpy as np
import pytest

import _duvrel
from _duvrel import Env
from obs_reference import Tracked, cards, state_of

import nets

F = np.float32
BID_VALUES = [8, 9, 10, 11, 12, 13, 14, 15, 16, 25]
STRENGTH_POINTS = [0, 0, 6, 8, 1, 1, 3, 4]


# ---- bid observations of every width, real and canonical

def suit_byte(mask, s):
    return (mask >> (8 * s)) & 0xFF


def clamp(x, lo, hi):
    return F(min(max(x, F(lo)), F(hi)))


def score_features(my, opp):
    m, o = F(my), F(opp)
    r = max((F(2000) - o) + (F(2000) - m), F(1))
    pw = F(math.pow(float(r), float(F(0.8))))
    ex = F(math.exp(float(F(-1.7) * (m - o) / (pw + F(340)))))
    return [clamp(m / F(2000), 0, 1), clamp(o / F(2000), 0, 1), F(1) / (ex + F(1)),
            clamp((F(2000) - max(m, o)) / F(2000), 0, 1), clamp((m - o) / F(2000), -1, 1)]


def strength(hand, s):
    own = suit_byte(hand, s)
    v = sum(STRENGTH_POINTS[r] for r in range(8) if own >> r & 1)
    n = bin(own).count("1")
    if n >= 3:
        v += 2 * n - 4
    for t in range(4):
        if t != s:
            side = suit_byte(hand, t)
            v += 3 if side & 0x80 else 0
            v += {0: 3, 1: 1}.get(bin(side).count("1"), 0)
    return v


def bid_obs_for_dim(t, scores, obs_dim):
    st = state_of(t.env)
    me = st.player
    v = [F(x) for x in t.expected_bid_obs()] + [F(0)] * (obs_dim - 108)
    if obs_dim == 108:
        return v
    my, opp = scores[me & 1], scores[(me & 1) ^ 1]
    feats = score_features(my, opp)
    v[108:110] = feats[:2]
    if obs_dim >= 113:
        v[110:113] = feats[2:]
    hand = st.hands[me]
    if obs_dim >= 117:
        for s in range(4):
            v[113 + s] = F(1) if suit_byte(hand, s) & 0x30 == 0x30 else F(0)
    if obs_dim >= 123:
        skip = st.bid_value != 0 and (me ^ st.bidder) & 1 == 1
        best = second = 0
        for s in range(4):
            x = strength(hand, s)
            v[117 + s] = min(F(x) / F(35), F(1))
            if skip and s == st.bid_suit:
                continue
            if x > best:
                best, second = x, best
            elif x > second:
                second = x
        v[121], v[122] = clamp(F(best) / F(35), 0, 1), clamp(F(second) / F(35), 0, 1)
    return v


def bid_suit_order(hand, history):
    window = history[-12:] if len(history) >= 13 else history
    maxbid, recency = [0] * 4, [0] * 4
    for i, (_, a) in enumerate(window):
        if 1 <= a <= 40:
            value, suit = (BID_VALUES[(a - 1) >> 2], (a - 1) & 3) if a <= 36 else (25, a - 37)
            maxbid[suit] = max(maxbid[suit], value)
            if recency[suit] == 0:
                recency[suit] = 13 - i
    key = {s: (bin(suit_byte(hand, s)).count("1") * 256 + suit_byte(hand, s), maxbid[s], recency[s])
           for s in range(4)}
    return sorted(range(4), key=lambda s: key[s], reverse=True)  # stable: ties in suit order


def canonical_bid_action(a, perm):
    inv = [perm.index(s) for s in range(4)]
    if 1 <= a <= 36:
        return ((a - 1) & ~3) + inv[(a - 1) & 3] + 1
    if 37 <= a <= 40:
        return 37 + inv[a - 37]
    return a


def real_bid_action(c, perm):
    if 1 <= c <= 36:
        return ((c - 1) & ~3) + perm[(c - 1) & 3] + 1
    if 37 <= c <= 40:
        return 37 + perm[c - 37]
    return c


def canonical_bid_obs(v, perm, obs_dim):
    out = list(v)
    for k in range(4):
        out[8 * k:8 * k + 8] = v[8 * perm[k]:8 * perm[k] + 8]
        for slot in range(12):
            out[32 + 6 * slot + 2 + k] = v[32 + 6 * slot + 2 + perm[k]]
        if obs_dim >= 117:
            out[113 + k] = v[113 + perm[k]]
        if obs_dim >= 123:
            out[117 + k] = v[117 + perm[k]]
    return out


def expected_bid_choice(t, net, canonical, scores):
    """(best_action, q_values, perm) that the Env's bid network must give."""
    floats, obs_dim, hidden, layers, dueling = net
    st = state_of(t.env)
    obs = bid_obs_for_dim(t, scores, obs_dim)
    legal = t.env.legal_actions()
    perm = [0, 1, 2, 3]
    if canonical:
        perm = bid_suit_order(st.hands[st.player], t.bid_history)
        obs = canonical_bid_obs(obs, perm, obs_dim)
        legal = [canonical_bid_action(a, perm) for a in legal]
    q = nets.bid_forward(floats, obs_dim, hidden, layers, dueling, obs)
    best, pairs = nets.masked_argmax(q, legal)
    if canonical:
        best = real_bid_action(best, perm)
        pairs = [(real_bid_action(a, perm), v) for a, v in pairs]
    return best, pairs, perm


def auction_positions(seeds, rng):
    """Tracked envs stopped at random points of random auctions."""
    for seed in seeds:
        t = Tracked(Env.deal(seed=seed))
        for _ in range(rng.randrange(0, 9)):
            legal = t.env.legal_actions()
            a = 0 if rng.random() < 0.5 else rng.choice(legal)
            t.step(a)
            if t.env.phase() != 0:
                break
        if t.env.phase() == 0:
            yield t


# ---- play observations, 415 and canonical 411

def canonical_play_order(trump, holding):
    others = [s for s in range(4) if s != trump]
    key = {s: bin(suit_byte(holding, s)).count("1") * 256 + suit_byte(holding, s) for s in others}
    return [trump] + sorted(others, key=lambda s: key[s], reverse=True)


def canonical_play_obs(v, perm):
    slot = [perm.index(s) for s in range(4)]
    canon = [8 * slot[c >> 3] + (c & 7) for c in range(32)]
    out = [0.0] * 411
    for c in range(32):
        ĉ = canon[c]
        out[ĉ] = v[c]
        for j in range(4):
            out[32 + 32 * j + ĉ] = v[32 + 32 * j + c]
        for j in range(3):
            out[160 + 32 * j + ĉ] = v[160 + 32 * j + c]
        out[347 + ĉ] = v[351 + c]
        out[379 + ĉ] = v[383 + c]
    out[256:259] = v[260:263]
    for j in range(3):
        for k in range(4):
            out[259 + 4 * j + k] = v[263 + 4 * j + perm[k]]
    out[271:275] = v[275:279]
    for s in range(12):
        out[275 + 6 * s:277 + 6 * s] = v[279 + 6 * s:281 + 6 * s]
        for k in range(4):
            out[275 + 6 * s + 2 + k] = v[279 + 6 * s + 2 + perm[k]]
    return out


def expected_dmc_choice(t, net, residual=None):
    """(best_action, q_values) that the Env's DMC network must give; the
    residual connection is on for the 411-wide networks unless said otherwise."""
    floats, obs_dim, hidden, dueling = net
    if residual is None:
        residual = obs_dim == 411
    st = state_of(t.env)
    obs = t.expected_obs()
    legal = t.env.legal_actions()
    if obs_dim != 411:
        obs = obs + [0.0] * max(0, obs_dim - 415)
        q = nets.dmc_forward(floats, obs_dim, hidden, dueling, obs, residual)
        return nets.masked_argmax(q, legal)
    perm = canonical_play_order(st.trump, st.hands[st.player] | t.played_by[st.player])
    slot = [perm.index(s) for s in range(4)]
    q = nets.dmc_forward(floats, 411, hidden, dueling, canonical_play_obs(obs, perm), residual)
    best, pairs = nets.masked_argmax(q, [8 * slot[c >> 3] + (c & 7) for c in legal])
    real = lambda ĉ: 8 * perm[ĉ >> 3] + (ĉ & 7)  # noqa: E731
    return real(best), [(real(c), v) for c, v in pairs]


def play_positions(seeds, rng):
    """Tracked envs at random points of the play (after a random auction)."""
    for seed in seeds:
        t = Tracked(Env.deal(seed=seed))
        while t.env.phase() == 0:
            legal = t.env.legal_actions()
            t.step(0 if (len(t.bid_history) > 3 and rng.random() < 0.7) or 41 in legal
                   else rng.choice([a for a in legal if a <= 36]))
        if t.env.phase() != 1:
            continue
        for _ in range(rng.randrange(0, 31)):
            t.step(rng.choice(t.env.legal_actions()))
        yield t


# ---- fixtures

@pytest.fixture
def bid_file(tmp_path):
    """bid_file(obs_dim, hidden, layers, dueling, seed) -> (path, net)"""
    def make(obs_dim, hidden, layers, dueling, seed=1):
        path = tmp_path / f"bid_{obs_dim}_{hidden}_{layers}_{int(dueling)}_{seed}.bin"
        floats = nets.write_bid_weights(path, obs_dim, hidden, layers, dueling, seed)
        return path, (floats, obs_dim, hidden, layers, dueling)
    return make


@pytest.fixture
def dmc_file(tmp_path):
    def make(obs_dim, hidden, dueling, seed=1):
        path = tmp_path / f"dmc_{obs_dim}_{hidden}_{int(dueling)}_{seed}.bin"
        floats = nets.write_dmc_weights(path, obs_dim, hidden, dueling, seed)
        return path, (floats, obs_dim, hidden, dueling)
    return make


def raw_file(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


# ---- decisions equal the reference

BID_CASES = [
    # obs_dim, layers, dueling, canonical
    (108, 2, False, False),
    (108, 3, True, False),
    (110, 2, False, False),
    (113, 3, True, False),
    (117, 4, False, False),
    (123, 4, True, False),
    (108, 2, True, True),
    (113, 2, False, True),
    (117, 4, True, True),
    (123, 4, False, True),
]


@pytest.mark.parametrize("obs_dim,layers,dueling,canonical", BID_CASES)
def test_action_bid_nn_matches_the_reference(bid_file, obs_dim, layers, dueling, canonical):
    path, net = bid_file(obs_dim, 16, layers, dueling, seed=obs_dim + layers)
    rng = random.Random(obs_dim * 10 + layers)
    score_table = [(0, 0), (1500, 800), (2500, -40), (300, 1999), (1234, 1234)]
    permuted = reordered = 0
    for i, t in enumerate(auction_positions(range(40), rng)):
        scores = score_table[i % len(score_table)]
        if i == 0:
            t.env.load_bid_model(str(path), hidden=16, canonical=canonical)
        else:
            t.env.load_bid_model(path, 16, canonical)  # a path object, positional arguments
        t.env.set_match_scores(*scores)
        result = t.env.action_bid_nn()
        assert set(result) == {"best_action", "q_values"}
        best, pairs, perm = expected_bid_choice(t, net, canonical, scores)
        assert result["best_action"] == best
        assert result["q_values"] == pairs
        assert all(type(a) is int and type(v) is float for a, v in result["q_values"])
        legal = t.env.legal_actions()
        assert best in legal and sorted(a for a, _ in pairs) == legal
        codes = [canonical_bid_action(a, perm) for a, _ in pairs]
        assert codes == sorted(codes)
        permuted += perm != [0, 1, 2, 3]
        reordered += [a for a, _ in pairs] != legal
    if canonical:
        # The canonical mapping was exercised, list order included.
        assert permuted > 10 and reordered > 5


def test_bid_scores_are_read_from_the_seat_to_act(bid_file):
    # A 113-wide network sees (my, opp) swapped between the two teams.
    path, net = bid_file(113, 16, 2, False, seed=5)
    env = Env.deal(dealer=0, seed=11)  # East speaks first
    env.load_bid_model(path, hidden=16)
    env.set_match_scores(1500, 300)
    t = Tracked(env)
    first = env.action_bid_nn()
    assert first["q_values"] == expected_bid_choice(t, net, False, (1500, 300))[1]
    assert first["q_values"] != expected_bid_choice(t, net, False, (300, 1500))[1]
    t.step(0)  # South
    assert env.action_bid_nn()["q_values"] == expected_bid_choice(t, net, False, (1500, 300))[1]


def test_load_auto_tries_256_then_512_then_1024(bid_file):
    for hidden, dueling in ((256, False), (512, True)):
        path, net = bid_file(108, hidden, 2, dueling, seed=hidden)
        t = Tracked(Env.deal(seed=3))
        t.env.load_bid_model(path)
        assert t.env.action_bid_nn()["q_values"] == expected_bid_choice(t, net, False, (0, 0))[1]


DMC_CASES = [
    # obs_dim, dueling
    (415, False),
    (415, True),
    (411, False),
    (411, True),
    (300, False),  # narrower: the first 300 entries of the 415 layout
    (444, True),   # wider: the 415 layout followed by zeros
]


@pytest.mark.parametrize("obs_dim,dueling", DMC_CASES)
def test_action_dmc_with_stats_matches_the_reference(dmc_file, obs_dim, dueling):
    path, net = dmc_file(obs_dim, 16, dueling, seed=obs_dim)
    rng = random.Random(obs_dim)
    positions = reordered = 0
    for t in play_positions(range(30), rng):
        t.env.load_dmc_model(path, hidden=16)
        result = t.env.action_dmc_with_stats()
        assert set(result) == {"best_action", "q_values", "elapsed_ms"}
        best, pairs = expected_dmc_choice(t, net)
        assert result["best_action"] == best and result["q_values"] == pairs
        assert best in [c for c, _ in pairs]
        legal = t.env.legal_actions()
        assert sorted(c for c, _ in pairs) == legal
        assert type(result["elapsed_ms"]) is float and result["elapsed_ms"] >= 0.0
        positions += 1
        reordered += [c for c, _ in pairs] != legal
    assert positions >= 20
    if obs_dim == 411:
        assert reordered > 3


def test_residual_follows_the_width(dmc_file):
    # On exactly for 411: the values differ from those with the other setting.
    for obs_dim, residual in ((411, True), (415, False)):
        path, net = dmc_file(obs_dim, 16, False, seed=7)
        t = next(play_positions([4], random.Random(1)))
        t.env.load_dmc_model(path, hidden=16)
        got = t.env.action_dmc_with_stats()["q_values"]
        assert got == expected_dmc_choice(t, net, residual)[1]
        assert got != expected_dmc_choice(t, net, not residual)[1]


def test_dmc_default_hidden_is_1024(dmc_file):
    path, net = dmc_file(415, 1024, False, seed=2)
    t = next(play_positions([8], random.Random(8)))
    t.env.load_dmc_model(str(path))
    result = t.env.action_dmc_with_stats()
    assert (result["best_action"], result["q_values"]) == expected_dmc_choice(t, net)


# ---- values that are all NaN or -inf still give a legal choice

def test_nan_and_minus_infinity_choose_the_first_legal_action(tmp_path, bid_file, dmc_file):
    rng = random.Random(3)
    for fill in ("nan", "-inf"):
        bpath, (bfloats, *_) = bid_file(108, 16, 2, False, seed=9)
        dpath, (dfloats, *_) = dmc_file(411, 16, False, seed=9)
        bfloats, dfloats = bfloats.copy(), dfloats.copy()
        if fill == "nan":
            bfloats[:] = np.nan
            dfloats[:] = np.nan
        else:  # the output biases: every Q-value is -inf
            bfloats[-43:] = -np.inf
            dfloats[-32:] = -np.inf
        nets.write_floats(bpath, bfloats)
        nets.write_floats(dpath, dfloats)
        for t in auction_positions(range(5), rng):
            t.env.load_bid_model(bpath, 16, True)
            r = t.env.action_bid_nn()
            assert r["best_action"] == 0 and len(r["q_values"]) == len(t.env.legal_actions())
            assert all(math.isnan(v) or v == -math.inf for _, v in r["q_values"])
        chosen = set()
        for t in play_positions(range(12), rng):
            t.env.load_dmc_model(dpath, 16)
            r = t.env.action_dmc_with_stats()
            # The first card in canonical order, mapped back: a legal real card.
            assert r["best_action"] == r["q_values"][0][0]
            assert r["best_action"] in t.env.legal_actions()
            chosen.add(r["best_action"] != min(t.env.legal_actions()))
        assert True in chosen  # the canonical first is not always the real first


# ---- errors, in their order

def test_phase_is_checked_before_the_model():
    env = Env.deal(seed=1)
    with pytest.raises(RuntimeError, match=r"^Call load_bid_model\(\) first$"):
        env.action_bid_nn()
    with pytest.raises(RuntimeError, match="^DMC only valid during play phase$"):
        env.action_dmc_with_stats()
    env.set_phase_playing()
    with pytest.raises(RuntimeError, match="^Bid NN only valid during bidding phase$"):
        env.action_bid_nn()
    with pytest.raises(RuntimeError, match=r"^Call load_dmc_model\(\) first$"):
        env.action_dmc_with_stats()
    done = Env.from_cfn("N:KQ.../-/-/- - 0")
    with pytest.raises(RuntimeError, match="^Bid NN only valid during bidding phase$"):
        done.action_bid_nn()
    with pytest.raises(RuntimeError, match="^DMC only valid during play phase$"):
        done.action_dmc_with_stats()


def test_phase_errors_with_a_model_loaded(bid_file, dmc_file):
    env = Env.deal(seed=1)
    env.load_dmc_model(dmc_file(415, 8, False)[0], 8)
    with pytest.raises(RuntimeError, match="^DMC only valid during play phase$"):
        env.action_dmc_with_stats()
    env.load_bid_model(bid_file(108, 8, 2, False)[0], 8)
    env.set_phase_playing()
    with pytest.raises(RuntimeError, match="^Bid NN only valid during bidding phase$"):
        env.action_bid_nn()


BAD_FILES = [
    # name, bytes, bid message, DMC message (after "Failed to load ... model: ")
    ("seven.bin", b"\0" * 7, "weight file size not a multiple of 4",
     "weight file size not a multiple of 4"),
    ("ten.bin", b"\0" * 10, "weight file size not a multiple of 4",
     "weight file size not a multiple of 4"),
    ("empty.bin", b"", "cannot infer architecture: 0 floats, hidden=256 "
     "(tried 2-4 layers, standard+dueling)",
     "cannot infer obs_dim: 0 floats, hidden=1024 (neither standard nor dueling layout fits)"),
    ("few.bin", b"\0" * 40, "cannot infer architecture: 10 floats, hidden=256 "
     "(tried 2-4 layers, standard+dueling)",
     "cannot infer obs_dim: 10 floats, hidden=1024 (neither standard nor dueling layout fits)"),
]


@pytest.mark.parametrize("name,data,bid_msg,dmc_msg", BAD_FILES)
def test_bad_weight_files(tmp_path, name, data, bid_msg, dmc_msg):
    path = raw_file(tmp_path, name, data)
    env = Env.deal(seed=1)
    with pytest.raises(OSError) as e:
        env.load_bid_model(path)
    assert str(e.value) == "Failed to load bid model: " + bid_msg
    with pytest.raises(OSError) as e:
        env.load_dmc_model(path)
    assert str(e.value) == "Failed to load DMC model: " + dmc_msg
    assert not env.has_bid_model() and not env.has_dmc_model()


def test_paths_that_are_not_weight_files(tmp_path, run_python):
    env = Env.deal(seed=1)
    missing = tmp_path / "missing.bin"
    for load, what in ((env.load_bid_model, "bid"), (env.load_dmc_model, "DMC")):
        with pytest.raises(OSError) as e:
            load(missing)
        assert str(e.value) == f"Failed to load {what} model: No such file or directory (os error 2)"
        with pytest.raises(OSError) as e:
            load(tmp_path)
        assert str(e.value) == f"Failed to load {what} model: Is a directory (os error 21)"
    # A FIFO without a writer and an endless device are refused at once, not
    # waited on or read forever.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    r = run_python(
        "from _duvrel import Env\n"
        "env = Env.deal(seed=1)\n"
        f"for path in ({str(fifo)!r}, '/dev/zero'):\n"
        "    for load in (env.load_bid_model, env.load_dmc_model):\n"
        "        try:\n"
        "            load(path)\n"
        "        except OSError as e:\n"
        "            print(e)\n", timeout=30)
    assert r.stdout.splitlines() == ["Failed to load bid model: not a regular file",
                                     "Failed to load DMC model: not a regular file"] * 2, r.stderr


def test_hidden_widths_that_fit_nothing(bid_file):
    path, _ = bid_file(108, 16, 2, False)
    env = Env.deal(seed=1)
    with pytest.raises(OSError, match=r"^Failed to load bid model: cannot infer architecture: "
                                      r"\d+ floats, hidden=0 "):
        env.load_bid_model(path, hidden=0)
    with pytest.raises(OSError, match=r"^Failed to load DMC model: cannot infer obs_dim: "
                                      r"\d+ floats, hidden=0 "):
        env.load_dmc_model(path, hidden=0)
    with pytest.raises(OSError, match=r"hidden=1099511627776 "):
        env.load_bid_model(path, hidden=2 ** 40)


@pytest.mark.parametrize("hidden,error", [
    (-1, OverflowError), (-(2 ** 70), OverflowError), (2 ** 64, OverflowError), ("16", TypeError),
    (16.0, TypeError),
])
def test_hidden_argument_conversion(bid_file, hidden, error):
    path, _ = bid_file(108, 16, 2, False)
    env = Env.deal(seed=1)
    for load in (env.load_bid_model, env.load_dmc_model):
        with pytest.raises(error):
            load(path, hidden)
    assert not env.has_bid_model() and not env.has_dmc_model()


def test_other_argument_errors(bid_file):
    path, _ = bid_file(108, 16, 2, False)
    env = Env.deal(seed=1)
    with pytest.raises(TypeError):
        env.load_bid_model(path, 16, 1)  # canonical is a bool
    with pytest.raises(TypeError):
        env.load_bid_model(12)
    with pytest.raises(ValueError, match="^chemin non-UTF-8 : "):
        env.load_bid_model(b"/tmp/\xff.bin")
    assert not env.has_bid_model()


def test_bid_network_narrower_than_the_observation_is_refused(bid_file):
    env = Env.deal(seed=1)
    path, _ = bid_file(50, 16, 4, False)
    with pytest.raises(OSError) as e:
        env.load_bid_model(path, 16)
    assert str(e.value) == ("Failed to load bid model: input width 50 is narrower than the "
                            "108-float bid observation")
    # 117 floats wide with 2 layers reads as 4 layers of width 79 at hidden 16.
    path, _ = bid_file(117, 16, 2, False)
    with pytest.raises(OSError, match="input width 79 is narrower"):
        env.load_bid_model(path, 16)
    assert not env.has_bid_model()


def test_unsupported_bid_width_is_an_internal_error(bid_file):
    path, _ = bid_file(114, 16, 2, False)
    env = Env.deal(seed=1)
    env.load_bid_model(path, 16)  # the loader accepts 114
    assert env.has_bid_model()
    with pytest.raises(_duvrel.InternalError,
                       match=r"^Unsupported bid NN obs_dim=114 \(expected one of "
                             r"\[108, 110, 113, 117, 123\]\)$"):
        env.action_bid_nn()


# ---- model lifetime

def test_failed_loads_keep_the_previous_model(tmp_path, bid_file, dmc_file):
    bad = raw_file(tmp_path, "bad.bin", b"\0" * 7)
    bpath, bnet = bid_file(108, 16, 2, False)
    dpath, dnet = dmc_file(411, 16, True)
    t = next(play_positions([5], random.Random(5)))
    t.env.load_dmc_model(dpath, 16)
    before = t.env.action_dmc_with_stats()
    for path in (bad, tmp_path, tmp_path / "missing"):
        with pytest.raises(OSError):
            t.env.load_dmc_model(path)
        assert t.env.has_dmc_model()
        after = t.env.action_dmc_with_stats()
        assert after["q_values"] == before["q_values"]
    assert before["q_values"] == expected_dmc_choice(t, dnet)[1]

    t = Tracked(Env.deal(seed=4))
    t.env.load_bid_model(bpath, 16)  # real suits
    plain = t.env.action_bid_nn()
    with pytest.raises(OSError):
        t.env.load_bid_model(bad, 16, canonical=True)
    with pytest.raises(OSError):
        t.env.load_bid_model(bid_file(50, 16, 4, False)[0], 16, canonical=True)
    assert t.env.has_bid_model()
    assert t.env.action_bid_nn() == plain  # neither the network nor the flag changed
    assert plain["q_values"] == expected_bid_choice(t, bnet, False, (0, 0))[1]


def test_a_new_load_replaces_the_model(bid_file, dmc_file):
    p1, n1 = bid_file(108, 16, 2, False, seed=1)
    p2, n2 = bid_file(113, 16, 3, True, seed=2)
    t = Tracked(Env.deal(seed=6))
    t.env.load_bid_model(p1, 16, True)
    assert t.env.action_bid_nn()["q_values"] == expected_bid_choice(t, n1, True, (0, 0))[1]
    t.env.load_bid_model(p2, 16)  # canonical back to False
    assert t.env.action_bid_nn()["q_values"] == expected_bid_choice(t, n2, False, (0, 0))[1]
    assert len(t.env.get_bid_observation()) == 108  # whatever network is loaded

    d1, m1 = dmc_file(415, 16, False, seed=1)
    d2, m2 = dmc_file(411, 16, False, seed=2)
    t = next(play_positions([9], random.Random(9)))
    t.env.load_dmc_model(d2, 16)
    t.env.load_dmc_model(d1, 16)  # residual off again
    assert t.env.action_dmc_with_stats()["q_values"] == expected_dmc_choice(t, m1)[1]
    t.env.load_dmc_model(d2, 16)
    assert t.env.action_dmc_with_stats()["q_values"] == expected_dmc_choice(t, m2)[1]


def test_models_survive_new_deals(bid_file, dmc_file):
    bpath, bnet = bid_file(108, 16, 2, True)
    dpath, dnet = dmc_file(411, 16, False)
    env = Env.deal(seed=12)
    assert not env.has_bid_model() and not env.has_dmc_model()
    env.load_bid_model(bpath, 16, True)
    env.load_dmc_model(dpath, 16)
    hands = [list(range(8 * s, 8 * s + 8)) for s in range(4)]
    for new_deal in (lambda: env.reset(), lambda: env.redeal_with_hands(2, hands),
                     lambda: env.reset()):
        new_deal()
        assert env.has_bid_model() and env.has_dmc_model()
        t = Tracked(env)
        assert env.action_bid_nn()["q_values"] == expected_bid_choice(t, bnet, True, (0, 0))[1]
        for a in (0, 0, 0):
            t.step(a)
        t.step(1)  # 80 spades, then three passes
        for a in (0, 0, 0):
            t.step(a)
        assert env.phase() == 1
        for _ in range(5):
            r = env.action_dmc_with_stats()
            assert r["q_values"] == expected_dmc_choice(t, dnet)[1]
            t.step(r["best_action"])


# ---- docstrings

DOCS = {
    "load_bid_model": ("($self, path, hidden=None, canonical=False)",
                       "Load NN bid model weights from a raw binary file.\n"
                       "Call once, then use action_bid_nn() for inference."),
    "has_bid_model": ("($self)", "Check if bid model is loaded."),
    "action_bid_nn": ("($self)", "Get NN bid action with Q-value statistics.\n"
                      "Returns dict: {best_action, q_values: [(action, q)...]}\n"
                      "Only valid during bidding phase. Requires load_bid_model() first."),
    "load_dmc_model": ("($self, path, hidden=None)",
                       "Load DMC Q-network weights from a raw binary file.\n"
                       "Call once, then use action_dmc_with_stats() for inference."),
    "has_dmc_model": ("($self)", "Check if DMC model is loaded."),
    "action_dmc_with_stats": ("($self)", "Get DMC Q-network action with Q-value statistics.\n"
                              "Returns dict: {best_action, q_values: [(action, q)...], elapsed_ms}\n"
                              "Only valid during play phase. Requires load_dmc_model() first."),
}


def test_docstrings():
    for name, (signature, doc) in DOCS.items():
        method = getattr(Env, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name
