// The video exports: the display queries the title lays out its frame by,
// the graphics services of engine start and the command buffers, and the
// per-frame swap packet.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>

#include <vantor/cvar.h>
#include <vantor/flags.h>
#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/system/graphics_system.h>
#include <vantor/system/kernel_state.h>

#include "kernel/export_registry.h"
#include "kernel/kernel_exports.h"

namespace vantor::kernel::xboxkrnl {
namespace {

// VdSwap_entry reads this many 32-bit words from the title and writes as many into the packet, 24
// bytes in all.
constexpr uint32_t kFetchConstantWords = 6;
// Marks a failed address translation. VdSwap_entry also uses it when there is no kernel or memory,
// so that both cases end in the same error path.
constexpr uint32_t kInvalidPhysical = 0xFFFFFFFFu;
// Each filler is a single word, so a run of any length can be padded with it.
constexpr uint32_t kFillerPacket = 0x80000000u;

// One flag per service, so a warning from one does not silence the others. They are atomic because
// guest threads may make these calls at the same time.
std::atomic<bool> interrupt_callback_warned{false};
std::atomic<bool> ring_buffer_warned{false};
std::atomic<bool> write_back_warned{false};

// Keeps the low 16 bits and stores them big-endian: 1280 is 0x0500 and becomes the bytes 05 00.
// Offsets count bytes from the start of the record.
void Put16(uint8_t* record, uint32_t offset, uint32_t value) {
  store_and_swap<uint16_t>(record + offset, static_cast<uint16_t>(value));
}
void Put32(uint8_t* record, uint32_t offset, uint32_t value) { store_and_swap<uint32_t>(record + offset, value); }

// A whole decimal number of 1 to 2147483647.
bool ParsePositive(std::string_view text, int32_t& value) {
  // The digit loop below would accept an empty string, as it has nothing to reject.
  if (text.empty()) return false;
  for (char c : text) {
    // Rejects a sign before from_chars sees it, since from_chars accepts a leading minus for
    // signed types.
    if (c < '0' || c > '9') return false;
  }
  int32_t parsed = 0;
  // from_chars ignores the locale and needs no terminating zero, which suits a view into a longer
  // string. It also reports overflow: 2147483648 gives an error and not a wrapped value.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The last test is for zero, as in "0" or "000", which is made of digits but is no usable size.
  if (error != std::errc() || end != text.data() + text.size() || parsed <= 0) return false;
  // Written on success alone, so after a failure the caller's variable holds what it held before.
  value = parsed;
  return true;
}

// Returns null both before a kernel exists and when it has no graphics system, so callers need a
// single test. The lookup is repeated on each call, so a system installed later is picked up.
system::IGraphicsSystem* InstalledGraphicsSystem() {
  system::KernelState* kernel = system::kernel_state();
  return kernel ? kernel->graphics_system() : nullptr;
}

}  // namespace

// --- Display queries ----------------------------------------------------------

bool ParseResolution(std::string_view text, int32_t& width, int32_t& height) {
  // Works on a cleaned copy without whitespace, hyphens or underscores and in lower case: "1920 X
  // 1080" becomes "1920x1080" and "4-K" becomes "4k".
  std::string normal;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '-' || c == '_') continue;
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    normal.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (normal.empty()) return false;
  const size_t x = normal.find('x');
  // Needs text on both sides of the first x. Input such as "x1080" falls through to the presets
  // and fails there, while "1x2x3" splits into "1" and "2x3" and is refused by ParsePositive.
  if (x != std::string::npos && x > 0 && x + 1 < normal.size()) {
    // Both numbers go into locals first, so a bad height does not leave the caller with a new
    // width and an old height.
    int32_t w = 0;
    int32_t h = 0;
    if (!ParsePositive(std::string_view(normal).substr(0, x), w) ||
        !ParsePositive(std::string_view(normal).substr(x + 1), h)) {
      return false;
    }
    width = w;
    height = h;
    return true;
  }
  struct Preset {
    std::string_view text;
    int32_t width;
    int32_t height;
  };
  // Compared with the cleaned text, so these entries must be lower case and free of separators.
  // All sizes are 16:9 except 480p, which is 4:3. A bare "1080" matches none of them.
  static constexpr std::array<Preset, 9> kPresets = {{
      {"480p", 640, 480},
      {"540p", 960, 540},
      {"720p", 1280, 720},
      {"900p", 1600, 900},
      {"1080p", 1920, 1080},
      {"1440p", 2560, 1440},
      {"1800p", 3200, 1800},
      {"2160p", 3840, 2160},
      {"4k", 3840, 2160},
  }};
  for (const Preset& preset : kPresets) {
    if (normal == preset.text) {
      width = preset.width;
      height = preset.height;
      return true;
    }
  }
  return false;
}

