// The stand-in title's two guest shaders and its vertex declaration: the one
// table of their bytes. The shader creation routines copy them into guest
// memory; the shader package's title fixtures hold the same words (a test
// keeps them equal).
#pragma once

#include <array>
#include <cstdint>

namespace title_shaders {

// Big-endian words, as they lie in guest memory.
inline constexpr std::array<uint32_t, 9> kVertexMicrocode = {
    0x00052001, 0x00002000, 0x00000000, 0x00000000, 0x00390A88, 0x00000000, 0x00001000, 0x00250B08, 0x00000000};
inline constexpr std::array<uint32_t, 18> kVertexContainer = {
    0x00000000, 0x00000048, 0x00000048, 0x00000000, 0x00000000, 0x00000000, 0x0000001C, 0x00000000, 0x00000024,
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000002, 0x00000000, 0x00000001, 0x00005002};
inline constexpr std::array<uint32_t, 6> kPixelMicrocode = {0x00011001, 0x00002000, 0x00000000,
                                                            0x00000001, 0x0F1FF000, 0x00004000};
inline constexpr std::array<uint32_t, 28> kPixelContainer = {
    0x00000000, 0x00000070, 0x00000070, 0x00000000, 0x00000028, 0x00000000, 0x0000001C,
    0x00000000, 0x00000018, 0x00000000, 0x43544142, 0x00000000, 0x00000000, 0x00000000,
    0x00000001, 0x0000001C, 0x00000000, 0x00000000, 0x00000030, 0x00030000, 0x00010000,
    0x00000034, 0x00000000, 0x73300000, 0x0004000C, 0x00000000, 0x00000000, 0x00000000};

// The start screen's pair: the same containers, beginning with the title's
// container tags as its start-screen shaders carry them, the vertex shader
// fetching POSITION0 and TEXCOORD0 as two 32-bit floats each from one 16-byte
// stream.
inline constexpr std::array<uint32_t, 9> kStartVertexMicrocode = {
    0x00052001, 0x00002000, 0x00000000, 0x00000000, 0x00250B08, 0x00000000, 0x00001000, 0x00250B08, 0x00000000};
template <std::size_t N>
constexpr std::array<uint32_t, N> Tagged(std::array<uint32_t, N> words, uint32_t tag) {
  words[0] = tag;
  return words;
}
inline constexpr std::array<uint32_t, 18> kStartVertexContainer = Tagged(kVertexContainer, 0x102A1101);
inline constexpr std::array<uint32_t, 6> kStartPixelMicrocode = kPixelMicrocode;
inline constexpr std::array<uint32_t, 28> kStartPixelContainer = Tagged(kPixelContainer, 0x102A1100);

// The tour's vertex shader: the scene's vertex fetches, then a 2D fetch of
// the vertex texture on constant 16 (its microcode 48 bytes, its container
// tagged as the title's own).
inline constexpr std::array<uint32_t, 12> kTourVertexMicrocode = {
    0x00153001, 0x00002000, 0x00000000, 0x00000000, 0x00390A88, 0x00000000,
    0x00001000, 0x00250B08, 0x00000000, 0x01000001, 0x0F1FF000, 0x00000000};
inline constexpr std::array<uint32_t, 18> kTourVertexContainer = [] {
  std::array<uint32_t, 18> words = Tagged(kVertexContainer, 0x102A1102);
  words[8] = static_cast<uint32_t>(4 * kTourVertexMicrocode.size());
  return words;
}();

// The tour's vertex shader with a one-dimensional vertex texture: the tour's
// words, its texture fetch on constant 17, its container tagged apart.
inline constexpr std::array<uint32_t, 12> kTour1DVertexMicrocode = [] {
  std::array<uint32_t, 12> words = kTourVertexMicrocode;
  words[9] = 0x01100001;
  return words;
}();
inline constexpr std::array<uint32_t, 18> kTour1DVertexContainer = Tagged(kTourVertexContainer, 0x102A1103);

// QUENMARK_STANDIN_SHADER=unknown: the scene's pixel shader as another build
// of the title leaves it, its container's last word a build tag the shader
// package has never seen.
inline constexpr std::array<uint32_t, 28> kUnknownPixelContainer = [] {
  std::array<uint32_t, 28> words = kPixelContainer;
  words[27] = 0x0B17D0A1;
  return words;
}();

// Where the creation routines put them.
inline constexpr uint32_t kVertexObject = 0x82081000;  // 872-byte header, then the container
inline constexpr uint32_t kPixelObject = 0x82081400;   // 40-byte header, then the container
inline constexpr uint32_t kVertexCodeBase = 0xA0100000;
inline constexpr uint32_t kPixelCodeBase = 0xA0100100;
inline constexpr uint32_t kVertexMicrocodePhysical = 0x00100000;
inline constexpr uint32_t kPixelMicrocodePhysical = 0x00100100;
inline constexpr uint32_t kStartVertexObject = 0x82082000;
inline constexpr uint32_t kStartPixelObject = 0x82082400;
inline constexpr uint32_t kStartVertexCodeBase = 0xA0100200;
inline constexpr uint32_t kStartPixelCodeBase = 0xA0100300;
inline constexpr uint32_t kStartVertexMicrocodePhysical = 0x00100200;
inline constexpr uint32_t kStartPixelMicrocodePhysical = 0x00100300;
inline constexpr uint32_t kTourVertexObject = 0x82083000;
inline constexpr uint32_t kTourVertexCodeBase = 0xA0100400;
inline constexpr uint32_t kTourVertexMicrocodePhysical = 0x00100400;
inline constexpr uint32_t kTour1DVertexObject = 0x82083400;
inline constexpr uint32_t kTour1DVertexCodeBase = 0xA0100500;
inline constexpr uint32_t kTour1DVertexMicrocodePhysical = 0x00100500;

// The vertex declaration in the stand-in's own format: the element count at
// +0, then one pair of words per element: (stream << 16 | byte offset) and
// (usage << 24 | usage index << 16); the declaration's tag word at +48.
inline constexpr uint32_t kDeclaration = 0x82081600;
inline constexpr uint32_t kDeclarationTag = 0x5A17D3C1;
inline constexpr std::array<uint32_t, 5> kDeclarationWords = {2, 0x00000000, 0x00000000, 0x0000000C, 0x05000000};
// The start screen's declaration: POSITION0 at 0, TEXCOORD0 at 8. Its start
// vertex shader keeps the tag at +0x28 of its object, as the title's shader
// cache does for a shader bound with its declaration.
inline constexpr uint32_t kStartDeclaration = 0x82082600;
inline constexpr uint32_t kStartDeclarationTag = 0x5A17D3C2;
inline constexpr std::array<uint32_t, 5> kStartDeclarationWords = {2, 0x00000000, 0x00000000, 0x00000008,
                                                                   0x05000000};

// The shader records the creation routines fill (+4: the new object).
inline constexpr uint32_t kVertexShaderRecord = 0x82081800;
inline constexpr uint32_t kPixelShaderRecord = 0x82081810;
inline constexpr uint32_t kStartVertexShaderRecord = 0x82081820;
inline constexpr uint32_t kStartPixelShaderRecord = 0x82081830;
inline constexpr uint32_t kTourVertexShaderRecord = 0x82081840;
inline constexpr uint32_t kTour1DVertexShaderRecord = 0x82081850;

}  // namespace title_shaders
