#pragma once
// A refused draw as a value: the reason (lower-case, hyphenated) and the
// detail members the draw-guard record carries after its fixed members. The
// translation hands it to the guard, which skips the draw or stops.

#include <string>

namespace gpu {

// Which detail the guard record attaches.
enum class RefusalDetail {
  kGiven,        // the detail text as built by the refusing step
  kRenderState,  // the render-state text
  kClip,         // the clip text
};

struct DrawRefusal {
  std::string reason;
  std::string detail;
  RefusalDetail kind = RefusalDetail::kGiven;
};

}  // namespace gpu
