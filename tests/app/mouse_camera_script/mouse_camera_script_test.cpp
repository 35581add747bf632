// The camera hook's pass with the runtime's mouse calls and clock replaced.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <vantor/cvar.h>
#include <vantor/logging.h>

#include "guest_fixture.h"
#include "mouse_camera_script/mouse_camera_script.h"

namespace quenmark::mouse_camera_script::testing {
namespace {

// What the fake runtime hands to the pass, and what it saw.
struct FakeRuntime {
  float dx = 0.0f;
  float dy = 0.0f;
  double sensitivity = 1.0;
  int64_t now = 1000;
  int notes = 0;
  int takes = 0;
  int wrapped = 0;
};
FakeRuntime fake;

void FakeNote() { ++fake.notes; }
void FakeTake(float& dx, float& dy) {
  ++fake.takes;
  dx = fake.dx;
  dy = fake.dy;
  fake.dx = fake.dy = 0.0f;
}
double FakeSensitivity() { return fake.sensitivity; }
int64_t FakeNow() { return fake.now; }
void Wrapped(PPCContext&, uint8_t*) { ++fake.wrapped; }

const CameraInput kFakeInput{&FakeNote, &FakeTake, &FakeSensitivity, &FakeNow};

class TurnCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest.ready());
    fake = {};
    vantor::cvar::SetFlagByName("mouse_camera_direct", "true");
    vantor::cvar::SetFlagByName("mouse_camera_trace", "false");
  }
  void TearDown() override {
    vantor::cvar::SetFlagByName("mouse_camera_direct", "true");
    vantor::cvar::SetFlagByName("mouse_camera_trace", "false");
  }

  // One call of the hooked routine with r3 = s and r6 = f, 10 ms after the last.
  void Pass(float dx = 0.0f, float dy = 0.0f) { PassWith(camera.s, camera.f, dx, dy); }
  void PassWith(uint32_t r3, uint32_t r6, float dx, float dy) {
    fake.dx = dx;
    fake.dy = dy;
    fake.now += 10;
    PPCContext ctx{};
    ctx.r3.u64 = r3;
    ctx.r6.u64 = r6;
    const PPCContext before = ctx;
    TurnCamera(ctx, guest.base(), &Wrapped, state, kFakeInput);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0) << "the hook writes no register";
  }
  float Angle() const { return std::atan2(guest.Float(camera.f + 4), guest.Float(camera.f)); }

  GuestMemory guest;
  Camera camera{guest};
  CameraState state;
};

TEST_F(TurnCameraTest, DirectOffLeavesMouseAndMemoryAlone) {
  vantor::cvar::SetFlagByName("mouse_camera_direct", "false");
  Pass(200.0f, 50.0f);
  EXPECT_EQ(fake.wrapped, 1);
  EXPECT_EQ(fake.notes, 0);
  EXPECT_EQ(fake.takes, 0);
  EXPECT_EQ(guest.Float(camera.f), 1.0f);
  EXPECT_EQ(guest.Float(camera.o + kPitchOffset), 0.5f);
}

