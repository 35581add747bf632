// Random setting texts: the parsers never crash, a refused text leaves the
// value as it was, an accepted int32 is the text's leading number, and QuoteJson
// always gives exactly one JSON string.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gpu/settings/setting_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::int32_t number = 12345;
  if (gpu::ParseInt32Setting(text, number)) {
    // The number printed back is the text's leading sign and digits, without
    // leading zeros.
    std::size_t digits = text[0] == '-' ? 1 : 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::string lead(text.substr(0, digits));
    const bool negative = lead[0] == '-';
    std::string body = lead.substr(negative ? 1 : 0);
    body.erase(0, std::min(body.find_first_not_of('0'), body.size() - 1));
    const std::string expected = (negative && body != "0" ? "-" : "") + body;
    if (std::to_string(number) != expected) std::abort();
  } else if (number != 12345) {
    std::abort();
  }

  double real = 0.25;
  if (!gpu::ParseDoubleSetting(text, real) && real != 0.25) std::abort();

  const bool truth = gpu::ParseBoolSetting("fuzzed", text);
  if (truth != (text == "1" || text == "yes" || text == "true")) std::abort();

  const std::string quoted = gpu::QuoteJson(text);
  const nlohmann::json value = nlohmann::json::parse(quoted, nullptr, false);
  if (!value.is_string()) std::abort();
  return 0;
}
