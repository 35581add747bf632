// Slots 0 to 6 of the Direct3D 12 backend: creation and destruction,
// Initialize (interface, device, feature checks, queue and fence, readiness
// proof, device report), DeviceName, Release and the frontend session.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gpu/backend/frontend_report.h"
#include "gpu/backend/lifecycle.h"
#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/failure_channel.h"
#include "platform/events.h"
#include "platform/process.h"

namespace gpu::d3d12 {
namespace {

constexpr std::uint32_t kNvidia = 0x10DE;
// The Win32 code ERROR_TIMEOUT, 1460 or 0x5B4, in HRESULT form.
constexpr std::uint32_t kWaitTimedOut = 0x800705B4u;
// The Win32 code ERROR_GEN_FAILURE, 31 or 0x1F, in HRESULT form, used for a wait result that is
// neither a timeout nor a failed call.
constexpr std::uint32_t kWaitOther = 0x8007001Fu;

bool ScaleAccepted(float scale) { return std::isfinite(scale) && scale >= 1.0f && scale <= 4.0f; }

std::uint32_t CurrentThread() { return static_cast<std::uint32_t>(quenmark::platform::CurrentThreadId()); }

// The Win32 error of a failed wait as an HRESULT.
std::uint32_t WaitHresult(const quenmark::platform::EventWait& wait) {
  if (wait.result == WAIT_TIMEOUT) return kWaitTimedOut;
  if (wait.result != WAIT_FAILED) return kWaitOther;
  const auto error = static_cast<std::int32_t>(wait.error);
  // Follows HRESULT_FROM_WIN32: zero and values with the top bit set pass through, and others get
  // the Win32 facility, so error 6 becomes 0x80070006.
  if (error <= 0) return static_cast<std::uint32_t>(error);
  return 0x80070000u | (wait.error & 0xFFFFu);
}

// The adapter description: up to the terminating zero or 256 characters of
// the field, a character outside printable ASCII as "?", backslash and quote escaped.
std::string EscapedDescription(const DXGI_ADAPTER_DESC1& desc) {
  // The result is placed inside a JSON string in the device report, which is why quotes and
  // backslashes need escaping.
  std::string out;
  const std::size_t count = std::min<std::size_t>(std::size(desc.Description), 256);
  for (std::size_t i = 0; i < count && desc.Description[i] != 0; ++i) {
    const char16_t c = desc.Description[i];
    if (c < 32 || c > 126) {
      out += '?';
      continue;
    }
    if (c == u'\\' || c == u'"') out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

// Shader model 6.6 down to 6.0, moving on only while the runtime does not know the value.
HRESULT QueryShaderModel(ID3D12Device* device, D3D_SHADER_MODEL& model) {
  // CheckFeatureSupport answers E_INVALIDARG when the runtime does not know the model asked for.
  // Otherwise it lowers the value to what the device supports, so the answer can lie below 6.0
  // even on success, and Initialize tests for that.
  HRESULT result = E_INVALIDARG;
  for (std::uint32_t value = D3D_SHADER_MODEL_6_6; value >= D3D_SHADER_MODEL_6_0; --value) {
    D3D12_FEATURE_DATA_SHADER_MODEL data{static_cast<D3D_SHADER_MODEL>(value)};
    result = device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &data, sizeof(data));
    if (result != E_INVALIDARG) {
      model = data.HighestShaderModel;
      return result;
    }
  }
  return result;
}

// All wanted bits must be present. The HRESULT goes out separately, so that the caller can tell a
// failed query from a format that merely lacks a capability.
bool FormatSupports(ID3D12Device* device, DXGI_FORMAT format, UINT wanted, HRESULT& result) {
  D3D12_FEATURE_DATA_FORMAT_SUPPORT data{format, 0, 0};
  result = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &data, sizeof(data));
  return SUCCEEDED(result) && (data.Support1 & wanted) == wanted;
}

bool HasQualityLevel(ID3D12Device* device, DXGI_FORMAT format, std::int32_t samples) {
  D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS data{format, static_cast<UINT>(samples), 0, 0};
  // A sample count the format does not support is reported as zero quality levels, not as an
  // error.
  return SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &data, sizeof(data))) &&
         data.NumQualityLevels >= 1;
}

// Names are quoted but not escaped, so they must be plain literals.
std::string JoinQuoted(const std::vector<const char*>& names) {
  std::string text;
  for (const char* name : names) {
    if (!text.empty()) text += ',';
    text += fmt::format("\"{}\"", name);
  }
  return text;
}

}  // namespace

