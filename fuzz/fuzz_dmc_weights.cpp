// A DMC-network weight file as Env.load_dmc_model reads it, then the network
// it makes asked for a card as Env.action_dmc_with_stats asks it.
//
// Input: one byte for the hidden width (nets.hpp: hidden_width), then the file.
#include <array>
#include <vector>

#include "dmc/dmc_obs.hpp"
#include "engine/play.hpp"
#include "harness.hpp"
#include "nets.hpp"
#include "positions.hpp"

using namespace duvrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint64_t hidden = fuzz::hidden_width(in.byte());
    const auto file = in.rest();
    auto net = dmc::DmcNet::load(fuzz::as_file(file), hidden);
    if (!net) {
        fuzz::expect_refusal(net.error(), file.size());
        return 0;
    }
    const dmc::DmcArchitecture a = net->architecture();
    fuzz::expect(a.obs_dim >= 1 && a.obs_dim <= dmc::MAX_DMC_OBS_DIM && a.hidden == hidden,
                 "a DMC architecture out of range");
    fuzz::expect(file.size() == 4 * fuzz::dmc_floats(a.obs_dim, a.hidden, a.dueling),
                 "a DMC network whose architecture does not account for the file");
    net->residual = a.obs_dim == dmc::CANONICAL_DMC_OBS_DIM;

    const engine::GameState g = fuzz::first_lead(file.size());
    const engine::CardMask legal = engine::legal_moves(g);
    engine::DealContext deal;
    deal.start_deal(g);
    const dmc::PlayHistory h = dmc::PlayHistory::of(deal);
    // Env.action_dmc_with_stats.
    std::array<float, dmc::DMC_OBS_DIM> obs;
    const auto buffer = std::span<float>(obs).first(dmc::dmc_buffer_floats(a.obs_dim));
    auto decide = [&](std::span<const float> x, engine::CardMask l) { return net->decide(x, l); };
    const bid::QValueChoice c =
        dmc::dmc_act(decide, buffer, a.obs_dim == dmc::CANONICAL_DMC_OBS_DIM, g, h);
    fuzz::expect((legal >> c.best_action) & 1, "the DMC network chose an illegal card");
    fuzz::expect(c.q_values.size() == static_cast<std::size_t>(std::popcount(legal)),
                 "a DMC decision that does not list every legal card");
    // Narrower and wider observations than the network's width.
    (void)net->forward(std::vector<float>(a.obs_dim / 2, 1.0f));
    (void)net->forward(std::vector<float>(a.obs_dim + 5, 1.0f));
    return 0;
}
