/*
 * Checks how guest code addresses are bound to host functions and how indirect calls reach them.
 * The fixture sets up guest memory, allocates the image range, registers the image and makes the
 * dispatcher active, in that order. Calls then go either through the table in guest memory or, for
 * targets the table doesn't cover, through the runtime, and the context's pending target shows
 * which way was taken. The last test covers the binding of a thread state to the host thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vantor/function_dispatcher.h"
#include "vantor/image_info.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace vantor::runtime {
namespace {

constexpr uint32_t kImageBase = 0x82000000u;
constexpr uint32_t kImageSize = 0x20000u;
// The code range ends at 0x82009000. With the extra 64 KiB the table covers targets up to
// 0x82019000, still inside the image, which ends at 0x82020000.
constexpr uint32_t kCodeBase = 0x82001000u;
constexpr uint32_t kCodeSize = 0x8000u;

// Each function leaves a different number in r3, so the result of Call tells which one ran.
void SetsR3To1(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 1; }
void SetsR3To2(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 2; }
void SetsR3To3(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 3; }

// The image record is given no count, so the zero entry ends the list.
const PPCFuncMapping kFunctions[] = {
    {kCodeBase, SetsR3To1},
    {kCodeBase + 0x40, SetsR3To2},
    {0, nullptr},
};

PPCImageInfo MakeImage() {
  PPCImageInfo image{};
  image.code_base = kCodeBase;
  image.code_size = kCodeSize;
  image.image_base = kImageBase;
  image.image_size = kImageSize;
  image.func_mappings = kFunctions;
  return image;
}

TEST(Records, LayoutOfTheSharedRecords) {
  EXPECT_EQ(sizeof(PPCImageInfo), 48u);
  EXPECT_GE(sizeof(PPCContext), 2640u);
  EXPECT_TRUE(std::is_trivially_copyable_v<PPCContext>);
  PPCContext ctx{};
  ctx.r3.u64 = 0xFFFFFFFF00000005ull;
  EXPECT_EQ(ctx.r3.u32, 5u);
  EXPECT_EQ(ctx.r3.s64, static_cast<int64_t>(0xFFFFFFFF00000005ull));
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    ASSERT_TRUE(memory.LookupHeap(kImageBase)
                    ->AllocFixed(kImageBase, kImageSize, 0,
                                 memory::kMemoryAllocationReserve | memory::kMemoryAllocationCommit, 0));
    image = MakeImage();
    ASSERT_TRUE(dispatcher.RegisterImage(image));
    FunctionDispatcher::SetActive(&dispatcher);
  }
  // Clears the active pointer before the fixture's dispatcher is destroyed.
  void TearDown() override { FunctionDispatcher::SetActive(nullptr); }
  // The context starts zeroed, so pending stays 0 when the table answers and holds the target when
  // the runtime had to resolve it.
  int Call(uint32_t target) {
    PPCContext ctx{};
    CallIndirect(image, ctx, memory.virtual_membase(), target);
    pending = ctx.pending_target;
    return static_cast<int>(ctx.r3.u64);
  }
  // Declared before the dispatcher, which keeps its address, and so destroyed after it.
  memory::Memory memory;
  FunctionDispatcher dispatcher{&memory};
  PPCImageInfo image{};
  uint32_t pending = 0;
};

TEST_F(DispatcherTest, BindsTheFunctionTable) {
  EXPECT_EQ(dispatcher.GetFunction(kCodeBase), &SetsR3To1);
  EXPECT_EQ(dispatcher.GetFunction(kCodeBase + 0x40), &SetsR3To2);
  EXPECT_EQ(dispatcher.GetFunction(kCodeBase + 4), nullptr);
  EXPECT_EQ(Call(kCodeBase + 0x40), 2);
  EXPECT_EQ(pending, 0u);  // answered by the table
  EXPECT_EQ(ResolveIndirectFunction(kCodeBase), &SetsR3To1);
}

TEST_F(DispatcherTest, TableCoversCodeSizePlus64KiB) {
  // The last slot of the table is looked up in guest memory.
  dispatcher.SetFunction(kCodeBase + kCodeSize + 0xFFFC, SetsR3To3);
  uint64_t slot = 0;
  // Four bytes of guest code have one 8-byte slot, so the code offset doubles: 0x17FFC becomes
  // 0x2FFF8. The slot holds a plain host pointer, read without a byte swap.
  std::memcpy(&slot,
              memory.TranslateVirtual(image.indirect_table_address()) + (kCodeSize + 0xFFFC) * 2, 8);
  EXPECT_EQ(slot, reinterpret_cast<uint64_t>(&SetsR3To3));
  EXPECT_EQ(Call(kCodeBase + kCodeSize + 0xFFFC), 3);
  EXPECT_EQ(pending, 0u);

  // Past the table, and below the code base, the runtime resolves the target.
  dispatcher.SetFunction(kCodeBase + kCodeSize + 0x10000, SetsR3To2);
  // 0x82019000 is the first address past the table.
  EXPECT_EQ(Call(kCodeBase + kCodeSize + 0x10000), 2);
  EXPECT_EQ(pending, kCodeBase + kCodeSize + 0x10000);
  dispatcher.SetFunction(kCodeBase - 4, SetsR3To1);
  EXPECT_EQ(Call(kCodeBase - 4), 1);
  EXPECT_EQ(pending, kCodeBase - 4);
}

TEST_F(DispatcherTest, RefusesEntriesOutsideTheImage) {
  const PPCFuncMapping outside[] = {{0x90000000u, SetsR3To1}, {0, nullptr}};
  PPCImageInfo bad = MakeImage();
  bad.func_mappings = outside;
  EXPECT_FALSE(dispatcher.RegisterImage(bad));
  bad.func_mappings = nullptr;
  EXPECT_FALSE(dispatcher.RegisterImage(bad));
}

TEST_F(DispatcherTest, UnboundTargetEndsTheProcess) {
  // This style runs the test binary anew for the child process instead of going on from a bare
  // fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        InitLoggingEarly();
        Call(kCodeBase + 8);
      },
      "unbound guest address 82001008");
}

TEST(ThreadState, NullOnHostThreadsAndBoundInScope) {
  memory::Memory memory;
  EXPECT_EQ(ThreadState::Get(), nullptr);
  ThreadState state(&memory, 7, 0x70000000u, 0x7FFF0000u);
  {
    ThreadState::Scope scope(&state);
    ASSERT_EQ(ThreadState::Get(), &state);
    EXPECT_EQ(ThreadState::Get()->memory(), &memory);
    EXPECT_EQ(ThreadState::Get()->thread_id(), 7u);
    EXPECT_EQ(ThreadState::Get()->context()->r1.u32, 0x70000000u);
    EXPECT_EQ(ThreadState::Get()->context()->r13.u32, 0x7FFF0000u);
    // Starts non-null, so the null seen afterwards proves that the binding belongs to one host
    // thread.
    ThreadState* elsewhere = &state;
    std::thread([&] { elsewhere = ThreadState::Get(); }).join();
    EXPECT_EQ(elsewhere, nullptr);
  }
  EXPECT_EQ(ThreadState::Get(), nullptr);
}

}  // namespace
}  // namespace vantor::runtime
