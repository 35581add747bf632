#pragma once
// The state capture's configuration: six VANTOR_NATIVE_STATE_ variables, read
// once when diagnostics are requested and checked against each other, and the
// clock mode's counted device counter and step.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace gpu {

enum StateClockMode : std::int32_t {
  kStateClockInvalid = -1,
  kStateClockOff = 0,
  kStateClockVblank = 1,
  kStateClockFlip = 2,
  kStateClockFlipFrozen = 3,
  kStateClockStartFrozen = 4,
};

// Device words the clock and the capture read (big-endian, offsets from the
// device's guest address).
inline constexpr std::uint32_t kDeviceVblankCounter = 16532;
inline constexpr std::uint32_t kDeviceSwapCounter = 16544;
inline constexpr std::uint32_t kDeviceFlipCounter = 16552;
// Time-base ticks per counted event: 50,000,000 / 60 and / 30, rounded down.
inline constexpr std::uint32_t kVblankStep = 833333;
inline constexpr std::uint32_t kFlipStep = 1666666;

struct StateCaptureConfig {
  std::int32_t mode = kStateClockOff;
  std::int64_t frames = 0;      // 0 unset, -1 invalid, else 1..20000
  std::int64_t components = 0;  // 0 unset, -1 invalid, else 1..20000
  std::int64_t capture_first = -1, capture_last = -1;
  std::int64_t dump_first = -1, dump_last = -1;
  std::int64_t raster_first = -1, raster_last = -1;
  bool valid = true;
};

// The variable's text; nullopt when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

// Loads the configuration from `read`; with `requested` false every variable
// is ignored and the defaults are answered.
StateCaptureConfig LoadStateCaptureConfig(bool requested, const EnvironmentReader& read);
// The process's configuration, loaded on first use from the environment.
const StateCaptureConfig& CurrentStateCaptureConfig();

// A count variable: 0 unset or empty, the value when it is a whole decimal
// number within [minimum, maximum], else -1.
std::int64_t ParseStateCount(const std::optional<std::string>& text, std::int64_t minimum, std::int64_t maximum);
std::int64_t ReadStateCount(const std::string& name, std::int64_t minimum, std::int64_t maximum);
// A range variable "first-last" with last >= first and last - first < span.
// Unset or empty leaves first/last untouched and answers true; false for a
// text that is not such a range.
bool ParseStateRangeText(const std::optional<std::string>& text, std::int64_t& first, std::int64_t& last,
                         std::int64_t span);
bool ParseStateRange(const std::string& name, std::int64_t& first, std::int64_t& last, std::int64_t span);

// "vblank", "flip", "flip-frozen", "start-frozen"; "off" for any other value.
const char* StateClockModeName(std::int32_t mode);
// The counted device counter and the step of a mode, and of the configured one.
std::uint32_t StateClockCounterOffsetFor(std::int32_t mode);
std::uint32_t StateClockStepFor(std::int32_t mode);
std::uint32_t StateClockCounterOffset();
std::uint32_t StateClockStep();

}  // namespace gpu
