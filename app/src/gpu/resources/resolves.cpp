/*
 * Turns the title's Resolve and EndTiling calls into copies and clears made by the host engine.
 * Each hook reads the guest registers and passes them to OwnResolve, which copies first and clears
 * second. CopyToTexture decodes the flags and the destination's fetch words into a ResolveRequest
 * and hands it to the dispatcher, either waiting for the result or posting it. The mark it then
 * leaves in TextureLocks is what the texture Lock hook tests later. Cases that are not covered go
 * to SkipOrStop, a failed copy to StopInOrder.
 */
#include "gpu/resources/resolves.h"

#include <fmt/format.h>

#include <atomic>

#include "gpu/d3d/device_words.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/host/json_text.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"
#include "gpu/resources/clears.h"
#include "gpu/resources/creation_hooks.h"
#include "gpu/resources/render_target_backings.h"
#include "gpu/resources/resource_registry.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

// Bits 0 to 2 hold the source index, 4 to 6 the sample select, 8 and 9 the clears. Flags 0x314
// mean source 4 (depth), select 1 and both clears.
constexpr std::uint32_t kCoveredFlags = 0x377;
constexpr std::uint32_t kClearAfterCopy = 0x300;
constexpr std::uint32_t kFenceWord = 0x2A9C;
constexpr std::uint32_t kResolveByte = 0x2ABE;
constexpr std::uint32_t kSampleSelectBudget = 8;
std::atomic<std::uint32_t> sample_select_records{0};

std::uint32_t Load(const std::uint8_t* base, std::uint32_t address) {
  return vantor::load_and_swap<std::uint32_t>(base + address);
}

bool Diagnostics() {
  static const bool on = DiagnosticsRequested();
  return on;
}

std::uint32_t Lr(const PPCContext& ctx) { return static_cast<std::uint32_t>(ctx.lr); }

