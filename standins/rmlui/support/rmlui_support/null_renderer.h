#pragma once
// A render interface that accepts everything and draws nothing; it counts
// the vertices compiled and checks that every index names a vertex.
#include <RmlUi/Core/RenderInterface.h>

#include <cstdlib>

namespace rmlui_support {

class NullRenderer : public Rml::RenderInterface {
 public:
  size_t vertices = 0;
  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) override {
    for (int index : i)
      if (index < 0 || size_t(index) >= v.size()) std::abort();
    vertices += v.size();
    return ++next_;
  }
  void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override {}
  void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dimensions, const Rml::String&) override {
    dimensions = image_size;
    return image_size.x > 0 ? ++next_ : 0;
  }
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return ++next_; }
  void ReleaseTexture(Rml::TextureHandle) override {}
  void EnableScissorRegion(bool) override {}
  void SetScissorRegion(Rml::Rectanglei) override {}

  // The size LoadTexture reports for every source; 0 x 0 loads nothing.
  Rml::Vector2i image_size;

 private:
  Rml::CompiledGeometryHandle next_ = 0;
};

}  // namespace rmlui_support
