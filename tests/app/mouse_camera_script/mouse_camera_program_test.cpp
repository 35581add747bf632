// The mouse camera as a player meets it: the real program runs the stand-in
// title, whose AI script calls brevo@2.dll's camera step every frame, on a
// private X server; the pointer is moved by relative motion as the server
// delivers it, and each traced turn is checked against the camera's rules
// from the motion it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "screen_program_fixture.h"

namespace {

using quenmark::testing::Outcome;
using quenmark::testing::ReadText;

// A traced pass, or (dropped) a pending turn and pitch dropped after a pause.
struct TraceLine {
  bool dropped = false;
  float dx, dy, scale, turn, pending, x0, y0, x, y, p0, p;
  float dropped_turn, dropped_pitch;
};

std::vector<TraceLine> TraceLines(const std::string& log) {
  static const std::regex line(
      R"(\[mouse-camera\] (?:dx (\S+) dy (\S+) scale (\S+) turn (\S+) pending (\S+) offset \((\S+), (\S+)\) -> \((\S+), (\S+)\) pitch (\S+) -> (\S+)|pending turn (\S+) pitch (\S+) dropped after \d+ ms))");
  std::vector<TraceLine> lines;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    TraceLine l{};
    if ((*it)[12].matched) {
      l.dropped = true;
      l.dropped_turn = std::stof((*it)[12].str());
      l.dropped_pitch = std::stof((*it)[13].str());
    } else {
      float v[11];
      for (int i = 0; i < 11; ++i) v[i] = std::stof((*it)[i + 1].str());
      l = {false, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], 0.0f, 0.0f};
    }
    lines.push_back(l);
  }
  return lines;
}

// The step of the latest camera record the script has logged.
int LastRecordStep(const std::string& log) {
  static const std::regex record(R"(Title: camera record at step (\d+):)");
  int last = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), record), end; it != end; ++it) {
    last = std::max(last, std::stoi((*it)[1].str()));
  }
  return last;
}

// The camera's angle per unit of mouse motion at sensitivity 1, in radians.
constexpr float kAnglePerUnit = 0.003f;

bool Near(float a, float b) { return std::fabs(a - b) <= 1e-5f + 1e-5f * std::fabs(b); }

// The pending turn and pitch a pass starts from.
struct Pending {
  float turn = 0.0f, pitch = 0.0f;
};

// Whether a traced pass follows from `before` (the camera record lays out
// nothing flipped or quartered, the pitch bound 1.2); the pending values after
// it in `after`.
bool Follows(const TraceLine& l, Pending before, Pending& after) {
  const float turn_total = before.turn + (-l.dx) * l.scale;
  const float pitch_total = before.pitch + (-l.dy) * l.scale;
  const float turn = std::clamp(turn_total, -0.2f, 0.2f);
  const float pitch = std::clamp(pitch_total, -0.1f, 0.1f);
  if (!Near(l.turn, turn) || !Near(l.pending, turn_total - turn)) return false;
  const float c = std::cos(turn), s = std::sin(turn);
  const float x = turn != 0.0f ? l.x0 * c - l.y0 * s : l.x0;
  const float y = turn != 0.0f ? l.x0 * s + l.y0 * c : l.y0;
  if (!Near(l.x, x) || !Near(l.y, y)) return false;
  const float p = l.p0 - pitch;
  if (!Near(l.p, pitch != 0.0f ? std::min(1.2f, std::max(p, 0.0f)) : l.p0)) return false;
  after.turn = turn_total - turn;
  after.pitch = pitch != 0.0f && (p < 0.0f || p > 1.2f) ? 0.0f : pitch_total - pitch;
  return true;
}

