/*
 * Merges constant payloads into the shadows in two passes: Acceptable walks a whole payload
 * without writing, then Apply copies it without checks. Apply must therefore run only on a payload
 * that Acceptable has passed.
 */
#include "gpu/backend/constant_shadow.h"

#include <cstring>

namespace gpu {
namespace {

constexpr std::size_t kRegisters = kConstantShadowBytes / kConstantRegisterBytes;
constexpr std::size_t kRunHeaderBytes = 4;

// Copying the bytes avoids an unaligned read, and the value is taken in the host's byte order.
std::uint16_t ReadU16(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// A full block of 4096 bytes only together with no deltas; otherwise only
// well-formed delta runs that stay inside the shadow and the span.
bool Acceptable(std::span<const std::uint8_t> full, std::span<const std::uint8_t> delta) {
  if (full.size() == kConstantShadowBytes) return delta.empty();
  if (!full.empty()) return false;
  std::size_t at = 0;
  while (delta.size() - at >= kRunHeaderBytes) {
    const std::size_t first = ReadU16(delta.data() + at);
    const std::size_t count = ReadU16(delta.data() + at + 2);
    // Both values are widened before the sum, so it cannot wrap. Of 256 registers, a run from 250
    // may cover 6 but not 7.
    if (count == 0 || first + count > kRegisters) return false;
    const std::size_t bytes = count * kConstantRegisterBytes;
    if (delta.size() - at - kRunHeaderBytes < bytes) return false;
    at += kRunHeaderBytes + bytes;
  }
  // One to three bytes left after the last run are too few for a header, so the payload is
  // refused.
  return at == delta.size();
}

// Applies a payload that Acceptable passed.
void Apply(std::span<const std::uint8_t> full, std::span<const std::uint8_t> delta,
           std::uint8_t (&shadow)[kConstantShadowBytes]) {
  if (full.size() == kConstantShadowBytes) {
    std::memcpy(shadow, full.data(), kConstantShadowBytes);
    return;
  }
  for (std::size_t at = 0; at < delta.size();) {
    const std::size_t first = ReadU16(delta.data() + at);
    const std::size_t bytes = ReadU16(delta.data() + at + 2) * kConstantRegisterBytes;
    // A run with first 2 and count 3 copies 48 bytes to offset 32 and moves on by 52. Where runs
    // overlap, the later one wins.
    std::memcpy(shadow + first * kConstantRegisterBytes, delta.data() + at + kRunHeaderBytes, bytes);
    at += kRunHeaderBytes + bytes;
  }
}

}  // namespace

bool MergeConstants(std::span<const std::uint8_t> full, std::span<const std::uint8_t> delta,
                    std::uint8_t (&shadow)[kConstantShadowBytes]) {
  if (!Acceptable(full, delta)) return false;
  Apply(full, delta, shadow);
  return true;
}

bool MergeDrawConstants(std::span<const std::uint8_t> vertex_full, std::span<const std::uint8_t> vertex_delta,
                        std::span<const std::uint8_t> pixel_full, std::span<const std::uint8_t> pixel_delta,
                        std::uint8_t (&vertex_shadow)[kConstantShadowBytes],
                        std::uint8_t (&pixel_shadow)[kConstantShadowBytes]) {
  // Both payloads are checked before either shadow is written; merging one stage at a time could
  // leave a refused draw half applied.
  if (!Acceptable(vertex_full, vertex_delta) || !Acceptable(pixel_full, pixel_delta)) return false;
  Apply(vertex_full, vertex_delta, vertex_shadow);
  Apply(pixel_full, pixel_delta, pixel_shadow);
  return true;
}

}  // namespace gpu
