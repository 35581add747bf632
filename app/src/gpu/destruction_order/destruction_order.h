// The renderer's destruction-order tracking: counts the guest frees of the
// threads it tracks.
#pragma once

namespace gpu::destruction_order {

// Counts one guest free for the calling thread, when it is tracked.
void NoteFree();

}  // namespace gpu::destruction_order
