#pragma once
// The process-wide record of the software device: the test profile, planned
// call failures, validation errors, the debug layer switch, live objects and
// the running queues.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // Whether every draw and presented frame is kept for inspection. The system
  // library keeps only the counts below: a session would pile up its frames.
  bool keep_records = true;
  // Counts for the report of the system library, kept in every build.
  std::map<std::string, std::uint64_t> draws;  // by the stand-in shader texts, "+" between them
  std::uint64_t presents = 0;                  // presents the queues ran
  std::uint64_t presents_shown = 0;            // of them, written into a program window
  std::map<UINT, std::uint64_t> sync_intervals;  // presents run, by their sync interval
  std::uint64_t occluded = 0;                  // presents answered DXGI_STATUS_OCCLUDED
  std::uint64_t devices = 0;  // made in this process
  std::uint64_t swap_chains = 0;
  std::map<UINT, std::uint64_t> swap_chain_buffers;  // swap chains made, by their buffer count
  std::uint64_t resizes = 0;                   // ResizeBuffers calls that made buffers
  UINT resized_width = 0, resized_height = 0;  // the buffers the last of them made
  // The last frame written into a program window, as the report gives it.
  struct ShownFrame {
    UINT width = 0, height = 0;
    std::array<std::uint8_t, 4> centre{};  // B G R A
  };
  std::optional<ShownFrame> last_shown;
  // Called, outside the lock, when a device or a swap chain is released,
  // when buffers are resized and whenever the last live object is released:
  // the system library writes its report then, since a program may end
  // without unloading it.
  void (*report)() = nullptr;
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
