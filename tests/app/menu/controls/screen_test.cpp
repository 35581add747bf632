/*
 * Drives the controls screen through the ControlsScreenTest fixture, with virtual SDL pads
 * standing in for hardware. A typical test plugs a pad, opens a config that names the pad's id,
 * then clicks elements or runs commands and reads back page, focus, element properties and status
 * text. Accepted edits arrive as whole configs in the fixture's saved list, so its size and last
 * entry show whether and what was stored. Pad input is polled, so a changed button or axis needs a
 * Frame() before the screen is checked.
 */
#include <chrono>
#include <thread>

#include "screen_fixture.h"

namespace quenmark::menu {
namespace {

TEST_F(ControlsScreenTest, WindowLayoutFollowsTheLayersSize) {
  Open();
  // The window is centred: 1920x1080 counts as 1280x720 dp (1.5 pixels per dp), and 120 + 1040 +
  // 120 = 1280. At 640x480 a dp is one pixel, so 24 + 592 + 24 = 640. At 300 pixels the width
  // stops at 360dp, so left becomes (300 - 360) / 2 = -30 and both sides overhang equally.
  const struct {
    int32_t width, height;
    const char *w, *h, *left, *top;
  } cases[] = {
      {1920, 1080, "1040.000dp", "586.667dp", "120.000dp", "66.667dp"},
      {640, 480, "592.000dp", "448.000dp", "24.000dp", "16.000dp"},
      {300, 720, "360.000dp", "586.667dp", "-30.000dp", "66.667dp"},
  };
  for (const auto& c : cases) {
    Frame(c.width, c.height);
    EXPECT_EQ(Property("controls-window", "width"), c.w) << c.width;
    EXPECT_EQ(Property("controls-window", "height"), c.h) << c.width;
    EXPECT_EQ(Property("controls-window", "left"), c.left) << c.width;
    EXPECT_EQ(Property("controls-window", "top"), c.top) << c.width;
  }
  // The last case left a 300 pixel layer, so the inner columns need a fresh layout at the large
  // size. The divider starts 36dp after the sidebar's width (363.36 + 36 = 399.36) and the detail
  // column another 22dp on.
  Frame(1920, 1080);
  EXPECT_EQ(Property("controls-sidebar", "width"), "363.360dp");
  EXPECT_EQ(Property("controls-divider", "left"), "399.360dp");
  EXPECT_EQ(Property("controls-detail", "left"), "421.360dp");
  EXPECT_EQ(Property("controls-detail", "right"), "22dp");
}

TEST_F(ControlsScreenTest, DeadzonePreviewMovesWithThePad) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  Open(WithDevices({PadId("Pad")}));
  Click("category-deadzones");
  ASSERT_EQ(screen().page(), Controls::kPageDeadzones);
  EXPECT_EQ(Focused(), "deadzone-toggle");
  // The left stick's deadzone starts at 0.15, so the zone covers 15% of the graph and starts at 50
  // - 15 / 2 = 42.5%. Its radius is half of 15% of a 108dp graph: 108 * 0.15 / 2 = 8.1dp.
  EXPECT_EQ(Property("zone-0", "width"), "15.000%");
  EXPECT_EQ(Property("zone-0", "left"), "42.500%");
  EXPECT_EQ(Property("zone-0", "border-top-left-radius"), "8.100dp");
  EXPECT_EQ(Property("zone-0", "display"), "block");
  EXPECT_EQ(Property("raw-0", "left"), "50.000%");
  EXPECT_EQ(Property("raw-0", "top"), "50.000%");
  EXPECT_EQ(Inner("readout-0"), "0% / 0%");

  pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // up
  pad.SetAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  Frame();
  // The raw dot travels 48% from the centre, not 50%, so full up gives 50 - 48 = 2% and keeps the
  // dot inside the graph.
  EXPECT_EQ(Property("raw-0", "top"), "2.000%");
  EXPECT_EQ(Inner("trigger-value-1"), "100%");
  EXPECT_EQ(Property("trigger-raw-1", "width"), "100.000%");
  // The effective marker is placed by its left edge and stops at 98% when the trigger is fully
  // pulled, while the raw bar fills the whole 100%.
  EXPECT_EQ(Property("trigger-effective-1", "left"), "98.000%");

  Click("deadzone-toggle");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved.back().players[0].deadzones);
  // Turning deadzones off hides the stick zone and shrinks the trigger zone to nothing in the same
  // step as the save. Focus has to survive the redraw, or a pad user would lose their place after
  // toggling.
  EXPECT_EQ(Property("zone-0", "display"), "none");
  EXPECT_EQ(Property("trigger-zone-0", "width"), "0.000%");
  EXPECT_EQ(Focused(), "deadzone-toggle");
}

