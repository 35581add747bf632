#include "gpu/frees_ring/frees_ring.h"

namespace gpu {

// Placeholder: the frees ring comes with the renderer diagnostics; until then
// no free is recorded.
void RecordGuestFree(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

}  // namespace gpu
