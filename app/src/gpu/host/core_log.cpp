/*
 * Registers the category once, on the first call, and fetches its logger anew each time.
 */
#include "gpu/host/core_log.h"

#include "vantor/logging.h"

namespace gpu::host {

spdlog::logger* CoreLogger() {
  static const vantor::LogCategoryId core = vantor::RegisterLogCategory("core");
  return vantor::GetLoggerRaw(core);
}

}  // namespace gpu::host
