/*
 * Checks the text of the controls screen at two levels. The plain tests call the markup and label
 * builders directly and compare whole strings, so attribute order, spacing and escapes all count.
 * The fixture tests first open the screen on a config, then ask it for rows, because those rows
 * depend on state outside their arguments: a running rumble test, the current page and the
 * configured key names.
 */
#include <string>

#include "screen_fixture.h"

namespace quenmark::menu {
namespace {

TEST(ControlsMarkup, ButtonsEscapeTheirLabelsAndCarryTheirAction) {
  const struct {
    bool disabled;
    // Zero and negative widths both leave out the style attribute; 1 already yields width:1dp.
    int32_t width;
    const char* expected;
  } cases[] = {
      {false, 0, "<button id='b-1' command='bind' index='-1' slot='2' class='binding'>a&amp;&lt;&gt;&quot;'</button>"},
      {false, 1,
       "<button id='b-1' command='bind' index='-1' slot='2' class='binding' style='width:1dp'>a&amp;&lt;&gt;&quot;'"
       "</button>"},
      {true, -5,
       "<button id='b-1' command='bind' index='-1' slot='2' class='binding disabled' disabled='disabled'>"
       "a&amp;&lt;&gt;&quot;'</button>"},
  };
  for (const auto& c : cases) {
    // The apostrophe in the label stays as it is while the other four special characters become
    // entities.
    EXPECT_EQ(ButtonMarkup("b-1", "a&<>\"'", "bind", -1, 2, c.disabled, "binding", c.width), c.expected);
  }
  EXPECT_EQ(HeadingMarkup("<T>", "a & b"), "<h2>&lt;T&gt;</h2><p>a &amp; b</p>");
}

TEST(ControlsMarkup, CategoryMarkersStandBeforeTheClosingTag) {
  const struct {
    bool selected;
    // An empty marker falls back to a glyph chosen by the selected state; a marker with text, such
    // as On, takes the glyph's place.
    const char* marker;
    const char* cls;
    const char* glyph;
  } cases[] = {{true, "", "category selected", "\xE2\x80\xA2"},
               {false, "", "category", "\xE2\x80\xBA"},
               {false, "On", "category", "On"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CategoryButton("category-3", "Triggers", 3, c.selected, false, c.marker),
              std::string("<button id='category-3' command='page' index='3' slot='0' class='") + c.cls +
                  "'>Triggers<span class='category-marker'>" + c.glyph + "</span></button>");
  }
}

TEST(ControlsMarkup, PadSourcesAndCommandsReadAsThePlayerKnowsThem) {
  const struct {
    controls::PadSource source;
    // A code with no name for its kind and sign falls back to its number: 4096 reads A with sign 1
    // but 4096 with sign -1. Under kind 2, codes as far out as -3 and 9 still read LX and RT. The
    // minus is U+2212, not a hyphen.
    const char* label;
  } cases[] = {
      {{0, 0, 1}, "\xE2\x80\x94"},
      {{2, 1, -1}, "LY\xE2\x88\x92"},
      {{2, -3, 1}, "LX+"},
      {{2, 4, -1}, "LT"},
      {{2, 9, 1}, "RT"},
      {{1, 4096, 1}, "A"},
      {{1, 4096, -1}, "4096"},
      {{1, 1, -1}, "D-pad Up"},
      {{1, 3, 1}, "3"},
      {{3, 8, 1}, "D-pad Right"},
      {{3, 16, 1}, "16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadSourceLabel(c.source), c.label) << c.source.kind << ":" << c.source.code << ":" << c.source.sign;
  }
  const struct {
    uint64_t binding;
    // Bindings 12, 16 and 20 share the label Up, so a label alone does not identify a binding.
    const char* label;
  } commands[] = {{0, "Button A"}, {5, "RB"}, {8, "Left stick click (LS)"}, {11, "Back"},
                  {12, "Up"},      {16, "Up"}, {20, "Up"},                 {23, "Right"}};
  for (const auto& c : commands) EXPECT_EQ(CommandLabel(c.binding), c.label) << c.binding;
}

TEST_F(ControlsScreenTest, NumberRowsFollowTheDeviceAndTheRumbleTest) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  // PadId searches the device snapshot, so the pad must already be listed; Plug runs a frame for
  // that.
  Open(WithDevices({PadId("Pad")}));
  EXPECT_NE(screen().NumberRow("deadzone-0", "Deadzone", 0.15, 100).find("<span id='number-deadzone-0'>15%</span>"),
            std::string::npos);
  EXPECT_NE(screen().NumberRow("sensitivity", "S", 10, 100).find(">1000%<"), std::string::npos);
  // Kept as the baseline: once the rumble test stops, the row must match it exactly.
  const std::string idle = screen().NumberRow("rumble-1", "High", 1, 100);
  EXPECT_EQ(idle.find("disabled"), std::string::npos) << idle;
  ASSERT_TRUE(controls::DeviceMonitor::Get().TestRumble(PadId("Pad"), 0.5, 0.5, 1000));
  const std::string testing = screen().NumberRow("rumble-1", "High", 1, 100);
  EXPECT_NE(testing.find("id='minus-rumble-1' command='adjust' index='-1' slot='0' class='step disabled'"),
            std::string::npos)
      << testing;
  controls::DeviceMonitor::Get().StopRumbleTest();
  EXPECT_EQ(screen().NumberRow("rumble-1", "High", 1, 100), idle);
}

TEST_F(ControlsScreenTest, KeySlotsWidenWithTheirNamesAndNarrowOnTheSticksPage) {
  controls::Config config = WithDevices({"keyboard"});
  config.players[0].keys[0] = "";
  config.players[0].keys[1] = "Abcde";
  config.players[0].keys[2] = std::string(40, 'K');
  Open(config);
  const struct {
    uint32_t page;
    // Expected widths in dp for an unset key, a five-letter name and a forty-letter name.
    int32_t empty, five, forty;
  } cases[] = {{1, 60, 64, 280}, {4, 40, 58, 160}};
  for (const auto& c : cases) {
    screen().RunCommand("page", static_cast<int32_t>(c.page), 0);
    const std::string rows = screen().MappingRows({0, 1, 2});
    for (const auto& [id, width] : {std::pair{"bind-0-0", c.empty}, {"bind-0-1", c.empty},
                                    {"bind-1-0", c.five}, {"bind-2-0", c.forty}}) {
      const std::string expected = std::string("id='") + id + "'";
      const size_t at = rows.find(expected);
      // Stops here if the id is absent, since the substr below would throw on a failed search.
      ASSERT_NE(at, std::string::npos) << id;
      // The opening style=' is seven characters long, so a match at 7 means width comes first in
      // the attribute.
      EXPECT_EQ(rows.substr(rows.find("style=", at), 20).find("width:" + std::to_string(width) + "dp"), 7u)
          << "page " << c.page << " " << id;
    }
  }
}

}  // namespace
}  // namespace quenmark::menu
