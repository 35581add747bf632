#include "gpu/host/frame_counts.h"

#include <atomic>

namespace gpu {
namespace {
std::atomic<std::uint64_t> own_draws{0};
}  // namespace

std::uint64_t OwnDrawCount() { return own_draws.load(std::memory_order_relaxed); }
std::uint64_t NextOwnDraw() { return own_draws.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace gpu
