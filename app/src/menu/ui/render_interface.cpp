/*
 * Turns RmlUi's geometry, textures, clipping and transforms into calls of the immediate drawer.
 * Geometry is compiled once into batches with 16-bit indices and straight-alpha colours, then
 * drawn later with the scissor, transform and translation in force at that moment. Drawing works
 * only between BeginFrame and EndFrame, while textures and geometry can be made at other times.
 * Handles given to RmlUi are owning pointers cast to integers, so each must come back through its
 * release method to be freed.
 */
#include "menu/ui/render_interface.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <RmlUi/Core/Core.h>
#include <RmlUi/Core/FileInterface.h>
#include <vantor/ui/image.h>

namespace quenmark::menu {
namespace {

// 16-bit indices reach 0 to 65535, hence at most 65536 vertices in a batch.
constexpr size_t kBatchVertexLimit = 65536;
// A new batch starts before a triangle once this many vertices are in it, so
// the triangle's three vertices always fit.
constexpr size_t kBatchSplitAt = 65534;

// What a texture handle points to; deleting the cell frees the drawer's texture with it.
struct TextureCell {
  std::unique_ptr<vantor::ui::ImmediateTexture> texture;
};

// Alpha must not be zero, so callers handle that case first. Adding half of alpha rounds to
// nearest: channel 64 at alpha 128 gives (16320 + 64) / 128 = 128. The cap covers a channel larger
// than its alpha, which would exceed 255.
uint8_t Unpremultiply(uint32_t channel, uint32_t alpha) {
  return static_cast<uint8_t>(std::min<uint32_t>((channel * 255 + alpha / 2) / alpha, 255));
}

vantor::ui::ImmediateVertex Convert(const Rml::Vertex& v) {
  return {v.position.x, v.position.y, v.tex_coord.x, v.tex_coord.y, UnpremultipliedColour(v.colour)};
}

}  // namespace

uint32_t UnpremultipliedColour(const Rml::ColourbPremultiplied& c) {
  // A fully transparent colour has nothing to recover, and dividing by its alpha would fail.
  if (c.alpha == 0) return 0;
  return uint32_t{Unpremultiply(c.red, c.alpha)} | uint32_t{Unpremultiply(c.green, c.alpha)} << 8 |
         uint32_t{Unpremultiply(c.blue, c.alpha)} << 16 | uint32_t{c.alpha} << 24;
}

std::vector<uint8_t> SetupBackground() {
  std::vector<uint8_t> pixels(size_t{RenderInterface::kBackgroundWidth} * RenderInterface::kBackgroundHeight * 4);
  uint8_t* out = pixels.data();
  for (uint32_t y = 0; y < RenderInterface::kBackgroundHeight; ++y) {
    // The glow's centre lies 35% down the image, near row 50, and halfway across. The horizontal
    // distance is stretched by 1.7 because the image is wider than high.
    const float v = static_cast<float>(y) / 143.0f - 0.35f;
    const float v2 = v * v;
    for (uint32_t x = 0; x < RenderInterface::kBackgroundWidth; ++x) {
      const float u = (static_cast<float>(x) / 255.0f - 0.5f) * 1.7f;
      // Brightness falls linearly from 1 at the centre to 0 at distance 0.65 and is clamped
      // beyond. The colour therefore runs from about (24, 38, 59) down to (8, 15, 27) at the
      // edges.
      const float d = std::max(std::sqrt(u * u + v2) / -0.65f + 1.0f, 0.0f);
      *out++ = static_cast<uint8_t>(static_cast<int32_t>(d * 16.0f + 8.0f));
      *out++ = static_cast<uint8_t>(static_cast<int32_t>(d * 23.0f + 15.0f));
      *out++ = static_cast<uint8_t>(static_cast<int32_t>(d * 32.0f + 27.0f));
      *out++ = 255;
    }
  }
  return pixels;
}

void RenderInterface::BeginFrame(vantor::ui::UIDrawContext& context, int32_t width, int32_t height) {
  drawer_->Begin(context, static_cast<float>(width), static_cast<float>(height));
  in_frame_ = true;
}

void RenderInterface::EndFrame() {
  // From here RenderGeometry ignores calls until the next BeginFrame.
  in_frame_ = false;
  drawer_->End();
}

void RenderInterface::SetGameLogo(std::optional<game_logo::Image> logo) {
  // RmlUi caches textures by name. Dropping this entry makes it call LoadTexture again on next
  // use, which then reads the new logo.
  Rml::ReleaseTexture("local/game-logo", this);
  game_logo_ = std::move(logo);
}

Rml::CompiledGeometryHandle RenderInterface::CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                             Rml::Span<const int> indices) {
  auto batches = std::make_unique<std::vector<GeometryBatch>>();
  if (vertices.size() <= kBatchVertexLimit) {
    GeometryBatch& batch = batches->emplace_back();
    batch.vertices.reserve(vertices.size());
    for (const Rml::Vertex& v : vertices) batch.vertices.push_back(Convert(v));
    batch.indices.reserve(indices.size());
    for (int index : indices) batch.indices.push_back(static_cast<uint16_t>(index));
  } else {
    // Split on triangle boundaries; a vertex used by several batches is copied
    // into each of them.
    std::vector<int32_t> remap(vertices.size(), -1);
    // Points into the vector of batches, which may reallocate when it grows; the statement that
    // adds a batch also renews this pointer.
    GeometryBatch* current = nullptr;
    // One or two indices left over at the end form no triangle and are dropped.
    for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
      // At 65533 vertices a triangle may still add three, which makes exactly 65536; at 65534 it
      // might not fit.
      if (!current || current->vertices.size() >= kBatchSplitAt) {
        // Indices count from zero within each batch, so positions noted for the previous batch no
        // longer apply.
        std::fill(remap.begin(), remap.end(), -1);
        current = &batches->emplace_back();
      }
      for (size_t k = 0; k < 3; ++k) {
        const size_t source = static_cast<size_t>(indices[t + k]);
        if (source >= vertices.size()) continue;
        if (remap[source] < 0) {
          remap[source] = static_cast<int32_t>(current->vertices.size());
          current->vertices.push_back(Convert(vertices[source]));
        }
        current->indices.push_back(static_cast<uint16_t>(remap[source] & 0xFFFF));
      }
    }
  }
  // Ownership passes to RmlUi until ReleaseGeometry deletes the vector.
  return reinterpret_cast<Rml::CompiledGeometryHandle>(batches.release());
}

