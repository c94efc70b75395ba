/*
 * Ends the program when GameState::step meets a finished deal.
 */
#include "engine/bidding.hpp"

#include "platform/fatal.hpp"

namespace duvrel::engine::detail {

void terminal_step() { fatal("Cannot step a terminal state"); }

} // namespace duvrel::engine::detail
