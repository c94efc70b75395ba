// A bid-network weight file as Env.load_bid_model reads it, then the
// network it makes asked for bids.
//
// Input: one byte for the hidden width (nets.hpp: hidden_width; 255 reads
// with the widths tried in turn, as when no width is given), then the file.
#include "bid/bid_obs.hpp"
#include "bid/nn_bid.hpp"
#include "engine/bidding.hpp"
#include "harness.hpp"
#include "nets.hpp"
#include "positions.hpp"

#include <algorithm>
#include <vector>

using namespace duvrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    const bool automatic = choice == 255;
    const std::uint64_t hidden = fuzz::hidden_width(choice);
    const auto file = in.rest();
    const std::string path = fuzz::as_file(file);
    auto net = automatic ? bid::BidNet::load_auto(path) : bid::BidNet::load(path, hidden);
    if (!net) {
        fuzz::expect_refusal(net.error(), file.size());
        return 0;
    }
    const bid::BidArchitecture a = net->architecture();
    fuzz::expect(a.obs_dim >= 1 && a.obs_dim <= 500 && a.layers >= 2 && a.layers <= 4,
                 "a bid architecture out of range");
    fuzz::expect(automatic ? (a.hidden == 256 || a.hidden == 512 || a.hidden == 1024)
                           : a.hidden == hidden,
                 "a bid network of another hidden width");
    fuzz::expect(file.size() == 4 * fuzz::bid_floats(a.obs_dim, a.hidden, a.layers, a.dueling),
                 "a bid network whose architecture does not account for the file");

    // Observations of its width, narrower and wider.
    for (const std::size_t n : {std::size_t{a.obs_dim}, std::size_t{a.obs_dim / 2}, std::size_t{a.obs_dim + 9}}) {
        const std::vector<float> obs(n, 0.25f);
        const std::uint64_t legal = (std::uint64_t{1} << 43) - 1 - (n & 0xFF);
        const bid::QValueChoice c = net->decide(obs, legal);
        fuzz::expect(c.q_values.size() == static_cast<std::size_t>(std::popcount(legal)),
                     "a bid decision that does not list every legal bid");
        fuzz::expect((legal >> c.best_action) & 1, "the bid network chose an illegal bid");
    }
    // Env.load_bid_model refuses a network narrower than the observation;
    // the decision knows the widths of the observation layouts.
    if (a.obs_dim < bid::BID_OBS_DIM) return 0;
    if (std::find(bid::BID_OBS_DIMS.begin(), bid::BID_OBS_DIMS.end(), a.obs_dim) ==
        bid::BID_OBS_DIMS.end())
        return 0;
    const engine::GameState g = fuzz::fresh_auction(file.size());
    const std::vector<std::pair<engine::Seat, engine::BidAction>> history;
    for (const bool canonical : {false, true}) {
        const bid::QValueChoice c = bid::nn_bid(*net, canonical, g, history, {0, 0});
        fuzz::expect((engine::legal_bid_mask(g) >> c.best_action) & 1,
                     "the bid network chose an illegal bid");
    }
    return 0;
}
