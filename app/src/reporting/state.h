// Whether crash reporting runs in this process and what the player's consent
// allows here. Crash reporting is the only writer; the report context and the
// log sink read it to decide whether a fact also goes to the reporting library
// at once or waits in the store until reporting applies it.
#pragma once

#include <atomic>

struct sentry_transaction_s;

namespace quenmark::reporting {

struct State {
  std::atomic<bool> initialized{false};
  std::atomic<bool> consent_allowed{false};
  std::atomic<bool> revoked{false};
  std::atomic<sentry_transaction_s*> startup_transaction{nullptr};
};

// The process's record, cleared at process start.
State& ProcessState();

// Whether crash reporting runs: false before it started, when it failed to
// start and after its shutdown. Any thread, any time.
bool IsActive();

}  // namespace quenmark::reporting
