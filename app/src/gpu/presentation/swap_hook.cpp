/*
 * Carries out the title's swap call on the native renderer, or passes it to the translated routine
 * when native rendering is off. SwapHook checks the device, updates the title's device words,
 * calls the title's own display routines through GuestCalls, then stages the front buffer, closes
 * the frame and posts the present. It then waits for the preceding swap's fence, which limits how
 * far the title runs ahead, and paces the thread last. The order matters: attaching precedes any
 * staging, staging precedes closing, and the frame's fence is known before completion is queued.
 * Failures in these steps stop the run, while cases the hook does not cover go through SkipOrStop.
 */
#include "gpu/presentation/swap_hook.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "diagnostics/report_context.h"
#include "gpu/d3d/device_words.h"
#include "gpu/d3d/guarded_calls.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/producer_checkpoint.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/diagnostics/frame_measurement.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/diagnostics/front_buffer_readback.h"
#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/pacing_samples.h"
#include "gpu/diagnostics/stack_sampler.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/diagnostics/start_unmatched_stop.h"
#include "gpu/diagnostics/state_frames.h"
#include "gpu/diagnostics/transition_captures.h"
#include "gpu/host/device_hooks.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/outside.h"
#include "gpu/host/stop.h"
#include "gpu/host/title_loading.h"
#include "gpu/presentation/frame_meter.h"
#include "gpu/presentation/pacing.h"
#include "gpu/presentation/presentation.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/resources/guest_buffers.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_layout.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/settings/live_settings.h"
#include "vantor/byte_order.h"
#include "vantor/thread.h"

namespace gpu {
namespace {

constexpr int kFatal = 88;
constexpr int kSlotSwap = 21;
constexpr int kSlotPreviousFrame = 22;

// Device record offsets.
constexpr std::uint32_t kFrameFlags = 10941;
constexpr std::uint32_t kResetFlags = 10942;
constexpr std::uint32_t kForceFlags = 10943;
constexpr std::uint32_t kDisplayWidth = 13528, kDisplayHeight = 13532;
constexpr std::uint32_t kFormatWord = 13592, kModeWord = 13596;
constexpr std::uint32_t kResetBlock = 13652, kResetBlockSize = 56;
constexpr std::uint32_t kDisplayRecord = 13708;
constexpr std::uint32_t kFrontCopy = 14828, kFrontCopySize = 52;
constexpr std::uint32_t kPreviousFence = 14924;
constexpr std::uint32_t kGammaRamp = 14988;
constexpr std::uint32_t kVblankCounter = 16532, kSwapCounter = 16544, kSwapInterrupts = 16548,
                        kFlipCounter = 16552;
constexpr std::uint32_t kPendingWork = 16692;
constexpr std::uint32_t kDisplayInfo = 21524;
constexpr std::uint32_t kWritebackSlots = 21608;
constexpr std::uint32_t kClearedEverySwap = 21648;
constexpr std::uint32_t kVblankWait = 22283;

constexpr std::uint32_t kGlobalFlushWord = 0x82C0F1A0;
constexpr std::uint32_t kCallbackSlots[] = {0x8200086C, 0x820008F8};

// Running total of the interrupt requests taken at swaps; the hook counts and journals them but
// does not raise them.
std::atomic<std::uint64_t> dropped_sync_interrupts{0};
std::atomic<std::uint64_t> gamma_records{0};
// The running own-draw count at the previous swap, for the frame's draws.
std::atomic<std::uint64_t> last_own_draws{0};
std::chrono::steady_clock::time_point first_swap_time;

// Clears the in-swap flag on every way out.
struct InSwap {
  InSwap() { host::SwapScope() = true; }
  ~InSwap() { host::SwapScope() = false; }
};

// Marks the guest lane busy for the hook's whole run, early returns included. Progress is reported
// before the mark is cleared, so the lane's last sign of life is fresh when it goes idle.
struct LaneBusy {
  LaneBusy() { host::IncidentLaneBusy(host::kLaneGuest, true); }
  ~LaneBusy() {
    host::IncidentProgress(host::kLaneGuest);
    host::IncidentLaneBusy(host::kLaneGuest, false);
  }
};

// A title routine called from the hook: on the hook's own stack area, with the
// caller's registers restored afterwards.
class GuestCalls {
 public:
  // The stack pointer is rounded down to 16 bytes once, so each call and each Stack() address is
  // measured from the same base.
  GuestCalls(PPCContext& ctx, std::uint8_t* base, std::uint32_t device)
      : ctx_(ctx), base_(base), device_(device), rounded_(ctx.r1.u32 & ~15u) {}

