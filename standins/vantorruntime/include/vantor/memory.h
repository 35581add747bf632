// Guest memory: the 4 GiB guest virtual space, the 512 MiB guest physical memory
// and the heaps that allocate from them.
//
// Host address rule: host = virtual_membase() + guest address, plus 0x1000 for
// guest addresses at or above 0xE0000000 (that heap's host_address_offset());
// guest address 0 is null. The physical memory is visible at
// physical_membase() = virtual_membase() + 4 GiB, and the windows at 0xA0000000
// (64 KiB pages), 0xC0000000 (16 MiB pages) and 0xE0000000 (4 KiB pages) alias it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vantor/byte_order.h"

namespace vantor::arch {
class Exception;
}

namespace vantor::memory {

// Host page protection, as Protect takes and reports it.
enum class PageAccess : uint32_t {
  kNoAccess = 0,
  kReadOnly = 1,
  kReadWrite = 3,
  kExecuteReadOnly = 5,
  kExecuteReadWrite = 7,
};

// Changes the protection of host pages covering [address, address + length).
// When old_access is not null it receives the protection the first page had.
bool Protect(void* address, size_t length, PageAccess access, PageAccess* old_access);

// Byte-swapping copies of count elements (not bytes). Source and destination may
// be unaligned in the _unaligned forms; they must not overlap.
void copy_and_swap_16_aligned(void* destination, const void* source, size_t count);
void copy_and_swap_16_unaligned(void* destination, const void* source, size_t count);
void copy_and_swap_32_aligned(void* destination, const void* source, size_t count);
void copy_and_swap_32_unaligned(void* destination, const void* source, size_t count);
void copy_and_swap_64_aligned(void* destination, const void* source, size_t count);
void copy_and_swap_64_unaligned(void* destination, const void* source, size_t count);

// The copies above choose once per process, by CPU feature, between their
// plain form and forms with SSSE3 or AVX2 byte shuffles; every form writes the
// same bytes. The forms can be named to compare them.
enum class CopyAndSwapPath : uint8_t { kPlain, kSsse3, kAvx2 };
CopyAndSwapPath SelectedCopyAndSwapPath();
bool CopyAndSwapPathAvailable(CopyAndSwapPath path);
// A copy of count elements of width bytes (2, 4 or 8) through one form, which
// must be available; any alignment.
void copy_and_swap_through(CopyAndSwapPath path, size_t width, void* destination, const void* source,
                           size_t count);

// Allocation type bits of BaseHeap::Alloc and friends.
enum : uint32_t {
  kMemoryAllocationReserve = 1u << 0,
  kMemoryAllocationCommit = 1u << 1,
};

// Guest page protection bits. A protection of 0 given to an allocation means the
// default, read and write.
enum : uint32_t {
  kMemoryProtectRead = 1u << 0,
  kMemoryProtectWrite = 1u << 1,
  kMemoryProtectNoCache = 1u << 2,
  kMemoryProtectWriteCombine = 1u << 3,
};

// Region states reported by QueryRegionInfo.
enum : uint32_t {
  kMemoryStateFree = 0,
  kMemoryStateReserved = 1u << 0,
  kMemoryStateCommitted = 1u << 1,
};

// Answer bits of QueryCommittedRangeAccess.
enum : uint32_t {
  kRangeAccessRead = 1u << 0,
  kRangeAccessWrite = 1u << 1,
};

// Flags of Memory::SystemHeapAlloc.
enum : uint32_t {
  kSystemHeapVirtual = 1u << 0,
  kSystemHeapPhysical = 1u << 1,
  kSystemHeapDefault = kSystemHeapVirtual,
};

enum class HeapType : uint32_t {
  kGuestVirtual = 0,
  kGuestXex = 1,
  kGuestPhysical = 2,
  kHostPhysical = 3,
};

// Seven 32-bit words describing the region that holds one address.
struct HeapAllocationInfo {
  uint32_t base_address = 0;        // start of the page run the address lies in
  uint32_t allocation_base = 0;     // start of the allocation (0 when free)
  uint32_t allocation_protect = 0;  // protection given at allocation
  uint32_t allocation_size = 0;     // whole size of the allocation
  uint32_t region_size = 0;         // bytes from base_address with the same state and protection
  uint32_t state = 0;               // kMemoryState* bits
  uint32_t protect = 0;             // current protection
};
static_assert(sizeof(HeapAllocationInfo) == 28);

class Memory;

// One guest heap: a page table over [heap_base, heap_base + heap_size).
class BaseHeap {
 public:
  virtual ~BaseHeap();
  BaseHeap(const BaseHeap&) = delete;
  BaseHeap& operator=(const BaseHeap&) = delete;

