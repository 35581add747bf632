// The module exports: finding, loading and unloading modules, their exports
// and sections, the executable's privileges and the title-terminate routines.
#include <string>

#include <vantor/flags.h>
#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/system/kernel_state.h>
#include <vantor/system/xmodule.h>
#include <vantor/system/xthread.h>
#include <vantor/thread.h>

#include "kernel/export_registry.h"
#include "kernel/kernel_exports.h"

namespace vantor::kernel::xboxkrnl {
namespace {

using system::KernelState;
using system::object_ref;
using system::UserModule;
using system::XModule;

// Resolves a guest module handle through its host pointer. A missing kernel or a null handle gives
// an empty reference, which the callers below answer with kStatusInvalidHandle.
object_ref<XModule> ModuleOfHandle(KernelState* kernel, const GuestPtr& handle) {
  if (!kernel || !handle) return {};
  return XModule::GetFromHModule(kernel, handle.host);
}

// Raises a module's load count by one (the caller holds the global critical
// region) and stores its handle.
X_STATUS RaiseLoadCount(XModule* module, GuestPtr& handle_out) {
  // Reading and storing the count are two separate steps, hence the lock: without it two loaders
  // could both read 1 and both store 2, and one later unload too many would seem to drop the last
  // use.
  module->set_load_count(static_cast<uint16_t>(module->load_count() + 1));
  handle_out.Store32(module->hmodule_ptr());
  return system::X_STATUS_SUCCESS;
}

// The NUL-terminated export name at a guest address, read only from committed
// readable pages of the heap that holds it (a bad name address gives no name
// instead of a fault). Names are capped at 256 bytes.
bool ReadExportName(memory::Memory* memory, uint32_t address, std::string& name) {
  // The heap is looked up once, from the first byte. A name that runs past the end of that heap is
  // refused by the Contains test rather than followed into the next one.
  memory::BaseHeap* heap = memory ? memory->LookupHeap(address) : nullptr;
  if (!heap) return false;
  constexpr uint32_t kMaxName = 256;
  for (uint32_t i = 0; i < kMaxName; ++i) {
    const uint32_t at = address + i;
    // The first test catches 32-bit wrap-around: from address 0xFFFFFFF0, i = 16 gives at = 0,
    // which is below the start.
    if (at < address || !heap->Contains(at)) return false;
    // Access is queried for the first byte and again at each page start, not per byte. With 4 KiB
    // pages, a name starting at offset 0xFFE of a page is checked at i = 0 and at i = 2.
    if ((i == 0 || at % heap->page_size() == 0) &&
        !(heap->QueryCommittedRangeAccess(at, at) & memory::kRangeAccessRead)) {
      return false;
    }
    const char c = static_cast<char>(*heap->TranslateRelative(at));
    // The terminator must fall within the 256 bytes, so the longest accepted name has 255
    // characters. A NUL at the first byte succeeds with nothing appended.
    if (c == '\0') return true;
    name.push_back(c);
  }
  // No terminator was found in range. The characters gathered so far stay in name on this and the
  // other failures after the first byte, and the caller's warning prints them.
  return false;
}

}  // namespace

// Answers one bit of the executable's system flags: with flags of 0x400, privilege 10 gives 1 and
// privilege 9 gives 0. Without a kernel, an executable or the header, the answer is 0.
uint32_t XexCheckExecutablePrivilege_entry(uint32_t privilege) {
  if (FLAGS_log_noisy_storage_()) {
    if (auto* log = KernelLog()) log->trace("[XexCheckExecutablePrivilege] priv={}", privilege);
  }
  KernelState* kernel = system::kernel_state();
  if (!kernel) return 0;
  object_ref<UserModule> module = kernel->GetExecutableModule();
  if (!module) return 0;
  uint32_t flags = 0;
  // A failed lookup counts as no privileges, whatever it may have left in flags.
  if (module->GetOptHeader(system::XEX_HEADER_SYSTEM_FLAGS, &flags) != system::X_STATUS_SUCCESS) flags = 0;
  // The remainder keeps the shift below 32, since shifting a 32-bit value by its full width is
  // undefined in C++.
  return (flags >> (privilege % 32)) & 1u;
}

// Only looks a module up: it neither loads one nor raises the load count, unlike
// XexLoadImage_entry. An empty name means the running executable.
X_STATUS XexGetModuleHandle_entry(std::string_view name, GuestPtr handle_out) {
  // Without a place for the handle there is nothing to answer with.
  if (!handle_out) return kStatusModuleNotFound;
  KernelState* kernel = system::kernel_state();
  object_ref<XModule> module;
  // The executable comes back as a UserModule reference, so it is converted explicitly to give
  // both branches the same type.
  if (kernel) module = name.empty() ? object_ref<XModule>(kernel->GetExecutableModule()) : kernel->GetModule(name);
  if (!module) {
    handle_out.Store32(0);
    return kStatusModuleNotFound;
  }
  handle_out.Store32(module->hmodule_ptr());
  return system::X_STATUS_SUCCESS;
}

// Both outputs are optional, and they are written only when the lookup succeeds; after a failure
// the title's variables keep their old contents.
X_STATUS XexGetModuleSection_entry(GuestPtr handle, std::string_view name, GuestPtr data_out, GuestPtr size_out) {
  object_ref<XModule> module = ModuleOfHandle(system::kernel_state(), handle);
  if (!module) return kStatusInvalidHandle;
  uint32_t data = 0;
  uint32_t size = 0;
  const X_STATUS status = module->LookupSection(name, &data, &size);
  // The top two bits of a status hold its severity, and values below 0x40000000 have the success
  // severity. An error such as 0xC0000008 is returned without touching the outputs.
  if (status < 0x40000000u) {
    data_out.StoreIfSet(data);
    size_out.StoreIfSet(size);
  }
  return status;
}

X_STATUS XexLoadImage_entry(std::string_view name, GuestPtr handle_out) {
  KernelState* kernel = system::kernel_state();
  // A load whose handle cannot be delivered would leave a count nobody can
  // take back; it is refused before anything is loaded.
  if (!kernel || !handle_out || name.empty()) {
    // This branch is also reached with a null handle_out, so the store has to be the conditional
    // one.
    handle_out.StoreIfSet(0);
    return kStatusNoSuchFile;
  }
  // No lock is held across the runtime's load: it runs the module's entry
  // point, which may wait for other threads loading modules. The runtime loads
  // a module once however many threads ask, and an unload drops a module only
  // while its count is 0, so the count is raised on a module still listed; a
  // module that an unload dropped between the load and the raise is looked up
  // (or loaded) again.
  for (;;) {
    {
      // The inner block ends the lock before LoadUserModule is called. A module already listed
      // needs no load, only one more count.
      auto lock = thread::global_critical_region().Acquire();
      if (object_ref<XModule> module = kernel->GetModule(name)) return RaiseLoadCount(module.get(), handle_out);
    }
    object_ref<UserModule> loaded = kernel->LoadUserModule(name, true);
    if (!loaded) {
      handle_out.Store32(0);
      return kStatusNoSuchFile;
    }
    auto lock = thread::global_critical_region().Acquire();
    // The name must still lead to the very object just loaded, not merely to some module of that
    // name. Otherwise the lock and then the reference are released at the end of this pass, and
    // the loop starts over with a fresh lookup.
    if (kernel->GetModule(name, true).get() == loaded.get()) return RaiseLoadCount(loaded.get(), handle_out);
  }
}

X_STATUS XexUnloadImage_entry(GuestPtr handle) {
  KernelState* kernel = system::kernel_state();
  object_ref<XModule> module = ModuleOfHandle(kernel, handle);
  if (!module) return kStatusInvalidHandle;
  // Other kinds of module report success with their count untouched. This test is also what makes
  // the cast to UserModule further down valid.
  if (!module->is_user_module()) return system::X_STATUS_SUCCESS;
  uint16_t count = 0;
  {
    auto lock = thread::global_critical_region().Acquire();
    // The decision below uses this call's own result, not a second read of the count. Two unloads
    // starting from 2 get 1 and 0, so just one of them goes on to unload.
    count = static_cast<uint16_t>(module->load_count() - 1);
    module->set_load_count(count);
  }
  if (count == 0) {
    // Outside the lock (the entry point runs). A load that found the module
    // meanwhile raised its count again, and the runtime then keeps it.
    object_ref<UserModule> user(static_cast<UserModule*>(module.release()));
    kernel->UnloadUserModule(user, true);
  }
  return system::X_STATUS_SUCCESS;
}

// Finds an export by ordinal or by name and stores its guest address. Each failure past the module
// lookup ends in kStatusProcedureNotFound, with the output cleared if there is one.
X_STATUS XexGetProcedureAddress_entry(GuestPtr handle, uint32_t ordinal_or_name, GuestPtr address_out) {
  uint32_t return_address = 0;
  // The link register holds the address the guest call returns to. It is passed on only for
  // lookups by ordinal and stays 0 when there is no current thread or context.
  if (system::XThread* thread = system::XThread::GetCurrentThread()) {
    if (PPCContext* context = thread->context()) return_address = static_cast<uint32_t>(context->lr);
  }
  KernelState* kernel = system::kernel_state();
  if (!kernel) return kStatusInvalidHandle;
  // A guest handle of 0 selects the executable. A nonzero handle has to resolve to a module; it
  // does not fall back to the executable.
  object_ref<XModule> module =
      handle.guest ? ModuleOfHandle(kernel, handle) : object_ref<XModule>(kernel->GetExecutableModule());
  if (!module) return kStatusInvalidHandle;

  uint32_t address = 0;
  std::string export_name;
  // One argument carries both forms: 0x1A is ordinal 26, while 0x82001000 is the guest address of
  // a name. The bound also means the narrowing to 16 bits below loses nothing.
  const bool by_ordinal = ordinal_or_name < 0x10000u;
  if (by_ordinal) {
    address = module->LookupExportByOrdinal(static_cast<uint16_t>(ordinal_or_name), return_address);
  } else if (ReadExportName(kernel->memory(), ordinal_or_name, export_name)) {
    address = module->LookupExportByName(export_name);
  }
  if (address) {
    if (!address_out) return kStatusProcedureNotFound;  // found, but nowhere to put it
    address_out.Store32(address);
    return system::X_STATUS_SUCCESS;
  }
  // An unreadable name arrives here too, because address was left at 0; the text logged is then
  // whatever part could be read.
  if (auto* log = KernelLog()) {
    if (by_ordinal) {
      log->warn("ERROR: XexGetProcedureAddress ordinal {} (0x{:X}) in '{}' not found!", ordinal_or_name,
                ordinal_or_name, module->ModuleName());
    } else {
      log->warn("ERROR: XexGetProcedureAddress export '{}' in '{}' not found!", export_name, module->ModuleName());
    }
  }
  address_out.StoreIfSet(0);
  return kStatusProcedureNotFound;
}

// The record holds the routine at offset 0 and a second word at offset 4. Both are read out here
// when registering; removal passes the routine alone, so the second word plays no part in it.
void ExRegisterTitleTerminateNotification_entry(GuestPtr registration, uint32_t create) {
  KernelState* kernel = system::kernel_state();
  if (!kernel || !registration) return;
  const uint32_t routine = registration.Load32(0);
  if (create) {
    kernel->RegisterTitleTerminateNotification(routine, registration.Load32(4));
  } else {
    kernel->RemoveTitleTerminateNotification(routine);
  }
}

X_STATUS XexLoadImageHeaders_entry(std::string_view path) {
  if (auto* log = KernelLog()) log->debug("XexLoadImageHeaders({}) - stub", path);
  return kStatusNotImplemented;
}

}  // namespace vantor::kernel::xboxkrnl

