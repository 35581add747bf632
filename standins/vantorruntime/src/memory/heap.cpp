// Page tables of the guest heaps.
#include <sys/mman.h>

#include <algorithm>

#include "vantor/memory.h"

namespace vantor::memory {

namespace {

int HostProtection(uint32_t protect) {
  // Write is tested first because it brings read along on the host. Bits other than read and write
  // have no effect here, so guest memory is never made executable.
  if (protect & kMemoryProtectWrite) {
    return PROT_READ | PROT_WRITE;
  }
  if (protect & kMemoryProtectRead) {
    return PROT_READ;
  }
  return PROT_NONE;
}

// An allocation's protection of 0 means the default, read and write.
uint32_t NormalizeProtect(uint32_t protect) {
  // Other bits in the value are kept. Protect does not pass through here, so a protection of 0
  // given there really closes the pages.
  if ((protect & (kMemoryProtectRead | kMemoryProtectWrite)) == 0) {
    protect |= kMemoryProtectRead | kMemoryProtectWrite;
  }
  return protect;
}

}  // namespace

// Sets up one table entry per page and makes no host call, so the address range must already be
// reserved. A heap of 0x40000000 bytes with 0x1000-byte pages gets 0x40000 entries. A default Page
// has to mean a free one, which ReleaseLocked relies on as well.
BaseHeap::BaseHeap(Memory* memory, HeapType type, uint8_t* membase, uint32_t heap_base,
                   uint32_t heap_size, uint32_t page_size, uint32_t host_address_offset)
    : memory_(memory),
      heap_type_(type),
      membase_(membase),
      heap_base_(heap_base),
      heap_size_(heap_size),
      page_size_(page_size),
      host_address_offset_(host_address_offset),
      pages_(heap_size / page_size) {}

BaseHeap::~BaseHeap() = default;

// Committing only opens the pages of the existing reservation; the kernel supplies zeroed memory
// when they are first touched. Derived heaps replace this step, while the page table logic above
// it stays the same.
bool BaseHeap::HostCommit(uint32_t address, uint32_t size, uint32_t protect) {
  return mprotect(TranslateRelative(address), size, HostProtection(protect)) == 0;
}

void BaseHeap::HostDecommit(uint32_t address, uint32_t size) {
  uint8_t* host = TranslateRelative(address);
  // On private anonymous memory this drops the contents, so pages that are committed again read as
  // zero. Closing them with mprotect alone would keep both the old data and the host memory.
  madvise(host, size, MADV_DONTNEED);
  mprotect(host, size, PROT_NONE);
}

bool BaseHeap::HostProtect(uint32_t address, uint32_t size, uint32_t protect) {
  return mprotect(TranslateRelative(address), size, HostProtection(protect)) == 0;
}

// Looks for page_count free pages in a row whose first index is a multiple of alignment_pages,
// counted from the heap base. It only reads the table, so the caller must hold mutex_ until the
// pages are marked.
bool BaseHeap::FindFree(uint32_t page_count, uint32_t alignment_pages, bool top_down,
                        uint32_t* out_first) {
  const uint32_t total = static_cast<uint32_t>(pages_.size());
  if (page_count == 0 || page_count > total) {
    return false;
  }
  alignment_pages = std::max<uint32_t>(alignment_pages, 1);
  // Scanning from the end finds the last obstacle, which lets the search jump past every start
  // whose run would still contain it. The index is signed because it has to reach -1 when first is
  // 0.
  auto run_blocker = [&](uint32_t first) -> int64_t {
    // Index of the last non-free page in [first, first + page_count), or -1.
    for (int64_t i = static_cast<int64_t>(first) + page_count - 1; i >= first; --i) {
      if (pages_[static_cast<size_t>(i)].state != kMemoryStateFree) {
        return i;
      }
    }
    return -1;
  };
  if (!top_down) {
    uint64_t first = 0;
    while (first + page_count <= total) {
      int64_t blocker = run_blocker(static_cast<uint32_t>(first));
      if (blocker < 0) {
        *out_first = static_cast<uint32_t>(first);
        return true;
      }
      // Rounds the page after the blocker up to the alignment. With a blocker at 5 and an
      // alignment of 4 this gives (5 + 1 + 3) / 4 * 4 = 8.
      first = (static_cast<uint64_t>(blocker) + 1 + alignment_pages - 1) / alignment_pages * alignment_pages;
    }
    return false;
  }
  // Starts at the highest aligned index whose run still fits: with 16 pages, a run of 3 and an
  // alignment of 4, 13 is rounded down to 12.
  int64_t first = (static_cast<int64_t>(total) - page_count) / alignment_pages * alignment_pages;
  while (first >= 0) {
    int64_t blocker = run_blocker(static_cast<uint32_t>(first));
    if (blocker < 0) {
      *out_first = static_cast<uint32_t>(first);
      return true;
    }
    // The run must end before the blocker.
    const int64_t next = blocker - static_cast<int64_t>(page_count);
    if (next < 0) {
      return false;
    }
    // Rounding down keeps the run clear of the blocker. In a search for 3 pages aligned to 4, a
    // blocker at 13 gives next = 10 and first = 8, so the run covers 8 to 10.
    first = next / alignment_pages * alignment_pages;
  }
  return false;
}

// The caller holds mutex_. A request with the reserve flag needs every page free and makes a new
// allocation; one with only the commit flag works on pages that are already allocated; one with
// neither fails.
bool BaseHeap::AllocFixedLocked(uint32_t first_page, uint32_t page_count, uint32_t allocation_type,
                                uint32_t protect) {
  // The sum is taken in 64 bits so that a large count cannot wrap around and pass the test.
  if (page_count == 0 || first_page + static_cast<uint64_t>(page_count) > pages_.size()) {
    return false;
  }
  protect = NormalizeProtect(protect);
  const uint32_t address = heap_base_ + first_page * page_size_;
  const uint32_t size = page_count * page_size_;
  if (allocation_type & kMemoryAllocationReserve) {
    for (uint32_t i = first_page; i < first_page + page_count; ++i) {
      if (pages_[i].state != kMemoryStateFree) {
        return false;
      }
    }
    // The host call comes before the table is written, so a refused commit leaves all the pages
    // marked free.
    if ((allocation_type & kMemoryAllocationCommit) && !HostCommit(address, size, protect)) {
      return false;
    }
    for (uint32_t i = first_page; i < first_page + page_count; ++i) {
      // Each page records where its allocation starts and how long it is. Release and the queries
      // can then work from one entry, without searching for the neighbours that belong to it.
      pages_[i] = Page{first_page, page_count, protect, protect,
                       kMemoryStateReserved |
                           ((allocation_type & kMemoryAllocationCommit) ? kMemoryStateCommitted : 0u)};
    }
    return true;
  }
  if (allocation_type & kMemoryAllocationCommit) {
    // Commit takes mutex_ again while the caller already holds it, so the mutex must be one that
    // its owner can lock twice.
    return Commit(address, size, protect);
  }
  return false;
}

// Turns a byte range into the pages it touches, partly covered ones included. In a heap at 0 with
// 0x1000-byte pages, address 0x1800 and size 0x1000 end at 0x27FF, which gives first = 1 and count
// = 2. An empty range, or one that leaves the heap, fails.
bool BaseHeap::PageSpan(uint32_t address, uint32_t size, uint32_t* first, uint32_t* count) const {
  if (size == 0 || !Contains(address)) {
    return false;
  }
  const uint64_t offset = address - heap_base_;
  // Uses the last byte rather than the end, so a range that stops exactly at the end of the heap
  // is accepted. The 64-bit type keeps the sum from wrapping.
  const uint64_t last = offset + size - 1;
  if (last >= heap_size_) {
    return false;
  }
  *first = static_cast<uint32_t>(offset / page_size_);
  *count = static_cast<uint32_t>(last / page_size_) - *first + 1;
  return true;
}

bool BaseHeap::PagesAllocated(uint32_t first, uint32_t count) const {
  for (uint32_t i = first; i < first + count; ++i) {
    if (pages_[i].state == kMemoryStateFree) {
      return false;
    }
  }
  return true;
}

bool BaseHeap::Alloc(uint32_t size, uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                     bool top_down, uint32_t* out_address) {
  if (size == 0 || !out_address) {
    return false;
  }
  std::lock_guard lock(mutex_);
  const uint64_t page_count = (static_cast<uint64_t>(size) + page_size_ - 1) / page_size_;
  // An alignment smaller than a page divides to 0 and becomes 1, since every page start already
  // satisfies it.
  const uint32_t alignment_pages = std::max<uint32_t>(1, alignment / page_size_);
  uint32_t first = 0;
  if (page_count > pages_.size() ||
      !FindFree(static_cast<uint32_t>(page_count), alignment_pages, top_down, &first)) {
    return false;
  }
  // The reserve flag is added because FindFree has just returned free pages, and a commit alone
  // would be refused on them.
  if (!AllocFixedLocked(first, static_cast<uint32_t>(page_count),
                        allocation_type | kMemoryAllocationReserve, protect)) {
    return false;
  }
  *out_address = heap_base_ + first * page_size_;
  return true;
}

bool BaseHeap::AllocFixed(uint32_t base_address, uint32_t size, uint32_t alignment,
                          uint32_t allocation_type, uint32_t protect) {
  (void)alignment;
  std::lock_guard lock(mutex_);
  uint32_t first = 0;
  uint32_t page_count = 0;
  // The base is rounded down to its page and the end up, so an unaligned request takes every page
  // it touches.
  return PageSpan(base_address, size, &first, &page_count) &&
         AllocFixedLocked(first, page_count, allocation_type, protect);
}

bool BaseHeap::ReleaseLocked(uint32_t base_address, uint32_t* out_region_size) {
  if (!Contains(base_address)) {
    return false;
  }
  const uint32_t first = (base_address - heap_base_) / page_size_;
  // This has to be a copy: the loop below resets pages_[first] while the page count is still
  // needed.
  const Page page = pages_[first];
  // Only the exact start of an allocation is accepted. An address further inside it fails, as does
  // a second release of the same address.
  if (page.state == kMemoryStateFree || page.allocation_base_page != first ||
      base_address != heap_base_ + first * page_size_) {
    return false;
  }
  HostDecommit(base_address, page.allocation_page_count * page_size_);
  for (uint32_t i = first; i < first + page.allocation_page_count; ++i) {
    pages_[i] = Page{};
  }
  if (out_region_size) {
    *out_region_size = page.allocation_page_count * page_size_;
  }
  return true;
}

bool BaseHeap::Release(uint32_t base_address, uint32_t* out_region_size) {
  std::lock_guard lock(mutex_);
  return ReleaseLocked(base_address, out_region_size);
}

bool BaseHeap::Commit(uint32_t address, uint32_t size, uint32_t protect) {
  std::lock_guard lock(mutex_);
  uint32_t first = 0;
  uint32_t count = 0;
  // The pages need not belong to one allocation, but none may be free. Pages already committed are
  // accepted and take the new protection.
  if (!PageSpan(address, size, &first, &count) || !PagesAllocated(first, count)) {
    return false;
  }
  protect = NormalizeProtect(protect);
  if (!HostCommit(heap_base_ + first * page_size_, count * page_size_, protect)) {
    return false;
  }
  for (uint32_t i = first; i < first + count; ++i) {
    pages_[i].state |= kMemoryStateCommitted;
    pages_[i].current_protect = protect;
  }
  return true;
}

bool BaseHeap::Decommit(uint32_t address, uint32_t size) {
  std::lock_guard lock(mutex_);
  uint32_t first = 0;
  uint32_t count = 0;
  if (!PageSpan(address, size, &first, &count) || !PagesAllocated(first, count)) {
    return false;
  }
  HostDecommit(heap_base_ + first * page_size_, count * page_size_);
  for (uint32_t i = first; i < first + count; ++i) {
    // The pages stay part of their allocation and cannot be handed out again until it is released;
    // only the committed flag goes.
    pages_[i].state = kMemoryStateReserved;
  }
  return true;
}

bool BaseHeap::Protect(uint32_t address, uint32_t size, uint32_t protect, uint32_t* old_protect) {
  std::lock_guard lock(mutex_);
  uint32_t first = 0;
  uint32_t count = 0;
  if (!PageSpan(address, size, &first, &count)) {
    return false;
  }
  // All pages are checked before any is changed, so a range with one uncommitted page fails as a
  // whole.
  for (uint32_t i = first; i < first + count; ++i) {
    if (!(pages_[i].state & kMemoryStateCommitted)) {
      return false;
    }
  }
  // Only the first page's protection is reported, even if the pages of the range differ.
  if (old_protect) {
    *old_protect = pages_[first].current_protect;
  }
  if (!HostProtect(heap_base_ + first * page_size_, count * page_size_, protect)) {
    return false;
  }
  for (uint32_t i = first; i < first + count; ++i) {
    pages_[i].current_protect = protect;
  }
  return true;
}

// Describes the run of like pages that starts at the page holding the address. For a committed
// allocation of 4 pages whose third is then decommitted, a query at its start gives a region_size
// of 2 pages and an allocation_size of 4.
bool BaseHeap::QueryRegionInfo(uint32_t base_address, HeapAllocationInfo* out_info) {
  if (!out_info || !Contains(base_address)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  const uint32_t index = (base_address - heap_base_) / page_size_;
  const Page& page = pages_[index];
  HeapAllocationInfo info;
  info.base_address = heap_base_ + index * page_size_;
  uint32_t end = index + 1;
  if (page.state == kMemoryStateFree) {
    while (end < pages_.size() && pages_[end].state == kMemoryStateFree) {
      ++end;
    }
  } else {
    info.allocation_base = heap_base_ + page.allocation_base_page * page_size_;
    info.allocation_protect = page.allocation_protect;
    info.allocation_size = page.allocation_page_count * page_size_;
    info.protect = page.current_protect;
    const uint32_t allocation_end = page.allocation_base_page + page.allocation_page_count;
    // The run stops at the end of the allocation, so two neighbouring allocations with equal state
    // and protection are reported apart.
    while (end < allocation_end && pages_[end].state == page.state &&
           pages_[end].current_protect == page.current_protect) {
      ++end;
    }
  }
  info.state = page.state;
  info.region_size = (end - index) * page_size_;
  *out_info = info;
  return true;
}

bool BaseHeap::QuerySize(uint32_t address, uint32_t* out_size) {
  HeapAllocationInfo info;
  // Gives the size of the whole allocation, even when the address lies in the middle of it.
  if (!out_size || !QueryRegionInfo(address, &info) || info.state == kMemoryStateFree) {
    return false;
  }
  *out_size = info.allocation_size;
  return true;
}

bool BaseHeap::QueryProtect(uint32_t address, uint32_t* out_protect) {
  HeapAllocationInfo info;
  if (!out_protect || !QueryRegionInfo(address, &info) || info.state == kMemoryStateFree) {
    return false;
  }
  *out_protect = info.protect;
  return true;
}

// Here end is the last byte of the range, not one past it. The result is the access that all pages
// have in common: one read-only page among writable ones leaves read, and one uncommitted page
// gives 0.
uint32_t BaseHeap::QueryCommittedRangeAccess(uint32_t start, uint32_t end) {
  if (end < start || !Contains(start) || !Contains(end)) {
    return 0;
  }
  std::lock_guard lock(mutex_);
  uint32_t access = kRangeAccessRead | kRangeAccessWrite;
  for (uint32_t i = (start - heap_base_) / page_size_; i <= (end - heap_base_) / page_size_; ++i) {
    const Page& page = pages_[i];
    if (!(page.state & kMemoryStateCommitted)) {
      return 0;
    }
    uint32_t page_access = 0;
    if (page.current_protect & (kMemoryProtectRead | kMemoryProtectWrite)) {
      page_access |= kRangeAccessRead;
    }
    if (page.current_protect & kMemoryProtectWrite) {
      page_access |= kRangeAccessWrite;
    }
    access &= page_access;
  }
  return access;
}

uint64_t BaseHeap::committed_bytes() {
  std::lock_guard lock(mutex_);
  uint64_t total = 0;
  // Counts by walking the whole table, so the cost grows with the size of the heap and not with
  // what is in use.
  for (const Page& page : pages_) {
    if (page.state & kMemoryStateCommitted) {
      total += page_size_;
    }
  }
  return total;
}

VirtualHeap::VirtualHeap(Memory* memory, HeapType type, uint8_t* membase, uint32_t heap_base,
                         uint32_t heap_size, uint32_t page_size)
    : BaseHeap(memory, type, membase, heap_base, heap_size, page_size, 0) {}

}  // namespace vantor::memory
