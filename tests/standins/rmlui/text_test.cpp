// Text through FreeType: faces from memory, weights, fallbacks, transforms,
// letter-spacing and the glyph atlas, compared with HarfBuzz's hb-shape.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <regex>

#include "rmlui_test_support.h"

namespace {

using rmlui_test::kFontDir;
using rmlui_test::RmlFixture;

// Sum of the advances hb-shape gives for the text, in font units.
std::optional<long> HbAdvance(const std::string& font, const std::string& text) {
  // Font and text are placed between single quotes for the shell, so neither may contain one.
  std::string command = "hb-shape --no-glyph-names --output-format=json '" + std::string(kFontDir) + font + "' '" + text + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Opening the pipe succeeds even when the tool is absent, as the shell starts anyway. Its
  // non-zero exit status is what reveals that.
  if (pclose(pipe) != 0) return std::nullopt;
  long sum = 0;
  std::regex ax("\"ax\":(-?[0-9]+)");
  // Adds the "ax" number of each glyph object in the JSON, negative values included: advances of
  // 10 and 20 give 30.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), ax); it != std::sregex_iterator(); ++it)
    sum += std::stol((*it)[1]);
  return sum;
}

// Opens a face directly through FreeType, as a reference independent of the library under test. A
// null face means the file was missing or unreadable. The bytes stay a member because FreeType
// reads from that memory for as long as the face is open.
struct FreeTypeFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::vector<Rml::byte> bytes;
  explicit FreeTypeFace(const std::string& file) {
    // An absolute path is used as it is; other names are taken relative to the Roboto directory.
    bytes = rmlui_test::ReadFile(file[0] == '/' ? file : std::string(kFontDir) + file);
    FT_Init_FreeType(&library);
    if (!bytes.empty()) FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), 0, &face);
  }
  ~FreeTypeFace() {
    // The face has to go before the library that owns it.
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
};

class Text : public RmlFixture {
 protected:
  void SetUp() override {
    // Fonts can only be loaded after the base has initialised the library.
    RmlFixture::SetUp();
    // Only the two regular faces are fallbacks, the condensed one first. Skipping here also skips
    // the test body, while TearDown still runs.
    if (!LoadFont("RobotoCondensed-Regular.ttf", "Roboto Condensed", 400, true) ||
        !LoadFont("RobotoCondensed-Bold.ttf", "Roboto Condensed", 700, false) ||
        !LoadFont("RobotoTTF/Roboto-Regular.ttf", "Roboto", 400, true))
      GTEST_SKIP() << "fonts-roboto-unhinted is not installed";
  }

  // The extra declarations land after text-transform in the same rule, so they can override the
  // uppercase default. The text is inserted as markup and has to be escaped by the caller where
  // needed.
  Rml::ElementDocument* Label(const std::string& text, const std::string& extra = "") {
    return Load(R"(<rml><head><style>
      body { font-family: "Roboto Condensed"; font-weight: 700; font-size: 17.333dp; }
      #label { text-transform: uppercase; )" + extra + R"( }
    </style></head><body><span id='label'>)" + text + "</span></body></rml>");
  }

  // Sums over all text draws, because a line may be split across several of them.
  size_t TextQuads() {
    size_t quads = 0;
    for (auto& d : renderer.TextDraws()) quads += renderer.Quads(d);
    return quads;
  }
};

TEST_F(Text, UppercaseLatinMatchesHarfBuzzAdvances) {
  auto* doc = Label("settings");
  ASSERT_NE(doc, nullptr);
  Frame();
  EXPECT_EQ(TextQuads(), 8u);
  auto hb = HbAdvance("RobotoCondensed-Bold.ttf", "SETTINGS");
  // A missing hb-shape fails the test instead of skipping it, unlike missing fonts.
  ASSERT_TRUE(hb) << "hb-shape (libharfbuzz-bin) did not run";
  FreeTypeFace bold("RobotoCondensed-Bold.ttf");
  ASSERT_NE(bold.face, nullptr);
  // Font units divided by the units per em give ems, and the font size turns those into pixels: a
  // sum of four ems would be about 69.3.
  float expected = float(*hb) * 17.333f / float(bold.face->units_per_EM);
  float width = doc->GetElementById("label")->GetOffsetWidth();
  EXPECT_NEAR(width, expected, 1.0f);
  // Keeps the comparison from passing on two widths near zero.
  EXPECT_GT(width, 40.f);
}

