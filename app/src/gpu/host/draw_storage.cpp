/*
 * Serves small blocks from lists owned by the calling thread, so most calls take no lock. An
 * allocation looks in the thread's current batch, then its spare, then the pool's list of batches,
 * and cuts a new slab when all three are empty; a free takes the reverse path up to the pool. Two
 * locks are in play: a pool's own mutex covers its batch lists and slabs, and the registry mutex
 * covers the links between pools and thread caches. Where both are held, the registry mutex is
 * taken first. Slab memory goes back to the upstream only when its pool is destroyed.
 */
#include "gpu/host/draw_storage.h"

#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace gpu {
namespace detail {

// One thread's free lists for one pool, handed back to the pool when the
// thread ends. Only its own thread touches the lists; the pool link is cleared
// by the pool's destructor, under the registry lock.
struct DrawStorageCache {
  // Atomic because the owning thread reads it in For without the registry lock, while a pool's
  // destructor may clear it from another thread.
  std::atomic<DrawStoragePool*> pool{nullptr};
  std::array<DrawStorageBatch, kDrawStorageClasses> current{};
  // Either empty or a full batch of 64, since it is filled only from a current batch that has
  // reached that count.
  std::array<DrawStorageBatch, kDrawStorageClasses> spare{};

  ~DrawStorageCache();
  void Attach(DrawStoragePool& to);
};

namespace {

// Guards the links between pools and thread caches (taken when a thread first
// uses a pool, at thread exit and when a pool is destroyed). Never destroyed:
// threads may end after static destruction.
std::mutex& CacheRegistryMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

void* NextOf(void* block) {
  void* next;
  // The link lives in the first bytes of the free block itself and overwrites what the user left
  // there. The smallest block has 64 bytes, so a pointer always fits.
  __builtin_memcpy(&next, block, sizeof(next));
  return next;
}

void SetNext(void* block, void* next) { __builtin_memcpy(block, &next, sizeof(next)); }

// The calling thread's caches, one per pool it used (nearly always just the
// process-wide one).
struct ThreadCaches {
  // Held by pointer so that a cache keeps its address when the vector grows: the pool's caches_
  // and last both store raw pointers.
  std::vector<std::unique_ptr<DrawStorageCache>> caches;
  DrawStorageCache* last = nullptr;

  DrawStorageCache& For(DrawStoragePool& pool) {
    if (last != nullptr && last->pool.load(std::memory_order_relaxed) == &pool) return *last;
    DrawStorageCache* detached = nullptr;
    for (const auto& cache : caches) {
      DrawStoragePool* served = cache->pool.load(std::memory_order_relaxed);
      if (served == &pool) return *(last = cache.get());
      // A cache whose pool was destroyed is reused, so a thread that goes through many short-lived
      // pools does not collect dead caches.
      if (served == nullptr && detached == nullptr) detached = cache.get();
    }
    if (detached == nullptr) detached = caches.emplace_back(std::make_unique<DrawStorageCache>()).get();
    detached->Attach(pool);
    return *(last = detached);
  }
};

DrawStorageCache& ThreadCache(DrawStoragePool& pool) {
  thread_local ThreadCaches caches;
  return caches.For(pool);
}

}  // namespace

void DrawStorageCache::Attach(DrawStoragePool& to) {
  // Lists left from a destroyed pool point into slabs that pool has already given back, so they
  // are dropped, not returned.
  current = {};
  spare = {};
  std::lock_guard lock(CacheRegistryMutex());
  to.caches_.push_back(this);
  pool.store(&to, std::memory_order_relaxed);
}

DrawStorageCache::~DrawStorageCache() {
  // Held to the end so that the pool cannot finish its destructor while batches are being handed
  // to it. ReturnBatch takes the pool's mutex inside this lock, so code holding that mutex must
  // not ask for the registry lock.
  std::lock_guard lock(CacheRegistryMutex());
  DrawStoragePool* served = pool.load(std::memory_order_relaxed);
  if (served == nullptr) return;
  for (std::size_t c = 0; c < kDrawStorageClasses; ++c) {
    if (current[c].count > 0) served->ReturnBatch(c, current[c]);
    if (spare[c].count > 0) served->ReturnBatch(c, spare[c]);
  }
  std::erase(served->caches_, this);
}

std::size_t DrawStorageClass(std::size_t bytes) {
  // Also keeps zero out of the subtraction below, where bytes - 1 would wrap.
  if (bytes <= 64) return 0;
  // 65 and 128 both give bit width 7 and class 1 (128-byte blocks), 129 gives class 2, and 16384
  // gives class 8, the last.
  return static_cast<std::size_t>(std::bit_width(bytes - 1)) - 6;
}

void* DrawStorageUpstream::do_allocate(std::size_t bytes, std::size_t alignment) {
  void* block = ::operator new(bytes, std::align_val_t(alignment));
  allocations_.fetch_add(1, std::memory_order_relaxed);
  outstanding_.fetch_add(bytes, std::memory_order_relaxed);
  return block;
}

void DrawStorageUpstream::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  ::operator delete(p, std::align_val_t(alignment));
  outstanding_.fetch_sub(bytes, std::memory_order_relaxed);
}

