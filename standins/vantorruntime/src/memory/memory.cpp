// The guest address space: one host reservation holding the 4 GiB virtual space
// followed by the physical view, with the physical windows mapped from one
// memory file so that every view of a physical page is the same host memory.
#include "vantor/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vantor/arch/exception_handler.h"

namespace vantor::memory {

namespace {

// Both parts sit in one mapping, so a guest address becomes a host address by one addition and the
// destructor can unmap everything at once.
constexpr uint64_t kReservationSize = Memory::kVirtualSpaceSize + Memory::kPhysicalMemorySize;
// The unit of the physical page table and also of the write watch, which keeps one bit for each
// page of this size.
constexpr uint32_t kPhysicalPageSize = 0x1000;
// The guest base of each view of physical memory after the physical view
// itself: the windows at 0xA0000000, 0xC0000000 and 0xE0000000.
constexpr uint32_t kViewWindows[] = {0, 0xA0000000u, 0xC0000000u, 0xE0000000u};

// The page table of physical memory itself, seen through the physical view,
// which is always accessible: committing only records the state.
class PhysicalPageTable final : public BaseHeap {
 public:
  PhysicalPageTable(Memory* memory, uint8_t* physical_membase)
      : BaseHeap(memory, HeapType::kHostPhysical, physical_membase, 0, Memory::kPhysicalMemorySize,
                 kPhysicalPageSize, 0) {}

