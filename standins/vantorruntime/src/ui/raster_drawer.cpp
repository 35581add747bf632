/*
 * Renders immediate-mode batches on the CPU into a 32-bit pixel buffer and shows that buffer in an
 * SDL window. The presenter sizes and clears the target in BeginPaint; the drawer picks it up in
 * Begin, scales vertices to its pixels, and rasterises triangles and lines with scissoring,
 * texturing and alpha blending. EndPaint then converts the buffer to the window surface's format.
 * A draw has effect only between BeginBatch and EndBatch, inside Begin and End.
 */
#include "vantor/ui/raster_drawer.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vantor/ui/window.h"

namespace vantor::ui {
namespace {

struct RasterTexture final : ImmediateTexture {
  RasterTexture(uint32_t w, uint32_t h, ImmediateTextureFilter f, bool r) : ImmediateTexture(w, h), filter(f), repeat(r) {}
  ImmediateTextureFilter filter;
  bool repeat;
  std::vector<uint32_t> pixels;
};

struct Rgba {
  float r, g, b, a;
};

// Red is in the lowest byte and alpha in the highest, with channels kept as floats from 0 to 255.
// For example, 0x80FF0000 is blue 255 with alpha 128.
Rgba Unpack(uint32_t c) {
  return {static_cast<float>(c & 0xFF), static_cast<float>((c >> 8) & 0xFF), static_cast<float>((c >> 16) & 0xFF),
          static_cast<float>((c >> 24) & 0xFF)};
}

uint32_t Pack(const Rgba& c) {
  // Rounds to nearest and clamps, so that interpolation error cannot spill into the neighbouring
  // channel.
  auto q = [](float v) { return static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 255L)); };
  return q(c.r) | (q(c.g) << 8) | (q(c.b) << 16) | (q(c.a) << 24);
}

int32_t WrapOrClamp(int32_t i, uint32_t size, bool repeat) {
  int32_t n = static_cast<int32_t>(size);
  if (repeat) {
    i %= n;
    // C++ remainders keep the sign of the dividend: for size 4, index -1 gives -1 and becomes 3.
    // With clamping it would be 0.
    return i < 0 ? i + n : i;
  }
  return std::clamp(i, 0, n - 1);
}

Rgba Sample(const RasterTexture& t, float u, float v) {
  if (t.filter == ImmediateTextureFilter::kNearest) {
    // A u of 1.0 on a texture 4 wide gives index 4, which wraps to 0 or clamps to 3.
    int32_t x = WrapOrClamp(static_cast<int32_t>(std::floor(u * t.width())), t.width(), t.repeat);
    int32_t y = WrapOrClamp(static_cast<int32_t>(std::floor(v * t.height())), t.height(), t.repeat);
    return Unpack(t.pixels[static_cast<size_t>(y) * t.width() + x]);
  }
  // Texel centres lie at half positions, hence the shift. With width 4, u of 0.5 gives 1.5, an
  // equal blend of texels 1 and 2.
  float fx = u * t.width() - 0.5f;
  float fy = v * t.height() - 0.5f;
  float x0f = std::floor(fx);
  float y0f = std::floor(fy);
  float wx = fx - x0f;
  float wy = fy - y0f;
  auto texel = [&](int32_t x, int32_t y) {
    return Unpack(t.pixels[static_cast<size_t>(WrapOrClamp(y, t.height(), t.repeat)) * t.width() +
                           WrapOrClamp(x, t.width(), t.repeat)]);
  };
  int32_t x0 = static_cast<int32_t>(x0f);
  int32_t y0 = static_cast<int32_t>(y0f);
  Rgba a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1), d = texel(x0 + 1, y0 + 1);
  // Blends along x in both rows, then along y between the rows.
  auto mix = [&](float p, float q, float r, float s) {
    return (p * (1 - wx) + q * wx) * (1 - wy) + (r * (1 - wx) + s * wx) * wy;
  };
  return {mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b), mix(a.a, b.a, c.a, d.a)};
}

}  // namespace

