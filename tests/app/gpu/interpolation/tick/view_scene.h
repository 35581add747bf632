#pragma once
// A title with moving objects: its logic step moves each object's transform,
// its frame function runs the view block (view hook, view function, block end)
// and its view function draws the objects, listing them to the collection hook
// and noting the translation each one shows.

#include <vector>

#include "tick_fixture.h"

namespace gpu::tick::testing {

class ViewScene : public TickFixture {
 protected:
  struct Object {
    std::uint32_t address = 0;
    std::uint32_t matrix = 0;
  };

  void SetUp() override {
    TickFixture::SetUp();
    UseClockRecord(kStep);
    owner_ = Alloc(0x900);
    SetWord(kViewOwnerWord, owner_);
    list_ = Alloc(0x10);
    array_ = Alloc(0x100);
    SetWord(list_ + 4, array_);
    TheTitle().frame = [this](PPCContext& ctx, std::uint8_t* base) {
      ctx.r3.u64 = owner_;
      sub_82684050(ctx, base);
      ctx.r3.u64 = owner_;
      ctx.r4.u64 = 1;
      sub_8259FF40(ctx, base);
    };
    TheTitle().view = [this](PPCContext& ctx, std::uint8_t* base) {
      std::vector<float> shown;
      for (const Object& object : objects_) shown.push_back(Float(object.matrix + 48));
      drawn_.push_back(shown);
      if (during_view_) during_view_();
      ctx.r3.u64 = list_;
      sub_825E2A08(ctx, base);
    };
    TheTitle().logic_step = [this](PPCContext&, std::uint8_t*) {
      for (const Object& object : objects_) SetFloat(object.matrix + 48, Float(object.matrix + 48) + step_);
    };
  }

  // An object the title draws, with an identity transform at x = 0 (or the
  // matrix of an earlier object).
  Object& AddObject(std::uint32_t shared_matrix = 0) {
    Object object;
    object.address = Alloc(0x40);
    object.matrix = shared_matrix != 0 ? shared_matrix : Alloc(0x48);
    SetWord(object.address + 4, 0x00040000);
    SetWord(object.address + 0x14, object.matrix);
    if (shared_matrix == 0) {
      const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      SetMatrix(object.matrix, identity);
      SetWord(object.matrix + 0x40, 0);
    }
    SetWord(array_ + 4 * static_cast<std::uint32_t>(objects_.size()), object.address);
    objects_.push_back(object);
    SetWord(list_ + 8, static_cast<std::uint32_t>(objects_.size()));
    return objects_.back();
  }

  // Runs display frames at 60 Hz; the x each object showed per frame.
  void RunFrames(int count) {
    for (int i = 0; i < count; ++i) RunLoop(1.0 / 60.0);
  }
  std::vector<float> DrawnX(std::size_t object = 0) const {
    std::vector<float> x;
    for (const auto& frame : drawn_) x.push_back(frame.at(object));
    return x;
  }

  std::uint32_t owner_ = 0, list_ = 0, array_ = 0;
  float step_ = 1.0f;  // how far the logic step moves every object
  std::vector<Object> objects_;
  std::vector<std::vector<float>> drawn_;
  std::function<void()> during_view_;
};

}  // namespace gpu::tick::testing