void RenderInterface::RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation,
                                     Rml::TextureHandle texture) {
  if (geometry == 0 || !in_frame_) return;
  vantor::ui::ImmediateTexture* chosen = nullptr;
  // Geometry without a texture uses a single white pixel, made on first need and kept for later
  // draws.
  if (texture) {
    chosen = reinterpret_cast<TextureCell*>(texture)->texture.get();
  } else {
    if (!white_texture_) {
      const uint32_t white = 0xFFFFFFFFu;
      white_texture_ = drawer_->MakeTexture(1, 1, vantor::ui::ImmediateTextureFilter::kNearest, false,
                                            reinterpret_cast<const uint8_t*>(&white));
    }
    chosen = white_texture_.get();
  }
  const auto& batches = *reinterpret_cast<const std::vector<GeometryBatch>*>(geometry);
  std::vector<vantor::ui::ImmediateVertex> moved;
  for (const GeometryBatch& batch : batches) {
    // The compiled vertices stay untouched, since the same geometry can be drawn again with
    // another translation or transform.
    moved = batch.vertices;
    for (vantor::ui::ImmediateVertex& v : moved) {
      float x = v.x + translation.x;
      float y = v.y + translation.y;
      // The translation is applied before the matrix. The matrix is stored column by column, so
      // m[12] and m[13] hold its shift, and z is taken as 0. With an identity matrix except m[12]
      // = 10, x = 5 becomes 15.
      if (transform_enabled_) {
        const float* m = transform_;
        const float tx = m[0] * x + m[4] * y + m[8] * 0.0f + m[12];
        const float ty = m[1] * x + m[5] * y + m[9] * 0.0f + m[13];
        float w = m[3] * x + m[7] * y + m[11] * 0.0f + m[15];
        // Avoids a division by zero for points the projection gives no finite place.
        if (w == 0.0f) w = 1.0f;
        x = tx / w;
        y = ty / w;
      }
      v.x = x;
      v.y = y;
    }
    drawer_->BeginBatch({moved.data(), static_cast<uint32_t>(moved.size()), batch.indices.data(),
                         static_cast<uint32_t>(batch.indices.size())});
    vantor::ui::ImmediateDraw draw;
    draw.primitive_type = vantor::ui::ImmediatePrimitiveType::kTriangles;
    draw.count = static_cast<uint32_t>(batch.indices.size());
    draw.texture = chosen;
    draw.scissor = scissor_enabled_;
    draw.scissor_left = static_cast<float>(scissor_[0]);
    draw.scissor_top = static_cast<float>(scissor_[1]);
    draw.scissor_right = static_cast<float>(scissor_[2]);
    draw.scissor_bottom = static_cast<float>(scissor_[3]);
    drawer_->DrawIndexed(draw);
    drawer_->EndBatch();
  }
}

