import inspect

import numpy as np
import pytest

from _duvrel import Env
from cfn_text import tricks_text
from obs_reference import state_of

# N all spades, E all hearts, S all diamonds, W all clubs.
SUITED = "ATKQJ987.../.ATKQJ987../..ATKQJ987./...ATKQJ987"
OUT_OF_RANGE = "out of range integral type conversion attempted"


def mask_of(env):
    return [i for i, v in enumerate(env.get_bid_mask()) if v == 1.0]


def test_fresh_deal():
    env = Env.deal(dealer=2, seed=9)
    assert (env.current_player(), env.get_dealer(), env.get_trick_lead()) == (3, 2, 0)
    assert not env.is_terminal()
    assert env.get_contract() == {}
    assert env.rewards() == [0.0, 0.0] and env.deal_outcome() == [0.0, 0.0]
    assert env.belote_final() == [0, 0] and env.get_belote() == [0, 0]
    assert env.get_points() == [0, 0] and env.get_tricks_won() == [0, 0]
    assert env.get_current_trick() == [-1, -1, -1, -1]
    assert env.get_played_cards() == [] and env.get_play_order() == [] and env.get_bid_history() == []
    assert env.legal_actions() == list(range(41))
    bid_mask = env.get_bid_mask()
    assert len(bid_mask) == 43 and all(type(v) is float for v in bid_mask)
    assert bid_mask == [1.0] * 41 + [0.0, 0.0]
    mask = env.legal_action_mask()
    assert mask.dtype == np.float32 and mask.shape == (43,)
    assert mask.tolist() == bid_mask
    hands = env.get_hands()
    assert [len(h) for h in hands] == [8, 8, 8, 8] and all(h == sorted(h) for h in hands)
    assert sorted(sum(hands, [])) == list(range(32))
    assert env.get_initial_hands() == hands
    assert env.deal_score_step() == 0


def test_passed_out_deal():
    env = Env.from_cfn("N:KQ.../-/-/- - 0")
    assert env.is_terminal()
    assert env.legal_actions() == [] and env.get_bid_mask() == [0.0] * 43
    assert env.legal_action_mask().tolist() == [0.0] * 43
    assert env.get_contract() == {"trump": 0, "value": 0, "team": 0, "coinche": 0}
    assert env.rewards() == [0.0, 0.0] and env.deal_outcome() == [0.5, 0.5]
    # The trump byte is 0 without a contract: the spade queen and king count.
    assert env.belote_final() == [20, 0]


def test_masks_during_the_play():
    # East leads under a spade contract; South, without hearts or spades, may
    # play anything; West, without spades, must trump.
    env = Env.from_cfn("N:" + SUITED + " - 100sNS")
    assert env.legal_actions() == list(range(8, 16))
    assert mask_of(env) == list(range(8, 16))
    env = Env.from_cfn("N:" + SUITED + " Ah 100sNS")
    assert env.legal_actions() == list(range(16, 24))
    for e in (env, Env.from_cfn("W:" + SUITED + " AsAhAd 250cEW")):
        legal = e.legal_actions()
        assert max(legal) < 32
        assert mask_of(e) == legal
        assert np.flatnonzero(e.legal_action_mask()).tolist() == legal
        assert e.legal_action_mask().shape == (43,)


def test_contract_and_phase_playing():
    env = Env.deal(dealer=0, seed=1)
    env.set_contract(2, 85, 1, 0)
    assert env.get_contract() == {}  # still in the auction, no bid yet
    env.set_phase_playing()
    assert env.get_contract() == {"trump": 2, "value": 80, "team": 1, "coinche": 0}
    assert (env.get_trick_lead(), env.current_player()) == (1, 1)
    env.set_contract(3, 250, 0, 2)
    assert env.get_contract() == {"trump": 3, "value": 250, "team": 0, "coinche": 2}
    assert env.to_cfn().endswith(" - 250cNSxx")


@pytest.mark.parametrize("args, stored", [
    ((0, 0, 0, 0), 0), ((0, 9, 0, 0), 0), ((1, 80, 0, 0), 8), ((1, 89, 1, 1), 8),
    ((2, 160, 0, 2), 16), ((3, 169, 1, 0), 16), ((0, 250, 0, 0), 25), ((0, 259, 0, 0), 25),
])
def test_set_contract_values(args, stored):
    env = Env()
    env.set_contract(*args)
    st = state_of(env)
    assert [st.trump, st.value, st.team, st.coinche] == [args[0], stored, args[2], args[3]]
    b = env.get_state_bytes()
    env.set_state_bytes(b)  # the state written stays one the state-bytes door accepts


