"""Beliefs.replay and Beliefs.weights: the tracker's hard facts spread over
the seats, a belief network masked by them, and the replay's checks."""

import random

import numpy as np
import pytest

from _duvrel import Beliefs, Env

import nets

HANDS = [list(range(8 * s, 8 * s + 8)) for s in range(4)]


def random_deal(seed, steps):
    """A seeded deal played `steps` actions into the play with random legal
    actions (a contract first); returns the initial hands, dealer, actions
    and the env at that point."""
    rng = random.Random(seed)
    env = Env.deal(seed=seed)
    hands = env.get_hands()
    dealer = env.get_dealer()
    actions = [rng.randrange(1, 37), 0, 0, 0]
    for a in actions:
        env.step(a)
    for _ in range(steps):
        if env.is_terminal():
            break
        a = rng.choice(env.legal_actions())
        actions.append(a)
        env.step(a)
    return hands, dealer, actions, env


def test_argument_errors_in_order():
    with pytest.raises(ValueError, match="^observer must be 0-3$"):
        Beliefs.replay(0, [[99]] * 3, [], 4)
    with pytest.raises(ValueError, match="^Need exactly 4 hands$"):
        Beliefs.replay(0, HANDS[:3], [], 0)
    with pytest.raises(ValueError, match="^Invalid card index: 32$"):
        Beliefs.replay(0, HANDS[:3] + [[32]], [], 0)
    with pytest.raises(TypeError, match="argument 'hands'"):
        Beliefs.replay(0, "abcd", [], 0)
    with pytest.raises(OverflowError, match="argument 'actions'"):
        Beliefs.replay(0, HANDS, [300], 0)
    with pytest.raises(ValueError, match="chemin non-UTF-8"):
        Beliefs.replay(0, HANDS, [], 0, belief_model=b"/tmp/\xff")


def test_missing_or_unfit_network_is_an_os_error(tmp_path):
    missing = str(tmp_path / "none.bin")
    with pytest.raises(OSError) as info:
        Beliefs.replay(0, HANDS, [], 0, missing)
    assert str(info.value).startswith(missing + ": ")
    narrow = tmp_path / "narrow.bin"
    nets.write_floats(narrow, np.zeros(nets.belief_float_count(108, 512, 3), dtype=np.float32))
    with pytest.raises(OSError, match="input width 108"):
        Beliefs.replay(0, HANDS, [], 0, str(narrow))


def test_illegal_actions_are_refused_by_index():
    with pytest.raises(ValueError, match="at index 1"):
        Beliefs.replay(0, HANDS, [5, 1], 0)      # 80 after 90 is not legal
    with pytest.raises(ValueError, match="at index 4"):
        Beliefs.replay(0, HANDS, [0, 0, 0, 0, 0], 0)  # past a passed-out deal
    with pytest.raises(ValueError, match="at index 4"):
        Beliefs.replay(0, HANDS, [1, 0, 0, 0, 31], 0)  # East leads, not holding the ace of clubs
    hands, dealer, actions, _ = random_deal(3, 32)
    with pytest.raises(ValueError, match=f"at index {len(actions)}"):
        Beliefs.replay(dealer, hands, actions + [0], 0)


def test_heuristic_matrix_at_the_deal():
    b = Beliefs.replay(0, HANDS, [], 1)
    w = b.weights(Env.deal_with_hands(0, HANDS))
    assert list(w) == ["nn", "heuristic"] and w["nn"] is None
    h = w["heuristic"]
    assert len(h) == 4 and all(len(row) == 32 for row in h)
    for c in range(32):
        if c in HANDS[1]:
            assert [h[s][c] for s in range(4)] == [0.0, 1.0, 0.0, 0.0]
        else:
            assert h[1][c] == 0.0
            assert [h[s][c] for s in (0, 2, 3)] == [np.float32(1) / np.float32(3)] * 3


@pytest.mark.parametrize("seed", range(6))
def test_heuristic_matrix_during_the_play(seed):
    hands, dealer, actions, env = random_deal(seed, 13)
    observer = seed % 4
    h = np.array(Beliefs.replay(dealer, hands, actions, observer).weights(env)["heuristic"])
    played = set(env.get_play_order())
    allowed = {0.0, 1.0, float(np.float32(1) / np.float32(2)), float(np.float32(1) / np.float32(3))}
    assert set(h.flatten().tolist()) <= allowed
    for c in range(32):
        column = h[:, c]
        if c in played:
            assert not column.any()
        else:
            assert abs(column.sum() - 1.0) < 1e-6
            holder = next(s for s in range(4) if c in env.get_hands()[s])
            assert column[holder] > 0  # the truth is never ruled out


def test_network_matrix_is_masked_by_the_hard_facts(tmp_path):
    # A network whose logits are all 0 says 1/3 for each other seat; masked by
    # the tracker and renormalised it must equal the heuristic spread.
    path = tmp_path / "flat.bin"
    nets.write_floats(path, np.zeros(nets.belief_float_count(330, 512, 3), dtype=np.float32))
    for seed in range(4):
        hands, dealer, actions, env = random_deal(seed, 9)
        observer = (seed + 1) % 4
        w = Beliefs.replay(dealer, hands, actions, observer, str(path)).weights(env)
        nn, heuristic = np.array(w["nn"]), np.array(w["heuristic"])
        own = env.get_hands()[observer]
        for c in range(32):
            if c in own:  # known to the observer: no belief at all
                assert not nn[:, c].any() and heuristic[observer, c] == 1.0
            else:
                assert np.allclose(nn[:, c], heuristic[:, c], atol=1e-6), c


def test_weights_borrow_rules():
    b = Beliefs.replay(0, HANDS, [], 0)
    with pytest.raises(TypeError, match="Env"):
        b.weights(object())
    with pytest.raises(TypeError):
        Beliefs.weights(Env(), Env())
