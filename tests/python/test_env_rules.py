"""Env methods of the rule players: playouts and random actions from the env's
own generator, the heuristic and maxi card policies, the reduced legal cards,
the rule bidders and the hand evaluation."""

import math
import random

import numpy as np
import pytest

import _duvrel
from _duvrel import Env

import nets

SUITS = "SHDC"
RANKS = ["7", "8", "9", "J", "Q", "K", "10", "A"]
CLUBS = 3


def c(name):
    return 8 * SUITS.index(name[-1]) + RANKS.index(name[:-1])


def hand(text):
    return [c(w) for w in text.split()]


EXAMPLE = "JS 9S AS 10S AH AD 7C 8C"


def playing(hands, trump=CLUBS, team=0, dealer=3, trick=(), value=80):
    """A play position from four hands (text), the leader after the dealer,
    the cards of `trick` stepped from the leader on."""
    env = Env.deal_with_hands(dealer, [hand(h) for h in hands])
    env.set_contract(trump, value, team, 0)
    env.set_phase_playing()
    for card in trick:
        env.step(c(card))
    return env


def bidding(my_hand, actions=(), dealer=3):
    """An auction position: the seat to act after `actions` holds my_hand."""
    seat = (dealer + 1 + len(actions)) % 4
    hands = [[], [], [], []]
    hands[seat] = hand(my_hand)
    env = Env.deal_with_hands(dealer, hands)
    for a in actions:
        env.step(a)
    return env


def seeded_positions(count, seed=0):
    """Positions of seeded deals played by random legal actions: auction and play."""
    rng = random.Random(seed)
    for s in range(count):
        env = Env.deal(seed=s)
        while True:
            yield env
            if env.is_terminal():
                break
            env.step(rng.choice(env.legal_actions()))


# ---- hand evaluation and the rule bidders

def test_evaluate_hand_example_and_errors():
    env = Env.deal_with_hands(3, [hand(EXAMPLE), [], [], []])
    d = env.evaluate_hand(0)
    assert d == {"scores": [33, 11, 11, 11], "best_suit": 0, "best_score": 33}
    assert list(d) == ["scores", "best_suit", "best_score"]
    assert env.evaluate_hand(1) == {"scores": [9, 9, 9, 9], "best_suit": 0, "best_score": 9}
    with pytest.raises(ValueError, match="^player must be 0-3$"):
        env.evaluate_hand(4)
    with pytest.raises(OverflowError):
        env.evaluate_hand(-1)
    with pytest.raises(OverflowError):
        env.evaluate_hand(256)
    with pytest.raises(TypeError):
        env.evaluate_hand("0")
    # Any phase: the cards the player still holds.
    env.set_contract(0, 80, 0, 0)
    env.set_phase_playing()
    env.step(c("JS"))
    assert env.evaluate_hand(0)["scores"][0] == 23


def test_opening_bids_of_the_example_hand():
    env = bidding(EXAMPLE)
    assert env.bid_improved() == 17      # 120 spades
    assert env.bid_improved_v2() == 17
    assert env.bid_improved_v1() == 17
    assert env.bid_a_dd() == 17          # no network: improved_v2
    assert env.bid_maxi() == 21          # J and 9, one loser (clubs): 130


def test_bidders_agree_and_answer_legal_bids_over_seeded_deals():
    for env in seeded_positions(60):
        legal = set(env.legal_actions())
        v2 = env.bid_improved()
        assert env.bid_improved_v2() == v2
        for b in (v2, env.bid_improved_v1(), env.bid_maxi(), env.bid_a_dd()):
            assert b == 0 or b in legal
        if env.phase() == 0:
            assert env.bid_a_dd() == v2
        else:
            assert env.bid_a_dd() == 0 and env.bid_maxi() == 0
            if env.phase() == 2:
                assert v2 == 0 and env.bid_improved_v1() == 0