// The copy of a resolve into the destination texture's host copy.
void CopyToTexture(PPCContext& ctx, std::uint8_t* base, DeviceWords& device, std::uint32_t flags,
                   std::uint32_t source_rect, std::uint32_t dest, std::uint32_t dest_point, std::string_view call) {
  const std::uint32_t index = flags & 7;
  const std::uint32_t source_header = device.Load(index == 4 ? kBoundDepth : kBoundColour + 4 * index);
  const std::uint32_t samples = Resources().SampleCount(source_header);
  const std::uint32_t select = (flags >> 4) & 7;
  const SampleSelection selection = SelectSample(index, samples, select);
  // The counter comes last in the condition, so the budget is spent by selections that are really
  // recorded, not by every resolve.
  if (selection.recorded && Diagnostics() && sample_select_records.fetch_add(1) < kSampleSelectBudget) {
    host::RecordJournal("native-d3d-resolve-sample-select",
                        fmt::format(R"("source_call":"{}","flags":{},"select":{},"samples":{},"dest":{},"lr":{},)"
                                    R"("averaged":{})",
                                    call, flags, select, samples, dest, Lr(ctx), selection.sample == -1));
  }
  // Every refused selection carries sample -1, so if SkipOrStop returns, the copy goes on with the
  // default sample. The two checks below give up the copy instead.
  if (selection.refused) {
    SkipOrStop(ctx, fmt::format("{}-uncovered-RB_COPY_CONTROL.copy_sample_select{}", call,
                                index == 4 ? "_depth" : ""));
  }
  // A partial copy is done for single-sampled colour sources; a rectangle or destination point
  // with two or more samples, or with depth, is turned away.
  if ((source_rect != 0 || dest_point != 0) && (samples >= 2 || index == 4)) {
    SkipOrStop(ctx, fmt::format("{}-uncovered-resolve_region", call));
    return;
  }
  // The six fetch words start at header offset 28, so these are words 1 and 2, and offset 48 is
  // word 5, whose bits 9 and 10 must be 1 for a 2D texture.
  const std::uint32_t base_word = Load(base, dest + 32);
  const std::uint32_t size_word = Load(base, dest + 36);
  if (((Load(base, dest + 48) >> 9) & 3) != 1) {
    SkipOrStop(ctx, fmt::format("{}-uncovered-dest_fetch.dimension", call));
    return;
  }
  SlotTimer timer(kSlotResolve);
  ResolveRequest request;
  request.source_key = BackingOf(source_header);
  if (request.source_key == 0) StopInOrder(&ctx, fmt::format("{}-source-unbound", call), 88);
  request.destination_key = dest;
  // Both sizes are stored less one in 13 bits each: 1279 and 719 in the word give 1280 by 720.
  request.destination_width = (size_word & 0x1FFF) + 1;
  request.destination_height = ((size_word >> 13) & 0x1FFF) + 1;
  request.destination_format = base_word & 0x3F;
  if (source_rect != 0) {
    request.region_present = 1;
    request.region_left = Load(base, source_rect);
    request.region_top = Load(base, source_rect + 4);
    request.region_right = Load(base, source_rect + 8);
    request.region_bottom = Load(base, source_rect + 12);
  }
  if (dest_point != 0) {
    request.destination_x = Load(base, dest_point);
    request.destination_y = Load(base, dest_point + 4);
  }
  request.sample = selection.sample;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // While tiling records remain to be taken, the resolve is waited for so that its fence and
  // report can be journalled; otherwise it is posted and the title's thread moves on.
  const bool synchronous = TakeTilingRecord();
  const std::string stop = fmt::format("{}-own-resolve-unproved", call);
  std::string failure;
  // A posted resolve cannot report to its own caller, so a failure left by earlier posted work
  // surfaces here, before more is queued.
  if (dispatcher == nullptr || dispatcher->PostedFailure(failure)) {
    RecordPostedFailure(call);
    StopInOrder(&ctx, stop, 88);
  }
  std::uint64_t fence = 0;
  std::string report;
  const bool done = synchronous ? dispatcher->Run(
                                      [&request, &fence](Engine& engine, std::string& out) {
                                        return engine.Resolve(request, fence, out);
                                      },
                                      report)
                                : dispatcher->Post([request](Engine& engine, std::string& out) {
                                    // The request is captured by value because the posted work may
                                    // run after this function has returned; the waiting branch can
                                    // use references.
                                    std::uint64_t dropped = 0;
                                    return engine.Resolve(request, dropped, out);
                                  });
  if (!done) {
    RecordPostedFailure(call);
    StopInOrder(&ctx, stop, 88);
  }
  const std::uint32_t key = TextureBaseKey(base_word);
  // Handed over after the copy itself. The key lets the texture be found by its memory base as
  // well as by its header.
  dispatcher->PostWork([dest, key] { TextureLocks().NoteResolved(dest, key); });
  if (FrameTraceIsActive()) {
    FrameTraceNoteTexture(dest);
    FrameTraceOperation(
        "resolve",
        fmt::format(R"("call":{},"flags":{},"source_index":{},"source":{},"dest":{},"dest_base":{},"dest_physical":{},)"
                    R"("dest_format":{},"dest_size":[{},{}],"rect":{},"point":{},"sample":{},"lr":{})",
                    host::JsonString(call), flags, index, request.source_key, dest, base_word & ~0xFFFu, key,
                    request.destination_format, request.destination_width, request.destination_height,
                    request.region_present != 0, dest_point != 0, index == 4 ? selection.sample : -1, Lr(ctx)));
  }
  // The fence of a posted resolve is not known here, so it always counts as a submission; one that
  // was waited for counts if it returned a fence.
  if (!(synchronous && fence == 0)) {
    if (DeviceOwner* owner = CurrentDeviceOwner()) owner->AddOwnSubmission();
  }
  // The device's current fence word goes into two words of the destination header, in guest byte
  // order, as the title's own code expects to find it there.
  const std::uint32_t fence_word = device.Load(kFenceWord);
  if (fence_word == 0) SkipOrStop(ctx, fmt::format("{}-deferred-fence-list-uncovered", call));
  vantor::store_and_swap<std::uint32_t>(base + dest + 8, fence_word);
  vantor::store_and_swap<std::uint32_t>(base + dest + 12, fence_word);
  device.SetByte(kResolveByte, device.Byte(kResolveByte) & ~0x08u);
  if (synchronous) {
    host::RecordJournal("native-d3d-resolve",
                        fmt::format(R"("source_call":"{}","flags":{},"source":{},"dest":{},"dest_format":{},"lr":{},)"
                                    R"("engine":{})",
                                    call, flags, request.source_key, dest, request.destination_format, Lr(ctx),
                                    EngineMember(report)));
  }
}

}  // namespace

// The low 12 bits are not address (the format sits in the lowest six) and the top three pick a
// view of the same physical memory. The view from 0xE0000000 lies one 4 KB page further on, hence
// the extra page: 0xA0001006 gives 0x1000, 0xE0001006 gives 0x2000.
std::uint32_t TextureBaseKey(std::uint32_t word) {
  return (word & 0x1FFFF000u) + (word >= 0xE0000000u ? 0x1000u : 0u);
}

// Selects 1 to 4 name one sample, returned counting from 0, so select 2 gives sample 1; the other
// values end in -1, refused or not depending on the sample count.
SampleSelection SelectSample(std::uint32_t source_index, std::uint32_t samples, std::uint32_t select) {
  const auto pick = static_cast<std::int32_t>(select) - 1;
  if (source_index == 4) {
    // SampleCount gives 0 for a header it does not know, which is treated as one sample. With two
    // held, select 2 gives sample 1 and select 3 is refused.
    const std::uint32_t held = samples == 0 ? 1 : samples;
    if (select >= 1 && select <= 4) {
      return select - 1 < held ? SampleSelection{pick, false, false} : SampleSelection{-1, true, false};
    }
    if (select == 5) return {-1, samples >= 3, false};
    return {-1, select == 6, false};
  }
  // With one sample, or select 0, there is nothing to choose, so the default goes back unrecorded.
  if (samples <= 1 || select == 0) return {};
  if (samples == 2) {
    if (select == 5) return {};
    if (select <= 2) return {pick, false, true};
    return {-1, true, true};
  }
  if (samples == 4) {
    if (select == 7) return {};
    if (select <= 4) return {pick, false, true};
    // Selects 5 and 6 on four samples take the default too, but are recorded so that the journal
    // shows them.
    return {-1, false, true};
  }
  return {};
}

