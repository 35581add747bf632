// The renderer's immediate-mode drawer: the interface code draws through it
// (textures, batches of vertices and 16-bit indices, triangle draws with
// scissors) and every End hands one finished gpu::UiFrame to the UI layer.
// Used by one thread at a time; it holds no lock of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/ui/ui_frame.h"
#include "vantor/ui/immediate_drawer.h"

namespace gpu::ui {

class Layer;

class ImmediateDrawer final : public vantor::ui::ImmediateDrawer {
 public:
  explicit ImmediateDrawer(Layer& layer);

  // A zero size gives no texture. Filter and repetition are not used by the
  // overlay passes. Without data the texture is opaque white.
  std::unique_ptr<vantor::ui::ImmediateTexture> MakeTexture(std::uint32_t width, std::uint32_t height,
                                                            vantor::ui::ImmediateTextureFilter filter, bool repeat,
                                                            const std::uint8_t* data) override;
  void Begin(vantor::ui::UIDrawContext& context, float width, float height) override;
  void BeginBatch(const vantor::ui::ImmediateDrawBatch& batch) override;
  // Keeps triangle draws with a count above 0; a draw of a batch without
  // indices takes its vertices in order.
  void DrawIndexed(const vantor::ui::ImmediateDraw& draw) override;
  void EndBatch() override {}
  void End() override;

 private:
  Layer* layer_;
  UiFrame frame_;
  std::uint32_t vertex_base_ = 0;
  std::uint32_t index_base_ = 0;
  bool indexed_ = false;
};

}  // namespace gpu::ui
