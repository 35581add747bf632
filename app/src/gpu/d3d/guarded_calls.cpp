/*
 * Lets title routines run for their effect on the device record while the packets they write land
 * in a discard area. The guard opens the command window on that area, runs the routine, checks the
 * cursor and window words, then closes it; Kick goes through it. A scene item instead runs with
 * the window closed, and its one tail flush is answered with the discard address, which the hook
 * verifies and then undoes. Two shared thread ids tell the flush and interrupt services whether
 * the calling thread is inside such a call. State that cannot be proved stops the run.
 */
#include "gpu/d3d/guarded_calls.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "gpu/d3d/device_words.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

// Zero means that no guarded call is running. The id is stored with release and read with acquire,
// so a thread that sees it also sees the window words written before it.
std::atomic<std::uint32_t> guarded_thread{0};
std::atomic<std::uint32_t> scene_thread{0};
std::atomic<std::uint64_t> unpredicated_commits{0};
std::atomic<std::uint64_t> kicks{0};
std::atomic<std::uint64_t> scene_items{0};
std::atomic<std::uint64_t> scene_flushes{0};
std::atomic<std::uint64_t> interrupt_accepts{0};
std::atomic<std::uint64_t> interrupts_queued{0};

// Appended to by RecordInterruptRequest and emptied by TakeInterruptRequests, both under the
// mutex.
struct InterruptQueue {
  std::mutex mutex;
  std::vector<InterruptRequest> requests;
};
InterruptQueue& Queue() {
  static InterruptQueue queue;
  return queue;
}



// Closed takes both words: the cursor at its closed mark and a limit of zero. kWindowEnd is not
// tested, since it keeps a value of its own while the window is closed.
bool WindowClosed(const DeviceWords& words) {
  return words.Load(kWriteCursor) == kCursorClosed && words.Load(kWindowLimit) == 0;
}

void OpenWindow(DeviceWords& words, std::uint32_t discard) {
  words.Store(kWriteCursor, discard);
  words.Store(kWindowEnd, discard + kWindowSpan);
  words.Store(kWindowLimit, discard + kWindowLimitSpan);
}

// saved_end must be the kWindowEnd read before OpenWindow, which overwrites that word.
void CloseWindow(DeviceWords& words, std::uint32_t saved_end) {
  words.Store(kWriteCursor, kCursorClosed);
  words.Store(kWindowEnd, saved_end);
  words.Store(kWindowLimit, 0);
}

// A live owner whose device is r3 (or any device when r3 is not compared).
DeviceOwner* LiveOwner() {
  // Only publication is checked here; a hook that receives the device in r3 compares it itself.
  DeviceOwner* owner = CurrentDeviceOwner();
  return owner != nullptr && owner->published() ? owner : nullptr;
}

}  // namespace

InlineCounters CurrentInlineCounters() {
  // Each counter is loaded on its own, so the set is not a snapshot of a single moment. The order
  // must match the fields of InlineCounters.
  return {unpredicated_commits.load(), kicks.load(),           scene_items.load(),
          scene_flushes.load(),        interrupt_accepts.load(), interrupts_queued.load()};
}

std::uint32_t GuardedThread() { return guarded_thread.load(std::memory_order_acquire); }
std::uint32_t SceneThread() { return scene_thread.load(std::memory_order_acquire); }

