// The network bid decision for the seat to act: the observation of the
// network's width (in canonical suit order when the network reads it), the
// legal bids, the network's choice, and canonical actions mapped back to real
// suits.
#pragma once

#include <array>
#include <cstdint>

#include "bid/bid_net.hpp"
#include "bid/bid_obs.hpp"
#include "engine/game.hpp"

namespace duvrel::bid {

// The choice of `net` for the seat to act in `g`, with real actions. The
// score features read match_scores [NS, EW] from that seat's side. A canonical
// network sees the suits in the canonical order of the bid observation and is
// offered the legal bids in that order; its best action and every listed
// action are mapped back to real suits, the list keeping the canonical
// visiting order. A network whose input width is not one of BID_OBS_DIMS is a
// fatal error ("Unsupported bid NN obs_dim=...").
//
// Allocates only the q_values list; the observation lives on the stack.
QValueChoice nn_bid(BidNet& net, bool canonical, const GameState& g, BidHistory history,
                    const std::array<std::int32_t, 2>& match_scores);

} // namespace duvrel::bid
