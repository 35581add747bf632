// The device hooks of the title's stand-in routines: the entry guards through
// the skip policy, the flush service's inline discard, the interrupt-request
// writer and the resource Lock around the stand-in title's own routine.
#include <cstdlib>

#include "device_fixture.h"
#include "gpu/d3d/guarded_calls.h"
#include "gpu/d3d/producer_checkpoint.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/title_constants.h"
#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "vantor/system/guest_records.h"

namespace gpu::testing {
namespace {

// Gives the device address to routines passed as plain function pointers, which can't reach the
// fixture.
std::uint32_t device = 0;

class DeviceHooks : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    device = device_;
  }
};

// Needs no device or guest memory, since it only reads the static function table.
TEST(DeviceHookRows, TheFunctionTableBindsTheHooksAtTheirRoutines) {
  const std::pair<std::uint32_t, PPCFunc*> rows[] = {
      {0x820F5150, sub_820F5150}, {0x820F5348, sub_820F5348}, {0x821083B8, sub_821083B8},
      {0x821024A8, sub_821024A8},
      {0x8212D208, sub_8212D208}, {0x8212D598, sub_8212D598}, {0x8212D950, sub_8212D950},
      {0x8212E050, sub_8212E050}, {0x8212E310, sub_8212E310}, {0x8212EA18, sub_8212EA18},
      {0x82137A18, sub_82137A18}, {0x82137E00, sub_82137E00}, {0x821384F0, sub_821384F0}, {0x82139138, sub_82139138}, {0x82140540, sub_82140540},
  };
  for (const auto& [address, host] : rows) {
    // The table ends with an entry whose guest address is 0. An address that is absent leaves the
    // scan on that entry, and its host is what gets compared.
    const PPCFuncMapping* entry = ppc_image_info.func_mappings;
    while (entry->guest != 0 && entry->guest != address) ++entry;
    EXPECT_EQ(entry->host, host) << std::hex << address;
  }
}

TEST_F(DeviceHooks, WithTheRendererOffTheDrawHooksRunTheTitlesDrawRoutines) {
  host::ResetNativeRendererSwitch();
  // The 64 bytes leave room for both packets. The cursor starts at the block, and two packets of
  // 16 bytes move it by 32.
  const std::uint32_t packets = memory_.SystemHeapAlloc(64, 16);
  Set(kWriteCursor, packets);
  for (PPCFunc* hook : {sub_82137E00, sub_82137A18}) {
    // Loaded again for each hook, because the routine before it may have left its own result in
    // r3.
    ctx_.r3.u64 = device_;
    hook(ctx_, base());
  }
  EXPECT_EQ(Get(kWriteCursor), packets + 32) << "each routine wrote its 16-byte packet";
}

TEST_F(DeviceHooks, EntryGuardsAreSkippedAndCountedInNormalPlay) {
  ASSERT_TRUE(SkipsAllowed()) << "developer diagnostics are off here";
  ctx_.r3.u64 = device_;
  sub_8212E310(ctx_, base());
  EXPECT_EQ(ctx_.r3.u64, 0u);
  // The previous hook left 0 in r3, so the device has to be loaded again before the next call.
  ctx_.r3.u64 = device_;
  // The hook decides by the word at offset 60 of the device. With 1 it answers 1 itself; with 2
  // the routine runs and leaves r3 as the device.
  Set(60, 1);
  sub_8212E050(ctx_, base());
  EXPECT_EQ(ctx_.r3.u64, 1u) << "answered without the routine";
  ctx_.r3.u64 = device_;
  Set(60, 2);
  sub_8212E050(ctx_, base());
  EXPECT_EQ(ctx_.r3.u64, device_) << "above 1 the routine runs";
  // These two calls follow without new setup. Only their entries in the census are checked, not
  // their results.
  sub_8212D208(ctx_, base());
  sub_82139138(ctx_, base());
  // A skip makes no other noise, so the report is where each of the four guards must show up under
  // its own reason.
  const std::string census = GuardCensusReport();
  for (const char* reason : {"d3d-entry-guard-sub_8212E310", "d3d-entry-guard-sub_8212E050",
                             "d3d-entry-guard-sub_8212D208", "d3d-entry-guard-sub_82139138"}) {
    EXPECT_NE(census.find(reason), std::string::npos) << reason;
  }
}