 private:
  // The table shares its host pages with the physical view, so a real mprotect here would reopen
  // pages that the write watch holds read-only. Giving memory back is left to
  // PhysicalHeap::HostDecommit.
  bool HostCommit(uint32_t, uint32_t, uint32_t) override { return true; }
  void HostDecommit(uint32_t, uint32_t) override {}
  bool HostProtect(uint32_t, uint32_t, uint32_t) override { return true; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Physical windows.

PhysicalHeap::PhysicalHeap(Memory* memory, uint8_t* membase, uint32_t heap_base, uint32_t heap_size,
                           uint32_t page_size, uint32_t host_address_offset, BaseHeap* parent)
    : BaseHeap(memory, HeapType::kGuestPhysical, membase, heap_base, heap_size, page_size,
               host_address_offset),
      parent_(parent) {}

// The offset accounts for a window that does not begin at physical 0: 0xE0000000 gives 0x1000,
// while 0xA0010000 in a window without an offset gives 0x10000.
uint32_t PhysicalHeap::GetPhysicalAddress(uint32_t address) const {
  return (address - heap_base_) + host_address_offset_;
}

// Reserves the range in the parent table first and then marks the same pages in this window. The
// parent is shared by all windows, which is what keeps two of them from handing out the same
// physical memory. Locks are taken in the order window, then parent.
bool PhysicalHeap::Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type,
                         uint32_t protect, bool top_down, uint32_t* out_address) {
  if (size == 0 || !out_address) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // Sizes grow to whole pages of this window, so a request for 0x100 bytes in the window with
  // 0x1000000-byte pages takes 0x1000000 of physical memory.
  const uint64_t rounded = (static_cast<uint64_t>(size) + page_size_ - 1) / page_size_ * page_size_;
  if (rounded > heap_size_) {
    return false;
  }
  uint32_t physical = 0;
  // The alignment is raised to at least the window's page size, because the parent works in
  // 0x1000-byte pages and could otherwise return a start inside one of this window's pages. Only
  // the reservation is made here; HostCommit commits the parent's pages later.
  if (!parent_->Alloc(static_cast<uint32_t>(rounded), std::max(alignment, page_size_),
                      kMemoryAllocationReserve, protect, top_down, &physical)) {
    return false;
  }
  // The parent covers all of physical memory and knows nothing of the window's limits. A range
  // that the window cannot show is given back and the call fails.
  if (physical < host_address_offset_ ||
      physical - host_address_offset_ + rounded > heap_size_) {
    parent_->Release(physical);
    return false;
  }
  const uint32_t address = heap_base_ + (physical - host_address_offset_);
  if (!AllocFixedLocked((address - heap_base_) / page_size_,
                        static_cast<uint32_t>(rounded / page_size_),
                        allocation_type | kMemoryAllocationReserve, protect)) {
    parent_->Release(physical);
    return false;
  }
  *out_address = address;
  return true;
}

bool PhysicalHeap::AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                              uint32_t allocation_type, uint32_t protect) {
  std::lock_guard lock(mutex_);
  uint32_t first = 0;
  uint32_t page_count = 0;
  if (!PageSpan(base_address, size, &first, &page_count)) {
    return false;
  }
  // Without the reserve flag the pages must already be allocated, and the parent has held them
  // since then. Reserving them there again would fail.
  if (!(allocation_type & kMemoryAllocationReserve)) {
    return AllocFixedLocked(first, page_count, allocation_type, protect);
  }
  // Starts from the rounded page, not from base_address, so that parent and window record the same
  // range.
  const uint32_t physical = GetPhysicalAddress(heap_base_ + first * page_size_);
  if (!parent_->AllocFixed(physical, page_count * page_size_, alignment, kMemoryAllocationReserve,
                           protect)) {
    return false;
  }
  if (!AllocFixedLocked(first, page_count, allocation_type, protect)) {
    parent_->Release(physical);
    return false;
  }
  return true;
}

bool PhysicalHeap::Release(uint32_t base_address, uint32_t* out_region_size) {
  std::lock_guard lock(mutex_);
  // This has to come before the parent's release: it ends in HostDecommit, which decommits the
  // parent's pages, and the parent refuses that for pages already free. It also rejects an address
  // that is not the start of an allocation, so the parent is left alone then.
  if (!ReleaseLocked(base_address, out_region_size)) {
    return false;
  }
  parent_->Release(GetPhysicalAddress(base_address));
  return true;
}

bool PhysicalHeap::HostCommit(uint32_t address, uint32_t size, uint32_t protect) {
  // The window is opened first, and the parent then records the same bytes as committed in its
  // smaller pages: one 0x10000-byte page here is 16 of them there.
  return BaseHeap::HostCommit(address, size, protect) && parent_->Commit(GetPhysicalAddress(address), size, protect);
}

void PhysicalHeap::HostDecommit(uint32_t address, uint32_t size) {
  uint8_t* host = TranslateRelative(address);
  mprotect(host, size, PROT_NONE);
  // Give the pages back: every view of them reads zero afterwards.
  const uint32_t physical = GetPhysicalAddress(address);
  // The memory belongs to a shared file, where MADV_DONTNEED would drop this mapping's pages but
  // keep the data. MADV_REMOVE frees the file's own pages, and it goes through the physical view
  // because the window has just been closed.
  madvise(memory_->physical_membase() + physical, size, MADV_REMOVE);
  parent_->Decommit(physical, size);
}

// ---------------------------------------------------------------------------
// Host page protection.

namespace {

// Finds the mapping that holds the address in the kernel's list, where a line starts like
// "1000-3000 rw-p" and the end is exclusive. That line gives 1 | 2 = 3 for an address of 0x2000.
// Returns false when no mapping holds the address.
bool QueryHostAccess(const void* address, PageAccess* out_access) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto target = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    // Four permission letters and the terminating zero, which matches the %4s below.
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) {
      continue;
    }
    if (target >= start && target < end) {
      const bool r = perms[0] == 'r';
      const bool w = perms[1] == 'w';
      const bool x = perms[2] == 'x';
      uint32_t value = 0;
      // A writable page is reported as readable too, in line with Protect, which never sets write
      // without read.
      if (r || w) {
        value |= 1;
      }
      if (w) {
        value |= 2;
      }
      if (x) {
        value |= 4;
      }
      *out_access = static_cast<PageAccess>(value);
      return true;
    }
  }
  return false;
}

}  // namespace