// --- Handlers ---------------------------------------------------------------------

using namespace vantor::kernel::xboxkrnl;

// Handlers unpack the guest arguments, numbered from 1, and hand them to the matching _entry
// function, whose return value becomes the call's result.
VANTOR_KERNEL_EXPORT(XexCheckExecutablePrivilege) { call.Result(XexCheckExecutablePrivilege_entry(call.Word(1))); }
VANTOR_KERNEL_EXPORT(XexGetModuleHandle) { call.Result(XexGetModuleHandle_entry(call.String(1), call.Pointer(2))); }
VANTOR_KERNEL_EXPORT(XexGetModuleSection) {
  call.Result(XexGetModuleSection_entry(call.Pointer(1), call.String(2), call.Pointer(3), call.Pointer(4)));
}
// The handle output is the fourth argument; the second and third are not read.
VANTOR_KERNEL_EXPORT(XexLoadImage) { call.Result(XexLoadImage_entry(call.String(1), call.Pointer(4))); }
VANTOR_KERNEL_EXPORT(XexUnloadImage) { call.Result(XexUnloadImage_entry(call.Pointer(1))); }
VANTOR_KERNEL_EXPORT(XexGetProcedureAddress) {
  call.Result(XexGetProcedureAddress_entry(call.Pointer(1), call.Word(2), call.Pointer(3)));
}
// The entry function returns nothing, so no result is set for this export.
VANTOR_KERNEL_EXPORT(ExRegisterTitleTerminateNotification) {
  ExRegisterTitleTerminateNotification_entry(call.Pointer(1), call.Word(2));
}
VANTOR_KERNEL_EXPORT(XexLoadImageHeaders) { call.Result(XexLoadImageHeaders_entry(call.String(1))); }