// 8 becomes 8, 4, 2 or 0, whichever both target formats support first.
std::int32_t SupportedSamples(ID3D12Device* device, std::int32_t requested) {
  for (std::int32_t n = requested; n >= 2; n /= 2) {
    // Colour and depth targets bound together need the same sample count, so a count supported by
    // only one of the formats is passed over. A request of 8 with depth stopping at 4 gives 4.
    if (HasQualityLevel(device, DXGI_FORMAT_R8G8B8A8_UNORM, n) &&
        HasQualityLevel(device, DXGI_FORMAT_D32_FLOAT_S8X24_UINT, n)) {
      return n;
    }
  }
  return 0;
}

State::State() = default;
State::~State() = default;

// Before Initialize has finished and after Release the answer is false on every thread.
bool State::OnOwnerThread() const { return initialized && owner_thread == CurrentThread(); }

// A missing fence gives the same answer as a removed device, so callers need one test for both. It
// must not be taken for a very high completed value.
std::uint64_t State::CompletedValue() const {
  return fence && fence->d3d12Fence() ? fence->d3d12Fence()->GetCompletedValue() : kFenceRemoved;
}

std::unique_ptr<gpu::Backend> CreateBackend(std::shared_ptr<FailureChannel> failures) {
  return std::make_unique<Backend>(std::move(failures));
}

Backend::Backend(std::shared_ptr<FailureChannel> failures) : state_(std::make_unique<State>()) {
  state_->failures = std::move(failures);
}

Backend::~Backend() {
  std::string report;
  // Carrying on would destroy state_ while the GPU may still be using its objects, so a failed
  // release does not return from here.
  if (!Release(report)) ExitUnreleased("native-d3d12-backend-destructor", report);
}

