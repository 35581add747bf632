/*
 * Checks how a player's device selection turns into a concrete device, and how the device monitor
 * lists controllers and runs their motors. The selection tests build an Inventory and a Config by
 * hand, so no controller has to exist for them. The monitor tests attach a virtual SDL pad, call
 * Refresh and then examine the Snapshot it leaves behind. The monitor and the backend name are
 * shared by the whole process, so tests that touch them put them back before the next one runs.
 */
#include "controls/devices.h"

#include <gtest/gtest.h>

#include <string>

#include <vantor/cvar.h>

#include "core_log_capture.h"
#include "mappings_files.h"
#include "virtual_pad.h"

namespace quenmark::controls {
namespace {

using quenmark::testing::VirtualPad;

Device Pad(std::string id, bool keyboard = false) {
  Device d;
  d.id = std::move(id);
  d.keyboard = keyboard;
  return d;
}

TEST(DeviceSelection, ResolveAndPick) {
  Inventory inventory;
  inventory.devices = {Pad("xinput:slot:0"), Pad("xinput:slot:2"), Pad("keyboard", true)};
  Config c;
  c.version = 1;
  c.players[0].device = "xinput:slot:0";
  c.players[1].device = "auto";
  // Player 0 already names slot 0, so "auto" for player 1 passes over it and takes slot 2. A
  // device claimed by name is out of reach for "auto".
  const Device* d = ResolveDevice(c, 1, inventory);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, "xinput:slot:2");
  EXPECT_EQ(ResolveDevice(c, 0, inventory)->id, "xinput:slot:0");
  EXPECT_EQ(ResolveDevice(c, 2, inventory), nullptr) << "empty selection";
  // Index 4 lies past the last player and must give null rather than read beyond the array.
  EXPECT_EQ(ResolveDevice(c, 4, inventory), nullptr);

  // Player 2 now claims the last free pad, which leaves "auto" with the keyboard. Once player 3
  // claims that as well, player 1 resolves to nothing.
  c.players[2].device = "xinput:slot:2";
  EXPECT_EQ(ResolveDevice(c, 1, inventory)->id, "keyboard") << "no free pad, keyboard unclaimed";
  c.players[3].device = "keyboard";
  EXPECT_EQ(ResolveDevice(c, 1, inventory), nullptr);

  // Two devices with one id cannot be told apart, so neither a lookup, nor "auto", nor an explicit
  // selection may settle on one of them.
  inventory.devices = {Pad("sdl:serial:g:s"), Pad("sdl:serial:g:s"), Pad("keyboard", true)};
  Config fresh;
  fresh.players[0].device = "auto";
  EXPECT_EQ(inventory.Find("sdl:serial:g:s"), nullptr) << "shared ids resolve to nothing";
  EXPECT_EQ(ResolveDevice(fresh, 0, inventory)->id, "keyboard") << "auto skips the twins";
  fresh.players[1].device = "sdl:serial:g:s";
  EXPECT_EQ(ResolveDevice(fresh, 1, inventory), nullptr);