  template <typename Set>
  std::uint32_t Call(PPCFunc* routine, Set set) {
    // The whole context is saved, since the title routine may change any register; only its
    // effects on guest memory outlast the call.
    const PPCContext saved = ctx_;
    ctx_.r1.u64 = rounded_ - 1024;
    set(ctx_);
    routine(ctx_, base_);
    // The result has to be read before the restore, which overwrites r3.
    const std::uint32_t result = ctx_.r3.u32;
    ctx_ = saved;
    return result;
  }
  // Through the inline-cursor guard; answers the bytes the routine consumed.
  template <typename Set>
  std::uint32_t Guarded(PPCFunc* routine, std::string_view label, Set set) {
    const PPCContext saved = ctx_;
    ctx_.r1.u64 = rounded_ - 1024;
    set(ctx_);
    // The routine's own r3 is lost here; the return value is the guard's byte count, which
    // SwapHook sums for the journal.
    const std::uint32_t discarded = GuardInlineCursor(ctx_, base_, device_, routine, label, false);
    ctx_ = saved;
    return discarded;
  }
  // Addresses scratch space in the hook's stack area. Offsets must be below 1024: the called
  // routine's stack starts there and grows downward, so its frames stay clear of the scratch.
  std::uint32_t Stack(std::uint32_t below) const { return rounded_ - below; }

