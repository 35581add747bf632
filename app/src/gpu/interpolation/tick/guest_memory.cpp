/*
 * Turns guest addresses into checked accesses and converts between the guest's big-endian order
 * and the host's. Single reads go through ReadSwapped and single writes through WriteSwapped,
 * which asks WritableHost for a pointer; WriteGuestWords checks its whole range once and then
 * stores word by word. A refused single read leaves the caller's value as it was, and a refused
 * write changes no guest memory.
 */
#include "gpu/interpolation/tick/guest_memory.h"

#include <bit>
#include <cstring>

#include "gpu/host/engine_init.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/renderer_selection.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu::tick {
namespace {

vantor::memory::Memory* CallingMemory() { return host::CallingGuestMemory(); }

template <typename T>
bool ReadSwapped(std::uint32_t address, T& value) {
  T raw{};
  if (!host::ReadGuestMemory(CallingMemory(), address, &raw, sizeof(T))) return false;
  value = vantor::byte_swap(raw);
  return true;
}

// The host address of a committed, writable range; null otherwise.
std::uint8_t* WritableHost(std::uint32_t address, std::uint32_t length) {
  vantor::memory::Memory* memory = CallingMemory();
  // The sum is taken in 64 bits so that it cannot wrap; a range ending exactly at 2^32 is refused
  // too, such as 4 bytes at 0xFFFFFFFC.
  if (address == 0 || memory == nullptr || length == 0 || std::uint64_t{address} + length >= (1ull << 32)) {
    return nullptr;
  }
  vantor::memory::BaseHeap* heap = memory->LookupHeap(address);
  if (heap == nullptr) return nullptr;
  // The end of the range is inclusive, hence length - 1; length 0 was refused above.
  const std::uint32_t access = heap->QueryCommittedRangeAccess(address, address + length - 1);
  if ((access & vantor::memory::kRangeAccessWrite) == 0) return nullptr;
  return memory->virtual_membase() + address + heap->host_address_offset();
}

template <typename T>
bool WriteSwapped(std::uint32_t address, T value) {
  std::uint8_t* host = WritableHost(address, sizeof(T));
  if (host == nullptr) return false;
  const T swapped = vantor::byte_swap(value);
  std::memcpy(host, &swapped, sizeof(T));
  return true;
}

}  // namespace

bool ReadGuest16(std::uint32_t address, std::uint16_t& value) { return ReadSwapped(address, value); }
bool ReadGuest32(std::uint32_t address, std::uint32_t& value) { return ReadSwapped(address, value); }
bool ReadGuest64(std::uint32_t address, std::uint64_t& value) { return ReadSwapped(address, value); }

// Swaps the bits as an integer and casts only the finished word, so NaN payloads and signed zeros
// survive.
bool ReadGuestFloat(std::uint32_t address, float& value) {
  std::uint32_t word = 0;
  if (!ReadSwapped(address, word)) return false;
  value = std::bit_cast<float>(word);
  return true;
}

std::uint32_t GuestWordOrZero(std::uint32_t address) {
  std::uint32_t value = 0;
  return ReadSwapped(address, value) ? value : 0;
}

bool WriteGuest32(std::uint32_t address, std::uint32_t value) { return WriteSwapped(address, value); }
bool WriteGuest64(std::uint32_t address, std::uint64_t value) { return WriteSwapped(address, value); }
bool WriteGuestFloat(std::uint32_t address, float value) {
  return WriteSwapped(address, std::bit_cast<std::uint32_t>(value));
}

bool WriteGuestWords(std::uint32_t address, const std::uint32_t* words, std::uint32_t count) {
  // A count of 0 gives length 0, which WritableHost refuses, so an empty write returns false.
  std::uint8_t* host = WritableHost(address, count * 4);
  if (host == nullptr) return false;
  for (std::uint32_t i = 0; i < count; ++i) vantor::store_and_swap<std::uint32_t>(host + 4 * i, words[i]);
  return true;
}

bool ReadGuestWords(std::uint32_t address, std::uint32_t* words, std::uint32_t count) {
  return host::ReadGuestWords(address, words, count);
}

}  // namespace gpu::tick
