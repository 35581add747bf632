/*
 * Checks key names, key bindings and how a key event reaches a bound action. The name tests drive
 * the parser and the printer against each other. The binding tests register an action under a name
 * and a default chord, feed it events built by a small helper, and read a local counter together
 * with the result of the dispatch. Bindings outlive the call that registers them, so these tests
 * remove what they add, or let the action do it.
 */
#include <gtest/gtest.h>

#include "vantor/cvar.h"
#include "vantor/ui/binds.h"
#include "vantor/ui/virtual_key.h"

namespace vantor::ui {
namespace {

TEST(VirtualKeyNames, EveryNameTheKeyListsUseRoundTrips) {
  // Each row is checked in both directions, so a name belongs here only if it is the spelling the
  // printer gives back. An accepted alias such as "ctrl" would fail the second check, since 0x11
  // prints as "Control".
  const struct {
    const char* name;
    uint16_t code;
  } kNames[] = {
      {"Space", 0x20},    {"E", 0x45},        {"Backspace", 0x08}, {"J", 0x4A},        {"K", 0x4B},
      {"Q", 0x51},        {"R", 0x52},        {"Control", 0x11},   {"Shift", 0x10},    {"Alt", 0x12},
      {"C", 0x43},        {"V", 0x56},        {"Return", 0x0D},    {"Escape", 0x1B},   {"Tab", 0x09},
      {"W", 0x57},        {"A", 0x41},        {"S", 0x53},         {"D", 0x44},        {"Up", 0x26},
      {"Down", 0x28},     {"Left", 0x25},     {"Right", 0x27},     {"1", 0x31},        {"2", 0x32},
      {"3", 0x33},        {"4", 0x34},        {"Numpad2", 0x62},   {"Numpad4", 0x64},  {"Numpad6", 0x66},
      {"Numpad8", 0x68},  {"F1", 0x70},       {"F3", 0x72},        {"F4", 0x73},       {"F7", 0x76},
      {"F11", 0x7A},      {"F12", 0x7B},      {"Backtick", 0xC0},  {"LMB", 0x01},      {"RMB", 0x02},
      {"MMB", 0x04},      {"X1MB", 0x05},     {"X2MB", 0x06},      {"Delete", 0x2E},   {"Numpad0", 0x60},
      {"Z", 0x5A},        {"0", 0x30},        {"9", 0x39},         {"F24", 0x87},      {"PageUp", 0x21},
  };
  for (const auto& k : kNames) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ParseVirtualKey(k.name), k.code);
    EXPECT_EQ(VirtualKeyToString(k.code), k.name);
  }
}

TEST(VirtualKeyNames, EveryNamedCodeParsesBackAndUnknownNamesGiveZero) {
  // Codes without a name print as an empty string and are skipped. Code 0 is left out because the
  // parser returns it for unknown names.
  for (uint32_t code = 1; code < 0x100; ++code) {
    std::string name = VirtualKeyToString(static_cast<uint16_t>(code));
    if (name.empty()) continue;
    EXPECT_EQ(ParseVirtualKey(name), code) << name;
  }
  // Near misses must not be rounded to a valid key: function numbers stop at 24 and take no
  // leading zero, a trailing space counts, and a whole chord is not a key.
  for (const char* bad : {"", "F0", "F25", "F01", "Numpad10", "Foo", "MouseUp", "Space ", "Ctrl+A", "AB"}) {
    EXPECT_EQ(ParseVirtualKey(bad), 0) << bad;
  }
  // Parsing is looser than printing: it ignores case and takes aliases, so "NumpadEnter" gives the
  // code of "Return".
  EXPECT_EQ(ParseVirtualKey("ctrl"), 0x11);
  EXPECT_EQ(ParseVirtualKey("NumpadEnter"), 0x0D);
  EXPECT_EQ(ParseVirtualKey("f11"), 0x7A);
  EXPECT_EQ(VirtualKeyToString(0x07), "");
}

// The flags here run alt, ctrl, shift, repeat, while the KeyEvent constructor takes repeat, shift,
// ctrl, alt. Keep the reordering when changing either list.
KeyEvent Press(VirtualKey key, bool alt = false, bool ctrl = false, bool shift = false, bool repeat = false) {
  return KeyEvent(nullptr, key, 1, repeat, shift, ctrl, alt, false);
}

