import random

import pytest

from _duvrel import Env
from obs_reference import BINARY_108, BINARY_415, Tracked, final_score, state_of


def play_out(seed, rng, pass_prob):
    """A seeded deal played through Env.step with random legal actions; yields
    (tracked env, step result, acting seat) after every step."""
    t = Tracked(Env.deal(seed=seed))
    obs, legal = t.env.reset()
    assert obs == t.expected_obs()
    done = False
    while not done:
        if 0 in legal and len(legal) > 1 and rng.random() < pass_prob:
            a = 0
        else:
            a = rng.choice(legal)
        p = state_of(t.env).player
        result = t.step(a)
        obs, reward, done, legal = result
        yield t, result, p


def test_observations_match_an_independent_encoder():
    rng = random.Random(2024)
    positions = long_auctions = done_deals = 0
    for seed in range(250):
        # Bid eagerly in some deals so that auctions run past the 12-entry window.
        pass_prob = 0.9 if seed % 3 else 0.3
        for t, (obs, reward, done, legal), p in play_out(seed, rng, pass_prob):
            positions += 1
            assert len(obs) == 415 and all(type(x) is float for x in obs)
            assert all(obs[i] in (0.0, 1.0) for i in BINARY_415)
            assert obs[262] in (0.0, 0.5, 1.0)
            bid_obs = t.env.get_bid_observation()
            assert len(bid_obs) == 108
            assert all(bid_obs[i] in (0.0, 1.0) for i in BINARY_108)
            assert obs == t.expected_obs(), (seed, len(t.play_order))
            assert t.env.get_observation() == obs
            assert bid_obs == t.expected_bid_obs(), seed
            long_auctions += len(t.bid_history) >= 13
            st = state_of(t.env)
            assert legal == sorted(set(legal))
            if st.phase == 0:
                assert legal and max(legal) <= 42
            elif st.phase == 1:
                hand = st.hands[st.player]
                assert legal and all(hand >> c & 1 for c in legal)
            else:
                assert legal == []
            assert done == (st.phase == 2)
            if done:
                done_deals += 1
                expected = final_score(st)[p & 1] if st.value else 0
                assert type(reward) is float and reward == expected
            else:
                assert reward == 0.0
    assert positions > 5000 and long_auctions > 30 and done_deals == 250


def test_first_card_and_the_fifth():
    t = Tracked(Env.deal(dealer=3, seed=21))  # North speaks and leads
    for a in (0, 0, 1, 0, 0, 0):  # South: 80 spades
        obs, _, _, legal = t.step(a)
    assert obs[256] == 1.0 and obs[260] == pytest.approx(0.32) and obs[261] == 1.0
    assert not any(obs[32:256]) and not any(obs[351:415])
    kinds = [obs[279 + 6 * s] for s in range(12)]
    assert kinds[:6] == pytest.approx([0.2, 0.2, 0.4, 0.2, 0.2, 0.2]) and not any(kinds[6:])
    for _ in range(5):
        obs, _, _, legal = t.step(legal[0])
    order = t.play_order
    assert [obs[351 + c] for c in order] == [0.125] * 4 + [0.25]
    assert [obs[383 + c] for c in order] == [0.25, 0.5, 0.75, 1.0, 0.25]
    fifth = order[4]
    assert obs[32 + 96 + fifth] == 1.0  # on the table, played by the seat on my right
    assert not any(obs[160 + 32 * j + fifth] for j in range(3))
    assert obs == t.expected_obs()


def test_auction_observation_reads_the_empty_contract():
    for dealer in range(4):
        env = Env.deal(dealer=dealer, seed=dealer)
        obs = env.get_observation()
        me = (dealer + 1) % 4
        assert obs[256] == 1.0 and obs[261] == (1.0 if me % 2 == 0 else 0.0)
        bid = env.get_bid_observation()
        assert bid[104 + 1] == 1.0 and not any(bid[32:104])


def test_set_state_bytes_keeps_the_histories():
    t = Tracked(Env.deal(seed=5))
    for a in (9, 0, 0, 0):
        _, _, _, legal = t.step(a)
    saved = t.env.get_state_bytes()
    for _ in range(6):
        _, _, _, legal = t.step(legal[0])
    # Back to the first lead: the six cards stay in the Env's play history.
    t.env.set_state_bytes(saved)
    obs = t.env.get_observation()
    assert obs == t.expected_obs()
    assert sum(1 for x in obs[351:383] if x) == 6
