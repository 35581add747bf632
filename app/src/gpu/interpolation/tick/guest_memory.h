#pragma once
// Checked big-endian access to guest memory for the interpolation hooks: every
// address a hook takes from a guest word is read or written only when its whole
// range is committed (a raw access to an uncommitted page crashes). The memory
// is the calling guest thread's, or the renderer's on a host thread.

#include <cstdint>

namespace gpu::tick {

bool ReadGuest16(std::uint32_t address, std::uint16_t& value);
bool ReadGuest32(std::uint32_t address, std::uint32_t& value);
bool ReadGuest64(std::uint32_t address, std::uint64_t& value);
bool ReadGuestFloat(std::uint32_t address, float& value);
// A word that cannot be read is 0 (the title's "none").
std::uint32_t GuestWordOrZero(std::uint32_t address);

// Writes only when the whole range is committed and writable.
bool WriteGuest32(std::uint32_t address, std::uint32_t value);
bool WriteGuest64(std::uint32_t address, std::uint64_t value);
bool WriteGuestFloat(std::uint32_t address, float value);
// count host-order words written big-endian from address on.
bool WriteGuestWords(std::uint32_t address, const std::uint32_t* words, std::uint32_t count);
bool ReadGuestWords(std::uint32_t address, std::uint32_t* words, std::uint32_t count);

}  // namespace gpu::tick
