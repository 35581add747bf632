/*
 * Drives the menu layer without a window: key and mouse events go straight into Ui, frames go to a
 * drawer that records them, and results are read back from the documents' elements by id. Time
 * comes from a counter that the tests move by hand, so timeouts are checked to the nanosecond
 * without waiting. Several tests draw a frame between an input and its check, because the layer
 * may hold an action until then. The snapshot test instead draws real pixels and measures the
 * dialog's border on them.
 */
#include "menu/ui/menu_ui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <vantor/ui/raster_drawer.h>

#include "raster_snapshot.h"

namespace quenmark::menu {
namespace {

using vantor::ui::KeyEvent;
using vantor::ui::MouseEvent;
using vantor::ui::VirtualKey;

// The clock counts in nanoseconds, so one second is 10^9 of its steps.
constexpr int64_t kSecond = 1'000'000'000;

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layer reads its time through this call, so adding to now is the only way time passes in
    // a test.
    ui.clock = [this] { return now; };
    ASSERT_TRUE(ui.Initialize(drawer, nullptr));
  }
  void TearDown() override {
    // Shut down while the drawer is still alive, then restore English, since some tests change the
    // shared language.
    ui.Shutdown();
    SetLanguageCode("en");
  }
  // The default size gives a pixel ratio of 1, so lengths in dp and in pixels agree unless a test
  // passes another size.
  void Frame(int32_t width = 1280, int32_t height = 720) {
    vantor::ui::AppUIDrawContext context(width, height);
    ui.Draw(context);
  }
  KeyEvent Key(VirtualKey key, bool repeat = false, bool alt = false) {
    return KeyEvent(nullptr, key, 1, repeat, false, false, alt, false);
  }
  void Press(VirtualKey key) {
    KeyEvent down = Key(key);
    ui.OnKeyDown(down);
    // The release carries true in the place where a key press carries its repeat flag.
    KeyEvent up = Key(key, true);
    ui.OnKeyUp(up);
  }
  Rml::Element* Find(Rml::ElementDocument* document, const char* id) {
    return document ? document->GetElementById(id) : nullptr;
  }

  int64_t now = 1000 * kSecond;
  // Declared before ui so that it is destroyed after it: members go in reverse order, and ui is
  // initialised with this drawer.
  vantor::ui::RecordingImmediateDrawer drawer;
  Ui ui;
};

TEST_F(LayerTest, PixelRatioFollowsTheHeightAndNeverDropsBelowOne) {
  const struct {
    int32_t w, h;
    float ratio;
  } cases[] = {{1280, 720, 1.0f}, {2560, 1440, 2.0f}, {1920, 600, 1.0f}};
  for (const auto& c : cases) {
    Frame(c.w, c.h);
    EXPECT_FLOAT_EQ(ui.context()->GetDensityIndependentPixelRatio(), c.ratio) << c.w << "x" << c.h;
  }
  const size_t frames = drawer.frames.size();
  Frame(0, 720);
  EXPECT_EQ(drawer.frames.size(), frames) << "a zero size draws nothing";
}

TEST_F(LayerTest, DialogButtonsStandReversedAndEscapeChoosesTheLast) {
  std::string ran;
  ui.ShowDialog("Exit <game>?", "a & b", {{"A", [&] { ran += "A"; }}, {"B", [&] { ran += "B"; }}, {"C", [&] { ran += "C"; }}});
  ASSERT_TRUE(ui.dialog_open);
  Rml::Element* row = Find(ui.dialog_document(), "dialog-actions");
  ASSERT_EQ(row->GetNumChildren(), 3);
  // The row is filled from the last button to the first, so the leftmost element carries action 2,
  // "C". The default of -1 makes a missing attribute fail instead of passing as action 0.
  EXPECT_EQ(row->GetChild(0)->GetAttribute<int>("action", -1), 2);
  EXPECT_EQ(row->GetChild(2)->GetAttribute<int>("action", -1), 0);
  // The focus starts on the last action given, the same one that Escape chooses.
  EXPECT_EQ(ui.context()->GetFocusElement(), row->GetChild(0));
  // The title is escaped before it becomes markup; otherwise the text in angle brackets would be
  // parsed as an element.
  EXPECT_EQ(Find(ui.dialog_document(), "dialog-title")->GetInnerRML().find("<game>"), std::string::npos);
  Frame();
  Press(VirtualKey::kEscape);
  Frame();
  EXPECT_EQ(ran, "C");
  EXPECT_FALSE(ui.dialog_open);
  // The widths fit 8 dp a byte plus 40, held between 140 and 240: 13 bytes give 144, 12 would give
  // 136 and are raised to 140, and 26 would give 248 and are cut to 240.
  const std::pair<size_t, int32_t> widths[] = {{12, 140}, {13, 144}, {25, 240}, {26, 240}, {0, 140}};
  for (const auto& [bytes, dp] : widths) EXPECT_EQ(DialogButtonWidth(bytes), dp) << bytes;
}

