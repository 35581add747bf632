#pragma once
// The first-failure latch of one dispatcher's renderer, shared by the
// dispatcher, its engine and the engine's backend. The first failure is kept,
// reported once to the incident timeline and wakes the registered callbacks;
// later failures are only counted. The latch is never cleared.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gpu {

struct FailureRecord {
  std::uint64_t sequence = 0;  // place of the failed unit of work in the failing party's count
  std::string source;          // "posted-operation", "vulkan-completion", ...
  std::string evidence;        // one JSON value describing the failure
};

class FailureChannel {
 public:
  FailureChannel();
  FailureChannel(const FailureChannel&) = delete;
  FailureChannel& operator=(const FailureChannel&) = delete;

  // True for the call that latched, false for every later one (the record is dropped).
  bool Fail(FailureRecord record);
  std::optional<FailureRecord> Failure() const;
  // For a candidate that another one may replace: its failure goes to the
  // incident timeline as an event, not as the session's fatal record, until
  // ReportDeferredFailure finds that nothing replaced it.
  void DeferIncidentReport();
  void ReportDeferredFailure();
  bool IncidentReportDeferred() const;
  std::uint64_t LaterFailures() const;
  // Runs once, on the latching thread and outside the channel lock; a callback
  // added after the latch never runs.
  void OnFailure(std::function<void()> callback);
  // {"refused":true,"reason":"<source>-failed","failed_sequence":N,"failure":<evidence>}
  std::string Refusal() const;
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  std::uint64_t Session() const { return session_; }
  // Holds the channel lock for a short step that must not overlap a latch; the
  // step reads Failed() under it and must not call Fail.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mutex_); }

 private:
  const std::uint64_t session_;
  mutable std::mutex mutex_;
  std::atomic<bool> failed_{false};
  FailureRecord failure_;
  std::uint64_t later_failures_ = 0;
  bool defer_report_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace gpu
