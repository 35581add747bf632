/*
 * Ties the title's destroy, Lock and Unlock routines to the renderer's records of its resources.
 * Each hook runs the title's own routine as well, and its place matters: destroy does the host
 * work first, Lock of a resolved texture writes the image back first, and Unlock reports
 * afterwards from values saved beforehand. The registries in resource_registry.cpp hold the shared
 * state, and ReleaseRegistered keeps them in step with the engine. With the native renderer off,
 * the hooks just pass the call on.
 */
#include "gpu/resources/resource_hooks.h"

#include <fmt/format.h>

#include <atomic>

#include "gpu/diagnostics/heap_watch.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/stop.h"
#include "gpu/resources/creation_hooks.h"
#include "gpu/resources/guest_buffers.h"
#include "gpu/resources/resolve_writeback.h"
#include "gpu/resources/resolves.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/resources/texture_upload.h"
#include "gpu/shaders/guest_shaders.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

constexpr std::uint32_t kDestroyRecordBudget = 16;
constexpr std::uint32_t kResolvedLockBudget = 8;
constexpr std::uint32_t kLockRecordBudget = 16;

// One budget per record kind, each its own process-wide counter.
bool TakeRecord(std::atomic<std::uint32_t>& counter, std::uint32_t budget) {
  static const bool on = DiagnosticsRequested();
  // The counter stays still while diagnostics are off. fetch_add returns the old value, so a
  // budget of 16 lets 0 to 15 through.
  return on && counter.fetch_add(1) < budget;
}

std::uint32_t Load(const std::uint8_t* base, std::uint32_t address) {
  return vantor::load_and_swap<std::uint32_t>(base + address);
}

std::uint32_t Lr(const PPCContext& ctx) { return static_cast<std::uint32_t>(ctx.lr); }

std::string Arguments(const PPCContext& ctx) {
  return fmt::format("{},{},{},{},{},{},{},{}", ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32,
                     ctx.r8.u32, ctx.r9.u32, ctx.r10.u32);
}

// The six words at header offsets 28 to 48, the same ones CopyToTexture reads for base, size and
// dimension.
std::string FetchWords(const std::uint8_t* base, std::uint32_t header) {
  std::array<std::uint32_t, 6> words{};
  for (std::uint32_t i = 0; i < 6; ++i) words[i] = Load(base, header + 28 + 4 * i);
  return fmt::format("{}", fmt::join(words, ","));
}

void Destroy(PPCContext& ctx, std::uint8_t* base) {
  static std::atomic<std::uint32_t> texture_records{0}, sampled_records{0}, shader_records{0}, buffer_records{0};
  HookScope scope("D750-destroy");
  SlotTimer timer(SlotIndex("hook_destroy"));
  const std::uint32_t header = ctx.r3.u32;
  // Entry and resolved mark are read before the release, which removes both; the journal and the
  // stop reason below still need them.
  ResourceEntry entry;
  const bool registered = Resources().Find(header, entry);
  const bool resolved = TextureLocks().IsResolved(header);
  std::string detail;
  if (!ReleaseRegistered(header, detail)) {
    StopInOrder(&ctx,
                registered && entry.host_surface ? "D750-own-surface-release-unproved"
                                                 : "D750-own-texture-release-unproved",
                88);
  }
  if (registered && !entry.host_surface && resolved && TakeRecord(texture_records, kDestroyRecordBudget)) {
    host::RecordJournal("native-d3d-d750-texture",
                        fmt::format(R"("header":{},"generation":{},"lr":{},"guest_thread":{},"engine":{})", header,
                                    entry.generation, Lr(ctx), host::CallingGuestThread(), EngineMember(detail)));
  }
  // A low nibble of 3 marks a header with texture fetch words. Sampled copies are kept by memory
  // base, not by header, so this runs for unregistered textures too.
  if ((Load(base, header) & 0xF) == 3) {
    std::string released;
    if (!ReleaseTextureBase(TextureBaseKey(Load(base, header + 32)), released)) {
      StopInOrder(&ctx, "D750-sampled-copy-release-unproved", 88);
    }
    if (!released.empty() && TakeRecord(sampled_records, kDestroyRecordBudget)) {
      host::RecordJournal("native-d3d-d750-sampled",
                          fmt::format(R"("header":{},"registered":{},"lr":{},"guest_thread":{},"engine":{})", header,
                                      registered, Lr(ctx), host::CallingGuestThread(), EngineMember(released)));
    }
  }
  // The forget stands first in the condition so that it runs whatever is left of the record
  // budget.
  if (ForgetShaderObject(header) && TakeRecord(shader_records, kDestroyRecordBudget)) {
    host::RecordJournal("native-d3d-d750-shader", fmt::format(R"("object":{},"lr":{})", header, Lr(ctx)));
  }
  const std::uint64_t buffers = ForgetBufferHeader(base, header);
  if (buffers != 0 && TakeRecord(buffer_records, kDestroyRecordBudget)) {
    host::RecordJournal("native-d3d-d750-buffer",
                        fmt::format(R"("header":{},"entries":{},"lr":{})", header, buffers, Lr(ctx)));
  }
}

}  // namespace

