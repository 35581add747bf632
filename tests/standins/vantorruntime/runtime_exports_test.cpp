/*
 * Calls the kernel exports the way guest code does: arguments go into registers from r3 up, and
 * the result comes back in r3. Each test binds lambdas as guest functions with Bind and runs them
 * on threads from StartThread. The lambdas store what they saw in atomics, which the test thread
 * checks after it has waited for those threads to end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kernel_test_support.h"
#include "vantor/byte_order.h"
#include "vantor/kernel/exports.h"

namespace vantor::test {
namespace {

using namespace vantor::system;

using RuntimeExportsTest = KernelFixture;

// Three guest threads take turns: the owner enters twice and holds the section, the contender
// tries it meanwhile, and the late thread enters once the owner has left. The two flags force that
// order.
TEST_F(RuntimeExportsTest, CriticalSectionIsRecursiveAndExclusive) {
  const uint32_t cs = memory_->SystemHeapAlloc(0x20);
  // 9 is neither result the checks expect, so a call that never ran cannot pass as 0 or 1.
  std::atomic<uint32_t> first{9}, second{9}, other{9}, after_release{9};
  auto entered = std::make_unique<std::atomic<bool>>(false);
  auto release = std::make_unique<std::atomic<bool>>(false);
  const uint32_t owner = Bind(0, [&](PPCContext& ctx) {
    uint8_t* base = memory_->virtual_membase();
    ctx.r3.u64 = cs;
    __imp__RtlInitializeCriticalSection(ctx, base);
    // r3 is both the first argument and the result register, so the address is loaded again before
    // each call.
    ctx.r3.u64 = cs;
    __imp__RtlTryEnterCriticalSection(ctx, base);
    first = ctx.r3.u32;
    ctx.r3.u64 = cs;
    __imp__RtlTryEnterCriticalSection(ctx, base);  // again, same thread
    second = ctx.r3.u32;
    *entered = true;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Two leaves answer the two entries; after one alone the section would still be held and the
    // late thread's blocking enter would not return.
    ctx.r3.u64 = cs;
    __imp__RtlLeaveCriticalSection(ctx, base);
    ctx.r3.u64 = cs;
    __imp__RtlLeaveCriticalSection(ctx, base);
  });
  const uint32_t contender = Bind(1, [&](PPCContext& ctx) {
    uint8_t* base = memory_->virtual_membase();
    ctx.r3.u64 = cs;
    __imp__RtlTryEnterCriticalSection(ctx, base);
    other = ctx.r3.u32;
  });
  const uint32_t late = Bind(2, [&](PPCContext& ctx) {
    uint8_t* base = memory_->virtual_membase();
    ctx.r3.u64 = cs;
    __imp__RtlEnterCriticalSection(ctx, base);
    ctx.r3.u64 = cs;
    __imp__RtlTryEnterCriticalSection(ctx, base);
    after_release = ctx.r3.u32;
  });
  auto owner_thread = StartThread(owner);
  ASSERT_TRUE(Eventually([&] { return entered->load(); }));
  auto contender_thread = StartThread(contender);
  // The contender has to finish while the owner still loops on `release`; otherwise its 0 would
  // not prove exclusion.
  ASSERT_EQ(contender_thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  *release = true;
  ASSERT_EQ(owner_thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  auto late_thread = StartThread(late);
  ASSERT_EQ(late_thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(first.load(), 1u);
  EXPECT_EQ(second.load(), 1u);
  EXPECT_EQ(other.load(), 0u);  // held by the owner
  EXPECT_EQ(after_release.load(), 1u);
  EXPECT_EQ(load_and_swap<uint32_t>(Host(cs + 0x10)), 1u);  // entered twice by the last thread
}

TEST_F(RuntimeExportsTest, TlsExportsAndVirtualMemory) {
  // Apart from `slot`, each starts at a value that its check refuses.
  std::atomic<uint32_t> slot{0}, value{1}, set{0}, got{0}, freed{0}, invalid_free{9};
  std::atomic<uint32_t> alloc_status{1}, allocated{0}, free_status{1};
  const uint32_t body = Bind(0, [&](PPCContext& ctx) {
    uint8_t* base = memory_->virtual_membase();
    __imp__KeTlsAlloc(ctx, base);
    slot = ctx.r3.u32;
    ctx.r3.u64 = slot;
    // A slot that was just allocated must read 0 before anything is stored in it.
    __imp__KeTlsGetValue(ctx, base);
    value = ctx.r3.u32;
    ctx.r3.u64 = slot;
    ctx.r4.u64 = 0x77;
    __imp__KeTlsSetValue(ctx, base);
    set = ctx.r3.u32;
    ctx.r3.u64 = slot;
    __imp__KeTlsGetValue(ctx, base);
    got = ctx.r3.u32;
    ctx.r3.u64 = slot;
    __imp__KeTlsFree(ctx, base);
    freed = ctx.r3.u32;
    ctx.r3.u64 = 0xFFFFFFFF;
    __imp__KeTlsFree(ctx, base);
    invalid_free = ctx.r3.u32;

    // Base and size are passed by address as big-endian guest words: base 0 leaves the choice of
    // address to the kernel, and 0x3000 bytes are three 4 KiB pages.
    const uint32_t words = memory_->SystemHeapAlloc(8);
    store_and_swap<uint32_t>(Host(words), 0);
    store_and_swap<uint32_t>(Host(words + 4), 0x3000);
    ctx.r3.u64 = words;
    ctx.r4.u64 = words + 4;
    ctx.r5.u64 = 0x3000;  // reserve and commit
    ctx.r6.u64 = 0x04;    // read and write
    __imp__NtAllocateVirtualMemory(ctx, base);
    alloc_status = ctx.r3.u32;
    allocated = load_and_swap<uint32_t>(Host(words));
    // 0x2FFF is the last byte of the range, so the write also needs the third page committed.
    if (allocated) Host(allocated)[0x2FFF] = 1;  // writable
    ctx.r3.u64 = words;
    ctx.r4.u64 = words + 4;
    ctx.r5.u64 = 0x8000;  // release
    __imp__NtFreeVirtualMemory(ctx, base);
    free_status = ctx.r3.u32;
  });
  auto thread = StartThread(body);
  ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_NE(slot.load(), 0xFFFFFFFFu);
  EXPECT_EQ(value.load(), 0u);
  EXPECT_EQ(set.load(), 1u);
  EXPECT_EQ(got.load(), 0x77u);
  EXPECT_EQ(freed.load(), 1u);
  EXPECT_EQ(invalid_free.load(), 0u);
  EXPECT_EQ(alloc_status.load(), X_STATUS_SUCCESS);
  EXPECT_NE(allocated.load(), 0u);
  EXPECT_EQ(free_status.load(), X_STATUS_SUCCESS);
}

}  // namespace
}  // namespace vantor::test
