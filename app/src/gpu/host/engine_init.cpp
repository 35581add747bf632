/*
 * Answers the title's engine-initialization call by checking the caller first and building the
 * renderer second. The calling thread, its registers, the device being created and the callback's
 * code must match the reviewed values, or the process stops. A dispatcher is then built under the
 * registration lock, with at most one retry on the other backend. A working one is published, and
 * one that would not shut down cleanly is parked. The code after each StopProcess relies on that
 * call not returning, and journal entries are written before the final stop so that the evidence
 * survives it.
 */
#include "gpu/host/engine_init.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "gpu/diagnostics/present_proof.h"
#include "gpu/host/core_log.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/failure_channel.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/outside.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/host/stop.h"
#include "gpu/host/translation_switches.h"
#include "gpu/settings/live_settings.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/system/xthread.h"
#include "vantor/thread_state.h"

namespace gpu::host {
namespace {

// Mirrors the pointer owned by PublishedDispatcher() so that hooks can read it without the
// registration lock; it owns nothing.
std::atomic<Dispatcher*> active{nullptr};
std::atomic<vantor::memory::Memory*> renderer_memory{nullptr};

// Exact, case-sensitive match. Any other name gives 255, which BackendName turns into "unknown".
std::uint8_t BackendByte(const std::string& name) {
  if (name == "d3d12") return 0;
  if (name == "vulkan") return 1;
  return 255;
}


// What the backend report tells crash reporting.
void ReportAdapter(const std::string& report, std::uint8_t api, const std::string& adapter) {
  // With exceptions turned off, bad JSON yields a discarded value that is not an object. The
  // engine object then stays empty, and the report still goes out with blanks, zeros and the
  // defaults below.
  const nlohmann::json parsed = nlohmann::json::parse(report, nullptr, false);
  nlohmann::json engine = nlohmann::json::object();
  if (parsed.is_object() && parsed.contains("engine") && parsed["engine"].is_object()) engine = parsed["engine"];
  auto text = [&](const char* key) {
    // The type is tested first because get<std::string>() throws on a value of another type.
    return engine.contains(key) && engine[key].is_string() ? engine[key].get<std::string>() : std::string();
  };
  auto integer = [&](const nlohmann::json& object, const char* key) -> std::int64_t {
    return object.contains(key) && object[key].is_number_integer() ? object[key].get<std::int64_t>() : 0;
  };
  std::string driver = text("driver_umd_version");
  if (driver.empty()) driver = text("driver_name") + " " + text("driver_info");
  ReportGpu(BackendName(api), adapter, static_cast<std::uint32_t>(integer(engine, "device_vendor")),
            static_cast<std::uint32_t>(integer(engine, "device_id")), driver);
  // These values are reported when render_mode is absent or malformed. Of a scale array only the
  // first element counts, so [2.0, 1.5] reports 2.0.
  double scale = 1.0;
  std::int32_t msaa = 0;
  if (engine.contains("render_mode") && engine["render_mode"].is_object()) {
    const auto& mode = engine["render_mode"];
    if (mode.contains("scale") && mode["scale"].is_array() && !mode["scale"].empty() && mode["scale"][0].is_number()) {
      scale = mode["scale"][0].get<double>();
    }
    msaa = static_cast<std::int32_t>(integer(mode, "msaa_samples"));
  }
  ReportGraphics(scale, msaa);
}

}  // namespace

std::mutex& RegistrationLock() {
  // A function-local static is built on first use, so callers in other translation units do not
  // depend on static initialization order.
  static std::mutex mutex;
  return mutex;
}

EngineFacts& EngineInitFacts() {
  static EngineFacts facts;
  return facts;
}

std::unique_ptr<Dispatcher>& PublishedDispatcher() {
  static std::unique_ptr<Dispatcher> dispatcher;
  return dispatcher;
}

std::unique_ptr<Dispatcher>& ParkedDispatcher() {
  // Holds a candidate whose Shutdown was not clean, so that it stays alive instead of being
  // destroyed.
  static std::unique_ptr<Dispatcher> dispatcher;
  return dispatcher;
}

Dispatcher* ActiveDispatcher() { return active.load(std::memory_order_acquire); }

void PublishDispatcher(std::unique_ptr<Dispatcher> dispatcher) {
  // The raw pointer is taken before the move, which would leave the argument null. Passing null
  // also works: readers see null before the old dispatcher is destroyed by the assignment.
  active.store(dispatcher.get(), std::memory_order_release);
  PublishedDispatcher() = std::move(dispatcher);
}

vantor::memory::Memory* RendererMemory() { return renderer_memory.load(std::memory_order_acquire); }

const char* BackendName(std::uint8_t api) {
  switch (api) {
    case 0: return "d3d12";
    case 1: return "vulkan";
    default: return "unknown";
  }
}

bool InitializeEngines(PPCContext& ctx) { return InitializeEngines(ctx, Reviewed()); }

bool InitializeEngines(PPCContext& ctx, const ReviewedValues& reviewed) {
  auto* state = vantor::runtime::ThreadState::Get();
  auto* thread = vantor::system::XThread::GetCurrentThread();
  // The null tests come first so that the later operands can dereference state and thread. The
  // link register pins the call site, and only its low 32 bits are compared.
  if (state == nullptr || thread == nullptr || state->thread_id() != reviewed.main_thread ||
      thread->active_cpu() != reviewed.main_cpu || static_cast<std::uint32_t>(ctx.lr) != reviewed.engine_lr ||
      ctx.r3.u32 != reviewed.engine_r3 || ctx.r4.u32 != reviewed.engine_r4 || ctx.r5.u32 != reviewed.engine_r5 ||
      ctx.r6.u32 != reviewed.engine_r6 || ctx.r7.u32 != reviewed.engine_r7) {
    StopProcess("VdInitializeEngines-outside-reviewed-signature", &ctx, 0, 0, 86);
  }
  DeviceOwner* owner = CurrentDeviceOwner();
  // A missing owner and an owner with no creation in progress both end as 0 and are refused alike.
  const std::uint32_t device = owner != nullptr ? owner->CreatingDevice() : 0;
  if (device == 0) StopProcess("VdInitializeEngines-outside-device-creation", &ctx, 0, 0, 86);
  // The title swaps on the thread that creates its device engines: the sampler
  // names it here, before the time step there would name it "main" first.
  RegisterSampledThread("swap");
  const std::uint32_t callback = ctx.r4.u32;
  std::uint8_t code[32];
  // The highest start that leaves room for 32 bytes is 0xFFFFFFE0, whose last byte is at
  // 0xFFFFFFFF; anything higher would run past the 32-bit guest space. The range and read tests
  // must precede memcmp, which needs a filled buffer.
  if (callback > 0xFFFFFFE0u || !ReadGuestMemory(state->memory(), callback, code, sizeof(code)) ||
      std::memcmp(code, reviewed.engine_callback_code.data(), sizeof(code)) != 0) {
    StopProcess("VdInitializeEngines-callback-variant", &ctx, 0, 0, 86);
  }
  {
    std::lock_guard lock(JournalMutex());
    RecordEvent("native-engine-init-before", "VdInitializeEngines-restricted-host-compatibility", &ctx, device, 0);
  }

  std::string report, release;
  // released_clean means something only once release_collected is true.
  bool released_clean = true, release_collected = false, ready = false;
  {
    std::unique_lock lock(RegistrationLock());
    if (PublishedDispatcher()) {
      // Unlocked first because the stop reads facts this lock guards, and a std::mutex cannot be
      // taken twice by one thread.
      lock.unlock();
      StopProcess("VdInitializeEngines-reinitialization-uncontracted", &ctx, 0, 0, 86);
    }
    // Set before the candidate exists, so RendererMemory() already answers while Initialize runs.
    renderer_memory.exchange(state->memory());
    auto candidate = std::make_unique<Dispatcher>(true, DeferredTranslationEnabled());
    const LiveSettings settings = AppliedSettings();
    RenderMode mode = RenderModeOf(settings, BackendByte(settings.backend));
    // 255 means no fallback. D3D12 falls back to Vulkan, but Vulkan falls back to D3D12 only when
    // no Wine version is found.
    std::uint8_t other = 255;
    if (mode.api == 0) other = 1;
    if (mode.api == 1 && WineVersion() == nullptr) other = 0;
    // A first candidate that the other backend may replace does not make its
    // failure the session's fatal record.
    if (other != 255) candidate->Failures()->DeferIncidentReport();
    ready = candidate->Initialize(report, mode);
    // True while the candidate's last step was Initialize, so the failure branch still has to shut
    // it down. It turns false when a Shutdown has already been tried and was not clean, which
    // prevents a second attempt.
    bool last_was_initialize = true;
    if (!ready) {
      if (other != 255) {
        if (auto* logger = CoreLogger()) {
          logger->error("[quenmark] Native renderer initialization failed on {}: {}; trying {}", settings.backend,
                        report, BackendName(other));
        }
        release.clear();
        release_collected = true;
        released_clean = candidate->Shutdown(release);
        // The second backend is tried only after the first was released cleanly. It needs a new
        // dispatcher because a failure latch is never cleared, and its own failure is not deferred
        // since nothing can replace it.
        if (released_clean) {
          auto next = std::make_unique<Dispatcher>(true, DeferredTranslationEnabled());
          candidate = std::move(next);
          mode.api = other;
          report.clear();
          ready = candidate->Initialize(report, mode);
        } else {
          // No replacement follows, so the failure held back as an event now becomes the fatal
          // record.
          candidate->Failures()->ReportDeferredFailure();
          IncidentFatal("device-create", report);
          last_was_initialize = false;
        }
      }
    }
    if (ready) {
      const std::string adapter = candidate->DeviceName();
      // An empty name means no preference. A mismatch only warns, because the backend is already
      // running on another adapter.
      if (!mode.device.empty() && mode.device != adapter) {
        if (auto* logger = CoreLogger()) {
          logger->warn("[quenmark] graphics_device \"{}\" not found; the automatic choice is used", mode.device);
        }
      }
      if (auto* logger = CoreLogger()) {
        logger->info("[quenmark] Native renderer backend: {}; adapter: {}; initialization: {}",
                     BackendName(candidate->Api()), adapter, report);
      }
      ReportAdapter(report, candidate->Api(), adapter);
      EngineFacts& facts = EngineInitFacts();
      facts.callback = ctx.r4.u32;
      facts.argument = ctx.r5.u32;
      facts.guest_thread = state->thread_id();
      facts.cpu = thread->active_cpu();
      facts.device = device;
      // Must stay last in this branch: the move leaves candidate null, and the facts are filled in
      // before any hook can see the dispatcher.
      PublishDispatcher(std::move(candidate));
    } else {
      if (auto* logger = CoreLogger()) logger->error("[quenmark] Native renderer initialization failed: {}", report);
      if (last_was_initialize) {
        // Evidence from a first candidate's release is overwritten here, so the journal carries
        // the last shutdown only.
        release.clear();
        release_collected = true;
        released_clean = candidate->Shutdown(release);
        if (released_clean) {
          candidate.reset();
        } else {
          ParkedDispatcher() = std::move(candidate);
        }
      } else {
        ParkedDispatcher() = std::move(candidate);
      }
    }
  }
  RecordJournal("native-engine-init-result",
                fmt::format(R"("ready":{},"evidence":{},"callback_invoked":false,"microcode_executed":false)", ready,
                            JsonValueOrString(report)));
  // Also reached on success, when the first backend failed, was released and the second one
  // started.
  if (release_collected) {
    RecordJournal("native-engine-failed-candidate-release",
                  fmt::format(R"("clean":{},"evidence":{})", released_clean, JsonValueOrString(release)));
  }
  if (!ready) StopProcess("VdInitializeEngines-native-init-failed-no-guest-return", &ctx, 0, 0, 88);
  // r3 carries the guest's return value. It is written before the closing event so that the
  // recorded context already shows it.
  ctx.r3.u64 = 1;
  {
    std::lock_guard lock(JournalMutex());
    RecordEvent("native-engine-init-after", "VdInitializeEngines-native-ready-return", &ctx, 0, 0);
    RecordModules();
  }
  if (PresentProofEnabled()) PresentProof(ctx);
  return true;
}

}  // namespace gpu::host
