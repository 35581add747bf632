/*
 * Checks how a reason for showing the setup screen is picked from a set of facts, and what the
 * screen then shows for a reason and a game status. Open() builds a state and its actions, opens
 * the screen through the Ui and draws one frame, so a test can look straight at the document. The
 * fixture draws into a recording drawer instead of a window. Actions append their names to one
 * string, which shows both which buttons ran and in what order. A test that opens the screen twice
 * closes it in between.
 */
#include "menu/setup_screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <vantor/ui/raster_drawer.h>

#include "menu/ui/menu_ui.h"

namespace quenmark::menu {
namespace {

using game_files::Status;

TEST(SetupReasonTest, RulesInOrder) {
  const struct {
    SetupFacts facts;
    SetupReason reason;
  } cases[] = {
      // An explicit game skips the screen, even without a location or ready game...
      {{.explicit_game = true, .has_game = false}, SetupReason::kNone},
      {{.explicit_game = true, .has_game = true, .status = Status::kIncomplete}, SetupReason::kNone},
      // ...unless the start-up menu or a request asks for it.
      {{.explicit_game = true, .has_game = false, .startup_menu = true}, SetupReason::kFirstRun},
      {{.explicit_game = true, .chosen_before = true, .has_game = false, .startup_menu = true},
       SetupReason::kGameMissing},
      {{.has_game = false}, SetupReason::kFirstRun},
      {{.chosen_before = true, .has_game = false, .last_start_failed = true}, SetupReason::kGameMissing},
      // A game that is not ready outranks a failed start, which outranks a request.
      {{.has_game = true, .status = Status::kOtherVersion, .last_start_failed = true}, SetupReason::kGameNotReady},
      {{.has_game = true, .status = Status::kReady, .last_start_failed = true, .requested = true},
       SetupReason::kStartFailed},
      {{.has_game = true, .status = Status::kReady, .requested = true, .startup_menu = true}, SetupReason::kRequested},
      {{.explicit_game = true, .has_game = true, .status = Status::kReady, .startup_menu = true},
       SetupReason::kStartup},
      {{.has_game = true, .status = Status::kReady}, SetupReason::kNone},
  };
  // Rows have no names, so a failure prints the index, counted from 0 at the first row.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ChooseSetupReason(cases[i].facts), cases[i].reason) << "case " << i;
  }
  EXPECT_EQ(SetupReasonName(SetupReason::kGameNotReady), "game-not-ready");
  EXPECT_EQ(SetupReasonName(SetupReason::kStartup), "startup");
  // 9 matches no reason and must still give a printable name.
  EXPECT_EQ(SetupReasonName(static_cast<SetupReason>(9)), "unknown");
}

class SetupScreenTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, but TearDown() still shuts the Ui down.
  void SetUp() override { ASSERT_TRUE(ui.Initialize(drawer, nullptr)); }
  void TearDown() override { ui.Shutdown(); }
  void Frame() {
    vantor::ui::AppUIDrawContext context(1280, 720);
    ui.Draw(context);
  }
  SetupScreen& screen() { return ui.setup_screen(); }
  // GetElementById() gives null for an unknown id and the tests use the result directly, so these
  // ids must match the document.
  Rml::Element* Find(const char* id) { return screen().document()->GetElementById(id); }
  // Leaves the quit action empty on purpose, which one test relies on. The other actions capture
  // the fixture, and TearDown() shuts the Ui down while the string they write to still exists.
  bool Open(SetupReason reason, Status status, std::string version = "1.2.0") {
    SetupState state;
    state.reason = reason;
    state.game.status = status;
    state.version = std::move(version);
    state.game_path = "/games/corvanth";
    SetupScreen::Actions actions;
    actions.play = [this] { ran += "play "; };
    actions.choose = [this] { ran += "choose "; };
    actions.settings = [this] { ran += "settings "; };
    const bool shown = ui.OpenSetupScreen(state, std::move(actions));
    Frame();
    return shown;
  }

  // Declared before the Ui so that it is destroyed after it: the Ui is initialized with this
  // drawer.
  vantor::ui::RecordingImmediateDrawer drawer;
  Ui ui;
  std::string ran;
};

