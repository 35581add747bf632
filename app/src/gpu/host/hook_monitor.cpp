#include "gpu/host/hook_monitor.h"

#include <fmt/format.h>

namespace gpu {
namespace {

constexpr std::size_t kMaxSamples = 16;

}  // namespace

void HookMonitor::Enter(std::string_view label, std::uint32_t thread) {
  std::lock_guard lock(mutex_);
  ++calls_[{std::string(label), thread}];
  Active* own = nullptr;
  for (auto& entry : active_) {
    if (entry.thread == thread) {
      own = &entry;
      continue;
    }
    if (entry.depth == 0) continue;
    ++overlaps_;
    if (samples_.size() < kMaxSamples) {
      samples_.push_back(fmt::format(R"({{"entering":"{}","thread":{},"inside":"{}","other":{}}})", label, thread,
                                     entry.label, entry.thread));
    }
  }
  if (own == nullptr) {
    active_.push_back(Active{thread, std::string(), 0});
    own = &active_.back();
  }
  if (own->depth++ == 0) own->label = std::string(label);
}

void HookMonitor::Leave(std::uint32_t thread) {
  std::lock_guard lock(mutex_);
  for (auto& entry : active_) {
    if (entry.thread == thread) {
      if (entry.depth > 0) --entry.depth;
      return;
    }
  }
}

std::string HookMonitor::Report(bool monitored) const {
  std::lock_guard lock(mutex_);
  std::string calls;
  for (const auto& [key, count] : calls_) {
    calls += fmt::format(R"({}{{"hook":"{}","thread":{},"calls":{}}})", calls.empty() ? "" : ",", key.first,
                         key.second, count);
  }
  std::string samples;
  for (const auto& sample : samples_) {
    if (!samples.empty()) samples += ',';
    samples += sample;
  }
  return fmt::format(R"("monitored":{},"calls":[{}],"overlaps":{},"overlap_samples":[{}])", monitored, calls,
                     overlaps_, samples);
}

HookMonitor& Hooks() {
  static HookMonitor monitor;
  return monitor;
}

}  // namespace gpu
