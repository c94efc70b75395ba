"""The Agent class: built from spec text or files, fed deals through
init_deal / observe, deciding through decide / action with the interpreter
lock released; whole deals between four different bots."""

import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _duvrel
import nets
import playgen
from _duvrel import Agent, Env

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")
UNIFORM = '[worlds]\nsource = "uniform"\n'
RULE = "[bid]\nstrategy = improved\n[play]\nmethod = rule\n"
DECISION_KEYS = ["action", "source", "candidates", "determinizations", "elapsed_ms", "worlds"]
WORLD_KEYS = ["injected", "playgen", "belief", "uniform"]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """A bid network of hidden width 256 and a DMC network of the width the
    factory reads, 1024."""
    d = tmp_path_factory.mktemp("models", numbered=False)
    bid, dmc = d / "bid.bin", d / "dmc.bin"
    nets.write_bid_weights(bid, 108, 256, 2, False, seed=3, scale=0.2)
    nets.write_dmc_weights(dmc, 415, 1024, False, seed=4, scale=0.03)
    out = {"bid": str(bid), "dmc": str(dmc)}
    # Playgen models: every seat prefers the highest card in index order (so
    # most rows follow suit and give worlds) and opens 80 spades; one of the
    # first format, without a bid head; one of the third format.
    opening = np.zeros(43)
    opening[1], opening[0] = 4.0, 2.0
    for name, version in (("pg", 2), ("pg_v1", 1), ("pg_v3", 3)):
        path = d / f"{name}.bin"
        playgen.write_model(path, version, d=8, layers=1, heads=2, seed=1, bias_only=True,
                            card_bias=np.arange(32, dtype=np.float64), bid_bias=opening)
        out[name] = str(path)
    return out


@pytest.fixture
def world_server():
    p = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "world_server.py")],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(p.stdout.readline())
        yield f"http://127.0.0.1:{port}"
    finally:
        p.stdin.close()
        p.wait(timeout=30)


def four_bots(models, seed=0):
    """N: network bidder and DMC player; E: rule bidder and player; S: IS-DD
    over uniform worlds; W: rollout bidder over uniform worlds."""
    specs = [
        f"[bid]\nstrategy = nn\nmodel = {models['bid']}\n[play]\nmethod = dmc\n"
        f"model = {models['dmc']}\n",
        RULE,
        UNIFORM + "[play]\ndeterminizations = 6\n",
        UNIFORM + f"[bid]\nstrategy = rollout\nmodel = {models['bid']}\nplay_model = "
        f"{models['dmc']}\nsims = 3\ncandidates = 3\n[play]\nmethod = heuristic\n",
    ]
    sources = [("bid_nn", "dmc"), ("bid_rule", "rule"), ("bid_rule", "isdd"),
               ("bid_rollout", "heuristic")]
    return [Agent(s, seat, seed) for seat, s in enumerate(specs)], sources


def play_deal(agents, env, check=None):
    """Drives one deal as the module's callers do; returns every decision."""
    for a in agents:
        a.init_deal(env)
    decisions = []
    while not env.is_terminal():
        seat = env.current_player()
        legal = env.legal_actions()
        d = agents[seat].decide(env)
        if check:
            check(env, seat, legal, d)
        decisions.append(d)
        for a in agents:
            a.observe(env, d["action"])
        env.step(d["action"])
    return decisions


def stable(decisions):
    return [{k: v for k, v in d.items() if k != "elapsed_ms"} for d in decisions]


def test_whole_deals_between_four_different_bots(models):
    agents, sources = four_bots(models, seed=5)
    assert [a.seat for a in agents] == [0, 1, 2, 3]
    assert agents[0].label == "nn:bid/dmc:dmc"
    assert agents[3].label == "rollout:bid@3x3+unif/heuristic:20d"
    seen = set()

    def check(env, seat, legal, d):
        assert list(d) == DECISION_KEYS
        assert list(d["worlds"]) == WORLD_KEYS
        assert d["action"] in legal
        phase = env.phase()
        assert d["source"] == sources[seat][phase], (seat, phase, d)
        assert all(type(c) is tuple and len(c) == 2 for c in d["candidates"])
        assert isinstance(d["elapsed_ms"], float) and d["elapsed_ms"] >= 0.0
        counted = sum(d["worlds"].values())
        if d["source"] in ("isdd", "bid_rollout"):
            # The IS-DD player counts its world source's worlds as injected
            # (and its own fill-in as uniform); the rollout deals its
            # uniform worlds itself.
            assert counted == d["determinizations"]
            assert d["worlds"]["playgen"] == 0
            if d["source"] == "bid_rollout":
                assert d["worlds"]["uniform"] == counted
        else:
            assert counted == 0 and d["determinizations"] == 0
        seen.add(d["source"])

    for seed in (11, 12, 13):
        env = Env.deal(seed=seed)
        play_deal(agents, env, check)
        assert env.is_terminal()
    assert seen >= {"bid_nn", "bid_rule", "bid_rollout", "dmc", "rule", "isdd", "heuristic"}