std::unique_ptr<ImmediateTexture> RasterImmediateDrawer::MakeTexture(uint32_t width, uint32_t height,
                                                                     ImmediateTextureFilter filter, bool repeat,
                                                                     const uint8_t* data) {
  // The upper limit also keeps sizes well within int32_t, which WrapOrClamp converts them to.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return nullptr;
  auto texture = std::make_unique<RasterTexture>(width, height, filter, repeat);
  texture->pixels.resize(static_cast<size_t>(width) * height, 0);
  if (data) std::memcpy(texture->pixels.data(), data, texture->pixels.size() * 4);
  return texture;
}

void RasterImmediateDrawer::Begin(UIDrawContext& context, float width, float height) {
  ImmediateDrawer::Begin(context, width, height);
  target_ = context.raster_target();
  if (!target_) {
    // Without a raster target in the context, the drawer renders into its own buffer of the same
    // size. Negative sizes become zero.
    uint32_t w = static_cast<uint32_t>(std::max(context.render_target_width(), 0));
    uint32_t h = static_cast<uint32_t>(std::max(context.render_target_height(), 0));
    own_target_.Resize(w, h, clear_color);
    target_ = &own_target_;
  }
  // Maps the caller's coordinates to target pixels: a width of 1280 on a 2560 pixel target gives
  // 2.0. An empty coordinate space falls back to 1.
  scale_x_ = width > 0.0f ? static_cast<float>(target_->width) / width : 1.0f;
  scale_y_ = height > 0.0f ? static_cast<float>(target_->height) / height : 1.0f;
}

void RasterImmediateDrawer::BeginBatch(const ImmediateDrawBatch& batch) {
  // Copies the pointers, not the arrays behind them, so the caller's vertices and indices must
  // stay valid until EndBatch.
  batch_ = batch;
  in_batch_ = target_ != nullptr;
}

void RasterImmediateDrawer::EndBatch() {
  batch_ = {};
  in_batch_ = false;
}

void RasterImmediateDrawer::End() {
  target_ = nullptr;
  in_batch_ = false;
  ImmediateDrawer::End();
}

RasterImmediateDrawer::Vertex RasterImmediateDrawer::Transform(const ImmediateVertex& v) const {
  Rgba c = Unpack(v.color);
  return {v.x * scale_x_, v.y * scale_y_, v.u, v.v, c.r, c.g, c.b, c.a};
}

// Shrinks a half-open pixel box to the target and the scissor, and returns false when nothing is
// left.
bool RasterImmediateDrawer::Clip(const ImmediateDraw& draw, int32_t& x0, int32_t& y0, int32_t& x1,
                                 int32_t& y1) const {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, static_cast<int32_t>(target_->width));
  y1 = std::min(y1, static_cast<int32_t>(target_->height));
  if (draw.scissor) {
    // Keeps pixels whose centre is at or past the left edge and before the right one. At scale 1,
    // a scissor from 10.5 to 20.5 covers pixels 10 to 19.
    x0 = std::max(x0, static_cast<int32_t>(std::ceil(draw.scissor_left * scale_x_ - 0.5f)));
    y0 = std::max(y0, static_cast<int32_t>(std::ceil(draw.scissor_top * scale_y_ - 0.5f)));
    x1 = std::min(x1, static_cast<int32_t>(std::ceil(draw.scissor_right * scale_x_ - 0.5f)));
    y1 = std::min(y1, static_cast<int32_t>(std::ceil(draw.scissor_bottom * scale_y_ - 0.5f)));
  }
  return x0 < x1 && y0 < y1;
}

// Does no bounds check, so callers must pass coordinates that Clip has allowed.
void RasterImmediateDrawer::Plot(int32_t x, int32_t y, const Vertex& at, const ImmediateDraw& draw) {
  Rgba src{at.r, at.g, at.b, at.a};
  if (draw.texture) {
    // The cast requires a texture made by this drawer's MakeTexture; another drawer's texture has
    // a different layout.
    Rgba t = Sample(static_cast<const RasterTexture&>(*draw.texture), at.u, at.v);
    src = {src.r * t.r / 255.0f, src.g * t.g / 255.0f, src.b * t.b / 255.0f, src.a * t.a / 255.0f};
  }
  uint32_t& pixel = target_->pixels[static_cast<size_t>(y) * target_->width + x];
  Rgba dst = Unpack(pixel);
  float a = src.a / 255.0f;
  // Colour is weighted by source alpha here, so it must not be premultiplied. Red 255 with alpha
  // 51 over opaque black gives red 51, and alpha stays 255.
  Rgba out{src.r * a + dst.r * (1 - a), src.g * a + dst.g * (1 - a), src.b * a + dst.b * (1 - a),
           src.a + dst.a * (1 - a)};
  pixel = Pack(out);
}

