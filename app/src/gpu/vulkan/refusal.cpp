/*
 * Formats a refusal as a JSON object that replaces the caller's report; the words go in unescaped,
 * so they must hold no quotes, backslashes or control characters.
 */
#include "gpu/vulkan/refusal.h"

#include <fmt/format.h>

namespace gpu::vulkan {

bool WriteRefusal(std::string& report, std::string_view reason, std::int64_t vk_result) {
  report = fmt::format(R"({{"reason":"{}","vk_result":{}}})", reason, vk_result);
  return false;
}

bool WriteOutcomeRefusal(std::string& report, std::string_view outcome, std::string_view reason,
                         std::int64_t vk_result) {
  report = fmt::format(R"({{"{}":false,"reason":"{}","vk_result":{}}})", outcome, reason, vk_result);
  return false;
}

}  // namespace gpu::vulkan
