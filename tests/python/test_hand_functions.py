import inspect
import itertools
import random

import pytest

import _duvrel
from _duvrel import (NUM_HAND_CLASSES, NUM_HAND_CLASSES_TRUMP, hand_class_id, hand_class_id_trump,
                     hand_code, hand_from_class_id, hand_from_class_id_trump, matadors)

EIGHT_SPADES = list(range(8))
# Trump J 9 A 10 7 of spades, aces alone in hearts and diamonds, the club 7.
SAMPLE = [3, 2, 7, 6, 0, 15, 23, 24]


def suit_bytes(cards):
    b = [0, 0, 0, 0]
    for c in cards:
        b[c >> 3] |= 1 << (c & 7)
    return b


def from_bytes(b):
    return sorted(8 * s + r for s in range(4) for r in range(8) if b[s] >> r & 1)


def permuted(cards, perm):
    """The hand with suit s moved to perm[s]."""
    return sorted(8 * perm[c >> 3] + (c & 7) for c in cards)


def random_hands(n, seed=7):
    rng = random.Random(seed)
    return [sorted(rng.sample(range(32), 8)) for _ in range(n)]


def test_constants_and_extremes():
    assert NUM_HAND_CLASSES == 472579 and NUM_HAND_CLASSES_TRUMP == 1820803
    assert hand_class_id(EIGHT_SPADES) == NUM_HAND_CLASSES - 1
    assert hand_from_class_id(NUM_HAND_CLASSES - 1) == EIGHT_SPADES
    assert hand_from_class_id(0) == [0, 1, 8, 9, 16, 17, 24, 25]
    assert hand_class_id([0, 1, 8, 9, 16, 17, 24, 25]) == 0
    assert hand_class_id_trump(EIGHT_SPADES, 0) == NUM_HAND_CLASSES_TRUMP - 1
    assert hand_from_class_id_trump(NUM_HAND_CLASSES_TRUMP - 1) == EIGHT_SPADES
    assert hand_from_class_id_trump(0) == [8, 9, 10, 16, 17, 18, 24, 25]
    # The first trump classes with a single trump card, the seven of spades.
    assert suit_bytes(hand_from_class_id_trump(124490))[0] == 1


def test_class_ids_over_a_sample():
    perms = list(itertools.permutations(range(4)))
    for h in random_hands(300):
        cid = hand_class_id(h)
        assert 0 <= cid < NUM_HAND_CLASSES
        rep = hand_from_class_id(cid)
        assert len(rep) == 8 and rep == sorted(rep)
        assert sorted(suit_bytes(rep)) == sorted(suit_bytes(h))
        assert suit_bytes(rep) == sorted(suit_bytes(h), reverse=True)
        assert {hand_class_id(permuted(h, p)) for p in perms} == {cid}
        for t in range(4):
            tid = hand_class_id_trump(h, t)
            assert 0 <= tid < NUM_HAND_CLASSES_TRUMP
            rep = hand_from_class_id_trump(tid)
            assert suit_bytes(rep)[0] == suit_bytes(h)[t]
            assert hand_class_id_trump(rep, 0) == tid
        # Spades and hearts exchanged, the trump following them.
        assert hand_class_id_trump(h, 0) == hand_class_id_trump(permuted(h, (1, 0, 2, 3)), 1)


def test_class_ids_round_trip_at_random_ids():
    rng = random.Random(11)
    for cid in [rng.randrange(NUM_HAND_CLASSES) for _ in range(2000)]:
        assert hand_class_id(hand_from_class_id(cid)) == cid
    for tid in [rng.randrange(NUM_HAND_CLASSES_TRUMP) for _ in range(2000)]:
        assert hand_class_id_trump(hand_from_class_id_trump(tid), 0) == tid


def test_classes_tell_hands_apart():
    # Same side suits, different trump cards; same trump cards, side suits that are no permutation.
    a = [7, 6, 8, 9, 10, 16, 17, 24]
    b = [7, 5, 8, 9, 10, 16, 17, 24]
    c = [7, 6, 8, 9, 10, 16, 17, 25]
    assert hand_class_id_trump(a, 0) != hand_class_id_trump(b, 0)
    assert hand_class_id_trump(a, 0) != hand_class_id_trump(c, 0)
    assert hand_class_id(a) != hand_class_id(c)
    assert hand_class_id_trump(a, 0) != hand_class_id_trump(a, 1)
    # Any sequence of card integers will do.
    assert hand_class_id(tuple(a)) == hand_class_id(bytes(a)) == hand_class_id(list(reversed(a)))


