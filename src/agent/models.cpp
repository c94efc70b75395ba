#include "agent/models.hpp"

#include "agent/model_cache.hpp"
#include "nn_kernels/weight_file.hpp"

namespace duvrel::agent {

namespace {

ModelCache<SharedBidWeights>& bid_cache() {
    static ModelCache<SharedBidWeights> cache;
    return cache;
}

ModelCache<SharedDmcWeights>& dmc_cache() {
    static ModelCache<SharedDmcWeights> cache;
    return cache;
}

} // namespace

AgentResult<std::shared_ptr<const SharedBidWeights>> load_bid_weights_cached(
    const std::string& path, std::uint64_t hidden) {
    return bid_cache().get(
        fmt::format("{}#{}", path, hidden), path,
        [&]() -> std::expected<SharedBidWeights, std::string> {
            auto floats = nn::read_weight_file(path);
            if (!floats) return std::unexpected(floats.error().message);
            const auto arch = bid::infer_bid_architecture(floats->size(), hidden);
            if (!arch) return std::unexpected(arch.error().message);
            const auto net = bid::BidNet::from_floats(*floats, arch->obs_dim, arch->hidden,
                                                      arch->layers, arch->dueling);
            if (!net) return std::unexpected(net.error().message);
            return SharedBidWeights{std::move(*floats), *arch};
        });
}

AgentResult<std::shared_ptr<const SharedDmcWeights>> load_dmc_weights_cached(
    const std::string& path) {
    return dmc_cache().get(path, path, [&]() -> std::expected<SharedDmcWeights, std::string> {
        auto floats = nn::read_weight_file(path);
        if (!floats) return std::unexpected(floats.error().message);
        const auto arch = dmc::infer_dmc_architecture(floats->size(), 1024);
        if (!arch) return std::unexpected(arch.error().message);
        const auto net = dmc::DmcNet::from_floats(*floats, arch->hidden, arch->obs_dim,
                                                  arch->dueling);
        if (!net) return std::unexpected(net.error().message);
        return SharedDmcWeights{std::move(*floats), *arch};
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

std::expected<std::vector<float>, platform::IoError> read_f32_file(const std::string& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return nn::decode_f32_le(*bytes);
}

} // namespace duvrel::agent
