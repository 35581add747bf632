/*
 * Tests the recording and replaying of controller input through the text format QKINPUT 2.
 * Recordings are either written by hand as strings or produced by a RecordingDriver around a fake
 * device stack, then loaded into a ReplayDriver that advances by read counts or by a clock the
 * test moves. The base fixture resets the published controls and the global flags around each
 * test, and a derived one adds environment variables and a recording on disk for
 * CreateInputSystem. Some results show only as log lines, so a capture must be alive before the
 * code under test runs.
 */
#include "input_replay/input_replay.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../controls/fake_driver.h"
#include "controls/config.h"
#include "controls/driver.h"
#include "controls/shared_flags.h"
#include "menu/input_gate.h"
#include "vantor/logging.h"

namespace quenmark::input_replay {
namespace {

namespace fs = std::filesystem;
using quenmark::testing::FakeDriver;
using vantor::input::DeviceId;
using vantor::input::X_INPUT_KEYSTROKE;
using vantor::input::X_INPUT_STATE;

struct ManualTime {
  // Nanoseconds. The start is not zero, so a recorder that wrote absolute times would fail the
  // tests that expect lines stamped 0.
  int64_t now = 5'000'000'000;
  TimeSource source() {
    // Captures this, so the ManualTime must outlive the drivers and recorders that are given the
    // source.
    return [this] { return now; };
  }
  void AdvanceMs(int64_t ms) { now += ms * 1'000'000; }
};

fs::path TempPath(const char* what) {
  std::random_device random;
  return fs::temp_directory_path() /
         (std::string("quenmark-") + what + "-" + std::to_string(random()) + std::to_string(random()));
}

// Lines logged on the "core" category while the capture lives.
class LogCapture {
 public:
  LogCapture() {
    vantor::InitLoggingEarly();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%v");
    vantor::AddSink(sink_);
  }
  // Unregisters the sink before stream_, which it writes to by reference, is destroyed.
  ~LogCapture() { vantor::RemoveSink(sink_); }
  std::string Text() {
    vantor::FlushLogging();
    return stream_.str();
  }
  size_t Count(const std::string& text) {
    std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Without a ManualTime the driver uses its own default time source. A failed load is reported but
// still returns the driver, so the test goes on.
std::unique_ptr<ReplayDriver> LoadReplay(const std::string& text, bool by_time, ManualTime* time = nullptr) {
  auto driver = time ? std::make_unique<ReplayDriver>(by_time, time->source()) : std::make_unique<ReplayDriver>(by_time);
  std::istringstream in(text);
  std::string reason;
  EXPECT_TRUE(driver->Load(in, reason)) << reason;
  return driver;
}

X_INPUT_STATE ReadState(vantor::input::InputDriver& d, DeviceId id) {
  X_INPUT_STATE s{};
  EXPECT_EQ(d.ReadState(id, &s), 0u);
  return s;
}

class InputReplay : public ::testing::Test {
 protected:
  // The published config and both flags are process-wide; clearing them on both sides keeps one
  // test's settings from reaching the next.
  void SetUp() override {
    controls::Publish(controls::Config());
    NativeRendererOn = false;
    MenuOwnsInput = false;
  }
  void TearDown() override {
    controls::Publish(controls::Config());
    NativeRendererOn = false;
    MenuOwnsInput = false;
  }
};

// An S line holds time, read index, device, packet number and buttons, then triggers and sticks.
// Indexes count from 0 per device: reads 0 and 1 precede any state and give zeros, 2 to 4 give the
// first state, and 5 onwards the second.
TEST_F(InputReplay, ByReadsTheNthReadGetsTheLastStateAtOrBeforeIt) {
  auto replay = LoadReplay(
      "QKINPUT 2\n"
      "D 7 0 Pad · 1\n"
      "S 0 2 7 1 4096 0 0 0 0 0 0\n"
      "S 0 5 7 2 8192 10 20 -30 40 -50 60\n",
      false);
  std::vector<vantor::input::DeviceInfo> devices;
  replay->ListDevices(devices);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Replay: Pad · 1");
  EXPECT_TRUE(devices[0].key.empty());

  const uint16_t want_buttons[] = {0, 0, 4096, 4096, 4096, 8192, 8192};
  for (int n = 0; n < 7; ++n) {
    X_INPUT_STATE s = ReadState(*replay, 7);
    EXPECT_EQ(uint16_t(s.gamepad.buttons), want_buttons[n]) << n;
    if (n < 2) {
      EXPECT_EQ(uint32_t(s.packet_number), 0u);
    }
  }
  X_INPUT_STATE s = ReadState(*replay, 7);
  EXPECT_EQ(uint32_t(s.packet_number), 2u);
  EXPECT_EQ(s.gamepad.left_trigger, 10);
  EXPECT_EQ(int16_t(s.gamepad.thumb_lx), -30);
  EXPECT_EQ(int16_t(s.gamepad.thumb_ry), 60);
  EXPECT_EQ(replay->ReadState(8, &s), 1167u);

  vantor::input::X_INPUT_CAPABILITIES caps{};
  ASSERT_EQ(replay->ReadCapabilities(7, 0, &caps), 0u);
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(uint16_t(caps.gamepad.buttons), 0xFFFF);
  EXPECT_EQ(caps.gamepad.right_trigger, 0xFF);
  EXPECT_EQ(int16_t(caps.gamepad.thumb_ly), 0x7FFF);
  EXPECT_EQ(uint16_t(caps.vibration.right_motor_speed), 0xFFFF);
  EXPECT_EQ(replay->ReadCapabilities(8, 0, &caps), 1167u);
  vantor::input::X_INPUT_VIBRATION v{};
  EXPECT_EQ(replay->WriteVibration(7, &v), 0u);
  EXPECT_EQ(replay->WriteVibration(8, &v), 1167u);
}

TEST_F(InputReplay, ByTimeKeystrokesArriveOnePerReadInOrder) {
  ManualTime time;
  std::string text = "QKINPUT 2\nD 1 0 Keyboard\n";
  // Keys are due every 10 ms and reads come every 16 ms. At 32 ms keys 2 and 3 are both due, but
  // the read takes only key 2; after ten reads all ten have arrived and the other reads find
  // nothing.
  for (int i = 0; i < 10; ++i) text += "K " + std::to_string(i * 10'000) + " 0 1 " + std::to_string(0x5800 + i) + " 0 1 0 0\n";
  auto replay = LoadReplay(text, true, &time);
  std::vector<uint16_t> seen;
  X_INPUT_KEYSTROKE k{};
  for (int read = 0; read < 20; ++read) {
    if (replay->ReadKeystroke(1, 0, &k) == 0) seen.push_back(k.virtual_key);
    time.AdvanceMs(16);
  }
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i], 0x5800 + i);
  // 4306 is the answer for a listed device with nothing queued, 1167 for a device the recording
  // does not list.
  EXPECT_EQ(replay->ReadKeystroke(1, 0, &k), 4306u);
  EXPECT_EQ(replay->ReadKeystroke(2, 0, &k), 1167u);
}

TEST_F(InputReplay, EndIsLoggedOnceAfterStatesAndAssignments) {
  LogCapture log;
  auto replay = LoadReplay(
      "QKINPUT 2\n"
      "D 1 0 a\n"
      "D 2 0 b\n"
      "S 0 0 1 1 0 0 0 0 0 0 0\n"
      "S 2500000 1 2 1 0 0 0 0 0 0 0\n"
      "P 0 1 2 0\n"
      "K 0 5 1 22528 0 1 0 0\n",
      false);
  auto assignment = replay->Assignment();
  // The length comes from the latest stamp, 2,500,000 microseconds.
  const std::string end = "[quenmark] input replay: end of the recording (2.5 s recorded)";
  ReadState(*replay, 1);
  ReadState(*replay, 2);
  EXPECT_EQ(log.Count(end), 0u) << "device 2's second state is not reached";
  ReadState(*replay, 2);
  EXPECT_EQ(log.Count(end), 0u) << "its assignment is not reached";
  std::vector<DeviceId> out;
  // Asking for a user's devices lets the P line for device 2 take effect, so the state reads that
  // follow can find the recording finished.
  assignment->DevicesForUser(0, out);
  EXPECT_EQ(out, std::vector<DeviceId>{2});
  ReadState(*replay, 1);
  ReadState(*replay, 2);
  EXPECT_EQ(log.Count(end), 1u) << "keystrokes left over do not hold the end back";
  ReadState(*replay, 1);
  EXPECT_EQ(log.Count(end), 1u);
}

TEST_F(InputReplay, AssignmentsFollowTheRecording) {
  // A P line holds time, read index, device and player. Players 4 and -2 are outside -1 to 3: the
  // load still succeeds, but the lines are not accepted.
  auto none = LoadReplay("QKINPUT 2\nD 1 0 a\nP 0 0 1 4\nP 0 0 1 -2\n", false);
  EXPECT_NE(dynamic_cast<vantor::input::SlotAssignment*>(none->Assignment().get()), nullptr)
      << "without accepted P lines the runtime decides";

  auto unassigned = LoadReplay("QKINPUT 2\nD 1 0 a\nD 2 0 b\nP 0 0 1 -1\nP 0 0 2 -1\n", false);
  auto assignment = unassigned->Assignment();
  EXPECT_EQ(dynamic_cast<vantor::input::SlotAssignment*>(assignment.get()), nullptr);
  // Starts non-empty to show that DevicesForUser clears the list; user 4 is beyond the four
  // players and must come back empty too.
  std::vector<DeviceId> out{5};
  for (uint32_t user = 0; user < 5; ++user) {
    assignment->DevicesForUser(user, out);
    EXPECT_TRUE(out.empty()) << user;
  }

  auto moving = LoadReplay("QKINPUT 2\nD 1 0 a\nD 2 0 b\nP 0 0 1 1\nP 0 0 2 1\nP 0 2 1 -1\nP 0 2 2 3\n", false);
  assignment = moving->Assignment();
  assignment->DevicesForUser(1, out);
  EXPECT_EQ(out, (std::vector<DeviceId>{1, 2}));
  // Two reads of device 1 reach its index 2 and release it. Device 2 has not been read, so its own
  // move to player 3 is still pending.
  ReadState(*moving, 1);
  ReadState(*moving, 1);
  assignment->DevicesForUser(1, out);
  EXPECT_EQ(out, (std::vector<DeviceId>{2})) << "device 1 unassigned after its second read";
  moving.reset();
  assignment->DevicesForUser(1, out);
  EXPECT_TRUE(out.empty()) << "the driver is gone";
}

// A pad, a keyboard and the decorators of the assembled system around them.
struct RealDevices {
  static constexpr DeviceId kPad = 0x1111, kKeyboard = 0x2222;
  // Non-owning: the fake lives inside top's chain and is valid only as long as top.
  FakeDriver* fake = nullptr;
  std::unique_ptr<vantor::input::InputDriver> top;