@pytest.mark.parametrize("args, exc, message", [
    ((4, 80, 0, 0), ValueError, "Invalid trump: 4 (expected 0-3)"),
    ((0, 79, 0, 0), ValueError, "Invalid contract value: 79 (expected 0, 80-160 or 250)"),
    ((0, 10, 0, 0), ValueError, "Invalid contract value: 10 (expected 0, 80-160 or 250)"),
    ((0, 170, 0, 0), ValueError, "Invalid contract value: 170 (expected 0, 80-160 or 250)"),
    ((0, 249, 0, 0), ValueError, "Invalid contract value: 249 (expected 0, 80-160 or 250)"),
    ((0, 260, 0, 0), ValueError, "Invalid contract value: 260 (expected 0, 80-160 or 250)"),
    ((0, 65535, 0, 0), ValueError, "Invalid contract value: 65535 (expected 0, 80-160 or 250)"),
    ((0, 80, 2, 0), ValueError, "Invalid team: 2 (expected 0-1)"),
    ((0, 80, 0, 3), ValueError, "Invalid coinche: 3 (expected 0-2)"),
    ((9, 7, 5, 5), ValueError, "Invalid trump: 9 (expected 0-3)"),
    ((256, 80, 0, 0), OverflowError, "argument 'trump': " + OUT_OF_RANGE),
    ((0, 65536, 0, 0), OverflowError, "argument 'value': " + OUT_OF_RANGE),
    ((0, -80, 0, 0), OverflowError, "argument 'value': " + OUT_OF_RANGE),
    ((0, 80, 0, "1"), TypeError, "argument 'coinche'"),
])
def test_set_contract_refusals(args, exc, message):
    env = Env.from_cfn("N:" + SUITED + " Ah 100sNS")
    before = env.get_state_bytes()
    with pytest.raises(exc) as info:
        env.set_contract(*args)
    assert message in str(info.value)
    assert (env.get_state_bytes() == before).all()


def test_set_match_scores():
    env = Env()
    assert env.set_match_scores(-(2**31), 2**31 - 1) is None
    assert env.set_match_scores(ns=120, ew=-5) is None
    with pytest.raises(OverflowError, match="argument 'ew'"):
        env.set_match_scores(0, 2**31)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'ew'"):
        env.set_match_scores(1)


@pytest.mark.parametrize("card, name", [
    (0, "7♠"), (3, "J♠"), (12, "Q♥"), (14, "10♥"), (19, "J♦"), (23, "A♦"), (31, "A♣"),
    (32, "?32"), (255, "?255"),
])
def test_card_name(card, name):
    assert Env.card_name(card) == name
    assert Env().card_name(card_idx=card) == name


@pytest.mark.parametrize("action, phase, name", [
    (0, 0, "Pass"), (1, 0, "80♠"), (2, 0, "80♥"), (5, 0, "90♠"), (36, 0, "160♣"),
    (37, 0, "Capot♠"), (40, 0, "Capot♣"), (41, 0, "Coinche"), (42, 0, "Surcoinche"),
    (43, 0, "?43"), (255, 0, "?255"), (12, 1, "Q♥"), (12, 2, "Q♥"), (0, 200, "7♠"),
    (40, 1, "?40"),
])
def test_action_name(action, phase, name):
    assert Env.action_name(action, phase) == name


@pytest.mark.parametrize("call, message", [
    (lambda: Env.card_name(256), "argument 'card_idx': " + OUT_OF_RANGE),
    (lambda: Env.card_name(-1), "argument 'card_idx': " + OUT_OF_RANGE),
    (lambda: Env.action_name(0, 256), "argument 'phase': " + OUT_OF_RANGE),
])
def test_name_argument_errors(call, message):
    with pytest.raises(OverflowError) as info:
        call()
    assert str(info.value) == message


def test_belote_final_and_get_belote():
    # Hearts trump. North plays Kh to the first trick while holding Qh.
    env = Env.from_cfn("W:ATKQJ987.Q../-/.AT../- Kh 100hNS")
    assert env.get_belote() == [1, 0] and env.belote_final() == [20, 0]
    # One honour each for the two partners: no belote.
    split = Env.from_cfn("N:.Q../-/.K../- - 100hNS")
    assert split.belote_final() == [0, 0]
    east = Env.from_cfn("N:-/.QK../-/- - 100hNS")
    assert east.belote_final() == [0, 20]
    # One honour held, the other already played by the same seat.
    played = Env.from_cfn("W:.Q../-/-/- Kh 100hEW")
    assert played.get_played_cards() == [13] and played.belote_final() == [20, 0]
    assert Env.from_cfn("N:-/.QK../-/- - bid:0/p0/E").belote_final() == [0, 0]