// Checks the options first, then creates the device, tests its features, and proves that queue and
// fence work before it admits an owner thread. A refusal after creation has begun leaves the
// objects in the state record, where Release clears them.
bool Backend::Initialize(std::string& report, const RenderMode& mode) {
  State& s = *state_;
  if (s.interface) return WriteInitializeRefusal(report, "duplicate-native-initialization", kEFail);
  const int debug = DebugSwitch();
  if (debug < 0) return WriteInitializeRefusal(report, "native-debug-layer-option", kEFail);
  if (!ScaleAccepted(mode.scale_x) || !ScaleAccepted(mode.scale_y)) {
    return WriteInitializeRefusal(report, "native-resolution-scale", kEFail);
  }
  const std::int32_t requested = mode.msaa_samples;
  if (requested != 0 && requested != 2 && requested != 4 && requested != 8) {
    return WriteInitializeRefusal(report, "native-msaa-samples", kEFail);
  }
  // The layer must be enabled before the device exists; enabling it afterwards removes the device.
  if (debug == 1) {
    Com<ID3D12Debug> layer;
    if (const HRESULT hr = D3D12GetDebugInterface(IID_PPV_ARGS(layer.Put())); FAILED(hr)) {
      return WriteInitializeRefusal(report, "D3D12GetDebugInterface", Unsigned(hr));
    }
    layer->EnableDebugLayer();
  }
  s.interface = zuzir::CreateD3D12Interface();
  if (!s.interface) return WriteInitializeRefusal(report, "Zuzir-interface", kEFail);
  s.device = s.interface->createDevice(mode.device);
  if (!s.device) return WriteInitializeRefusal(report, "Zuzir-device", kEFail);
  ID3D12Device* device = s.device->d3d12Device();
  IDXGIAdapter1* adapter = s.device->adapter();
  if (device == nullptr || adapter == nullptr) return WriteInitializeRefusal(report, "D3D12-device-adapter", kEFail);
  // The device offers ID3D12InfoQueue only when the debug layer is active.
  if (debug == 1) {
    if (const HRESULT hr = device->QueryInterface(IID_PPV_ARGS(s.info_queue.Put())); FAILED(hr)) {
      return WriteInitializeRefusal(report, "D3D12-info-queue", Unsigned(hr));
    }
  }

  D3D_SHADER_MODEL model = D3D_SHADER_MODEL_5_1;
  // A query that succeeds with a model below 6.0 is refused with S_OK as its HRESULT, which sets
  // it apart from a failed query.
  if (const HRESULT hr = QueryShaderModel(device, model); FAILED(hr) || model < D3D_SHADER_MODEL_6_0) {
    return WriteInitializeRefusal(report, "Shader-model-6.0", Unsigned(FAILED(hr) ? hr : S_OK));
  }
  D3D12_FEATURE_DATA_D3D12_OPTIONS options{};
  if (const HRESULT hr = device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options));
      FAILED(hr)) {
    return WriteInitializeRefusal(report, "D3D12-options", Unsigned(hr));
  }
  if (options.ResourceBindingTier < D3D12_RESOURCE_BINDING_TIER_2) {
    return WriteInitializeRefusal(report, "Resource-binding-tier-2", kEFail);
  }
  HRESULT format_result = S_OK;
  // The second format is queried only if the first passed, so format_result belongs to the query
  // that caused the refusal.
  if (!FormatSupports(device, DXGI_FORMAT_R8G8B8A8_UNORM,
                      D3D12_FORMAT_SUPPORT1_TEXTURE2D | D3D12_FORMAT_SUPPORT1_RENDER_TARGET |
                          D3D12_FORMAT_SUPPORT1_BLENDABLE,
                      format_result) ||
      !FormatSupports(device, DXGI_FORMAT_R8_UNORM,
                      D3D12_FORMAT_SUPPORT1_TEXTURE2D | D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE, format_result)) {
    return WriteInitializeRefusal(report, "native-format-support", Unsigned(FAILED(format_result) ? format_result : 0));
  }

  // The count may come out lower than requested, down to 0. The stored mode keeps the lowered
  // count, while the report below names both.
  const std::int32_t supported = requested == 0 ? 0 : SupportedSamples(device, requested);
  s.mode = mode;
  s.mode.msaa_samples = supported;
  s.published_samples.store(supported);

  s.queue = s.device->createCommandQueue();
  s.fence = s.device->createCommandFence();
  if (!s.queue || !s.fence) return WriteInitializeRefusal(report, "Zuzir-queue-fence", kEFail);
  ID3D12Fence* fence = s.fence->d3d12Fence();
  if (s.queue->d3d12Queue() == nullptr || fence == nullptr || s.fence->fenceEvent() == nullptr) {
    return WriteInitializeRefusal(report, "native-queue-fence-handles", kEFail);
  }

  // A full round trip on the empty queue. If fenceValue starts at 1, the queue signals 1, the wait
  // sees 1 completed, and the first batch will use 2.
  const std::uint64_t readiness = s.fence->fenceValue;
  if (const HRESULT hr = s.queue->d3d12Queue()->Signal(fence, readiness); FAILED(hr)) {
    return WriteInitializeRefusal(report, "native-queue-signal", Unsigned(hr));
  }
  // Recorded as soon as the signal is queued, so that a Release after a failure further down still
  // checks that it completed.
  s.pending_signal = readiness;
  if (const HRESULT hr = fence->SetEventOnCompletion(readiness, s.fence->fenceEvent()); FAILED(hr)) {
    return WriteInitializeRefusal(report, "native-fence-event", Unsigned(hr));
  }
  const quenmark::platform::EventWait wait = quenmark::platform::WaitForEvent(s.fence->fenceEvent(), kWaitMs);
  if (wait.result != WAIT_OBJECT_0) return WriteInitializeRefusal(report, "native-readiness-wait", WaitHresult(wait));
  const std::uint64_t completed = fence->GetCompletedValue();
  s.observed_completed = completed;
  // A removed device reports the largest value, which would pass the comparison with readiness
  // alone.
  if (completed == kFenceRemoved || completed < readiness) {
    return WriteInitializeRefusal(report, "native-fence-incomplete", kEFail);
  }
  // The value just used must not serve again: a batch carrying it would count as finished before
  // the GPU had run it.
  s.fence->fenceValue = readiness + 1;
  if (const HRESULT hr = device->GetDeviceRemovedReason(); FAILED(hr)) {
    return WriteInitializeRefusal(report, "native-device-removed", Unsigned(hr));
  }
  s.pending_signal = 0;

  DXGI_ADAPTER_DESC1 desc{};
  if (const HRESULT hr = adapter->GetDesc1(&desc); FAILED(hr)) {
    return WriteInitializeRefusal(report, "native-adapter-description", Unsigned(hr));
  }
  if (desc.VendorId == kNvidia) s.device_flags |= 0x800;
  // At this point no message is tolerated, not even a clear-value warning, because nothing has
  // been cleared yet.
  if (s.info_queue && s.info_queue->GetNumStoredMessagesAllowedByRetrievalFilter() > 0) {
    return WriteInitializeRefusal(report, "native-debug-messages", kEFail);
  }

  LARGE_INTEGER umd{};
  // Asking for IDXGIDevice support returns the version of the user-mode driver. A failure is not
  // fatal; the version is then reported as null beside its HRESULT.
  const HRESULT umd_result = adapter->CheckInterfaceSupport(IDXGIDevice::kIid, &umd);
  std::string umd_text = "null";
  if (SUCCEEDED(umd_result)) {
    // Four 16-bit fields are packed in the 64-bit number. High 0x001F0000 and low 0x000F1194 read
    // as 31.0.15.4500.
    const auto high = static_cast<std::uint32_t>(umd.u.HighPart), low = umd.u.LowPart;
    umd_text = fmt::format("\"{}.{}.{}.{}\"", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
  }
  std::string requested_device;
  if (!mode.device.empty()) {
    requested_device = fmt::format(R"(,"device_requested":"{}","device_matched":{})", EscapeRequested(mode.device),
                                   s.device->description().name == mode.device);
  }

  for (auto& table : s.gamma_ramp) {
    // Fills a linear ramp from 8 to 10 bits, where adding 127 rounds to the nearest step: 0 gives
    // 0, 128 gives 514 and 255 gives 1023.
    for (std::uint32_t i = 0; i < 256; ++i) table[i] = (i * 1023 + 127) / 255;
  }
  const std::uint64_t epoch = TakeOwnerEpoch();
  // Zero is the answer of TakeOwnerEpoch when it has no epoch left, so it is never stored as a
  // valid one.
  if (epoch == 0) return WriteInitializeRefusal(report, "native-owner-epoch-exhausted", kEFail);
  s.engine_epoch = epoch;
  s.owner_thread = CurrentThread();
  // Set after the last check that can refuse. Until then OnOwnerThread is false, and Release skips
  // its thread check, so a failed start can be released from another thread.
  s.initialized = true;

  std::string render_mode;
  // Reported only when scaling or multisampling was asked for, so a plain start leaves the field
  // out.
  if (requested != 0 || mode.scale_x != 1.0f || mode.scale_y != 1.0f) {
    render_mode = fmt::format(R"(,"render_mode":{{"scale":[{},{}],"msaa_samples":{},"msaa_requested":{}}})",
                              mode.scale_x, mode.scale_y, supported, requested);
  }
  report = fmt::format(
      R"({{"backend":"Zuzir/D3D12","device_vendor":{},"device_id":{},"adapter_luid_low":{},"adapter_luid_high":{},)"
      R"("adapter_description":"{}","adapter_revision":{},"adapter_subsys":{},"driver_umd_version":{},)"
      R"("driver_umd_hresult":{},"shader_model":{},"binding_tier":{},"rgba8_render_blend":true,"r8_sample":true,)"
      R"("direct_queue":true,"fence_signal":{},"fence_completed":{},"debug_messages":0,"debug_layer":{},)"
      R"("guest_completion":false,"presentation":false{}{}}})",
      desc.VendorId, desc.DeviceId, desc.AdapterLuid.LowPart, desc.AdapterLuid.HighPart, EscapedDescription(desc),
      desc.Revision, desc.SubSysId, umd_text, Unsigned(umd_result), static_cast<std::uint32_t>(model),
      static_cast<std::uint32_t>(options.ResourceBindingTier), readiness, completed, debug == 1, render_mode,
      requested_device);
  return true;
}

