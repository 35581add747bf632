#pragma once
// A title device in guest memory with a live device owner, the native renderer
// on and the calling thread as guest thread 1; the inline areas are released
// after each test. Stops run in child processes (EXPECT_STOP).

#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/d3d/device_words.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/thread_state.h"

namespace gpu::testing {

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    device_ = memory_.SystemHeapAlloc(24576, 128);
    ASSERT_NE(device_, 0u);
    owner_.AdoptForTest(&memory_, device_, 1, 14, 0);
    owner_.PublishForTest();
    PublishDeviceOwner(&owner_);
    host::SwitchNativeRendererOn();
    Set(kWriteCursor, kCursorClosed);
    ctx_.r3.u64 = device_;
    ctx_.r1.u64 = 0x70000000;
  }
  void TearDown() override {
    ReleaseInlineAreas();
    PublishDeviceOwner(nullptr);
    host::ResetNativeRendererSwitch();
  }

  std::uint8_t* base() const { return memory_.virtual_membase(); }
  void Set(std::uint32_t offset, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(device_ + offset), value);
  }
  std::uint32_t Get(std::uint32_t offset) {
    return vantor::load_and_swap<std::uint32_t>(memory_.TranslateVirtual(device_ + offset));
  }
  void SetByte(std::uint32_t offset, std::uint8_t value) { *memory_.TranslateVirtual(device_ + offset) = value; }
  std::uint8_t GetByte(std::uint32_t offset) { return *memory_.TranslateVirtual(device_ + offset); }

  vantor::memory::Memory memory_;
  vantor::runtime::ThreadState thread_{&memory_, 1};
  vantor::runtime::ThreadState::Scope bound_{&thread_};
  DeviceOwner owner_{host::Reviewed()};
  std::uint32_t device_ = 0;
  PPCContext ctx_{};
};

// The child has no display, so the stop's message goes to stderr.
inline void WithoutDisplay() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace gpu::testing

// Runs statement in a child process and expects the ordered stop with the
// reason and code.
#define EXPECT_STOP(statement, reason, code)                                      \
  do {                                                                            \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                              \
    EXPECT_EXIT(                                                                  \
        {                                                                         \
          ::gpu::testing::WithoutDisplay();                                       \
          statement;                                                              \
        },                                                                        \
        ::testing::ExitedWithCode(code), std::string("Reason: ") + (reason) + "\n"); \
  } while (false)
