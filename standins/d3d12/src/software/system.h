#pragma once
// The process-wide record of the software device: the test profile, planned
// call failures, validation errors, the debug layer switch, live objects and
// the running queues.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "d3d12/software.h"

namespace d3d12::software {

class Tracked;
class Queue;
class InfoQueueObject;

struct System {
  std::mutex mutex;
  Profile profile;
  struct PlannedFailure {
    std::string call;
    HRESULT result;
    std::uint32_t count;
    std::uint32_t skip;
  };
  std::vector<PlannedFailure> failures;
  std::vector<std::string> errors;
  std::vector<Tracked*> live;
  std::vector<Queue*> queues;
  std::vector<InfoQueueObject*> info_queues;
  std::vector<DrawRecord> draw_log;
  std::vector<PresentedFrame> presented;
  std::vector<std::pair<HWND, RECT>> windows;
  bool debug_layer = false;  // enabled before a device is created
  HRESULT removed_reason = S_OK;
};

System& Sys();
// S_OK, or the planned failure of this call.
HRESULT PlannedResult(const char* call);
// Records a validation error (and the message in every debug-layer info queue).
void ReportError(const std::string& text, UINT id);
bool DeviceRemoved();

}  // namespace d3d12::software
