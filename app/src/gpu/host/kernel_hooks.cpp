// Kernel pre- and post-hooks. With the native renderer off each costs one flag
// test. With it on they hand VdInitializeEngines to engine start, check the
// interrupt registration, admit only the video exports the native renderer
// covers (any other "__imp__Vd" export ends the process with 86), admit and
// verify procedure lookups, and journal the title's kernel waits.
#include "gpu/host/kernel_hooks.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "gpu/host/device_hooks.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/stop.h"
#include "vantor/function_dispatcher.h"
#include "vantor/memory.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xmodule.h"
#include "vantor/thread_state.h"

namespace gpu::host {
namespace {

using namespace std::string_view_literals;

// What AdmitLookup accepted and VerifyLookup must find again. The arguments are kept here because
// r3 holds the module handle before the call and the status after it.
struct UserProcedureLookup {
  bool valid = false;
  std::uint32_t module = 0;
  std::uint32_t ordinal = 0;
  std::uint32_t result_pointer = 0;
  std::uint32_t lr = 0;
  std::uint32_t target = 0;
  std::string module_name;
};

// One pending lookup per thread: AdmitLookup fills it and VerifyLookup empties it, so both hooks
// of a call must run on the same thread.
thread_local UserProcedureLookup lookup;
// Counts verified lookups over all threads, to limit the journal lines for successful ones.
std::atomic<std::uint64_t> lookups_seen{0};

constexpr std::string_view kWaitExports[] = {
    "__imp__KeWaitForSingleObject"sv,   "__imp__KeDelayExecutionThread"sv,     "__imp__NtWaitForSingleObjectEx"sv,
    "__imp__KeWaitForMultipleObjects"sv, "__imp__NtWaitForMultipleObjectsEx"sv, "__imp__NtSignalAndWaitForSingleObjectEx"sv};

bool IsWaitExport(std::string_view name) {
  for (const auto wait : kWaitExports) {
    if (wait.size() == name.size() && wait == name) return true;
  }
  return false;
}

void RecordWait(const char* kind, std::string_view name, const PPCContext& ctx) {
  // Tested before the lock, so that waits beyond the cap do not queue for the journal mutex.
  if (!UnderRecordCap(WaitRecordCounter())) return;
  std::lock_guard lock(JournalMutex());
  RecordEvent(kind, name, &ctx, 0, 0);
}

std::uint32_t GuestThreadId() {
  const auto* state = vantor::runtime::ThreadState::Get();
  return state != nullptr ? state->thread_id() : 0;
}

// Being noreturn, it lets AdmitLookup use a pointer after its check without an else branch.
[[noreturn]] void RefuseLookup(const PPCContext& ctx) { StopProcess("__imp__XexGetProcedureAddress", &ctx, 0, 0, 86); }

// Admits one procedure lookup and notes what it must answer.
void AdmitLookup(const PPCContext& ctx) {
  vantor::system::KernelState* kernel = RetainedKernelState();
  if (kernel == nullptr || !NativeOn()) RefuseLookup(ctx);
  const std::uint32_t ordinal = ctx.r4.u32;
  // The range makes the 16-bit cast below lossless. r5 is where VerifyLookup later reads the
  // answer, so it may not be null, and a lookup still pending on this thread is refused rather
  // than overwritten.
  if (ordinal < 1 || ordinal > 65535 || ctx.r5.u32 == 0 || lookup.valid) RefuseLookup(ctx);
  vantor::system::object_ref<vantor::system::XModule> module;
  // A zero handle stands for the title's executable; any other must match a loaded module, or
  // module stays empty and the lookup is refused.
  if (ctx.r3.u32 == 0) {
    module = vantor::system::object_ref<vantor::system::XModule>(kernel->GetExecutableModule());
  } else {
    // A handle is only compared with the loaded modules' records, never read.
    for (auto& candidate : kernel->loaded_modules()) {
      if (candidate && candidate->hmodule_ptr() == ctx.r3.u32) module = candidate;
    }
  }
  // This test must come before the static_cast, which is only valid for a user module.
  if (!module || !module->is_user_module()) RefuseLookup(ctx);
  auto* user = static_cast<vantor::system::UserModule*>(module.get());
  if (user->xex_module() == nullptr) RefuseLookup(ctx);
  // The export table's entry is only a number; the image confirms that it
  // names an address of its own.
  const std::uint32_t target = user->GetProcAddressByOrdinal(static_cast<std::uint16_t>(ordinal & 0xFFFF));
  if (target == 0 || !user->xex_module()->ContainsAddress(target)) RefuseLookup(ctx);
  // Stored last, once every check has passed, so a valid record has a non-zero target inside its
  // module's image.
  lookup = UserProcedureLookup{true,   ctx.r3.u32, ordinal, ctx.r5.u32, static_cast<std::uint32_t>(ctx.lr),
                               target, module->ModuleName()};
}

// Accepts the answer when the status is 0 and the pointer written is either the target or another
// address that the dispatcher maps to the same host function. With target 0x82001000, a pointer of
// 0x82F00000 passes only if GetFunction gives one non-null function for both.
void VerifyLookup(const PPCContext& ctx) {
  if (!lookup.valid) StopProcess("XexGetProcedureAddress-after-unadmitted", &ctx, 0, 0, 88);
  const UserProcedureLookup record = lookup;
  // Without this reset the next lookup on this thread would be refused as still pending.
  lookup = UserProcedureLookup{};
  const std::uint32_t status = ctx.r3.u32;
  std::uint32_t pointer = 0;
  vantor::system::KernelState* kernel = RetainedKernelState();
  vantor::memory::Memory* memory = kernel != nullptr ? kernel->memory() : nullptr;
  std::uint32_t raw = 0;
  const bool read = ReadGuestMemory(memory, record.result_pointer, &raw, 4);
  // Guest words are big-endian: the bytes 82 00 10 00 become 0x82001000. After a failed read
  // pointer stays 0, which fails the check below.
  if (read) pointer = __builtin_bswap32(raw);
  const bool thunk = pointer != record.target;
  bool same = read && status == 0 && pointer != 0;
  if (same && thunk) {
    auto* dispatcher = kernel->function_dispatcher();
    PPCFunc* target_function = dispatcher != nullptr ? dispatcher->GetFunction(record.target) : nullptr;
    // The null test matters: two addresses unknown to the dispatcher would otherwise compare
    // equal.
    same = target_function != nullptr && dispatcher->GetFunction(pointer) == target_function;
  }
  const std::uint64_t before = lookups_seen.fetch_add(1);
  // fetch_add gives the count before this lookup, so the first 16 (0 to 15) are journalled, and
  // later ones only when they fail. The line is written before the stop below, so that the journal
  // shows the mismatch.
  if (!same || before < 16) {
    RecordJournal("native-user-procedure-lookup",
                  fmt::format(R"("module":{},"hmodule":{},"ordinal":{},"lr":{},"guest_thread":{},"status":{},)"
                              R"("pointer":{},"target":{},"dispatcher_thunk":{},"same_function":{},)"
                              R"("runtime_export_thunk":false)",
                              JsonString(record.module_name), record.module, record.ordinal, record.lr,
                              GuestThreadId(), status, pointer, record.target, thunk, same));
  }
  if (!same) StopProcess("XexGetProcedureAddress-result-not-the-export", &ctx, status, pointer, 88);
}

}  // namespace

// Answers true only if InitializeEngines does, which skips the export's own implementation. The
// order matters: the two named video exports and those AdmitVideoExport accepts must be dealt with
// before the prefix test, which ends the process for the rest.
bool KernelPreHook(const char* name, PPCContext& ctx) {
  if (!NativeOn()) return false;
  const std::string_view export_name(name);
  if (export_name == "__imp__VdSetGraphicsInterruptCallback"sv) {
    CheckInterruptRegistration(ctx);
    std::lock_guard lock(JournalMutex());
    RecordEvent("native-interrupt-register-before", export_name, &ctx, 0, 0);
    return false;
  }
  if (export_name == "__imp__VdInitializeEngines"sv) return InitializeEngines(ctx);
  if (AdmitVideoExport(export_name, ctx)) return false;
  if (export_name.size() >= 9 && export_name.substr(0, 9) == "__imp__Vd"sv) StopProcess(export_name, &ctx, 0, 0, 86);
  if (export_name == "__imp__XexGetProcedureAddress"sv) {
    AdmitLookup(ctx);
    return false;
  }
  // KernelPostHook writes the matching line. Each half counts against the shared cap, so 4096
  // records cover at most 2048 complete waits.
  if (IsWaitExport(export_name)) RecordWait("wait-before-original-sdk", export_name, ctx);
  return false;
}

void KernelPostHook(const char* name, PPCContext& ctx) {
  if (!NativeOn()) return;
  const std::string_view export_name(name);
  // Sees every export, so it must stay ahead of the branches that return.
  RecordDisplayGamma(export_name, ctx);
  if (export_name == "__imp__VdSetGraphicsInterruptCallback"sv) {
    std::lock_guard lock(JournalMutex());
    RecordEvent("native-interrupt-register-after", export_name, &ctx, 0, 0);
    return;
  }
  if (export_name == "__imp__XexGetProcedureAddress"sv) {
    VerifyLookup(ctx);
    return;
  }
  if (IsWaitExport(export_name)) RecordWait("wait-after-original-sdk", export_name, ctx);
}

}  // namespace gpu::host
