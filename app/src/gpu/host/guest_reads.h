#pragma once
// The renderer's one checked reader of guest memory. Every address the
// renderer takes from a title word is read only when its whole range is
// committed and readable: a raw read of an unmapped page faults in the host.
// Addresses in the 0xE0000000 window land on their physical pages (the
// window's heap carries the 0x1000 offset of its host view).

#include <cstdint>

namespace vantor::memory {
class Memory;
}

namespace gpu::host {

// Copies length bytes from a guest address when the whole range is committed
// and readable; false (nothing copied) otherwise.
bool ReadGuestMemory(vantor::memory::Memory* memory, std::uint32_t address, void* destination,
                     std::uint64_t length);
// The calling guest thread's memory; on a host thread the renderer's.
vantor::memory::Memory* CallingGuestMemory();
// Through CallingGuestMemory.
bool ReadGuestBytes(std::uint32_t address, void* destination, std::uint64_t length);
// `count` big-endian words, in host order.
bool ReadGuestWords(std::uint32_t address, std::uint32_t* words, std::uint32_t count);
bool ReadGuestWord(std::uint32_t address, std::uint32_t& word);

}  // namespace gpu::host