// These exports have no _entry function in this file. Each still needs its row in kRows below,
// just like the implemented ones.
VANTOR_KERNEL_STUB(XexLoadExecutable)
VANTOR_KERNEL_STUB(XexLoadImageFromMemory)
VANTOR_KERNEL_STUB(XexPcToFileHeader)
VANTOR_KERNEL_STUB(XexRegisterPatchDescriptor)
VANTOR_KERNEL_STUB(XexSendDeferredNotifications)
VANTOR_KERNEL_STUB(XexStartExecutable)
VANTOR_KERNEL_STUB(XexUnloadImageAndExitThread)
VANTOR_KERNEL_STUB(XexUnloadTitleModules)
VANTOR_KERNEL_STUB(XexGetModuleImportVersions)
VANTOR_KERNEL_STUB(XexDisableVerboseDbgPrint)
VANTOR_KERNEL_STUB(XexImportTraceEnable)
VANTOR_KERNEL_STUB(XexSetExecutablePrivilege)
VANTOR_KERNEL_STUB(XexSetLastKdcTime)
VANTOR_KERNEL_STUB(XexShimDisable)
VANTOR_KERNEL_STUB(XexShimEnable)
VANTOR_KERNEL_STUB(XexShimEntryDisable)
VANTOR_KERNEL_STUB(XexShimEntryEnable)
VANTOR_KERNEL_STUB(XexShimEntryRegister)
VANTOR_KERNEL_STUB(XexShimLock)
VANTOR_KERNEL_STUB(XexTitleHash)
VANTOR_KERNEL_STUB(XexTitleHashClose)
VANTOR_KERNEL_STUB(XexTitleHashContinue)
VANTOR_KERNEL_STUB(XexTitleHashOpen)
VANTOR_KERNEL_STUB(XexReserveCodeBuffer)
VANTOR_KERNEL_STUB(XexCommitCodeBuffer)
VANTOR_KERNEL_STUB(XexRegisterUsermodeModule)
VANTOR_KERNEL_STUB(LDICreateDecompression)
VANTOR_KERNEL_STUB(LDIDecompress)
VANTOR_KERNEL_STUB(LDIDestroyDecompression)
VANTOR_KERNEL_STUB(LDIResetDecompression)