@pytest.mark.parametrize("cards, trump, codes", [
    (SAMPLE, 0, ["T5.J9AT.A1/A1/x1", "T5.J9AT.A1/A1/x1", "T5.J9AT.x1/x1/x1", "T5.J9AT.-/-/-",
                 "T5.-.-/-/-"]),
    # Belote in hearts without honours; spades A 10 K, diamonds 9 8, no club.
    ([13, 12, 9, 7, 6, 5, 18, 17], 1, ["T3.-.AT3/x2/-.B", "T3.-.AT3/x2/-", "T3.-.x3/x2/-",
                                       "T3.-.-/-/-", "T3.-.-/-/-"]),
    # Trump jack alone in clubs; side suits of equal length: ace first, then ten.
    ([27, 6, 0, 15, 9, 18, 17, 16], 3, ["T1.J.x3/A2/T2", "T1.J.x3/A2/T2", "T1.J.x3/x2/x2",
                                        "T1.J.-/-/-", "T1.-.-/-/-"]),
    # No trump; a ten before a bare suit of the same length.
    ([0, 1, 14, 8, 31, 30, 29, 28], 2, ["T0.-.AT4/T2/x2", "T0.-.AT4/T2/x2", "T0.-.x4/x2/x2",
                                        "T0.-.-/-/-", "T0.-.-/-/-"]),
    (EIGHT_SPADES, 0, ["T8.J9AT.-/-/-.B", "T8.J9AT.-/-/-", "T8.J9AT.-/-/-", "T8.J9AT.-/-/-",
                       "T8.-.-/-/-"]),
])
def test_hand_codes_by_level(cards, trump, codes):
    levels = ["full", "tops", "shape", "trump", "length"]
    assert [hand_code(cards, trump, lv) for lv in levels] == codes
    assert hand_code(cards, trump) == codes[0]
    assert hand_code(cards, trump, level="tops") == codes[1]
    # Insensitive to the suits: move them all around, trump included.
    perm = (2, 0, 3, 1)
    assert hand_code(permuted(cards, perm), perm[trump]) == codes[0]


@pytest.mark.parametrize("trump_ranks, expect", [
    ([3, 2, 7], 3),              # J 9 A without the 10
    ([3, 2, 7, 6, 5, 4, 1, 0], 8),
    ([3, 2, 7, 6, 5, 4, 1], 7),
    ([3, 0], 1),
    ([2, 7, 6], -1),             # the 9 without the jack
    ([7, 0], -2),
    ([0], -7),
    ([], -8),
])
def test_matadors(trump_ranks, expect):
    for trump in range(4):
        cards = [8 * trump + r for r in trump_ranks]
        others = [c for c in range(32) if c >> 3 != trump]
        cards += others[:8 - len(cards)]
        assert matadors(cards, trump) == expect


RANGE8 = list(range(8))