TEST_F(Text, UppercaseCyrillicAndLetterSpacing) {
  auto* doc = Label("играть");
  ASSERT_NE(doc, nullptr);
  Frame();
  // One quad for each of the six letters, so the uppercase mapping works beyond ASCII and no glyph
  // is dropped.
  EXPECT_EQ(TextQuads(), 6u);
  float plain = doc->GetElementById("label")->GetOffsetWidth();
  EXPECT_GT(plain, 40.f);
  doc->GetElementById("label")->SetProperty("letter-spacing", "2px");
  Frame();
  // The spacing is added after each letter, the last one included: 6 * 2 = 12.
  EXPECT_NEAR(doc->GetElementById("label")->GetOffsetWidth(), plain + 12.f, 0.01f);
}

TEST_F(Text, GlyphsTheFaceLacksComeFromTheFallbackFace) {
  FreeTypeFace bold("RobotoCondensed-Bold.ttf");
  FreeTypeFace roboto("RobotoTTF/Roboto-Regular.ttf");
  FreeTypeFace condensed("RobotoCondensed-Regular.ttf");
  FreeTypeFace regular("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(bold.face && roboto.face && condensed.face);
  if (!regular.face) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  // A third fallback face, at weight 400, after the two Roboto ones.
  auto dejavu = rmlui_test::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(Rml::LoadFontFace(Rml::Span<const Rml::byte>(dejavu.data(), dejavu.size()), 0, "DejaVu Sans",
                                Rml::Style::FontStyle::Normal, Rml::Style::FontWeight::Normal, true));
  // A character that only that fallback has.
  FT_ULong missing = 0;
  // FreeType sets the index to 0 when the character map is exhausted, which ends the loop below.
  FT_UInt index;
  // Looks for the first character above the space that DejaVu has and the three Roboto faces lack,
  // so that only the last fallback can supply it.
  for (FT_ULong c = FT_Get_First_Char(regular.face, &index); index; c = FT_Get_Next_Char(regular.face, c, &index))
    if (c > 0x20 && !FT_Get_Char_Index(bold.face, c) && !FT_Get_Char_Index(condensed.face, c) &&
        !FT_Get_Char_Index(roboto.face, c)) {
      missing = c;
      break;
    }
  ASSERT_NE(missing, 0u);
  char32_t ch = char32_t(missing);
  // Encodes the code point as UTF-8 by hand, with the length chosen by its range. For example,
  // U+0416 takes the two-byte form: C0 | 10 = D0, then 80 | 16 = 96, in hexadecimal.
  std::string utf8;
  if (ch < 0x80) utf8 = char(ch);
  else if (ch < 0x800) utf8 = {char(0xC0 | (ch >> 6)), char(0x80 | (ch & 0x3F))};
  else if (ch < 0x10000)
    utf8 = {char(0xE0 | (ch >> 12)), char(0x80 | ((ch >> 6) & 0x3F)), char(0x80 | (ch & 0x3F))};
  else
    utf8 = {char(0xF0 | (ch >> 18)), char(0x80 | ((ch >> 12) & 0x3F)), char(0x80 | ((ch >> 6) & 0x3F)), char(0x80 | (ch & 0x3F))};
  // Uppercasing is switched off, since it could swap the character for one that another face has.
  auto* doc = Label(utf8, "text-transform: none;");
  ASSERT_NE(doc, nullptr);
  Frame();
  EXPECT_EQ(TextQuads(), 1u) << "U+" << std::hex << missing;
  // The size is in 1/64 points, and at 72 dpi a point is a pixel: 17.333 * 64 rounds to 1109. A
  // width of 0 means the same as the height.
  FT_Set_Char_Size(regular.face, 0, FT_F26Dot6(std::lround(17.333f * 64)), 72, 72);
  FT_Load_Char(regular.face, missing, FT_LOAD_NO_HINTING);
  // The linear advance is an unhinted 16.16 fixed-point number, so dividing by 65536 gives pixels.
  EXPECT_NEAR(doc->GetElementById("label")->GetOffsetWidth(), float(regular.face->glyph->linearHoriAdvance) / 65536.f, 0.01f);
}

TEST_F(Text, AtlasPagesArePremultipliedWhiteAndNearestWeightIsChosen) {
  // The family is written in lower case on purpose: it must still match the faces registered as
  // "Roboto Condensed".
  auto* doc = Load(R"(<rml><head><style>
    body { font-family: "roboto condensed"; font-size: 20px; }
    #medium { font-weight: 600; } #light { font-weight: 300; }
  </style></head><body><p id='medium'>Wg</p><p id='light'>Wg</p><p id='bold' style='font-weight: 700'>Wg</p>
  <p id='regular'>Wg</p></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  ASSERT_FALSE(renderer.generated_pixels.empty());
  for (auto& [handle, pixels] : renderer.generated_pixels) {
    bool any = false;
    for (size_t i = 0; i < pixels.size(); i += 4) {
      // White scaled by coverage has all four bytes equal, so a mismatch means the page was not
      // premultiplied or is not white.
      ASSERT_TRUE(pixels[i] == pixels[i + 3] && pixels[i + 1] == pixels[i + 3] && pixels[i + 2] == pixels[i + 3]);
      // An all-zero page would satisfy the equality check too, so some coverage is required as
      // well.
      any |= pixels[i + 3] != 0;
    }
    EXPECT_TRUE(any);
  }
  // Measures the text node, because the paragraph is a block and is as wide as its container
  // whatever the weight.
  auto width = [&](const char* id) {
    Rml::Element* p = doc->GetElementById(id);
    return p->GetChild(0)->GetOffsetWidth();
  };
  EXPECT_FLOAT_EQ(width("medium"), width("bold")) << "600 is nearest to 700";
  EXPECT_FLOAT_EQ(width("light"), width("regular")) << "300 is nearest to 400";
  // If both weights had the same width, the two equalities above would prove nothing.
  EXPECT_NE(width("regular"), width("bold"));
}

TEST_F(Text, LinesWrapAndPreKeepsLineFeeds) {
  auto* doc = Load(R"(<rml><head><style>
    body { font-family: "Roboto"; font-size: 16px; line-height: 20px; }
    #narrow { width: 60px; }
    #pre { white-space: pre; }
    #nowrap { width: 60px; white-space: nowrap; }
    #factor { line-height: 2; } #small { font-size: 10px; }
  </style></head><body><div id='narrow'>one two three four</div><div id='pre'>a
b
c</div><div id='nowrap'>one two three four</div><div id='factor'><div id='small'>x</div></div></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  EXPECT_EQ(doc->GetElementById("narrow")->GetOffsetHeight(), 60.f) << "three lines of 20px";
  EXPECT_EQ(doc->GetElementById("pre")->GetOffsetHeight(), 60.f);
  // Same text and width as the wrapped case, but it stays on a single 20px line and overflows.
  EXPECT_EQ(doc->GetElementById("nowrap")->GetOffsetHeight(), 20.f);
  // The factor applies to the child's own 10px font, giving 20. Inheriting a length computed from
  // the parent's larger font would give more.
  EXPECT_EQ(doc->GetElementById("small")->GetOffsetHeight(), 20.f) << "a unitless line-height is inherited as a factor";
}

TEST_F(Text, InlineElementsTakeTheirPaddingAtStartAndEnd) {
  // The first line holds the same word without padding as a reference. In the second line the
  // spans touch in the markup, so no space adds to the distances.
  auto* doc = Load(R"(<rml><head><style>
    body { font-family: "Roboto"; font-size: 16px; line-height: 20px; }
    #badge { padding: 2px 5px; margin-left: 3px; background-color: #c8322b; }
  </style></head><body><div><span id='plain'>Restart</span></div>
    <div><span id='before'>Fps</span><span id='badge'>Restart</span><span id='after'>x</span></div></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  auto* plain = doc->GetElementById("plain");
  auto* badge = doc->GetElementById("badge");
  auto* before = doc->GetElementById("before");
  auto* after = doc->GetElementById("after");
  // Horizontal padding counts towards the inline box on both sides: 5 + 5.
  EXPECT_NEAR(badge->GetOffsetWidth(), plain->GetOffsetWidth() + 10.f, 0.01f);
  EXPECT_NEAR(badge->GetAbsoluteLeft(), before->GetAbsoluteLeft() + before->GetOffsetWidth() + 3.f, 0.01f);
  // The badge has no right margin, so the next span begins exactly where its padding ends.
  EXPECT_NEAR(after->GetAbsoluteLeft(), badge->GetAbsoluteLeft() + badge->GetOffsetWidth(), 0.01f);
  EXPECT_NEAR(badge->GetOffsetHeight(), plain->GetOffsetHeight() + 4.f, 0.01f);
  // Its text sits inside the padding, and the red plate is drawn behind it.
  Rml::Element* text = badge->GetChild(0);
  EXPECT_NEAR(text->GetAbsoluteLeft(), badge->GetAbsoluteLeft() + 5.f, 0.01f);
  // The plate starts at the outer corner of the padding, not at the text, and its colour tells it
  // apart from a glyph draw.
  const auto* plate = renderer.DrawAt(badge->GetAbsoluteLeft(), badge->GetAbsoluteTop());
  ASSERT_NE(plate, nullptr);
  EXPECT_EQ(renderer.geometry.at(plate->geometry).vertices[0].colour.red, 0xc8);
}

}  // namespace
