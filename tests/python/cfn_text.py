"""Writing CFN pieces from card lists, for building test positions."""

RANKS = "789JQKTA"
SUITS = "shdc"


def card_text(card):
    return RANKS[card & 7] + SUITS[card >> 3]


def hand_text(cards):
    if not cards:
        return "-"
    return ".".join("".join(RANKS[r] for r in range(7, -1, -1) if 8 * s + r in cards) for s in range(4))


def hands_text(hands):
    return "/".join(hand_text(h) for h in hands)


def tricks_text(order):
    if not order:
        return "-"
    return "/".join("".join(card_text(c) for c in order[i:i + 4]) for i in range(0, len(order), 4))