CAPOT_TRICKS = tricks_text([c for r in range(7, -1, -1) for c in (r, 8 + r, 16 + r, 24 + r)])


def test_capot_deal_played_out():
    # Dealer W, so North leads: North's spades take every trick.
    env = Env.from_cfn("W:-/-/-/- " + CAPOT_TRICKS + " 250sNS")
    assert env.is_terminal()
    assert env.get_points() == [252, 0] and env.get_tricks_won() == [8, 0]
    assert env.get_belote() == [2, 0] and env.belote_final() == [20, 0]
    assert env.rewards() == [522.0, 0.0] and env.deal_outcome() == [1.0, 0.0]
    assert env.get_hands() == [[], [], [], []]
    assert env.get_initial_hands() == [list(range(8 * s, 8 * s + 8)) for s in range(4)]
    assert env.get_played_cards() == list(range(32))
    assert len(env.get_play_order()) == 32
    assert env.get_current_trick() == [0, 8, 16, 24]  # the last trick stays on the table
    assert env.legal_actions() == [] and env.legal_action_mask().tolist() == [0.0] * 43


def finished(contract, points, tricks, belote):
    """A finished deal with the given contract (trump, value / 10, team,
    coinche), card points, tricks and belote bytes."""
    b = [0] * 84
    b[16:20] = [28, 29, 30, 31]
    b[21] = 4
    b[22:26] = contract
    b[26:28] = points
    b[28:30] = tricks
    b[36] = 2
    b[40:44] = [255] * 4
    b[48:50] = belote
    done = sum(tricks)
    b[52:84] = list(range(4 * done)) + [255] * (32 - 4 * done)
    env = Env()
    env.set_state_bytes(b)
    return env


# contract (trump, value/10, team, coinche), points, tricks, belote bytes -> rewards
SCORE_ROWS = [
    # plain contracts: each side its own points and belote
    ((1, 10, 0, 0), (120, 42), (6, 2), (0, 0), (220, 42)),
    ((1, 10, 0, 0), (90, 72), (5, 3), (2, 0), (210, 72)),       # own belote makes it
    ((1, 10, 0, 0), (90, 72), (5, 3), (1, 0), (0, 262)),        # rebelote not played
    ((0, 8, 1, 0), (62, 100), (3, 5), (2, 0), (82, 180)),       # the defence keeps its belote
    ((1, 10, 0, 0), (80, 82), (4, 4), (0, 0), (0, 262)),        # failed
    ((1, 10, 0, 0), (70, 92), (4, 4), (2, 2), (0, 302)),        # failed: both belotes to the defence
    ((0, 8, 0, 0), (80, 160), (4, 4), (0, 0), (160, 160)),      # a tie
    # coinche doubles, surcoinche triples; the scoring side takes everything
    ((1, 8, 0, 1), (100, 62), (5, 3), (0, 0), (322, 0)),
    ((1, 8, 0, 1), (252, 0), (8, 0), (0, 0), (412, 0)),         # made with every trick
    ((1, 8, 0, 1), (60, 102), (3, 5), (0, 0), (0, 322)),
    ((2, 9, 1, 2), (50, 112), (2, 6), (0, 2), (0, 452)),
    ((1, 8, 0, 2), (60, 102), (3, 5), (0, 0), (0, 402)),
    # capot
    ((0, 25, 0, 0), (252, 0), (8, 0), (2, 0), (522, 0)),
    ((3, 25, 1, 0), (0, 252), (0, 8), (0, 0), (0, 502)),
    ((3, 25, 1, 0), (0, 252), (0, 8), (2, 0), (20, 502)),       # the defence keeps its belote
    ((3, 25, 1, 1), (0, 252), (0, 8), (0, 2), (0, 772)),
    ((0, 25, 0, 2), (252, 0), (8, 0), (0, 0), (1002, 0)),
    ((0, 25, 0, 0), (150, 12), (7, 1), (0, 0), (0, 412)),
    ((0, 25, 0, 2), (150, 12), (7, 1), (2, 0), (0, 932)),
    # no contract
    ((0, 0, 0, 0), (0, 0), (0, 0), (0, 0), (0, 0)),
]


