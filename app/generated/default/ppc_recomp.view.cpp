// Translated routines of the executable's view block (stand-in output of the
// recompiler): the view set-up, the view function, the view and view-sector
// updates and the block's last call, each counting its calls in the data
// section so a run shows which of them ran; and the view code's camera,
// matrix and bone routines, which have nothing to do in the stand-in's world.
//
// "interpolation" (QUENMARK_STANDIN_SCENE) gives the title a view owner, so
// display frames between two logic steps run the view block; without it the
// owner word is 0.
#include <cstdlib>
#include <string_view>

#include "ppc_recomp_shared.h"

namespace {

// Data-section layout of the view block, apart from the rest of the title's data.
constexpr uint32_t kViewData = PPC_DATA_BASE + 0x30000;
constexpr uint32_t kViews = kViewData + 0x00;
constexpr uint32_t kViewUpdates = kViewData + 0x04;
constexpr uint32_t kSectorUpdates = kViewData + 0x08;
constexpr uint32_t kViewBlockEnds = kViewData + 0x0C;
constexpr uint32_t kViewOwner = kViewData + 0x1000;  // 0x900 bytes

// The title's view owner word.
constexpr uint32_t kViewOwnerWord = 0x82709C40;

bool InterpolationScene() {
  const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
  return scene != nullptr && std::string_view(scene) == "interpolation";
}

void Count(uint8_t* base, uint32_t address) { PPC_STORE_U32(address, PPC_LOAD_U32(address) + 1); }

}  // namespace

// The view set-up at start: with the interpolation scene, a view owner;
// otherwise none.
PPC_FUNC_IMPL(sub_826ACF00) {
  (void)ctx;
  PPC_STORE_U32(kViewOwnerWord, InterpolationScene() ? kViewOwner : 0);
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
