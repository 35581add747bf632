/*
 * Keeps the first failure under one mutex and publishes it through an atomic flag. The record is
 * stored and reported before the flag is raised, so a thread that sees Failed() finds the record
 * complete.
 */
#include "gpu/host/failure_channel.h"

#include <fmt/format.h>

#include "gpu/host/json_text.h"
#include "gpu/host/outside.h"

namespace gpu {
namespace {

// Numbering is process-wide and starts at 1, so channels get distinct session numbers.
std::atomic<std::uint64_t> next_session{1};

}  // namespace

FailureChannel::FailureChannel() : session_(next_session.fetch_add(1)) {}

bool FailureChannel::Fail(FailureRecord record) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Relaxed is enough because the mutex already orders this read against the latching store.
    if (failed_.load(std::memory_order_relaxed)) {
      ++later_failures_;
      return false;
    }
    failure_ = std::move(record);
    // The evidence is inserted raw into refusals and summaries; keep it one JSON value.
    failure_.evidence = host::JsonValueOrString(failure_.evidence);
    if (defer_report_) {
      host::IncidentEvent("renderer-candidate-failure", "failed", failure_.evidence);
    } else {
      host::IncidentFatal(failure_.source, failure_.evidence);
    }
    failed_.store(true, std::memory_order_release);
    callbacks = callbacks_;
  }
  // Runs on a copy after unlocking, so a callback may call Failure() or Refusal() without
  // deadlocking.
  for (auto& callback : callbacks) callback();
  return true;
}

void FailureChannel::DeferIncidentReport() {
  std::lock_guard lock(mutex_);
  defer_report_ = true;
}

void FailureChannel::ReportDeferredFailure() {
  std::lock_guard lock(mutex_);
  if (defer_report_ && failed_.load(std::memory_order_relaxed)) host::IncidentFatal(failure_.source, failure_.evidence);
  // Cleared even when nothing has failed yet, so a later failure is reported as fatal directly.
  defer_report_ = false;
}

bool FailureChannel::IncidentReportDeferred() const {
  std::lock_guard lock(mutex_);
  return defer_report_;
}

std::optional<FailureRecord> FailureChannel::Failure() const {
  std::lock_guard lock(mutex_);
  if (!failed_.load(std::memory_order_relaxed)) return std::nullopt;
  return failure_;
}

std::uint64_t FailureChannel::LaterFailures() const {
  std::lock_guard lock(mutex_);
  return later_failures_;
}

void FailureChannel::OnFailure(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.push_back(std::move(callback));
}

std::string FailureChannel::Refusal() const {
  std::lock_guard lock(mutex_);
  std::string source;
  host::AppendJsonEscaped(source, failure_.source);
  // Before a latch the reason is just "-failed" and the failure is null.
  return fmt::format(R"({{"refused":true,"reason":"{}-failed","failed_sequence":{},"failure":{}}})", source,
                     failure_.sequence, failure_.evidence.empty() ? "null" : failure_.evidence);
}

}  // namespace gpu