// Changes whole host pages, so bytes around the given range change with it. With 0x1000-byte
// pages, address 0x1FFC and length 8 give start 0x1000 and end 0x3000, which is two pages.
bool Protect(void* address, size_t length, PageAccess access, PageAccess* old_access) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + length + page - 1) & ~(page - 1);
  if (length == 0 || !address) {
    return false;
  }
  // The old access has to be read before mprotect replaces it. It describes the first page only,
  // and if it cannot be found nothing is changed.
  if (old_access && !QueryHostAccess(reinterpret_cast<void*>(start), old_access)) {
    return false;
  }
  int prot = PROT_NONE;
  const auto bits = static_cast<uint32_t>(access);
  if (bits & 1) {
    prot |= PROT_READ;
  }
  if (bits & 2) {
    prot |= PROT_READ | PROT_WRITE;
  }
  if (bits & 4) {
    prot |= PROT_EXEC;
  }
  return mprotect(reinterpret_cast<void*>(start), end - start, prot) == 0;
}

// ---------------------------------------------------------------------------
// Memory.

Memory::Memory() = default;

Memory::~Memory() {
  // The handler goes first, so that no write fault can reach this object while its parts are being
  // taken down.
  if (write_watch_installed_) {
    arch::ExceptionHandler::Uninstall(OnWriteFault, this);
  }
  // The windows hold a plain pointer to the physical page table, so they are destroyed before it.
  heaps_.clear();
  physical_pages_.reset();
  if (reservation_) {
    // One call covers the whole reservation, including the views of the memory file placed inside
    // it.
    munmap(reservation_, reservation_size_);
  }
  if (physical_fd_ >= 0) {
    close(physical_fd_);
  }
}

bool Memory::Initialize() {
  if (reservation_) {
    return true;
  }
  // An anonymous file rather than plain memory, because the same pages have to be mapped at
  // several addresses. It is sparse: ftruncate sets its size, and memory is used only for pages
  // that are touched.
  physical_fd_ = memfd_create("vantor-physical", MFD_CLOEXEC);
  if (physical_fd_ < 0 || ftruncate(physical_fd_, kPhysicalMemorySize) != 0) {
    return false;
  }
  // Claims the address range without access or backing memory. Until a heap commits a page,
  // touching it faults.
  void* reservation = mmap(nullptr, kReservationSize, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reservation == MAP_FAILED) {
    return false;
  }
  reservation_ = static_cast<uint8_t*>(reservation);
  reservation_size_ = kReservationSize;
  virtual_membase_ = reservation_;
  physical_membase_ = reservation_ + kVirtualSpaceSize;

  auto map_physical = [&](uint8_t* at, int prot) {
    // MAP_FIXED replaces what is mapped at the address, which is sound here because the target
    // lies inside the reservation just made. File offset 0 and MAP_SHARED make every view show the
    // same bytes.
    return mmap(at, kPhysicalMemorySize, prot, MAP_SHARED | MAP_FIXED, physical_fd_, 0) == at;
  };
  // The physical view is open from the start, for the runtime's own use. The windows start closed
  // and are opened page by page as their heaps commit.
  if (!map_physical(physical_membase_, PROT_READ | PROT_WRITE) ||
      !map_physical(virtual_membase_ + 0xA0000000u, PROT_NONE) ||
      !map_physical(virtual_membase_ + 0xC0000000u, PROT_NONE) ||
      !map_physical(virtual_membase_ + 0xE0000000u, PROT_NONE)) {
    return false;
  }

  physical_pages_ = std::make_unique<PhysicalPageTable>(this, physical_membase_);
  // Physical page 0 has no address in the 0xE0000000 window; keep it out of use.
  physical_pages_->AllocFixed(0, kPhysicalPageSize, 0, kMemoryAllocationReserve, 0);

  auto add_virtual = [&](HeapType type, uint32_t base, uint32_t size, uint32_t page_size) {
    // The heaps are held by pointer, so the address returned here stays good when the vector
    // grows.
    heaps_.push_back(std::make_unique<VirtualHeap>(this, type, virtual_membase_, base, size, page_size));
    return heaps_.back().get();
  };
  system_virtual_heap_ = add_virtual(HeapType::kGuestVirtual, 0x00000000u, 0x40000000u, 0x1000u);
  // This heap ends at 0x7F000000. The gap up to 0x80000000 belongs to no heap, so
  // AddVirtualMappedRange can place ranges there.
  add_virtual(HeapType::kGuestVirtual, 0x40000000u, 0x3F000000u, 0x10000u);
  add_virtual(HeapType::kGuestXex, 0x80000000u, 0x10000000u, 0x1000u);
  add_virtual(HeapType::kGuestXex, 0x90000000u, 0x10000000u, 0x1000u);
  heaps_.push_back(std::make_unique<PhysicalHeap>(this, virtual_membase_, 0xA0000000u, 0x20000000u,
                                                  0x10000u, 0u, physical_pages_.get()));
  heaps_.push_back(std::make_unique<PhysicalHeap>(this, virtual_membase_, 0xC0000000u, 0x20000000u,
                                                  0x1000000u, 0u, physical_pages_.get()));
  // One page shorter than the other windows, because its first address stands for physical 0x1000
  // instead of 0.
  heaps_.push_back(std::make_unique<PhysicalHeap>(this, virtual_membase_, 0xE0000000u, 0x1FFFF000u,
                                                  0x1000u, 0x1000u, physical_pages_.get()));
  // The first 64 KiB stay unmapped so that small addresses fault like null.
  system_virtual_heap_->AllocFixed(0, 0x10000u, 0, kMemoryAllocationReserve, 0);

  // One bit per physical page, so a word covers 64 pages or 0x40000 bytes. The watch functions
  // take an empty vector to mean that memory is not set up and do nothing.
  watched_pages_.assign(kPhysicalMemorySize / kPhysicalPageSize / 64, 0);
  // watched_pages_ holds what was asked for, while these hold, for each view, the pages the watch
  // has actually made read-only. The two differ where a window's heap does not allow writing.
  for (auto& view : protected_views_) {
    view.assign(watched_pages_.size(), 0);
  }
  return true;
}

