// The menu layer on a real window under Xvfb: SDL events pushed into the
// queue reach it through the window's input listeners, and a software
// presenter paints it.
#include <gtest/gtest.h>

#include <SDL.h>

#include "menu/ui/menu_ui.h"
#include "menu_window.h"

namespace quenmark::menu {
namespace {

// Below the menu layer: counts what reaches the game.
struct GameListener final : vantor::ui::WindowInputListener {
  int keys = 0;
  int wheels = 0;
  void OnKeyDown(vantor::ui::KeyEvent&) override { ++keys; }
  void OnMouseWheel(vantor::ui::MouseEvent&) override { ++wheels; }
};

class MenuWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(menu.ok()); }
  void Push(SDL_Event event) { ASSERT_TRUE(menu.Push(event)); }
  void Key(SDL_Keycode key) { ASSERT_TRUE(menu.Key(key)); }
  void Paint() { menu.Paint(); }
  // Samples 6 pixels in from the left edge at half height: an element at 100, 50 that is 40 high
  // is read at 106, 70. It reads the last painted frame, so Paint() has to run after a change.
  uint32_t PixelInside(Rml::Element* element) {
    const auto x = uint32_t(element->GetAbsoluteLeft() + 6);
    const auto y = uint32_t(element->GetAbsoluteTop() + element->GetOffsetHeight() / 2);
    return menu.presenter().last_frame().At(x, y);
  }

  // Declared before the window, which holds a pointer to it, so it is destroyed later.
  GameListener game;
  testing::MenuWindow menu{&game};
  Ui& ui = menu.ui;
};

TEST_F(MenuWindowTest, BarOpensByKeyFocusesTabsAndRunsTheChosenOne) {
  std::string ran;
  // The tabs only record their names, so the string shows exactly which one ran.
  ui.EnableGameMenu("F1", "Back+Start", [&] {
    ui.OpenGameMenu([&] { ran += "settings"; }, [&] { ran += "dlc"; }, [&] { ran += "exit"; },
                    [&] { ui.CloseGameMenu(); });
  });
  Key(SDLK_F1);
  ASSERT_TRUE(ui.game_menu_open);
  EXPECT_TRUE(ui.drawer_registered());
  Paint();
  Key(SDLK_RIGHT);
  Paint();
  Rml::Element* dlc = ui.game_menu_document()->GetElementById("overlay-dlc");
  ASSERT_EQ(ui.context()->GetFocusElement(), dlc);
  // Checks that the focus is really painted, not only set. A pixel of 0xFF10C0F0 would pass: its
  // low byte is 240, above 200, and bits 16 to 23 hold 16, below 80.
  const uint32_t plate = PixelInside(dlc);
  EXPECT_GT(plate & 0xFF, 200u) << std::hex << plate;
  EXPECT_LT((plate >> 16) & 0xFF, 80u) << std::hex << plate;
  // The choice runs at the start of a later menu frame (the pump paints).
  Key(SDLK_RETURN);
  Paint();
  EXPECT_EQ(ran, "dlc");
  EXPECT_EQ(game.keys, 0) << "every key went to the menu";
  Key(SDLK_ESCAPE);
  Paint();
  EXPECT_FALSE(ui.game_menu_open);
}

// The exit dialog over the bar: Cancel (its first focus) leaves the bar open
// and on screen; F1 with the dialog open closes both.
TEST_F(MenuWindowTest, ExitDialogCancelKeepsTheBarAndTheToggleClosesBoth) {
  // Closes only the bar, never the dialog by name, so the last checks prove that CloseGameMenu()
  // takes an open dialog down with it.
  const auto toggle = [&] {
    if (ui.game_menu_open) {
      ui.CloseGameMenu();
      return;
    }
    ui.OpenGameMenu({}, {}, [&] { ui.ShowDialog("Exit game?", "Progress", {{"Exit game", {}}, {"Cancel", {}}}); },
                    [&] { ui.CloseGameMenu(); });
  };
  ui.EnableGameMenu("F1", "Back+Start", toggle);
  // The first pass cancels the dialog and closes the bar with F1. The second leaves the loop with
  // the dialog still open, for the F1 after it.
  for (bool cancel : {true, false}) {
    Key(SDLK_F1);
    ASSERT_TRUE(ui.game_menu_open);
    Paint();
    // Two steps to the right pass the DLC tab and reach the exit tab.
    Key(SDLK_RIGHT);
    Key(SDLK_RIGHT);
    Key(SDLK_RETURN);
    Paint();
    ASSERT_TRUE(ui.dialog_open);
    EXPECT_FALSE(ui.game_menu_document()->IsVisible()) << "the dialog covers the bar";
    if (!cancel) break;
    // Cancel is the second button in the list but has the first focus, so Return alone picks it.
    Key(SDLK_RETURN);
    // A choice runs at the start of a later frame, so a further frame is painted before the bar's
    // pixels are read.
    Paint();
    Paint();
    EXPECT_FALSE(ui.dialog_open);
    ASSERT_TRUE(ui.game_menu_open);
    EXPECT_TRUE(ui.game_menu_document()->IsVisible()) << "the bar is back after Cancel";
    Rml::Element* exit = ui.game_menu_document()->GetElementById("overlay-exit");
    // The focus must return to the tab that opened the dialog, not to the first one.
    EXPECT_EQ(ui.context()->GetFocusElement(), exit);
    EXPECT_GT(PixelInside(exit) & 0xFF, 200u) << std::hex << PixelInside(exit);
    Key(SDLK_F1);
    Paint();
    ASSERT_FALSE(ui.game_menu_open);
  }
  // The bar still counts as open under the dialog, so the toggle takes its closing branch.
  Key(SDLK_F1);
  Paint();
  EXPECT_FALSE(ui.game_menu_open);
  EXPECT_FALSE(ui.dialog_open);
  EXPECT_EQ(game.keys, 0) << "every key went to the menu";
}

TEST_F(MenuWindowTest, WheelScrollsThePanelAndNeverReachesTheGame) {
  // Enough rows to overflow the list; without overflow the scroll position could not change.
  std::vector<PanelRow> rows(40);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].key = "row-" + std::to_string(i);
    rows[i].label = "Row " + std::to_string(i);
  }
  ui.OpenPanel("Rows", {}, 0, std::move(rows), {}, {}, "");
  Paint();
  Rml::Element* options = ui.panel().document()->GetElementById("options");
  const float top_before = options->GetScrollTop();
  // The wheel acts on what lies under the pointer, so the pointer is first moved 40 pixels into
  // the list from its top left corner.
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.windowID = menu.window_id();
  motion.motion.x = int(options->GetAbsoluteLeft() + 40);
  motion.motion.y = int(options->GetAbsoluteTop() + 40);
  Push(motion);
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.windowID = menu.window_id();
  // In SDL a negative y turns the wheel towards the user, which scrolls down and makes the scroll
  // position grow.
  wheel.wheel.y = -2;
  Push(wheel);
  Paint();
  EXPECT_GT(options->GetScrollTop(), top_before);
  EXPECT_EQ(game.wheels, 0);
  ui.ClosePanels();
  Paint();
  // The same event again, now with the panel closed, shows that the earlier count of 0 came from
  // the menu taking it.
  Push(wheel);
  EXPECT_EQ(game.wheels, 1) << "with no menu the wheel reaches the game";
}

}  // namespace
}  // namespace quenmark::menu
