import numpy as np
import pytest

import _duvrel
from _duvrel import Env
from obs_reference import state_of


def cards(env):
    return state_of(env).hands


def test_fresh_env_and_repr():
    env = Env()
    b = env.get_state_bytes()
    assert b.dtype == np.uint8 and b.shape == (84,)
    st = state_of(env)
    assert st.dealer == 0 and st.player == 1 and env.phase() == 0
    text = repr(env)
    assert text.startswith("GameState { phase=Bidding, player=1, dealer=0, P0: [")
    assert text.endswith("pts=[0,0] tricks=[0,0] }")
    masks = cards(env)
    assert all(bin(m).count("1") == 8 for m in masks)
    assert masks[0] | masks[1] | masks[2] | masks[3] == 0xFFFFFFFF


def test_seeded_deal_is_reproducible():
    a, b = Env.deal(seed=7), Env.deal(seed=7)
    assert (a.get_state_bytes() == b.get_state_bytes()).all()
    assert repr(a) == repr(b)
    assert any((Env.deal(seed=s).get_state_bytes() != a.get_state_bytes()).any() for s in (8, 9))
    for dealer in range(4):
        e = Env.deal(dealer=dealer, seed=1)
        assert state_of(e).dealer == dealer
        assert state_of(e).player == (dealer + 1) % 4
    # The dealer drawn from a seed comes from the same stream as the deal.
    dealers = {state_of(Env.deal(seed=s)).dealer for s in range(40)}
    assert dealers == {0, 1, 2, 3}