  // The smallest id in string order wins, whatever the list order: "a" comes before "ab" and "b".
  // The keyboard is not a candidate here, even though it counts as unclaimed below, so a list
  // without pads gives an empty string.
  EXPECT_EQ(PickAutoDevice(Config(), {"b", "ab", "a", "keyboard"}), "a");
  EXPECT_EQ(PickAutoDevice(Config(), {"keyboard", "auto", ""}), "");
  EXPECT_FALSE(IsUnclaimed(Config(), ""));
  EXPECT_FALSE(IsUnclaimed(Config(), "auto"));
  EXPECT_TRUE(IsUnclaimed(Config(), "keyboard"));
}

// The limit itself counts as movement: 0.349 is at rest but a deflection of 0.35 is not, in either
// direction. NaN must also count as movement, and so must a single held button with all axes at
// zero.
TEST(DeviceSelection, ReadingAtRest) {
  Reading r;
  EXPECT_TRUE(r.IsAtRest(0.35));
  r.axes[5] = 0.349;
  EXPECT_TRUE(r.IsAtRest(0.35));
  r.axes[5] = -0.35;
  EXPECT_FALSE(r.IsAtRest(0.35));
  r.axes[5] = std::nan("");
  EXPECT_FALSE(r.IsAtRest(0.35));
  r = {};
  r.buttons = 0x0400;
  EXPECT_FALSE(r.IsAtRest(0.35));
}

TEST(DeviceSelection, BackendName) {
  EXPECT_EQ(InputBackend(), "sdl");
  SetInputBackend("xinput");
  EXPECT_EQ(InputBackend(), "xinput");
  // The name outlives this test, and the first expectation above relies on finding "sdl", so it is
  // set back.
  SetInputBackend("sdl");
}

class DeviceMonitorTest : public ::testing::Test {
 protected:
  void TearDown() override { DeviceMonitor::Get().Shutdown(); }
  static std::shared_ptr<Inventory> Refresh(const char* backend = "sdl", bool active = true) {
    // Refresh updates the monitor and Snapshot hands out the result. The shared pointer keeps an
    // older inventory readable after later refreshes, which lets tests compare generations.
    DeviceMonitor::Get().Refresh(backend, active);
    return DeviceMonitor::Get().Snapshot();
  }
};

TEST_F(DeviceMonitorTest, ListsAVirtualControllerWithAStableIdAndGeneration) {
  auto pad = std::make_unique<VirtualPad>("Pad");
  ASSERT_TRUE(pad->ok()) << SDL_GetError();
  auto first = Refresh();
  ASSERT_EQ(first->devices.size(), 2u);
  const Device& listed = first->devices[0];
  // The bytes C2 B7 are a middle dot in UTF-8. The instance number after it keeps two pads of the
  // same model apart in a list.
  EXPECT_EQ(listed.name, "Pad \xC2\xB7 " + std::to_string(pad->instance()));
  EXPECT_EQ(listed.instance, static_cast<uint64_t>(pad->instance()));
  EXPECT_TRUE(listed.id.starts_with("sdl:")) << listed.id;
  EXPECT_EQ(listed.transient, listed.id.starts_with("sdl:session:"));
  EXPECT_TRUE(listed.rumble);
  EXPECT_EQ(listed.has_axis, (std::array<bool, 6>{true, true, true, true, true, true}));
  EXPECT_EQ(first->devices[1].id, "keyboard");
  EXPECT_EQ(first->devices[1].name, "Keyboard and mouse");

  // The generation marks changes in the device list, so moving a stick or pressing a button must
  // leave it alone. SDL counts stick up as negative, and the reading turns that round: -32768
  // becomes 1.0.
  pad->SetButton(SDL_CONTROLLER_BUTTON_A, true);
  pad->SetAxis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // SDL's up
  auto second = Refresh();
  EXPECT_EQ(second->generation, first->generation) << "readings do not count";
  EXPECT_EQ(second->devices[0].id, listed.id);
  EXPECT_EQ(second->devices[0].reading.buttons, 0x1000);
  EXPECT_DOUBLE_EQ(second->devices[0].reading.axes[1], 1.0);
  EXPECT_FALSE(second->devices[0].reading.IsAtRest(0.35));

  // With XInput chosen (and no XInput here) only the keyboard is listed.
  auto xinput = Refresh("xinput");
  ASSERT_EQ(xinput->devices.size(), 1u);
  EXPECT_TRUE(xinput->devices[0].keyboard);
  EXPECT_NE(xinput->generation, second->generation);

  // Saved before the pad is destroyed, to compare with the replacement. SDL gives a reattached
  // controller a new instance number, so the displayed name changes as well.
  const SDL_JoystickID old_instance = pad->instance();
  pad.reset();
  auto gone = Refresh();
  EXPECT_EQ(gone->devices.size(), 1u);
  pad = std::make_unique<VirtualPad>("Pad");
  auto back = Refresh();
  ASSERT_EQ(back->devices.size(), 2u);
  EXPECT_NE(back->devices[0].instance, static_cast<uint64_t>(old_instance));
  EXPECT_NE(back->devices[0].name, listed.name);
  EXPECT_NE(back->generation, gone->generation);
}

TEST_F(DeviceMonitorTest, RumbleTestReachesTheController) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  auto inventory = Refresh();
  const std::string id = inventory->devices[0].id;
  DeviceMonitor& monitor = DeviceMonitor::Get();

