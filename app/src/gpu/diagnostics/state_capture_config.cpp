/*
 * Parses the state capture's settings through a reader function into one StateCaptureConfig and
 * derives the clock's counter and step from its mode. The parsers report bad text as -1 or false,
 * and CrossChecked joins those results with the rules between settings into `valid`. The process's
 * copy is built on first use, so later changes to the environment are not seen.
 */
#include "gpu/diagnostics/state_capture_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "gpu/host/measurement.h"
#include "platform/environment.h"

namespace gpu {
namespace {

constexpr std::int64_t kMaxFrames = 20000;
constexpr std::int64_t kCaptureSpan = 64;
// Spans count both ends: with 8, "10-17" is accepted and "10-18" is not.
constexpr std::int64_t kDumpSpan = 8;

bool Unset(const std::optional<std::string>& text) { return !text.has_value() || text->empty(); }

std::int32_t ParseClockMode(const std::optional<std::string>& text) {
  if (Unset(text)) return kStateClockOff;
  if (*text == "flip") return kStateClockFlip;
  if (*text == "vblank") return kStateClockVblank;
  if (*text == "flip-frozen") return kStateClockFlipFrozen;
  if (*text == "start-frozen") return kStateClockStartFrozen;
  // Unknown text, a different letter case included, is kept apart from off so that CrossChecked
  // refuses it.
  return kStateClockInvalid;
}

// A frame range within the frame count; frame 0 only when `from_zero`.
bool RangeFits(std::int64_t first, std::int64_t last, std::int64_t frames, bool from_zero) {
  // A negative first frame is the unset default, which fits any frame count.
  if (first < 0) return true;
  return (from_zero || first != 0) && frames > 0 && last < frames;
}

// Invalid counts are -1 and fail here, while unset ones are 0 and pass. A component count needs a
// frame count at least as large, and the start-frozen mode needs a frame count of its own.
bool CrossChecked(const StateCaptureConfig& c) {
  return c.mode >= 0 && c.frames >= 0 && c.components >= 0 &&
         !(c.mode == kStateClockStartFrozen && c.frames <= 0) && c.components <= c.frames &&
         RangeFits(c.capture_first, c.capture_last, c.frames, true) &&
         RangeFits(c.dump_first, c.dump_last, c.frames, false) &&
         RangeFits(c.raster_first, c.raster_last, c.frames, false);
}

std::optional<std::string> FromEnvironment(const std::string& name) {
  return quenmark::platform::GetEnvironmentVariable(name);
}

}  // namespace

std::int64_t ParseStateCount(const std::optional<std::string>& text, std::int64_t minimum, std::int64_t maximum) {
  if (Unset(text)) return 0;
  const char* start = text->c_str();
  char* end = nullptr;
  // Overflow shows only in errno, and a successful conversion does not clear an older error.
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  // Trailing text such as "12x" is refused. With a minimum of 1, an explicit "0" gives -1 and so
  // differs from an unset variable.
  if (end == start || *end != '\0' || errno == ERANGE || value < minimum || value > maximum) return -1;
  return value;
}

std::int64_t ReadStateCount(const std::string& name, std::int64_t minimum, std::int64_t maximum) {
  return ParseStateCount(FromEnvironment(name), minimum, maximum);
}

bool ParseStateRangeText(const std::optional<std::string>& text, std::int64_t& first, std::int64_t& last,
                         std::int64_t span) {
  if (Unset(text)) return true;
  unsigned a = 0, b = 0;
  char after = 0;
  // The final %c converts only if something follows the range: "3-9" yields 2 conversions, "3-9x"
  // yields 3 and is refused.
  if (std::sscanf(text->c_str(), "%u-%u%c", &a, &b, &after) != 2) return false;
  if (b < a || static_cast<std::int64_t>(b) - a >= span) return false;
  first = a;
  last = b;
  return true;
}

bool ParseStateRange(const std::string& name, std::int64_t& first, std::int64_t& last, std::int64_t span) {
  return ParseStateRangeText(FromEnvironment(name), first, last, span);
}

StateCaptureConfig LoadStateCaptureConfig(bool requested, const EnvironmentReader& read) {
  StateCaptureConfig c;
  if (!requested) return c;
  c.mode = ParseClockMode(read("VANTOR_NATIVE_STATE_CLOCK"));
  c.frames = ParseStateCount(read("VANTOR_NATIVE_STATE_FRAMES"), 1, kMaxFrames);
  c.components = ParseStateCount(read("VANTOR_NATIVE_STATE_COMPONENTS"), 1, kMaxFrames);
  // The first malformed range ends the chain, so later ones keep their defaults; `valid` is false
  // in that case.
  const bool ranges =
      ParseStateRangeText(read("VANTOR_NATIVE_STATE_CAPTURE"), c.capture_first, c.capture_last, kCaptureSpan) &&
      ParseStateRangeText(read("VANTOR_NATIVE_STATE_DUMP"), c.dump_first, c.dump_last, kDumpSpan) &&
      ParseStateRangeText(read("VANTOR_NATIVE_STATE_RASTER"), c.raster_first, c.raster_last, kDumpSpan);
  c.valid = ranges && CrossChecked(c);
  return c;
}

const StateCaptureConfig& CurrentStateCaptureConfig() {
  static const StateCaptureConfig config = LoadStateCaptureConfig(DiagnosticsRequested(), FromEnvironment);
  return config;
}

const char* StateClockModeName(std::int32_t mode) {
  switch (mode) {
    case kStateClockVblank: return "vblank";
    case kStateClockFlip: return "flip";
    case kStateClockFlipFrozen: return "flip-frozen";
    case kStateClockStartFrozen: return "start-frozen";
    default: return "off";
  }
}

// Relies on the order of StateClockMode: values below flip take the vblank counter, while flip and
// both frozen modes count flips.
std::uint32_t StateClockCounterOffsetFor(std::int32_t mode) {
  return mode < kStateClockFlip ? kDeviceVblankCounter : kDeviceFlipCounter;
}
std::uint32_t StateClockStepFor(std::int32_t mode) { return mode < kStateClockFlip ? kVblankStep : kFlipStep; }
std::uint32_t StateClockCounterOffset() { return StateClockCounterOffsetFor(CurrentStateCaptureConfig().mode); }
std::uint32_t StateClockStep() { return StateClockStepFor(CurrentStateCaptureConfig().mode); }

}  // namespace gpu
