#pragma once
// A refused draw as a value: the reason (lower-case, hyphenated) and the
// detail members the draw-guard record carries after its fixed members. The
// translation hands it to the guard, which skips the draw or stops.

#include <string>
#include <string_view>

#include "gpu/host/json_text.h"

namespace gpu {

struct DrawRefusal {
  std::string reason;
  std::string detail;  // the record's detail members
};

// A text for use inside a JSON string of a record.
inline std::string EscapeJsonText(std::string_view text) {
  std::string out;
  host::AppendJsonEscaped(out, text);
  return out;
}

}  // namespace gpu