  explicit RealDevices(std::shared_ptr<Recorder> recorder) {
    auto driver = std::make_unique<FakeDriver>();
    fake = driver.get();
    fake->Add(kPad, "sdl:serial:pad");
    fake->Add(kKeyboard, "keyboard");
    // The recording driver is outermost, so it writes what remains after mapping and gating, not
    // the raw pad.
    top = std::make_unique<RecordingDriver>(menu::GateInput(controls::MakeDriver(std::move(driver))), recorder);
  }
};

// One scripted session: each step changes the pad, then the title reads every
// device's state and keystrokes a few times. Returns the bytes the title got.
std::vector<uint8_t> PlaySession(vantor::input::InputDriver& top, FakeDriver* fake, ManualTime& time) {
  std::vector<uint8_t> seen;
  auto take = [&](const void* record, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    seen.insert(seen.end(), bytes, bytes + size);
  };
  // Repeated values hold a button across steps; thumb_lx still moves by 3000 each step, so every
  // step yields a new state.
  const uint16_t buttons[] = {0, 0x1000, 0x1000, 0x3000, 0, 0x0010, 0x0010, 0, 0x8000, 0};
  for (int step = 0; step < 10; ++step) {
    // A null fake marks the replay run: the reads are the same, but the input comes from the
    // recording. Number and order of reads must match the recorded run, since replay by reads
    // counts them.
    if (fake) {
      auto& pad = fake->pads[RealDevices::kPad].gamepad;
      pad.buttons = buttons[step];
      pad.thumb_lx = static_cast<int16_t>(step * 3000 - 15000);
      pad.right_trigger = static_cast<uint8_t>(step * 25);
      if (step == 6) fake->QueueKey(RealDevices::kKeyboard, 0x41);
    }
    for (int read = 0; read < 3; ++read) {
      for (DeviceId id : {RealDevices::kPad, RealDevices::kKeyboard}) {
        // Zeroed each time, so bytes that a failed read leaves alone still compare equal.
        X_INPUT_STATE s{};
        uint32_t status = top.ReadState(id, &s);
        take(&status, sizeof status);
        take(&s, sizeof s);
        X_INPUT_KEYSTROKE k{};
        status = top.ReadKeystroke(id, 0, &k);
        take(&status, sizeof status);
        take(&k, sizeof k);
      }
      time.AdvanceMs(16);
    }
  }
  return seen;
}

TEST_F(InputReplay, RecordThenReplayGivesTheTitleTheSameBytes) {
  NativeRendererOn = true;
  controls::Config config;
  config.version = 1;
  config.players[0].device = "sdl:serial:pad";
  config.players[1].device = "keyboard";
  // Swapping A and Y shows that the mapped input is recorded: the script's 0x1000 must appear as
  // 0x8000, the 32768 searched for below.
  std::swap(config.players[0].pad[controls::kBindA], config.players[0].pad[controls::kBindY]);
  ASSERT_TRUE(controls::Publish(config));

  const fs::path path = TempPath("roundtrip");
  ManualTime record_time;
  std::vector<uint8_t> recorded;
  {
    auto recorder = std::make_shared<Recorder>(path, record_time.source());
    RealDevices devices(recorder);
    std::vector<vantor::input::DeviceInfo> listed;
    devices.top->ListDevices(listed);
    ASSERT_EQ(listed.size(), 2u);
    recorded = PlaySession(*devices.top, devices.fake, record_time);
  }
  {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Device ids are written in decimal: 4369 is 0x1111, the pad, on player 0, and 8738 is 0x2222,
    // the keyboard, on player 1.
    EXPECT_NE(text.find("\nP 0 0 4369 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nP 0 0 8738 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nK "), std::string::npos) << "pad keystrokes were recorded";
    size_t states = 0;
    for (size_t at = text.find("\nS "); at != std::string::npos; at = text.find("\nS ", at + 1)) ++states;
    EXPECT_GE(states, 10u) << "every step changed the pad";
    EXPECT_NE(text.find(" 32768 "), std::string::npos) << "A pressed reads as Y";
  }

  for (bool by_time : {false, true}) {
    ManualTime replay_time;
    auto replay = std::make_unique<ReplayDriver>(by_time, replay_time.source());
    std::string reason;
    ASSERT_TRUE(replay->Load(path, reason)) << reason;
    // No MakeDriver here: the recorded buttons are already mapped and the config is still
    // published, so mapping again would swap A and Y back.
    auto top = menu::GateInput(std::move(replay));
    std::vector<uint8_t> replayed = PlaySession(*top, nullptr, replay_time);
    ASSERT_EQ(replayed.size(), recorded.size());
    EXPECT_TRUE(replayed == recorded) << (by_time ? "by time" : "by reads");
  }
  fs::remove(path);
}

TEST_F(InputReplay, RecordingListsDevicesOnceAndTracksTheirPlayers) {
  const fs::path path = TempPath("listing");
  ManualTime time;
  auto read_file = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  {
    auto recorder = std::make_shared<Recorder>(path, time.source());
    auto driver = std::make_unique<FakeDriver>();
    FakeDriver* fake = driver.get();
    fake->Add(1, "twin");
    fake->Add(2, "twin");
    fake->Add(3, "sdl:serial:pad");
    RecordingDriver recording(std::move(driver), recorder);
    std::vector<vantor::input::DeviceInfo> out;

    // Without the native renderer: no P lines.
    recording.ListDevices(out);
    EXPECT_EQ(read_file(), "QKINPUT 2\nD 1 0 Fake twin\nD 2 0 Fake twin\nD 3 0 Fake sdl:serial:pad\n");

    NativeRendererOn = true;
    controls::Config config;
    config.version = 1;
    // Two devices share this key, so neither is matched to player 0; both get -1 in the file.
    config.players[0].device = "twin";
    config.players[2].device = "sdl:serial:pad";
    ASSERT_TRUE(controls::Publish(config));
    out.clear();
    recording.ListDevices(out);
    EXPECT_EQ(out.size(), 3u);
    fake->devices.pop_back();  // the pad goes away
    recording.ListDevices(out);
    fake->Add(3, "sdl:serial:pad");
    time.AdvanceMs(3);
    recording.ListDevices(out);
  }
  // The returning pad gets no second D line, and P lines are added only when a player changes: the
  // twins have one each, the pad three.
  EXPECT_EQ(read_file(),
            "QKINPUT 2\n"
            "D 1 0 Fake twin\n"
            "D 2 0 Fake twin\n"
            "D 3 0 Fake sdl:serial:pad\n"
            "P 0 0 1 -1\n"
            "P 0 0 2 -1\n"
            "P 0 0 3 2\n"
            "P 0 0 3 -1\n"
            "P 3000 0 3 2\n");
  fs::remove(path);
}

class InputFactory : public InputReplay {
 protected:
  // Variables from the caller's environment would steer CreateInputSystem, so they are cleared
  // first and again afterwards.
  void SetUp() override {
    InputReplay::SetUp();
    for (const char* name : {"VANTOR_NATIVE_INPUT_RECORD", "VANTOR_NATIVE_INPUT_REPLAY", "VANTOR_NATIVE_INPUT_REPLAY_CLOCK"}) {
      unsetenv(name);
    }
    recording_ = TempPath("factory.rec");
    // One device and a last stamp of 2,000,000 microseconds give the "1 devices, 2.0 s" expected
    // in the log.
    std::ofstream(recording_) << "QKINPUT 2\nD 9 0 Pad\nS 2000000 0 9 1 4096 0 0 0 0 0 0\n";
  }
  void TearDown() override {
    for (const char* name : {"VANTOR_NATIVE_INPUT_RECORD", "VANTOR_NATIVE_INPUT_REPLAY", "VANTOR_NATIVE_INPUT_REPLAY_CLOCK"}) {
      unsetenv(name);
    }
    std::error_code ec;
    fs::remove(recording_, ec);
    InputReplay::TearDown();
  }
  fs::path recording_;
};

TEST_F(InputFactory, ReplayWinsOverRecordingAndNamesItsClock) {
  const fs::path never = TempPath("never.rec");
  setenv("VANTOR_NATIVE_INPUT_RECORD", never.c_str(), 1);
  setenv("VANTOR_NATIVE_INPUT_REPLAY", recording_.c_str(), 1);
  // Only the exact word reads selects the read clock; different case, a trailing space or an empty
  // value fall back to time.
  const std::pair<const char*, const char*> clocks[] = {
      {"reads", "by read"}, {"Reads", "by time"}, {"reads ", "by time"}, {"time", "by time"}, {"", "by time"}};
  for (auto [clock, word] : clocks) {
    setenv("VANTOR_NATIVE_INPUT_REPLAY_CLOCK", clock, 1);
    LogCapture log;
    auto system = CreateInputSystem(false);
    auto* input = dynamic_cast<vantor::input::InputSystem*>(system.get());
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->driver_count(), 2u) << "the replay and the no-op driver";
    EXPECT_EQ(log.Count(recording_.string() + " (1 devices, 2.0 s, " + word + "); the real devices are not read"), 1u)
        << clock << ": " << log.Text();
  }
  EXPECT_FALSE(fs::exists(never));

