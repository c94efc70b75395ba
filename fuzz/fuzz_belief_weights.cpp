// A belief-network weight file as its loader reads it, then the network it
// makes asked for card probabilities, as Env.bid_belief_sample_deals does.
//
// Input: one byte for the hidden width (nets.hpp: hidden_width), then the file.
#include <vector>

#include "belief/belief_net.hpp"
#include "belief/belief_obs.hpp"
#include "harness.hpp"
#include "nets.hpp"
#include "positions.hpp"

using namespace duvrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    const std::uint64_t hidden = fuzz::hidden_width(choice);
    const auto file = in.rest();
    auto net = belief::BeliefNet::load(fuzz::as_file(file), hidden);
    if (!net) {
        // A refusal is an ordinary outcome for a fuzzed file, so only the error is checked,
        // against the file's size.
        fuzz::expect_refusal(net.error(), file.size());
        return 0;
    }
    const belief::BeliefArchitecture a = net->architecture();
    // The output holds one logit for each card and class: 96 for three classes, 128 for four.
    fuzz::expect(a.obs_dim >= 1 && a.obs_dim <= belief::MAX_BELIEF_OBS_DIM && a.hidden == hidden &&
                     (a.num_classes == 3 || a.num_classes == 4) &&
                     net->output_dim() == 32 * a.num_classes,
                 "a belief architecture out of range");
    fuzz::expect(file.size() == 4 * fuzz::belief_floats(a.obs_dim, a.hidden, a.num_classes),
                 "a belief network whose architecture does not account for the file");

    const engine::GameState g = fuzz::fresh_auction(file.size());
    // Bits 4 and 5 of the width byte also pick the observer, so 0x30 gives seat 3.
    const engine::Seat observer = (choice >> 4) & 3;
    // The larger of the two widths is allocated so that every first(n) below stays inside the
    // buffer; floats the encoder leaves alone remain zero.
    std::vector<float> obs(std::max<std::size_t>(a.obs_dim, belief::BELIEF_OBS_108), 0.0f);
    belief::encode_belief_obs_108(obs, g, {}, observer);
    // The network's own width, half of it (an empty span when obs_dim is 1) and the whole buffer,
    // which is wider than the network when obs_dim is below BELIEF_OBS_108.
    for (const std::size_t n : {std::size_t{a.obs_dim}, std::size_t{a.obs_dim / 2}, obs.size()}) {
        const belief::BeliefNet::Logits logits = net->forward(std::span<const float>(obs).first(n));
        const belief::CardWeights w =
            belief::card_weights_from_logits(logits, a.num_classes, g, observer);
        for (engine::Card c = 0; c < 32; ++c) {
            float sum = 0.0f;
            for (engine::Seat s = 0; s < 4; ++s) {
                // A NaN fails both comparisons, so it is caught here too.
                fuzz::expect(w[s][c] >= 0.0f && w[s][c] <= 1.0f, "a card probability outside [0, 1]");
                sum += w[s][c];
            }
            // An exact zero is accepted for a card that no seat is given; any other sum may miss
            // one by less than 0.01, for rounding.
            fuzz::expect(sum == 0.0f || (sum > 0.99f && sum < 1.01f),
                         "a card's probabilities do not sum to one");
        }
    }
    return 0;
}
