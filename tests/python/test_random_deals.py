"""Seeded deals played through Env.step with random legal actions: the
position's invariants after every step, and the CFN round trip."""

import random

from _duvrel import Env
from obs_reference import state_of


def check_position(env, played_order):
    b = env.get_state_bytes()
    st = state_of(env)
    union = st.played
    for h in st.hands:
        assert union & h == 0
        union |= h
    assert union == 0xFFFFFFFF
    done = sum(st.tricks)
    for t, slot in enumerate(st.history):
        assert (slot == [255] * 4) == (t >= done)
    assert env.get_play_order() == played_order
    # CFN round trip: the same position, the same play history.
    back = Env.from_cfn(env.to_cfn())
    assert back.to_cfn() == env.to_cfn()
    assert back.get_hands() == env.get_hands()
    assert back.get_play_order() == env.get_play_order()
    assert back.get_played_cards() == env.get_played_cards()
    assert back.get_current_trick() == env.get_current_trick()
    assert back.get_points() == env.get_points() and back.get_tricks_won() == env.get_tricks_won()
    assert back.get_contract() == env.get_contract() and back.phase() == env.phase()
    assert back.current_player() == env.current_player()
    if env.phase() == 1:
        bb = back.get_state_bytes()
        assert (bb[:22] == b[:22]).all() and (bb[35:] == b[35:]).all()


def test_random_deals_keep_their_invariants():
    rng = random.Random(7)
    contracts = 0
    for seed in range(120):
        env = Env.deal(seed=seed)
        order = []
        while True:
            legal = env.legal_actions()
            if env.phase() == 0 and rng.random() < 0.7:
                action = 0
            else:
                action = rng.choice(legal)
            playing = env.phase() == 1
            obs, reward, done, legal_after = env.step(action)
            if playing:
                order.append(action)
            assert len(obs) == 415
            assert legal_after == env.legal_actions()
            check_position(env, order)
            if done:
                break
            assert reward == 0.0
        if env.get_contract()["value"] > 0:
            assert len(order) == 32
            contracts += 1
            total = sum(env.get_points())
            assert total in (162, 252)
            assert (total == 252) == (8 in env.get_tricks_won())
    assert contracts > 30
