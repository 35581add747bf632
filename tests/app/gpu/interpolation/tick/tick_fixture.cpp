/*
 * Drives the interpolation hooks without the real title. RunLoop moves a fake counter and calls
 * the map, logic and frame hooks in that order; the routines behind the hooks log their name and
 * then run whatever body the test supplied, which may call further hooks. The log, the bodies and
 * the fake clock live in process-wide objects, so SetUp replaces them for each test and TearDown
 * hands the clock back to the platform.
 */
#include "tick_fixture.h"

#include <unistd.h>

#include <thread>

#include "gpu/host/journal.h"
#include "gpu/host/native_switch.h"

namespace gpu::tick::testing {
namespace {

// The journal records need diagnostics, which the renderer asks once per
// process: on before the first case runs.
const bool diagnostics_on = [] {
  ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
  return true;
}();

// The name is logged before the body runs, so nested calls follow their caller: "frame" comes
// before the "view" it triggers. An empty body still leaves its name in the log.
void Run(const std::function<void(PPCContext&, std::uint8_t*)>& body, const char* name, PPCContext& ctx,
         std::uint8_t* base) {
  TheTitle().calls.emplace_back(name);
  if (body) body(ctx, base);
}

// The counter stands still unless a test or RunLoop moves it. Its frequency must equal kFrequency,
// which RunLoop uses to turn seconds into counts.
std::int64_t FakeCounter() { return World().now; }
std::int64_t FakeFrequency() { return 1'000'000'000; }
bool FakeKey(std::uint32_t index) { return index < 8 && World().keys[index]; }
std::int32_t FakeFrameRate() { return World().frame_rate; }

}  // namespace

Title& TheTitle() {
  static Title title;
  return title;
}

FakeWorld& World() {
  static FakeWorld world;
  return world;
}

// For the fixture's own member this runs after TearDown, so the last reset there still sees the
// test's variables.
ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : unset_) ::unsetenv(name.c_str());
}

// The old value is copied before setenv, which may invalidate the pointer from getenv. Names
// without a value are kept apart because they have to be removed again, not set to an empty
// string.
void ScopedEnvironment::Set(const char* name, const char* value) {
  if (const char* old = std::getenv(name)) {
    saved_.emplace_back(name, old);
  } else {
    unset_.emplace_back(name);
  }
  ::setenv(name, value, 1);
}

void TickFixture::SetUp() {
  ASSERT_TRUE(diagnostics_on);
  ASSERT_TRUE(memory_.Initialize());
  // Commits 0x82000000 up to 0x82D00000, so the fixed addresses the tests write, such as
  // 0x82C0EB34, are backed by memory.
  ASSERT_TRUE(memory_.LookupHeap(0x82000000)
                  ->AllocFixed(0x82000000, 0x00D00000, 0,
                               vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                               0));
  ASSERT_EQ(memory_.LookupHeap(kUncommitted)->QueryCommittedRangeAccess(kUncommitted, kUncommitted + 0xFFF), 0u);
  clock_record_ = Alloc(0x100);
  ASSERT_NE(clock_record_, 0u);
  TheTitle() = Title{};
  World() = FakeWorld{};
  UseClockSources({FakeCounter, FakeFrequency, FakeKey, FakeFrameRate});
  host::SwitchNativeRendererOn();
  // Comes last, so that the reset runs with the fake clock sources and the renderer switch already
  // in place.
  Restart();
}

void TickFixture::TearDown() {
  // Needs guest memory, so it must run before memory_ is destroyed. The journal is closed further
  // down before its folder is deleted.
  ResetInterpolation(base());
  ResetClockForTest();
  UseClockSources(PlatformClockSources());
  host::ResetNativeRendererSwitch();
  host::CloseJournal();
  if (!journal_folder_.empty()) std::filesystem::remove_all(journal_folder_);
}

