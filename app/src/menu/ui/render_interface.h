// RmlUi's render interface of the menu layer: geometry, textures, scissor
// rectangles and transforms become calls of the runtime's immediate drawer.
// Two texture names are built in: the computed setup backdrop and the game
// logo the setup screen hands over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <RmlUi/Core/RenderInterface.h>
#include <vantor/ui/immediate_drawer.h>
#include <vantor/ui/presenter.h>

#include "menu/game_logo/game_logo.h"

namespace quenmark::menu {

// One drawable piece of compiled geometry; never more than 65536 vertices.
struct GeometryBatch {
  std::vector<vantor::ui::ImmediateVertex> vertices;
  std::vector<uint16_t> indices;
};

// Straight alpha from a premultiplied colour (red in the lowest byte).
uint32_t UnpremultipliedColour(const Rml::ColourbPremultiplied& colour);
// The setup backdrop: 256 x 144 RGBA8, the top row first.
std::vector<uint8_t> SetupBackground();

class RenderInterface final : public Rml::RenderInterface {
 public:
  static constexpr uint32_t kBackgroundWidth = 256;
  static constexpr uint32_t kBackgroundHeight = 144;

  explicit RenderInterface(vantor::ui::ImmediateDrawer* drawer) : drawer_(drawer) {}

  void BeginFrame(vantor::ui::UIDrawContext& context, int32_t width, int32_t height);
  void EndFrame();
  void SetGameLogo(std::optional<game_logo::Image> logo);

  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                              Rml::Span<const int> indices) override;
  void RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation,
                      Rml::TextureHandle texture) override;
  void ReleaseGeometry(Rml::CompiledGeometryHandle geometry) override;
  Rml::TextureHandle LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) override;
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i source_dimensions) override;
  void ReleaseTexture(Rml::TextureHandle texture) override;
  void EnableScissorRegion(bool enable) override;
  void SetScissorRegion(Rml::Rectanglei region) override;
  void SetTransform(const Rml::Matrix4f* transform) override;

 private:
  Rml::TextureHandle MakeHandle(uint32_t width, uint32_t height, vantor::ui::ImmediateTextureFilter filter,
                                const uint8_t* pixels);

  vantor::ui::ImmediateDrawer* drawer_;
  std::unique_ptr<vantor::ui::ImmediateTexture> white_texture_;
  bool in_frame_ = false;
  bool scissor_enabled_ = false;
  int32_t scissor_[4] = {0, 0, 0, 0};
  float transform_[16] = {};
  bool transform_enabled_ = false;
  std::optional<game_logo::Image> game_logo_;
};

}  // namespace quenmark::menu
