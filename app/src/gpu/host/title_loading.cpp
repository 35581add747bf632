/*
 * Three independent atomics carry the title's progress across threads; a relaxed read gives one
 * value and promises no order with other data.
 */
#include "gpu/host/title_loading.h"

#include <atomic>

namespace gpu::host {
namespace {

std::atomic<bool> loading{false};
std::atomic<std::uint32_t> last_key{0};
std::atomic<std::uint64_t> swaps{0};

}  // namespace

bool TitleLoading() { return loading.load(std::memory_order_relaxed); }
void RaiseTitleLoading() { loading.store(true); }
// The exchange reads and clears in one step, so two racing callers cannot both get true.
bool LowerTitleLoading() { return loading.exchange(false); }

std::uint32_t LastResourceKey() { return last_key.load(std::memory_order_relaxed); }
void NoteResourceKey(std::uint32_t key) { last_key.store(key); }

std::uint64_t SwapCount() { return swaps.load(std::memory_order_relaxed); }
std::uint64_t CountSwap() { return swaps.fetch_add(1) + 1; }
void ResetSwapCountForTest() { swaps.store(0); }

}  // namespace gpu::host
