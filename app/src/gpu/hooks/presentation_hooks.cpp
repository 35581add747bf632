// The swap and time-step hooks: the presentation of the title's frames and the
// rewrite of its fixed step, with the title routines the swap calls.
#include "gpu/host/native_switch.h"
#include "gpu/presentation/swap_hook.h"
#include "gpu/presentation/time_step.h"
#include "kernel/kernel_exports.h"
#include "vantor/kernel/exports.h"
#include "vantor/ppc_context.h"

#define QUENMARK_HOOK(address, name) \
  PPC_EXTERN_FUNC(name);             \
  PPC_EXTERN_FUNC(__imp__##name);
#include "hooks.def"
#undef QUENMARK_HOOK

PPC_EXTERN_FUNC(sub_82146AE0);
PPC_EXTERN_FUNC(sub_82138698);
PPC_EXTERN_FUNC(sub_82138848);
PPC_EXTERN_FUNC(sub_821441D8);

namespace {

const gpu::SwapRoutines& TitleSwapRoutines() {
  static const gpu::SwapRoutines routines = [] {
    gpu::SwapRoutines r;
    r.translated = __imp__sub_82138A20;
    r.prepare = sub_82146AE0;
    r.display_default = sub_82138698;
    r.display = sub_82138848;
    r.callbacks = sub_821441D8;
    r.dirty = __imp__sub_821280B0;
    r.set_display_mode = __imp__VdSetDisplayMode;
    r.display_information = __imp__VdGetCurrentDisplayInformation;
    r.persist_display = __imp__VdPersistDisplay;
    r.free_physical = __imp__MmFreePhysicalMemory;
    return r;
  }();
  return routines;
}

}  // namespace

PPC_FUNC(sub_82138A20) { gpu::SwapHook(ctx, base, TitleSwapRoutines()); }

PPC_FUNC(sub_826ACFC0) {
  if (gpu::NativeOn()) gpu::RewriteTimeStep(ctx, base);
  __imp__sub_826ACFC0(ctx, base);
}
