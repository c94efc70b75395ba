// The six hand-class functions.
#include "lib/functions.hpp"

#include <fmt/format.h>

#include "hand_class/hand_class.hpp"

namespace duvrel::lib {
namespace {

namespace hc = hand_class;

// Stops at the parser's first failure: value_error throws, so the dereference below is reached
// only when a hand was parsed. The parser's own message becomes the text of the ValueError.
engine::CardMask hand_arg(const py::U8List& cards) {
    auto hand = hc::parse_hand(cards);
    if (!hand) py::value_error(std::move(hand.error()));
    return *hand;
}

// The argument is unsigned, so the upper bound is the only one to test: 0 to 3 pass, 4 and above
// raise ValueError.
void check_trump(std::uint8_t trump) {
    if (trump > 3) py::value_error("couleur d'atout hors bornes (0-3)");
}

std::uint32_t hand_class_id(py::U8List cards) { return hc::hand_class_id(hand_arg(cards)); }

// The trump is checked before the cards are parsed, so a call with both wrong reports the trump.
std::uint32_t hand_class_id_trump(py::U8List cards, std::uint8_t trump) {
    check_trump(trump);
    return hc::hand_class_id_trump(hand_arg(cards), trump);
}

// The bound is exclusive: NUM_HAND_CLASSES - 1 is the last id accepted. The test comes before the
// conversion, which is thus only given ids in range.
py::Ref hand_from_class_id(std::uint32_t class_id) {
    if (class_id >= hc::NUM_HAND_CLASSES) py::value_error("class_id hors bornes");
    return py::cards_of(hc::hand_from_class_id(class_id));
}

py::Ref hand_from_class_id_trump(std::uint32_t class_id) {
    if (class_id >= hc::NUM_HAND_CLASSES_TRUMP) py::value_error("class_id hors bornes");
    return py::cards_of(hc::hand_from_class_id_trump(class_id));
}

// Arguments are checked in the order trump, level, cards, and the first bad one decides the error.
// An absent level means "full"; the word is kept in a variable because the error message quotes
// it.
std::string hand_code(py::U8List cards, std::uint8_t trump, py::Opt<std::string> level) {
    check_trump(trump);
    const std::string word = level.value_or("full");
    const auto lv = hc::parse_code_level(word);
    if (!lv)
        py::value_error(fmt::format("niveau inconnu : {} (length|trump|shape|tops|full)", word));
    return hc::hand_code(hand_arg(cards), trump, *lv);
}

int matadors(py::U8List cards, std::uint8_t trump) {
    check_trump(trump);
    return hc::matadors(hand_arg(cards), trump);
}

// The first line followed by "--" and a blank line is the form CPython splits off as the
// function's text signature; the rest becomes its docstring. Keep that layout when editing any of
// these texts.
constexpr const char* HAND_CLASS_ID_DOC =
    "hand_class_id(cards)\n--\n\n"
    "Index canonique d'une main de 8 cartes, dans [0, 472579).\n\n"
    "L'index ne dépend que du multiensemble des quatre couleurs de la main :\n"
    "il est constant sur les 24 permutations des couleurs, et deux mains qui\n"
    "ne s'obtiennent pas l'une de l'autre ainsi ont des index différents.";

// Only the three side suits can be exchanged here, 6 orders instead of 24, so fewer hands fall
// together and the range is larger than without a trump.
constexpr const char* HAND_CLASS_ID_TRUMP_DOC =
    "hand_class_id_trump(cards, trump)\n--\n\n"
    "Index canonique à atout désigné, dans [0, 1820803).\n\n"
    "Deux mains ont le même index exactement quand elles ont les mêmes cartes\n"
    "d'atout et les mêmes couleurs secondaires à une permutation près.";

constexpr const char* HAND_FROM_CLASS_ID_DOC =
    "hand_from_class_id(class_id)\n--\n\n"
    "Une main représentative de la classe `class_id`, en indices de carte.\n\n"
    "Inverse de hand_class_id : les couleurs vont en ordre décroissant en pique,\n"
    "cœur, carreau et trèfle (la plus longue et la plus haute en pique) ; les\n"
    "8 cartes sont rendues en ordre croissant.";

// The trump comes back as suit 0 whatever suit the id was computed with, so a round trip must pass
// trump 0 to hand_class_id_trump.
constexpr const char* HAND_FROM_CLASS_ID_TRUMP_DOC =
    "hand_from_class_id_trump(class_id)\n--\n\n"
    "Idem à atout désigné ; l'atout est rendu en couleur 0 (pique).\n\n"
    "Inverse de hand_class_id_trump : les couleurs secondaires vont en ordre\n"
    "décroissant en cœur, carreau et trèfle ; les 8 cartes sont rendues en\n"
    "ordre croissant.";

// The example reads as five trumps, among them jack, 9, ace and 10, then two lone aces and a lone
// low card: 5 + 1 + 1 + 1 = 8 cards.
constexpr const char* HAND_CODE_DOC =
    "hand_code(cards, trump, level=\"full\")\n--\n\n"
    "Code de main lisible et insensible aux couleurs, p.ex. `\"T5.J9AT.A1/A1/x1\"`.\n\n"
    "`level` est l'un de \"length\", \"trump\", \"shape\", \"tops\", \"full\", du plus\n"
    "grossier (9 codes) au plus fin (6654). La chaîne est la clé de regroupement :\n"
    "nombre d'atouts, honneurs d'atout (valet, 9, as, 10), puis les trois couleurs\n"
    "secondaires de la plus longue à la plus courte (AT, A, T ou x suivi de la\n"
    "longueur), et \".B\" pour la belote au niveau \"full\".";

// Jack and 9 without the ace give 2; the ace as highest trump, with jack and 9 missing, gives -2.
// Zero cannot occur because the jack is either held, counting at least 1, or missing, counting at
// least -1.
constexpr const char* MATADORS_DOC =
    "matadors(cards, trump)\n--\n\n"
    "Matadors signés (« mit N / ohne N » du Skat) : longueur de la série\n"
    "ininterrompue des plus hauts atouts (valet, 9, as, 10, roi, dame, 8, 7),\n"
    "positive quand la main la détient ; sans le valet, moins le nombre d'atouts\n"
    "manquants au-dessus du plus haut détenu (-8 sans atout). Jamais 0.";

} // namespace

// The order here is the order of registration and of the names in __all__. The list has no null
// terminator because create_module walks the vector itself instead of handing it to Python as a
// method table.
std::vector<PyMethodDef> module_functions() {
    return {
        py::function<&hand_class_id>("hand_class_id", HAND_CLASS_ID_DOC),
        py::function<&hand_class_id_trump>("hand_class_id_trump", HAND_CLASS_ID_TRUMP_DOC),
        py::function<&hand_from_class_id>("hand_from_class_id", HAND_FROM_CLASS_ID_DOC),
        py::function<&hand_from_class_id_trump>("hand_from_class_id_trump",
                                                HAND_FROM_CLASS_ID_TRUMP_DOC),
        py::function<&hand_code>("hand_code", HAND_CODE_DOC),
        py::function<&matadors>("matadors", MATADORS_DOC),
    };
}

} // namespace duvrel::lib
