import random

import pytest

from _duvrel import Env
from cfn_text import card_text, hands_text, tricks_text
from obs_reference import state_of

# N all spades, E all hearts, S all diamonds, W all clubs.
SUITED = "ATKQJ987.../.ATKQJ987../..ATKQJ987./...ATKQJ987"


def test_fresh_deal_reads_back():
    env = Env.deal(dealer=0, seed=3)
    text = env.to_cfn()
    assert text.startswith("N:") and text.endswith(" - bid:0/p0/E")
    back = Env.from_cfn(text)
    assert back.get_hands() == env.get_hands()
    assert (back.get_dealer(), back.current_player()) == (0, 1)
    assert (back.get_state_bytes() == env.get_state_bytes()).all()
    assert back.get_play_order() == [] and back.get_bid_history() == []
    assert Env().from_cfn(text).to_cfn() == text  # also callable on an instance


@pytest.mark.parametrize("text, message", [
    ("N:" + SUITED + "  - 0", "invalid CFN format: expected 3 space-separated sections, got 4"),
    ("N" + SUITED + " - 0", "invalid CFN format: missing ':' in hands section"),
    ("NE:" + SUITED + " - 0", "invalid dealer: NE"),
    ("N\x00:" + SUITED + " - 0", "invalid dealer: N\x00"),
    ("\x00:" + SUITED + " - 0", "invalid dealer: unknown player '\x00'"),
    ("X:" + SUITED + " - 0", "invalid dealer: unknown player 'X'"),
    ("ñ:" + SUITED + " - 0", "invalid dealer: ñ"),
    ("N:-/-/- - 0", "invalid hand: expected 4 hands, got 3"),
    ("N:AK.Q.J/-/-/- - 0", "invalid hand: expected 4 suit groups, got 3 in 'AK.Q.J'"),
    ("N:A.Kß../-/-/- - 0", "invalid hand: unknown rank 'ß' in 'A.Kß..'"),
    ("N:A.../-/A.../- - 0", "overlapping cards between hands/tricks"),
    ("N:" + SUITED + " Asx 0", "invalid trick: odd-length trick group 'Asx'"),
    ("N:" + SUITED + " AsKsQsJsTs 0", "invalid trick: trick has 5 cards (max 4)"),
    ("N:" + SUITED + " ♠s 0", "invalid card: incomplete card"),
    ("N:" + SUITED + " 1s 0", "invalid card: unknown rank '1'"),
    ("N:" + SUITED + " A♠ 0", "invalid card: unknown suit '♠'"),
    ("N:" + SUITED + " - ", "invalid contract: "),
    ("N:" + SUITED + " - 115hNS", "invalid contract: 115hNS"),
    ("N:" + SUITED + " - 100♥NS", "invalid contract: 100♥NS"),
    ("N:" + SUITED + " - bid:95sE/p1/c0/W", "invalid contract: bid:95sE/p1/c0/W"),
    ("N:" + SUITED + " - bid:90♠E/p1/c0/W", "invalid contract: bid:90♠E/p1/c0/W"),
    ("N:" + SUITED + " As bid:0/p0/E", "invalid trick: tricks present but contract is bidding"),
    ("N:...7/-/-/- AsKsQsJs/Js 100sNS", "invalid trick: player 0 doesn't have card Js (7C)"),
    ("N:-/-/-/- AsKsQsJs/As 100sNS", "invalid trick: card As played twice"),
])
def test_reader_errors(text, message):
    with pytest.raises(ValueError) as info:
        Env.from_cfn(text)
    assert str(info.value) == message


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'cfn'"):
        Env.from_cfn(5)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'cfn'"):
        Env.from_cfn()
    with pytest.raises(ValueError, match="argument 'cfn'"):
        Env.from_cfn("N:\ud800 - 0")  # a lone surrogate has no UTF-8 form


