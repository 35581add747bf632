#pragma once
// A refused draw as a value: the reason (lower-case, hyphenated) and the
// detail members the draw-guard record carries after its fixed members. The
// translation hands it to the guard, which skips the draw or stops.

#include <string>
#include <string_view>

#include "gpu/host/json_text.h"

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

// A text for use inside a JSON string of a record.
inline std::string EscapeJsonText(std::string_view text) {
  std::string out;
  host::AppendJsonEscaped(out, text);
  return out;
}

}  // namespace gpu