// Maps a host pointer back to a guest address, and gives 0 for a pointer outside the reservation.
// A pointer into the physical view comes back as an address in the 0xA0000000 window, so 0x2000
// bytes into the view becomes 0xA0002000.
uint32_t Memory::HostToGuestVirtual(const void* host_address) const {
  const auto* host = static_cast<const uint8_t*>(host_address);
  if (!virtual_membase_ || host < virtual_membase_) {
    return 0;
  }
  const uint64_t offset = static_cast<uint64_t>(host - virtual_membase_);
  if (offset < kVirtualSpaceSize) {
    // The window's host pages start at physical 0 but its guest addresses at physical 0x1000, so
    // the two are one page apart: host offset 0xE0001000 is guest address 0xE0000000. This test
    // must come before the wider one below.
    if (offset >= 0xE0001000u) {
      return static_cast<uint32_t>(offset - 0x1000u);
    }
    if (offset >= 0xE0000000u) {
      // The first host page of the 0xE0000000 window holds physical page 0.
      return static_cast<uint32_t>(0xA0000000u + (offset - 0xE0000000u));
    }
    return static_cast<uint32_t>(offset);
  }
  if (offset < kVirtualSpaceSize + kPhysicalMemorySize) {
    return static_cast<uint32_t>(0xA0000000u + (offset - kVirtualSpaceSize));
  }
  return 0;
}

uint32_t Memory::GetPhysicalAddress(uint32_t guest_address) const {
  for (const auto& heap : heaps_) {
    // The heap type is what makes the cast valid: PhysicalHeap alone gives itself kGuestPhysical,
    // and the physical page table, which has another type, is not in this list.
    if (heap->heap_type() == HeapType::kGuestPhysical && heap->Contains(guest_address)) {
      return static_cast<const PhysicalHeap*>(heap.get())->GetPhysicalAddress(guest_address);
    }
  }
  // Zero could not mark failure, because it is the physical address of 0xA0000000.
  return 0xFFFFFFFFu;
}

// The heaps do not overlap, so the first match is the only one. Addresses in the gaps between them
// give null.
BaseHeap* Memory::LookupHeap(uint32_t guest_address) {
  for (const auto& heap : heaps_) {
    if (heap->Contains(guest_address)) {
      return heap.get();
    }
  }
  return nullptr;
}

