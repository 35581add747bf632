/*
 * Fetches title memory through a reader the caller passes in and turns its big-endian words into
 * host order.
 */
#include "gpu/diagnostics/guest_reads.h"

#include <vantor/byte_order.h>
#include <vantor/thread_state.h>

#include "gpu/host/guest_reads.h"
#include "gpu/host/renderer_selection.h"

namespace gpu {

bool ReadCheckedGuest(std::uint8_t*, std::uint32_t address, void* destination, std::uint32_t size) {
  // The base goes unused, because the host reader works from the guest address alone.
  return host::ReadGuestBytes(address, destination, size);
}

bool ReadGuestWord(GuestReader read, std::uint8_t* base, std::uint32_t address, std::uint32_t& word) {
  return ReadGuestWords(read, base, address, &word, 1);
}

bool ReadGuestWords(GuestReader read, std::uint8_t* base, std::uint32_t address, std::uint32_t* words,
                    std::uint32_t count) {
  // A failed read returns before the swap loop, so the words are not altered here.
  if (!read(base, address, words, 4 * count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) words[i] = vantor::byte_swap(words[i]);
  return true;
}

}  // namespace gpu
