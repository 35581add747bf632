/*
 * Turns environment text into the switches of draw translation. Each getter reads its variables on
 * its first call, hands them to a rule function that touches no environment itself, and keeps the
 * answer in a static. A later change to the environment therefore has no effect.
 */
#include "gpu/host/translation_switches.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <cstring>

#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/host/measurement.h"
#include "platform/environment.h"

namespace gpu {
namespace {

// A setting's text, null when unset.
const char* Setting(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

}  // namespace

bool DeferredTranslationFor(const DeferredTranslationInputs& in) {
  bool start = true;
  // Only a one-character text counts: "0" gives false, while "00" or an empty text keeps true.
  if (in.deferred != nullptr && std::strlen(in.deferred) == 1) start = in.deferred[0] != '0';
  if (in.diagnostics && in.measure_swaps <= 0) return false;
  if (in.start_variation != 0) return false;
  if (in.start_policy != nullptr && *in.start_policy != '\0') return false;
  // A non-empty trace refuses deferral; one that is set but empty acts as if unset.
  if (in.frame_trace != nullptr) return *in.frame_trace == '\0' && start;
  return start;
}

int PsoAsyncModeFor(const char* value, bool diagnostics) {
  if (value == nullptr || std::strlen(value) != 1) return 1;
  if (value[0] == '0') return 0;
  // Without diagnostics "1" gives the same mode as no setting.
  if (value[0] == '1') return diagnostics ? 2 : 1;
  return 1;
}

int ProbeTextureIndexFor(const char* value, bool diagnostics) {
  if (!diagnostics || value == nullptr || *value == '\0') return 0;
  // Text without leading digits gives 0, the same as unset; "12a" gives 12.
  return static_cast<int>(std::strtoul(value, nullptr, 10));
}

bool DeferredTranslationEnabled() {
  using quenmark::platform::GetEnvironmentVariable;
  static const auto deferred = GetEnvironmentVariable("VANTOR_NATIVE_DEFERRED_TRANSLATION");
  static const auto policy = GetEnvironmentVariable("VANTOR_NATIVE_START_POLICY");
  static const auto trace = GetEnvironmentVariable("VANTOR_NATIVE_FRAME_TRACE");
  static const bool enabled = DeferredTranslationFor(
      {Setting(deferred), Setting(policy), Setting(trace), DiagnosticsRequested(),
       MeasureSwapCount(), StartVariation()});
  return enabled;
}

int PsoAsyncMode() {
  // The temporary string lives until the whole initialiser is done, so the pointer stays valid
  // during the call.
  static const int mode = PsoAsyncModeFor(
      Setting(quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PSO_ASYNC")), DiagnosticsRequested());
  return mode;
}

int ProbeTextureIndex() {
  static const int index = ProbeTextureIndexFor(
      Setting(quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PROBE_TEXTURE")), DiagnosticsRequested());
  return index;
}

}  // namespace gpu
