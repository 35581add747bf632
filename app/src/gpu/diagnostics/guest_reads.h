#pragma once
// Reads of title structures for the diagnostics: a bad title pointer gives an
// unreadable result instead of a fault. The program reads through the
// renderer's checked guest reader (gpu/host/guest_reads.h); tests hand in
// their own memory as the reader.

#include <cstdint>

namespace gpu {

// Copies `size` bytes at a guest address; false (nothing copied) when the
// range cannot be read.
using GuestReader = bool (*)(std::uint8_t* base, std::uint32_t address, void* destination, std::uint32_t size);
// The renderer's checked guest reader, as a GuestReader.
bool ReadCheckedGuest(std::uint8_t* base, std::uint32_t address, void* destination, std::uint32_t size);
// One big-endian word, in host order.
bool ReadGuestWord(GuestReader read, std::uint8_t* base, std::uint32_t address, std::uint32_t& word);
// `count` big-endian words, in host order.
bool ReadGuestWords(GuestReader read, std::uint8_t* base, std::uint32_t address, std::uint32_t* words,
                    std::uint32_t count);

}  // namespace gpu
