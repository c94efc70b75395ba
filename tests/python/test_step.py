import random

import pytest

import _duvrel
from _duvrel import Env
from obs_reference import Tracked, final_score, state_of


def test_four_passes_end_the_deal():
    env = Env.deal(dealer=0, seed=1)
    for i in range(4):
        obs, reward, done, legal = env.step(0)
        assert len(obs) == 415
        assert type(reward) is float and reward == 0.0
        assert type(done) is bool and done == (i == 3)
        assert (legal == []) == (i == 3)
    assert env.phase() == 2
    st = state_of(env)
    assert [st.trump, st.value, st.team, st.coinche] == [0, 0, 0, 0]


def play_to_the_end(env, rng):
    _, _, done, legal = env.step(rng.choice(range(1, 41)))
    for _ in range(3):
        _, _, done, legal = env.step(0)
    while True:
        p = state_of(env).player
        _, reward, done, legal = env.step(rng.choice(legal))
        if done:
            return p, reward


def test_the_last_card_scores_for_the_acting_seats_team():
    rng = random.Random(3)
    teams = set()
    for seed in range(40):
        env = Env.deal(seed=seed)
        p, reward = play_to_the_end(env, rng)
        st = state_of(env)
        assert st.phase == 2 and st.tricks[0] + st.tricks[1] == 8
        assert reward == final_score(st)[p & 1]
        teams.add(p & 1)
        # The finished deal refuses further steps.
        with pytest.raises(_duvrel.InternalError):
            env.step(0)
    assert teams == {0, 1}


def test_reset():
    env = Env.deal(seed=7)
    before = env.get_state_bytes()
    obs, legal = env.reset()
    assert len(obs) == 415 and legal == list(range(41))
    assert (env.get_state_bytes() != before).any()
    assert obs == env.get_observation()
    # Two envs seeded alike reset to the same deal.
    other = Env.deal(seed=7)
    assert other.reset() == (obs, legal)
    assert (other.get_state_bytes() == env.get_state_bytes()).all()
    # The dealer comes from the stream as well.
    dealers = set()
    for _ in range(30):
        env.reset()
        st = state_of(env)
        dealers.add(st.dealer)
        assert st.player == (st.dealer + 1) % 4 and st.phase == 0
    assert dealers == {0, 1, 2, 3}


def test_reset_clears_the_histories():
    t = Tracked(Env.deal(seed=9))
    for a in (5, 0, 0, 0):
        _, _, _, legal = t.step(a)
    for _ in range(3):
        _, _, _, legal = t.step(legal[0])
    obs, _ = t.env.reset()
    assert not any(obs[160:256]) and not any(obs[279:415])
    assert t.env.get_bid_observation()[32:104] == [0.0] * 72


def test_steps_are_recorded():
    t = Tracked(Env.deal(dealer=0, seed=1))
    obs, _, _, _ = t.step(5)  # East: 90 spades; South observes, offset 3
    assert obs[279 + 18:279 + 24] == pytest.approx([0.4, 0.36, 1.0, 0.0, 0.0, 0.0])
    for _ in range(3):
        obs, _, _, legal = t.step(0)
    card = legal[-1]
    obs, _, _, _ = t.step(card)  # East leads; South sees it on the right
    assert obs[32 + 96 + card] == 1.0 and obs[351 + card] == 0.125 and obs[383 + card] == 0.25
    assert obs == t.expected_obs()


def test_illegal_actions_in_range_are_applied():
    t = Tracked(Env.deal(dealer=0, seed=2))
    t.step(9)  # 100 spades
    obs, _, _, _ = t.step(1)  # 80 spades: below the current bid, applied anyway
    assert state_of(t.env).bid_value == 8
    assert obs == t.expected_obs()
    for _ in range(3):
        t.step(0)
    st = state_of(t.env)
    foreign = next(c for c in range(32) if not st.hands[st.player] >> c & 1)
    obs, _, _, _ = t.step(foreign)  # a card the seat does not hold
    assert state_of(t.env).played >> foreign & 1
    assert obs == t.expected_obs()


@pytest.mark.parametrize("phase_actions, action, exc, text", [
    ([], 43, ValueError, "Invalid bid action: 43 (expected 0-42)"),
    ([], 255, ValueError, "Invalid bid action: 255 (expected 0-42)"),
    ([1, 0, 0, 0], 32, ValueError, "Invalid card: 32 (expected 0-31)"),
    ([1, 0, 0, 0], 200, ValueError, "Invalid card: 200 (expected 0-31)"),
    ([], 256, OverflowError, "argument 'action': out of range integral type conversion attempted"),
    ([], -1, OverflowError, "argument 'action': out of range integral type conversion attempted"),
    ([], "1", TypeError, "argument 'action':"),
    ([], 1.0, TypeError, "argument 'action':"),
])
def test_refused_actions_record_nothing(phase_actions, action, exc, text):
    env = Env.deal(dealer=0, seed=4)
    for a in phase_actions:
        env.step(a)
    state, obs, bid_obs = env.get_state_bytes(), env.get_observation(), env.get_bid_observation()
    with pytest.raises(exc) as info:
        env.step(action)
    assert str(info.value).startswith(text)
    assert (env.get_state_bytes() == state).all()
    assert env.get_observation() == obs and env.get_bid_observation() == bid_obs


@pytest.mark.parametrize("action", [0, 41, 200, 255])
def test_stepping_a_finished_deal_is_an_internal_error(action):
    env = Env.deal(dealer=0, seed=1)
    for _ in range(4):
        env.step(0)
    obs = env.get_observation()
    caught_as_exception = False
    try:
        try:
            env.step(action)
        except Exception:
            caught_as_exception = True
    except _duvrel.InternalError as e:
        assert str(e) == "Cannot step a terminal state"
    assert not caught_as_exception
    assert env.get_observation() == obs and env.phase() == 2


def test_step_signature_and_docstrings():
    assert Env.step.__text_signature__ == "($self, action)"
    assert Env.step.__doc__ == "Take an action. Returns (observation, reward, done, legal_actions)."
    assert Env.reset.__text_signature__ == "($self)"
    assert "Reset the environment with a new random deal." in Env.reset.__doc__
    assert "Get observation (415 floats) for current state." in Env.get_observation.__doc__
    assert Env.get_bid_observation.__doc__.endswith(
        "Get the bidding observation vector (108/110/113-dim depending on obs).\n"
        "Without NN loaded, returns the base 108-dim obs for feature inspection.")
    env = Env()
    assert env.step(action=0)[2] is False
