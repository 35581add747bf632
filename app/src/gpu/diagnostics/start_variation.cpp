/*
 * Replaces one vertex constant word in the device block for a draw and puts it back afterwards,
 * over a run of consecutive draws. CheckStartRun decides under the state's mutex whether a draw
 * opens or continues the run, writes the replacement and fills a StartVariationApply.
 * CheckStartRestore takes that step, restores the word, appends a record and advances the run. The
 * two calls must be paired per draw, because `k` moves only in the restore. A divergence becomes a
 * reason text that is journaled before the process stops.
 */
#include "gpu/diagnostics/start_variation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vantor/byte_order.h>
#include <vantor/memory.h>
#include <vantor/thread_state.h>

#include "gpu/d3d/producer_checkpoint.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/diagnostics/start_scene.h"
#include "gpu/host/journal.h"
#include "gpu/host/stop.h"

namespace gpu {
namespace {

constexpr std::uint32_t kC0W = 0x78C;
// ORed into the device's first word after each write of c0.w, for the replacement and for the
// restore.
constexpr std::uint32_t kGroup0Dirty = 0x80000000;

// The device words were read through the checked reader just before, so the
// write goes to the same host bytes.
void WriteWord(const StartVariationAccess& access, std::uint8_t* base, std::uint32_t address, std::uint32_t word) {
  if (access.write != nullptr) {
    access.write(base, address, word);
    return;
  }
  const auto* state = vantor::runtime::ThreadState::Get();
  if (state == nullptr) return;
  vantor::store_and_swap<std::uint32_t>(state->memory()->TranslateVirtual(address), word);
}

StartCheckpoint CallingThreadCheckpoint() {
  const ProducerMark& mark = CurrentProducerMark();
  return {mark.arrival, mark.thread_call, mark.taken_by_this_draw};
}

// c40 of the scene record is a red.
bool SceneRed(const StartScene& scene) { return IsStartRed(scene.colors_c38_c40.data() + 8); }

}  // namespace

StartVariationState& ProcessStartVariation() {
  static StartVariationState state;
  return state;
}

// Leaves `result` reset unless a replacement was written. While `k` is 0, a draw that does not
// qualify passes without complaint; from then until the run is finished, a draw other than the
// expected next one stops the process.
StartVariationApply& CheckStartRunWith(StartVariationState& state, StartVariationApply& result, PPCContext& ctx,
                                       std::uint8_t* base, std::uint32_t device, bool matched,
                                       const StartScene& scene, std::uint32_t guest_thread,
                                       const StartCheckpoint& checkpoint, const StartVariationAccess& access) {
  result = StartVariationApply{};
  std::string_view reason;
  std::string detail;
  {
    std::lock_guard lock(state.mutex);
    // After the last step `k` equals the table's size, so this return also keeps the row lookup
    // below in range.
    if (state.finished) return result;
    const std::uint64_t t = checkpoint.thread_call;
    if (matched) {
      if (state.k == 0) {
        if (StartRecycleRoute(scene) != "cached-base-fast-reuse" || !SceneRed(scene) || checkpoint.arrival == 0 ||
            checkpoint.taken)
          return result;
      } else if (checkpoint.taken || checkpoint.arrival == 0 || t != state.next_thread_call ||
                 guest_thread != state.run_thread) {
        // If the previous step was thread call 41, next_thread_call is 42: call 43, or call 42
        // from another guest thread, ends up here.
        reason = "run-not-contiguous";
      }
    } else {
      if (state.k == 0) return result;
      reason = "run-broken-by-other-draw";
    }
    StartVariationApply step;
    if (reason.empty()) {
      const StartVariationRow row = kStartVariationB1[state.k];
      step.k = state.k;
      step.a = row.a;
      step.b = row.b;
      // The reads run in order, so when the first one fails, dirty_before still shows its initial
      // 0 in the rejection detail.
      if (!ReadGuestWord(access.read, base, device + kC0W, step.observed_a) ||
          !ReadGuestWord(access.read, base, device, step.dirty_before) || step.observed_a != row.a) {
        reason = "a-word-differs";
      } else {
        step.applied = true;
        step.dirty_applied = step.dirty_before | kGroup0Dirty;
        step.b_written = row.b;
        WriteWord(access, base, device + kC0W, row.b);
        WriteWord(access, base, device, step.dirty_applied);
        // The first step binds the run to its guest thread; from then on each step expects the
        // directly following producer call.
        state.run_thread = guest_thread;
        state.next_thread_call = t + 1;
        result = step;
      }
    }
    // When the run broke before a row was chosen, `k`, `a` and `b` are still 0 here; the step
    // actually reached is the "applied" value of the rejection body.
    detail = fmt::format(R"("k":{},"a":{},"b":{},"observed_a":{},"dirty_before":{},"thread_call":{},"thread":{},)"
                         R"("candidate":{})",
                         step.k, step.a, step.b, step.observed_a, step.dirty_before, t, guest_thread, matched);
  }
  // Must stay outside the block above: RejectStartVariationOf locks the same mutex, which is not
  // recursive.
  if (!reason.empty()) RejectStartVariationOf(state, ctx, reason, detail);
  return result;
}

StartVariationApply& CheckStartRun(StartVariationApply& result, PPCContext& ctx, std::uint8_t* base,
                                   std::uint32_t device, bool matched, const StartScene& scene,
                                   std::uint32_t guest_thread) {
  return CheckStartRunWith(ProcessStartVariation(), result, ctx, base, device, matched, scene, guest_thread,
                           CallingThreadCheckpoint(), StartVariationAccess{});
}

std::string CheckStartRestoreWith(StartVariationState& state, PPCContext& ctx, std::uint8_t* base,
                                  std::uint32_t device, const StartVariationApply& step, std::uint64_t own_draw,
                                  std::uint32_t request_c0w, const StartVariationAccess& access) {
  if (!step.applied) return "null";
  std::uint32_t dirty_after = 0;
  // The device's first word may have changed since the replacement, so it is read afresh instead
  // of being put back from dirty_before. Only the top bit is added: 0x00000010 becomes 0x80000010.
  ReadGuestWord(access.read, base, device, dirty_after);
  const std::uint32_t dirty_restored = dirty_after | kGroup0Dirty;
  WriteWord(access, base, device + kC0W, step.a);
  WriteWord(access, base, device, dirty_restored);
  std::uint32_t restored = 0;
  // Read back from memory so the record tells what the device now holds; a mismatch is recorded
  // here and does not stop the run.
  const bool restored_exact = ReadGuestWord(access.read, base, device + kC0W, restored) && restored == step.a;
  const std::string record = fmt::format(
      R"({{"k":{},"own_draw":{},"a":{},"b":{},"observed_a":{},"dirty_before":{},"dirty_applied":{},"observed_b":{},)"
      R"("request_c0w":{},"request_has_b":{},"restored":{},"dirty_after":{},"dirty_restored":{},"restored_exact":{}}})",
      step.k, own_draw, step.a, step.b, step.observed_a, step.dirty_before, step.dirty_applied, step.b_written,
      request_c0w, request_c0w == step.b, step.a, dirty_after, dirty_restored, restored_exact);
  bool without_b = false;
  {
    std::lock_guard lock(state.mutex);
    if (!state.records.empty()) state.records += ",";
    // Appended before the request is judged, so a rejection's journal entry includes the draw that
    // caused it.
    state.records += record;
    state.own_draws.push_back(own_draw);
    without_b = request_c0w != step.b;
    // A step counts only when the request carried the replacement; the fifth such step takes `k`
    // from 4 to 5 and finishes the run.
    if (!without_b && ++state.k == kStartVariationB1.size()) state.finished = true;
  }
  if (without_b) RejectStartVariationOf(state, ctx, "request-without-b", fmt::format("\"own_draw\":{}", own_draw));
  return record;
}

std::string CheckStartRestore(PPCContext& ctx, std::uint8_t* base, std::uint32_t device,
                              const StartVariationApply& step, std::uint64_t own_draw, std::uint32_t request_c0w) {
  return CheckStartRestoreWith(ProcessStartVariation(), ctx, base, device, step, own_draw, request_c0w,
                               StartVariationAccess{});
}

void RejectStartVariationOf(StartVariationState& state, PPCContext& ctx, std::string_view reason,
                            std::string_view detail) {
  std::string body;
  {
    std::lock_guard lock(state.mutex);
    // The format string supplies the braces around `detail`, so callers pass bare JSON members
    // such as "own_draw":12.
    body = fmt::format(R"("reason":"{}","applied":{},"detail":{{{}}},"records":[{}])", reason, state.k, detail,
                       state.records);
  }
  host::RecordJournal("native-d3d-start-variation-rejected", body);
  StopInOrder(&ctx, "native-d3d-start-variation-divergence", 88);
}

void RejectStartVariation(PPCContext& ctx, std::string_view reason, std::string_view detail) {
  RejectStartVariationOf(ProcessStartVariation(), ctx, reason, detail);
}

std::string StartVariationJsonOf(StartVariationState& state) {
  std::lock_guard lock(state.mutex);
  // `records` already holds objects joined by commas, so the brackets alone make it an array; the
  // lock keeps it in step with own_draws and `k`.
  return fmt::format(
      R"({{"name":"B1","declaration":"stage2-3d/variation-declaration.json","applied":{},"finished":{},)"
      R"("own_draws":[{}],"records":[{}]}})",
      state.k, state.finished, fmt::join(state.own_draws, ","), state.records);
}

std::string StartVariationJson() {
  return StartVariation() == 0 ? "null" : StartVariationJsonOf(ProcessStartVariation());
}

}  // namespace gpu
