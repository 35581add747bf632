/*
 * Holds the one process-wide System and the functions that change it, most of them under its
 * mutex. Tests plan failures with FailCall, and the device's calls use them up through
 * PlannedResult. Tracked objects join the live list when constructed and leave it at their final
 * release, or at destruction if that comes first. The mutex is not recursive, so callers must not
 * hold it when they call a function that locks.
 */
#include "software/system.h"

#include <algorithm>
#include <string_view>

#include "software/objects.h"

namespace d3d12::software {

System& Sys() {
  static System system;
  return system;
}

HRESULT PlannedResult(const char* call) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  // The first unspent entry for the call decides alone, even while it is skipping. With skip 2 and
  // count 1, two calls pass, the third fails, and later entries then get their turn. A count of
  // 0xFFFFFFFF never runs down.
  for (auto& planned : s.failures) {
    if (planned.call != call || planned.count == 0) continue;
    if (planned.skip > 0) {
      --planned.skip;
      return S_OK;
    }
    if (planned.count != 0xFFFFFFFFu) --planned.count;
    return planned.result;
  }
  return S_OK;
}

bool DeviceRemoved() {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  return FAILED(s.removed_reason);
}

Tracked::Tracked(const char* kind) : kind_(kind) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  s.live.push_back(this);
}

Tracked::~Tracked() {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  std::erase(s.live, this);
}

ULONG Tracked::ReleaseImpl() {
  const ULONG left = refs_.fetch_sub(1) - 1;
  if (left != 0) return left;
  if (pending()) ReportError(std::string("a ") + kind_ + " was released before the fence of the work using it", 1001);
  released_ = true;
  OnFinalRelease();
  void (*report)() = nullptr;
  {
    System& s = Sys();
    std::lock_guard lock(s.mutex);
    // Removed before the report so that it no longer lists this object. The destructor erases
    // again and then finds nothing.
    std::erase(s.live, this);
    const std::string_view kind(kind_);
    if (s.live.empty() || kind == "device" || kind == "swap-chain") report = s.report;
  }
  // Moving self_ to a local puts off a possible destruction until the function returns, after the
  // report and outside the lock that the destructor takes.
  std::shared_ptr<Tracked> keep = std::move(self_);
  if (report != nullptr) report();
  return 0;
}

HRESULT Answer(void* interface_pointer, IUnknown* counted, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = interface_pointer;
  if (counted != nullptr) counted->AddRef();
  return S_OK;
}

Profile& TestProfile() { return Sys().profile; }

void ResetProfile() {
  // The live objects, queues, info queues, keep_records and the report callback are left alone, as
  // objects may outlive a reset.
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  s.profile = Profile{};
  s.failures.clear();
  s.errors.clear();
  s.draw_log.clear();
  s.presented.clear();
  s.draws.clear();
  s.sync_intervals.clear();
  s.swap_chain_buffers.clear();
  s.resized_width = s.resized_height = 0;
  s.presents = s.presents_shown = s.occluded = s.devices = s.swap_chains = s.resizes = 0;
  s.last_shown.reset();
  s.windows.clear();
  s.debug_layer = false;
  s.removed_reason = S_OK;
}

void FailCall(const std::string& call, HRESULT result, std::uint32_t count, std::uint32_t skip) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  s.failures.push_back({call, result, count, skip});
}

void RemoveDevice(HRESULT reason) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  s.removed_reason = reason;
}

std::vector<std::string> Errors() {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  return s.errors;
}

std::uint64_t LiveObjects() {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  return s.live.size();
}

std::vector<std::string> LiveObjectKinds() {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> kinds;
  for (const Tracked* object : s.live) kinds.emplace_back(object->kind());
  return kinds;
}

}  // namespace d3d12::software
