// The matrix and bone hooks: matrices the title hands them are recorded at
// every logic step and blended while the view hook collects.
#include <cmath>
#include <numbers>

#include "view_scene.h"

namespace gpu::tick::testing {
namespace {

using ::testing::ElementsAre;

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

class MatrixHookTest : public ViewScene {
 protected:
  // The object list stays empty here. The logic step is replaced so that it moves only this
  // matrix, and the routine behind the hook notes the x found at the address in r3, which is the
  // value the hook let the title see. The calls come from during_view_, so they run inside the
  // view function, before the collection call and the block end.
  void SetUp() override {
    ViewScene::SetUp();
    matrix_ = Alloc(0x40);
    SetMatrix(matrix_, kIdentity);
    TheTitle().logic_step = [this](PPCContext&, std::uint8_t*) { SetFloat(matrix_ + 48, Float(matrix_ + 48) + step_); };
    TheTitle().matrix_routine = [this](PPCContext& ctx, std::uint8_t*) { seen_.push_back(Float(ctx.r3.u32 + 48)); };
    during_view_ = [this] {
      for (int i = 0; i < calls_per_view_; ++i) {
        PPCContext ctx{};
        ctx.r3.u64 = matrix_;
        sub_82659B88(ctx, base());
      }
    };
  }

