/*
 * Checks how pad readings become menu key codes and how a button chord calls back to toggle the
 * game menu. Each test fills an inventory of devices and polls the navigator at times it picks
 * itself, while the harness collects the emitted keys and counts the chords. The navigator
 * remembers what was held at the previous poll, so the order and the times of the polls decide the
 * outcome.
 */
#include "menu/pad_navigator.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenmark::menu {
namespace {

// The navigator's clock counts nanoseconds.
constexpr int64_t kMs = 1'000'000;

struct Pads {
  std::shared_ptr<controls::Inventory> inventory = std::make_shared<controls::Inventory>();
  controls::Device& Add(bool keyboard = false) {
    controls::Device& d = inventory->devices.emplace_back();
    d.keyboard = keyboard;
    return d;
  }
};

struct Harness {
  PadNavigator navigator;
  int64_t now = 0;
  std::vector<uint16_t> keys;
  int chords = 0;
  Harness() {
    // The callbacks point at this harness, so it must stay where it was built.
    navigator.clock = [this] { return now; };
    navigator.SetGameMenuChord("Back+Start", [this] { ++chords; });
  }
  void Poll(const Pads& pads, int64_t at, bool enabled = true, bool sticks = true) {
    now = at;
    navigator.Poll(pads.inventory, enabled, [this](uint16_t key) { keys.push_back(key); }, sticks);
  }
};

TEST(PadNavigatorTest, HeldDirectionRepeatsAfter350AndEvery100Ms) {
  Pads pads;
  pads.Add().reading.buttons = 0x0002;
  Harness h;
  // Key 40 is sent at 0, 350, 450 and 550. The poll at 349 is too early for the first repeat, and
  // those at 420 and 449 fall short of 100 ms after 350.
  for (int64_t t : {0, 100, 349, 350, 420, 449, 450, 550}) h.Poll(pads, t * kMs);
  EXPECT_EQ(h.keys, (std::vector<uint16_t>{40, 40, 40, 40}));
}

TEST(PadNavigatorTest, StickThresholdAndLatch) {
  Pads pads;
  controls::Device& pad = pads.Add();
  Harness h;
  pad.reading.axes[1] = 0.49;
  h.Poll(pads, 0);
  EXPECT_TRUE(h.keys.empty());
  pad.reading.axes[1] = 0.5;
  h.Poll(pads, 1 * kMs);
  EXPECT_EQ(h.keys, std::vector<uint16_t>{38});
  // Sticks disallowed while held: they stay ignored until back within 0.35.
  h.keys.clear();
  // The stick is still pushed when sticks are allowed again, and that must not count as a new
  // push. At 0.36 it is still latched; 0.35 frees it, so 0.6 sends Up once more.
  h.Poll(pads, 2 * kMs, true, false);
  h.Poll(pads, 3 * kMs);
  pad.reading.axes[1] = 0.36;
  h.Poll(pads, 4 * kMs);
  EXPECT_TRUE(h.keys.empty());
  pad.reading.axes[1] = 0.35;
  h.Poll(pads, 5 * kMs);
  pad.reading.axes[1] = 0.6;
  h.Poll(pads, 6 * kMs);
  EXPECT_EQ(h.keys, std::vector<uint16_t>{38});
}

TEST(PadNavigatorTest, ChordsFireOnceAndTheKeyboardNeverCounts) {
  struct Case {
    const char* chord;
    uint16_t buttons;
    int fires;
  };
  // An unknown chord name acts as Back+Start. LB+RB+Start needs 0x0100, 0x0200 and 0x0010
  // together, so 0x0030 is not enough.
  const Case cases[] = {{"Back+Start", 0x0030, 1}, {"anything", 0x0030, 1}, {"LB+RB+Start", 0x0030, 0},
                        {"LB+RB+Start", 0x0310, 1}, {"L3+R3", 0x00C0, 1},     {"L3+R3", 0x0030, 0}};
  for (const Case& c : cases) {
    Pads pads;
    pads.Add();
    pads.Add();  // an idle second pad
    controls::Device& pad = pads.inventory->devices[0];
    Harness h;
    h.navigator.SetGameMenuChord(c.chord, [&h] { ++h.chords; });
    pad.reading.buttons = c.buttons;
    // Polling is disabled here, which silences the keys but not the chord; holding it for three
    // polls still fires once.
    for (int i = 0; i < 3; ++i) h.Poll(pads, i * kMs, false);
    EXPECT_EQ(h.chords, c.fires) << c.chord;
    EXPECT_TRUE(h.keys.empty()) << "a disabled poll emits nothing";
  }
  Pads keyboard_only;
  keyboard_only.Add(true).reading.buttons = 0x1030;
  Harness h;
  h.Poll(keyboard_only, 0);
  EXPECT_EQ(h.chords, 0);
  EXPECT_TRUE(h.keys.empty());
}

// The chord's callback may poll again (closing the game menu draws a frame):
// that poll, with the chord still held, fires nothing.
TEST(PadNavigatorTest, AChordFiresOnceWhenItsCallbackPollsAgain) {
  Pads pads;
  pads.Add().reading.buttons = 0x0030;
  Harness h;
  h.navigator.SetGameMenuChord("Back+Start", [&] {
    // The limit of 5 ends the recursion if the chord is not marked as fired before its callback
    // runs.
    if (++h.chords < 5) h.Poll(pads, 1 * kMs);
  });
  h.Poll(pads, 0);
  EXPECT_EQ(h.chords, 1);
  h.Poll(pads, 2 * kMs);
  EXPECT_EQ(h.chords, 1);
}

TEST(PadNavigatorTest, ButtonsFireOncePerPressAcrossPads) {
  Pads pads;
  pads.Add();
  pads.Add();
  controls::Device& first = pads.inventory->devices[0];
  controls::Device& second = pads.inventory->devices[1];
  Harness h;
  first.reading.buttons = 0x1000 | 0x0001;
  h.Poll(pads, 0);
  second.reading.buttons = 0x0001;
  // Up on the second pad adds no key, since the first pad already holds it and at 100 ms no repeat
  // is due.
  h.Poll(pads, 1000 * kMs / 10);
  first.reading.buttons = 0;
  second.reading.buttons = 0;
  h.Poll(pads, 200 * kMs);
  first.reading.buttons = 0x1000 | 0x2000 | 0x0100 | 0x0200 | 0x4000;
  h.Poll(pads, 300 * kMs);
  // The first poll gives 38 and 13. After the release, the fourth poll gives 13 again, then 27,
  // 33, 34 and 46 for the other buttons.
  EXPECT_EQ(h.keys, (std::vector<uint16_t>{38, 13, 13, 27, 33, 34, 46}));
}

}  // namespace
}  // namespace quenmark::menu