def test_two_tricks_and_a_card():
    # Spades trump, dealer North. East leads As and North's Js wins; North
    # leads 9h, East's Ah wins and East leads 8h.
    env = Env.from_cfn("N:..A.A/.K.K.K/-/- AsKsQsJs/9hAh7hTh/8h 100sNS")
    order = [7, 5, 4, 3, 10, 15, 8, 14, 9]
    assert env.get_play_order() == order
    assert env.get_played_cards() == sorted(order)
    assert env.get_hands() == [[23, 31], [13, 21, 29], [], []]
    assert env.get_initial_hands() == [[3, 10, 23, 31], [7, 9, 13, 15, 21, 29], [5, 8], [4, 14]]
    assert env.get_current_trick() == [-1, 9, -1, -1]
    assert (env.get_trick_lead(), env.current_player()) == (1, 2)
    assert env.get_points() == [38, 21] and env.get_tricks_won() == [1, 1]
    assert env.get_contract() == {"trump": 0, "value": 100, "team": 0, "coinche": 0}
    assert env.get_bid_history() == []
    assert env.to_cfn() == "N:..A.A/.K.K.K/-/- AsKsQsJs/9hAh7hTh/8h 100sNS"
    assert Env.from_cfn(env.to_cfn()).get_play_order() == order


def test_auction_positions():
    env = Env.from_cfn("N:" + SUITED + " - bid:90sE/p1/c0/W")
    assert env.phase() == 0 and env.current_player() == 3
    assert env.get_contract() == {"trump": 0, "value": 0, "team": 0, "coinche": 0}
    # West plays with the bidder: no coinche, every level above 90, the capots.
    assert env.legal_actions() == [0] + list(range(9, 41))
    env = Env.from_cfn("N:" + SUITED + " - bid:90sE/p0/c1/E")
    assert env.legal_actions() == [0, 42]
    env = Env.from_cfn("N:" + SUITED + " - 250cEWxx")
    assert env.phase() == 1 and env.get_contract() == {"trump": 3, "value": 250, "team": 1, "coinche": 2}
    st = state_of(env)  # no auction bytes in the notation
    assert [st.bid_value, st.bid_suit, st.bidder, st.passes, st.auction_coinche] == [0] * 5
    done = Env.from_cfn("E:" + SUITED + " - 0")
    assert done.is_terminal() and done.current_player() == 1  # the dealer passed last


def random_play(seed):
    """Plays a seeded deal at random through the notation alone: each move is a
    new text with one more card, read back and checked."""
    rng = random.Random(seed)
    env = Env.deal(seed=seed)
    dealt = env.get_hands()
    env.set_phase_playing()
    env.set_contract(rng.randrange(4), rng.choice([80, 90, 100, 110, 120, 130, 140, 150, 160, 250]),
                     rng.randrange(2), rng.randrange(3))
    head, _, contract = env.to_cfn().split(" ")
    order = []
    while not env.is_terminal():
        legal = env.legal_actions()
        hand = env.get_hands()[env.current_player()]
        assert legal and set(legal) <= set(hand)
        order.append(rng.choice(legal))
        env = Env.from_cfn(f"{head} {tricks_text(order)} {contract}")
        assert env.get_play_order() == order
        assert env.get_played_cards() == sorted(order)
        assert env.get_initial_hands() == dealt
        text = env.to_cfn()
        assert text == f"{head.split(':')[0]}:{hands_text(env.get_hands())} {tricks_text(order)} {contract}"
        again = Env.from_cfn(text)
        assert (again.get_state_bytes() == env.get_state_bytes()).all()
        assert again.get_play_order() == order
    return env, order


def test_random_play_round_trips():
    for seed in range(30):
        env, order = random_play(seed)
        assert len(order) == 32 and env.get_hands() == [[], [], [], []]
        assert sum(env.get_points()) in (162, 252)
        assert sum(env.get_tricks_won()) == 8
        ns, ew = env.rewards()
        assert env.deal_outcome() == ([1.0, 0.0] if ns > ew else [0.0, 1.0] if ew > ns else [0.5, 0.5])