// The guard's word is read checked: a null or unmapped device is refused
// without a host fault, and a device in the 0xE0000000 window is read on its
// physical page.
TEST_F(DeviceHooks, TheE050GuardReadsItsWordChecked) {
  ASSERT_TRUE(SkipsAllowed());
  // The first address is null and the second is not mapped. Both are answered like a word of 1, so
  // the title's routine is not entered with them.
  for (const std::uint32_t unreadable : {0u, 0x7FC80000u}) {
    ctx_.r3.u64 = unreadable;
    sub_8212E050(ctx_, base());
    EXPECT_EQ(ctx_.r3.u64, 1u) << std::hex << unreadable;
  }
  // Memory seen through this window lies one page higher than its low bits suggest: 0xE0345000 +
  // 60 is read at physical 0x00345000 + 0x1000 + 60, or 0x0034603C. The test writes there
  // directly, so a hook that forgot the extra page would read another word and miss the change
  // from 1 to 2.
  constexpr std::uint32_t kWindow = 0xE0345000u;
  ASSERT_TRUE(memory_.LookupHeap(kWindow)->AllocFixed(
      kWindow, 0x1000, 0x1000, vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
      vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite));
  for (const std::uint32_t word : {1u, 2u}) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslatePhysical(0x00345000u + 0x1000 + 60), word);
    ctx_.r3.u64 = kWindow;
    sub_8212E050(ctx_, base());
    // A word of 1 is answered by the hook. A word of 2 lets the routine run, which leaves the
    // window address in r3.
    EXPECT_EQ(ctx_.r3.u64, word == 1 ? 1u : kWindow) << "word " << word;
  }
}

TEST_F(DeviceHooks, WithDiagnosticsOnAnEntryGuardStops) {
  // The variable is set inside the stopping expression, right before the hook reads the policy.
  // The same kind of guard that is skipped in normal play then ends the run with code 86.
  EXPECT_STOP([&] {
                ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
                sub_8212D598(ctx_, base());
              }(),
              "d3d-entry-guard-sub_8212D598", 86);
}

// A scene item asking the flush service from its reviewed return address.
std::uint32_t served = 0;
// Follows the path of a real tail flush: ask the service, keep the answer for the test, then
// advance the cursor by one 16-byte packet so the item ends with a plausible window.
void FlushingSceneItem(PPCContext& ctx, std::uint8_t* base) {
  PPCContext call = ctx;
  call.lr = kSceneFlushReturn;
  sub_8212F608(call, base);
  served = call.r3.u32;
  DeviceWords(base, device).Store(kWriteCursor, served + 16);
}

TEST_F(DeviceHooks, TheFlushServiceAnswersOnlyInsideASceneItem) {
  SceneItemHook(ctx_, base(), FlushingSceneItem);
  // The answer must be the start of the discard area, so what the item writes stays out of the
  // command area.
  EXPECT_EQ(served, CurrentInlineAreas().discard);
  EXPECT_EQ(Get(kWriteCursor), kCursorClosed);
  // The fixture's context has no scene item around it, so the service stops instead of handing out
  // a window.
  EXPECT_STOP(sub_8212F608(ctx_, base()), "F608-serialization-guard", 88);
}

// Set to 1 after the writer's hook returns, so it proves that the routine got past the hook.
std::uint32_t discard_packet = 0;
void WritesAnInterrupt(PPCContext& ctx, std::uint8_t* base) {
  PPCContext call = ctx;
  call.r4.u64 = CurrentInlineAreas().discard;
  // Bit 1 is set, which makes this a request that is queued, and the routine in r6 is the one the
  // recorder accepts.
  call.r5.u64 = 2;
  call.r6.u64 = kDeviceInterruptRoutine;
  sub_8212F7E0(call, base);
  discard_packet = 1;
}

TEST_F(DeviceHooks, TheInterruptWriterRunsOnlyForARecordedRequest) {
  // Requests left by an earlier test would spoil the count of one below.
  TakeInterruptRequests();
  GuardInlineCursor(ctx_, base(), device_, WritesAnInterrupt, "Test", false);
  EXPECT_EQ(discard_packet, 1u);
  EXPECT_EQ(TakeInterruptRequests().size(), 1u);
  // The same hook without a guarded call records nothing and stops, so the title's own writer is
  // never a silent fallback.
  EXPECT_STOP(sub_8212F7E0(ctx_, base()), "legacy-consumer-sub_8212F7E0", 86);
}

