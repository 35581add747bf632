/*
 * Times the gaps between swaps and turns them into a reading about twice a second. MeterSwap feeds
 * one static FrameMeter, stores each finished reading under a mutex for LatestMeterReading, and
 * can post it to the UI thread for the window title. The meter itself has no lock, so swaps must
 * be reported one at a time.
 */
#include "gpu/presentation/frame_meter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gpu/interpolation/tick/tick.h"
#include "gpu/presentation/pacing.h"
#include "gpu/presentation/presentation.h"
#include "gpu/host/graphics_system.h"
#include "platform/clock.h"
#include "vantor/runtime.h"
#include "vantor/ui/window.h"
#include "vantor/ui/windowed_app_context.h"

namespace gpu {

// The first swap only opens the window. With a frequency of 1000 and swaps every 100 counts from
// 0, the swap at 500 closes it: 5 gaps summing to 500 give 10 fps and 100 ms.
std::optional<MeterReading> FrameMeter::Swap(std::int64_t now, std::int64_t frequency) {
  if (started_) {
    const std::int64_t duration = now - previous_;
    sum_ += duration;
    maximum_ = std::max(maximum_, duration);
    ++count_;
  } else {
    started_ = true;
    window_start_ = now;
  }
  previous_ = now;
  if (sum_ == 0 || count_ == 0 || now - window_start_ < frequency / 2) return std::nullopt;
  MeterReading reading;
  reading.fps = static_cast<double>(frequency) * count_ / static_cast<double>(sum_);
  reading.average_ms = static_cast<double>(sum_) * 1000.0 / count_ / static_cast<double>(frequency);
  reading.maximum_ms = static_cast<double>(maximum_) * 1000.0 / static_cast<double>(frequency);
  // previous_ is kept, so the gap up to the next swap counts in the new window.
  sum_ = maximum_ = 0;
  count_ = 0;
  window_start_ = now;
  return reading;
}

std::string MeterTitle(const std::string& base_title, const MeterReading& reading, const std::string& status) {
  std::string title = fmt::format("{} | {:.1f} fps | {:.1f} ms (max {:.1f})", base_title, reading.fps,
                                  reading.average_ms, reading.maximum_ms);
  if (!status.empty()) title += " | " + status;
  return title;
}

namespace {

struct LatestReading {
  std::mutex mutex;
  std::optional<MeterReading> reading;
};

LatestReading& Latest() {
  static LatestReading latest;
  return latest;
}

}  // namespace

std::optional<MeterReading> LatestMeterReading() {
  LatestReading& latest = Latest();
  std::lock_guard lock(latest.mutex);
  return latest.reading;
}

void MeterSwap() {
  static const bool title = [] {
    const char* text = std::getenv("VANTOR_NATIVE_FPS_TITLE");
    return text != nullptr && std::strcmp(text, "1") == 0;
  }();
  const std::int64_t frequency = ProcessPacer().frequency();
  if (frequency == 0) return;
  static FrameMeter meter;
  const auto reading = meter.Swap(quenmark::platform::QueryCounter(), frequency);
  if (!reading) return;
  {
    LatestReading& latest = Latest();
    std::lock_guard lock(latest.mutex);
    latest.reading = *reading;
  }
  vantor::Runtime* runtime = host::InstalledRuntime();
  if (!title || CurrentWindow() == nullptr || runtime == nullptr || runtime->app_context() == nullptr) return;
  runtime->app_context()->CallInUIThreadDeferred([reading = *reading, status = tick::StatusText()] {
    // Looked up again because the window may be gone by the time the deferred call runs.
    vantor::ui::Window* window = CurrentWindow();
    if (window == nullptr) return;
    // Taken once, before the first change; reading it each time would append a new reading to the
    // last one.
    static const std::string base_title = window->title();
    window->SetTitle(MeterTitle(base_title, reading, status));
  });
}

}  // namespace gpu