@pytest.mark.parametrize("contract, points, tricks, belote, expect", SCORE_ROWS)
def test_rewards_and_outcome(contract, points, tricks, belote, expect):
    env = finished(contract, points, tricks, belote)
    rewards = env.rewards()
    assert rewards == [float(expect[0]), float(expect[1])]
    assert all(type(r) is float for r in rewards)
    ns, ew = expect
    assert env.deal_outcome() == ([1.0, 0.0] if ns > ew else [0.0, 1.0] if ew > ns else [0.5, 0.5])


def test_rewards_before_the_end():
    env = Env.from_cfn("N:" + SUITED + " Ah 100sNS")
    assert env.rewards() == [0.0, 0.0] and env.deal_outcome() == [0.0, 0.0]


@pytest.mark.parametrize("contract, step", [
    ("100hNS", 400), ("80hNSx", 644), ("250hNS", 914), ("250hEW", 914), ("0", 0),
])
def test_deal_score_step(contract, step):
    assert Env.from_cfn("N:-/-/-/- - " + contract).deal_score_step() == step


def test_deal_score_step_counts_the_belote_in_hand():
    # 2 * (162 + 2 * 80 + 20): a coinched 80 with West holding both heart honours.
    assert Env.from_cfn("N:-/-/-/.QK.. - 80hNSx").deal_score_step() == 684
    # An EW capot no longer has its capot point once NS has taken a trick.
    assert Env.from_cfn("W:-/-/-/- " + CAPOT_TRICKS[:8] + " 250sEW").deal_score_step() == 0
    assert Env.from_cfn("W:-/-/-/- " + CAPOT_TRICKS[:8] + " 250hEW").deal_score_step() == 914


DOCS = [
    ("current_player", "()", "Get current player index (0-3)."),
    ("get_dealer", "()", "Get dealer seat (0-3)."),
    ("get_trick_lead", "()", "Get trick lead seat (0-3)."),
    ("is_terminal", "()", "Is the game over?"),
    ("get_points", "()", "Get points per team [NS, EW]."),
    ("get_tricks_won", "()", "Get tricks won per team [NS, EW]."),
    ("get_belote", "()", "Get belote state per team [NS, EW]. 0=none, 1=belote, 2=rebelote."),
    ("get_hands", "()", "Get all 4 hands as lists of card indices."),
    ("get_played_cards", "()", "Get list of all played card indices."),
    ("get_play_order", "()", "Play actions (card indices) in the order they were played."),
    ("get_current_trick", "()", "Get current trick as 4 elements (-1 if seat hasn't played)."),
    ("get_bid_history", "()", "Get bidding history as list of (player, action) tuples."),
    ("legal_actions", "()", "Get legal actions as a list of action indices."),
    ("get_bid_mask", "()", "Get the 43-float legal bid action mask."),
    ("legal_action_mask", "()", "Get legal actions as a binary mask."),
    ("get_contract", "()", "Get contract info as a dict. Empty if no contract yet."),
    ("rewards", "()", "Get rewards for both teams [NS, EW]."),
    ("deal_outcome", "()", "Get binary deal outcome [NS_outcome, EW_outcome]."),
    ("get_initial_hands", "()", "Initial (pre-play) hands: current hand plus every card the seat has"),
    ("belote_final", "()", "Belote **finale** par camp (0 ou 20), cartes pas encore jouées comprises."),
    ("set_contract", "(trump, value, team, coinche)", "Set contract manually (for analysis mode)."),
    ("set_match_scores", "(ns, ew)", "Cumulative match score `[NS, EW]` fed to score-aware bid nets"),
    ("card_name", "(card_idx)", "Get card name from index (e.g."),
    ("action_name", "(action, phase)", "Get action name. Phase 0=bidding, 1=playing."),
    ("deal_score_step", "()", "La **marche** du barème : le plus grand saut d'un écart de score de donne"),
    ("to_cfn", "()", "Convert game state to CFN (Contrée FEN Notation) string."),
    ("from_cfn", "(cfn)", "Create an Env from a CFN string."),
]


@pytest.mark.parametrize("name, params, first_line", DOCS)
def test_docstrings_and_signatures(name, params, first_line):
    method = getattr(Env, name)
    assert method.__doc__.startswith(first_line)
    assert str(inspect.signature(method)).replace("self, /, ", "").replace("(self, /)", "()") == params