def test_same_seeds_give_the_same_decisions(models):
    runs = []
    for _ in range(2):
        agents, _ = four_bots(models, seed=9)
        runs.append(stable(play_deal(agents, Env.deal(seed=21))))
    assert runs[0] == runs[1]
    other, _ = four_bots(models, seed=10)
    assert stable(play_deal(other, Env.deal(seed=21))) != runs[0]


def test_rollout_decides_the_same_on_the_pool(models):
    spec = (UNIFORM + f"[bid]\nstrategy = rollout\nmodel = {models['bid']}\nplay_model = "
            f"{models['dmc']}\nsims = 6\ncandidates = 4\nparallel = {{}}\n")
    for seed in (1, 2):
        env = Env.deal(seed=seed)
        seat = env.current_player()
        out = []
        for parallel in ("false", "true"):
            a = Agent(spec.format(parallel), seat, 3)
            a.init_deal(env)
            out.append(stable([a.decide(env)]))
        assert out[0] == out[1]
        assert out[0][0]["determinizations"] == 6


@pytest.mark.parametrize("args,exc,text", [
    ((UNIFORM, 4), ValueError, "seat must be 0-3"),
    (("[worlds]\nsource = Playgen", 4), ValueError, "seat must be 0-3"),
    ((UNIFORM, -1), OverflowError, None),
    ((UNIFORM, 256), OverflowError, None),
    ((UNIFORM, 0, -1), OverflowError, None),
    ((UNIFORM, 0, 1 << 64), OverflowError, None),
    ((UNIFORM, "0"), TypeError, "argument 'seat': "),
    ((3, 0), TypeError, "argument 'spec': "),
    (("[worlds]\nsource = Playgen", 0), RuntimeError,
     "config error: unknown world source 'Playgen' (sidecar|playgen|uniform)"),
    (("[play]\nmethod = dmc\nmodel = /nonexistent/dmc.bin", 0), RuntimeError,
     "model error: /nonexistent/dmc.bin: No such file or directory (os error 2)"),
    (("[worlds]\nsource = sidecar\nurl = http://127.0.0.1:1", 0), RuntimeError,
     "world source error: "),
])
def test_constructor_errors(args, exc, text):
    with pytest.raises(exc) as e:
        Agent(*args)
    if text:
        assert str(e.value).startswith(text), str(e.value)


def test_sidecar_address_from_the_environment(monkeypatch, world_server):
    monkeypatch.delenv("DUVREL_PLAYGEN_GPU_URL", raising=False)
    with pytest.raises(RuntimeError, match=r"^config error: world source 'sidecar' needs a URL"):
        Agent("", 0)
    monkeypatch.setenv("DUVREL_PLAYGEN_GPU_URL", world_server)
    assert Agent("", 1).label == "improved_v2/isdd:20d+pg"
    assert Agent(UNIFORM, 2, seed=7).label == "improved_v2/isdd:20d+unif"


def test_from_file(tmp_path):
    good = tmp_path / "bot.toml"
    good.write_text(RULE + "# comment\n", encoding="utf-8")
    for path in (str(good), good, os.fsencode(str(good))):
        a = Agent.from_file(path, 3, seed=2)
        assert (a.seat, a.label) == (3, "improved/rule:20d")

    latin = tmp_path / "latin.toml"
    latin.write_bytes(b"[bid]\nstrategy = \xe9\n")
    big = tmp_path / "big.toml"
    big.write_bytes(b"#" * ((1 << 20) + 1))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    cases = [
        (tmp_path / "missing.toml", "No such file or directory (os error 2)"),
        (tmp_path, "Is a directory (os error 21)"),
        (fifo, "not a regular file"),
        ("/dev/null", "not a regular file"),
        (latin, "stream did not contain valid UTF-8"),
        (big, "file larger than 1048576 bytes"),
    ]
    for path, message in cases:
        with pytest.raises(OSError) as e:
            Agent.from_file(path, 0)
        assert str(e.value) == f"{path}: {message}"
    if os.geteuid() != 0:
        locked = tmp_path / "locked.toml"
        locked.write_text(RULE)
        locked.chmod(0)
        with pytest.raises(OSError, match=r": Permission denied \(os error 13\)$"):
            Agent.from_file(locked, 0)
    with pytest.raises(ValueError, match="^chemin non-UTF-8 : "):
        Agent.from_file(os.fsencode(str(tmp_path)) + b"/\xff.toml", 0)
    with pytest.raises(ValueError, match="seat must be 0-3"):
        Agent.from_file(good, 4)


