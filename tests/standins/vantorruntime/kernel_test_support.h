// A kernel for tests: guest memory, a function dispatcher and the kernel
// state, with host functions bound at guest addresses as "guest code".
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vantor/function_dispatcher.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xthread.h"

namespace vantor::test {

// A log sink that keeps each line's level and text (add it with AddSink).
class RecordingLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines.emplace_back(message.level, std::string(message.payload.data(), message.payload.size()));
  }
  void flush_() override {}
};

// Guest code for tests: each slot is a host function reached through a fixed
// trampoline bound at a guest address.
class GuestCode {
 public:
  using Body = std::function<void(PPCContext&)>;
  static constexpr uint32_t kBase = 0x82000000u;
  static constexpr int kSlots = 16;

  // Binds body at the guest address of slot index and answers that address.
  static uint32_t Bind(runtime::FunctionDispatcher& dispatcher, int index, Body body) {
    {
      std::lock_guard lock(mutex());
      bodies()[index] = std::move(body);
    }
    const uint32_t address = kBase + static_cast<uint32_t>(index) * 0x10u;
    dispatcher.RegisterFunction(address, trampolines()[index]);
    return address;
  }
  static void Clear() {
    std::lock_guard lock(mutex());
    bodies().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<int, Body>& bodies() {
    static std::map<int, Body> b;
    return b;
  }
  template <int I>
  static void Trampoline(PPCContext& ctx, uint8_t*) {
    Body body;
    {
      std::lock_guard lock(mutex());
      body = bodies()[I];
    }
    if (body) body(ctx);
  }
  template <int... I>
  static const std::array<PPCFunc*, kSlots>& MakeTable(std::integer_sequence<int, I...>) {
    static const std::array<PPCFunc*, kSlots> table = {&Trampoline<I>...};
    return table;
  }
  static const std::array<PPCFunc*, kSlots>& trampolines() {
    return MakeTable(std::make_integer_sequence<int, kSlots>());
  }
};

// Polls until ready() holds (up to ten seconds, generous under load).
inline bool Eventually(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ready();
}

class KernelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    dispatcher_ = std::make_unique<runtime::FunctionDispatcher>(memory_.get());
    runtime::FunctionDispatcher::SetActive(dispatcher_.get());
    kernel_ = std::make_unique<system::KernelState>(memory_.get(), dispatcher_.get());
  }
  void TearDown() override {
    kernel_.reset();
    GuestCode::Clear();
    runtime::FunctionDispatcher::SetActive(nullptr);
    dispatcher_.reset();
    memory_.reset();
  }

  // Host address of a guest address (kept out of line: the compiler cannot see
  // that a committed guest address never translates to null).
  [[gnu::noinline]] uint8_t* Host(uint32_t address) const { return memory_->TranslateVirtual(address); }

  uint32_t Bind(int index, GuestCode::Body body) { return GuestCode::Bind(*dispatcher_, index, std::move(body)); }

  // Creates and starts a guest thread at a bound address.
  system::object_ref<system::XThread> StartThread(uint32_t start, uint32_t flags = 0, bool main_thread = false) {
    auto* thread = new system::XThread(kernel_.get(), 0x10000, 0, start, 0, flags, true, main_thread);
    EXPECT_TRUE(system::XSucceeded(thread->Create()));
    return system::object_ref<system::XThread>(thread);
  }

  static bool Eventually(const std::function<bool()>& ready) { return ::vantor::test::Eventually(ready); }

  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<runtime::FunctionDispatcher> dispatcher_;
  std::unique_ptr<system::KernelState> kernel_;
};

// A guest interval of the given milliseconds, relative (negative).
inline uint64_t RelativeMs(int64_t ms) { return static_cast<uint64_t>(-ms * 10'000); }

}  // namespace vantor::test
