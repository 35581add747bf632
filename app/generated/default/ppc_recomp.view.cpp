// Translated routines of the executable's view block (stand-in output of the
// recompiler): the view set-up, the display, the view function, the view and
// view-sector updates and the block's last call, each of the last four counting its calls in the data
// section so a run shows which of them ran; and the view code's camera,
// matrix and bone routines, which have nothing to do in the stand-in's world
// but in its moving scene (motion_scene.h).
//
// "interpolation" (QUENMARK_STANDIN_SCENE) gives the title a view owner and a
// display record, so display frames between two logic steps run the view block
// and show the scene; without it both words are 0.
#include <cstdlib>
#include <string_view>

#include <vantor/function_dispatcher.h>

#include "motion_scene.h"
#include "ppc_recomp_shared.h"
#include "scene_data.h"

namespace {

// Data-section layout of the view block, apart from the rest of the title's data.
constexpr uint32_t kViewData = PPC_DATA_BASE + 0x30000;
constexpr uint32_t kViews = kViewData + 0x00;
constexpr uint32_t kViewUpdates = kViewData + 0x04;
constexpr uint32_t kSectorUpdates = kViewData + 0x08;
constexpr uint32_t kViewBlockEnds = kViewData + 0x0C;
constexpr uint32_t kViewOwner = kViewData + 0x1000;    // 0x900 bytes
constexpr uint32_t kDisplayRecord = kViewData + 0x2000;  // 0x40 bytes

// The title's view owner and display record words.
constexpr uint32_t kViewOwnerWord = 0x82709C40;
constexpr uint32_t kDisplayRecordWord = 0x82709C3C;
// The title's swap routine.
constexpr uint32_t kSwapRoutine = 0x82138A20;

bool InterpolationScene() {
  const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
  return (scene != nullptr && std::string_view(scene) == "interpolation") || motion_scene::Active();
}

void Count(uint8_t* base, uint32_t address) { PPC_STORE_U32(address, PPC_LOAD_U32(address) + 1); }

}  // namespace

// The view set-up at start: with the interpolation scene, a view owner and a
// display record; otherwise none.
PPC_FUNC_IMPL(sub_826ACF00) {
  const bool scene = InterpolationScene();
  PPC_STORE_U32(kViewOwnerWord, scene ? kViewOwner : 0);
  PPC_STORE_U32(kDisplayRecordWord, scene ? kDisplayRecord : 0);
  if (motion_scene::Active()) motion_scene::SetUp(ctx, base);
}

// The display (r3 = the display record, r4 = the view owner): the scene into
// the frame texture, then the swap of the frame texture, reached through the
// function table like every call through the device's routines.
PPC_FUNC_IMPL(__imp__sub_8265A058) {
  const uint64_t return_address = ctx.lr;
  if (motion_scene::Active()) motion_scene::BeforeDraw(ctx, base);
  ctx.lr = 0x8265A078;
  sub_82010B00(ctx, base);
  if (motion_scene::Active()) motion_scene::AfterDraw(ctx, base);
  const auto* dispatcher = vantor::runtime::FunctionDispatcher::Active();
  if (PPCFunc* swap = dispatcher != nullptr ? dispatcher->GetFunction(kSwapRoutine) : nullptr) {
    ctx.r3.u64 = PPC_LOAD_U32(scene_data::kDeviceWord);
    ctx.r4.u64 = scene_data::kFrontHeader;
    ctx.r5.u64 = 0;
    ctx.lr = 0x8265A098;
    swap(ctx, base);
  }
  ctx.lr = return_address;
}

// The view block: the view function (r3 = the view owner), the view update, the
// view-sector update and the block's last call.
PPC_FUNC_IMPL(__imp__sub_82684050) {
  Count(base, kViews);
  if (motion_scene::Active()) motion_scene::View(ctx, base);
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
// world has no drawn objects, cameras or skinned models, so they do nothing
// but in the moving scene, whose view-time routines note what they find.
PPC_FUNC_IMPL(__imp__sub_825E2A08) {
  (void)ctx;
  (void)base;
}
PPC_FUNC_IMPL(__imp__sub_8269E838) {
  if (motion_scene::Active()) motion_scene::NoteViewTime(base, ctx.r4.u32);
}
PPC_FUNC_IMPL(__imp__sub_82599CD8) {
  if (motion_scene::Active()) motion_scene::NoteViewTime(base, ctx.r3.u32);
}
PPC_FUNC_IMPL(__imp__sub_82659B88) {
  (void)ctx;
  (void)base;
}
PPC_FUNC_IMPL(__imp__sub_82580968) {
  if (motion_scene::Active()) motion_scene::PoseBones(ctx, base);
}

// The routines the motion recorder's hooks wrap: the camera update, the
// draw-list submission, the effects update and the bone pose copy; only the
// moving scene's camera and effects have work of their own.
PPC_FUNC_IMPL(__imp__sub_8267A2A0) {
  if (motion_scene::Active()) motion_scene::UpdateCamera(ctx, base);
}
PPC_FUNC_IMPL(__imp__sub_820FC008) {
  (void)ctx;
  (void)base;
}
PPC_FUNC_IMPL(__imp__sub_826AB438) {
  (void)ctx;
  if (motion_scene::Active()) motion_scene::UpdateEffects(base);
}
PPC_FUNC_IMPL(__imp__sub_820E91E0) {
  (void)ctx;
  (void)base;
}