def test_observe_checks_the_action_by_phase():
    a = Agent(RULE, 0)
    env = Env.deal(seed=4)
    a.init_deal(env)
    with pytest.raises(ValueError, match=r"^Invalid bid action: 43 \(expected 0-42\)$"):
        a.observe(env, 43)
    with pytest.raises(OverflowError):
        a.observe(env, 256)
    env.set_contract(1, 80, 0, 0)
    env.set_phase_playing()
    with pytest.raises(ValueError, match=r"^Invalid card: 32 \(expected 0-31\)$"):
        a.observe(env, 32)
    while not env.is_terminal():
        card = a.action(env)
        assert card in env.legal_actions()
        a.observe(env, card)
        env.step(card)
    # A finished deal records nothing, and there is nothing to decide.
    a.observe(env, 255)
    with pytest.raises(RuntimeError, match="^unsupported: no legal action: the deal is over$"):
        a.decide(env)


@pytest.mark.parametrize("method", ["rule", "heuristic", "oracle", "naive_ismcts",
                                    "smart_ismcts", "oracle_dd", "isdd"])
def test_every_play_method_refuses_a_mover_without_a_card(method):
    # CFN reads hands of any size: here the seat to play holds nothing.
    env = Env.from_cfn("W:-/-/-/- - 250cEWxx")
    a = Agent(f"[play]\nmethod = {method}\n[worlds]\nsource = uniform\n", 0, 1)
    a.init_deal(env)
    with pytest.raises(RuntimeError,
                       match="^unsupported: no legal action: the seat to play holds no card$"):
        a.decide(env)


@pytest.mark.parametrize("method,name", [("oracle", "oracle MCTS"),
                                         ("naive_ismcts\ntime_ms = 1", "naive IS-MCTS"),
                                         ("smart_ismcts\ntime_ms = 1", "smart IS-MCTS")])
@pytest.mark.parametrize("short_seat", [0, 3])
def test_the_tree_searches_refuse_a_deal_they_cannot_play_out(short_seat, method, name):
    # Their rollouts play every card still to come: a seat one card short
    # would be a mover without a card inside the search. Seat 1 leads from
    # nine cards, so that the deck stays whole and worlds can be dealt for
    # seat 2.
    hands = [list(range(s * 8, s * 8 + 8)) for s in range(4)]
    hands[1].append(hands[short_seat].pop())
    env = Env.deal_with_hands(0, hands)
    env.set_contract(0, 80, 0, 0)
    env.set_phase_playing()
    env.step(8)
    a = Agent(f"[play]\nmethod = {method}\n", 2)
    a.init_deal(env)
    with pytest.raises(RuntimeError, match=f"^unsupported: {name}: seat {short_seat} holds too few"):
        a.decide(env)


def test_the_oracle_method_is_the_env_oracle_search():
    # The factory's oracle player runs MCTS with the parameters of
    # Env.action_oracle_mcts: exploration sqrt(2), heuristic rollouts (which
    # draw no random number, so neither generator matters), no RAVE; with
    # play.oracle_iters = 700, the 700 iterations of action_oracle_mcts(1).
    # So the two answer the same card everywhere (a constant of 1.0 in the
    # factory changes 14 of these 200 answers).
    for k in range(200):
        env = Env.deal(seed=300 + k)
        env.set_contract(0, 80, 0, 0)
        env.set_phase_playing()
        rng = random.Random(k)
        for _ in range((0, 4, 8, 12, 16, 20)[k % 6]):
            env.step(rng.choice(env.legal_actions()))
        a = Agent("[play]\nmethod = oracle\noracle_iters = 700\n", env.current_player(), k)
        a.init_deal(env)
        d = a.decide(env)
        assert d["source"] == "oracle_mcts"
        assert d["action"] == env.action_oracle_mcts(1), (k, env.to_cfn())


