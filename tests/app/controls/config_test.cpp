/*
 * Checks the controls record: its defaults, the ranges it must keep, the edits made to it and the
 * way it is shared between threads. Most tests build a local Config, apply one operation and
 * compare the result, so they do not depend on each other. The last one works on the process-wide
 * record behind Publish and Current, and puts a default record back when it is done.
 */
#include "controls/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace quenmark::controls {
namespace {

TEST(ControlsConfig, DefaultRecordIsValidVersionZeroWithTheBindingTable) {
  Config config;
  EXPECT_EQ(config.version, 0);
  EXPECT_TRUE(Validate(config));
  const Player& p = config.players[3];
  EXPECT_TRUE(p.device.empty());
  // A source is a kind, a code and a sign. Kind 1 is a button with its bit as code, kind 2 an axis
  // by index, where -1 picks the negative half.
  EXPECT_EQ(p.pad[kBindA], (PadSource{1, 0x1000, 1}));
  EXPECT_EQ(p.pad[kBindLeftStickDown], (PadSource{2, 1, -1}));
  EXPECT_EQ(p.pad[kBindRightTrigger], (PadSource{2, 5, 1}));
  EXPECT_EQ(p.pad[kBindDpadRight], (PadSource{1, 0x0008, 1}));
  EXPECT_EQ(p.keys[kBindB], "E,Backspace");
  EXPECT_EQ(p.keys[kBindRightStickLeft], "Left,MouseLeft");
  // The shared table has just the key. The player's own list adds the mouse direction for the
  // right stick, hence "Left" here and "Left,MouseLeft" above.
  EXPECT_EQ(DefaultKeyBindings()[kBindRightStickLeft], "Left");
  EXPECT_EQ(DefaultKeyBindings()[kBindStart], "Return,Escape");
  EXPECT_DOUBLE_EQ(p.left_stick, 0.15);
  EXPECT_DOUBLE_EQ(p.right_trigger, 0.05);
  EXPECT_TRUE(p.deadzones && p.mouse);
}

TEST(ControlsConfig, ValidateTable) {
  struct Case {
    const char* what;
    // std::function, because the NaN and infinity cases capture a local value and so cannot be
    // plain function pointers.
    std::function<void(Config&)> edit;
    bool valid;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Cases sit on both sides of each limit: dead zones run from 0 to 0.95, sensitivity from 0.01 to
  // 10, rumble up to 1. A button must be exactly one of 16 bits, so 0x0003, 0x10000 and 0 all
  // fail. An axis is 0 to 5 with a sign of 1 or -1. Kind 0 ignores its code, so 77 passes, but a
  // sign of 0 does not. A device may belong to one player, while the empty one may repeat.
  const Case cases[] = {
      {"version 1", [](Config& c) { c.version = 1; }, true},
      {"version 2", [](Config& c) { c.version = 2; }, false},
      {"negative version", [](Config& c) { c.version = -1; }, false},
      {"deadzone 0.95", [](Config& c) { c.players[1].left_stick = 0.95; }, true},
      {"deadzone -0.0", [](Config& c) { c.players[1].right_trigger = -0.0; }, true},
      {"deadzone 0.9500001", [](Config& c) { c.players[1].right_stick = 0.9500001; }, false},
      {"deadzone NaN", [=](Config& c) { c.players[2].left_trigger = nan; }, false},
      {"deadzone -0.01", [](Config& c) { c.players[0].left_stick = -0.01; }, false},
      {"sensitivity 0.01", [](Config& c) { c.players[0].sensitivity = 0.01; }, true},
      {"sensitivity 10", [](Config& c) { c.players[0].sensitivity = 10; }, true},
      {"sensitivity 0.009", [](Config& c) { c.players[0].sensitivity = 0.009; }, false},
      {"sensitivity infinite", [=](Config& c) { c.players[3].sensitivity = inf; }, false},
      {"rumble 1.0", [](Config& c) { c.players[0].rumble_high = 1.0; }, true},
      {"rumble 1.01", [](Config& c) { c.players[0].rumble_low = 1.01; }, false},
      {"rumble NaN", [=](Config& c) { c.players[0].rumble_high = nan; }, false},
      {"kind 0 sign 0", [](Config& c) { c.players[0].pad[3] = {0, 0, 0}; }, false},
      {"kind 0 sign -1", [](Config& c) { c.players[0].pad[3] = {0, 77, -1}; }, true},
      {"button 0x0003", [](Config& c) { c.players[0].pad[0] = {1, 0x0003, 1}; }, false},
      {"button 0x10000", [](Config& c) { c.players[0].pad[0] = {1, 0x10000, 1}; }, false},
      {"button 0", [](Config& c) { c.players[0].pad[0] = {1, 0, 1}; }, false},
      {"button 0x8000", [](Config& c) { c.players[0].pad[0] = {1, 0x8000, -1}; }, true},
      {"axis 6", [](Config& c) { c.players[0].pad[0] = {2, 6, 1}; }, false},
      {"axis -1", [](Config& c) { c.players[0].pad[0] = {2, -1, 1}; }, false},
      {"axis sign 2", [](Config& c) { c.players[0].pad[0] = {2, 1, 2}; }, false},
      {"unknown kind", [](Config& c) { c.players[0].pad[0] = {3, 1, 1}; }, true},
      {"two auto", [](Config& c) { c.players[0].device = "auto"; c.players[2].device = "auto"; }, false},
      {"same id", [](Config& c) { c.players[1].device = "sdl:x"; c.players[3].device = "sdl:x"; }, false},
      {"two empty", [](Config& c) { c.players[1].device = ""; c.players[3].device = ""; }, true},
      {"distinct", [](Config& c) { c.players[0].device = "auto"; c.players[1].device = "keyboard"; }, true},
  };
  for (const Case& c : cases) {
    // A fresh default record, itself valid, for every case, so the single edit decides the result.
    Config config;
    c.edit(config);
    EXPECT_EQ(Validate(config), c.valid) << c.what;
  }
}

TEST(ControlsConfig, UpgradeMovesVersionZeroToAutoOnFirstPlayer) {
  Config old;
  old.players[0].device = "keyboard";
  old.players[0].device_name = "Keyboard and mouse";
  old.players[2].device = "sdl:serial:x";
  Config up = Upgrade(old);
  EXPECT_EQ(up.version, 1);
  EXPECT_EQ(up.players[0].device, "auto");
  EXPECT_EQ(up.players[0].device_name, "");
  // Version 0 selections are dropped for all players, not just the first: the "sdl:serial:x" of
  // the third is gone too.
  for (size_t i = 1; i < kPlayerCount; ++i) EXPECT_TRUE(up.players[i].device.empty()) << i;

  Config current;
  current.version = 1;
  current.players[1].device = "keyboard";
  Config same = Upgrade(current);
  EXPECT_EQ(same.version, 1);
  // A record already at version 1 passes through unchanged, so an unassigned first player is not
  // switched to "auto".
  EXPECT_EQ(same.players[0].device, "");
  EXPECT_EQ(same.players[1].device, "keyboard");
}

TEST(ControlsConfig, AssignDeviceTakesTheSelectionFromItsOwner) {
  Config config;
  config.players[0].device = "keyboard";
  config.players[0].device_name = "Keyboard and mouse";
  config.players[1].device = "auto";
  AssignDevice(config, 2, "keyboard", "Keyboard and mouse");
  // The old owner loses both id and name, which keeps the record valid: the same device on two
  // players would fail Validate.
  EXPECT_EQ(config.players[0].device, "");
  EXPECT_EQ(config.players[0].device_name, "");
  EXPECT_EQ(config.players[2].device, "keyboard");
  EXPECT_EQ(config.players[2].device_name, "Keyboard and mouse");
  EXPECT_EQ(config.players[1].device, "auto");

  // The empty device means no selection, so assigning it clears this player and takes nothing from
  // the others.
  AssignDevice(config, 2, "", "");
  EXPECT_EQ(config.players[2].device, "");
  EXPECT_EQ(config.players[1].device, "auto");

  Config before = config;
  // Index 4 is past the last player. The second player holds "auto", so a call that took the
  // device away before checking the index would show up below.
  AssignDevice(config, 4, "auto", "x");
  EXPECT_EQ(config.players[1], before.players[1]);
}

TEST(ControlsConfig, ResetPlayerKeepsOnlyTheDevice) {
  Player p;
  p.device = "sdl:serial:abc";
  p.device_name = "Pad · 3";
  p.keys[0] = "X";
  // An empty source differs from the default button, so the reset has to restore it.
  p.pad[0] = {};
  p.deadzones = false;
  p.sensitivity = 3;
  p.rumble_low = 0;
  ResetPlayer(p);
  Player expected;
  expected.device = "sdl:serial:abc";
  expected.device_name = "Pad · 3";
  EXPECT_EQ(p, expected);
}

TEST(ControlsConfig, PlayerEqualityIsExact) {
  Player a, b;
  EXPECT_EQ(a, b);
  b.keys[5] = "R,T";
  EXPECT_NE(a, b);
  b = a;
  // Both sides get NaN, which never equals itself, so == compares the numbers as they are and two
  // such records count as different.
  a.sensitivity = b.sensitivity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(a == b);
}

TEST(ControlsConfig, NamesAndTheirEnds) {
  EXPECT_EQ(KeyBindingName(0), "keybind_a");
  EXPECT_EQ(KeyBindingName(9), "keybind_rstick_press");
  EXPECT_EQ(KeyBindingName(23), "keybind_dpad_right");
  // 24 and 12 are one past the last entry of their lists. They give an empty name instead of
  // reading beyond the table.
  EXPECT_EQ(KeyBindingName(24), "");
  EXPECT_EQ(PadInputName(4), "LB");
  EXPECT_EQ(PadInputName(11), "Back");
  EXPECT_EQ(PadInputName(12), "");
}

TEST(ControlsConfig, PublishReplacesTheCurrentRecordOnlyWhenValid) {
  // Holding this pointer keeps the old record alive after the next publish, which is what the
  // version check below relies on.
  std::shared_ptr<const Config> first = Current();
  ASSERT_NE(first, nullptr);
  Config next;
  next.version = 1;
  next.players[0].device = "auto";
  ASSERT_TRUE(Publish(next));
  std::shared_ptr<const Config> second = Current();
  EXPECT_EQ(second->version, 1);
  EXPECT_EQ(first->version, 0) << "a reader keeps the version it took";

  Config bad = next;
  // The first player already has "auto", so a second one makes the record invalid.
  bad.players[1].device = "auto";
  EXPECT_FALSE(Publish(bad));
  // Compares pointers, not content: a refused publish must leave the very same object in place.
  EXPECT_EQ(Current(), second);

  // Readers on other threads always see a whole record.
  std::atomic<bool> stop{false};
  // An ASSERT inside the lambda returns from the lambda alone, so a failure ends the reader and
  // the join still completes.
  std::thread reader([&] {
    while (!stop) {
      auto c = Current();
      ASSERT_TRUE(c->version == 0 || c->version == 1);
    }
  });
  // Odd rounds publish version 1 and even rounds version 0, so the reader sees constant
  // replacement between two valid records.
  for (int i = 0; i < 200; ++i) Publish(i % 2 ? next : Config());
  // Must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  // The published record outlives this test, so the default goes back for whatever runs later in
  // the same process.
  ASSERT_TRUE(Publish(Config()));
}

}  // namespace
}  // namespace quenmark::controls