BaseHeap* Memory::LookupHeapByType(bool physical, uint32_t page_size) {
  // The heap whose pages are the smallest that hold page_size.
  BaseHeap* best = nullptr;
  for (const auto& heap : heaps_) {
    const bool is_physical = heap->heap_type() == HeapType::kGuestPhysical;
    // Asked for virtual memory with 0x2000-byte pages, this passes over the 0x1000 heap and
    // settles on the 0x10000 one. The kGuestXex heaps are left out, and null comes back if no heap
    // has pages large enough.
    if (is_physical != physical || heap->heap_type() == HeapType::kGuestXex ||
        heap->page_size() < page_size) {
      continue;
    }
    if (!best || heap->page_size() < best->page_size()) {
      best = heap.get();
    }
  }
  return best;
}

BaseHeap* Memory::GetPhysicalHeap() { return physical_pages_.get(); }

uint32_t Memory::SystemHeapAlloc(uint32_t size, uint32_t alignment, uint32_t system_heap_flags) {
  if (size == 0 || !virtual_membase_) {
    return 0;
  }
  BaseHeap* heap = (system_heap_flags & kSystemHeapPhysical) ? LookupHeapByType(true, 0x1000u)
                                                              : system_virtual_heap_;
  uint32_t address = 0;
  // Searches from the top of the heap downwards. Returning 0 for failure is unambiguous, since
  // Initialize reserves the first 64 KiB and no allocation can start there.
  if (!heap || !heap->Alloc(size, alignment, kMemoryAllocationReserve | kMemoryAllocationCommit,
                            kMemoryProtectRead | kMemoryProtectWrite, true, &address)) {
    return 0;
  }
  return address;
}

void Memory::SystemHeapFree(uint32_t address, uint32_t* out_region_size) {
  if (!address) {
    return;
  }
  if (BaseHeap* heap = LookupHeap(address)) {
    // The address must be the one SystemHeapAlloc returned. For one inside an allocation the
    // release is refused, and out_region_size is not written.
    heap->Release(address, out_region_size);
  }
}

// Registers guest addresses whose 32-bit loads and stores go to callbacks instead of memory. Both
// callbacks are required because LoadGuest32 and StoreGuest32 call them without a check.
bool Memory::AddVirtualMappedRange(uint32_t virtual_address, uint32_t mask, uint32_t size,
                                   void* context, MMIOReadCallback read_callback,
                                   MMIOWriteCallback write_callback) {
  if (size == 0 || !read_callback || !write_callback ||
      static_cast<uint64_t>(virtual_address) + size > kVirtualSpaceSize) {
    return false;
  }
  // Ends are computed in 64 bits, since a range that reaches the top of the space ends at
  // 0x100000000, which would wrap to 0 in 32. Ranges that merely touch do not count as
  // overlapping.
  const uint64_t end = static_cast<uint64_t>(virtual_address) + size;
  for (const auto& heap : heaps_) {
    const uint64_t heap_end = static_cast<uint64_t>(heap->heap_base()) + heap->heap_size();
    if (virtual_address < heap_end && end > heap->heap_base()) {
      return false;
    }
  }
  std::lock_guard lock(mapped_mutex_);
  for (const MappedRange& range : mapped_ranges_) {
    if (virtual_address < static_cast<uint64_t>(range.address) + range.size && end > range.address) {
      return false;
    }
  }
  mapped_ranges_.push_back({virtual_address, mask, size, context, read_callback, write_callback});
  return true;
}

// The caller must hold mapped_mutex_ and may use the pointer only while holding it, because adding
// a range can move the entries.
const Memory::MappedRange* Memory::FindMappedRange(uint32_t guest_address) const {
  for (const MappedRange& range : mapped_ranges_) {
    // An address must agree with the range in the masked bits and also lie inside it. The
    // subtraction is unsigned, so an address below the start becomes a very large number and fails
    // the size test.
    if ((guest_address & range.mask) == (range.address & range.mask) &&
        guest_address - range.address < range.size) {
      return &range;
    }
  }
  return nullptr;
}

