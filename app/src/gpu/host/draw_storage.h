#pragma once
// Draw storage: the size-class allocator behind the variable-length arrays of
// draw requests and the translation tasks. Blocks of up to 16384 bytes come
// from per-thread free lists of nine size classes (64 to 16384 bytes), refilled
// and drained in batches of 64 blocks through a pool (the process-wide one
// unless another is named); larger blocks go to the upstream allocator. Blocks
// may be freed on another thread than the one that took them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <vector>

namespace gpu {
namespace detail {

inline constexpr std::size_t kDrawStorageClasses = 9;
inline constexpr std::size_t kDrawStorageLargest = 16384;
inline constexpr std::int32_t kDrawStorageBatchBlocks = 64;

// Class of a request of bytes (at most 16384): 0 up to 64 bytes, else
// ceil(log2 bytes) - 6.
std::size_t DrawStorageClass(std::size_t bytes);
inline std::size_t DrawStorageClassBytes(std::size_t size_class) { return std::size_t{64} << size_class; }

// The upstream: aligned global new and delete, with counters.
class DrawStorageUpstream : public std::pmr::memory_resource {
 public:
  std::uint64_t Allocations() const { return allocations_.load(); }
  std::uint64_t OutstandingBytes() const { return outstanding_.load(); }

 private:
  std::atomic<std::uint64_t> allocations_{0};
  std::atomic<std::uint64_t> outstanding_{0};

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

struct DrawStorageBatch {
  void* head = nullptr;
  std::int32_t count = 0;
};

class DrawStoragePool;
// The process-wide pool (built on first use, lives as long as the process: its
// slabs are never returned, so blocks stay reachable until the end).
DrawStoragePool& DefaultDrawStoragePool();
DrawStorageUpstream& DefaultDrawStorageUpstream();

struct DrawStorageCache;

// Each pool has its own lists, slabs and thread caches. Destroying a pool
// returns its slabs to the upstream, so its blocks must all be out of use by
// then (threads that used it may still run; their caches for it are dropped).
// The process-wide pool is never destroyed.
class DrawStoragePool {
 public:
  explicit DrawStoragePool(DrawStorageUpstream* upstream) : upstream_(upstream) {}
  ~DrawStoragePool();
  DrawStoragePool(const DrawStoragePool&) = delete;
  DrawStoragePool& operator=(const DrawStoragePool&) = delete;

  // Moves a batch into the class's list and empties the caller's batch.
  void ReturnBatch(std::size_t size_class, DrawStorageBatch& batch);
  // Takes the class's last batch; an empty batch when there is none.
  DrawStorageBatch TakeBatch(std::size_t size_class);
  std::size_t BatchCount(std::size_t size_class);
  // A fresh slab of the class from the upstream, cut into a batch of 64 blocks
  // linked in address order.
  DrawStorageBatch CutSlab(std::size_t size_class);
  DrawStorageUpstream* upstream() const { return upstream_; }

 private:
  friend struct DrawStorageCache;
  struct Slab {
    void* address;
    std::size_t bytes;
  };

  DrawStorageUpstream* upstream_;
  std::mutex mutex_;
  std::array<std::vector<DrawStorageBatch>, kDrawStorageClasses> lists_;
  std::vector<Slab> slabs_;
  // The thread caches serving this pool (guarded by the process-wide cache
  // registry lock, not by mutex_).
  std::vector<DrawStorageCache*> caches_;
};

// What the calling thread's cache holds in a class (tests and diagnostics).
struct DrawStorageThreadCounts {
  std::int32_t current = 0;
  std::int32_t spare = 0;
};
DrawStorageThreadCounts ThreadDrawStorageCounts(std::size_t size_class);
DrawStorageThreadCounts ThreadDrawStorageCounts(DrawStoragePool& pool, std::size_t size_class);

}  // namespace detail

void* AllocateDrawStorage(detail::DrawStoragePool& pool, std::size_t bytes, std::size_t alignment);
inline void* AllocateDrawStorage(std::size_t bytes, std::size_t alignment = 1) {
  return AllocateDrawStorage(detail::DefaultDrawStoragePool(), bytes, alignment);
}
void FreeDrawStorage(detail::DrawStoragePool& pool, void* address, std::size_t bytes, std::size_t alignment);
inline void FreeDrawStorage(void* address, std::size_t bytes, std::size_t alignment = 1) {
  FreeDrawStorage(detail::DefaultDrawStoragePool(), address, bytes, alignment);
}

// A standard allocator over draw storage (alignment 1 for byte arrays).
template <typename T>
struct DrawStorageAllocator {
  using value_type = T;
  DrawStorageAllocator() noexcept = default;
  template <typename U>
  DrawStorageAllocator(const DrawStorageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateDrawStorage(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeDrawStorage(p, n * sizeof(T), alignof(T)); }
  template <typename U>
  bool operator==(const DrawStorageAllocator<U>&) const noexcept {
    return true;
  }
};

// A base that puts an object (a translation task) in draw storage, aligned to 8.
template <typename T>
struct DrawStorageAllocated {
  static void* operator new(std::size_t bytes) { return AllocateDrawStorage(bytes, 8); }
  static void operator delete(void* address, std::size_t bytes) { FreeDrawStorage(address, bytes, 8); }
};

}  // namespace gpu