// The three display queries get their sizes from here, so they agree as long as the settings do
// not change between calls. The destination needs room for kVideoModeRecordSize bytes, and the
// fields are written big-endian.
void FillVideoMode(uint8_t* destination) {
  // The resolution text is copied through the settings registry, which holds
  // its lock while it reads, so a change on another thread cannot tear it.
  int32_t parsed_width = 0;
  int32_t parsed_height = 0;
  bool parsed = false;
  // The text counts when it differs from its default. Otherwise parsed stays false and the
  // resolution has no say below.
  if (cvar::HasNonDefaultValue("resolution")) {
    const std::string resolution = cvar::GetFlagByName("resolution");
    parsed = !resolution.empty() && ParseResolution(resolution, parsed_width, parsed_height);
  }
  // Order of precedence: a changed video mode setting, then a changed and positive window size,
  // then the resolution text, then the video mode default. Width and height are chosen separately:
  // with video_mode_width at 1024 and resolution at 1080p the result is 1024 by 1080.
  auto pick = [parsed](std::string_view mode_name, int32_t mode_value, std::string_view window_name,
                       int32_t window_value, int32_t parsed_value) {
    // An explicit video mode value wins even when it is zero or negative; the clamp further down
    // brings it into range.
    if (cvar::HasNonDefaultValue(mode_name)) return mode_value;
    if (cvar::HasNonDefaultValue(window_name) && window_value > 0) return window_value;
    if (parsed) return parsed_value;
    return mode_value;
  };
  int32_t width = pick("video_mode_width", FLAGS_video_mode_width_storage_(), "window_width",
                       FLAGS_window_width_storage_(), parsed_width);
  int32_t height = pick("video_mode_height", FLAGS_video_mode_height_storage_(), "window_height",
                        FLAGS_window_height_storage_(), parsed_height);
  // Clamping comes after the choice, so it covers every source. A width of 5120 becomes 4095 and
  // one of 320 becomes 640. The upper limit also keeps the products in the aspect test small and
  // lets both sizes fit 16-bit fields.
  width = std::clamp(width, 640, 4095);
  height = std::clamp(height, 480, 4095);
  // std::clamp keeps a NaN as it is (both comparisons fail).
  const float refresh = static_cast<float>(std::clamp(FLAGS_video_mode_refresh_rate_storage_(), 24.0, 240.0));

  // Built on the stack from zeros, so fields not set below read as 0, and then copied out in one
  // piece.
  uint8_t record[kVideoModeRecordSize] = {};
  Put32(record, 0, static_cast<uint32_t>(width));
  Put32(record, 4, static_cast<uint32_t>(height));
  Put32(record, 8, 0);
  // Cross-multiplying compares the aspect ratio with 4:3 in whole numbers, with no rounding. For
  // 1280 by 720 that is 3840 against 2880, which gives 1.
  Put32(record, 12, 3 * width >= 4 * height ? 1 : 0);
  // Either dimension is enough: 1024 by 768 gives 1 through its height, while 640 by 480 gives 0.
  Put32(record, 16, width >= 1280 || height >= 720 ? 1 : 0);
  // The refresh rate is stored as the bits of a float and not as an integer, so 60 Hz goes out as
  // 0x42700000.
  Put32(record, 20, std::bit_cast<uint32_t>(refresh));
  // This word and the two after it are fixed and do not depend on the settings.
  Put32(record, 24, 1);
  Put32(record, 28, 0x4A);
  Put32(record, 32, 1);
  std::memcpy(destination, record, sizeof(record));
}

void VdQueryVideoMode_entry(GuestPtr video_mode) {
  // With no record to fill, the call returns quietly; the export has no status to report a failure
  // with.
  if (!video_mode) return;
  FillVideoMode(video_mode.host);
}

