"""Env solver methods against a brute-force minimax over the engine's own
stepping, the deal-score conversion against a reference written here, and
belief deal sampling with networks written at test time."""

import json
import random

import numpy as np
import pytest

from _duvrel import Env
from obs_reference import state_of

import nets

CARD_POINTS = [0, 0, 0, 2, 3, 4, 10, 11]  # by rank: 7 8 9 J Q K 10 A
TRUMP_POINTS = [0, 0, 14, 20, 3, 4, 10, 11]
QUEEN, KING = 4, 5
NO_CARD = 255


def card(suit, rank):
    return 8 * suit + rank


def card_points(c, trump):
    return (TRUMP_POINTS if c >> 3 == trump else CARD_POINTS)[c & 7]


# ---- positions

def played_out(seed, contract, n_cards):
    """A seeded deal under the contract (trump, value, team, coinche) with
    n_cards random legal cards played; also the cards each seat played."""
    env = Env.deal(seed=seed)
    trump, value, team, coinche = contract
    env.set_contract(trump, 10 * value, team, coinche)
    env.set_phase_playing()
    rng = random.Random(seed)
    played_by = [0, 0, 0, 0]
    for _ in range(n_cards):
        c = rng.choice(env.legal_actions())
        played_by[env.current_player()] |= 1 << c
        env.step(c)
    return env, played_by


def state_bytes(hands, contract, *, leader=0, trick=(), points=(0, 0), tricks_won=(0, 0),
                history=(), dealer=3):
    """Play-phase state bytes: `trick` the cards on the table from the leader
    on, `history` the completed tricks as four cards by seat."""
    b = bytearray(84)
    for s in range(4):
        b[4 * s:4 * s + 4] = sum(1 << c for c in hands[s]).to_bytes(4, "little")
    table = [NO_CARD] * 4
    for i, c in enumerate(trick):
        table[(leader + i) & 3] = c
    b[16:20] = bytes(table)
    b[20], b[21] = leader, len(trick)
    b[22:26] = bytes(contract)
    b[26:28], b[28:30] = bytes(points), bytes(tricks_won)
    b[35], b[36], b[37] = (leader + len(trick)) & 3, 1, dealer
    played = set(trick) | {c for t in history for c in t}
    b[40:44] = sum(1 << c for c in played).to_bytes(4, "little")
    rows = list(history) + [[NO_CARD] * 4] * (8 - len(history))
    for t, row in enumerate(rows):
        b[52 + 4 * t:56 + 4 * t] = bytes(row)
    return list(b)


def env_at(raw):
    env = Env.deal(seed=0)
    env.set_state_bytes(raw)
    return env


def last_trick(contract, hands, points, tricks_won):
    """One card each, North to lead, the other 28 cards in seven completed tricks."""
    rest = [c for c in range(32) if c not in sum(hands, [])]
    history = [rest[4 * t:4 * t + 4] for t in range(7)]
    return env_at(state_bytes(hands, contract, leader=0, points=points, tricks_won=tricks_won,
                              history=history))


# ---- an independent reading of the values

class Minimax:
    """Exact North-South final card points by full-width search, stepping a
    scratch Env through the engine's rules."""

    def __init__(self):
        self.scratch = Env.deal(seed=0)
        self.memo = {}

    def after(self, raw, c):
        self.scratch.set_state_bytes(raw)
        self.scratch.step(c)
        return bytes(self.scratch.get_state_bytes())

    def value(self, raw):
        raw = bytes(raw)
        if raw in self.memo:
            return self.memo[raw]
        self.scratch.set_state_bytes(raw)
        if self.scratch.is_terminal():
            v = self.scratch.get_points()[0]
        else:
            ns = self.scratch.current_player() % 2 == 0
            vals = [self.value(self.after(raw, c)) for c in self.scratch.legal_actions()]
            v = max(vals) if ns else min(vals)
        self.memo[raw] = v
        return v

    def root(self, env):
        raw = bytes(env.get_state_bytes())
        return {c: self.value(self.after(raw, c)) for c in env.legal_actions()}


def best_of(values, ns, trump):
    """The mover's best card; ties to fewer card points, then the lower index."""
    sign = -1 if ns else 1
    return min(values, key=lambda c: (sign * values[c], card_points(c, trump), c))