  std::uint32_t matrix_ = 0;
  int calls_per_view_ = 1;
  std::vector<float> seen_;
};

// The logic step runs in frames 1, 3 and 5. Frame 3 makes the second capture, so it draws the
// start of the pair 1 to 2 (1), frame 4 draws the middle (1.5), and frame 5 starts the pair 2 to
// 3. The reads in `after` happen once the block has ended and must show the unblended values.
TEST_F(MatrixHookTest, BlendsFromTheSecondCaptureAndRestoresAtTheBlockEnd) {
  std::vector<float> after;
  for (int i = 0; i < 6; ++i) {
    RunFrames(1);
    after.push_back(Float(matrix_ + 48));
  }
  EXPECT_THAT(seen_, ElementsAre(1, 1, 1, 1.5, 2, 2.5));
  EXPECT_THAT(after, ElementsAre(1, 1, 2, 2, 3, 3));
  EXPECT_TRUE(CurrentStats()->matrix_interpolated);
}

// Each frame adds two entries to seen_, so four frames give eight. In frame 4 both calls must read
// 1.5; blending again from the already blended value would give the second call another x.
TEST_F(MatrixHookTest, SecondCallInOneFrameIsLeftAlone) {
  calls_per_view_ = 2;
  RunFrames(4);
  EXPECT_THAT(seen_, ElementsAre(1, 1, 1, 1, 1, 1, 1.5, 1.5)) << "the first call's blend stands for the frame";
  EXPECT_FLOAT_EQ(Float(matrix_ + 48), 2.0f);
}

// While the word is nonzero the routine sees the raw 1, 1, 2, 2. Frame 5 then moves the matrix to
// 3 but shows 2, the start of the pair 2 to 3. Without the captures made during the hold it would
// have to show 3.
TEST_F(MatrixHookTest, HoldWordStopsWritesButNotCaptures) {
  SetWord(0x82C0EB34, 1);
  RunFrames(4);
  EXPECT_THAT(seen_, ElementsAre(1, 1, 2, 2));
  ASSERT_NE(FindMatrixEntry(matrix_), nullptr);
  EXPECT_TRUE(FindMatrixEntry(matrix_)->valid);
  SetWord(0x82C0EB34, 0);
  RunFrames(1);
  EXPECT_FLOAT_EQ(seen_.back(), 2.0f) << "blended at once: the captures went on";
}

// The limit on distance includes 10.0 itself. For comparison, IsTransformCut already cuts a move
// of 4.1 units but still lets a turn of 59 degrees through.
TEST_F(MatrixHookTest, ToleratesLongerJumpsButFewerDegreesThanTheViewHook) {
  struct Case {
    float dx;
    double degrees;
    bool cut;
  };
  const Case cases[] = {{9.9f, 0, false}, {10.0f, 0, true}, {0, 29, false}, {0, 31, true}};
  // With no movement from the logic step, the matrix written by the test is the only change
  // between two captures.
  step_ = 0.0f;
  for (const Case& c : cases) {
    Restart();
    SetMatrix(matrix_, kIdentity);
    // Frame 1 captures the identity and frame 2 lies between steps, so the matrix set next is
    // first captured in frame 3, where it is compared with the identity.
    RunFrames(2);
    const double r = c.degrees * std::numbers::pi / 180.0;
    const float moved[16] = {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0, 0,
                             -static_cast<float>(std::sin(r)), static_cast<float>(std::cos(r)), 0, 0,
                             0, 0, 1, 0, c.dx, 0, 0, 1};
    SetMatrix(matrix_, moved);
    RunFrames(1);
    EXPECT_EQ(CurrentStats()->matrix_cut, c.cut) << c.dx << " units, " << c.degrees << " degrees";
    EXPECT_EQ(FindMatrixEntry(matrix_)->cut, c.cut);
  }
}

// The call on the other thread happens while the view block is open, yet it must leave no entry
// behind: neither a capture nor a blend, just the four passes to the title's routine.
TEST_F(MatrixHookTest, OffTheCollectorThreadOnlyTheTitlesRoutineRuns) {
  during_view_ = [this] {
    OnAnotherGuestThread([this](PPCContext& ctx) {
      ctx.r3.u64 = matrix_;
      sub_82659B88(ctx, base());
    });
  };
  RunFrames(4);
  EXPECT_EQ(seen_.size(), 4u);
  EXPECT_EQ(FindMatrixEntry(matrix_), nullptr);
}

// A skinned model: bones 0-3 of 68 bytes each; the pose lists bone references.
class BoneHookTest : public ViewScene {
 protected:
  // Builds the pointer chain the bone hook follows: model to skeleton (bone count, then bone
  // array), and pose to reference list (count, then reference array). Each link is a separate
  // allocation, so a test can break one without touching the others.
  void SetUp() override {
    ViewScene::SetUp();
    model_ = Alloc(0x40);
    pose_ = Alloc(0x60);
    global_ = Alloc(0x100);
    const std::uint32_t s = Alloc(0x20), skeleton = Alloc(0x10);
    bones_ = Alloc(4 * 68);
    references_ = Alloc(0x10);
    reference_array_ = Alloc(0x40);
    SetWord(model_, 0x200000);
    SetWord(model_ + 0x1C, s);
    SetWord(s + 0xC, skeleton);
    SetWord(skeleton, 4);
    SetWord(skeleton + 4, bones_);
    SetWord(pose_ + 0x3C, references_);
    SetWord(pose_ + 0x54, 8);
    SetWord(0x82C0EFA4, global_);
    SetWord(global_ + 0xD0, 0x20000);
    SetWord(references_ + 4, reference_array_);
    for (std::uint32_t i = 0; i < 4; ++i) SetMatrix(bones_ + 68 * i, kIdentity);
    UseBones({1});
    // All four bones move, though UseBones({1}) makes the pose refer to bone 1 alone, the one
    // whose x is noted below.
    TheTitle().logic_step = [this](PPCContext&, std::uint8_t*) {
      for (std::uint32_t i = 0; i < 4; ++i) SetFloat(bones_ + 68 * i + 48, Float(bones_ + 68 * i + 48) + 1.0f);
    };
    TheTitle().bone_routine = [this](PPCContext&, std::uint8_t*) {
      seen_.push_back(Float(bones_ + 68 + 48));
      owner_seen_ = BoneCallOwner();
    };
    // x is noted twice per call: in the routine, where the blend must be visible, and right after
    // the hook returns, where the title's value must be back. The second read comes before the
    // block end, so a late restore would show up.
    during_view_ = [this] {
      PPCContext ctx{};
      ctx.r3.u64 = model_;
      ctx.r4.u64 = pose_;
      sub_82580968(ctx, base());
      after_call_.push_back(Float(bones_ + 68 + 48));
    };
  }

