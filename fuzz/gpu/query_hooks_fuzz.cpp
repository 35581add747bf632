// Arbitrary query objects, flags, fences and tile counters through the query
// hooks on an owned device: every answer is ready (0) or not ready (1), and
// nothing outside the query, its tile blocks and the data buffer is touched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gpu/host/device_owner.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/resources/queries.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/thread_state.h"

namespace {

// Setup follows an order: the owner adopts the device record and is published, then the native
// renderer is switched on, all before the first hook call. The guest objects are allocated once
// and rewritten by each input.
struct Guest {
  vantor::memory::Memory memory;
  std::uint32_t device = 0, query = 0, data = 0, completed = 0, tiles = 0;
  std::unique_ptr<vantor::runtime::ThreadState> thread;
  std::unique_ptr<gpu::DeviceOwner> owner;
  Guest() {
    if (!memory.Initialize()) std::abort();
    device = memory.SystemHeapAlloc(24576, 128);
    query = memory.SystemHeapAlloc(160, 64);
    data = memory.SystemHeapAlloc(128, 64);
    completed = memory.SystemHeapAlloc(4, 4);
    if (!memory.LookupHeap(0xC0000000)->Alloc(30 * 64, 0x1000, 3, 4, false, &tiles)) std::abort();
    thread = std::make_unique<vantor::runtime::ThreadState>(&memory, 1);
    vantor::runtime::ThreadState::Bind(thread.get());
    owner = std::make_unique<gpu::DeviceOwner>(gpu::host::Reviewed());
    owner->AdoptForTest(&memory, device, 1, 14, 0);
    owner->PublishForTest();
    gpu::PublishDeviceOwner(owner.get());
    gpu::host::SwitchNativeRendererOn();
  }
  // Swaps the value into the guest's big-endian order, so fields can be given as host integers.
  void Store(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(address), value);
  }
};

// Handed to both hooks as their function argument; reaching it aborts, so the hooks must answer by
// themselves.
void NeverRuns(PPCContext&, std::uint8_t*) { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Guest guest;
  std::uint32_t fields[12] = {};
  // Missing bytes of a short input stay zero.
  std::memcpy(fields, data, std::min(size, sizeof(fields)));
  guest.Store(guest.query, guest.device);
  // Gives a value from 8 to 11.
  guest.Store(guest.query + 4, 8 + fields[0] % 4);
  *guest.memory.TranslateVirtual(guest.query + 20) = static_cast<std::uint8_t>(fields[1]);
  guest.Store(guest.query + 24, fields[2]);
  // Thirty pointers fill offsets 28 to 147, right up to the count stored at 148.
  for (std::uint32_t k = 0; k < 30; ++k) guest.Store(guest.query + 28 + 4 * k, guest.tiles + 64 * k);
  // The remainder runs from 0 to 30, so the count never exceeds the thirty pointers.
  guest.Store(guest.query + 148, fields[3] % 31);
  // The device holds the address of the completed word, not its value, which is stored separately.
  guest.Store(guest.device + 10896, guest.completed);
  guest.Store(guest.completed, fields[4]);
  guest.Store(guest.device + 10908, fields[5]);
  *guest.memory.TranslateVirtual(guest.device + 10940) = static_cast<std::uint8_t>(fields[6]);
  *guest.memory.TranslateVirtual(guest.device + 10941) = static_cast<std::uint8_t>(fields[6] >> 8);
  guest.Store(guest.device + 12740, fields[7] % 31);
  // Only one block is refilled per input; the others keep their earlier contents.
  std::memcpy(guest.memory.TranslateVirtual(guest.tiles + 64 * (fields[8] % 30)), data,
              std::min<std::size_t>(size, 64));
  PPCContext ctx{};
  ctx.r3.u64 = guest.query;
  ctx.r4.u64 = fields[9] & 3;
  gpu::QueryIssueHook(ctx, guest.memory.virtual_membase(), &NeverRuns);
  if (ctx.r3.u64 != 0) std::abort();
  // The issue hook left its answer in r3, so the query must be loaded again.
  ctx.r3.u64 = guest.query;
  // Half of the field values pass a null data buffer.
  ctx.r4.u64 = (fields[10] & 1) ? guest.data : 0;
  ctx.r5.u64 = fields[11];
  gpu::QueryGetDataHook(ctx, guest.memory.virtual_membase(), &NeverRuns);
  if (ctx.r3.u64 > 1) std::abort();
  return 0;
}