TEST_F(SetupScreenTest, StatusLinesByReasonAndProbe) {
  const struct {
    SetupReason reason;
    Status status;
    const char* title;
    const char* detail;
    // Not the same as Status::kReady: the kGameMissing row has a ready status but expects false,
    // because the reason decides first. It settles the first button's label, the DLC button and
    // the hint.
    bool ready;
  } cases[] = {
      {SetupReason::kFirstRun, Status::kUnreadable, "No game selected", "", false},
      {SetupReason::kGameMissing, Status::kReady, "GAME NOT FOUND", "The game file or folder was moved or deleted", false},
      {SetupReason::kGameNotReady, Status::kIncomplete, "MISSING GAME DATA",
       "Select the ISO or the full extracted game folder", false},
      {SetupReason::kGameNotReady, Status::kUnreadable, "Could not read the file",
       "Xbox 360 .iso image or extracted default.xex", false},
      {SetupReason::kGameNotReady, Status::kOtherVersion, "Unsupported version",
       "Xbox 360 .iso image or extracted default.xex", false},
      {SetupReason::kGameNotReady, Status::kNotXbox360, "File not recognized",
       "Xbox 360 .iso image or extracted default.xex", false},
      {SetupReason::kStartFailed, Status::kReady, "THE LAST START FAILED",
       "Try another graphics API or card in Settings > Display", true},
      {SetupReason::kStartup, Status::kReady, "Game ready", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(Open(c.reason, c.status));
    EXPECT_EQ(screen().status_title(), c.title);
    EXPECT_EQ(screen().status_detail(), c.detail);
    EXPECT_EQ(screen().first_label(), c.ready ? "PLAY" : "CHOOSE THE GAME");
    EXPECT_EQ(Find("dlc")->IsVisible(), c.ready) << "the DLC button only for a ready game";
    EXPECT_EQ(Find("choose-hint")->IsVisible(), !c.ready);
    // In this table only kStartup shows without the warning style; even the first run has it.
    EXPECT_EQ(Find("status")->IsClassSet("warning"), c.reason != SetupReason::kStartup);
    // After a failed start the focus goes to the settings, where the detail line sends the player,
    // although PLAY is offered too.
    EXPECT_EQ(ui.context()->GetFocusElement(), Find(c.reason == SetupReason::kStartFailed ? "settings" : "first"));
    ui.CloseSetupScreen();
    Frame();
  }
}

TEST_F(SetupScreenTest, FirstButtonPlaysOrChoosesAndEmptyVersionShowsNoV) {
  ASSERT_TRUE(Open(SetupReason::kGameNotReady, Status::kUnreadable, ""));
  // The "v" is added only to a version that has text: "1.2.0" becomes "v1.2.0", an empty one stays
  // empty.
  EXPECT_EQ(screen().version(), "");
  // The same button serves both halves of the test: it chooses a game while none is ready and
  // plays once one is.
  Find("first")->Click();
  Frame();
  ui.CloseSetupScreen();
  ASSERT_TRUE(Open(SetupReason::kRequested, Status::kReady));
  EXPECT_EQ(screen().version(), "v1.2.0");
  Find("first")->Click();
  Find("settings")->Click();
  Find("quit")->Click();  // an empty action does nothing
  Frame();
  // The string is not cleared by the second Open(), so "choose " from the first screen comes
  // first.
  EXPECT_EQ(ran, "choose play settings ");
}

TEST_F(SetupScreenTest, FilesWarningOnlyForAReadyGameAndKeptForTheNextShow) {
  // Set before the screen is opened, so the text has to be kept until a ready game is shown.
  screen().SetFilesWarning("Damaged or modified files: a.bin");
  ASSERT_TRUE(Open(SetupReason::kStartup, Status::kReady));
  EXPECT_EQ(screen().status_title(), "Game ready");
  // The warning takes the detail line, which is empty for a ready game without one, and leaves the
  // title alone.
  EXPECT_EQ(screen().status_detail(), "Damaged or modified files: a.bin");
  EXPECT_TRUE(screen().files_warning());
  EXPECT_TRUE(Find("status")->IsClassSet("warning"));
  ui.CloseSetupScreen();
  ASSERT_TRUE(Open(SetupReason::kGameMissing, Status::kReady));
  // The text has not been cleared yet; the missing game alone keeps it from showing.
  EXPECT_FALSE(screen().files_warning());
  // An empty text clears the warning, so the next ready game shows the plain status.
  screen().SetFilesWarning("");
  ui.CloseSetupScreen();
  ASSERT_TRUE(Open(SetupReason::kStartup, Status::kReady));
  EXPECT_FALSE(Find("status")->IsClassSet("warning"));
}

TEST_F(SetupScreenTest, HintsFollowTheLastDevice) {
  ASSERT_TRUE(Open(SetupReason::kStartup, Status::kReady));
  EXPECT_EQ(Find("setup-hints")->GetInnerRML(), "Enter  Confirm     Arrows  Navigate");
  // True selects the gamepad texts; a freshly opened screen starts with the keyboard ones.
  screen().UpdateHints(true);
  EXPECT_EQ(Find("setup-hints")->GetInnerRML(), "A  Confirm     D-pad  Navigate");
}

TEST_F(SetupScreenTest, LogoOfTheShownPathOnlyAndDroppedAfterClose) {
  // Atomic because the loader counts on its own thread while the test reads the number.
  std::atomic<int> loads{0};
  screen().SetLogoLoader([&loads](const std::filesystem::path& path, bool) -> std::optional<game_logo::Image> {
    ++loads;
    // Only the path set in Open() gives an image, so a ready logo also proves that this path was
    // asked for.
    if (path != "/games/corvanth") return std::nullopt;
    // 4 by 2 pixels at four bytes each make the 32 bytes.
    return game_logo::Image{4, 2, std::vector<uint8_t>(32, 255)};
  });
  // A game that is not ready loads no logo.
  ASSERT_TRUE(Open(SetupReason::kGameNotReady, Status::kUnreadable));
  // Extra frames give an unwanted load the chance to start before the count is checked.
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(loads, 0);
  ui.CloseSetupScreen();
  ASSERT_TRUE(Open(SetupReason::kStartup, Status::kReady));
  // The logo loads on a thread of its own: frames run until it is ready, the
  // bound only ends a load that never finishes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!screen().logo_ready() && std::chrono::steady_clock::now() < deadline) {
    Frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(screen().logo_ready());
  EXPECT_TRUE(Find("game-logo")->IsVisible());
  EXPECT_FALSE(Find("text-title")->IsVisible());
  ui.CloseSetupScreen();
  Frame();
  EXPECT_FALSE(screen().logo_ready()) << "closing drops the logo";
  // One load for the whole test: neither the repeated frames nor closing started another.
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace quenmark::menu
