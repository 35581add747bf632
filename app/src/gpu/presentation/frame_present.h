#pragma once
// One staged frame, shared between the swap, the stage operation that writes
// its present slot and the present operation that reads it (both on the engine
// owner thread, in posting order).

#include <cstdint>

namespace gpu::host {

struct FramePresent {
  std::uint32_t front = 0;  // guest address of the front-buffer texture: the surface key staged
  std::int32_t slot = -1;   // present slot, written by the stage operation
  std::uint64_t swap = 0;   // swap number of the frame
  bool capture = false;     // read the presented image back
};

}  // namespace gpu::host
