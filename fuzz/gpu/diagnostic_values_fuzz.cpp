// Arbitrary texts as the values a player or a test harness gives the
// diagnostics and the video mode from outside: the resolution setting, the
// present proof's gamma ramp file and the VANTOR_NATIVE_STATE_* variables of
// the state capture. The input's first line is the resolution, the rest the
// ramp file; the same bytes, split at NUL bytes, are the state variables.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/diagnostics/present_proof.h"
#include "gpu/diagnostics/state_capture_config.h"
#include "kernel/kernel_exports.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view first = input.substr(0, line_end);
  int32_t width = -7, height = -7;
  if (vantor::kernel::xboxkrnl::ParseResolution(first, width, height) && (width <= 0 || height <= 0)) std::abort();

  static const fs::path ramp_file =
      fs::temp_directory_path() / ("quenmark-diagnostic-values-fuzz-" + std::to_string(::getpid()));
  const std::string_view ramp = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  std::ofstream(ramp_file, std::ios::binary | std::ios::trunc).write(ramp.data(), static_cast<std::streamsize>(ramp.size()));
  const gpu::ProofRamp read = gpu::ReadProofRamp(ramp_file.string());
  if (read.words > 768) std::abort();

  static const char* const kNames[] = {"VANTOR_NATIVE_STATE_CLOCK",   "VANTOR_NATIVE_STATE_FRAMES",
                                       "VANTOR_NATIVE_STATE_COMPONENTS", "VANTOR_NATIVE_STATE_CAPTURE",
                                       "VANTOR_NATIVE_STATE_DUMP",    "VANTOR_NATIVE_STATE_RASTER"};
  std::vector<std::optional<std::string>> values(std::size(kNames));
  std::size_t start = 0;
  for (std::size_t i = 0; i < values.size() && start <= input.size(); ++i) {
    const std::size_t end = input.find('\0', start);
    const std::string_view value = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!(value.size() == 1 && value[0] == '-')) values[i] = std::string(value);  // "-": not set
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto reader = [&](const std::string& name) -> std::optional<std::string> {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (name == kNames[i]) return values[i];
    }
    return std::nullopt;
  };
  (void)gpu::LoadStateCaptureConfig(true, reader);
  return 0;
}
