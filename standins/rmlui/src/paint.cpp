// Painting through the render interface: backgrounds and borders (rounded),
// images, text, opacity, overflow clipping and transforms. Geometry is
// compiled once and compiled again only when what it shows changes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include "font_engine.h"
#include "internal.h"
#include "text_layout.h"

namespace Rml::detail {

// Draws a document's element tree through a render interface. PaintDocument starts with a blank
// PaintState, and PaintElement recurses in paint order, handing clip, matrix and opacity down by
// value so that one branch cannot disturb its siblings. Compiled handles stay in the element's
// paint record beside a hash of the values that shaped them, and a changed hash releases and
// rebuilds the geometry. EnsureOwner has to run before those handles are used, and ApplyState
// before a RenderGeometry call, because the interface keeps its scissor and transform between
// draws.
std::vector<Element*> PaintOrderOf(Element* e);

namespace {

struct ClipRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool active = false;
};

// Mirrors what the interface was last told, so that ApplyState can skip redundant calls. While
// known is false the other fields mean nothing and both scissor and transform must be sent.
struct PaintState {
  RenderInterface* ri = nullptr;
  bool known = false;
  bool scissor = false;
  Rectanglei region;
  bool transformed = false;
  Matrix4f matrix;
};

// Folds one value into a running hash. The result depends on the order of the calls, so values
// that swap places normally give a different key.
size_t Mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); }
size_t HashF(float f) { return std::hash<float>()(f); }
size_t HashC(Colourb c) { return size_t(c.red) | size_t(c.green) << 8 | size_t(c.blue) << 16 | size_t(c.alpha) << 24; }

// Opacity goes into alpha first, then the channels are scaled by that alpha. White with alpha 128
// at opacity 0.5 gives a = 64, and all four channels become 64.
ColourbPremultiplied Premultiply(Colourb c, float opacity) {
  float a = float(c.alpha) * opacity;
  auto ch = [&](byte v) { return byte(std::lround(float(v) * a / 255.f)); };
  return {ch(c.red), ch(c.green), ch(c.blue), byte(std::lround(a))};
}

// Brings the interface's scissor and transform in line with the next draw, sending only the
// differences from ps. An inactive clip switches the scissor off and an empty matrix clears the
// transform.
void ApplyState(PaintState& ps, const ClipRect& clip, const std::optional<Matrix4f>& matrix) {
  bool want_scissor = clip.active;
  Rectanglei region;
  if (clip.active) {
    // Rounds outwards so that partly covered pixels survive: 10.4 to 20.2 becomes 10 to 21. Clips
    // that do not overlap arrive with x1 below x0, and the max turns them into an empty region
    // rather than a negative one.
    int x0 = int(std::floor(clip.x0)), y0 = int(std::floor(clip.y0));
    int x1 = std::max(x0, int(std::ceil(clip.x1))), y1 = std::max(y0, int(std::ceil(clip.y1)));
    region = Rectanglei::FromCorners({x0, y0}, {x1, y1});
  }
  if (!ps.known || want_scissor != ps.scissor) {
    ps.ri->EnableScissorRegion(want_scissor);
    ps.scissor = want_scissor;
    if (want_scissor) {
      ps.ri->SetScissorRegion(region);
      ps.region = region;
    }
  } else if (want_scissor && !(region == ps.region)) {
    ps.ri->SetScissorRegion(region);
    ps.region = region;
  }
  bool want_matrix = matrix.has_value();
  if (!ps.known || want_matrix != ps.transformed || (want_matrix && !(*matrix == ps.matrix))) {
    ps.ri->SetTransform(want_matrix ? &*matrix : nullptr);
    ps.transformed = want_matrix;
    if (want_matrix) ps.matrix = *matrix;
  }
  ps.known = true;
}