  HeapType heap_type() const { return heap_type_; }
  uint32_t heap_base() const { return heap_base_; }
  uint32_t heap_size() const { return heap_size_; }
  uint32_t page_size() const { return page_size_; }
  // Added to membase + guest address to form the host address.
  uint32_t host_address_offset() const { return host_address_offset_; }
  bool Contains(uint32_t address) const {
    return address >= heap_base_ && address - heap_base_ < heap_size_;
  }
  uint8_t* TranslateRelative(uint32_t address) const {
    return membase_ + address + host_address_offset_;
  }

  // Reserves (and with kMemoryAllocationCommit commits) size bytes, rounded up
  // to the page size, at an address aligned to alignment (at least one page).
  virtual bool Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                     bool top_down, uint32_t* out_address);
  // The same at a fixed address; the range must be free (or, for a commit of an
  // already reserved range, reserved by one allocation).
  virtual bool AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                          uint32_t allocation_type, uint32_t protect);
  // Releases a whole allocation given its base. out_region_size receives its size.
  virtual bool Release(uint32_t base_address, uint32_t* out_region_size = nullptr);
  // Commits pages of an existing reservation.
  virtual bool Commit(uint32_t address, uint32_t size, uint32_t protect);
  // Decommits pages of an allocation (they stay reserved).
  virtual bool Decommit(uint32_t address, uint32_t size);
  virtual bool Protect(uint32_t address, uint32_t size, uint32_t protect,
                       uint32_t* old_protect = nullptr);

  bool QueryRegionInfo(uint32_t base_address, HeapAllocationInfo* out_info);
  bool QuerySize(uint32_t address, uint32_t* out_size);
  bool QueryProtect(uint32_t address, uint32_t* out_protect);
  // Access of the committed range [start, end] (end inclusive): kRangeAccess*
  // bits that hold for every page, or 0 when a page is not committed or the range
  // leaves the heap.
  uint32_t QueryCommittedRangeAccess(uint32_t start, uint32_t end);

  // Counts of committed and reserved bytes, for diagnostics.
  uint64_t committed_bytes();

 protected:
  struct Page {
    uint32_t allocation_base_page = 0;  // page index of the allocation's first page
    uint32_t allocation_page_count = 0;
    uint32_t allocation_protect = 0;
    uint32_t current_protect = 0;
    uint32_t state = kMemoryStateFree;
  };

  BaseHeap(Memory* memory, HeapType type, uint8_t* membase, uint32_t heap_base, uint32_t heap_size,
           uint32_t page_size, uint32_t host_address_offset);

  // Host side of the page state: make pages accessible, inaccessible or discard them.
  virtual bool HostCommit(uint32_t address, uint32_t size, uint32_t protect);
  virtual void HostDecommit(uint32_t address, uint32_t size);
  virtual bool HostProtect(uint32_t address, uint32_t size, uint32_t protect);

  // Pages [first, first + count) covering [address, address + size); false when
  // the range is empty or leaves the heap.
  bool PageSpan(uint32_t address, uint32_t size, uint32_t* first, uint32_t* count) const;
  bool PagesAllocated(uint32_t first, uint32_t count) const;
  bool FindFree(uint32_t page_count, uint32_t alignment_pages, bool top_down, uint32_t* out_first);
  bool AllocFixedLocked(uint32_t first_page, uint32_t page_count, uint32_t allocation_type,
                        uint32_t protect);
  bool ReleaseLocked(uint32_t base_address, uint32_t* out_region_size);

  friend class Memory;
  friend class PhysicalHeap;

  Memory* memory_;
  HeapType heap_type_;
  uint8_t* membase_;
  uint32_t heap_base_;
  uint32_t heap_size_;
  uint32_t page_size_;
  uint32_t host_address_offset_;
  std::recursive_mutex mutex_;
  std::vector<Page> pages_;
};

