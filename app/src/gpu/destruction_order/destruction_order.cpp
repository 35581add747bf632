#include "gpu/destruction_order/destruction_order.h"

namespace gpu::destruction_order {

// Placeholder: the tracking comes with the renderer host; until then no thread
// is tracked.
void NoteFree() {}

}  // namespace gpu::destruction_order
