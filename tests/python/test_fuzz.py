"""Random inputs at the door: every state the door accepts, every action code,
every CFN text must give a result or a Python exception, never a crash.
Run under the sanitizer build of the module, this also finds undefined
behaviour that would not crash."""

import os
import random

import pytest

from _duvrel import Beliefs, Env, hand_code, hand_class_id, matadors

SCALE = int(os.environ.get("DUVREL_FUZZ_SCALE", "1"))

QUERIES = ["phase", "current_player", "is_terminal", "legal_actions", "legal_action_mask",
           "rewards", "deal_outcome", "get_hands", "get_initial_hands", "get_play_order",
           "get_contract", "get_current_trick", "get_played_cards", "get_points",
           "get_tricks_won", "get_belote", "belote_final", "get_dealer", "get_trick_lead",
           "get_bid_history", "get_bid_mask", "get_observation", "get_bid_observation",
           "deal_score_step", "to_cfn", "get_state_bytes"]


def mutated_states(rng, count):
    """States reached by play, then bytes changed at random; only those the
    door accepts are yielded."""
    made = 0
    while made < count:
        env = Env.deal(seed=rng.randrange(1 << 30))
        for _ in range(rng.randrange(0, 40)):
            legal = env.legal_actions()
            if not legal:
                break
            env.step(rng.choice(legal))
        b = bytearray(env.get_state_bytes())
        for _ in range(rng.randrange(1, 6)):
            b[rng.randrange(84)] = rng.choice([0, 1, 2, 3, 4, 7, 8, 16, 25, 31, 32, 128, 254, 255,
                                               rng.randrange(256)])
        try:
            env.set_state_bytes(b)
        except ValueError:
            continue
        made += 1
        yield env


def test_accepted_states_never_crash():
    rng = random.Random(1)
    for env in mutated_states(rng, 300 * SCALE):
        for name in QUERIES:
            getattr(env, name)()
        text = env.to_cfn()
        try:
            Env.from_cfn(text)
        except ValueError:
            pass
        for _ in range(12):
            if env.is_terminal():
                break
            legal = env.legal_actions()
            action = rng.choice(legal) if legal and rng.random() < 0.8 else rng.randrange(256)
            try:
                env.step(action)
            except ValueError:
                pass
            for name in ("get_observation", "legal_actions", "to_cfn"):
                getattr(env, name)()
        if env.phase() == 1 and sum(len(h) for h in env.get_hands()) <= 12:
            for name in ("solve_scores", "action_oracle_dd", "solve_all_suits"):
                try:
                    getattr(env, name)()
                except RuntimeError:
                    pass


def test_random_cfn_text_never_crashes():
    rng = random.Random(2)
    alphabet = "AKQJT987shdcNESW:/.- 0123456789bidpcx\u00e9\u20ac\x00"
    base = [Env.deal(seed=s).to_cfn() for s in range(20)]
    for _ in range(3000 * SCALE):
        text = list(rng.choice(base))
        for _ in range(rng.randrange(1, 5)):
            i = rng.randrange(len(text) + 1)
            op = rng.random()
            if op < 0.4 and text:
                text[min(i, len(text) - 1)] = rng.choice(alphabet)
            elif op < 0.7:
                text.insert(i, rng.choice(alphabet))
            elif text:
                del text[min(i, len(text) - 1)]
        try:
            env = Env.from_cfn("".join(text))
        except ValueError:
            continue
        for name in QUERIES:
            getattr(env, name)()


def test_random_replays_and_hand_functions_never_crash():
    rng = random.Random(3)
    for _ in range(200 * SCALE):
        hands = [[rng.randrange(32) for _ in range(rng.randrange(0, 10))] for _ in range(4)]
        actions = [rng.randrange(43) for _ in range(rng.randrange(0, 8))]
        try:
            b = Beliefs.replay(rng.randrange(4), hands, actions, rng.randrange(4))
        except ValueError:
            continue
        b.weights(Env.deal_with_hands(0, hands))
    for _ in range(2000 * SCALE):
        cards = [rng.randrange(40) for _ in range(rng.randrange(0, 10))]
        for fn, args in ((hand_class_id, (cards,)), (hand_code, (cards, rng.randrange(5))),
                         (matadors, (cards, rng.randrange(5)))):
            try:
                fn(*args)
            except (ValueError, OverflowError):
                pass


@pytest.mark.parametrize("value", [-1, 256, 2**64, 1.5, "1", None, [1]])
def test_odd_action_values(value):
    env = Env.deal(seed=1)
    with pytest.raises((TypeError, OverflowError)):
        env.step(value)


@pytest.fixture(scope="module")
def bot_models(tmp_path_factory):
    import nets
    d = tmp_path_factory.mktemp("fuzz_models")
    nets.write_bid_weights(d / "bid.bin", 108, 256, 2, False, seed=5, scale=0.2)
    nets.write_dmc_weights(d / "dmc.bin", 415, 1024, False, seed=6, scale=0.03)
    return str(d / "bid.bin"), str(d / "dmc.bin")


def test_agents_on_accepted_states_never_crash(bot_models):
    """Agents fed states the door accepts and actions of every code, legal or
    not, observe and decide or raise, never crash."""
    from _duvrel import Agent
    bid, dmc = bot_models
    u = "[worlds]\nsource = uniform\n"
    specs = [
        u + "[play]\ndeterminizations = 3\nparallel = false\n",
        "[bid]\nstrategy = maxi\n[play]\nmethod = rule\n",
        "[bid]\nstrategy = smart\n[play]\nmethod = oracle_dd\ntiebreak = random\n",
        f"[bid]\nstrategy = nn\nmodel = {bid}\n[play]\nmethod = dmc\nmodel = {dmc}\n",
        u + f"[bid]\nstrategy = rollout\nsims = 2\ncandidates = 3\nmodel = {bid}\n"
        f"[play]\nmethod = heuristic\nmodel = {dmc}\n",
        "[play]\nmethod = smart_ismcts\ntime_ms = 1\n",
    ]
    agents = [Agent(spec, seat % 4, seat) for seat, spec in enumerate(specs)]
    rng = random.Random(4)
    for env in mutated_states(rng, 40 * SCALE):
        for a in agents:
            a.init_deal(env)
        for _ in range(6):
            if env.is_terminal():
                break
            legal = env.legal_actions()
            action = rng.choice(legal) if legal and rng.random() < 0.7 else rng.randrange(43)
            a = rng.choice(agents)
            if sum(len(h) for h in env.get_hands()) <= 16 or env.phase() == 0:
                try:
                    action = a.decide(env)["action"] if rng.random() < 0.5 else a.action(env)
                except RuntimeError:
                    pass
            for a in agents:
                try:
                    a.observe(env, action)
                except ValueError:
                    pass
            try:
                env.step(action)
            except ValueError:
                break
