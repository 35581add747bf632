// What every kernel export handler of the executable shares: the argument
// rule of the console's calling convention, the result rule, the kernel hooks
// around each call and the logged stub.
//
// Arguments 1 to 8 are the low 32 bits of r3 to r10; argument 9 and later are
// big-endian words on the guest stack at r1 + 84 + 8 x (n - 9). A result is
// written to r3 zero-extended; an export without one leaves r3 as it was.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include <spdlog/spdlog.h>

#include <vantor/byte_order.h>
#include <vantor/ppc_context.h>

#include "gpu/host/kernel_hooks.h"
#include "kernel/guest_access.h"

namespace vantor::kernel::xboxkrnl {

// A pointer argument: the host address (null for guest address 0) and the
// guest address it was made from.
struct GuestPtr {
  uint8_t* host = nullptr;
  uint32_t guest = 0;

  explicit operator bool() const { return host != nullptr; }
  uint32_t Load32(uint32_t offset = 0) const { return load_and_swap<uint32_t>(host + offset); }
  void Store32(uint32_t value, uint32_t offset = 0) const { store_and_swap<uint32_t>(host + offset, value); }
  // Stores through the pointer when it is not null (a guest pointer of 0 is
  // ignored instead of dereferenced).
  void StoreIfSet(uint32_t value) const {
    if (host) Store32(value);
  }
};

inline GuestPtr MakeGuestPtr(uint8_t* base, uint32_t guest) {
  return GuestPtr{guest ? GuestPointer(base, guest) : nullptr, guest};
}

// A NUL-terminated guest byte string; empty for a null pointer.
inline std::string_view GuestString(const GuestPtr& pointer) {
  if (!pointer) return {};
  return std::string_view(reinterpret_cast<const char*>(pointer.host));
}

// The "krnl" log category, registered on first use; null suppresses a line.
spdlog::logger* KernelLog();

// The arguments and result of one kernel call.
class ExportCall {
 public:
  ExportCall(PPCContext& ctx, uint8_t* base) : ctx_(ctx), base_(base) {}

  PPCContext& ctx() const { return ctx_; }
  uint8_t* base() const { return base_; }

  // Argument n (1-based) as a 32-bit value.
  uint32_t Word(int n) const {
    switch (n) {
      case 1: return ctx_.r3.u32;
      case 2: return ctx_.r4.u32;
      case 3: return ctx_.r5.u32;
      case 4: return ctx_.r6.u32;
      case 5: return ctx_.r7.u32;
      case 6: return ctx_.r8.u32;
      case 7: return ctx_.r9.u32;
      case 8: return ctx_.r10.u32;
      default: return LoadGuest32(base_, ctx_.r1.u32 + 84u + 8u * static_cast<uint32_t>(n - 9));
    }
  }
  GuestPtr Pointer(int n) const { return MakeGuestPtr(base_, Word(n)); }
  std::string_view String(int n) const { return GuestString(Pointer(n)); }

  // The export's 32-bit result, zero-extended into r3.
  void Result(uint32_t value) const { ctx_.r3.u64 = value; }

 private:
  PPCContext& ctx_;
  uint8_t* base_;
};

// A real handler: the pre-hook (true: the call was completed elsewhere), the
// implementation, which writes the result, then the post-hook. A call that
// ends its thread (ExTerminateThread, or a wait, delay or APC delivery that
// meets the title's termination) unwinds through here without the post-hook:
// the thread's kernel call never returns to the title.
template <typename Body>
inline void RunExport(const char* name, PPCContext& ctx, uint8_t* base, Body&& body) {
  if (gpu::host::KernelPreHook(name, ctx)) return;
  body(ExportCall(ctx, base));
  gpu::host::KernelPostHook(name, ctx);
}

// A stub handler's effect: one warning "{} STUB" with the handler's name and
// source location; no register and no guest memory is touched.
void LogStub(const char* name, const char* file, int line);

inline void RunStub(const char* name, PPCContext& ctx, const char* file, int line) {
  if (gpu::host::KernelPreHook(name, ctx)) return;
  LogStub(name, file, line);
  gpu::host::KernelPostHook(name, ctx);
}

}  // namespace vantor::kernel::xboxkrnl

// The signature of a handler definition. Handlers are kept out of the
// executable's dynamic symbols: the runtime library exports handlers of its
// own under some of the same names (the module libraries bind to those), and
// each side must reach its own.
#define VANTOR_KERNEL_HANDLER(name) \
  extern "C" __attribute__((visibility("hidden"))) void name(PPCContext& ctx, uint8_t* base)

// Defines the handler __imp__<export>; the braces that follow are its body,
// with `call` the ExportCall of this kernel call.
#define VANTOR_KERNEL_EXPORT(export_name)                                                    \
  static void vantor_export_body_##export_name(const ::vantor::kernel::xboxkrnl::ExportCall& call); \
  VANTOR_KERNEL_HANDLER(__imp__##export_name) {                                              \
    ::vantor::kernel::xboxkrnl::RunExport("__imp__" #export_name, ctx, base,                 \
                                          &vantor_export_body_##export_name);                \
  }                                                                                          \
  static void vantor_export_body_##export_name(                                              \
      [[maybe_unused]] const ::vantor::kernel::xboxkrnl::ExportCall& call)

// Defines the logged stub __imp__<export>.
#define VANTOR_KERNEL_STUB(export_name)                                                      \
  VANTOR_KERNEL_HANDLER(__imp__##export_name) {                                              \
    (void)base;                                                                              \
    ::vantor::kernel::xboxkrnl::RunStub("__imp__" #export_name, ctx, __FILE__, __LINE__);    \
  }

// One row of the by-name registry for the handler of an export.
#define VANTOR_EXPORT_ROW(export_name) \
  ::vantor::kernel::xboxkrnl::ExportHandlerEntry { "__imp__" #export_name, &__imp__##export_name }