def deal_margin(contract, points, belote, capot):
    """North-South minus East-West deal score."""
    trump, value, team, coinche = contract
    t, o = team, 1 - team
    k = coinche + 1
    b = sum(belote)
    score = [0, 0]
    if value == 25:
        if not capot:
            score[o] = 162 + k * 250 + b
        elif coinche == 0:
            score[t], score[o] = 250 + points[t] + belote[t], belote[o]
        else:
            score[t] = 252 + k * 250 + b
    else:
        c = value * 10
        if points[t] + belote[t] < c:
            score[o] = 162 + k * c + b
        elif coinche == 0:
            score[t], score[o] = c + points[t] + belote[t], points[o] + belote[o]
        else:
            score[t] = (252 if capot else 162) + k * c + b
    return score[0] - score[1]


def expected_conversion(st, played_by, v):
    """(deal-score margin, contract made) of a root card whose NS value is v."""
    contract = (st.trump, st.value, st.team, st.coinche)
    total = 252 if v == 252 or (v == 0 and st.tricks[0] == 0) else 162
    points = [v, total - v]
    pair = (1 << card(st.trump, QUEEN)) | (1 << card(st.trump, KING))
    belote = [0, 0]
    for s in range(4):
        if (st.hands[s] | played_by[s]) & pair == pair:
            belote[s & 1] = 20
    capot = points[st.team] == 252
    if st.value == 25:
        made = capot
    else:
        made = points[st.team] + belote[st.team] >= st.value * 10
    return deal_margin(contract, points, belote, capot), made


ENDGAMES = [  # (seed, (trump, value code, team, coinche), cards played)
    # The contracts sit between the root values, so contract_made differs
    # from card to card; belote is held by North-South, East-West or nobody.
    (8, (0, 11, 0, 0), 20),   # NS belote: 86 + 20 down, 96 + 20 made
    (11, (3, 15, 1, 0), 20),  # EW belote
    (14, (2, 25, 1, 0), 23),  # an EW capot made only when NS take 0 (252)
    (12, (0, 14, 0, 1), 22),
    (21, (1, 12, 0, 2), 23),
    (9, (1, 9, 1, 0), 20),
    (18, (2, 25, 1, 0), 22),
    (20, (0, 10, 0, 0), 25),
    (12, (0, 14, 0, 0), 24),
    (3, (2, 12, 0, 1), 22),   # every card worth the same
]


@pytest.mark.parametrize("seed,contract,n_cards", ENDGAMES)
def test_solve_scores_against_minimax(seed, contract, n_cards):
    env, played_by = played_out(seed, contract, n_cards)
    before = env.get_state_bytes().tolist()
    res = env.solve_scores()
    assert list(res) == ["scores", "deal_scores", "contract_made", "best_card"]

    exact = Minimax().root(env)
    scores = res["scores"]
    assert all(type(item) is list and len(item) == 2 for item in scores)
    assert {c: v for c, v in scores} == exact and len(scores) == len(exact)
    st = state_of(env)
    ns = st.player % 2 == 0
    assert res["best_card"] == best_of(exact, ns, st.trump) == env.action_oracle_dd()

    assert [c for c, _ in res["deal_scores"]] == [c for c, _ in scores]
    assert [c for c, _ in res["contract_made"]] == [c for c, _ in scores]
    for (c, v), (_, m), made in zip(scores, res["deal_scores"], res["contract_made"]):
        assert type(made) is tuple and type(made[1]) is bool
        assert (m, made[1]) == expected_conversion(st, played_by, v)
    assert env.get_state_bytes().tolist() == before