// Derives the flags from a freshly filled record and not from the settings, so the clamping and
// precedence rules apply here too.
uint32_t VdQueryVideoFlags_entry() {
  uint8_t mode[kVideoModeRecordSize];
  FillVideoMode(mode);
  // The record is in guest byte order, so its fields have to be swapped back before they are
  // compared.
  const uint32_t width = load_and_swap<uint32_t>(mode);
  const uint32_t widescreen = load_and_swap<uint32_t>(mode + 12);
  uint32_t flags = 0;
  if (widescreen != 0) flags |= 1u;
  // The width tests add up: 1280 by 720 gives 1 and 2, so 3, while 1920 by 1080 also sets 4 and
  // gives 7.
  if (width >= 1024) flags |= 2u;
  if (width >= 1920) flags |= 4u;
  return flags;
}

// Expands the mode record into the larger display information record, repeating the same size in
// several fields. The offsets are part of the guest layout and must not move.
void VdGetCurrentDisplayInformation_entry(GuestPtr display_information) {
  if (!display_information) return;
  uint8_t mode[kVideoModeRecordSize];
  FillVideoMode(mode);
  const uint32_t w = load_and_swap<uint32_t>(mode);
  const uint32_t h = load_and_swap<uint32_t>(mode + 4);
  // Starts from zeros because the stores below leave gaps, and those bytes are copied to the title
  // as well.
  uint8_t info[kDisplayInformationSize] = {};
  Put16(info, 0, w);
  Put16(info, 2, h);
  Put32(info, 16, w);
  Put32(info, 20, h);
  Put32(info, 24, w);
  Put32(info, 28, h);
  Put32(info, 32, 1);
  Put32(info, 48, 1);
  // Integer division drops the remainder: 1280 by 720 gives 320 by 180, and a width of 4095 gives
  // 1023.
  Put16(info, 64, w / 4);
  Put16(info, 66, h / 4);
  Put16(info, 68, w / 4);
  Put16(info, 70, h / 4);
  Put16(info, 72, w);
  Put16(info, 74, h);
  std::memcpy(info + 76, mode + 20, 4);  // the refresh rate, already big-endian
  Put16(info, 86, w);
  std::memcpy(display_information.host, info, sizeof(info));
}

void VdGetCurrentDisplayGamma_entry(GuestPtr gamma_type, GuestPtr gamma_power) {
  // The two outputs are independent, so a title may pass null for either and still receive the
  // other.
  gamma_type.StoreIfSet(kDisplayGammaType);
  gamma_power.StoreIfSet(kDisplayGammaPowerBits);
}

// --- Graphics services ------------------------------------------------------------

void VdGetSystemCommandBuffer_entry(GuestPtr buffer, GuestPtr identifier) {
  if (buffer) {
    // The clear must come before the marker is stored, or it would wipe the marker out again.
    std::memset(buffer.host, 0, kSystemCommandBufferSize);
    buffer.Store32(0xBEEF0000u);
  }
  // Stored even when the buffer pointer is null, since the two outputs do not depend on each
  // other.
  identifier.StoreIfSet(0xBEEF0001u);
}

uint32_t VdInitializeScalerCommandBuffer_entry(GuestPtr words, uint32_t count) {
  if (!words) return 0;  // nothing can be written through a null array
  // The count is in words, so the offset advances by 4 bytes each time: a count of 3 writes at 0,
  // 4 and 8. A count of 0 writes nothing and returns 0.
  for (uint32_t i = 0; i < count; ++i) words.Store32(kFillerPacket, i * 4);
  return count;
}

uint32_t VdPersistDisplay_entry(GuestPtr block_address_out) {
  // A null output pointer counts as success, and no memory is allocated because there would be
  // nowhere to report its address.
  if (!block_address_out) return 1;
  system::KernelState* kernel = system::kernel_state();
  // A missing kernel or memory gives a null heap, which joins a failed allocation in the branch
  // below.
  memory::BaseHeap* heap = kernel && kernel->memory() ? kernel->memory()->LookupHeapByType(true, 0x4000) : nullptr;
  uint32_t address = 0;
  // Asks for 64 bytes aligned to 32. Reserve and commit are requested together, so the block is
  // backed by memory when its address reaches the title.
  if (!heap ||
      !heap->Alloc(64, 32, memory::kMemoryAllocationReserve | memory::kMemoryAllocationCommit, 0, false, &address)) {
    // The title gets no block address and a failure instead of a block at 0.
    block_address_out.Store32(0);
    if (auto* log = KernelLog()) log->error("VdPersistDisplay: no physical memory for the display block");
    return 0;
  }
  block_address_out.Store32(address);
  return 1;
}

