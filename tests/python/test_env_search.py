"""Env methods of the tree searches: oracle MCTS on the true deal, naive and
smart IS-MCTS with their statistics, and the smart states stepped through
whole deals."""

import os
import random

import pytest

import _duvrel
from _duvrel import Env

SCALE = int(os.environ.get("DUVREL_FUZZ_SCALE", "1"))
SEARCHES = ("action_oracle_mcts", "action_naive_ismcts", "action_naive_ismcts_with_stats",
            "action_smart_ismcts", "action_smart_ismcts_with_stats")


def playing(seed, cards=0, contract=(0, 80, 0, 0)):
    """A seeded deal under the contract with `cards` random legal cards played."""
    env = Env.deal(seed=seed)
    env.set_contract(*contract)
    env.set_phase_playing()
    rng = random.Random(seed)
    for _ in range(cards):
        env.step(rng.choice(env.legal_actions()))
    return env


def finished(seed):
    env = playing(seed)
    while not env.is_terminal():
        env.step(env.legal_actions()[0])
    return env


def answer(env, method, time_ms=0):
    a = getattr(env, method)(time_ms)
    return a["best_action"] if isinstance(a, dict) else a


# ---- oracle MCTS

def test_oracle_mcts_phase_budget_and_arguments():
    env = Env.deal(seed=1)
    with pytest.raises(RuntimeError, match="^Oracle MCTS only valid during play phase$"):
        env.action_oracle_mcts(5)
    with pytest.raises(RuntimeError, match="^Oracle MCTS only valid during play phase$"):
        finished(1).action_oracle_mcts(5)
    env = playing(1, 5)
    # No iteration: the lowest legal card.
    assert env.action_oracle_mcts(0) == min(env.legal_actions())
    assert env.action_oracle_mcts(3) in env.legal_actions()
    for bad, exc in ((-1, OverflowError), (2**32, OverflowError), ("1", TypeError),
                     (1.5, TypeError)):
        with pytest.raises(exc, match="^argument 'time_ms': "):
            env.action_oracle_mcts(bad)


def test_oracle_mcts_draws_nothing_from_the_env_generator():
    a, b = playing(2, 3), playing(2, 3)
    first = a.action_oracle_mcts(4)
    assert a.action_oracle_mcts(4) == first  # the same search again
    # The heuristic rollouts draw nothing: both generators stand where they were.
    assert a.action_random() == b.action_random()
    a.reset()
    b.reset()
    assert list(a.get_state_bytes()) == list(b.get_state_bytes())


def test_oracle_mcts_plays_a_card_that_decides_the_endgame_as_the_solver_says():
    checked = 0
    for seed in range(400):
        env = playing(100 + seed, 20)
        solved = env.solve_scores()
        # North-South declare. The contract level between the worst and the
        # best card's points: the card decides.
        totals = {c: pts for c, pts in solved["scores"]}
        lo, hi = min(totals.values()), max(totals.values())
        level = hi // 10
        if len(totals) < 2 or not 8 <= level <= 16 or level * 10 <= lo:
            continue
        env.set_contract(0, 10 * level, 0, 0)
        made = dict(env.solve_scores()["contract_made"])
        if len(set(made.values())) < 2:
            continue  # belote moved the threshold: not a deciding card after all
        want = env.current_player() % 2 == 0
        good = {c for c, m in made.items() if m == want}
        assert env.action_oracle_mcts(40) in good, (seed, made)
        checked += 1
        if checked == 6:
            break
    assert checked == 6


def test_oracle_mcts_ties_go_to_the_earlier_card():
    # North leads from K, 10 and A of hearts with three tricks to go, and
    # North-South can no longer make their 160 (East-West hold 58 card
    # points): every play-out scores 0 for North-South. At the root each UCT
    # score is then the exploration term alone, so the three cards tie
    # whenever their visits do, and ties go to the earlier edge (the lower
    # card). 700 iterations go round K, 10, A, and K takes the 700th; of
    # 1400, K and 10 take one more than A, and the tie of the visit counts
    # goes to K as well. (Ties to the later edge would play the A, then the 10.)
    env = Env.from_cfn("W:.AKT../.87.7./.J9.8./.Q.J9. "
                       "Js7s8sQs/7cAc8c9c/TcJcQcKc/AdQdKdTd/KsAsTs9s 160sNS")
    assert env.current_player() == 0 and env.legal_actions() == [13, 14, 15]
    assert env.action_oracle_mcts(1) == 13
    assert env.action_oracle_mcts(2) == 13


# ---- naive and smart IS-MCTS