def test_conversions_pinned_on_last_tricks():
    # Hearts trump, East-West 80. North leads the spade 7 and East's ace wins
    # the last trick: North-South have no trick, East-West 141 + 11 + 100 = 252.
    hands = [[card(0, 0)], [card(0, 7)], [card(0, 1)], [card(0, 2)]]
    env = last_trick((1, 8, 1, 0), hands, points=(0, 141), tricks_won=(0, 7))
    res = env.solve_scores()
    assert res == {"scores": [[0, 0]], "deal_scores": [[0, -(80 + 252)]],
                   "contract_made": [(0, True)], "best_card": 0}
    assert env.action_oracle_dd() == 0
    # The same under an East-West capot: 250 + 252.
    env = last_trick((1, 25, 1, 0), hands, points=(0, 141), tricks_won=(0, 7))
    res = env.solve_scores()
    assert res["deal_scores"] == [[0, -(250 + 252)]] and res["contract_made"] == [(0, True)]
    # North-South bid the capot and took seven tricks, but East wins the
    # last: NS 141, EW 21; the capot is down, 162 + 250 to East-West.
    env = last_trick((1, 25, 0, 0), hands, points=(141, 0), tricks_won=(7, 0))
    res = env.solve_scores()
    assert res["scores"] == [[0, 141]]
    assert res["deal_scores"] == [[0, -(162 + 250)]] and res["contract_made"] == [(0, False)]
    # North-South 80; North leads the hearts queen and wins: 58 + 3 + 10 = 71,
    # down: 162 + 80 to East-West.
    queen = card(1, QUEEN)
    hands = [[queen], [card(0, 0)], [card(0, 1)], [card(0, 2)]]
    env = last_trick((1, 8, 0, 0), hands, points=(58, 91), tricks_won=(3, 4))
    res = env.solve_scores()
    assert res["scores"] == [[queen, 71]]
    assert res["deal_scores"] == [[queen, -(162 + 80)]]
    assert res["contract_made"] == [(queen, False)]
    # The same last trick on an Env whose North played the hearts king: the
    # belote counts from the Env's record of the cards played, and 71 + 20
    # makes the 80: 80 + 71 + 20 against 91.
    env = Env.deal_with_hands(3, [[card(1, KING)] + [card(2, r) for r in range(7)],
                                  [card(0, r) for r in range(8)], [card(3, r) for r in range(8)],
                                  [card(1, r) for r in (0, 1, 2, 3, 4, 6, 7)] + [card(2, 7)]])
    env.set_phase_playing()
    env.step(card(1, KING))
    env.set_state_bytes(last_trick((1, 8, 0, 0), hands, (58, 91), (3, 4)).get_state_bytes())
    res = env.solve_scores()
    assert res["deal_scores"] == [[queen, (80 + 71 + 20) - 91]]
    assert res["contract_made"] == [(queen, True)]
    # Under a 90 the trick leaves North-South on exactly their contract:
    # 57 + 3 + 10 = 70, and 70 + 20 of belote reaches 90: made.
    env.set_state_bytes(last_trick((1, 9, 0, 0), hands, (57, 92), (3, 4)).get_state_bytes())
    res = env.solve_scores()
    assert res["scores"] == [[queen, 70]]
    assert res["deal_scores"] == [[queen, (90 + 70 + 20) - 92]]
    assert res["contract_made"] == [(queen, True)]


def test_one_legal_card():
    # Hearts trump; North led the spade 7, East took it with the ace; South
    # must follow with its only spade. Two tricks are left.
    hands = [[card(2, 5)], [card(2, 7)], [card(0, 1), card(1, 0)], [card(0, 2), card(1, 1)]]
    table = [card(0, 0), card(0, 7)]
    used = set(table) | {c for h in hands for c in h}
    rest = [c for c in range(32) if c not in used]
    env = env_at(state_bytes(hands, (1, 8, 0, 0), leader=0, trick=table, points=(40, 70),
                             tricks_won=(3, 3), history=[rest[4 * t:4 * t + 4] for t in range(6)]))
    assert env.current_player() == 2 and env.legal_actions() == [card(0, 1)]
    res = env.solve_scores()
    exact = Minimax().root(env)
    assert res["scores"] == [[card(0, 1), exact[card(0, 1)]]]
    assert len(res["deal_scores"]) == len(res["contract_made"]) == 1
    assert res["best_card"] == env.action_oracle_dd() == card(0, 1)