def test_bidders_during_the_play_test_their_code_against_the_legal_cards():
    # North's 80 hearts; North leads the king of diamonds. East would
    # overcall 120 spades, code 17, which is the 8 of diamonds: a legal card.
    env = Env.deal_with_hands(3, [hand("KD 7H 9H JH QH KH 10H AH"), hand("JS 9S AS 10S 8H 7D 8D 7C"),
                                  hand("7S 8S QS KS 9D JD QD 10D"), hand("AD 8C 9C JC QC KC 10C AC")])
    for a in (2, 0, 0, 0):
        env.step(a)
    env.step(c("KD"))
    assert c("8D") == 17 and 17 in env.legal_actions()
    assert env.bid_improved() == env.bid_improved_v2() == env.bid_improved_v1() == 17
    assert env.bid_maxi() == 0 and env.bid_a_dd() == 0


def test_bid_a_dd_with_a_network(tmp_path):
    path = tmp_path / "bid.bin"
    nets.write_bid_weights(path, 108, 16, 2, False, seed=3)
    checked = 0
    for env in seeded_positions(8, seed=1):
        env.load_bid_model(str(path), 16)
        if env.phase() == 0:
            assert env.bid_a_dd() == env.action_bid_nn()["best_action"]
            checked += 1
        else:
            assert env.bid_a_dd() == 0
    assert checked > 8
    env = Env.deal(seed=2)
    wide = tmp_path / "bid114.bin"
    nets.write_bid_weights(wide, 114, 16, 2, False, seed=3)
    env.load_bid_model(str(wide), 16)
    with pytest.raises(_duvrel.InternalError, match="^Unsupported bid NN obs_dim=114"):
        env.bid_a_dd()
    env.set_phase_playing()
    assert env.bid_a_dd() == 0


# ---- card policies

def test_heuristic_and_maxi_play():
    # West leads the king of hearts, North's ace wins, East follows; South
    # is fourth: the most points of the suit.
    env = playing(["AH 7S", "8H 7D", "10H JH 7H 8S", "KH 9S"], dealer=2, trick=["KH", "AH", "8H"])
    assert env.action_heuristic_play() == c("10H")
    assert env.action_maxi_play() == c("10H")
    # North declares and leads K and Q of trumps with two more: the king
    # (maxi); the jack of trumps is safe for the heuristic.
    env = playing(["KC QC 7C 8C AS", "JC 7S", "7H", "8H"])
    assert env.action_maxi_play() == c("KC")
    assert env.action_heuristic_play() == c("AS")


def test_card_policies_answer_legal_cards_over_seeded_deals():
    for env in seeded_positions(40, seed=2):
        if env.phase() != 1:
            continue
        legal = set(env.legal_actions())
        assert env.action_heuristic_play() in legal
        assert env.action_maxi_play() in legal
        assert env.action_random() in legal


@pytest.mark.parametrize("method, message", [
    ("action_heuristic_play", "Heuristic play only valid during play phase"),
    ("action_maxi_play", "Maxi play only valid during play phase"),
])
def test_card_policies_refuse_other_phases(method, message):
    env = Env.deal(seed=1)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        getattr(env, method)()
    for _ in range(4):
        env.step(0)
    assert env.is_terminal()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        getattr(env, method)()


def test_a_mover_without_cards_is_refused():
    # North to lead holds nothing: no card to choose, no deal to play out.
    env = playing(["", "7H", "8H", "9H"])
    for method in ("action_heuristic_play", "action_maxi_play", "action_random"):
        with pytest.raises(RuntimeError, match=r"the player to move \(seat 0\) holds no card"):
            getattr(env, method)()
    with pytest.raises(RuntimeError, match="^rollout: seat 0 holds too few cards"):
        env.rollout(1)
    # In the auction too: East would run out of cards in the play.
    env = Env.deal_with_hands(0, [list(range(0, 8)), list(range(8, 15)), list(range(16, 24)),
                                  list(range(24, 32))])
    with pytest.raises(RuntimeError, match="^rollout: seat 1 holds too few cards"):
        env.rollout(1)


# ---- reduced legal cards

@pytest.mark.parametrize("hands, trick, expected", [
    # North leads: 7, 8 and 9 of hearts collapse to the 9.
    (["7H 8H 9H JS", "7S", "8S", "9S"], [], "9H JS"),
    # 7 and 9 with the 8 in another hand: both stay.
    (["7H 9H", "8H", "8S", "9S"], [], "7H 9H"),
    (["8H 9H", "7H", "8S", "9S"], [], "9H"),
    (["7H 8H", "9H", "8S", "9S"], [], "8H"),
    # Trumps: the 7 goes when the 8 is legal too; the 9 is never equivalent.
    (["7C 8C 9C", "7S", "8S", "9S"], [], "8C 9C"),
    # East leads the 8, South holds 7 and 9: the 8 on the table separates them.
    (["7S", "8H", "7H 9H", "9S"], ["8H"], "7H 9H"),
])
def test_legal_actions_reduced(hands, trick, expected):
    env = playing(hands, dealer=0 if trick else 3, trick=trick)
    assert env.legal_actions_reduced() == sorted(hand(expected))