def test_a_card_held_twice_is_refused_at_the_door():
    env = Env.deal_with_hands(0, [[0, 1], [1, 2], [3, 4], [5, 6]])
    a = Agent(UNIFORM, 1)
    a.init_deal(env)
    for method in ("decide", "action"):
        with pytest.raises(RuntimeError, match=f"^{method}: a card is in two hands$"):
            getattr(a, method)(env)
    with pytest.raises(TypeError, match="^argument 'env': 'Agent' object cannot be converted to 'Env'$"):
        a.decide(a)


@pytest.mark.parametrize("method", ["rule", "heuristic", "oracle", "naive_ismcts",
                                    "smart_ismcts", "oracle_dd", "isdd"])
def test_the_agents_check_comes_before_the_bots_own_refusals(method):
    # The Agent checks the position once, before its bot sees it: a card held
    # twice where the seat to play holds none (which the bot would refuse
    # itself), and a hand of nine in the auction (where the bidder would bid),
    # are both refused with the method's name.
    no_card = Env.deal_with_hands(3, [[], [1], [1, 2], [3]])
    no_card.set_contract(0, 80, 0, 0)
    no_card.set_phase_playing()
    assert no_card.current_player() == 0
    nine = Env.deal_with_hands(0, [list(range(9)), list(range(9, 16)), list(range(16, 24)),
                                   list(range(24, 32))])
    for env, fault in ((no_card, "a card is in two hands"),
                       (nine, "a hand holds more than 8 cards")):
        a = Agent(f"[play]\nmethod = {method}\n[worlds]\nsource = uniform\n", 0, 1)
        a.init_deal(env)
        for name in ("decide", "action"):
            with pytest.raises(RuntimeError, match=f"^{name}: {fault}$"):
                getattr(a, name)(env)


def test_match_scores_reach_score_aware_bidders_and_survive_init_deal(models):
    a = Agent(f"[bid]\nstrategy = nn\nscore_aware = true\nmodel = {models['bid']}\n"
              "[play]\nmethod = rule\n", 0)
    env = Env.deal(seed=8)
    a.init_deal(env)
    seat = env.current_player()
    plain = dict(a.decide(env)["candidates"])
    ns_ew = (1800, 1450) if seat % 2 == 0 else (1450, 1800)
    a.set_scores(*ns_ew)
    a.init_deal(env)
    biased = dict(a.decide(env)["candidates"])
    # Ahead by 350 at 1800: bids of 130 to 160 lose 0.08 x (level - 40) / 40
    # (160: 0.08), capots 0.15, the rest nothing.
    for action, score in plain.items():
        shift = biased[action] - score
        level = 10 * ((action - 1) >> 2)
        want = (-0.08 * (level - 40) / 40 if 21 <= action <= 36
                else -0.15 if 37 <= action <= 40 else 0.0)
        assert shift == pytest.approx(want, abs=1e-5), action
    with pytest.raises(OverflowError):
        a.set_scores(1 << 31, 0)


def test_set_time_ms_leaves_count_mode_alone():
    env = Env.deal(seed=6)
    env.set_contract(0, 80, 0, 0)
    env.set_phase_playing()
    a = Agent(UNIFORM + "[play]\ndeterminizations = 5\n", env.current_player())
    a.init_deal(env)
    a.set_time_ms(1)
    assert a.decide(env)["determinizations"] == 5
    r = Agent(RULE, 0)
    r.set_time_ms(500)
    with pytest.raises(OverflowError):
        r.set_time_ms(-1)


def test_decide_releases_the_lock_and_keeps_the_agent():
    env = Env.deal(seed=30)
    env.set_contract(0, 80, 0, 0)
    env.set_phase_playing()
    legal = env.legal_actions()
    other = Env.deal(seed=31)
    agent = Agent(UNIFORM + "[play]\ntime_ms = 600\nparallel = false\nmin_worlds = 1\n",
                  env.current_player())
    agent.init_deal(env)
    result = {}
    t = threading.Thread(target=lambda: result.update(agent.decide(env)))
    t.start()
    conflicts = set()
    deadline = time.monotonic() + 30
    while t.is_alive() and len(conflicts) < 2 and time.monotonic() < deadline:
        for call in (lambda: agent.label, lambda: agent.observe(env, legal[0])):
            try:
                call()
            except RuntimeError as e:
                conflicts.add(str(e))
    stepped = t.is_alive()
    if stepped:
        env.step(legal[0])  # the decision works on its own copy
        other.step(other.legal_actions()[0])
    t.join(timeout=60)
    assert conflicts == {"Already mutably borrowed", "Already borrowed"}
    assert stepped, "the decision ended before the Env was stepped"
    assert result["action"] in legal
    assert result["source"] == "isdd"