def test_solve_all_suits_against_root_solves():
    for seed in (1, 2, 3):
        env = Env.deal(seed=seed)
        res = env.solve_all_suits()
        assert list(res) == ["suits", "elapsed_ms"]
        assert type(res["elapsed_ms"]) is float and res["elapsed_ms"] > 0
        hands, dealer = env.get_hands(), env.get_dealer()
        for s, (ns, ew) in enumerate(res["suits"]):
            assert ns + ew == 162 or [ns, ew] in ([0, 252], [252, 0])
            # The first lead of the same hands under s at 80 by North-South.
            one = Env.deal_with_hands(dealer, hands)
            one.set_contract(s, 80, 0, 0)
            one.set_phase_playing()
            values = [v for _, v in one.solve_scores()["scores"]]
            mover_ns = one.current_player() % 2 == 0
            assert ns == (max(values) if mover_ns else min(values))
    # North holds every heart and leads: a capot under hearts.
    hands = [[card(1, r) for r in range(8)], [card(2, r) for r in range(8)],
             [card(0, r) for r in range(8)], [card(3, r) for r in range(8)]]
    res = Env.deal_with_hands(3, hands).solve_all_suits()
    assert res["suits"][1] == [252, 0]
    # East holds every heart and leads: North-South take no trick under
    # hearts, and East-West have all 252.
    res = Env.deal_with_hands(0, [hands[1], hands[0], hands[2], hands[3]]).solve_all_suits()
    assert res["suits"][1] == [0, 252]
    assert all(a + b == 162 or [a, b] in ([0, 252], [252, 0]) for a, b in res["suits"])


def test_solve_all_suits_in_any_phase_on_the_current_hands():
    env, _ = played_out(5, (2, 9, 0, 0), 8)  # two tricks played: 6 cards each
    before = env.get_state_bytes().tolist()
    res = env.solve_all_suits()
    assert len(res["suits"]) == 4 and env.get_state_bytes().tolist() == before
    env.step(env.legal_actions()[0])  # 5, 6, 6, 6 cards: not one deal
    with pytest.raises(RuntimeError, match="four hands of one size, got"):
        env.solve_all_suits()
    env, _ = played_out(6, (2, 9, 0, 0), 32)
    assert env.is_terminal()
    with pytest.raises(RuntimeError, match="hold no card"):
        env.solve_all_suits()
    # A card in two hands (state bytes do not require disjoint hands).
    raw = Env.deal(seed=4).get_state_bytes().tolist()
    raw[4:8] = raw[0:4]
    env = env_at(raw)
    with pytest.raises(RuntimeError, match="a card is in two hands"):
        env.solve_all_suits()


def test_solver_method_errors():
    env = Env.deal(seed=1)
    for call, text in ((env.solve_scores, "solve_scores only valid during play phase"),
                       (env.action_oracle_dd, "Oracle DD only valid during play phase")):
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            call()
    env, _ = played_out(2, (0, 8, 0, 0), 32)
    assert env.is_terminal()
    with pytest.raises(RuntimeError, match="only valid during play phase"):
        env.solve_scores()
    with pytest.raises(RuntimeError, match="only valid during play phase"):
        env.action_oracle_dd()
    # A mover without a card: state bytes whose hands are short.
    env, _ = played_out(3, (0, 8, 0, 0), 5)
    raw = env.get_state_bytes().tolist()
    p = env.current_player()
    raw[4 * p:4 * p + 4] = [0, 0, 0, 0]
    env.set_state_bytes(raw)
    for call in (env.solve_scores, env.action_oracle_dd):
        with pytest.raises(RuntimeError, match=rf"the player to move \(seat {p}\) holds no card"):
            call()


def test_oracle_matches_best_card_at_the_first_lead():
    for seed in range(4):
        env = Env.deal(seed=seed)
        env.set_contract(seed % 4, 90, seed % 2, 0)
        env.set_phase_playing()
        res = env.solve_scores()
        assert env.action_oracle_dd() == res["best_card"]
        assert sorted(c for c, _ in res["scores"]) == env.legal_actions()


# ---- positions that hold a card twice, or a hand of more than eight