def check_stats(env, d):
    assert list(d) == ["best_action", "visit_counts", "root_visits", "elapsed_ms"]
    actions = [a for a, _ in d["visit_counts"]]
    assert actions == sorted(env.legal_actions())
    assert all(isinstance(v, int) and v >= 0 for _, v in d["visit_counts"])
    assert d["root_visits"] == sum(v for _, v in d["visit_counts"]) > 0
    top = max(v for _, v in d["visit_counts"])
    assert d["best_action"] == next(a for a, v in d["visit_counts"] if v == top)
    assert isinstance(d["elapsed_ms"], float) and d["elapsed_ms"] >= 1.0  # at least 1 ms of worlds


@pytest.mark.parametrize("smart", [False, True])
def test_ismcts_answers_and_statistics(smart):
    name = "action_smart_ismcts" if smart else "action_naive_ismcts"
    env = Env.deal(seed=3)
    if smart:
        env.smart_ismcts_init()
    # The auction: the improved v2 bid, minimal statistics.
    v2 = env.bid_improved_v2()
    assert getattr(env, name)(10) == v2
    assert getattr(env, name + "_with_stats")(10) == {
        "best_action": v2, "visit_counts": [], "root_visits": 0, "elapsed_ms": 0.0}

    env = playing(3, 6)
    if smart:
        env.smart_ismcts_init()
    assert getattr(env, name)(2) in env.legal_actions()
    check_stats(env, getattr(env, name + "_with_stats")(2))

    # A finished deal has no action: 0 and no visits.
    done = finished(3)
    if smart:
        done.smart_ismcts_init()
    assert getattr(done, name)(5) == 0
    d = getattr(done, name + "_with_stats")(5)
    assert (d["best_action"], d["visit_counts"], d["root_visits"]) == (0, [], 0)


def test_smart_ismcts_needs_its_states_for_this_deal():
    env = Env.deal(seed=4)
    with pytest.raises(RuntimeError, match=r"^Call smart_ismcts_init\(\) first$"):
        env.action_smart_ismcts(1)  # even in the auction
    assert env.action_smart_ismcts_with_stats(1)["best_action"] == env.bid_improved_v2()
    env.smart_ismcts_init()
    assert env.action_smart_ismcts(1) == env.bid_improved_v2()
    env.reset()  # a new deal: the states are stale again
    for _ in range(4):
        env.smart_ismcts_step(0)
    env.set_contract(1, 80, 1, 0)
    env.set_phase_playing()
    for method in ("action_smart_ismcts", "action_smart_ismcts_with_stats"):
        with pytest.raises(RuntimeError, match=r"^Call smart_ismcts_init\(\) first$"):
            getattr(env, method)(1)
    env.smart_ismcts_init()
    assert env.action_smart_ismcts(1) in env.legal_actions()


def test_smart_states_through_whole_deals():
    # Smart IS-MCTS plays every seat of seeded deals, stepping with
    # smart_ismcts_step; a twin env stepped with step() sees the same deal.
    for seed in range(2 * SCALE):
        env, twin = Env.deal(seed=50 + seed), Env.deal(seed=50 + seed)
        env.smart_ismcts_init()
        while not env.is_terminal():
            a = env.action_smart_ismcts(0)
            assert a in env.legal_actions()
            got, want = env.smart_ismcts_step(a), twin.step(a)
            assert got == want
        assert list(env.get_state_bytes()) == list(twin.get_state_bytes())
        with pytest.raises(_duvrel.InternalError, match="^Cannot step a terminal state$"):
            env.smart_ismcts_step(0)


def test_smart_ismcts_step_checks_its_action_like_step():
    env = Env.deal(seed=5)
    env.smart_ismcts_init()
    with pytest.raises(ValueError, match="^Invalid bid action: 43"):
        env.smart_ismcts_step(43)
    with pytest.raises(OverflowError, match="^argument 'action': "):
        env.smart_ismcts_step(256)
    assert env.get_bid_history() == []


def test_every_search_answers_a_legal_action_over_seeded_deals():
    rng = random.Random(7)
    for seed in range(3 * SCALE):
        env = Env.deal(seed=200 + seed)
        env.smart_ismcts_init()
        while not env.is_terminal():
            legal = env.legal_actions()
            for method in SEARCHES:
                if method == "action_oracle_mcts" and env.phase() != 1:
                    continue
                assert answer(env, method, 1 if method == "action_oracle_mcts" else 0) in legal
            env.smart_ismcts_step(rng.choice(legal))


# ---- positions the searches refuse

def test_searches_refuse_a_seat_that_cannot_play_the_deal_out():
    env = playing(9, 5)
    raw = list(env.get_state_bytes())
    seat = (env.current_player() + 1) % 4
    hand = int.from_bytes(bytes(raw[4 * seat:4 * seat + 4]), "little")
    raw[4 * seat:4 * seat + 4] = (hand & (hand - 1)).to_bytes(4, "little")  # one card short
    env.set_state_bytes(raw)
    env.smart_ismcts_init()
    for method in SEARCHES:
        with pytest.raises(RuntimeError, match=f"^{method}: seat {seat} holds too few cards"):
            getattr(env, method)(1)