void WarnNoGpuEmulation(const char* service, std::atomic<bool>& warned) {
  // The exchange sets the flag and reads its old value in one step, so of several threads arriving
  // together just one logs. The flag is set even when there is no logger.
  if (warned.exchange(true)) return;
  if (auto* log = KernelLog()) log->warn("{}: no GPU emulation loaded (gpu_plugin not set); call ignored", service);
}

// Lets each service warn once more. A new warning flag has to be added to this list, or it would
// stay set after its first use.
void ResetNoGpuEmulationWarnings() {
  for (std::atomic<bool>* warned : {&interrupt_callback_warned, &ring_buffer_warned, &write_back_warned}) {
    warned->store(false);
  }
}

void VdSetGraphicsInterruptCallback_entry(uint32_t callback, uint32_t user_data) {
  // Without a graphics system the callback is dropped and not kept for later, so a system
  // installed afterwards does not learn of it from this call.
  if (system::IGraphicsSystem* graphics = InstalledGraphicsSystem()) {
    graphics->SetInterruptCallback(callback, user_data);
    return;
  }
  WarnNoGpuEmulation("VdSetGraphicsInterruptCallback", interrupt_callback_warned);
}

// The size arrives as a base-2 logarithm and is passed on as such: 12 means 2 to the power 12, or
// 4096 units.
void VdInitializeRingBuffer_entry(uint32_t buffer_address, uint32_t size_log2) {
  if (system::IGraphicsSystem* graphics = InstalledGraphicsSystem()) {
    graphics->InitializeRingBuffer(buffer_address, size_log2);
    return;
  }
  WarnNoGpuEmulation("VdInitializeRingBuffer", ring_buffer_warned);
}

void VdEnableRingBufferRPtrWriteBack_entry(uint32_t address, uint32_t block_size_log2) {
  if (system::IGraphicsSystem* graphics = InstalledGraphicsSystem()) {
    graphics->EnableReadPointerWriteBack(address, block_size_log2);
    return;
  }
  WarnNoGpuEmulation("VdEnableRingBufferRPtrWriteBack", write_back_warned);
}

void VdSwap_entry(GuestPtr packet_buffer, GuestPtr fetch_constant, GuestPtr word_9, GuestPtr word_10) {
  // Both pointers are checked before anything is written. If both are null, the message names the
  // packet buffer.
  if (!packet_buffer || !fetch_constant) {
    if (auto* log = KernelLog()) {
      log->error("VdSwap: null {} pointer; no packet written", packet_buffer ? "fetch constant" : "packet buffer");
    }
    return;
  }
  uint32_t constant[kFetchConstantWords];
  // Load32 gives the words in host byte order, which the masking below relies on; Put32 turns them
  // back when the packet is written.
  for (uint32_t i = 0; i < kFetchConstantWords; ++i) constant[i] = fetch_constant.Load32(i * 4);
  // The address takes the upper 20 bits of the second word, and the low 12 bits carry other
  // fields. A word of 0xA1234ABC gives 0xA1234000.
  const uint32_t front_buffer = constant[1] & ~0xFFFu;
  system::KernelState* kernel = system::kernel_state();
  const uint32_t physical =
      kernel && kernel->memory() ? kernel->memory()->GetPhysicalAddress(front_buffer) : kInvalidPhysical;
  // Tested before the packet is touched, so a bad address leaves the title's buffer as it was.
  if (physical == kInvalidPhysical) {
    if (auto* log = KernelLog()) log->error("VdSwap: Invalid front buffer virtual address 0x{:08X}", front_buffer);
    return;
  }
  // Puts the physical page in place of the virtual one and keeps the low 12 bits. With 0xA1234ABC
  // and a physical address of 0x01234000 the word becomes 0x01234ABC.
  constant[1] = (constant[1] & 0xFFFu) | (physical & ~0xFFFu);

  uint8_t* packet = packet_buffer.host;
  // Clears the whole packet first, which is what leaves words 10 and 11 at 0 when their pointers
  // are null.
  std::memset(packet, 0, kSwapPacketWords * 4);
  Put32(packet, 0, 0x00054800u);
  // The six constants follow the header in words 1 to 6, at byte offsets 4 to 24, with the address
  // already replaced.
  for (uint32_t i = 0; i < kFetchConstantWords; ++i) Put32(packet, (1 + i) * 4, constant[i]);
  Put32(packet, 7 * 4, 0xC0036400u);
  Put32(packet, 8 * 4, 0x53574150u);  // "SWAP"
  // The front buffer address stands here by itself, without the low fields that share its word in
  // the fetch constant.
  Put32(packet, 9 * 4, physical);
  // The two argument words are copied byte for byte (0 for a null pointer).
  if (word_9) std::memcpy(packet + 10 * 4, word_9.host, 4);
  if (word_10) std::memcpy(packet + 11 * 4, word_10.host, 4);
  // Fills the rest of the packet from word 12 on, replacing the zeros left by the clear. A new
  // field in the packet must move this starting index.
  for (uint32_t i = 12; i < kSwapPacketWords; ++i) Put32(packet, i * 4, kFillerPacket);
}

}  // namespace vantor::kernel::xboxkrnl

