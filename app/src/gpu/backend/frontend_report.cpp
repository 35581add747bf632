/*
 * Builds the two JSON answers as single lines of text. Only the numbers passed in vary; every
 * other field is fixed and reflects no live state.
 */
#include "gpu/backend/frontend_report.h"

#include <fmt/format.h>

namespace gpu {

std::string FrontendAdmittedReport(std::uint64_t session, std::uint64_t epoch, std::uint64_t owner_thread) {
  // Doubled braces print as one. The three placeholders take the session, the epoch and the owner
  // thread in that order, so the arguments must follow it.
  return fmt::format(
      R"({{"session_generation":{},"engine_epoch":{},"owner_thread":{},)"
      R"("invalidated_categories":["shader","resources","constants","raster","blend","depth-stencil","viewport","targets"],)"
      R"("interpolation":"centroid","generated_parameter_slot":0,"flat_components":0,"pending_work":0,)"
      R"("callback_pending":false,"interrupt_armed":false,"scratch_result_valid":false,)"
      R"("configuration_blockers":["shader-flow","hardware-sequencer","clip-enhancement","performance-context"],)"
      R"("operations_admitted":false,"guest_completion":false,"gpu_submission":false,"debug_messages":0}})",
      session, epoch, owner_thread);
}

std::string FrontendReleasedReport(std::uint64_t session) {
  return fmt::format(R"({{"session_generation":{},"frontend_released":true,"pending_work":0,"guest_completion":false}})",
                     session);
}

}  // namespace gpu
