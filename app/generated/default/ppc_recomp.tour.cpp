// Translated steps of the title's tour (stand-in output of the recompiler);
// see tour_scene.h.
#include <cstdlib>
#include <string_view>

#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "tour_scene.h"

namespace tour_scene {
namespace {

using namespace scene_data;

constexpr uint32_t kFrameCount = PPC_DATA_BASE + 0xD00;  // frames the title's loop has finished

// The title rewrites its quad's texture in place, texel by texel in the
// console's tiled order, with plain stores of its own code: nothing tells the
// renderer but the pages' write watch.
void RewriteTexture(uint8_t* base) {
  const uint32_t texels = kTextureFetch[1] & 0xFFFFF000u;
  const uint32_t pitch = ((kTextureFetch[0] >> 22) & 0x1FF) * 32;
  for (uint32_t y = 0; y < kTextureSize; ++y) {
    for (uint32_t x = 0; x < kTextureSize; ++x) PPC_STORE_U32(texels + TiledOffset(x, y, pitch, 2), kWrittenTexel);
  }
}

}  // namespace

bool Selected() {
  static const bool tour = [] {
    const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
    return scene != nullptr && std::string_view(scene) == "tour";
  }();
  return tour;
}

void BeforeQuad(PPCContext& ctx, uint8_t* base) {
  (void)ctx;
  if (PPC_LOAD_U32(kFrameCount) == kTexelWriteFrame) RewriteTexture(base);
}

}  // namespace tour_scene
