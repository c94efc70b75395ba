// A process-wide cache of loaded models: one map from key to a shared,
// immutable value behind one lock, never emptied. A load runs with the lock
// held, so two threads asking for one file load it once; a failed load
// inserts nothing, so a later call tries again.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "interfaces/interfaces.hpp"
#include "platform/fatal.hpp"

namespace duvrel::agent {

using search::AgentError;
using search::AgentResult;

template <class V> class ModelCache {
  public:
    using Ptr = std::shared_ptr<const V>;

    // The value under `key`; on a miss `load()` (-> std::expected<V,
    // std::string>) reads it from `path`. Its error is AgentError::Model
    // "{path}: {error}". A load that fails fatally poisons the cache: every
    // later call stops with the fatal error "model cache poisoned".
    template <class Load>
    AgentResult<Ptr> get(const std::string& key, const std::string& path, Load&& load) {
        std::lock_guard lock(mutex_);
        if (poisoned_) fatal("model cache poisoned");
        if (const auto it = map_.find(key); it != map_.end()) return it->second;
        std::expected<V, std::string> loaded;
        try {
            loaded = load();
        } catch (const Fatal&) {
            poisoned_ = true;
            throw;
        }
        if (!loaded)
            return std::unexpected(AgentError::model(fmt::format("{}: {}", path, loaded.error())));
        Ptr value = std::make_shared<const V>(std::move(*loaded));
        map_.emplace(key, value);
        return value;
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
    std::unordered_map<std::string, Ptr> map_;
};

} // namespace duvrel::agent
