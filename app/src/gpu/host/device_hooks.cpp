/*
 * Sends the title's device calls to the DeviceOwner while the native renderer is on; with it off,
 * the hooks normally fall back to the translated routines. DeviceCreationHook creates the owner,
 * and the other hooks look it up through CurrentDeviceOwner. Video exports pass AdmitVideoExport
 * before they run and RecordDisplayGamma afterwards, and the two share thread-local pointers. A
 * failed step goes to CheckHookResult or StopInOrder together with the guest context.
 */
#include "gpu/host/device_hooks.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstring>

#include "gpu/host/device_owner.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/host/stop.h"
#include "vantor/thread_state.h"

namespace gpu::host {
namespace {

using namespace std::string_view_literals;

struct GammaPointers {
  std::uint32_t type = 0;
  std::uint32_t power = 0;
};
// Carries the two guest addresses from AdmitVideoExport to RecordDisplayGamma on the same thread;
// type 0 means nothing is pending.
thread_local GammaPointers gamma_pointers;
thread_local bool swap_scope = false;
std::atomic<std::uint32_t> gamma_records{0};

std::uint32_t Lr(const PPCContext& ctx) { return static_cast<std::uint32_t>(ctx.lr); }

std::uint32_t GuestThreadId() {
  const auto* state = vantor::runtime::ThreadState::Get();
  return state != nullptr ? state->thread_id() : 0;
}

std::string Args(const PPCContext& ctx) {
  return fmt::format("[{},{},{},{},{},{},{},{}]", ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32,
                     ctx.r8.u32, ctx.r9.u32, ctx.r10.u32);
}

constexpr std::string_view kSwapExports[] = {
    "__imp__VdSetDisplayMode"sv,           "__imp__VdPersistDisplay"sv,
    "__imp__VdQueryVideoMode"sv,           "__imp__VdQueryVideoFlags"sv,
    "__imp__VdEnableDisableClockGating"sv, "__imp__VdGetCurrentDisplayInformation"sv,
    "__imp__VdInitializeScalerCommandBuffer"sv};

}  // namespace

bool& SwapScope() { return swap_scope; }

bool AdmitVideoExport(std::string_view name, PPCContext& ctx) { return AdmitVideoExport(name, ctx, Reviewed()); }

bool AdmitVideoExport(std::string_view name, PPCContext& ctx, const ReviewedValues& reviewed) {
  for (const auto swap_export : kSwapExports) {
    if (swap_export.size() == name.size() && swap_export == name) {
      // These exports are admitted only while this thread's swap scope is set, whatever the state
      // of the device owner.
      if (!swap_scope) return false;
      if (DiagnosticsOn()) {
        RecordJournal("native-d3d-swap-sdk",
                      fmt::format(R"("name":{},"lr":{},"args":{})", JsonString(name), Lr(ctx), Args(ctx)));
      }
      return true;
    }
  }
  DeviceOwner* owner = CurrentDeviceOwner();
  if (name == "__imp__VdGetCurrentDisplayGamma"sv) {
    // Both output addresses must be non-zero, which keeps type 0 free as the mark for nothing
    // pending.
    if (owner == nullptr || !owner->published() || Lr(ctx) != reviewed.gamma_lr || ctx.r3.u32 == 0 ||
        ctx.r4.u32 == 0) {
      return false;
    }
    // Kept now because r3 may hold the export's result by the time RecordDisplayGamma runs.
    gamma_pointers = GammaPointers{ctx.r3.u32, ctx.r4.u32};
    return true;
  }
  if (name == "__imp__VdIsHSIOTrainingSucceeded"sv) {
    if (owner == nullptr || !owner->OwnerProof() || owner->state() != 12 || Lr(ctx) != reviewed.hsio_lr) return false;
    if (DiagnosticsOn()) {
      RecordJournal("native-d3d-device-hsio-query",
                    fmt::format(R"("name":{},"guest_thread":{},"lr":{},"r1":{},"r13":{},"r3":{})", JsonString(name),
                                GuestThreadId(), Lr(ctx), ctx.r1.u32, ctx.r13.u32, ctx.r3.u32));
    }
    return true;
  }
  return false;
}

void RecordDisplayGamma(std::string_view name, PPCContext& ctx) {
  if (name != "__imp__VdGetCurrentDisplayGamma"sv || !NativeOn() || gamma_pointers.type == 0) return;
  const GammaPointers pointers = gamma_pointers;
  // Cleared before use, so one admitted query gives at most one record and a later call cannot
  // pick up old addresses.
  gamma_pointers = GammaPointers{};
  DeviceOwner* owner = CurrentDeviceOwner();
  std::uint32_t type = 0, power = 0;
  if (owner != nullptr) {
    // A failed read is recorded as 0 and does not stop the title.
    if (!owner->ReadGuest32(pointers.type, type)) type = 0;
    if (!owner->ReadGuest32(pointers.power, power)) power = 0;
  }
  // The counter moves only with diagnostics on. fetch_add returns the old value, so 0 to 3 pass
  // and at most four records are written.
  if (DiagnosticsOn() && gamma_records.fetch_add(1) < 4) {
    RecordJournal("native-d3d-display-gamma",
                  fmt::format(R"("guest_thread":{},"lr":{},"type":{},"power":{},"power_bits":{})", GuestThreadId(),
                              Lr(ctx), type, std::bit_cast<float>(power), power));
  }
}

void DeviceCreationHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  // Only one device may exist: a second creation while an owner is present stops with 88.
  if (CurrentDeviceOwner() != nullptr) StopInOrder(&ctx, "ECE8-device-reentry", 88);
  DeviceOwner* owner = CreateDeviceOwner(Reviewed());
  RecordJournal("native-d3d-diagnostics",
                fmt::format(R"("on":{},"variable":"VANTOR_NATIVE_DIAGNOSTICS")", DiagnosticsOn()));
  // Enter and Return bracket the translated routine, so the owner sees the context both before
  // creation starts and after it ends.
  CheckHookResult(&ctx, owner->Enter(ctx, base));
  translated(ctx, base);
  CheckHookResult(&ctx, owner->Return(ctx));
}