class MouseCameraProgram : public quenmark::testing::ScreenProgramTest {
 protected:
  // Starts the stand-in title, which runs until its window closes, and waits
  // until its script's camera runs.
  void Start(bool direct) {
    environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
    quenmark::testing::ProgramOptions options;
    options.environment = environment_;
    pid_ = quenmark::testing::StartProgram(
        {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + data_.string(),
         "--log_file=" + log_.string(), "--show_startup_menu=false", "--mouse_camera_trace=true",
         std::string("--mouse_camera_direct=") + (direct ? "true" : "false")},
        output_, options);
    ASSERT_TRUE(WaitFor("Title: brevo@2.dll's camera step runs each frame", 90)) << Everything();
  }
  // Waits for the program's output or log to hold `text` (the log itself is
  // written out only now and then while the program runs).
  bool WaitFor(const std::string& text, int seconds) { return WaitFor({text}, seconds); }
  // Waits for any one of the texts.
  bool WaitFor(std::initializer_list<std::string> texts, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto found = [&] {
      const std::string everything = Everything();
      return std::any_of(texts.begin(), texts.end(),
                         [&](const std::string& text) { return everything.find(text) != std::string::npos; });
    };
    while (!found()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }
  // A sweep of the pointer inside the window: right and up, as far as a turn
  // of more than one pass.
  static void Sweep() {
    ASSERT_EQ(std::system("xdotool mousemove 300 400 sleep 0.1 mousemove_relative -- 500 -40"), 0);
  }
  Outcome Close() {
    EXPECT_EQ(std::system("for w in $(xdotool search --onlyvisible --name 'Corvanth'); do xdotool windowclose $w; "
                          "done"),
              0);
    const Outcome outcome = quenmark::testing::WaitForProgram(pid_);
    pid_ = 0;
    return outcome;
  }
};

TEST_F(MouseCameraProgram, RelativeMotionTurnsTheCameraWithinItsLimitsAndCarriesTheRest) {
  Start(true);
  if (HasFatalFailure()) return;
  // The window takes motion once the hook runs; sweep until a turn is traced.
  bool traced = false;
  for (int attempt = 0; attempt < 60 && !traced; ++attempt) {
    Sweep();
    traced = WaitFor("[mouse-camera] dx", 2);
  }
  ASSERT_TRUE(traced) << Everything();
  // The turn is dissolved once a pass carries nothing more, or dropped when
  // the next frame comes after more than 250 ms.
  ASSERT_TRUE(WaitFor({"pending 0 offset", "dropped after"}, 60)) << Everything();
  const Outcome outcome = Close();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.code, 0) << Everything();

  const std::string log = ReadText(log_);
  const std::vector<TraceLine> lines = TraceLines(log);
  ASSERT_FALSE(lines.empty()) << log;
  Pending pending;
  int carried = 0, dropped = 0;
  bool moved = false;
  const TraceLine* previous = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("trace line " + std::to_string(i));
    const TraceLine& l = lines[i];
    if (l.dropped) {
      // A pause of more than 250 ms drops what the pass before left pending.
      EXPECT_TRUE(pending.turn != 0.0f || pending.pitch != 0.0f);
      EXPECT_TRUE(Near(l.dropped_turn, pending.turn) && Near(l.dropped_pitch, pending.pitch))
          << "dropped " << l.dropped_turn << " " << l.dropped_pitch << ", pending " << pending.turn << " "
          << pending.pitch;
      pending = Pending{};
      ++dropped;
      continue;
    }
    // A new player's sensitivity is 1: the camera turns 0.003 radians per
    // unit of motion.
    EXPECT_FLOAT_EQ(l.scale, kAnglePerUnit);
    EXPECT_LE(std::fabs(l.turn), 0.2f);
    EXPECT_LE(std::fabs(l.p - l.p0), 0.1f + 1e-6f);
    moved |= l.dx != 0.0f;
    // Each pass starts from the pending values of the one before (none after
    // a drop).
    Pending after;
    EXPECT_TRUE(Follows(l, pending, after)) << "dx " << l.dx << " dy " << l.dy << " turn " << l.turn << " pending "
                                            << l.pending << " pitch " << l.p0 << " -> " << l.p;
    carried += pending.turn != 0.0f && l.dx == 0.0f;
    pending = after;
    // The offset the pass starts from is the one the camera kept.
    if (previous != nullptr) {
      EXPECT_TRUE(Near(l.x0, previous->x) && Near(l.y0, previous->y));
      EXPECT_TRUE(Near(l.p0, previous->p));
    }
    previous = &l;
  }
  EXPECT_TRUE(moved);
  // A turn beyond 0.2 goes on without new motion, unless the next frame came
  // so late (a loaded machine) that it was dropped instead.
  EXPECT_GT(carried + dropped, 0) << "a turn beyond 0.2 neither goes on nor is dropped";
}

TEST_F(MouseCameraProgram, WithoutTheDirectCameraNoTurnIsTracedAndTheRecordStays) {
  Start(false);
  if (HasFatalFailure()) return;
  // The script logs its camera record once a second: the record logged after
  // the sweeps is still the one laid out.
  ASSERT_TRUE(WaitFor("Title: camera record at step 60:", 60)) << Everything();
  for (int sweep = 0; sweep < 5; ++sweep) Sweep();
  const std::string swept = "Title: camera record at step " + std::to_string(LastRecordStep(Everything()) + 60) + ":";
  ASSERT_TRUE(WaitFor(swept, 60)) << Everything();
  const Outcome outcome = Close();
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.code, 0) << Everything();
  const std::string log = ReadText(log_);
  EXPECT_EQ(log.find("[mouse-camera]"), std::string::npos) << log;
  EXPECT_GE(LastRecordStep(log), 120);
  static const std::regex record(R"(Title: camera record at step \d+: offset \((\S+), (\S+)\) pitch (\S+))");
  for (std::sregex_iterator it(log.begin(), log.end(), record), end; it != end; ++it) {
    EXPECT_EQ((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str(), "1 0 0.5") << (*it)[0].str();
  }
}

}  // namespace