// Points of a rounded rectangle, clockwise from the top-left corner, with the
// same number of points per corner for every radius.
void RoundedPoints(float x0, float y0, float x1, float y1, const std::array<Vector2f, 4>& radii, int segments,
                   std::vector<Vector2f>& out) {
  const float pi = std::numbers::pi_v<float>;
  Vector2f centres[4] = {{x0 + radii[0].x, y0 + radii[0].y}, {x1 - radii[1].x, y0 + radii[1].y},
                         {x1 - radii[2].x, y1 - radii[2].y}, {x0 + radii[3].x, y1 - radii[3].y}};
  for (int k = 0; k < 4; ++k) {
    // With y pointing down, the angle pi is the leftmost point of a corner and 3*pi/2 its topmost.
    // Corner 0 therefore runs from the left edge to the top edge, and each later corner starts a
    // quarter turn further on.
    float start = pi + float(k) * pi / 2;
    for (int i = 0; i <= segments; ++i) {
      float a = start + (pi / 2) * float(i) / float(segments);
      out.push_back({centres[k].x + std::cos(a) * radii[size_t(k)].x, centres[k].y + std::sin(a) * radii[size_t(k)].y});
    }
  }
}

void BuildDecoration(const ElementData& d, float opacity, std::vector<Vertex>& v, std::vector<int>& idx) {
  const auto& s = d.style;
  const auto& b = d.box;
  float w = b.BorderWidth(), h = b.BorderHeight();
  if (w <= 0 || h <= 0) return;
  std::array<float, 4> r = s.radius;
  // Stays 1 when all the radii fit. Four radii of 80 on a side of 100 need 160, so the scale
  // becomes 0.625 and each radius 50.
  float scale = 1;
  // Radii that do not fit are scaled down together.
  float sides[4] = {r[0] + r[1], r[1] + r[2], r[2] + r[3], r[3] + r[0]};
  float lengths[4] = {w, h, w, h};
  for (int i = 0; i < 4; ++i)
    if (sides[i] > lengths[i]) scale = std::min(scale, lengths[i] / sides[i]);
  for (auto& x : r) x = std::max(0.f, x * scale);
  bool rounded = r[0] > 0 || r[1] > 0 || r[2] > 0 || r[3] > 0;
  int segments = 0;
  // Half the largest radius, within 4 to 16 steps: radius 20 gives 10, radius 4 gives 4, radius
  // 100 gives 16. All corners share the count.
  if (rounded) segments = std::clamp(int(*std::max_element(r.begin(), r.end()) / 2), 4, 16);
  std::array<Vector2f, 4> outer_r{Vector2f{r[0], r[0]}, Vector2f{r[1], r[1]}, Vector2f{r[2], r[2]}, Vector2f{r[3], r[3]}};
  std::vector<Vector2f> outer;
  if (rounded) RoundedPoints(0, 0, w, h, outer_r, segments, outer);
  else outer = {{0, 0}, {w, 0}, {w, h}, {0, h}};

  if (s.background.alpha > 0) {
    ColourbPremultiplied c = Premultiply(s.background, opacity);
    if (!rounded) {
      int base = int(v.size());
      for (auto p : outer) v.push_back({p, c, {0, 0}});
      for (int i : {0, 1, 2, 0, 2, 3}) idx.push_back(base + i);
    } else {
      // A rounded background is a triangle fan around the middle of the box. The modulo joins the
      // last outline point back to the first.
      int centre = int(v.size());
      v.push_back({{w / 2, h / 2}, c, {0, 0}});
      for (auto p : outer) v.push_back({p, c, {0, 0}});
      int n = int(outer.size());
      for (int i = 0; i < n; ++i) {
        idx.push_back(centre);
        idx.push_back(centre + 1 + i);
        idx.push_back(centre + 1 + (i + 1) % n);
      }
    }
  }
  const auto& bw = b.border;  // top right bottom left
  bool any_border = false;
  for (int i = 0; i < 4; ++i)
    if (bw[size_t(i)] > 0 && s.border_colour[size_t(i)].alpha > 0) any_border = true;
  if (!any_border) return;
  // The inner curve is the outer radius less the adjoining border widths, separately per axis.
  // Radius 10 with a left border of 4 and a top border of 2 leaves 6 by 8, and a border wider than
  // the radius leaves a sharp inner corner.
  std::array<Vector2f, 4> inner_r{Vector2f{std::max(0.f, r[0] - bw[3]), std::max(0.f, r[0] - bw[0])},
                                  Vector2f{std::max(0.f, r[1] - bw[1]), std::max(0.f, r[1] - bw[0])},
                                  Vector2f{std::max(0.f, r[2] - bw[1]), std::max(0.f, r[2] - bw[2])},
                                  Vector2f{std::max(0.f, r[3] - bw[3]), std::max(0.f, r[3] - bw[2])}};
  std::vector<Vector2f> inner;
  // Uses the same segment count as the outer outline, because the loop below joins outer[i] to
  // inner[i] by index.
  if (rounded) RoundedPoints(bw[3], bw[0], w - bw[1], h - bw[2], inner_r, segments, inner);
  else inner = {{bw[3], bw[0]}, {w - bw[1], bw[0]}, {w - bw[1], h - bw[2]}, {bw[3], h - bw[2]}};
  int per_corner = segments + 1;
  int n = int(outer.size());
  for (int i = 0; i < n; ++i) {
    int j = (i + 1) % n;
    int corner = i / per_corner, pos = i % per_corner;
    int side;
    // Decides which side's width and colour a strip takes. With 4 segments on corner 0, positions
    // 0 and 1 belong to the left side, 2 and 3 to the top, and 4 is the straight top edge. Without
    // rounding there is one point per corner, so each strip is a straight edge.
    if (pos == per_corner - 1) side = corner;  // straight edge after the corner
    else side = pos < segments / 2 ? (corner + 3) % 4 : corner;
    if (bw[size_t(side)] <= 0 || s.border_colour[size_t(side)].alpha == 0) continue;
    ColourbPremultiplied c = Premultiply(s.border_colour[size_t(side)], opacity);
    int base = int(v.size());
    v.push_back({outer[size_t(i)], c, {0, 0}});
    v.push_back({outer[size_t(j)], c, {0, 0}});
    v.push_back({inner[size_t(j)], c, {0, 0}});
    v.push_back({inner[size_t(i)], c, {0, 0}});
    for (int k : {0, 1, 2, 0, 2, 3}) idx.push_back(base + k);
  }
}