HANDS = [list(range(0, 8)), list(range(8, 16)), list(range(16, 24)), list(range(24, 32))]


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Env.deal(dealer=4), ValueError, "Invalid dealer: 4 (expected 0-3)"),
    (lambda: Env.deal_with_hands(4, HANDS), ValueError, "Invalid dealer: 4 (expected 0-3)"),
    (lambda: Env().redeal_with_hands(5, HANDS), ValueError, "Invalid dealer: 5 (expected 0-3)"),
    (lambda: Env.deal_with_hands(0, HANDS[:3]), ValueError, "Need exactly 4 hands"),
    (lambda: Env.deal_with_hands(0, HANDS[:3] + [[24, 32]]), ValueError, "Invalid card index: 32"),
    (lambda: Env.deal_with_hands(0, "abcd"), TypeError, "argument 'hands': Can't extract `str` to a list"),
    (lambda: Env.deal_with_hands(0, ["ab", [], [], []]), TypeError, "argument 'hands': Can't extract `str` to a list"),
    (lambda: Env.deal_with_hands(0, 5), TypeError, "argument 'hands': 'int' object cannot be converted to 'Sequence'"),
    (lambda: Env.deal_with_hands(0, [[256], [], [], []]), OverflowError,
     "argument 'hands': out of range integral type conversion attempted"),
    (lambda: Env.deal(seed=-1), OverflowError, "argument 'seed': out of range integral type conversion attempted"),
    (lambda: Env.deal(seed=2**64), OverflowError, "argument 'seed': out of range integral type conversion attempted"),
    (lambda: Env.deal(dealer=1.0), TypeError, "argument 'dealer': 'float' object cannot be interpreted as an integer"),
    (lambda: Env.deal(1, 2, 3), TypeError, "Env.deal() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: Env.deal(seeds=1), TypeError, "Env.deal() got an unexpected keyword argument 'seeds'"),
    (lambda: Env.deal_with_hands(0), TypeError, "Env.deal_with_hands() missing 1 required positional argument: 'hands'"),
    (lambda: Env.deal_with_hands(0, HANDS, dealer=1), TypeError,
     "Env.deal_with_hands() got multiple values for argument 'dealer'"),
    (lambda: Env().set_state_bytes([0] * 83), ValueError, "Invalid state bytes length"),
    (lambda: Env().set_state_bytes("x" * 84), TypeError, "argument 'bytes': Can't extract `str` to a list"),
    (lambda: Env().set_state_bytes([300] * 84), OverflowError,
     "argument 'bytes': out of range integral type conversion attempted"),
    (lambda: Env().phase(1), TypeError, None),
    (lambda: Env.phase(object()), TypeError, "Env"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert text in str(info.value)


def test_integers_go_through_the_index_protocol():
    assert state_of(Env.deal(dealer=True, seed=3)).dealer == 1
    assert state_of(Env.deal(dealer=np.uint8(2), seed=np.uint64(3))).dealer == 2


def test_deal_with_hands_collapses_duplicates_and_redeal_keeps_generator():
    env = Env.deal_with_hands(3, [[0, 0, 1], [8], [], [31]])
    assert cards(env) == [0b11, 1 << 8, 0, 1 << 31]
    assert state_of(env).player == 0
    seeded = Env.deal(seed=11)
    seeded.redeal_with_hands(1, HANDS)
    assert cards(seeded) == [0xFF, 0xFF00, 0xFF0000, 0xFF000000]
    assert state_of(seeded).dealer == 1 and state_of(seeded).player == 2


def test_refused_redeal_leaves_the_env_unchanged():
    env = Env.deal(seed=5)
    before = env.get_state_bytes()
    with pytest.raises(ValueError):
        env.redeal_with_hands(0, HANDS[:3] + [[40]])
    assert (env.get_state_bytes() == before).all()


def test_state_bytes_round_trip_and_refusals():
    env = Env.deal(seed=2)
    b = env.get_state_bytes()
    env.set_state_bytes(b)
    assert (env.get_state_bytes() == b).all()
    other = Env()
    other.set_state_bytes(bytes(b))            # bytes, lists and arrays are sequences
    other.set_state_bytes(list(b))
    assert repr(other) == repr(env)
    for offset, value, field in [(36, 3, "phase"), (35, 7, "current_player"), (21, 9, "trick_count"),
                                 (24, 2, "contract.team"), (30, 200, "bid_value"), (17, 40, "current_trick"),
                                 (60, 3, "history"), (48, 5, "belote"), (28, 9, "tricks_won"),
                                 (33, 4, "passes")]:
        bad = b.copy()
        bad[offset] = value
        with pytest.raises(ValueError, match=field.replace(".", r"\.")):
            other.set_state_bytes(bad)
        assert (other.get_state_bytes() == b).all()
    # Hands need not be full or disjoint.
    odd = b.copy()
    odd[0:4] = 0
    odd[4:8] = 255
    other.set_state_bytes(odd)
    assert (other.get_state_bytes() == odd).all()


def test_every_step_leaves_state_bytes_that_restore():
    """The most passes an open auction takes, three, steps to a state that the
    bytes restore, with or without a bid."""
    for bid in (None, 5):
        env = Env.deal(seed=3)
        if bid is not None:
            env.step(bid)
        b = env.get_state_bytes()
        b[33] = 3
        env.set_state_bytes(b)
        env.step(0)
        Env().set_state_bytes(env.get_state_bytes())
        assert env.phase() == (2 if bid is None else 1)


def test_set_phase_playing():
    env = Env.deal(dealer=2, seed=4)
    env.set_phase_playing()
    b = env.get_state_bytes()
    assert env.phase() == 1 and state_of(env).leader == 3 and state_of(env).player == 3
    assert "phase=Playing" in repr(env) and "contract={trump=0, val=0, team=0, coinche=0}" in repr(env)
    mid = b.copy()
    mid[21] = 1
    mid[16 + 3] = 5
    mid[35] = 0
    env.set_state_bytes(mid)
    with pytest.raises(RuntimeError):
        env.set_phase_playing()
    done = b.copy()
    done[28:30] = [4, 4]
    done[52:84] = list(range(32))
    done[36] = 2
    done[21] = 4
    done[16:20] = [28, 29, 30, 31]
    env.set_state_bytes(done)
    with pytest.raises(RuntimeError):
        env.set_phase_playing()
