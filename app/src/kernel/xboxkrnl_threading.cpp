// The threading exports: guest thread creation and waits, with the logged
// stubs of the group. Its registrar appends the group's rows between the video
// and the module rows.
#include <vantor/byte_order.h>
#include <vantor/logging.h>
#include <vantor/system/kernel_state.h>
#include <vantor/system/object_table.h>
#include <vantor/system/xthread.h>

#include "kernel/export_registry.h"
#include "kernel/kernel_exports.h"

namespace vantor::kernel::xboxkrnl {

using system::KernelState;
using system::object_ref;
using system::XObject;
using system::XThread;

namespace {

constexpr uint32_t kDefaultStackSize = 0x40000;
constexpr uint32_t kReturnThreadBlock = 0x80;

}  // namespace

X_STATUS ExCreateThread_entry(uint8_t* base, uint32_t handle_out, uint32_t stack_size, uint32_t thread_id_out,
                              uint32_t xapi_startup, uint32_t start_address, uint32_t start_context,
                              uint32_t creation_flags) {
  KernelState* kernel = system::kernel_state();
  if (!kernel) return system::X_STATUS_UNSUCCESSFUL;
  if (stack_size == 0) stack_size = kDefaultStackSize;
  object_ref<XThread> thread(
      new XThread(kernel, stack_size, xapi_startup, start_address, start_context, creation_flags, true));
  const X_STATUS status = thread->Create();
  if (!system::XSucceeded(status)) return status;
  if (handle_out) {
    StoreGuest32(base, handle_out,
                 (creation_flags & kReturnThreadBlock) ? thread->guest_object_address() : thread->handle());
  }
  if (thread_id_out) StoreGuest32(base, thread_id_out, thread->thread_id());
  return status;
}

X_STATUS NtWaitForSingleObjectEx_entry(uint8_t* base, X_HANDLE handle, uint32_t wait_mode, uint32_t alertable,
                                       uint32_t timeout_pointer) {
  KernelState* kernel = system::kernel_state();
  object_ref<XObject> object = kernel ? kernel->object_table()->LookupObject(handle) : object_ref<XObject>();
  if (!object) return system::X_STATUS_INVALID_HANDLE;
  uint64_t timeout = 0;
  if (timeout_pointer) timeout = LoadGuest64(base, timeout_pointer);
  return object->Wait(3, wait_mode, alertable, timeout_pointer ? &timeout : nullptr);
}

}  // namespace vantor::kernel::xboxkrnl

// --- Handlers ---------------------------------------------------------------------

using namespace vantor::kernel::xboxkrnl;

VANTOR_KERNEL_STUB(KeInsertByKeyDeviceQueue)
VANTOR_KERNEL_STUB(KeInsertDeviceQueue)
VANTOR_KERNEL_STUB(KeInsertHeadQueue)
VANTOR_KERNEL_STUB(KeInsertQueue)
VANTOR_KERNEL_STUB(KeReleaseMutant)
VANTOR_KERNEL_STUB(KeRemoveByKeyDeviceQueue)
VANTOR_KERNEL_STUB(KeRemoveDeviceQueue)
VANTOR_KERNEL_STUB(KeRemoveEntryDeviceQueue)
VANTOR_KERNEL_STUB(KeRemoveQueue)
VANTOR_KERNEL_STUB(KeSetEventBoostPriority)
VANTOR_KERNEL_STUB(KiApcNormalRoutineNop_)

VANTOR_KERNEL_EXPORT(ExCreateThread) {
  call.Result(ExCreateThread_entry(call.base(), call.Word(1), call.Word(2), call.Word(3), call.Word(4), call.Word(5),
                                   call.Word(6), call.Word(7)));
}
VANTOR_KERNEL_EXPORT(NtWaitForSingleObjectEx) {
  call.Result(NtWaitForSingleObjectEx_entry(call.base(), call.Word(1), call.Word(2), call.Word(3), call.Word(4)));
}

VANTOR_KERNEL_STUB(KeAlertResumeThread)
VANTOR_KERNEL_STUB(KeAlertThread)
VANTOR_KERNEL_STUB(KeBoostPriorityThread)
VANTOR_KERNEL_STUB(KeCancelTimer)
VANTOR_KERNEL_STUB(KeConnectInterrupt)
VANTOR_KERNEL_STUB(KeContextFromKframes)
VANTOR_KERNEL_STUB(KeContextToKframes)
VANTOR_KERNEL_STUB(KeDisconnectInterrupt)
VANTOR_KERNEL_STUB(KeFlushCacheRange)
VANTOR_KERNEL_STUB(KeFlushCurrentEntireTb)
VANTOR_KERNEL_STUB(KeFlushEntireTb)
VANTOR_KERNEL_STUB(KeFlushMultipleTb)
VANTOR_KERNEL_STUB(KeFlushUserModeCurrentTb)
VANTOR_KERNEL_STUB(KeFlushUserModeTb)
VANTOR_KERNEL_STUB(KeInitializeDeviceQueue)
VANTOR_KERNEL_STUB(KeInitializeInterrupt)
VANTOR_KERNEL_STUB(KeInitializeMutant)
VANTOR_KERNEL_STUB(KeInitializeQueue)
VANTOR_KERNEL_STUB(KeIpiGenericCall)
VANTOR_KERNEL_STUB(KeQueryBackgroundProcessors)
VANTOR_KERNEL_STUB(KeQueryInterruptTime)
VANTOR_KERNEL_STUB(KeRegisterDriverNotification)
VANTOR_KERNEL_STUB(KeRestoreFloatingPointState)
VANTOR_KERNEL_STUB(KeRestoreVectorUnitState)
VANTOR_KERNEL_STUB(KeRetireDpcList)
VANTOR_KERNEL_STUB(KeRundownQueue)
VANTOR_KERNEL_STUB(KeSaveFloatingPointState)
VANTOR_KERNEL_STUB(KeSaveVectorUnitState)
VANTOR_KERNEL_STUB(KeSetBackgroundProcessors)
VANTOR_KERNEL_STUB(KeSetPriorityClassThread)
VANTOR_KERNEL_STUB(KeSetPriorityThread)
VANTOR_KERNEL_STUB(KeSetTimer)
VANTOR_KERNEL_STUB(KeSetTimerEx)
VANTOR_KERNEL_STUB(KeStallExecutionProcessor)
VANTOR_KERNEL_STUB(KeSweepDcacheRange)
VANTOR_KERNEL_STUB(KeSweepIcacheRange)
VANTOR_KERNEL_STUB(KeTestAlertThread)