// The title's Lock writes a packet at the command cursor when the device lock
// names the calling thread; with the renderer on, the hook hides that lock
// from the routine, so nothing reaches the command area, and gives it back.
TEST_F(DeviceHooks, TheLockGivesTheDeviceLockBackToItsThread) {
  namespace guest = vantor::system::guest;
  // The page must be committed before the device word is stored, since the Lock routine finds its
  // device through that word.
  ASSERT_TRUE(memory_.LookupHeap(PPC_DATA_BASE)
                  ->AllocFixed(PPC_DATA_BASE, 0x1000, 0x1000,
                               vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                               vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite));
  vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(scene_data::kDeviceWord), device_);
  // Builds the chain by which a routine learns its thread: r13 points to this block, the block
  // points to the thread block, and that holds the id, 7.
  const std::uint32_t pcr = memory_.SystemHeapAlloc(4096, 4096);
  const std::uint32_t thread_block = memory_.SystemHeapAlloc(4096, 4096);
  const std::uint32_t resource = memory_.SystemHeapAlloc(64, 16);
  const std::uint32_t packets = memory_.SystemHeapAlloc(64, 16);
  vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(pcr + guest::pcr::kCurrentThread), thread_block);
  vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(thread_block + guest::thread_block::kThreadId), 7);
  ctx_.r13.u64 = pcr;
  struct Case {
    const char* name;
    bool native;
    std::uint32_t lock_owner;
    std::uint32_t packet_bytes;  // what the title's routine wrote
  };
  // The caller's id is 7, so owner 7 is its own lock and owner 9 is another thread's. Only the
  // last row lets the routine see its own lock, and there it writes 8 bytes.
  const Case cases[] = {
      {"the calling thread's lock is hidden from the routine", true, 7, 0},
      {"another thread's lock is left as it is", true, 9, 0},
      {"without the renderer the routine sees its own lock", false, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.native) {
      host::SwitchNativeRendererOn();
    } else {
      host::ResetNativeRendererSwitch();
    }
    // Cursor and owner are set again for each row, so the packet of one row can't count in the
    // next.
    Set(kWriteCursor, packets);
    Set(title::kLockOwnerWord, c.lock_owner);
    ctx_.r3.u64 = resource;
    sub_8212D950(ctx_, base());
    EXPECT_EQ(Get(kWriteCursor), packets + c.packet_bytes);
    // Checked in the hidden case as well: the owner word must be back after the call, or the
    // thread would lose a lock it still holds.
    EXPECT_EQ(Get(title::kLockOwnerWord), c.lock_owner);
  }
  // The last row switched the renderer off, so it is switched on again before the null resource is
  // tried.
  host::SwitchNativeRendererOn();
  ctx_.r3.u64 = 0;
  EXPECT_STOP(sub_8212D950(ctx_, base()), "D950-context", 88);
}

TEST_F(DeviceHooks, TheFirstProducerCheckpointMarksItsThreadAndTakesThePendingQuad) {
  // Only the process's first checkpoint takes: a repeated run sees later ones.
  const std::uint64_t calls = ProducerCalls(), arrivals = ProducerArrivals();
  // Not the checkpoint's return address, so this call raises the call count but not the arrivals.
  ctx_.lr = 0x82100000;
  sub_821024A8(ctx_, base());
  EXPECT_EQ(ProducerCalls(), calls + 1);
  EXPECT_EQ(ProducerArrivals(), arrivals) << "any other caller only counts";
  ASSERT_TRUE(EnsureInlineAreas());
  PendingDraw draw;
  draw.vertices = CurrentInlineAreas().vertices;
  SetPendingDraw(draw);
  ctx_.lr = kProducerCheckpointReturn;
  ctx_.r4.u64 = 44;
  sub_821024A8(ctx_, base());
  // With no earlier arrival in the process this one takes the draw and nothing is pending. If
  // arrivals was already above 0, the draw stays.
  EXPECT_EQ(HasPendingDraw(), arrivals != 0);
  EXPECT_EQ(CurrentProducerMark().arrival, arrivals + 1);
  // The call from the other address counts too, so the mark holds calls + 2 while its arrival is
  // only one higher.
  EXPECT_EQ(CurrentProducerMark().call, calls + 2);
  EXPECT_EQ(CurrentProducerMark().r4, 44u);
  // Pending again, so the next check doesn't depend on whether the first arrival took the draw.
  SetPendingDraw(draw);
  sub_821024A8(ctx_, base());
  EXPECT_TRUE(HasPendingDraw()) << "later checkpoints take nothing";
  EXPECT_EQ(CurrentProducerMark().arrival, arrivals + 2);
  EXPECT_STOP([&] {
    // Withdraws the device owner inside the stopping expression. A checkpoint that finds no live
    // device must not go on.
    PublishDeviceOwner(nullptr);
    sub_821024A8(ctx_, base());
  }(),
              "producer-without-live-device", 88);
}

}  // namespace
}  // namespace gpu::testing
