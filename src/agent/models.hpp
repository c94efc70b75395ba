// The process-wide model caches: each playgen model file, bid-network and
// DMC-network weight file is read and validated once per process. A playgen
// model is shared read-only by all its users. The two small networks keep
// scratch vectors, so their caches hold only the validated floats and the
// architecture; every bot builds its own network from them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bid/bid_net.hpp"
#include "dmc/dmc_net.hpp"
#include "interfaces/interfaces.hpp"
#include "platform/file.hpp"
#include "playgen/model.hpp"

namespace duvrel::agent {

using search::AgentResult;

struct SharedBidWeights {
    std::vector<float> floats;
    bid::BidArchitecture arch; // obs_dim, hidden, layers, dueling
};

struct SharedDmcWeights {
    std::vector<float> floats;
    dmc::DmcArchitecture arch; // obs_dim, hidden, dueling
};

// Cached under the path text, read once with PlaygenModel::load. Failure:
// AgentError::Model "{path}: {error}". A version-3 model is cached like any
// other; building a context over it is what refuses it.
AgentResult<std::shared_ptr<const playgen::PlaygenModel>> load_playgen_model_cached(
    const std::string& path);

// Cached under "{path}#{hidden}"; the file is read once and its architecture
// inferred from those same floats, with the errors of BidNet::load.
// Failure: AgentError::Model "{path}: {error}".
AgentResult<std::shared_ptr<const SharedBidWeights>> load_bid_weights_cached(
    const std::string& path, std::uint64_t hidden);

// Cached under the path, hidden width 1024, with the errors of DmcNet::load.
AgentResult<std::shared_ptr<const SharedDmcWeights>> load_dmc_weights_cached(
    const std::string& path);

// A bot's own network from cached weights; weights that fail to build were
// not validated by the loader: fatal "bid weights validated at load time" /
// "DMC weights validated at load time".
bid::BidNet bid_net_from(const SharedBidWeights& w);
dmc::DmcNet dmc_net_from(const SharedDmcWeights& w);

// The whole file as floor(length / 4) little-endian floats; 1 to 3 trailing
// bytes are ignored. A file of more than `max_floats` floats (the most its
// reader can use) is refused unread as "file larger than {} bytes".
std::expected<std::vector<float>, platform::IoError> read_f32_file(const std::string& path,
                                                                   std::size_t max_floats);

} // namespace duvrel::agent
