/*
 * Builds tiny networks for the harnesses and turns raw bytes into a path a loader can open. The
 * weights are seeded floats, as many as the count formulas give, passed through each network's own
 * from_floats. An error from that call or from a system call ends in broken, so callers get a
 * usable result or no return.
 */
#include "nets.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "harness.hpp"
#include "seeded_floats.hpp"

namespace duvrel::fuzz {

namespace {

template <class T> T built(std::expected<T, platform::IoError> net, const char* what) {
    if (!net) broken(std::string(what) + ": " + net.error().message);
    return std::move(*net);
}

} // namespace

bid::BidNet small_bid_net(std::uint32_t obs_dim) {
    return built(bid::BidNet::from_floats(seeded::floats(bid_floats(obs_dim, 2, 2, false), obs_dim),
                                          obs_dim, 2, 2, false),
                 "small bid network");
}

dmc::DmcNet small_dmc_net(std::uint32_t obs_dim) {
    return built(dmc::DmcNet::from_floats(seeded::floats(dmc_floats(obs_dim, 2, false), obs_dim), 2,
                                          obs_dim, false),
                 "small DMC network");
}

belief::BeliefNet small_belief_net(std::uint32_t obs_dim, std::uint32_t classes) {
    // The second argument adds the class count, so width 330 with 3 and with 4 classes passes 333
    // and 334, not one shared value.
    return built(belief::BeliefNet::from_floats(
                     seeded::floats(belief_floats(obs_dim, 2, classes), obs_dim + classes), obs_dim, 2,
                     classes),
                 "small belief network");
}

std::string as_file(std::span<const std::uint8_t> bytes) {
    // The descriptor stays open for the whole process, so every call returns the same path: read
    // the file before the next call replaces its bytes.
    static const int fd = ::memfd_create("duvrel-fuzz", MFD_CLOEXEC);
    expect(fd >= 0, "memfd_create");
    // Without the cut to zero, a shorter input would keep the tail of a longer one before it.
    expect(::ftruncate(fd, 0) == 0, "ftruncate");
    std::size_t done = 0;
    // pwrite may write only part, so the loop goes on from done; empty input skips it and leaves
    // an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(done));
        expect(n > 0, "pwrite");
        done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

void expect_refusal(const platform::IoError& e, std::size_t file_size) {
    expect(e.kind == platform::IoError::Kind::InvalidData && !e.message.empty(),
           "a weight file refused with an error that is not invalid data");
    if (file_size % 4 != 0)
        expect(e.message == "weight file size not a multiple of 4",
               "a file of a size not a multiple of 4 refused with another text");
}

std::uint64_t hidden_width(std::uint8_t b) {
    switch (b % 16) {
    case 0: return 0;
    case 13: return 256;
    // Just past the limit, while the next width is so large that h x h no longer fits in 64 bits.
    case 14: return nn::MAX_HIDDEN + 1;
    case 15: return std::uint64_t{1} << 62;
    default: return b % 16;
    }
}

} // namespace duvrel::fuzz