// A guest virtual heap backed by private host pages.
class VirtualHeap final : public BaseHeap {
 public:
  VirtualHeap(Memory* memory, HeapType type, uint8_t* membase, uint32_t heap_base,
              uint32_t heap_size, uint32_t page_size);
};

// A window onto guest physical memory (0xA0000000, 0xC0000000, 0xE0000000).
// Allocations take physical pages from the memory's one physical page table, so
// two windows never hand out the same physical page.
class PhysicalHeap final : public BaseHeap {
 public:
  PhysicalHeap(Memory* memory, uint8_t* membase, uint32_t heap_base, uint32_t heap_size,
               uint32_t page_size, uint32_t host_address_offset, BaseHeap* parent);

  bool Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type, uint32_t protect,
             bool top_down, uint32_t* out_address) override;
  bool AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                  uint32_t allocation_type, uint32_t protect) override;
  bool Release(uint32_t base_address, uint32_t* out_region_size = nullptr) override;

  // Physical address of a guest address inside this window.
  uint32_t GetPhysicalAddress(uint32_t address) const;

 private:
  bool HostCommit(uint32_t address, uint32_t size, uint32_t protect) override;
  void HostDecommit(uint32_t address, uint32_t size) override;
  BaseHeap* parent_;
};

// Callbacks of a virtual-mapped range (device registers): reads and writes of
// 32-bit words that Memory::LoadGuest32 / StoreGuest32 route to them.
using MMIOReadCallback = uint32_t (*)(void* context, uint32_t address);
using MMIOWriteCallback = void (*)(void* context, uint32_t address, uint32_t value);

// Told about a CPU write to physical memory with notifications enabled. Returns
// the physical range it handled; notifications in that range are switched off.
using PhysicalMemoryInvalidationCallback = std::pair<uint32_t, uint32_t> (*)(
    void* context, uint32_t physical_start, uint32_t length, bool exact);

class Memory {
 public:
  static constexpr uint64_t kVirtualSpaceSize = 0x100000000ull;
  static constexpr uint32_t kPhysicalMemorySize = 0x20000000u;

  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Reserves the host address space and sets up the heaps. False when the host
  // refuses the reservation.
  bool Initialize();

  uint8_t* virtual_membase() const { return virtual_membase_; }
  uint8_t* physical_membase() const { return physical_membase_; }

  // Host address of a guest virtual address (null for 0).
  uint8_t* TranslateVirtual(uint32_t guest_address) const {
    if (!guest_address) {
      return nullptr;
    }
    return virtual_membase_ + guest_address + (guest_address >= 0xE0000000u ? 0x1000u : 0u);
  }
  template <typename T>
  T TranslateVirtual(uint32_t guest_address) const {
    return reinterpret_cast<T>(TranslateVirtual(guest_address));
  }
  uint8_t* TranslatePhysical(uint32_t physical_address) const {
    return physical_membase_ + (physical_address & (kPhysicalMemorySize - 1));
  }
  // Guest virtual address of a host pointer into the virtual space or the
  // physical view (the physical view answers the 0xA0000000 window); 0 otherwise.
  uint32_t HostToGuestVirtual(const void* host_address) const;
  // Physical address of a guest address in a physical window, else 0xFFFFFFFF.
  uint32_t GetPhysicalAddress(uint32_t guest_address) const;

  BaseHeap* LookupHeap(uint32_t guest_address);
  // The heap of the given kind whose pages are the smallest at least page_size
  // long (physical 0x4000 answers the 64 KiB window at 0xA0000000).
  BaseHeap* LookupHeapByType(bool physical, uint32_t page_size);
  // The page table of guest physical memory itself (addresses 0 to 0x1FFFFFFF).
  BaseHeap* GetPhysicalHeap();

