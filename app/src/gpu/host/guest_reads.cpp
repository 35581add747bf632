#include "gpu/host/guest_reads.h"

#include "gpu/host/engine_init.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu::host {

bool ReadGuestMemory(vantor::memory::Memory* memory, std::uint32_t address, void* destination,
                     std::uint64_t length) {
  if (address == 0 || memory == nullptr || length == 0 || std::uint64_t{address} + length >= (1ull << 32)) {
    return false;
  }
  vantor::memory::BaseHeap* heap = memory->LookupHeap(address);
  if (heap == nullptr) return false;
  const auto last = static_cast<std::uint32_t>(address + length - 1);
  if ((heap->QueryCommittedRangeAccess(address, last) & vantor::memory::kRangeAccessRead) == 0) return false;
  const std::uint8_t* source = memory->virtual_membase() + address + heap->host_address_offset();
  __builtin_memcpy(destination, source, static_cast<std::size_t>(length));
  return true;
}

vantor::memory::Memory* CallingGuestMemory() {
  const auto* thread = vantor::runtime::ThreadState::Get();
  return thread != nullptr ? thread->memory() : RendererMemory();
}

bool ReadGuestBytes(std::uint32_t address, void* destination, std::uint64_t length) {
  return ReadGuestMemory(CallingGuestMemory(), address, destination, length);
}

bool ReadGuestWords(std::uint32_t address, std::uint32_t* words, std::uint32_t count) {
  if (!ReadGuestBytes(address, words, std::uint64_t{count} * 4)) return false;
  for (std::uint32_t i = 0; i < count; ++i) words[i] = vantor::byte_swap(words[i]);
  return true;
}

bool ReadGuestWord(std::uint32_t address, std::uint32_t& word) { return ReadGuestWords(address, &word, 1); }

}  // namespace gpu::host