def test_legal_actions_reduced_once_the_8_is_played():
    # North's ace of spades takes East's 8 of hearts; North then leads from 7 and 9.
    env = playing(["AS 7H 9H", "8H KD", "7S QD", "8S JD"], trick=["AS", "8H", "7S", "8S"])
    assert env.current_player() == 0
    assert env.legal_actions_reduced() == [c("9H")]


def test_legal_actions_reduced_in_the_auction_and_at_the_end():
    env = Env.deal(seed=4)
    assert env.legal_actions_reduced() == env.legal_actions() == list(range(41))
    for _ in range(4):
        env.step(0)
    assert env.legal_actions_reduced() == []


# ---- rollouts and random actions

def test_rollout_reproduces_from_a_seed_and_leaves_the_state():
    a, b = Env.deal(seed=11), Env.deal(seed=11)
    before = bytes(a.get_state_bytes())
    result = a.rollout(5)
    assert bytes(a.get_state_bytes()) == before
    # The same stream one rollout at a time: the mean of the scores, summed
    # in 64 bits and rounded to float32.
    singles = [b.rollout(1) for _ in range(5)]
    ns = sum(s[0] for s in singles)
    ew = sum(s[1] for s in singles)
    assert result == [float(np.float32(ns / 5)), float(np.float32(ew / 5))]
    assert a.action_random() == b.action_random()  # both generators advanced alike
    assert all(s[0] >= 0 and s[1] >= 0 for s in singles)


def test_rollout_edges():
    env = Env.deal(seed=3)
    ns, ew = env.rollout(0)
    assert math.isnan(ns) and math.isnan(ew)
    with pytest.raises(OverflowError):
        env.rollout(-1)
    with pytest.raises(OverflowError):
        env.rollout(2 ** 32)
    # A finished deal contributes its own score each time.
    env.set_contract(1, 100, 0, 0)
    env.set_phase_playing()
    while not env.is_terminal():
        env.step(env.action_heuristic_play())
    assert env.rollout(3) == env.rewards()
    # Four passes: no contract, zero.
    env = Env.deal(seed=3)
    for _ in range(4):
        env.step(0)
    assert env.rollout(2) == [0.0, 0.0]


def test_rollout_mean_does_not_drift_with_the_count():
    # Every rollout of a finished deal scores the same: the mean of ten
    # million is that score exactly (32-bit sums fell to 256.38 here).
    env = Env.deal(seed=101)
    for a in (9, 0, 0, 0):
        env.step(a)
    while not env.is_terminal():
        env.step(env.legal_actions()[0])
    assert env.rewards() == [0.0, 262.0]
    for n in (1, 10 ** 6, 10 ** 7):
        assert env.rollout(n) == [0.0, 262.0]


def test_action_random_reproduces_and_stops_at_the_end():
    a, b = Env.deal(seed=5), Env.deal(seed=5)
    while not a.is_terminal():
        x = a.action_random()
        assert x == b.action_random()
        assert x in a.legal_actions()
        a.step(x)
        b.step(x)
    with pytest.raises(_duvrel.InternalError, match="^cannot sample empty range$"):
        a.action_random()


def test_an_auction_after_eight_tricks_is_refused_at_the_door():
    # Its play would store the first trick past the eight history slots.
    env = Env.deal(seed=1)
    raw = list(env.get_state_bytes())
    raw[28], raw[29] = 5, 3
    raw[52:84] = list(range(32))
    with pytest.raises(ValueError, match="^Invalid state bytes: bad tricks_won$"):
        env.set_state_bytes(raw)
    raw[36] = 2  # the same record once the deal is over is a finished deal
    raw[0:16] = [0] * 16  # whose cards are all in the tricks
    env.set_state_bytes(raw)
    assert env.rollout(1) == env.rewards()
