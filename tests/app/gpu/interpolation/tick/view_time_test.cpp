// View-time scaling: while gated, the title's view block sees the share of a
// logic step each display frame stands for, and its clock fields come back.
#include <bit>

#include "gpu/interpolation/tick/view_time.h"
#include "view_scene.h"

namespace gpu::tick::testing {
namespace {

// Each view adds one Seen: first the clock fields as the view block finds them, then the fields
// the camera and scale routines read while their hooks are active. Reads made after RunFrames show
// what was restored.
class ViewTimeTest : public ViewScene {
 protected:
  struct Seen {
    std::int64_t ticks;
    float dt;
    float second_dt;
    float camera;  // the camera routine's field while it ran
    float scale;   // the scale routine's field while it ran
  };

  void SetUp() override {
    ViewScene::SetUp();
    SetClockFields(3, kStep, kStep);
    camera_ = Alloc(0x60);
    SetFloat(camera_ + 0x10, 2.0f);
    SetFloat(camera_ + 0x48, 1.0f);
    scaled_ = Alloc(0x40);
    SetFloat(scaled_ + 0x24, 4.0f);
    // Writes into the entry that during_view_ has just pushed; calling the camera or scale hook
    // before that push would use back() on an empty vector.
    TheTitle().camera_routine = [this](PPCContext&, std::uint8_t*) { seen_.back().camera = Float(camera_ + 0x48); };
    TheTitle().scale_routine = [this](PPCContext&, std::uint8_t*) { seen_.back().scale = Float(scaled_ + 0x24); };
    during_view_ = [this] {
      // The tick count is 64 bits wide with its high word first, at +56 and +60.
      std::uint64_t ticks = (std::uint64_t{Word(clock_record_ + 56)} << 32) | Word(clock_record_ + 60);
      seen_.push_back({static_cast<std::int64_t>(ticks), Float(clock_record_ + 64), Float(clock_record_ + 68), 0, 0});
      PPCContext ctx{};
      ctx.r4.u64 = camera_;
      sub_8269E838(ctx, base());
      ctx.r3.u64 = scaled_;
      sub_82599CD8(ctx, base());
      // Comes after both routines, so the title's write can't change what they saw in this frame.
      if (title_writes_) SetFloat(clock_record_ + 64, 0.25f);
    };
  }

  void SetClockFields(std::int64_t ticks, float dt, float second_dt) {
    SetWord(clock_record_ + 56, static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks) >> 32));
    SetWord(clock_record_ + 60, static_cast<std::uint32_t>(ticks));
    SetFloat(clock_record_ + 64, dt);
    SetFloat(clock_record_ + 68, second_dt);
  }

  std::uint32_t camera_ = 0, scaled_ = 0;
  std::vector<Seen> seen_;
  bool title_writes_ = false;
};

// Step frames and the frames between them get the same factor of 0.5, so two frames add up to one
// step of dt. Only the camera differs: alpha is 0 on step frames, which leaves it at 1, and 0.5 in
// between, which puts it at 2.
TEST_F(ViewTimeTest, ContinuousModeGivesHalfAStepPerFrameAndRestoresTheFields) {
  RunFrames(4);
  ASSERT_EQ(seen_.size(), 4u);
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen_[i].ticks, 1) << "3 x 0.5 truncated";
    EXPECT_FLOAT_EQ(seen_[i].dt, kStep / 2);
    EXPECT_FLOAT_EQ(seen_[i].second_dt, kStep / 2);
    EXPECT_FLOAT_EQ(seen_[i].scale, 2.0f) << "the scale routine's time value scaled too";
    // Between steps the camera runs alpha x dt ahead: 0.5 x 1/30 x 2 x 30 = 1.
    EXPECT_FLOAT_EQ(seen_[i].camera, i % 2 == 0 ? 1.0f : 2.0f);
  }
  EXPECT_EQ(Word(clock_record_ + 60), 3u);
  EXPECT_FLOAT_EQ(Float(clock_record_ + 64), kStep);
  EXPECT_FLOAT_EQ(Float(camera_ + 0x48), 1.0f);
  EXPECT_FLOAT_EQ(Float(scaled_ + 0x24), 4.0f);
  EXPECT_DOUBLE_EQ(ViewTimeFactor(), 1.0) << "nothing scaled outside the view block";
}

// Only the exact texts "0" and "tick" select another mode; unset and unknown values, "00" among
// them, fall back to 1.
TEST_F(ViewTimeTest, SwitchChoosesTheMode) {
  struct Case {
    const char* value;
    int mode;
  };
  const Case cases[] = {{nullptr, 1}, {"tick", 2}, {"0", 0}, {"tock", 1}, {"1", 1}, {"00", 1}};
  for (const Case& c : cases) {
    // Lives for one round, so a value is gone before the next case restarts and reads the
    // environment again.
    ScopedEnvironment environment;
    if (c.value) environment.Set("VANTOR_NATIVE_INTERPOLATION_VIEW_TIME", c.value);
    Restart();
    EXPECT_EQ(ViewTimeMode(), c.mode) << (c.value ? c.value : "unset");
  }
}

// The factor is 1 on step frames and 0 between them: ticks go 3, 0, 3, 0, and the scale routine's
// 4 becomes 4, 0, 4, 0. The camera stays at 1 even halfway between steps, where continuous mode
// moves it to 2.
TEST_F(ViewTimeTest, TickModeAdvancesWholeStepsAndNeverOffsetsTheCamera) {
  environment_.Set("VANTOR_NATIVE_INTERPOLATION_VIEW_TIME", "tick");
  Restart();
  RunFrames(4);
  ASSERT_EQ(seen_.size(), 4u);
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    const bool tick = i % 2 == 0;
    EXPECT_EQ(seen_[i].ticks, tick ? 3 : 0);
    EXPECT_FLOAT_EQ(seen_[i].dt, tick ? kStep : 0.0f);
    EXPECT_FLOAT_EQ(seen_[i].camera, 1.0f);
    EXPECT_FLOAT_EQ(seen_[i].scale, tick ? 4.0f : 0.0f);
  }
}

TEST_F(ViewTimeTest, OffModeAndUngatedFramesLeaveTheFields) {
  // Both rounds expect the untouched values for different reasons: first the mode is 0 at the
  // normal frame rate, then the default mode is on but the gate is not.
  for (const bool gated : {true, false}) {
    ScopedEnvironment environment;
    if (gated) environment.Set("VANTOR_NATIVE_INTERPOLATION_VIEW_TIME", "0");
    if (!gated) World().frame_rate = 37;  // interpolated, but the gate stays off
    Restart();
    seen_.clear();
    RunFrames(3);
    ASSERT_FALSE(seen_.empty());
    for (const Seen& seen : seen_) {
      EXPECT_EQ(seen.ticks, 3);
      EXPECT_FLOAT_EQ(seen.dt, kStep);
      EXPECT_FLOAT_EQ(seen.camera, 1.0f);
      EXPECT_FLOAT_EQ(seen.scale, 4.0f);
    }
  }
}

// A single changed field keeps the whole record from being restored. The title replaced the scaled
// dt with 0.25, so the ticks also stay at 1 (3 x 0.5, truncated) and do not return to 3.
TEST_F(ViewTimeTest, FieldsTheTitleWroteDuringTheViewStay) {
  title_writes_ = true;
  RunFrames(1);
  EXPECT_FLOAT_EQ(Float(clock_record_ + 64), 0.25f);
  EXPECT_EQ(Word(clock_record_ + 60), 1u) << "the record is the title's: its scaled fields stay with it";
}

}  // namespace
}  // namespace gpu::tick::testing