DrawStoragePool::~DrawStoragePool() {
  {
    std::lock_guard lock(CacheRegistryMutex());
    // With the link cleared, a thread that ends later leaves this pool alone, and a new pool at
    // the same address is not mistaken for it.
    for (DrawStorageCache* cache : caches_) cache->pool.store(nullptr, std::memory_order_relaxed);
    caches_.clear();
  }
  for (const Slab& slab : slabs_) upstream_->deallocate(slab.address, slab.bytes, 64);
}

void DrawStoragePool::ReturnBatch(std::size_t size_class, DrawStorageBatch& batch) {
  std::lock_guard lock(mutex_);
  lists_[size_class].push_back(batch);
  batch = {};
}

DrawStorageBatch DrawStoragePool::TakeBatch(std::size_t size_class) {
  std::lock_guard lock(mutex_);
  auto& list = lists_[size_class];
  if (list.empty()) return {};
  DrawStorageBatch batch = list.back();
  list.pop_back();
  return batch;
}

std::size_t DrawStoragePool::BatchCount(std::size_t size_class) {
  std::lock_guard lock(mutex_);
  return lists_[size_class].size();
}

DrawStorageBatch DrawStoragePool::CutSlab(std::size_t size_class) {
  const std::size_t block_bytes = DrawStorageClassBytes(size_class);
  const std::size_t slab_bytes = block_bytes * kDrawStorageBatchBlocks;
  // Called outside the lock, so other threads can use the pool meanwhile. Class 2 asks for 64
  // blocks of 256 bytes, 16384 in total.
  auto* slab = static_cast<std::uint8_t*>(upstream_->allocate(slab_bytes, 64));
  {
    std::lock_guard lock(mutex_);
    slabs_.push_back({slab, slab_bytes});
  }
  for (std::int32_t i = 0; i < kDrawStorageBatchBlocks; ++i) {
    void* next = i + 1 < kDrawStorageBatchBlocks ? slab + block_bytes * static_cast<std::size_t>(i + 1) : nullptr;
    SetNext(slab + block_bytes * static_cast<std::size_t>(i), next);
  }
  return {slab, kDrawStorageBatchBlocks};
}

DrawStorageUpstream& DefaultDrawStorageUpstream() {
  static auto* upstream = new DrawStorageUpstream();
  return *upstream;
}

DrawStoragePool& DefaultDrawStoragePool() {
  // Deliberately never destroyed: thread caches may hand blocks back during
  // process exit, and blocks circulate for the life of the process.
  static auto* pool = new DrawStoragePool(&DefaultDrawStorageUpstream());
  return *pool;
}

DrawStorageThreadCounts ThreadDrawStorageCounts(DrawStoragePool& pool, std::size_t size_class) {
  auto& cache = ThreadCache(pool);
  return {cache.current[size_class].count, cache.spare[size_class].count};
}

DrawStorageThreadCounts ThreadDrawStorageCounts(std::size_t size_class) {
  return ThreadDrawStorageCounts(DefaultDrawStoragePool(), size_class);
}

}  // namespace detail

void* AllocateDrawStorage(detail::DrawStoragePool& pool, std::size_t bytes, std::size_t alignment) {
  using namespace detail;
  // Slabs start on a 64-byte boundary and block sizes are multiples of 64, so the classes can
  // serve alignments up to 64.
  if (bytes > kDrawStorageLargest || alignment > 64) {
    return pool.upstream()->allocate(bytes, alignment > 64 ? alignment : 1);
  }
  auto& cache = ThreadCache(pool);
  const std::size_t size_class = DrawStorageClass(bytes);
  auto& current = cache.current[size_class];
  if (current.count == 0) {
    auto& spare = cache.spare[size_class];
    if (spare.count > 0) {
      current = spare;
      spare = {};
    } else {
      current = pool.TakeBatch(size_class);
      if (current.count == 0) current = pool.CutSlab(size_class);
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
  // Must make the same choice as the allocation, so callers pass the original size and alignment.
  // A 100-byte block freed as 200 bytes would enter the list of 256-byte blocks.
  if (alignment > 64 || bytes > kDrawStorageLargest) {
    pool.upstream()->deallocate(address, bytes, alignment > 64 ? alignment : 1);
    return;
  }
  auto& cache = ThreadCache(pool);
  const std::size_t size_class = DrawStorageClass(bytes);
  auto& current = cache.current[size_class];
  // Of 129 frees in a row on an empty cache, 64 fill current, the 65th moves them to spare, and
  // the 129th sends spare to the pool. Keeping two batches lets a thread that alternates between
  // taking and freeing around a batch boundary stay off the pool's lock.
  if (current.count >= kDrawStorageBatchBlocks) {
    auto& spare = cache.spare[size_class];
    if (spare.count > 0) pool.ReturnBatch(size_class, spare);
    spare = current;
    current = {};
  }
  SetNext(address, current.head);
  current.head = address;
  ++current.count;
}

}  // namespace gpu
