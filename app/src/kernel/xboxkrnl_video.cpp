// The video exports a title calls at start and once per frame.
#include <atomic>
#include <cstring>

#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/system/graphics_system.h>
#include <vantor/system/kernel_state.h>

#include "kernel/guest_access.h"
#include "kernel/kernel_exports.h"

namespace vantor::kernel::xboxkrnl {
namespace {

constexpr uint32_t kPacketWords = 64;
constexpr uint32_t kFetchConstantWords = 6;
constexpr uint32_t kInvalidPhysical = 0xFFFFFFFFu;

spdlog::logger* KernelLog() {
  static const LogCategoryId id = RegisterLogCategory("krnl");
  return GetLoggerRaw(id);
}

std::atomic<bool> interrupt_callback_warned{false};

}  // namespace

uint32_t VdInitializeEngines_entry() { return 1; }

void VdSetGraphicsInterruptCallback_entry(uint32_t callback, uint32_t user_data) {
  system::KernelState* kernel = system::kernel_state();
  if (system::IGraphicsSystem* graphics = kernel ? kernel->graphics_system() : nullptr) {
    graphics->SetInterruptCallback(callback, user_data);
    return;
  }
  // Without a graphics system the call is ignored, and said so once.
  if (!interrupt_callback_warned.exchange(true)) {
    if (auto* log = KernelLog()) {
      log->warn("{}: no GPU emulation loaded (gpu_plugin not set); call ignored", "VdSetGraphicsInterruptCallback");
    }
  }
}

void VdSwap_entry(uint8_t* base, uint32_t packet_buffer, uint32_t fetch_constant, uint32_t word_9,
                  uint32_t word_10) {
  if (!packet_buffer || !fetch_constant) return;
  uint32_t constant[kFetchConstantWords];
  for (uint32_t i = 0; i < kFetchConstantWords; ++i) constant[i] = LoadGuest32(base, fetch_constant + i * 4);
  const uint32_t front_buffer = constant[1] & ~0xFFFu;
  system::KernelState* kernel = system::kernel_state();
  const uint32_t physical =
      kernel && kernel->memory() ? kernel->memory()->GetPhysicalAddress(front_buffer) : kInvalidPhysical;
  if (physical == kInvalidPhysical) {
    if (auto* log = KernelLog()) log->error("VdSwap: Invalid front buffer virtual address 0x{:08X}", front_buffer);
    return;
  }
  constant[1] = (constant[1] & 0xFFFu) | (physical & ~0xFFFu);

  std::memset(GuestPointer(base, packet_buffer), 0, kPacketWords * 4);
  StoreGuest32(base, packet_buffer, 0x00054800u);
  for (uint32_t i = 0; i < kFetchConstantWords; ++i) StoreGuest32(base, packet_buffer + (1 + i) * 4, constant[i]);
  StoreGuest32(base, packet_buffer + 7 * 4, 0xC0036400u);
  StoreGuest32(base, packet_buffer + 8 * 4, 0x53574150u);  // "SWAP"
  StoreGuest32(base, packet_buffer + 9 * 4, physical);
  // The two argument words are copied byte for byte.
  std::memcpy(GuestPointer(base, packet_buffer + 10 * 4), GuestPointer(base, word_9), 4);
  std::memcpy(GuestPointer(base, packet_buffer + 11 * 4), GuestPointer(base, word_10), 4);
  for (uint32_t i = 12; i < kPacketWords; ++i) StoreGuest32(base, packet_buffer + i * 4, 0x80000000u);
}

}  // namespace vantor::kernel::xboxkrnl

PPC_FUNC_IMPL(__imp__VdInitializeEngines) {
  (void)base;
  ctx.r3.u64 = vantor::kernel::xboxkrnl::VdInitializeEngines_entry();
}

PPC_FUNC_IMPL(__imp__VdSetGraphicsInterruptCallback) {
  (void)base;
  vantor::kernel::xboxkrnl::VdSetGraphicsInterruptCallback_entry(ctx.r3.u32, ctx.r4.u32);
}

// Arguments 9 and 10 are on the guest stack, at r1 + 0x54 and r1 + 0x5C.
PPC_FUNC_IMPL(__imp__VdSwap) {
  using namespace vantor::kernel::xboxkrnl;
  const uint32_t word_9 = LoadGuest32(base, ctx.r1.u32 + 0x54);
  const uint32_t word_10 = LoadGuest32(base, ctx.r1.u32 + 0x5C);
  VdSwap_entry(base, ctx.r3.u32, ctx.r4.u32, word_9, word_10);
}
