// RCSS: selectors, specificity, inheritance, units and pseudo classes.
#include "rmlui_test_support.h"

namespace {

using rmlui_test::RmlFixture;

class StyleRules : public RmlFixture {};

// Each rule sets a distinct size, so the measured box tells which rule won. Specificity decides
// first and source order only breaks ties.
TEST_F(StyleRules, SelectorsSpecificityThenOrder) {
  auto* doc = Load(R"(<rml><head><style>
    div { height: 1px; }
    .a { width: 10px; }
    div.a { width: 20px; }
    #x { width: 30px; }
    .a { width: 40px; }
    p > span { display: block; height: 5px; }
    p span.deep { display: block; height: 7px; }
    [data-on] { height: 9px; }
    section > .direct { height: 11px; }
  </style></head><body>
    <div id='x' class='a'/><div id='y' class='a'/><div id='z' class='a' data-on=''/>
    <p><span id='child'/><b><span id='grand' class='deep'/></b></p>
    <section><div><div id='notdirect' class='direct'/></div></section>
  </body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  // The id rule beats the class rules on both sides of it, including the later 40px one.
  EXPECT_EQ(doc->GetElementById("x")->GetOffsetWidth(), 30.f);
  EXPECT_EQ(doc->GetElementById("y")->GetOffsetWidth(), 20.f) << "div.a is more specific than the later .a";
  EXPECT_EQ(doc->GetElementById("z")->GetOffsetHeight(), 9.f);
  // A direct child of the paragraph, so the child combinator matches.
  EXPECT_EQ(doc->GetElementById("child")->GetOffsetHeight(), 5.f);
  // Its parent is the b element, so "p > span" does not apply and only the descendant rule does.
  EXPECT_EQ(doc->GetElementById("grand")->GetOffsetHeight(), 7.f);
  // The parent is a div inside the section, not the section itself, so the height falls back to
  // the 1px of the plain div rule.
  EXPECT_EQ(doc->GetElementById("notdirect")->GetOffsetHeight(), 1.f);
}

TEST_F(StyleRules, UnitsAndInheritance) {
  // Set before loading, so 10dp makes a body font of 20 pixels and 3em is 60.
  context->SetDensityIndependentPixelRatio(2.f);
  auto* doc = Load(R"(<rml><head><style>
    body { font-size: 10dp; }
    #em { width: 3em; height: 1px; }
    #pct { width: 50%; height: 25%; }
    #holder { width: 300px; height: 100px; }
    #inherit { height: 2em; }
  </style></head><body><div id='em'/><div id='holder'><div id='pct'/></div><div id='inherit'/></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  EXPECT_EQ(doc->GetElementById("em")->GetOffsetWidth(), 60.f);
  // Percentages refer to the holder's px size, which the ratio does not change: 50% of 300 and 25%
  // of 100.
  EXPECT_EQ(doc->GetElementById("pct")->GetOffsetWidth(), 150.f);
  EXPECT_EQ(doc->GetElementById("pct")->GetOffsetHeight(), 25.f);
  EXPECT_EQ(doc->GetElementById("inherit")->GetOffsetHeight(), 40.f) << "font size inherited from the body";
}

TEST_F(StyleRules, ColoursAndHoverFocusPseudoClasses) {
  auto* doc = Load(R"(<rml><head><style>
    button { width: 50px; height: 20px; background-color: #11223380; }
    button:hover { background-color: rgba(255, 0, 0, 255); }
    button:focus { width: 70px; }
    button:focus-visible { height: 30px; }
  </style></head><body><button id='b'/></body></rml>)");
  ASSERT_NE(doc, nullptr);
  Frame();
  auto* b = doc->GetElementById("b");
  const auto* draw = renderer.DrawAt(0, 0);
  ASSERT_NE(draw, nullptr);
  auto c = renderer.geometry.at(draw->geometry).vertices[0].colour;
  EXPECT_EQ(c.alpha, 0x80);
  // Colours are premultiplied with rounding: (17 * 128 + 127) / 255 is 9. The alpha itself stays
  // 0x80.
  EXPECT_EQ(c.red, (0x11 * 0x80 + 127) / 255);
  // The point lies inside the 50 by 20 button. The hover rule shows in the geometry only after the
  // next Frame restyles and redraws it.
  context->ProcessMouseMove(10, 10, 0);
  Frame();
  // The earlier pointer referred to the previous frame's draws, so the lookup has to be repeated.
  draw = renderer.DrawAt(0, 0);
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(renderer.geometry.at(draw->geometry).vertices[0].colour.red, 255);
  // Focus without the visible flag matches :focus but not :focus-visible, so the width grows while
  // the height stays at 20. Focusing again with true turns the second rule on.
  EXPECT_TRUE(b->Focus(false));
  Frame();
  EXPECT_EQ(b->GetOffsetWidth(), 70.f);
  EXPECT_EQ(b->GetOffsetHeight(), 20.f);
  EXPECT_TRUE(b->Focus(true));
  Frame();
  EXPECT_EQ(b->GetOffsetHeight(), 30.f);
}

}  // namespace
