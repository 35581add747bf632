/*
 * Wraps the title's surface and texture creation so that each new guest header becomes known to
 * the native renderer. CreationHook saves the call's arguments, runs the title's routine and
 * passes the header it returned to a body. The surface body decodes the header, checks it against
 * the arguments, has the engine create a host surface where the format is covered and then
 * registers the header. The texture body registers the header without asking the engine for
 * anything. Both draw journal records from one shared budget, and a failed check goes to
 * StopInOrder.
 */
#include "gpu/resources/creation_hooks.h"

#include <fmt/format.h>

#include <array>
#include <atomic>

#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/stop.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_upload.h"
#include "vantor/byte_order.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

constexpr std::uint32_t kCreationRecordBudget = 24;
std::atomic<std::uint32_t> creation_records{0};

bool Diagnostics() {
  static const bool on = DiagnosticsRequested();
  return on;
}

// True while the shared budget of surface and texture records lasts.
bool TakeCreationRecord() {
  if (!Diagnostics()) return false;
  std::uint32_t written = creation_records.load();
  while (written < kCreationRecordBudget) {
    // A failed exchange reloads `written`, so the loop tests the budget again and concurrent
    // creators cannot push the count past 24.
    if (creation_records.compare_exchange_weak(written, written + 1)) return true;
  }
  return false;
}

std::array<std::uint32_t, 8> Arguments(const PPCContext &ctx) {
  return {ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, ctx.r8.u32, ctx.r9.u32, ctx.r10.u32};
}

// Reads a header through the calling thread's runtime memory.
template <std::size_t N>
bool ReadHeader(std::uint32_t header, std::array<std::uint8_t, N> &bytes) {
  const auto *state = vantor::runtime::ThreadState::Get();
  return state != nullptr && host::ReadGuestMemory(state->memory(), header, bytes.data(), N);
}

std::uint32_t Word(const std::uint8_t *bytes, std::uint32_t offset) {
  return vantor::load_and_swap<std::uint32_t>(bytes + offset);
}

// Maps the title's multisample argument to a sample count: 2 gives 4, 1 gives 2, and any other
// value gives 1.
std::uint32_t Samples(std::uint32_t multisample) { return multisample == 2 ? 4 : multisample == 1 ? 2 : 1; }

// Runs the title's routine, then `body` with the new header, the arguments
// and the return address, unless the routine failed.
template <typename Body>
void CreationHook(PPCContext &ctx, std::uint8_t *base, PPCFunc *translated, std::string_view scope_name,
                  Body body) {
  if (!NativeOn()) return translated(ctx, base);
  HookScope scope(scope_name);
  // Copied before the call because the title's routine returns its header in r3 and may overwrite
  // the other argument registers and lr.
  const std::array<std::uint32_t, 8> args = Arguments(ctx);
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  translated(ctx, base);
  // Started after the title's routine, so only the hook's own work falls under this slot.
  SlotTimer timer(kSlotHookCreate);
  if (ctx.r3.u32 != 0) body(ctx.r3.u32, args, lr);
}

}  // namespace

std::string EngineMember(const std::string &report) { return report.empty() ? "null" : report; }

void CreateSurfaceHook(PPCContext &ctx, std::uint8_t *base, PPCFunc *translated) {
  CreationHook(
      ctx, base, translated, "D330-CreateSurface",
      [&ctx](std::uint32_t header, const std::array<std::uint32_t, 8> &args, std::uint32_t lr) {
        std::array<std::uint8_t, 48> bytes{};
        if (!ReadHeader(header, bytes)) StopInOrder(&ctx, "D330-header-unreadable", 88);
        const std::uint32_t size = Word(bytes.data(), 36);
        // The size word holds width - 1 from bit 18 up and height - 1 in bits 3 to 17; the low
        // three bits are ignored. 0x13FC1678 gives 1279 + 1 = 1280 by 719 + 1 = 720.
        const std::uint32_t width = (size >> 18) + 1;
        const std::uint32_t height = ((size >> 3) & 0x7FFF) + 1;
        if (width != args[0] || height != args[1]) StopInOrder(&ctx, "D330-header-size-mismatch", 88);
        const std::uint32_t format = Word(bytes.data(), 40);
        const bool depth = IsDepthFormat(format);
        // A depth format skips the field lookup and counts as covered. A colour format is covered
        // only when no field comes back; a returned field is named in the record as the reason no
        // host surface was made.
        const auto field = depth ? std::nullopt : GuestFormatField(format, Word(bytes.data(), 28));
        const bool covered = !field.has_value();
        std::string detail = fmt::format(
            R"({{"created":false,"reason":"guest-format-not-mapped","field":"{}"}})", field.value_or(""));
        if (covered) {
          Dispatcher *dispatcher = host::ActiveDispatcher();
          if (dispatcher == nullptr) StopInOrder(&ctx, "D330-own-surface-unproved", 88);
          const SurfaceDescription description{header,           width,          height, format,
                                               Samples(args[3]), depth ? 1u : 0u};
          // Run fills `detail` for a covered surface, replacing the "not mapped" text prepared
          // above. The description is captured by value, so the request does not depend on this
          // frame's local.
          const bool created = dispatcher->Run(
              [description](Engine &engine, std::string &report) {
                return engine.CreateSurface(description, report);
              },
              detail);
          if (!created) StopInOrder(&ctx, "D330-own-surface-unproved", 88);
        }
        // Registered only after the host surface exists. A generation of 0 means the registry
        // refused the header.
        const std::uint64_t generation = Resources().Add(header, 0, covered, args);
        if (generation == 0) StopInOrder(&ctx, "D330-header-key-live", 88);
        if (TakeCreationRecord()) {
          host::RecordJournal(
              "native-d3d-surface",
              fmt::format(R"("header":{},"generation":{},"width":{},"height":{},"format":{},"lr":{},)"
                          R"("guest_thread":{},"multisample":{},"parameters":{},"engine":{})",
                          header, generation, width, height, format, lr, host::CallingGuestThread(), args[3],
                          args[4], EngineMember(detail)));
        }
      });
}

void CreateTextureHook(PPCContext &ctx, std::uint8_t *base, PPCFunc *translated) {
  CreationHook(
      ctx, base, translated, "D210-CreateTexture",
      [&ctx, base](std::uint32_t header, const std::array<std::uint32_t, 8> &args, std::uint32_t lr) {
        const std::uint64_t generation = Resources().Add(header, 1, false, args);
        if (generation == 0) StopInOrder(&ctx, "D210-header-key-live", 88);
        // Stands before the budget test so that it runs for every registered texture, not just for
        // the recorded ones.
        NoteTextureHeader(base, header);
        if (!TakeCreationRecord()) return;
        std::array<std::uint8_t, 52> bytes{};
        if (!ReadHeader(header, bytes)) StopInOrder(&ctx, "D210-header-unreadable", 88);
        std::string hex;
        for (const std::uint8_t byte : bytes) hex += fmt::format("{:02x}", byte);
        host::RecordJournal(
            "native-d3d-texture",
            fmt::format(R"("header":{},"generation":{},"args":[{}],"header_hex":"{}","lr":{},)"
                        R"("guest_thread":{})",
                        header, generation, fmt::join(args, ","), hex, lr, host::CallingGuestThread()));
      });
}

}  // namespace gpu
