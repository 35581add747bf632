/*
 * Gathers the addresses of guest blocks freed while tracking is on and hands them over in one
 * batch; the list and its overflow flag change only under the mutex, while the atomic tracking
 * flag lets a free return without locking.
 */
#include "gpu/interpolation/tick/guest_frees.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "gpu/interpolation/tick/collection.h"

namespace gpu::tick {
namespace {

struct FreedBlocks {
  std::mutex mutex;
  std::vector<std::uint32_t> list;
  bool overflow = false;
  std::atomic<bool> tracking{false};
};

FreedBlocks& Freed() {
  static FreedBlocks freed;
  return freed;
}

}  // namespace

void NoteGuestFree(std::uint32_t address) {
  FreedBlocks& freed = Freed();
  if (!freed.tracking.load(std::memory_order_acquire)) return;
  std::lock_guard lock(freed.mutex);
  if (freed.list.size() >= kFreedListMost) {
    freed.overflow = true;
    return;
  }
  freed.list.push_back(address);
}

void SetFreedTracking(bool on) { Freed().tracking.store(on, std::memory_order_release); }

bool TakeFreedBlocks(std::vector<std::uint32_t>& out) {
  FreedBlocks& freed = Freed();
  out.clear();
  std::lock_guard lock(freed.mutex);
  // out is already empty, so the swap also empties the list, and the two buffers trade places
  // without a copy.
  out.swap(freed.list);
  const bool overflow = freed.overflow;
  freed.overflow = false;
  return overflow;
}

void ClearFreedBlocks() {
  FreedBlocks& freed = Freed();
  std::lock_guard lock(freed.mutex);
  freed.list.clear();
  freed.overflow = false;
}

}  // namespace gpu::tick