@pytest.mark.parametrize("call, exc, text", [
    # parse_hand: range (first bad card in list order), then duplicates, then count.
    (lambda: hand_class_id([0, 0, 1, 32]), ValueError, "indice de carte hors bornes : 32"),
    (lambda: hand_class_id([0, 1, 255, 40]), ValueError, "indice de carte hors bornes : 255"),
    (lambda: hand_class_id([0, 0, 1, 2, 3, 4, 5, 6, 7]), ValueError, "cartes en double"),
    (lambda: hand_class_id([5, 5]), ValueError, "cartes en double"),
    (lambda: hand_class_id(list(range(7))), ValueError, "main de 8 cartes attendue, 7 reçues"),
    (lambda: hand_class_id(list(range(9))), ValueError, "main de 8 cartes attendue, 9 reçues"),
    (lambda: hand_class_id([]), ValueError, "main de 8 cartes attendue, 0 reçues"),
    (lambda: matadors(list(range(7)), 0), ValueError, "main de 8 cartes attendue, 7 reçues"),
    (lambda: hand_code([40], 0), ValueError, "indice de carte hors bornes : 40"),
    # The trump range comes before the cards, the level word between them.
    (lambda: hand_class_id_trump([32, 32], 4), ValueError, "couleur d'atout hors bornes (0-3)"),
    (lambda: matadors([32], 4), ValueError, "couleur d'atout hors bornes (0-3)"),
    (lambda: hand_code([32], 4, "medium"), ValueError, "couleur d'atout hors bornes (0-3)"),
    (lambda: hand_code([32], 0, "medium"), ValueError,
     "niveau inconnu : medium (length|trump|shape|tops|full)"),
    (lambda: hand_code(RANGE8, 3, "Full"), ValueError,
     "niveau inconnu : Full (length|trump|shape|tops|full)"),
    (lambda: hand_code(RANGE8, 3, ""), ValueError,
     "niveau inconnu :  (length|trump|shape|tops|full)"),
    (lambda: hand_from_class_id(472579), ValueError, "class_id hors bornes"),
    (lambda: hand_from_class_id_trump(1820803), ValueError, "class_id hors bornes"),
    # Conversion of the arguments comes first of all.
    (lambda: hand_class_id_trump([256], 4), OverflowError,
     "argument 'cards': out of range integral type conversion attempted"),
    (lambda: hand_code([32], 256, "medium"), OverflowError,
     "argument 'trump': out of range integral type conversion attempted"),
    (lambda: hand_code([32], 4, 3), TypeError,
     "argument 'level': 'int' object cannot be converted to 'str'"),
    (lambda: hand_from_class_id(-1), OverflowError,
     "argument 'class_id': out of range integral type conversion attempted"),
    (lambda: hand_from_class_id_trump(2**32), OverflowError,
     "argument 'class_id': out of range integral type conversion attempted"),
    (lambda: hand_class_id("01234567"), TypeError, "argument 'cards': Can't extract `str` to a list"),
    (lambda: matadors(5, 0), TypeError, "argument 'cards': 'int' object cannot be converted to 'Sequence'"),
    (lambda: matadors(RANGE8, 1.0), TypeError,
     "argument 'trump': 'float' object cannot be interpreted as an integer"),
    (lambda: hand_class_id(), TypeError, "hand_class_id() missing 1 required positional argument: 'cards'"),
    (lambda: hand_code(RANGE8, 0, "full", 1), TypeError,
     "hand_code() takes from 2 to 3 positional arguments but 4 were given"),
])
def test_errors_and_their_order(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
    assert type(info.value) is exc


def test_signatures_and_docstrings():
    first_lines = {
        hand_class_id: "Index canonique d'une main de 8 cartes, dans [0, 472579).",
        hand_class_id_trump: "Index canonique à atout désigné, dans [0, 1820803).",
        hand_from_class_id: "Une main représentative de la classe `class_id`, en indices de carte.",
        hand_from_class_id_trump: "Idem à atout désigné ; l'atout est rendu en couleur 0 (pique).",
        hand_code: 'Code de main lisible et insensible aux couleurs, p.ex. `"T5.J9AT.A1/A1/x1"`.',
        matadors: "Matadors signés (« mit N / ohne N » du Skat) : longueur de la série",
    }
    for f, line in first_lines.items():
        assert f.__doc__.splitlines()[0] == line
    assert str(inspect.signature(hand_class_id)) == "(cards)"
    assert str(inspect.signature(hand_class_id_trump)) == "(cards, trump)"
    assert str(inspect.signature(hand_from_class_id)) == "(class_id)"
    assert str(inspect.signature(hand_from_class_id_trump)) == "(class_id)"
    assert str(inspect.signature(hand_code)) == "(cards, trump, level='full')"
    assert str(inspect.signature(matadors)) == "(cards, trump)"
    assert "24 permutations" in hand_class_id.__doc__
    assert '"length", "trump", "shape", "tops", "full"' in hand_code.__doc__
    assert "6654" in hand_code.__doc__
    assert _duvrel.hand_code.__module__ == "_duvrel"