// Leaves out untouched when there is nothing to compile, so callers clear the handle beforehand
// and test it before drawing.
void Compile(RenderInterface* ri, const std::vector<Vertex>& v, const std::vector<int>& idx, CompiledGeometryHandle& out) {
  if (v.empty() || idx.empty()) return;
  out = ri->CompileGeometry(Span<const Vertex>(v.data(), v.size()), Span<const int>(idx.data(), idx.size()));
}

// Handles belong to the interface that compiled them. When another one paints the element, they
// are released through the old interface, which must still exist, and the keys are cleared so that
// the geometry is built again.
void EnsureOwner(ElementData& d, RenderInterface* ri) {
  auto& p = d.paint;
  if (p.render_interface && p.render_interface != ri) {
    if (p.decoration) p.render_interface->ReleaseGeometry(p.decoration);
    for (auto& t : p.text)
      if (t.handle) p.render_interface->ReleaseGeometry(t.handle);
    if (p.image) p.render_interface->ReleaseGeometry(p.image);
    p.decoration = p.image = 0;
    p.text.clear();
    p.decoration_key = p.text_key = p.image_key = 0;
  }
  p.render_interface = ri;
}

// Applies the operations around the transform origin by moving it to zero and back. The origin is
// in absolute coordinates, matching the abs_x and abs_y offsets used for drawing. Percentages
// refer to the border box, and an origin that does not resolve falls back to its centre.
Matrix4f LocalTransform(const ElementData& d) {
  const auto& b = d.box;
  float w = b.BorderWidth(), h = b.BorderHeight();
  float ox = b.abs_x + d.style.origin_x.Resolve(w).value_or(w / 2);
  float oy = b.abs_y + d.style.origin_y.Resolve(h).value_or(h / 2);
  Matrix4f m = Matrix4f::Translate(ox, oy, 0);
  for (const auto& op : d.style.transform) {
    switch (op.kind) {
      case TransformOp::Rotate: m = m * Matrix4f::RotateZ(op.a); break;
      case TransformOp::SkewX: m = m * Matrix4f::Skew(op.a, 0); break;
      case TransformOp::SkewY: m = m * Matrix4f::Skew(0, op.a); break;
      case TransformOp::Translate:
        m = m * Matrix4f::Translate(op.ta.Resolve(w).value_or(0), op.tb.Resolve(h).value_or(0), 0);
        break;
      case TransformOp::Scale: m = m * Matrix4f::Scale(op.a, op.b, 1); break;
    }
  }
  return m * Matrix4f::Translate(-ox, -oy, 0);
}

