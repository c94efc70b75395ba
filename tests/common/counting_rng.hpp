// A seeded generator that counts its draws, shared by the C++ tests and the
// benchmarks: the samplers draw one 32-bit value per sampled card or bid.
#pragma once

#include <cstdint>

#include "platform/rng.hpp"

namespace seeded {

class CountingRng final : public duvrel::platform::RandomSource {
  public:
    explicit CountingRng(std::uint64_t seed = 9) : rng_(duvrel::platform::Rng::from_seed(seed)) {}
    std::uint32_t next_u32() override {
        ++draws;
        return rng_.next_u32();
    }
    std::uint64_t draws = 0;

  private:
    duvrel::platform::Rng rng_;
};

} // namespace seeded
