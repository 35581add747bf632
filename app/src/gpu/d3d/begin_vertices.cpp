/*
 * Lets the guest's BeginVertices routine run against a discard area in place of the real write
 * window, then proves from the device words that it behaved as expected. The hook closes the
 * window again, records the pending draw and has BuildInlineDraw prepare the matching build. The
 * device words, the pending draw and the thread mark are shared state, so the order of steps in
 * the hook matters.
 */
#include "gpu/d3d/begin_vertices.h"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "gpu/d3d/device_words.h"
#include "gpu/diagnostics/state_draw.h"
#include "gpu/d3d/draw_entry.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"

namespace gpu {
namespace {

constexpr std::uint32_t kVertexPointerWord = 0x3478;
constexpr std::uint32_t kVertexStrideWord = 0x3480;
constexpr std::uint32_t kStrideByte = 0x30E8;
constexpr std::uint32_t kQuadStride = 20;
constexpr std::uint64_t kRecordedCalls = 16;

using MaskWords = std::array<std::uint32_t, 10>;

// Takes the ten words at device offsets 0 to 36, read before and after the routine for the
// journal.
MaskWords ReadMasks(const DeviceWords& words) {
  MaskWords masks{};
  for (std::uint32_t i = 0; i < masks.size(); ++i) masks[i] = words.Load(4 * i);
  return masks;
}

}  // namespace

// Runs the draw body on a copy of the registers as they were on entry, where r3 still holds the
// device, but with the current r1. The caller's context stays untouched, and the stride byte is
// changed only for the time of the build.
void BuildInlineDraw(const PPCContext& entry, std::uint8_t* base, std::uint32_t vertices, const PPCContext& live) {
  auto build = std::make_shared<InlineBuild>();
  build->vertices = vertices;
  PPCContext copy = entry;
  copy.r1 = live.r1;
  DeviceWords words(base, copy.r3.u32);
  const std::uint8_t strides = words.Byte(kStrideByte);
  words.SetByte(kStrideByte, 5);  // one stream of 20 bytes
  // Only a skip seen here, on the guest thread, keeps the build from pending:
  // in deferred mode the translation thread marks a build it refuses as
  // skipped itself, and only that thread reads the mark (the quad's take).
  bool skipped = false;
  try {
    OwnDrawBody(copy, base, false, build, nullptr);
  } catch (const CensusSkip&) {
    skipped = true;
  }
  words.SetByte(kStrideByte, strides);
  // A skipped build stores null, so no build is left pending for this draw.
  SetPendingBuild(skipped ? nullptr : std::move(build));
}

void BeginVerticesHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* routine) {
  RecordStateDraw(ctx, base, 2);
  // With the native path off, the guest routine runs directly and none of the checks below apply.
  if (!NativeOn()) return routine(ctx, base);
  HookScope scope("BeginVertices");
  DeviceOwner* owner = CurrentDeviceOwner();
  if (owner == nullptr || !owner->published() || owner->device() != ctx.r3.u32)
    StopInOrder(&ctx, "BeginVertices-device", 88);
  if (ctx.r4.u32 != 5 || ctx.r5.u32 != 4 || ctx.r6.u32 != kQuadStride)
    StopInOrder(&ctx, "BeginVertices-signature", 88);
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  const std::uint32_t thread = host::CallingGuestThread();
  DeviceWords words(base, ctx.r3.u32);
  if ((words.Byte(kPredicateByte) & 1) != 0) StopInOrder(&ctx, "BeginVertices-predicated-path-uncovered", 86);
  if ((words.Byte(kFlagsByte) & 0x20) != 0) StopInOrder(&ctx, "BeginVertices-allocation-failed-flag", 88);
  // The window must be closed and no thread marked as inside BeginVertices, so a nested call stops
  // here.
  if (words.Load(kWriteCursor) != kCursorClosed || words.Load(kWindowLimit) != 0 || BeginVerticesThread() != 0)
    StopInOrder(&ctx, "BeginVertices-cursor-state", 88);
  // The earlier pending draw is dealt with before this call records its own further down.
  TakePendingInlineDraw(&ctx, base, "BeginVertices");
  if (!EnsureInlineAreas()) StopInOrder(&ctx, "BeginVertices-own-areas", 88);

  // The routine overwrites r3 with its result, so the entry registers are kept for
  // BuildInlineDraw.
  const PPCContext entry = ctx;
  const MaskWords before = ReadMasks(words);
  const std::uint32_t discard = CurrentInlineAreas().discard;
  const std::uint32_t saved_end = words.Load(kWindowEnd);
  words.Store(kWriteCursor, discard);
  words.Store(kWindowEnd, discard + kWindowSpan);
  words.Store(kWindowLimit, discard + kWindowLimitSpan);
  // After this, a match with LastReservation() cannot come from an earlier call's value.
  ClearLastReservation();
  SetBeginVerticesThread(thread);
  routine(ctx, base);
  SetBeginVerticesThread(0);
  const std::uint32_t vertices = ctx.r3.u32;
  // These words are read before the window is closed below, since the proof needs what the routine
  // left in them.
  const std::uint32_t consumed = words.Load(kConsumedEnd);
  const std::uint32_t cursor = words.Load(kWriteCursor);
  const std::uint32_t window_end = words.Load(kWindowEnd);
  words.Store(kWriteCursor, kCursorClosed);
  words.Store(kWindowEnd, saved_end);
  words.Store(kWindowLimit, 0);
  // The returned pointer must agree with the reservation and the device's own vertex words, and
  // the window end must be unmoved. Requiring cursor and consumed end to be at least the discard
  // address keeps the unsigned differences from wrapping.
  const bool proved = vertices != 0 && vertices == LastReservation() && words.Load(kVertexPointerWord) == vertices &&
                      words.Load(kVertexStrideWord) == kQuadStride && window_end == discard + kWindowSpan &&
                      cursor <= consumed && cursor >= discard && consumed >= discard &&
                      consumed - discard <= kWindowMostConsumed;
  if (!proved) StopInOrder(&ctx, "BeginVertices-return-unproved", 88);
  words.Store(kConsumedEnd, kCursorClosed);
  const MaskWords after = ReadMasks(words);

  PendingDraw draw;
  draw.vertices = vertices;
  draw.pixel_shader = words.Load(0x318C);
  draw.vertex_shader = words.Load(0x3190);
  draw.colour_target = words.Load(0x3090);
  draw.depth_target = words.Load(0x30A0);
  draw.lr = lr;
  draw.guest_thread = thread;
  const std::uint64_t call = SetPendingDraw(draw);
  // Asked once per process; later calls reuse the answer, and only calls numbered up to 16 are
  // journalled.
  static const bool diagnostics = DiagnosticsRequested();
  if (diagnostics && call <= kRecordedCalls) {
    host::RecordJournal(
        "native-d3d-begin-vertices",
        fmt::format("\"call\":{},\"lr\":{},\"guest_thread\":{},\"vertices\":{},\"discarded_bytes\":{},"
                    "\"commit_bytes\":{},\"masks_before\":[{}],\"masks_after\":[{}],\"cursor_restored\":{},"
                    "\"packets_consumed\":false",
                    call, lr, thread, vertices, consumed - discard, cursor - discard, fmt::join(before, ","),
                    fmt::join(after, ","), kCursorClosed));
  }
  BuildInlineDraw(entry, base, vertices, ctx);
}

}  // namespace gpu