 private:
  PPCContext& ctx_;
  std::uint8_t* base_;
  std::uint32_t device_;
  std::uint32_t rounded_;
};

std::uint16_t Load16(std::uint8_t* base, std::uint32_t address) {
  return vantor::load_and_swap<std::uint16_t>(base + address);
}

// Blocks until the given fence is reached and returns the wait as a JSON object. A wait that
// cannot be proved complete stops the run instead of letting the title reuse memory that may still
// be read.
std::string PreviousFrameWait(PPCContext& ctx, DeviceOwner& owner, DeviceWords& words, std::uint32_t previous) {
  SlotTimer timer(kSlotPreviousFrame);
  const FenceWait wait = owner.BlockOnFence(previous);
  if (!wait.ok) {
    TakeStopRequest(&ctx);
    RecordPostedFailure("Swap-previous-frame-fence");
    StopInOrder(&ctx, "Swap-previous-frame-fence-unproved", kFatal);
  }
  // Counted only after the wait has succeeded, so the flip counter does not run ahead of finished
  // frames.
  words.Store(kFlipCounter, words.Load(kFlipCounter) + 1);
  return fmt::format(
      R"({{"fence":{},"counter_before":{},"completed_before":{},"counter":{},"completed":{},"result":"{}",)"
      R"("path":"{}","pending_frame_ends":{}}})",
      previous, wait.counter_before, wait.completed_before, wait.counter, wait.completed, wait.result, wait.path,
      wait.pending_frame_ends);
}

// Gives [routine,argument,kind,lr] per request without outer brackets; no requests give an empty
// string, which the journal's own brackets turn into an empty array.
std::string InterruptList(const std::vector<InterruptRequest>& requests) {
  std::string out;
  for (const InterruptRequest& r : requests) {
    if (!out.empty()) out += ',';
    out += fmt::format("[{},{},{},{}]", r.routine, r.argument, r.kind, r.lr);
  }
  return out;
}

}  // namespace

// Returns JSON members without braces, to be placed inside the swap record.
std::string SwapCounters() {
  const InlineCounters inline_counts = CurrentInlineCounters();
  const TextureCounters& textures = TextureTotals();
  return fmt::format(
      R"("own_draws":{},"inline_quads":{},"kicks":{},"producer_arrivals":{},"producer_calls":{},)"
      R"("unpredicated_commits":{},"texture_locks":{},"texture_uploads":{},"texture_binding_reuses":{},)"
      R"("texture_anisotropy_forced":{},"texture_integral_verify":{},"scene_items":{},"scene_flushes":{},)"
      R"("start_draws":{})",
      OwnDrawCount(), InlineDrawCount(), inline_counts.kicks, ProducerArrivals(), ProducerCalls(),
      inline_counts.unpredicated_commits, TextureLocks().TotalLocks(), textures.uploads.load(), textures.binding_reuses.load(),
      AppliedAnisotropicOverrides(), TextureVerifyEnabled(), inline_counts.scene_items, inline_counts.scene_flushes,
      StartDrawCount());
}

FrontBuffer ReadFrontBuffer(std::uint8_t* base, std::uint32_t front) {
  const std::uint32_t address = vantor::load_and_swap<std::uint32_t>(base + front + 32);
  const std::uint32_t size = vantor::load_and_swap<std::uint32_t>(base + front + 36);
  // Bit 31 of the third word adds 2 to both dimensions, one for each side.
  const std::uint32_t adjust = (vantor::load_and_swap<std::uint32_t>(base + front + 40) >> 31) * 2;
  FrontBuffer buffer;
  // Width and height are stored less one in 13 bits each: 0x0059E4FF gives 1280 by 720, or 1282 by
  // 722 with the adjustment.
  buffer.width = (size & 0x1FFF) + 1 + adjust;
  buffer.height = ((size >> 13) & 0x1FFF) + 1 + adjust;
  // Keeps the page-aligned low 29 bits. Addresses from 0xE0000000 up are mapped one 4 KiB page
  // off, so 0xE0123000 gives 0x00124000 while 0xA0123000 gives 0x00123000.
  buffer.physical = (address & 0x1FFFF000) + (address >= 0xE0000000u ? 0x1000 : 0);
  return buffer;
}

// Expects the device in r3, the front buffer header in r4 and 0 in r5. Runs on the title's calling
// thread and returns only after the previous frame's fence and the pacing wait.
void SwapHook(PPCContext& ctx, std::uint8_t* base, const SwapRoutines& routines) {
  LaneBusy lane;
  if (!NativeOn()) WritePacingSamples(ctx, base, ctx.r3.u32, false);
  if (!NativeOn()) return StateCaptureReferenceSwap(ctx, base, routines.translated);
  HookScope scope("Swap");
  DeviceOwner* owner = CurrentDeviceOwner();
  const std::uint32_t device = ctx.r3.u32;
  const std::uint32_t front = ctx.r4.u32;
  // The words below are written at fixed offsets from r3, so a pointer that is not the published
  // device would corrupt other guest memory.
  if (owner == nullptr || !owner->published() || owner->device() != device) StopInOrder(&ctx, "Swap-device", kFatal);
  TakeStopRequest(&ctx);
  StopUnmatchedStartOccurrence(ctx);
  TakePendingInlineDraw(&ctx, base, "Swap");
  host::RegisterSampledThread("swap");
  quenmark::report_context::SetThreadRole("render");
  MarkSamplerFrame(OwnDrawCount());
  WritePacingSamples(ctx, base, device, true);
  if (MeasureSwapCount() > 0) MeasureAtSwap(ctx, PacingStats);
  SlotTimer timer(kSlotSwap);
  if (front == 0) StopInOrder(&ctx, "Swap-front-buffer-null", kFatal);

  DeviceWords words(base, device);
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  // This check and the three after it name swap forms the hook does not carry out; when SkipOrStop
  // returns, the swap goes on without them.
  if (ctx.r5.u32 != 0) SkipOrStop(ctx, "Swap-parameters-uncovered");
  if (words.Load(kWritebackSlots) != 0) SkipOrStop(ctx, "Swap-writeback-slots-uncovered");
  std::uint32_t flush = 0;
  if (owner->ReadGuest32(kGlobalFlushWord, flush) && flush != 0) SkipOrStop(ctx, "Swap-global-flush-uncovered");
  if ((words.Byte(kVblankWait) & 0x4) != 0) SkipOrStop(ctx, "Swap-vblank-wait-uncovered");

  // Raised only after the entry checks, and held until the hook returns.
  InSwap in_swap;
  GuestCalls calls(ctx, base, device);
  words.Store(kSwapCounter, words.Load(kSwapCounter) + 1);
  // Copies the header's 52 bytes unchanged, in guest byte order, before the prepare routine can
  // look at the device's copy.
  std::memmove(base + device + kFrontCopy, base + front, kFrontCopySize);
  calls.Call(routines.prepare, [&](PPCContext& c) {
    c.r3.u64 = device;
    c.r4.u64 = front;
    c.r10.u64 = 0;
  });

  const std::uint64_t swap = host::CountSwap();
  host::IncidentProgress(host::kLaneGuest);
  // Swaps count from 1. The window is attached at the first, ahead of the gamma and staging posts
  // below, which need an attached engine.
  if (swap == 1) {
    first_swap_time = std::chrono::steady_clock::now();
    AttachPresentation(&ctx);
  }
  CloseAfterSwaps(swap);

  const bool census_due = GuardCensusDue(swap);
  const FrontBufferSchedule::Choice front_choice = ChooseFrontBufferRead(swap, census_due);
  // This overload takes the swap number and returns JSON text with the readback; the overload that
  // takes base only decodes the header.
  const std::string front_buffer = front_choice.read ? ReadFrontBuffer(front, swap) : "null";
  const bool front_read = front_buffer != "null";
  const std::uint64_t own_draws = OwnDrawCount();
  // The exchange stores the new total and returns the old one: 1450 draws now and 1000 at the last
  // swap make 450 for this frame.
  const std::uint64_t frame_draws = own_draws - last_own_draws.exchange(own_draws);
  FrameTraceAtSwap(swap, frame_draws);
  TransitionCaptureAtSwap(front, swap, frame_draws);
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // The sweep goes to the dispatcher when there is one; without it nothing would run the work, so
  // it is done here.
  if (dispatcher != nullptr) {
    dispatcher->PostWork([swap] { SweepBuffers(swap); });
  } else {
    SweepBuffers(swap);
  }
  if (FrameTraceTarget() == swap) {
    FrameTraceReadback(front, swap);
    FrameTraceReset();
  }
  // Textures whose guest pages the title freed without destroying them keep
  // their host textures until a sweep finds the pages gone.
  if (swap % 64 == 0) {
    std::string why;
    if (!ReleaseFreedTextureBases(why)) StopInOrder(&ctx, "Swap-freed-texture-release-unproved", kFatal);
  }

  words.Store(kClearedEverySwap, 0);
  // Taken before the word is cleared below; the local copy carries the bits through the rest of
  // the swap.
  const std::uint32_t pending = words.Load(kPendingWork);
  // Bit 0x2 marks a changed gamma ramp; the ramp is posted only then.
  if ((pending & 0x2) != 0) {
    if (DiagnosticsOn() && gamma_records.fetch_add(1) < 4) {
      std::string ramp;
      for (std::uint32_t i = 0; i < 768; ++i) {
        if (i != 0) ramp += ',';
        ramp += std::to_string(Load16(base, device + kGammaRamp + 2 * i));
      }
      host::RecordJournal("native-d3d-gamma-ramp", fmt::format(R"("swap":{},"pending16692":{},"ramp_rgb_256_words":[{}])",
                                                               host::SwapCount() + 1, pending, ramp));
    }
    PostGammaRamp(&ctx, base, device);
  }
  words.Store(kPendingWork, 0);
  const std::uint32_t format = words.Load(kFormatWord);
  std::string display = "null";
  if ((pending & 0x8) != 0) {
    const std::uint32_t width = words.Load(kDisplayWidth), height = words.Load(kDisplayHeight);
    // The low two bits of the mode word land in bits 28 and 29. Mode word 1 gives 0x50000000,
    // format 7 makes it 0x58000000, and a 720 by 480 display makes it 0x58000002.
    std::uint32_t mode = 0x40000000u | ((words.Load(kModeWord) & 3) << 28);
    if ((format & 0x3F) == 7 || (format & 0x3F) == 0x36) mode |= 0x08000000u;
    if (width == 720 && (height == 576 || height == 480)) mode |= 0x2;
    const std::uint32_t set_result = calls.Call(routines.set_display_mode, [&](PPCContext& c) {
      c.r3.u64 = mode;
      c.r4.u64 = 0;
    });
    // Scratch 656 bytes below the rounded stack pointer, 368 bytes above the stack the routine
    // runs on.
    const std::uint32_t info = calls.Stack(656);
    calls.Call(routines.display_information, [&](PPCContext& c) {
      c.r3.u64 = info;
      c.r4.u64 = 0;
    });
    // Three halfwords of the answer are widened to full words for the device record.
    const std::uint32_t values[3] = {Load16(base, info + 72), Load16(base, info + 74), Load16(base, info + 86)};
    for (int i = 0; i < 3; ++i) words.Store(kDisplayInfo + 4 * i, values[i]);
    display = fmt::format(R"({{"mode":{},"set_result":{},"info":[{},{},{}]}})", mode, set_result, values[0],
                          values[1], values[2]);
  }

  // The display routine's flags start from the pending bits; the two one-shot requests below add
  // theirs and clear their own bit so they act on a single swap.
  std::uint32_t flags = pending;
  if ((words.Byte(kResetFlags) & 0x10) != 0) {
    std::memset(base + device + kResetBlock, 0, kResetBlockSize);
    words.SetByte(kResetFlags, words.Byte(kResetFlags) & ~0x10);
    flags |= 4;
  }
  if ((words.Byte(kForceFlags) & 0x40) != 0) {
    words.SetByte(kForceFlags, words.Byte(kForceFlags) & ~0x40);
    flags |= 3;
  }
  const FrontBuffer buffer = ReadFrontBuffer(base, front);
  std::uint64_t discarded = 0;
  // With nothing pending or requested the short routine is enough; otherwise the full one gets the
  // buffer's address and size, the display record and the ramp.
  if (flags == 0) {
    discarded += calls.Guarded(routines.display_default, "Swap-82138698", [&](PPCContext& c) {
      c.r3.u64 = device;
      c.r4.u64 = format;
    });
  } else {
    discarded += calls.Guarded(routines.display, "Swap-82138848", [&](PPCContext& c) {
      c.r3.u64 = device;
      c.r4.u64 = flags;
      c.r5.u64 = buffer.physical;
      c.r6.u64 = format;
      c.r7.u64 = buffer.width;
      c.r8.u64 = buffer.height;
      c.r9.u64 = device + kDisplayRecord;
      c.r10.u64 = device + kGammaRamp;
    });
  }
  std::string persist = "null";
  // Only the pending word can supply bit 0x8, because the requests above add 4 and 3. It is
  // therefore set exactly when the display mode was set above.
  if ((flags & 0x8) != 0) {
    const std::uint32_t record = calls.Stack(840), memory_word = calls.Stack(864);
    // The 12-byte record and the memory word lie 24 bytes apart and are cleared first, so the
    // routine does not find leftovers from earlier calls.
    std::memset(base + record, 0, 12);
    vantor::store_and_swap<std::uint32_t>(base + memory_word, 0);
    const std::uint32_t result = calls.Call(routines.persist_display, [&](PPCContext& c) {
      c.r3.u64 = record;
      c.r4.u64 = memory_word;
    });
    const std::uint32_t memory = vantor::load_and_swap<std::uint32_t>(base + memory_word);
    // A nonzero result means the memory was not taken over, so it is released here; on zero it is
    // left alone.
    if (result != 0) {
      calls.Call(routines.free_physical, [&](PPCContext& c) {
        c.r3.u64 = 1;
        c.r4.u64 = memory;
      });
    }
    persist = fmt::format(R"({{"result":{},"memory":{},"freed":{}}})", result, memory, result != 0);
  }

  CaptureStateFrame(ctx, base, device, true, front);
  // Posted before the frame is closed, so the front buffer's staging belongs to this frame's work.
  const std::shared_ptr<host::FramePresent> staged = PostStageFront(&ctx, front, swap, front_read);
  // Shared by the engine's closing operation and the completion queue, so it outlives this call.
  // Manual reset keeps it signalled for whoever looks later.
  std::shared_ptr<vantor::thread::Event> frame_end(vantor::thread::Event::CreateManualResetEvent(false).release());
  if (!frame_end) StopInOrder(&ctx, "Swap-frame-end-event-missing", kFatal);
  std::uint32_t fence = 0, completed = 0;
  // The callback posts the engine's frame close while the owner queues the frame end, and its
  // answer says whether the post was accepted. The fence and completed values come back through
  // the pointers.
  const bool closed = owner->QueueOwnFrameEnd(
      &fence,
      [&](std::uint32_t) {
        Dispatcher* active = host::ActiveDispatcher();
        return active != nullptr && active->Post([frame_end](Engine& engine, std::string& report) {
                 std::uint64_t target = 0;
                 return engine.CloseFrame(frame_end, target, report);
               });
      },
      &completed);
  if (!closed) {
    RecordPostedFailure("Swap-CloseFrameBatch");
    StopInOrder(&ctx, "Swap-frame-batch-unproved", kFatal);
  }
  const std::string batch = fmt::format(R"("frame_fence":{},"completed":{},"counter":{},"pending_frame_ends":{})",
                                        fence, completed, fence + 2, owner->pending_frame_ends());

  // Taking the requests empties this swap's batch; from here they are only counted and listed in
  // the journal.
  const std::vector<InterruptRequest> requests = TakeInterruptRequests();
  dropped_sync_interrupts.fetch_add(requests.size());
  // Completion is started once, after the first frame has a fence and before QueueFrameEnd below
  // needs it. The routines table can supply its own starter.
  if (swap == 1) {
    std::string report;
    const bool started = routines.start_completion ? routines.start_completion(device, report)
                                                   : host::frame_completion::Start(device, 0, report);
    if (!started) StopInOrder(&ctx, "Swap-own-frame-completion-start", kFatal);
    host::RecordJournal("native-d3d-interrupts-start",
                        fmt::format(R"({},"swap":1,"frame_fence":{},"dropped_sync_interrupts":{})", report, fence,
                                    requests.size()));
  }
  if (!PresentFrame(staged)) {
    RecordPostedFailure("Swap-present");
    StopInOrder(&ctx, "Swap-present-post", kFatal);
  }
  // Ties the fence to the event that the engine's close operation was given, so completion can
  // tell when this frame is done.
  if (!host::frame_completion::QueueFrameEnd(fence, frame_end, {}, swap)) {
    StopInOrder(&ctx, "Swap-own-frame-end-queue", kFatal);
  }

  // Holds the fence stored by the swap before this one, or 0 at the start. Swap 5 thus waits for
  // swap 4's frame while its own may still be running, and then leaves its own fence for swap 6.
  const std::uint32_t previous = words.Load(kPreviousFence);
  const std::string wait = previous != 0 ? PreviousFrameWait(ctx, *owner, words, previous) : "null";
  words.Store(kPreviousFence, fence);
  words.SetByte(kFrameFlags, words.Byte(kFrameFlags) & ~0x10);

  for (const std::uint32_t slot : kCallbackSlots) {
    // The slot's pointer is the title's data: read only where it is committed.
    std::uint32_t pointer = 0, word = 0;
    // Each read must succeed and give a nonzero value before the next is tried; only a slot that
    // leads to a nonzero word counts as a registered callback.
    if (owner->ReadGuest32(slot, pointer) && pointer != 0 && owner->ReadGuest32(pointer, word) && word != 0) {
      SkipOrStop(ctx, fmt::format("Swap-821441D8-callback-present-{:08X}", slot));
    }
  }
  discarded += calls.Guarded(routines.callbacks, "Swap-821441D8", [&](PPCContext& c) { c.r3.u64 = device; });
  discarded += calls.Guarded(routines.dirty, "Swap-821280B0", [&](PPCContext& c) {
    c.r3.u64 = device;
    c.r4.u64 = 0;
  });

  // While swaps are measured the journal is written ten times less often, to disturb the timing
  // less. The first eight swaps are recorded in either case.
  const std::uint64_t record_period = MeasureSwapCount() > 0 ? 300 : 30;
  if (DiagnosticsOn() && (swap < 9 || swap % record_period == 0 || front_choice.periodic || census_due)) {
    std::string completion = "null";
    if (host::frame_completion::Started()) host::frame_completion::Stats(completion);
    std::string frame_ends, limiter;
    FrameEndStats(*owner, frame_ends);
    PacingStats(limiter);
    const auto since_first = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - first_swap_time)
                                 .count();
    host::RecordJournal(
        "native-d3d-swap",
        fmt::format(
            R"("host_ms_since_first_swap":{},{},"batch_interrupts":[{}],"leaf_interrupts":{},"interrupts":{},)"
            R"("records":{},"vblank16532":{},"swap_interrupts16548":{},"flips16552":{},)"
            R"("swap":{},"lr":{},"guest_thread":{},"front":{},"front_physical":{},"size":[{},{}],"pending16692":{},)"
            R"("flags":{},"display":{},"persist":{},{},"previous_frame_fence":{},"fences":{},"discarded_bytes":{},)"
            R"("front_buffer":{},"vdswap":false,"edram_retrain":false,"ring_segment_switch":false,)"
            R"("dropped_sync_interrupts":{},"limiter":{})",
            since_first, SwapCounters(), InterruptList(requests), CurrentInlineCounters().interrupts_queued,
            completion, host::WaitStats(), words.Load(kVblankCounter), words.Load(kSwapInterrupts),
            words.Load(kFlipCounter), swap, lr, host::CallingGuestThread(), front, buffer.physical, buffer.width,
            buffer.height, pending, flags, display, persist, batch, wait, frame_ends, discarded, front_buffer,
            dropped_sync_interrupts.load(), limiter));
  }
  // Settings change here, after this frame's present is posted and before pacing, so they do not
  // alter a frame halfway through.
  if (Dispatcher* active = host::ActiveDispatcher()) ApplyPendingSettings(*active);
  // A supplied pace routine replaces both the pacing wait and the frame meter.
  if (routines.pace) return routines.pace(&ctx, base, device);
  PaceSwap(&ctx, base, device);
  MeterSwap();
}

}  // namespace gpu