TEST_F(ControlsScreenTest, DevicePageListsHoldersAndIdentifyPulsesThePad) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  const std::string id = PadId("Pad");
  // Player 1 is the one being edited and has no device, player 2 is automatic and player 3 holds
  // the pad. Config indexes start at 0 while labels start at 1, so index 2 reads as "Player 3".
  Open(WithDevices({"", "auto", id}));
  const size_t k = PositionOf(id);
  const std::string row = Inner("device-" + std::to_string(k));
  EXPECT_NE(row.find("In use \xC2\xB7 Player 3"), std::string::npos) << row;
  EXPECT_TRUE(Find("device-auto")->HasAttribute("disabled")) << "player 2 is automatic";
  EXPECT_NE(Inner("device-" + std::to_string(PositionOf("keyboard"))).find("Keyboard and mouse\nAvailable"),
            std::string::npos);

  Click("identify-" + std::to_string(k));
  // The pulse strength 0.35 is scaled to SDL's 16-bit range and truncated: 0.35 * 65535 = 22937.25
  // gives 22937.
  EXPECT_EQ(pad.rumble_low.load(), static_cast<Uint16>(0.35 * 65535));
  EXPECT_EQ(screen().status(), TextForKey("c-identifying"));
  EXPECT_EQ(Focused(), "identify-" + std::to_string(k));
  // The wait has to outlast the pulse, and the Frame() after it lets the screen notice the end and
  // clear its status. A shorter sleep would find the test still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Frame();
  EXPECT_TRUE(controls::DeviceMonitor::Get().TestDevice().empty()) << "the pulse lasts 250 ms";
  EXPECT_EQ(screen().status(), "");
}

TEST_F(ControlsScreenTest, TransferAsksFirstAndMovesTheDeviceOnConfirm) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  const std::string id = PadId("Pad");
  Open(WithDevices({"", "", id}));
  // The pad belongs to player 3, so choosing it for player 1 opens a confirmation page instead of
  // saving. Focus starts on cancel, so a repeated press of the confirm button does not take the
  // device away.
  Click("device-" + std::to_string(PositionOf(id)));
  ASSERT_EQ(screen().page(), Controls::kPageTransfer);
  EXPECT_EQ(Focused(), "transfer-cancel");
  EXPECT_TRUE(saved.empty());
  Click("transfer-confirm");
  // Both sides of the move arrive in one save: player 1 gains the id and player 3 is emptied. No
  // saved config exists in which two players hold the pad or neither does.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.back().players[0].device, id);
  EXPECT_EQ(saved.back().players[2].device, "");
  EXPECT_EQ(saved.back().version, 1);
  EXPECT_EQ(screen().page(), Controls::kPageDevice);
  EXPECT_EQ(Focused(), "device-category");
}

TEST_F(ControlsScreenTest, ANewPadWithdrawsATransferOffer) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  const std::string id = PadId("Pad");
  Open(WithDevices({"", "", id}));
  Click("device-" + std::to_string(PositionOf(id)));
  ASSERT_EQ(screen().page(), Controls::kPageTransfer);
  // The offer was made against the old device list. A change in that list drops it without saving
  // and returns to the device page, with a plain notice that is not styled as an error.
  testing::VirtualPad& second = Plug("Second");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(screen().page(), Controls::kPageDevice);
  EXPECT_EQ(screen().status(), "Device availability changed. Choose the device again.");
  EXPECT_FALSE(Find("controls-status")->IsClassSet("error"));
  EXPECT_TRUE(saved.empty());
}

