/*
 * Keeps process-wide totals of time and calls per slot and an amount per counter, in arrays of
 * atomics indexed by position in the two name tables. Timers and counter calls update them from
 * any thread without a lock. TakeSlot and TakeCounter hand back a total and set it to 0, so each
 * take covers the span since the one before. An index out of range is ignored or answers zeros.
 */
#include "gpu/host/measurement.h"

#include <algorithm>
#include <chrono>

#include "platform/environment.h"

namespace gpu {

// A name's position is its index and must agree with the Slot enum: "clear" is the 24th name and
// kSlotClear is 23. A name inserted in the middle would shift the later ones away from their
// constants.
const std::array<std::string_view, kSlotCount> kSlotNames = {
    "dispatch_round_trip", "engine_operation", "engine_draw",    "engine_pipeline",
    "engine_texture",      "engine_buffer",    "engine_upload",  "engine_record",
    "engine_submit",       "engine_clear",     "engine_resolve", "engine_wait_idle",
    "draw",                "draw_original",    "draw_shaders",   "draw_textures",
    "draw_texture_hash",   "draw_shader_load", "draw_streams",   "draw_engine",
    "draw_evidence",       "swap",             "swap_wait_idle", "clear",
    "resolve",             "fence_wait",       "swap_pace",      "hook_create",
    "hook_destroy",        "hook_lock",        "hook_unlock",    "hook_shader",
    "engine_texture_create", "translate"};

// The same rule holds for the Counter enum: "draw_batches" is the 10th name and
// kCounterDrawBatches is 9.
const std::array<std::string_view, kCounterCount> kCounterNames = {
    "hashed_bytes",         "upload_bytes",          "texture_uploads",
    "pipelines_created",    "shader_variants",       "submissions",
    "buffer_uploads",       "buffer_upload_bytes",   "buffer_inline_bytes",
    "draw_batches",         "constant_bytes",        "textures_registered",
    "textures_forgotten",   "textures_recreated",    "swap_number",
    "texture_bases",        "headers_live",          "buffers_hosted",
    "pipelines_adopted",    "pipelines_waited",      "pipelines_precompiled",
    "watch_notifications",  "watch_pages",           "clip_plane_draws",
    "pipelines_async",      "pipeline_skipped_draws", "stage_waits",
    "stage_depth",          "pipelines_warm",        "pipelines_warm_slow",
    "pipelines_prefetched", "pipeline_wait_us_max",  "constant_refreshes",
    "constant_refreshes_unchanged", "constant_groups_read", "constant_groups_unchanged",
    "draws_same_state",     "draws_same_streams",    "draws_fusable"};

namespace {

struct Totals {
  std::atomic<std::int64_t> nanoseconds{0};
  std::atomic<std::int64_t> calls{0};
};

std::array<Totals, kSlotCount> slots;
std::array<std::atomic<std::uint64_t>, kCounterCount> counters;

std::int64_t Now() {
  // The steady clock never runs backwards, so a change of the system time cannot make a duration
  // negative.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool DiagnosticsRequested() {
  static const bool requested = [] {
    const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_DIAGNOSTICS");
    return value && *value == "1";
  }();
  return requested;
}

bool MeasureSwapsSet() {
  static const bool set = [] {
    const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_MEASURE_SWAPS");
    // Any text counts here, even "0", unlike the diagnostics variable, which must be exactly "1".
    return value.has_value() && !value->empty();
  }();
  return set;
}

bool MeasurementEnabled() {
  static const bool enabled = DiagnosticsRequested();
  return enabled;
}

void AddCounter(int counter, std::uint64_t amount) {
  if (!MeasurementEnabled() || counter < 0 || counter >= kCounterCount) return;
  // Relaxed order is enough, because no other data is published through these totals.
  counters[static_cast<std::size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
}

void RaiseCounter(int counter, std::uint64_t value) {
  if (!MeasurementEnabled() || counter < 0 || counter >= kCounterCount) return;
  auto& peak = counters[static_cast<std::size_t>(counter)];
  std::uint64_t current = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the loop ends once the peak is high enough. With peak 5
  // and value 9, if another thread stores 12 first, current becomes 12 and nothing is written.
  while (current < value && !peak.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// With measurement off or a slot out of range the timer holds kSlotOff, and neither the clock nor
// the totals are touched.
SlotTimer::SlotTimer(int slot) : slot_(MeasurementEnabled() && slot >= 0 && slot < kSlotCount ? slot : kSlotOff) {
  if (slot_ != kSlotOff) start_ = Now();
}

void SlotTimer::Stop() {
  if (slot_ == kSlotOff) return;
  auto& total = slots[static_cast<std::size_t>(slot_)];
  total.nanoseconds.fetch_add(Now() - start_, std::memory_order_relaxed);
  total.calls.fetch_add(1, std::memory_order_relaxed);
  // Marks the timer as stopped, so the destructor adds nothing after an early Stop.
  slot_ = kSlotOff;
}

SlotTotal TakeSlot(int slot) {
  if (slot < 0 || slot >= kSlotCount) return {};
  auto& total = slots[static_cast<std::size_t>(slot)];
  // Two separate exchanges, not one snapshot: a timer stopping in between has its call counted in
  // this take and its time in the next.
  return {total.nanoseconds.exchange(0), total.calls.exchange(0)};
}

int SlotIndex(std::string_view name) {
  const auto it = std::find(kSlotNames.begin(), kSlotNames.end(), name);
  // An unknown name gives end minus begin, 34, which TakeSlot answers with zeros.
  return static_cast<int>(it - kSlotNames.begin());
}

int CounterIndex(std::string_view name) {
  const auto it = std::find(kCounterNames.begin(), kCounterNames.end(), name);
  return static_cast<int>(it - kCounterNames.begin());
}

std::uint64_t TakeCounter(int counter) {
  if (counter < 0 || counter >= kCounterCount) return 0;
  return counters[static_cast<std::size_t>(counter)].exchange(0);
}

}  // namespace gpu
