// Slots 0 to 6 of the Vulkan backend: creation and destruction, Initialize
// (interface, device, capability and contract checks, queue, completion
// worker, readiness proof, device report), DeviceName, Release and the
// frontend session.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "gpu/backend/frontend_report.h"
#include "gpu/backend/lifecycle.h"
#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/contract_source.h"
#include "gpu/vulkan/formats.h"
#include "gpu/vulkan/state.h"
#include "vantor/thread.h"

namespace gpu::vulkan {
namespace {

// The limit counts bytes read, not bytes written: 256 quotes come out as 512 bytes, because each
// one gains a backslash.
constexpr std::size_t kMaxCopiedText = 256;

// At most 256 bytes; bytes outside printable ASCII become '?'; backslashes
// and quotes are escaped.
std::string Escaped(std::string_view text) {
  std::string out;
  const std::size_t count = std::min(text.size(), kMaxCopiedText);
  for (std::size_t i = 0; i < count; ++i) {
    // The unsigned cast keeps bytes of 128 and above from turning negative where char is signed. A
    // two-byte UTF-8 character ends up as two question marks.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c > 126) {
      out += '?';
    } else {
      // Control bytes were replaced above, so the backslash and the quote are the two characters
      // left that could break a JSON string.
      if (c == '\\' || c == '"') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns false so that a caller can fill the report and leave in one statement. The extra text
// goes in unescaped and must bring its own leading comma, as in ,"missing":["format:R32_SFLOAT"].
bool InitializeRefusal(std::string& report, std::string_view operation, std::int64_t vk_result,
                       std::string_view extra = {}) {
  report = fmt::format(R"({{"operation":"{}","vk_result":{}{},"readiness_criteria_met":false}})", operation,
                       vk_result, extra);
  return false;
}

bool HasFeatures(VkPhysicalDevice physical, VkFormat format, VkFormatFeatureFlags wanted) {
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(physical, format, &properties);
  // Every wanted bit has to be present, and only optimal tiling is consulted, so linear tiling
  // support does not help a format pass.
  return (properties.optimalTilingFeatures & wanted) == wanted;
}

// The queue family and format checks, in report order.
void CheckDeviceBasics(const zuzir::RenderDevice& device, std::vector<std::string>& missing) {
  const VkPhysicalDevice physical = device.physicalDevice();
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  const std::uint32_t family = device.queueFamilyIndex();
  const VkQueueFlags direct = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  // The range test comes first and guards the index into families. Transfer is named in the
  // message but not tested, since Vulkan lets graphics and compute queues do transfers without
  // advertising that bit.
  if (family >= count || (families[family].queueFlags & direct) != direct) {
    missing.emplace_back("queue:graphics+compute+transfer");
  }
  constexpr VkFormatFeatureFlags kTransfer = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  constexpr VkFormatFeatureFlags kSampled = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  const struct {
    VkFormat format;
    VkFormatFeatureFlags wanted;
    const char* name;
  } targets[] = {
      {VK_FORMAT_R8G8B8A8_UNORM,
       kSampled | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT | kTransfer,
       "R8G8B8A8_UNORM"},
      {VK_FORMAT_D32_SFLOAT_S8_UINT, kSampled | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | kTransfer,
       "D32_SFLOAT_S8_UINT"},
      {VK_FORMAT_R32_SFLOAT, kSampled | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | kTransfer, "R32_SFLOAT"},
  };
  for (const auto& target : targets) {
    if (!HasFeatures(physical, target.format, target.wanted)) {
      std::string name = "format:";
      name += target.name;
      missing.push_back(std::move(name));
    }
  }
  // Texture formats need sampling and copies only, no attachment use. A gap is reported by its
  // DXGI number: an entry with dxgi 71 would read format:texture-71.
  for (const TextureFormat& format : kTextureFormats) {
    if (!HasFeatures(physical, format.vk, kSampled | kTransfer)) {
      missing.push_back("format:texture-" + std::to_string(format.dxgi));
    }
  }
}

// Vulkan's sample count bits have the value of the count itself (4 samples is bit 4), so the
// number can be masked directly. A failed query means that the combination is unsupported and
// counts as no.
bool SupportsSamples(VkPhysicalDevice physical, VkFormat format, VkImageUsageFlags usage, std::int32_t samples) {
  VkImageFormatProperties properties{};
  if (vkGetPhysicalDeviceImageFormatProperties(physical, format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, usage, 0,
                                               &properties) != VK_SUCCESS) {
    return false;
  }
  return (properties.sampleCounts & static_cast<VkSampleCountFlags>(samples)) != 0;
}

// Joins names into the inside of a JSON array; an empty list gives empty text. The names are not
// escaped here, so they must hold no quotes or backslashes.
std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ",";
    text += '"';
    text += names[i];
    text += '"';
  }
  return text;
}

// Both ends are inclusive. The lower bound also keeps the scale away from zero, which Draw relies
// on when it stores 1 / scale in the binding block.
bool ScaleAccepted(float scale) { return std::isfinite(scale) && scale >= 1.0f && scale <= 4.0f; }

}  // namespace

// 8 becomes 8, 4, 2 or 0, whichever both target formats support first.
std::int32_t SupportedSamples(VkPhysicalDevice physical, std::int32_t requested) {
  // A request for 8 tries 8, 4 and 2, then n becomes 1 and the loop ends with 0. A request of 0
  // does not enter the loop.
  for (std::int32_t n = requested; n >= 2; n /= 2) {
    // Colour and depth must agree on one count because Draw refuses a depth surface whose sample
    // count differs from the colour surface's.
    if (SupportsSamples(physical, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, n) &&
        SupportsSamples(physical, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, n)) {
      return n;
    }
  }
  return 0;
}


std::unique_ptr<gpu::Backend> CreateBackend(std::shared_ptr<FailureChannel> failures) {
  return std::make_unique<Backend>(std::move(failures));
}

// State is created here and outlives Release, so the methods can use it without a null check. The
// failure channel is later shared with the completion worker.
Backend::Backend(std::shared_ptr<FailureChannel> failures) : state_(std::make_unique<State>()) {
  state_->failures = std::move(failures);
}

Backend::~Backend() {
  std::string report;
  // A refused Release means that GPU work or a session may still depend on the objects in State.
  // They must not simply be destroyed with it, so the refusal goes to ExitUnreleased together with
  // its report.
  if (!Release(report)) ExitUnreleased("native-vulkan-backend-destructor", report);
}

// Checks the arguments before creating anything, then builds interface, device, queue and worker
// in that order. A refusal midway leaves what was already created in State, and Release takes it
// down. The initialized flag is set only after the readiness submission has completed and an epoch
// was obtained.
bool Backend::Initialize(std::string& report, const RenderMode& mode) {
  State& s = *state_;
  // The interface pointer marks an attempt that got past the argument checks, successful or not.
  // After a later refusal, another call is turned away here until Release has reset the interface.
  if (s.interface) return InitializeRefusal(report, "duplicate-native-initialization", VK_ERROR_UNKNOWN);
  if (!ScaleAccepted(mode.scale_x) || !ScaleAccepted(mode.scale_y)) {
    return InitializeRefusal(report, "native-resolution-scale", VK_ERROR_UNKNOWN);
  }
  const std::int32_t requested = mode.msaa_samples;
  // SupportedSamples halves the count step by step, which visits valid sample counts only when it
  // starts from a power of two.
  if (requested != 0 && requested != 2 && requested != 4 && requested != 8) {
    return InitializeRefusal(report, "native-msaa-samples", VK_ERROR_UNKNOWN);
  }
  s.interface = zuzir::CreateVulkanInterface();
  if (!s.interface) return InitializeRefusal(report, "native-vulkan-loader-or-instance-unavailable", VK_ERROR_UNKNOWN);

  // An unknown name falls back to the default device.
  std::string preferred = mode.device;
  if (!preferred.empty()) {
    const std::vector<std::string> names = s.interface->getDeviceNames();
    if (std::find(names.begin(), names.end(), preferred) == names.end()) preferred.clear();
  }
  s.device = s.interface->createDevice(preferred);
  if (!s.device) return InitializeRefusal(report, "Zuzir-device", VK_ERROR_UNKNOWN);
  // A plain copy of the owning pointer, so Release clears it before it resets the device.
  s.vulkan_device = s.device.get();
  const VkPhysicalDevice physical = s.device->physicalDevice();

  std::vector<std::string> missing;
  // The gaps are kept for now, so that those found by the contract check below can join them in a
  // single refusal.
  CheckDeviceBasics(*s.device, missing);
  std::string contract_text;
  std::string error;
  // Either step may fail, and both leave their reason in error. That text is escaped because it
  // goes into the JSON report.
  if (!ReadContractText(contract_text, error) || !ParseShaderContract(contract_text, s.contract, error)) {
    return InitializeRefusal(report, "native-vulkan-shader-contract", VK_ERROR_INITIALIZATION_FAILED,
                             fmt::format(R"(,"error":"{}")", Escaped(error)));
  }
  const std::vector<std::string> unmet = CheckShaderContract(s.contract, DescribeForContract(*s.device));
  missing.insert(missing.end(), unmet.begin(), unmet.end());
  if (!missing.empty()) {
    return InitializeRefusal(report, "native-vulkan-capability", VK_ERROR_FEATURE_NOT_PRESENT,
                             fmt::format(R"(,"missing":[{}])", JoinQuoted(missing)));
  }

  // A lower count than requested is not a refusal. With 8 requested and 4 available, the mode runs
  // with 4 and the report shows both numbers.
  const std::int32_t supported = requested == 0 ? 0 : SupportedSamples(physical, requested);
  s.render_mode = mode;
  // The stored mode carries the count actually used, while the scales stay as requested.
  s.render_mode.msaa_samples = supported;
  for (auto& table : s.gamma_ramp) {
    // A straight ramp from 8 to 10 bits; adding 127 before the division rounds to nearest. 0 gives
    // 0, 1 gives 1150 / 255 = 4, 128 gives 514 and 255 gives 1023.
    for (std::uint32_t i = 0; i < 256; ++i) table[i] = static_cast<std::uint16_t>((i * 1023 + 127) / 255);
  }
  s.effective_msaa.exchange(supported);

  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  // Chaining the driver structure lets one query fill both the device properties and the driver's
  // name, info and id for the report.
  properties.pNext = &driver;
  vkGetPhysicalDeviceProperties2(physical, &properties);
  s.timeline_semaphore = 0;
  // The timeline feature is core from Vulkan 1.2. On an older device the query is skipped and the
  // flag stays 0, which does not refuse the device.
  if (properties.properties.apiVersion >= VK_API_VERSION_1_2) {
    VkPhysicalDeviceTimelineSemaphoreFeatures timeline{};
    timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &timeline;
    vkGetPhysicalDeviceFeatures2(physical, &features);
    s.timeline_semaphore = timeline.timelineSemaphore ? 1 : 0;
  }

  s.queue = s.device->createCommandQueue();
  if (!s.queue) return InitializeRefusal(report, "Zuzir-queue", VK_ERROR_UNKNOWN);
  // Has to be known before the worker is built, since the submission deadline depends on whether
  // the device is a CPU implementation.
  s.cpu_device = properties.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  s.completion =
      std::make_unique<CompletionWorker>(s.device->vkDevice(), s.failures, SubmissionDeadlineMs(s.cpu_device));
  try {
    s.completion->Start();
  } catch (const std::system_error&) {
    // No exception crosses the backend interface: a thread the system cannot
    // give is a refusal like any other.
    return InitializeRefusal(report, "native-vulkan-completion-thread", VK_ERROR_UNKNOWN);
  }

  // Read before the submission, so that the wait below has the number of this very submission.
  // Submitting no command list exercises queue, completion signal and worker from end to end
  // without needing any resources.
  const std::uint64_t readiness = s.next_sequence;
  VkResult result = VK_SUCCESS;
  bool refused = false;
  if (!s.SubmitList(VK_NULL_HANDLE, result, refused)) {
    // A refusal has no Vulkan result of its own, so only the other case passes on the code from
    // the submission.
    return refused ? InitializeRefusal(report, "native-readiness-refused", VK_ERROR_UNKNOWN)
                   : InitializeRefusal(report, "native-queue-signal", result);
  }
  if (!s.completion->AwaitSequence(readiness)) return InitializeRefusal(report, "native-readiness-wait", VK_TIMEOUT);
  // The readiness submission has completed. AttachFrontend and AdvanceFrontend both refuse while a
  // pending sequence is left.
  s.pending_sequence = 0;

  // Zero means that no epoch is left to hand out, so it cannot serve as an owner.
  const std::uint64_t epoch = TakeOwnerEpoch();
  if (epoch == 0) return InitializeRefusal(report, "native-owner-epoch-exhausted", VK_ERROR_UNKNOWN);
  s.owner_epoch = epoch;
  // The calling thread becomes the owner. Once initialized is set, Release refuses calls from
  // other threads.
  s.owner_thread = vantor::thread::current_thread_system_id();
  s.initialized = 1;

  std::string render_mode;
  // The default mode adds nothing to the report. A request for samples that ended at 0 is still
  // written out, so the fallback shows.
  if (requested != 0 || mode.scale_x != 1.0f || mode.scale_y != 1.0f) {
    render_mode = fmt::format(R"(,"render_mode":{{"scale":[{},{}],"msaa_samples":{},"msaa_requested":{}}})",
                              mode.scale_x, mode.scale_y, supported, requested);
  }
  std::string requested_device;
  // Compares the name as the caller gave it with the device actually opened, so device_matched
  // turns false when the default device was used instead.
  if (!mode.device.empty()) {
    requested_device = fmt::format(R"(,"device_requested":"{}","device_matched":{})", Escaped(mode.device),
                                   s.device->description().name == mode.device);
  }
  // Vulkan packs the version as major from bit 22, minor from bit 12 and patch in the low 12 bits:
  // 0x00403000 prints as 1.3.0.
  const std::uint32_t api = properties.properties.apiVersion;
  // Doubled braces are literal braces to fmt. The values for rgba8_render_blend and direct_queue
  // are written as constants because CheckDeviceBasics would have caused a refusal otherwise. The
  // two optional parts at the end bring their own leading commas.
  report = fmt::format(
      R"({{"backend":"Zuzir/Vulkan","device_vendor":{},"device_id":{},"device_name":"{}","device_api_version":"{}.{}.{}",)"
      R"("driver_version":{},"driver_id":{},"driver_name":"{}","driver_info":"{}","direct_queue_family":{},)"
      R"("timeline_semaphore":{},"descriptor_indexing":{},"buffer_device_address":{},"null_descriptor":{},)"
      R"("rgba8_render_blend":true,"r8_sample":true,"direct_queue":true,"sequence_signal":{},"sequence_completed":{},)"
      R"("shader_contract":{{"sha256":"{}","capabilities":{},"extensions":{},"bindings":{},"push_ranges":{}}},)"
      R"("validation":"loader-layer-log","guest_completion":false,"presentation":false{}{}}})",
      properties.properties.vendorID, properties.properties.deviceID, Escaped(s.device->description().name),
      (api >> 22) & 0x7F, (api >> 12) & 0x3FF, api & 0xFFF, properties.properties.driverVersion,
      static_cast<std::int32_t>(driver.driverID), Escaped(driver.driverName), Escaped(driver.driverInfo),
      s.device->queueFamilyIndex(), s.timeline_semaphore != 0, s.device->descriptorIndexing(),
      s.device->bufferDeviceAddress(), s.device->nullDescriptor(), readiness, s.CompletedSequence(),
      Escaped(s.contract.contract), s.contract.capabilities.size(), s.contract.extensions.size(),
      s.contract.bindings.size(), s.contract.push_ranges.size(), render_mode, requested_device);
  return true;
}

// Gives empty text before a device exists and again after Release.
std::string Backend::DeviceName() { return state_->device ? state_->device->description().name : std::string(); }

// First refuses on conditions that make a teardown impossible, then proves the submitted work
// complete, drops what was recorded but not submitted, and destroys the objects before the device
// they came from. A refusal keeps the device and interface alive, so the caller can read the
// reason and the GPU loses nothing it may still use.
bool Backend::Release(std::string& report) {
  State& s = *state_;
  // ReleaseFrontend sets this back to 0, so the session has to end before the backend can.
  if (s.frontend_generation != 0) {
    report = R"({"released":false,"reason":"frontend-session-still-retained"})";
    return false;
  }
  // After a refused Initialize the flag is still 0 and no owner is enforced, which lets any thread
  // clean up the partial state.
  if (s.initialized && s.owner_thread != vantor::thread::current_thread_system_id()) {
    report = R"({"released":false,"reason":"native-owner-thread","guest_shutdown":false})";
    return false;
  }
  // Such work has no sequence number to wait for, so the wait below could not prove it finished.
  if (s.unproved_execution) {
    report = R"({"released":false,"reason":"executed-work-without-completion-marker","guest_shutdown":false})";
    return false;
  }
  // No creation worker may still be inside the factory while the device goes.
  s.pipelines.StopThreads();
  std::uint64_t completed = 0;
  std::string completion_stats = "null";
  if (s.completion) {
    // next_sequence is the number the next submission will get, so the last one handed out is one
    // less: with 5 next, the wait is for 4.
    const std::uint64_t last = s.next_sequence - 1;
    bool proven = s.CompletedSequence() >= last || s.completion->AwaitSequence(last);
    // A lost device counts as unproved even when the last sequence looks complete. Nothing has
    // been destroyed at this point.
    if (!proven || s.device_lost) {
      report = fmt::format(
          R"({{"released":false,"submitted_sequence":{},"observed_completed":{},"device_lost":{},)"
          R"("reason":"native-completion-unproved-abort-required","completion":{{{}}},"guest_shutdown":false}})",
          last, s.CompletedSequence(), s.device_lost != 0, s.completion->Stats());
      return false;
    }
    s.completion->Stop();
    // Both the number and the statistics are read now, because the worker is gone by the time the
    // report is written.
    completed = s.CompletedSequence();
    completion_stats = fmt::format("{{{}}}", s.completion->Stats());
  }
  // An open batch was not submitted, so the GPU does not know it and it can be dropped without
  // waiting. Its operation count is taken before the reset below erases it.
  const bool discarded = s.batch_open || s.batch_refused;
  const std::uint64_t discarded_operations = discarded ? s.open_batch.operations : 0;
  s.batch_open = 0;
  s.batch_refused = 0;
  s.open_batch = Batch{};

  // These hold resources of submitted batches, which may go only because the wait above proved
  // those batches complete.
  s.batches_in_flight.clear();
  s.free_resource_caches.clear();
  s.readbacks.clear();
  s.free_command_lists.clear();
  s.free_upload_pages.clear();

  // The swapchain belongs to the window work; until it exists there is no
  // presentation to retire, only what the presentation made to detach. A
  // stop while the title still presents finds it standing: it goes before
  // its surface and the device (the work it waits for is proved complete).
  // A retirement that is not proved refuses the release: the steps before
  // stay done, and neither the surface nor the device goes while the
  // swapchain may still be in use.
  std::string retired;
  if (!s.RetirePresentation(retired)) {
    report = fmt::format(
        R"({{"released":false,"reason":"native-vulkan-present-retirement-unproved","retirement":{},)"
        R"("guest_shutdown":false}})",
        retired.empty() ? "null" : retired);
    return false;
  }
  s.DetachPresentation();

  s.retired_surfaces.clear();
  s.retired_textures.clear();
  s.retired_sampled.clear();
  s.retired_buffers.clear();
  s.ReleaseUi();
  s.pipelines.Clear();
  s.ReleaseGraphics();

  s.surfaces.clear();
  // The map holds plain Vulkan handles that clearing would leak, so each is destroyed by hand
  // while the device still exists.
  for (auto& [key, pass] : s.surface_passes) vkDestroyRenderPass(s.device->vkDevice(), pass, nullptr);
  s.surface_passes.clear();
  s.textures.clear();
  s.sampled.clear();
  s.buffers.clear();
  s.free_view_ids.clear();
  s.next_view_id = 1;

  // Reverse order of creation: the worker uses the device, the queue came from the device, and the
  // device came from the interface. With the interface gone, Initialize accepts a new attempt.
  s.completion.reset();
  s.queue.reset();
  s.vulkan_device = nullptr;
  s.device.reset();
  s.interface.reset();

  s.initialized = 0;
  s.poisoned = 0;
  s.owner_thread = 0;
  s.owner_epoch = 0;

  // The failure channel is optional and may hold no failure; both cases are reported as sequence
  // 0.
  const auto failure = s.failures ? s.failures->Failure() : std::nullopt;
  report = fmt::format(
      R"({{"completed_sequence":{},"batches_closed":{},"open_batch_discarded":{},"open_batch_operations":{},)"
      R"("command_lists":{},"upload_pages":{},"posted_failure_sequence":{},"completion":{},)"
      R"("validation":"loader-layer-log","released":["completion-fences","queue","device","interface"],)"
      R"("guest_shutdown":false}})",
      completed, s.batches_closed, discarded, discarded_operations, s.command_lists, s.upload_pages,
      failure ? failure->sequence : 0, completion_stats);
  return true;
}

// Accepts a session only on the owner thread, with nothing pending or poisoned and no other
// session attached. Session 0 is refused because 0 stands for no session.
bool Backend::AttachFrontend(std::uint64_t session, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread() || s.poisoned || s.pending_sequence != 0 || s.unproved_execution || session == 0 ||
      s.frontend_generation != 0) {
    report = R"({"reason":"frontend-not-cold-or-duplicate"})";
    return false;
  }
  // Both values must be set before the call below, which demands a matching session and a mask of
  // 255.
  s.frontend_generation = session;
  s.invalidated_mask = 255;
  return AdvanceFrontend(session, report);
}