bool Memory::IsVirtualMappedRange(uint32_t guest_address) const {
  std::lock_guard lock(mapped_mutex_);
  return FindMappedRange(guest_address) != nullptr;
}

uint32_t Memory::LoadGuest32(uint32_t guest_address) {
  {
    std::unique_lock lock(mapped_mutex_);
    if (const MappedRange* range = FindMappedRange(guest_address)) {
      // The range is copied and the lock dropped before the callback runs. The callback can then
      // use mapped ranges itself, and a range added meanwhile cannot move the entry it came from.
      const MappedRange copy = *range;
      lock.unlock();
      return copy.read(copy.context, guest_address);
    }
  }
  return load_and_swap<uint32_t>(TranslateVirtual(guest_address));
}

void Memory::StoreGuest32(uint32_t guest_address, uint32_t value) {
  {
    std::unique_lock lock(mapped_mutex_);
    if (const MappedRange* range = FindMappedRange(guest_address)) {
      const MappedRange copy = *range;
      lock.unlock();
      copy.write(copy.context, guest_address, value);
      // A store to a mapped range ends here: no memory is written and no invalidation callback is
      // told.
      return;
    }
  }
  // Told first: the callbacks then hear of exactly these four bytes, and the
  // page they hand back is open before the store reaches it.
  NotifyGuestWrite(guest_address, 4);
  store_and_swap<uint32_t>(TranslateVirtual(guest_address), value);
}

// ---------------------------------------------------------------------------
// Physical write notifications.

void* Memory::RegisterPhysicalMemoryInvalidationCallback(PhysicalMemoryInvalidationCallback callback,
                                                         void* callback_context) {
  if (!callback) {
    return nullptr;
  }
  std::lock_guard lock(watch_mutex_);
  // Each entry is allocated on its own, so its address can serve as the handle and does not change
  // as the vector grows.
  invalidation_callbacks_.push_back(
      std::make_unique<InvalidationCallback>(InvalidationCallback{callback, callback_context}));
  return invalidation_callbacks_.back().get();
}

void Memory::UnregisterPhysicalMemoryInvalidationCallback(void* callback_handle) {
  std::lock_guard lock(watch_mutex_);
  // A handle that is unknown, null or already removed matches nothing and is ignored.
  std::erase_if(invalidation_callbacks_,
                [&](const auto& entry) { return entry.get() == callback_handle; });
}

// Starts the write watch on every page the range touches, or ends it when notifications are off.
// Address 0x1FFF with length 2 touches pages 1 and 2. A range that runs past physical memory is
// cut at its end.
void Memory::EnablePhysicalMemoryAccessCallbacks(uint32_t physical_address, uint32_t length,
                                                 bool enable_invalidation_notifications,
                                                 bool enable_data_providers) {
  (void)enable_data_providers;  // nothing in this runtime provides data on access
  if (length == 0 || physical_address >= kPhysicalMemorySize || watched_pages_.empty()) {
    return;
  }
  const uint64_t last = std::min<uint64_t>(static_cast<uint64_t>(physical_address) + length - 1,
                                           kPhysicalMemorySize - 1);
  const auto first_page = static_cast<uint32_t>(physical_address / kPhysicalPageSize);
  const auto last_page = static_cast<uint32_t>(last / kPhysicalPageSize);
  std::lock_guard lock(watch_mutex_);
  if (enable_invalidation_notifications && !write_watch_installed_) {
    // The handler must be in place before the first page turns read-only, or a write to that page
    // would find nobody to answer its fault. It is installed once and stays until the destructor.
    arch::ExceptionHandler::Install(OnWriteFault, this, arch::ExceptionHandler::Order::kWriteWatch);
    write_watch_installed_ = true;
  }
  for (uint32_t page = first_page; page <= last_page; ++page) {
    const uint64_t bit = 1ull << (page % 64);
    if (enable_invalidation_notifications) {
      // The wish is recorded even for pages that ProtectWatchedPages then leaves alone.
      // NotifyGuestWrite reports from these bits, so it needs no page fault to work.
      watched_pages_[page / 64] |= bit;
    } else {
      watched_pages_[page / 64] &= ~bit;
    }
  }
  ProtectWatchedPages(first_page, last_page, enable_invalidation_notifications);
}

