/*
 * Reads model files through one cache per model kind and builds networks from what is cached. The
 * bid and DMC loaders infer the architecture, build a trial network to prove that the floats fit
 * it, drop that network and keep the floats. The *_net_from functions later repeat the same build
 * for each bot, which is why a failure there is fatal and not a returned error.
 */
#include "agent/models.hpp"

#include "agent/model_cache.hpp"
#include "nn_kernels/weight_file.hpp"

namespace duvrel::agent {

namespace {

// The function-local static is created on first use, with thread-safe initialisation, and every
// caller in the process gets the same cache.
ModelCache<playgen::PlaygenModel>& playgen_cache() {
    static ModelCache<playgen::PlaygenModel> cache;
    return cache;
}

ModelCache<SharedBidWeights>& bid_cache() {
    static ModelCache<SharedBidWeights> cache;
    return cache;
}

ModelCache<SharedDmcWeights>& dmc_cache() {
    static ModelCache<SharedDmcWeights> cache;
    return cache;
}

} // namespace

AgentResult<std::shared_ptr<const playgen::PlaygenModel>> load_playgen_model_cached(
    const std::string& path) {
    // The key is the path as written, so "m.bin" and "./m.bin" are two entries and load the file
    // twice.
    return playgen_cache().get(path, path,
                               [&]() -> std::expected<playgen::PlaygenModel, std::string> {
                                   auto model = playgen::PlaygenModel::load(path);
                                   if (!model) return std::unexpected(model.error().message);
                                   return std::move(*model);
                               });
}

AgentResult<std::shared_ptr<const SharedBidWeights>> load_bid_weights_cached(
    const std::string& path, std::uint64_t hidden) {
    // The width belongs in the key because it takes part in reading and inferring the
    // architecture: "m.bin#256" and "m.bin#512" are separate entries. Error texts carry the plain
    // path.
    return bid_cache().get(
        fmt::format("{}#{}", path, hidden), path,
        [&]() -> std::expected<SharedBidWeights, std::string> {
            auto file = nn::read_network_file(path, hidden, bid::max_bid_file_floats(hidden),
                                              bid::infer_bid_architecture);
            if (!file) return std::unexpected(file.error().message);
            auto& [floats, arch] = *file;
            // Only the success of this build matters. The floats are moved into the cached value
            // after it, so they are still whole here.
            const auto net = bid::BidNet::from_floats(floats, arch.obs_dim, arch.hidden,
                                                      arch.layers, arch.dueling);
            if (!net) return std::unexpected(net.error().message);
            return SharedBidWeights{std::move(floats), arch};
        });
}

AgentResult<std::shared_ptr<const SharedDmcWeights>> load_dmc_weights_cached(
    const std::string& path) {
    return dmc_cache().get(path, path, [&]() -> std::expected<SharedDmcWeights, std::string> {
        auto file = nn::read_network_file(path, 1024, dmc::max_dmc_file_floats(1024),
                                          dmc::infer_dmc_architecture);
        if (!file) return std::unexpected(file.error().message);
        auto& [floats, arch] = *file;
        // The DMC network takes hidden before obs_dim, the reverse of the bid network's order.
        const auto net = dmc::DmcNet::from_floats(floats, arch.hidden, arch.obs_dim,
                                                  arch.dueling);
        if (!net) return std::unexpected(net.error().message);
        return SharedDmcWeights{std::move(floats), arch};
    });
}

bid::BidNet bid_net_from(const SharedBidWeights& w) {
    auto net = bid::BidNet::from_floats(w.floats, w.arch.obs_dim, w.arch.hidden, w.arch.layers,
                                        w.arch.dueling);
    if (!net) fatal("bid weights validated at load time");
    return std::move(*net);
}

dmc::DmcNet dmc_net_from(const SharedDmcWeights& w) {
    auto net = dmc::DmcNet::from_floats(w.floats, w.arch.hidden, w.arch.obs_dim, w.arch.dueling);
    if (!net) fatal("DMC weights validated at load time");
    return std::move(*net);
}

std::expected<std::vector<float>, platform::IoError> read_f32_file(const std::string& path,
                                                                   std::size_t max_floats) {
    // Four bytes per float plus up to three stray ones: for 10 floats the limit is 43 bytes, which
    // still decode to 10, while 44 would hold an eleventh. If the product or sum overflows,
    // SIZE_MAX stands in as the limit.
    const auto max_bytes = nn::checked_add(nn::checked_mul(max_floats, 4), 3);
    auto bytes = platform::read_file(path, max_bytes.value_or(SIZE_MAX));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return nn::decode_f32_le(*bytes);
}

} // namespace duvrel::agent
