/*
 * Gathers fixed numbers as compile-time constants, with no state or code behind them. They come in
 * different kinds that must not be mixed: absolute 32-bit guest addresses, byte offsets to be
 * added to a record's address, and plain sizes, counts and masks. The comment above each group
 * tells which base its offsets belong to.
 */
#pragma once
// Guest addresses of the title build that the port supports and that the
// renderer host reads or hooks by address.

#include <cstdint>

namespace gpu::title {

// Routines.
inline constexpr std::uint32_t kDeviceCreation = 0x8213ECE8;
// PowerPC instructions are four bytes wide and aligned, so a routine address here must be a
// multiple of 4.
inline constexpr std::uint32_t kRingService = 0x8212FA80;
inline constexpr std::uint32_t kWorkersService = 0x821480D0;
inline constexpr std::uint32_t kCacheService = 0x82131428;
inline constexpr std::uint32_t kInitializerService = 0x821483D0;
inline constexpr std::uint32_t kVideoService = 0x8213E8F0;
inline constexpr std::uint32_t kDefaultsService = 0x8213E610;
inline constexpr std::uint32_t kExternalRecordService = 0x8217DDB0;
inline constexpr std::uint32_t kDeviceFlush = 0x8212F608;
inline constexpr std::uint32_t kCallbacksService = 0x82143FF8;
inline constexpr std::uint32_t kEdramService = 0x821445D8;
inline constexpr std::uint32_t kDirtyService = 0x821280B0;
inline constexpr std::uint32_t kInterruptCallback = 0x8212F950;
inline constexpr std::uint32_t kLastErrorSetter = 0x8217F550;
inline constexpr std::uint32_t kSetRenderTarget = 0x8212ADA0;
inline constexpr std::uint32_t kSetDepthStencilSurface = 0x8212B108;
inline constexpr std::uint32_t kScissor = 0x82128270;
inline constexpr std::uint32_t kLock = 0x8212D950;
inline constexpr std::uint32_t kBlockOnFence = 0x8212F708;
inline constexpr std::uint32_t kDefaultsHelper = 0x82131DD8;

// Data.
inline constexpr std::uint32_t kCreationDoneWord = 0x82C0F19C;
inline constexpr std::uint32_t kCallbackRootA = 0x8200086C;
inline constexpr std::uint32_t kCallbackRootB = 0x820008F8;
inline constexpr std::uint32_t kHandlerTableA = 0x826F37B0;
inline constexpr std::uint32_t kHandlerTableB = 0x826F3C70;
// Row counts, not addresses, paired by letter with the tables above. Table B starts 1216 bytes
// after table A, so 101 rows leave room for at most 12 bytes each.
inline constexpr std::uint32_t kHandlerRowsA = 101;
inline constexpr std::uint32_t kHandlerRowsB = 20;

// The guarded graphics-register range.
inline constexpr std::uint32_t kGpuRegisterBase = 0x7FC80000;
// An address lies in the range when masking it yields the base: 0x7FC86544 does, 0x7FD00000 does
// not. Base, mask and size describe one block and have to change together.
inline constexpr std::uint32_t kGpuRegisterMask = 0xFFF80000;
inline constexpr std::uint32_t kGpuRegisterSize = 0x80000;

// Device record offsets.
inline constexpr std::uint32_t kDeviceRecordSize = 22400;
// This and the following offsets are in bytes from the start of the device record and stay below
// its size of 22400.
inline constexpr std::uint32_t kCommandCursor = 48;
inline constexpr std::uint32_t kColdRingWord = 52;
inline constexpr std::uint32_t kCommandLimit = 56;
inline constexpr std::uint32_t kReferenceCount = 60;
inline constexpr std::uint32_t kLockOwnerWord = 10888;
inline constexpr std::uint32_t kWritebackPointer = 10896;
inline constexpr std::uint32_t kScratchPointer = 10900;
inline constexpr std::uint32_t kFenceCounter = 10908;
inline constexpr std::uint32_t kRenderFlags = 10940;
// Two bytes after kRenderFlags, so a 32-bit access at that offset would cover this field as well.
inline constexpr std::uint32_t kVideoFlags = 10942;
inline constexpr std::uint32_t kWorkerBlock = 11796;
inline constexpr std::uint32_t kSkipWord = 13216;
inline constexpr std::uint32_t kCacheBlock = 13764;
inline constexpr std::uint32_t kColdRingWordB = 14820;
inline constexpr std::uint32_t kColdRingWordC = 14824;
inline constexpr std::uint32_t kDeviceLock = 14928;
inline constexpr std::uint32_t kCallerSentinelA = 21540;
inline constexpr std::uint32_t kCallerSentinelB = 21544;
inline constexpr std::uint32_t kReturnSentinels = 21680;
// The number of entries starting at kReturnSentinels, not an offset.
inline constexpr std::uint32_t kReturnSentinelCount = 41;
inline constexpr std::uint32_t kDeviceFlags = 22280;

// The presentation parameters lie inside the title's device wrapper.
inline constexpr std::uint32_t kParamsInWrapper = 324;
// Relative to the wrapper like the line above, so neither may be added to a device record address.
inline constexpr std::uint32_t kWrapperDeviceWord = 16;

}  // namespace gpu::title