  // The pose's bone references, by bone index.
  void UseBones(std::initializer_list<std::uint16_t> indices) {
    // Every listed index gets its own reference record, so {1, 1} yields two records naming one
    // bone. The index goes into the upper half of a big-endian word, which is the 16-bit field at
    // +0. The array has room for 16 references.
    std::uint32_t i = 0;
    for (const std::uint16_t index : indices) {
      const std::uint32_t reference = Alloc(0x50);
      SetWord(reference, std::uint32_t{index} << 16);
      SetWord(reference + 0x48, 1u << 16);
      SetWord(reference_array_ + 4 * i++, reference);
    }
    SetWord(references_, i);  // the 16-bit count at +2
  }

  std::uint32_t model_ = 0, pose_ = 0, global_ = 0, bones_ = 0, references_ = 0, reference_array_ = 0;
  std::vector<float> seen_, after_call_;
  std::uint32_t owner_seen_ = 0;
};

// In frame 4 the routine sees 1.5 and the read after the call sees 2. The owner is set only for
// the duration of the call, so it reads 0 once the frames are done.
TEST_F(BoneHookTest, BlendsBonesAndUndoesThemWhenTheRoutineReturns) {
  RunFrames(6);
  EXPECT_THAT(seen_, ElementsAre(1, 1, 1, 1.5, 2, 2.5));
  EXPECT_THAT(after_call_, ElementsAre(1, 1, 2, 2, 3, 3));
  EXPECT_EQ(owner_seen_, model_);
  EXPECT_EQ(BoneCallOwner(), 0u);
  EXPECT_EQ(CurrentStats()->bone_calls, 1u);
  EXPECT_EQ(CurrentStats()->bones_interpolated, 1u);
}

TEST_F(BoneHookTest, BoneListedTwiceOrBlendedByTheViewHookIsBlendedOnce) {
  UseBones({1, 1});
  RunFrames(6);
  EXPECT_EQ(CurrentStats()->bones_interpolated, 1u);
  EXPECT_FLOAT_EQ(seen_.back(), 2.5f);

  // An object whose transform is the bone's: the view hook wrote it already.
  Restart();
  seen_.clear();
  // The object takes over the bone's matrix address without resetting the matrix. The view hook
  // has blended it before the view function starts, so the bone hook finds it already written and
  // must not count it.
  AddObject(bones_ + 68);
  RunFrames(6);
  EXPECT_EQ(CurrentStats()->bones_interpolated, 0u);
  EXPECT_EQ(CurrentStats()->interpolated, 1u);
}

// The variable takes effect only through the Restart after it. The routine then sees raw values,
// but BoneCallOwner still has to name the model during the call.
TEST_F(BoneHookTest, SwitchOffLeavesOnlyTheOwnerAndTheRoutine) {
  environment_.Set("VANTOR_NATIVE_INTERPOLATION_BONES", "0");
  Restart();
  RunFrames(6);
  EXPECT_THAT(seen_, ElementsAre(1, 1, 2, 2, 3, 3));
  EXPECT_EQ(CurrentStats()->bone_calls, 0u);
  EXPECT_EQ(owner_seen_, model_);
}

// Each round points one link of the chain at a page with no access, from the model's own pointer
// down to the first reference, and puts it back afterwards so that rounds don't add up.
TEST_F(BoneHookTest, DamagedBoneChainEndsTheListNotTheProcess) {
  const std::uint32_t words[] = {model_ + 0x1C, pose_ + 0x3C, references_ + 4, reference_array_};
  for (const std::uint32_t word : words) {
    const std::uint32_t kept = Word(word);
    SetWord(word, kUncommitted);
    Restart();
    seen_.clear();
    RunFrames(4);
    EXPECT_EQ(CurrentStats()->bones_interpolated, 0u);
    EXPECT_EQ(seen_.size(), 4u) << "the title's routine still runs";
    SetWord(word, kept);
  }
  // A bone index past the skeleton's count is skipped.
  UseBones({7});
  Restart();
  RunFrames(6);
  // Bone 7 would start at byte 476, while the bone array holds 4 x 68 = 272 bytes.
  EXPECT_EQ(CurrentStats()->bones_interpolated, 0u);
}

// Unlike the matrix hook's case, these calls are counted, but in a counter of their own. The raw
// 1, 1, 2, 2, 3, 3 shows that nothing was blended.
TEST_F(BoneHookTest, OtherThreadsAreCountedAndPassThrough) {
  during_view_ = [this] {
    OnAnotherGuestThread([this](PPCContext& ctx) {
      ctx.r3.u64 = model_;
      ctx.r4.u64 = pose_;
      sub_82580968(ctx, base());
    });
  };
  RunFrames(6);
  EXPECT_EQ(CurrentStats()->bone_calls_other_threads, 1u);
  EXPECT_EQ(CurrentStats()->bone_calls, 0u);
  EXPECT_THAT(seen_, ElementsAre(1, 1, 2, 2, 3, 3));
}

TEST_F(BoneHookTest, BoneRecordLayoutFindsMatricesThroughTheirOwners) {
  // Bone records of 12 bytes: matrix, owner, marker.
  SetWord(model_, 0x200000 | 0x1000000);
  // The bone block is reused: four records of 12 bytes take 48 of its 272 bytes.
  const std::uint32_t records = bones_;
  const std::uint32_t own = Alloc(0x40), through_owner = Alloc(0x40), via_flag = Alloc(0x40);
  const std::uint32_t owner_a = Alloc(0x20), owner_b = Alloc(0x20), owner_c = Alloc(0x20);
  SetWord(owner_a + 0x14, through_owner);
  SetWord(owner_b, 0x01000000);
  SetWord(owner_b + 0x14, via_flag);
  const std::uint32_t rows[4][3] = {
      {own, 0, 0xFFFFFFFF},                // owner-only marker without an owner: unused
      {0, owner_a, 0xFFFFFFFF},            // owner-only marker: the owner's matrix
      {0x10, owner_b, 0},                  // owner with its matrix bit: the owner's matrix
      {own, owner_c, 0},                   // otherwise the record's own matrix
  };
  for (std::uint32_t i = 0; i < 4; ++i) {
    for (std::uint32_t j = 0; j < 3; ++j) SetWord(records + 12 * i + 4 * j, rows[i][j]);
  }
  for (const std::uint32_t m : {own, through_owner, via_flag}) SetMatrix(m, kIdentity);
  UseBones({0, 1, 2, 3});
  // The fixture's logic step addresses bones by the 68-byte layout, which no longer applies. One
  // frame is enough, since entries exist from the first capture on.
  TheTitle().logic_step = {};
  RunFrames(1);
  ASSERT_NE(FindBoneEntry(through_owner), nullptr);
  EXPECT_EQ(FindBoneEntry(through_owner)->bone_owner, owner_a);
  ASSERT_NE(FindBoneEntry(via_flag), nullptr);
  EXPECT_EQ(FindBoneEntry(via_flag)->bone_owner, owner_b);
  ASSERT_NE(FindBoneEntry(own), nullptr);
  EXPECT_EQ(FindBoneEntry(own)->bone_owner, owner_c);
  // 0x10 stands in the matrix field of the third record, where the owner's matrix has to win, so
  // it must never become an entry.
  EXPECT_EQ(FindBoneEntry(0x10), nullptr);
}

}  // namespace
}  // namespace gpu::tick::testing