void OwnResolve(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, std::uint32_t flags,
                std::uint32_t source_rect, std::uint32_t dest, std::uint32_t dest_point, std::uint32_t clear_colour,
                float depth, std::uint32_t stencil, std::string_view call) {
  const std::uint32_t index = flags & 7;
  if (index >= 5) {
    SkipOrStop(ctx, fmt::format("{}-source-uncovered", call));
    return;
  }
  if ((flags & ~kCoveredFlags) != 0) {
    SkipOrStop(ctx, fmt::format("{}-uncovered-D3DRESOLVE.flags", call));
    flags &= kCoveredFlags;
  }
  DeviceWords words(base, device);
  // The copy must come before the clear, or it would read the cleared surface. Without a
  // destination the call can still clear, which EndTilingHook relies on.
  if (dest != 0) CopyToTexture(ctx, base, words, flags, source_rect, dest, dest_point, call);
  if ((flags & kClearAfterCopy) != 0) {
    // Bit 0x100 clears the source colour target and 0x200 depth with stencil. Flags 0x302 give 1
    // << 2 plus both depth bits; index 4 has no colour bit to add.
    const std::uint32_t targets = ((flags & 0x100) != 0 && index != 4 ? 1u << index : 0u) |
                                  ((flags & 0x200) != 0 ? kClearDepth | kClearStencil : 0u);
    OwnClear(ctx, base, device, targets, {}, GuestColour(base, clear_colour), depth, stencil, call);
  }
}

void ResolveHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("Resolve");
  RequireDevice(ctx, "Resolve-device");
  // A draw still pending belongs before the resolve in the title's order, so it is taken before
  // the surface is read.
  TakePendingInlineDraw(&ctx, base, "Resolve");
  // The stencil value no longer fits in the argument registers and is read from the guest stack;
  // depth arrives as a double in f1.
  OwnResolve(ctx, base, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, ctx.r10.u32,
             static_cast<float>(ctx.f1.f64), Load(base, ctx.r1.u32 + 0x5C), "Resolve");
}

void EndTilingHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("EndTiling");
  RequireDevice(ctx, "EndTiling-device");
  TakePendingInlineDraw(&ctx, base, "EndTiling");
  const std::uint32_t address = ctx.r3.u32, flags = ctx.r4.u32, dest = ctx.r6.u32, colour = ctx.r7.u32;
  if (ctx.r5.u32 != 0) SkipOrStop(ctx, "EndTiling-resolve-rects-uncovered");
  // The clear bits are held back here and run in a second call without a destination, after
  // ClearBackings, so the copy reads the backing and the clear comes once the backings are
  // dropped.
  if (dest != 0) OwnResolve(ctx, base, address, flags & ~kClearAfterCopy, 0, dest, 0, 0, 0.0f, 0, "EndTiling");
  ClearBackings();
  if (dest != 0 && (flags & kClearAfterCopy) != 0) {
    OwnResolve(ctx, base, address, flags, 0, 0, 0, colour, static_cast<float>(ctx.f1.f64), 0, "EndTiling");
  }
  DeviceWords device(base, address);
  device.Store(0x31AC, 0);
  device.Store(0x31A4, 0);
  const std::uint8_t old = device.Byte(0x2ABC);
  // Bits 0 and 5 are dropped, and bit 0 is set again from bit 4 if bits 2 and 3 and the byte at
  // 0x2F93 are all zero: 0x30 becomes 0x11, while 0x34 becomes 0x14.
  const bool keep = (old & 0x0C) == 0 && device.Byte(0x2F93) == 0;
  device.SetByte(0x2ABC, static_cast<std::uint8_t>((old & 0xDE) | (keep ? (old >> 4) & 1 : 0)));
  device.SetByte(0x2ABF, device.Byte(0x2ABF) & 0xCF);
  device.Store(0x31A0, 0);
  device.Store(0x2AB4, 0);
  device.Store(0x2AB8, 0);
  device.Store(0x319C, 0xFFFFFFFFu);
  CallTitleRoutine(ctx, base, kViewportRoutine, address, [](PPCContext& call) { call.r4.u64 = kFullViewportRecord; });
  // Set after the title routine has run, since r3 carries the result back to the caller.
  ctx.r3.u64 = 0;
  if (FrameTraceIsActive()) {
    FrameTraceOperation("end-tiling", fmt::format(R"("flags":{},"dest":{},"lr":{})", flags, dest, Lr(ctx)));
  }
  if (TakeTilingRecord()) {
    host::RecordJournal("native-d3d-end-tiling",
                        fmt::format(R"("flags":{},"dest":{},"color_ptr":{},"lr":{},"tiling_infrastructure":false)",
                                    flags, dest, colour, Lr(ctx)));
  }
}

}  // namespace gpu