// --- Registrar ----------------------------------------------------------------------

namespace vantor::kernel::xboxkrnl {

// The group's rows: the leading stubs, the real handlers (the remaining ones
// of the group join this list in its order as they are implemented), the
// trailing stubs, then KfRaiseIrql.
void RegisterThreadingExports() {
  static const ExportHandlerEntry kRows[] = {
      VANTOR_EXPORT_ROW(KeInsertByKeyDeviceQueue),
      VANTOR_EXPORT_ROW(KeInsertDeviceQueue),
      VANTOR_EXPORT_ROW(KeInsertHeadQueue),
      VANTOR_EXPORT_ROW(KeInsertQueue),
      VANTOR_EXPORT_ROW(KeReleaseMutant),
      VANTOR_EXPORT_ROW(KeRemoveByKeyDeviceQueue),
      VANTOR_EXPORT_ROW(KeRemoveDeviceQueue),
      VANTOR_EXPORT_ROW(KeRemoveEntryDeviceQueue),
      VANTOR_EXPORT_ROW(KeRemoveQueue),
      VANTOR_EXPORT_ROW(KeSetEventBoostPriority),
      VANTOR_EXPORT_ROW(KiApcNormalRoutineNop_),
      VANTOR_EXPORT_ROW(ExCreateThread),
      VANTOR_EXPORT_ROW(NtWaitForSingleObjectEx),
      VANTOR_EXPORT_ROW(KeAlertResumeThread),
      VANTOR_EXPORT_ROW(KeAlertThread),
      VANTOR_EXPORT_ROW(KeBoostPriorityThread),
      VANTOR_EXPORT_ROW(KeCancelTimer),
      VANTOR_EXPORT_ROW(KeConnectInterrupt),
      VANTOR_EXPORT_ROW(KeContextFromKframes),
      VANTOR_EXPORT_ROW(KeContextToKframes),
      VANTOR_EXPORT_ROW(KeDisconnectInterrupt),
      VANTOR_EXPORT_ROW(KeFlushCacheRange),
      VANTOR_EXPORT_ROW(KeFlushCurrentEntireTb),
      VANTOR_EXPORT_ROW(KeFlushEntireTb),
      VANTOR_EXPORT_ROW(KeFlushMultipleTb),
      VANTOR_EXPORT_ROW(KeFlushUserModeCurrentTb),
      VANTOR_EXPORT_ROW(KeFlushUserModeTb),
      VANTOR_EXPORT_ROW(KeInitializeDeviceQueue),
      VANTOR_EXPORT_ROW(KeInitializeInterrupt),
      VANTOR_EXPORT_ROW(KeInitializeMutant),
      VANTOR_EXPORT_ROW(KeInitializeQueue),
      VANTOR_EXPORT_ROW(KeIpiGenericCall),
      VANTOR_EXPORT_ROW(KeQueryBackgroundProcessors),
      VANTOR_EXPORT_ROW(KeQueryInterruptTime),
      VANTOR_EXPORT_ROW(KeRegisterDriverNotification),
      VANTOR_EXPORT_ROW(KeRestoreFloatingPointState),
      VANTOR_EXPORT_ROW(KeRestoreVectorUnitState),
      VANTOR_EXPORT_ROW(KeRetireDpcList),
      VANTOR_EXPORT_ROW(KeRundownQueue),
      VANTOR_EXPORT_ROW(KeSaveFloatingPointState),
      VANTOR_EXPORT_ROW(KeSaveVectorUnitState),
      VANTOR_EXPORT_ROW(KeSetBackgroundProcessors),
      VANTOR_EXPORT_ROW(KeSetPriorityClassThread),
      VANTOR_EXPORT_ROW(KeSetPriorityThread),
      VANTOR_EXPORT_ROW(KeSetTimer),
      VANTOR_EXPORT_ROW(KeSetTimerEx),
      VANTOR_EXPORT_ROW(KeStallExecutionProcessor),
      VANTOR_EXPORT_ROW(KeSweepDcacheRange),
      VANTOR_EXPORT_ROW(KeSweepIcacheRange),
      VANTOR_EXPORT_ROW(KeTestAlertThread),
  };
  AppendExportHandlers(kRows);
}

namespace {
[[gnu::init_priority(VANTOR_REGISTRAR_PRIORITY_THREADING)]] ExportRegistrar threading_registrar(RegisterThreadingExports);
}  // namespace

}  // namespace vantor::kernel::xboxkrnl
