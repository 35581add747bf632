// The stand-in title's pad scene through the real program on the native
// renderer (Vulkan, the validation layer watching) on a private X server: a
// game pad plugged in (an SDL virtual controller loaded into the program) and
// keys typed as the server delivers them. What the title saw is read from the
// line it logs each frame: the state, the capabilities, the keystrokes, where
// its badge is and in which colour.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "screen_program_fixture.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::ReadText;

constexpr unsigned kA = 0x1000, kB = 0x2000, kX = 0x4000, kY = 0x8000;

// One frame as the title logged it.
struct Seen {
  unsigned frame = 0;
  int state = -1;
  unsigned packet = 0, buttons = 0;
  int lx = 0, ly = 0, dx = 0, dy = 0;
  unsigned colour = 0;
  int caps = -1;
  unsigned caps_buttons = 0, caps_flags = 0;
  std::string keys, rumble;
};

std::vector<Seen> Frames(const std::string& text) {
  std::map<unsigned, Seen> frames;  // the same line may be both in the output and in the log
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("Title pad: frame ");
    if (at == std::string::npos) continue;
    Seen seen;
    char keys[512] = {};
    int used = 0;
    if (std::sscanf(line.c_str() + at,
                    "Title pad: frame %u state %d packet %u buttons %x stick %d %d badge %d %d colour %u caps %d %x %x "
                    "keys %511s rumble %n",
                    &seen.frame, &seen.state, &seen.packet, &seen.buttons, &seen.lx, &seen.ly, &seen.dx, &seen.dy,
                    &seen.colour, &seen.caps, &seen.caps_buttons, &seen.caps_flags, keys, &used) != 13 ||
        used == 0) {
      continue;
    }
    seen.keys = keys;
    seen.rumble = line.substr(at + static_cast<std::size_t>(used));
    frames[seen.frame] = seen;
  }
  std::vector<Seen> result;
  for (auto& [frame, seen] : frames) result.push_back(seen);
  return result;
}

// The badge as a player sees it: where it is and its colour.
using Badge = std::tuple<int, int, unsigned>;
Badge BadgeOf(const Seen& seen) { return {seen.dx, seen.dy, seen.colour}; }

class PadSceneProgram : public quenmark::testing::ScreenProgramTest {
 protected:
  void SetUp() override {
    ScreenProgramTest::SetUp();
    environment_.emplace_back("QUENMARK_STANDIN_SCENE", "pad");
    environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  }