TEST_F(LayerTest, NoticesShowSevenSecondsEachAndTheHintTwoAndAHalf) {
  ui.ShowNotice("first", "one", {}, "");
  // The second notice waits its turn, and its seven seconds count from the moment it appears, not
  // from this call.
  ui.ShowNotice("second", "two", {}, "Heading");
  Rml::ElementDocument* status = ui.status_document();
  EXPECT_TRUE(status->IsClassSet("notice"));
  EXPECT_EQ(Find(status, "notice-title")->GetInnerRML(), "first");
  // One nanosecond short of seven seconds the first notice still stands; at exactly seven the next
  // one takes over.
  now += 7 * kSecond - 1;
  ui.RefreshStatus();
  EXPECT_EQ(Find(status, "notice-title")->GetInnerRML(), "first");
  now += 1;
  ui.RefreshStatus();
  // A notice with a heading puts it in the title and its own text below; the first one, with an
  // empty heading, had its text as the title.
  EXPECT_EQ(Find(status, "notice-title")->GetInnerRML(), "Heading");
  EXPECT_EQ(Find(status, "notice-text")->GetInnerRML(), "second");
  now += 7 * kSecond;
  ui.RefreshStatus();
  EXPECT_FALSE(status->IsClassSet("notice"));
  EXPECT_FALSE(ui.status_shown);

  ui.ShowHint("F1  menu", 0);
  EXPECT_TRUE(status->IsClassSet("hint"));
  // The hint follows the same rule as a notice: it is still up one step before its limit and gone
  // exactly on it.
  now += 2'500'000'000 - 1;
  ui.RefreshStatus();
  EXPECT_TRUE(status->IsClassSet("hint"));
  now += 1;
  ui.RefreshStatus();
  EXPECT_FALSE(status->IsClassSet("hint"));
}

TEST_F(LayerTest, ShaderIndicatorTextAndProgress) {
  // With a count of 0 the text leaves the number out; the call below gives 12 and gets it written
  // in.
  ui.SetShaderProgress(true, 0, -1.0f);
  Rml::ElementDocument* status = ui.status_document();
  EXPECT_EQ(Find(status, "shader-text")->GetInnerRML(), "Compiling shaders");
  ui.SetShaderProgress(true, 12, 0.5f);
  EXPECT_EQ(Find(status, "shader-text")->GetInnerRML(), "Compiling 12 shaders");
  EXPECT_TRUE(status->IsClassSet("compiling"));
  EXPECT_TRUE(ui.status_shown);
}

