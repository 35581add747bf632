/*
 * Installs outside services that append each event and fatal call, joined with spaces into one
 * string, to a process-wide recorder. Events() and Fatals() return copies taken under the mutex,
 * so a test can inspect them while other threads still record.
 */
#pragma once
// Records the renderer's incident calls in a test.

#include <mutex>
#include <string>
#include <vector>

#include "gpu/host/outside.h"

namespace gpu::testing {

struct IncidentRecorder {
  std::mutex mutex;
  std::vector<std::string> events;  // "operation state detail"
  std::vector<std::string> fatals;  // "operation evidence"

  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> Fatals() {
    std::lock_guard lock(mutex);
    return fatals;
  }
};

// Being static, the recorder is reachable from the captureless lambdas and outlives the services
// that write to it. A second install returns the same object, emptied of the previous test's
// entries.
inline IncidentRecorder& InstallIncidentRecorder() {
  static IncidentRecorder recorder;
  {
    std::lock_guard lock(recorder.mutex);
    recorder.events.clear();
    recorder.fatals.clear();
  }
  host::OutsideServices services;
  services.record_event = [](std::string_view operation, std::string_view state, std::string_view detail,
                             std::uint64_t) {
    std::lock_guard lock(recorder.mutex);
    recorder.events.push_back(std::string(operation) + " " + std::string(state) + " " + std::string(detail));
  };
  services.record_fatal = [](std::string_view operation, std::string_view evidence) {
    std::lock_guard lock(recorder.mutex);
    recorder.fatals.push_back(std::string(operation) + " " + std::string(evidence));
  };
  host::SetOutsideServices(std::move(services));
  return recorder;
}

}  // namespace gpu::testing
