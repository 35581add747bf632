#include "reporting/reporting.h"

#include <atomic>

namespace quenmark::reporting {
namespace {

// Whether crash reporting runs. Nothing starts it in this build yet, so
// Shutdown finds it stopped.
std::atomic<bool> active{false};

}  // namespace

void Shutdown() { active.exchange(false); }

}  // namespace quenmark::reporting
