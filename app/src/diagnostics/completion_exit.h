// The requested exits that end a diagnostics run once it has what it came for: the
// state capture, the measurement, the present proof and the start probe stop the
// process with exit code 86 after recording one of these as the requested exit's
// detail. Such a session ended normally; any other exit code stays an interruption.
#pragma once

#include <cstdint>
#include <string_view>

namespace quenmark::incidents {

inline constexpr std::uint32_t kCompletionExitCode = 86;

inline constexpr std::string_view kStateCaptureComplete = "native-d3d-state-complete";
inline constexpr std::string_view kMeasurementComplete = "native-d3d-measure-complete";
inline constexpr std::string_view kPresentProofComplete = "native-present-proof-complete";
inline constexpr std::string_view kStartProbeComplete = "native-d3d-start-occurrence";

constexpr bool IsCompletionExit(std::string_view detail) {
  for (const std::string_view completion :
       {kStateCaptureComplete, kMeasurementComplete, kPresentProofComplete, kStartProbeComplete}) {
    if (detail == completion) return true;
  }
  return false;
}

}  // namespace quenmark::incidents
