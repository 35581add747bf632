// Translated routines of the title's shader creation and vertex declaration
// patch (stand-in output of the recompiler).
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ppc_recomp_shared.h"
#include "title_shaders.h"
#include "tour_scene.h"

namespace {

using namespace title_shaders;

template <std::size_t N>
void StoreWords(uint8_t* base, uint32_t address, const std::array<uint32_t, N>& words) {
  for (std::size_t i = 0; i < N; ++i) PPC_STORE_U32(address + 4 * i, words[i]);
}

// The title's physical allocation of shader microcode, as its loader made it:
// the words go to guest physical memory.
template <std::size_t N>
void StorePhysical(uint8_t* base, uint32_t physical, const std::array<uint32_t, N>& words) {
  for (std::size_t i = 0; i < N; ++i) {
    vantor::store_and_swap<uint32_t>(base + 0x100000000ull + physical + 4 * i, words[i]);
  }
}

void MakeObject(PPCContext& ctx, uint8_t* base, uint32_t object, uint32_t header_bytes, uint32_t code_base_offset,
                uint32_t code_base) {
  for (uint32_t i = 0; i < header_bytes; i += 4) PPC_STORE_U32(object + i, 0);
  PPC_STORE_U32(object + code_base_offset, code_base);
  PPC_STORE_U32(ctx.r3.u32 + 4, object);
}

}  // namespace

// CreateVertexShader: r3 = the shader record that receives the object at +4,
// r4 = which of the title's vertex shaders (0 the scene's, 1 the start screen's,
// 2 the tour's, 3 the tour's with a one-dimensional vertex texture).
PPC_FUNC_IMPL(__imp__sub_820F5150) {
  if (ctx.r4.u32 == 3) {
    StorePhysical(base, kTour1DVertexMicrocodePhysical, kTour1DVertexMicrocode);
    MakeObject(ctx, base, kTour1DVertexObject, 872, 32, kTour1DVertexCodeBase);
    StoreWords(base, kTour1DVertexObject + 872, kTour1DVertexContainer);
  } else if (ctx.r4.u32 == 2) {
    StorePhysical(base, kTourVertexMicrocodePhysical, kTourVertexMicrocode);
    MakeObject(ctx, base, kTourVertexObject, 872, 32, kTourVertexCodeBase);
    StoreWords(base, kTourVertexObject + 872, kTourVertexContainer);
  } else if (ctx.r4.u32 == 1) {
    StorePhysical(base, kStartVertexMicrocodePhysical, kStartVertexMicrocode);
    MakeObject(ctx, base, kStartVertexObject, 872, 32, kStartVertexCodeBase);
    PPC_STORE_U32(kStartVertexObject + 0x28, kStartDeclarationTag);
    StoreWords(base, kStartVertexObject + 872, kStartVertexContainer);
  } else {
    StorePhysical(base, kVertexMicrocodePhysical, kVertexMicrocode);
    MakeObject(ctx, base, kVertexObject, 872, 32, kVertexCodeBase);
    StoreWords(base, kVertexObject + 872, kVertexContainer);
  }
  ctx.r3.u64 = 0;
}

// CreatePixelShader: r3 = the shader record that receives the object at +4,
// r4 as for CreateVertexShader. QUENMARK_STANDIN_SHADER=unknown gives the
// scene's pixel shader a container the shader package does not know.
PPC_FUNC_IMPL(__imp__sub_820F5348) {
  if (ctx.r4.u32 == 1) {
    StorePhysical(base, kStartPixelMicrocodePhysical, kStartPixelMicrocode);
    MakeObject(ctx, base, kStartPixelObject, 40, 24, kStartPixelCodeBase);
    StoreWords(base, kStartPixelObject + 40, kStartPixelContainer);
  } else {
    StorePhysical(base, kPixelMicrocodePhysical, kPixelMicrocode);
    MakeObject(ctx, base, kPixelObject, 40, 24, kPixelCodeBase);
    const char* shader = std::getenv("QUENMARK_STANDIN_SHADER");
    const bool unknown = shader != nullptr && std::string_view(shader) == "unknown";
    StoreWords(base, kPixelObject + 40, unknown ? kUnknownPixelContainer : kPixelContainer);
  }
  ctx.r3.u64 = 0;
}

