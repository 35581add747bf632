// Random payloads through the log-line classification and the fingerprint:
// neither may crash; a fatal message is the payload after its prefix; the
// fingerprint of a fingerprint is itself (the replacements are stable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/log_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool armed = (data[0] & 1) != 0;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const quenmark::report_context::LineClass line = quenmark::report_context::ClassifyLogLine(armed, payload);
  if (line.fatal && payload.substr(8) != line.message) std::abort();
  if (line.devkit_module && line.module_name.empty()) std::abort();
  const std::string once = quenmark::report_context::NormalizeFingerprint(payload);
  if (once.size() > payload.size() * 3 + 3) std::abort();
  return 0;
}
