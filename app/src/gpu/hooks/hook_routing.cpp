// The renderer hooks bound at the title's routine addresses. Each bears the
// guest routine's name and reaches the routine it replaces as __imp__<name>.
// With the native renderer off every hook runs that routine and nothing else
// (the loading hooks keep their counters in both modes).
#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "gpu/d3d/begin_vertices.h"
#include "gpu/d3d/draw_entry.h"
#include "gpu/d3d/guarded_calls.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/producer_checkpoint.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/device_hooks.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/journal.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/pipeline_precompile.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/host/measurement.h"
#include "gpu/host/stop.h"
#include "gpu/host/title_loading.h"
#include "gpu/resources/creation_hooks.h"
#include "gpu/resources/clears.h"
#include "gpu/resources/queries.h"
#include "gpu/resources/render_target_backings.h"
#include "gpu/resources/resolves.h"
#include "gpu/resources/resource_hooks.h"
#include "gpu/shaders/guest_shaders.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/system/xthread.h"
#include "vantor/thread_state.h"

#define QUENMARK_HOOK(address, name) \
  PPC_EXTERN_FUNC(name);             \
  PPC_EXTERN_FUNC(__imp__##name);
#include "hooks.def"
#undef QUENMARK_HOOK

namespace {

using gpu::CheckHookResult;
using gpu::CurrentDeviceOwner;
using gpu::DeviceOwner;
using gpu::NativeOn;
using gpu::host::Reviewed;

std::uint32_t Lr(const PPCContext& ctx) { return static_cast<std::uint32_t>(ctx.lr); }

// A creation service the native renderer answers itself; the routine never runs.
void ServiceStep(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated, bool (DeviceOwner::*step)(PPCContext&)) {
  if (!NativeOn()) return translated(ctx, base);
  DeviceOwner* owner = CurrentDeviceOwner();
  CheckHookResult(&ctx, owner != nullptr && (owner->*step)(ctx));
}

[[noreturn]] void Tripwire(const char* name, const PPCContext& ctx) {
  gpu::host::StopProcess(fmt::format("legacy-consumer-{}", name), &ctx, 0, 0, 86);
}

// Loading counts of the journal records (the flag and the last key live in the host).
std::atomic<std::uint32_t> title_loads{0};
std::int64_t load_began_ns = 0;
std::uint64_t load_began_swap = 0;  // written and read by the loading thread
std::atomic<std::uint32_t> resource_loads{0};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The title's two draw routines and its immediate-mode quads.
PPC_FUNC(sub_821375A0) { gpu::BeginVerticesHook(ctx, base, __imp__sub_821375A0); }
PPC_FUNC(sub_82137E00) { gpu::DrawHook(ctx, base, true, __imp__sub_82137E00); }
PPC_FUNC(sub_82137A18) { gpu::DrawHook(ctx, base, false, __imp__sub_82137A18); }

PPC_FUNC(sub_8213ECE8) { gpu::host::DeviceCreationHook(ctx, base, __imp__sub_8213ECE8); }
PPC_FUNC(sub_8212FA80) { ServiceStep(ctx, base, __imp__sub_8212FA80, &DeviceOwner::RingStep); }
PPC_FUNC(sub_821480D0) { ServiceStep(ctx, base, __imp__sub_821480D0, &DeviceOwner::WorkersStep); }
PPC_FUNC(sub_82131428) { ServiceStep(ctx, base, __imp__sub_82131428, &DeviceOwner::CacheStep); }
PPC_FUNC(sub_8213E8F0) { ServiceStep(ctx, base, __imp__sub_8213E8F0, &DeviceOwner::VideoStep); }
PPC_FUNC(sub_8213E610) { ServiceStep(ctx, base, __imp__sub_8213E610, &DeviceOwner::DefaultsStep); }

PPC_FUNC(sub_821483D0) {
  if (!NativeOn()) return __imp__sub_821483D0(ctx, base);
  if (!gpu::host::IsReviewedRegistration(ctx.r3.u32)) {
    gpu::StopInOrder(&ctx, "483D0-engine-registration-unproved", 88);
  }
  DeviceOwner* owner = CurrentDeviceOwner();
  CheckHookResult(&ctx, owner != nullptr && owner->InitializerStep(ctx, gpu::host::ActiveDispatcher()));
}

PPC_FUNC(sub_8217DDB0) {
  DeviceOwner* owner = CurrentDeviceOwner();
  if (NativeOn() && owner != nullptr && Lr(ctx) == Reviewed().external_lr) {
    CheckHookResult(&ctx, owner->ExternalRecordStep(ctx));
  }
  __imp__sub_8217DDB0(ctx, base);
}

PPC_FUNC(sub_8212F608) {
  if (!NativeOn()) return __imp__sub_8212F608(ctx, base);
  DeviceOwner* owner = CurrentDeviceOwner();
  if (owner != nullptr && owner->state() >= 1 && owner->state() <= 12 && Lr(ctx) == Reviewed().flush_lr) {
    CheckHookResult(&ctx, owner->FlushStep(ctx));
    return;
  }
  // Inside a scene item the flush is answered with the inline discard area.
  if (!gpu::ProvideInlineDiscard(ctx, base)) gpu::StopInOrder(&ctx, "F608-serialization-guard", 88);
}

PPC_FUNC(sub_82143FF8) { gpu::host::CallbacksHook(ctx, base, __imp__sub_82143FF8); }
PPC_FUNC(sub_821445D8) { gpu::host::EdramHook(ctx, base, __imp__sub_821445D8); }
PPC_FUNC(sub_821280B0) { gpu::host::DirtyHook(ctx, base, __imp__sub_821280B0); }
PPC_FUNC(sub_8212ADA0) { gpu::host::SetRenderTargetHook(ctx, base, __imp__sub_8212ADA0); }
PPC_FUNC(sub_8212B108) { gpu::host::SetDepthStencilHook(ctx, base, __imp__sub_8212B108); }
PPC_FUNC(sub_82128270) { gpu::host::ScissorHook(ctx, base, __imp__sub_82128270); }
PPC_FUNC(sub_8212F708) { gpu::host::BlockOnFenceHook(ctx, base, __imp__sub_8212F708); }

PPC_FUNC(sub_8212F950) {
  if (!NativeOn()) return __imp__sub_8212F950(ctx, base);
  gpu::host::StopProcess("2F950-guest-interrupt-dispatch-uncovered", &ctx, ctx.r3.u32, ctx.r4.u32, 88);
}

// The title's last-error setter: runs, and its effect on the calling thread's
// last-error word is proved.
PPC_FUNC(sub_8217F550) {
  if (!NativeOn()) return __imp__sub_8217F550(ctx, base);
  if (Lr(ctx) == Reviewed().allocation_error_lr) {
    gpu::host::StopProcess("native-allocation-error-helper-uncovered", &ctx, ctx.r3.u32, Lr(ctx), 88);
  }
  const std::uint32_t code = ctx.r3.u32;
  const std::uint32_t pcr = ctx.r13.u32;
  const std::uint64_t lr = ctx.lr;
  auto* state = vantor::runtime::ThreadState::Get();
  auto* thread = vantor::system::XThread::GetCurrentThread();
  auto read = [](std::uint32_t address, std::uint32_t& value) { return gpu::host::ReadGuestWord(address, value); };
  std::uint32_t dpc = 0, kthread = 0, before = 0, after = 0;
  if (state == nullptr || thread == nullptr || state->context() != &ctx ||
      state->memory()->virtual_membase() != base || pcr != thread->pcr_address() || !read(pcr + 0x150, dpc) ||
      !read(pcr + 0x100, kthread) || kthread != thread->guest_object_address() || !read(kthread + 0x160, before)) {
    gpu::host::StopProcess("cpu-last-error-context-uncovered", &ctx, 0, 0, 88);
  }
  __imp__sub_8217F550(ctx, base);
  const bool readable = read(kthread + 0x160, after);
  const bool verified =
      ctx.lr == lr && ctx.r13.u32 == pcr && readable && (dpc == 0 ? after == code : after == before);
  if (gpu::host::UnderRecordCap(gpu::host::LastErrorRecordCounter())) {
    gpu::host::RecordJournal(
        "native-cpu-last-error-preserved",
        fmt::format(R"("lr":{},"guest_thread":{},"cpu":{},"pcr":{},"kthread":{},"code":{},"dpc_active":{},)"
                    R"("before":{},"after":{},"original_executed":true,"effect_verified":{})",
                    static_cast<std::uint32_t>(lr), state->thread_id(), thread->active_cpu(), pcr, kthread, code, dpc,
                    before, after, verified));
  }
  if (!verified) gpu::host::StopProcess("cpu-last-error-effect-unproved", &ctx, 0, 0, 88);
}

// The interrupt-request writer runs only for a request recorded inside a
// guarded call; the swap drops those requests.
PPC_FUNC(sub_8212F7E0) {
  if (!NativeOn() || gpu::RecordInterruptRequest(ctx)) return __imp__sub_8212F7E0(ctx, base);
  Tripwire("sub_8212F7E0", ctx);
}

// The resource Lock: the title's routine runs with the device lock moved off
// the calling thread, which is put back afterwards.
PPC_FUNC(sub_8212D950) {
  if (!NativeOn()) return __imp__sub_8212D950(ctx, base);
  gpu::HookScope scope("D950-Lock");
  gpu::SlotTimer timer(gpu::kSlotHookLock);
  DeviceOwner* owner = CurrentDeviceOwner();
  if (owner == nullptr) gpu::StopInOrder(&ctx, "D950-without-device", 88);
  std::uint32_t remembered = 0;
  CheckHookResult(&ctx, owner->EnterLock(ctx, remembered));
  __imp__sub_8212D950(ctx, base);
  CheckHookResult(&ctx, owner->ExitLock(remembered));
}

// Entry guards: title routines the native renderer does not reproduce. A
// refusal is skipped (the routine runs, or answers r3 itself) or stops (86).
PPC_FUNC(sub_8212D208) {
  if (NativeOn()) gpu::SkipOrStop(ctx, "d3d-entry-guard-sub_8212D208");
  __imp__sub_8212D208(ctx, base);
}
PPC_FUNC(sub_8212D598) {
  if (NativeOn()) gpu::SkipOrStop(ctx, "d3d-entry-guard-sub_8212D598");
  __imp__sub_8212D598(ctx, base);
}
// The device's word at +60 is read checked: a device the title passes that
// cannot be read is refused like one whose word is 0 or 1.
PPC_FUNC(sub_8212E050) {
  std::uint32_t word = 0;
  if (NativeOn() && (!gpu::host::ReadGuestWord(ctx.r3.u32 + 60, word) || word <= 1)) {
    gpu::SkipOrStop(ctx, "d3d-entry-guard-sub_8212E050");
    ctx.r3.u64 = 1;
    return;
  }
  __imp__sub_8212E050(ctx, base);
}
PPC_FUNC(sub_8212E310) {
  if (!NativeOn()) return __imp__sub_8212E310(ctx, base);
  gpu::SkipOrStop(ctx, "d3d-entry-guard-sub_8212E310");
  ctx.r3.u64 = 0;
}
PPC_FUNC(sub_82139138) {
  if (!NativeOn()) return __imp__sub_82139138(ctx, base);
  gpu::SkipOrStop(ctx, "d3d-entry-guard-sub_82139138");
  ctx.r3.u64 = 0;
}

// The title's vertex reservation, answered from the inline vertex ring.
PPC_FUNC(sub_8212EA18) {
  if (!NativeOn()) return __imp__sub_8212EA18(ctx, base);
  gpu::ReserveVertices(ctx);
}

// The title's surface and texture creation, its queries, destroy, Lock and Unlock.
PPC_FUNC(sub_8212D330) { gpu::CreateSurfaceHook(ctx, base, __imp__sub_8212D330); }
PPC_FUNC(sub_8212D210) { gpu::CreateTextureHook(ctx, base, __imp__sub_8212D210); }
PPC_FUNC(sub_8213B570) { gpu::QueryIssueHook(ctx, base, __imp__sub_8213B570); }
PPC_FUNC(sub_8213B7F8) { gpu::QueryGetDataHook(ctx, base, __imp__sub_8213B7F8); }
PPC_FUNC(sub_8212D750) { gpu::DestroyHook(ctx, base, __imp__sub_8212D750); }
PPC_FUNC(sub_8212C7E8) { gpu::TextureLockHook(ctx, base, __imp__sub_8212C7E8); }
PPC_FUNC(sub_8212DBE0) { gpu::UnlockHook(ctx, base, __imp__sub_8212DBE0); }

// The tiling bracket, clears and resolves.
PPC_FUNC(sub_8213A7E0) { gpu::BeginTilingHook(ctx, base, __imp__sub_8213A7E0); }
PPC_FUNC(sub_8213AC80) { gpu::EndTilingHook(ctx, base, __imp__sub_8213AC80); }
PPC_FUNC(sub_82131018) { gpu::ClearFHook(ctx, base, __imp__sub_82131018); }
PPC_FUNC(sub_821398C8) { gpu::ResolveHook(ctx, base, __imp__sub_821398C8); }

PPC_FUNC(sub_821384F0) { gpu::KickHook(ctx, base, __imp__sub_821384F0); }
PPC_FUNC(sub_821024A8) { gpu::ProducerCheckpointHook(ctx, base, __imp__sub_821024A8); }
PPC_FUNC(sub_821083B8) { gpu::SceneItemHook(ctx, base, __imp__sub_821083B8); }

// The title's shader creation routines: every new guest shader object is noted.
PPC_FUNC(sub_820F5150) { gpu::ShaderCreationHook(ctx, base, __imp__sub_820F5150, 1); }
PPC_FUNC(sub_820F5348) { gpu::ShaderCreationHook(ctx, base, __imp__sub_820F5348, 0); }

#define QUENMARK_TRIPWIRE(name)                     \
  PPC_FUNC(name) {                                  \
    if (!NativeOn()) return __imp__##name(ctx, base); \
    Tripwire(#name, ctx);                           \
  }
QUENMARK_TRIPWIRE(sub_8212EE38)
QUENMARK_TRIPWIRE(sub_8212EF28)
QUENMARK_TRIPWIRE(sub_8212ED70)
QUENMARK_TRIPWIRE(sub_8212F530)
QUENMARK_TRIPWIRE(sub_82146C48)
QUENMARK_TRIPWIRE(sub_82147C98)
QUENMARK_TRIPWIRE(sub_82147890)
QUENMARK_TRIPWIRE(sub_821476E8)
QUENMARK_TRIPWIRE(sub_82131140)
QUENMARK_TRIPWIRE(sub_82131DD8)
QUENMARK_TRIPWIRE(sub_8213EF10)
#undef QUENMARK_TRIPWIRE

PPC_FUNC(sub_82685460) {
  ++title_loads;
  load_began_swap = gpu::host::SwapCount();
  load_began_ns = NowNs();
  gpu::host::RaiseTitleLoading();
  __imp__sub_82685460(ctx, base);
}

PPC_FUNC(sub_82684C48) {
  __imp__sub_82684C48(ctx, base);
  if (gpu::host::LowerTitleLoading() && NativeOn()) {
    gpu::host::RecordJournal("native-d3d-title-loading",
                             fmt::format(R"("number":{},"ms":{},"swap_begin":{},"swap_end":{})", title_loads.load(),
                                         (NowNs() - load_began_ns) / 1'000'000, load_began_swap,
                                         gpu::host::SwapCount()));
  }
}

PPC_FUNC(sub_8264B3B0) {
  const std::uint32_t key = ctx.r3.u32;
  if (key == 0 || key == 0xFFFFFFFFu) return __imp__sub_8264B3B0(ctx, base);
  gpu::host::NoteResourceKey(key);
  const std::uint32_t number = ++resource_loads;
  const std::uint64_t swap = gpu::host::SwapCount();
  const std::int64_t began = NowNs();
  const gpu::WorldPrefetch prefetch = NativeOn() ? gpu::PrefetchWorldPipelines(key) : gpu::WorldPrefetch{};
  __imp__sub_8264B3B0(ctx, base);
  if (NativeOn() && prefetch.listed != 0) {
    gpu::host::RecordJournal(
        "native-d3d-world-loading",
        fmt::format(
            R"("number":{},"key":"{:08x}","loaded":{},"ms":{},"swap":{},"title_loading":{},"listed":{},"posted":{},"present":{},"unresolved":{})",
            number, key, ctx.r3.u32 != 0, (NowNs() - began) / 1'000'000, swap, gpu::host::TitleLoading(),
            prefetch.listed, prefetch.posted, prefetch.present, prefetch.unresolved));
  }
}
