/*
 * Runs a small render loop on a thread of its own. Open builds a dispatcher, attaches its engine
 * to the window and clears one background surface; the thread starts only when all of that has
 * succeeded. The thread then repeats a delivery of the layer and a present of the same background
 * until stop_ is set. Close joins it before touching the engine. dispatcher_ doubles as the open
 * flag and changes only while the present thread is not running.
 */
#include "gpu/ui/screen.h"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "gpu/host/core_log.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/failure_channel.h"
#include "gpu/ui/layer.h"

namespace gpu::ui {
namespace {

// A small black surface; the present passes scale it to any window size.
constexpr std::uint32_t kBackgroundKey = 0x5C4EE000;

// BlackClear names the same key and clears the same 16 by 9 rectangle, so the two must change
// together.
SurfaceDescription Background() {
  SurfaceDescription surface;
  surface.key = kBackgroundKey;
  surface.width = 16;
  surface.height = 9;
  surface.guest_format = 0;
  surface.samples = 1;
  surface.kind = 0;
  return surface;
}

ClearRequest BlackClear() {
  ClearRequest clear;
  clear.color_keys = {kBackgroundKey, 0, 0, 0};
  clear.clear_color = 1;
  clear.color = {0.0f, 0.0f, 0.0f, 1.0f};
  clear.depth = 1.0f;
  clear.rect = {0, 0, 16, 9};
  return clear;
}

PresentOptions ScreenPresentOptions() {
  PresentOptions options;
  options.vsync = true;
  options.allow_tearing = false;
  options.buffers = 2;
  options.max_frame_latency = 1;
  options.brightness = 0.5f;
  options.present_effect = 0;
  options.swap_post_effect = 0;
  options.cas_additional_sharpness = 0.0f;
  options.fsr_sharpness_reduction = 0.2f;
  options.fsr_max_passes = 4;
  return options;
}

void Warn(const char* what, const std::string& report) {
  if (auto* logger = host::CoreLogger()) logger->warn("[quenmark] UI screen: {}: {}", what, report);
}

}  // namespace

Screen::Screen(Layer& layer) : layer_(&layer) {}

Screen::~Screen() {
  // Close joins the thread; destroying a std::thread that is still joinable would end the program.
  Close();
  dispatcher_.reset();
}

bool Screen::Open(quenmark::platform::WindowHandle window, const RenderMode& mode, std::string& report,
                  bool replaceable) {
  // An open screen keeps its window and mode; the arguments are ignored.
  if (dispatcher_) return true;
  auto dispatcher = std::make_unique<Dispatcher>(true, false);
  if (replaceable) dispatcher->Failures()->DeferIncidentReport();
  bool ok = dispatcher->Initialize(report, mode);
  if (ok) {
    const quenmark::platform::NativeWindow native = quenmark::platform::MakeNativeWindow(window);
    ok = dispatcher->Run(
        [native](Engine& engine, std::string& out) {
          if (!engine.Attach(native, out, ScreenPresentOptions())) return false;
          if (!engine.CreateSurface(Background(), out)) return false;
          std::uint64_t sequence = 0;
          return engine.Clear(BlackClear(), sequence, out);
        },
        report);
  }
  if (!ok) {
    // A string of its own, so that the shutdown does not overwrite the report of the step that
    // failed.
    std::string release;
    if (!dispatcher->Shutdown(release)) Warn("engine release failed", release);
    return false;
  }
  dispatcher_ = std::move(dispatcher);
  layer_->ResetDelivery();
  // An earlier Close leaves the flag true, and a reopened screen's thread would end at once.
  stop_.store(false);
  present_thread_ = std::thread([this] { Present(); });
  return true;
}

void Screen::Present() {
  bool failure_logged = false;
  while (!stop_.load()) {
    const auto start = std::chrono::steady_clock::now();
    // Delivered first, so that new textures and the new frame are posted ahead of this round's
    // present. A refused post does not end the loop.
    layer_->Deliver(*dispatcher_);
    std::string report;
    const bool ok = dispatcher_->Run(
        [this](Engine& engine, std::string& out) {
          std::int32_t slot = -1;
          if (!engine.Stage(kBackgroundKey, slot, out)) return false;
          std::vector<std::uint8_t> pixels;
          std::uint32_t width = 0;
          std::uint32_t height = 0;
          bool presented = false;
          const bool ok = engine.Present(static_cast<std::uint32_t>(slot), false, pixels, width, height, out, &presented);
          // A present can succeed without showing an image; then the last size stays valid.
          if (ok && presented) layer_->NotePresentedSize(out);
          return ok;
        },
        report);
    if (!ok && !failure_logged) {
      failure_logged = true;
      Warn("present failed", report);
    }
    // A present that returns at once (a minimised window) must not spin.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  }
}

void Screen::Close() {
  if (!dispatcher_) return;
  stop_.store(true);
  // The thread uses dispatcher_ without a lock, so it must have ended before the teardown below.
  if (present_thread_.joinable()) present_thread_.join();
  std::string report;
  const bool released = dispatcher_->Run(
      [](Engine& engine, std::string& out) { return engine.ReleaseAll(out) && engine.Detach(out); }, report);
  if (!released) Warn("window release failed", report);
  std::string shutdown;
  if (!dispatcher_->Shutdown(shutdown)) Warn("engine release failed", shutdown);
  dispatcher_.reset();
  layer_->ResetDelivery();
}

}  // namespace gpu::ui
