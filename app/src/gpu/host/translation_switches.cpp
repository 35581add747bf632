#include "gpu/host/translation_switches.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gpu/diagnostics/start_probe.h"
#include "gpu/host/measurement.h"

namespace gpu {

bool DeferredTranslationFor(const DeferredTranslationInputs& in) {
  bool start = true;
  if (in.deferred != nullptr && std::strlen(in.deferred) == 1) start = in.deferred[0] != '0';
  if (in.diagnostics && in.measure_swaps <= 0) return false;
  if (in.start_variation != 0) return false;
  if (in.start_policy != nullptr && *in.start_policy != '\0') return false;
  if (in.frame_trace != nullptr) return *in.frame_trace == '\0' && start;
  return start;
}

int PsoAsyncModeFor(const char* value, bool diagnostics) {
  if (value == nullptr || std::strlen(value) != 1) return 1;
  if (value[0] == '0') return 0;
  if (value[0] == '1') return diagnostics ? 2 : 1;
  return 1;
}

int ProbeTextureIndexFor(const char* value, bool diagnostics) {
  if (!diagnostics || value == nullptr || *value == '\0') return 0;
  return static_cast<int>(std::strtoul(value, nullptr, 10));
}

int MeasureSwapsFor(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long swaps = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || swaps < 0 || swaps > 100000) return -1;
  return static_cast<int>(swaps);
}

bool DeferredTranslationEnabled() {
  static const bool enabled = DeferredTranslationFor(
      {std::getenv("VANTOR_NATIVE_DEFERRED_TRANSLATION"), std::getenv("VANTOR_NATIVE_START_POLICY"),
       std::getenv("VANTOR_NATIVE_FRAME_TRACE"), DiagnosticsRequested(),
       MeasureSwapsFor(std::getenv("VANTOR_NATIVE_MEASURE_SWAPS")), StartVariation()});
  return enabled;
}

int PsoAsyncMode() {
  static const int mode = PsoAsyncModeFor(std::getenv("VANTOR_NATIVE_PSO_ASYNC"), DiagnosticsRequested());
  return mode;
}

int ProbeTextureIndex() {
  static const int index = ProbeTextureIndexFor(std::getenv("VANTOR_NATIVE_PROBE_TEXTURE"), DiagnosticsRequested());
  return index;
}

}  // namespace gpu
