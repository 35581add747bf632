// The renderer's one checked guest reader: only committed, readable ranges are
// copied; words come in host order; the 0xE0000000 window reads its physical
// pages; the memory is the calling guest thread's, else the renderer's.
#include "gpu/host/guest_reads.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu::host {
namespace {

TEST(GuestReads, CopiesOnlyCommittedReadableRanges) {
  vantor::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  const std::uint32_t address = memory.SystemHeapAlloc(0x2000, 0x1000);
  ASSERT_NE(address, 0u);
  std::uint8_t* host = memory.TranslateVirtual(address);
  for (int i = 0; i < 16; ++i) host[i] = static_cast<std::uint8_t>(i + 1);

  std::uint8_t out[16] = {};
  EXPECT_TRUE(ReadGuestMemory(&memory, address, out, sizeof(out)));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[15], 16);

  std::uint8_t untouched[4] = {9, 9, 9, 9};
  EXPECT_FALSE(ReadGuestMemory(&memory, 0, untouched, 4));
  EXPECT_FALSE(ReadGuestMemory(nullptr, address, untouched, 4));
  EXPECT_FALSE(ReadGuestMemory(&memory, address, untouched, 0));
  EXPECT_FALSE(ReadGuestMemory(&memory, 0x7FC80000u, untouched, 4));  // no heap
  EXPECT_FALSE(ReadGuestMemory(&memory, address + 0x1FF0, untouched, 0x100));  // runs past the allocation
  EXPECT_FALSE(ReadGuestMemory(&memory, 0xFFFFFFF0u, untouched, 0x10));  // reaches 2^32
  EXPECT_EQ(untouched[0], 9);
}

TEST(GuestReads, WordsThroughTheCallingThreadsMemoryAndThePhysicalWindow) {
  vantor::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  vantor::runtime::ThreadState thread(&memory, 1);
  std::uint32_t word = 7;
  EXPECT_FALSE(ReadGuestWord(0x100, word)) << "no thread bound and no renderer memory";
  vantor::runtime::ThreadState::Scope bound(&thread);
  EXPECT_EQ(CallingGuestMemory(), &memory);

  const std::uint32_t address = memory.SystemHeapAlloc(64, 16);
  vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(address), 0x11223344);
  vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(address + 4), 0x55667788);
  std::uint32_t words[2] = {};
  ASSERT_TRUE(ReadGuestWords(address, words, 2));
  EXPECT_EQ(words[0], 0x11223344u);
  EXPECT_EQ(words[1], 0x55667788u);
  EXPECT_FALSE(ReadGuestWord(60, word)) << "a null device's word";
  EXPECT_EQ(word, 7u);

  // The 0xE0000000 window: its addresses sit 0x1000 below the physical pages they read.
  constexpr std::uint32_t kWindow = 0xE0345000u;
  vantor::memory::BaseHeap* heap = memory.LookupHeap(kWindow);
  ASSERT_NE(heap, nullptr);
  ASSERT_TRUE(heap->AllocFixed(kWindow, 0x1000, 0x1000,
                               vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                               vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite));
  vantor::store_and_swap<std::uint32_t>(memory.TranslatePhysical(0x00345000u + 0x1000 + 60), 0xCAFEF00D);
  ASSERT_TRUE(ReadGuestWord(kWindow + 60, word));
  EXPECT_EQ(word, 0xCAFEF00Du);
}

}  // namespace
}  // namespace gpu::host
