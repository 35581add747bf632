#pragma once
// The hook concurrency monitor. With developer diagnostics on, every renderer
// hook enters and leaves a scope; the monitor counts calls per hook and guest
// thread and notes every entry made while another thread is still inside a
// hook. The ordered stop writes its report. With diagnostics off the scopes
// cost one cached test and the monitor stays empty.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gpu {

class HookMonitor {
 public:
  // The label is a static text naming the hook ("F708-BlockOnFence").
  void Enter(std::string_view label, std::uint32_t thread);
  // Lowers the thread's depth by one when it is above zero.
  void Leave(std::uint32_t thread);
  // "monitored":..,"calls":[..],"overlaps":..,"overlap_samples":[..]
  std::string Report(bool monitored) const;

 private:
  struct Active {
    std::uint32_t thread = 0;
    std::string label;
    std::uint32_t depth = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> calls_;
  std::vector<Active> active_;
  std::uint64_t overlaps_ = 0;
  std::vector<std::string> samples_;
};

// The process-wide monitor.
HookMonitor& Hooks();

}  // namespace gpu