def doubled_positions():
    """(name, state bytes, fault text, methods) of positions that
    deal_with_hands and set_state_bytes accept but no search may be given."""
    players = ["solve_scores", "action_oracle_dd", "rollout", "action_maxi_play",
               "action_heuristic_play", "action_oracle_mcts", "action_naive_ismcts",
               "action_naive_ismcts_with_stats", "action_smart_ismcts",
               "action_smart_ismcts_with_stats"]
    solvers = players + ["solve_all_suits"]
    lo, hi = list(range(16)), list(range(16, 32))
    e = Env.deal_with_hands(0, [lo, hi, lo, hi])
    e.set_phase_playing()
    e.set_contract(0, 80, 0, 0)
    cases = [("two hands", e.get_state_bytes().tolist(), "a card is in two hands", solvers),
             ("two hands, bidding", Env.deal_with_hands(0, [lo, hi, lo, hi]).get_state_bytes()
              .tolist(), "a card is in two hands", ["bid_belief_sample_deals"])]
    # Nine cards in one hand, seven in the next: more moves than a search holds.
    nine = [list(range(9)), list(range(9, 16)), list(range(16, 24)), list(range(24, 32))]
    e = Env.deal_with_hands(0, nine)
    cases.append(("nine cards, bidding", e.get_state_bytes().tolist(),
                  "a hand holds more than 8 cards", ["bid_belief_sample_deals"]))
    e.set_phase_playing()
    e.set_contract(0, 80, 0, 0)
    # (solve_all_suits refuses hands of four sizes first.)
    cases.append(("nine cards", e.get_state_bytes().tolist(), "a hand holds more than 8 cards",
                  players))

    def holding(raw, c, played_bit):
        """The next seat to play also holds card c, in place of its lowest
        card (the hands keep their sizes)."""
        raw = list(raw)
        s = (raw[35] + 1) % 4
        hand = int.from_bytes(bytes(raw[4 * s:4 * s + 4]), "little")
        hand = hand & (hand - 1) | 1 << c
        raw[4 * s:4 * s + 4] = hand.to_bytes(4, "little")
        played = int.from_bytes(bytes(raw[40:44]), "little")
        played = played | 1 << c if played_bit else played & ~(1 << c)
        raw[40:44] = played.to_bytes(4, "little")
        return raw

    # One trick done (the hands hold 7 cards each), then one card on the table.
    trick_done = played_out(11, (1, 8, 0, 0), 4)[0].get_state_bytes().tolist()
    first_trick = trick_done[52:56]
    on_table = played_out(11, (1, 8, 0, 0), 5)[0].get_state_bytes().tolist()
    table_card = next(c for c in on_table[16:20] if c != NO_CARD)
    cases += [
        ("played", holding(trick_done, first_trick[0], True),
         "a card is both in a hand and played", solvers),
        # Only the completed trick records it: its played bit is cleared.
        ("in a trick", holding(trick_done, first_trick[1], False),
         "a card is both in a hand and played", solvers),
        ("on the table", holding(on_table, table_card, False),
         "a card is both in a hand and on the table", players),
    ]
    return cases


def test_positions_holding_a_card_twice_or_too_many_are_refused(run_python, tmp_path):
    belief = belief_file(tmp_path / "b.bin")
    args = {"bid_belief_sample_deals": (1, 10, belief), "rollout": (1,)}
    args.update((m, (1,)) for m in ("action_oracle_mcts", "action_naive_ismcts",
                                    "action_naive_ismcts_with_stats", "action_smart_ismcts",
                                    "action_smart_ismcts_with_stats"))
    calls = [(name, raw, fault, method, args.get(method, ()))
             for name, raw, fault, methods in doubled_positions() for method in methods]
    (tmp_path / "calls.json").write_text(json.dumps(calls))
    # In a fresh process with a time-out: a search over such a position would
    # not end.
    code = (
        "import json\n"
        "from _duvrel import Env\n"
        f"for name, raw, fault, method, args in json.load(open({str(tmp_path / 'calls.json')!r})):\n"
        "    env = Env()\n"
        "    env.set_state_bytes(raw)\n"
        "    if 'smart' in method:\n"
        "        env.smart_ismcts_init()\n"
        "    try:\n"
        "        getattr(env, method)(*args)\n"
        "        print(name, method, 'accepted')\n"
        "    except RuntimeError as e:\n"
        "        ok = str(e) == f'{method}: {fault}'\n"
        "        same = env.get_state_bytes().tolist() == raw\n"
        "        print(name, method, 'refused' if ok and same else repr((str(e), same)))\n"
        # A query that searches nothing still answers.
        "    assert isinstance(env.legal_actions_reduced(), list)\n"
    )
    r = run_python(code, timeout=60, memory_limit=2 << 30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"{c[0]} {c[3]} refused" for c in calls]


# ---- the interpreter lock