// --- Handlers ---------------------------------------------------------------------

using namespace vantor::kernel::xboxkrnl;

// These exports have no implementation in this group, and their arguments are not looked at. They
// still need rows in the table below like the real handlers.
VANTOR_KERNEL_STUB(VdBlockUntilGUIIdle)
VANTOR_KERNEL_STUB(VdDisplayFatalError)
VANTOR_KERNEL_STUB(VdEnableClosedCaption)
VANTOR_KERNEL_STUB(VdEnableDisablePowerSavingMode)
VANTOR_KERNEL_STUB(VdGenerateGPUCSCCoefficients)
VANTOR_KERNEL_STUB(VdGetClosedCaptionReadyStatus)
VANTOR_KERNEL_STUB(VdGetDisplayModeOverride)
VANTOR_KERNEL_STUB(VdInitializeScaler)
VANTOR_KERNEL_STUB(VdQuerySystemCommandBuffer)
VANTOR_KERNEL_STUB(VdReadDVERegisterUlong)
VANTOR_KERNEL_STUB(VdReadWriteHSIOCalibrationFlag)
VANTOR_KERNEL_STUB(VdRegisterGraphicsNotification)
VANTOR_KERNEL_STUB(VdRegisterXamGraphicsNotification)
VANTOR_KERNEL_STUB(VdSendClosedCaptionData)
VANTOR_KERNEL_STUB(VdSetColorProfileAdjustment)
VANTOR_KERNEL_STUB(VdSetCscMatricesOverride)
VANTOR_KERNEL_STUB(VdSetSystemCommandBuffer)
VANTOR_KERNEL_STUB(VdSetWSSData)
VANTOR_KERNEL_STUB(VdSetWSSOption)
VANTOR_KERNEL_STUB(VdTurnDisplayOff)
VANTOR_KERNEL_STUB(VdTurnDisplayOn)
VANTOR_KERNEL_STUB(VdWriteDVERegisterUlong)
VANTOR_KERNEL_STUB(VdInitializeEDRAM)
VANTOR_KERNEL_STUB(VdReadEEDIDBlock)
VANTOR_KERNEL_STUB(VdEnumerateVideoModes)
VANTOR_KERNEL_STUB(VdGetDisplayDiscoveryData)
VANTOR_KERNEL_STUB(VdStartDisplayDiscovery)
VANTOR_KERNEL_STUB(VdEnableWMAProOverHDMI)
VANTOR_KERNEL_STUB(VdQueryRealVideoMode)
VANTOR_KERNEL_STUB(VdGetOption)
VANTOR_KERNEL_STUB(VdSetOption)
VANTOR_KERNEL_STUB(VdQueryVideoCapabilities)
VANTOR_KERNEL_STUB(VdGet3dVideoFormat)
VANTOR_KERNEL_STUB(VdGetWSS2Data)
VANTOR_KERNEL_STUB(VdSet3dVideoFormat)
VANTOR_KERNEL_STUB(VdSetWSS2Data)
VANTOR_KERNEL_STUB(VdSetStudioRGBMode)