void RasterImmediateDrawer::DrawTriangle(const Vertex& v0, const Vertex& v1, const Vertex& v2,
                                         const ImmediateDraw& draw) {
  const Vertex* a = &v0;
  const Vertex* b = &v1;
  const Vertex* c = &v2;
  auto edge = [](const Vertex& p, const Vertex& q, float x, float y) {
    return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
  };
  // Twice the signed area. A zero area is dropped, since it covers nothing and would be a divisor
  // below.
  float area = edge(*a, *b, c->x, c->y);
  if (area == 0.0f) return;
  if (area < 0.0f) {
    // Swapping two corners makes the winding positive, so the inside of each edge is the positive
    // side whichever way the triangle was given.
    std::swap(b, c);
    area = -area;
  }
  int32_t x0 = static_cast<int32_t>(std::floor(std::min({a->x, b->x, c->x})));
  int32_t y0 = static_cast<int32_t>(std::floor(std::min({a->y, b->y, c->y})));
  // The upper bounds are exclusive and may take in a few pixels too many; the edge tests reject
  // those.
  int32_t x1 = static_cast<int32_t>(std::ceil(std::max({a->x, b->x, c->x}))) + 1;
  int32_t y1 = static_cast<int32_t>(std::ceil(std::max({a->y, b->y, c->y}))) + 1;
  if (!Clip(draw, x0, y0, x1, y1)) return;
  // A pixel exactly on an edge belongs to one of the two triangles sharing it:
  // ties count only for edges of one direction.
  auto owns = [](const Vertex& p, const Vertex& q, float e) {
    if (e != 0.0f) return e > 0.0f;
    // Triangles sharing an edge walk it in opposite directions after the winding fix, so just one
    // of them passes. Otherwise blending would hit the pixel twice or leave a gap.
    float dy = q.y - p.y;
    return dy < 0.0f || (dy == 0.0f && q.x - p.x > 0.0f);
  };
  for (int32_t y = y0; y < y1; ++y) {
    float py = static_cast<float>(y) + 0.5f;
    for (int32_t x = x0; x < x1; ++x) {
      float px = static_cast<float>(x) + 0.5f;
      float w0 = edge(*b, *c, px, py);
      float w1 = edge(*c, *a, px, py);
      float w2 = edge(*a, *b, px, py);
      if (!owns(*b, *c, w0) || !owns(*c, *a, w1) || !owns(*a, *b, w2)) continue;
      // The three edge values add up to area, so these weights add up to 1. For corners (0,0),
      // (4,0), (0,4) and pixel (1,1), the values 4, 6 and 6 over 16 give 0.25, 0.375 and 0.375.
      float l0 = w0 / area, l1 = w1 / area, l2 = w2 / area;
      Vertex at{px,
                py,
                a->u * l0 + b->u * l1 + c->u * l2,
                a->v * l0 + b->v * l1 + c->v * l2,
                a->r * l0 + b->r * l1 + c->r * l2,
                a->g * l0 + b->g * l1 + c->g * l2,
                a->b * l0 + b->b * l1 + c->b * l2,
                a->a * l0 + b->a * l1 + c->a * l2};
      Plot(x, y, at, draw);
    }
  }
}

