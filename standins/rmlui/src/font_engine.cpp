/*
 * Turns font files held in memory into measured and drawable text. AddFace opens faces,
 * GetInstance picks a chain of them for a family, weight, style and size, and Measure and
 * BuildMesh walk text through that chain with the same advances. Glyphs are rasterised on first
 * use, even by measuring alone, and packed into shared atlas pages that PageTexture uploads.
 * Adding a face or resetting drops the instances, so ids must be fetched again afterwards.
 * Textures are best asked for once the meshes are built, because new glyphs make a page's textures
 * stale.
 */
#include "font_engine.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <utf8.h>

namespace Rml::detail {

FontEngine& Fonts() {
  static FontEngine engine;
  return engine;
}

namespace {

constexpr int kPageSize = 512;

// Changes ASCII letters only. Bytes of multi-byte UTF-8 sequences pass through, so other letters
// in a family name must match exactly.
String Lower(const String& s) {
  String r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

}  // namespace

struct FontEngine::Impl {
  struct Face {
    // FreeType reads from this buffer for as long as the face is open and makes no copy, so it
    // must outlive `face`.
    std::vector<byte> bytes;
    FT_Face face = nullptr;
    String family;  // lower case
    Style::FontStyle style;
    int weight;
    bool fallback;
  };
  struct Instance {
    // Borrowed pointers into `faces`; the instances are cleared before or together with any change
    // that could make them wrong.
    std::vector<Face*> chain;  // chosen face, then the fallback faces in order
    float size = 0;
    FT_F26Dot6 size26 = 0;
    FontMetrics metrics;
  };
  struct Glyph {
    bool valid = false;
    float advance = 0;
    int left = 0, top = 0, width = 0, height = 0;
    // Page -1 marks a glyph without pixels, such as a space: it advances the pen but gets no quad.
    int page = -1, px = 0, py = 0;
  };
  struct Page {
    std::vector<byte> pixels = std::vector<byte>(size_t(kPageSize) * kPageSize * 4, 0);
    // Packing starts at 1 and leaves one empty pixel between glyphs, so that filtered sampling
    // does not pick up a neighbour.
    int shelf_x = 1, shelf_y = 1, shelf_height = 0;
    bool dirty = true;
    std::vector<std::pair<RenderInterface*, TextureHandle>> textures;
  };

  FT_Library library = nullptr;
  std::vector<std::unique_ptr<Face>> faces;
  std::vector<Instance> instances;
  std::map<std::tuple<String, int, int, FT_F26Dot6>, int> instance_index;
  // Keyed by face rather than by instance, so instances that share a face and size share its
  // glyphs.
  std::map<std::tuple<const Face*, FT_F26Dot6, FT_UInt>, Glyph> glyphs;
  std::vector<Page> pages;

  // At 72 dpi one point is one pixel, so the 26.6 size is in pixels. The size is state of the
  // FT_Face, shared by its instances, and must be set before loading a glyph or reading kerning.
  void SetSize(Face* face, FT_F26Dot6 size26) { FT_Set_Char_Size(face->face, 0, size26, 72, 72); }

  // Face and glyph index for a code point: the first face of the chain that has it.
  std::pair<Face*, FT_UInt> Lookup(const Instance& inst, char32_t c) {
    for (Face* f : inst.chain) {
      FT_UInt index = FT_Get_Char_Index(f->face, FT_ULong(c));
      if (index) return {f, index};
    }
    return {nullptr, 0};
  }

  // The result, even a failed load with zero advance, is cached, so a glyph is tried once.
  // References stay valid until Reset, because map nodes do not move when others are inserted.
  const Glyph& GetGlyph(Face* face, FT_F26Dot6 size26, FT_UInt index, uint64_t& generation) {
    auto key = std::make_tuple(static_cast<const Face*>(face), size26, index);
    auto it = glyphs.find(key);
    if (it != glyphs.end()) return it->second;
    Glyph g;
    SetSize(face, size26);
    if (FT_Load_Glyph(face->face, index, FT_LOAD_NO_HINTING) == 0) {
      FT_GlyphSlot slot = face->face->glyph;
      g.valid = true;
      // The linear advance is 16.16 fixed point and unhinted: 491520 / 65536 gives 7.5 pixels.
      g.advance = float(slot->linearHoriAdvance) / 65536.f;
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 && slot->bitmap.width > 0 && slot->bitmap.rows > 0 &&
          slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = int(slot->bitmap.width);
        g.height = int(slot->bitmap.rows);
        Place(g, slot->bitmap);
        ++generation;
      }
    }
    return glyphs.emplace(key, g).first->second;
  }