def test_playgen_bidder_and_world_sources(models):
    pg = models["pg"]
    env = Env.deal(seed=40)
    seat = env.current_player()
    bidder = Agent(f"[bid]\nstrategy = playgen\nmodel = {pg}\n[play]\nmethod = rule\n", seat)
    assert bidder.label == "playgen:pg/rule:20d"
    bidder.init_deal(env)
    d = bidder.decide(env)
    assert (d["source"], d["action"]) == ("playgen_bid", 1)
    no_head = Agent(f"[bid]\nstrategy = playgen\nmodel = {models['pg_v1']}\n[play]\nmethod = rule\n",
                    seat)
    no_head.init_deal(env)
    assert no_head.decide(env)["source"] == "playgen_bid_fallback"

    rollout = Agent(f"[bid]\nstrategy = rollout\nmodel = {models['bid']}\nplay_model = "
                    f"{models['dmc']}\nsims = 6\ncandidates = 3\n[play]\nmethod = rule\n"
                    f"[worlds]\nsource = playgen\nmodel = {pg}\n", seat)
    assert rollout.label == "rollout:bid@6x3+pgcpu/rule:20d"
    rollout.init_deal(env)
    d = rollout.decide(env)
    assert d["source"] == "bid_rollout" and d["determinizations"] == 6
    assert d["worlds"]["injected"] > 0
    assert d["worlds"]["injected"] + d["worlds"]["uniform"] == 6

    isdd = Agent(f"[play]\ndeterminizations = 5\n[worlds]\nsource = local\nmodel = {pg}\n", seat)
    assert isdd.label == "improved_v2/isdd:5d+pgcpu"
    isdd.init_deal(env)
    while env.phase() == 0:
        a = bidder.action(env) if env.current_player() == seat else 0
        for agent in (bidder, isdd):
            agent.observe(env, a)
        env.step(a)
    d = isdd.decide(env)
    assert d["source"] == "isdd" and d["worlds"]["injected"] > 0
    assert sum(d["worlds"].values()) == d["determinizations"] == 5


def test_playgen_model_errors(models):
    v3 = models["pg_v3"]
    rollout = (f"[bid]\nstrategy = rollout\nmodel = {models['bid']}\nplay_model = "
               f"{models['dmc']}\n[play]\nmethod = rule\n[worlds]\nsource = playgen\n")
    cases = [
        (rollout, RuntimeError, 'config error: worlds.source = "playgen" requires worlds.model'),
        ("[worlds]\nsource = playgen\n", RuntimeError,
         'config error: worlds.source = "playgen" requires worlds.model (a playgen .bin)'),
        ("[worlds]\nsource = playgen\nmodel = /nonexistent/pg.bin\n", RuntimeError,
         "model error: /nonexistent/pg.bin: "),
        ("[bid]\nstrategy = playgen\nmodel = /nonexistent/pg.bin\n", RuntimeError,
         "model error: /nonexistent/pg.bin: "),
        # A model of the third format cannot follow a deal: refused when a
        # world source is built over it.
        (f"[worlds]\nsource = playgen\nmodel = {v3}\n", _duvrel.InternalError, None),
        (rollout + f"model = {v3}\n", _duvrel.InternalError, None),
    ]
    for spec, exc, text in cases:
        with pytest.raises(exc) as e:
            Agent(spec, 0)
        if text:
            assert str(e.value).startswith(text), (spec, str(e.value))
    # The playgen bidder builds its context when a deal starts.
    late = Agent(f"[bid]\nstrategy = playgen\nmodel = {v3}\n" + UNIFORM, 0)
    with pytest.raises(_duvrel.InternalError):
        late.init_deal(Env.deal(seed=1))


def test_the_example_match_runs():
    script = os.path.join(os.path.dirname(FIXTURES), "..", "examples", "match.py")
    r = subprocess.run([sys.executable, script, "--deals", "2", "--duplicate"],
                       capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "NS: isdd_uniform (improved_v2/isdd:20d+unif)"
    assert lines[1] == "EW: rule (improved_v2/rule:20d)"
    deals = [line for line in lines if line.startswith("deal ")]
    assert len(deals) == 4 and all(" s  worlds: " in line for line in deals)
    assert lines[-1].startswith("match over 4 deals in ")