TEST_F(TurnCameraTest, BrokenChainSkipsEverything) {
  struct Case {
    const char* name;
    bool null_s, null_w1, null_w2, null_o, null_f;
  };
  const Case cases[] = {{"r3", true, false, false, false, false}, {"w1", false, true, false, false, false},
                        {"w2", false, false, true, false, false}, {"o", false, false, false, true, false},
                        {"r6", false, false, false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera chain(guest);
    if (c.null_w1) guest.SetWord(chain.s + 32, 0);
    if (c.null_w2) guest.SetWord(chain.w1 + 4, 0);
    if (c.null_o) guest.SetWord(chain.w2 + 72, 0);
    fake = {};
    PassWith(c.null_s ? 0 : chain.s, c.null_f ? 0 : chain.f, 200.0f, 0.0f);
    EXPECT_EQ(fake.wrapped, 1);
    EXPECT_EQ(fake.notes, 0);
    EXPECT_EQ(fake.takes, 0) << "the collected motion stays with the runtime";
    EXPECT_EQ(guest.Float(chain.f), 1.0f);
  }
}

TEST_F(TurnCameraTest, LargeTurnIsSpreadOverLaterCallsAndDroppedAfterAPause) {
  // 200 units at sensitivity 1: a total of 0.6, at most 0.2 per call.
  Pass(200.0f, 0.0f);
  EXPECT_NEAR(Angle(), 0.2f, 1e-5);
  EXPECT_NEAR(state.pending_turn, 0.4f, 1e-5);
  Pass();
  EXPECT_NEAR(Angle(), 0.4f, 1e-5);
  Pass();
  EXPECT_NEAR(Angle(), 0.6f, 1e-5);
  EXPECT_NEAR(state.pending_turn, 0.0f, 1e-6);
  EXPECT_EQ(fake.wrapped, 3);

  // The same again, but the next call comes after more than 250 ms.
  Pass(-200.0f, 0.0f);
  EXPECT_NEAR(Angle(), 0.4f, 1e-5);
  fake.now += 250;  // 260 ms after the previous pass
  Pass();
  EXPECT_NEAR(Angle(), 0.4f, 1e-5);
  EXPECT_EQ(state.pending_turn, 0.0f);
  EXPECT_EQ(fake.notes, 5);
}

TEST_F(TurnCameraTest, SuspendedInputIsTakenAndDiscarded) {
  Pass(200.0f, 0.0f);
  ASSERT_GT(state.pending_turn, 0.0f);
  guest.SetWord(kInputSuspendedWord, 1);
  const float x = guest.Float(camera.f);
  Pass(100.0f, 100.0f);
  EXPECT_EQ(fake.takes, 2);
  EXPECT_EQ(guest.Float(camera.f), x);
  EXPECT_EQ(guest.Float(camera.o + kPitchOffset), 0.5f);
  EXPECT_EQ(state.pending_turn, 0.0f);
  EXPECT_EQ(state.pending_pitch, 0.0f);
  EXPECT_EQ(fake.wrapped, 2);
  guest.SetWord(kInputSuspendedWord, 0);
}

TEST_F(TurnCameraTest, SignsAndScale) {
  // Turn angle and pitch change of one pass with dx = 10, dy = 10.
  struct Case {
    const char* name;
    uint32_t invert_horizontal, keep_vertical, turn_unflipped, pitch_flipped, quarter;
    double sensitivity;
    float turn, pitch_change;
  };
  const float u = 10.0f * 0.003f;
  const Case cases[] = {
      {"plain", 0, 0, 1, 0, 0, 1.0, u, u},
      {"turn negated by the object", 0, 0, 0, 0, 0, 1.0, -u, u},
      {"horizontal inverted by the title", 1, 0, 1, 0, 0, 1.0, -u, u},
      {"vertical kept", 0, 1, 1, 0, 0, 1.0, u, -u},
      {"pitch negated by the object", 0, 0, 1, 1, 0, 1.0, u, -u},
      {"quartered", 0, 0, 1, 0, 1, 1.0, u / 4, u / 4},
      {"sensitivity 2", 0, 0, 1, 0, 0, 2.0, 2 * u, 2 * u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam(guest);
    guest.SetWord(kInvertHorizontalWord, c.invert_horizontal);
    guest.SetWord(kKeepVerticalWord, c.keep_vertical);
    guest.SetWord(cam.o + kTurnUnflippedOffset, c.turn_unflipped);
    guest.SetWord(cam.o + kPitchFlippedOffset, c.pitch_flipped);
    guest.SetWord(cam.o + kQuarterScaleOffset, c.quarter);
    fake.sensitivity = c.sensitivity;
    state = {};
    PassWith(cam.s, cam.f, 10.0f, 10.0f);
    EXPECT_NEAR(std::atan2(guest.Float(cam.f + 4), guest.Float(cam.f)), c.turn, 1e-6);
    // Pitch input v = -dy (plain); the pitch value moves by minus the applied pitch.
    EXPECT_NEAR(0.5f - guest.Float(cam.o + kPitchOffset), -c.pitch_change, 1e-6);
  }
  guest.SetWord(kInvertHorizontalWord, 0);
  guest.SetWord(kKeepVerticalWord, 0);
}

TEST_F(TurnCameraTest, PitchClampsAtItsBoundsAndTheLinkedAngleStaysInRange) {
  // dy is chosen so that the applied pitch b (= -dy * 0.003, at most 0.1 per
  // call) moves the pitch value p0 to p0 - b.
  struct Case {
    const char* name;
    float p0, upper, linked0, dy;
    float pitch, linked, pending_pitch;
  };
  const Case cases[] = {
      {"inside", 0.5f, 1.0f, 0.0f, -10.0f, 0.47f, 0.075f, 0.0f},
      {"capped per call, rest pending", 0.5f, 1.0f, 0.0f, -50.0f, 0.4f, 0.25f, 0.05f},
      {"below zero stores zero and drops the pending pitch", 0.05f, 1.0f, 0.0f, -50.0f, 0.0f, 0.25f, 0.0f},
      {"above the upper bound stores it", 0.95f, 1.0f, 0.0f, 50.0f, 1.0f, -0.25f, 0.0f},
      {"linked angle at its upper end", 0.5f, 1.0f, 0.9f, -30.0f, 0.41f, 0.95f, 0.0f},
      {"linked angle at its lower end", 0.5f, 1.0f, -0.7f, 30.0f, 0.59f, -0.75f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam(guest);
    guest.SetFloat(cam.o + kPitchOffset, c.p0);
    guest.SetFloat(cam.o + kPitchUpperBoundOffset, c.upper);
    guest.SetFloat(cam.o + kLinkedAngleOffset, c.linked0);
    state = {};
    PassWith(cam.s, cam.f, 0.0f, c.dy);
    EXPECT_NEAR(guest.Float(cam.o + kPitchOffset), c.pitch, 1e-6);
    EXPECT_NEAR(guest.Float(cam.o + kLinkedAngleOffset), c.linked, 1e-6);
    EXPECT_NEAR(state.pending_pitch, c.pending_pitch, 1e-6);
    EXPECT_EQ(guest.Float(cam.f), 1.0f) << "no turn without horizontal motion";
  }
}

// Counts the camera lines logged on any category.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int lines = 0;
  std::string last;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    std::string text(message.payload.data(), message.payload.size());
    if (text.rfind("[mouse-camera] ", 0) == 0) {
      ++lines;
      last = text;
    }
  }
  void flush_() override {}
};

TEST_F(TurnCameraTest, TraceStopsAfter2000LinesPerLibrary) {
  auto sink = std::make_shared<CountingSink>();
  vantor::AddSink(sink);
  vantor::cvar::SetFlagByName("mouse_camera_trace", "true");

  Pass(10.0f, 0.0f);
  ASSERT_EQ(sink->lines, 1);
  EXPECT_EQ(sink->last.rfind("[mouse-camera] dx 10 dy 0 scale 0.003 turn 0.03", 0), 0u) << sink->last;
  EXPECT_NE(sink->last.find(" pending 0 offset (1, 0) -> ("), std::string::npos) << sink->last;
  EXPECT_NE(sink->last.find(") pitch 0.5 -> 0.5"), std::string::npos) << sink->last;
  // Passes without motion or pending turn end before the trace and are not counted.
  Pass();
  EXPECT_EQ(sink->lines, 1);
  EXPECT_EQ(state.trace_count, 1);
  // A turn left pending when a pause makes it stale is traced as dropped,
  // with what it held; the pass after the pause then has nothing to trace.
  Pass(200.0f, 0.0f);
  ASSERT_GT(state.pending_turn, 0.0f);
  fake.now += 250;
  Pass();
  ASSERT_EQ(sink->lines, 3);
  EXPECT_EQ(sink->last.rfind("[mouse-camera] pending turn 0.4", 0), 0u) << sink->last;
  EXPECT_NE(sink->last.find(" pitch 0 dropped after 260 ms"), std::string::npos) << sink->last;

  for (int i = 0; i < 2100; ++i) Pass(1.0f, 0.0f);
  EXPECT_EQ(sink->lines, kTraceLineLimit);

  // Another library has its own count.
  CameraState other;
  PPCContext ctx{};
  ctx.r3.u64 = camera.s;
  ctx.r6.u64 = camera.f;
  fake.dx = 1.0f;
  TurnCamera(ctx, guest.base(), &Wrapped, other, kFakeInput);
  EXPECT_EQ(sink->lines, kTraceLineLimit + 1);
  vantor::RemoveSink(sink);
}

}  // namespace
}  // namespace quenmark::mouse_camera_script::testing
