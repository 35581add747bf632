// Kernel export tests that need guest threads: host functions bound at guest
// addresses run as the threads' code, and the handlers are called from them
// with the thread's own context, as the title would call them. A scratch
// processor block lets the host test thread call the exports that read r13.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>

#include <vantor/system/guest_records.h>
#include <vantor/system/xthread.h>

#include "../../standins/vantorruntime/kernel_test_support.h"
#include "kernel_test_support.h"

namespace quenmark::test {

class GuestKernelTest : public KernelTest {
 protected:
  static constexpr uint32_t kProcessorBlockOffset = 0xF000;  // in the scratch area, 0x400 bytes

  void SetUp() override {
    KernelTest::SetUp();
    vantor::runtime::FunctionDispatcher::SetActive(dispatcher_.get());
    ctx_.r13.u64 = Scratch(kProcessorBlockOffset);
  }
  void TearDown() override {
    KernelTest::TearDown();
    vantor::test::GuestCode::Clear();
    vantor::runtime::FunctionDispatcher::SetActive(nullptr);
  }

  uint32_t ProcessorBlock() const { return ctx_.r13.u32; }
  uint8_t& Byte(uint32_t address) const { return *Host(address); }

  // Binds body as guest code at the address of a slot.
  uint32_t Bind(int slot, vantor::test::GuestCode::Body body) {
    return vantor::test::GuestCode::Bind(*dispatcher_, slot, std::move(body));
  }

  // Starts a guest thread running body (bound at slot).
  vantor::system::object_ref<vantor::system::XThread> StartGuest(int slot, vantor::test::GuestCode::Body body,
                                                                 uint32_t flags = 0) {
    const uint32_t start = Bind(slot, std::move(body));
    auto* thread = new vantor::system::XThread(kernel_.get(), 0x10000, 0, start, 0, flags, true);
    EXPECT_TRUE(vantor::system::XSucceeded(thread->Create()));
    return vantor::system::object_ref<vantor::system::XThread>(thread);
  }

  // Runs body on a new guest thread and waits for the thread to end.
  void OnGuestThread(vantor::test::GuestCode::Body body, int slot = 15) {
    auto thread = StartGuest(slot, std::move(body));
    ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), vantor::system::X_STATUS_SUCCESS);
  }

  // Calls a handler with its arguments in r3.. of ctx; answers r3.
  uint64_t Invoke(PPCFunc* handler, PPCContext& ctx, std::initializer_list<uint32_t> args) {
    PPCRegister* registers[8] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8, &ctx.r9, &ctx.r10};
    size_t n = 0;
    for (uint32_t value : args) registers[n++]->u64 = value;
    handler(ctx, base());
    return ctx.r3.u64;
  }
  // The same on the test's own context (the scratch processor block).
  uint64_t Invoke(PPCFunc* handler, std::initializer_list<uint32_t> args) { return Invoke(handler, ctx_, args); }

  // Polls until ready() holds (up to ten seconds, generous under load).
  static bool Eventually(const std::function<bool()>& ready) { return vantor::test::Eventually(ready); }
};

}  // namespace quenmark::test
