/*
 * Reports an engine that could not be released and ends the process. The incident record comes
 * first, so it does not depend on a logger being there.
 */
#include "gpu/backend/lifecycle.h"

#include "gpu/host/outside.h"
#include "platform/process.h"
#include "vantor/logging.h"

namespace gpu {

void ExitUnreleased(std::string_view what, std::string_view detail) {
  host::IncidentFatal(what, detail);
  static const vantor::LogCategoryId core = vantor::RegisterLogCategory("core");
  if (auto* logger = vantor::GetLoggerRaw(core)) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, "gpu::ExitUnreleased"}, spdlog::level::err,
                "[quenmark] {}: the engine could not be released: {}", what, detail);
  }
  // Flushing has to precede the exit, or buffered log lines could be lost.
  vantor::FlushLogging();
  quenmark::platform::ExitProcess(88);
}

}  // namespace gpu
