"""An independent reading of the observation layouts and of the deal score, from
the state bytes and histories kept by the test (float32 arithmetic via NumPy)."""

import numpy as np

F = np.float32
BID_VALUES = [8, 9, 10, 11, 12, 13, 14, 15, 16, 25]


class State:
    """The fields of the 84 state bytes, by name."""

    def __init__(self, raw):
        b = bytes(bytearray(int(x) for x in raw))
        assert len(b) == 84
        self.hands = [int.from_bytes(b[4 * s:4 * s + 4], "little") for s in range(4)]
        self.trick = list(b[16:20])
        self.leader, self.trick_count = b[20], b[21]
        self.trump, self.value, self.team, self.coinche = b[22], b[23], b[24], b[25]
        self.points = [b[26], b[27]]
        self.tricks = [b[28], b[29]]
        self.bid_value, self.bid_suit, self.bidder = b[30], b[31], b[32]
        self.passes, self.auction_coinche = b[33], b[34]
        self.player, self.phase, self.dealer = b[35], b[36], b[37]
        self.played = int.from_bytes(b[40:44], "little")
        self.voids = list(b[44:48])
        self.belote = [b[48], b[49]]
        self.belote_seat = [b[50], b[51]]
        self.history = [list(b[52 + 4 * t:56 + 4 * t]) for t in range(8)]  # by seat, 255 = none


def state_of(env):
    return State(env.get_state_bytes())


def cards(mask):
    return [c for c in range(32) if mask >> c & 1]


def f32(x):
    return float(F(x))


def auction_block(history, me, dealer):
    out = [0.0] * 72
    window = history[-12:] if len(history) >= 13 else history
    offset = (dealer + 1 - me) & 3
    for i, (_, a) in enumerate(window):
        slot = offset + i
        if slot >= 12:
            break
        e = 6 * slot
        if a == 0:
            out[e] = f32(0.2)
        elif a <= 36:
            out[e] = f32(0.4)
            out[e + 1] = float(F(BID_VALUES[(a - 1) >> 2]) * F(10) / F(250))
            out[e + 2 + ((a - 1) & 3)] = 1.0
        elif a <= 40:
            out[e] = f32(0.6)
            out[e + 1] = 1.0
            out[e + 2 + (a - 37)] = 1.0
        elif a == 41:
            out[e] = f32(0.8)
        elif a == 42:
            out[e] = 1.0
    return out


def play_obs(st, played_by, play_order, bid_history):
    """The 415-float play observation, entry by entry from the layout table."""
    me = st.player
    left, partner, right = (me + 1) & 3, me ^ 2, (me + 3) & 3
    mine, theirs = me & 1, (me & 1) ^ 1
    v = [0.0] * 415
    for c in cards(st.hands[me]):
        v[c] = 1.0
    table = {c for c in st.trick if c != 255}
    for j, s in enumerate((me, left, partner, right)):
        if st.trick[s] != 255:
            v[32 + 32 * j + st.trick[s]] = 1.0
    for j, s in enumerate((left, partner, right)):
        for c in cards(played_by[s]):
            if c not in table:
                v[160 + 32 * j + c] = 1.0
    v[256 + st.trump] = 1.0
    v[260] = float(F(st.value) * F(10) / F(250))
    v[261] = 1.0 if st.team == mine else 0.0
    v[262] = float(F(st.coinche) * F(0.5))
    for j, s in enumerate((left, partner, right)):
        for suit in range(4):
            if st.voids[s] >> suit & 1:
                v[263 + 4 * j + suit] = 1.0
    v[275] = float(F(st.points[mine]) / F(252))
    v[276] = float(F(st.points[theirs]) / F(252))
    v[277] = float(F(st.tricks[mine]) * F(0.125))
    v[278] = float(F(st.tricks[theirs]) * F(0.125))
    v[279:351] = auction_block(bid_history, me, st.dealer)
    for i, c in enumerate(play_order):
        v[351 + c] = float(F((i >> 2) + 1) * F(0.125))
        v[383 + c] = float(F((i & 3) + 1) * F(0.25))
    return v


def bid_obs(st, bid_history):
    """The 108-float bid observation."""
    me = st.player
    v = [0.0] * 108
    for c in cards(st.hands[me]):
        v[c] = 1.0
    v[32:104] = auction_block(bid_history, me, st.dealer)
    v[104 + ((me - st.dealer) & 3)] = 1.0
    return v


# Entries of the play observation that only ever hold 0.0 or 1.0.
BINARY_415 = (set(range(0, 260)) | {261} | set(range(263, 275))
              | {279 + 6 * s + k for s in range(12) for k in range(2, 6)})
BINARY_108 = set(range(0, 32)) | set(range(104, 108)) | {32 + 6 * s + k for s in range(12) for k in range(2, 6)}


def final_score(st):
    """[NS, EW] score of a finished deal."""
    if st.phase != 2 or st.value == 0:
        return [0, 0]
    belote = [20 if st.belote[t] == 2 else 0 for t in (0, 1)]
    t, o = st.team, 1 - st.team
    k = st.coinche + 1
    B = sum(belote)
    pts = st.points
    capot = st.tricks[t] == 8
    score = [0, 0]
    if st.value == 25:
        if not capot:
            score[o] = 162 + k * 250 + B
        elif st.coinche == 0:
            score[t], score[o] = 250 + pts[t] + belote[t], belote[o]
        else:
            score[t] = 252 + k * 250 + B
    else:
        C = st.value * 10
        if pts[t] + belote[t] < C:
            score[o] = 162 + k * C + B
        elif st.coinche == 0:
            score[t], score[o] = C + pts[t] + belote[t], pts[o] + belote[o]
        else:
            score[t] = (252 if capot else 162) + k * C + B
    return score


class Tracked:
    """An Env with the histories an observer of its steps can keep."""

    def __init__(self, env):
        self.env = env
        self.played_by = [0, 0, 0, 0]
        self.play_order = []
        self.bid_history = []

    def step(self, action):
        st = state_of(self.env)
        if st.phase == 0:
            self.bid_history.append((st.player, action))
        elif st.phase == 1:
            self.play_order.append(action)
            self.played_by[st.player] |= 1 << action
        return self.env.step(action)

    def expected_obs(self):
        return play_obs(state_of(self.env), self.played_by, self.play_order, self.bid_history)

    def expected_bid_obs(self):
        return bid_obs(state_of(self.env), self.bid_history)