TEST_F(ControlsScreenTest, PadCaptureWaitsForReleaseAndTakesTheLowestInput) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  const std::string id = PadId("Pad");
  Open(WithDevices({id}));
  Click("category-1");
  ASSERT_EQ(Focused(), "bind-0-0");
  struct Step {
    const char* what;
    std::function<void()> act;
    // Kind, code and sign are the three values of the PadSource expected in the save, with sign
    // giving the axis direction.
    int32_t kind, code, sign;  // kind -1: nothing captured
  };
  // Two buttons pressed between the same two frames must still store just one source. Half a stick
  // (-16384 of -32768) and a trigger at about 30% of its travel, (-13107 + 32768) / 65535, are too
  // weak to count, so the capture goes on listening.
  const Step steps[] = {
      {"A and B together", [&] {
         pad.SetButton(SDL_CONTROLLER_BUTTON_A, true);
         pad.SetButton(SDL_CONTROLLER_BUTTON_B, true);
       }, 1, 4096, 1},
      {"half a stick", [&] { pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, -16384); }, -1, 0, 0},
      {"a resting trigger", [&] { pad.SetAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -13107); }, -1, 0, 0},
      {"full left", [&] { pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, -32768); }, 2, 0, -1},
  };
  for (const Step& s : steps) {
    // The start: Return held on the pad keeps the capture waiting.
    pad.SetButton(SDL_CONTROLLER_BUTTON_A, true);
    // The button that started the capture is still down here. Two frames must pass without leaving
    // the waiting state, otherwise that same press would be bound at once. Listening begins on the
    // first frame after the release.
    screen().RunCommand("bind", 0, 0);
    Frame();
    Frame();
    ASSERT_EQ(screen().capture_state(), controls::KeyCapture::kWaitingForRelease) << s.what;
    EXPECT_NE(Inner("bind-0-0").find("Press an input"), std::string::npos);
    pad.SetButton(SDL_CONTROLLER_BUTTON_A, false);
    Frame();
    ASSERT_EQ(screen().capture_state(), controls::KeyCapture::kListening) << s.what;
    // The saved list grows across the steps, so each step is compared with its size just before
    // the input.
    const size_t saves = saved.size();
    s.act();
    Frame();
    if (s.kind < 0) {
      EXPECT_EQ(saved.size(), saves) << s.what;
      EXPECT_EQ(screen().capture_state(), controls::KeyCapture::kListening) << s.what;
      // Nothing was captured, so the capture is still open; pressing and releasing key 27 ends it
      // before the next step starts.
      screen().OnKey(27, true, false);
      screen().OnKey(27, false, false);
      Frame();
    } else {
      ASSERT_EQ(saved.size(), saves + 1) << s.what;
      EXPECT_EQ(saved.back().players[0].pad[0], (controls::PadSource{s.kind, s.code, s.sign})) << s.what;
      EXPECT_EQ(Focused(), "bind-0-0");
    }
    // Inputs go back to rest before the idle check, since a held one could keep the capture busy
    // or leak into the next step. A trigger rests at -32768, the bottom of its axis, whereas a
    // stick rests at 0.
    pad.SetButton(SDL_CONTROLLER_BUTTON_A, false);
    pad.SetButton(SDL_CONTROLLER_BUTTON_B, false);
    pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    pad.SetAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    Frame();
    ASSERT_EQ(screen().capture_state(), controls::KeyCapture::kIdle) << s.what;
  }
}

TEST_F(ControlsScreenTest, APadPluggedInDuringACaptureRebuildsOnceItEnds) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  Open(WithDevices({PadId("Pad")}));
  screen().RunCommand("bind", 0, 0);
  Frame();
  testing::VirtualPad& second = Plug("Second");
  ASSERT_TRUE(second.ok());
  // A rebuild would replace the element that shows the capture prompt, so the new pad stays out of
  // the page until the capture ends. The change is remembered, not dropped: the frames after the
  // cancel bring "Second" into the list.
  EXPECT_EQ(Inner("controls-detail").find("Second"), std::string::npos) << "no rebuild under a capture";
  screen().OnKey(27, true, false);
  screen().OnKey(27, false, false);
  Frame();
  Frame();
  ASSERT_EQ(screen().capture_state(), controls::KeyCapture::kIdle);
  EXPECT_NE(Inner("controls-detail").find("Second"), std::string::npos);
}

TEST_F(ControlsScreenTest, CommandsRunOncePerFrameAndWrapPlayers) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  Open(WithDevices({PadId("Pad"), "", "", "keyboard"}));
  // These are direct element clicks with no Frame() between them, so both commands are pending at
  // once. The later one replaces the earlier, and one frame runs only the restore command.
  Find("category-3")->Click();
  Find("category-restore")->Click();
  Frame();
  EXPECT_EQ(screen().page(), Controls::kPageRestore) << "only the second click ran";
  EXPECT_EQ(Focused(), "restore-cancel");
  Click("restore-confirm");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(screen().page(), Controls::kPageButtons);
  EXPECT_EQ(Focused(), "bind-0-0");

  KeyOn("bind-0-0", Rml::Input::KI_ESCAPE);
  EXPECT_EQ(Focused(), "category-1") << "Escape in the detail goes to the sidebar";
  KeyOn("category-1", Rml::Input::KI_ESCAPE);
  EXPECT_EQ(closes, 1) << "Escape in the sidebar closes";

  // Player indexes run from 0 to 3. Next from 3 wraps to 0, and previous from 0 wraps back to 3.
  screen().RunCommand("player", 3, 0);
  EXPECT_EQ(screen().player(), 3u);
  KeyOn("device-category", Rml::Input::KI_NEXT);
  EXPECT_EQ(screen().player(), 0u);
  KeyOn("device-category", Rml::Input::KI_PRIOR);
  EXPECT_EQ(screen().player(), 3u);
}