bool ReleaseRegistered(std::uint32_t header, std::string& detail) {
  Dispatcher* dispatcher = host::ActiveDispatcher();
  ResourceEntry entry;
  if (!Resources().Find(header, entry)) {
    // CopyToTexture posts its resolved mark, so forgetting directly here could overtake a mark
    // still waiting and leave a destroyed header marked as resolved.
    if (dispatcher != nullptr) {
      dispatcher->PostWork([header] { TextureLocks().Forget(header); });
    } else {
      TextureLocks().Forget(header);
    }
    detail = R"({"registered":false})";
    return true;
  }
  // The host resource can be released through the dispatcher alone, so without one the entry stays
  // and the caller is told of the failure.
  if (dispatcher == nullptr) return false;
  const bool surface = entry.host_surface;
  // The engine lets go first and the registry entry goes second, so a failed release leaves the
  // header registered.
  const bool released = dispatcher->Run(
      [header, surface](Engine& engine, std::string& out) {
        return surface ? engine.DestroySurface(header, out) : engine.ReleaseTexture(header, out);
      },
      detail);
  if (!released) return false;
  ResourceEntry removed;
  // The header may have been released and registered again since Find. If generation 7 was found
  // and the entry now carries 9, it belongs to a newer object and is left alone.
  if (!Resources().Release(header, entry.generation, removed)) {
    detail = R"({"registry":"generation-changed"})";
    return false;
  }
  TextureLocks().Forget(header);
  return true;
}

void DestroyHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  // Destroy reads the header's type and base words, so it has to run before the title's routine,
  // which may free that memory.
  if (NativeOn()) Destroy(ctx, base);
  translated(ctx, base);
}

void TextureLockHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  static std::atomic<std::uint32_t> resolved_records{0}, lock_records{0};
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("C7E8-TextureLock");
  const DeviceOwner* owner = CurrentDeviceOwner();
  if (owner == nullptr || !owner->published()) StopInOrder(&ctx, "C7E8-without-device", 88);
  const std::uint32_t header = ctx.r3.u32;
  if (header == 0) StopInOrder(&ctx, "C7E8-null-texture", 88);
  // Taken before the title's routine runs, because that call may overwrite the argument registers.
  // The three addresses point to its outputs and are read after it.
  const std::string args = Arguments(ctx);
  const std::uint32_t lr = Lr(ctx);
  const std::uint32_t data_at = ctx.r7.u32, pitch_at = ctx.r8.u32, offset_at = ctx.r10.u32;
  // The resolved mark is not cleared by a lock, so each further lock writes the image back again
  // until Forget. This path does not call NoteLock, so the lock counts leave it out.
  if (TextureLocks().IsResolved(header)) {
    std::string text;
    // The heap watch's window opens before the write-back, so the write-back's
    // guest writes fall inside the lock they belong to.
    RecordHeapWatchEvent(true, header);
    WriteBackResolve(base, header, text);
    translated(ctx, base);
    RecordHeapWatchEvent(false, header);
    if (TakeRecord(resolved_records, kResolvedLockBudget)) {
      host::RecordJournal("native-d3d-texture-lock-resolved",
                          fmt::format(R"("texture":{},"args":[{}],"lr":{},"guest_thread":{},"fetch":[{}],"writeback":{})",
                                      header, args, lr, host::CallingGuestThread(), FetchWords(base, header), text));
    }
    return;
  }
  translated(ctx, base);
  SlotTimer timer(kSlotHookLock);
  const std::uint64_t cpu_writes = TextureLocks().NoteLock(header);
  if (TakeRecord(lock_records, kLockRecordBudget)) {
    ResourceEntry entry;
    const bool registered = Resources().Find(header, entry);
    // An output address may be null, which is journalled as 0 rather than read.
    auto value_at = [base](std::uint32_t address) { return address == 0 ? 0u : Load(base, address); };
    host::RecordJournal(
        "native-d3d-texture-lock",
        fmt::format(R"("texture":{},"args":[{}],"lr":{},"guest_thread":{},"data":{},"pitch":{},"offset":{},)"
                    R"("fetch":[{}],"registered":{},"generation":{},"cpu_writes":{})",
                    header, args, lr, host::CallingGuestThread(), value_at(data_at), value_at(pitch_at),
                    value_at(offset_at), FetchWords(base, header), registered, registered ? entry.generation : 0,
                    cpu_writes));
  }
}

void UnlockHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope("DBE0-Unlock");
  const std::uint32_t object = ctx.r3.u32;
  const std::uint32_t common = Load(base, object);
  const std::uint32_t flush1 = Load(base, object + 20), flush2 = Load(base, object + 24);
  // The title's routine may change both the registers and the object's words, so the arguments,
  // the common word and the two flush words are all saved before it runs.
  const PPCContext copy = ctx;
  translated(ctx, base);
  // Bits 8 to 11 must have held 1 before the call: 0x103 is reported, 0x203 is not. The report
  // comes after the title's routine has finished.
  if (((common >> 8) & 0xF) != 1) return;
  SlotTimer timer(SlotIndex("hook_unlock"));
  NoteUnlock(copy, base, object, common, copy.r4.u32, flush1, copy.r5.u32, flush2);
}

}  // namespace gpu