void RenderInterface::ReleaseGeometry(Rml::CompiledGeometryHandle geometry) {
  delete reinterpret_cast<std::vector<GeometryBatch>*>(geometry);
}

Rml::TextureHandle RenderInterface::MakeHandle(uint32_t width, uint32_t height,
                                               vantor::ui::ImmediateTextureFilter filter, const uint8_t* pixels) {
  std::unique_ptr<vantor::ui::ImmediateTexture> texture = drawer_->MakeTexture(width, height, filter, false, pixels);
  // Zero is RmlUi's value for a texture that could not be made.
  if (!texture) return 0;
  return reinterpret_cast<Rml::TextureHandle>(new TextureCell{std::move(texture)});
}

// The two built-in names are tested before the file interface is asked. Pixels go to the drawer as
// they are, whereas GenerateTexture has to convert its premultiplied input.
Rml::TextureHandle RenderInterface::LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) {
  constexpr auto kLinear = vantor::ui::ImmediateTextureFilter::kLinear;
  if (source == "generated/setup-background") {
    const std::vector<uint8_t> pixels = SetupBackground();
    dimensions = {static_cast<int>(kBackgroundWidth), static_cast<int>(kBackgroundHeight)};
    return MakeHandle(kBackgroundWidth, kBackgroundHeight, kLinear, pixels.data());
  }
  if (source == "local/game-logo") {
    if (!game_logo_) return 0;
    dimensions = {static_cast<int>(game_logo_->width), static_cast<int>(game_logo_->height)};
    return MakeHandle(game_logo_->width, game_logo_->height, kLinear, game_logo_->rgba.data());
  }
  Rml::FileInterface* files = Rml::GetFileInterface();
  if (!files) return 0;
  const Rml::FileHandle file = files->Open(source);
  if (!file) return 0;
  std::vector<uint8_t> bytes(files->Length(file), 0);
  const size_t read = bytes.empty() ? 0 : files->Read(bytes.data(), bytes.size(), file);
  // Closed before the length check, so a short read does not leak the file.
  files->Close(file);
  if (read < bytes.size()) return 0;
  int width = 0;
  int height = 0;
  const std::vector<uint8_t> pixels = vantor::ui::DecodeImageRGBA(bytes.data(), bytes.size(), &width, &height);
  if (pixels.empty()) return 0;
  dimensions = {width, height};
  return MakeHandle(static_cast<uint32_t>(width), static_cast<uint32_t>(height), kLinear, pixels.data());
}

Rml::TextureHandle RenderInterface::GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dimensions) {
  // Must come before the size check, where a negative side would turn into a huge unsigned number.
  if (dimensions.x <= 0 || dimensions.y <= 0) return 0;
  // Four bytes per pixel: 2 x 2 needs 16. Widening each side first keeps the product from
  // overflowing int.
  if (source.size() != static_cast<size_t>(dimensions.x) * static_cast<size_t>(dimensions.y) * 4) return 0;
  std::vector<uint8_t> pixels(source.begin(), source.end());
  for (size_t i = 0; i < pixels.size(); i += 4) {
    const uint32_t alpha = pixels[i + 3];
    for (size_t c = 0; c < 3; ++c) pixels[i + c] = alpha == 0 ? 0 : Unpremultiply(pixels[i + c], alpha);
  }
  return MakeHandle(static_cast<uint32_t>(dimensions.x), static_cast<uint32_t>(dimensions.y),
                    vantor::ui::ImmediateTextureFilter::kLinear, pixels.data());
}

void RenderInterface::ReleaseTexture(Rml::TextureHandle texture) {
  delete reinterpret_cast<TextureCell*>(texture);
}

void RenderInterface::EnableScissorRegion(bool enable) { scissor_enabled_ = enable; }

// Keeps edges, not a width and height; they take effect at the next draw while the scissor is
// enabled.
void RenderInterface::SetScissorRegion(Rml::Rectanglei region) {
  scissor_[0] = region.Left();
  scissor_[1] = region.Top();
  scissor_[2] = region.Right();
  scissor_[3] = region.Bottom();
}

void RenderInterface::SetTransform(const Rml::Matrix4f* transform) {
  // Null switches the transform off; the old matrix stays stored but is not read. Otherwise the
  // values are copied, so the caller's matrix need not outlive the call.
  transform_enabled_ = transform != nullptr;
  if (transform) std::memcpy(transform_, transform->data(), sizeof(transform_));
}

}  // namespace quenmark::menu
