/*
 * Maps a guest texture format to the record that says how the host stores it. Two constant tables
 * hold the records, and index arrays built at compile time make each lookup a single array read.
 * Returned pointers refer to static data and stay valid.
 */
#include "gpu/resources/texture_formats.h"

#include <span>

namespace gpu {
namespace {

constexpr TextureFormatInfo kNative[] = {
    {2, 61, 1, 1, 1, 0, {0, 0, 0}, kConvertNone, 0},
    {4, 85, 1, 2, 2, 0, {1, 2, 2}, kConvertSwap565, 0},
    {6, 28, 1, 4, 4, 0, {1, 2, 3}, kConvertNone, 0},
    {18, 71, 4, 8, 8, 0, {1, 2, 3}, kConvertNone, 0},
    {20, 77, 4, 16, 16, 0, {1, 2, 3}, kConvertNone, 0},
    {22, 41, 1, 4, 4, 0, {0, 0, 0}, kConvertDepth24, 1},
    {23, 41, 1, 4, 4, 0, {0, 0, 0}, kConvertDepth24Float, 1},
    {32, 10, 1, 8, 8, 0, {1, 2, 3}, kConvertNone, 1},
    {36, 41, 1, 4, 4, 0, {0, 0, 0}, kConvertNone, 1},
    {37, 16, 1, 8, 8, 0, {1, 1, 1}, kConvertNone, 1},
    {38, 2, 1, 16, 16, 0, {1, 2, 3}, kConvertNone, 1},
    {49, 83, 4, 16, 16, 0, {1, 1, 1}, kConvertNone, 0},
    {60, 49, 4, 8, 2, 0, {1, 1, 1}, kConvertCtx1, 0},
};

// Used when a block format has to be stored as plain texels. The guest size is still per block
// while the host size is per decoded texel: 8 and 4 for format 18.
constexpr TextureFormatInfo kDecompressing[] = {
    {18, 28, 4, 8, 4, 0, {1, 2, 3}, kConvertDxt1, 0},
    {20, 28, 4, 16, 4, 0, {1, 2, 3}, kConvertDxt5, 0},
    {49, 49, 4, 16, 2, 0, {1, 1, 1}, kConvertDxn, 0},
};

// One signed-byte index per guest format into a record table, -1 for none.
template <std::size_t N>
constexpr std::array<std::int8_t, 64> IndexOf(const TextureFormatInfo (&table)[N]) {
  std::array<std::int8_t, 64> index{};
  index.fill(-1);
  // Guest formats must be below 64 and unique within a table, since a later duplicate would hide
  // the earlier record.
  for (std::size_t i = 0; i < N; ++i) index[table[i].guest_format] = static_cast<std::int8_t>(i);
  return index;
}

constexpr auto kNativeIndex = IndexOf(kNative);
constexpr auto kDecompressingIndex = IndexOf(kDecompressing);

}  // namespace

const TextureFormatInfo* FindTextureFormat(std::uint32_t guest_format, bool decompress) {
  if (guest_format >= 64) return nullptr;
  const std::int8_t at = (decompress ? kDecompressingIndex : kNativeIndex)[guest_format];
  if (at < 0) return nullptr;
  return decompress ? &kDecompressing[at] : &kNative[at];
}

// Kinds 4 to 7 are exactly those that give 1 here, so renumbering the conversion kinds would break
// this test.
bool IsBlockDecodeKind(std::uint8_t kind) { return (kind >> 2) == 1; }

bool IsBlockCompressedHostFormat(std::uint32_t host_format) {
  return host_format == 71 || host_format == 77 || host_format == 83;
}

}  // namespace gpu