TEST_F(LayerTest, FrameRateClassesAndDecimalComma) {
  double fps = 0.0;
  double ms = 0.0;
  ui.frame_rate_source = [&](double& f, double& m) {
    f = fps;
    m = ms;
    return true;
  };
  Rml::Element* rate = Find(ui.fps_document(), "rate");
  const struct {
    double fps;
    const char* cls;
  } cases[] = {{55.0, "good"}, {30.0, "fair"}, {29.9, "poor"}};
  for (const auto& c : cases) {
    fps = c.fps;
    now += kSecond;
    ui.UpdateFrameRate();
    EXPECT_TRUE(rate->IsClassSet(c.cls)) << c.fps;
    // Exactly one class may be set, so an update has to remove the class of the rate before it.
    EXPECT_EQ(int(rate->IsClassSet("good")) + int(rate->IsClassSet("fair")) + int(rate->IsClassSet("poor")), 1);
  }
  SetLanguageCode("fr");
  ms = 16.7;
  now += kSecond;
  ui.UpdateFrameRate();
  EXPECT_EQ(Find(ui.fps_document(), "time")->GetInnerRML(), "16,7 ms");
  // The rate is still 29.9 from the last case above. It is shown rounded as 30, although its class
  // was "poor", because the class is chosen from the unrounded value.
  EXPECT_EQ(rate->GetInnerRML(), "30 FPS");
}

// The callback runs inside OnKeyDown, as the count is checked with no frame drawn. A repeat is
// swallowed without opening the menu again, while the release and the key together with Alt stay
// unhandled and go on to whoever is next.
TEST_F(LayerTest, GameMenuKeyOpensOnceAndItsReleasePasses) {
  int opened = 0;
  ui.EnableGameMenu("F1", "Back+Start", [&] { ++opened; });
  KeyEvent down = Key(VirtualKey::kF1);
  ui.OnKeyDown(down);
  KeyEvent repeat = Key(VirtualKey::kF1, true);
  ui.OnKeyDown(repeat);
  KeyEvent up = Key(VirtualKey::kF1, true);
  ui.OnKeyUp(up);
  KeyEvent alt = Key(VirtualKey::kF1, false, true);
  ui.OnKeyDown(alt);
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(down.handled);
  EXPECT_TRUE(repeat.handled);
  EXPECT_FALSE(up.handled);
  EXPECT_FALSE(alt.handled);
}

TEST_F(LayerTest, KeyCaptureDeliversNamesAndCancels) {
  std::vector<std::string> got;
  // Arms one capture; its callback appends to the shared list, so the final comparison checks the
  // order of the deliveries as well as their names.
  auto capture = [&] { ui.CaptureKey([&](std::string name) { got.push_back(std::move(name)); }); };
  capture();
  Press(VirtualKey::kEscape);
  Frame();
  capture();
  Press(VirtualKey::kA);
  Frame();
  // A click is no key: the capture waits on; the right button is its "clear".
  capture();
  MouseEvent middle(nullptr, vantor::ui::MouseButton::kMiddle, 10, 10);
  ui.OnMouseDown(middle);
  EXPECT_TRUE(middle.handled);
  Frame();
  EXPECT_TRUE(ui.key_capture_armed());
  MouseEvent right(nullptr, vantor::ui::MouseButton::kRight, 10, 10);
  // Delivers to the capture that the middle button left armed, which is why four arming calls
  // match four results.
  ui.OnMouseDown(right);
  EXPECT_TRUE(right.handled);
  Frame();
  capture();
  // One nanosecond past five seconds the capture gives up and delivers an empty name, the same
  // answer as Escape gives.
  now += 5 * kSecond + 1;
  Frame();
  EXPECT_EQ(got, (std::vector<std::string>{"", "A", "RMB", ""}));
}

TEST_F(LayerTest, ClickOnADialogButtonCancelsTheCaptureAndRunsTheButton) {
  std::vector<std::string> got;
  bool cancelled = false;
  ui.ShowDialog("Map key", "Press a key", {{"Cancel", [&] { cancelled = true; }}});
  // Lays the dialog out first, since the click below is aimed using the button's computed position
  // and size.
  Frame();
  ui.CaptureKey([&](std::string name) { got.push_back(std::move(name)); });
  Rml::Element* button = Find(ui.dialog_document(), "dialog-actions")->GetChild(0);
  // Aims at the centre of the button, so that rounding to whole pixels cannot put the click
  // outside it.
  const int x = int(button->GetAbsoluteLeft() + button->GetOffsetWidth() / 2);
  const int y = int(button->GetAbsoluteTop() + button->GetOffsetHeight() / 2);
  MouseEvent down(nullptr, vantor::ui::MouseButton::kLeft, x, y);
  ui.OnMouseDown(down);
  MouseEvent up(nullptr, vantor::ui::MouseButton::kLeft, x, y);
  ui.OnMouseUp(up);
  EXPECT_TRUE(down.handled);
  // The capture ends with the click itself, before the next frame is drawn.
  EXPECT_FALSE(ui.key_capture_armed());
  Frame();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(got.empty()) << "a cancelled capture delivers nothing";
}

