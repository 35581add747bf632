/*
 * Keeps the presentation counters in one function-local static and formats them as a JSON object;
 * each value is loaded separately, so the four need not describe one instant.
 */
#include "gpu/host/presentation_counts.h"

#include <fmt/format.h>

#include "gpu/host/stop.h"

namespace gpu::host {

PresentationCounters& Presentation() {
  static PresentationCounters counters;
  return counters;
}

std::string PresentationCounts() {
  const PresentationCounters& c = Presentation();
  return fmt::format(R"({{"attached":{},"presents_posted":{},"presents_done":{},"gamma_posts":{}}})",
                     c.attached.load(), c.presents_posted.load(), c.presents_done.load(), c.gamma_posts.load());
}

}  // namespace gpu::host
