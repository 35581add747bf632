/*
 * Turns the title's clear call into a clear request for the engine. ClearFHook decodes the guest
 * registers and memory, and OwnClear looks up the backings of the bound targets, builds the
 * request and gives it to the dispatcher, either waiting for the result or queueing it. A clear
 * that cannot be handed over stops the program in order rather than being skipped.
 */
#include "gpu/resources/clears.h"

#include <fmt/format.h>

#include <cstring>

#include "gpu/d3d/device_words.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/host/json_text.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"
#include "gpu/resources/creation_hooks.h"
#include "gpu/resources/render_target_backings.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

std::uint32_t Load(const std::uint8_t* base, std::uint32_t address) {
  return vantor::load_and_swap<std::uint32_t>(base + address);
}

}  // namespace

std::array<float, 4> GuestColour(const std::uint8_t* base, std::uint32_t address) {
  std::array<float, 4> colour{};
  // A null colour pointer clears to zero in all four channels.
  if (address == 0) return colour;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint32_t bits = Load(base, address + 4 * i);
    std::memcpy(&colour[i], &bits, 4);
  }
  return colour;
}

void OwnClear(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, std::uint32_t flags,
              const std::array<std::int32_t, 4>& rect, const std::array<float, 4>& colour, float depth,
              std::uint32_t stencil, std::string_view source) {
  SlotTimer timer(kSlotClear);
  const DeviceWords words(base, device);
  ClearRequest request;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Bits 0 to 3 of flags pick the colour targets: flags 5 looks up targets 0 and 2 and leaves
    // keys 1 and 3 at 0.
    request.color_keys[i] = (flags & (1u << i)) != 0 ? BackingOf(words.Load(kBoundColour + 4 * i)) : 0;
  }
  request.depth_key = BackingOf(words.Load(kBoundDepth));
  request.clear_color = (flags & kClearColourTargets) != 0;
  // The depth and stencil bits are ignored when no depth backing was found, so the engine is not
  // asked to clear a target it does not have.
  request.clear_depth = request.depth_key != 0 && (flags & kClearDepth) != 0;
  request.clear_stencil = request.depth_key != 0 && (flags & kClearStencil) != 0;
  request.color = colour;
  request.depth = depth;
  request.stencil = static_cast<std::uint8_t>(stencil);
  request.rect = rect;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  const bool synchronous = TakeTilingRecord();
  std::string failure;
  const std::string stop = fmt::format("{}-own-clear-unproved", source);
  // A queued task reports its failure only later, so an earlier one is looked for before more work
  // is added. StopInOrder must not return here, because dispatcher is used below without another
  // null test.
  if (dispatcher == nullptr || dispatcher->PostedFailure(failure)) {
    RecordPostedFailure(source);
    StopInOrder(&ctx, stop, 88);
  }
  std::string report;
  // Run may borrow request by reference because it finishes before this function goes on. Post
  // copies it, since the task can run after this frame is gone. Only Run fills report.
  const bool done =
      synchronous ? dispatcher->Run(
                        [&request](Engine& engine, std::string& out) {
                          std::uint64_t fence = 0;
                          return engine.Clear(request, fence, out);
                        },
                        report)
                  : dispatcher->Post([request](Engine& engine, std::string& out) {
                      std::uint64_t fence = 0;
                      return engine.Clear(request, fence, out);
                    });
  if (!done) {
    RecordPostedFailure(source);
    StopInOrder(&ctx, stop, 88);
  }
  if (DeviceOwner* owner = CurrentDeviceOwner()) owner->AddOwnSubmission();
  if (FrameTraceIsActive()) {
    FrameTraceOperation("clear", fmt::format(R"("source":{},"flags":{},"targets":[{}],"depth":{},"color":[{}],"z":{},)"
                                             R"("stencil":{},"rect":[{}],"lr":{})",
                                             host::JsonString(source), flags, fmt::join(request.color_keys, ","),
                                             request.depth_key, fmt::join(colour, ","), depth,
                                             stencil, fmt::join(rect, ","), static_cast<std::uint32_t>(ctx.lr)));
  }
  // Only a synchronous clear has an engine report to record.
  if (synchronous) {
    host::RecordJournal(
        "native-d3d-clear",
        fmt::format(R"("source":"{}","flags":{},"lr":{},"guest_thread":{},"targets":[{}],"depth":{},"engine":{})",
                    source, flags, static_cast<std::uint32_t>(ctx.lr), host::CallingGuestThread(),
                    fmt::join(request.color_keys, ","), request.depth_key, EngineMember(report)));
  }
}

void ClearFHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  // With the native renderer off, the title's own routine gets the context untouched.
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("ClearF");
  RequireDevice(ctx, "ClearF-device");
  // Comes before OwnClear so that a pending inline draw reaches the engine ahead of the clear,
  // which would otherwise be overtaken by it.
  TakePendingInlineDraw(&ctx, base, "ClearF");
  std::array<std::int32_t, 4> rect{};
  if (ctx.r5.u32 != 0) {
    // The words are read as signed, so 0xFFFFFFF0 becomes -16. A null r5 leaves the rectangle at
    // four zeros.
    for (std::uint32_t i = 0; i < 4; ++i) rect[i] = static_cast<std::int32_t>(Load(base, ctx.r5.u32 + 4 * i));
  }
  // r7 is passed over because the floating-point depth in f1 also uses up a general register slot
  // in this calling convention.
  OwnClear(ctx, base, ctx.r3.u32, ctx.r4.u32, rect, GuestColour(base, ctx.r6.u32), static_cast<float>(ctx.f1.f64),
           ctx.r8.u32, "ClearF");
}

}  // namespace gpu
