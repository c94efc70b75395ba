// The label that names a bot by what it is made of ("improved_v2/isdd:20d+unif"),
// and the short name it gives a model file.
#pragma once

#include <string>
#include <string_view>

#include "agent/bot_spec.hpp"

namespace duvrel::agent {

// The short name of a model file in labels: the file stem, after the name
// of the folder that holds it unless that folder is "models" ("runs/exp7/
// dmc.bin" gives "exp7/dmc", "models/dmc_v6.bin" "dmc_v6"). "/" and "\"
// both separate; trailing separators are ignored; a path without a file
// name gives its whole text.
std::string model_label(std::string_view path);

// "{bid}/{play}": the strategy (with its model, temperature and the rollout's
// settings), then the method with its model, time or world count and the
// world source, belief network, objective and credibility suffixes.
std::string bot_label(const BotSpec& spec);

} // namespace duvrel::agent
