#pragma once
// The frame meter: frames per second and frame times of the swaps, twice a
// second, for the frame-rate overlay and (VANTOR_NATIVE_FPS_TITLE=1) the
// window title.

#include <cstdint>
#include <optional>
#include <string>

namespace gpu {

struct MeterReading {
  double fps = 0.0, average_ms = 0.0, maximum_ms = 0.0;
};

class FrameMeter {
 public:
  // One swap at counter value now; a reading when a half-second window closed.
  std::optional<MeterReading> Swap(std::int64_t now, std::int64_t frequency);

 private:
  bool started_ = false;
  std::int64_t previous_ = 0, sum_ = 0, maximum_ = 0, window_start_ = 0;
  std::uint32_t count_ = 0;
};

// "{base} | {fps} fps | {ms} ms (max {ms})", and " | {status}" when there is one.
std::string MeterTitle(const std::string& base_title, const MeterReading& reading, const std::string& status);

// Meters every swap; with VANTOR_NATIVE_FPS_TITLE=1 the readings also go to
// the window title.
void MeterSwap();
// The last half-second reading of the swaps, none before the first (read from
// any thread; the frame-rate overlay's source under the native renderer).
std::optional<MeterReading> LatestMeterReading();

}  // namespace gpu
