// The card-location weight table that the belief trackers fill and the
// weighted determinizer deals from.
#pragma once

#include <array>

namespace duvrel::belief {

// weights[seat][card]; suit s of a seat is entries 8s..8s+7 (ranks 7..A).
// Non-negative and not normalised: consumers normalise each card over the
// four seats themselves.
using CardWeights = std::array<std::array<float, 32>, 4>;

} // namespace duvrel::belief
