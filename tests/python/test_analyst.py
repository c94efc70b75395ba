"""Analyst against tiny playgen models written at test time: construction
and the model cache, replay, the lifecycle, each query and its None cases,
range checks that change nothing, the n_worlds limit, and the interpreter
lock released while sampling."""

import os
import random

import numpy as np
import pytest

import _duvrel
from _duvrel import Analyst, Env

import playgen

V3_REFUSAL = ("playgen v3 (DUVRPG03) ne peut pas encore servir de source de mondes : le score "
              "de partie n'est pas transporté jusqu'à l'inférence. Un v3 s'entraîne et s'évalue "
              "(train_playgen --v3, bench_playgen_ppl), il ne s'échantillonne pas.")
LIMIT = 100_000


def opening_bias():
    """Bid biases of a model that opens 80 spades, then passes."""
    b = np.zeros(43)
    b[1], b[0] = 4.0, 2.0
    return b


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Model files by name; every test process sees each path with one content."""
    d = tmp_path_factory.mktemp("analyst")
    out = {}

    def write(name, version, **kw):
        path = str(d / f"{name}.bin")
        out[name + "_tensors"] = playgen.write_model(path, version, **kw)
        out[name] = path

    # Every seat prefers the highest card in index order, so most rows follow
    # suit and survive: deals and worlds come back.
    write("bias", 2, d=8, layers=1, heads=2, seed=1, bias_only=True,
          card_bias=np.arange(32, dtype=np.float64), bid_bias=opening_bias())
    write("seeded", 2, d=8, layers=1, heads=2, seed=2, scale=0.5)
    write("v1", 1, d=8, layers=1, heads=2, seed=3, scale=0.5)
    write("v3", 3, d=8, layers=1, heads=2, seed=4)
    passes = np.zeros(43)
    passes[0] = 5.0
    write("passes", 2, d=8, layers=1, heads=2, seed=5, bias_only=True, bid_bias=passes)
    write("wide", 2, d=32, layers=2, heads=4, seed=6, bias_only=True,
          card_bias=np.arange(32, dtype=np.float64), bid_bias=opening_bias())
    return out


# ---- deals and reference streams

def played_deal(seed, cards):
    """A seeded deal: an opening bid and three passes, then `cards` random
    legal cards; the dealer, dealt hands, actions and the env at that point."""
    rng = random.Random(seed)
    env = Env.deal(seed=seed)
    hands, dealer = env.get_hands(), env.get_dealer()
    actions = [1 + 4 * rng.randrange(9) + rng.randrange(4), 0, 0, 0]
    for a in actions:
        env.step(a)
    for _ in range(cards):
        a = rng.choice(env.legal_actions())
        actions.append(a)
        env.step(a)
    return dealer, hands, actions, env


def follow(analyst, observer, dealer, hands, actions):
    """The analyst told of every action as an agent would be; the env after them."""
    env = Env.deal_with_hands(dealer, hands)
    analyst.init_deal(env, observer)
    for a in actions:
        analyst.observe(env, a)
        env.step(a)
    return env


def token(tid, suit, seat, phase):
    return tid | suit << 8 | seat << 16 | phase << 24


def auction_stream(observer, dealer, hand, bids):
    """The token stream of a version-2 context over an auction, bids as
    (seat, action)."""
    tokens = [token(1, 4, 4, 0), token(2 + ((observer - dealer) & 3), 4, 4, 0)]
    tokens += [token(6 + c % 8, c // 8, 0, 0) for c in sorted(hand)]
    for seat, a in bids:
        rel = (seat - observer) & 3
        tokens.append(token(27 + rel, 4, rel, 1))
        if a == 0:
            tokens.append(token(14, 4, rel, 1))
        elif a <= 36:
            tokens.append(token(15 + (a - 1) // 4, (a - 1) % 4, rel, 1))
        elif a <= 40:
            tokens.append(token(24, a - 37, rel, 1))
        else:
            tokens.append(token(25 if a == 41 else 26, 4, rel, 1))
    return tokens


def check_worlds(worlds, env, observer):
    """Each world holds every seat's remaining cards: the observer's real
    hand, the public hand sizes, the unseen cards once each."""
    hands = env.get_hands()
    seen = set(c for h in env.get_initial_hands() for c in h) - set(c for h in hands for c in h)
    for w in worlds:
        assert w[observer] == hands[observer]
        assert [len(h) for h in w] == [len(h) for h in hands]
        cards = [c for h in w for c in h]
        assert len(cards) == len(set(cards))
        assert set(cards) == set(range(32)) - seen
        assert all(h == sorted(h) for h in w)


def check_deals(deals):
    for d in deals:
        assert [len(h) for h in d] == [8, 8, 8, 8]
        assert sorted(c for h in d for c in h) == list(range(32))
        assert all(h == sorted(h) for h in d)


# ---- construction, the cache and replay

def test_construction_errors_and_the_cache(models, tmp_path):
    missing = str(tmp_path / "later.bin")
    with pytest.raises(RuntimeError) as e:
        Analyst(missing)
    assert str(e.value) == f"model error: {missing}: No such file or directory (os error 2)"
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"NOTAMODEL" + bytes(40))
    with pytest.raises(RuntimeError, match=f"^model error: {bad}: bad DUVRPG magic$"):
        Analyst(str(bad))
    with pytest.raises(ValueError, match="^chemin non-UTF-8 : "):
        Analyst(b"/tmp/\xff.bin")
    with pytest.raises(TypeError, match="argument 'seed'"):
        Analyst(models["bias"], seed="1")
    with pytest.raises(OverflowError, match="argument 'seed'"):
        Analyst(models["bias"], seed=-1)
    with pytest.raises(_duvrel.InternalError) as e:
        Analyst(models["v3"])
    assert str(e.value) == V3_REFUSAL
    # A failed load kept nothing: once the file exists it loads; once loaded
    # it serves after the file is gone, and a path object names it too.
    playgen.write_model(missing, 2, d=8, layers=1, heads=2, seed=9)
    Analyst(missing)
    os.remove(missing)
    a = Analyst(tmp_path / "later.bin", seed=3)
    assert a.bid_policy(Env.deal(seed=1)) is not None


def test_replay_equals_following_the_deal(models):
    dealer, hands, actions, env = played_deal(11, 9)
    for observer in (0, 3):
        live = Analyst(models["seeded"], seed=5)
        follow(live, observer, dealer, hands, actions)
        again = Analyst.replay(models["seeded"], dealer, hands, actions, observer, seed=5)
        assert live.marginals(env, 20) == again.marginals(env, 20)
        assert live.play_worlds(env, 8) == again.play_worlds(env, 8)
    # During the auction, the bid head sees the same stream.
    bidding = Env.deal_with_hands(dealer, hands)
    bidding.step(actions[0])
    live = Analyst(models["seeded"], seed=1)
    follow(live, 2, dealer, hands, actions[:1])
    replayed = Analyst.replay(models["seeded"], dealer, hands, actions[:1], 2)
    assert live.bid_policy(bidding) == replayed.bid_policy(bidding)


def test_replay_errors(models, tmp_path):
    _, hands, actions, _ = played_deal(12, 2)
    never = str(tmp_path / "never.bin")
    # The observer is checked before the model file is read.
    with pytest.raises(ValueError, match="^observer must be 0-3$"):
        Analyst.replay(never, 0, hands, [], 7)
    with pytest.raises(RuntimeError, match="^model error: "):
        Analyst.replay(never, 0, hands, [], 1)
    path = models["seeded"]
    with pytest.raises(ValueError, match="^Need exactly 4 hands$"):
        Analyst.replay(path, 0, hands[:3], [], 0)
    with pytest.raises(ValueError, match="^Invalid card index: 40$"):
        Analyst.replay(path, 0, hands[:3] + [[40]], [], 0)
    with pytest.raises(ValueError, match=r"^Invalid dealer: 4 \(expected 0-3\)$"):
        Analyst.replay(path, 4, hands, [], 0)
    with pytest.raises(TypeError, match="argument 'hands'"):
        Analyst.replay(path, 0, "abcd", [], 0)
    with pytest.raises(OverflowError, match="argument 'actions'"):
        Analyst.replay(path, 0, hands, [256], 0)
    # An illegal action, or one past the end of the deal, is refused with its index.
    with pytest.raises(ValueError, match="^Invalid action 41 at index 0: not legal"):
        Analyst.replay(path, 0, hands, [41], 0)
    with pytest.raises(ValueError, match="^Invalid action 1 at index 4: not legal"):
        Analyst.replay(path, 0, hands, [0, 0, 0, 0, 1], 0)
    card = actions[4]
    wrong = next(c for c in range(32) if c != card)
    with pytest.raises(ValueError, match=f"^Invalid action {wrong} at index 4: not legal"):
        Analyst.replay(path, 0, hands, actions[:4] + [wrong], 0)


# ---- range checks

def test_bad_seats_and_actions_change_nothing(models):
    dealer, hands, actions, env = played_deal(13, 5)
    a, b = Analyst(models["seeded"], seed=2), Analyst(models["seeded"], seed=2)
    start = Env.deal_with_hands(dealer, hands)
    with pytest.raises(ValueError, match="^observer must be 0-3$"):
        a.init_deal(start, 4)
    with pytest.raises(OverflowError, match="^argument 'observer': "):
        a.init_deal(start, 256)
    with pytest.raises(TypeError, match="argument 'env'"):
        a.init_deal(a, 0)
    for x in (a, b):
        x.init_deal(start, 1)
    with pytest.raises(ValueError, match=r"^Invalid bid action: 43 \(expected 0-42\)$"):
        a.observe(start, 43)
    following = Env.deal_with_hands(dealer, hands)
    for act in actions:
        for x in (a, b):
            x.observe(following, act)
        following.step(act)
        if following.phase() == 1:
            with pytest.raises(ValueError, match=r"^Invalid card: 32 \(expected 0-31\)$"):
                a.observe(following, 32)
    with pytest.raises(OverflowError, match="^argument 'action': "):
        a.observe(following, -1)
    assert a.marginals(env, 30) == b.marginals(env, 30)
    assert a.play_worlds(env, 6) == b.play_worlds(env, 6)


@pytest.mark.parametrize("method", ["marginals", "play_worlds", "auction_deals"])
def test_n_worlds_limit(models, method):
    a = Analyst(models["bias"])
    env = Env.deal(seed=3)
    a.init_deal(env, 0)
    with pytest.raises(ValueError, match=f"^n_worlds must be at most {LIMIT}, got {LIMIT + 1}$"):
        getattr(a, method)(env, LIMIT + 1)
    with pytest.raises(OverflowError, match="argument 'n_worlds'"):
        getattr(a, method)(env, -1)
    with pytest.raises(TypeError, match="argument 'temperature'"):
        getattr(a, method)(env, 1, "hot")


# ---- queries

def test_queries_before_a_deal_or_where_nothing_can_be_sampled(models):
    env = Env.deal(seed=4)
    fresh = Analyst(models["bias"])
    assert fresh.marginals(env) is None
    assert fresh.play_worlds(env, 5) is None
    assert fresh.auction_deals(env, 5) is None
    fresh.init_deal(env, 0)
    assert fresh.marginals(env) is None  # mid-auction: no play to generate
    assert fresh.play_worlds(env, 5) is None
    v1 = Analyst(models["v1"])
    v1.init_deal(env, 0)
    assert v1.bid_policy(env) is None
    assert v1.auction_deals(env, 5) is None
    assert v1.marginals(env) is None
    passes = Analyst(models["passes"])
    passes.init_deal(env, 2)
    assert passes.auction_deals(env, 5) is None  # every auction is passed out

    dealer, hands, actions, played = played_deal(14, 6)
    a = Analyst(models["bias"])
    follow(a, 1, dealer, hands, actions)
    assert a.bid_policy(played) is None
    assert a.auction_deals(played, 5) is None
    assert a.marginals(played, 0) is None
    assert a.play_worlds(played, 0) is None


def sampling_positions(model, count, seed0):
    """(seed, analyst, observer, env, deal) at positions of the play where the model's
    rows come back (an untrained model lets many rows die), each analyst
    seeded and fresh; `count` of them, from several depths of the play."""
    found = []
    for seed in range(seed0, seed0 + 60):
        observer, cards = seed % 4, (3, 13, 26)[seed % 3]
        dealer, hands, actions, env = played_deal(seed, cards)
        probe = Analyst(model, seed=seed)
        follow(probe, observer, dealer, hands, actions)
        if probe.play_worlds(env, 16) is None:
            continue
        a = Analyst(model, seed=seed)
        follow(a, observer, dealer, hands, actions)
        found.append((seed, a, observer, env, (dealer, hands, actions)))
        if len(found) == count:
            return found
    raise AssertionError("too few positions where the model's rows survive")


def test_marginals_count_the_sampled_worlds(models):
    for seed, a, observer, env, deal in sampling_positions(models["bias"], 6, 100):
        m = a.marginals(env, 40, temperature=1.0)
        assert m is not None and len(m) == 4 and all(len(r) == 32 for r in m)
        mine = set(env.get_hands()[observer])
        remaining = set(c for h in env.get_hands() for c in h)
        for c in range(32):
            column = [m[s][c] for s in range(4)]
            if c in mine:
                assert column == [1.0 if s == observer else 0.0 for s in range(4)]
            elif c not in remaining:  # played, or on the table
                assert column == [0.0] * 4
            else:
                assert sum(column) == pytest.approx(1.0, abs=1e-6)
        # Every entry is a count over the same number of worlds, at most 40.
        assert any(all(abs(x * t - round(x * t)) < 1e-4 for r in m for x in r)
                   for t in range(1, 41))
        b = Analyst(models["bias"], seed=seed)
        follow(b, observer, *deal)
        assert b.marginals(env, 40) == m


def test_marginals_samples_fifty_worlds_by_default(models):
    # Analysts of one model and seed that have seen the same deal sample the
    # same worlds: the default count is 50. Where the worlds disagree about
    # some card (an entry strictly between 0 and 1), 40 worlds answer
    # otherwise.
    varied = 0
    for seed, a, observer, env, deal in sampling_positions(models["bias"], 6, 100):
        answers = {None: a.marginals(env)}
        for n in (50, 40):
            b = Analyst(models["bias"], seed=seed)
            follow(b, observer, *deal)
            answers[n] = b.marginals(env, n)
        assert answers[None] is not None
        assert answers[None] == answers[50]
        if any(0.0 < x < 1.0 for row in answers[50] for x in row):
            assert answers[None] != answers[40]
            varied += 1
    assert varied >= 2


def test_play_worlds(models):
    for seed, a, observer, env, deal in sampling_positions(models["bias"], 4, 200):
        before = env.get_state_bytes().tolist()
        worlds = a.play_worlds(env, n_worlds=12, temperature=0.8)
        assert worlds is not None and 0 < len(worlds) <= 12
        check_worlds(worlds, env, observer)
        assert env.get_state_bytes().tolist() == before  # copied, never changed
        b = Analyst(models["bias"], seed=seed)
        follow(b, observer, *deal)
        assert b.play_worlds(env, 12, 0.8) == worlds
    # One card left: the world is the deal itself.
    dealer, hands, actions, last = played_deal(19, 31)
    c = Analyst(models["seeded"])
    follow(c, 0, dealer, hands, actions)
    assert c.play_worlds(last, 3) == [last.get_hands()] * 3


def test_bid_policy_is_the_masked_softmax_of_the_bid_head(models):
    m = models["seeded_tensors"]
    env = Env.deal(seed=20)
    dealer, hand = env.get_dealer(), env.get_hands()[3]
    a = Analyst(models["seeded"])
    a.init_deal(env, 3)
    bids = []
    for act in (5, 0, 41):  # 90 spades, pass, coinche
        bids.append((env.current_player(), act))
        a.observe(env, act)
        env.step(act)
    rel = (env.current_player() - 3) & 3
    stream = auction_stream(3, dealer, hand, bids) + [token(27 + rel, 4, rel, 1)]
    logits = playgen.bid_logits(m, playgen.forward(m, stream)[-1])
    legal = np.isin(np.arange(43), env.legal_actions())
    for temperature in (1.0, 0.5):
        p = np.array(a.bid_policy(env, temperature))
        z = np.where(legal, logits / temperature, -np.inf)
        want = np.exp(z - z.max())
        want /= want.sum()
        assert p == pytest.approx(want, abs=1e-4)
        assert all(p[~legal] == 0.0)
        assert p.sum() == pytest.approx(1.0, abs=1e-5)
    # At or below 0.001 (a NaN too) the policy is all but one-hot on the best legal logit.
    best = int(np.argmax(np.where(legal, logits, -np.inf)))
    for temperature in (0.0, -3.0, 0.001, float("nan")):
        p = a.bid_policy(env, temperature)
        assert p[best] == pytest.approx(1.0, abs=1e-6)
    # The query leaves the context as it was.
    assert a.bid_policy(env, 0.5) == a.bid_policy(env, 0.5)
    assert a.bid_policy(env) is not None


def test_auction_deals(models):
    for seed, observer, bids in ((21, 0, []), (22, 1, [5]), (23, 3, [0, 9])):
        env = Env.deal(seed=seed)
        dealer, hands = env.get_dealer(), env.get_hands()
        a = Analyst(models["bias"], seed=seed)
        follow(a, observer, dealer, hands, bids)
        for act in bids:
            env.step(act)
        deals = a.auction_deals(env, 8)
        assert deals is not None and 0 < len(deals) <= 8
        check_deals(deals)
        assert all(d[observer] == hands[observer] for d in deals)
        b = Analyst.replay(models["bias"], dealer, hands, bids, observer, seed)
        assert b.auction_deals(env, 8, 1.0) == deals


# ---- the interpreter lock

@pytest.mark.parametrize("method,n", [("marginals", 3000), ("play_worlds", 400),
                                      ("auction_deals", 200)])
def test_sampling_releases_the_lock_and_keeps_the_analyst(run_while_held, models, method, n):
    if method == "auction_deals":
        env = Env.deal(seed=24)
        a, other = Analyst(models["wide"]), Analyst(models["wide"])
        for x in (a, other):
            x.init_deal(env, 0)
    else:
        seed, a, observer, env, deal = sampling_positions(models["wide"], 1, 300)[0]
        other = Analyst(models["wide"])
        follow(other, observer, *deal)
    observed = {}

    def probe():
        try:
            a.bid_policy(env)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            # The env was only borrowed while its position was copied: an
            # exclusive call on it proceeds, and so does another analyst.
            env.set_state_bytes(env.get_state_bytes())
            observed["other"] = other.marginals(env, 1)
            return True
        return False

    assert run_while_held(lambda: getattr(a, method)(env, n), probe)
    assert "other" in observed


def test_an_env_held_exclusively_elsewhere_is_refused(run_while_held, models, tmp_path):
    import nets
    belief = tmp_path / "belief.bin"
    nets.write_belief_weights(belief, 108, 256, 3, seed=1)
    env = Env.deal(seed=25)
    a = Analyst(models["bias"])

    def probe():
        try:
            a.init_deal(env, 0)
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            return True
        return False

    assert run_while_held(lambda: env.bid_belief_sample_deals(1, 20000, str(belief)), probe)
