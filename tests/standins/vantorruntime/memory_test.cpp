/*
 * Checks the guest address space against a new Memory for each test, mostly with fixed guest
 * addresses. The tests reach the same bytes by several routes: a guest address through
 * TranslateVirtual, the physical windows at 0xA0000000, 0xC0000000 and 0xE0000000, and the
 * physical view itself. Pages come from a heap found by address and must be committed before a
 * test touches them. The later tests register callbacks for a mapped range or for armed physical
 * pages, then store and compare a local log with what should have been reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "vantor/arch/exception_handler.h"
#include "vantor/memory.h"

namespace vantor::memory {
namespace {

constexpr uint32_t kRW = kMemoryProtectRead | kMemoryProtectWrite;
constexpr uint32_t kReserveCommit = kMemoryAllocationReserve | kMemoryAllocationCommit;

// Each test gets its own Memory, so allocations, mapped ranges and callbacks of one test cannot
// show up in another.
class MemoryTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on
  // memory that was not set up.
  void SetUp() override { ASSERT_TRUE(memory.Initialize()); }
  Memory memory;
};

// The rule is host = virtual_membase + guest, with 0x1000 more from 0xE0000000 upwards, and guest
// address 0 becomes a null pointer. 0xDFFFFFFF and 0xE0000000 are tested as a pair because the
// extra offset starts exactly between them.
TEST_F(MemoryTest, HostAddressRule) {
  EXPECT_EQ(memory.TranslateVirtual(0), nullptr);
  EXPECT_EQ(memory.TranslateVirtual(0x82000000u), memory.virtual_membase() + 0x82000000u);
  EXPECT_EQ(memory.TranslateVirtual(0xDFFFFFFFu), memory.virtual_membase() + 0xDFFFFFFFu);
  EXPECT_EQ(memory.TranslateVirtual(0xE0000000u), memory.virtual_membase() + 0xE0001000u);
  EXPECT_EQ(memory.physical_membase(), memory.virtual_membase() + 0x100000000ull);
  EXPECT_EQ(memory.LookupHeap(0xE0000000u)->host_address_offset(), 0x1000u);
  EXPECT_EQ(memory.LookupHeap(0xA0000000u)->host_address_offset(), 0u);
  // No heap covers this address, so the lookup answers null. The mapped range test below puts its
  // callbacks here.
  EXPECT_EQ(memory.LookupHeap(0x7FC80000u), nullptr);

  // The way back has to undo the same offset: 0xE0012345 lies at membase + 0xE0013345 and must
  // return as 0xE0012345. A pointer into the physical view has no guest address of its own and is
  // answered as its 0xA0000000 alias, while a host pointer outside guest memory gives 0.
  EXPECT_EQ(memory.HostToGuestVirtual(memory.TranslateVirtual(0x82001234u)), 0x82001234u);
  EXPECT_EQ(memory.HostToGuestVirtual(memory.TranslateVirtual(0xE0012345u)), 0xE0012345u);
  EXPECT_EQ(memory.HostToGuestVirtual(memory.physical_membase() + 0x5000), 0xA0005000u);
  int host_variable = 0;
  EXPECT_EQ(memory.HostToGuestVirtual(&host_variable), 0u);

  // A window address loses its window base, and the 0xE0000000 window then adds its 0x1000:
  // 0xE0012340 becomes 0x12340 + 0x1000 = 0x13340. An address outside the windows answers
  // 0xFFFFFFFF, since 0 is a valid physical address.
  EXPECT_EQ(memory.GetPhysicalAddress(0xA0012340u), 0x00012340u);
  EXPECT_EQ(memory.GetPhysicalAddress(0xC1000000u), 0x01000000u);
  EXPECT_EQ(memory.GetPhysicalAddress(0xE0012340u), 0x00013340u);
  EXPECT_EQ(memory.GetPhysicalAddress(0x82000000u), 0xFFFFFFFFu);
}

TEST_F(MemoryTest, PhysicalWindowsAliasThePhysicalView) {
  // Commit the same physical pages through each window in turn and check that a
  // store through the window is seen in the physical view.
  const uint32_t p = 0x01000000u + 0x2468u;
  // The window's first guest address, and the page size its allocations are aligned to.
  struct Window {
    uint32_t base;
    uint32_t page;
  };
  for (const Window& window : {Window{0xA0000000u, 0x10000u}, Window{0xC0000000u, 0x1000000u},
                               Window{0xE0000000u, 0x1000u}}) {
    SCOPED_TRACE(window.base);
    BaseHeap* heap = memory.LookupHeap(window.base);
    ASSERT_NE(heap, nullptr);
    // Guest address whose physical address is p.
    const uint32_t guest = window.base + p - heap->host_address_offset();
    // AllocFixed is given a page-aligned start. For 0xE0000000, p = 0x01002468 gives guest
    // 0xE1001468 and allocation 0xE1001000, which is physical 0x01002000. For 0xC0000000 the 16
    // MiB page gives 0xC1000000.
    const uint32_t allocation = guest & ~(window.page - 1);
    ASSERT_TRUE(heap->AllocFixed(allocation, window.page, window.page, kReserveCommit, kRW));
    ASSERT_EQ(memory.GetPhysicalAddress(guest), p);

    // The low byte names the window, 0xCAFE00A0 for the first, so a value left from an earlier
    // round cannot pass for this one.
    store_and_swap<uint32_t>(memory.TranslateVirtual(guest), 0xCAFE0000u | (window.base >> 24));
    EXPECT_EQ(load_and_swap<uint32_t>(memory.physical_membase() + p), 0xCAFE0000u | (window.base >> 24));
    // And the raw host window at base + window + p is physical p as well.
    EXPECT_EQ(memory.virtual_membase() + window.base + p, memory.TranslateVirtual(guest));

    // Physical pages are shared: another window cannot take them meanwhile.
    BaseHeap* a0 = memory.LookupHeap(0xA0000000u);
    // The 64 KiB asked for here start at physical 0x01000000 and include p, so they collide with
    // what the 0xC0000000 or 0xE0000000 window holds. The first round is left out because there
    // the 0xA0000000 window is itself the holder.
    if (window.base != 0xA0000000u) {
      EXPECT_FALSE(a0->AllocFixed(0xA0000000u + (p & ~0xFFFFu), 0x10000u, 0x10000u, kReserveCommit, kRW));
    }
    // The next round commits the same physical pages through another window, which would be
    // refused if this one still held them.
    ASSERT_TRUE(heap->Release(allocation));
    // Released physical memory reads as zero in every view.
    EXPECT_EQ(load_and_swap<uint32_t>(memory.physical_membase() + p), 0u);
  }
}

TEST_F(MemoryTest, PhysicalWindowsNeverShareAllocations) {
  std::vector<std::pair<uint32_t, uint32_t>> taken;  // physical start, size
  // Two windows come up twice, so a new block is compared both with blocks of other windows and
  // with an earlier block of its own.
  for (uint32_t base : {0xA0000000u, 0xC0000000u, 0xE0000000u, 0xA0000000u, 0xE0000000u}) {
    BaseHeap* heap = memory.LookupHeap(base);
    uint32_t address = 0;
    ASSERT_TRUE(heap->Alloc(0x8000u, 0, kReserveCommit, kRW, false, &address));
    uint32_t size = 0;
    // A heap may round 0x8000 up to its own page size, so the overlap check uses the size actually
    // taken.
    ASSERT_TRUE(heap->QuerySize(address, &size));
    const uint32_t physical = memory.GetPhysicalAddress(address);
    for (const auto& [start, length] : taken) {
      // Ranges are half open: blocks that merely touch, one ending at 0x10000 and the next
      // starting there, do not overlap.
      EXPECT_TRUE(physical + size <= start || start + length <= physical)
          << std::hex << physical << " overlaps " << start;
    }
    taken.emplace_back(physical, size);
  }
}

TEST_F(MemoryTest, SystemHeapAllocAnswersZeroWhenItCannotAllocate) {
  const uint32_t address = memory.SystemHeapAlloc(96, 32);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(address % 32, 0u);
  // The end of the queried range is inclusive, so 96 bytes end at address + 95.
  EXPECT_EQ(memory.LookupHeap(address)->QueryCommittedRangeAccess(address, address + 95),
            kRangeAccessRead | kRangeAccessWrite);
  std::memset(memory.TranslateVirtual(address), 0xAB, 96);

  const uint32_t physical = memory.SystemHeapAlloc(0x10000, 4096, kSystemHeapPhysical);
  ASSERT_NE(physical, 0u);
  EXPECT_NE(memory.GetPhysicalAddress(physical), 0xFFFFFFFFu);

  // Neither an empty request nor one too large for its heap may yield an address; callers can test
  // for 0 alone.
  EXPECT_EQ(memory.SystemHeapAlloc(0), 0u);
  EXPECT_EQ(memory.SystemHeapAlloc(0xF0000000u), 0u);
  EXPECT_EQ(memory.SystemHeapAlloc(0x30000000u, 32, kSystemHeapPhysical), 0u);

  // Fill the system heap until it refuses, then a freed block is usable again.
  std::vector<uint32_t> blocks;
  uint32_t block = 0;
  // The bound stops a heap that never refuses: 64 blocks of 64 MiB would be the whole 4 GiB guest
  // address space.
  while ((block = memory.SystemHeapAlloc(0x4000000u)) != 0) {
    blocks.push_back(block);
    ASSERT_LT(blocks.size(), 64u);
  }
  EXPECT_FALSE(blocks.empty());
  // A refusal must be repeatable, and freeing one block must be enough to make the same size fit
  // again.
  EXPECT_EQ(memory.SystemHeapAlloc(0x4000000u), 0u);
  uint32_t freed_size = 0;
  memory.SystemHeapFree(blocks.back(), &freed_size);
  EXPECT_EQ(freed_size, 0x4000000u);
  EXPECT_NE(memory.SystemHeapAlloc(0x4000000u), 0u);
}

TEST_F(MemoryTest, RegionInfoAndCommittedRangeAccess) {
  BaseHeap* heap = memory.LookupHeap(0x40000000u);
  uint32_t address = 0;
  // Three 64 KiB pages are reserved but not committed. Access is reported for committed pages
  // only, so the query below gives 0 even though kRW was passed.
  ASSERT_TRUE(heap->Alloc(0x30000u, 0x10000u, kMemoryAllocationReserve, kRW, false, &address));

  HeapAllocationInfo info;
  ASSERT_TRUE(heap->QueryRegionInfo(address, &info));
  EXPECT_EQ(info.allocation_base, address);
  EXPECT_EQ(info.allocation_size, 0x30000u);
  EXPECT_EQ(info.state, kMemoryStateReserved);
  EXPECT_EQ(heap->QueryCommittedRangeAccess(address, address + 3), 0u);

  // Only the middle page is committed. A region is a run of pages in the same state, so its size
  // is 0x10000, while allocation_base still points at the start of the whole reservation.
  ASSERT_TRUE(heap->Commit(address + 0x10000u, 0x10000u, kRW));
  ASSERT_TRUE(heap->QueryRegionInfo(address + 0x10000u, &info));
  // The state is a set of bits, so the committed bit is tested by itself; a page that is only
  // reserved compares equal to the plain reserved value above.
  EXPECT_EQ(info.state & kMemoryStateCommitted, kMemoryStateCommitted);
  EXPECT_EQ(info.region_size, 0x10000u);
  EXPECT_EQ(info.allocation_base, address);
  EXPECT_EQ(heap->QueryCommittedRangeAccess(address + 0x10000u, address + 0x1FFFFu),
            kRangeAccessRead | kRangeAccessWrite);
  // A range reaching into a page that is only reserved is not committed.
  EXPECT_EQ(heap->QueryCommittedRangeAccess(address + 0x1FFFEu, address + 0x20001u), 0u);

  uint32_t old_protect = 0;
  ASSERT_TRUE(heap->Protect(address + 0x10000u, 0x10000u, kMemoryProtectRead, &old_protect));
  EXPECT_EQ(old_protect, kRW);
  EXPECT_EQ(heap->QueryCommittedRangeAccess(address + 0x10000u, address + 0x10003u), kRangeAccessRead);

  EXPECT_FALSE(heap->Release(address + 0x10000u));  // not the allocation's base
  ASSERT_TRUE(heap->Release(address));
  ASSERT_TRUE(heap->QueryRegionInfo(address, &info));
  EXPECT_EQ(info.state, kMemoryStateFree);

  // The physical page table reports what the windows committed.
  BaseHeap* e0 = memory.LookupHeap(0xE0000000u);
  uint32_t block = 0;
  ASSERT_TRUE(e0->Alloc(0x2000u, 0, kReserveCommit, kRW, false, &block));
  ASSERT_TRUE(memory.GetPhysicalHeap()->QueryRegionInfo(memory.GetPhysicalAddress(block), &info));
  EXPECT_EQ(info.state & kMemoryStateCommitted, kMemoryStateCommitted);
  ASSERT_TRUE(e0->Release(block));
  // The address conversion needs no live allocation, as HostAddressRule shows, so it can still be
  // used on the released block.
  ASSERT_TRUE(memory.GetPhysicalHeap()->QueryRegionInfo(memory.GetPhysicalAddress(block), &info));
  EXPECT_EQ(info.state, kMemoryStateFree);
}

// The flag chooses between physical and virtual heaps, the size chooses among them. 0x4000 has no
// heap of its own and goes to the 0xA0000000 one. No virtual heap serves 16 MiB pages, so callers
// have to expect null.
TEST_F(MemoryTest, LookupHeapByType) {
  EXPECT_EQ(memory.LookupHeapByType(true, 0x1000u)->heap_base(), 0xE0000000u);
  EXPECT_EQ(memory.LookupHeapByType(true, 0x4000u)->heap_base(), 0xA0000000u);
  EXPECT_EQ(memory.LookupHeapByType(true, 0x1000000u)->heap_base(), 0xC0000000u);
  EXPECT_EQ(memory.LookupHeapByType(false, 0x1000u)->heap_base(), 0x00000000u);
  EXPECT_EQ(memory.LookupHeapByType(false, 0x10000u)->heap_base(), 0x40000000u);
  EXPECT_EQ(memory.LookupHeapByType(false, 0x1000000u), nullptr);
}

// What the range callbacks were given, in call order.
struct MmioLog {
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::vector<uint32_t> reads;
};

TEST_F(MemoryTest, VirtualMappedRangeReachesItsCallbacks) {
  MmioLog log;
  // The callbacks capture nothing and reach the log through the context pointer. Returning the
  // inverted address ties the loaded value to the address passed in: 0x7FC80010 reads as
  // 0x8037FFEF.
  auto read = [](void* context, uint32_t address) -> uint32_t {
    static_cast<MmioLog*>(context)->reads.push_back(address);
    return address ^ 0xFFFFFFFFu;
  };
  auto write = [](void* context, uint32_t address, uint32_t value) {
    static_cast<MmioLog*>(context)->writes.emplace_back(address, value);
  };
  // The range runs from 0x7FC80000 to 0x7FCFFFFF, and every address in it gives the base when
  // masked with 0xFFF80000. The second call is refused because 0x7FCC0000 lies inside that range;
  // the third is refused although it is clear of it.
  ASSERT_TRUE(memory.AddVirtualMappedRange(0x7FC80000u, 0xFFF80000u, 0x80000u, &log, read, write));
  EXPECT_FALSE(memory.AddVirtualMappedRange(0x7FCC0000u, 0xFFFC0000u, 0x1000u, &log, read, write));
  EXPECT_FALSE(memory.AddVirtualMappedRange(0x80000000u, 0xFFF80000u, 0x1000u, &log, read, write));

  // The last word of the range and the first address behind it.
  EXPECT_TRUE(memory.IsVirtualMappedRange(0x7FCFFFFCu));
  EXPECT_FALSE(memory.IsVirtualMappedRange(0x7FD00000u));
  // The callbacks see the full guest address, not an offset into the range, and values pass
  // through them without a byte swap.
  EXPECT_EQ(memory.LoadGuest32(0x7FC80010u), 0x7FC80010u ^ 0xFFFFFFFFu);
  memory.StoreGuest32(0x7FCFFFFCu, 0x12345678u);
  ASSERT_EQ(log.writes.size(), 1u);
  EXPECT_EQ(log.writes[0], std::make_pair(0x7FCFFFFCu, 0x12345678u));
  EXPECT_EQ(log.reads, std::vector<uint32_t>{0x7FC80010u});

  // Ordinary guest words are plain big-endian memory.
  const uint32_t address = memory.SystemHeapAlloc(16);
  memory.StoreGuest32(address, 0xA1B2C3D4u);
  EXPECT_EQ(memory.TranslateVirtual(address)[0], 0xA1);
  EXPECT_EQ(memory.LoadGuest32(address), 0xA1B2C3D4u);
}

struct InvalidationLog {
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

TEST_F(MemoryTest, PhysicalWriteInvalidation) {
  InvalidationLog log;
  // The callback returns the start and length it has dealt with. Returning its own arguments
  // claims just the reported bytes, yet the whole page goes quiet, as the store at 0x1808 shows.
  void* handle = memory.RegisterPhysicalMemoryInvalidationCallback(
      [](void* context, uint32_t start, uint32_t length, bool) {
        static_cast<InvalidationLog*>(context)->calls.emplace_back(start, length);
        return std::make_pair(start, length);
      },
      &log);
  ASSERT_NE(handle, nullptr);
  BaseHeap* a0 = memory.LookupHeap(0xA0000000u);
  uint32_t block = 0;
  ASSERT_TRUE(a0->Alloc(0x20000u, 0, kReserveCommit, kRW, false, &block));
  const uint32_t physical = memory.GetPhysicalAddress(block);

  // No notification before the range is armed.
  memory.StoreGuest32(block + 0x100u, 1);
  EXPECT_TRUE(log.calls.empty());

  // Arms two 4 KiB pages, offsets 0x1000 to 0x2FFF of the block.
  memory.EnablePhysicalMemoryAccessCallbacks(physical + 0x1000u, 0x2000u, true, false);
  memory.StoreGuest32(block + 0x100u, 2);  // outside the armed pages
  EXPECT_TRUE(log.calls.empty());
  memory.StoreGuest32(block + 0x1804u, 3);
  ASSERT_EQ(log.calls.size(), 1u);
  // StoreGuest32 knows what it writes, so the exact four bytes are reported and not the page
  // around them.
  EXPECT_EQ(log.calls[0], std::make_pair(physical + 0x1804u, 4u));
  // The callback handled that page; the other armed page still reports.
  memory.StoreGuest32(block + 0x1808u, 4);
  EXPECT_EQ(log.calls.size(), 1u);
  // Reports a write without performing one. Its result tells whether a callback was reached.
  EXPECT_TRUE(memory.NotifyGuestWrite(block + 0x2000u, 0x10u));
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[1], std::make_pair(physical + 0x2000u, 0x10u));

  // A simulated write straight to physical memory, after re-arming.
  memory.EnablePhysicalMemoryAccessCallbacks(physical, 0x1000u, true, false);
  // 0xFF0 + 0x20 ends at 0x1010, so the write starts in the armed page and runs into one disarmed
  // earlier. It counts as one call.
  EXPECT_TRUE(memory.TriggerPhysicalMemoryCallbacks(physical + 0xFF0u, 0x20u));
  EXPECT_EQ(log.calls.size(), 3u);

  memory.UnregisterPhysicalMemoryInvalidationCallback(handle);
  // Arming with no callback registered is allowed, but a trigger then answers false.
  memory.EnablePhysicalMemoryAccessCallbacks(physical, 0x1000u, true, false);
  EXPECT_FALSE(memory.TriggerPhysicalMemoryCallbacks(physical, 4));
  EXPECT_EQ(log.calls.size(), 3u);
}

// Translated code stores through plain pointers: an armed page faults, the
// callbacks hear of its page, and the store lands.
TEST_F(MemoryTest, DirectStoresIntoArmedPagesReachTheCallbacks) {
  static int crash_handler_calls = 0;
  const auto crash_handler = [](arch::Exception*, void*) {
    // Returning false leaves the exception unhandled. Being last in order, this handler counts
    // only faults that no handler before it resolved.
    ++crash_handler_calls;
    return false;
  };
  arch::ExceptionHandler::Install(crash_handler, nullptr, arch::ExceptionHandler::Order::kLast);
  // With answer false the callback returns an empty range, claiming none of the reported page.
  struct Log {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    bool answer = true;
  } log;
  void* handle = memory.RegisterPhysicalMemoryInvalidationCallback(
      [](void* context, uint32_t start, uint32_t length, bool) {
        auto* log = static_cast<Log*>(context);
        log->calls.emplace_back(start, length);
        return log->answer ? std::make_pair(start, length) : std::make_pair(0u, 0u);
      },
      &log);
  BaseHeap* a0 = memory.LookupHeap(0xA0000000u);
  uint32_t block = 0;
  ASSERT_TRUE(a0->Alloc(0x20000u, 0, kReserveCommit, kRW, false, &block));
  const uint32_t physical = memory.GetPhysicalAddress(block);
  // Window and view are two host mappings of the same physical bytes, so a store through one can
  // be read back through the other. The volatile pointers keep the compiler from dropping or
  // merging accesses.
  auto window = [&](uint32_t offset) { return reinterpret_cast<volatile uint32_t*>(memory.TranslateVirtual(block + offset)); };
  auto view = [&](uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(memory.TranslatePhysical(physical + offset));
  };
  // The callbacks run in the fault handler: the fence keeps the compiler from
  // reading the log from before the store.
  auto store = [](volatile uint32_t* at, uint32_t value) {
    *at = value;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  };

  memory.EnablePhysicalMemoryAccessCallbacks(physical + 0x1000u, 0x2000u, true, false);
  store(window(0x100u), 1);  // outside the armed pages
  EXPECT_TRUE(log.calls.empty());
  store(window(0x1804u), 0x11223344u);
  ASSERT_EQ(log.calls.size(), 1u);
  // A fault is reported by page: the store at 0x1804 arrives as start 0x1000 with length 0x1000,
  // unlike the exact range StoreGuest32 gives.
  EXPECT_EQ(log.calls[0], std::make_pair(physical + 0x1000u, 0x1000u));
  EXPECT_EQ(*view(0x1804u), 0x11223344u);
  store(window(0x1808u), 2);  // disarmed now
  EXPECT_EQ(log.calls.size(), 1u);
  // The other armed page is protected in the physical view as well.
  store(view(0x2010u), 3);
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[1], std::make_pair(physical + 0x2000u, 0x1000u));
  EXPECT_EQ(*window(0x2010u), 3u);

  // Re-armed, a page whose callback hands back nothing still takes the store.
  log.answer = false;
  memory.EnablePhysicalMemoryAccessCallbacks(physical + 0x1000u, 0x1000u, true, false);
  store(window(0x1000u), 4);
  ASSERT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(*view(0x1000u), 4u);
  // The page was opened by the first store even though the callback claimed nothing, so this one
  // goes through unreported.
  store(window(0x1004u), 5);
  EXPECT_EQ(log.calls.size(), 3u);

  // Disarming opens the page again without a callback.
  memory.EnablePhysicalMemoryAccessCallbacks(physical + 0x1000u, 0x1000u, true, false);
  // The third argument arms when true and disarms when false.
  memory.EnablePhysicalMemoryAccessCallbacks(physical + 0x1000u, 0x1000u, false, false);
  store(window(0x1000u), 6);
  EXPECT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(crash_handler_calls, 0);  // no resolved fault reached the crash handler
  arch::ExceptionHandler::Uninstall(crash_handler, nullptr);
  // The callback holds a pointer to the local log, and memory outlives this function, so the
  // registration has to end here.
  memory.UnregisterPhysicalMemoryInvalidationCallback(handle);
}

TEST_F(MemoryTest, HostProtectReportsThePreviousAccess) {
  const uint32_t address = memory.SystemHeapAlloc(0x1000, 0x1000);
  uint8_t* host = memory.TranslateVirtual(address);
  PageAccess old_access = PageAccess::kNoAccess;
  // Host protection works on whole pages, so four bytes are enough to change the page. That is why
  // the block is a page long and page aligned.
  ASSERT_TRUE(Protect(host, 4, PageAccess::kReadOnly, &old_access));
  EXPECT_EQ(old_access, PageAccess::kReadWrite);
  // Write access has to be back before the store below, which would otherwise fault.
  ASSERT_TRUE(Protect(host, 4, PageAccess::kReadWrite, &old_access));
  EXPECT_EQ(old_access, PageAccess::kReadOnly);
  host[0] = 7;
  EXPECT_EQ(host[0], 7);
}

}  // namespace
}  // namespace vantor::memory
