#pragma once
// Font faces from memory (FreeType), chosen by family and nearest weight with
// fallback faces for missing glyphs, and glyph atlas pages of premultiplied
// white handed to the render interface with GenerateTexture.
#include <string_view>

#include "internal.h"

namespace Rml::detail {

struct FontMetrics {
  float ascent = 0;
  float descent = 0;  // positive, below the baseline
  float line_height = 0;
};

// Glyph quads of one text run, grouped by atlas page.
struct TextMesh {
  struct Page {
    int page = 0;
    std::vector<Vertex> vertices;
    std::vector<int> indices;
  };
  std::vector<Page> pages;
  void AddQuad(int page, Vector2f p0, Vector2f p1, Vector2f uv0, Vector2f uv1, ColourbPremultiplied colour);
};

class FontEngine {
 public:
  FontEngine();
  ~FontEngine();
  bool AddFace(Span<const byte> data, int face_index, const String& family, Style::FontStyle style, int weight,
               bool fallback);
  // Forgets every face and releases the atlas textures.
  void Reset();
  // An instance id for the family (exact, case-insensitive), style and nearest
  // weight at this size; -1 when no face at all is loaded.
  int GetInstance(const String& family, int weight, Style::FontStyle style, float size_px);
  FontMetrics Metrics(int instance);
  // Width of the text with kerning and letter-spacing after every glyph.
  float Measure(int instance, std::u32string_view text, float letter_spacing);
  // Appends the glyph quads of the text with its baseline at (x, baseline).
  void BuildMesh(int instance, std::u32string_view text, float letter_spacing, float x, float baseline,
                 ColourbPremultiplied colour, TextMesh& mesh);
  // The texture of an atlas page for this render interface, generated again
  // after the page gained glyphs.
  TextureHandle PageTexture(int page, RenderInterface* render_interface);
  // Changes whenever a page gained glyphs (text geometry keys include it).
  uint64_t AtlasGeneration() const { return atlas_generation_; }
  bool HasFaces() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t atlas_generation_ = 0;
};

std::u32string DecodeUtf8(std::string_view text);
String EncodeUtf8(std::u32string_view text);
char32_t ToUpper(char32_t c);
char32_t ToLower(char32_t c);

}  // namespace Rml::detail