std::string Backend::DeviceName() { return state_->device ? state_->device->description().name : std::string(); }

// Refuses as long as the GPU might still use anything, and only then tears everything down. From
// the debug census onward nothing stops the teardown; what it finds only decides the return value.
bool Backend::Release(std::string& report) {
  State& s = *state_;
  if (s.session_generation != 0) {
    report = R"({"released":false,"reason":"frontend-session-still-retained"})";
    return false;
  }
  if (s.initialized && s.owner_thread != CurrentThread()) {
    report = R"({"released":false,"reason":"native-owner-thread","guest_shutdown":false})";
    return false;
  }
  // Work was executed but its signal failed, so waiting on the fence could not show when it ends.
  if (s.unproved_execution) {
    report = R"({"released":false,"reason":"executed-work-without-completion-marker","guest_shutdown":false})";
    return false;
  }
  // The pipeline threads must stop before the device and the pipeline records are cleared below.
  s.pipelines->StopThreads();
  ID3D12Device* device = s.device ? s.device->d3d12Device() : nullptr;
  if (s.pending_signal != 0) {
    // A missing fence counts as 0 here, not as kFenceRemoved. Either way the pending signal is
    // unproved and the release is refused.
    const std::uint64_t completed = s.fence && s.fence->d3d12Fence() ? s.fence->d3d12Fence()->GetCompletedValue() : 0;
    const HRESULT removed = device ? device->GetDeviceRemovedReason() : E_FAIL;
    // This only looks and does not wait, so a caller with submitted work should have called
    // WaitIdle first.
    if (completed == kFenceRemoved || FAILED(removed) || completed < s.pending_signal) {
      report = fmt::format(
          R"({{"released":false,"pending_signal":{},"observed_completed":{},"device_removed_reason":{},)"
          R"("reason":"native-completion-unproved-abort-required","guest_shutdown":false}})",
          s.pending_signal, completed, Unsigned(removed));
      return false;
    }
    s.observed_completed = completed;
    s.pending_signal = 0;
  }

  // Taken while the info queue still exists. Clear-value warnings are tolerated only if there are
  // surfaces that could have caused them.
  const DebugCensus census = s.Census(!s.surfaces.empty());
  const bool archive_complete = census.listed == census.stored && census.complete;
  // Without a device the result is S_OK, so releasing a backend that was never initialized
  // succeeds.
  const HRESULT removed = device ? device->GetDeviceRemovedReason() : S_OK;
  bool cleared = false;
  if (s.info_queue && SUCCEEDED(removed) && census.unexpected == 0 && archive_complete) {
    s.info_queue->ClearStoredMessages();
    cleared = true;
  }

  // When SubmitList was stopped by a posted failure, batch_open is already false but open_batch
  // still holds the unsubmitted work, so the second flag is needed to report it.
  const bool discarded = s.batch_open || s.refused_after_failure;
  // Read before open_batch is replaced below, which would set the count back to zero.
  const std::uint64_t discarded_operations = discarded ? s.open_batch.operations : 0;
  s.batch_open = false;
  s.refused_after_failure = false;
  s.open_batch = Batch{};
  // In-flight batches can be dropped without retiring them, because the checks above proved the
  // last signal complete or found none pending.
  s.in_flight.clear();
  s.free_allocators.clear();
  s.free_pages.clear();
  s.deferred_reads.clear();
  s.free_views.clear();
  s.list.Reset();
  const bool swapchain_released = s.swap_chain != nullptr;
  s.swap_chain_views.Reset();
  s.swap_chain.reset();
  s.window = 0;
  s.stage_slots = {};
  s.ReleaseOutputTargets();
  s.effect_pipelines.clear();
  s.output_compute_root.Reset();
  s.output_root.Reset();
  s.effect_rtv_heap.Reset();
  s.present_heap.Reset();
  s.present_pipeline.Reset();
  s.present_root.Reset();
  s.ReleaseUi();
  s.resolve_rtv_heap.Reset();
  s.resolve_sample_pick.Reset();
  s.resolve_depth_samples.Reset();
  s.resolve_depth_copy.Reset();
  s.resolve_root.Reset();
  s.surfaces.clear();
  s.retired_surfaces.clear();
  s.textures.clear();
  s.sampled.clear();
  s.buffers.clear();
  s.retired_textures.clear();
  s.retired_sampled.clear();
  s.retired_buffers.clear();
  // The heaps go after the live and retired buffers, so no placed resource outlives the memory it
  // lies in.
  s.buffer_heaps.clear();
  s.buffer_blocks_used = 0;
  s.next_view = 1;
  s.pipelines->Clear();
  s.pipeline_map.clear();
  s.pipeline_records.clear();
  s.draw_root.Reset();
  s.view_heap.Reset();
  s.sampler_heap.Reset();

  // The flags return to their starting values, so Initialize can be called again on the same
  // object.
  s.initialized = false;
  s.poisoned = false;
  s.owner_thread = 0;
  s.engine_epoch = 0;
  // Released from the dependent objects to those they came from: info queue, fence and queue
  // before the device, and the device before the interface.
  s.info_queue.Reset();
  s.fence.reset();
  s.queue.reset();
  s.device.reset();
  s.interface.reset();

  const auto failure = s.failures ? s.failures->Failure() : std::nullopt;
  report = fmt::format(
      R"({{"fence_completed":{},"debug_messages":{},"expected_clear_warnings":{},"unexpected_debug_messages":{},)"
      R"("debug_message_ids":{},"accepted_diagnostics_cleared":{},"debug_archive_complete":{},)"
      R"("device_removed_reason":{},"archived_clear_warnings":{},"debug_layer":{},"batches_closed":{},)"
      R"("open_batch_discarded":{},"open_batch_operations":{},"allocators":{},"upload_pages":{},)"
      R"("posted_failure_sequence":{},"swapchain_released":{},"presents":{},)"
      R"("released":["info-queue","fence-event-and-fence","queue","device","interface"],"guest_shutdown":false}})",
      s.observed_completed, census.stored, census.tolerated, census.unexpected, census.list, cleared,
      archive_complete, Unsigned(removed), s.archived_clear_warnings, DebugSwitch() == 1, s.batches_closed,
      discarded, discarded_operations, s.allocators_created, s.upload_pages_created,
      failure ? failure->sequence : 0, swapchain_released, s.presents);
  // By now everything is released. False here means that the device was removed or that debug
  // messages were unexpected or not fully listed, and the destructor treats it like a refusal.
  return SUCCEEDED(removed) && archive_complete && census.unexpected == 0;
}

