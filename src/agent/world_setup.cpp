/*
 * Turns the worlds section of a bot spec into something that can deal hidden hands, once for the
 * IS-DD player and once for rollout bidding. Both builders switch on the source kind and share the
 * same two helpers, one for the cached model and one for the sidecar. The environment's URL is
 * passed in by the caller rather than read by the builders. Any failure comes back as an
 * AgentError before a source is handed out.
 */
#include "agent/world_setup.hpp"

#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "agent/models.hpp"
#include "worlds/http.hpp"
#include "worlds/local_playgen.hpp"
#include "worlds/sources.hpp"

namespace duvrel::agent {

using search::AgentError;

namespace {

// A string counts as valid when the lossy conversion gives it back unchanged; a replaced byte
// sequence would make the two differ.
bool valid_utf8(std::string_view s) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return worlds::utf8_lossy(bytes) == s;
}

// The model of a local playgen source, from the playgen cache.
AgentResult<std::shared_ptr<const playgen::PlaygenModel>> worlds_model(const WorldsSpec& w,
                                                                       SidecarUser user) {
    // Tested before the cache is asked, so a spec without a model is a config error worded for the
    // user that needs it, not a failed load.
    if (!w.model)
        return std::unexpected(AgentError::config(
            user == SidecarUser::IsddSource
                ? "worlds.source = \"playgen\" requires worlds.model (a playgen .bin)"
                : "worlds.source = \"playgen\" requires worlds.model"));
    return load_playgen_model_cached(*w.model);
}

} // namespace

std::optional<std::string> playgen_url_from_environment() {
    const char* v = std::getenv(PLAYGEN_URL_VARIABLE);
    // The null test must come first, because a string_view cannot be built from a null pointer. A
    // variable set to nothing is left for resolve_sidecar_urls to pass over.
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

AgentResult<std::string> resolve_sidecar_urls(const std::optional<std::string>& spec_url,
                                              const std::optional<std::string>& env_url,
                                              SidecarUser user) {
    if (spec_url) {
        // An empty worlds.url does not fall through to the environment: with worlds.url = "" and
        // the variable set, the result is still the error below. The variable counts only when the
        // spec has no URL at all.
        if (!spec_url->empty()) return *spec_url;
    } else if (env_url && !env_url->empty()) {
        return *env_url;
    }
    const char* who = user == SidecarUser::IsddSource ? "world source" : "bid worlds";
    return std::unexpected(AgentError::config(fmt::format(
        "{} 'sidecar' needs a URL: set worlds.url or ${}, or choose worlds.source = \"uniform\" "
        "to sample without a model",
        who, PLAYGEN_URL_VARIABLE)));
}

AgentResult<worlds::SidecarSource> checked_sidecar(const std::optional<std::string>& spec_url,
                                                   const std::optional<std::string>& env_url,
                                                   SidecarUser user, float temperature,
                                                   std::chrono::milliseconds timeout) {
    // The steps run from cheapest to dearest: an address must be found before a source is created,
    // and the source must exist before it is asked for its health. The first failure is returned
    // as it stands.
    auto urls = resolve_sidecar_urls(spec_url, env_url, user);
    if (!urls) return std::unexpected(std::move(urls.error()));
    auto source = worlds::SidecarSource::create(*urls, timeout, temperature);
    if (!source) return std::unexpected(std::move(source.error()));
    if (auto health = source->health_check(); !health) return std::unexpected(std::move(health.error()));
    return source;
}

AgentResult<std::unique_ptr<WorldSource>> build_isdd_source(const WorldsSpec& w,
                                                            const std::optional<std::string>& env_url) {
    constexpr SidecarUser user = SidecarUser::IsddSource;
    std::unique_ptr<WorldSource> inner;
    switch (w.source) {
    case WorldSourceKind::Uniform: inner = std::make_unique<worlds::UniformSource>(); break;
    case WorldSourceKind::LocalPlaygen: {
        auto model = worlds_model(w, user);
        if (!model) return std::unexpected(std::move(model.error()));
        inner = std::make_unique<worlds::LocalPlaygenSource>(std::move(*model), w.temperature);
        break;
    }
    case WorldSourceKind::Sidecar: {
        auto sidecar = checked_sidecar(w.url, env_url, user, w.temperature, w.timeout);
        if (!sidecar) return std::unexpected(std::move(sidecar.error()));
        inner = std::make_unique<worlds::SidecarSource>(std::move(*sidecar));
        break;
    }
    }
    // Reached only with a built inner source. A missing model or URL, or a failed health check,
    // has already returned, so worlds.fallback = "uniform" does not turn those into uniform
    // worlds.
    return std::make_unique<worlds::FallbackSource>(std::move(inner), w.fallback_to_uniform);
}

// Unlike build_isdd_source, this adds no fallback wrapper and does not read fallback_to_uniform;
// the caller gets the chosen sampler itself.
AgentResult<BidWorlds> build_bid_worlds(const WorldsSpec& w, const std::optional<std::string>& env_url) {
    constexpr SidecarUser user = SidecarUser::BidWorlds;
    switch (w.source) {
    case WorldSourceKind::Uniform: return BidWorlds{BidWorlds::Uniform{}};
    case WorldSourceKind::LocalPlaygen: {
        auto model = worlds_model(w, user);
        if (!model) return std::unexpected(std::move(model.error()));
        // The context takes only the model, so w.temperature has no effect on this kind; the
        // sidecar below does receive it.
        return BidWorlds{playgen::PlaygenContext(std::move(*model))};
    }
    // Leaves the switch for the shared tail, which every path that has not returned must reach.
    case WorldSourceKind::Sidecar: break;
    }
    auto sidecar = checked_sidecar(w.url, env_url, user, w.temperature, w.timeout);
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    return BidWorlds{std::move(*sidecar)};
}

} // namespace duvrel::agent
