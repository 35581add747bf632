// Translated routines of the executable around its clock and its main loop's
// steps (stand-in output of the recompiler): the clock set-up, the time step,
// the map and logic steps, and the calls of the view block. Each keeps a count
// of its calls in the data section, so a run shows which of them ran.
//
// "interpolation" (QUENMARK_STANDIN_SCENE) sets up a clock record with fixed
// logic steps of 1/30 s and a view owner; without it the title has no clock
// record (its word 0) and no view owner.
#include <bit>
#include <cstdlib>
#include <string_view>

#include "ppc_recomp_shared.h"

namespace {

// Data-section layout of the clock, apart from the rest of the title's data.
constexpr uint32_t kClockData = PPC_DATA_BASE + 0x30000;
constexpr uint32_t kMapSteps = kClockData + 0x00;
constexpr uint32_t kMapArgument = kClockData + 0x04;
constexpr uint32_t kLogicSteps = kClockData + 0x08;
constexpr uint32_t kTimeSteps = kClockData + 0x0C;
constexpr uint32_t kViews = kClockData + 0x10;
constexpr uint32_t kViewUpdates = kClockData + 0x14;
constexpr uint32_t kSectorUpdates = kClockData + 0x18;
constexpr uint32_t kViewBlockEnds = kClockData + 0x1C;
constexpr uint32_t kClockRecord = kClockData + 0x100;  // 0x60 bytes
constexpr uint32_t kViewOwner = kClockData + 0x1000;   // 0x900 bytes

// The title's fixed words.
constexpr uint32_t kClockRecordWord = 0x82C0F080;
constexpr uint32_t kViewOwnerWord = 0x82709C40;

constexpr float kFixedStep = 1.0f / 30.0f;

bool InterpolationScene() {
  const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
  return scene != nullptr && std::string_view(scene) == "interpolation";
}

void Count(uint8_t* base, uint32_t address) { PPC_STORE_U32(address, PPC_LOAD_U32(address) + 1); }
void StoreFloat(uint8_t* base, uint32_t address, float value) {
  PPC_STORE_U32(address, std::bit_cast<uint32_t>(value));
}

}  // namespace

// The clock set-up at start: with the interpolation scene, a clock record in
// fixed-step mode (+72 = 1, +76 = 1/30 s, its time fields one step) and a view
// owner; otherwise none.
PPC_FUNC_IMPL(sub_826ACF00) {
  (void)ctx;
  if (!InterpolationScene()) {
    PPC_STORE_U32(kClockRecordWord, 0);
    PPC_STORE_U32(kViewOwnerWord, 0);
    return;
  }
  PPC_STORE_U64(kClockRecord + 56, 33333);
  StoreFloat(base, kClockRecord + 64, kFixedStep);
  StoreFloat(base, kClockRecord + 68, kFixedStep);
  PPC_STORE_U32(kClockRecord + 72, 1);
  StoreFloat(base, kClockRecord + 76, kFixedStep);
  StoreFloat(base, kClockRecord + 80, 0.1f);
  StoreFloat(base, kClockRecord + 88, 1.0f);
  PPC_STORE_U32(kClockRecordWord, kClockRecord);
  PPC_STORE_U32(kViewOwnerWord, kViewOwner);
}

// The time step (r3 = the clock record): in fixed-step mode the step's time
// fields become the fixed step (+56 in microseconds).
PPC_FUNC_IMPL(__imp__sub_826ACFC0) {
  const uint32_t record = ctx.r3.u32;
  Count(base, kTimeSteps);
  if (record == 0 || PPC_LOAD_U32(record + 72) == 0) return;
  const float step = std::bit_cast<float>(PPC_LOAD_U32(record + 76));
  PPC_STORE_U64(record + 56, static_cast<uint64_t>(static_cast<double>(step) * 1e6));
  StoreFloat(base, record + 64, step);
  StoreFloat(base, record + 68, step);
}

// The map step (r3 = the map): keeps its argument.
PPC_FUNC_IMPL(__imp__sub_82677D20) {
  Count(base, kMapSteps);
  PPC_STORE_U32(kMapArgument, ctx.r3.u32);
}

// The logic step.
PPC_FUNC_IMPL(__imp__sub_826843D8) {
  (void)ctx;
  Count(base, kLogicSteps);
}

// The view block: the view function (r3 = the view owner), the view update, the
// view-sector update and the block's last call.
PPC_FUNC_IMPL(__imp__sub_82684050) {
  (void)ctx;
  Count(base, kViews);
}
PPC_FUNC_IMPL(sub_8259E908) {
  (void)ctx;
  Count(base, kViewUpdates);
}
PPC_FUNC_IMPL(sub_826AC2E8) {
  (void)ctx;
  Count(base, kSectorUpdates);
}
PPC_FUNC_IMPL(__imp__sub_8259FF40) {
  (void)ctx;
  Count(base, kViewBlockEnds);
}

// The routines of the view code the interpolation hooks wrap; the stand-in's
// world has no drawn objects, cameras or skinned models, so they do nothing.
PPC_FUNC_IMPL(__imp__sub_825E2A08) {
  (void)ctx;
  (void)base;
}
PPC_FUNC_IMPL(__imp__sub_8269E838) {
  (void)ctx;
  (void)base;
}
PPC_FUNC_IMPL(__imp__sub_82599CD8) {
  (void)ctx;
  (void)base;
}
PPC_FUNC_IMPL(__imp__sub_82659B88) {
  (void)ctx;
  (void)base;
}
PPC_FUNC_IMPL(__imp__sub_82580968) {
  (void)ctx;
  (void)base;
}