bool Backend::AdvanceFrontend(std::uint64_t session, std::string& report) {
  State& s = *state_;
  // Checked alone and first, so that a call from a foreign thread does not go on to read the state
  // that belongs to the owner.
  if (!s.OnOwnerThread() || !s.device) {
    report = R"({"reason":"frontend-generation-idle-or-device-unproved","failed":["owner"]})";
    return false;
  }
  // Cold means that each of these fields still has the value listed here. A single difference is
  // reported as frontend-generation, the same name as for a wrong session.
  const bool cold = s.invalidated_mask == 255 && s.interpolation == 1 && s.generated_parameter_slot == 0 &&
                    s.flat_components == 0 && s.pending_work == 0 && !s.callback_pending && !s.interrupt_armed &&
                    !s.scratch_result_valid && s.configuration_blockers == 15;
  // All failing conditions are collected, so the report names each of them rather than only the
  // first.
  std::vector<std::string> failed;
  if (session == 0 || session != s.frontend_generation || !cold) failed.emplace_back("frontend-generation");
  if (s.poisoned) failed.emplace_back("operation-poisoned");
  if (s.pending_sequence != 0) failed.emplace_back("pending-sequence");
  if (s.unproved_execution) failed.emplace_back("unproved-execution");
  if (s.device_lost) failed.emplace_back("device-lost");
  if (!failed.empty()) {
    report = fmt::format(
        R"({{"reason":"frontend-generation-idle-or-device-unproved","failed":[{}],"pending_sequence":{},"device_lost":{}}})",
        JoinQuoted(failed), s.pending_sequence, s.device_lost != 0);
    return false;
  }
  report = FrontendAdmittedReport(session, s.owner_epoch, vantor::thread::current_thread_system_id());
  return true;
}

bool Backend::ReleaseFrontend(std::uint64_t session, std::string& report) {
  // Ending a session needs the same conditions as advancing it, including the cold state.
  if (!AdvanceFrontend(session, report)) return false;
  state_->frontend_generation = 0;
  // With the mask at 0, AdvanceFrontend refuses until AttachFrontend sets it to 255 again.
  state_->invalidated_mask = 0;
  report = FrontendReleasedReport(session);
  return true;
}

}  // namespace gpu::vulkan