TEST_F(LayerTest, PanelLayoutGroupsChoicesAndEscaping) {
  Frame(400, 300);
  std::vector<int32_t> chosen;
  std::vector<PanelRow> rows(3);
  rows[0].key = "first";
  rows[0].label = "<b>&";
  rows[0].section = "A";
  rows[0].choices = {"x", "y", "z"};
  rows[0].on_choice = [&](int32_t c) { chosen.push_back(c); };
  rows[1].key = "second";
  rows[2].key = "third";
  rows[2].section = "A";
  ui.OpenPanel("Title", {}, 0, std::move(rows), {}, {}, "");
  ASSERT_TRUE(ui.panel_open);
  Rml::ElementDocument* document = ui.panel().document();
  ui.context()->Update();
  // The outer width includes the border on both sides, hence twice 1.333 on top of 360.
  EXPECT_FLOAT_EQ(Find(document, "panel")->GetOffsetWidth(), 360.0f + 2 * 1.333f);
  Rml::Element* options = Find(document, "options");
  // Three rows and one heading make 4. The row without a section in between does not end section
  // A, so the third row gets no heading of its own.
  EXPECT_EQ(options->GetNumChildren(), 4) << "one heading for A, none, A";
  EXPECT_NE(Find(document, "first")->GetInnerRML().find("&lt;b&gt;&amp;"), std::string::npos);
  EXPECT_TRUE(document->IsClassSet("untabbed"));
  // Left on the first choice wraps to the last; of two actions in one frame
  // only the later runs.
  Press(VirtualKey::kRight);
  Press(VirtualKey::kLeft);
  Frame(400, 300);
  // Both keys count from the row's own index 0, as the value does not change before the frame:
  // Right asks for 1, and Left wraps from 0 to 2. Had Left started from Right's 1, the answer
  // would be 0.
  EXPECT_EQ(chosen, std::vector<int32_t>{2});
  ui.panel().Layout(2000, 1000, 1.0f);
  // Brings the elements' sizes up to date; without it the checks below would read the layout from
  // before the call.
  ui.context()->Update();
  EXPECT_NEAR(Find(document, "panel")->GetOffsetWidth(), 1040.0f + 2 * 1.333f, 0.01f);
  EXPECT_NEAR(Find(document, "panel")->GetOffsetHeight(), 586.667f + 2 * 1.333f, 0.01f);
  ui.ClosePanels();
  EXPECT_FALSE(ui.panel_open);
}

TEST_F(LayerTest, FiveTabsUseTheirWidthsAndPanelHints) {
  Frame();
  std::vector<PanelRow> rows(1);
  rows[0].key = "only";
  ui.OpenPanel("", {"a", "b", "c", "d", "e"}, 0, std::move(rows), {}, {}, "");
  Rml::ElementDocument* document = ui.panel().document();
  ui.context()->Update();
  Rml::Element* tabs = Find(document, "tabs");
  const float widths[] = {80.0f, 80.0f, 126.667f, 126.667f, 120.0f};
  // The widths are lower bounds, and the small tolerance covers the rounded thirds such as
  // 126.667.
  for (int i = 0; i < 5; ++i) EXPECT_GE(tabs->GetChild(i)->GetOffsetWidth(), widths[i] - 0.01f) << i;
  EXPECT_NE(Find(document, "footer")->GetInnerRML().find("PgUp PgDn"), std::string::npos);
  EXPECT_NE(Find(document, "footer")->GetInnerRML().find("key-arrow left"), std::string::npos);
  // Opening a panel over an open one replaces its content, so the footer is fetched again below.
  ui.OpenPanel("", {"a", "b", "c", "d"}, 0, {}, {}, {}, "");
  EXPECT_NE(Find(ui.panel().document(), "footer")->GetInnerRML().find("Enter  Select     Esc  Back"),
            std::string::npos);
}

