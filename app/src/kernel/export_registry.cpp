// The registry of export handlers and the "krnl" log category they share.
#include "kernel/export_registry.h"

#include <string_view>

#include <vantor/logging.h>

#include "kernel/export_handler.h"

namespace vantor::kernel::xboxkrnl {

std::vector<ExportHandlerEntry>& ExportHandlers() {
  static std::vector<ExportHandlerEntry> handlers;
  return handlers;
}

void AppendExportHandlers(std::span<const ExportHandlerEntry> rows) {
  std::vector<ExportHandlerEntry>& handlers = ExportHandlers();
  handlers.insert(handlers.end(), rows.begin(), rows.end());
}

PPCFunc* FindExportHandler(std::string_view name) {
  for (const ExportHandlerEntry& entry : ExportHandlers()) {
    if (name == entry.name) return entry.handler;
  }
  return nullptr;
}

spdlog::logger* KernelLog() {
  static const LogCategoryId category = RegisterLogCategory("krnl");
  return GetLoggerRaw(category);
}

void LogStub(const char* name, const char* file, int line) {
  spdlog::logger* log = KernelLog();
  if (!log || !log->should_log(spdlog::level::warn)) return;
  log->log(spdlog::source_loc{file, line, name}, spdlog::level::warn, "{} STUB", name);
}

}  // namespace vantor::kernel::xboxkrnl
