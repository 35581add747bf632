#pragma once
// The title's side of the interpolation hooks for tests: guest memory with the
// title's image committed, the calling thread as guest thread 1, the native
// renderer on, a counter and keys the test moves, and the title's routines
// replaced by recorders (title_fakes.cpp) that a test can give a body.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "gpu/interpolation/tick/interpolation.h"
#include "gpu/interpolation/tick/tick.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/thread_state.h"

// The hooks under test.
PPC_EXTERN_FUNC(sub_82677D20);
PPC_EXTERN_FUNC(sub_826843D8);
PPC_EXTERN_FUNC(sub_82684518);
PPC_EXTERN_FUNC(sub_82684050);
PPC_EXTERN_FUNC(sub_825E2A08);
PPC_EXTERN_FUNC(sub_8259FF40);
PPC_EXTERN_FUNC(sub_82659B88);
PPC_EXTERN_FUNC(sub_82580968);
PPC_EXTERN_FUNC(sub_8269E838);
PPC_EXTERN_FUNC(sub_82599CD8);

namespace gpu::tick::testing {

// The recorders of the title's routines.
struct Title {
  std::vector<std::string> calls;
  // Bodies a test gives; empty ones only record.
  std::function<void(PPCContext&, std::uint8_t*)> map_step, logic_step, frame, view, collection, block_end,
      matrix_routine, bone_routine, camera_routine, scale_routine;
};
Title& TheTitle();

struct FakeWorld {
  std::int64_t now = 1'000'000'000;
  bool keys[8] = {};
  std::int32_t frame_rate = 60;
};
FakeWorld& World();

// Environment variables set for one test, restored after it.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment();
  void Set(const char* name, const char* value);

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> unset_;
};

class TickFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kFrequency = 1'000'000'000;
  static constexpr float kStep = 1.0f / 30.0f;
  static constexpr std::uint32_t kUncommitted = 0x50000000;  // never allocated here

  void SetUp() override;
  void TearDown() override;

  // The clock and the interpolation state as at start, with the environment
  // read again (call after setting variables).
  void Restart();

  std::uint8_t* base() const { return memory_.virtual_membase(); }
  std::uint32_t Alloc(std::uint32_t size) { return memory_.SystemHeapAlloc(size, 0x40); }
  std::uint32_t Word(std::uint32_t address) const {
    return vantor::load_and_swap<std::uint32_t>(memory_.TranslateVirtual(address));
  }
  void SetWord(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  }
  float Float(std::uint32_t address) const { return std::bit_cast<float>(Word(address)); }
  void SetFloat(std::uint32_t address, float value) { SetWord(address, std::bit_cast<std::uint32_t>(value)); }
  void SetMatrix(std::uint32_t address, const float (&m)[16]) {
    for (int i = 0; i < 16; ++i) SetFloat(address + 4 * i, m[i]);
  }
  void GetMatrix(std::uint32_t address, float (&m)[16]) const {
    for (int i = 0; i < 16; ++i) m[i] = Float(address + 4 * i);
  }

  // A clock record in fixed-step mode with the given step (0: no record).
  void UseClockRecord(float step, std::uint32_t fixed = 1);
  // One pass of the title's main loop, `seconds` after the previous one.
  void RunLoop(double seconds);
  // Runs the call on another host thread bound as guest thread 2.
  void OnAnotherGuestThread(const std::function<void(PPCContext&)>& call);
  // Opens a journal in a fresh folder (closed at tear-down).
  std::filesystem::path OpenTestJournal();

  vantor::memory::Memory memory_;
  vantor::runtime::ThreadState thread_{&memory_, 1};
  vantor::runtime::ThreadState::Scope bound_{&thread_};
  PPCContext ctx_{};
  std::uint32_t clock_record_ = 0;
  ScopedEnvironment environment_;
  std::filesystem::path journal_folder_;
};

}  // namespace gpu::tick::testing