std::uint32_t GuardInlineCursor(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, PPCFunc* routine,
                                std::string_view name, bool allow_predicated) {
  const std::uint32_t thread = host::CallingGuestThread();
  const std::uint32_t guarded = GuardedThread();
  // A nested call finds the window already open. Its bytes advance the same cursor and are counted
  // by the outer call, hence the 0; falling through would stop at the WindowClosed check.
  if (guarded != 0 && guarded == thread) {
    routine(ctx, base);
    return 0;
  }
  DeviceWords words(base, device);
  const bool predicated = (words.Byte(kPredicateByte) & 1) != 0;
  if (predicated && !allow_predicated) StopInOrder(&ctx, fmt::format("{}-predicated-path-uncovered", name), 86);
  if (!WindowClosed(words) || BeginVerticesThread() != 0) StopInOrder(&ctx, fmt::format("{}-cursor-state", name), 88);
  if (!EnsureInlineAreas()) StopInOrder(&ctx, fmt::format("{}-own-areas", name), 88);
  const std::uint32_t discard = CurrentInlineAreas().discard;
  // Both words are read before the window opens: the first has to be put back, and the second must
  // come out of the routine unchanged.
  const std::uint32_t saved_end = words.Load(kWindowEnd);
  const std::uint32_t consumed_end = words.Load(kConsumedEnd);
  OpenWindow(words, discard);
  guarded_thread.store(thread, std::memory_order_release);
  // Bit 0 is lifted for the length of the routine and set again afterwards; the other bits keep
  // whatever the routine left in them.
  if (predicated) words.SetByte(kPredicateByte, words.Byte(kPredicateByte) & ~1u);
  routine(ctx, base);
  if (predicated) {
    words.SetByte(kPredicateByte, words.Byte(kPredicateByte) | 1u);
    ++unpredicated_commits;
  }
  guarded_thread.store(0, std::memory_order_release);
  // Has to come before CloseWindow, which overwrites the end and the cursor. If the routine
  // replaced the end word, its cursor proves nothing about the discard area.
  const bool in_bounds = words.Load(kWindowEnd) == discard + kWindowSpan && words.Load(kConsumedEnd) == consumed_end;
  const std::uint32_t cursor = words.Load(kWriteCursor);
  CloseWindow(words, saved_end);
  // With discard at 0x1000 and the cursor left at 0x1040, the answer is 64 bytes. A cursor below
  // the start or beyond kWindowMostConsumed stops instead.
  if (!in_bounds || cursor < discard || cursor > discard + kWindowMostConsumed) {
    StopInOrder(&ctx, fmt::format("{}-discard-unproved", name), 88);
  }
  return cursor - discard;
}

void KickHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("Kick");
  DeviceOwner* owner = LiveOwner();
  if (owner == nullptr || ctx.r3.u32 != owner->device()) StopInOrder(&ctx, "Kick-device", 88);
  DeviceWords words(base, owner->device());
  // Taken before the call, because the routine may change the registers that the journal reports.
  const std::uint32_t flag = ctx.r4.u32;
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  const std::uint32_t counter = words.Load(kKickCounter);
  const std::uint8_t flags_before = words.Byte(kFlagsByte);
  const std::uint32_t discarded = GuardInlineCursor(ctx, base, owner->device(), translated, "Kick", false);
  // A kick whose packets are discarded must leave the counter as it was.
  if (words.Load(kKickCounter) != counter) StopInOrder(&ctx, "Kick-counter-changed", 88);
  const std::uint64_t call = ++kicks;
  if (call <= 8 && DiagnosticsRequested()) {
    host::RecordJournal(
        "native-d3d-kick",
        fmt::format(R"("flag":{},"lr":{},"guest_thread":{},"discarded_bytes":{},"counter10908":{},)"
                    R"("flags10941_before":{},"flags10941_after":{},"state12700":[{},{},{}],"own_draws":{},)"
                    R"("discard_leaves":{},"packets_consumed":false)",
                    flag, lr, host::CallingGuestThread(), discarded, counter, flags_before, words.Byte(kFlagsByte),
                    words.Load(0x319C), words.Load(0x31A0), words.Load(0x31A4), OwnDrawCount(),
                    interrupt_accepts.load()));
  }
}

void SceneItemHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  DeviceOwner* owner = LiveOwner();
  if (owner == nullptr) StopInOrder(&ctx, "821083B8-without-live-device", 88);
  DeviceWords words(base, owner->device());
  // scene_thread and the cursor are single shared slots, so no guarded call, BeginVertices or
  // other scene item may be in progress on any thread.
  if (!WindowClosed(words) || GuardedThread() != 0 || BeginVerticesThread() != 0 || SceneThread() != 0) {
    StopInOrder(&ctx, "821083B8-cursor-state", 88);
  }
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  const std::uint32_t thread = host::CallingGuestThread();
  const std::uint8_t flags_before = words.Byte(kFlagsByte);
  const std::uint32_t window_end = words.Load(kWindowEnd);
  // Compared after the call to learn whether ProvideInlineDiscard answered a flush inside it.
  const std::uint64_t flushes_before = scene_flushes.load();
  const std::uint64_t own_before = OwnDrawCount();
  scene_thread.store(thread, std::memory_order_release);
  translated(ctx, base);
  scene_thread.store(0, std::memory_order_release);
  const std::uint64_t flushes = scene_flushes.load();
  const std::uint32_t discard = CurrentInlineAreas().discard;
  std::uint32_t tail_bytes = 0;
  if (flushes == flushes_before) {
    if (words.Load(kWriteCursor) != kCursorClosed) StopInOrder(&ctx, "821083B8-cursor-changed", 88);
  } else {
    // Exactly one flush is accepted, and it must have left the cursor 16 bytes into the discard
    // area. ProvideInlineDiscard does not write the window words, so only the cursor needs closing
    // again.
    if (flushes != flushes_before + 1 || words.Load(kWriteCursor) != discard + 16) {
      StopInOrder(&ctx, "821083B8-tail-unproved", 88);
    }
    tail_bytes = words.Load(kWriteCursor) - discard;
    words.Store(kWriteCursor, kCursorClosed);
  }
  if (words.Load(kWindowLimit) != 0 || words.Load(kWindowEnd) != window_end) {
    StopInOrder(&ctx, "821083B8-ring-state-changed", 88);
  }
  const std::uint64_t call = ++scene_items;
  const bool flushed = flushes != flushes_before;
  // Covers the first 16 items, plus later ones that flushed while the flush total is still 8 or
  // less.
  if (DiagnosticsRequested() && (call <= 16 || (flushed && flushes < 9))) {
    const std::uint64_t own = OwnDrawCount();
    host::RecordJournal(
        "native-d3d-scene-item",
        fmt::format(R"("call":{},"lr":{},"guest_thread":{},"own_draws_inside":{},"own_draws":{},"tail_flush":{},)"
                    R"("tail_bytes":{},"flags10941_before":{},"flags10941_after":{},"scene_flushes":{},)"
                    R"("cursor_restored":2147483648,"packets_consumed":false)",
                    call, lr, thread, own - own_before, own, flushed, tail_bytes, flags_before,
                    words.Byte(kFlagsByte), flushes));
  }
}

// Answers false, with r3 untouched, unless the call has the expected return address, runs on the
// scene item's own thread, names the live device in r3 and finds the window closed. SceneItemHook
// relies on the raised scene_flushes count afterwards.
bool ProvideInlineDiscard(PPCContext& ctx, std::uint8_t* base) {
  if (!NativeOn()) return false;
  const std::uint32_t thread = host::CallingGuestThread();
  if (thread == 0 || ctx.lr != kSceneFlushReturn || SceneThread() != thread) return false;
  DeviceOwner* owner = LiveOwner();
  if (owner == nullptr || ctx.r3.u32 != owner->device()) return false;
  const DeviceWords words(base, owner->device());
  if (!WindowClosed(words) || GuardedThread() != 0 || !EnsureInlineAreas()) return false;
  ctx.r3.u64 = CurrentInlineAreas().discard;
  ++scene_flushes;
  return true;
}

// Accepts a request only from the guarded thread and only when the packet pointer in r4 lies in
// the discard area. A false answer leaves nothing queued or counted.
bool RecordInterruptRequest(PPCContext& ctx) {
  if (!NativeOn()) return false;
  const std::uint32_t guarded = GuardedThread();
  if (guarded == 0 || guarded != host::CallingGuestThread()) return false;
  const std::uint32_t discard = CurrentInlineAreas().discard;
  const std::uint32_t packet = ctx.r4.u32;
  if (packet < discard || packet >= discard + kWindowLimitSpan) return false;
  std::uint32_t bits = ctx.r5.u32;
  // With neither bit set, 0x2 is assumed. So r5 = 0x05000000 is queued with kind 5, and r5 = 0
  // with kind 4. A request with 0x4 but not 0x2 is accepted without being queued, which is why
  // interrupt_accepts can exceed interrupts_queued.
  if ((bits & 0x6) == 0) bits |= 0x2;
  if ((bits & 0x2) != 0) {
    if (ctx.r6.u32 != kDeviceInterruptRoutine) {
      StopInOrder(&ctx, fmt::format("interrupt-routine-uncovered-{:08X}", ctx.r6.u32), 86);
    }
    std::uint32_t kind = (ctx.r5.u32 >> 24) & 0x3F;
    if (kind == 0) kind = 4;
    auto& queue = Queue();
    {
      std::lock_guard lock(queue.mutex);
      queue.requests.push_back({ctx.r6.u32, ctx.r7.u32, kind, static_cast<std::uint32_t>(ctx.lr)});
    }
    ++interrupts_queued;
  }
  ++interrupt_accepts;
  return true;
}

std::vector<InterruptRequest> TakeInterruptRequests() {
  auto& queue = Queue();
  std::lock_guard lock(queue.mutex);
  std::vector<InterruptRequest> taken;
  // The swap empties the queue under the lock, so a request is handed out once, in order of
  // arrival.
  taken.swap(queue.requests);
  return taken;
}

}  // namespace gpu