  // Packs glyphs left to right on shelves as tall as their tallest glyph. Only the last page is
  // filled; earlier pages are not searched for room.
  void Place(Glyph& g, const FT_Bitmap& bitmap) {
    // A glyph that cannot fit even on an empty page keeps its advance but gets no page. At most
    // 510 pixels fit, since 1 + 510 + 1 = 512.
    if (g.width + 2 > kPageSize || g.height + 2 > kPageSize) {
      g.width = g.height = 0;
      return;
    }
    if (pages.empty()) pages.emplace_back();
    Page* page = &pages.back();
    // Example: 10 pixels at shelf_x 505 would need 516, so the glyph starts a new shelf; below a
    // first shelf 20 high that is y = 1 + 20 + 1 = 22.
    if (page->shelf_x + g.width + 1 > kPageSize) {
      page->shelf_x = 1;
      page->shelf_y += page->shelf_height + 1;
      page->shelf_height = 0;
    }
    if (page->shelf_y + g.height + 1 > kPageSize) {
      pages.emplace_back();
      page = &pages.back();
    }
    g.page = int(pages.size() - 1);
    g.px = page->shelf_x;
    g.py = page->shelf_y;
    page->shelf_x += g.width + 1;
    page->shelf_height = std::max(page->shelf_height, g.height);
    for (int y = 0; y < g.height; ++y)
      for (int x = 0; x < g.width; ++x) {
        // Rows are `pitch` bytes apart, which need not equal the glyph's width.
        byte a = bitmap.buffer[y * bitmap.pitch + x];
        byte* p = &page->pixels[(size_t(g.py + y) * kPageSize + size_t(g.px + x)) * 4];
        p[0] = p[1] = p[2] = p[3] = a;  // white, premultiplied
      }
    page->dirty = true;
  }
};

FontEngine::FontEngine() : impl_(std::make_unique<Impl>()) {}
FontEngine::~FontEngine() {
  // Textures are released by Shutdown; at process exit only FreeType is freed.
  for (auto& f : impl_->faces) FT_Done_Face(f->face);
  // The library goes last, because closing a face still needs it.
  if (impl_->library) FT_Done_FreeType(impl_->library);
}

bool FontEngine::HasFaces() const { return !impl_->faces.empty(); }

// Copies the data, so the caller may free it afterwards. Returns false, with no face added, for
// empty or unreadable data and for fonts without scalable outlines.
bool FontEngine::AddFace(Span<const byte> data, int face_index, const String& family, Style::FontStyle style,
                         int weight, bool fallback) {
  auto& m = *impl_;
  if (data.empty()) return false;
  if (!m.library && FT_Init_FreeType(&m.library) != 0) return false;
  auto face = std::make_unique<Impl::Face>();
  face->bytes.assign(data.begin(), data.end());
  if (FT_New_Memory_Face(m.library, face->bytes.data(), FT_Long(face->bytes.size()), face_index, &face->face) != 0)
    return false;
  if (!FT_IS_SCALABLE(face->face)) {
    FT_Done_Face(face->face);
    return false;
  }
  // Makes the character lookup take Unicode code points.
  FT_Select_Charmap(face->face, FT_ENCODING_UNICODE);
  face->family = Lower(family.empty() && face->face->family_name ? String(face->face->family_name) : family);
  face->style = style;
  // Weight 0 means that the font decides: 700 if it is flagged bold, otherwise 400.
  face->weight = weight == 0 ? ((face->face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400) : weight;
  face->fallback = fallback;
  m.faces.push_back(std::move(face));
  // A new face can change the best match or the fallback chain, so earlier choices are dropped.
  // Cached glyphs stay valid, as the existing faces do not move.
  m.instances.clear();
  m.instance_index.clear();
  return true;
}

// The render interfaces that own textures must still be alive here. Instances and glyphs refer to
// faces and go first; the library stays open for later AddFace calls.
void FontEngine::Reset() {
  auto& m = *impl_;
  for (auto& page : m.pages)
    for (auto& [ri, handle] : page.textures)
      if (handle) ri->ReleaseTexture(handle);
  m.pages.clear();
  m.glyphs.clear();
  m.instances.clear();
  m.instance_index.clear();
  for (auto& f : m.faces) FT_Done_Face(f->face);
  m.faces.clear();
  ++atlas_generation_;
}

int FontEngine::GetInstance(const String& family, int weight, Style::FontStyle style, float size_px) {
  auto& m = *impl_;
  // The negated comparison also rejects NaN.
  if (m.faces.empty() || !(size_px > 0) || size_px > 4096) return -1;
  // Sizes are rounded to 1/64 pixel, so nearly equal ones share an instance: 13.3 * 64 = 851.2
  // becomes 851.
  FT_F26Dot6 size26 = FT_F26Dot6(std::lround(size_px * 64));
  if (size26 < 1) size26 = 1;
  String fam = Lower(family);
  auto key = std::make_tuple(fam, weight, int(style), size26);
  if (auto it = m.instance_index.find(key); it != m.instance_index.end()) return it->second;

  Impl::Face* best = nullptr;
  // A matching style counts before weight distance, and a tie goes to the heavier face: for 500,
  // 600 beats 400. On a full tie the face added first stays.
  auto better = [&](Impl::Face* f) {
    if (!best) return true;
    bool fs = f->style == style, bs = best->style == style;
    if (fs != bs) return fs;
    int fd = std::abs(f->weight - weight), bd = std::abs(best->weight - weight);
    if (fd != bd) return fd < bd;
    return f->weight > best->weight;
  };
  for (auto& f : m.faces)
    if (f->family == fam && better(f.get())) best = f.get();
  Impl::Instance inst;
  if (best) inst.chain.push_back(best);
  for (auto& f : m.faces)
    if (f->fallback && f.get() != best) inst.chain.push_back(f.get());
  // With neither a family match nor a fallback face, the first face added is used.
  if (inst.chain.empty()) inst.chain.push_back(m.faces.front().get());
  inst.size = float(size26) / 64.f;
  inst.size26 = size26;
  FT_Face primary = inst.chain.front()->face;
  // Design units to pixels: an ascender of 1900 in a 2048-unit em at 16 px is 14.84. FreeType
  // gives the descender as negative, so its sign is flipped below.
  float scale = inst.size / float(primary->units_per_EM);
  inst.metrics.ascent = float(primary->ascender) * scale;
  inst.metrics.descent = -float(primary->descender) * scale;
  inst.metrics.line_height = float(primary->height) * scale;
  m.instances.push_back(std::move(inst));
  int id = int(m.instances.size() - 1);
  m.instance_index[key] = id;
  return id;
}

FontMetrics FontEngine::Metrics(int instance) {
  if (instance < 0 || size_t(instance) >= impl_->instances.size()) return {};
  return impl_->instances[size_t(instance)].metrics;
}

float FontEngine::Measure(int instance, std::u32string_view text, float letter_spacing) {
  auto& m = *impl_;
  if (instance < 0 || size_t(instance) >= m.instances.size()) return 0;
  const auto& inst = m.instances[size_t(instance)];
  float width = 0;
  Impl::Face* prev_face = nullptr;
  FT_UInt prev = 0;
  for (char32_t c : text) {
    auto [face, index] = m.Lookup(inst, c);
    if (!face) continue;  // no face has it: skipped
    // Kerning pairs exist only within one face, so a switch to a fallback face gets none.
    if (face == prev_face && prev && FT_HAS_KERNING(face->face)) {
      FT_Vector k;
      m.SetSize(face, inst.size26);
      if (FT_Get_Kerning(face->face, prev, index, FT_KERNING_UNFITTED, &k) == 0) width += float(k.x) / 64.f;
    }
    const auto& g = m.GetGlyph(face, inst.size26, index, atlas_generation_);
    width += g.advance + letter_spacing;
    prev_face = face;
    prev = index;
  }
  return width;
}

// Pen movement must stay the same as in Measure, or the drawn text would not fill the width that
// layout reserved.
void FontEngine::BuildMesh(int instance, std::u32string_view text, float letter_spacing, float x, float baseline,
                           ColourbPremultiplied colour, TextMesh& mesh) {
  auto& m = *impl_;
  if (instance < 0 || size_t(instance) >= m.instances.size()) return;
  const auto inst = m.instances[size_t(instance)];
  float pen = x;
  Impl::Face* prev_face = nullptr;
  FT_UInt prev = 0;
  for (char32_t c : text) {
    auto [face, index] = m.Lookup(inst, c);
    if (!face) continue;
    if (face == prev_face && prev && FT_HAS_KERNING(face->face)) {
      FT_Vector k;
      m.SetSize(face, inst.size26);
      if (FT_Get_Kerning(face->face, prev, index, FT_KERNING_UNFITTED, &k) == 0) pen += float(k.x) / 64.f;
    }
    const Impl::Glyph g = m.GetGlyph(face, inst.size26, index, atlas_generation_);
    if (g.page >= 0 && g.width > 0) {
      // Only the quad is snapped to whole pixels. The pen keeps its fraction, so rounding errors
      // do not add up along the text.
      float gx = std::round(pen) + float(g.left);
      float gy = std::round(baseline) - float(g.top);
      float inv = 1.f / float(kPageSize);
      mesh.AddQuad(g.page, {gx, gy}, {gx + float(g.width), gy + float(g.height)},
                   {float(g.px) * inv, float(g.py) * inv}, {float(g.px + g.width) * inv, float(g.py + g.height) * inv},
                   colour);
    }
    pen += g.advance + letter_spacing;
    prev_face = face;
    prev = index;
  }
}

// Uploads the whole page once per render interface. A changed page first releases its textures for
// all interfaces, so handles returned earlier for it must not be used again.
TextureHandle FontEngine::PageTexture(int page_index, RenderInterface* ri) {
  auto& m = *impl_;
  if (page_index < 0 || size_t(page_index) >= m.pages.size() || !ri) return 0;
  auto& page = m.pages[size_t(page_index)];
  if (page.dirty) {
    for (auto& [owner, handle] : page.textures)
      if (handle) owner->ReleaseTexture(handle);
    page.textures.clear();
    page.dirty = false;
  }
  for (auto& [owner, handle] : page.textures)
    if (owner == ri) return handle;
  TextureHandle handle = ri->GenerateTexture(Span<const byte>(page.pixels.data(), page.pixels.size()),
                                             Vector2i(kPageSize, kPageSize));
  page.textures.emplace_back(ri, handle);
  return handle;
}

void TextMesh::AddQuad(int page, Vector2f p0, Vector2f p1, Vector2f uv0, Vector2f uv1, ColourbPremultiplied colour) {
  Page* target = nullptr;
  for (auto& p : pages)
    if (p.page == page) target = &p;
  if (!target) {
    pages.push_back({page, {}, {}});
    target = &pages.back();
  }
  // Indices count from the start of this page's vertices: its second quad has base 4 and gives 4,
  // 5, 6, 4, 6, 7.
  int base = int(target->vertices.size());
  target->vertices.push_back({{p0.x, p0.y}, colour, {uv0.x, uv0.y}});
  target->vertices.push_back({{p1.x, p0.y}, colour, {uv1.x, uv0.y}});
  target->vertices.push_back({{p1.x, p1.y}, colour, {uv1.x, uv1.y}});
  target->vertices.push_back({{p0.x, p1.y}, colour, {uv0.x, uv1.y}});
  for (int i : {0, 1, 2, 0, 2, 3}) target->indices.push_back(base + i);
}

std::u32string DecodeUtf8(std::string_view text) {
  std::string valid;
  // Malformed bytes become U+FFFD first, because utf8to32 throws on invalid input.
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  std::u32string out;
  utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

String EncodeUtf8(std::u32string_view text) {
  String out;
  for (char32_t c : text) {
    // Surrogates and values past the Unicode range are replaced, as append would throw on them.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    utf8::append(c, std::back_inserter(out));
  }
  return out;
}

// One-to-one mapping for Latin and Cyrillic ranges; other characters are returned unchanged, so
// the text keeps its length.
char32_t ToUpper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  // Here capitals are even and the small letter follows, so clearing the low bit is enough: U+0101
  // becomes U+0100.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~char32_t(1);
  // In these ranges capitals are odd instead: U+013A becomes U+0139.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return c & ~char32_t(1);
  return c;
}

char32_t ToLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return c | 1;
  return c;
}

}  // namespace Rml::detail