  // Player 1's controls as the file gives them (the rest of the [controls]
  // table below the player's own lines).
  void Controls(const std::string& player1) {
    fs::create_directories(data_);
    std::ofstream(data_ / "quenmark.toml") << "[controls]\nversion = 1\n[controls.player1]\n" << player1;
  }
  // Plugs in the game pad, at rest.
  void WithPad() {
    environment_.emplace_back("LD_PRELOAD", VIRTUAL_PAD_PRELOAD);
    environment_.emplace_back("QUENMARK_TEST_PAD_FILE", pad_file_.string());
    environment_.emplace_back("QUENMARK_TEST_PAD_RUMBLE_FILE", rumble_file_.string());
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment_.emplace_back("ASAN_OPTIONS", (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                                  "detect_leaks=0:quarantine_size_mb=16:verify_asan_link_order=0");
    Hold("");
  }
  // The pad's held buttons and deflected axes ("a", "y leftx=32767").
  void Hold(const std::string& inputs) { std::ofstream(pad_file_) << inputs << "\n"; }

  void Start(std::vector<std::string> extra = {}) {
    quenmark::testing::ProgramOptions options;
    options.environment = environment_;
    std::vector<std::string> arguments = {QUENMARK_PROGRAM,         "--log_file=" + log_.string(),
                                          "--renderer=native",      "--native_backend=vulkan",
                                          "--data_root=" + data_.string(), "--game_data_root=" GAME_FOLDER,
                                          "--show_startup_menu=false"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    pid_ = quenmark::testing::StartProgram(arguments, output_, options);
  }
  // Ends the program and its game process where they stand. The game is the
  // supervisor's child: its end, and so the data folder's lock the next start
  // takes, is waited for by its process entry.
  void Stop() {
    if (pid_ <= 0) return;
    for (pid_t game : quenmark::testing::ChildrenWithArgument(pid_, "--incident-child=")) {
      kill(game, SIGKILL);
      EXPECT_TRUE(quenmark::testing::WaitUntilEnded(game)) << "the game process " << game << " outlived SIGKILL";
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    EXPECT_TRUE(quenmark::testing::WaitUntilDataFolderFree(data_)) << "the data folder stays locked after the stop";
  }

  std::vector<Seen> Seen_() { return Frames(Everything()); }
  // The first frame after `after` that `wanted` accepts, waited for.
  std::optional<Seen> WaitForFrame(const std::function<bool(const Seen&)>& wanted, unsigned after = 0,
                                   int seconds = 90) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Seen& seen : Seen_()) {
        if ((after == 0 || seen.frame > after) && wanted(seen)) return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
  // Waits for `count` more frames after `after` and returns them.
  std::vector<Seen> FramesAfter(unsigned after, unsigned count) {
    const std::optional<Seen> last = WaitForFrame([&](const Seen& s) { return s.frame >= after + count; }, after);
    std::vector<Seen> result;
    if (!last) return result;
    for (const Seen& seen : Seen_()) {
      if (seen.frame > after && seen.frame <= last->frame) result.push_back(seen);
    }
    return result;
  }
  // The keystrokes the title read in frames `from` to `to`, waited for; a
  // keystroke may be read in the frame before its state is.
  std::string KeysBetween(unsigned from, unsigned to) {
    std::string keys;
    if (!WaitForFrame([&](const Seen& s) { return s.frame >= to; })) return keys;
    for (const Seen& seen : Seen_()) {
      if (seen.frame >= from && seen.frame <= to) keys += seen.keys + ",";
    }
    return keys;
  }
  unsigned Running() {
    const std::optional<Seen> first = WaitForFrame([](const Seen& s) { return s.state == 0 && s.caps == 0; });
    EXPECT_TRUE(first.has_value()) << "the title never read the pad\n" << Everything();
    return first ? first->frame : 0;
  }
  // Keys held or let go on the program's window (its focus given by a first key
  // that no control uses).
  void Focus() { ASSERT_TRUE(quenmark::testing::PressKey("F11")) << Everything(); }
  void Key(const std::string& action, const std::string& key) {
    const std::string command = "xdotool " + action + " " + key;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Keeps what a finished session wrote apart from the next session's lines.
  void MoveLogsAside(const std::string& name) {
    std::error_code ignored;
    fs::rename(log_, log_.string() + "." + name, ignored);
    fs::rename(output_, output_.string() + "." + name, ignored);
    std::vector<fs::path> outputs;
    for (const auto& entry : fs::recursive_directory_iterator(data_, ignored)) {
      if (entry.path().filename() == "stderr.log") outputs.push_back(entry.path());
    }
    for (const fs::path& file : outputs) fs::rename(file, file.string() + "." + name, ignored);
  }
  void ExpectNoValidationError() {
    const std::string everything = Everything();
    EXPECT_NE(everything.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos);
    EXPECT_EQ(everything.find("Validation Error"), std::string::npos) << everything;
  }

  const fs::path pad_file_ = folder_.path / "pad.txt", rumble_file_ = folder_.path / "rumble.txt";
};

// With the default controls on "auto" the pad serves player 1: the title reads
// every button in the capabilities, A changes the badge's colour, B asks for
// rumble that reaches the pad while held, and the left stick points the badge,
// except inside the default deadzone (0.15 of its travel), where it moves
// nothing.
TEST_F(PadSceneProgram, TheStickMovesTheBadgeOutsideTheDeadzoneAndAAndBAreSeen) {
  Controls("device = 'auto'\n");
  WithPad();
  Start();
  const unsigned first = Running();
  const std::optional<Seen> idle = WaitForFrame([](const Seen& s) { return s.state == 0; }, first);
  ASSERT_TRUE(idle) << Everything();
  EXPECT_EQ(idle->caps_buttons & (kA | kB | kX | kY), kA | kB | kX | kY) << std::hex << idle->caps_buttons;
  EXPECT_EQ(BadgeOf(*idle), Badge(0, 0, 0));

  // A tenth of the stick's travel with A: the press is seen, the badge stays.
  Hold("a leftx=3276 lefty=-3276");
  const std::optional<Seen> pressed = WaitForFrame([](const Seen& s) { return (s.buttons & kA) != 0; }, first);
  ASSERT_TRUE(pressed) << "A never reached the title\n" << Everything();
  EXPECT_EQ(pressed->colour, 1u);
  const std::string pressed_keys = KeysBetween(pressed->frame - 1, pressed->frame + 1);
  EXPECT_NE(pressed_keys.find("5800/1"), std::string::npos) << "no key-down of VK_PAD_A: " << pressed_keys << "\n" << Everything();
  for (const Seen& seen : FramesAfter(pressed->frame - 1, 30)) {
    EXPECT_EQ(seen.lx, 0) << "frame " << seen.frame;
    EXPECT_EQ(seen.ly, 0) << "frame " << seen.frame;
    EXPECT_EQ(seen.dx, 0) << "a stick inside the deadzone moved the badge at frame " << seen.frame;
    EXPECT_EQ(seen.dy, 0) << "frame " << seen.frame;
  }

  // Past the deadzone the badge follows; full travel reaches full reach.
  Hold("leftx=6000");
  const std::optional<Seen> little = WaitForFrame([](const Seen& s) { return s.dx != 0; }, pressed->frame);
  ASSERT_TRUE(little) << Everything();
  EXPECT_GT(little->dx, 0);
  EXPECT_LT(little->dx, 40) << "the deadzone's scale is not applied";
  Hold("leftx=32767 lefty=32767");  // SDL's Y axis points down, as the badge's does
  EXPECT_TRUE(WaitForFrame([](const Seen& s) { return s.dx == 283 && s.dy == 141; }, little->frame))
      << "the full diagonal does not reach full reach on the circle\n" << Everything();
  // On the screen: the badge (at home 32..128 x 18..108) where the stick points
  // it, in its second colour (red), and the clear where it was.
  EXPECT_TRUE(WaitForScreen([](const vantor::test::XwdScreen& screen) {
    const vantor::test::XwdPixel moved = screen.At(80 + 283, 63 + 141), home = screen.At(80, 63);
    return moved.r > 90 && moved.g < 40 && moved.b < 40 && home.r < 60;
  })) << "the badge is not drawn where and as the title put it";

  // B held: rumble asked and passed to the pad; let go: stopped.
  Hold("b");
  const std::optional<Seen> rumble = WaitForFrame([](const Seen& s) { return s.rumble == "on 0"; }, little->frame);
  ASSERT_TRUE(rumble) << Everything();
  EXPECT_TRUE(quenmark::testing::WaitForText(rumble_file_, "49152 16384\n", 30)) << ReadText(rumble_file_);
  Hold("");
  EXPECT_TRUE(WaitForFrame([](const Seen& s) { return s.rumble == "off 0"; }, rumble->frame)) << Everything();
  EXPECT_TRUE(quenmark::testing::WaitForText(rumble_file_, "0 0\n", 30)) << ReadText(rumble_file_);
  Stop();
  ExpectNoValidationError();
}

// Player 1's A bound to the pad's X and Y bound to nothing: X changes the
// badge's colour as A did (a key-down of VK_PAD_A), A does nothing, and the
// capabilities the title reads have no Y.
TEST_F(PadSceneProgram, ARemappedButtonDoesWhatTheDefaultDidAndTheCapabilitiesFollow) {
  Controls("device = 'auto'\n[controls.player1.pad]\nkeybind_a = 'button:16384'\nkeybind_y = ''\n");
  WithPad();
  Start();
  const unsigned first = Running();
  const std::optional<Seen> idle = WaitForFrame([](const Seen& s) { return s.state == 0 && s.caps == 0; }, first);
  ASSERT_TRUE(idle) << Everything();
  EXPECT_EQ(idle->caps_buttons & kY, 0u) << "Y is bound to nothing, the capabilities have it: " << std::hex
                                         << idle->caps_buttons;
  EXPECT_EQ(idle->caps_buttons & (kA | kB | kX), kA | kB | kX) << std::hex << idle->caps_buttons;

  // The pad's A (with the stick, so that the read that holds it is known).
  Hold("a y leftx=32767");
  const std::optional<Seen> a = WaitForFrame([](const Seen& s) { return s.dx == 400; }, first);
  ASSERT_TRUE(a) << Everything();
  for (const Seen& seen : FramesAfter(a->frame - 1, 20)) {
    EXPECT_EQ(seen.buttons & (kA | kY), 0u) << "frame " << seen.frame;
    EXPECT_EQ(seen.colour, 0u) << "the pad's A still changes the colour at frame " << seen.frame;
    EXPECT_EQ(seen.keys.find("5800/"), std::string::npos) << seen.keys;
  }
  Hold("x");
  const std::optional<Seen> x = WaitForFrame([](const Seen& s) { return (s.buttons & kA) != 0; }, a->frame);
  ASSERT_TRUE(x) << "the pad's X does not reach the title as A\n" << Everything();
  EXPECT_EQ(x->buttons & (kA | kX), kA | kX);
  EXPECT_EQ(x->colour, 1u);
  const std::string x_keys = KeysBetween(x->frame - 1, x->frame + 1);
  EXPECT_NE(x_keys.find("5800/1"), std::string::npos) << x_keys;
  Stop();
  ExpectNoValidationError();
}

// F1 opens the menu over the running title: while it is open the title sees
// a neutral pad and no keystrokes, although the pad's Y and stick are held and
// a key is typed; after F1 closes it the held Y and stick stay released until
// let go, and the next press is seen again.
TEST_F(PadSceneProgram, TheOpenMenuHoldsThePadNeutralUntilEveryControlIsLetGo) {
  Controls("device = 'auto'\n");
  WithPad();
  Start();
  const unsigned first = Running();
  Focus();
  Key("key", "F1");
  ASSERT_TRUE(quenmark::testing::WaitForText(log_, "[quenmark] Game menu opened", 60)) << Everything();
  const std::optional<Seen> opened = WaitForFrame([](const Seen&) { return true; }, first);
  ASSERT_TRUE(opened);
  Hold("y leftx=32767");
  Key("key", "d");
  const std::vector<Seen> during = FramesAfter(opened->frame + 2, 60);
  ASSERT_FALSE(during.empty()) << Everything();
  for (const Seen& seen : during) {
    EXPECT_EQ(seen.buttons, 0u) << "frame " << seen.frame;
    EXPECT_EQ(seen.lx, 0) << "frame " << seen.frame;
    EXPECT_EQ(seen.dx, 0) << "frame " << seen.frame;
    EXPECT_EQ(seen.keys, "-") << "a keystroke reached the title under the menu at frame " << seen.frame;
  }

  Key("key", "F1");
  ASSERT_TRUE(quenmark::testing::WaitForText(log_, "[quenmark] Game menu closed", 60)) << Everything();
  const std::optional<Seen> closed = WaitForFrame([](const Seen&) { return true; }, during.back().frame);
  ASSERT_TRUE(closed);
  for (const Seen& seen : FramesAfter(closed->frame + 2, 60)) {
    EXPECT_EQ(seen.buttons, 0u) << "the held Y reached the title after the menu at frame " << seen.frame;
    EXPECT_EQ(seen.dx, 0) << "the held stick reached the title after the menu at frame " << seen.frame;
  }
  Hold("");
  // Let go for 30 frames of the title's, each of which reads the pad.
  const std::vector<Seen> let_go = FramesAfter(closed->frame + 62, 30);
  const std::optional<Seen> released = let_go.empty() ? std::nullopt : std::optional<Seen>(let_go.back());
  ASSERT_TRUE(released) << Everything();
  Hold("y");
  EXPECT_TRUE(WaitForFrame([](const Seen& s) { return (s.buttons & kY) != 0; }, released->frame))
      << "a press after the release does not reach the title\n" << Everything();
  Stop();
  ExpectNoValidationError();
}

// A session on the keyboard (player 1's device "keyboard") recorded: the file
// has its header, the keyboard's D and P lines, S lines of the states the
// title read and K lines of its keystrokes. Replayed by reads, every frame's
// badge and keystrokes are the recorded session's; replayed by time, the badge
// takes the same positions in the same order and the keystrokes come in the
// same order.
TEST_F(PadSceneProgram, ARecordedSessionReplaysTheSameBadgeByReadsAndByTime) {
  Controls("device = 'keyboard'\n");
  const fs::path recording = folder_.path / "session.qkinput";
  environment_.emplace_back("VANTOR_NATIVE_INPUT_RECORD", recording.string());
  Start();
  unsigned at = Running();
  Focus();
  // D, then Space (A) with it, then W alone: each held until the title saw it.
  const auto hold_until = [&](const std::string& key, const std::function<bool(const Seen&)>& wanted) {
    Key("keydown", key);
    const std::optional<Seen> seen = WaitForFrame(wanted, at);
    ASSERT_TRUE(seen) << key << " never reached the title\n" << Everything();
    at = seen->frame;
    // A state a replay by time can meet: longer than a few frames.
    at = FramesAfter(at, 20).empty() ? at : at + 20;
  };
  const auto let_go = [&](const std::string& key, const std::function<bool(const Seen&)>& wanted) {
    Key("keyup", key);
    const std::optional<Seen> seen = WaitForFrame(wanted, at);
    ASSERT_TRUE(seen) << key << " was never let go for the title\n" << Everything();
    at = FramesAfter(seen->frame, 20).empty() ? seen->frame : seen->frame + 20;
  };
  hold_until("d", [](const Seen& s) { return s.dx == 400; });
  hold_until("space", [](const Seen& s) { return s.colour == 1; });
  let_go("space", [](const Seen& s) { return (s.buttons & kA) == 0; });
  let_go("d", [](const Seen& s) { return s.dx == 0; });
  hold_until("w", [](const Seen& s) { return s.dy == -200; });
  let_go("w", [](const Seen& s) { return s.dy == 0; });
  Stop();
  const std::vector<Seen> recorded = Seen_();
  ExpectNoValidationError();

  const std::string file = ReadText(recording);
  ASSERT_EQ(file.rfind("QKINPUT 2\n", 0), 0u) << file;
  const auto lines_of = [&](char type) {
    std::vector<std::string> lines;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == type) lines.push_back(line);
    }
    return lines;
  };
  EXPECT_FALSE(lines_of('D').empty()) << file;
  EXPECT_FALSE(lines_of('P').empty()) << file;
  const std::vector<std::string> states = lines_of('S'), keys = lines_of('K');
  EXPECT_GE(states.size(), 6u) << file;
  std::size_t thumb_right_down = 0;
  for (const std::string& line : keys) thumb_right_down += line.ends_with(" 22562 0 1 0 0") ? 1 : 0;
  EXPECT_EQ(thumb_right_down, 1u) << "no single key-down of VK_PAD_LTHUMB_RIGHT among the K lines\n" << file;
  ASSERT_FALSE(recorded.empty());

  // By reads: as many frames as were recorded, each the same.
  const auto replay = [&](const std::string& name, const std::string& clock, unsigned frames) {
    MoveLogsAside(name);
    environment_.emplace_back("VANTOR_NATIVE_INPUT_REPLAY", recording.string());
    environment_.emplace_back("VANTOR_NATIVE_INPUT_REPLAY_CLOCK", clock);
    environment_.emplace_back("QUENMARK_STANDIN_FRAMES", std::to_string(frames));
    Start();
  };
  const unsigned recorded_frames = recorded.back().frame + 1;
  replay("reads", "reads", recorded_frames);
  const quenmark::testing::Outcome by_reads = quenmark::testing::WaitForProgram(pid_, std::chrono::minutes(4));
  pid_ = 0;
  EXPECT_EQ(by_reads.code, 0) << Everything();
  const std::vector<Seen> replayed = Seen_();
  ASSERT_FALSE(replayed.empty()) << Everything();
  std::map<unsigned, const Seen*> by_frame;
  for (const Seen& seen : replayed) by_frame[seen.frame] = &seen;
  std::size_t compared = 0;
  for (const Seen& seen : recorded) {
    const auto found = by_frame.find(seen.frame);
    if (found == by_frame.end()) continue;
    ++compared;
    EXPECT_EQ(BadgeOf(*found->second), BadgeOf(seen)) << "frame " << seen.frame;
    EXPECT_EQ(found->second->keys, seen.keys) << "frame " << seen.frame;
  }
  EXPECT_GE(compared + 2, recorded.size()) << "the replay ran fewer frames than were recorded";
  ExpectNoValidationError();

  // By time: until the end of the recording has been played, then a little more.
  replay("time", "time", 0);
  ASSERT_TRUE(quenmark::testing::WaitForText(log_, "input replay: end of the recording", 180)) << Everything();
  const std::optional<Seen> end = WaitForFrame([](const Seen&) { return true; });
  ASSERT_TRUE(end);
  FramesAfter(Seen_().back().frame, 30);
  Stop();
  const auto positions = [](const std::vector<Seen>& frames) {
    std::vector<Badge> sequence;
    std::string keys;
    for (const Seen& seen : frames) {
      if (sequence.empty() || sequence.back() != BadgeOf(seen)) sequence.push_back(BadgeOf(seen));
      if (seen.keys != "-") keys += seen.keys + ",";
    }
    return std::make_pair(sequence, keys);
  };
  const auto timed = positions(Seen_());
  const auto original = positions(recorded);
  EXPECT_EQ(timed.first, original.first) << "the badge's positions replayed by time differ";
  EXPECT_EQ(timed.second, original.second) << "the keystrokes replayed by time differ";
  ExpectNoValidationError();
}

}  // namespace