// Draws the exit question into a raster target over opaque black and writes
// it as a binary PPM when QUENMARK_MENU_SNAPSHOT_DIR names a folder.
TEST(LayerSnapshotTest, ExitQuestionSnapshots) {
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    vantor::ui::RasterImmediateDrawer drawer;
    // An opaque black ground keeps stray red out of the measured row.
    drawer.clear_color = 0xFF000000u;
    Ui ui;
    ASSERT_TRUE(ui.Initialize(drawer, nullptr));
    ui.ShowDialog(std::string(TextForKey("exit-game")) + "?", TextForKey("exit-confirm"),
                  {{TextForKey("exit-game"), {}}, {TextForKey("cancel"), {}}});
    vantor::ui::AppUIDrawContext context(w, h);
    ui.Draw(context);
    ui.Draw(context);
    const vantor::ui::RasterTarget& target = drawer.own_target();
    ASSERT_EQ(target.width, uint32_t(w));
    // The middle row crosses the centred dialog (600 dp wide, a dp being
    // h / 720 pixels here): its red left border (3.333 dp of #c8322b) is the
    // only red on the row, where the layout puts it.
    const float dp = static_cast<float>(h) / 720.0f;
    // The left edge of a centred 600 dp box: (1280 - 600) / 2 = 340, and at 1.5 pixels per dp
    // (1920 - 900) / 2 = 510.
    const int left = (w - static_cast<int>(std::lround(600.0f * dp))) / 2;
    // Truncates to whole pixels: 3.333 gives 3 at 720 lines, and 4.9995 gives 4 at 1080.
    const int border = static_cast<int>(3.333f * dp);
    // Red sits in the lowest byte of a pixel. It must be within 24 of 0xC8 while green and blue
    // stay under 80, which leaves room for blending but rules out white text.
    const auto red = [&](int x) {
      const uint32_t p = target.At(static_cast<uint32_t>(x), target.height / 2);
      return std::abs(static_cast<int>(p & 0xFF) - 0xC8) < 24 && ((p >> 8) & 0xFF) < 80 && ((p >> 16) & 0xFF) < 80;
    };
    int reds = 0;
    for (int x = 0; x < w; ++x) reds += red(x) ? 1 : 0;
    // Samples pixels inside the border, 341 at the small size and 511 and 512 at the large one;
    // the next check samples just outside it.
    EXPECT_TRUE(red(left + 1) && red(left + border - 2)) << w << ": the border is not at " << left;
    EXPECT_FALSE(red(left - 2) || red(left + border + 2)) << w << ": red beside the border";
    // Counting the whole row also catches red far from the border, which the samples would miss;
    // one pixel either way is allowed for rounding.
    EXPECT_NEAR(reds, border, 1) << w << ": red elsewhere on the row";
    vantor::test::WriteSnapshotIfAsked(target, "dialog-" + std::to_string(w) + "x" + std::to_string(h) + ".ppm");
    ui.Shutdown();
  }
}

}  // namespace
}  // namespace quenmark::menu

namespace quenmark::menu {
namespace {

// The frame-rate overlay is geometry of the layer's frame exactly while it is on.
TEST_F(LayerTest, TheFrameRateOverlayDrawsOnlyWhileOn) {
  // On comes first, so the second pass shows that switching off removes the geometry while the
  // frame itself is still recorded, with no draws in it.
  for (const bool on : {true, false}) {
    ui.SetFrameRateOverlay(on);
    Frame();
    ASSERT_FALSE(drawer.frames.empty());
    EXPECT_EQ(drawer.frames.back().draws.empty(), !on) << on;
  }
}

}  // namespace
}  // namespace quenmark::menu
