// A rasterising immediate drawer (software, RGBA8) and the software presenter
// that shows its target in an SDL window. They need no GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vantor/ui/immediate_drawer.h"
#include "vantor/ui/presenter.h"

namespace vantor::ui {

class RasterImmediateDrawer final : public ImmediateDrawer {
 public:
  RasterImmediateDrawer() = default;

  std::unique_ptr<ImmediateTexture> MakeTexture(uint32_t width, uint32_t height, ImmediateTextureFilter filter,
                                                bool repeat, const uint8_t* data) override;
  // Draws into the context's raster target when it has one (a software
  // presenter's frame), else into the drawer's own target, which Begin sizes
  // to the context's render target and clears to clear_color.
  void Begin(UIDrawContext& context, float width, float height) override;
  void BeginBatch(const ImmediateDrawBatch& batch) override;
  void DrawIndexed(const ImmediateDraw& draw) override;
  void EndBatch() override;
  void End() override;

  // The drawer's own target (what the last frame without a presenter drew).
  const RasterTarget& own_target() const { return own_target_; }
  uint32_t clear_color = 0x00000000u;

 private:
  struct Vertex {
    float x, y, u, v;
    float r, g, b, a;
  };
  Vertex Transform(const ImmediateVertex& v) const;
  void DrawTriangle(const Vertex& a, const Vertex& b, const Vertex& c, const ImmediateDraw& draw);
  void DrawLine(const Vertex& a, const Vertex& b, const ImmediateDraw& draw);
  void Plot(int32_t x, int32_t y, const Vertex& at, const ImmediateDraw& draw);
  bool Clip(const ImmediateDraw& draw, int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1) const;

  RasterTarget own_target_;
  RasterTarget* target_ = nullptr;
  float scale_x_ = 1.0f;
  float scale_y_ = 1.0f;
  ImmediateDrawBatch batch_{};
  bool in_batch_ = false;
};

// Paints into a CPU target the size of the window's client area, cleared to
// black, and copies it to the window's surface.
class SoftwarePresenter final : public Presenter {
 public:
  explicit SoftwarePresenter(WindowedAppContext* app_context) : Presenter(app_context) {}
  ~SoftwarePresenter() override;
  const RasterTarget& last_frame() const { return target_; }
  uint32_t clear_color = 0xFF000000u;

 protected:
  bool BeginPaint(int32_t& width, int32_t& height, RasterTarget*& raster_target) override;
  void EndPaint() override;

 private:
  RasterTarget target_;
};

// Makes rasterising drawers.
class RasterImmediateDrawerFactory final : public ImmediateDrawerFactory {
 public:
  std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() override {
    return std::make_unique<RasterImmediateDrawer>();
  }
};

}  // namespace vantor::ui
