#pragma once
// The presentation's process-wide counters: whether the backend was attached
// to the game window, presents posted and done, and gamma posts. The
// presentation keeps them; the ordered stop and close report them.

#include <atomic>
#include <cstdint>

namespace gpu::host {

struct PresentationCounters {
  std::atomic<bool> attached{false};
  std::atomic<std::uint64_t> presents_posted{0};
  std::atomic<std::uint64_t> presents_done{0};
  std::atomic<std::uint64_t> gamma_posts{0};
};

PresentationCounters& Presentation();

}  // namespace gpu::host
