/*
 * Forwards the renderer host's reports through one process-wide table of std::function entries.
 * The table is filled with the default lambdas on first use, and SetOutsideServices replaces it as
 * a whole. Each forwarding function calls its entry only when one is set, so a table with just a
 * few recorders works: the other calls do nothing, or answer 0 or false.
 */
#include "gpu/host/outside.h"

#include <utility>

#include "diagnostics/channel.h"
#include "diagnostics/report_context.h"
#include "gpu/diagnostics/stack_sampler.h"
#include "reporting/reporting.h"

namespace gpu::host {
namespace {

// The incident timeline, the crash-report context, crash reporting and the
// stack sampler are wired in.
OutsideServices DefaultServices() {
  OutsideServices services;
  services.record_fatal = [](std::string_view operation, std::string_view evidence) {
    quenmark::incidents::RecordFatal(operation, evidence);
  };
  services.record_event = [](std::string_view operation, std::string_view state, std::string_view detail,
                             std::uint64_t operation_id) {
    quenmark::incidents::RecordEvent(operation, state, detail, operation_id);
  };
  services.record_metadata = [](std::string_view key, std::string_view value) {
    quenmark::incidents::RecordMetadata(key, value);
  };
  services.record_requested_exit = [](std::string_view detail) { quenmark::incidents::RecordRequestedExit(detail); };
  services.begin_operation = [](std::string_view operation, std::string_view detail) {
    return quenmark::incidents::BeginOperation(operation, detail);
  };
  services.mark_progress = [](std::uint32_t lane) { quenmark::incidents::MarkProgress(lane); };
  services.set_lane_busy = [](std::uint32_t lane, bool busy) { quenmark::incidents::SetLaneBusy(lane, busy); };
  services.set_thread_role = [](std::string_view role) { quenmark::report_context::SetThreadRole(role); };
  services.set_gpu = [](std::string_view backend, std::string_view adapter, std::uint32_t vendor, std::uint32_t device,
                        std::string_view driver) {
    quenmark::report_context::SetGpu(backend, adapter, vendor, device, driver);
  };
  services.update_graphics = [](double scale, std::int32_t msaa) {
    quenmark::report_context::UpdateGraphics(scale, msaa);
  };
  services.capture_renderer_failure = [](std::string_view operation, std::string_view evidence,
                                         const RendererFailureFacts& facts) {
    // Copied field by field into the reporting subsystem's own type, which keeps that type out of
    // outside.h. A field added to RendererFailureFacts must be copied here too, or it never
    // reaches the report.
    quenmark::reporting::RendererFailure failure;
    failure.lr = facts.lr;
    failure.guest_thread = facts.guest_thread;
    failure.address = facts.address;
    failure.value = facts.value;
    failure.shutdown = facts.shutdown;
    return quenmark::reporting::CaptureRendererFailure(operation, evidence, failure);
  };
  // The gpu:: prefix is needed. Inside gpu::host the plain name finds the forwarding function
  // below, which would call this lambda again without end.
  services.register_sampled_thread = [](std::string_view name) { gpu::RegisterSampledThread(name); };
  return services;
}

OutsideServices& Installed() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. That covers only the construction, not a later assignment through the returned
  // reference.
  static OutsideServices services = DefaultServices();
  return services;
}

}  // namespace

// Nothing is merged with the defaults: an entry left empty in the new table silences that call.
void SetOutsideServices(OutsideServices services) { Installed() = std::move(services); }

void IncidentFatal(std::string_view operation, std::string_view evidence) {
  // The test and the call each fetch the entry anew. If the table were replaced between them, an
  // empty std::function could be called, which throws; hence the rule to install before renderer
  // threads run. The functions below follow the same pattern.
  if (Installed().record_fatal) Installed().record_fatal(operation, evidence);
}

void IncidentEvent(std::string_view operation, std::string_view state, std::string_view detail,
                   std::uint64_t operation_id) {
  if (Installed().record_event) Installed().record_event(operation, state, detail, operation_id);
}

void IncidentRequestedExit(std::string_view detail) {
  if (Installed().record_requested_exit) Installed().record_requested_exit(detail);
}

std::uint64_t IncidentBeginOperation(std::string_view operation, std::string_view detail) {
  // The fallback 0 is also the default operation id of IncidentEvent, so callers can pass it on
  // without a special case.
  return Installed().begin_operation ? Installed().begin_operation(operation, detail) : 0;
}

void IncidentMetadata(std::string_view key, std::string_view value) {
  if (Installed().record_metadata) Installed().record_metadata(key, value);
}

void IncidentProgress(std::uint32_t lane) {
  if (Installed().mark_progress) Installed().mark_progress(lane);
}

void IncidentLaneBusy(std::uint32_t lane, bool busy) {
  if (Installed().set_lane_busy) Installed().set_lane_busy(lane, busy);
}

void ReportThreadRole(std::string_view role) {
  if (Installed().set_thread_role) Installed().set_thread_role(role);
}

void RegisterSampledThread(std::string_view name) {
  if (Installed().register_sampled_thread) Installed().register_sampled_thread(name);
}

void ReportGpu(std::string_view backend, std::string_view adapter, std::uint32_t vendor, std::uint32_t device,
               std::string_view driver) {
  if (Installed().set_gpu) Installed().set_gpu(backend, adapter, vendor, device, driver);
}

void ReportGraphics(double scale, std::int32_t msaa) {
  if (Installed().update_graphics) Installed().update_graphics(scale, msaa);
}

bool CaptureRendererFailure(std::string_view operation, std::string_view evidence, const RendererFailureFacts& facts) {
  // False means either that no entry is set or that the entry itself answered false; the caller
  // cannot tell the two apart.
  return Installed().capture_renderer_failure && Installed().capture_renderer_failure(operation, evidence, facts);
}

}  // namespace gpu::host
