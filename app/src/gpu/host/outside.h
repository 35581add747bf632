#pragma once
// The renderer host's calls into neighbouring subsystems: the incident timeline,
// the crash-report context and the developer stack sampler. Each call goes
// through one small function here, so that tests can install recorders with
// SetOutsideServices; by default they reach quenmark::incidents, the report
// context, crash reporting and the renderer diagnostics' stack sampler.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace gpu::host {

// The facts handed to crash reporting with a renderer failure.
struct RendererFailureFacts {
  std::uint64_t lr = 0;
  std::uint32_t guest_thread = 0;
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::string shutdown;
};

struct OutsideServices {
  // quenmark::incidents
  std::function<void(std::string_view operation, std::string_view evidence)> record_fatal;
  std::function<void(std::string_view operation, std::string_view state, std::string_view detail,
                     std::uint64_t operation_id)>
      record_event;
  std::function<void(std::string_view key, std::string_view value)> record_metadata;
  std::function<void(std::string_view detail)> record_requested_exit;
  std::function<std::uint64_t(std::string_view operation, std::string_view detail)> begin_operation;
  std::function<void(std::uint32_t lane)> mark_progress;
  std::function<void(std::uint32_t lane, bool busy)> set_lane_busy;
  // quenmark::report_context
  std::function<void(std::string_view role)> set_thread_role;
  std::function<void(std::string_view backend, std::string_view adapter, std::uint32_t vendor, std::uint32_t device,
                     std::string_view driver)>
      set_gpu;
  std::function<void(double scale, std::int32_t msaa)> update_graphics;
  // quenmark::reporting
  std::function<bool(std::string_view operation, std::string_view evidence, const RendererFailureFacts& facts)>
      capture_renderer_failure;
  // renderer diagnostics: the stack sampler
  std::function<void(std::string_view name)> register_sampled_thread;
};

// Replaces the installed services (tests install recorders). Not synchronised
// with the calls: install before any renderer thread runs.
void SetOutsideServices(OutsideServices services);

// Incident lanes.
inline constexpr std::uint32_t kLaneUi = 0;
inline constexpr std::uint32_t kLaneGuest = 1;
inline constexpr std::uint32_t kLaneTranslator = 2;
inline constexpr std::uint32_t kLaneCompiler = 3;
inline constexpr std::uint32_t kLaneGpu = 4;

void IncidentFatal(std::string_view operation, std::string_view evidence);
void IncidentEvent(std::string_view operation, std::string_view state, std::string_view detail,
                   std::uint64_t operation_id = 0);
void IncidentMetadata(std::string_view key, std::string_view value);
void IncidentRequestedExit(std::string_view detail);
// The next operation id, with its "begin" event; 0 without a channel.
std::uint64_t IncidentBeginOperation(std::string_view operation, std::string_view detail);
void IncidentProgress(std::uint32_t lane);
void IncidentLaneBusy(std::uint32_t lane, bool busy);
void ReportThreadRole(std::string_view role);
void RegisterSampledThread(std::string_view name);
void ReportGpu(std::string_view backend, std::string_view adapter, std::uint32_t vendor, std::uint32_t device,
               std::string_view driver);
void ReportGraphics(double scale, std::int32_t msaa);
bool CaptureRendererFailure(std::string_view operation, std::string_view evidence, const RendererFailureFacts& facts);

}  // namespace gpu::host
