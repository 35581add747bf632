// The ultra-wide patch: rewrites the title's projection constant (9/16 as
// shipped) to 1 / aspect for target aspects wider than 16:9.
#pragma once

#include <cstdint>

namespace quenmark::ultrawide {

// Guest address of the title's single-precision projection constant.
inline constexpr uint32_t kProjectionConstantAddress = 0x826F5108u;
// Its shipped value, 0.5625, as big-endian bits.
inline constexpr uint32_t kShippedFactorBits = 0x3F100000u;

// Applies the setting's aspect to the constant in guest memory (base: host
// address of guest address 0). Every outcome is logged.
void ApplyTargetAspect(uint8_t* base);
void UpdateUltrawideProjectionFactor(uint8_t* base);

// The bits of the factor this process last wrote (0x3F100000 before any write).
uint32_t LastWrittenFactorBits();

}  // namespace quenmark::ultrawide
