// The destruction-order hooks: the title's list delivery, its three destroy
// routines that must not run ahead of drawing, and the destroy counted inside
// them. They run in both renderer modes.
#include <cstdint>
#include <functional>

#include "gpu/host/destruction_order.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/interpolation/tick/tick.h"
#include "vantor/byte_order.h"
#include "vantor/ppc_context.h"
#include "vantor/thread_state.h"

#define QUENMARK_HOOK(address, name) \
  PPC_EXTERN_FUNC(name);             \
  PPC_EXTERN_FUNC(__imp__##name);
#include "hooks.def"
#undef QUENMARK_HOOK

namespace {

namespace order = gpu::destruction_order;

// The title's globals the destroys read.
constexpr std::uint32_t kDeliveryState = 0x82C0F038u;
constexpr std::uint32_t kListLock = 0x82C0F008u;           // its word at +4: the owner's identity word
constexpr std::uint32_t kDeferredObject = 0x82C0EBF4u;     // its word at +4
constexpr std::uint32_t kDisplayWord = 0x82C0EBE0u;
constexpr std::uint32_t kSectorSwitchObject = 0x8272F2B0u;  // its word at +0x2C
constexpr std::uint32_t kPcrCurrentThread = 0x100;
constexpr std::uint32_t kThreadIdentity = 0x14C;

// A big-endian guest word through the checked reader; 0 when unreadable.
std::uint32_t Word(std::uint32_t address) {
  std::uint32_t word = 0;
  return gpu::host::ReadGuestWord(address, word) ? word : 0;
}

order::TitleFacts Facts(const PPCContext& ctx) {
  order::TitleFacts facts;
  const std::uint32_t lock = Word(kListLock);
  facts.list_lock = lock != 0;
  facts.list_lock_owner = lock != 0 ? Word(lock + 4) : 0;
  const std::uint32_t thread = Word(ctx.r13.u32 + kPcrCurrentThread);
  facts.thread_identity = thread != 0 ? Word(thread + kThreadIdentity) : 0;
  facts.between_ticks = gpu::tick::FrameGateOpen() && !gpu::tick::CurrentState()->tick;
  return facts;
}

void Destroy(order::Kind kind, bool applies, PPCFunc* translated, PPCContext& ctx, std::uint8_t* base) {
  if (!applies) return translated(ctx, base);
  order::Destruction(kind, Facts(ctx), [&] { translated(ctx, base); });
}

}  // namespace

PPC_FUNC(sub_820EFFB8) {
  __imp__sub_820EFFB8(ctx, base);
  if (Word(kDeliveryState) == 1) order::NoteDelivered();
}

PPC_FUNC(sub_8266BA98) {
  order::NoteDestroy();
  __imp__sub_8266BA98(ctx, base);
}

PPC_FUNC(sub_8267DDC0) {
  const std::uint32_t object = Word(kDeferredObject);
  Destroy(order::kDeferred, object != 0 && Word(object + 4) != 0, __imp__sub_8267DDC0, ctx, base);
}

PPC_FUNC(sub_82659F40) { Destroy(order::kDisplay, Word(kDisplayWord) != 0, __imp__sub_82659F40, ctx, base); }

PPC_FUNC(sub_8267DA90) {
  const std::uint32_t object = Word(kSectorSwitchObject);
  Destroy(order::kSectorSwitch, object != 0 && Word(object + 0x2C) != 0, __imp__sub_8267DA90, ctx, base);
}
