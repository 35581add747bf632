/*
 * Feeds hand-made key events to FullscreenShortcuts and checks two results: whether the event was
 * marked handled, and what the full-screen setting became. The setting is process-wide, so each
 * test sets it to false before sending keys. The first test needs no display, while the second
 * opens a real window on a private X server.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <vantor/cvar.h>
#include <vantor/flags.h>
#include <vantor/ui/window.h>
#include <vantor/ui/windowed_app_context.h>

#include "app/quenmark_app.h"
#include "xvfb_display.h"

namespace quenmark {
namespace {

using vantor::ui::KeyEvent;
using vantor::ui::VirtualKey;

// Keys are Windows virtual-key codes: 0x0D is Enter, 0x79 F10 and 0x7A F11.
KeyEvent Key(vantor::ui::Window* window, uint16_t key, bool alt, bool repeat) {
  return KeyEvent(window, static_cast<VirtualKey>(key), 1, repeat, false, false, alt, false);
}

TEST(FullscreenShortcuts, KeysThatToggleAndKeysThatDoNot) {
  FullscreenShortcuts shortcuts;
  FLAGS_fullscreen_storage_() = false;
  // Without a window: F11 and Alt+Enter are taken, nothing changes.
  KeyEvent alt_enter = Key(nullptr, 0x0D, true, false);
  shortcuts.OnKeyDown(alt_enter);
  EXPECT_TRUE(alt_enter.handled);
  // The same key code as above without Alt must be left for others to handle.
  KeyEvent enter = Key(nullptr, 0x0D, false, false);
  shortcuts.OnKeyDown(enter);
  EXPECT_FALSE(enter.handled);
  KeyEvent f10 = Key(nullptr, 0x79, false, false);
  shortcuts.OnKeyDown(f10);
  EXPECT_FALSE(f10.handled);
  EXPECT_FALSE(FLAGS_fullscreen_storage_());
}

TEST(FullscreenShortcuts, HeldF11TogglesOnce) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  vantor::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  std::unique_ptr<vantor::ui::Window> window = vantor::ui::Window::Create(context, "shortcuts", 320, 200);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->Open());
  FLAGS_fullscreen_storage_() = false;

  FullscreenShortcuts shortcuts;
  KeyEvent press = Key(window.get(), 0x7A, false, false);
  shortcuts.OnKeyDown(press);
  EXPECT_TRUE(press.handled);
  EXPECT_TRUE(FLAGS_fullscreen_storage_());
  // Auto-repeats of the held key are taken but change nothing.
  for (int i = 0; i < 3; ++i) {
    KeyEvent repeat = Key(window.get(), 0x7A, false, true);
    shortcuts.OnKeyDown(repeat);
    EXPECT_TRUE(repeat.handled);
  }
  EXPECT_TRUE(FLAGS_fullscreen_storage_());
  // The shortcut sets the setting from the window's mode, never the window.
  EXPECT_EQ(window->IsFullscreen(), false);
  // Tells two behaviours apart: flipping the stored setting would give false here, while taking
  // the opposite of the window's mode gives true again.
  KeyEvent again = Key(window.get(), 0x0D, true, false);
  shortcuts.OnKeyDown(again);
  EXPECT_TRUE(FLAGS_fullscreen_storage_()) << "the window is still windowed, so it asks for full screen again";
  window.reset();
  FLAGS_fullscreen_storage_() = false;
}

}  // namespace
}  // namespace quenmark
