// Kernel exports the executable implements itself, as host functions of the
// translated-function shape (arguments in r3.., result in r3), with the
// implementation of each in vantor::kernel::xboxkrnl as <export>_entry.
#pragma once

#include <cstdint>

#include <vantor/ppc_context.h>
#include <vantor/system/xobject.h>

// Threading.
PPC_EXTERN_IMPORT(__imp__ExCreateThread);
PPC_EXTERN_IMPORT(__imp__NtWaitForSingleObjectEx);
// Video.
PPC_EXTERN_IMPORT(__imp__VdInitializeEngines);
PPC_EXTERN_IMPORT(__imp__VdSetGraphicsInterruptCallback);
PPC_EXTERN_IMPORT(__imp__VdSwap);

namespace vantor::kernel::xboxkrnl {

using system::X_HANDLE;
using system::X_STATUS;

// Creates and starts a guest thread; writes its handle (or its thread block
// with creation flag 0x80) and its id to the two outputs when they are set.
X_STATUS ExCreateThread_entry(uint8_t* base, uint32_t handle_out, uint32_t stack_size, uint32_t thread_id_out,
                              uint32_t xapi_startup, uint32_t start_address, uint32_t start_context,
                              uint32_t creation_flags);
// Waits on the object of a handle; timeout_pointer 0 waits without limit.
X_STATUS NtWaitForSingleObjectEx_entry(uint8_t* base, X_HANDLE handle, uint32_t wait_mode, uint32_t alertable,
                                       uint32_t timeout_pointer);
uint32_t VdInitializeEngines_entry();
void VdSetGraphicsInterruptCallback_entry(uint32_t callback, uint32_t user_data);
// Writes the 64-word swap packet for the front buffer that the fetch constant
// names into the packet buffer.
void VdSwap_entry(uint8_t* base, uint32_t packet_buffer, uint32_t fetch_constant, uint32_t word_9,
                  uint32_t word_10);

}  // namespace vantor::kernel::xboxkrnl