VANTOR_KERNEL_EXPORT(VdGetCurrentDisplayGamma) { VdGetCurrentDisplayGamma_entry(call.Pointer(1), call.Pointer(2)); }
VANTOR_KERNEL_EXPORT(VdGetCurrentDisplayInformation) { VdGetCurrentDisplayInformation_entry(call.Pointer(1)); }
VANTOR_KERNEL_EXPORT(VdQueryVideoMode) { VdQueryVideoMode_entry(call.Pointer(1)); }
VANTOR_KERNEL_EXPORT(VdQueryVideoFlags) { call.Result(VdQueryVideoFlags_entry()); }
// Reports a fixed result and changes nothing, so the requested mode has no effect on what
// FillVideoMode returns.
VANTOR_KERNEL_EXPORT(VdSetDisplayMode) { call.Result(0); }
VANTOR_KERNEL_EXPORT(VdSetDisplayModeOverride) { call.Result(0); }
VANTOR_KERNEL_EXPORT(VdInitializeEngines) { call.Result(1); }
// Sets no result at all, in contrast to VdInitializeEngines, which reports 1.
VANTOR_KERNEL_EXPORT(VdShutdownEngines) {}
VANTOR_KERNEL_EXPORT(VdGetGraphicsAsicID) { call.Result(0x11); }
VANTOR_KERNEL_EXPORT(VdEnableDisableClockGating) { call.Result(0); }
VANTOR_KERNEL_EXPORT(VdSetGraphicsInterruptCallback) {
  VdSetGraphicsInterruptCallback_entry(call.Word(1), call.Word(2));
}
VANTOR_KERNEL_EXPORT(VdInitializeRingBuffer) { VdInitializeRingBuffer_entry(call.Word(1), call.Word(2)); }
VANTOR_KERNEL_EXPORT(VdEnableRingBufferRPtrWriteBack) {
  VdEnableRingBufferRPtrWriteBack_entry(call.Word(1), call.Word(2));
}
VANTOR_KERNEL_EXPORT(VdGetSystemCommandBuffer) { VdGetSystemCommandBuffer_entry(call.Pointer(1), call.Pointer(2)); }
// Accepts the call and ignores the address; nothing is stored for later use.
VANTOR_KERNEL_EXPORT(VdSetSystemCommandBufferGpuIdentifierAddress) {}
VANTOR_KERNEL_EXPORT(VdInitializeScalerCommandBuffer) {
  // The buffer and its word count are arguments 11 and 12, and the ten before them are not used.
  // The PowerPC calling convention passes the first eight integer arguments in registers, so these
  // two come from the stack.
  call.Result(VdInitializeScalerCommandBuffer_entry(call.Pointer(11), call.Word(12)));
}
VANTOR_KERNEL_EXPORT(VdCallGraphicsNotificationRoutines) { call.Result(0); }
VANTOR_KERNEL_EXPORT(VdIsHSIOTrainingSucceeded) { call.Result(1); }
// The output pointer is argument 2; the first argument is not read.
VANTOR_KERNEL_EXPORT(VdPersistDisplay) { call.Result(VdPersistDisplay_entry(call.Pointer(2))); }
VANTOR_KERNEL_EXPORT(VdRetrainEDRAMWorker) { call.Result(0); }
VANTOR_KERNEL_EXPORT(VdRetrainEDRAM) { call.Result(0); }
// Uses arguments 1, 2, 9 and 10 and leaves 3 to 8 unread. The last two lie past the eight register
// arguments and become words 10 and 11 of the packet.
VANTOR_KERNEL_EXPORT(VdSwap) { VdSwap_entry(call.Pointer(1), call.Pointer(2), call.Pointer(9), call.Pointer(10)); }

// --- Registrar ----------------------------------------------------------------------