  // Small allocations for the runtime and hooks. Returns the guest address, 0 when
  // nothing can be allocated.
  uint32_t SystemHeapAlloc(uint32_t size, uint32_t alignment = 0x20,
                           uint32_t system_heap_flags = kSystemHeapDefault);
  void SystemHeapFree(uint32_t address, uint32_t* out_region_size = nullptr);

  // Routes guest accesses to [base, base + size) (addresses matched with mask) to
  // the callbacks. False when the range overlaps a heap or another mapped range.
  bool AddVirtualMappedRange(uint32_t virtual_address, uint32_t mask, uint32_t size, void* context,
                             MMIOReadCallback read_callback, MMIOWriteCallback write_callback);
  bool IsVirtualMappedRange(uint32_t guest_address) const;

  // Checked accessors for guest words: virtual-mapped ranges reach their callbacks,
  // writes into physical memory raise the invalidation notifications; other
  // addresses are plain big-endian accesses through the host address rule.
  uint32_t LoadGuest32(uint32_t guest_address);
  void StoreGuest32(uint32_t guest_address, uint32_t value);

  // Physical write notifications. Enabling them for a range arms its 4 KiB
  // physical pages and write-protects every view of them (the physical view
  // and the three windows, where the window's page is writable), so that a
  // plain store, as translated code makes, faults: the runtime's write watch
  // then calls the callbacks with the page's range, disarms and opens the
  // range each answers (and the written page in any case), and the store runs
  // again. Disabling opens the views it protected.
  void* RegisterPhysicalMemoryInvalidationCallback(PhysicalMemoryInvalidationCallback callback,
                                                   void* callback_context);
  void UnregisterPhysicalMemoryInvalidationCallback(void* callback_handle);
  void EnablePhysicalMemoryAccessCallbacks(uint32_t physical_address, uint32_t length,
                                           bool enable_invalidation_notifications,
                                           bool enable_data_providers);
  // Reports a CPU write of [physical_start, physical_start + length) to the
  // callbacks when notifications are on for a page of it. Returns whether any
  // callback was told. This is how writes outside the checked accessors (and
  // tests) reach the callbacks.
  bool TriggerPhysicalMemoryCallbacks(uint32_t physical_start, uint32_t length);
  // Same for a guest virtual range in a physical window.
  bool NotifyGuestWrite(uint32_t guest_address, uint32_t length);

 private:
  struct MappedRange {
    uint32_t address;
    uint32_t mask;
    uint32_t size;
    void* context;
    MMIOReadCallback read;
    MMIOWriteCallback write;
  };
  struct InvalidationCallback {
    PhysicalMemoryInvalidationCallback callback;
    void* context;
  };
  const MappedRange* FindMappedRange(uint32_t guest_address) const;

  // The write watch's fault handler and its work on one faulting host address.
  static bool OnWriteFault(arch::Exception* exception, void* data);
  bool HandleWriteFault(uintptr_t host_address);
  // Write-protects (watch) or opens the views of pages [first, last] that
  // need it; watch_mutex_ held.
  void ProtectWatchedPages(uint32_t first_page, uint32_t last_page, bool watch);
  uint8_t* ViewBase(size_t view) const;

  uint8_t* reservation_ = nullptr;
  size_t reservation_size_ = 0;
  int physical_fd_ = -1;
  uint8_t* virtual_membase_ = nullptr;
  uint8_t* physical_membase_ = nullptr;

  std::unique_ptr<BaseHeap> physical_pages_;
  std::vector<std::unique_ptr<BaseHeap>> heaps_;  // in address order
  BaseHeap* system_virtual_heap_ = nullptr;

  mutable std::mutex mapped_mutex_;
  std::vector<MappedRange> mapped_ranges_;

  std::mutex watch_mutex_;
  std::vector<std::unique_ptr<InvalidationCallback>> invalidation_callbacks_;
  std::vector<uint64_t> watched_pages_;  // one bit per 4 KiB physical page
  // Per view (physical view, then the windows at 0xA0000000, 0xC0000000 and
  // 0xE0000000): one bit per physical page the write watch made read-only.
  static constexpr size_t kViews = 4;
  std::vector<uint64_t> protected_views_[kViews];
  bool write_watch_installed_ = false;
};

}  // namespace vantor::memory
