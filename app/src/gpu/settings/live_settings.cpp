/*
 * Keeps the applied and the pending graphics settings behind one mutex and moves values between
 * them. A submission replaces the pending record and raises its revision; ApplyPendingSettings
 * compares that revision with the last one handled, turns the record into a RenderMode and
 * PresentOptions and has the dispatcher run one Reconfigure with them. Readers get copies, so a
 * reader keeps one consistent record while a change is under way.
 */
#include "gpu/settings/live_settings.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <mutex>
#include <utility>

#include "gpu/host/core_log.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"

namespace gpu {
namespace {

struct Store {
  std::mutex mutex;
  LiveSettings applied;
  LiveSettings pending;
  // Starts equal to applied_revision, so nothing goes to the engine before the first submission,
  // which gets revision 1.
  std::uint64_t pending_revision = 0;
  // Also moves on for a refused revision: it tells what was handled, not what is in applied.
  std::uint64_t applied_revision = 0;
  bool last_result = false;
  std::string last_report;
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

LiveSettings AppliedSettings() {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  return store.applied;
}

LiveSettings PendingSettings() {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  return store.pending;
}

LiveSettingsStatus SettingsStatus() {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  return LiveSettingsStatus{store.applied_revision, store.last_result, store.last_report};
}

// Submissions between two swaps overwrite each other: after revisions 1, 2 and 3 only the record
// of 3 is handed over.
std::uint64_t SubmitSettings(LiveSettings settings) {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  settings.graphics_device = store.applied.graphics_device;
  settings.backend = store.applied.backend;
  store.pending = std::move(settings);
  return ++store.pending_revision;
}

// As the revisions stay, the snapshot itself causes no Reconfigure; a revision still pending would
// hand over the snapshot's values instead of its own.
void StoreSettingsSnapshot(const LiveSettings& settings) {
  Store& store = TheStore();
  std::lock_guard lock(store.mutex);
  store.pending = settings;
  store.applied = settings;
}

RenderMode RenderModeOf(const LiveSettings& settings, std::uint8_t api) {
  RenderMode mode;
  mode.scale_x = settings.resolution_scale_x;
  mode.scale_y = settings.resolution_scale_y;
  mode.msaa_samples = settings.msaa_samples;
  mode.device = settings.graphics_device;
  mode.api = api;
  return mode;
}

PresentOptions PresentOptionsOf(const LiveSettings& settings) {
  PresentOptions options;
  options.vsync = settings.vsync;
  options.allow_tearing = settings.allow_tearing;
  // Or-ing with 2 gives 3 buffers with triple buffering (1 | 2) and 2 without it (0 | 2).
  options.buffers = (settings.triple_buffering ? 1u : 0u) | 2u;
  options.max_frame_latency = static_cast<std::uint32_t>(settings.max_frame_latency);
  options.brightness = settings.brightness;
  options.present_effect = settings.present_effect;
  options.swap_post_effect = settings.swap_post_effect;
  options.cas_additional_sharpness = settings.cas_additional_sharpness;
  options.fsr_sharpness_reduction = settings.fsr_sharpness_reduction;
  options.fsr_max_passes = static_cast<std::uint32_t>(settings.fsr_max_passes);
  return options;
}

void ApplyPendingSettings(Dispatcher& dispatcher) {
  Store& store = TheStore();
  std::uint64_t revision = 0;
  LiveSettings snapshot;
  {
    std::lock_guard lock(store.mutex);
    revision = store.pending_revision;
    if (revision == store.applied_revision) return;
    snapshot = store.pending;
  }
  const RenderMode mode = RenderModeOf(snapshot, dispatcher.Api());
  const PresentOptions options = PresentOptionsOf(snapshot);
  std::string report;
  // The store is not locked while the engine works: the operation takes the
  // lock itself to make the record applied.
  const bool applied = dispatcher.Run(
      [mode, options, snapshot, &store](Engine& engine, std::string& out) {
        // A refusal returns before the store is touched, so readers keep getting the former
        // record.
        if (!engine.Reconfigure(mode, options, out)) return false;
        std::lock_guard lock(store.mutex);
        store.applied = snapshot;
        return true;
      },
      report);
  {
    std::lock_guard lock(store.mutex);
    // A submission made meanwhile stays pending for a later swap; otherwise
    // the refused values are dropped.
    if (!applied && store.pending_revision == revision) store.pending = store.applied;
    // The revision read at the start, not the current one: if 6 was submitted while 5 was at work,
    // 5 is noted here and the next call still sees 6.
    store.applied_revision = revision;
    store.last_result = applied;
    store.last_report = report;
  }
  host::RecordJournal(
      "native-live-settings",
      fmt::format(R"("revision":{},"applied":{},"frame_rate":{},"anisotropic_override":{},)"
                  R"("transparency_antialiasing":{},"engine":{})",
                  revision, applied, snapshot.frame_rate, snapshot.anisotropic_override,
                  snapshot.transparency_antialiasing, host::JsonValueOrString(report)));
  if (auto* logger = host::CoreLogger()) {
    logger->info("[quenmark] Live settings revision {}: applied={}, frame_rate={}, anisotropy={}, transparency_aa={}, {}",
                 revision, applied, snapshot.frame_rate, snapshot.anisotropic_override,
                 snapshot.transparency_antialiasing, report);
  }
}

}  // namespace gpu
