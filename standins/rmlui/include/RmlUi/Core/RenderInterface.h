/*
 * Defines the drawing calls a backend implements. Geometry and textures are created once, named by
 * handles in later draws and given back through the matching release call. The pure virtual
 * methods are the required core; the others have base versions, so a backend may leave them out.
 * The object must outlive the library's Shutdown, which still releases handles through it.
 */
#pragma once
// What the library draws with: compiled geometry, textures, scissor and transforms.
#include "RmlUi/Core/Types.h"

namespace Rml {

enum class ClipMaskOperation { Set, SetInverse, Intersect };
enum class BlendMode { Blend, Replace };

class RenderInterface {
 public:
  RenderInterface();
  virtual ~RenderInterface();

  // Indices come in threes, one triangle each: a quad has 4 vertices and 6 indices.
  virtual CompiledGeometryHandle CompileGeometry(Span<const Vertex> vertices, Span<const int> indices) = 0;
  // The translation is given per draw, so moved geometry need not be compiled again.
  virtual void RenderGeometry(CompiledGeometryHandle geometry, Vector2f translation, TextureHandle texture) = 0;
  virtual void ReleaseGeometry(CompiledGeometryHandle geometry) = 0;
  // The dimensions are an output, filled in from the loaded image.
  virtual TextureHandle LoadTexture(Vector2i& texture_dimensions, const String& source) = 0;
  virtual TextureHandle GenerateTexture(Span<const byte> source, Vector2i source_dimensions) = 0;
  virtual void ReleaseTexture(TextureHandle texture) = 0;
  virtual void EnableScissorRegion(bool enable) = 0;
  virtual void SetScissorRegion(Rectanglei region) = 0;
  // A null pointer means that no transform applies.
  virtual void SetTransform(const Matrix4f* transform);

  // Clip masks, layers, filters and shaders: the library never asks for them.
  virtual void EnableClipMask(bool enable);
  virtual void RenderToClipMask(ClipMaskOperation operation, CompiledGeometryHandle geometry, Vector2f translation);
  virtual LayerHandle PushLayer();
  virtual void CompositeLayers(LayerHandle source, LayerHandle destination, BlendMode blend_mode,
                               Span<const CompiledFilterHandle> filters);
  virtual void PopLayer();
  virtual TextureHandle SaveLayerAsTexture();
  virtual CompiledFilterHandle SaveLayerAsMaskImage();
  virtual CompiledFilterHandle CompileFilter(const String& name, const Dictionary& parameters);
  virtual void ReleaseFilter(CompiledFilterHandle filter);
  virtual CompiledShaderHandle CompileShader(const String& name, const Dictionary& parameters);
  virtual void RenderShader(CompiledShaderHandle shader, CompiledGeometryHandle geometry, Vector2f translation,
                            TextureHandle texture);
  virtual void ReleaseShader(CompiledShaderHandle shader);
};

}  // namespace Rml
