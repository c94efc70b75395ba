// World sources chosen by a bot spec: the IS-DD player's source (uniform,
// local playgen or sidecar, always wrapped in the fallback wrapper) and the
// rollout bid strategy's world sampler, with the sidecar address resolved
// from the bot spec or from the DUVREL_PLAYGEN_GPU_URL environment variable.
// A sidecar must answer its health check when the bot is built.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/bot_spec.hpp"
#include "interfaces/interfaces.hpp"
#include "playgen/context.hpp"
#include "worlds/sidecar.hpp"

namespace duvrel::agent {

using search::AgentResult;
using search::WorldSource;

inline constexpr const char* PLAYGEN_URL_VARIABLE = "DUVREL_PLAYGEN_GPU_URL";

// The value of DUVREL_PLAYGEN_GPU_URL when it is set and valid UTF-8.
std::optional<std::string> playgen_url_from_environment();

// Who builds worlds from the worlds section: the messages of a missing
// sidecar address and of a missing playgen model are its own.
enum class SidecarUser : std::uint8_t { IsddSource, BidWorlds };

// The sidecar URL list: worlds.url when given (given empty, no URL), else
// the environment's value when not empty; else AgentError::Config.
AgentResult<std::string> resolve_sidecar_urls(const std::optional<std::string>& spec_url,
                                              const std::optional<std::string>& env_url,
                                              SidecarUser user);

// A sidecar source over the resolved URLs that has passed its health check
// (its AgentError::WorldSource otherwise). A temperature that is not finite
// is a config error.
AgentResult<worlds::SidecarSource> checked_sidecar(const std::optional<std::string>& spec_url,
                                                   const std::optional<std::string>& env_url,
                                                   SidecarUser user, float temperature,
                                                   std::chrono::milliseconds timeout);

// The IS-DD player's world source for a bot spec's worlds section, inside a
// FallbackSource whose fallback is worlds.fallback (it acts on later
// sampling failures, not on the health check). The local playgen source
// needs worlds.model ('worlds.source = "playgen" requires worlds.model (a
// playgen .bin)'), taken from the playgen cache; a version-3 model is
// refused, fatally, by the source's context.
AgentResult<std::unique_ptr<WorldSource>> build_isdd_source(const WorldsSpec& worlds,
                                                            const std::optional<std::string>& env_url);

// The world sampler of the rollout bid strategy: uniform dealing, a sidecar
// (its /auction_deals endpoint) or a playgen context over a shared model.
struct BidWorlds {
    struct Uniform {};
    std::variant<Uniform, worlds::SidecarSource, playgen::PlaygenContext> kind;

    bool uniform() const { return std::holds_alternative<Uniform>(kind); }
    worlds::SidecarSource* sidecar() { return std::get_if<worlds::SidecarSource>(&kind); }
    playgen::PlaygenContext* playgen() { return std::get_if<playgen::PlaygenContext>(&kind); }
};

// BidWorlds for a bot spec's worlds section: uniform dealing, a playgen
// context over worlds.model from the playgen cache (without one,
// 'worlds.source = "playgen" requires worlds.model'; a version-3 model is
// refused, fatally, by the context) or a sidecar that passed its check.
AgentResult<BidWorlds> build_bid_worlds(const WorldsSpec& worlds, const std::optional<std::string>& env_url);

} // namespace duvrel::agent