  ASSERT_TRUE(monitor.TestRumble(id, 0.35, 0.35, 250));
  // Strengths from 0 to 1 become 16-bit motor speeds with the fraction cut off: 0.35 * 65535 is
  // 22937.25, so 22937 arrives. Strengths outside the range are clamped, as 1.5 and -0.5 show
  // below.
  EXPECT_EQ(pad.rumble_low.load(), static_cast<Uint16>(0.35 * 65535));
  EXPECT_EQ(pad.rumble_high.load(), static_cast<Uint16>(0.35 * 65535));
  ASSERT_TRUE(monitor.TestRumble(id, 1.5, -0.5, 10000));
  EXPECT_EQ(pad.rumble_low.load(), 65535);
  EXPECT_EQ(pad.rumble_high.load(), 0);

  // A refresh with the window inactive stops the test at once.
  Refresh("sdl", false);
  EXPECT_EQ(pad.rumble_low.load(), 0);

  EXPECT_TRUE(monitor.TestRumble(id, 0.5, 0.5, 0));
  // A NaN strength is refused, yet the call still ends the test that was running. That costs
  // exactly one more rumble call, which sets the motor to 0.
  const int calls = pad.rumble_calls;
  EXPECT_FALSE(monitor.TestRumble(id, std::nan(""), 0.5, 100));
  EXPECT_EQ(pad.rumble_calls, calls + 1) << "only the running test was stopped";
  EXPECT_EQ(pad.rumble_low.load(), 0);
  EXPECT_FALSE(monitor.TestRumble("keyboard", 1, 1, 100)) << "no motors";
  EXPECT_FALSE(monitor.TestRumble("nothing", 1, 1, 100));
}

// The controller mappings the setting names come only from a regular file (links
// followed) of at most 4 MiB, read without blocking; anything else there is named in a
// warning, adds nothing and holds nothing up.
TEST_F(DeviceMonitorTest, MappingsComeOnlyFromARegularFileOfAtMostFourMebibytes) {
  vantor::test::MappingsFiles files;
  quenmark::testing::CoreLogCapture log;
  const std::string warning = "[quenmark] No controller mappings added from hid_mappings_file " + files.file().string();
  for (std::size_t i = 0; i < files.Cases().size(); ++i) {
    const vantor::test::MappingsFiles::Case& c = files.Cases()[i];
    SCOPED_TRACE(c.name);
    const std::string guid = files.Arrange(i);
    ASSERT_FALSE(guid.empty());
    ASSERT_TRUE(vantor::cvar::SetFlagByName("hid_mappings_file", files.file().string()));
    // Emptied before each refresh so that the count below holds only this case's warnings. A
    // rejected file must warn exactly once and an accepted one not at all.
    log.Clear();
    Refresh();
    EXPECT_EQ(vantor::test::MappingsFiles::Mapped(guid), c.added);
    EXPECT_EQ(log.Matching(warning + ": ").size(), c.added ? 0u : 1u);
    // Shut down inside the loop, so that each case's Refresh starts from a stopped monitor and not
    // from the previous case's state.
    DeviceMonitor::Get().Shutdown();
  }
  vantor::cvar::SetFlagByName("hid_mappings_file", "");
}

}  // namespace
}  // namespace quenmark::controls
