#pragma once
// SMOL-V: a lossless, byte-oriented re-encoding of SPIR-V modules.
//
// SPIR-V words are in host order on both sides (the magic must read 0x07230203);
// every fixed 4-byte field of SMOL-V is little-endian. The encoder always writes
// encoding version 1; the decoder reads versions 0 and 1.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace smolv {

using ByteArray = std::vector<std::uint8_t>;

enum EncodeFlags : std::uint32_t {
  kEncodeFlagNone = 0,
  // Drop debug instructions (OpSource*, OpName, OpMemberName, OpString, OpLine,
  // OpNoLine, OpModuleProcessed). The filter, when given, keeps the OpName
  // instructions whose name it accepts.
  kEncodeFlagStripDebugInfo = 1,
};

enum DecodeFlags : std::uint32_t {
  kDecodeFlagNone = 0,
  // Read an encoding-version-0 input as the 2016-08-31 variant of the format.
  kDecodeFlagUse20160831AsZeroVersion = 1,
};

// Returns true to keep an OpName instruction with this name while stripping.
using StripOpNameFilterFunc = bool (*)(const char* name);

// Appends the SMOL-V form of a SPIR-V module to out_smolv. False (out_smolv
// left as it was) when the input is not a well-formed SPIR-V 1.0-1.6 module.
bool Encode(const void* spirv_data, std::size_t spirv_size, ByteArray& out_smolv,
            std::uint32_t flags = kEncodeFlagNone, StripOpNameFilterFunc strip_filter = nullptr);

// Size in bytes of the SPIR-V module a SMOL-V buffer decodes to, or 0 when the
// buffer does not start with a valid SMOL-V header.
std::size_t GetDecodedBufferSize(const void* smolv_data, std::size_t smolv_size);

// Decodes a SMOL-V buffer into spirv_output, which must hold at least
// GetDecodedBufferSize bytes. True only when exactly that many bytes were produced.
bool Decode(const void* smolv_data, std::size_t smolv_size, void* spirv_output, std::size_t spirv_output_size,
            std::uint32_t flags = kDecodeFlagNone);

}  // namespace smolv