namespace {

// The creation steps that run only from their reviewed call site.
void CreationStepHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated, std::uint32_t lr,
                      bool (DeviceOwner::*step)(PPCContext&), bool run_after) {
  DeviceOwner* owner = CurrentDeviceOwner();
  // The same guest routine can be called from elsewhere; a call with another return address runs
  // unchanged.
  if (!NativeOn() || owner == nullptr || Lr(ctx) != lr) return translated(ctx, base);
  CheckHookResult(&ctx, (owner->*step)(ctx));
  // With run_after false the owner's step replaces the routine; with true the step comes first and
  // the routine still runs.
  if (run_after) translated(ctx, base);
}

}  // namespace

void CallbacksHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  CreationStepHook(ctx, base, translated, Reviewed().callbacks_lr, &DeviceOwner::CallbacksStep, true);
}

void EdramHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  CreationStepHook(ctx, base, translated, Reviewed().edram_lr, &DeviceOwner::EdramStep, false);
}

void DirtyHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  CreationStepHook(ctx, base, translated, Reviewed().dirty_lr, &DeviceOwner::DirtyStep, false);
}

void SetRenderTargetHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  {
    HookScope scope("ADA0-SetRenderTarget");
    DeviceOwner* owner = CurrentDeviceOwner();
    if (owner == nullptr) StopInOrder(&ctx, "ADA0-without-device", 88);
    // Until the owner is published only the one reviewed call site may bind a target, and that
    // call must first pass Checkpoint. Later calls go straight to NoteBinding.
    if (!owner->published()) {
      if (Lr(ctx) != Reviewed().first_target_lr) StopInOrder(&ctx, "ADA0-uncovered-caller", 88);
      CheckHookResult(&ctx, owner->Checkpoint(ctx));
    }
    CheckHookResult(&ctx, owner->NoteBinding(ctx, false));
  }
  translated(ctx, base);
}

void SetDepthStencilHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  {
    HookScope scope("B108-SetDepthStencilSurface");
    DeviceOwner* owner = CurrentDeviceOwner();
    // A missing owner makes the check fail without being dereferenced; the true marks this binding
    // as depth-stencil.
    CheckHookResult(&ctx, owner != nullptr && owner->NoteBinding(ctx, true));
  }
  translated(ctx, base);
}

void ScissorHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("28270-scissor");
  DeviceOwner* owner = CurrentDeviceOwner();
  // The translated routine is not called on this path: NoteScissor takes its place.
  CheckHookResult(&ctx, owner != nullptr && owner->NoteScissor(ctx));
}

void BlockOnFenceHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) {
    // The native path is off here although the native renderer is active, so running the title's
    // fence wait is refused and the process stops with 86.
    if (NativeRendererActive()) StopProcess("legacy-consumer-sub_8212F708", &ctx, 0, 0, 86);
    return translated(ctx, base);
  }
  HookScope scope("F708-BlockOnFence");
  DeviceOwner* owner = CurrentDeviceOwner();
  // The title passes the device in r3 and the fence in r4; the wait is accepted only for the
  // owner's own published device.
  if (owner == nullptr || !owner->published() || ctx.r3.u32 != owner->device()) StopInOrder(&ctx, "F708-device", 88);
  SlotTimer timer(kSlotFenceWait);
  const FenceWait wait = owner->BlockOnFence(ctx.r4.u32);
  // Stopped before the result is examined, so failure handling and journal writing are not
  // measured as fence waiting.
  timer.Stop();
  if (!wait.ok) {
    // The stop request is taken and the posted failure recorded before the general stop, which
    // would otherwise come first with its less specific reason.
    TakeStopRequest(&ctx);
    RecordPostedFailure("F708-BlockOnFence");
    StopInOrder(&ctx, "F708-own-fence-unproved", 88);
  }
  // Counted with diagnostics off as well, so switching them on late does not restart the limit of
  // 16.
  const std::uint64_t count = owner->CountFenceWait();
  if (count <= 16 && DiagnosticsOn()) {
    RecordJournal("native-d3d-fence-wait",
                  fmt::format(R"("fence":{},"counter_before":{},"completed_before":{},"counter":{},"completed":{},)"
                              R"("result":"{}","path":"{}","pending_frame_ends":{},"reason":{},"lr":{},)"
                              R"("guest_thread":{},"engine":{})",
                              ctx.r4.u32, wait.counter_before, wait.completed_before, wait.counter, wait.completed,
                              wait.result, wait.path, wait.pending_frame_ends, ctx.r5.u32, Lr(ctx), GuestThreadId(),
                              wait.engine.empty() ? std::string("null") : JsonValueOrString(wait.engine)));
  }
}

}  // namespace gpu::host