uint8_t* Memory::ViewBase(size_t view) const {
  return view == 0 ? physical_membase_ : virtual_membase_ + kViewWindows[view];
}

// Brings the host protection of the pages from first_page to last_page, both included, in line
// with the watch. The caller holds watch_mutex_, and the heap queries below take the heap locks,
// so that order must be kept: code that holds a heap lock must not call into the watch.
void Memory::ProtectWatchedPages(uint32_t first_page, uint32_t last_page, bool watch) {
  // The same physical page can be written through any of the views, so each one has to be closed
  // or opened on its own.
  for (size_t view = 0; view < kViews; ++view) {
    std::vector<uint64_t>& marks = protected_views_[view];
    // Consecutive pages that change go to the host in one call.
    uint32_t run_start = 0;
    uint32_t run_length = 0;
    auto flush = [&] {
      if (run_length) {
        mprotect(ViewBase(view) + static_cast<size_t>(run_start) * kPhysicalPageSize,
                 static_cast<size_t>(run_length) * kPhysicalPageSize, watch ? PROT_READ : PROT_READ | PROT_WRITE);
      }
      run_length = 0;
    };
    for (uint32_t page = first_page; page <= last_page; ++page) {
      const uint64_t bit = 1ull << (page % 64);
      bool change = false;
      // Pages already in the wanted state are skipped, so asking for the same watch again costs no
      // host call.
      if (watch != ((marks[page / 64] & bit) != 0)) {
        // A window's page is touched only while its heap keeps it writable:
        // the watch neither opens a page the title protected or freed nor
        // closes one it never could write. The physical view is always open.
        change = true;
        if (view != 0) {
          const uint32_t physical = page * kPhysicalPageSize;
          if (view == 3 && physical < 0x1000u) {
            change = false;  // physical page 0 has no address in the 0xE0000000 window
          } else {
            // Heap lookups need the guest address, which in the last window lies one page below
            // the host offset: physical 0x5000 is 0xE0004000 there.
            const uint32_t guest = kViewWindows[view] + physical - (view == 3 ? 0x1000u : 0u);
            BaseHeap* heap = LookupHeap(guest);
            change = heap && (heap->QueryCommittedRangeAccess(guest, guest + kPhysicalPageSize - 1) &
                              kRangeAccessWrite);
          }
          if (!change && !watch) {
            marks[page / 64] &= ~bit;  // the heap changed it since: leave it as the heap set it
          }
        }
      }
      if (!change) {
        // A page that needs no change ends the run. Changes to pages 4, 5 and 7 become two host
        // calls, one for 4 and 5 and one for 7.
        flush();
        continue;
      }
      if (watch) {
        marks[page / 64] |= bit;
      } else {
        marks[page / 64] &= ~bit;
      }
      if (run_length && run_start + run_length != page) flush();
      if (!run_length) run_start = page;
      ++run_length;
    }
    // The last run has no page after it to end it, so it is sent here.
    flush();
  }
}

bool Memory::OnWriteFault(arch::Exception* exception, void* data) {
  // Reads are turned away because watched pages stay readable, so a faulting read has another
  // cause. A false result means the fault is not the watch's.
  if (exception->code() != arch::Exception::Code::kAccessViolation ||
      exception->access_violation_operation() == arch::Exception::AccessViolationOperation::kRead) {
    return false;
  }
  return static_cast<Memory*>(data)->HandleWriteFault(static_cast<uintptr_t>(exception->fault_address()));
}