// Guest memory, the title's bodies and the fake world keep their contents; a test that restarts
// midway clears its own recordings.
void TickFixture::Restart() {
  ResetInterpolation(base());
  ResetClockForTest();
}

void TickFixture::UseClockRecord(float step, std::uint32_t fixed) {
  if (step == 0.0f) {
    SetWord(kClockRecordWord, 0);
    return;
  }
  SetWord(kClockRecordWord, clock_record_);
  SetWord(clock_record_ + 72, fixed);
  SetFloat(clock_record_ + 76, step);
}

void TickFixture::RunLoop(double seconds) {
  // A frame of 1/60 s adds 16,666,666 counts, the fraction being cut off. Time moves before the
  // first hook, so all three hooks of a pass read the same instant.
  World().now += static_cast<std::int64_t>(seconds * kFrequency);
  ctx_.r3.u64 = Word(kMapArgumentWord);
  sub_82677D20(ctx_, base());
  sub_826843D8(ctx_, base());
  sub_82684518(ctx_, base());
}

// Joining before the return lets the call use the caller's locals and append to the test's vectors
// without a lock.
void TickFixture::OnAnotherGuestThread(const std::function<void(PPCContext&)>& call) {
  std::thread other([&] {
    vantor::runtime::ThreadState state(&memory_, 2);
    vantor::runtime::ThreadState::Scope scope(&state);
    PPCContext ctx{};
    call(ctx);
  });
  other.join();
}

std::filesystem::path TickFixture::OpenTestJournal() {
  // Process id and test name keep test processes running side by side apart; a folder left under
  // the same name is emptied first.
  journal_folder_ = std::filesystem::temp_directory_path() /
                    ("quenmark-tick-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(journal_folder_);
  std::filesystem::create_directories(journal_folder_);
  const auto path = journal_folder_ / "journal.jsonl";
  EXPECT_TRUE(host::OpenJournal(path));
  return path;
}

}  // namespace gpu::tick::testing

using gpu::tick::testing::TheTitle;

// The title's routines behind the hooks.
PPC_FUNC_IMPL(__imp__sub_82677D20) { gpu::tick::testing::Run(TheTitle().map_step, "map", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_826843D8) { gpu::tick::testing::Run(TheTitle().logic_step, "logic", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_82684518) { gpu::tick::testing::Run(TheTitle().frame, "frame", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_82684050) { gpu::tick::testing::Run(TheTitle().view, "view", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_825E2A08) { gpu::tick::testing::Run(TheTitle().collection, "collection", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_8259FF40) { gpu::tick::testing::Run(TheTitle().block_end, "block-end", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_82659B88) { gpu::tick::testing::Run(TheTitle().matrix_routine, "matrix", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_82580968) { gpu::tick::testing::Run(TheTitle().bone_routine, "bones", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_8269E838) { gpu::tick::testing::Run(TheTitle().camera_routine, "camera", ctx, base); }
PPC_FUNC_IMPL(__imp__sub_82599CD8) { gpu::tick::testing::Run(TheTitle().scale_routine, "scale", ctx, base); }
PPC_FUNC_IMPL(sub_8259E908) { gpu::tick::testing::Run({}, "view-update", ctx, base); }
// Puts the argument into the logged name, so a call with r3 = 5 reads "sector r3=5" and a test can
// check it from the log alone.
PPC_FUNC_IMPL(sub_826AC2E8) {
  gpu::tick::testing::Run({}, ("sector r3=" + std::to_string(ctx.r3.u32)).c_str(), ctx, base);
}
PPC_FUNC_IMPL(__imp__sub_8265A058) { gpu::tick::testing::Run({}, "display routine", ctx, base); }
// Logs a different text from the routine behind it, so the log tells which of the two was called.
PPC_FUNC_IMPL(sub_8265A058) {
  gpu::tick::testing::Run({}, ("display r3=" + std::to_string(ctx.r3.u32)).c_str(), ctx, base);
}
