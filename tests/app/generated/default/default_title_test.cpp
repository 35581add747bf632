// The stand-in title boots on the runtime core: its image record binds, its
// entry point runs on a guest thread, calls the import thunk and returns 0.
#include <gtest/gtest.h>

#include <string>

#include <vantor/byte_order.h>
#include <vantor/clock.h>
#include <vantor/function_dispatcher.h>
#include <vantor/memory.h>
#include <vantor/thread_state.h>

#include "ppc_recomp_shared.h"

namespace {

TEST(DefaultTitle, ImageRecordDescribesTheTable) {
  const vantor::PPCImageInfo& image = ppc_image_info;
  EXPECT_EQ(image.image_base, PPC_IMAGE_BASE);
  EXPECT_EQ(image.vantorcrt_heap, 0);
  const uint8_t flags[8] = {0, 1, 1, 1, 0, 1, 0, 1};
  EXPECT_TRUE(std::equal(std::begin(flags), std::end(flags), image.flags));
  uint32_t previous = 0;
  size_t count = 0;
  for (const PPCFuncMapping* entry = image.func_mappings; entry->guest || entry->host; ++entry, ++count) {
    EXPECT_GT(entry->guest, previous) << "table must ascend";
    EXPECT_GE(entry->guest, image.code_base);
    EXPECT_LT(entry->guest, image.code_base + image.code_size);
    EXPECT_NE(entry->host, nullptr);
    previous = entry->guest;
  }
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(image.func_mappings[0].guest, PPC_ENTRY_POINT);
}

TEST(DefaultTitle, EntryPointRunsCallsTheThunkAndReturns) {
  vantor::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  const vantor::PPCImageInfo& image = ppc_image_info;
  ASSERT_TRUE(memory.LookupHeap(image.image_base)
                  ->AllocFixed(image.image_base, image.image_size, 0,
                               vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit, 0));
  vantor::runtime::FunctionDispatcher dispatcher(&memory);
  ASSERT_TRUE(dispatcher.RegisterImage(image));
  vantor::runtime::FunctionDispatcher::SetActive(&dispatcher);
  EXPECT_EQ(dispatcher.GetFunction(0x82011000u), &__imp__KeQueryPerformanceFrequency);

  const uint32_t stack = memory.SystemHeapAlloc(0x10000, 0x1000);
  ASSERT_NE(stack, 0u);
  vantor::runtime::ThreadState state(&memory, 1, stack + 0x10000 - 0x10);
  vantor::runtime::ThreadState::Scope scope(&state);
  PPCContext& ctx = *state.context();
  ctx.lr = 0xBCBCBCBCu;
  dispatcher.GetFunction(PPC_ENTRY_POINT)(ctx, memory.virtual_membase());
  vantor::runtime::FunctionDispatcher::SetActive(nullptr);

  EXPECT_EQ(ctx.r3.u64, 0u);
  EXPECT_EQ(ctx.r1.u32, stack + 0x10000 - 0x10) << "stack restored";
  EXPECT_EQ(ctx.lr, 0xBCBCBCBCu) << "return address restored";
  const uint8_t* data = memory.TranslateVirtual(PPC_DATA_BASE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 16), "CORVANTH VALDRUN");
  EXPECT_EQ(vantor::load_and_swap<uint64_t>(data + 0x20), vantor::Clock::guest_tick_frequency());
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    sum = ((sum << 1) | (sum >> 31)) + data[i];
  }
  EXPECT_EQ(vantor::load_and_swap<uint32_t>(data + 0x28), sum);
}

}  // namespace
