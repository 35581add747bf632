#include "input_replay/recording.h"

#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace quenmark::input_replay {
namespace {

namespace fs = std::filesystem;

// A clock the test moves by hand (nanoseconds).
struct ManualTime {
  int64_t now = 1'000'000'000;
  TimeSource source() {
    return [this] { return now; };
  }
};

class TempFile {
 public:
  TempFile() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("quenmark-recording-" + std::to_string(random()) + std::to_string(random()));
  }
  ~TempFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
};

std::array<uint8_t, kGuestStateSize> State(StateValues v) {
  std::array<uint8_t, kGuestStateSize> s{};
  EncodeState(v, s.data());
  return s;
}

TEST(InputClock, StepsAreCappedAndNeverNegative) {
  ManualTime time;
  InputClock clock(time.source());
  EXPECT_EQ(clock.Now(), 0u);
  time.now += 16'000'999;  // 16 ms and a fraction
  EXPECT_EQ(clock.Now(), 16'000u);
  time.now += 5'000'000'000;  // a 5 s pause counts as 100 ms
  EXPECT_EQ(clock.Now(), 116'000u);
  time.now -= 3'000'000'000;  // backwards: nothing
  EXPECT_EQ(clock.Now(), 116'000u);
  time.now += 100'000'000;
  EXPECT_EQ(clock.Now(), 216'000u);
  time.now = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(clock.Now(), 316'000u);
  time.now = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(clock.Now(), 316'000u);
}

TEST(InputClock, GuestStateCodecIsBigEndian) {
  StateValues v{0x01020304, 0x9000, 255, 7, -32768, 32767, -1, 12};
  auto s = State(v);
  const uint8_t want[kGuestStateSize] = {1, 2, 3, 4, 0x90, 0, 255, 7, 0x80, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 12};
  EXPECT_EQ(0, memcmp(s.data(), want, sizeof want));
  EXPECT_EQ(DecodeState(s.data()), v);
}

TEST(Recorder, WritesHeaderDevicesStatesAndKeystrokes) {
  TempFile file;
  ManualTime time;
  {
    Recorder recorder(file.path(), time.source());
    ASSERT_FALSE(recorder.failed());
    EXPECT_EQ(file.Read(), "QKINPUT 2\n");

    recorder.Listed(7, false, "Pad one · 3", std::nullopt);
    recorder.Listed(7, false, "Pad one · 3", std::nullopt);  // announced once
    recorder.Listed(9, true, "Bad\nname", 2);
    recorder.Listed(9, true, "Bad\nname", 2);  // same player: no second P line

    auto a = State({1, 0x1000, 0, 0, 0, 0, 0, 0});
    recorder.StateRead(7, recorder.Now(), 0, a.data());
    time.now += 5'000'000;
    recorder.StateRead(7, recorder.Now(), 0, a.data());  // unchanged: nothing
    recorder.StateRead(7, recorder.Now(), 1167, a.data());  // failed: counted only
    auto b = State({2, 0x1000, 0, 0, 0, 0, 0, 0});  // the packet alone changed
    recorder.StateRead(7, recorder.Now(), 0, b.data());
    recorder.StateRead(7, recorder.Now(), 0, nullptr);

    const uint8_t key[kGuestKeystrokeSize] = {0x58, 0x00, 0, 0, 0, 1, 0, 0};
    recorder.KeystrokeRead(7, 40, 4306, nullptr);
    recorder.KeystrokeRead(7, 41, 0, key);
    recorder.KeystrokeRead(7, 42, 0, key);  // equal keystrokes are all written
    recorder.Gone(9);
    recorder.Gone(9);
  }
  EXPECT_EQ(file.Read(),
            "QKINPUT 2\n"
            "D 7 0 Pad one · 3\n"
            "D 9 1 Bad name\n"
            "P 0 0 9 2\n"
            "S 0 0 7 1 4096 0 0 0 0 0 0\n"
            "S 5000 3 7 2 4096 0 0 0 0 0 0\n"
            "K 41 1 7 22528 0 1 0 0\n"
            "K 42 2 7 22528 0 1 0 0\n"
            "P 5000 0 9 -1\n");
}

TEST(Recorder, UnwritablePathFails) {
  Recorder recorder(fs::temp_directory_path() / "no-such-folder-quenmark" / "x.txt");
  EXPECT_TRUE(recorder.failed());
}

bool Load(const std::string& text, bool by_time, Recording& out, std::string& reason) {
  std::istringstream in(text);
  return ReadRecording(in, by_time, out, reason);
}

TEST(ReadRecording, HeaderTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"QKINPUT 2\nD 1 0 x\n", ""},
      {"QKINPUT 2\r\nD 1 0 x\r\n", ""},
      {"QKINPUT 2 extra\nD 1 0 x\n", ""},
      {"QKINPUT 3\nD 1 0 x\n", "not an input recording (QKINPUT 2)"},
      {"QKINPUT \nD 1 0 x\n", "not an input recording (QKINPUT 2)"},
      {"QKINPUT", "not an input recording (QKINPUT 2)"},
      {"", "not an input recording (QKINPUT 2)"},
      {"QKINPUT 2\n", "no devices"},
      {"QKINPUT 2", "no devices"},
      {"QKINPUT 2\nS 0 0 1 0 0 0 0 0 0 0 0\n", "no devices"},
  };
  for (auto [text, want] : cases) {
    Recording recording;
    std::string reason;
    bool ok = Load(text, true, recording, reason);
    EXPECT_EQ(ok, *want == 0) << text;
    if (!ok) {
      EXPECT_EQ(reason, want) << text;
    }
  }
  Recording recording;
  std::string reason;
  EXPECT_FALSE(ReadRecordingFile("/nonexistent/quenmark.rec", true, recording, reason));
  EXPECT_EQ(reason, kNotARecording);
}

TEST(ReadRecording, KeepsWellFormedRecordsOfDeclaredDevices) {
  const std::string text =
      "QKINPUT 2\n"
      "S 1 0 5 1 0 0 0 0 0 0 0\n"   // before its device: dropped
      "D 5 0 Pad · 2\r\n"
      "D 6 3\n"                     // no name
      "Dgarbage 1 x\n"              // malformed numbers stay 0
      "\n"
      "   \n"
      "X 1 2 3\n"
      "P 10 1 5 4\n"                // player out of range
      "P 11 1 5 -2\n"
      "P 12 2 5 -1\n"
      "P 13 3 5 1\n"
      "P 14 3 8 1\n"                // undeclared device
      "S 20 4 5 2 4096 255 0 -32768 32767 1 -1\n"
      "S 21 5 5 2 4096 255 0 -32768 32767 1\n"       // cut
      "S 22 5 5 2 -4096 255 0 0 0 0 0\n"             // negative unsigned
      "S 23 5 5 4294967296 0 0 0 0 0 0 0\n"          // packet beyond 32 bits
      "S 24 5 5 3 70000 300 0 0 0 0 0 trailing\n"
      "  K 30 0 6 22528 0 1 0 0\n"
      "K 31 1 6 22528 0 1 0\n"                        // cut
      "K 99999 1 6 x 0 1 0 0\n"
      "D 5 1 Again\n";
  for (bool by_time : {true, false}) {
    Recording r;
    std::string reason;
    ASSERT_TRUE(Load(text, by_time, r, reason)) << reason;
    ASSERT_EQ(r.devices.size(), 4u);
    EXPECT_EQ(r.devices[0].id, 5u);
    EXPECT_EQ(r.devices[0].name, "Pad · 2");
    EXPECT_FALSE(r.devices[0].excluded);
    EXPECT_EQ(r.devices[1].name, "");
    EXPECT_TRUE(r.devices[1].excluded);
    EXPECT_EQ(r.devices[2].id, 0u);
    EXPECT_EQ(r.devices[3].name, "Again");
    EXPECT_EQ(r.tracks.size(), 3u) << "a repeated id shares its track";

    const DeviceTrack& pad = r.tracks.at(5);
    ASSERT_EQ(pad.assignments.size(), 2u);
    EXPECT_EQ(pad.assignments[0].player, -1);
    EXPECT_EQ(pad.assignments[1].player, 1);
    EXPECT_EQ(pad.assignments[1].key, by_time ? 13u : 3u);
    ASSERT_EQ(pad.states.size(), 2u);
    EXPECT_EQ(pad.states[0].values, (StateValues{2, 4096, 255, 0, -32768, 32767, 1, -1}));
    EXPECT_EQ(pad.states[1].values.buttons, 70000u) << "kept as read; the low 16 bits are replayed";
    EXPECT_EQ(pad.states[1].key, by_time ? 24u : 5u);

    const DeviceTrack& keys = r.tracks.at(6);
    ASSERT_EQ(keys.keystrokes.size(), 1u);
    const std::array<uint8_t, 8> image = {0x58, 0x00, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(keys.keystrokes[0].image, image);
    EXPECT_TRUE(r.has_assignments);
    EXPECT_EQ(r.length, 30u);
  }
}

TEST(ReadRecording, ReadsBackWhatTheRecorderWrote) {
  TempFile file;
  ManualTime time;
  const StateValues values{3, 0xF00F, 200, 31, -7999, 8000, -32768, 32767};
  {
    Recorder recorder(file.path(), time.source());
    recorder.Listed(1234567890123ull, false, "Controller · 0", 0);
    recorder.StateRead(1234567890123ull, recorder.Now(), 0, State(values).data());
    time.now += 7'000'000;
    const uint8_t key[kGuestKeystrokeSize] = {0x58, 0x37, 0x12, 0x34, 0x00, 0x05, 3, 200};
    recorder.KeystrokeRead(1234567890123ull, recorder.Now(), 0, key);
  }
  Recording r;
  std::string reason;
  ASSERT_TRUE(ReadRecordingFile(file.path(), true, r, reason)) << reason;
  const DeviceTrack& track = r.tracks.at(1234567890123ull);
  ASSERT_EQ(track.states.size(), 1u);
  EXPECT_EQ(track.states[0].values, values);
  ASSERT_EQ(track.keystrokes.size(), 1u);
  const std::array<uint8_t, 8> image = {0x58, 0x37, 0x12, 0x34, 0x00, 0x05, 3, 200};
  EXPECT_EQ(track.keystrokes[0].image, image);
  EXPECT_EQ(track.keystrokes[0].key, 7000u);
  EXPECT_EQ(r.length, 7000u);
  ASSERT_EQ(track.assignments.size(), 1u);
  EXPECT_EQ(track.assignments[0].player, 0);
}

}  // namespace
}  // namespace quenmark::input_replay