void PaintText(Element* e, PaintState& ps, float opacity, const ClipRect& clip,
               const std::optional<Matrix4f>& matrix) {
  auto& d = e->Internal();
  if (d.runs.empty() || !d.style.visible) return;
  const auto& s = d.style;
  int font = FontInstanceFor(s);
  if (font < 0) return;
  // Covers what BuildMesh is given: colour, opacity, font, spacing, and the text and place of each
  // run. The box position is left out because it is passed as the draw offset, so moving the
  // element keeps the mesh.
  size_t key = Mix(HashC(s.color), HashF(opacity));
  key = Mix(key, size_t(font));
  key = Mix(key, HashF(s.letter_spacing));
  for (auto& r : d.runs) {
    key = Mix(key, std::hash<String>()(r.text));
    key = Mix(key, HashF(r.x));
    key = Mix(key, HashF(r.y + r.baseline));
  }
  auto& p = d.paint;
  if (key != p.text_key) {
    for (auto& t : p.text)
      if (t.handle) ps.ri->ReleaseGeometry(t.handle);
    p.text.clear();
    TextMesh mesh;
    ColourbPremultiplied colour = Premultiply(s.color, opacity);
    for (auto& r : d.runs) Fonts().BuildMesh(font, DecodeUtf8(r.text), s.letter_spacing, r.x, r.y + r.baseline, colour, mesh);
    // Glyphs may lie on several font pages, and a draw call takes one texture, so each page gets
    // its own geometry.
    for (auto& page : mesh.pages) {
      GeometryCache g;
      g.page = page.page;
      Compile(ps.ri, page.vertices, page.indices, g.handle);
      p.text.push_back(g);
    }
    p.text_key = key;
  }
  for (auto& g : p.text) {
    if (!g.handle) continue;
    TextureHandle texture = Fonts().PageTexture(g.page, ps.ri);
    ApplyState(ps, clip, matrix);
    ps.ri->RenderGeometry(g.handle, {d.box.abs_x, d.box.abs_y}, texture);
  }
}