TEST_F(ControlsScreenTest, AdjustStepsByHundredthsWithinTheRange) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  const std::string id = PadId("Pad");
  const struct {
    const char* key;
    double start;
    int32_t step;
    double expected;
  } cases[] = {
      {"deadzone-0", 0.15, 1, 0.16},   {"deadzone-0", 0.15, -1, 0.14}, {"deadzone-0", 0.153, 1, 0.16},
      {"deadzone-0", 0.153, -1, 0.14}, {"deadzone-0", 0.95, 1, 0.95},  {"deadzone-0", 0, -1, 0},
      {"sensitivity", 0.01, -1, 0.01}, {"sensitivity", 10, 1, 10},    {"rumble-1", 1, 1, 1},
  };
  for (const auto& c : cases) {
    controls::Config config = WithDevices({id});
    controls::Player& p = config.players[0];
    const std::string key = c.key;
    // The row keys map to differently named fields; "rumble-1" is rumble_high, the second motor
    // value.
    double& field = key == "deadzone-0" ? p.left_stick : key == "sensitivity" ? p.sensitivity : p.rumble_high;
    field = c.start;
    Open(config);
    const bool deadzone = key == "deadzone-0";
    if (deadzone) screen().RunCommand("page", Controls::kPageDeadzones, 0);
    saved.clear();
    screen().Adjust(c.key, c.step);
    // A step that is already at its limit still saves once, with the value unchanged.
    ASSERT_EQ(saved.size(), 1u) << c.key << " " << c.start;
    const controls::Player& out = saved.back().players[0];
    const double got = key == "deadzone-0" ? out.left_stick : key == "sensitivity" ? out.sensitivity : out.rumble_high;
    EXPECT_DOUBLE_EQ(got, c.expected) << c.key << " " << c.start << " " << c.step;
    // Only the deadzone cases open the page that shows their buttons, so only they can check that
    // focus lands on the side that was pressed.
    if (deadzone) {
      EXPECT_EQ(Focused(), std::string(c.step < 0 ? "minus-" : "plus-") + c.key);
    }
  }
  // A one second test keeps the motors busy while the next adjustment is tried; the step must be
  // ignored, not queued or saved.
  ASSERT_TRUE(controls::DeviceMonitor::Get().TestRumble(id, 0.5, 0.5, 1000));
  saved.clear();
  screen().Adjust("rumble-0", 1);
  EXPECT_TRUE(saved.empty()) << "no vibration change during a test";
}

TEST_F(ControlsScreenTest, FocusScrollsTheFocusedButtonIntoView) {
  controls::Config config = WithDevices({"keyboard"});
  Open(config);
  // The small layer makes the buttons page taller than its view. The frame after the page change
  // lays it out, so that the scroll heights below are real.
  Frame(640, 480);
  screen().RunCommand("page", Controls::kPageButtons, 0);
  Frame(640, 480);
  Rml::Element* detail = Find("controls-detail");
  ASSERT_GT(detail->GetScrollHeight(), detail->GetClientHeight()) << "the page must overflow";
  EXPECT_EQ(detail->GetScrollTop(), 0.f);
  // Focus alone does not prove the scroll; the following Frame() applies the new position before
  // it is read.
  ASSERT_TRUE(Find("mapping-more")->Focus(false));
  Frame(640, 480);
  EXPECT_GT(detail->GetScrollTop(), 0.f) << "focus does not bubble; the listener sits in the capture phase";
}

TEST_F(ControlsScreenTest, AFailedSaveKeepsTheProfileAndSaysSo) {
  testing::VirtualPad& pad = Plug("Pad");
  ASSERT_TRUE(pad.ok());
  Open(WithDevices({PadId("Pad")}));
  save_ok = false;
  screen().Adjust("deadzone-0", 1);
  // The step to 0.16 is given up when the save fails, so the screen's config still agrees with
  // what was last stored. The next good save also clears the error style.
  EXPECT_DOUBLE_EQ(screen().config().players[0].left_stick, 0.15);
  EXPECT_EQ(Inner("controls-status"), "Could not save settings");
  EXPECT_TRUE(Find("controls-status")->IsClassSet("error"));
  save_ok = true;
  screen().Adjust("deadzone-0", 1);
  EXPECT_EQ(Inner("controls-status"), "Changes saved automatically");
  EXPECT_FALSE(Find("controls-status")->IsClassSet("error"));
}

}  // namespace
}  // namespace quenmark::menu
