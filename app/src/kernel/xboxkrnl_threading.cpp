// Guest thread creation and the single-object wait of the threading group.
#include <vantor/byte_order.h>
#include <vantor/logging.h>
#include <vantor/system/kernel_state.h>
#include <vantor/system/object_table.h>
#include <vantor/system/xthread.h>

#include "kernel/guest_access.h"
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

PPC_FUNC_IMPL(__imp__ExCreateThread) {
  using namespace vantor::kernel::xboxkrnl;
  ctx.r3.u64 = ExCreateThread_entry(base, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, ctx.r8.u32,
                                    ctx.r9.u32);
}

PPC_FUNC_IMPL(__imp__NtWaitForSingleObjectEx) {
  using namespace vantor::kernel::xboxkrnl;
  ctx.r3.u64 = NtWaitForSingleObjectEx_entry(base, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32);
}
