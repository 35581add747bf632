// The presenter paints a window's client area: the UI drawers registered with
// it, in ascending z order, into one frame per paint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantor::ui {

class Presenter;
class Window;
class WindowedAppContext;

// A CPU render target (RGBA8, one 32-bit word per pixel, red in the lowest
// byte) that a rasterising drawer draws into.
struct RasterTarget {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
  void Resize(uint32_t new_width, uint32_t new_height, uint32_t fill = 0xFF000000u) {
    width = new_width;
    height = new_height;
    pixels.assign(static_cast<size_t>(width) * height, fill);
  }
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// What a drawer needs to know of the paint it takes part in.
class UIDrawContext {
 public:
  UIDrawContext(Presenter* presenter, int32_t render_target_width, int32_t render_target_height,
                RasterTarget* raster_target = nullptr)
      : presenter_(presenter), render_target_width_(render_target_width),
        render_target_height_(render_target_height), raster_target_(raster_target) {}
  virtual ~UIDrawContext() = default;

  Presenter* presenter() const { return presenter_; }
  int32_t render_target_width() const { return render_target_width_; }
  int32_t render_target_height() const { return render_target_height_; }
  // The CPU target of a software presenter, or null.
  RasterTarget* raster_target() const { return raster_target_; }

 private:
  Presenter* presenter_;
  int32_t render_target_width_;
  int32_t render_target_height_;
  RasterTarget* raster_target_;
};

// The draw context an application builds itself to draw outside a paint: the
// window's client size and no presenter.
class AppUIDrawContext : public UIDrawContext {
 public:
  AppUIDrawContext(int32_t client_width, int32_t client_height)
      : UIDrawContext(nullptr, client_width, client_height) {}
};

class UIDrawer {
 public:
  virtual ~UIDrawer() = default;
  virtual void Draw(UIDrawContext& context) = 0;
};

class Presenter {
 public:
  explicit Presenter(WindowedAppContext* app_context) : app_context_(app_context) {}
  virtual ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  WindowedAppContext* app_context() const { return app_context_; }
  Window* window() const { return window_; }

  // Registers a drawer (again: moves it to the new z order). Drawers of equal
  // z order draw in the order they were added.
  void AddUIDrawerFromUIThread(UIDrawer* drawer, size_t z_order);
  void RemoveUIDrawerFromUIThread(UIDrawer* drawer);
  bool HasUIDrawer(UIDrawer* drawer) const;
  size_t ui_drawer_count() const { return drawers_.size(); }

  // Schedules one paint on the UI thread; requests before it runs are merged.
  void RequestUIPaintFromUIThread();
  bool paint_requested() const { return paint_requested_; }
  // Paints now: begins the frame, draws every drawer, ends the frame.
  void PaintFromUIThread();
  uint64_t paint_count() const { return paint_count_; }

  // Called by Window::SetPresenter.
  void SetWindow(Window* window);

 protected:
  // Prepares the frame; false skips the paint (no surface, zero size).
  virtual bool BeginPaint(int32_t& width, int32_t& height, RasterTarget*& raster_target) = 0;
  virtual void EndPaint() = 0;
  virtual void OnWindowChanged(Window* /*old_window*/, Window* /*new_window*/) {}

 private:
  struct DrawerEntry {
    UIDrawer* drawer;
    size_t z_order;
    uint64_t sequence;
  };
  WindowedAppContext* app_context_;
  Window* window_ = nullptr;
  std::vector<DrawerEntry> drawers_;
  uint64_t next_sequence_ = 0;
  bool paint_requested_ = false;
  bool painting_ = false;
  uint64_t paint_count_ = 0;
  uint64_t last_paint_ns_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // a queued paint checks it
};

}  // namespace vantor::ui
