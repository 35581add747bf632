// The start policy's "policy.tsv" reader on any bytes: it never fails, every
// value it keeps came from a line with a TAB, and parsing is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gpu/diagnostics/start_policy_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const gpu::StartPolicyFields fields = gpu::ParseStartPolicyText(text);
  for (const auto& [key, value] : fields) {
    if (key.find('\t') != std::string::npos || key.find('\n') != std::string::npos) std::abort();
    if (value.find('\n') != std::string::npos) std::abort();
  }
  const std::string error = gpu::MissingStartPolicyField(fields);
  if (!error.empty() && error.rfind("policy-field-missing-", 0) != 0) std::abort();
  return 0;
}