@pytest.mark.parametrize("method", ["solve_scores", "action_oracle_dd", "solve_all_suits"])
def test_solvers_release_the_lock_under_a_shared_borrow(run_while_held, method):
    env = Env.deal(seed=21)
    env.set_contract(1, 80, 0, 0)
    env.set_phase_playing()
    other = Env.deal(seed=22)
    other.set_contract(2, 80, 1, 0)
    other.set_phase_playing()
    before = env.get_state_bytes().tolist()
    observed = {}

    def borrowed():
        # Card 32 is refused inside the body, after the borrow: a free Env
        # answers ValueError and stays unchanged.
        try:
            env.step(32)
        except ValueError:
            return False
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            return True
        raise AssertionError("card 32 was accepted")

    def probe():
        # Python runs on this thread between two sightings of the borrow.
        if not borrowed():
            return False
        phase = env.phase()  # shared with the solve
        other.step(other.legal_actions()[0])  # another Env proceeds
        if not borrowed():
            return False
        observed["phase"] = phase
        observed["other"] = len(other.get_play_order())
        return True

    assert run_while_held(getattr(env, method), probe)
    assert observed["phase"] == 1 and observed["other"] >= 1
    assert env.get_state_bytes().tolist() == before


# ---- belief deal sampling

HIDDEN = 256  # the second width the loader tries


def belief_file(path, classes=3, bias=None, obs_dim=108, seed=1):
    """A belief network; with `bias` (32 x classes logits) every weight but the
    output bias is zero, so the logits are that bias whatever the input."""
    if bias is None:
        nets.write_belief_weights(path, obs_dim, HIDDEN, classes, seed)
        return str(path)
    floats = np.zeros(nets.belief_float_count(obs_dim, HIDDEN, classes), dtype=np.float32)
    floats[-32 * classes:] = np.asarray(bias, dtype=np.float32).reshape(-1)
    nets.write_floats(path, floats)
    return str(path)


def certain_bias(hands, observer, classes, odd=()):
    """Logits that put every unseen card with its true holder, certainly; the
    cards in `odd` go to the observer's own class (K = 4), which the sampler
    cannot use, so every weight of such a card is 0."""
    rel = {(observer + 1) & 3: 0, observer ^ 2: 1, (observer + 3) & 3: 2}
    bias = np.zeros((32, classes), dtype=np.float32)
    for s, hand in enumerate(hands):
        for c in hand:
            if s != observer:
                bias[c, :] = -200.0
                bias[c, rel[s] + classes - 3] = 200.0
    for c in odd:
        bias[c, :] = -200.0
        bias[c, 0] = 200.0
    return bias


def check_deals(deals, observer, own):
    for deal in deals:
        assert [len(h) for h in deal] == [8, 8, 8, 8]
        assert all(h == sorted(h) for h in deal)
        assert sorted(sum(deal, [])) == list(range(32))
        assert deal[observer] == own


def bidding_env(seed, bids=(0, 5)):
    env = Env.deal(seed=seed)
    for b in bids:
        env.step(b)
    return env


def test_sampled_deals_are_whole_and_reproducible(tmp_path):
    for classes in (3, 4):
        path = belief_file(tmp_path / f"b{classes}.bin", classes)
        for observer in range(4):
            env = bidding_env(31)
            own = env.get_hands()[observer]
            deals = env.bid_belief_sample_deals(observer, 40, path)
            assert len(deals) == 40
            check_deals(deals, observer, own)
            assert len({str(d) for d in deals}) > 1
            again = bidding_env(31).bid_belief_sample_deals(observer, 40, path)
            assert again == deals
            # Calls draw on from where the last one stopped.
            chained = bidding_env(31)
            halves = [chained.bid_belief_sample_deals(observer, n, path) for n in (15, 25)]
            assert halves[0] + halves[1] == deals
            # The Env's generator moved on.
            assert env.bid_belief_sample_deals(observer, 40, path) != deals
            assert env.get_hands()[observer] == own and env.phase() == 0


def test_the_network_drives_the_sampler(tmp_path):
    env = bidding_env(32)
    hands = env.get_hands()
    for classes in (3, 4):
        for observer in (0, 3):
            path = belief_file(tmp_path / "c.bin", classes, certain_bias(hands, observer, classes))
            assert env.bid_belief_sample_deals(observer, 10, path) == [hands] * 10