namespace vantor::kernel::xboxkrnl {

void RegisterVideoExports() {
  // The rows have static storage, so they outlive this call. An export missing here is not
  // registered even though its handler is defined above.
  static const ExportHandlerEntry kRows[] = {
      VANTOR_EXPORT_ROW(VdBlockUntilGUIIdle),
      VANTOR_EXPORT_ROW(VdDisplayFatalError),
      VANTOR_EXPORT_ROW(VdEnableClosedCaption),
      VANTOR_EXPORT_ROW(VdEnableDisablePowerSavingMode),
      VANTOR_EXPORT_ROW(VdGenerateGPUCSCCoefficients),
      VANTOR_EXPORT_ROW(VdGetClosedCaptionReadyStatus),
      VANTOR_EXPORT_ROW(VdGetDisplayModeOverride),
      VANTOR_EXPORT_ROW(VdInitializeScaler),
      VANTOR_EXPORT_ROW(VdQuerySystemCommandBuffer),
      VANTOR_EXPORT_ROW(VdReadDVERegisterUlong),
      VANTOR_EXPORT_ROW(VdReadWriteHSIOCalibrationFlag),
      VANTOR_EXPORT_ROW(VdRegisterGraphicsNotification),
      VANTOR_EXPORT_ROW(VdRegisterXamGraphicsNotification),
      VANTOR_EXPORT_ROW(VdSendClosedCaptionData),
      VANTOR_EXPORT_ROW(VdSetColorProfileAdjustment),
      VANTOR_EXPORT_ROW(VdSetCscMatricesOverride),
      VANTOR_EXPORT_ROW(VdSetSystemCommandBuffer),
      VANTOR_EXPORT_ROW(VdSetWSSData),
      VANTOR_EXPORT_ROW(VdSetWSSOption),
      VANTOR_EXPORT_ROW(VdTurnDisplayOff),
      VANTOR_EXPORT_ROW(VdTurnDisplayOn),
      VANTOR_EXPORT_ROW(VdWriteDVERegisterUlong),
      VANTOR_EXPORT_ROW(VdInitializeEDRAM),
      VANTOR_EXPORT_ROW(VdReadEEDIDBlock),
      VANTOR_EXPORT_ROW(VdEnumerateVideoModes),
      VANTOR_EXPORT_ROW(VdGetDisplayDiscoveryData),
      VANTOR_EXPORT_ROW(VdStartDisplayDiscovery),
      VANTOR_EXPORT_ROW(VdEnableWMAProOverHDMI),
      VANTOR_EXPORT_ROW(VdQueryRealVideoMode),
      VANTOR_EXPORT_ROW(VdGetOption),
      VANTOR_EXPORT_ROW(VdSetOption),
      VANTOR_EXPORT_ROW(VdQueryVideoCapabilities),
      VANTOR_EXPORT_ROW(VdGet3dVideoFormat),
      VANTOR_EXPORT_ROW(VdGetWSS2Data),
      VANTOR_EXPORT_ROW(VdSet3dVideoFormat),
      VANTOR_EXPORT_ROW(VdSetWSS2Data),
      VANTOR_EXPORT_ROW(VdSetStudioRGBMode),
      VANTOR_EXPORT_ROW(VdGetCurrentDisplayGamma),
      VANTOR_EXPORT_ROW(VdGetCurrentDisplayInformation),
      VANTOR_EXPORT_ROW(VdQueryVideoMode),
      VANTOR_EXPORT_ROW(VdQueryVideoFlags),
      VANTOR_EXPORT_ROW(VdSetDisplayMode),
      VANTOR_EXPORT_ROW(VdSetDisplayModeOverride),
      VANTOR_EXPORT_ROW(VdInitializeEngines),
      VANTOR_EXPORT_ROW(VdShutdownEngines),
      VANTOR_EXPORT_ROW(VdGetGraphicsAsicID),
      VANTOR_EXPORT_ROW(VdEnableDisableClockGating),
      VANTOR_EXPORT_ROW(VdSetGraphicsInterruptCallback),
      VANTOR_EXPORT_ROW(VdInitializeRingBuffer),
      VANTOR_EXPORT_ROW(VdEnableRingBufferRPtrWriteBack),
      VANTOR_EXPORT_ROW(VdGetSystemCommandBuffer),
      VANTOR_EXPORT_ROW(VdSetSystemCommandBufferGpuIdentifierAddress),
      VANTOR_EXPORT_ROW(VdInitializeScalerCommandBuffer),
      VANTOR_EXPORT_ROW(VdCallGraphicsNotificationRoutines),
      VANTOR_EXPORT_ROW(VdIsHSIOTrainingSucceeded),
      VANTOR_EXPORT_ROW(VdPersistDisplay),
      VANTOR_EXPORT_ROW(VdRetrainEDRAMWorker),
      VANTOR_EXPORT_ROW(VdRetrainEDRAM),
      VANTOR_EXPORT_ROW(VdSwap),
  };
  AppendExportHandlers(kRows);
}

namespace {
// Runs the registration before main. The priority places this group relative to those of other
// source files, whose construction order C++ would otherwise leave open; the threading rows are
// meant to follow these.
[[gnu::init_priority(VANTOR_REGISTRAR_PRIORITY_VIDEO)]] ExportRegistrar video_registrar(RegisterVideoExports);
}  // namespace

}  // namespace vantor::kernel::xboxkrnl