void PaintElement(Element* e, PaintState& ps, ClipRect clip, std::optional<Matrix4f> matrix,
                  float opacity, int depth) {
  auto& d = e->Internal();
  if (depth > kMaxNesting) return;
  EnsureOwner(d, ps.ri);
  if (d.is_text) {
    PaintText(e, ps, opacity, clip, matrix);
    return;
  }
  const auto& s = d.style;
  if (s.display == Display::None) return;
  // Opacity multiplies down the tree: 0.5 inside 0.5 paints at 0.25. It is baked into vertex
  // colours, so a change rebuilds the geometry below as well.
  opacity *= s.opacity;
  if (!s.transform.empty()) {
    Matrix4f local = LocalTransform(d);
    matrix = matrix ? *matrix * local : local;
  }
  const auto& b = d.box;
  auto& p = d.paint;
  // Skips only this element's own painting. Children are still visited, since a descendant may set
  // itself visible again inside a hidden parent.
  if (s.visible && opacity > 0) {
    size_t key = Mix(HashF(b.BorderWidth()), HashF(b.BorderHeight()));
    key = Mix(key, HashC(s.background));
    key = Mix(key, HashF(opacity));
    for (int i = 0; i < 4; ++i) {
      key = Mix(key, HashF(b.border[size_t(i)]));
      key = Mix(key, HashC(s.border_colour[size_t(i)]));
      key = Mix(key, HashF(s.radius[size_t(i)]));
    }
    if (key != p.decoration_key) {
      if (p.decoration) ps.ri->ReleaseGeometry(p.decoration);
      p.decoration = 0;
      std::vector<Vertex> v;
      std::vector<int> idx;
      BuildDecoration(d, opacity, v, idx);
      Compile(ps.ri, v, idx, p.decoration);
      p.decoration_key = key;
    }
    if (p.decoration) {
      ApplyState(ps, clip, matrix);
      ps.ri->RenderGeometry(p.decoration, {b.abs_x, b.abs_y}, 0);
    }
    if (d.tag == "img" && p.image_texture) {
      float x0 = b.border[3] + b.padding[3], y0 = b.border[0] + b.padding[0];
      size_t ikey = Mix(Mix(HashF(b.width), HashF(b.height)), Mix(size_t(p.image_texture), HashF(opacity)));
      ikey = Mix(ikey, HashF(x0) ^ HashF(y0));
      if (ikey != p.image_key) {
        if (p.image) ps.ri->ReleaseGeometry(p.image);
        p.image = 0;
        ColourbPremultiplied c = Premultiply({255, 255, 255, 255}, opacity);
        std::vector<Vertex> v = {{{x0, y0}, c, {0, 0}},
                                 {{x0 + b.width, y0}, c, {1, 0}},
                                 {{x0 + b.width, y0 + b.height}, c, {1, 1}},
                                 {{x0, y0 + b.height}, c, {0, 1}}};
        std::vector<int> idx = {0, 1, 2, 0, 2, 3};
        Compile(ps.ri, v, idx, p.image);
        p.image_key = ikey;
      }
      if (p.image) {
        ApplyState(ps, clip, matrix);
        ps.ri->RenderGeometry(p.image, {b.abs_x, b.abs_y}, p.image_texture);
      }
    }
  }
  ClipRect child_clip = clip;
  if (s.Clips()) {
    // Children are clipped to the area inside the borders, intersected with the inherited clip so
    // that nesting can only narrow it. The element's own background and border were drawn with the
    // outer clip.
    ClipRect own{b.abs_x + b.border[3], b.abs_y + b.border[0], b.abs_x + b.BorderWidth() - b.border[1],
                 b.abs_y + b.BorderHeight() - b.border[2], true};
    if (child_clip.active) {
      own.x0 = std::max(own.x0, child_clip.x0);
      own.y0 = std::max(own.y0, child_clip.y0);
      own.x1 = std::min(own.x1, child_clip.x1);
      own.y1 = std::min(own.y1, child_clip.y1);
    }
    child_clip = own;
  }
  for (Element* c : PaintOrderOf(e)) PaintElement(c, ps, child_clip, matrix, opacity, depth + 1);
  // Scrollbars come after the children so that they lie on top of the content.
  for (auto& bar : d.scrollbar) PaintElement(bar.get(), ps, child_clip, matrix, opacity, depth + 1);
}

}  // namespace

void PaintDocument(ElementDocument* document) {
  Context* context = document->GetContext();
  if (!context || !context->Internal().render_interface) return;
  PaintState ps;
  ps.ri = context->Internal().render_interface;
  PaintElement(document, ps, ClipRect{}, std::nullopt, 1.f, 0);
  // Leaves the interface without transform or scissor for whoever draws next. If nothing was
  // drawn, known is still false and no state was changed.
  if (ps.known) {
    if (ps.transformed) ps.ri->SetTransform(nullptr);
    if (ps.scissor) ps.ri->EnableScissorRegion(false);
  }
}

}  // namespace Rml::detail
