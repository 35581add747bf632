// View and transform interpolation: objects drawn between two logic steps show
// the blend of the two steps' transforms, and the title's values come back
// after the view block.
#include <cmath>
#include <numbers>

#include "../../host/journal_lines.h"
#include "gpu/interpolation/tick/guest_frees.h"
#include "view_scene.h"

namespace gpu::tick::testing {
namespace {

using ::testing::ElementsAre;

class InterpolationTest : public ViewScene {};

// A turn of `degrees` about z and a move of `dx` along x from the identity.
void Moved(float dx, double degrees, float (&m)[16]) {
  const double r = degrees * std::numbers::pi / 180.0;
  const float c = static_cast<float>(std::cos(r)), s = static_cast<float>(std::sin(r));
  const float values[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, dx, 0, 0, 1};
  std::copy(std::begin(values), std::end(values), m);
}

TEST(TransformMath, CutsAtLongJumpsAndSharpTurns) {
  struct Case {
    float dx;
    double degrees;
    bool cut;
  };
  const Case cases[] = {{3.9f, 0, false}, {4.1f, 0, true}, {0, 59, false}, {0, 61, true}, {NAN, 0, false}};
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (const Case& c : cases) {
    float moved[16];
    Moved(c.dx, c.degrees, moved);
    EXPECT_EQ(IsTransformCut(identity, moved), c.cut) << c.dx << " units, " << c.degrees << " degrees";
  }
}

TEST(TransformMath, BlendKeepsTheRowsBlendedLength) {
  float from[16], to[16], out[16];
  Moved(0, 0, from);
  Moved(2, 50, to);
  for (int i = 0; i < 3; ++i) to[i] *= 3.0f;  // row 0 grows from length 1 to 3
  InterpolateTransform(from, to, 0.5f, out);
  EXPECT_NEAR(std::hypot(out[0], out[1], out[2]), 2.0, 1e-5);
  EXPECT_NEAR(std::hypot(out[4], out[5], out[6]), 1.0, 1e-5);
  EXPECT_FLOAT_EQ(out[12], 1.0f);
  EXPECT_FLOAT_EQ(out[15], 1.0f);
}

TEST_F(InterpolationTest, TwoCapturesBlendByAlphaAndTheTitlesValuesComeBack) {
  const Object object = AddObject();
  std::vector<float> after;
  for (int i = 0; i < 10; ++i) {
    RunFrames(1);
    after.push_back(Float(object.matrix + 48));
  }
  // One logic step behind: first seen unchanged, blended from the second
  // capture on, half a step per display frame.
  EXPECT_THAT(DrawnX(), ElementsAre(1, 1, 2, 2, 2, 2.5, 3, 3.5, 4, 4.5));
  EXPECT_THAT(after, ElementsAre(1, 1, 2, 2, 3, 3, 4, 4, 5, 5)) << "guest memory holds the title's values";
  EXPECT_EQ(CurrentStats()->interpolated, 1u);
}

TEST_F(InterpolationTest, JumpBetweenStepsIsDrawnUnblended) {
  const Object object = AddObject();
  RunFrames(6);
  step_ = 5.0f;  // the next step jumps by more than four units
  RunFrames(1);
  EXPECT_EQ(CurrentStats()->cuts, 1u);
  ASSERT_NE(FindTransformEntry(object.address), nullptr);
  EXPECT_FALSE(FindTransformEntry(object.address)->valid);
  step_ = 1.0f;
  RunFrames(5);
  EXPECT_THAT(DrawnX(), ElementsAre(1, 1, 2, 2, 2, 2.5, 8, 8, 8, 8.5, 9, 9.5)) << "valid again after two captures";
}

TEST_F(InterpolationTest, MatrixTheTitleRewroteKeepsItsValue) {
  const Object object = AddObject();
  RunFrames(5);
  // During the view of a frame between steps the title places the object itself.
  during_view_ = [&] { SetFloat(object.matrix + 48, 10.0f); };
  RunFrames(1);
  EXPECT_FLOAT_EQ(DrawnX().back(), 2.5f);
  EXPECT_FLOAT_EQ(Float(object.matrix + 48), 10.0f);
  EXPECT_EQ(CurrentRestoreCounters()->changed, 1u);
  EXPECT_EQ(CurrentRestoreCounters()->turned, 0u) << "its position changed, not only its basis";
}

TEST_F(InterpolationTest, TurnOfTheTitleKeepsItsOrientationAtTheSavedPosition) {
  const Object object = AddObject();
  RunFrames(6);
  // In the view of a tick frame the title turns the drawn object (only its basis).
  during_view_ = [&] {
    SetFloat(object.matrix + 0, 0.0f);
    SetFloat(object.matrix + 4, 1.0f);
  };
  RunFrames(1);
  during_view_ = nullptr;
  EXPECT_EQ(CurrentRestoreCounters()->turned, 1u);
  EXPECT_FLOAT_EQ(Float(object.matrix + 0), 0.0f) << "the title's orientation";
  EXPECT_FLOAT_EQ(Float(object.matrix + 48), 4.0f) << "at the position the logic step left";
  // The next frame accepts the kept matrix instead of dropping the entry.
  RunFrames(1);
  EXPECT_EQ(CurrentRestoreCounters()->rewritten, 1u);
  EXPECT_EQ(CurrentRestoreCounters()->lost, 0u);
  EXPECT_FLOAT_EQ(DrawnX().back(), 3.5f);
}

TEST_F(InterpolationTest, FreedObjectsEntryGoesAtTheNextViewHook) {
  const Object object = AddObject();
  RunFrames(6);
  ASSERT_NE(FindTransformEntry(object.address), nullptr);
  NoteGuestFree(object.address);
  RunFrames(1);
  EXPECT_EQ(FindTransformEntry(object.address), nullptr);
  EXPECT_FLOAT_EQ(DrawnX().back(), 4.0f) << "drawn unblended";
}

TEST_F(InterpolationTest, TooManyFreesBetweenTwoViewHooksForgetEveryEntry) {
  const Object object = AddObject();
  RunFrames(6);
  for (std::size_t i = 0; i <= 1'048'576; ++i) NoteGuestFree(0x10);
  RunFrames(1);
  EXPECT_EQ(FindTransformEntry(object.address), nullptr);
}

TEST_F(InterpolationTest, SharedMatrixIsWrittenOncePerFrame) {
  const Object first = AddObject();
  AddObject(first.matrix);
  RunFrames(6);
  EXPECT_EQ(CurrentStats()->interpolated, 1u);
  EXPECT_THAT(DrawnX(1), ElementsAre(2, 2, 4, 4, 4, 5)) << "the logic step moved the shared matrix twice per step";
}

TEST_F(InterpolationTest, StillObjectsAndTheTransformsSwitchWriteNothing) {
  struct Case {
    const char* transforms;
    float step;
  };
  for (const Case c : {Case{nullptr, 0.0f}, Case{"0", 1.0f}}) {
    ScopedEnvironment environment;
    if (c.transforms) environment.Set("VANTOR_NATIVE_INTERPOLATION_TRANSFORMS", c.transforms);
    Restart();
    objects_.clear();
    drawn_.clear();
    step_ = c.step;
    const Object object = AddObject();
    RunFrames(8);
    EXPECT_EQ(CurrentStats()->interpolated, 0u);
    EXPECT_EQ(CurrentRestoreCounters()->written, 0u);
    if (c.transforms) {
      EXPECT_EQ(FindTransformEntry(object.address), nullptr);
    }
    EXPECT_THAT(DrawnX(), ElementsAre(c.step, c.step, 2 * c.step, 2 * c.step, 3 * c.step, 3 * c.step,
                                      4 * c.step, 4 * c.step));
  }
}

TEST_F(InterpolationTest, UnreadableObjectsAndMatricesAreSkipped) {
  Object& object = AddObject();
    SetWord(object.address + 0x14, kUncommitted);
  object.matrix = Alloc(0x48);  // the scene reads x here; the hooks follow the object's word
  RunFrames(6);
  EXPECT_EQ(FindTransformEntry(object.address), nullptr);
  // An object address that is not committed never reaches a read.
  SetWord(array_, kUncommitted);
  RunFrames(2);
  EXPECT_EQ(CurrentStats()->interpolated, 0u);
}

TEST_F(InterpolationTest, F7FlipsTheTurnedModeOncePerPressAndJournalsIt) {
  const auto journal = OpenTestJournal();
  AddObject();
  RunFrames(2);
  World().keys[1] = true;
  RunFrames(4);
  World().keys[1] = false;
  RunFrames(1);
  World().keys[1] = true;
  RunFrames(1);
  const auto records = gpu::testing::JournalRecords(journal, "native-d3d-interpolation-turned-switch");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["on"], false);
  EXPECT_EQ(records[1]["on"], true);
}

TEST_F(InterpolationTest, BusyTitleIsAwaitedOnTickFramesForAtMostATenthOfASecond) {
  const std::uint32_t w = Alloc(0x100), x = Alloc(0x100);
  SetWord(kViewSectorWord, w);
  SetWord(w + 0xA0, x);
  SetWord(x + 0xEC, 1);
  RunFrames(1);
  EXPECT_TRUE(CurrentStats()->wait_timed_out);
  EXPECT_GE(CurrentStats()->wait_us, 100'000u);
  RunFrames(1);
  EXPECT_EQ(CurrentStats()->wait_us, 0u) << "no wait between two logic steps";
  SetWord(x + 0xEC, 0);
  RunFrames(1);
  EXPECT_FALSE(CurrentStats()->wait_timed_out);
  EXPECT_LT(CurrentStats()->wait_us, 100'000u);
}

}  // namespace
}  // namespace gpu::tick::testing
