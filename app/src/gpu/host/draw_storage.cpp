#include "gpu/host/draw_storage.h"

#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace gpu {
namespace detail {
namespace {

std::atomic<std::uint64_t> upstream_allocations{0};
std::atomic<std::uint64_t> upstream_outstanding{0};

void* NextOf(void* block) {
  void* next;
  __builtin_memcpy(&next, block, sizeof(next));
  return next;
}

void SetNext(void* block, void* next) { __builtin_memcpy(block, &next, sizeof(next)); }

// One thread's free lists, handed back to the pool when the thread ends.
struct DrawStorageCache {
  DrawStoragePool* pool = nullptr;
  std::array<DrawStorageBatch, kDrawStorageClasses> current{};
  std::array<DrawStorageBatch, kDrawStorageClasses> spare{};

  ~DrawStorageCache() {
    if (pool == nullptr) return;
    for (std::size_t c = 0; c < kDrawStorageClasses; ++c) {
      if (current[c].count > 0) pool->ReturnBatch(c, current[c]);
      if (spare[c].count > 0) pool->ReturnBatch(c, spare[c]);
    }
  }
};

DrawStorageCache& ThreadCache() {
  thread_local DrawStorageCache cache;
  if (cache.pool == nullptr) cache.pool = &DefaultDrawStoragePool();
  return cache;
}

}  // namespace

std::size_t DrawStorageClass(std::size_t bytes) {
  if (bytes <= 64) return 0;
  return static_cast<std::size_t>(std::bit_width(bytes - 1)) - 6;
}

void* DrawStorageUpstream::do_allocate(std::size_t bytes, std::size_t alignment) {
  void* block = ::operator new(bytes, std::align_val_t(alignment));
  upstream_allocations.fetch_add(1, std::memory_order_relaxed);
  upstream_outstanding.fetch_add(bytes, std::memory_order_relaxed);
  return block;
}

void DrawStorageUpstream::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  ::operator delete(p, std::align_val_t(alignment));
  upstream_outstanding.fetch_sub(bytes, std::memory_order_relaxed);
}

std::uint64_t DrawStorageUpstream::Allocations() const { return upstream_allocations.load(); }
std::uint64_t DrawStorageUpstream::OutstandingBytes() const { return upstream_outstanding.load(); }

struct DrawStoragePool::Impl {
  std::mutex mutex;
  std::array<std::vector<DrawStorageBatch>, kDrawStorageClasses> lists;
};

DrawStoragePool::Impl& DrawStoragePool::impl() {
  static std::once_flag once;
  std::call_once(once, [this] { impl_ = new Impl(); });
  return *impl_;
}

void DrawStoragePool::ReturnBatch(std::size_t size_class, DrawStorageBatch& batch) {
  auto& state = impl();
  std::lock_guard lock(state.mutex);
  state.lists[size_class].push_back(batch);
  batch = {};
}

DrawStorageBatch DrawStoragePool::TakeBatch(std::size_t size_class) {
  auto& state = impl();
  std::lock_guard lock(state.mutex);
  auto& list = state.lists[size_class];
  if (list.empty()) return {};
  DrawStorageBatch batch = list.back();
  list.pop_back();
  return batch;
}

std::size_t DrawStoragePool::BatchCount(std::size_t size_class) {
  auto& state = impl();
  std::lock_guard lock(state.mutex);
  return state.lists[size_class].size();
}

DrawStorageUpstream& DefaultDrawStorageUpstream() {
  static auto* upstream = new DrawStorageUpstream();
  return *upstream;
}

DrawStoragePool& DefaultDrawStoragePool() {
  // Deliberately never destroyed: thread caches may hand blocks back during
  // process exit, and the slabs behind the blocks are never returned.
  static auto* pool = new DrawStoragePool(&DefaultDrawStorageUpstream());
  return *pool;
}

DrawStorageThreadCounts ThreadDrawStorageCounts(std::size_t size_class) {
  auto& cache = ThreadCache();
  return {cache.current[size_class].count, cache.spare[size_class].count};
}

}  // namespace detail

void* AllocateDrawStorage(std::size_t bytes, std::size_t alignment) {
  using namespace detail;
  if (bytes > kDrawStorageLargest || alignment > 64) {
    return DefaultDrawStorageUpstream().allocate(bytes, alignment > 64 ? alignment : 1);
  }
  auto& cache = ThreadCache();
  const std::size_t size_class = DrawStorageClass(bytes);
  auto& current = cache.current[size_class];
  if (current.count == 0) {
    auto& spare = cache.spare[size_class];
    if (spare.count > 0) {
      current = spare;
      spare = {};
    } else {
      current = cache.pool->TakeBatch(size_class);
      if (current.count == 0) {
        const std::size_t block_bytes = DrawStorageClassBytes(size_class);
        auto* slab = static_cast<std::uint8_t*>(
            cache.pool->upstream()->allocate(block_bytes * kDrawStorageBatchBlocks, 64));
        for (std::int32_t i = 0; i < kDrawStorageBatchBlocks; ++i) {
          void* next = i + 1 < kDrawStorageBatchBlocks ? slab + block_bytes * static_cast<std::size_t>(i + 1) : nullptr;
          SetNext(slab + block_bytes * static_cast<std::size_t>(i), next);
        }
        current = {slab, kDrawStorageBatchBlocks};
      }
    }
  }
  void* block = current.head;
  current.head = NextOf(block);
  --current.count;
  return block;
}

void FreeDrawStorage(detail::DrawStoragePool& pool, void* address, std::size_t bytes, std::size_t alignment) {
  using namespace detail;
  if (address == nullptr) return;
  if (alignment > 64 || bytes > kDrawStorageLargest) {
    pool.upstream()->deallocate(address, bytes, alignment > 64 ? alignment : 1);
    return;
  }
  auto& cache = ThreadCache();
  const std::size_t size_class = DrawStorageClass(bytes);
  auto& current = cache.current[size_class];
  if (current.count >= kDrawStorageBatchBlocks) {
    auto& spare = cache.spare[size_class];
    if (spare.count > 0) cache.pool->ReturnBatch(size_class, spare);
    spare = current;
    current = {};
  }
  SetNext(address, current.head);
  current.head = address;
  ++current.count;
}

}  // namespace gpu
