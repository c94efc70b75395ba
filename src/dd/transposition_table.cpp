#include "dd/transposition_table.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace duvrel::search {
namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
}

void TranspositionTable::Free::operator()(TranspositionEntry* p) const {
    if (bytes >= HUGE_PAGE) munmap(p, bytes);
    else std::free(p);
}

TranspositionTable::TranspositionTable(std::size_t entries)
    : entries_(nullptr, Free{entries * sizeof(TranspositionEntry)}), size_(entries) {
    if (!std::has_single_bit(entries) || entries > (std::size_t{1} << 32))
        fatal(fmt::format("transposition table length {} is not a power of two up to 2^32", entries));
    const std::size_t bytes = entries * sizeof(TranspositionEntry);
    if (bytes >= HUGE_PAGE) {
        // Mapped on its own, in huge pages where the system offers them: a
        // fresh table then costs one fault and the kernel's zeroing (not a
        // memset, nor a fault per 4 KiB page touched), and one TLB entry
        // covers the randomly probed slots.
        void* p = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        const auto base = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = (base + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        if (aligned > base) munmap(p, aligned - base);
        const std::uintptr_t end = base + bytes + HUGE_PAGE;
        if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        entries_.reset(reinterpret_cast<TranspositionEntry*>(aligned));
    } else {
        auto* p = static_cast<TranspositionEntry*>(std::calloc(entries, sizeof(TranspositionEntry)));
        if (!p) throw std::bad_alloc();
        entries_.reset(p);
    }
}

std::uint16_t TranspositionTable::start_solve() {
    if (generation >= MAX_GENERATION || clear_request) {
        std::memset(entries_.get(), 0, size_ * sizeof(TranspositionEntry));
        generation = 1;
    } else {
        ++generation;
    }
    return static_cast<std::uint16_t>(2 * generation);
}

} // namespace duvrel::search