bool Backend::AttachFrontend(std::uint64_t session, std::string& report) {
  State& s = *state_;
  // A session may start only with nothing outstanding on the GPU. After submitted work, a
  // successful WaitForIdle has to clear pending_signal first.
  if (!s.OnOwnerThread() || s.poisoned || s.pending_signal != 0 || s.unproved_execution || session == 0 ||
      s.session_generation != 0) {
    report = R"({"reason":"frontend-not-cold-or-duplicate"})";
    return false;
  }
  s.session_generation = session;
  // Set before the call below, because AdvanceFrontend takes a mask of 255 as part of its cold
  // state.
  s.invalidated_mask = 255;
  return AdvanceFrontend(session, report);
}

// Checks that the attached session may proceed and reports it as admitted. It changes nothing in
// the state, so it can be repeated.
bool Backend::AdvanceFrontend(std::uint64_t session, std::string& report) {
  State& s = *state_;
  ID3D12Device* device = s.device ? s.device->d3d12Device() : nullptr;
  if (!s.OnOwnerThread() || device == nullptr) {
    report = R"({"reason":"frontend-generation-idle-or-device-unproved","failed":["owner"]})";
    return false;
  }
  const DebugCensus census = s.Census(!s.surfaces.empty());
  const HRESULT removed = device->GetDeviceRemovedReason();
  // Every field must still hold its starting value; a single one that differs makes the session
  // count as no longer cold.
  const bool cold = s.invalidated_mask == 255 && s.interpolation == 1 && s.generated_parameter_slot == 0 &&
                    s.flat_components == 0 && s.pending_work == 0 && !s.callback_pending && !s.interrupt_armed &&
                    !s.scratch_result_valid && s.configuration_blockers == 15;
  // Gathers all causes instead of stopping at the first, so one report shows the whole picture. A
  // wrong session number and a state that is not cold share the name "frontend-generation".
  std::vector<const char*> failed;
  if (session == 0 || session != s.session_generation || !cold) failed.push_back("frontend-generation");
  if (s.poisoned) failed.push_back("operation-poisoned");
  if (s.pending_signal != 0) failed.push_back("pending-signal");
  if (s.unproved_execution) failed.push_back("unproved-execution");
  if (census.unexpected != 0) failed.push_back("debug-messages");
  if (FAILED(removed)) failed.push_back("device-removed");
  if (!failed.empty()) {
    report = fmt::format(
        R"({{"reason":"frontend-generation-idle-or-device-unproved","failed":[{}],"debug_messages":{},)"
        R"("expected_clear_warnings":{},"unexpected_debug_messages":{},"debug_message_ids":{},)"
        R"("archived_clear_warnings":{},"pending_signal":{},"device_removed_reason":{}}})",
        JoinQuoted(failed), census.stored, census.tolerated, census.unexpected, census.list,
        s.archived_clear_warnings, s.pending_signal, Unsigned(removed));
    return false;
  }
  report = FrontendAdmittedReport(session, s.engine_epoch, CurrentThread());
  return true;
}

bool Backend::ReleaseFrontend(std::uint64_t session, std::string& report) {
  // Ending a session needs the same proof of idleness as admitting it. On refusal the session
  // stays attached, and Release keeps refusing as well.
  if (!AdvanceFrontend(session, report)) return false;
  state_->session_generation = 0;
  state_->invalidated_mask = 0;
  // Replaces the admission report that AdvanceFrontend has just written.
  report = FrontendReleasedReport(session);
  return true;
}

}  // namespace gpu::d3d12