// Answers a write fault in three steps: find the page behind the host address, tell the callbacks,
// then open the page. True means that the write can be tried again.
bool Memory::HandleWriteFault(uintptr_t host_address) {
  // A page another thread opened between this thread's fault and now is
  // simply written again; the same page faulting twice in a row on one
  // thread with nothing to open is no fault of the watch.
  thread_local uintptr_t retried_page = 0;
  size_t view = kViews;
  uint32_t physical = 0;
  for (size_t i = 0; i < kViews; ++i) {
    const auto base = reinterpret_cast<uintptr_t>(ViewBase(i));
    // The base is checked first so that the unsigned subtraction cannot wrap. The views do not
    // overlap, so the first match decides.
    if (host_address >= base && host_address - base < kPhysicalMemorySize) {
      view = i;
      physical = static_cast<uint32_t>(host_address - base);
      break;
    }
  }
  if (view == kViews || watched_pages_.empty()) {
    return false;
  }
  const uint32_t page = physical / kPhysicalPageSize;
  const uint64_t bit = 1ull << (page % 64);
  {
    std::lock_guard lock(watch_mutex_);
    // The mark is per view, so it tells whether the watch closed the very page that faulted.
    // Without it, a page closed by its heap would be taken for a watched one.
    if (!(protected_views_[view][page / 64] & bit)) {
      const uintptr_t host_page = host_address & ~static_cast<uintptr_t>(kPhysicalPageSize - 1);
      if (retried_page == host_page) {
        retried_page = 0;
        return false;
      }
      retried_page = host_page;
      return true;
    }
  }
  // The lock is released by now, and it has to be: the two calls below take it themselves, and the
  // callbacks may change the watch.
  retried_page = 0;
  // Reports the whole page, because a fault at physical 0x1234 says nothing of how much will
  // follow: the callbacks hear of 0x1000 to 0x1FFF. It must come before the page is opened, since
  // opening clears the watched bit and nobody would then be told.
  TriggerPhysicalMemoryCallbacks(page * kPhysicalPageSize, kPhysicalPageSize);
  // The store must land even when no callback answered for its page.
  EnablePhysicalMemoryAccessCallbacks(page * kPhysicalPageSize, kPhysicalPageSize, false, false);
  return true;
}

// Tells every callback about a write, provided at least one page of the range is watched. The
// result is true only if there was a callback to tell. Memory that nobody watches costs just the
// bit test.
bool Memory::TriggerPhysicalMemoryCallbacks(uint32_t physical_start, uint32_t length) {
  if (length == 0 || physical_start >= kPhysicalMemorySize || watched_pages_.empty()) {
    return false;
  }
  const uint64_t last = std::min<uint64_t>(static_cast<uint64_t>(physical_start) + length - 1,
                                           kPhysicalMemorySize - 1);
  // The callbacks are copied under the lock and called after it is released, since they may
  // register, unregister or change the watch themselves. One that is unregistered during a call
  // can still be reached through the copy, so its context must live until that call is over.
  std::vector<InvalidationCallback> callbacks;
  {
    std::lock_guard lock(watch_mutex_);
    bool watched = false;
    for (uint64_t page = physical_start / kPhysicalPageSize; page <= last / kPhysicalPageSize; ++page) {
      if (watched_pages_[page / 64] & (1ull << (page % 64))) {
        watched = true;
        break;
      }
    }
    if (!watched) {
      return false;
    }
    for (const auto& entry : invalidation_callbacks_) {
      callbacks.push_back(*entry);
    }
  }
  // The length after cutting at the end of physical memory; last is the final byte, hence the
  // added 1.
  const uint32_t span = static_cast<uint32_t>(last - physical_start + 1);
  for (const InvalidationCallback& entry : callbacks) {
    const auto handled = entry.callback(entry.context, physical_start, span, false);
    // A callback answers with the start and length of the range it has dealt with, and that range
    // is opened for writing. A length of 0 opens nothing.
    if (handled.second) {
      EnablePhysicalMemoryAccessCallbacks(handled.first, handled.second, false, false);
    }
  }
  return !callbacks.empty();
}

bool Memory::NotifyGuestWrite(uint32_t guest_address, uint32_t length) {
  const uint32_t physical = GetPhysicalAddress(guest_address);
  // Virtual heaps have no physical address and are never watched, so writes to them end here.
  if (physical == 0xFFFFFFFFu) {
    return false;
  }
  return TriggerPhysicalMemoryCallbacks(physical, length);
}

}  // namespace vantor::memory
