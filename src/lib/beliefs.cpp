/*
 * Rebuilds one observer's view of a deal and reports how likely each seat is to hold each card.
 * Replay feeds the dealt position and every action to a searcher, then stores it with the observer
 * in a Beliefs object, from which weights reads up to two matrices. The network matrix uses the
 * env's position, while the tracker matrix reflects only the replayed actions, so the two describe
 * the same moment only if the env stands where the replay ended.
 */
#include "lib/beliefs.hpp"

#include <fmt/format.h>

#include "engine/bidding.hpp"
#include "lib/env.hpp"

namespace duvrel::lib {
namespace {

using belief::CardWeights;

constexpr const char* BELIEFS_DOC =
    "Card-location beliefs from one observer's seat: the neural belief net's\n"
    "soft prediction (combined with the hard constraints that are facts) and the\n"
    "heuristic `CardBeliefs` model on its own.\n"
    "\n"
    "This is IS-DD's belief machinery exposed for display. It is deliberately\n"
    "separate from [`Agent`]: looking at what a model believes must never be\n"
    "able to change how a bot plays.";

py::Ref beliefs_replay(std::uint8_t dealer, py::U8Lists hands, py::U8List actions,
                       std::uint8_t observer, std::optional<py::Path> belief_model) {
    if (observer > 3) py::value_error("observer must be 0-3");
    GameState g = deal_from_hands(dealer, hands);
    auto searcher = std::make_unique<search::IsddSearcher>();
    if (belief_model) {
        const std::string& path = belief_model->text;
        auto net = belief::BeliefNet::load(path, 512);
        if (!net) py::raise(PyExc_OSError, fmt::format("{}: {}", path, net.error().message));
        // A weight file can load correctly and still expect another kind of input. Its width is
        // checked here, before the searcher takes ownership of the network.
        if (!belief::is_play_belief_width(net->obs_dim()))
            py::raise(PyExc_OSError,
                      fmt::format("{}: input width {} is not a belief observation of the play "
                                  "(304, 330 or 380 floats)",
                                  path, net->obs_dim()));
        searcher->set_belief_net(std::move(*net));
    }
    // The searcher needs the dealt position and the observer before the first action, since the
    // replay below only passes it changes.
    searcher->init_deal(g, observer, 0);
    replay_actions(g, actions, [&](const GameState& before, std::uint8_t a) {
        searcher->observe(before, before.current_player, a);
    });
    return py::new_object(Beliefs{std::move(searcher), observer});
}

// The new list is owned by the Ref, and PyList_SetItem takes over the reference to each row. The
// release() hands that reference over; otherwise it would be dropped twice.
py::Ref matrix(const CardWeights& w) {
    py::Ref rows = py::Ref::steal(PyList_New(4));
    for (Py_ssize_t s = 0; s < 4; ++s)
        PyList_SetItem(rows.get(), s, py::float_list(w[s].data(), w[s].size()).release());
    return rows;
}

py::Dict beliefs_weights(Beliefs& b, py::Shared<Env> env) {
    const GameState position = env->game;
    search::IsddSearcher& s = *b.searcher;
    py::Dict out;
    std::optional<CardWeights> nn;
    if (s.belief_net()) nn = search::belief_matrix(s, position, true, b.observer);
    out.set("nn", nn ? matrix(*nn) : py::none());
    // Without a tracker there are no heuristic weights, but the dict still has both keys.
    if (!s.tracker()) {
        out.set("heuristic", py::none());
        return out;
    }
    // Works on a copy, so scaling leaves the tracker's own weights untouched and weights can be
    // called again.
    CardWeights w = s.tracker()->weights;
    for (int c = 0; c < 32; ++c) {
        // Scales each card's four weights to add up to 1: weights 1, 1, 0, 0 become 0.5, 0.5, 0,
        // 0. A card with no weight at any seat stays at zero, which also avoids dividing by zero.
        const float sum = 0.0f + w[0][c] + w[1][c] + w[2][c] + w[3][c];
        if (sum > 0.0f) {
            const float inv = 1.0f / sum;
            for (int seat = 0; seat < 4; ++seat) w[seat][c] *= inv;
        }
    }
    out.set("heuristic", matrix(w));
    return out;
}

} // namespace
} // namespace duvrel::lib

using namespace duvrel;

PyTypeObject* py::Class<lib::Beliefs>::create() {
    // No tp_new is set here, unlike for Agent and Analyst; replay is what creates the objects,
    // with the searcher already filled.
    py::ClassSpec spec{.name = "Beliefs", .doc = lib::BELIEFS_DOC};
    spec.methods = {
        py::static_method<&lib::beliefs_replay>(
            "Beliefs", "replay",
            "replay(dealer, hands, actions, observer, belief_model=None)\n--\n\n"
            "Rebuild the belief state at a position by replaying the deal.\n\n"
            "Replaying (rather than holding a live object) keeps the analysis pages\n"
            "stateless: they can jump to any action index and ask again. It is cheap\n"
            "— belief updates involve no search.\n\n"
            "dealer and hands are the deal as dealt, actions every action from the\n"
            "first bid on, observer the seat whose view is rebuilt, belief_model the\n"
            "path of a belief-network weight file (or None). Each action must be legal\n"
            "in the position it is applied to (ValueError naming its index)."),
        py::method<&lib::beliefs_weights>(
            "weights",
            "weights($self, env)\n--\n\n"
            "Card-location beliefs at the position held by env.\n\n"
            "Returns dict: {nn, heuristic}, each a 4 x 32 matrix of floats indexed\n"
            "weights[player][card] (absolute seats N, E, S, W), the probability that\n"
            "that seat holds that card, or None. nn is None when no belief net was\n"
            "given to replay(); heuristic spreads each card evenly over the seats that\n"
            "may still hold it, from the hard facts alone."),
    };
    return py::make_class<lib::Beliefs>(std::move(spec));
}
