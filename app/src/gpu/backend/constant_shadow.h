#pragma once
// The float-constant shadows of the draws: one 4096-byte shadow (256 registers
// of four floats) per stage, updated by a full block or by delta runs.

#include <cstddef>
#include <cstdint>
#include <span>

namespace gpu {

inline constexpr std::size_t kConstantShadowBytes = 4096;
inline constexpr std::size_t kConstantRegisterBytes = 16;

// Applies one stage's payload: a full block of exactly 4096 bytes, or delta
// runs of {first register (u16), count (u16), count x 16 bytes} laid end to
// end. A refused payload leaves the shadow as it was.
bool MergeConstants(std::span<const std::uint8_t> full, std::span<const std::uint8_t> delta,
                    std::uint8_t (&shadow)[kConstantShadowBytes]);

// Both stages of one draw together: vertex then pixel. Nothing changes unless
// both payloads are accepted, so a refused draw leaves both shadows as they were.
bool MergeDrawConstants(std::span<const std::uint8_t> vertex_full, std::span<const std::uint8_t> vertex_delta,
                        std::span<const std::uint8_t> pixel_full, std::span<const std::uint8_t> pixel_delta,
                        std::uint8_t (&vertex_shadow)[kConstantShadowBytes],
                        std::uint8_t (&pixel_shadow)[kConstantShadowBytes]);

}  // namespace gpu
