// The hook on the title's routine that frees a memory block: every consumer
// that must not see a freed block is told before the free runs.
#include <vantor/thread_state.h>

#include "gpu/host/destruction_order.h"
#include "gpu/diagnostics/crash_dump.h"
#include "gpu/interpolation/tick/guest_frees.h"
#include "save_thumbnail/save_thumbnail.h"

// The title's free routine the hook replaces.
PPC_EXTERN_FUNC(__imp__sub_820C0018);

PPC_FUNC_IMPL(sub_820C0018) {
  const vantor::runtime::ThreadState* state = vantor::runtime::ThreadState::Get();
  const uint32_t thread_id = state ? state->thread_id() : 0;
  gpu::RecordGuestFree(ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, static_cast<uint32_t>(ctx.lr), thread_id);
  gpu::tick::NoteGuestFree(ctx.r4.u32);
  gpu::destruction_order::NoteFree();
  quenmark::save_thumbnail::NoteGuestFree(ctx.r4.u32);
  __imp__sub_820C0018(ctx, base);
}
