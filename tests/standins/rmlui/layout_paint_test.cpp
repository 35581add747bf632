// Layout and painting, seen through the recording render interface.
#include <cmath>
#include <numbers>

#include "rmlui_test_support.h"

namespace {

using rmlui_test::RmlFixture;

// The ids carry fixed dp widths, so each left edge follows from the ones before it: 20, then 20 +
// 160 + 10.667 = 190.667, then 190.667 + 72 + 10.667 = 273.333. The fractional gap and top check
// that positions are not rounded to whole pixels.
constexpr const char* kTabBar = R"(<rml><head><style>
  #bar-tabs { position: absolute; left: 20dp; top: 10.667dp; display: flex; gap: 10.667dp; }
  button { height: 30.667dp; background-color: #1f2640; }
  #settings { width: 160dp; } #dlc { width: 72dp; } #exit { width: 144dp; }
</style></head><body><div id='bar-tabs'><button id='settings'/><button id='dlc'/><button id='exit'/></div></body></rml>)";

class LayoutPaint : public RmlFixture {};

TEST_F(LayoutPaint, FlexRowWithGapPlacesButtonsAndScalesWithTheRatio) {
  struct Case {
    float ratio;
    // Expected left edges in context pixels, already multiplied by the ratio; widths and heights
    // are kept in dp and scaled at the point of comparison.
    float x[3];
  } cases[] = {{1.f, {20.f, 190.667f, 273.333f}}, {2.f, {40.f, 381.333f, 546.667f}}};
  auto* doc = Load(kTabBar);
  ASSERT_NE(doc, nullptr);
  const char* ids[] = {"settings", "dlc", "exit"};
  const float widths[] = {160, 72, 144};
  for (auto& c : cases) {
    // The ratio changes on a document that is already loaded, so this also covers the relayout of
    // every dp length. Positions and draws are only current after the Frame that follows.
    context->SetDensityIndependentPixelRatio(c.ratio);
    Frame();
    for (int i = 0; i < 3; ++i) {
      Rml::Element* b = doc->GetElementById(ids[i]);
      EXPECT_NEAR(b->GetAbsoluteLeft(), c.x[i], 0.01f) << ids[i] << " at " << c.ratio;
      EXPECT_NEAR(b->GetAbsoluteTop(), 10.667f * c.ratio, 0.01f);
      EXPECT_NEAR(b->GetOffsetWidth(), widths[i] * c.ratio, 0.01f);
      // The plate is drawn there: one quad from (0,0) to the button's size.
      const auto* draw = renderer.DrawAt(c.x[i], 10.667f * c.ratio);
      ASSERT_NE(draw, nullptr) << ids[i];
      const auto& g = renderer.geometry.at(draw->geometry);
      // Must be an ASSERT, since the next lines index the vertices. Four vertices mean a plain
      // rectangle, with no border or arc points.
      ASSERT_EQ(g.vertices.size(), 4u);
      // Vertices are relative to the draw's translation, so vertex 2, the corner opposite vertex
      // 0, equals the button's size and not its page position.
      EXPECT_NEAR(g.vertices[2].position.x, widths[i] * c.ratio, 0.01f);
      EXPECT_NEAR(g.vertices[2].position.y, 30.667f * c.ratio, 0.01f);
      EXPECT_EQ(g.vertices[0].colour.red, 0x1f);
    }
  }
}

// The context starts 1280 wide. Half of it less the 240dp margin puts the left edge at 400, and
// 92% of it is 1177.6, which max-width cuts to 600. At 600 wide the same rules give 300 - 240 = 60
// and 552, now below the cap, so both the clamped and the unclamped width are seen.
TEST_F(LayoutPaint, PercentagesWithNegativeMarginsAndMaxWidth) {
  auto* doc = Load(R"(<rml><head><style>
    #identity { position: absolute; left: 50%; margin-left: -240dp; width: 480dp; height: 192dp; }
    #dialog { width: 92%; max-width: 600dp; height: 10dp; }
  </style></head><body><div id='identity'/><div id='dialog'/></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  EXPECT_NEAR(doc->GetElementById("identity")->GetAbsoluteLeft(), 400.f, 0.01f);
  EXPECT_NEAR(doc->GetElementById("dialog")->GetOffsetWidth(), 600.f, 0.01f);
  context->SetDimensions({600, 720});
  Frame();
  EXPECT_NEAR(doc->GetElementById("dialog")->GetOffsetWidth(), 552.f, 0.01f);
  EXPECT_NEAR(doc->GetElementById("identity")->GetAbsoluteLeft(), 60.f, 0.01f);
}

TEST_F(LayoutPaint, OverflowClipsWithScissorCornersAndTheWheelScrolls40dp) {
  std::string rows;
  // Ten rows of 30dp make 300 pixels of content in a 100 pixel list at ratio 1; the scroll and
  // slider figures below all derive from these two heights.
  for (int i = 0; i < 10; ++i) rows += "<div class='row' id='r" + std::to_string(i) + "'/>";
  auto* doc = Load(R"(<rml><head><style>
    #list { position: absolute; left: 100px; top: 50px; width: 200px; height: 100px; overflow-y: auto; }
    .row { height: 30dp; background-color: #ff0000; }
    #outside { position: absolute; left: 0; top: 300px; width: 10px; height: 10px; background-color: #00ff00; }
    #list scrollbarvertical { width: 6px; }
    #list scrollbarvertical sliderbar { background-color: #525c7b; min-height: 20px; }
  </style></head><body><div id='list'>)" + rows + "</div><div id='outside'/></body></rml>");
  ASSERT_NE(doc, nullptr);
  Frame();
  const auto* first = renderer.DrawAt(100, 50);
  ASSERT_NE(first, nullptr);
  // The recorder copies the scissor state into each draw, so this is the state at the moment the
  // row was drawn, not at the end of the frame.
  EXPECT_TRUE(first->scissor);
  // The region is given by its corners: 100 + 200 = 300 and 50 + 100 = 150. A width and height
  // pair would read {200, 100} here and fail.
  EXPECT_EQ(first->region, Rml::Rectanglei::FromCorners({100, 50}, {300, 150}));
  const auto* outside = renderer.DrawAt(0, 300);
  ASSERT_NE(outside, nullptr);
  // The element is a sibling of the list, so the list's clip must not be in force when it is
  // drawn.
  EXPECT_FALSE(outside->scissor);
  // The slider shows a third of the track: 100 of 300 pixels.
  const auto* slider = renderer.DrawAt(294, 50);
  ASSERT_NE(slider, nullptr);
  // The scrollbar is 6px wide inside a list ending at x = 300, hence the lookup at 294. The length
  // is 100 * 100 / 300 = 33.33, above the 20px min-height, so the proportional size is what gets
  // tested.
  EXPECT_NEAR(renderer.geometry.at(slider->geometry).vertices[2].position.y, 100.f / 3.f, 0.01f);
  EXPECT_EQ(renderer.geometry.at(slider->geometry).vertices[0].colour.red, 0x52);

  // Only the rows are sized in dp. At 1.5 the content grows to 450 pixels while the list, in px,
  // stays 100 high, so the scroll step, range and slider length must all be worked out again.
  for (float ratio : {1.f, 1.5f}) {
    context->SetDensityIndependentPixelRatio(ratio);
    Rml::Element* list = doc->GetElementById("list");
    // Each pass starts from the top, because the expectations below assume exactly one wheel step
    // from zero.
    list->SetScrollTop(0);
    Frame();
    // The wheel event carries no position of its own; the last mouse position, here inside the
    // list, selects what scrolls.
    context->ProcessMouseMove(150, 100, 0);
    context->ProcessMouseWheel(Rml::Vector2f(0, 1), 0);
    Frame();
    EXPECT_NEAR(list->GetScrollTop(), 40.f * ratio, 0.01f);
    EXPECT_NEAR(doc->GetElementById("r0")->GetAbsoluteTop(), 50.f - 40.f * ratio, 0.01f);
    // The first row now lies wholly above the clip: at ratio 1 it covers y = 10 to 40 and the list
    // begins at 50. It is still submitted at its scrolled position, and hiding it is left to the
    // scissor.
    EXPECT_NE(renderer.DrawAt(100, 50.f - 40.f * ratio), nullptr);
    // The range is the content height less the visible height: 200 at ratio 1 and 350 at 1.5.
    float max_scroll = 300.f * ratio - 100.f;
    // At 1.5 the length is 10000 / 450 = 22.2, still over the 20px minimum, so the max does not
    // take effect for either ratio.
    float slider_length = std::max(20.f, 100.f * 100.f / (300.f * ratio));
    // The slider travels the free part of the track in proportion to the scroll: 66.67 * 40 / 200
    // = 13.33. At 1.5 it is 77.78 * 60 / 350, again 13.33, so both ratios expect y = 63.33.
    EXPECT_NE(renderer.DrawAt(294, 50.f + (100.f - slider_length) * 40.f * ratio / max_scroll), nullptr);
    // Five steps up from one step down would overshoot by four, so an exact zero proves the clamp.
    context->ProcessMouseWheel(Rml::Vector2f(0, -5), 0);
    // Update is enough here, as only the scroll offset is read and no draws are inspected.
    context->Update();
    EXPECT_EQ(list->GetScrollTop(), 0.f) << "scrolling stops at the top";
  }
}

// The product applies right to left: move the centre to the origin, apply m, move back. Swapping
// the two translations would turn the element about another point.
Rml::Matrix4f AroundCentre(const Rml::Matrix4f& m, float cx, float cy) {
  return Rml::Matrix4f::Translate(cx, cy, 0) * m * Rml::Matrix4f::Translate(-cx, -cy, 0);
}

// Compares the stored elements one by one with a tolerance, since the expected values come from
// separately computed sines and tangents. EXPECT rather than ASSERT lets one run report every
// element that differs.
void ExpectMatrixNear(const Rml::Matrix4f& a, const Rml::Matrix4f& b) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.data()[i], b.data()[i], 1e-3f) << "element " << i;
}

TEST_F(LayoutPaint, TransformsReachSetTransformAsTheirMatrices) {
  auto* doc = Load(R"(<rml><head><style>
    div { position: absolute; width: 20px; height: 2px; background-color: #fff; }
    #cross { left: 100px; top: 40px; transform: rotate(45deg); }
    #plate { left: 300px; top: 60px; width: 160px; height: 30px; transform: skewX(-15deg); }
    #plain { left: 0; top: 0; }
  </style></head><body><div id='cross'/><div id='plate'/><div id='plain'/></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  const float pi = std::numbers::pi_v<float>;
  float c = std::cos(pi / 4), s = std::sin(pi / 4);
  float rotation[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // column-major
  // In column-major order index 4 is the first row of the second column, so x gains tan(-15deg) *
  // y and y is left alone.
  float skew[16] = {1, 0, 0, 0, std::tan(-pi / 12), 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The lookup uses the untransformed corner: the translation stays the layout position and the
  // rotation arrives only through SetTransform.
  const auto* cross = renderer.DrawAt(100, 40);
  const auto* plate = renderer.DrawAt(300, 60);
  const auto* plain = renderer.DrawAt(0, 0);
  ASSERT_TRUE(cross && plate && plain);
  // The optionals are dereferenced below, so an element drawn without a matrix has to stop the
  // test here.
  ASSERT_TRUE(cross->transform && plate->transform);
  // The centre is the corner plus half the size: 100 + 20 / 2 = 110 and 40 + 2 / 2 = 41. For the
  // plate it is 300 + 80 = 380 and 60 + 15 = 75.
  ExpectMatrixNear(*cross->transform, AroundCentre(Rml::Matrix4f::FromColumnMajor(rotation), 110, 41));
  ExpectMatrixNear(*plate->transform, AroundCentre(Rml::Matrix4f::FromColumnMajor(skew), 380, 75));
  EXPECT_FALSE(plain->transform.has_value()) << "an untransformed element draws with no matrix";
  // The rotated bar's centre stays where it is.
  Rml::Vector2f centre = cross->transform->TransformPoint({110, 41});
  EXPECT_NEAR(centre.x, 110, 1e-3f);
  EXPECT_NEAR(centre.y, 41, 1e-3f);
}

// The recorder's counters are running totals that Frame does not reset, so the test takes the
// count after the first frame and compares later frames with it.
TEST_F(LayoutPaint, GeometryIsCompiledOnceAndAgainOnlyWhenItChanges) {
  auto* doc = Load(R"(<rml><head><style>
    div { height: 10px; background-color: #fff; }
    .red { background-color: #f00; }
  </style></head><body><div id='a'/><div id='b'/></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  int after_first = renderer.compiled;
  // A lower bound only: the two plates each need geometry, and the exact number does not matter to
  // the checks that follow.
  EXPECT_GE(after_first, 2);
  Frame();
  Frame();
  EXPECT_EQ(renderer.compiled, after_first);
  doc->GetElementById("a")->SetClass("red", true);
  Frame();
  // Only the recoloured element is rebuilt; the other keeps its handle. The matching single
  // release shows that the replaced geometry is given back and not left behind.
  EXPECT_EQ(renderer.compiled, after_first + 1);
  EXPECT_EQ(renderer.released, 1);
}

TEST_F(LayoutPaint, RoundedBordersOpacityAndDocumentsInShowOrder) {
  // Load also shows the document, so the order of these two calls sets the drawing order that is
  // checked first.
  auto* back = Load(R"(<rml><body><div id='x' style='position: absolute; left: 5px; top: 5px; width: 40px;
      height: 20px; border-radius: 6px; border-left: 3px #f2701f; background-color: #ffffff; opacity: 0.5'/></body></rml>)",
                    "back.rml");
  auto* front = Load(R"(<rml><body><div style='position: absolute; left: 7px; top: 7px; width: 1px; height: 1px;
      background-color: #000'/></body></rml>)", "front.rml");
  ASSERT_TRUE(back && front);
  Frame();
  ASSERT_GE(renderer.draws.size(), 2u);
  EXPECT_NEAR(renderer.draws.back().translation.x, 7.f, 0.01f) << "the document shown last is drawn last";
  const auto* x = renderer.DrawAt(5, 5);
  ASSERT_NE(x, nullptr);
  const auto& g = renderer.geometry.at(x->geometry);
  // Two square shapes, background and border, would need only 4 + 4 vertices, so more than 8 means
  // the corners were subdivided.
  EXPECT_GT(g.vertices.size(), 8u) << "rounded corners have arc points";
  bool orange = false, half_white = false;
  for (auto& v : g.vertices) {
    // Half of 255 rounds to 128 for alpha, and premultiplied white has its colour channels equal
    // to alpha.
    if (v.colour.alpha == 128 && v.colour.red == 128) half_white = true;  // premultiplied
    // Border colour f2701f at half opacity: red 242 becomes 121 and green 112 becomes 56.
    if (v.colour.alpha == 128 && v.colour.red == 121 && v.colour.green == 56) orange = true;
  }
  EXPECT_TRUE(half_white);
  EXPECT_TRUE(orange) << "the left border, premultiplied at half opacity";
  // The document is already visible, so this call changes only the stacking order.
  back->Show();
  Frame();
  EXPECT_NEAR(renderer.draws.back().translation.x, 5.f, 0.01f) << "showing again brings it to the front";
}

TEST_F(LayoutPaint, ImagesLoadOnceUntilTheSourceIsReleased) {
  // The recorder knows just the sources listed in images and returns handle 0 for others, which is
  // how nothing.png fails to load below.
  renderer.images["generated/setup-background"] = {256, 144};
  auto* doc = Load(R"(<rml><body><img id='bg' src='generated/setup-background'/>
      <img id='missing' src='nothing.png'/></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  Frame();
  // The second Frame must reuse the first one's texture. The count is taken per source because the
  // missing image also adds entries to load_requests.
  EXPECT_EQ(std::count(renderer.load_requests.begin(), renderer.load_requests.end(), "generated/setup-background"), 1);
  // No width is styled, so the element takes the texture's own width; the failed image has no size
  // to take and collapses to zero.
  EXPECT_NEAR(doc->GetElementById("bg")->GetOffsetWidth(), 256.f, 0.01f);
  EXPECT_EQ(doc->GetElementById("missing")->GetOffsetWidth(), 0.f);
  // Releases by source name while the img element still exists, so the next Frame has to ask for
  // the texture again. That brings the total requests to 2, with one texture live.
  Rml::ReleaseTexture("generated/setup-background", &renderer);
  EXPECT_TRUE(renderer.loaded.empty());
  Frame();
  EXPECT_EQ(std::count(renderer.load_requests.begin(), renderer.load_requests.end(), "generated/setup-background"), 2);
  EXPECT_EQ(renderer.loaded.size(), 1u);
}

// Every vertical position depends on the blocks above it, so changing the height or margin of an
// earlier element shifts the later expectations. All lengths are whole pixels, which is why exact
// comparison works.
TEST_F(LayoutPaint, BlockInlineAndAbsoluteLayout) {
  auto* doc = Load(R"(<rml><head><style>
    body { width: 400px; }
    #a { height: 10px; margin: 5px 0 7px 10px; padding: 2px; border-top: 1px #fff; }
    #b { height: 20px; margin: auto; width: 100px; }
    #holder { position: relative; left: 3px; width: 200px; height: 50px; }
    #abs { position: absolute; right: 10px; bottom: 5px; width: 30px; height: 10px; }
    #none { display: none; height: 100px; }
    #minmax { min-width: 120px; max-width: 50px; height: 1px; }
  </style></head><body><div id='a'/><div id='none'/><div id='b'/><div id='holder'><div id='abs'/></div>
  <div id='minmax' style='width: 10px'/></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  auto* a = doc->GetElementById("a");
  EXPECT_EQ(a->GetAbsoluteLeft(), 10.f);
  EXPECT_EQ(a->GetAbsoluteTop(), 5.f);
  // Offset sizes include padding and border: 10 + 2 + 2 + 1 = 15. The width fills the body less
  // the left margin, 400 - 10 = 390.
  EXPECT_EQ(a->GetOffsetHeight(), 15.f);
  EXPECT_EQ(a->GetOffsetWidth(), 390.f);
  auto* b = doc->GetElementById("b");
  // The display: none element sits between these two and would add 100 if it took part in the
  // flow.
  EXPECT_EQ(b->GetAbsoluteTop(), 27.f) << "no margin collapsing: 5 + 15 + 7";
  // Auto side margins share what is left over: (400 - 100) / 2 = 150.
  EXPECT_EQ(b->GetAbsoluteLeft(), 150.f);
  auto* abs = doc->GetElementById("abs");
  // Right and bottom are measured from the positioned holder, including its 3px relative shift: 3
  // + 200 - 10 - 30 = 163.
  EXPECT_EQ(abs->GetAbsoluteLeft(), 3.f + 200.f - 10.f - 30.f);
  // The holder starts at 27 + 20 = 47, which also shows that the auto margins of b count as zero
  // vertically.
  EXPECT_EQ(abs->GetAbsoluteTop(), 47.f + 50.f - 5.f - 10.f);
  EXPECT_EQ(doc->GetElementById("minmax")->GetOffsetWidth(), 120.f) << "min-width wins over max-width";
}

TEST_F(LayoutPaint, ShutdownReleasesEveryGeometryAndTexture) {
  renderer.images["logo"] = {4, 4};
  auto* doc = Load(R"(<rml><body><div style='height: 5px; background-color: #fff'/><img src='logo'/></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  // Without this check the emptiness tests after the shutdown would pass even if nothing had been
  // drawn.
  EXPECT_FALSE(renderer.geometry.empty());
  Rml::Shutdown();
  EXPECT_TRUE(renderer.geometry.empty());
  EXPECT_TRUE(renderer.loaded.empty());
  EXPECT_TRUE(renderer.generated.empty());
  // The fixture's TearDown calls Shutdown again, so the library is brought back up for it. The
  // earlier document and context are not used after this point.
  ASSERT_TRUE(Rml::Initialise());
}

}  // namespace
