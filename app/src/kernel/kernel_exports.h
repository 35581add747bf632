// Kernel exports the executable implements itself, as host functions of the
// translated-function shape (arguments in r3.., result in r3), with the
// implementation of each in vantor::kernel::xboxkrnl as <export>_entry.
// The title's function table binds its import thunks to these handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <vantor/ppc_context.h>
#include <vantor/system/xobject.h>

#include "kernel/export_handler.h"
#include "kernel/threading_exports.h"

// Video: display queries.
PPC_EXTERN_IMPORT(__imp__VdGetCurrentDisplayGamma);
PPC_EXTERN_IMPORT(__imp__VdGetCurrentDisplayInformation);
PPC_EXTERN_IMPORT(__imp__VdQueryVideoMode);
PPC_EXTERN_IMPORT(__imp__VdQueryVideoFlags);
// Video: graphics services and the swap.
PPC_EXTERN_IMPORT(__imp__VdSetDisplayMode);
PPC_EXTERN_IMPORT(__imp__VdSetDisplayModeOverride);
PPC_EXTERN_IMPORT(__imp__VdInitializeEngines);
PPC_EXTERN_IMPORT(__imp__VdShutdownEngines);
PPC_EXTERN_IMPORT(__imp__VdGetGraphicsAsicID);
PPC_EXTERN_IMPORT(__imp__VdEnableDisableClockGating);
PPC_EXTERN_IMPORT(__imp__VdSetGraphicsInterruptCallback);
PPC_EXTERN_IMPORT(__imp__VdInitializeRingBuffer);
PPC_EXTERN_IMPORT(__imp__VdEnableRingBufferRPtrWriteBack);
PPC_EXTERN_IMPORT(__imp__VdGetSystemCommandBuffer);
PPC_EXTERN_IMPORT(__imp__VdSetSystemCommandBufferGpuIdentifierAddress);
PPC_EXTERN_IMPORT(__imp__VdInitializeScalerCommandBuffer);
PPC_EXTERN_IMPORT(__imp__VdCallGraphicsNotificationRoutines);
PPC_EXTERN_IMPORT(__imp__VdIsHSIOTrainingSucceeded);
PPC_EXTERN_IMPORT(__imp__VdPersistDisplay);
PPC_EXTERN_IMPORT(__imp__VdRetrainEDRAMWorker);
PPC_EXTERN_IMPORT(__imp__VdRetrainEDRAM);
PPC_EXTERN_IMPORT(__imp__VdSwap);

// Modules.
PPC_EXTERN_IMPORT(__imp__XexCheckExecutablePrivilege);
PPC_EXTERN_IMPORT(__imp__XexGetModuleHandle);
PPC_EXTERN_IMPORT(__imp__XexGetModuleSection);
PPC_EXTERN_IMPORT(__imp__XexLoadImage);
PPC_EXTERN_IMPORT(__imp__XexUnloadImage);
PPC_EXTERN_IMPORT(__imp__XexGetProcedureAddress);
PPC_EXTERN_IMPORT(__imp__ExRegisterTitleTerminateNotification);
PPC_EXTERN_IMPORT(__imp__XexLoadImageHeaders);

namespace vantor::kernel::xboxkrnl {

using system::X_HANDLE;
using system::X_STATUS;

// --- Video: display queries ---------------------------------------------------

inline constexpr uint32_t kVideoModeRecordSize = 48;
inline constexpr uint32_t kDisplayInformationSize = 88;
inline constexpr uint32_t kDisplayGammaType = 2;
inline constexpr uint32_t kDisplayGammaPowerBits = 0x400E38E4u;  // 2.2222223f

// Fills a 48-byte video-mode record (big-endian) from the display settings.
void FillVideoMode(uint8_t* destination);
// "1920x1080", "1920 X 1080", "1_920x1_080", or a preset such as "720p" or
// "4k"; false (outputs untouched) for anything else.
bool ParseResolution(std::string_view text, int32_t& width, int32_t& height);

void VdQueryVideoMode_entry(GuestPtr video_mode);
uint32_t VdQueryVideoFlags_entry();
void VdGetCurrentDisplayInformation_entry(GuestPtr display_information);
void VdGetCurrentDisplayGamma_entry(GuestPtr gamma_type, GuestPtr gamma_power);

// --- Video: graphics services and the swap -------------------------------------

inline constexpr uint32_t kSystemCommandBufferSize = 148;
inline constexpr uint32_t kSwapPacketWords = 64;

void VdGetSystemCommandBuffer_entry(GuestPtr buffer, GuestPtr identifier);
uint32_t VdInitializeScalerCommandBuffer_entry(GuestPtr words, uint32_t count);
uint32_t VdPersistDisplay_entry(GuestPtr block_address_out);
void VdSetGraphicsInterruptCallback_entry(uint32_t callback, uint32_t user_data);
void VdInitializeRingBuffer_entry(uint32_t buffer_address, uint32_t size_log2);
// The three forwarded services warn once per process when no graphics system
// is installed; this forgets that they warned (tests start each case so).
void ResetNoGpuEmulationWarnings();
void VdEnableRingBufferRPtrWriteBack_entry(uint32_t address, uint32_t block_size_log2);
// Warns once per flag that a graphics service had no graphics system to go to.
void WarnNoGpuEmulation(const char* service, std::atomic<bool>& warned);
// Writes the 64-word swap packet for the front buffer that the fetch constant
// names into the packet buffer.
void VdSwap_entry(GuestPtr packet_buffer, GuestPtr fetch_constant, GuestPtr word_9, GuestPtr word_10);

// --- Modules -------------------------------------------------------------------

inline constexpr X_STATUS kStatusModuleNotFound = 0x490;
inline constexpr X_STATUS kStatusNotImplemented = 0xC0000002u;
inline constexpr X_STATUS kStatusInvalidHandle = 0xC0000008u;
inline constexpr X_STATUS kStatusNoSuchFile = 0xC000000Fu;
inline constexpr X_STATUS kStatusProcedureNotFound = 0xC0000263u;

uint32_t XexCheckExecutablePrivilege_entry(uint32_t privilege);
X_STATUS XexGetModuleHandle_entry(std::string_view name, GuestPtr handle_out);
X_STATUS XexGetModuleSection_entry(GuestPtr handle, std::string_view name, GuestPtr data_out, GuestPtr size_out);
X_STATUS XexLoadImage_entry(std::string_view name, GuestPtr handle_out);
X_STATUS XexUnloadImage_entry(GuestPtr handle);
X_STATUS XexGetProcedureAddress_entry(GuestPtr handle, uint32_t ordinal_or_name, GuestPtr address_out);
void ExRegisterTitleTerminateNotification_entry(GuestPtr registration, uint32_t create);
X_STATUS XexLoadImageHeaders_entry(std::string_view path);

}  // namespace vantor::kernel::xboxkrnl
