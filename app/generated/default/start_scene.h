// The stand-in title's start screen (QUENMARK_STANDIN_SCENE=start): five
// draws of the start sequence per frame from the title's start routine, four
// in the same red and a white one, over a 1024 x 256 atlas; and the rows of
// QUENMARK_STANDIN_MUTATE, each breaking one item a start draw must meet.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <vantor/ppc_context.h>

#include "ppc_config.h"

namespace start_scene {

// The start routine's call site of DrawIndexedVertices and of the producer.
inline constexpr uint32_t kDrawReturn = 0x82108330;
inline constexpr uint32_t kDraws = 5;
inline constexpr uint32_t kPrimitive = 4;  // triangle list
inline constexpr uint32_t kIndexCount = 96;
inline constexpr uint32_t kVertexCount = 64;

// Guest memory of the scene (inside the title's physical arena).
inline constexpr uint32_t kVertexData = 0xA0103000;  // 64 vertices of 16 bytes: x, y, u, v
inline constexpr uint32_t kVertexStride = 16;
inline constexpr uint32_t kIndexData = 0xA0104000;   // 96 16-bit indices
inline constexpr uint32_t kAtlas = 0xA05B0000;       // 1024 x 256 texels, one byte each, past the frame texture
inline constexpr uint32_t kAtlasBytes = 1024 * 256;
inline constexpr uint32_t kIndexHeader = PPC_DATA_BASE + 0xE00;

// Fetch constant 0 of the start draws: the atlas (word 1 gets its physical base).
inline constexpr std::array<uint32_t, 6> kAtlasFetch = {0x08000002, 0x00000002, 0x001FE3FF,
                                                        0x00A80248, 0x00000003, 0x00000218};

// The reference colours of the five draws (c40 as IEEE single bit patterns):
// four reds of 0.75 and then white.
inline constexpr std::array<uint32_t, 4> kRed = {0x3F400000, 0x00000000, 0x80000000, 0x3F800000};
inline constexpr std::array<uint32_t, 4> kWhite = {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};
// c0.w of the five draws, in draw order.
inline constexpr std::array<uint32_t, 5> kPositionW = {0xBF7E0A3D, 0xBF80051F, 0xBF7FA3D7, 0xBF7E70A4, 0xBF7F0A3D};

// QUENMARK_STANDIN_MUTATE: one row breaks one item of the start draws.
// "position-w" leaves the signature whole and gives draw 2 another c0.w.
enum class Mutation { kNone, kCallSite, kIndexCount, kPrimitive, kAtlasFetch, kScale, kOffset, kColour, kPositionW };
inline Mutation MutationFor(std::string_view row) {
  if (row == "call-site") return Mutation::kCallSite;
  if (row == "index-count") return Mutation::kIndexCount;
  if (row == "primitive") return Mutation::kPrimitive;
  if (row == "atlas-fetch") return Mutation::kAtlasFetch;
  if (row == "scale") return Mutation::kScale;
  if (row == "offset") return Mutation::kOffset;
  if (row == "colour") return Mutation::kColour;
  if (row == "position-w") return Mutation::kPositionW;
  return Mutation::kNone;
}

}  // namespace start_scene

// One frame of the start screen between the scene's BeginTiling and EndTiling
// (ppc_recomp.start.cpp).
void StartScreenFrame(PPCContext& ctx, uint8_t* base);
// The start screen's shader lookups and its material (ppc_recomp.materials.cpp).
void StartScreenMaterial(PPCContext& ctx, uint8_t* base);
