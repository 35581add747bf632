#include "gpu/host/frame_counts.h"

#include <atomic>

namespace gpu {
namespace {
std::atomic<std::uint64_t> own_draws{0};
std::atomic<std::uint64_t> swaps{0};
}  // namespace

std::uint64_t OwnDrawCount() { return own_draws.load(std::memory_order_relaxed); }
std::uint64_t NextOwnDraw() { return own_draws.fetch_add(1, std::memory_order_relaxed) + 1; }
std::uint64_t SwapCount() { return swaps.load(std::memory_order_relaxed); }
std::uint64_t CountCompletedSwap() { return swaps.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace gpu