  // A replay that does not load falls back without recording.
  std::ofstream(recording_) << "QKINPUT 1\n";
  LogCapture log;
  auto system = CreateInputSystem(false);
  EXPECT_NE(system, nullptr);
  EXPECT_EQ(log.Count("[quenmark] input replay: " + recording_.string() +
                      " not loaded (not an input recording (QKINPUT 2)); using the real devices"),
            1u)
      << log.Text();
  EXPECT_FALSE(fs::exists(never));
}

TEST_F(InputFactory, RecordingWithoutTheNativeRendererWrapsTheRuntimeDrivers) {
  const fs::path path = TempPath("plain.rec");
  setenv("VANTOR_NATIVE_INPUT_RECORD", path.c_str(), 1);
  {
    LogCapture log;
    auto system = CreateInputSystem(false);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(log.Count("[quenmark] input recording: " + path.string()), 1u) << log.Text();
    // Read while the system is alive: the header must be on disk as soon as recording starts.
    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "QKINPUT 2");
  }
  fs::remove(path);

  const fs::path bad = fs::temp_directory_path() / "no-such-folder-quenmark" / "x.rec";
  setenv("VANTOR_NATIVE_INPUT_RECORD", bad.c_str(), 1);
  LogCapture log;
  EXPECT_NE(CreateInputSystem(false), nullptr);
  EXPECT_EQ(log.Count("[quenmark] input recording: cannot write " + bad.string() + "; not recording"), 1u);
}

// With the argument true both variables are ignored, although the replay file would load and the
// record path could be written.
TEST_F(InputFactory, RuntimeFlagGivesTheDefaultSystem) {
  const fs::path never = TempPath("flag.rec");
  setenv("VANTOR_NATIVE_INPUT_RECORD", never.c_str(), 1);
  setenv("VANTOR_NATIVE_INPUT_REPLAY", recording_.c_str(), 1);
  LogCapture log;
  EXPECT_NE(CreateInputSystem(true), nullptr);
  EXPECT_EQ(log.Count("input replay"), 0u);
  EXPECT_FALSE(fs::exists(never));
}

}  // namespace
}  // namespace quenmark::input_replay
