// State bytes as Env.set_state_bytes reads them, then every question the Env
// answers about the position it accepted and a few steps from it.
//
// Input: 84 state bytes; then the record the Env keeps beside them (one
// byte of card count, a byte per card: seat in bits 5-6, card in bits 0-4;
// one byte of bid count, a byte per bid: seat in bits 6-7, action below 43
// from bits 0-5; the dealer; the match scores as two 32-bit integers); then
// the choices of the steps. An input shorter than 84 bytes is given whole
// as state bytes, which are refused.
#include <cstring>

#include "engine/game.hpp"
#include "harness.hpp"
#include "positions.hpp"

using namespace duvrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(engine::GameState)) {
        const auto refused = engine::read_state_bytes({data, size});
        fuzz::expect(!refused && refused.error() == "Invalid state bytes length",
                     "state bytes of the wrong length were not refused by length");
        return 0;
    }
    fuzz::Input in(data, size);
    const auto bytes = in.take(sizeof(engine::GameState));
    const auto g = engine::read_state_bytes(bytes);
    if (!g) {
        fuzz::expect(g.error().starts_with("Invalid state bytes: bad "),
                     "state bytes refused with another text");
        return 0;
    }
    fuzz::expect(std::memcmp(engine::to_bytes(*g).data(), bytes.data(), bytes.size()) == 0,
                 "the state accepted gives other bytes back");

    engine::DealContext deal;
    for (int n = in.byte() % 65; n > 0; --n) {
        const std::uint8_t b = in.byte();
        deal.record_card(static_cast<engine::Seat>((b >> 5) & 3), static_cast<engine::Card>(b & 31));
    }
    for (int n = in.byte() % 49; n > 0; --n) {
        const std::uint8_t b = in.byte();
        deal.bid_history.emplace_back(static_cast<engine::Seat>(b >> 6),
                                      static_cast<engine::BidAction>((b & 63) % 43));
    }
    deal.dealer = in.byte() & 3;
    for (auto& score : deal.match_scores) {
        std::uint8_t raw[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
        std::memcpy(&score, raw, sizeof raw);
    }
    fuzz::exercise_position(*g, deal, in);
    return 0;
}
