#pragma once
// Small texts of the start probe's records: bytes and guest words as text,
// and one word of a host-order word list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


namespace gpu {

// Two lower-case hex digits per byte, high nibble first.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);
// `count` big-endian guest words from `address` as unsigned decimals joined
// by ","; words that cannot be read are written as 0.
std::string FormatGuestWords(std::uint8_t* base, std::uint32_t address, std::uint32_t count);
// The word at `index` (callers pass a valid index).
inline std::uint32_t StartWordAt(const std::uint32_t* words, std::size_t index) { return words[index]; }

}  // namespace gpu
