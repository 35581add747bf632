// The interface before the title runs: a renderer of the screen's own, attached
// to the game window, whose present thread delivers the UI layer and presents a
// black background with the interface drawn over it. The application closes
// the screen before the title's renderer takes the window.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "gpu/d3d12/backend.h"
#include "platform/window.h"

namespace gpu {
class Dispatcher;
}

namespace gpu::ui {

class Layer;

class Screen {
 public:
  explicit Screen(Layer& layer);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // True when the screen is open (also when it already was). A failed open
  // leaves the screen closed, the failing step's report in report. A candidate
  // that another engine may replace (`replaceable`) leaves only its events in
  // the incident record, so that a fallback that opens leaves a normal session.
  bool Open(quenmark::platform::WindowHandle window, const RenderMode& mode, std::string& report,
            bool replaceable = false);
  // Stops the present thread and releases the renderer; nothing when closed.
  void Close();
  bool IsOpen() const { return dispatcher_ != nullptr; }

 private:
  void Present();

  Layer* layer_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::thread present_thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace gpu::ui
