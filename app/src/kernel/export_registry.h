// The by-name registry of the executable's kernel export handlers: one row per
// handler, appended at process start by one registrar per export group (video,
// threading, modules, in that order), never removed, duplicates kept.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <vantor/ppc_context.h>

namespace vantor::kernel::xboxkrnl {

struct ExportHandlerEntry {
  const char* name;  // "__imp__" followed by the export name
  PPCFunc* handler;
};

// The process-wide registry, created empty on first use.
std::vector<ExportHandlerEntry>& ExportHandlers();

// The registrars: each appends its group's rows in the group's order.
void RegisterVideoExports();
void RegisterThreadingExports();
void RegisterModuleExports();

// Appends rows to the registry (the registrars' common step).
void AppendExportHandlers(std::span<const ExportHandlerEntry> rows);

// The first handler registered under name, or null.
PPCFunc* FindExportHandler(std::string_view name);

// Runs one registrar during static initialisation.
struct ExportRegistrar {
  explicit ExportRegistrar(void (*registrar)()) { registrar(); }
};

}  // namespace vantor::kernel::xboxkrnl

// Static initialisation priorities of the three registrars: they run before
// ordinary static objects and in this order whatever the link order.
#define VANTOR_REGISTRAR_PRIORITY_VIDEO 1001
#define VANTOR_REGISTRAR_PRIORITY_THREADING 1002
#define VANTOR_REGISTRAR_PRIORITY_MODULES 1003