// --- Registrar ----------------------------------------------------------------------

namespace vantor::kernel::xboxkrnl {

void RegisterModuleExports() {
  // Static storage keeps the rows valid after this function returns. A new handler or stub above
  // has to be added here as well to be passed on for registration.
  static const ExportHandlerEntry kRows[] = {
      VANTOR_EXPORT_ROW(XexCheckExecutablePrivilege),
      VANTOR_EXPORT_ROW(XexGetModuleHandle),
      VANTOR_EXPORT_ROW(XexGetModuleSection),
      VANTOR_EXPORT_ROW(XexLoadImage),
      VANTOR_EXPORT_ROW(XexUnloadImage),
      VANTOR_EXPORT_ROW(XexGetProcedureAddress),
      VANTOR_EXPORT_ROW(ExRegisterTitleTerminateNotification),
      VANTOR_EXPORT_ROW(XexLoadImageHeaders),
      VANTOR_EXPORT_ROW(XexLoadExecutable),
      VANTOR_EXPORT_ROW(XexLoadImageFromMemory),
      VANTOR_EXPORT_ROW(XexPcToFileHeader),
      VANTOR_EXPORT_ROW(XexRegisterPatchDescriptor),
      VANTOR_EXPORT_ROW(XexSendDeferredNotifications),
      VANTOR_EXPORT_ROW(XexStartExecutable),
      VANTOR_EXPORT_ROW(XexUnloadImageAndExitThread),
      VANTOR_EXPORT_ROW(XexUnloadTitleModules),
      VANTOR_EXPORT_ROW(XexGetModuleImportVersions),
      VANTOR_EXPORT_ROW(XexDisableVerboseDbgPrint),
      VANTOR_EXPORT_ROW(XexImportTraceEnable),
      VANTOR_EXPORT_ROW(XexSetExecutablePrivilege),
      VANTOR_EXPORT_ROW(XexSetLastKdcTime),
      VANTOR_EXPORT_ROW(XexShimDisable),
      VANTOR_EXPORT_ROW(XexShimEnable),
      VANTOR_EXPORT_ROW(XexShimEntryDisable),
      VANTOR_EXPORT_ROW(XexShimEntryEnable),
      VANTOR_EXPORT_ROW(XexShimEntryRegister),
      VANTOR_EXPORT_ROW(XexShimLock),
      VANTOR_EXPORT_ROW(XexTitleHash),
      VANTOR_EXPORT_ROW(XexTitleHashClose),
      VANTOR_EXPORT_ROW(XexTitleHashContinue),
      VANTOR_EXPORT_ROW(XexTitleHashOpen),
      VANTOR_EXPORT_ROW(XexReserveCodeBuffer),
      VANTOR_EXPORT_ROW(XexCommitCodeBuffer),
      VANTOR_EXPORT_ROW(XexRegisterUsermodeModule),
      VANTOR_EXPORT_ROW(LDICreateDecompression),
      VANTOR_EXPORT_ROW(LDIDecompress),
      VANTOR_EXPORT_ROW(LDIDestroyDecompression),
      VANTOR_EXPORT_ROW(LDIResetDecompression),
  };
  AppendExportHandlers(kRows);
}

namespace {
// Built during static initialisation, before main. The priority fixes its order among
// namespace-scope objects in other translation units, which the language otherwise leaves open;
// lower numbers are initialised first.
[[gnu::init_priority(VANTOR_REGISTRAR_PRIORITY_MODULES)]] ExportRegistrar module_registrar(RegisterModuleExports);
}  // namespace

}  // namespace vantor::kernel::xboxkrnl
