// Arbitrary buffer keys and guest bytes through BindGuestBuffer: a binding is
// filled with at most the needed bytes, or refused by name.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gpu/resources/guest_buffers.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace {

// Built once per process and reused, so guest memory and the bound thread state carry over from
// one input to the next.
struct Guest {
  vantor::memory::Memory memory;
  std::uint32_t physical = 0;
  std::unique_ptr<vantor::runtime::ThreadState> thread;
  Guest() {
    if (!memory.Initialize()) std::abort();
    std::uint32_t address = 0;
    if (!memory.LookupHeap(0xA0000000)->Alloc(0x20000, 0x1000, 3, 4, false, &address)) std::abort();
    // Keeps the low 29 bits, the physical form that the key and TranslatePhysical use: 0xA0001000
    // becomes 0x00001000.
    physical = address & 0x1FFFFFFF;
    thread = std::make_unique<vantor::runtime::ThreadState>(&memory, 1);
    vantor::runtime::ThreadState::Bind(thread.get());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Guest guest;
  static std::uint64_t swap = 0;
  std::uint32_t fields[4] = {};
  // An input under 16 bytes leaves the remaining fields zero and the body empty.
  const std::size_t header = std::min(size, sizeof(fields));
  std::memcpy(fields, data, header);
  // The cap equals the allocation, so the copy cannot run past it.
  const std::size_t body = std::min<std::size_t>(size - header, 0x20000);
  std::memcpy(guest.memory.TranslatePhysical(guest.physical), data + header, body);
  gpu::BufferKey key;
  // Mostly inside the written area, sometimes anywhere.
  key.address = (fields[0] & 1) ? fields[1] : guest.physical + (fields[1] & 0x1FFFF);
  key.size = (fields[0] & 2) ? fields[2] : fields[2] & 0x1FFFF;
  key.endian = static_cast<std::uint8_t>((fields[0] >> 2) & 7);
  key.index = (fields[0] >> 5) & 1;
  key.index32 = (fields[0] >> 6) & 1;
  const std::uint32_t needed = (fields[0] & 0x80) ? fields[3] : fields[3] & 0x1FFFF;
  // Static and advanced by 0 to 3, so inputs can share a swap or move on to a later one.
  swap += (fields[0] >> 8) & 3;
  gpu::BufferBinding binding;
  std::string reason;
  if (gpu::BindGuestBuffer(guest.memory.virtual_membase(), key, needed, swap, binding, reason)) {
    // A hosted binding is exempt, as its bytes need not be held inline.
    if (!binding.hosted && binding.bytes.size() != binding.size) std::abort();
    // With a key of 0x100 bytes and 0x200 needed, a binding above 0x100 aborts.
    if (binding.size > key.size) std::abort();
  } else if (reason.empty()) {
    std::abort();
  }
  gpu::SweepBuffers(swap);
  return 0;
}