void RasterImmediateDrawer::DrawLine(const Vertex& a, const Vertex& b, const ImmediateDraw& draw) {
  int32_t cx0 = 0, cy0 = 0, cx1 = static_cast<int32_t>(target_->width), cy1 = static_cast<int32_t>(target_->height);
  if (!Clip(draw, cx0, cy0, cx1, cy1)) return;
  float dx = b.x - a.x;
  float dy = b.y - a.y;
  // Steps along the longer axis, so the line has no gaps: (0,0) to (4,2) takes 4 steps and plots 5
  // points. A line of zero length plots one pixel.
  int steps = static_cast<int>(std::ceil(std::max(std::fabs(dx), std::fabs(dy))));
  for (int i = 0; i <= steps; ++i) {
    float t = steps ? static_cast<float>(i) / steps : 0.0f;
    Vertex at{a.x + dx * t, a.y + dy * t, a.u + (b.u - a.u) * t, a.v + (b.v - a.v) * t,
              a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
    int32_t x = static_cast<int32_t>(std::floor(at.x));
    int32_t y = static_cast<int32_t>(std::floor(at.y));
    if (x >= cx0 && x < cx1 && y >= cy0 && y < cy1) Plot(x, y, at, draw);
  }
}

void RasterImmediateDrawer::DrawIndexed(const ImmediateDraw& draw) {
  if (!in_batch_ || !batch_.vertices) return;
  // Resolves the i-th element to a scaled vertex. An index or vertex out of range clears ok, which
  // drops the whole primitive. Without an index array, the offset counts vertices directly.
  auto vertex_at = [&](uint32_t i, bool& ok) -> Vertex {
    uint32_t index = batch_.indices ? (draw.index_offset + i < batch_.index_count
                                           ? batch_.indices[draw.index_offset + i]
                                           : (ok = false, 0u))
                                    : draw.index_offset + i;
    // Added in 64 bits so that a large base_vertex cannot wrap around to a valid position.
    uint64_t vi = static_cast<uint64_t>(index) + draw.base_vertex;
    if (vi >= batch_.vertex_count) {
      ok = false;
      return {};
    }
    return Transform(batch_.vertices[vi]);
  };
  uint32_t per = draw.primitive_type == ImmediatePrimitiveType::kLines ? 2 : 3;
  // An incomplete primitive at the end is ignored: a count of 7 draws two triangles.
  for (uint32_t i = 0; i + per <= draw.count; i += per) {
    bool ok = true;
    Vertex p0 = vertex_at(i, ok);
    Vertex p1 = vertex_at(i + 1, ok);
    if (per == 2) {
      if (ok) DrawLine(p0, p1, draw);
      continue;
    }
    Vertex p2 = vertex_at(i + 2, ok);
    if (ok) DrawTriangle(p0, p1, p2, draw);
  }
}

SoftwarePresenter::~SoftwarePresenter() = default;

// Sizes the target in physical pixels, and returns false while the window has no usable area,
// which makes the presenter skip the paint.
bool SoftwarePresenter::BeginPaint(int32_t& width, int32_t& height, RasterTarget*& raster_target) {
  Window* w = window();
  if (!w || !w->HasClientSize()) return false;
  uint32_t cw = w->GetActualPhysicalWidth();
  uint32_t ch = w->GetActualPhysicalHeight();
  if (cw == 0 || ch == 0) return false;
  target_.Resize(cw, ch, clear_color);
  width = static_cast<int32_t>(cw);
  height = static_cast<int32_t>(ch);
  raster_target = &target_;
  return true;
}

void SoftwarePresenter::EndPaint() {
  Window* w = window();
  if (!w || !w->sdl_window()) return;
  // The frame is already composed on the CPU: copy it to the window directly
  // instead of through a GPU renderer SDL would otherwise create for it.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // Fetched for each paint because SDL invalidates the window surface when the window is resized.
  SDL_Surface* surface = SDL_GetWindowSurface(w->sdl_window());
  if (!surface) return;
  // The surface may differ in size from the target. With an 800 wide surface and a 1024 wide
  // target, 800 pixels per row are copied while the source pitch stays 4096 bytes.
  int copy_w = std::min(surface->w, static_cast<int>(target_.width));
  int copy_h = std::min(surface->h, static_cast<int>(target_.height));
  if (copy_w <= 0 || copy_h <= 0) return;
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  // SDL's ABGR8888 has red in the lowest byte, the same layout that Pack writes.
  SDL_ConvertPixels(copy_w, copy_h, SDL_PIXELFORMAT_ABGR8888, target_.pixels.data(),
                    static_cast<int>(target_.width * 4), surface->format->format, surface->pixels, surface->pitch);
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  SDL_UpdateWindowSurface(w->sdl_window());
}

}  // namespace vantor::ui
