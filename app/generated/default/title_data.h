// The stand-in title's fixed data and call sites: the one table from which
// make_default_xex writes the image bytes of default.xex and the candidate
// reviewed values of the port, and which the translated code's call sites use.
#pragma once

#include <array>
#include <cstdint>

namespace title_data {

// The title's main thread as the runtime numbers it (see the runtime's README).
inline constexpr uint32_t kMainThread = 1;
inline constexpr uint8_t kMainCpu = 1;

// Code bytes proved by engine start and the interrupt registration.
inline constexpr uint32_t kEngineCallback = 0x8212FC00;
inline constexpr uint32_t kInterruptCallback = 0x8212F950;
constexpr std::array<uint8_t, 32> EngineCallbackCode() {
  std::array<uint8_t, 32> bytes{};
  for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x7C + 13 * i);
  return bytes;
}
constexpr std::array<uint8_t, 184> InterruptCode() {
  std::array<uint8_t, 184> bytes{};
  for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x94 ^ (i * 29));
  return bytes;
}

// Registers of the VdInitializeEngines call (r3 to r7).
inline constexpr uint32_t kEngineR3 = 0, kEngineR5 = 0, kEngineR6 = 0, kEngineR7 = 0;

// Return addresses of the calls in the device creation (0x8213ECE8) and its wrapper.
inline constexpr uint32_t kCreationLr = 0x82010740;
inline constexpr uint32_t kEngineLr = 0x8213ED10;
inline constexpr uint32_t kInterruptLr = 0x8213ED20;
inline constexpr uint32_t kRingLr = 0x8213ED30;
inline constexpr uint32_t kWorkersLr = 0x8213ED40;
inline constexpr uint32_t kCacheLr = 0x8213ED50;
inline constexpr uint32_t kInitializerLr = 0x8213ED60;
inline constexpr uint32_t kVideoLr = 0x8213ED70;
inline constexpr uint32_t kDefaultsLr = 0x8213ED80;
inline constexpr uint32_t kExternalLr = 0x8213ED90;
inline constexpr uint32_t kFlushLr = 0x8213EE60;
inline constexpr uint32_t kCallbacksLr = 0x8213EDB0;
inline constexpr uint32_t kEdramLr = 0x8213EDC0;
inline constexpr uint32_t kDirtyLr = 0x8213EDD0;
inline constexpr uint32_t kHsioLr = 0x8213EDE0;
inline constexpr uint32_t kFirstTargetLr = 0x82010760;
inline constexpr uint32_t kDepthLr = 0x82010770;
inline constexpr uint32_t kGammaLr = 0x82010780;
inline constexpr uint32_t kLastErrorLr = 0x82010790;
inline constexpr uint32_t kAllocationErrorLr = 0x820107F0;

// Device proof values.
inline constexpr uint32_t kSentinel = 0x5E971E11;
inline constexpr uint32_t kDeviceFlags = 0x101;
inline constexpr uint8_t kRenderFlags = 0;

// The handler tables (three words a row) the defaults routine reads.
inline constexpr uint32_t kHandlerTableA = 0x826F37B0;
inline constexpr uint32_t kHandlerTableB = 0x826F3C70;
constexpr std::array<uint32_t, 3> HandlerRow(uint32_t table, uint32_t row) {
  return {0x82300000u + table * 0x1000 + row * 16, 0x82400000u + table * 0x1000 + row * 8,
          0x82500000u + table * 0x1000 + row * 4};
}

// Seven data items: six words and one 32-byte block.
struct DataItem {
  uint32_t address;
  uint32_t size;
};
inline constexpr DataItem kDataItems[7] = {{0x82600000, 4}, {0x82600010, 4}, {0x82600020, 4}, {0x82600030, 4},
                                           {0x82600040, 4}, {0x82600050, 4}, {0x82600060, 32}};
constexpr uint8_t DataItemByte(uint32_t item, uint32_t index) { return static_cast<uint8_t>(0x31 + item * 17 + index * 5); }

// Export 1 of the executable.
inline constexpr uint32_t kExportOrdinal = 1;
inline constexpr uint32_t kExportAddress = 0x82010200;

}  // namespace title_data