// The vertex declaration patch: r3 = vertex shader object, r4 = its microcode
// words, r5 = declaration, r6 = the sixteen stream strides (words). Each
// declared element's fetch reads fetch constant 95 - stream with the stream's
// stride, at the element's offset.
PPC_FUNC_IMPL(sub_82140540) {
  const uint32_t container = ctx.r3.u32 + 872;
  const uint32_t header = container + PPC_LOAD_U32(container + 24);
  const uint32_t first = PPC_LOAD_U32(header + 24);
  const uint32_t count = PPC_LOAD_U32(header + 28);
  const uint32_t declared = PPC_LOAD_U32(ctx.r5.u32);
  for (uint32_t d = 0; d < declared; ++d) {
    const uint32_t place = PPC_LOAD_U32(ctx.r5.u32 + 4 + 8 * d);
    const uint32_t usage = PPC_LOAD_U32(ctx.r5.u32 + 8 + 8 * d) >> 16;
    const uint32_t stream = place >> 16, offset = place & 0xFFFF;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t entry = PPC_LOAD_U32(header + 36 + 4 * (first + i));
      if ((((entry >> 12) & 0xF) << 8 | ((entry >> 16) & 0xF)) != usage) continue;
      const uint32_t fetch = ctx.r4.u32 + 12 * (entry & 0xFFF);
      const uint32_t constant = 95 - stream;
      const uint32_t w0 = PPC_LOAD_U32(fetch) & ~((0x1Fu << 20) | (0x3u << 25));
      PPC_STORE_U32(fetch, w0 | ((constant / 3) << 20) | ((constant % 3) << 25));
      const uint32_t w2 = PPC_LOAD_U32(fetch + 8) & 0x80000000u;
      PPC_STORE_U32(fetch + 8, w2 | ((offset / 4) << 8) | PPC_LOAD_U8(ctx.r6.u32 + stream));
    }
  }
  ctx.r3.u64 = 0;
}

// Creates the title's shaders after its device (r3 unused): the scene's pair,
// then the start screen's; in the tour, the tour's two vertex shaders last.
PPC_FUNC_IMPL(sub_82010900) {
  const uint64_t return_address = ctx.lr;
  StoreWords(base, kDeclaration, kDeclarationWords);
  PPC_STORE_U32(kDeclaration + 48, kDeclarationTag);
  StoreWords(base, kStartDeclaration, kStartDeclarationWords);
  PPC_STORE_U32(kStartDeclaration + 48, kStartDeclarationTag);
  const struct {
    uint32_t vertex_record, pixel_record, which;
  } kPairs[] = {{kVertexShaderRecord, kPixelShaderRecord, 0}, {kStartVertexShaderRecord, kStartPixelShaderRecord, 1}};
  for (const auto& pair : kPairs) {
    ctx.r3.u64 = pair.vertex_record;
    ctx.r4.u64 = pair.which;
    ctx.lr = 0x82010910;
    sub_820F5150(ctx, base);
    ctx.r3.u64 = pair.pixel_record;
    ctx.r4.u64 = pair.which;
    ctx.lr = 0x82010920;
    sub_820F5348(ctx, base);
  }
  if (tour_scene::Selected()) {
    ctx.r3.u64 = kTourVertexShaderRecord;
    ctx.r4.u64 = 2;
    ctx.lr = 0x82010930;
    sub_820F5150(ctx, base);
    ctx.r3.u64 = kTour1DVertexShaderRecord;
    ctx.r4.u64 = 3;
    ctx.lr = 0x82010934;
    sub_820F5150(ctx, base);
  }
  ctx.lr = return_address;
}
