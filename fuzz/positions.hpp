// The common part of the harnesses that end with a position an Env holds
// (read from state bytes or from CFN text): every question the Env answers
// about it, each behind the checks its method makes first, then a few steps
// chosen by the input, each behind the checks of Env.step.
#pragma once

#include "engine/deal_context.hpp"
#include "engine/game.hpp"
#include "harness.hpp"

namespace duvrel::fuzz {

// `deal` is the record the Env keeps beside the position: the state bytes
// replace the position and keep it, so it need not match the position.
void exercise_position(engine::GameState g, engine::DealContext deal, Input& choices);

// A fresh deal from the seed: in the auction, its first bid to make; at the
// first lead, after 80 spades by the first speaker and three passes.
engine::GameState fresh_auction(std::uint64_t seed);
engine::GameState first_lead(std::uint64_t seed);

} // namespace duvrel::fuzz