def test_uniform_dealing_when_the_weights_are_zero(tmp_path):
    env = bidding_env(33)
    hands = env.get_hands()
    observer = 1
    unseen = [c for c in range(32) if c not in hands[observer]]
    zero_cases = {
        # One card with weight 0 for every seat: the weighted sampler fails.
        "one_card": certain_bias(hands, observer, 4, odd=[unseen[5]]),
        # Every card with weight 0.
        "all_cards": certain_bias(hands, observer, 4, odd=unseen),
        # A NaN logit makes a card's softmax non-finite: its weights are 0.
        "nan": np.full((32, 3), np.nan, dtype=np.float32),
    }
    results = {}
    for name, bias in zero_cases.items():
        path = belief_file(tmp_path / f"{name}.bin", bias.shape[1], bias)
        deals = bidding_env(33).bid_belief_sample_deals(observer, 60, path)
        check_deals(deals, observer, hands[observer])
        # Uniform dealing: the deals vary, the true one is not forced.
        assert len({str(d) for d in deals}) > 30
        results[name] = deals
    # The failed weighted tries draw nothing: all three are the same uniform
    # deals of the same generator.
    assert results["one_card"] == results["all_cards"] == results["nan"]


def test_sampling_edge_cases(tmp_path):
    path = belief_file(tmp_path / "b.bin")
    env = bidding_env(34)
    assert env.bid_belief_sample_deals(0, 0, path) is None
    wide = belief_file(tmp_path / "w.bin", obs_dim=330)
    playing, _ = played_out(34, (0, 8, 0, 0), 3)
    missing = str(tmp_path / "none.bin")
    cases = [  # (env, observer, n_worlds, path, exception, message start)
        (env, 4, 1, path, ValueError, "observer must be 0-3"),
        (playing, 4, 1, missing, ValueError, "observer must be 0-3"),
        (playing, 0, 1, missing, RuntimeError, "state must be in bidding phase"),
        (playing, 3, 1, path, RuntimeError, "state must be in bidding phase"),
        (env, 0, 1, missing, OSError, "Failed to load belief net: "),
        (env, 0, 1, str(tmp_path), OSError, "Failed to load belief net: "),
        (env, 0, 1, wide, OSError, "Failed to load belief net: input width 330 is not the 108"),
        (env, 0, 10**12, path, ValueError, "n_worlds must be at most 100000, got 1000000000000"),
        (env, 4, 10**12, path, ValueError, "observer must be 0-3"),
        (playing, 0, 2**64 - 1, path, ValueError, "n_worlds must be at most"),
    ]
    for e, observer, n, p, exc, text in cases:
        with pytest.raises(exc) as info:
            e.bid_belief_sample_deals(observer, n, p)
        assert str(info.value).startswith(text), (observer, n, p, str(info.value))
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            env.bid_belief_sample_deals(0, bad, path)
    # A file that fits neither hidden width.
    nets.write_floats(tmp_path / "odd.bin", np.zeros(1001, dtype=np.float32))
    with pytest.raises(OSError, match="^Failed to load belief net: cannot infer obs_dim"):
        env.bid_belief_sample_deals(0, 1, str(tmp_path / "odd.bin"))
    # Refusals left the generator where it was.
    assert env.bid_belief_sample_deals(2, 5, path) == bidding_env(34).bid_belief_sample_deals(2, 5, path)


def test_hidden_width_512_loads(tmp_path):
    p512 = tmp_path / "h512.bin"
    nets.write_belief_weights(p512, 108, 512, 3, seed=3)
    deals = bidding_env(35).bid_belief_sample_deals(2, 5, str(p512))
    check_deals(deals, 2, bidding_env(35).get_hands()[2])


def test_sampling_holds_the_env_exclusively(run_while_held, tmp_path):
    env = bidding_env(36)
    observer = 0
    hands = env.get_hands()
    unseen = [c for c in range(32) if c not in hands[observer]]
    path = belief_file(tmp_path / "z.bin", 4, certain_bias(hands, observer, 4, odd=unseen))
    other = bidding_env(37)
    observed = {}

    def probe():
        try:
            env.phase()
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            observed["other"] = other.phase()
            return True
        return False

    assert run_while_held(lambda: env.bid_belief_sample_deals(observer, 20000, path), probe)
    assert observed["other"] == 0