TEST(KeyBinds, ChordsMatchTheirModifiersExactly) {
  int exits = 0;
  int overlays = 0;
  ASSERT_TRUE(RegisterBind("bind_exit_game", "Alt+F4", "Exit Game", [&] { ++exits; }));
  ASSERT_TRUE(RegisterBind("bind_debug_overlay", "F3", "Toggle debug overlay", [&] { ++overlays; }));
  // One unknown part makes the whole chord invalid, and the caller learns it from the false
  // result.
  EXPECT_FALSE(RegisterBind("bind_nothing", "Alt+Nope", "", [] {}));

  auto plain_f4 = Press(VirtualKey::kF4);
  EXPECT_FALSE(ProcessKeyEvent(plain_f4));
  EXPECT_FALSE(plain_f4.handled);
  auto alt_f4 = Press(VirtualKey::kF4, true);
  EXPECT_TRUE(ProcessKeyEvent(alt_f4));
  EXPECT_TRUE(alt_f4.handled);
  // Extra modifiers count as a mismatch: Ctrl+Alt+F4 does not fire Alt+F4, so exits stays at 1.
  auto ctrl_alt_f4 = Press(VirtualKey::kF4, true, true);
  EXPECT_FALSE(ProcessKeyEvent(ctrl_alt_f4));
  EXPECT_EQ(exits, 1);

  auto f3 = Press(VirtualKey::kF3);
  auto f3_repeat = Press(VirtualKey::kF3, false, false, false, true);
  EXPECT_TRUE(ProcessKeyEvent(f3));
  EXPECT_TRUE(ProcessKeyEvent(f3_repeat));  // consumed, but the action runs once
  EXPECT_EQ(overlays, 1);

  UnregisterBind("bind_debug_overlay");
  // Removing a name that was never registered must do nothing.
  UnregisterBind("bind_never_registered");
  auto f3_after = Press(VirtualKey::kF3);
  EXPECT_FALSE(ProcessKeyEvent(f3_after));
  // The action holds a reference to the local counter, so the binding has to go before the test
  // returns.
  UnregisterBind("bind_exit_game");
}

TEST(KeyBinds, AModifierBoundAloneMatchesWhileItIsHeld) {
  int count = 0;
  ASSERT_TRUE(RegisterBind("bind_shift_alone", "Shift", "", [&] { ++count; }));
  auto shift = Press(VirtualKey::kShift, false, false, true);  // the platform reports Shift as held
  EXPECT_TRUE(ProcessKeyEvent(shift));
  // Shift is the key itself here and may be held, but Control is still an extra modifier and
  // blocks the match.
  auto ctrl_shift = Press(VirtualKey::kShift, false, true, true);
  EXPECT_FALSE(ProcessKeyEvent(ctrl_shift));
  EXPECT_EQ(count, 1);
  UnregisterBind("bind_shift_alone");
}

TEST(KeyBinds, ASettingOfTheBindingsNameReplacesTheDefaultKey) {
  // Static, because the registered entry is given a pointer to this string and a failed ASSERT
  // would return before the flag is removed.
  static std::string storage = "Control+Shift+F9";
  cvar::RegisterFlag(cvar::MakeStringEntry("bind_test_rebound", "Keybinds", "test", &storage));
  int count = 0;
  ASSERT_TRUE(RegisterBind("bind_test_rebound", "F9", "", [&] { ++count; }));
  // 0x78 is F9. The default would match this plain press, so its refusal shows that the setting
  // replaces the default instead of adding to it.
  auto plain = Press(VirtualKey(0x78));
  EXPECT_FALSE(ProcessKeyEvent(plain));
  auto chord = Press(VirtualKey(0x78), false, true, true);
  EXPECT_TRUE(ProcessKeyEvent(chord));
  EXPECT_EQ(count, 1);
  UnregisterBind("bind_test_rebound");
  cvar::UnregisterFlag("bind_test_rebound");
}

TEST(KeyBinds, BindingActionsMayChangeTheBindings) {
  int runs = 0;
  // The action removes its own binding while the dispatcher is running it. The dispatch must
  // survive that and still report the key as consumed; the second press then finds nothing.
  ASSERT_TRUE(RegisterBind("bind_self", "F6", "", [&] {
    ++runs;
    UnregisterBind("bind_self");
  }));
  auto f6 = Press(VirtualKey(0x75));
  EXPECT_TRUE(ProcessKeyEvent(f6));
  auto again = Press(VirtualKey(0x75));
  EXPECT_FALSE(ProcessKeyEvent(again));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vantor::ui
